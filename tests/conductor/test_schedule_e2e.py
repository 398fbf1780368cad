"""Bodies on one schedule, as callers on time meet it.

A body that announces L bytes is on time while it has brought L * t / 60 bytes t seconds after its
header; bytes sent early are credit for a pause. Callers that keep any pace that brings them in on
time are never cut, whether they are young, paused or near their end: a call that finds no room hears
503 from its header, while it is still sending, and those on time are served whole.
"""
import http.client
import os
import select
import sys
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import BudgetHolders, ServerTestCase  # noqa: E402

MiB = 1024 * 1024


def stack_size_call(size):
    """A get_stack_size call of about `size` bytes."""
    return xmlrpc.client.dumps(({"pad": "x" * (size - 200)},), "get_stack_size").encode()


class PacedCall:
    """One call sent with http.client at `rate` bytes a second: its header with a first piece of
    `first` bytes (by default 0.4 s worth, which covers a stall of 0.9 s of the machine at 300 kB/s),
    then a piece every 0.1 s as its pace falls due, pausing `pause` seconds once `pause_at` bytes are
    out. Between pieces it looks for an early answer and stops sending when one came. `outcome` is
    (status, bytes sent when the answer came, the call's result or None).
    begin() sends the header and the first piece; start() sends the rest from a thread of its own, and
    begins first if need be: calls that are to come together begin one after another, then start."""

    def __init__(self, port, body, rate, first=None, pause_at=None, pause=0.0, chunked=False):
        self.port, self.body, self.rate = port, body, rate
        self.first = first if first is not None else rate * 2 // 5
        self.pause_at, self.pause, self.chunked = pause_at, pause, chunked
        self.outcome = None
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=90)
        self.sent, self.began = 0, None
        self.thread = threading.Thread(target=self.run)

    def begin(self):
        self.began = time.monotonic()
        try:
            self.conn.putrequest("POST", "/RPC2")
            self.conn.putheader("Content-Type", "text/xml")
            if self.chunked:
                self.conn.putheader("Transfer-Encoding", "chunked")
            else:
                self.conn.putheader("Content-Length", str(len(self.body)))
            self.conn.endheaders(self.frame(self.body[:self.first]))
            self.sent = self.first
        except (OSError, http.client.HTTPException) as e:
            self.outcome = (type(e).__name__, self.sent, None)
            self.conn.close()
        return self

    def start(self):
        if self.began is None:
            self.begin()
        self.thread.start()
        return self

    def join(self, timeout=120):
        self.thread.join(timeout)
        return self.outcome

    def frame(self, piece):
        return b"%x\r\n%s\r\n" % (len(piece), piece) if self.chunked else piece

    def run(self):
        if self.outcome:
            return
        conn, sent = self.conn, self.sent
        try:
            start, paused = self.began, 0.0
            while sent < len(self.body):
                if select.select([conn.sock], [], [], 0)[0]:  # answered early
                    break
                if self.pause_at is not None and sent >= self.pause_at and not paused:
                    time.sleep(self.pause)
                    paused = self.pause
                due = min(len(self.body), self.first + int((time.monotonic() - start - paused) * self.rate))
                if due > sent:
                    conn.send(self.frame(self.body[sent:due]))
                    sent = due
                time.sleep(0.1)
            if sent >= len(self.body) and self.chunked:
                conn.send(b"0\r\n\r\n")
            answer = conn.getresponse()
            text = answer.read()
            self.outcome = (answer.status, sent, xmlrpc.client.loads(text)[0] if answer.status == 200 else None)
        except (OSError, http.client.HTTPException) as e:
            self.outcome = (type(e).__name__, sent, None)
        finally:
            conn.close()


class CallersOnTime(ServerTestCase):
    """Calls of 8 MB sent at 300 kB/s, which brings them in at 27 s: seven fit what bodies larger than
    64 KiB may hold together. Those that come together send their headers one right after another, as
    callers started together do on a machine that runs them at once; so on a crowded machine too."""

    def test_seven_calls_on_time_are_served_and_an_eighth_is_refused_at_its_header(self):
        body = stack_size_call(8_000_000)
        calls = [PacedCall(self.server.port, body, 300_000).begin() for _ in range(7)]
        for c in calls:
            c.start()
        time.sleep(0.3)
        eighth = PacedCall(self.server.port, body, 300_000).start()
        status, sent, _ = eighth.join()
        self.assertEqual(status, 503)
        self.assertLess(sent, 1_000_000)
        self.assertEqual([c.join() for c in calls], [(200, len(body), (0,))] * 7)
        self.assertEqual(self.server.log_text().count("cut a body"), 0)

    def test_of_ten_started_together_seven_are_served_and_three_refused_before_they_have_sent_1_MB(self):
        body = stack_size_call(8_000_000)
        calls = [PacedCall(self.server.port, body, 300_000).begin() for _ in range(10)]
        for c in calls:
            c.start()
        outcomes = [c.join() for c in calls]
        served = [o for o in outcomes if o[0] == 200]
        refused = [o for o in outcomes if o[0] == 503]
        self.assertEqual(served, [(200, len(body), (0,))] * 7, outcomes)
        self.assertEqual(len(refused), 3, outcomes)
        for _, sent, _ in refused:
            self.assertLess(sent, 1_000_000, outcomes)
        self.assertIs(self.rpc.test_connection(), True)


class BesideHolders(ServerTestCase):
    """Six holders of 8 MiB that pay up front: 8 MiB is left to other bodies larger than 64 KiB."""

    def test_a_chunked_call_on_pace_is_served_to_its_end_and_gives_back_the_room_ahead_of_its_bytes(self):
        # 4.5 MB chunked at 100 kB/s: in at 45 s. Past 4 MiB its share grows to all that is left, which
        # it gives back down to its bytes when a call of 3.5 MB comes at 43 s; both are served.
        with BudgetHolders(self.server.port, (8 * MiB,) * 6, tail=110_000) as holders:
            body = stack_size_call(4_500_000)
            chunked = PacedCall(self.server.port, body, 100_000, chunked=True).start()
            time.sleep(43)
            self.assertGreater(holders.left(), 5)
            with self.server.proxy(timeout=60) as p:
                self.assertEqual(p.get_stack_size({"pad": "y" * 3_500_000}), 0)
            self.assertEqual(chunked.join(), (200, len(body), (0,)))
            self.assertGreater(holders.left(), 0)
        self.assertEqual(self.server.log_text().count("cut a body"), 0)

    def test_a_body_ahead_of_its_time_that_pauses_is_served(self):
        # 4 MB, its first 1 MB at once, then a pause of 7 s: at 7 s it need have brought 467 kB. A call
        # of 4.5 MB meanwhile finds no room and cuts nobody.
        with BudgetHolders(self.server.port, (8 * MiB,) * 6):
            body = stack_size_call(4_000_000)
            paused = PacedCall(self.server.port, body, 4_000_000, first=1_000_000, pause_at=1_000_000,
                               pause=7).start()
            time.sleep(3)
            with self.assertRaises(xmlrpc.client.ProtocolError) as cm:
                self.server.proxy(timeout=60).test_connection("z" * 4_500_000)
            self.assertEqual(cm.exception.errcode, 503)
            self.assertEqual(paused.join(), (200, len(body), (0,)))
        self.assertEqual(self.server.log_text().count("cut a body"), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
