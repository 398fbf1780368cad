#!/usr/bin/env python3
"""What a hostile caller on this machine can do to one report server build.

Starts the given conductor_host afresh for each probe and prints one line per
finding:

  a  a call from another local user (nobody): answered, or refused with 403
  b  CONNECTIONS connections (10,000 by default) that each send one header
     byte every 2 s: when a normal client is first served (tried once a
     second), and the server's largest resident memory meanwhile
  c  BODIES bodies (8 by default) that each send 4.2 MB at once, enough to
     hold the body budget between them, then trickle 3 bytes every 2 s: how
     long a 4 MB call, tried every 2 s, gets 503
  d  a body trickled at 1 byte/s: when the server closes it

Each probe gives up after its own window (see --window); a line saying
"not within" means the window ran out. Needs root for (a), and for (b) a hard
open-files limit above CONNECTIONS (the soft limit is raised to it here; the
machine allows 20,000).

  bench/exposure_probe.py build/bin/conductor_host [--probes abcd]
  bench/exposure_probe.py /work/landed-bin/conductor_host --probes bd --window 60

Not run by CI: it takes minutes and most of the machine's descriptors.
"""
import argparse
import http.client
import os
import resource
import socket
import subprocess
import sys
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "conductor"))
import hostproc  # noqa: E402
from hostproc import FOREIGN_CALL, ConductorHost, Trickle, foreign_runner  # noqa: E402

BODY_LIMIT = 8_000_000


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except FileNotFoundError:
        pass
    return 0.0


def call_status(port, body_bytes, timeout=30):
    """The HTTP status of one get_stack_size call whose body is about `body_bytes` long (or the error)."""
    call = xmlrpc.client.dumps(({"pad": "x" * body_bytes},), "get_stack_size").encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/RPC2", body=call, headers={"Content-Type": "text/xml"})
        resp = conn.getresponse()
        resp.read()
        return resp.status
    except OSError as e:
        return type(e).__name__
    finally:
        conn.close()


def probe_foreign(server, window):
    runner, why = foreign_runner()
    if runner is None:
        return "skipped: " + why
    cmd, uid = runner
    out = subprocess.run(cmd + ["-c", FOREIGN_CALL, server.url], cwd="/", capture_output=True, text=True,
                         timeout=window)
    said = out.stdout.strip() or out.stderr.strip().splitlines()[-1]
    return "a call from user %d: %s" % (uid, said)


def probe_header_trickle(server, window, connections):
    began = time.monotonic()
    opened = Trickle(server.port, b"P", count=connections)
    opened_in = time.monotonic() - began
    held = threading.Thread(target=opened.run, args=(window,), daemon=True)
    held.start()
    rss, served_at, tries = 0.0, None, 0
    while time.monotonic() - began < window and served_at is None:
        rss = max(rss, rss_mb(server.server_pid))
        tries += 1
        try:
            with xmlrpc.client.ServerProxy(server.url) as p:
                p.get_stack_size({})
            served_at = time.monotonic() - began
        except (OSError, xmlrpc.client.ProtocolError):
            time.sleep(1)
    while held.is_alive() and time.monotonic() - began < window:
        rss = max(rss, rss_mb(server.server_pid))
        time.sleep(1)
    held.join()
    closed = [o for o in opened.outcome if o is not None]
    answered_408 = sum(1 for read, _ in closed if read.startswith(b"HTTP/1.1 408"))
    times = sorted(seconds for _, seconds in closed)
    served = "first served %.1f s after the first trickler (try %d)" % (served_at, tries) if served_at is not None \
        else "not served within %d s (%d tries)" % (window, tries)
    closing = "closed by the server: %d of %d (%d with 408), between %.1f and %.1f s" % (
        len(closed), connections, answered_408, times[0], times[-1]) if times else "none closed by the server"
    return "%d connections opened in %.1f s; normal client %s; largest server RSS %.0f MB; %s" % (
        connections, opened_in, served, rss, closing)


def probe_budget(server, window, bodies):
    head = 4_200_000  # past half the body limit: each body then holds the whole limit of the budget
    socks = []
    for _ in range(bodies):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY_LIMIT + b"x" * head)
        socks.append(s)
    began = time.monotonic()
    stop = threading.Event()

    def trickle():
        while not stop.wait(2):
            for s in socks:
                try:
                    s.send(b"xxx")
                except OSError:
                    pass

    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(1)
    refused_from, refused_until, statuses = None, None, []
    while time.monotonic() - began < window:
        status = call_status(server.port, 4_000_000)
        now = time.monotonic() - began
        statuses.append(status)
        if status == 503:
            refused_from = now if refused_from is None else refused_from
            refused_until = now
        elif refused_from is not None:
            break
        time.sleep(2)
    stop.set()
    for s in socks:
        s.close()
    if refused_from is None:
        return "%d trickled bodies: a 4 MB call was never refused (%s)" % (bodies, statuses[:3])
    last = statuses[-1]
    ended = "then %s at %.0f s" % (last, refused_until + 2) if last != 503 else "still 503 when the %d s window ended" % window
    return "%d trickled bodies: a 4 MB call got 503 from %.0f s to %.0f s, %s" % (
        bodies, refused_from, refused_until, ended)


def probe_slow_body(server, window):
    first = b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
    outcome = Trickle(server.port, first, step=1.0).run(window)[0]
    if outcome is None:
        return "a body trickled at 1 byte/s: not closed within %d s" % window
    read, seconds = outcome
    answer = read.split(b"\r\n", 1)[0].decode(errors="replace") or "no answer"
    return "a body trickled at 1 byte/s: closed after %.1f s (%s)" % (seconds, answer)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("conductor_host", help="path of the conductor_host program to probe")
    parser.add_argument("--probes", default="abcd", help="which probes to run (default: abcd)")
    parser.add_argument("--window", type=int, default=60, help="seconds each probe waits at most (default 60)")
    parser.add_argument("--connections", type=int, default=10_000, help="trickling connections of probe b")
    parser.add_argument("--bodies", type=int, default=8, help="trickled bodies of probe c")
    args = parser.parse_args()
    if os.path.basename(args.conductor_host) != "conductor_host":
        parser.error("give the path of a program named conductor_host")
    hostproc.BIN_DIR = os.path.dirname(os.path.abspath(args.conductor_host))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    probes = {
        "a": lambda s: probe_foreign(s, args.window),
        "b": lambda s: probe_header_trickle(s, args.window, args.connections),
        "c": lambda s: probe_budget(s, args.window, args.bodies),
        "d": lambda s: probe_slow_body(s, args.window),
    }
    print("probing %s" % args.conductor_host, flush=True)
    for name in args.probes:
        server = ConductorHost()
        try:
            print("(%s) %s" % (name, probes[name](server)), flush=True)
        finally:
            server.stop()
            server.cleanup()


if __name__ == "__main__":
    main()
