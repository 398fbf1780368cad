"""End-to-end checks of the server's standard output when nobody reads it.

conductor_host's standard output is a pipe, or a terminal, that the test reads
only up to the PORT line: once it is full, a server that waited for it would
stop answering. The server drops what its output cannot take and notes each cut
in its report log, and every call keeps being answered in time. The terminal's
own description, shared with whatever else writes to that terminal, stays
blocking.
"""

import fcntl
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import HOST, LAUNCHER, SCRIPT, ConductorHost, ServerTestCase, who  # noqa: E402

ANSWER_SECONDS = 20  # a call not answered by then is taken as a server held up by its output
TREE_DROPPED = "Standard output is not taking the client tree: "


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
        stars = "*" * 80
        self.assertEqual(self.server.early_stdout.decode(), "%s\nStarting Conductor...\n%s\n" % (stars, stars))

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


if __name__ == "__main__":
    unittest.main()
