"""End-to-end checks of the server's own files over real XML-RPC.

The log view is never written over a report, the report log or a tracking-service results file, however the
path is spelled, nor into a directory. A full disk or a file-size limit costs report log lines, which the log
counts, and fails the report writes that cannot be made, never the requests that record the job: the server
goes on and leaves no half-written report or temporary file behind.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "conductor"))
from hostproc import HOST, LAUNCHER, LOGFILE, SCRIPT, ConductorHost, server_running, who  # noqa: E402
from test_reports_e2e import ReportJob  # noqa: E402

RECORD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ")
LOST_NOTE = re.compile(r" - WARNING - (\d+) report log lines? could not be written \((.*)\)$")


class ReportFiles(ReportJob):
    def files(self):
        """Name -> bytes of every file in the logs directory."""
        out = {}
        for name in os.listdir(self.logsdir):
            path = self.path(name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out

    def assert_log_records_whole(self):
        """Every line of the report log is one record of its own, and a loss was noted at most once."""
        lines = self.read(LOGFILE).splitlines()
        self.assertEqual([l for l in lines if not RECORD.match(l)], [])
        return [LOST_NOTE.search(l) for l in lines if LOST_NOTE.search(l)]


class LogViewTargets(ReportFiles):
    def setUp(self):
        super().setUp()
        self.play_job()
        self.rpc.generate_xml_reports(who(LAUNCHER))
        self.rpc.generate_vrek_report({"filename": "nightly"})
        self.other = tempfile.mkdtemp(prefix="relvo-e2e-other-")
        self.addCleanup(shutil.rmtree, self.other)

    def other_path(self, name):
        return os.path.join(self.other, name)

    def test_the_servers_own_files_and_directories_are_refused(self):
        logs = self.logsdir
        os.symlink(logs, self.other_path("alias"))
        os.symlink(self.path("ResultsDetails.xml"), self.other_path("details-link.xml"))
        os.link(self.path("ResultsDetails.xml"), self.other_path("details-hard.xml"))
        os.symlink(self.path(LOGFILE), self.other_path("log-link"))
        own = "is this server's "
        cases = [
            (self.path("ResultsDetails.xml"), own + "details report"),
            (logs + "//./ResultsDetails.xml", own + "details report"),
            (os.path.relpath(self.path("ResultsDetails.xml")), own + "details report"),
            (self.other_path("details-link.xml"), own + "details report"),
            (self.other_path("details-hard.xml"), own + "details report"),
            (self.other_path("alias/ResultsSummary.xml"), own + "summary report"),
            (self.path(LOGFILE), own + "report log"),
            (logs + "/../logs/" + LOGFILE, own + "report log"),
            (self.other_path("log-link"), own + "report log"),
            # Not written yet, or never: their names are the server's all the same.
            (self.path("xunit.xml"), own + "JUnit report"),
            (self.other_path("alias/report.html"), own + "JUnit summary page"),
            (self.path("vrek.results"), own + "tracking-service results file"),
            (logs + "/./nightly.results", own + "tracking-service results file"),
            (logs, "is a directory"),
            (logs + "/", "is a directory"),
            (self.other_path("alias"), "is a directory"),
            ("", "is a directory"),
        ]
        for path, why in cases:
            with self.subTest(path=path):
                files, log = self.files(), self.read(LOGFILE)
                fault = self.assertGenericFault(None, self.rpc.generate_html_logs, who(LAUNCHER, file=path))
                self.assertEqual(fault.faultCode, 1)
                self.assertIn("ProtectedFileError: '%s' %s" % (path, why), fault.faultString)
                after = self.files()
                self.assertTrue(after.pop(LOGFILE).startswith(log.encode()))
                del files[LOGFILE]
                self.assertEqual(after, files)  # nothing written, nothing left behind
        # The log is still the one the server writes to.
        self.rpc.enable_rerun({})
        self.assertTrue(self.read(LOGFILE).endswith("enable_rerun called\n"))
        self.assert_log_records_whole()

    def test_other_paths_still_get_the_page(self):
        for path in [self.path("view.html"), self.other_path("ResultsDetails.xml"), self.other_path("alias.html")]:
            with self.subTest(path=path):
                self.assertIsNone(self.rpc.generate_html_logs(who(LAUNCHER, file=path)))
                with open(path, encoding="utf-8") as f:
                    self.assertIn("<h1>job1</h1>", f.read())
        # A page is replaced whole, as before, and keeps its permissions.
        os.chmod(self.path("view.html"), 0o600)
        self.assertIsNone(self.rpc.generate_html_logs(who(LAUNCHER, file=self.path("view.html"))))
        self.assertEqual(os.stat(self.path("view.html")).st_mode & 0o777, 0o600)


class WriteFailures(ReportFiles):
    """The disk fills up (or the file-size limit is reached) after a job has begun."""

    def record_more(self):
        """Requests that record the job answer as they always do."""
        rpc = self.rpc
        for _ in range(300):
            self.assertIsNone(rpc.enable_rerun({}))
        self.assertIsNone(rpc.start_testscript(who(SCRIPT, logfilepath=self.log, taskid="task2")))
        self.assertIsNone(rpc.start_testcase(who(SCRIPT, tcid="tc2", logfilepath=self.log)))
        self.assertIsNone(rpc.set_result(who(SCRIPT, result={"value": "failed"})))
        self.assertIsNone(rpc.stop_testcase(who(SCRIPT)))
        self.assertEqual(rpc.get_summary(who(SCRIPT))["failed"], 1)
        self.assertIsNone(rpc.stop_testscript(who(SCRIPT)))
        with self.assertRaises(xmlrpc.client.Fault):  # refusals too: a testcase needs a test script
            rpc.start_testcase(who(SCRIPT, tcid="tc3", logfilepath=self.log))

    def assert_write_fails(self, call, target, error):
        """The report request answers the generic fault naming its file and the system error, and leaves
        every file as it was."""
        files = self.files()
        files.pop(LOGFILE)
        fault = self.assertGenericFault(target, call)
        self.assertEqual(fault.faultCode, 1)
        self.assertIn(error, fault.faultString)
        after = self.files()
        after.pop(LOGFILE)
        self.assertEqual(after, files)

    def assert_alive(self):
        self.assertTrue(self.rpc.test_connection())
        self.assertTrue(server_running(self.server.server_pid))


class FullDisk(WriteFailures):
    def start_host(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.disk = tempfile.mkdtemp(prefix="relvo-e2e-disk-")
        self.addCleanup(shutil.rmtree, self.disk, True)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.disk], capture_output=True,
                               text=True)
        if mount.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mount.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk])
        return ConductorHost(env=self.env, logsdir=os.path.join(self.disk, "logs"))

    def fill_disk(self):
        filler = os.path.join(self.disk, "filler")
        with open(filler, "wb", buffering=0) as f:
            for size in (1 << 16, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass
        return filler

    def test_a_full_disk_costs_log_lines_and_report_writes_only(self):
        self.play_job(stop_batch=False)
        self.rpc.generate_xml_reports(who(LAUNCHER))
        filler = self.fill_disk()

        self.record_more()
        self.rpc.stop_batchrun(who(LAUNCHER))
        full = "No space left on device"
        self.assert_write_fails(lambda: self.rpc.generate_xml_reports(who(LAUNCHER)), "ResultsDetails.xml", full)
        self.assert_write_fails(lambda: self.rpc.generate_xunit(None), "xunit.xml", full)
        self.assert_write_fails(lambda: self.rpc.generate_html_logs(who(LAUNCHER, file=self.path("view.html"))),
                                "view.html", full)
        self.assert_write_fails(lambda: self.rpc.generate_vrek_report({}), "vrek.results", full)
        self.assert_alive()

        os.remove(filler)
        self.assertIsNone(self.rpc.generate_xml_reports(who(LAUNCHER)))
        self.assertIn("<name>tc2</name>", self.read("ResultsDetails.xml"))
        self.assertIsNone(self.rpc.generate_xunit(None))
        notes = self.assert_log_records_whole()
        self.assertEqual(len(notes), 1)
        self.assertEqual(notes[0].group(2), full)
        # Every enable_rerun is either in the log or among the lines counted as lost.
        written = self.read(LOGFILE).count("enable_rerun called\n")
        self.assertGreaterEqual(written + int(notes[0].group(1)), 300)


class FileSizeLimit(WriteFailures):
    LIMIT = 16 * 1024

    def start_host(self):
        prlimit = shutil.which("prlimit")
        if not prlimit:
            self.skipTest("prlimit is not installed")
        return ConductorHost(env=self.env, runner=[prlimit, "--fsize=%d" % self.LIMIT])

    def test_the_server_outlives_its_file_size_limit(self):
        self.play_job(stop_batch=False)
        self.record_more()  # takes the report log past the limit
        self.assertGreaterEqual(os.path.getsize(self.path(LOGFILE)), self.LIMIT)
        self.rpc.stop_batchrun(who(LAUNCHER))
        self.rpc.generate_xml_reports(who(LAUNCHER))
        self.rpc.set_initinfo(who(LAUNCHER, testbed="x" * self.LIMIT))  # the XML reports outgrow the limit

        too_large = "File too large"
        self.assert_write_fails(lambda: self.rpc.generate_xml_reports(who(LAUNCHER)), "ResultsDetails.xml",
                                too_large)
        self.assert_write_fails(lambda: self.rpc.generate_vrek_report({}), "vrek.results", too_large)
        self.assert_alive()
        # Smaller reports are written all the same.
        self.assertIsNone(self.rpc.generate_xunit(None))
        self.assertTrue(os.path.exists(self.path("xunit.xml")))
        self.assertEqual(self.assert_log_records_whole(), [])  # the log never took a line again
        # The controller shares the log and its limit: it stops cleanly too.
        self.server.stop()
        self.assertEqual(self.server.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
