"""End-to-end checks of results, summaries and setters over real XML-RPC.

A launcher and a test-script process report to a server started through
build/bin/conductor_host; the answers are read with Python's standard
xmlrpc.client, which builds each dict in the order of the struct's members
on the wire, so key order is checked as peers see it.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import LAUNCHER, SCRIPT, ServerTestCase, who  # noqa: E402

COUNTERS = ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "unknown", "never_ran",
            "success_rate"]
SUMMARY_KEYS = ["uid", "name", "description", "path", "module", "result", "sections"]


class ResultsTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.server.logsdir, "script.log")
        self.open_job_script(self.log, taskid="task1")

    def run_testcase(self, tcid, word=None, **stop):
        """A testcase whose result is set while it runs (word) or given to its stop."""
        self.rpc.start_testcase(who(SCRIPT, tcid=tcid, logfilepath=self.log))
        if word:
            self.assertIsNone(self.rpc.set_result(who(SCRIPT, result={"value": word})))
        self.rpc.stop_testcase(who(SCRIPT, **stop))

    def test_counts_and_weight_with_keys_in_wire_order(self):
        rpc = self.rpc
        self.run_testcase("tc1", "PASSED")
        self.run_testcase("tc2", result={"value": "Failed", "mode": "override"})
        self.run_testcase("tc3", "passed")
        self.run_testcase("tc4", "pass")  # stored, counted nowhere
        # A common verify counts while the report option is on (it is at first).
        rpc.start_stanza(who(SCRIPT, sectionid="commonVerify", logfilepath=self.log))
        rpc.stop_commonverify(who(SCRIPT, result={"value": "ERRORED"}))

        # A context without a summary: fresh counters, and no detail.
        rpc.start_testcase(who(SCRIPT, tcid="tc5", logfilepath=self.log))
        self.assertEqual(rpc.get_summary(who(SCRIPT)), dict.fromkeys(COUNTERS[:-1], 0) | {"success_rate": 0.0})
        self.assertIsNone(rpc.get_summary_detail(who(SCRIPT)))
        rpc.stop_testcase(who(SCRIPT))

        in_script = rpc.get_summary(who(SCRIPT))
        self.assertEqual(list(in_script), COUNTERS)
        self.assertEqual((in_script["passed"], in_script["failed"], in_script["errored"]), (2, 1, 1))
        self.assertEqual(in_script["success_rate"], 50.0)
        detail = rpc.get_summary_detail(who(SCRIPT))
        self.assertEqual(list(detail), COUNTERS + ["weight"])
        self.assertEqual(detail["weight"], 1.0)

        rpc.stop_testscript(who(SCRIPT))
        rpc.stop_batchrun(who(LAUNCHER, num_tasks=4))
        in_suite = rpc.get_summary_detail(who(LAUNCHER))
        self.assertEqual(list(in_suite), COUNTERS + ["weight"])
        self.assertEqual((in_suite["passed"], in_suite["failed"], in_suite["errored"]), (2, 1, 1))
        self.assertEqual(in_suite["weight"], 0.25)

    def test_summaries_and_rerun_records_in_wire_order(self):
        rpc = self.rpc
        rpc.start_stanza(who(SCRIPT, sectionid="commonSetup", logfilepath=self.log, description="prepare"))
        rpc.stop_commonsetup(who(SCRIPT, result={"value": "passed"}))
        rpc.start_testcase(who(SCRIPT, tcid="tc1", logfilepath=self.log, xref={"file": "/s/tc1.py"}))
        rpc.start_stanza(who(SCRIPT, sectionid="sec1", logfilepath=self.log))
        rpc.start_stride(who(SCRIPT, id="1", index="1", logfilepath=self.log, name="outer", continue_=False))
        rpc.start_stride(who(SCRIPT, id="2", index="1.1", logfilepath=self.log, name="inner", continue_=False))
        rpc.stop_stride(who(SCRIPT, result={"value": "passed"}))
        rpc.stop_stride(who(SCRIPT, result={"value": "failed"}))
        rpc.stop_stanza(who(SCRIPT, result={"value": "failed"}))
        rpc.start_subtest(who(SCRIPT, subtcid="st1", logfilepath=self.log))
        rpc.stop_subtest(who(SCRIPT, result={"value": "skipped"}))
        rpc.stop_testcase(who(SCRIPT, result={"value": "failed"}))

        summaries = rpc.get_summary_test({})
        self.assertEqual(list(summaries), ["order", "task1"])
        self.assertEqual(summaries["order"], ["task1"])
        setup, tc1, st1 = summaries["task1"]
        for s in (setup, tc1, st1):
            self.assertEqual(list(s), SUMMARY_KEYS)
        self.assertEqual(setup, {"uid": "commonSetup", "name": "commonSetup", "description": "prepare", "path": "",
                                 "module": "", "result": "passed", "sections": []})
        self.assertEqual(tc1["path"], "/s/tc1.py")
        section = tc1["sections"][0]
        self.assertEqual(list(section), ["name", "result", "steps"])
        outer = section["steps"][0]
        self.assertEqual(list(outer), ["index", "name", "result", "steps"])
        self.assertEqual(outer, {"index": "1", "name": "outer", "result": "failed",
                                 "steps": [{"index": "1.1", "name": "inner", "result": "passed", "steps": []}]})
        self.assertEqual((st1["uid"], st1["name"], st1["result"]), ("st1", "tc1.st1", "skipped"))

        rerun = rpc.get_rerun_info(who(SCRIPT))
        self.assertEqual(list(rerun), ["order", "task1"])
        record = rerun["task1"]
        self.assertEqual(list(record), ["commonSetup", "testcases", "commonCleanup", "testscript"])
        self.assertEqual(list(record["commonSetup"]), ["name", "result"])
        self.assertEqual(record, {"commonSetup": {"name": "common_setup", "result": "PASSED"},
                                  "testcases": [{"name": "tc1", "result": "FAILED"}],
                                  "commonCleanup": {}, "testscript": "/s/tc1.py"})

    def test_a_weight_that_is_no_finite_number_is_refused(self):
        rpc = self.rpc
        rpc.stop_testscript(who(SCRIPT))
        rpc.stop_batchrun(who(LAUNCHER))
        for weight, text in ((float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")):
            self.assertGenericFault("TypeMismatchError('a finite number', %s, 'weight'): Expecting a finite number, "
                                    "Got %s, for weight" % (text, text),
                                    rpc.set_summary, who(LAUNCHER, passed=3, weight=weight))
        # Nothing of the refused calls is stored.
        detail = rpc.get_summary_detail(who(LAUNCHER))
        self.assertEqual((detail["passed"], detail["weight"]), (0, 1.0))
        self.assertNotRegex(rpc.generate_resultsdetails("1"), r"<weight>-?(nan|inf)</weight>")
        self.assertIsNone(rpc.set_summary(who(LAUNCHER, passed=3, weight=0.5)))
        self.assertEqual(rpc.get_summary_detail(who(LAUNCHER))["weight"], 0.5)

    def test_setters_and_refusals_over_the_wire(self):
        rpc = self.rpc
        rpc.start_testcase(who(SCRIPT, tcid="tc1", logfilepath=self.log))
        self.assertIsNone(rpc.add_customtag(who(SCRIPT, name="n", value="v")))
        self.assertIsNone(rpc.set_ancestor_initinfo(who(SCRIPT, generations=1, pargs="-v")))
        self.assertIsNone(rpc.set_sectiontype(who(SCRIPT, unittest=True)))
        self.assertIsNone(rpc.print_client_tree({}))
        self.assertFault(111, "In process 1001 on testhost: INVALID_OPERATION. Cannot ' set summary ' in "
                         "Testcase(id=tc1).", rpc.set_summary, who(SCRIPT, passed=1))
        self.assertGenericFault("Object: testcase doesn't have parent on this level, max level reached: 4",
                                rpc.set_ancestor_initinfo, who(SCRIPT, generations=9))
        # The server goes on serving.
        self.assertEqual(rpc.get_stack_size({}), 4)


if __name__ == "__main__":
    unittest.main()
