"""The bodies' budget as callers meet it: bodies hold their share only while they pay for it in bytes.

Connections that announce a body and then trickle it, or never send a byte of it, hold the budget
until a call needs room: then those furthest behind their schedule are cut, however often they come
back and however many they are, and calls that send their bodies at a pace that brings them in on
time are served beside them, as are bodies that fit the room left, however they are sent.
"""
import collections
import http.client
import multiprocessing
import os
import selectors
import socket
import sys
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import (CHUNKED_HEAD, BudgetHolders, ServerTestCase, chunk, post_headers,  # noqa: E402
                      raise_descriptor_limit, sanitized)

MiB = 1024 * 1024


class Squatters:
    """Connections that announce a body of `length` and then send `piece` bytes every `step` seconds (by
    default 600 B/s, far too little to bring the body in on time), each opened anew `reopen` seconds
    after the server ends it. `heard` counts the status lines the server ended them with.
    They run in a process of their own: a loop of thousands of sockets in the test's process would hold
    its own calls up between their header and their body, and a body that has brought nothing is
    behind its schedule from its first moment."""

    def __init__(self, port, groups, piece=60, step=0.1, reopen=0.0):
        self.port = port
        self.groups = groups  # [(count, length)]
        self.piece, self.step, self.reopen = b" " * piece, step, reopen
        self.heard = {}
        context = multiprocessing.get_context("fork")
        self.stop, self.ready = context.Event(), context.Event()
        self.results, self.results_in = context.Pipe(duplex=False)
        self.process = context.Process(target=self.run)

    def open(self, selector, length):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.sendall(post_headers(length) + b"<?xml version='1.0'?>")
            s.setblocking(False)
        except OSError:
            return
        selector.register(s, selectors.EVENT_READ, [length, b""])

    def ended(self, selector, key, heard, later):
        s, (length, answer) = key.fileobj, key.data
        selector.unregister(s)
        s.close()
        status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none"
        heard[status] = heard.get(status, 0) + 1
        later.append((time.monotonic() + self.reopen, length))

    def run(self):  # in the squatters' process
        selector = selectors.DefaultSelector()
        heard = {}
        later = collections.deque()  # (when, length) of those to be opened anew
        for count, length in self.groups:
            for _ in range(count):
                self.open(selector, length)
        self.ready.set()
        next_piece = time.monotonic()
        while not self.stop.is_set():
            while later and later[0][0] <= time.monotonic():
                self.open(selector, later.popleft()[1])
            wake = min(next_piece, later[0][0]) if later else next_piece
            for key, _ in selector.select(max(0.0, wake - time.monotonic())):
                try:
                    chunk = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    key.data[1] += chunk
                else:
                    self.ended(selector, key, heard, later)
            if time.monotonic() >= next_piece:
                next_piece += self.step
                for key in list(selector.get_map().values()):
                    try:
                        key.fileobj.send(self.piece)
                    except OSError:
                        pass  # full, or shut by the server: its answer is read above
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        self.results_in.send(heard)

    def __enter__(self):
        self.process.start()
        if not self.ready.wait(120):
            self.__exit__()
            raise RuntimeError("the squatters did not open their connections")
        return self

    def __exit__(self, *exc):
        self.stop.set()
        if self.results.poll(60):
            self.heard = self.results.recv()
        self.process.join(60)
        if self.process.is_alive():
            self.process.kill()


class InThread:
    """A load that `run` makes from a thread of its own while its `with` lasts, until `stop` is set."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class RotatedHeaders(InThread):
    """`count` connections that each announce `length` and close `life` seconds later, never sending a
    byte of the body; each is replaced by a connection opened beforehand with part of its header sent,
    which then completes its header."""

    HEAD = b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"

    def __init__(self, port, count=7, length=8 * MiB, life=0.2):
        self.port, self.count, self.life = port, count, life
        self.rest = b"Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % length
        self.opened = 0
        super().__init__()

    def waiting(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.sendall(self.HEAD)
        return s

    def run(self):
        active = collections.deque()  # (socket, when its header was completed)
        ready = collections.deque(self.waiting() for _ in range(self.count))
        while not self.stop.wait(self.life / self.count):
            now = time.monotonic()
            while active and now - active[0][1] >= self.life:
                active.popleft()[0].close()
            while len(active) < self.count:
                s = ready.popleft()
                try:
                    s.sendall(self.rest)
                    active.append((s, now))
                    self.opened += 1
                except OSError:  # closed by the server as idle: it never held anything
                    s.close()
                ready.append(self.waiting())
        for s, _ in active:
            s.close()
        for s in ready:
            s.close()


def paced_call(port, pad, rate, outcome):
    """get_stack_size with a pad of `pad` bytes, its body sent at `rate` bytes a second, the first half
    second's worth with its header: it pays up front, so that no stall of the machine leaves it behind
    its schedule; `outcome` gets (status, result)."""
    body = xmlrpc.client.dumps(({"pad": "x" * pad},), "get_stack_size").encode()
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            first = rate // 2
            s.sendall(post_headers(len(body)) + body[:first])
            piece = rate // 10
            for i, at in enumerate(range(first, len(body), piece)):
                time.sleep(max(0.0, start + 0.5 + i * 0.1 - time.monotonic()))
                s.sendall(body[at:at + piece])
            answer = http.client.HTTPResponse(s)
            answer.begin()
            text = answer.read()
            outcome.append((answer.status, xmlrpc.client.loads(text)[0] if answer.status == 200 else text))
    except (OSError, http.client.HTTPException) as e:
        outcome.append((type(e).__name__, time.monotonic() - start))


class HoldersPay(ServerTestCase):
    def setUp(self):
        raise_descriptor_limit(8192)
        super().setUp()

    def test_bodies_that_keep_600_bytes_a_second_give_way_to_calls(self):
        # Squatters opened anew 0.3 s after they are cut: seven that announce 8 MiB (what bodies larger
        # than 64 KiB may hold together) and 128 that announce 64 KiB (the part kept for smaller calls);
        # or 1,024 that announce 64 KiB, the whole budget. Beside them small calls and calls of 200 kB
        # are served, and so are three bodies of 8 MB sent at 1 MB/s.
        # Each squatter comes back with a few bytes of credit and cuts another that is behind: opened
        # anew at once, those cut for the large calls would replace the whole crowd every few tens of
        # milliseconds, and a crowd that young pays as much as the schedule asks, in connections.
        for groups in ([(7, 8 * MiB), (128, 64 * 1024)], [(1024, 64 * 1024)]):
            with self.subTest(squatters=groups):
                self.served_beside(Squatters(self.server.port, groups, reopen=0.3))

    def served_beside(self, squatters):
        with squatters:
            # All of them announced: the budget is full. Bytes a squatter sent before the server read
            # its header are credit, so on a crowded machine, where the server reads a thousand headers
            # late, they are on time for a while; the first call of 200 kB is served once they are not.
            time.sleep(1)
            deadline = time.monotonic() + 30
            while True:
                try:
                    with self.server.proxy(timeout=30) as p:
                        self.assertEqual(p.get_stack_size({"pad": "y" * 200_000}), 0)
                    break
                except xmlrpc.client.ProtocolError as e:
                    if e.errcode != 503 or time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)
            for _ in range(20):
                with self.server.proxy(timeout=30) as p:
                    self.assertIs(p.test_connection(), True)
                    self.assertEqual(p.get_stack_size({"pad": "y" * 200_000}), 0)
            large = []
            senders = [threading.Thread(target=paced_call, args=(self.server.port, 8_000_000, 1_000_000, large))
                       for _ in range(3)]
            for t in senders:
                t.start()
            for t in senders:
                t.join(90)
            self.assertEqual(large, [(200, (0,))] * 3)
        # The squatters were cut to make that room, with 408.
        self.assertGreater(squatters.heard.get("408", 0), 0, squatters.heard)
        self.assertIs(self.rpc.test_connection(), True)

    def test_headers_that_never_send_a_body_byte_give_way_to_calls_over_64_KiB(self):
        # Seven connections that announce 8 MiB hold what bodies larger than 64 KiB may hold together,
        # each replaced 0.2 s later by one whose header was waiting: none of them is on time.
        with RotatedHeaders(self.server.port) as rotated:
            while rotated.opened < 14:
                time.sleep(0.1)
            for _ in range(20):
                with self.server.proxy(timeout=30) as p:
                    self.assertEqual(p.get_stack_size({"pad": "y" * 200_000}), 0)
        self.assertIn("cut a body that was behind its schedule", self.server.log_text())
        self.assertIs(self.rpc.test_connection(), True)

    def test_calls_are_answered_at_once_beside_3000_trickling_holders(self):
        # 3,000 connections that announce 64 KiB and trickle 10 B/s, each opened anew 0.3 s after the
        # server ends it: about a thousand hold the whole budget, all of them behind but the youngest,
        # and the others cut the oldest as they come back. Making room for a call asks the sockets of
        # the few bodies it cuts, not those of every holder.
        # On a crowded machine the server reads the headers of those coming back seconds late, and
        # what they trickled meanwhile is credit: at 100 B/s a crowd that came back together could be
        # all on time, and a call beside it rightly refused.
        with Squatters(self.server.port, [(3000, 64 * 1024)], piece=1, reopen=0.3):
            time.sleep(2)
            took = []
            for i in range(20):
                start = time.monotonic()
                with self.server.proxy(timeout=30) as p:
                    if i % 2:
                        self.assertEqual(p.get_stack_size({"pad": "y" * 200_000}), 0)
                    else:
                        self.assertIs(p.test_connection(), True)
                took.append(time.monotonic() - start)
        took.sort()
        print("calls beside 3,000 holders: p50 %.1f ms, slowest %.1f ms" % (took[10] * 1000, took[-1] * 1000))
        # On a crowded machine a call may wait for its turn; one that waited for every holder's socket
        # to be asked, as each new holder made room, took a second. A sanitizer build spends many times
        # as long on each connection of the flood, which keeps it busy: there the answers alone count.
        if not sanitized(self.server.server_pid):
            self.assertLess(took[10], 0.5, took)
        self.assertIs(self.rpc.test_connection(), True)

    def test_a_small_call_sent_in_chunks_finds_the_part_kept_for_it(self):
        # Bodies larger than 64 KiB hold all they may and pay for it: a call of 50 kB sent in chunks
        # still finds the part kept for small calls.
        call = xmlrpc.client.dumps(({"pad": "c" * 49_800},), "get_stack_size").encode()
        with BudgetHolders(self.server.port) as holders:
            for piece in (6_000, 12_000):
                with self.subTest(chunks=piece):
                    self.assertGreater(holders.left(), 5)
                    self.assertEqual(self.chunked_call(call, piece), (200, (0,)))
            # A larger call, which finds no room beside them, is refused.
            with self.assertRaises(xmlrpc.client.ProtocolError) as cm:
                self.server.proxy().test_connection("z" * 100_000)
            self.assertEqual(cm.exception.errcode, 503)
        self.assertIs(self.rpc.test_connection(), True)

    def test_a_chunked_call_that_fits_the_room_left_is_served(self):
        # With 5.9 MiB left to bodies larger than 64 KiB, a call of 4.28 MB fits, chunked or announced.
        call = xmlrpc.client.dumps(({"pad": "c" * 4_280_000},), "get_stack_size").encode()
        lengths = (8 * MiB,) * 6 + (56 * MiB - 6 * 8 * MiB - int(5.9 * MiB),)
        with BudgetHolders(self.server.port, lengths) as holders:
            self.assertEqual(self.chunked_call(call, 64 * 1024), (200, (0,)))
            with self.server.proxy(timeout=30) as p:
                self.assertEqual(p.get_stack_size({"pad": "c" * 4_280_000}), 0)
            self.assertGreater(holders.left(), 0)
            # More than the room left is refused.
            with self.assertRaises(xmlrpc.client.ProtocolError) as cm:
                self.server.proxy().test_connection("z" * 6_500_000)
            self.assertEqual(cm.exception.errcode, 503)
        self.assertIs(self.rpc.test_connection(), True)

    def chunked_call(self, body, piece):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request("POST", "/RPC2", body=(body[i:i + piece] for i in range(0, len(body), piece)),
                         headers={"Content-Type": "text/xml"}, encode_chunked=True)
            resp = conn.getresponse()
            return resp.status, xmlrpc.client.loads(resp.read())[0] if resp.status == 200 else None
        finally:
            conn.close()


def server_cpu(pid):
    """Seconds the process has spent on a processor."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def paced_body(port, body, chunked, first, piece, outcome):
    """Sends `body` with its header, its first `first` bytes at once and the rest `piece` bytes every
    millisecond, in chunks or after its announced length; `outcome` gets the status of the answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            frame = chunk if chunked else bytes
            s.sendall((CHUNKED_HEAD if chunked else post_headers(len(body))) + frame(body[:first]))
            start = time.monotonic()
            for i, at in enumerate(range(first, len(body), piece)):
                time.sleep(max(0.0, start + i * 0.001 - time.monotonic()))
                s.sendall(frame(body[at:at + piece]))
            if chunked:
                s.sendall(b"0\r\n\r\n")
            answer = http.client.HTTPResponse(s)
            answer.begin()
            text = answer.read()
            outcome.append(answer.status if answer.status != 200 or xmlrpc.client.loads(text)[0] == (0,) else text)
    except (OSError, http.client.HTTPException, xmlrpc.client.Fault) as e:
        outcome.append(type(e).__name__)


class HeaderStream(InThread):
    """Connections that each announce `length` and close at once, one every `every` seconds, from a thread."""

    def __init__(self, port, length=8 * MiB, every=0.002):
        self.port, self.head, self.every = port, post_headers(length), every
        self.sent = 0
        super().__init__()

    def run(self):
        start = time.monotonic()
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(self.head)
                self.sent += 1
            except OSError:
                pass
            time.sleep(max(0.0, start + self.sent * self.every - time.monotonic()))


def chunked_bodies(port, count, pieces):
    """`count` connections that each send a chunked body of `pieces` (their sizes, one chunk each) and
    then wait."""
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            socks.append(s)
            s.sendall(CHUNKED_HEAD + b"".join(chunk(b" " * n) for n in pieces))
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


class ChunkedBodiesGiveRoomBack(ServerTestCase):
    """Bodies of unknown length give back the room ahead of their bytes whenever room is wanted, and take
    room again as they grow: what they have brought is not copied again each time."""

    def setUp(self):
        raise_descriptor_limit(4096)
        super().setUp()

    def test_a_crowd_of_chunked_calls_costs_about_what_the_same_calls_of_announced_length_cost(self):
        # Eight calls of 6.9 MB, a part at once and the rest in a piece every millisecond: chunked, their
        # room ahead of their bytes is more than the budget has, so they give it back to one another again
        # and again as they grow. They are served, and the server spends on them about what it spends on
        # the same calls of announced length, which hold their length from their header. Giving back that
        # copied a whole body, not its last piece, would cost several times as much: 100 bytes at a time
        # after 6.5 MB, or 8 KiB at a time after 1 MB.
        body = xmlrpc.client.dumps(({"pad": "c" * 6_900_000},), "get_stack_size").encode()
        for first, piece in ((6_500_000, 100), (1_000_000, 8192)):
            with self.subTest(piece=piece):
                spent = {}
                for chunked in (False, True):
                    outcome = []
                    callers = [threading.Thread(target=paced_body, args=(self.server.port, body, chunked, first, piece,
                                                                         outcome)) for _ in range(8)]
                    before = server_cpu(self.server.server_pid)
                    for t in callers:
                        t.start()
                    for t in callers:
                        t.join(120)
                    spent[chunked] = server_cpu(self.server.server_pid) - before
                    self.assertEqual(outcome, [200] * 8, "chunked" if chunked else "announced")
                print("a crowd of 8 calls of 6.9 MB, %d bytes at once, then pieces of %d bytes: %.2f s of server"
                      " CPU announced, %.2f s chunked" % (first, piece, spent[False], spent[True]))
                self.assertLess(spent[True], 2 * spent[False] + 0.5, spent)
        self.assertIs(self.rpc.test_connection(), True)

    def test_chunked_bodies_that_gave_back_their_room_hold_only_the_bytes_they_brought(self):
        # Chunked bodies that wait after a byte (holding the 4 KiB they first grew to), or after 4,096
        # bytes and one more (holding 8 KiB), beside bodies paid up front, fill what the call that comes
        # next needs: once they give back all they hold beyond their bytes, it is served. A body that kept
        # a margin of room beyond its bytes would hold the room of a grain whatever it brought, and the
        # call would be refused.
        for what, count, pieces, holders, call in (
                ("bodies of a byte; beside 48 MiB, a call of 7 MB", 1000, (1,), 6, {"pad": "c" * 7_000_000}),
                ("bodies of 4,097 bytes; beside 56 MiB, a small call", 1024, (4096, 1), 7, {}),
                ("bodies of 4,097 bytes; beside 48 MiB, a call of 1 MB", 1024, (4096, 1), 6, {"pad": "c" * 1_000_000})):
            with self.subTest(what):
                with BudgetHolders(self.server.port, (8 * MiB,) * holders) as paid:
                    waiting = chunked_bodies(self.server.port, count, pieces)
                    try:
                        self.assertGreater(paid.left(), 10)
                        with self.server.proxy(timeout=60) as p:
                            self.assertEqual(p.get_stack_size(call), 0)
                    finally:
                        for s in waiting:
                            s.close()
        self.assertIs(self.rpc.test_connection(), True)

    def test_headers_that_want_room_cost_no_more_beside_chunked_bodies_that_gave_it_back(self):
        # Headers that announce 8 MiB and close at once, 500 a second. Beside seven chunked bodies that
        # have brought 4 MiB and a byte (their room doubled to 8 MiB: all that larger bodies may hold)
        # and bring a byte every 10 ms, every header wants room they hold ahead of their bytes. Once given
        # back, it stays so: a header costs the server about what it costs without them.
        pid = self.server.server_pid

        def per_header(seconds):
            before = server_cpu(pid)
            with HeaderStream(self.server.port) as stream:
                time.sleep(seconds)
            return (server_cpu(pid) - before) / max(1, stream.sent), stream.sent

        alone, sent_alone = per_header(4)
        bodies = []
        try:
            for _ in range(7):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
                bodies.append(s)
                s.sendall(CHUNKED_HEAD + chunk(b" " * (4 * MiB + 1)))
            stop = threading.Event()

            def trickle():
                while not stop.wait(0.01):
                    for b in bodies:
                        b.sendall(chunk(b" "))

            trickler = threading.Thread(target=trickle)
            trickler.start()
            try:
                time.sleep(1)
                before = server_cpu(pid)
                time.sleep(2)
                trickle_cost = (server_cpu(pid) - before) / 2
                beside, sent_beside = per_header(4)
                beside -= trickle_cost * 4 / max(1, sent_beside)
            finally:
                stop.set()
                trickler.join()
            # The chunked bodies were never refused: they end as calls that are no calls, answered with a fault.
            for b in bodies:
                b.sendall(b"0\r\n\r\n")
                answer = http.client.HTTPResponse(b)
                answer.begin()
                self.assertEqual(answer.status, 200)
        finally:
            for b in bodies:
                b.close()
        print("a header of 8 MiB: %.1f us of server CPU alone (%d), %.1f us beside chunked bodies (%d)"
              % (alone * 1e6, sent_alone, beside * 1e6, sent_beside))
        self.assertLess(beside, 3 * alone, (alone, beside))
        self.assertIs(self.rpc.test_connection(), True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
