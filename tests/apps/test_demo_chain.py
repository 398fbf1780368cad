"""End-to-end checks of the demo client chain (mockroot, mockbranch, mockleaf, mockpart).

Each test starts a report server through build/bin/conductor_host, registers
this process as the job launcher (the root client) with Python's xmlrpc.client,
opens the contexts the program under test works in, then starts the program as
a child of this process: it registers under us and reports into our open
context. Its children and their children register under it in turn.
"""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conductor"))
from hostproc import BIN_DIR, ServerTestCase  # noqa: E402

HOST = socket.gethostname()  # the demo programs name themselves by the machine's host name
ME = str(os.getpid())
LOG = "/tmp/logfile.log"


def me(**values):
    values.update(clienthost=HOST, pid=ME)
    return values


class DemoChainTest(ServerTestCase):
    def run_demo(self, program, *args):
        """Runs a demo program with the server options after its own; returns (status, stderr)."""
        cmd = [os.path.join(BIN_DIR, program), *args, "--port", str(self.server.port), "--servername", "127.0.0.1", "&"]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        return done.returncode, done.stderr

    def open_batchrun(self):
        self.rpc.register_client(HOST, ME, "", "")
        self.rpc.start_testsuite(me(name="job", submitter="sub", user="usr", archivefile="a.zip"))
        self.rpc.start_batchrun(me())

    def open_testcase(self, tcid="tc"):
        self.open_batchrun()
        self.rpc.start_testscript(me(logfilepath=LOG, taskid="t1"))
        self.rpc.start_testcase(me(tcid=tcid, logfilepath=LOG))

    def script_testcases(self):
        """The script digest's testcases of each test script (asked from the batch run)."""
        digest = self.rpc.generate_script_report(me())
        return [[(tc["name"], tc["result"], [s["name"] for s in tc["sections"]]) for tc in script["testcases"]]
                for script in digest["batchrun"]]

    def test_part_opens_and_closes_a_section_from_either_option_form(self):
        self.open_testcase()
        self.assertEqual(self.run_demo("mockpart", "-sid", "secA", "--other", "x"), (0, ""))
        self.assertEqual(self.run_demo("mockpart", "--sectionid", "secB"), (0, ""))
        self.assertEqual(self.run_demo("mockpart", "--sectionid="), (0, ""))  # the empty id
        self.assertEqual(self.rpc.get_stack_size({}), 4)  # only our own contexts are open
        self.rpc.stop_testcase(me())
        self.rpc.stop_testscript(me())
        self.assertEqual(self.script_testcases(), [[("tc", "", ["secA", "secB", ""])]])

    def test_leaf_reports_a_passed_subtest_while_two_parts_run(self):
        self.open_testcase()
        # Both parts share the leaf's standard error: nothing on it means both sections opened and closed.
        self.assertEqual(self.run_demo("mockleaf", "--subtcid", "sub1"), (0, ""))
        self.assertEqual(self.rpc.get_stack_size({}), 4)
        self.assertEqual(self.rpc.get_subtc_result(me(subtcid="sub1")), "passed")

    def test_root_adds_a_test_script_with_two_testcases_beside_ours(self):
        self.open_batchrun()
        status, err = self.run_demo("mockroot")
        self.assertEqual((status, err), (0, ""), "a program of the chain failed")
        self.assertEqual(self.rpc.get_stack_size({}), 2)  # every context of the chain closed
        self.rpc.start_testscript(me(logfilepath=LOG, taskid="t2"))
        self.rpc.stop_testscript(me())
        self.assertEqual(self.script_testcases(), [[("some_tc_id2", "SKIPPED", []), ("testcase2", "FAILED", [])], []])

    def test_root_without_a_batch_run_is_refused_and_ends_there(self):
        self.rpc.register_client(HOST, ME, "", "")
        status, err = self.run_demo("mockroot")
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^mockroot: start_testscript: fault 111: In process \d+ on ")
        self.assertNotIn("mockbranch", err)  # no later step ran


if __name__ == "__main__":
    unittest.main()
