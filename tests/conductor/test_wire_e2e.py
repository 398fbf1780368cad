"""The request path under hostile and heavy use, over real HTTP and XML-RPC.

Bodies that once broke the server (an entity declared in UTF-16, deep nesting),
texts beyond the Basic Multilingual Plane, many idle connections and many
unfinished bodies: each is answered or refused, and the server goes on serving
with what it has recorded whole.
"""
import fcntl
import http.client
import os
import signal
import socket
import struct
import sys
import termios
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import (CHUNKED_HEAD, HOST, LAUNCHER, SCRIPT, BudgetHolders, ServerTestCase, chunk, post_headers,  # noqa: E402
                      raise_descriptor_limit, read_answers, sanitized, wait_until, who, whole_request)


def memory_kib(pid):
    """(VmSize, VmRSS) of a process: its address space and what of it is resident."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmSize", "VmRSS"):
                values[key] = int(line.split()[1])
    return values["VmSize"], values["VmRSS"]


def unacknowledged(sock):
    """Bytes this socket sent that the other end has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def unread_at_server(sock):
    """Bytes of this client socket that wait unread at the server's end, as /proc/net/tcp lists it."""
    def listed(address):
        host, port = address[:2]
        return "%s:%04X" % ("".join("%02X" % int(b) for b in reversed(host.split("."))), port)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == listed(sock.getpeername()) and fields[2] == listed(sock.getsockname()):
                return int(fields[4].split(":")[1], 16)
    return None


def read_status(sock):
    """The status code of the answer on a raw socket (the whole answer is read)."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:  # closed by the server with what we sent unread
            break
        if not chunk:
            break
        data += chunk
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None


class WireTest(ServerTestCase):
    def post(self, body, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=timeout)
        try:
            conn.request("POST", "/RPC2", body=body, headers={"Content-Type": "text/xml"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def open_script(self):
        self.open_job_script("/nonexistent")
        self.assertEqual(self.rpc.get_stack_size({}), 3)

    def assertParseFault(self, body):
        status, answer = self.post(body)
        self.assertEqual(status, 200)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            xmlrpc.client.loads(answer)
        self.assertEqual(cm.exception.faultCode, -503)
        return cm.exception.faultString

    def test_hostile_bodies_are_faults_and_the_report_stays_whole(self):
        self.open_script()
        # An entity of nested elements declared in a UTF-16 body.
        entities = "".join('<!ENTITY e%d "%s">' % (i, ("&e%d;" % (i - 1)) * 10) for i in range(1, 8))
        bomb = ('<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE m [<!ENTITY e0 "<value><array><data>'
                '<value>x</value></data></array></value>">' + entities + ']><methodCall><methodName>'
                'register_client</methodName><params><param><value>&e7;</value></param><param><value>1</value>'
                '</param><param><value>%s</value></param><param><value>%s</value></param></params>'
                '</methodCall>' % (HOST, LAUNCHER)).encode("utf-16")
        self.assertIn("Document type declarations", self.assertParseFault(bomb))
        # Nested far deeper than any walk of the tree could recurse.
        for levels, opening, closing, fault in (
                (150000, b"<array><data><value>", b"</value></data></array>", "Nested data structure too deep"),
                (200000, b"<a>", b"</a>", "Unknown value type")):
            deep = (b'<?xml version="1.0"?><methodCall><methodName>start_testcase</methodName><params><param>'
                    b'<value>' + opening * levels + b"1" + closing * levels + b"</value></param></params></methodCall>")
            self.assertIn(fault, self.assertParseFault(deep))
        # A proper call in UTF-16 is read as any other.
        call = xmlrpc.client.dumps(({},), "get_stack_size").replace("<?xml version='1.0'?>",
                                                                  '<?xml version="1.0" encoding="UTF-16"?>')
        status, answer = self.post(call.encode("utf-16"))
        self.assertEqual(xmlrpc.client.loads(answer)[0], (3,))
        # Everything recorded before is still there and the server goes on.
        self.assertEqual(self.rpc.get_stack_size({}), 3)
        self.assertIsNone(self.rpc.stop_testscript(who(SCRIPT)))
        self.assertEqual(self.rpc.get_stack_size({}), 2)

    def test_texts_beyond_the_basic_plane_are_kept_exactly(self):
        self.open_script()
        name = "\U0001F600 tc \U0001D11E caf\u00e9"
        self.assertIsNone(self.rpc.start_testcase(who(SCRIPT, tcid=name, logfilepath="/nonexistent")))
        # The testcase's text form quotes its id: a start inside it is refused with it.
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            self.rpc.start_testcase(who(SCRIPT, tcid="other", logfilepath="/nonexistent"))
        self.assertEqual(cm.exception.faultCode, 111)
        self.assertIn("Testcase(id=%s)" % name, cm.exception.faultString)
        self.assertIn("Testcase(id=%s)" % name, self.server.log_text())

    def test_huge_texts_grow_the_report_log_by_a_small_bound(self):
        self.open_script()
        self.rpc.set_mode({"mode": "lenient"})
        log = os.path.join(self.server.logsdir, "relvo.log")
        huge = "x" * (4 << 20)
        for _ in range(2):  # the second start is a refused duplicate that names the id
            before = os.path.getsize(log)
            self.assertIsNone(self.rpc.start_testcase(who(SCRIPT, tcid=huge, logfilepath="/nonexistent")))
            if _ == 0:
                self.rpc.stop_testcase(who(SCRIPT))
            self.assertLess(os.path.getsize(log) - before, 8192)
        self.assertIn("DUPLICATE_ID", self.server.log_text())
        self.assertEqual(self.rpc.get_stack_size({}), 3)

    def test_a_thousand_idle_connections_leave_room_for_a_client(self):
        raise_descriptor_limit(1200)
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection(("127.0.0.1", self.server.port), timeout=10))
            started = time.monotonic()
            status, answer = self.post(xmlrpc.client.dumps((), "test_connection").encode(), timeout=10)
            self.assertEqual(xmlrpc.client.loads(answer)[0], (True,))
            self.assertLess(time.monotonic() - started, 5)
        finally:
            for s in idle:
                s.close()
        self.assertIs(self.rpc.test_connection(), True)

    def test_unfinished_bodies_do_not_hold_their_announced_length(self):
        self.assertIs(self.rpc.test_connection(), True)
        before = memory_kib(self.server.server_pid)
        raise_descriptor_limit(400)
        conns = []
        try:
            for _ in range(200):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                s.sendall(post_headers(8 * 1024 * 1024) + b"<?xml version='1.0'?>" + b" " * 16000)
                conns.append(s)
            # The server has read what came: it still answers, and neither holds
            # nor has set aside what was announced. The budget admits seven of
            # the bodies at a time, whose 56 MiB would be set aside if each took
            # its announced length at once; the 3.2 MB that came and the engine's
            # memory for each connection grow the server by some 10 MiB at most,
            # with AddressSanitizer too.
            self.assertIs(self.rpc.test_connection(), True)
            time.sleep(0.5)
            after = memory_kib(self.server.server_pid)
            for what, grown in zip(("address space", "resident memory"), (a - b for a, b in zip(after, before))):
                self.assertLess(grown, 32 * 1024, "server %s grew by %d KiB" % (what, grown))
        finally:
            for s in conns:
                s.close()
        self.assertIs(self.rpc.test_connection(), True)

    def test_chunked_bodies_answered_before_their_end_hold_nothing_while_their_rest_is_dropped(self):
        # One after another, chunked bodies that hear 413 (past 8 MiB) or 503 (past the 6 MiB that bodies
        # paid up front leave) and then send more now and then, so that all of them are still read and
        # dropped when the server's memory is read. What each brought went with its answer: kept until
        # its connection closed, it would have grown the server by some 50 MiB.
        raise_descriptor_limit(400)
        MiB = 1024 * 1024
        for status, count, paid in ((413, 7, ()), (503, 8, (8 * MiB,) * 6 + (2 * MiB,))):
            with self.subTest(status=status), BudgetHolders(self.server.port, paid):
                time.sleep(0.5)  # the paid bodies' bulk is in
                before = memory_kib(self.server.server_pid)
                lingering, heard = [], []
                stop = threading.Event()

                def keep_sending():
                    while not stop.wait(1):
                        for s in list(lingering):
                            try:
                                s.sendall(chunk(b" "))
                            except OSError:
                                pass

                keeper = threading.Thread(target=keep_sending)
                keeper.start()
                try:
                    for _ in range(count):
                        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
                            s.sendall(CHUNKED_HEAD + chunk(b" " * (9 * MiB)))
                            heard.append(read_status(s))
                            lingering.append(s.dup())  # kept sending to from here on
                    after = memory_kib(self.server.server_pid)
                finally:
                    stop.set()
                    keeper.join()
                    for s in lingering:
                        s.close()
                self.assertEqual(heard, [status] * count)
                if sanitized(self.server.server_pid):
                    continue  # its allocator keeps what was freed for a while: the answers alone count
                for what, grown in zip(("address space", "resident memory"), (a - b for a, b in zip(after, before))):
                    self.assertLess(grown, 24 * 1024, "server %s grew by %d KiB" % (what, grown))
        self.assertIs(self.rpc.test_connection(), True)

    def test_a_client_that_ends_its_sending_after_pipelined_calls_hears_every_answer(self):
        # 3,000 calls sent at once on one connection, whose client then ends its sending side while the
        # server is still answering: it hears all of them. Closing every connection whose client ended,
        # whatever its phase, would have cut the answers short.
        calls = 3000
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            def send():
                s.sendall(whole_request(xmlrpc.client.dumps((), "test_connection").encode()) * calls)
                s.shutdown(socket.SHUT_WR)

            sender = threading.Thread(target=send)
            sender.start()
            answers = read_answers(s, bytearray(), calls)
            sender.join(60)
        self.assertEqual(len(answers), calls)
        self.assertEqual({status for status, _ in answers}, {200})
        self.assertTrue(all(xmlrpc.client.loads(body)[0] == (True,) for _, body in answers))

    def test_bodies_sent_whole_at_once_leave_room_for_a_small_call(self):
        # 200 connections announce 8 MiB and send all of it but its last byte at once. What the
        # headers admit is held from the start, so that all but a few are refused and their bodies
        # dropped as they come; a small call half a second and a second later is served beside them.
        raise_descriptor_limit(400)
        length = 8 * 1024 * 1024
        body = b"<?xml version='1.0'?>" + b" " * (length - 1 - 21)
        conns = [None] * 200

        def send(i):
            # Connected just before it sends: on a busy machine the last senders start seconds after
            # the first, and a connection that brings nothing for 5 s is closed as idle.
            try:
                conns[i] = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
                conns[i].sendall(post_headers(length) + body)
            except OSError:  # closed by the server after its answer: read below
                pass

        senders = [threading.Thread(target=send, args=(i,)) for i in range(200)]
        try:
            start = time.monotonic()
            for t in senders:
                t.start()
            for at in (0.5, 1.0):
                time.sleep(max(0, start + at - time.monotonic()))
                with self.server.proxy(timeout=10) as p:
                    self.assertIs(p.test_connection(), True)
            for t in senders:
                t.join(120)
            # The refused hear their 503; the admitted wait for their last byte, unless, stalled there,
            # they were cut with 408 to make room for bodies whose headers came later (on a busy machine
            # these may come seconds apart).
            heard = []
            for s in conns:
                if s is None:  # could not even connect: the test's machine, not the server
                    heard.append(None)
                    continue
                s.settimeout(2)
                try:
                    heard.append(read_status(s))
                except socket.timeout:
                    heard.append(None)
            self.assertLessEqual(set(heard), {503, 408, None}, heard)
            self.assertLessEqual(heard.count(None), 7, heard)
        finally:
            for s in conns:
                if s is not None:
                    s.close()
        self.assertIs(self.rpc.test_connection(), True)

    def test_calls_a_full_budget_cannot_take_cost_a_few_kilobytes_of_log(self):
        # Each call of 1 MB beside the holders is refused with 503, and the refusals are told once
        # and then counted: 3,000 of them, or as many as come while the holders hold.
        log = os.path.join(self.server.logsdir, "relvo.log")
        with BudgetHolders(self.server.port) as holders:
            self.assertIs(self.rpc.test_connection(), True)
            before = os.path.getsize(log)
            calls = 0
            while calls < 3000 and holders.left() > 5:
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
                    s.sendall(post_headers(1_000_000))
                    self.assertEqual(read_status(s), 503)
                calls += 1
            self.assertGreater(calls, 100)
            grown = os.path.getsize(log) - before
            self.assertLess(grown, 4096, self.server.log_text()[-2000:])
        self.assertIs(self.rpc.test_connection(), True)

    def test_bodies_past_the_budget_are_refused_and_the_server_goes_on(self):
        # Ten bodies of nearly 8 MB each in flight at once: past the server's
        # 64 MiB budget. Every connection gets a byte now and then, so none
        # is closed as idle however slowly the others are sent.
        # A body refused for want of room is answered 503 from its header and its connection closed.
        length, fill, chunk = 8 * 1000 * 1000, 8 * 1000 * 1000 - 100000, 1000 * 1000
        conns, sent = [], []

        def send(i, n):
            if sent[i] is None:
                return
            try:
                conns[i].sendall(b"x" * n)
                sent[i] += n
            except OSError:  # refused and closed: its answer is read below
                sent[i] = None

        try:
            for i in range(10):
                conns.append(socket.create_connection(("127.0.0.1", self.server.port), timeout=60))
                sent.append(0)
                conns[i].sendall(post_headers(length))
                while sent[i] is not None and sent[i] < fill:
                    send(i, min(chunk, fill - sent[i]))
                    for j in range(i):
                        send(j, 1)
            for i in range(len(conns)):
                if sent[i] is not None:
                    send(i, length - sent[i])
            statuses = [read_status(s) for s in conns]
        finally:
            for s in conns:
                s.close()
        self.assertIn(200, statuses)  # answered: a fault, as the body is no call
        # Refused for want of room; or, where the machine held a sender up between its header and its
        # first bytes, cut to make room: a body with no byte yet is behind its schedule.
        self.assertTrue({503, 408} & set(statuses), statuses)
        self.assertLessEqual(set(statuses), {200, 503, 408})
        self.assertIs(self.rpc.test_connection(), True)

    def test_lengths_the_body_cannot_be_held_to_are_refused(self):
        for head in (b"Content-Length: 5\r\nContent-Length: 50\r\n\r\nhello",
                     b"Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"):
            with self.subTest(head=head), socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\n" + head)
                self.assertEqual(read_status(s), 400)
        self.assertIs(self.rpc.test_connection(), True)

    def test_the_standard_client_hears_every_refusal(self):
        # It sends its whole body before it reads: the answer given from the header reaches it all the same.
        for size in (9 * 1024 * 1024, 24 * 1024 * 1024):
            with self.subTest(size=size), self.assertRaises(xmlrpc.client.ProtocolError) as cm:
                self.server.proxy().test_connection("x" * size)
            self.assertEqual(cm.exception.errcode, 413)
        # Beside bodies that hold the budget, a call of 4 MiB hears 503 and a small call is served.
        with BudgetHolders(self.server.port):
            with self.assertRaises(xmlrpc.client.ProtocolError) as cm:
                self.server.proxy().test_connection("y" * (4 * 1024 * 1024))
            self.assertEqual(cm.exception.errcode, 503)
            self.assertIs(self.rpc.test_connection(), True)
        self.assertEqual(self.server.proxy().get_stack_size({"pad": "z" * (4 * 1024 * 1024)}), 0)

    def test_bodies_whose_clients_end_with_their_last_bytes_give_their_room_back_at_once(self):
        # Seven holders fill what bodies over 64 KiB may hold. Once the server has read all they sent, it
        # is stopped while each sends a last piece and ends, so that bytes and end wait together when it
        # next looks: read in one short read, they tell the server's HTTP engine of no more to come.
        with BudgetHolders(self.server.port) as holders:
            holders.done.set()
            holders.keeper.join()
            self.assertTrue(wait_until(lambda: all(unacknowledged(s) == 0 and unread_at_server(s) == 0
                                                   for s in holders.socks), 60))
            os.kill(self.server.server_pid, signal.SIGSTOP)
            try:
                for s in holders.socks:
                    s.sendall(b" " * 500)
                    s.close()
                holders.socks = []
            finally:
                os.kill(self.server.server_pid, signal.SIGCONT)
        # Their room is back at once, not at their bodies' deadlines: a call that needs it is served.
        self.assertEqual(self.server.proxy(timeout=30).get_stack_size({"pad": "z" * (4 * 1024 * 1024)}), 0)

    def test_endless_bodies_to_another_path_with_another_method_or_coding_are_refused_from_their_header(self):
        # Each sends 20 kB every 100 ms without end, and reads as it goes. It hears its answer as soon
        # as its header is in; what follows is read and dropped for 30 s at most, then the connection
        # is closed: nothing puts that off while bytes keep coming.
        outcomes = {}

        def endless(name, head, chunked):
            piece = b"5000\r\n" + b"x" * 0x5000 + b"\r\n" if chunked else b"x" * 20_000
            answer, heard, start = b"", None, time.monotonic()
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                s.setblocking(False)
                s.sendall(head)
                while time.monotonic() - start < 60:
                    try:
                        chunk = s.recv(4096)
                        if chunk:
                            answer += chunk
                            heard = heard or time.monotonic() - start
                    except BlockingIOError:
                        pass
                    except OSError:
                        break
                    try:
                        s.send(piece)
                    except BlockingIOError:
                        pass
                    except OSError:  # closed by the server
                        break
                    time.sleep(0.1)
            outcomes[name] = (answer.split(b"\r\n")[0], heard, time.monotonic() - start, answer)

        heads = {"path": (b"POST /elsewhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", True),
                 "method": (b"PUT /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n", False),
                 "coding": (b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", True)}
        threads = [threading.Thread(target=endless, args=(name, head, chunked))
                   for name, (head, chunked) in heads.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        self.assertEqual(outcomes["path"][0], b"HTTP/1.1 404 Not Found", outcomes)
        self.assertEqual(outcomes["method"][0], b"HTTP/1.1 405 Method Not Allowed", outcomes)
        self.assertIn(b"\r\nAllow: POST\r\n", outcomes["method"][3], outcomes)
        self.assertEqual(outcomes["coding"][0], b"HTTP/1.1 501 Not Implemented", outcomes)
        for name, (status, heard, closed, _) in outcomes.items():
            self.assertLess(heard, 2, (name, outcomes))
            self.assertLess(closed, 35, (name, outcomes))
        # Each refusal is logged, as the budget's are.
        log = self.server.log_text()
        for line in ("refused a request to another path than /RPC2 (404)",
                     "refused a request with another method than POST on /RPC2 (405)",
                     "refused a request in a transfer coding other than chunked on /RPC2 (501)"):
            self.assertEqual(log.count(line), 1, log[-2000:])
        self.assertIs(self.rpc.test_connection(), True)

    def test_the_python_client_goes_on_after_an_idle_close(self):
        self.assertIs(self.rpc.test_connection(), True)
        time.sleep(6.5)  # longer than the server keeps an idle connection
        self.assertIs(self.rpc.test_connection(), True)
        self.assertEqual(self.rpc.get_stack_size({}), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
