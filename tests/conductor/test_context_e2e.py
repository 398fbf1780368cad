"""End-to-end checks of the execution context requests over real XML-RPC.

Each test starts its own server through build/bin/conductor_host and drives it
with Python's standard xmlrpc.client, as a job launcher and its test-script
processes would.
"""

import os
import sys
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import HOST, LAUNCHER, SCRIPT, ServerTestCase, who  # noqa: E402

TRIAL = "<class 'oxbench.relvo.testscript.trial.Trial'>"


class ContextRequestsTest(ServerTestCase):
    def open_suite(self):
        rpc = self.rpc
        self.assertIsNone(rpc.register_client(HOST, LAUNCHER, "", ""))
        rpc.start_testsuite(who(LAUNCHER, name="job1", submitter="sub", user="usr", archivefile="/tmp/a.zip"))
        rpc.start_batchrun(who(LAUNCHER))
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)

    def test_whole_road_from_suite_to_step_and_back(self):
        rpc = self.rpc
        log = os.path.join(self.server.logsdir, "script.log")
        with open(log, "w") as f:
            f.write("x" * 100)
        self.assertEqual(rpc.get_stack_size({}), 0)
        self.open_suite()
        self.assertEqual(rpc.get_stack_size({}), 2)
        # The test-script process reports inside the launcher's batch run.
        self.assertIsNone(rpc.start_testscript(who(SCRIPT, logfilepath=log, taskid="task1")))
        self.assertEqual(rpc.get_stack_size({}), 3)
        self.assertIsNone(rpc.start_testcase(who(SCRIPT, tcid="tc1", logfilepath=log)))
        self.assertEqual(rpc.get_stack_size({}), 4)
        self.assertIsNone(rpc.start_stanza(who(SCRIPT, sectionid="sec1", logfilepath=log)))
        self.assertEqual(rpc.get_stack_size({}), 5)
        self.assertIsNone(rpc.start_stride(who(SCRIPT, id="s1", index="0", logfilepath=log, name="step one",
                                               continue_=False)))
        self.assertEqual(rpc.get_stack_size({}), 6)
        self.assertIsNone(rpc.start_stride(who(SCRIPT, id="s1.1", index="1", logfilepath=log, name="inner",
                                               continue_=True)))
        self.assertEqual(rpc.get_stack_size({}), 7)
        # Inner step first, then the outer one.
        self.assertIsNone(rpc.stop_stride(who(SCRIPT, result={"value": "Passed"})))
        self.assertEqual(rpc.get_stack_size({}), 6)
        self.assertIsNone(rpc.stop_stride(who(SCRIPT)))
        self.assertEqual(rpc.get_stack_size({}), 5)
        self.assertIsNone(rpc.stop_stanza(who(SCRIPT)))
        self.assertEqual(rpc.get_stack_size({}), 4)
        self.assertIsNone(rpc.stop_testcase(who(SCRIPT, result={"value": "PASSED", "mode": "manual"})))
        self.assertEqual(rpc.get_stack_size({}), 3)
        self.assertIsNone(rpc.stop_testscript(who(SCRIPT)))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIsNone(rpc.stop_batchrun(who(LAUNCHER, num_tasks=1)))
        self.assertEqual(rpc.get_stack_size({}), 1)
        self.assertIsNone(rpc.stop_testsuite(who(LAUNCHER)))
        self.assertEqual(rpc.get_stack_size({}), 0)
        # The named suite cannot be started again.
        self.assertFault(111, "In process 1000 on testhost: INVALID_OPERATION. Cannot ' start testsuite already "
                              "exists' in None.",
                         rpc.start_testsuite, who(LAUNCHER, name="job2", submitter="s", user="u", archivefile="a"))
        # An invalid operation closes nothing: the launcher stays usable.
        self.assertIsNone(rpc.stop_open_contexts({}))
        self.assertEqual(rpc.get_stack_size({}), 0)

    def test_strict_misplaced_start_then_lenient(self):
        rpc = self.rpc
        self.open_suite()
        self.assertFault(111, "In process 1001 on testhost: INVALID_START_REQUEST. Cannot start %s context "
                              "inside BatchRun." % TRIAL,
                         rpc.start_testcase, who(SCRIPT, tcid="tc1", logfilepath="/nonexistent"))
        # The refused client is terminated; the launcher's contexts stay open.
        self.assertFault(108, "Client (host: testhost, pid: 1001) not registered with the server (or has been "
                              "terminated).",
                         rpc.start_testscript, who(SCRIPT, logfilepath="/nonexistent", taskid=""))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIn("INVALID_START_REQUEST. Cannot start %s context inside BatchRun." % TRIAL,
                      self.server.log_text())

        self.assertIsNone(rpc.set_mode({"mode": "lenient"}))
        rpc.register_client(HOST, "1002", HOST, LAUNCHER)
        self.assertIsNone(rpc.start_testcase(who("1002", tcid="tc1", logfilepath="/nonexistent")))
        self.assertEqual(rpc.get_stack_size({}), 2)
        # The client stays usable after a lenient refusal.
        self.assertIsNone(rpc.start_testscript(who("1002", logfilepath="/nonexistent")))
        self.assertEqual(rpc.get_stack_size({}), 3)

    def test_lenient_stop_of_an_outer_level_closes_the_inner_ones(self):
        rpc = self.rpc
        rpc.set_mode({"mode": "LENIENT"})
        self.open_suite()
        rpc.start_testscript(who(SCRIPT, logfilepath="/nonexistent"))
        rpc.start_testcase(who(SCRIPT, tcid="tc1", logfilepath="/nonexistent"))
        rpc.start_stanza(who(SCRIPT, sectionid="sec1", logfilepath="/nonexistent"))
        self.assertEqual(rpc.get_stack_size({}), 5)
        # A stop of the test script closes the section, the testcase and the test script.
        self.assertIsNone(rpc.stop_testscript(who(SCRIPT)))
        self.assertEqual(rpc.get_stack_size({}), 2)

    def test_unknown_callers_and_bad_identity(self):
        rpc = self.rpc
        self.assertFault(108, "Client (host: testhost, pid: 9999) not registered with the server (or has been "
                              "terminated).",
                         rpc.start_batchrun, who("9999"))
        self.open_suite()
        self.assertFault(106, None, rpc.register_client, HOST, "3000", HOST, "4242")
        # A process id sent as an integer fails validation and changes nothing.
        fault = self.assertFault(None, None, self._start_script_with_int_pid)
        self.assertIn("pid", fault.faultString)
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIsNone(rpc.start_testscript(who(SCRIPT, logfilepath="/nonexistent")))
        self.assertEqual(rpc.get_stack_size({}), 3)
        # A number of tasks that is no number is refused before anything is closed.
        rpc.stop_testscript(who(SCRIPT))
        self.assertRaises(xmlrpc.client.Fault, rpc.stop_batchrun, who(LAUNCHER, num_tasks="4"))
        self.assertRaises(xmlrpc.client.Fault, rpc.stop_batchrun, who(LAUNCHER, num_tasks=None))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIsNone(rpc.stop_batchrun(who(LAUNCHER, num_tasks=4)))
        self.assertEqual(rpc.get_stack_size({}), 1)

    def test_register_client_bounds_hosts_and_pids(self):
        rpc = self.rpc
        host, pid = "h" * 1024, "p" * 64  # at the limits: accepted
        self.assertIsNone(rpc.register_client(host, pid, "", ""))
        self.assertIsNone(rpc.register_client(HOST, LAUNCHER, host, pid))
        self.assertIsNone(rpc.register_client("\u00e9" * 512, "1", host, pid))  # 1,024 bytes of UTF-8
        # One byte over, each value in turn: refused, naming the value; nothing of the call is kept.
        for name, values in [
                ("clienthost", (host + "h", "2", host, pid)),
                ("clienthost", ("\u00e9" * 512 + "h", "2", host, pid)),
                ("pid", (HOST, pid + "p", host, pid)),
                ("pid", (HOST, list(range(30)), host, pid)),  # a value that is no text, by its string form
                ("parenthost", (HOST, "2", host + "h", pid)),
                ("parentpid", (HOST, "2", host, pid + "p"))]:
            with self.subTest(name=name, values=[str(v)[:20] for v in values]):
                fault = self.assertGenericFault("RequestArgumentError: register_client: %s longer than " % name,
                                                rpc.register_client, *values)
                self.assertLess(len(fault.faultString), 600)
        self.assertFault(106, None, rpc.register_client, HOST, "3", HOST, "2")
        self.assertIsNone(rpc.register_client(HOST, "2", HOST, LAUNCHER))

    def test_register_client_refuses_a_7_mb_host_and_goes_on(self):
        rpc = self.rpc
        huge = "x" * (7 << 20)
        fault = self.assertGenericFault("RequestArgumentError: register_client: clienthost longer than 1024 bytes "
                                        "(7340032): 'xxx", rpc.register_client, huge, LAUNCHER, "", "")
        self.assertIn("more bytes]", fault.faultString)
        self.assertEqual(rpc.get_stack_size({}), 0)
        self.open_suite()
        self.assertEqual(rpc.get_stack_size({}), 2)

    def _start_script_with_int_pid(self):
        values = who(SCRIPT, logfilepath="/nonexistent")
        values["pid"] = int(SCRIPT)
        return self.rpc.start_testscript(values)

    def test_stop_client_and_stop_open_contexts(self):
        rpc = self.rpc
        self.open_suite()
        rpc.start_testscript(who(SCRIPT, logfilepath="/nonexistent"))
        rpc.register_client(HOST, "1003", HOST, SCRIPT)
        rpc.start_testcase(who("1003", tcid="tc1", logfilepath="/nonexistent"))
        # A section tagged "setup" is closed like any other section.
        rpc.start_stanza(who("1003", sectionid="setup", logfilepath="/nonexistent"))
        self.assertEqual(rpc.get_stack_size({}), 5)
        # The clean-up leaves the root's contexts and the clients live.
        self.assertIsNone(rpc.stop_open_contexts({}))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIsNone(rpc.start_testscript(who("1003", logfilepath="/nonexistent")))
        self.assertEqual(rpc.get_stack_size({}), 3)
        # stop_client closes the subtree of the named client and terminates it.
        self.assertIsNone(rpc.stop_client(HOST, SCRIPT))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertFault(108, None, rpc.stop_testscript, who("1003"))
        self.assertFault(108, None, rpc.stop_client, HOST, SCRIPT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
