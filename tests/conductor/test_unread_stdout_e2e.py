"""End-to-end checks of the server's standard output when nobody reads it.

conductor_host's standard output is a pipe, or a terminal, that the test reads
only up to the PORT line: once it is full, a server that waited for it would
stop answering. The server drops what its output cannot take and notes each cut
in its report log, and every call keeps being answered in time. The terminal's
own description, shared with whatever else writes to that terminal, stays
blocking.

A server run as another user (here nobody) on root's terminal cannot open that
terminal anew: it writes it from a thread of its own, says so once, and still
shows its banner and its dumps; unread or stopped, the terminal does not hold
it up either.

A server started with its standard output closed writes it to /dev/null: the
report log, opened later, never takes its place.
"""

import fcntl
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import (BIN_DIR, HOST, LAUNCHER, LOGFILE, SCRIPT, ConductorHost, ServerTestCase,  # noqa: E402
                      as_nobody, who, wait_until)

ANSWER_SECONDS = 20  # a call not answered by then is taken as a server held up by its output
TREE_DROPPED = "Standard output is not taking the client tree: "
BANNER = "%s\nStarting Conductor...\n%s\n" % ("*" * 80, "*" * 80)
# Why a server as another user writes root's terminal from a thread of its own.
THREAD_WHY = ("cannot be opened anew (Permission denied): it is written from a thread of its own, which keeps at "
              "most 1 MiB that it has not written yet; what does not fit is dropped")


def tree_text(pids):
    """The dump of a root client LAUNCHER with children `pids`, none holding a context."""
    lines = ["Client (%s, %s, stack [])\n" % (HOST, LAUNCHER)]
    lines += ["\tClient (%s, %s, stack [])\n" % (HOST, pid) for pid in pids]
    return "".join(lines) + "\n"


def register_children(rpc, count):
    """LAUNCHER and `count` clients registered under it; returns their pids."""
    pids = [str(2000 + i) for i in range(count)]
    rpc.register_client(HOST, LAUNCHER, "", "")
    for pid in pids:
        rpc.register_client(HOST, pid, HOST, LAUNCHER)
    return pids


def register_pushing_and_popping(rpc, logsdir, count):
    """LAUNCHER opens a test suite and its batch run, and `count` clients register under it; every 50th
    opens and closes a test script and a test case."""
    rpc.register_client(HOST, LAUNCHER, "", "")
    rpc.start_testsuite(who(LAUNCHER, name="job1", submitter="sub", user="usr", archivefile="/tmp/a.zip"))
    rpc.start_batchrun(who(LAUNCHER))
    log = os.path.join(logsdir, "script.log")
    for i in range(count):
        pid = str(2000 + i)
        rpc.register_client(HOST, pid, HOST, LAUNCHER)
        if i % 50 == 0:
            rpc.start_testscript(who(pid, logfilepath=log))
            rpc.start_testcase(who(pid, tcid="tc", logfilepath=log))
            rpc.stop_testcase(who(pid))
            rpc.stop_testscript(who(pid))


class TimedCallsTestCase(ServerTestCase):
    """Every call of self.rpc that gets no answer in ANSWER_SECONDS fails."""

    def setUp(self):
        super().setUp()
        self.rpc = self.server.proxy(timeout=ANSWER_SECONDS)
        self.addCleanup(self.rpc("close"))

    def dump_5000_clients(self, dumps):
        """LAUNCHER and 4,999 clients under it, their tree printed `dumps` times into output nobody reads:
        a call after that is answered at once, and each dump's cut is noted. Returns the whole dump's text
        and the report log."""
        rpc = self.rpc
        pids = register_children(rpc, 4999)
        for _ in range(dumps):
            self.assertIsNone(rpc.print_client_tree({}))
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)
        self.assertEqual(rpc.get_stack_size({}), 0)
        log = self.server.log_text()
        self.assertEqual(log.count(TREE_DROPPED), dumps, log[-2000:])
        return tree_text(pids), log


class UnreadStdoutTest(TimedCallsTestCase):

    def test_dump_into_a_read_pipe_is_whole(self):
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)
        self.assertIsNone(rpc.print_client_tree({}))
        self.assertEqual(self.server.stdout_now().decode(), tree_text([SCRIPT]))
        self.assertNotIn(TREE_DROPPED, self.server.log_text())

    def test_dumps_of_5000_clients_are_cut_and_calls_answered(self):
        full, log = self.dump_5000_clients(5)
        self.assertGreater(len(full), 150_000)  # more than twice what a pipe holds
        self.assertIn(TREE_DROPPED + "%d of its %d bytes dropped" % (len(full), len(full)), log)
        # What the pipe took is the start of the first dump, byte for byte.
        written = self.server.stdout_now().decode()
        self.assertGreater(len(written), 0)
        self.assertEqual(written, full[:len(written)])


class VerboseUnreadStdoutTest(TimedCallsTestCase):
    host_args = ("--verbose",)

    def test_banner_comes_before_the_port_line(self):
        self.assertEqual(self.server.early_stdout.decode(), BANNER)

    def test_registrations_pushes_and_pops_go_on(self):
        # Each registration and each push and pop dumps the whole tree: far more than the pipe holds.
        register_pushing_and_popping(self.rpc, self.server.logsdir, 500)
        self.assertEqual(self.rpc.get_stack_size({}), 2)
        self.assertIn(TREE_DROPPED, self.server.log_text())


class UnreadTerminalTestCase(TimedCallsTestCase):
    """Standard output is a pseudo-terminal that nobody reads after the PORT line, as a paused terminal or
    a detached session."""

    def start_host(self):
        return ConductorHost(*self.host_args, env=self.env, stdout_pty=True)

    def assertTerminalBlocking(self):
        flags = fcntl.fcntl(self.server.pty_slave, fcntl.F_GETFL)
        self.assertFalse(flags & os.O_NONBLOCK, "the terminal's shared description was made non-blocking")


class UnreadTerminalTest(UnreadTerminalTestCase):
    def test_dumps_of_5000_clients_are_cut_and_calls_answered(self):
        full, _ = self.dump_5000_clients(2)
        self.assertTerminalBlocking()
        # What the terminal took is the start of the first dump, and of the second when the terminal
        # had room again by then, its lines ended the terminal's way.
        shown = self.server.stdout_now().decode()
        dump = full.replace("\n", "\r\n")
        self.assertGreater(len(shown), 0)
        at, pieces = 0, 0
        while at < len(shown) and pieces < 2:  # each piece is a start of the dump
            same = len(os.path.commonprefix([shown[at:], dump]))
            self.assertGreater(same, 0, shown[at:at + 200])
            at, pieces = at + same, pieces + 1
        self.assertEqual(at, len(shown), shown[at:at + 200])


class VerboseUnreadTerminalTest(UnreadTerminalTestCase):
    host_args = ("--verbose",)

    def test_registrations_pushes_and_pops_go_on(self):
        # The terminal is full after a few dozen registrations.
        register_pushing_and_popping(self.rpc, self.server.logsdir, 300)
        self.assertEqual(self.rpc.get_stack_size({}), 2)
        self.assertIn(TREE_DROPPED, self.server.log_text())
        self.assertTerminalBlocking()


class ForeignTerminalTestCase(UnreadTerminalTestCase):
    """conductor_host --verbose runs as the user nobody; its standard output is a pseudo-terminal of root's
    (mode 0620), which nobody may not open anew."""
    host_args = ("--verbose",)

    @classmethod
    def setUpClass(cls):
        found, why = as_nobody()
        if not found:
            raise unittest.SkipTest(why)
        cls.runner, cls.nobody = found

    def start_host(self):
        root = tempfile.mkdtemp(prefix="relvo-foreign-")
        self.addCleanup(shutil.rmtree, root, True)
        os.chown(root, self.nobody.pw_uid, self.nobody.pw_gid)
        return ConductorHost(*self.host_args, env=self.env, runner=self.runner, logsdir=os.path.join(root, "logs"),
                             stdout_pty=True)

    def shown_from_now_on(self, quiet=2.0, at_least=0):
        """What the terminal shows from now on: once it has shown `at_least` bytes (waiting at most
        ANSWER_SECONDS for them), until nothing more comes for `quiet` seconds."""
        shown = bytearray(self.server.stdout_rest)
        self.server.stdout_rest = b""
        end = time.monotonic() + ANSWER_SECONDS
        while True:
            wait = quiet if len(shown) >= at_least else max(quiet, end - time.monotonic())
            if not select.select([self.server.pty_master], [], [], wait)[0]:
                break
            chunk = os.read(self.server.pty_master, 65536)
            if not chunk:
                break
            shown += chunk
        return bytes(shown).decode()


class ForeignTerminalTest(ForeignTerminalTestCase):
    def test_banner_and_dumps_arrive_and_the_reason_is_said_once(self):
        self.assertEqual(self.server.early_stdout.decode(), BANNER.replace("\n", "\r\n"))
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)
        self.assertIsNone(rpc.print_client_tree({}))
        dumps = (tree_text([]) + tree_text([SCRIPT]) * 2).replace("\n", "\r\n")
        shown = [""]

        def all_shown():
            shown[0] += self.server.stdout_now().decode()
            return len(shown[0]) >= len(dumps)
        self.assertTrue(wait_until(all_shown, ANSWER_SECONDS), shown[0])
        self.assertEqual(shown[0] + self.shown_from_now_on(quiet=0.5), dumps)
        # The thread is the server's: the controlling process forks it with no thread of its own.
        self.assertEqual(len(os.listdir("/proc/%d/task" % self.server.proc.pid)), 1)
        self.assertGreater(len(os.listdir("/proc/%d/task" % self.server.server_pid)), 1)
        log = self.server.log_text()
        self.assertEqual(log.count("Standard output " + THREAD_WHY), 1)
        self.assertNotIn("Standard output is not taking", log)
        self.assertEqual(self.server.stderr_text(), "Relvo server: standard output %s\n" % THREAD_WHY)

    def hold_up_the_terminal(self, stopped):
        """Registrations, pushes and pops that dump far more than the thread keeps, while nobody reads the
        terminal or its output is stopped (as by ^S): each call is answered in time. Once read again, the
        terminal shows the dumps from the first one on."""
        slave = self.server.pty_slave
        if stopped:
            termios.tcflow(slave, termios.TCOOFF)
            self.addCleanup(termios.tcflow, slave, termios.TCOON)
        register_pushing_and_popping(self.rpc, self.server.logsdir, 300)
        self.assertEqual(self.rpc.get_stack_size({}), 2)
        self.assertIn(TREE_DROPPED, self.server.log_text())
        self.assertTerminalBlocking()
        if stopped:
            termios.tcflow(slave, termios.TCOON)
        # The thread writes as the terminal takes it: what it shows is waited for, not a pause in it.
        shown = self.shown_from_now_on(at_least=100_001)
        first = tree_text([]).replace("\n", "\r\n")
        self.assertEqual(shown[:len(first)], first)
        self.assertGreater(len(shown), 100_000)

    def test_a_terminal_nobody_reads_does_not_hold_the_server(self):
        self.hold_up_the_terminal(stopped=False)

    def test_a_stopped_terminal_does_not_hold_the_server(self):
        self.hold_up_the_terminal(stopped=True)


class ClosedStdoutTest(unittest.TestCase):
    def test_dumps_of_a_server_started_with_its_standard_output_closed_stay_out_of_the_report_log(self):
        root = tempfile.mkdtemp(prefix="relvo-closed-")
        self.addCleanup(shutil.rmtree, root, True)
        logsdir = os.path.join(root, "logs")
        report_log = os.path.join(logsdir, LOGFILE)
        proc = subprocess.Popen([os.path.join(BIN_DIR, "conductor_host"), "--logsdir", logsdir, "--logfile", LOGFILE,
                                 "--verbose"], stdin=subprocess.PIPE, preexec_fn=lambda: os.close(1))
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(proc.stdin.close)
        # No PORT line to read: the port comes from the report log.
        ready = re.compile(r"Relvo server \(port (\d+)\) ready to receive requests")
        port = []

        def published():
            if os.path.exists(report_log):
                with open(report_log) as f:
                    port[:] = [int(m.group(1)) for m in ready.finditer(f.read())]
            return port
        self.assertTrue(wait_until(published, 60), "the server did not start")
        rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port[0], allow_none=True)
        self.addCleanup(rpc("close"))
        # Each registration dumps the whole tree: some 1.5 MB of text in all.
        register_children(rpc, 300)
        self.assertEqual(rpc.get_stack_size({}), 0)
        with open(report_log) as f:
            log = f.read()
        for text in ("Client (", "Starting Conductor...", "PORT "):
            self.assertEqual(log.count(text), 0, text)
        self.assertLess(len(log), 300_000)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
