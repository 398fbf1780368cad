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
        # Standard output is read up to the PORT line only (a verbose banner comes before it): from then on
        # nobody reads it unless a test calls stdout_now.
        out = bytearray()
        end = time.monotonic() + start_timeout
        m = None
        while not m and time.monotonic() < end:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                break
            out += chunk
            m = re.search(rb"^PORT (\d+) PID (\d+)\n", out, re.M)
        if not m:
            self.proc.kill()
            raise RuntimeError("conductor_host did not start: %r" % bytes(out))
        self.early_stdout, self.stdout_rest = bytes(out[:m.start()]), bytes(out[m.end():])
        self.port, self.server_pid = int(m.group(1)), int(m.group(2))
        self.url = "http://127.0.0.1:%d/RPC2" % self.port

    def proxy(self, timeout=None):
        """An XML-RPC proxy; with `timeout` (seconds) a call that gets no answer in time raises instead of waiting."""
        transport = _TimeoutTransport(timeout) if timeout else None
        return xmlrpc.client.ServerProxy(self.url, allow_none=True, transport=transport)

    def stdout_now(self):
        """What the controller and the server wrote to standard output after the PORT line and nobody read yet."""
        data, self.stdout_rest = bytearray(self.stdout_rest), b""
        fd = self.proc.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
        return bytes(data)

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


class _TimeoutTransport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = self.timeout
        return conn


class ServerTestCase(unittest.TestCase):
    """A test with its own report server (self.server) and an XML-RPC proxy to it (self.rpc)."""

    env = {}  # more environment for the server
    host_args = ()  # more options of conductor_host

    def setUp(self):
        self.server = ConductorHost(*self.host_args, env=self.env)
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

