"""The benchmark harness behind scripts/bench: starts the upstream and the targets on
127.0.0.1, checks that each relays the upstream's answer, runs every load against every
target in turn for each repetition, and prints the result table, the notes and the exact
commands on standard output. Progress goes to standard error."""

import argparse
import os
import platform
import resource
import subprocess
import sys
import time

from loads import (HIGHER, LOWER, H2Load, MemoryLoad, Metric, Outcome, StreamLoad, WrkLoad,
                   cpu_metric)
from peers import OBSERVED, PEERS, PROXY, PROXY_BASELINE, Peers
from processes import run_harness
from report import Results

STARTED = time.monotonic()


def progress(text):
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", file=sys.stderr, flush=True)


def make_loads(quick, work, connection_counts, peers):
    duration = 3 if quick else 10
    return [
        WrkLoad("c64", "HTTP/1.1, 64 connections (wrk)", 64, duration,
                [Metric("rps", "req/s", 0, main=True, better=HIGHER), cpu_metric(),
                 Metric("p50", "p50 latency, ms", 2, better=LOWER),
                 Metric("p99", "p99 latency, ms", 2, better=LOWER)]),
        WrkLoad("c1000", "HTTP/1.1, 1,000 connections (wrk)", 1000, duration,
                [Metric("rps", "req/s", 0, main=True, better=HIGHER), cpu_metric(),
                 Metric("p99", "p99 latency, ms", 2, better=LOWER),
                 Metric("errors", "errors (socket + non-2xx)")]),
        H2Load(duration),
        StreamLoad("fast", "256 MiB body, fast reader (curl)", None, 60, work),
        StreamLoad("slow", "256 MiB body, reader limited to 64 MiB/s (curl)", "64M", 30, work),
        MemoryLoad(connection_counts, peers),
    ]


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def tool_versions():
    versions = []
    for argv in (["nginx", "-v"], ["haproxy", "-v"], ["h2o", "--version"], ["wrk", "-v"],
                 ["h2load", "--version"], ["curl", "--version"]):
        done = subprocess.run(argv, capture_output=True, text=True)
        lines = (done.stdout + done.stderr).strip().splitlines()
        versions.append(" ".join(lines[0].split()[:3]) if lines else argv[0])
    return versions


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def run(args, processes):
    load_average = os.getloadavg()[0]  # what else keeps the machine busy
    workers = len(os.sched_getaffinity(0))
    limit = raise_descriptor_limit()
    repetitions = 1 if args.quick else 3
    connection_counts = [1000] if args.quick else [1000, 10000]
    if limit < 10_500 and not args.quick:
        connection_counts = [1000]
        progress(f"open-file limit {limit}: memory measured at 1,000 connections only")
    progress(f"starting the upstream and {4 + 2 * args.observed + bool(args.baseline)} "
             f"proxies ({workers} workers each)")
    peers = Peers(args.work, args.binary, processes, workers, args.observed, args.baseline)
    loads = make_loads(args.quick, args.work, connection_counts, peers)
    failures = peers.check()
    if failures:
        print("bench: FAILED: not every target relays GET /v1/hello:", file=sys.stderr)
        for failure in failures:
            print("  " + failure, file=sys.stderr)
        return 1
    names = [t.name for t in peers.targets]
    results = Results(loads, names, [PROXY] if args.observed or args.baseline else [])

    dead = set()
    for repetition in range(1, repetitions + 1):
        for load in loads:
            for target in peers.targets:
                if target.name in dead:
                    results.add(load, target.name, Outcome(), repetition)
                    continue
                progress(f"repetition {repetition}/{repetitions}: {load.title}: {target.name}")
                outcome = load.run(target, processes)
                if target.proc.poll() is not None:
                    dead.add(target.name)
                    outcome.values = {}
                    outcome.notes.append(f"the target exited with status "
                                         f"{target.proc.returncode}; no further figures")
                results.add(load, target.name, outcome, repetition)
                time.sleep(0.5)  # the previous run's connections close before the next

    mode = "quick: 1 repetition, 3 s loads" if args.quick else "3 repetitions, 10 s loads"
    print(f"## Benchmark result ({mode})\n")
    print(f"{time.strftime('%Y-%m-%d %H:%M %Z')}; {workers} CPUs ({cpu_model()}), "
          f"{platform.system()} {platform.release()}, load average {load_average:.2f} at "
          f"the start; client, targets and upstream share the CPUs. Cells: median "
          f"(min–max) over the repetitions; ratios are taken per repetition, then "
          f"summarised the same way. CPU µs per request: user plus system time of the "
          f"target's processes over the load, divided by the requests completed. \"vs best "
          f"peer\": {PROXY}'s figure divided by that of the best of {', '.join(PEERS)} (by "
          f"median; highest req/s and MB/s, lowest CPU, latency and memory). Lower is "
          f"better for CPU, latency, errors and memory."
          + (f" {' and '.join(OBSERVED)}: the same binary with METRICS_ADDR set (nothing "
             f"scrapes it during the loads) and with ACCESS_LOG naming a file; their ratio "
             f"to {PROXY} is the cost of each." if args.observed else "")
          + (f" {PROXY_BASELINE}: {args.baseline}, run the same way; its ratio to {PROXY} "
             f"compares the two builds." if args.baseline else "") + "\n")
    print(results.table())
    notes = results.notes()
    if notes:
        print("\nNotes:\n")
        for note in notes:
            print(f"- {note}")
    print("\nTools: " + "; ".join(tool_versions()))
    print("\nCommands:\n")
    print("```")
    for target in peers.targets:
        print(f"# {target.name}")
        print(target.shown_command())
    for target in peers.targets:
        print(f"# loads against {target.name}")
        for load in loads:
            print(load.shown_command(target))
    print("```")
    progress("done")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True, help="the proxy binary (Release build)")
    parser.add_argument("--work", required=True, help="an empty directory for all temp files")
    parser.add_argument("--quick", action="store_true",
                        help="1 repetition, 3 s loads, 1,000 connections for memory")
    parser.add_argument("--observed", action="store_true",
                        help="also the proxy with metrics on and with the access log on")
    parser.add_argument("--baseline", metavar="BINARY",
                        help="also another build of the proxy, for a before and after")
    args = parser.parse_args()

    return run_harness("bench", args.work, lambda processes: run(args, processes), progress)


if __name__ == "__main__":
    sys.exit(main())
