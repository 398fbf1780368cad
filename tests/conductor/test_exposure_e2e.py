"""The report server against callers it must not serve: other local users on its loopback address (and
the site's setting that lets them in); and its own user's callers, which it serves whatever their sockets."""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import BIN_DIR, FOREIGN_CALL, ConductorHost, foreign_runner  # noqa: E402

# Run as another user: opens connections and sends nothing; prints how many of them the server closed
# at once. The server also closes a connection that brings no byte for IDLE seconds: a close seen before
# its connection is that old is none of those, however slowly the machine goes.
FOREIGN_HOLD = r'''
import select, socket, sys, time
port, count, expected = map(int, sys.argv[1:])
IDLE = 5
opened, socks = [], []
for _ in range(count):
    opened.append(time.monotonic())  # before the connection exists: its idle time starts later
    socks.append(socket.create_connection(("127.0.0.1", port)))
poller = select.poll()
index = {}
for i, s in enumerate(socks):
    poller.register(s, select.POLLIN)
    index[s.fileno()] = i
# A loaded machine may take a while to accept them all: wait for the closes, then a little
# longer, so that a close too many would show.
at_once = 0
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    for fd, _ in poller.poll(100):
        i = index[fd]
        poller.unregister(fd)
        try:
            closed = socks[i].recv(1) == b""
        except ConnectionResetError:
            closed = True
        at_once += closed and time.monotonic() - opened[i] < IDLE
    if at_once >= expected:
        deadline = min(deadline, time.monotonic() + 1)
print(at_once)
'''

# Run as another user: connects and closes this many times.
FOREIGN_KNOCKS = r'''
import socket, sys
for _ in range(int(sys.argv[2])):
    socket.create_connection(("127.0.0.1", int(sys.argv[1]))).close()
'''

# Run as another user: sends a header and then an endless chunked body; prints the status of the
# answer, the seconds from the header's end to the answer, and whether the server then closed.
FOREIGN_ENDLESS_BODY = r'''
import select, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
sent_header = time.monotonic()
s.setblocking(False)
chunk = b"1000\r\n" + b"x" * 0x1000 + b"\r\n"
answer, answered, closed = b"", None, False
while not closed and time.monotonic() - sent_header < 20:
    readable, writable, _ = select.select([s], [s], [], 0.1)
    try:
        if readable:
            data = s.recv(65536)
            if not data:
                closed = True
            answer += data
            if answered is None and b"\r\n\r\n" in answer:
                answered = time.monotonic() - sent_header
        if writable and not closed:
            s.send(chunk)
    except (BlockingIOError, InterruptedError):
        pass
    except (BrokenPipeError, ConnectionResetError):
        closed = True
print(answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none",
      "%.3f" % (answered if answered is not None else -1), "closed" if closed else "open")
'''

REFUSED = "refused a connection of local user %d: only user %d and root are served on a loopback address"


class OtherLocalUsers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner, why = foreign_runner()
        if cls.runner is None:
            raise unittest.SkipTest(why)

    def start(self, env=None):
        server = ConductorHost(env=env)
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        return server

    def as_nobody(self, script, *args, runner=None):
        cmd, _ = runner or self.runner
        out = subprocess.run(cmd + ["-c", script, *map(str, args)], cwd="/", capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def own_call(self, server):
        with server.proxy() as p:
            return p.test_connection()

    def test_another_user_gets_403_while_the_own_user_is_served(self):
        server = self.start()
        for _ in range(2):
            self.assertEqual(self.as_nobody(FOREIGN_CALL, server.url), "status 403")
            self.assertIs(self.own_call(server), True)
        # A call that sends a large body before it reads hears its 403 all the same.
        self.assertEqual(self.as_nobody(FOREIGN_CALL, server.url, 2 * 1024 * 1024), "status 403")
        # The user's first refusal is logged in full, naming the user; the others are only counted.
        self.assertEqual(server.log_text().count(REFUSED % (self.runner[1], os.geteuid())), 1)

    def test_each_user_is_named_and_counted_on_its_own(self):
        daemon, why = foreign_runner("daemon")
        if daemon is None:
            self.skipTest(why)
        server = self.start()
        for _ in range(3):
            for runner in (self.runner, daemon):
                self.assertEqual(self.as_nobody(FOREIGN_CALL, server.url, runner=runner), "status 403")
        log = server.log_text()
        for _, uid in (self.runner, daemon):
            self.assertEqual(log.count(REFUSED % (uid, os.geteuid())), 1, log[-2000:])
        # The refusals counted since are written when the server stops, each user's apart.
        server.stop()
        log = server.log_text()
        for _, uid in (self.runner, daemon):
            self.assertEqual(log.count("2 connections of uid %d refused" % uid), 1, log[-2000:])

    def test_refused_connections_beyond_their_limit_are_closed_at_once(self):
        server = self.start()
        self.assertEqual(self.as_nobody(FOREIGN_HOLD, server.port, 70, 6), "6")  # 64 are held until idle
        self.assertIs(self.own_call(server), True)

    def test_connections_of_another_user_cost_a_few_kilobytes_of_log(self):
        server = self.start()
        log = os.path.join(server.logsdir, "relvo.log")
        before = os.path.getsize(log)
        self.as_nobody(FOREIGN_KNOCKS, server.port, 10_000)
        self.assertIs(self.own_call(server), True)
        grown = os.path.getsize(log) - before
        self.assertLess(grown, 4096, server.log_text()[-2000:])

    def test_an_endless_body_of_another_user_is_answered_403_from_its_header(self):
        server = self.start()
        status, seconds, closed = self.as_nobody(FOREIGN_ENDLESS_BODY, server.port).split()
        self.assertEqual((status, closed), ("403", "closed"))
        # Answered from its header, not at the end of the body, which never comes; the bound leaves room
        # for a loaded machine and none for a wait as long as the script's 20 s.
        self.assertTrue(0 <= float(seconds) < 10, seconds)
        self.assertIs(self.own_call(server), True)

    def test_the_site_may_allow_every_local_user(self):
        for value, outcome in (("1", "served True"), ("true", "served True"), ("yes", "served True"),
                               ("0", "status 403"), ("false", "status 403"), ("no", "status 403"),
                               ("", "status 403")):
            with self.subTest(RELVO_ALLOW_LOCAL_USERS=value):
                server = self.start(env={"RELVO_ALLOW_LOCAL_USERS": value})
                self.assertEqual(self.as_nobody(FOREIGN_CALL, server.url), outcome)
                self.assertIs(self.own_call(server), True)
                server.stop()


class LocalUsersSetting(unittest.TestCase):
    def test_a_value_it_does_not_take_stops_the_start(self):
        root = tempfile.mkdtemp(prefix="relvo-setting-")
        self.addCleanup(shutil.rmtree, root, True)
        logsdir = os.path.join(root, "logs")
        for value in ("maybe", "TRUE", " 1"):
            with self.subTest(RELVO_ALLOW_LOCAL_USERS=value):
                # Standard input stays open: conductor_host ends on its own, long before the 29 s that
                # a server that never publishes its port would cost.
                done = subprocess.run(
                    [os.path.join(BIN_DIR, "conductor_host"), "--logsdir", logsdir, "--logfile", "r.log"],
                    stdin=subprocess.PIPE, capture_output=True, text=True, timeout=20,
                    env={**os.environ, "RELVO_ALLOW_LOCAL_USERS": value})
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn("RELVO_ALLOW_LOCAL_USERS is '%s'" % value, done.stderr)
                self.assertIn("1, true or yes", done.stderr)
                # No server process was started.
                with open(os.path.join(logsdir, "r.log")) as f:
                    self.assertNotIn("Starting Relvo XML-RPC server", f.read())


class OwnUserOverIPv6(unittest.TestCase):
    """A dual-stack IPv6 client of the server's own user (as Java's clients are by default)."""

    def test_an_ipv6_socket_reaching_ipv4_loopback_is_served(self):
        try:
            socket.socket(socket.AF_INET6, socket.SOCK_STREAM).close()
        except OSError as e:
            self.skipTest("no IPv6 sockets here: %s" % e)
        for host in ("127.0.0.1", "::ffff:127.0.0.1"):
            with self.subTest(server_on=host):
                server = ConductorHost("--host", host)
                self.addCleanup(server.cleanup)
                try:
                    for url in ("http://[::ffff:127.0.0.1]:%d/RPC2", "http://127.0.0.1:%d/RPC2"):
                        with xmlrpc.client.ServerProxy(url % server.port) as p:
                            self.assertIs(p.test_connection(), True, url)
                    self.assertNotIn("refused a connection", server.log_text())
                finally:
                    server.stop()


NO_SOCK_DIAG = os.environ.get("RELVO_NO_SOCK_DIAG", os.path.join(BIN_DIR, "..", "testlib",
                                                                   "librelvo_no_sock_diag.so"))


def sock_diag_sockets(pid):
    """How many sock_diag netlink sockets process `pid` holds."""
    with open("/proc/net/netlink") as f:
        diag = {line.split()[9] for line in list(f)[1:] if line.split()[1] == "4"}  # NETLINK_SOCK_DIAG
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        held += link.startswith("socket:[") and link[8:-1] in diag
    return held


class WithoutSockDiag(unittest.TestCase):
    """A server on a kernel without socket diagnostics over netlink reads its callers' users from the
    text tables of /proc/net: at once for a connection that comes alone after a quiet spell, and, while
    connections keep coming, a few dozen times a second at most and a fifth of the time at most, for all
    that came meanwhile."""

    def start_without(self):
        if not os.path.exists(NO_SOCK_DIAG):
            self.skipTest("%s is not built" % NO_SOCK_DIAG)
        asan = os.environ.get("ASAN_OPTIONS", "")
        server = ConductorHost(env={"LD_PRELOAD": NO_SOCK_DIAG,
                                    "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0"})
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        return server

    def test_callers_are_told_apart_and_served_whole(self):
        server = self.start_without()
        self.assertEqual(sock_diag_sockets(server.server_pid), 0)
        self.assertNotIn("RELVO_ALLOW_LOCAL_USERS", server.log_text())
        # Calls on connections of their own, each waiting for a reading of the tables, with bodies
        # that come with their header or after it.
        for i in range(30):
            with server.proxy(timeout=30) as p:
                self.assertEqual(p.get_stack_size({"pad": "x" * (i * 1000)}), 0)
        runner, why = foreign_runner()
        if runner is None:
            self.skipTest(why)
        out = subprocess.run(runner[0] + ["-c", FOREIGN_CALL, server.url], cwd="/", capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(out.stdout.strip(), "status 403", out.stderr)
        with server.proxy(timeout=30) as p:
            self.assertIs(p.test_connection(), True)

    def test_a_client_that_opens_a_connection_per_call_is_served_nearly_as_fast_as_with_sock_diag(self):
        # Calls on connections of their own, one after another, to a server with sock_diag and to one
        # without, in turns. Without, each connection costs a reading of the text tables and the rest
        # after the reading before it (four times that reading's length, so that readings take a fifth
        # of the server's time at most), no more: it does not wait for readings spaced as for
        # connections that keep coming. What a reading costs (more the more sockets the host has, much
        # more in a sanitizer build) is shown by a call a quarter of a second after the last, which
        # never waits; each round has one, as the host's sockets can come and go while this runs.
        without, normal = self.start_without(), ConductorHost()
        self.addCleanup(normal.cleanup)
        self.addCleanup(normal.stop)

        def call(server):
            start = time.monotonic()
            with xmlrpc.client.ServerProxy(server.url) as p:
                self.assertIs(p.test_connection(), True)
            return time.monotonic() - start

        took = {without: [], normal: []}
        apart = []
        for _ in range(25):
            time.sleep(0.25)
            apart.append(call(without))
            for _ in range(2):
                for server in (without, normal):
                    took[server].append(call(server))
        median = {server: statistics.median(t) for server, t in took.items()}
        reading = statistics.median(apart)
        self.assertLess(median[without], 3 * median[normal] + 6 * reading + 0.002,
                        "median %.2f ms without sock_diag, %.2f ms with it, %.2f ms a quarter of a second apart"
                        % (median[without] * 1000, median[normal] * 1000, reading * 1000))

    def test_a_normal_server_holds_a_sock_diag_socket(self):
        # What the test above counts is there to count.
        server = ConductorHost()
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        self.assertEqual(sock_diag_sockets(server.server_pid), 1)


if __name__ == "__main__":
    unittest.main()
