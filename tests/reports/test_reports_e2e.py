"""End-to-end checks of the report requests over real XML-RPC.

Each test starts its own server through build/bin/conductor_host, plays a small
job with Python's standard xmlrpc.client as a job launcher and a test-script
process would, and checks the files the report requests write; the pages are
also rendered in headless Chromium.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "conductor"))
from hostproc import HOST, LAUNCHER, SCRIPT, ServerTestCase, who  # noqa: E402

SCHEMA = os.path.join(HERE, "junit-10.xsd")

INJECTED = "<script>document.documentElement.setAttribute('data-injected','yes')</script>"
INJECTED_SHOWN = "&lt;script&gt;document.documentElement.setAttribute('data-injected','yes')&lt;/script&gt;"
CONTROL = "<script>document.documentElement.setAttribute('data-control','ran')</script>"


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("chromium is not installed (scripts/setup installs it)")


def dump_dom(page):
    """The DOM of the page after its scripts ran, as headless Chromium prints it."""
    profile = tempfile.mkdtemp(prefix="relvo-chromium-")
    try:
        out = subprocess.run(
            [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--dump-dom", "file://" + page],
            capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("chromium failed: " + out.stderr[-2000:])
        return out.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def xmllint(path, schema=None):
    cmd = ["xmllint", "--noout"] + (["--schema", schema] if schema else []) + [path]
    return subprocess.run(cmd, capture_output=True, text=True)


class ReportJob(ServerTestCase):
    """A server of its own and a small job played against it."""

    def setUp(self):
        super().setUp()
        self.logsdir = self.server.logsdir
        self.log = os.path.join(self.logsdir, "script.log")

    def path(self, name):
        return os.path.join(self.logsdir, name)

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def write_log(self, data):
        with open(self.log, "ab") as f:
            f.write(data)

    def play_job(self, suite="job1", testcase="Login", section="check", log_text=b"login ok\n", result="passed",
                 taskid="task1", stop_batch=True):
        """A launcher runs one test script with one testcase of one section."""
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.start_testsuite(who(LAUNCHER, name=suite, submitter="sub", user="usr", archivefile="/a.zip"))
        rpc.start_batchrun(who(LAUNCHER))
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)
        self.write_log(b"banner\n")
        rpc.start_testscript(who(SCRIPT, logfilepath=self.log, taskid=taskid))
        rpc.start_testcase(who(SCRIPT, tcid="tc1", name=testcase, logfilepath=self.log))
        rpc.start_stanza(who(SCRIPT, sectionid=section, logfilepath=self.log))
        self.write_log(log_text)
        rpc.stop_stanza(who(SCRIPT, result={"value": result}))
        rpc.stop_testcase(who(SCRIPT, result={"value": result}))
        self.write_log(b"after the testcase\n")
        rpc.stop_testscript(who(SCRIPT))
        if stop_batch:
            rpc.stop_batchrun(who(LAUNCHER))



class ReportRequests(ReportJob):
    def assert_well_formed(self, *names):
        for name in names:
            lint = xmllint(self.path(name))
            self.assertEqual(lint.returncode, 0, name + ": " + lint.stderr)

    def test_xml_reports_are_written_and_answered(self):
        self.play_job()
        rpc = self.rpc
        self.assertIsNone(rpc.generate_xml_reports(who(LAUNCHER)))
        self.assert_well_formed("ResultsDetails.xml", "ResultsSummary.xml")
        self.assertEqual(rpc.generate_resultsdetails(1), self.read("ResultsDetails.xml"))
        self.assertEqual(rpc.generate_resultssummary(), self.read("ResultsSummary.xml"))
        self.assertIn("<jobName>job1</jobName>", self.read("ResultsSummary.xml"))
        # An element tree has no XML-RPC form; a pid that is no text fails the check.
        with self.assertRaises(xmlrpc.client.Fault):
            rpc.generate_resultsdetails_dom(1)
        os.remove(self.path("ResultsSummary.xml"))
        with self.assertRaises(xmlrpc.client.Fault):
            rpc.generate_xml_reports({"pid": 1000, "clienthost": HOST})
        self.assertFalse(os.path.exists(self.path("ResultsSummary.xml")))
        # Unregistered callers may ask too, and a nil pid passes the check.
        self.assertIsNone(rpc.generate_xml_reports({"pid": None, "clienthost": "elsewhere"}))
        self.assertTrue(os.path.exists(self.path("ResultsSummary.xml")))

    def test_junit_export_is_valid(self):
        self.play_job(result="Failed")
        rpc = self.rpc
        self.assertIsNone(rpc.generate_xunit(None))
        self.assertIsNone(rpc.generate_xunit({"fleximo_url": "http://fx/resultsviewer.faces?id=7"}))
        lint = xmllint(self.path("xunit.xml"), SCHEMA)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        xunit = self.read("xunit.xml")
        self.assertIn('<testcase name="001_Login"', xunit)
        self.assertIn('<failure type="failure" message="Test failed">', xunit)
        self.assertIn("http://fx/Bravik.jsp?id=7&amp;t=task1&amp;tc=Login&amp;top=tc", xunit)
        html = self.read("report.html")
        self.assertIn('<a href="http://fx/resultsviewer.faces?id=7">job1</a> (P: 0, Px: 0,\n' + ' ' * 25 + 'F: 1,', html)
        self.assertTrue(html.endswith("</table>"))
        with self.assertRaises(xmlrpc.client.Fault):
            rpc.generate_xunit({"fleximo_url": 5})

    def test_log_view_of_the_suite(self):
        self.play_job(stop_batch=False)
        rpc = self.rpc
        page = os.path.join(self.logsdir, "logview.html")
        # While the batch run is open it is the launcher's context: no page.
        self.assertGenericFault("generate_html_logs needs the test suite as the caller's current context; the "
                                "current context is BatchRun", rpc.generate_html_logs, who(LAUNCHER, file=page))
        self.assertFalse(os.path.exists(page))
        rpc.stop_batchrun(who(LAUNCHER))
        # The test-script process has no context of its own: its parent's suite is shown.
        self.assertIsNone(rpc.generate_html_logs(who(SCRIPT, file=page)))
        html = self.read("logview.html")
        self.assertIn("<h1>job1</h1>", html)
        self.assertIn(">login ok\n</pre>", html)
        rpc.stop_testsuite(who(LAUNCHER))
        os.remove(page)
        self.assertIsNone(rpc.generate_html_logs(who(LAUNCHER, file=page)))
        self.assertFalse(os.path.exists(page))

    def test_log_with_invalid_utf8_still_gets_its_view(self):
        self.play_job(log_text=b"bad \xff\xfe bytes\r\nend\n")
        page = os.path.join(self.logsdir, "logview.html")
        self.assertIsNone(self.rpc.generate_html_logs(who(LAUNCHER, file=page)))
        self.assertIn("bad \ufffd\ufffd bytes\nend\n</pre>", self.read("logview.html"))

    def test_unusual_characters_in_client_texts(self):
        # (suite, testcase, as the suite is written, as the testcase is written)
        cases = [
            ("ctl \x1b suite", "tc \x01 name", "ctl #x1B suite", "tc #x01 name"),
            ("party \U0001F600", "tc \U0001F680", "party \U0001F600", "tc \U0001F680"),
        ]
        for n, (suite, testcase, suite_written, testcase_written) in enumerate(cases):
            with self.subTest(suite=suite):
                if n:
                    self.setUp()  # a server of its own for each job
                self.play_job(suite=suite, testcase=testcase)
                self.rpc.generate_xml_reports(who(LAUNCHER))
                self.assert_well_formed("ResultsDetails.xml", "ResultsSummary.xml")
                self.assertIn("<jobName>" + suite_written + "</jobName>", self.read("ResultsSummary.xml"))
                self.assertIn("<name>" + testcase_written + "</name>", self.read("ResultsDetails.xml"))


class ResultValuesThatAreNoText(ReportJob):
    """A test script may pass a None variable as its result value; a number or a mapping is refused. The
    digests, queries, the tracking-service export and every report still answer, each reading such a
    value as no result, and the details report keeps what was stored."""

    def test_a_job_with_a_nil_an_integer_and_a_mapping_result(self):
        rpc = self.rpc
        self.open_job_script(self.log, taskid="task1")
        page = self.path("logview.html")
        rpc.start_testcase(who(SCRIPT, tcid="nil", logfilepath=self.log))
        self.assertIsNone(rpc.stop_testcase(who(SCRIPT, result={"value": None})))
        for tcid, value, kind in (("int", 5, "int"), ("map", {"a": 1}, "dict")):
            rpc.start_testcase(who(SCRIPT, tcid=tcid, logfilepath=self.log))
            self.assertGenericFault("Expecting <class 'str'>, Got <class '%s'>, for value" % kind,
                                    rpc.set_result, who(SCRIPT, result={"value": value}))
            # A report request from a testcase says which context it needs.
            self.assertGenericFault("generate_html_logs needs the test suite as the caller's current context; "
                                    "the current context is Testcase(id=%s)" % tcid,
                                    rpc.generate_html_logs, who(SCRIPT, file=page))
            rpc.stop_testcase(who(SCRIPT))
        self.assertFalse(os.path.exists(page))
        self.assertEqual([rpc.get_tc_result(who(SCRIPT, tcid=t)) for t in ("nil", "int", "map")], ["", "", ""])
        rpc.stop_testscript(who(SCRIPT))

        script = rpc.generate_script_report(who(LAUNCHER))
        self.assertEqual([tc["result"] for tc in script["batchrun"][0]["testcases"]], ["", "", ""])
        rpc.stop_batchrun(who(LAUNCHER))
        diagnostics = rpc.generate_diagnostics_report(who(LAUNCHER))
        self.assertEqual([tc["result"] for tc in diagnostics["batchrun"][0]["testcases"]], ["", "", ""])
        self.assertEqual(rpc.get_results({}), {"task1": {"nil": "", "int": "", "map": ""}})
        self.assertEqual([s["result"] for s in rpc.get_summary_test({})["task1"]], ["", "", ""])
        self.assertEqual(rpc.get_rerun_info({})["task1"]["testcases"],
                         [{"name": t, "result": ""} for t in ("nil", "int", "map")])

        self.assertIsNone(rpc.generate_vrek_report({}))
        self.assertEqual(self.read("vrek.results").count("\nresult = ''\n"), 3)
        self.assertEqual([r["result"] for r in rpc.generate_vrek_results()[1]], ["", "", ""])

        self.assertIsNone(rpc.generate_xml_reports(who(LAUNCHER)))
        for name in ("ResultsDetails.xml", "ResultsSummary.xml"):
            lint = xmllint(self.path(name))
            self.assertEqual(lint.returncode, 0, name + ": " + lint.stderr)
        details = self.read("ResultsDetails.xml")
        self.assertEqual(details.count('<result mode="auto">None</result>'), 1)
        self.assertEqual(details, rpc.generate_resultsdetails("1"))

        self.assertIsNone(rpc.generate_xunit(None))
        lint = xmllint(self.path("xunit.xml"), SCHEMA)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        self.assertEqual(self.read("xunit.xml").count('message="Test (no result)"'), 3)

        self.assertIsNone(rpc.generate_html_logs(who(LAUNCHER, file=page)))
        lint = subprocess.run(["xmllint", "--html", "--noout", page], capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        self.assertIn("<h1>job1</h1>", self.read("logview.html"))


class BrowserRender(ReportJob):
    """The log view and report.html of a job whose names and log text hold a
    script, rendered in headless Chromium: the page shows the text, and no
    script from the job runs. The injected script would mark the page's root
    element; a script the test adds to a copy of each page shows that scripts
    do run in this browser, so the absence of the mark means something.
    """

    def play_job(self):
        super().play_job(suite="suite " + INJECTED, testcase="case " + INJECTED, section="section " + INJECTED,
                         log_text=("log " + INJECTED + "\n").encode(), result="passed " + INJECTED,
                         taskid="task " + INJECTED)

    def check_page(self, page, shown):
        dom = dump_dom(page)
        self.assertNotIn('data-injected="yes"', dom)
        for text in shown:
            self.assertIn(text, dom)
        # The same page with a script of the test's own: it runs.
        control = page + ".control.html"
        with open(page, encoding="utf-8") as f, open(control, "w", encoding="utf-8") as g:
            g.write(f.read() + CONTROL)
        self.assertIn('data-control="ran"', dump_dom(control))

    def test_log_view_shows_the_script_as_text(self):
        self.play_job()
        page = self.path("logview.html")
        self.rpc.generate_html_logs(who(LAUNCHER, file=page))
        self.check_page(page, ["suite " + INJECTED_SHOWN, "tc1: case " + INJECTED_SHOWN,
                               "section " + INJECTED_SHOWN, "log " + INJECTED_SHOWN])

    def test_report_html_shows_the_script_as_text(self):
        self.play_job()
        self.rpc.generate_xunit({"fleximo_url": "http://fx/run?a=1\"><script>x</script>"})
        self.check_page(self.path("report.html"), ["suite " + INJECTED_SHOWN])


if __name__ == "__main__":
    unittest.main()
