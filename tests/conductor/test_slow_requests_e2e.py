"""The report server against requests whose header or body comes too slowly, while it serves others, and
against clients that read their answers slowly."""
import http.client
import os
import re
import socket
import sys
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import SCRIPT, ServerTestCase, Trickle, raise_descriptor_limit, who  # noqa: E402


HEADER = b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"


def body_header(length):
    return HEADER + b"Content-Length: %d\r\n\r\n" % length


def server_end_established(server_port, client_port):
    """Whether the server's end of the connection from `client_port` is still established, as the kernel's
    socket table lists it (once the server shuts it, it is no longer)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port:
                return state == "01"
    return False


class SlowRequests(ServerTestCase):
    def setUp(self):
        raise_descriptor_limit(2048)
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


class Pauses(ServerTestCase):
    """Requests that stop for a while: the server's own deadlines, not an idle timeout, decide."""

    def test_a_pause_of_7_s_is_waited_out_and_a_body_that_stops_for_good_hears_408(self):
        call = xmlrpc.client.dumps(({},), "get_stack_size").encode()
        header = body_header(len(call))
        outcomes = {}

        def request(name, before, after, pause):
            start = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
                    s.sendall(before)
                    time.sleep(pause)
                    if after:
                        s.sendall(after)
                    answer = http.client.HTTPResponse(s)
                    answer.begin()
                    text = answer.read()
                    outcomes[name] = (answer.status, xmlrpc.client.loads(text)[0] if answer.status == 200 else None,
                                      time.monotonic() - start)
            except (OSError, http.client.HTTPException) as e:
                outcomes[name] = (type(e).__name__, None, time.monotonic() - start)

        cut = len(header) // 2
        threads = [threading.Thread(target=request, args=args) for args in (
            ("header", header[:cut], header[cut:] + call, 7),
            ("body", header + call[:50], call[50:], 7),
            ("stopped", header + call[:50], b"", 0))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        self.assertEqual(outcomes["header"][:2], (200, (0,)), outcomes)
        self.assertEqual(outcomes["body"][:2], (200, (0,)), outcomes)
        # The body that never comes whole is answered when its allowance (20 s) is over.
        self.assertEqual(outcomes["stopped"][:2], (408, None), outcomes)
        self.assertTrue(19 <= outcomes["stopped"][2] <= 40, outcomes)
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

    def test_bodies_that_paid_up_front_keep_their_room(self):
        # Eight bodies of 8 MiB, all but 10 bytes sent at once, then a byte every 3 s: the first seven
        # hold the 56 MiB that bodies larger than 64 KiB may hold together, the eighth is refused. They
        # are far ahead of their schedule (8 MiB over 60 s), so none may be cut: a call of 1 MB is
        # refused too, and a small call finds the part of the budget that is kept for such calls.
        limit = 8 * 1024 * 1024
        fill = Trickle(self.server.port, body_header(limit) + b"x" * (limit - 10), count=8, step=3.0)
        outcomes = []
        held = threading.Thread(target=lambda: outcomes.extend(fill.run(10)))
        held.start()
        try:
            time.sleep(4)
            start = time.monotonic()
            with self.server.proxy(timeout=10) as p:
                self.assertIs(p.test_connection(), True)
            self.assertLess(time.monotonic() - start, 5)
            with self.assertRaises(xmlrpc.client.ProtocolError) as cm:
                self.server.proxy(timeout=10).get_stack_size({"pad": "x" * 1_000_000})
            self.assertEqual(cm.exception.errcode, 503)
        finally:
            held.join()
        answers = [o[0].split(b"\r\n")[0].decode() for o in outcomes if o]
        self.assertEqual(answers, ["HTTP/1.1 503 Service Unavailable"], outcomes)

    def test_small_calls_are_served_beside_bodies_that_fill_the_budget_at_a_steady_pace(self):
        # Eight bodies of 8 MiB, all but 100 kB sent at once, then 600 B/s each: their bytes sent at
        # once keep them ahead of their schedule until nearly their 60 s, so none of them may be cut.
        # The first seven hold what bodies larger than 64 KiB may hold together, the eighth is
        # refused; small calls are served all along.
        limit = 8 * 1024 * 1024
        fill = Trickle(self.server.port, body_header(limit) + b"x" * (limit - 100_000), count=8, step=0.1,
                       piece=60)
        outcomes = []
        held = threading.Thread(target=lambda: outcomes.extend(fill.run(10)))
        held.start()
        try:
            for _ in range(3):
                time.sleep(2)
                start = time.monotonic()
                with self.server.proxy(timeout=10) as p:
                    self.assertIs(p.test_connection(), True)
                self.assertLess(time.monotonic() - start, 5)
        finally:
            held.join()
        answers = [o[0].split(b"\r\n")[0].decode() for o in outcomes if o]
        self.assertEqual(answers, ["HTTP/1.1 503 Service Unavailable"], outcomes)



class SlowReaders(ServerTestCase):
    """Answers that their clients read slowly: one taken a little in every idle time (5 s) goes out whole,
    one whose client takes nothing more is closed after 5 to 10 s."""

    def test_an_answer_read_64_kib_every_4_s_goes_out_whole_while_one_left_unread_is_closed(self):
        # An answer of 7 MB: more than the kernels of the two ends hold, so that the server still has
        # some of it to send while the clients read. A client on this host announces a new window only
        # once a good part of its receive buffer is free, here after every second read of 64 KiB: the
        # bytes the server's end sees acknowledged then stand still for longer than the idle time.
        self.open_job_script("/nonexistent")
        tcid = "x" * 7_000_000
        self.rpc.start_testcase(who(SCRIPT, tcid=tcid, logfilepath="/nonexistent"))
        self.rpc.stop_testcase(who(SCRIPT))
        call = xmlrpc.client.dumps(({},), "get_results").encode()
        port = self.server.port

        # One client reads the start of its answer and then nothing more.
        stalled = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.addCleanup(stalled.close)
        stalled.sendall(body_header(len(call)) + call)
        self.assertTrue(stalled.recv(65536))
        last_read = time.monotonic()
        stalled_port = stalled.getsockname()[1]
        closed = []

        def watch():
            while time.monotonic() - last_read < 30:
                if not server_end_established(port, stalled_port):
                    closed.append(time.monotonic() - last_read)
                    return
                time.sleep(0.1)

        watcher = threading.Thread(target=watch)
        watcher.start()

        # The other reads 64 KiB every 4 s for 28 s, past several of the server's looks, then the rest at once.
        slow = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.addCleanup(slow.close)
        slow.sendall(body_header(len(call)) + call)
        answer = bytearray()
        start = time.monotonic()
        for i in range(8):
            time.sleep(max(0.0, start + 4 * i - time.monotonic()))
            answer += slow.recv(65536)
        head = bytes(answer).partition(b"\r\n\r\n")[0]
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:100])
        whole = len(head) + 4 + int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(answer) < whole:
            try:
                chunk = slow.recv(1 << 20)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        watcher.join()

        self.assertEqual(len(answer), whole, "the slow reader got only part of its answer")
        result = xmlrpc.client.loads(bytes(answer[len(head) + 4:]))[0]
        self.assertTrue(result == ({"": {tcid: ""}},), "the answer differs from the record")
        # Closed once it took nothing for the idle time (timed from here: a little later on a crowded machine).
        self.assertTrue(closed, "the connection whose client stopped reading was never closed")
        self.assertTrue(4.5 <= closed[0] <= 13, "closed %.1f s after its client's last read" % closed[0])
        self.assertIs(self.rpc.test_connection(), True)


class SlowReadersWhereEveryLocalUserIsServed(SlowReaders):
    """The same where callers are not checked: the client's socket is looked at all the same."""
    env = {"RELVO_ALLOW_LOCAL_USERS": "1"}


if __name__ == "__main__":
    unittest.main()
