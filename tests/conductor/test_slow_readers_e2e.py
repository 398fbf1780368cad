"""Clients that read their answers a little at a time, over real HTTP: each is served whole however long it
reads, as long as it takes some in every idle time (5 s), whatever the timing of its acknowledgements, and
however long the server's socket cannot take more of the answer."""
import os
import socket
import sys
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import SCRIPT, ServerTestCase, read_answers, who, whole_request  # noqa: E402


class SlowReadersServedWhole(ServerTestCase):
    def test_pipelined_answers_and_answers_through_a_small_window_go_out_whole_to_readers_that_take_a_little(self):
        # A 7 MB testcase makes get_results an answer of 7 MB: more than the kernels of the two ends hold.
        self.open_job_script("/nonexistent")
        tcid = "x" * 7_000_000
        self.rpc.start_testcase(who(SCRIPT, tcid=tcid, logfilepath="/nonexistent"))
        self.rpc.stop_testcase(who(SCRIPT))
        results = {}

        def pipelined():
            # 3,000 calls of system.listMethods sent at once on one connection, some 15 MB of answers, read
            # 64 KiB every 4 s for 45 s, then as fast as they come. The client empties its socket and the
            # server fills it again before the client acknowledges anything new: neither the bytes
            # acknowledged nor those waiting unread change from one look of the server to the next.
            # The server takes the calls only as fast as the client takes their answers, and where the
            # kernels' buffers are small (a crowded machine) the sending lasts as long as the reading: the
            # sender waits that long, and says what it met.
            calls = 3000
            sender_met = []

            def send(s):
                try:
                    s.sendall(whole_request(xmlrpc.client.dumps((), "system.listMethods").encode()) * calls)
                    sender_met.append("nothing: every call went out")
                except OSError as e:
                    sender_met.append(repr(e))

            try:
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=150) as s:
                    sender = threading.Thread(target=send, args=(s,))
                    sender.start()
                    data, start = bytearray(), time.monotonic()
                    for i in range(12):
                        time.sleep(max(0.0, start + 4 * i - time.monotonic()))
                        data += s.recv(65536)
                    answers = read_answers(s, data, calls)
                    sender.join(150)
                results["pipelined"] = (len(answers), {status for status, _ in answers},
                                        all("test_connection" in xmlrpc.client.loads(body)[0][0] for _, body in answers))
            except Exception as e:  # said with what the sender met
                results["pipelined"] = repr(e)
            results["pipelined sender"] = sender_met

        def small_window(piece):
            # A receive buffer of 64 KiB, read `piece` bytes every 4 s for 130 s: the server's socket never
            # has room for more of the answer, so the server writes none of it for longer than its HTTP
            # engine's own timeout (120 s here), which must not end what the server's looks keep.
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.settimeout(30)
            with s:
                s.connect(("127.0.0.1", self.server.port))
                s.sendall(whole_request(xmlrpc.client.dumps(({},), "get_results").encode()))
                data, start = bytearray(), time.monotonic()
                for i in range(33):
                    time.sleep(max(0.0, start + 4 * i - time.monotonic()))
                    data += s.recv(piece)
                answers = read_answers(s, data, 1)
            results[piece] = (len(answers), answers and xmlrpc.client.loads(answers[0][1])[0] == ({"": {tcid: ""}},))

        readers = [threading.Thread(target=pipelined)] + [threading.Thread(target=small_window, args=(piece,))
                                                          for piece in (8192, 16384)]
        for t in readers:
            t.start()
        for t in readers:
            t.join(300)
        self.assertEqual(results.get("pipelined"), (3000, {200}, True),
                         "the pipelined reader's answers; its sender met %s" % results.get("pipelined sender"))
        for piece in (8192, 16384):
            self.assertEqual(results.get(piece), (1, True), "the reader of %d bytes every 4 s" % piece)
        self.assertIs(self.rpc.test_connection(), True)


if __name__ == "__main__":
    unittest.main()
