"""Command lines of the programs and scripts: usage errors, --help, and a server that cannot start.

A command line that a program cannot run with ends it with status 2, one line
saying why and then its usage on standard error; such exit statuses are none of
the server's fault codes. Every program and script answers --help with its usage
and status 0, and runs nothing. conductor_host states its contract in --help
and, when its server cannot start, prints the cause from the report log as soon
as the server process has ended; a server process that ends without being asked
is reported at once too, and so is one that its stop did not end as asked. A
logs directory that it cannot make is named, with the system's reason, in one
line.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conductor"))
from hostproc import BIN_DIR, server_running, wait_until  # noqa: E402

SOURCE_DIR = os.environ.get("RELVO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def programs():
    """Every program of the build: apps/<name>.cpp is <name>, bench/<name>.cpp is bench_<name>."""
    def stems(folder):
        return sorted(n[:-len(".cpp")] for n in os.listdir(os.path.join(SOURCE_DIR, folder)) if n.endswith(".cpp"))
    return stems("apps") + ["bench_" + n for n in stems("bench")]


def scripts():
    """Every script in scripts/."""
    folder = os.path.join(SOURCE_DIR, "scripts")
    return sorted(n for n in os.listdir(folder) if os.access(os.path.join(folder, n), os.X_OK))


def run(program, *args, timeout=60):
    return subprocess.run([os.path.join(BIN_DIR, program), *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


class UsageErrorTest(unittest.TestCase):
    def test_each_program_refuses_a_command_line_it_cannot_run_with(self):
        logs = ["--logsdir", "/tmp/relvo-never-made", "--logfile", "r.log"]
        cases = [
            ("conductor_host", [], "--logsdir is required"),
            ("conductor_host", ["--logsdir", "/tmp/x"], "--logfile is required"),
            ("conductor_host", logs + ["--mode", "loose"], "--mode: loose not in {strict,lenient}"),
            ("conductor_host", logs + ["--host"], "--host"),
            ("conductor_host", ["--logsdir", "", "--logfile", "r.log"], "--logsdir: must not be empty"),
            ("conductor_host", logs[:3] + [""], "--logfile: must not be empty"),
            ("runvex_mock", ["--logsdir"], "--logsdir"),
            ("runvex_mock", ["--logsdir", ""], "--logsdir: must not be empty"),
            ("mockroot", [], "Port is not provided"),
            ("mockroot", ["--port", "abc"], "--port"),
            ("mockbranch", ["--port", "1", "--tcid"], "--tcid"),
            ("mockleaf", ["--port", "0"], "Port out of range: 0"),
            ("mockpart", ["--port", "1", "-sid"], "--sectionid"),
            ("mockpart", ["--port", "1", "--servername"], "--servername"),
        ]
        for program, args, reason in cases:
            with self.subTest(program=program, args=args):
                done = run(program, *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertTrue(lines[0].startswith(program + ": "), lines)
                self.assertIn(reason, lines[0])
                self.assertTrue(lines[1].startswith("Usage: " + program + " "), lines)
        self.assertFalse(os.path.exists("/tmp/relvo-never-made"))

    def test_unknown_arguments_are_ignored_by_the_demo_programs(self):
        # The own option and the server options are read; "&" and the rest are not.
        done = run("mockpart", "--unknown", "x", "&", "--sectionid", "s", "--port", "1")
        self.assertEqual(done.returncode, 1)  # no server listens on port 1: a failing step, not a usage error
        self.assertTrue(done.stderr.startswith("mockpart: "), done.stderr)
        self.assertNotIn("Usage:", done.stderr)

    def test_help_states_the_contract_and_exits_0(self):
        done = run("conductor_host", "--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        text = " ".join(done.stdout.split())  # the promises, whatever the line breaks
        for promise in ("--logsdir DIR", "--logfile NAME", "--host HOST", "PORT <port> PID <server pid>",
                        "Without --verbose nothing comes before it",
                        "With --verbose a banner of three lines comes first: a line of 80 '*', then "
                        "\"Starting Conductor...\", then a line of 80 '*'",
                        "standard input closes", "SIGTERM or SIGINT", "report log", "exit status is 1",
                        "status 2", "So does a logs directory that cannot be made"):
            self.assertIn(promise, text)

    def test_each_demo_program_answers_help_with_its_usage(self):
        server = "--port N (required) and --servername HOST"
        programs = [("mockroot", [server]),
                    ("mockbranch", ["-t,--tcid TEXT", server]),
                    ("mockleaf", ["-t,--subtcid TEXT", server]),
                    ("mockpart", ["--sectionid TEXT", "-sid stands for --sectionid", server]),
                    ("runvex_mock", ["--logsdir DIR"])]
        # The help comes first, whatever else the command line holds or lacks.
        for program, promises in programs:
            for args in (["--help"], ["-h"], ["--port", "abc", "--help"]):
                with self.subTest(program=program, args=args):
                    done = run(program, *args)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertIn("Usage: %s [OPTIONS]" % program, done.stdout.splitlines())
                    for promise in promises:
                        self.assertIn(promise, done.stdout)


class HelpTest(unittest.TestCase):
    def test_every_program_and_script_answers_help_with_its_usage_and_runs_nothing(self):
        work = tempfile.mkdtemp(prefix="relvo-help-")
        self.addCleanup(shutil.rmtree, work, True)
        # A script that went on would build into BUILD_DIR; any command would write where it runs.
        env = dict(os.environ, BUILD_DIR=os.path.join(work, "build"), FUZZ_SECONDS="1")
        fuzz_build = os.path.join(SOURCE_DIR, "build-fuzz")
        fuzz_build_before = os.path.exists(fuzz_build) and os.stat(fuzz_build).st_mtime
        commands = [(name, os.path.join(BIN_DIR, name)) for name in programs()]
        commands += [("scripts/" + name, os.path.join(SOURCE_DIR, "scripts", name)) for name in scripts()]
        self.assertIn("bench_road", dict(commands))
        self.assertIn("scripts/test", dict(commands))
        for name, path in commands:
            for flag in ("--help", "-h"):
                with self.subTest(command=name, flag=flag):
                    proc = subprocess.Popen([path, flag], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                            start_new_session=True)
                    try:
                        out, err = proc.communicate(timeout=60)
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)  # a whole run, with whatever it started
                        proc.communicate()
                        self.fail("%s %s ran instead of answering" % (name, flag))
                    self.assertEqual((proc.returncode, err), (0, ""), out[-2000:])
                    self.assertTrue(any(line == "Usage: " + name or line.startswith("Usage: %s " % name)
                                        for line in out.splitlines()), out)
        self.assertEqual(os.listdir(work), [])
        self.assertEqual(os.path.exists(fuzz_build) and os.stat(fuzz_build).st_mtime, fuzz_build_before)


class StartFailureTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="relvo-start-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_a_host_that_cannot_be_bound_is_reported_with_its_cause_at_once(self):
        logsdir = os.path.join(self.root, "logs")
        # The library's wait would give up after 29 one-second pauses; the cause comes well before.
        done = run("conductor_host", "--logsdir", logsdir, "--logfile", "r.log", "--host", "999.1.1.1",
                   timeout=20)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")  # never served: no PORT line
        self.assertIn("the server did not start", done.stderr)
        self.assertIn("cannot resolve host '999.1.1.1'", done.stderr)
        self.assertIn(os.path.join(logsdir, "r.log"), done.stderr)

    def test_a_logs_directory_that_cannot_be_made_is_named_with_the_reason(self):
        regular = os.path.join(self.root, "file")
        open(regular, "w").close()
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        dangling = os.path.join(self.root, "dangling")
        os.symlink(os.path.join(self.root, "nowhere"), dangling)
        to_regular = os.path.join(self.root, "to-file")
        os.symlink(regular, to_regular)
        cases = [(os.path.join(regular, "logs"), "Not a directory"),
                 (regular, "Not a directory"),  # there already, but no directory
                 (fifo, "Not a directory"),
                 (to_regular, "Not a directory"),
                 (dangling, "No such file or directory"),  # there too: a link, leading nowhere
                 ("/proc/relvo-logs/x", "No such file or directory")]
        if os.geteuid() != 0:  # root may write anywhere
            read_only = os.path.join(self.root, "read-only")
            os.mkdir(read_only, 0o555)
            cases.append((os.path.join(read_only, "logs"), "Permission denied"))
        for logsdir, reason in cases:
            with self.subTest(logsdir=logsdir):
                done = run("conductor_host", "--logsdir", logsdir, "--logfile", "r.log")
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertEqual(done.stderr,
                                 "conductor_host: cannot make the logs directory '%s': %s\n" % (logsdir, reason))


class ServerEndTest(unittest.TestCase):
    """conductor_host with its standard input held open, its standard error read."""

    def start(self):
        root = tempfile.mkdtemp(prefix="relvo-end-")
        self.addCleanup(shutil.rmtree, root, True)
        self.report_log = os.path.join(root, "logs", "r.log")
        proc = subprocess.Popen([os.path.join(BIN_DIR, "conductor_host"), "--logsdir", os.path.join(root, "logs"),
                                 "--logfile", "r.log"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.cleanup, proc)
        self.assertTrue(select.select([proc.stdout], [], [], 60)[0], "no PORT line")
        m = re.match(rb"PORT (\d+) PID (\d+)\n$", proc.stdout.readline())
        self.assertIsNotNone(m)
        return proc, int(m.group(2))

    @staticmethod
    def cleanup(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()

    def test_a_server_that_ends_unasked_is_reported_at_once(self):
        for how, sig in (("signal 9", signal.SIGKILL), ("signal 15", signal.SIGTERM)):
            with self.subTest(how=how):
                proc, server = self.start()
                # A server stopped and let go on has not ended: nothing is reported.
                os.kill(server, signal.SIGSTOP)
                os.kill(server, signal.SIGCONT)
                with self.assertRaises(subprocess.TimeoutExpired):
                    proc.wait(timeout=1)
                os.kill(server, sig)
                # Its standard input is still open: only the server's end can end it.
                self.assertEqual(proc.wait(timeout=20), 1)
                self.assertEqual(proc.stderr.read().decode(),
                                 "conductor_host: the server ended without being asked (its process ended, %s)\n"
                                 "  report log: %s\n" % (how, self.report_log))
                self.assertFalse(server_running(server))

    def test_a_server_killed_just_before_the_input_ends_is_reported(self):
        # Its input's end is mostly taken before the server's: the stop then finds the server ended already,
        # and how it ended still tells.
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                proc, server = self.start()
                os.kill(server, signal.SIGKILL)
                proc.stdin.close()
                self.assertEqual(proc.wait(timeout=20), 1)
                self.assertRegex(proc.stderr.read().decode(),
                                 r"^conductor_host: the server (ended without being asked|did not stop as asked) "
                                 r"\(its process ended, signal 9\)\n  report log: %s\n$" % re.escape(self.report_log))
                self.assertFalse(server_running(server))

    def test_a_stop_it_asks_for_is_not_reported(self):
        for how in ("end of input", "SIGTERM", "SIGINT"):
            with self.subTest(how=how):
                proc, server = self.start()
                if how == "end of input":
                    proc.stdin.close()
                else:
                    proc.send_signal(getattr(signal, how))
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertEqual(proc.stderr.read(), b"")
                self.assertTrue(wait_until(lambda: not server_running(server), 10))


if __name__ == "__main__":
    unittest.main()
