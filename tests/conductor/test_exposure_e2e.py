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
        # One warning line for each refused connection, naming the user.
        self.assertEqual(server.log_text().count(REFUSED % (self.runner[1], os.geteuid())), 2)

    def test_refused_connections_beyond_their_limit_are_closed_at_once(self):
        server = self.start()
        self.assertEqual(self.as_nobody(FOREIGN_HOLD, server.port, 70, 6), "6")  # 64 are held until their 403
        self.assertIs(self.own_call(server), True)
        self.assertEqual(server.log_text().count("refused connections are open"), 6)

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


if __name__ == "__main__":
    unittest.main()
