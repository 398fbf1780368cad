"""Handler sections, lxhandler runs and clean, driven over XML-RPC against a live server.

A launcher client opens the test suite and a test-script client under it
reports its handlers, each test with a server of its own.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import HOST, ServerTestCase, who  # noqa: E402

LAUNCHER = "2000"
SCRIPT = "2001"


class HandlerRequestsTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.server.logsdir, "job.log")
        with open(self.log, "w") as f:
            f.write("x" * 10)

    def open_suite(self):
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.start_testsuite(who(LAUNCHER, name="job", submitter="sub", user="usr", archivefile="/tmp/a.zip"))
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)

    def opened(self, start, stop, caller, values, depth):
        """Opens a context one level above `depth`, then closes it again."""
        self.assertIsNone(getattr(self.rpc, start)(who(caller, **values)))
        self.assertEqual(self.rpc.get_stack_size({}), depth + 1)
        self.assertIsNone(getattr(self.rpc, stop)(who(caller)))
        self.assertEqual(self.rpc.get_stack_size({}), depth)

    def test_handlers_of_a_suite_and_a_testcase_open_and_close(self):
        rpc = self.rpc
        self.open_suite()
        self.assertEqual(rpc.get_stack_size({}), 1)
        self.opened("start_setuphandler", "stop_setuphandler", LAUNCHER,
                    {"name": "setup", "logfilepath": self.log}, 1)
        self.opened("start_prerunhandler", "stop_prerunhandler", LAUNCHER, {"name": "prerun"}, 1)
        rpc.start_batchrun(who(LAUNCHER))
        rpc.start_testscript(who(SCRIPT, logfilepath=self.log))
        self.assertIsNone(rpc.add_testscript_lxhandler(who(SCRIPT, name="dump", criteria="fail|error")))
        self.assertEqual(rpc.get_stack_size({}), 3)
        self.opened("start_pretesthandler", "stop_pretesthandler", SCRIPT, {"name": "pre"}, 3)
        rpc.start_testcase(who(SCRIPT, tcid="tc1", logfilepath=self.log))
        self.opened("start_pretestcasehandler", "stop_pretestcasehandler", SCRIPT, {"name": "h"}, 4)
        self.opened("start_trialhandler", "stop_trialhandler", SCRIPT, {"name": "h"}, 4)
        self.opened("start_lxhandler", "stop_lxhandler", SCRIPT, {"name": "collect", "condition": "fail"}, 4)
        # Its log path must be given; as none it is the testcase's.
        self.opened("start_posttestcasehandler", "stop_posttestcasehandler", SCRIPT,
                    {"name": "h", "logfilepath": None}, 4)
        rpc.stop_testcase(who(SCRIPT, result={"value": "passed"}))
        self.opened("start_posttesthandler", "stop_posttesthandler", SCRIPT, {"name": "post"}, 3)
        rpc.stop_testscript(who(SCRIPT))
        rpc.stop_batchrun(who(LAUNCHER))
        self.assertEqual(rpc.get_stack_size({}), 1)
        self.opened("start_postrunhandler", "stop_postrunhandler", LAUNCHER,
                    {"name": "postrun", "logfilepath": ""}, 1)
        self.opened("start_reporthandler", "stop_reporthandler", LAUNCHER, {"name": "report"}, 1)
        self.opened("start_clean", "stop_clean", LAUNCHER, {}, 1)
        self.assertIsNone(rpc.stop_testsuite(who(LAUNCHER)))
        self.assertEqual(rpc.get_stack_size({}), 0)
        log = self.server.log_text()
        for refusal in ("INVALID_", "DUPLICATE_"):
            self.assertNotIn(refusal, log)

    def test_refusals_of_names_and_cleans(self):
        rpc = self.rpc
        self.open_suite()
        # A name read without a row is named when it is missing, once the caller is known.
        self.assertFault(108, None, rpc.start_setuphandler, who("9999"))
        self.assertGenericFault("Argument name not provided", rpc.start_setuphandler, who(LAUNCHER))
        # A name that is not text is refused, also where no row checks it.
        self.assertGenericFault("TypeMismatchError", rpc.start_postrunhandler,
                                who(LAUNCHER, name=7, logfilepath=None))
        self.assertEqual(rpc.get_stack_size({}), 1)
        self.opened("start_setuphandler", "stop_setuphandler", LAUNCHER, {"name": "s"}, 1)
        # One name per kind and parent: refused without closing anything.
        self.assertFault(111, "In process 2000 on testhost: DUPLICATE_INFRAHANDLER. A(n) setupHandler "
                              "InfraHandlerSection named 's' already exists in TestSuite. ",
                         rpc.start_setuphandler, who(LAUNCHER, name="s"))
        self.opened("start_prerunhandler", "stop_prerunhandler", LAUNCHER, {"name": "s"}, 1)
        # One clean per suite.
        self.opened("start_clean", "stop_clean", LAUNCHER, {}, 1)
        self.assertFault(111, "In process 2001 on testhost: INVALID_START_REQUEST. Cannot start "
                              "<class 'oxbench.relvo.clean.Clean'> context inside TestSuite.",
                         rpc.start_clean, who(SCRIPT))
        self.assertIn("Clean already exists. Only 1 clean is permitted.", self.server.log_text())
        self.assertEqual(rpc.get_stack_size({}), 1)

    def test_lenient_mismatched_handler_stop_leaves_the_stack(self):
        rpc = self.rpc
        rpc.set_mode({"mode": "lenient"})
        self.open_suite()
        self.assertIsNone(rpc.start_setuphandler(who(SCRIPT, name="s")))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIsNone(rpc.stop_prerunhandler(who(SCRIPT)))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIn("INVALID_STOP_REQUEST. Received stop request for InfraHandlerSection(tag='prerunHandler', "
                      "name='noname') in a InfraHandlerSection(tag='setupHandler', name='s') context.",
                      self.server.log_text())
        # A misplaced start is only logged too; the right stop closes the section.
        self.assertIsNone(rpc.start_prerunhandler(who(SCRIPT, name="p")))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIsNone(rpc.stop_setuphandler(who(SCRIPT)))
        self.assertEqual(rpc.get_stack_size({}), 1)

    def test_open_handler_sections_of_descendants_are_closed(self):
        rpc = self.rpc
        self.open_suite()
        rpc.start_batchrun(who(LAUNCHER))
        rpc.start_testscript(who(SCRIPT, logfilepath=self.log))
        rpc.start_testcase(who(SCRIPT, tcid="tc1", logfilepath=self.log))
        rpc.start_trialhandler(who(SCRIPT, name="t"))
        self.assertEqual(rpc.get_stack_size({}), 5)
        self.assertIsNone(rpc.stop_open_contexts({}))
        self.assertEqual(rpc.get_stack_size({}), 2)
        # stop_client closes an open clean section of the client as well.
        rpc.register_client(HOST, "2002", HOST, LAUNCHER)
        rpc.stop_batchrun(who(LAUNCHER))
        rpc.start_clean(who("2002"))
        self.assertEqual(rpc.get_stack_size({}), 2)
        self.assertIsNone(rpc.stop_client(HOST, "2002"))
        self.assertEqual(rpc.get_stack_size({}), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
