"""End-to-end checks of the HTML log view written by generate_html_logs over real XML-RPC.

Each test starts its own server through build/bin/conductor_host and plays a job with Python's
standard xmlrpc.client, as a job launcher and its test-script process would.

Pages of jobs whose section logs are all readable are compared byte for byte with the pages in
golden/, with the clock's values (dates, end time, run times) masked. The golden pages were
written by an earlier build of the server; to write them again from the build in RELVO_BIN_DIR:

    RELVO_BIN_DIR=<bin dir> python3 tests/logview/test_logview_e2e.py --write-golden
"""

import os
import pty
import re
import shutil
import stat
import sys
import tempfile
import termios
import threading
import time
import unittest
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "conductor"))
from hostproc import (HOST, LAUNCHER, SCRIPT, ConductorHost, ServerTestCase, holds_open, wait_until,  # noqa: E402
                      who)

GOLDEN = os.path.join(HERE, "golden")

# The clock's values on the page: "2026-12-14 12:00:09" (end time), "2026-12-14" (date) and run
# times such as "0:00:00.004512" or "2 days, 1:02:03". Log texts of the jobs hold none of these forms.
CLOCK_VALUES = [
    (re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"), "<END TIME>"),
    (re.compile(r"\d{4}-\d\d-\d\d"), "<DATE>"),
    (re.compile(r"(\d+ days?, )?\d+:\d\d:\d\d(\.\d{6})?"), "<RUN TIME>"),
]


def masked(page):
    for pattern, mask in CLOCK_VALUES:
        page = pattern.sub(mask, page)
    return page


class Job:
    """Plays a job against a server as its launcher (LAUNCHER) and one test-script process (SCRIPT)
    whose output goes into logs/script.log."""

    def __init__(self, rpc, logsdir):
        self.rpc = rpc
        self.log = os.path.join(logsdir, "script.log")
        self.page = os.path.join(logsdir, "logview.html")
        self.write(b"harness banner\n")

    def write(self, data):
        with open(self.log, "ab") as f:
            f.write(data)

    def open_suite(self, name="nightly"):
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.start_testsuite(who(LAUNCHER, name=name, submitter="sub", user="usr", archivefile="/a.zip"))
        rpc.start_batchrun(who(LAUNCHER))
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)

    def start_script(self, taskid, name):
        self.rpc.start_testscript(who(SCRIPT, logfilepath=self.log, taskid=taskid))
        self.rpc.set_initinfo(who(SCRIPT, script={"name": name, "path": "/scripts/" + name}))

    def section(self, sectionid, output, result, after=b"", logfilepath=None):
        """A section of the open testcase: `output` is written while it is open, `after` once it is
        closed."""
        self.rpc.start_stanza(who(SCRIPT, sectionid=sectionid, logfilepath=logfilepath or self.log))
        self.write(output)
        self.rpc.stop_stanza(who(SCRIPT, result={"value": result}))
        self.write(after)

    def testcase(self, tcid, result, sections, name=None, **versions):
        """A testcase with sections given as (sectionid, output, result[, after[, logfilepath]])."""
        rpc = self.rpc
        rpc.start_testcase(who(SCRIPT, tcid=tcid, logfilepath=self.log, **({"name": name} if name else {})))
        if versions:
            rpc.set_initinfo(who(SCRIPT, **versions))
        for s in sections:
            self.section(*s)
        rpc.stop_testcase(who(SCRIPT, result={"value": result}))

    def common(self, kind, clauses, result="passed"):
        """A common section (setup or cleanup) with clauses given as (name, output, result)."""
        rpc = self.rpc
        getattr(rpc, "start_" + kind)(who(SCRIPT, logfilepath=self.log))
        for name, output, clause_result in clauses:
            rpc.start_clause(who(SCRIPT, name=name))
            self.write(output)
            rpc.stop_clause(who(SCRIPT, result={"value": clause_result}))
        getattr(rpc, "stop_" + kind)(who(SCRIPT, result={"value": result}))

    def finish(self):
        """Closes the batch run and answers the log view of the suite as the server writes it."""
        self.rpc.stop_batchrun(who(LAUNCHER))
        return self.render()

    def render(self):
        if self.rpc.generate_html_logs(who(LAUNCHER, file=self.page)) is not None:
            raise AssertionError("generate_html_logs answered something")
        with open(self.page, "rb") as f:
            return f.read().decode("utf-8")


def play_mixed(job):
    """Two test scripts; common sections with clauses; line ends CR LF and CR; markup, UTF-8 beyond
    ASCII and bytes that are no UTF-8 in the logs; a slice that ends inside a character; versions
    left out and listed; passed, failed and errored results."""
    job.open_suite(name='nightly "A" & <B>')
    job.start_script("task1", "alpha.py")
    job.common("commonsetup", [("configure", b"configuring\r\nconfigured\n", "passed"),
                               ("lone", b"one\rtwo\r\n\rthree", "passed")])
    job.testcase("tc1", "passed", [
        ("markup", b"<b>bold</b> & 'single' \"double\" &amp;\n", "passed"),
        ("unicode", "caf\u00e9 \U0001F600 \u00fcber\n".encode() + b"bad \xff\xfe bytes\n", "passed"),
    ], name="Login", swversion="9.1", hwversion="None", fwversion="NONE", tstversion="")
    job.testcase("tc2", "failed", [("empty", b"", "failed"), ("no line end", b"expected 3 < 4", "failed")],
                 swversion="none")
    job.testcase("tc3", "passed", [("cut", b"cut here \xc3", "passed", b"\xa9 after the cut\n")], name="Cut")
    job.common("commoncleanup", [("clean", b"cleaned\n", "passed")])
    job.rpc.stop_testscript(who(SCRIPT))
    job.start_script("task2", "beta.py")
    job.testcase("t4", "errored", [("boom", b"Traceback\n  raise Boom\nBoom\n", "errored")], name="Boom")
    job.rpc.stop_testscript(who(SCRIPT))
    return job.finish()


def play_passed(job):
    """One testcase that passed."""
    job.open_suite()
    job.start_script("task1", "alpha.py")
    job.testcase("tc1", "passed", [("check", b"login ok\n", "passed")], name="Login")
    job.rpc.stop_testscript(who(SCRIPT))
    return job.finish()


def play_skipped(job):
    """A pass beyond expectation, a skipped testcase and an empty test script."""
    job.open_suite()
    job.start_script("task1", "alpha.py")
    job.testcase("tc1", "passx", [("check", b"ok\n", "passx")])
    job.testcase("tc2", "skipped", [("check", b"not today\n", "skipped")])
    job.rpc.stop_testscript(who(SCRIPT))
    job.start_script("task2", "empty.py")
    job.rpc.stop_testscript(who(SCRIPT))
    return job.finish()


JOBS = {"mixed": play_mixed, "passed": play_passed, "skipped": play_skipped}


class GoldenPages(ServerTestCase):
    """Pages of jobs whose sections are all readable are what they were."""

    def test_pages_of_readable_jobs_are_unchanged(self):
        for n, (name, play) in enumerate(JOBS.items()):
            with self.subTest(job=name):
                if n:
                    self.setUp()  # a server of its own for each job
                page = play(Job(self.rpc, self.server.logsdir))
                with open(os.path.join(GOLDEN, name + ".html"), "rb") as f:
                    self.assertEqual(masked(page), f.read().decode("utf-8"))


PRE = re.compile(r'<pre style="height: (\d+)px">(.*?)</pre>', re.S)


def shown_logs(page):
    """(height, text) of each section's log on the page, in page order."""
    return [(int(h), text) for h, text in PRE.findall(page)]


class SectionLogs(ServerTestCase):
    def test_sections_whose_log_cannot_be_read_show_why_and_the_page_is_written(self):
        job = Job(self.rpc, self.server.logsdir)
        missing = os.path.join(self.server.logsdir, "missing.log")
        job.open_suite()
        job.start_script("task1", "alpha.py")
        job.testcase("tc1", "passed", [("before", b"first <ok>\n", "passed"),
                                       ("missing", b"", "passed", b"", missing),
                                       ("device", b"", "passed", b"", "/dev/null"),
                                       ("after", b"last & done\r\n", "passed")])
        job.rpc.stop_testscript(who(SCRIPT))
        with open(job.page, "w") as f:
            f.write("an older page")
        page = job.finish()
        self.assertEqual(shown_logs(page), [
            (42, "first &lt;ok&gt;\n"),
            (42, "cannot read the log slice of &apos;%s&apos;: No such file or directory\n" % missing),
            (42, "cannot read the log slice of &apos;/dev/null&apos;: not a regular file\n"),
            (42, "last &amp; done\n"),
        ])
        self.assertIn('<td class="result PASSED">PASSED</td>', page)
        self.assertEqual(sorted(os.listdir(self.server.logsdir)), ["logview.html", "relvo.log", "script.log"])

    def test_a_job_in_which_no_testcase_passed_is_not_shown_passed(self):
        # (results of the testcases, overall result of the page)
        cases = [(["never_ran", "never_ran"], "SKIPPED"), (["unknown"], "SKIPPED"),
                 (["passed", "never_ran"], "SKIPPED"), (["never_ran", "failed"], "FAILED")]
        for n, (results, overall) in enumerate(cases):
            with self.subTest(results=results):
                if n:
                    self.setUp()  # a server of its own for each job
                job = Job(self.rpc, self.server.logsdir)
                job.open_suite()
                job.start_script("task1", "alpha.py")
                for i, result in enumerate(results):
                    job.testcase("tc%d" % i, result, [("check", b"", result)])
                job.rpc.stop_testscript(who(SCRIPT))
                page = job.finish()
                self.assertIn('<td class="result %s">%s</td>' % (overall, overall), page)
                self.assertIn("<tr><th>Passed</th><td>%d</td></tr>" % results.count("passed"), page)
                if "passed" not in results:
                    self.assertIsNone(self.rpc.generate_xunit(None))
                    with open(os.path.join(self.server.logsdir, "xunit.xml")) as f:
                        self.assertEqual(f.read().count("<skipped"), results.count("never_ran") +
                                         results.count("unknown"))


class SpecialFiles(ServerTestCase):
    """A page sent to a character device goes into it, unless the device does not take it within
    about a second; a FIFO, which would keep the server waiting for a reader, is refused before
    anything is rendered or opened."""

    def setUp(self):
        super().setUp()
        self.job = Job(self.rpc, self.server.logsdir)
        play_passed(self.job)
        self.dir = tempfile.mkdtemp(prefix="relvo-e2e-special-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_a_character_device_is_written_into(self):
        if os.geteuid() != 0:
            self.skipTest("mknod of a character device needs root")
        null = os.path.join(self.dir, "null")
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        self.assertIsNone(self.rpc.generate_html_logs(who(LAUNCHER, file=null)))
        st = os.lstat(null)
        self.assertTrue(stat.S_ISCHR(st.st_mode))
        self.assertEqual(st.st_rdev, os.makedev(1, 3))
        self.assertEqual(os.listdir(self.dir), ["null"])

    def test_a_page_over_a_file_of_another_group_keeps_its_group_and_mode(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file another group needs root")
        page = os.path.join(self.dir, "page.html")
        with open(page, "w") as f:
            f.write("an older page")
        os.chown(page, 0, 65534)  # nogroup: its members read the page, and no one else
        os.chmod(page, 0o640)
        self.assertIsNone(self.rpc.generate_html_logs(who(LAUNCHER, file=page)))
        st = os.stat(page)
        self.assertEqual((st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 0o640))
        with open(page) as f:
            self.assertIn("<html", f.read())
        self.assertEqual(os.listdir(self.dir), ["page.html"])

    def test_a_terminal_that_takes_nothing_fails_the_page_and_holds_up_no_other_caller(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        termios.tcflow(slave, termios.TCOOFF)  # output stopped, as by ^S
        terminal = os.ttyname(slave)
        # A server held by the terminal leaves both calls unanswered: each then fails the test.
        page_rpc, other = self.server.proxy(timeout=30), self.server.proxy(timeout=30)
        self.addCleanup(page_rpc("close"))
        self.addCleanup(other("close"))
        outcome = {}

        def page():
            start = time.monotonic()
            try:
                outcome["answer"] = page_rpc.generate_html_logs(who(LAUNCHER, file=terminal))
            except Exception as e:  # the fault, or the proxy's timeout
                outcome["answer"] = e
            outcome["seconds"] = time.monotonic() - start

        writer = threading.Thread(target=page)
        writer.start()
        # The other call comes while the server writes the page, holding the terminal open for about a
        # second; only if that second went by unseen does it come after the page's answer.
        wait_until(lambda: holds_open(self.server.server_pid, terminal) or "answer" in outcome, 30, step=0.01)
        self.assertIs(other.test_connection(), True)
        writer.join(60)
        fault = outcome.get("answer")
        self.assertIsInstance(fault, xmlrpc.client.Fault)
        self.assertEqual(fault.faultCode, 1)  # the generic fault
        self.assertEqual(fault.faultString,
                         "system_error: cannot write '%s' within a second: Connection timed out" % terminal)
        self.assertLess(outcome["seconds"], 20)  # about a second, on a busy machine
        self.assertIs(other.test_connection(), True)

    def test_a_fifo_is_refused_at_once(self):
        fifo = os.path.join(self.dir, "pipe")
        os.mkfifo(fifo)
        rpc = self.server.proxy(timeout=30)  # a server waiting on the FIFO fails the test
        self.addCleanup(rpc("close"))
        self.assertGenericFault("ProtectedFileError: '%s' is a FIFO: the log view is written to a regular file "
                                "or a character device" % fifo,
                                rpc.generate_html_logs, who(LAUNCHER, file=fifo))
        # A report in the FIFO's place is refused as well, naming the file.
        details = os.path.join(self.server.logsdir, "ResultsDetails.xml")
        os.mkfifo(details)
        self.assertGenericFault("FileKindError: '%s' is a FIFO" % details, rpc.generate_xml_reports, who(LAUNCHER))
        for path in (fifo, details):
            self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))
        self.assertEqual(os.listdir(self.dir), ["pipe"])
        self.assertNotIn("ResultsSummary.xml", os.listdir(self.server.logsdir))


def write_golden():
    os.makedirs(GOLDEN, exist_ok=True)
    for name, play in JOBS.items():
        server = ConductorHost()
        try:
            rpc = server.proxy()
            page = play(Job(rpc, server.logsdir))
            with open(os.path.join(GOLDEN, name + ".html"), "wb") as f:
                f.write(masked(page).encode("utf-8"))
            rpc("close")()
            server.stop()
        finally:
            server.cleanup()


if __name__ == "__main__":
    if sys.argv[1:] == ["--write-golden"]:
        write_golden()
    else:
        unittest.main()
