"""The report server over real XML-RPC: offered requests, faults, nil, HTTP rules, connections."""
import http.client
import os
import socket
import sys
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import ConductorHost, server_running, wait_until  # noqa: E402

CALL = (b'<?xml version="1.0"?><methodCall><methodName>test_connection</methodName>'
        b'<params/></methodCall>')
HIDDEN = ["start_server", "run_server", "terminate_server", "port", "host", "pid", "Mode",
          "_port", "_clients", "_get_current_context"]


class Endpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = ConductorHost()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.host.cleanup()

    def proxy(self):
        p = self.host.proxy()
        self.addCleanup(p("close"))
        return p

    def post(self, conn, body, path="/RPC2"):
        conn.request("POST", path, body=body, headers={"Content-Type": "text/xml"})
        resp = conn.getresponse()
        return resp.status, resp.read()

    def test_connection_and_offered_requests(self):
        p = self.proxy()
        self.assertIs(p.test_connection(), True)
        names = p.system.listMethods()
        offered = ["test_connection", "set_mode", "system.listMethods", "system.methodHelp",
                   "system.methodSignature", "register_client", "get_stack_size", "stop_client",
                   "stop_open_contexts"]
        offered += [verb + "_" + kind for verb in ("start", "stop")
                    for kind in ("testsuite", "batchrun", "testscript", "testcase", "subtest", "stride", "stanza")]
        for name in offered:
            self.assertIn(name, names)
        for name in names:
            self.assertFalse(name.startswith("_"), name)
            self.assertNotIn(name, HIDDEN)
        self.assertIsInstance(p.system.methodHelp("set_mode"), str)

    def test_names_not_offered_are_faults_and_serving_goes_on(self):
        p = self.proxy()
        for name in HIDDEN:
            with self.assertRaises(xmlrpc.client.Fault, msg=name):
                getattr(p, name)()
            self.assertIs(p.test_connection(), True)

    def test_nil_in_and_out_and_faults_carry_their_code(self):
        p = self.proxy()
        self.assertIsNone(p.set_mode({"mode": "STRICT", "clienthost": None, "pid": None}))
        # A validation error is the generic fault, whose code is no server fault's.
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            p.set_mode({})
        self.assertNotIn(cm.exception.faultCode, range(100, 112))
        self.assertIn("MissingArgError", cm.exception.faultString)
        with self.assertRaises(xmlrpc.client.Fault):
            p.set_mode({"mode": "lenient"}, 2)
        # A server fault keeps its own code: a parent nobody registered is 106.
        p.register_client("root", "1", "none", "0")
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            p.register_client("h2", "2", "nohost", "9")
        self.assertEqual(cm.exception.faultCode, 106)
        self.assertIs(p.test_connection(), True)

    def test_http_rules(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        self.assertEqual(self.post(conn, CALL, path="/")[0], 404)
        self.assertEqual(self.post(conn, CALL, path="/RPC2/x")[0], 404)
        conn.request("GET", "/RPC2")
        resp = conn.getresponse()
        resp.read()
        self.assertEqual(resp.status, 405)
        status, body = self.post(conn, CALL)
        self.assertEqual(status, 200)
        self.assertIn(b"<boolean>1</boolean>", body)
        conn.close()

    def test_listens_on_loopback_only(self):
        hexport = "%04X" % self.host.port
        listening = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.readlines()[1:]
            except FileNotFoundError:
                continue
            for row in rows:
                local, state = row.split()[1], row.split()[3]
                if state == "0A" and local.endswith(":" + hexport):
                    listening.append((table, local))
        self.assertEqual(listening, [("/proc/net/tcp", "0100007F:" + hexport)])

    def test_two_keepalive_clients_alternate_without_stall(self):
        a = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        b = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        self.post(a, CALL)
        self.post(b, CALL)
        sock_a, sock_b = a.sock, b.sock
        for _ in range(50):
            self.assertEqual(self.post(a, CALL)[0], 200)
            self.assertEqual(self.post(b, CALL)[0], 200)
        # Both connections were kept alive the whole time.
        self.assertIs(a.sock, sock_a)
        self.assertIs(b.sock, sock_b)
        a.close()
        b.close()

    def test_silent_and_half_sent_clients_do_not_delay_others(self):
        silent = socket.create_connection(("127.0.0.1", self.host.port))
        half = socket.create_connection(("127.0.0.1", self.host.port))
        half.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n<?xml")
        try:
            p = self.proxy()
            for _ in range(5):
                self.assertIs(p.test_connection(), True)
        finally:
            silent.close()
            half.close()

    def test_oversized_body_is_refused_from_its_header_and_next_request_served(self):
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=30) as s:
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n")
            answer = b""
            while True:  # the answer comes without a byte of the body, and the connection closes
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
        self.assertIn(b"Connection: close", answer)
        self.assertIs(self.proxy().test_connection(), True)

    def test_entity_expansion_and_deep_nesting_are_refused(self):
        entities = "".join('<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, 10))
        bomb = ('<?xml version="1.0"?><!DOCTYPE m [<!ENTITY l0 "lollollollol">' + entities + ']>'
                '<methodCall><methodName>set_mode</methodName><params><param><value><struct><member>'
                '<name>mode</name><value><string>&l9;</string></value></member></struct></value></param>'
                '</params></methodCall>').encode()
        n = 100000
        deep = (b'<?xml version="1.0"?><methodCall><methodName>set_mode</methodName><params><param><value>'
                + b"<array><data><value>" * n + b"1" + b"</value></data></array>" * n
                + b"</value></param></params></methodCall>")
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=30)
        for body in (bomb, deep):
            status, answer = self.post(conn, body)
            self.assertEqual(status, 200)
            self.assertIn(b"<fault>", answer)
            self.assertIn(b"<i4>-503</i4>", answer)
        conn.close()
        self.assertIs(self.proxy().test_connection(), True)

    def test_malformed_call_is_a_fault(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        status, body = self.post(conn, b"<methodCall><methodName>test_connection")
        self.assertEqual(status, 200)
        self.assertIn(b"<fault>", body)
        conn.close()
        self.assertIs(self.proxy().test_connection(), True)


class Lifecycle(unittest.TestCase):
    def test_after_terminate_connections_are_refused(self):
        host = ConductorHost()
        try:
            with host.proxy() as p:
                self.assertIs(p.test_connection(), True)
            host.stop()
            self.assertEqual(host.proc.returncode, 0)
            self.assertFalse(server_running(host.server_pid))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", host.port), timeout=5).close()
            log = host.log_text()
            self.assertIn("Starting Relvo XML-RPC server-------------------\n", log)
            self.assertIn("Relvo server (port %d) ready to receive requests------------\n" % host.port, log)
            self.assertIn("Relvo server (pid %d) terminated.\n" % host.server_pid, log)
        finally:
            host.cleanup()

    def test_sigterm_to_the_controller_stops_the_server(self):
        host = ConductorHost()
        try:
            host.proc.terminate()
            self.assertEqual(host.proc.wait(timeout=30), 0)
            self.assertTrue(wait_until(lambda: not server_running(host.server_pid), 10))
        finally:
            host.cleanup()

    def test_lenient_mode_is_inherited_by_the_server(self):
        host = ConductorHost("--mode", "lenient")
        try:
            with host.proxy() as p:
                self.assertIs(p.test_connection(), True)
        finally:
            host.stop()
            host.cleanup()

    def test_orphaned_server_exits_by_itself(self):
        host = ConductorHost()
        try:
            # Three bodies too large: the first refusal is logged in full, the other two only counted.
            for _ in range(3):
                with socket.create_connection(("127.0.0.1", host.port), timeout=30) as s:
                    s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 9437184\r\n\r\n")
                    answer = b""
                    while True:  # refused from the header: the connection closes after the answer
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
            host.proc.kill()  # SIGKILL: the controller cannot stop its server
            host.proc.wait()
            self.assertTrue(server_running(host.server_pid))
            # It exits at its next orphan check, within about 12 s.
            self.assertTrue(wait_until(lambda: not server_running(host.server_pid), 30),
                            "the orphaned server did not exit within 30 s")
            log = host.log_text()
            self.assertIn("exiting orphan Relvo server process %d\n" % host.server_pid, log)
            # The refusals still counted when it exits are written too.
            self.assertEqual(log.count("request refused: its body is larger than 8388608 bytes\n"), 1, log[-2000:])
            self.assertEqual(log.count("2 requests refused: a body larger than 8388608 bytes\n"), 1, log[-2000:])
        finally:
            host.cleanup()


if __name__ == "__main__":
    unittest.main()
