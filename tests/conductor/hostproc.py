"""Starts conductor_host (a Conductor with its forked server) for end-to-end tests."""
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

BIN_DIR = os.environ.get("RELVO_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
LOGFILE = "relvo.log"
HOST = "testhost"  # the host name under which the tests' clients register
LAUNCHER = "1000"  # the pid of the job launcher client
SCRIPT = "1001"  # the pid of the test-script client under it


HELP_KEY = re.compile(r"^  ( *)(\S+) +(.+?), (mandatory|optional)(?:: (.*))?$")


def help_keys(text):
    """The key lines of a request's help text as (depth, name, type, mandatory, note), in order; a note that
    goes on below its line is joined to it."""
    keys = []
    for line in text.splitlines():
        m = HELP_KEY.match(line)
        if m:
            indent, name, type_, need, note = m.groups()
            keys.append([len(indent) // 2, name, type_, need == "mandatory", note or ""])
        elif keys and keys[-1][4] and line.startswith("    ") and not line.strip().endswith(":"):
            keys[-1][4] += " " + line.strip()
    return [tuple(k) for k in keys]


def who(pid, **values):
    """A request mapping naming its caller, as the client library sends it."""
    values.update(clienthost=HOST, pid=pid)
    return values


class ConductorHost:
    """One controller process running one report server."""

    def __init__(self, *extra_args, start_timeout=60, env=None):
        """`env`: more environment for the controller and its server."""
        self.root = tempfile.mkdtemp(prefix="relvo-e2e-")
        self.logsdir = os.path.join(self.root, "logs")
        self.proc = subprocess.Popen(
            [os.path.join(BIN_DIR, "conductor_host"), "--logsdir", self.logsdir, "--logfile", LOGFILE, *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={**os.environ, **env} if env else None)
        ready, _, _ = select.select([self.proc.stdout], [], [], start_timeout)
        line = self.proc.stdout.readline().decode() if ready else ""
        m = re.match(r"PORT (\d+) PID (\d+)\n$", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("conductor_host did not start: %r" % line)
        self.port, self.server_pid = int(m.group(1)), int(m.group(2))
        self.url = "http://127.0.0.1:%d/RPC2" % self.port

    def proxy(self):
        return xmlrpc.client.ServerProxy(self.url, allow_none=True)

    def log_text(self):
        with open(os.path.join(self.logsdir, LOGFILE)) as f:
            return f.read()

    def stop(self, timeout=30):
        """Closes the controller's standard input: it calls terminate_server and exits."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=timeout)

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if not pipe.closed:
                pipe.close()
        if server_running(self.server_pid):
            os.kill(self.server_pid, 9)
        shutil.rmtree(self.root, ignore_errors=True)


class ServerTestCase(unittest.TestCase):
    """A test with its own report server (self.server) and an XML-RPC proxy to it (self.rpc)."""

    env = {}  # more environment for the server

    def setUp(self):
        self.server = ConductorHost(env=self.env)
        self.addCleanup(self.server.cleanup)
        self.addCleanup(self.server.stop)
        self.rpc = self.server.proxy()
        self.addCleanup(self.rpc("close"))

    def assertFault(self, code, text, call, *args):
        """The call fails with that fault code and text; None accepts any."""
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            call(*args)
        if code is not None:
            self.assertEqual(cm.exception.faultCode, code)
        if text is not None:
            self.assertEqual(cm.exception.faultString, text)
        return cm.exception

    def assertGenericFault(self, part, call, *args):
        """A failure that is no server fault: the generic fault, carrying the error's text (part of it
        given, or None)."""
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            call(*args)
        self.assertNotIn(cm.exception.faultCode, range(100, 112))
        if part is not None:
            self.assertIn(part, cm.exception.faultString)
        return cm.exception

    def open_job_script(self, logfilepath, **values):
        """LAUNCHER opens the test suite "job1" and its batch run; SCRIPT, registered under it, opens a
        test script with these values."""
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.start_testsuite(who(LAUNCHER, name="job1", submitter="sub", user="usr", archivefile="/tmp/a.zip"))
        rpc.start_batchrun(who(LAUNCHER))
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)
        rpc.start_testscript(who(SCRIPT, logfilepath=logfilepath, **values))


def server_running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("State:"):
                    return "Z" not in line.split()[1]
    except FileNotFoundError:
        return False
    return True


def wait_until(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()

