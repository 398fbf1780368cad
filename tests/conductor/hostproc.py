"""Starts conductor_host (a Conductor with its forked server) for end-to-end tests."""
import os
import pty
import pwd
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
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

    def __init__(self, *extra_args, start_timeout=60, env=None, logsdir=None, runner=(), stdout_pty=False):
        """`env`: more environment for the controller and its server; `logsdir`: the logs directory (by
        default one of its own); `runner`: a command line that runs the controller (such as prlimit);
        `stdout_pty`: standard output is a pseudo-terminal in place of a pipe (pty_slave is the terminal's
        side, held by the test; the terminal ends its lines with CR LF). Standard error is kept (stderr_text)."""
        self.root = tempfile.mkdtemp(prefix="relvo-e2e-")
        self.logsdir = logsdir or os.path.join(self.root, "logs")
        self.pty_master = self.pty_slave = None
        if stdout_pty:
            self.pty_master, self.pty_slave = pty.openpty()
        # Standard error of the controller and its server, kept for stop() to show.
        self.stderr_path = os.path.join(self.root, "stderr")
        self._stop_checked = False
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(
                [*runner, os.path.join(BIN_DIR, "conductor_host"), "--logsdir", self.logsdir, "--logfile", LOGFILE,
                 *extra_args],
                stdin=subprocess.PIPE, stdout=self.pty_slave if stdout_pty else subprocess.PIPE, stderr=stderr,
                env={**os.environ, **env} if env else None)
        self._stdout_fd = self.pty_master if stdout_pty else self.proc.stdout.fileno()
        # Standard output is read up to the PORT line only (a verbose banner comes before it): from then on
        # nobody reads it unless a test calls stdout_now.
        out = bytearray()
        end = time.monotonic() + start_timeout
        m = None
        while not m and time.monotonic() < end:
            ready, _, _ = select.select([self._stdout_fd], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(self._stdout_fd, 4096) if ready else b""
            if not chunk:
                break
            out += chunk
            m = re.search(rb"^PORT (\d+) PID (\d+)\r?\n", out, re.M)
        if not m:
            self.proc.kill()
            raise RuntimeError("conductor_host did not start: %r\n%s" % (bytes(out), self.stderr_text()))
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
        fd = self._stdout_fd
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
        return bytes(data)

    def log_text(self):
        with open(os.path.join(self.logsdir, LOGFILE)) as f:
            return f.read()

    def stderr_text(self):
        """What the controller and its server wrote to standard error so far."""
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stop(self, timeout=30):
        """Closes the controller's standard input: it calls terminate_server and exits. Raises AssertionError,
        with the controller's standard error, unless it exits with status 0: its server ended without being
        asked, or the stop did not end it as asked (in the sanitizer build: memory leaked in the server)."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=timeout)
        if self.proc.returncode != 0 and not self._stop_checked:
            self._stop_checked = True  # said once, also when the test stops it again in its cleanup
            raise AssertionError("conductor_host exited with status %d:\n%s"
                                 % (self.proc.returncode, self.stderr_text()))

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe and not pipe.closed:
                pipe.close()
        if server_running(self.server_pid):
            os.kill(self.server_pid, 9)
        for fd in (self.pty_master, self.pty_slave):
            if fd is not None:
                os.close(fd)
        self.pty_master = self.pty_slave = None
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

    def start_host(self):
        """The server of this test; a test that needs another setting starts its own."""
        return ConductorHost(*self.host_args, env=self.env)

    def setUp(self):
        self.server = self.start_host()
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


def sanitized(pid):
    """True when process `pid` runs with AddressSanitizer, which makes it many times slower."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            return any("libasan" in line for line in f)
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def holds_open(pid, path):
    """True while process `pid` has a descriptor open on `path`."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:  # closed meanwhile
            pass
    return False


# Run as another user: one call of test_connection (with a text of argv[2] bytes, when given, which makes
# it a call of that size), printing what came of it.
FOREIGN_CALL = r'''
import sys, xmlrpc.client
args = ["x" * int(sys.argv[2])] if len(sys.argv) > 2 else []
try:
    print("served", xmlrpc.client.ServerProxy(sys.argv[1]).test_connection(*args))
except xmlrpc.client.ProtocolError as e:
    print("status", e.errcode)
except Exception as e:
    print("failed", type(e).__name__)
'''


def as_user(user="nobody"):
    """((the command line prefix that runs a program as `user`, its passwd entry), None), or (None, why
    that cannot be done)."""
    if os.geteuid() != 0:
        return None, "running a program as another user needs root"
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        return None, "there is no user %s" % user
    if shutil.which("setpriv"):
        prefix = ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--clear-groups"]
    elif shutil.which("runuser"):
        prefix = ["runuser", "-u", user, "--"]
    else:
        return None, "neither setpriv nor runuser exists"
    return (prefix, entry), None


def as_nobody():
    return as_user("nobody")


def foreign_runner(user="nobody"):
    """((the command that runs Python as `user`, its uid), None), or (None, why that cannot be done)."""
    found, why = as_user(user)
    if not found:
        return None, why
    prefix, entry = found
    for python in ("/usr/bin/python3", sys.executable):
        cmd = prefix + [python]
        if subprocess.run(cmd + ["-c", "pass"], cwd="/", capture_output=True).returncode == 0:
            return (cmd, entry.pw_uid), None
    return None, "no Python interpreter that %s may run" % user


class Trickle:
    """Connections that send `first`, then `piece` bytes each `step` seconds, until the server answers and
    closes; all served by one loop. `outcome[i]` is (what connection i read, seconds from its start to
    its close), or None while it is open."""

    def __init__(self, port, first, count=1, step=2.0, piece=1):
        self.socks, self.starts = [], []
        self.read = [b""] * count
        self.outcome = [None] * count
        for i in range(count):
            # Taken before the connection exists, so that no delay of ours makes a cut look early.
            self.starts.append(time.monotonic())
            self.socks.append(socket.create_connection(("127.0.0.1", port)))
            try:
                self.socks[-1].sendall(first)
            except OSError:  # a server at its connection limit closes at once
                self.outcome[i] = (b"", 0.0)
            self.socks[-1].setblocking(False)
        self.start = self.starts[0]
        self.step = step
        self.piece = b"x" * piece

    def run(self, limit):
        poller = select.poll()
        index = {s.fileno(): i for i, s in enumerate(self.socks)}
        for i, s in enumerate(self.socks):
            if self.outcome[i] is None:
                poller.register(s, select.POLLIN)
        next_byte = self.start + self.step
        while None in self.outcome and time.monotonic() - self.start < limit:
            for fd, _ in poller.poll(max(0, next_byte - time.monotonic()) * 1000):
                i = index[fd]
                try:
                    chunk = self.socks[i].recv(4096)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    self.read[i] += chunk
                    continue
                self.outcome[i] = (self.read[i], time.monotonic() - self.starts[i])
                poller.unregister(fd)
            if time.monotonic() >= next_byte:
                next_byte += self.step
                for i, s in enumerate(self.socks):
                    if self.outcome[i] is None:
                        try:
                            s.send(self.piece)
                        except OSError:
                            pass  # shut by the server: its answer is read above
        for s in self.socks:
            s.close()
        return self.outcome


def post_headers(length):
    """The header of a call to /RPC2 whose body has `length` bytes."""
    return ("POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            "Content-Length: %d\r\n\r\n" % length).encode()


def raise_descriptor_limit(wanted):
    """Raises this process's soft limit of open descriptors, which the servers it starts inherit, to
    `wanted`, as far as its hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def whole_request(body):
    """A call to /RPC2 whose body is `body`, header and all."""
    return post_headers(len(body)) + body


# The header of a call to /RPC2 whose body comes in chunks.
CHUNKED_HEAD = b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"


def chunk(data):
    """`data` as one chunk of a chunked body."""
    return b"%x\r\n" % len(data) + data + b"\r\n"


def answers_in(data):
    """The answers whole at the start of `data`, as (status, body), and how many bytes they take."""
    answers, at = [], 0
    while True:
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            break
        head = bytes(data[at:end])
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        if len(data) < end + 4 + length:
            break
        answers.append((int(head.split(b" ", 2)[1]), bytes(data[end + 4:end + 4 + length])))
        at = end + 4 + length
    return answers, at


def read_answers(sock, data, count):
    """Reads `sock` on from the bytes already in `data` until `count` answers are whole or the connection
    ends: the answers whole, as (status, body)."""
    answers = []
    while True:
        whole, used = answers_in(data)
        answers += whole
        del data[:used]
        if len(answers) >= count:
            return answers
        try:
            piece = sock.recv(1 << 20)
        except OSError:
            return answers
        if not piece:
            return answers
        data += piece


class BudgetHolders:
    """Bodies that announce their lengths, by default seven of 8 MiB: together they hold what bodies
    larger than 64 KiB may hold.
    They pay up front and keep coming from their first moment: each sends its header with a first
    piece, its bulk (all but its last `tail` bytes) at once, and 2 kB/s from the start on, until the
    tail is in (30 s for the default 60 kB). On the server's schedule (a body's length over 60 s) none
    of them is ever behind, so none of them may be cut to make room for another; a test that needs
    them holding asks left() how long they still do."""

    PACE = 2000  # bytes a second, in pieces of 500
    FIRST = 500  # sent with the header

    def __init__(self, port, lengths=(8 * 1024 * 1024,) * 7, tail=60_000):
        self.port = port
        self.lengths = lengths
        self.tail = tail
        self.socks = []
        self.tails = []  # bytes of each body's tail still to be sent
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.keeper = threading.Thread(target=self.keep_coming)

    def keep_coming(self):
        piece = self.PACE // 4
        while not self.done.wait(0.25):
            with self.lock:
                holders = list(enumerate(self.socks))
            for i, s in holders:
                n = min(piece, self.tails[i])
                if not n:
                    continue
                try:
                    s.sendall(b" " * n)
                except OSError:  # answered and closed: the test tells whether that may be
                    pass
                self.tails[i] -= n

    def left(self):
        """Seconds before the first of the holders would be in and stop holding."""
        with self.lock:
            return min(self.tails) / self.PACE

    def __enter__(self):
        try:
            self.keeper.start()
            for length in self.lengths:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                s.sendall(post_headers(length) + b" " * self.FIRST)
                with self.lock:
                    self.socks.append(s)
                    self.tails.append(self.tail)
                s.sendall(b" " * (length - self.tail - self.FIRST))
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.done.set()
        if self.keeper.is_alive():
            self.keeper.join()
        for s in self.socks:
            s.close()
