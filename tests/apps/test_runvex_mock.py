"""End-to-end check of the launcher simulator: runvex_mock plays the whole job.

runvex_mock starts a server of its own, plays the launcher's run with the demo
client chain inside its batch run, has the server write ResultsDetails.xml and
ResultsSummary.xml and stops it. The test checks what it prints, that both
reports are well-formed (xmllint), and what they hold.
"""

import ast
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

BIN_DIR = os.environ.get("RELVO_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
NS = {"r": "http://www.oxbench.com/relvo/ResultsDetails"}
WORDS = ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "unknown", "never_ran"]


def counts(element, prefix="r:"):
    """The nine result counters under an element (of the details report; prefix "" for the summary report)."""
    return {w: int(element.findtext(prefix + w, namespaces=NS)) for w in WORDS}


def expected_counts(**given):
    return {w: given.get(w, 0) for w in WORDS}


def name_of(test):
    """The id of a testcase or subtest element."""
    return test.find("r:initinfo/r:id", NS).get("name")


def result_of(element):
    r = element.find("r:result", NS)
    return (r.text or "", r.get("mode"))


class RunvexMockTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="relvo-runvex-")
        cls.logsdir = os.path.join(cls.root, "logs") + "/"
        cls.job = subprocess.run([os.path.join(BIN_DIR, "runvex_mock"), "--logsdir", cls.logsdir],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=180)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        # Every check needs the whole job: stop at the step that failed, with its message.
        self.assertEqual(self.job.returncode, 0, "runvex_mock failed:\n" + self.job.stderr)
        # The chain's programs share runvex_mock's standard error; one that failed wrote there.
        self.assertEqual(self.job.stderr, "")

    def report(self, name):
        return os.path.join(self.logsdir, name)

    def test_prints_the_summary_before_and_after_the_suite_closes(self):
        lines = self.job.stdout.splitlines()
        self.assertEqual(len(lines), 3, self.job.stdout)
        # Counted from the results: one passed in each test script, the chain's failed and skipped.
        summary = ast.literal_eval(lines[0])
        self.assertEqual(list(summary), WORDS + ["success_rate", "weight"])
        self.assertEqual({w: summary[w] for w in WORDS}, expected_counts(passed=2, failed=1, skipped=1))
        self.assertEqual(summary["weight"], 1.0)
        self.assertEqual(lines[1], "<class 'dict'>")
        self.assertEqual(lines[2], "None")  # no current context once the suite is closed

    def test_both_reports_are_well_formed(self):
        for name in ("ResultsDetails.xml", "ResultsSummary.xml"):
            done = subprocess.run(["xmllint", "--noout", self.report(name)], stderr=subprocess.PIPE, text=True)
            self.assertEqual((done.returncode, done.stderr), (0, ""), name)

    def test_summary_report_holds_the_counts_set_at_the_end(self):
        summary = ET.parse(self.report("ResultsSummary.xml")).getroot()
        self.assertEqual(summary.tag, "jobSummary")
        self.assertEqual(summary.get("archiveFilename"), "somedir/somefile.log")
        self.assertEqual(summary.get("zelTreePath"), "/aPath/")
        self.assertEqual(summary.findtext("jobName"), "job1")
        # set_summary replaced the counted values.
        self.assertEqual(counts(summary, ""), expected_counts(passed=1, failed=4, skipped=1))
        self.assertEqual(summary.findtext("submitter"), "jdoe")
        self.assertEqual(summary.findtext("user"), "jdoe")
        self.assertEqual([h.text for h in summary.findall("host")], ["aHost"])

    def test_details_report_holds_the_chain_and_the_launchers_test_script(self):
        suite = ET.parse(self.report("ResultsDetails.xml")).getroot().find("r:testsuite", NS)
        self.assertEqual(suite.findtext("r:initinfo/r:name", namespaces=NS), "job1")
        self.assertEqual(counts(suite.find("r:summary", NS)), expected_counts(passed=1, failed=4, skipped=1))
        self.assertEqual(suite.findtext("r:clean/r:runinfo/r:comment", namespaces=NS), "aComment")
        self.assertEqual([p.findtext("r:name", namespaces=NS) for p in suite.findall("r:initinfo/r:zel/r:package", NS)],
                         ["oxbench", "harnex", "aPackage"])
        chain, launcher = suite.findall("r:batchrun/r:testscript", NS)

        # The chain's test script: some_tc_id2, then testcase2 with subtest2 and its two sections.
        tc2_1, tc2_2 = chain.findall("r:testcase", NS)
        self.assertEqual((name_of(tc2_1), result_of(tc2_1)), ("some_tc_id2", ("skipped", "override")))
        self.assertEqual((name_of(tc2_2), result_of(tc2_2)), ("testcase2", ("failed", "override")))
        tag = tc2_2.find("r:runinfo/r:customTag", NS)
        self.assertEqual((tag.get("name"), tag.text), ("aCustomTagName", "aSuperValue"))
        (subtest,) = tc2_2.findall("r:subtest", NS)
        self.assertEqual((name_of(subtest), result_of(subtest)), ("subtest2", ("passed", "override")))
        sections = subtest.findall("r:section", NS)
        # Both parts run at once: the order is that in which their starts reached the server.
        self.assertEqual(sorted(s.findtext("r:name", namespaces=NS) for s in sections), ["section1", "section2"])
        for s in sections:
            self.assertEqual((s.findtext("r:xref/r:file", namespaces=NS), s.findtext("r:xref/r:line", namespaces=NS)),
                             ("/init/info/file", "30"))
        self.assertEqual(counts(chain.find("r:summary", NS)), expected_counts(passed=1, failed=1, skipped=1))

        # The launcher's own test script.
        self.assertEqual(launcher.findtext("r:initinfo/r:script/r:version", namespaces=NS), "1.1")
        clause = launcher.find("r:commonSetup/r:subSection", NS)
        self.assertEqual(clause.findtext("r:name", namespaces=NS), "comsubsec1")
        (tc1,) = launcher.findall("r:testcase", NS)
        self.assertEqual((name_of(tc1), result_of(tc1)), ("some_tc_id1", ("passed", "override")))
        self.assertEqual(tc1.findtext("r:initinfo/r:name", namespaces=NS), "initinfo_name")
        self.assertEqual(tc1.findtext("r:pretestcaseHandler/r:name", namespaces=NS), "apretestcasehandler")
        section = tc1.find("r:section", NS)
        self.assertEqual(section.findtext("r:name", namespaces=NS), "aTestcaseSection")
        self.assertEqual([c.findtext("r:name", namespaces=NS) for c in section.findall("r:checkpoint", NS)],
                         ["aTestcaseaCheckpoint", "aTestcaseCheckpoint2"])
        self.assertEqual(counts(launcher.find("r:summary", NS)), expected_counts(passed=1))

        # Every context the job opened was closed again.
        for tag in ("testscript", "testcase", "subtest", "section", "commonSetup", "subSection", "pretestcaseHandler"):
            for e in suite.iter("{%s}%s" % (NS["r"], tag)):
                self.assertIsNotNone(e.find("r:stoptime", NS), tag)


class RunvexMockFailureTest(unittest.TestCase):
    def test_a_failing_step_ends_the_run_with_its_message(self):
        with tempfile.NamedTemporaryFile() as not_a_dir:
            done = subprocess.run([os.path.join(BIN_DIR, "runvex_mock"), "--logsdir", not_a_dir.name + "/logs"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertTrue(done.stderr.startswith("runvex_mock: "), done.stderr)


if __name__ == "__main__":
    unittest.main()
