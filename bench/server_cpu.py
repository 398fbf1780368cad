#!/usr/bin/env python3
"""Server CPU per request, two report servers side by side in one run.

Starts each given conductor_host (a reference build and the candidate), sends
pre-encoded calls over one keep-alive HTTP connection each, and reads the
server child's CPU time before and after (the nanoseconds of
/proc/PID/schedstat where the kernel has it, else utime + stime in clock ticks
from /proc/PID/stat). With --pin A both servers run on processor A (they never
run at once: each waits for its calls), and the clients on the others; with --pin A,B each runs alone on one
of the two processors, and they change places every round, so that a
difference between the two processors weighs on both alike. Within a load the two servers take
the same calls in turns, a twentieth at a time (A B, B A, A B ...), so that a
change of the machine's speed within the load weighs on both alike too.
Three loads, taken in turns for several rounds:

  test_connection   the bare request path
  new connection    test_connection on a connection of its own, opened and
                    closed around the call: accepting, the look at the
                    caller's user, and the close
  testcase road     inside the launcher's suite and batch run, a new client
                    process registers and reports one test script with one
                    testcase: register_client, start_testscript,
                    start_testcase, start_stanza, start_stride, set_result,
                    stop_stride, stop_stanza, stop_testcase, stop_testscript
                    (10 calls; the client tree grows by one node a road, as
                    in a job of many processes)

Prints the median CPU per call of each server and the candidate's ratio to the
reference (below 1: the candidate spends less).

On a machine whose speed drifts by more than the difference sought, CPU time
cannot tell 1% apart; --instructions counts instead the instructions each
server executes for one round of every load (each server runs under
valgrind's callgrind, whose counts repeat exactly for the same binary and
calls; the system calls' own work in the kernel is not counted): three whole
lives of each server, the second and third with more calls of one load.
--syscalls counts, the same way under strace, the system calls of each name
that each server makes for one call of every load. The counts repeat from
run to run, except epoll_wait's: how many wake-ups a call takes depends on
how its bytes happen to arrive, which strace's own slowness changes.

  bench/server_cpu.py --reference OLD/conductor_host --candidate NEW/conductor_host [--pin 2]
  bench/server_cpu.py --reference ... --candidate ... --instructions | --syscalls
"""
import argparse
import collections
import http.client
import os
import re
import select
import shutil
import statistics
import subprocess
import tempfile
import xmlrpc.client

TICKS = os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, binary, counted=None):
        """counted: None, "callgrind" (instructions) or "strace" (system calls)."""
        self.root = tempfile.mkdtemp(prefix="relvo-bench-")
        command = [binary, "--logsdir", os.path.join(self.root, "logs"), "--logfile", "relvo.log"]
        # The server child is counted too: valgrind and strace -f both follow a fork.
        if counted == "callgrind":
            command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/callgrind.%%p" % self.root] + command
        elif counted == "strace":
            command = ["strace", "-f", "-c", "-o", os.path.join(self.root, "strace")] + command
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL if counted else None)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60 if not counted else 300)
        line = self.proc.stdout.readline().decode() if ready else ""
        m = re.match(r"PORT (\d+) PID (\d+)\n$", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("%s did not start: %r" % (binary, line))
        self.port, self.pid = int(m.group(1)), int(m.group(2))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def instructions(self):
        """Instructions the server child executed in its life, once it has ended (callgrind writes its
        count out as the process ends)."""
        with open(os.path.join(self.root, "callgrind.%d" % self.pid)) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
        raise RuntimeError("no count in the callgrind output")

    def syscalls(self):
        """System calls of each name made in the server's life, once it has ended (strace -c writes its table
        as the traced processes end)."""
        counts = collections.Counter()
        with open(os.path.join(self.root, "strace")) as f:
            for line in f:
                fields = line.split()
                # % time, seconds, usecs/call, calls, [errors,] name
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    counts[fields[-1]] = int(fields[3])
        return counts

    def pin(self, cpu):
        os.sched_setaffinity(self.pid, {cpu})

    def cpu_seconds(self):
        try:
            with open("/proc/%d/schedstat" % self.pid) as f:
                return int(f.read().split()[0]) / 1e9  # nanoseconds on a processor
        except (OSError, ValueError, IndexError):
            pass
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime

    def call(self, body, conn=None):
        conn = conn or self.conn
        conn.request("POST", "/RPC2", body=body, headers={"Content-Type": "text/xml"})
        answer = conn.getresponse().read()
        if b"<fault>" in answer:
            raise RuntimeError("fault: %r" % answer[:300])

    def keep_alive(self):
        """One call on the kept-alive connection, opened anew when the server closed it as idle while the
        other server was measured."""
        try:
            self.call(body("test_connection"))
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.call(body("test_connection"))

    def call_anew(self, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            self.call(body, conn)
        finally:
            conn.close()

    def stop(self):
        self.conn.close()
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.root, ignore_errors=True)


def body(method, *params):
    return xmlrpc.client.dumps(params, method, allow_none=True).encode()


HOST, LAUNCHER, SCRIPT = "benchhost", "1000", "1001"


def who(pid, **values):
    values.update(clienthost=HOST, pid=pid)
    return values


def prepare(server):
    server.call(body("register_client", HOST, LAUNCHER, "", ""))
    server.call(body("start_testsuite", who(LAUNCHER, name="job", submitter="s", user="u", archivefile="/tmp/a.zip")))
    server.call(body("start_batchrun", who(LAUNCHER)))


def road_bodies(pid):
    done = {"value": "passed", "mode": "auto"}
    return [
        body("register_client", HOST, pid, HOST, LAUNCHER),
        body("start_testscript", who(pid, logfilepath="/nonexistent", taskid="t1")),
        body("start_testcase", who(pid, tcid="tc1", logfilepath="/nonexistent")),
        body("start_stanza", who(pid, sectionid="sec1", logfilepath="/nonexistent")),
        body("start_stride", who(pid, id="s1", index="0", name="step one", logfilepath="/nonexistent",
                                 continue_=False)),
        body("set_result", who(pid, result=done)),
        body("stop_stride", who(pid)),
        body("stop_stanza", who(pid)),
        body("stop_testcase", who(pid, result=done)),
        body("stop_testscript", who(pid)),
    ]


ROAD_CALLS = len(road_bodies("0"))


def count_run(binary, calls, roads, anew, counter="callgrind"):
    """Instructions (or, counter "strace", system calls by name) of a whole server life: start, the
    launcher's suite, a warm-up, then `calls` test_connection calls, `roads` testcase roads and `anew`
    calls on connections of their own."""
    s = Server(binary, counted=counter)
    try:
        prepare(s)
        for _ in range(50):
            s.call(body("test_connection"))
        for _ in range(calls):
            s.call(body("test_connection"))
        for i in range(roads):
            for b in road_bodies("%d" % (2000 + i)):
                s.call(b)
        for _ in range(anew):
            s.call_anew(body("test_connection"))
    finally:
        s.conn.close()
        s.proc.stdin.close()
        s.proc.wait(timeout=300)
    n = s.instructions() if counter == "callgrind" else s.syscalls()
    shutil.rmtree(s.root, ignore_errors=True)
    return n


LOADS = (("test_connection", "/call"), ("testcase road", "/road"), ("new connection", "/conn"))


def load_costs(args, binary, counter):
    """What each load costs one server, start-up excluded: three lives with twice the calls of one load,
    less a first life, per call of that load. Instructions a number, system calls a count of each name."""
    base = count_run(binary, args.calls, args.roads, args.anew, counter)
    costs = []
    for i, n in enumerate((args.calls, args.roads, args.anew)):
        runs = [args.calls, args.roads, args.anew]
        runs[i] *= 2
        life = count_run(binary, *runs, counter)
        if counter == "callgrind":
            costs.append((life - base) / n)
        else:
            costs.append({call: (life[call] - base[call]) / n for call in set(life) | set(base)})
    return costs


def count_instructions(args):
    print("instructions per call (callgrind), from %d more test_connection calls, %d more testcase roads "
          "of %d calls each and %d more calls on new connections" % (args.calls, args.roads, ROAD_CALLS, args.anew))
    print("%-16s %14s %14s %8s" % ("load", "reference", "candidate", "ratio"))
    figures = {name: load_costs(args, getattr(args, name), "callgrind") for name in ("reference", "candidate")}
    for (load, unit), ref, cand in zip(LOADS, figures["reference"], figures["candidate"]):
        print("%-16s %9.0f %s %9.0f %s %8.4f" % (load, ref, unit, cand, unit, cand / ref))


def count_syscalls(args):
    print("system calls per call (strace -c), from %d more test_connection calls, %d more testcase roads "
          "of %d calls each and %d more calls on new connections" % (args.calls, args.roads, ROAD_CALLS, args.anew))
    per_call = {name: load_costs(args, getattr(args, name), "strace") for name in ("reference", "candidate")}
    print("%-16s %12s %12s  %s" % ("load", "reference", "candidate", "calls whose count differs (reference/candidate)"))
    for (load, unit), ref, cand in zip(LOADS, per_call["reference"], per_call["candidate"]):
        differ = sorted(call for call in set(ref) | set(cand) if abs(ref.get(call, 0) - cand.get(call, 0)) >= 0.005)
        print("%-16s %7.2f %s %7.2f %s  %s" % (load, sum(ref.values()), unit, sum(cand.values()), unit,
                                                " ".join("%s %.2f/%.2f" % (c, ref.get(c, 0), cand.get(c, 0))
                                                         for c in differ) or "none"))


def measure(servers, bodies, anew=False, slices=20):
    """CPU per call of each server for the same calls, taken in turns in `slices` slices (A B, B A, A B ...)
    so that a change of the machine's speed within the load weighs on both alike."""
    spent = {name: 0.0 for name in servers}
    size = -(-len(bodies) // slices)
    for i, start in enumerate(range(0, len(bodies), size)):
        order = list(servers.items()) if i % 2 == 0 else list(reversed(list(servers.items())))
        for name, server in order:
            if not anew:
                server.keep_alive()  # not counted
            before = server.cpu_seconds()
            for b in bodies[start:start + size]:
                if anew:
                    server.call_anew(b)
                else:
                    server.call(b)
            spent[name] += server.cpu_seconds() - before
    return {name: seconds / len(bodies) * 1e6 for name, seconds in spent.items()}  # microseconds per call


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reference", required=True, help="conductor_host of the reference build")
    parser.add_argument("--candidate", required=True, help="conductor_host of the build under test")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=4000, help="test_connection calls per round")
    parser.add_argument("--roads", type=int, default=400, help="testcase roads per round")
    parser.add_argument("--anew", type=int, default=1000, help="calls on new connections per round")
    parser.add_argument("--pin", help="A: the processor of both servers; A,B: those of the reference and the candidate")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions under callgrind (one round each) instead of timing")
    parser.add_argument("--syscalls", action="store_true",
                        help="count system calls under strace (one round each) instead of timing")
    args = parser.parse_args()
    if args.instructions:
        count_instructions(args)
        return
    if args.syscalls:
        count_syscalls(args)
        return

    servers = {"reference": Server(args.reference), "candidate": Server(args.candidate)}
    cpus = [int(c) for c in args.pin.split(",")] if args.pin else None
    if cpus and len(cpus) == 1:
        cpus *= 2
    if cpus and set(os.sched_getaffinity(0)) - set(cpus):
        os.sched_setaffinity(0, set(os.sched_getaffinity(0)) - set(cpus))  # the clients keep off them
    loads = (("test_connection", "us/call"), ("testcase road", "us/road"), ("new connection", "us/conn"))
    results = {name: {load: [] for load, _ in loads} for name in servers}
    try:
        for s in servers.values():
            prepare(s)
            for _ in range(200):  # warm up: connection open, pages touched
                s.call(body("test_connection"))
        connection = [body("test_connection")] * args.calls
        for r in range(args.rounds):
            if cpus:
                for s, cpu in zip(servers.values(), cpus if r % 2 == 0 else reversed(cpus)):
                    s.pin(cpu)
            roads = []
            for i in range(args.roads):
                roads += road_bodies("%d" % (2000 + r * args.roads + i))
            for load, figures in (("test_connection", measure(servers, connection)),
                                  ("testcase road", measure(servers, roads)),
                                  ("new connection", measure(servers, [connection[0]] * args.anew, anew=True))):
                for name, per_call in figures.items():
                    results[name][load].append(per_call * (ROAD_CALLS if load == "testcase road" else 1))
    finally:
        for s in servers.values():
            s.stop()

    print("server CPU, median of %d rounds (%d test_connection calls, %d testcase roads of %d calls each, "
          "%d calls on new connections)" % (args.rounds, args.calls, args.roads, ROAD_CALLS, args.anew))
    print("(ratio: the median of the rounds' candidate/reference ratios; each round runs both servers in turn)")
    print("%-16s %14s %14s %8s" % ("load", "reference", "candidate", "ratio"))
    for load, unit in loads:
        ref = statistics.median(results["reference"][load])
        cand = statistics.median(results["candidate"][load])
        ratio = statistics.median(c / r for c, r in zip(results["candidate"][load], results["reference"][load]))
        print("%-16s %8.1f %s %8.1f %s %8.3f" % (load, ref, unit, cand, unit, ratio))


if __name__ == "__main__":
    main()
