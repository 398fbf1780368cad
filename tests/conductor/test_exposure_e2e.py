"""The report server against callers it must not serve or wait for: other local users on its loopback
address (and the site's setting that lets them in), and requests whose header or body comes too slowly."""
import http.client
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import BIN_DIR, FOREIGN_CALL, ConductorHost, ServerTestCase, Trickle, foreign_runner  # noqa: E402

# Run as another user: opens connections and sends nothing; prints how many the server closed at once.
FOREIGN_HOLD = r'''
import socket, sys, time
socks = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
for s in socks:
    s.setblocking(False)
closed = set()
def count():
    for i, s in enumerate(socks):
        if i not in closed:
            try:
                if s.recv(1) == b"":
                    closed.add(i)
            except BlockingIOError:
                pass
# A loaded machine may take a while to accept them all: wait for the closes, then a little
# longer, so that a close too many would show.
deadline = time.monotonic() + 20
while time.monotonic() < deadline and len(closed) < int(sys.argv[3]):
    time.sleep(0.2)
    count()
time.sleep(1)
count()
print(len(closed))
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

    def as_nobody(self, script, *args):
        cmd, _ = self.runner
        out = subprocess.run(cmd + ["-c", script, *map(str, args)], cwd="/", capture_output=True, text=True,
                             timeout=30)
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
        # The user's first refusal is logged in full, naming the user; the second is only counted.
        self.assertEqual(server.log_text().count(REFUSED % (self.runner[1], os.geteuid())), 1)

    def test_refused_connections_beyond_their_limit_are_closed_at_once(self):
        server = self.start()
        self.assertEqual(self.as_nobody(FOREIGN_HOLD, server.port, 70, 6), "6")  # 64 are held until their 403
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
        self.assertTrue(0 <= float(seconds) < 1, seconds)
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


HEADER = b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"


def body_header(length):
    return HEADER + b"Content-Length: %d\r\n\r\n" % length


class SlowRequests(ServerTestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(2048, hard), hard))
        super().setUp()

    def assertCutWith408(self, outcome, what):
        self.assertIsNotNone(outcome, what + " was never closed")
        answer, seconds = outcome
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), (what, answer[:100]))
        self.assertTrue(20 <= seconds <= 41, "%s closed after %.1f s" % (what, seconds))

    def test_slow_requests_are_cut_while_others_are_served(self):
        """All at once, on one server: one header and one body trickled a byte every 2 s, 1,000 more
        trickled headers, a normal client, and an honest client that sends a large body at 4 KB/s."""
        port = self.server.port
        outcomes = {}

        def trickle(name, first):
            outcomes[name] = Trickle(port, first).run(45)[0]

        def honest():
            call = xmlrpc.client.dumps(({"pad": "x" * 100_000},), "get_stack_size").encode()
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(body_header(len(call)))
            for i in range(0, len(call), 4096):  # 25 s, beyond the body's first 20 s
                s.sendall(call[i:i + 4096])
                time.sleep(1)
            s.settimeout(30)
            answer = http.client.HTTPResponse(s)
            answer.begin()
            outcomes["honest"] = (answer.status, xmlrpc.client.loads(answer.read())[0])
            s.close()

        threads = [threading.Thread(target=trickle, args=("header", b"P")),
                   threading.Thread(target=trickle, args=("body", body_header(1000) + b"<?xml")),
                   threading.Thread(target=honest)]
        for t in threads:
            t.start()
        many = Trickle(port, b"P", count=1000)
        many_done = threading.Thread(target=lambda: outcomes.update(many=many.run(45)))
        many_done.start()
        # A normal client is served while those are held (they are held for 20 s at least).
        for _ in range(3):
            with self.server.proxy() as p:
                self.assertEqual(p.get_stack_size({}), 0)
            self.assertIn(None, many.outcome, "the normal call was answered only after the tricklers were cut")
            time.sleep(1)
        for t in threads + [many_done]:
            t.join()

        self.assertCutWith408(outcomes["header"], "the trickled header")
        self.assertCutWith408(outcomes["body"], "the trickled body")
        for i, outcome in enumerate(outcomes["many"]):
            self.assertCutWith408(outcome, "trickled header %d of 1,000" % i)
        self.assertEqual(outcomes["honest"], (200, (0,)))
        self.assertEqual(self.rpc.get_stack_size({}), 0)


class SlowBodies(ServerTestCase):
    """Bodies that come at once and then trickle."""

    def test_a_body_is_cut_by_its_ceiling(self):
        # 100 kB at once would earn 200 s more at 500 B/s: the body's allowance stops at 60 s.
        outcome = Trickle(self.server.port, body_header(8 * 1024 * 1024) + b"x" * 100_000, step=3.0).run(75)[0]
        self.assertIsNotNone(outcome, "the trickled body was never closed")
        answer, seconds = outcome
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer[:100])
        self.assertTrue(59 <= seconds <= 61, "closed after %.1f s" % seconds)
        self.assertIs(self.rpc.test_connection(), True)

    def test_a_normal_call_is_served_while_trickled_bodies_fill_the_budget(self):
        # Eight bodies of 8 MiB, all but a few bytes sent at once, then a byte every 3 s: together
        # they hold the whole 64 MiB budget.
        limit = 8 * 1024 * 1024
        fill = Trickle(self.server.port, body_header(limit) + b"x" * (limit - 10), count=8, step=3.0)
        outcomes = []
        held = threading.Thread(target=lambda: outcomes.extend(fill.run(30)))
        held.start()
        try:
            time.sleep(4)  # their bursts are behind them: they come slower than the minimum pace
            start = time.monotonic()
            with self.server.proxy(timeout=10) as p:
                self.assertIs(p.test_connection(), True)
            self.assertLess(time.monotonic() - start, 5)
        finally:
            held.join()
        cut = [o for o in outcomes if o and o[0].startswith(b"HTTP/1.1 408 ")]
        self.assertTrue(cut, outcomes)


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


if __name__ == "__main__":
    unittest.main()
