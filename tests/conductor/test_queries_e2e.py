"""End-to-end checks of the digests, run options, result queries and the
tracking-service requests over real XML-RPC.

Each test starts its own server through build/bin/conductor_host and drives it
with Python's standard xmlrpc.client, as a job launcher and its test-script
processes would.
"""

import json
import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import HOST, LAUNCHER, LOGFILE, SCRIPT, ServerTestCase, who  # noqa: E402

TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?$")


def without_times(digest):
    """The digest with every start and stop time checked for its form and replaced by "T"."""
    if isinstance(digest, dict):
        out = {}
        for key, value in digest.items():
            if key in ("starttime", "stoptime"):
                assert TIME.match(value), value
                value = "T"
            out[key] = without_times(value)
        return out
    if isinstance(digest, list):
        return [without_times(v) for v in digest]
    return digest


class ServerTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.server.logsdir, "script.log")
        with open(self.log, "w") as f:
            f.write("x" * 100)

    def open_job(self, taskid="task1"):
        """Launcher with suite and batch run; a script client that ran testcases login (subtest retry,
        section connect with two nested steps) and logout."""
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.start_testsuite(who(LAUNCHER, name="nightly", submitter="jdoe", user="jd", archivefile="/a.zip"))
        rpc.start_batchrun(who(LAUNCHER))
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)
        self.run_script(taskid)

    def run_script(self, taskid):
        rpc, log = self.rpc, self.log
        rpc.start_testscript(who(SCRIPT, logfilepath=log, taskid=taskid))
        rpc.start_testcase(who(SCRIPT, tcid="login", logfilepath=log, path="/src/login.tests.py",
                               description=" Login works\n"))
        rpc.start_subtest(who(SCRIPT, subtcid="retry", logfilepath=log, variance="slow"))
        rpc.stop_subtest(who(SCRIPT, result={"value": "Failed"}))
        rpc.start_stanza(who(SCRIPT, sectionid="connect", logfilepath=log))
        rpc.start_stride(who(SCRIPT, id="a", index="0", logfilepath=log, name="A", continue_=False))
        rpc.start_stride(who(SCRIPT, id="a1", index="1", logfilepath=log, name="A1", continue_=False))
        rpc.stop_stride(who(SCRIPT, result={"value": "passed"}))
        rpc.stop_stride(who(SCRIPT))
        rpc.stop_stanza(who(SCRIPT, result={"value": "passed"}))
        rpc.stop_testcase(who(SCRIPT, result={"value": "PASSED"}))
        rpc.start_testcase(who(SCRIPT, tcid="logout", logfilepath=log))
        rpc.stop_testcase(who(SCRIPT))
        rpc.stop_testscript(who(SCRIPT))


class DigestsTest(ServerTest):
    def test_each_digest_in_its_context_with_its_key_order(self):
        rpc = self.rpc
        self.open_job()
        script_digest = rpc.generate_script_report(who(LAUNCHER))
        # json.dumps keeps the order in which the members arrived.
        self.assertEqual(json.dumps(script_digest), json.dumps(
            {"batchrun": [{"name": "login.tests", "testcases": [
                {"name": "login", "result": "PASSED", "sections": [
                    {"name": "connect", "result": "PASSED",
                     "steps": [{"name": "A", "result": "", "steps": [{"name": "A1", "result": "PASSED", "steps": {}}]}],
                     "logfile": "script.log", "begin": 100, "size": 0}],
                 "logfile": "script.log", "begin": 100, "size": 0},
                {"name": "logout", "result": "", "sections": [], "logfile": "script.log", "begin": 100, "size": 0}]}]}))
        self.assertFault(111, "In process 1000 on testhost: INVALID_OPERATION. Cannot ' generate diagnostics "
                              "report ' in BatchRun.",
                         rpc.generate_diagnostics_report, who(LAUNCHER))

        rpc.stop_batchrun(who(LAUNCHER))
        self.assertIsNone(rpc.generate_script_report(who(LAUNCHER)))
        diagnostics = without_times(rpc.generate_diagnostics_report(who(LAUNCHER)))
        self.assertEqual(json.dumps(diagnostics), json.dumps(
            {"suite": {"name": "nightly", "params": "", "testbed": "", "release": "", "image": ""},
             "batchrun": [{"name": "login.tests", "path": "/src/login.tests.py", "version": "", "pargs": "",
                           "logfile": self.log, "testcases": [
                {"name": "login", "tag": "testcase", "description": "Login works", "result": "PASSED",
                 "starttime": "T", "stoptime": "T", "sections": [
                     {"name": "connect", "result": "PASSED", "diags": [], "comments": [], "errors": [],
                      "steps": [{"name": "A", "result": "", "starttime": "T", "stoptime": "T", "diags": [],
                                 "steps": [{"name": "A1", "result": "PASSED", "starttime": "T", "stoptime": "T",
                                            "diags": [], "steps": {}}]}],
                      "pauses": []}],
                 "swversion": "", "hwversion": "", "fwversion": "", "tstversion": "", "id": "login"},
                {"name": "logout", "tag": "testcase", "description": "", "result": "", "starttime": "T",
                 "stoptime": "T", "sections": [], "swversion": "", "hwversion": "", "fwversion": "",
                 "tstversion": "", "id": "logout"}]}]}))

        rpc.stop_testsuite(who(LAUNCHER))
        self.assertIsNone(rpc.generate_script_report(who(LAUNCHER)))
        self.assertFault(111, "In process 1000 on testhost: INVALID_OPERATION. Cannot ' generate diagnostics "
                              "report ' in None.",
                         rpc.generate_diagnostics_report, who(LAUNCHER))

    def test_the_caller_is_checked_first(self):
        self.open_job()
        self.assertGenericFault("pid", self.rpc.generate_script_report, {"clienthost": HOST, "pid": 1000})
        self.assertFault(108, None, self.rpc.generate_diagnostics_report, who("4242"))


class ResultQueriesTest(ServerTest):
    def test_results_and_the_not_found_faults(self):
        rpc = self.rpc
        self.open_job()
        rpc.start_testscript(who(SCRIPT, logfilepath=self.log, taskid="task2"))
        # Only the caller's own test script is searched.
        self.assertFault(102, "Testcase with ID login not found", rpc.get_tc_result, who(SCRIPT, tcid="login"))
        rpc.stop_testscript(who(SCRIPT))
        # Back in the batch run there is no test script at all.
        self.assertFault(102, "Testcase with ID login not found", rpc.get_tc_result, who(SCRIPT, tcid="login"))
        self.assertFault(103, "Subtest with ID retry not found", rpc.get_subtc_result, who(SCRIPT, subtcid="retry"))

        rpc.start_testscript(who(SCRIPT, logfilepath=self.log, taskid="task3"))
        rpc.start_testcase(who(SCRIPT, tcid="t1", logfilepath=self.log))
        rpc.set_result(who(SCRIPT, result={"value": "Blocked"}))
        self.assertEqual(rpc.get_tc_result(who(SCRIPT, tcid="t1")), "blocked")
        self.assertFault(102, "Testcase with ID nope not found", rpc.get_tc_result, who(SCRIPT, tcid="nope"))
        self.assertFault(103, "Subtest with ID nope not found", rpc.get_subtc_result, who(SCRIPT, subtcid="nope"))
        # The mapping is checked before the caller is looked up.
        self.assertGenericFault(None, rpc.get_tc_result, who("4242"))
        self.assertFault(108, None, rpc.get_tc_result, who("4242", tcid="t1"))
        self.assertEqual(rpc.get_stack_size({}), 4)

        self.assertEqual(json.dumps(rpc.get_results({})), json.dumps(
            {"task1": {"login.retry": "failed", "login": "passed", "logout": ""}, "task2": {},
             "task3": {"t1": "blocked"}}))
        self.assertEqual(rpc.get_testsuite_info(who("4242")), {})

    def test_a_shared_task_id_is_named_in_a_warning(self):
        rpc = self.rpc
        self.open_job()
        self.run_script("task1")
        self.assertEqual(list(rpc.get_results(None)), ["task1"])
        self.assertTrue(rpc.log_file_contains({"msg": "get_results: test scripts share the task id 'task1'"}))
        self.assertFalse(rpc.log_file_contains({"msg": "GET_RESULTS"}))
        self.assertTrue(rpc.log_file_contains({"msg": ""}))
        self.assertGenericFault(None, rpc.log_file_contains, {})

    def test_log_search_finds_a_text_across_the_blocks_it_reads(self):
        # The server reads the report log 1 MiB at a time: a text written
        # across the first boundary is found, a text that is not there is not.
        rpc = self.rpc
        path = os.path.join(self.server.logsdir, LOGFILE)
        filler = (1 << 20) - 5 - os.path.getsize(path)
        with open(path, "a") as f:
            f.write("." * filler + "needle across blocks\n")
        self.assertTrue(rpc.log_file_contains({"msg": "..needle across"}))
        self.assertFalse(rpc.log_file_contains({"msg": "..needle  across"}))
        self.assertTrue(rpc.log_file_contains({"msg": "Starting Relvo XML-RPC server"}))


class RunOptionsTest(ServerTest):
    def test_switches_take_any_argument_and_set_max_checks_first(self):
        rpc = self.rpc
        switches = ["%s_%s" % (state, name) for name in ("rerun", "uniquetid", "sort", "outofrange",
                                                         "uniquesuites", "alignment", "traceback")
                    for state in ("enable", "disable")] + ["disable_count_common_result_summary"]
        for name in switches:
            for arg in (None, {}, who("4242", x=1)):
                self.assertIsNone(getattr(rpc, name)(arg), name)
        self.assertIsNone(rpc.set_max({"errors": 5, "jobs": 4}))
        self.assertGenericFault("jobs", rpc.set_max, {"errors": 5, "jobs": "4"})
        self.assertGenericFault(None, rpc.set_max, None)


class TrackingServiceTest(ServerTest):
    def test_settings_are_refused_outside_their_contexts(self):
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        self.assertFault(111, "In process 1000 on testhost: INVALID_OPERATION. Cannot ' set vrek ' in None.",
                         rpc.set_vrek, who(LAUNCHER, dnsname="db"))
        self.open_job()
        self.assertIsNone(rpc.set_vrek(who(LAUNCHER, dnsname="db", attributes=[{"name": "a", "value": "1"}])))
        rpc.start_testscript(who(SCRIPT, logfilepath=self.log))
        rpc.start_testcase(who(SCRIPT, tcid="t1", logfilepath=self.log))
        self.assertIsNone(rpc.set_vrekextra(who(SCRIPT, ticket="T-1")))
        rpc.start_stanza(who(SCRIPT, sectionid="s1", logfilepath=self.log))
        self.assertFault(111, "In process 1001 on testhost: INVALID_OPERATION. Cannot ' set custom vrek "
                              "attributes ' in Stanza(tag='section', name='s1').",
                         rpc.set_vrekextra, who(SCRIPT, ticket="T-2"))
        self.assertEqual(rpc.get_stack_size({}), 5)

    def test_export_writes_the_results_file(self):
        rpc = self.rpc
        self.open_job()
        rpc.set_vrek(who(LAUNCHER, attributes=[{"name": "platform", "value": "x86"}]))
        rpc.stop_batchrun(who(LAUNCHER))
        rpc.stop_testsuite(who(LAUNCHER))
        # Without a mapping, and from a caller that is not registered.
        self.assertIsNone(rpc.generate_vrek_report())
        with open(os.path.join(self.server.logsdir, "vrek.results")) as f:
            text = f.read()
        self.assertTrue(text.startswith("# tracking-service results, format 1\n[global]\ntest_suite = 'nightly'\n"
                                        "platform = 'x86'\ncustom_attr_c = {'archive_file': '/a.zip'}\n"), text)
        self.assertIn("[result 1]\ndescr = ''\nid = 'login.retry(slow)'\n", text)
        self.assertIn("[result 2]\ndescr = ' Login works\\n'\nid = 'login'\n", text)
        self.assertIsNone(rpc.generate_vrek_report(who("4242", filename="nightly")))
        self.assertTrue(os.path.exists(os.path.join(self.server.logsdir, "nightly.results")))
        self.assertGenericFault("filename", rpc.generate_vrek_report, {"filename": "../escaped"})
        self.assertFalse(os.path.exists(os.path.join(self.server.root, "escaped.results")))

        records = rpc.generate_vrek_results()
        self.assertEqual([r["id"] for r in records[1]], ["login.retry(slow)", "login", "logout"])
        self.assertEqual(len(records[2]), 19)
        self.assertGenericFault(None, rpc.get_vrek_resultrecord, {"tcid": "login"})
        # Uploads are off unless the server was given an importer.
        self.assertIs(rpc.generate_vrek_report({"post": True}), False)
        self.assertIn("to VREK failed: no importer program is set", self.server.log_text())


    def test_an_attribute_the_export_cannot_write_is_refused_with_its_whole_call(self):
        rpc = self.rpc
        self.open_job()
        rpc.set_vrek(who(LAUNCHER, dnsname="db1", attributes=[{"name": "platform", "value": "x86"}]))
        self.assertGenericFault("Got custom_attr_c, for attributes", rpc.set_vrek,
                                who(SCRIPT, dnsname="db2", bgPost=True, post={"status": "s", "cmd": "c"},
                                    attributes=[{"name": "branch", "value": "main"},
                                                {"name": "custom_attr_c", "value": "v"}]))
        # Nothing of the refused call is stored, and the export still works.
        rpc.stop_batchrun(who(LAUNCHER))
        self.assertIsNone(rpc.generate_vrek_report())
        with open(os.path.join(self.server.logsdir, "vrek.results")) as f:
            self.assertTrue(f.read().startswith(
                "# tracking-service results, format 1\n[global]\ntest_suite = 'nightly'\nplatform = 'x86'\n"
                "custom_attr_c = {'archive_file': '/a.zip'}\n\n"))
        details = rpc.generate_resultsdetails("1")
        self.assertIn("<vrek>\n      <dnsname>db1</dnsname>\n      <bgPost>0</bgPost>\n"
                      "      <attribute name=\"platform\">x86</attribute>\n    </vrek>", details)


class UploadTest(ServerTest):
    importer_dir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "relvo-importer-%d" % os.getpid())

    @classmethod
    def setUpClass(cls):
        os.makedirs(cls.importer_dir, exist_ok=True)
        cls.importer = os.path.join(cls.importer_dir, "importer")
        with open(cls.importer, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "%s/args"\n'
                    'case "$2" in --database=down) echo "database is down" >&2; exit 4;; esac\n' % cls.importer_dir)
        os.chmod(cls.importer, stat.S_IRWXU)
        cls.env = {"RELVO_VREK_IMPORTER": cls.importer, "RELVO_VREK_IMPORTER_TIMEOUT": "20"}

    @classmethod
    def tearDownClass(cls):
        for name in ("importer", "args"):
            if os.path.exists(os.path.join(cls.importer_dir, name)):
                os.remove(os.path.join(cls.importer_dir, name))
        os.rmdir(cls.importer_dir)

    def test_upload_through_the_importer(self):
        rpc = self.rpc
        self.open_job()
        # A suite without a database name gives the importer no database option.
        self.assertIs(rpc.generate_vrek_report({"post": True, "dns": ""}), True)
        with open(os.path.join(self.importer_dir, "args")) as f:
            self.assertEqual(f.read().splitlines(),
                             [os.path.join(self.server.logsdir, "vrek.results"), "--user=jdoe"])
        rpc.set_vrek(who(LAUNCHER, dnsname="suite-db"))
        self.assertIs(rpc.generate_vrek_report({"post": True, "folder": "f 1", "note": "$(touch pwned)"}), True)
        with open(os.path.join(self.importer_dir, "args")) as f:
            self.assertEqual(f.read().splitlines(), [
                os.path.join(self.server.logsdir, "vrek.results"), "--database=suite-db", "--user=jdoe",
                "--folder=f 1", "--extra=note=$(touch pwned)"])
        self.assertIn("Uploading results to VREK. Might take some time...", self.server.log_text())

        self.assertIs(rpc.generate_vrek_report({"post": True, "dns": "down"}), False)
        self.assertIn("to VREK failed: the importer exited with status 4: database is down", self.server.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
