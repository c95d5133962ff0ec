"""The harness behind scripts/instructions: what one request costs the proxy and each peer
in user-space instructions, heap allocations and system calls.

Every target (the upstream alone, the proxy, nginx, haproxy, h2o) runs with one worker
pinned to one CPU in front of the same upstream nginx, configured as scripts/bench
configures it. For each load the target gets a warm-up, then callgrind counts the measured
requests only (instrumentation switched on and off around them with callgrind_control) in
the process that serves them, all its threads. nginx runs without a master process
(`master_process off`: its worker's event loop in the process started), because valgrind
cannot be controlled in a forked child; h2o's server process is the one started (it forks
only its key-isolation helper). A second run of each target without valgrind counts the
same load's system calls with strace. Prints one markdown table on standard output;
progress goes to standard error."""

import argparse
import glob
import os
import platform
import re
import shlex
import signal
import subprocess
import sys
import time
import types
from dataclasses import dataclass

from peers import H2O, HAPROXY, HELLO_BODY, MIB_SIZE, NGINX, PEERS, PROXY, UPSTREAM, Peers
from processes import run_harness

STARTED = time.monotonic()
# Generous: a target under callgrind starts and answers its first requests slowly, and the
# machine may be shared.
START_TIMEOUT = 180.0
LOAD_TIMEOUT = 1800.0


def progress(text):
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", file=sys.stderr, flush=True)


@dataclass
class Load:
    key: str
    title: str
    path: str
    requests: int
    warm_up: int
    connections: int
    streams: int = 0     # 0: HTTP/1.1 over plain TCP; else HTTP/2 over TLS with -m streams
    body_size: int = len(HELLO_BODY)

    def command(self, target, requests):
        if not self.streams:
            return ["h2load", "--h1", "-n", str(requests), "-c", str(self.connections),
                    target.url + self.path]
        return ["h2load", "-n", str(requests), "-c", str(self.connections),
                "-m", str(self.streams), target.tls_url + self.path]

    def check(self, out, requests):
        """None when h2load completed every request with a 2xx answer of the expected body
        size (and, over TLS, negotiated h2); else what went wrong."""
        done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
        codes = re.search(r"status codes: (\d+) 2xx", out)
        data = re.search(r"\((\d+)\) data", out)
        if not done or not codes or not data:
            return f"unreadable h2load output: {out.strip()[-300:]}"
        if int(done.group(1)) != requests or int(codes.group(1)) != requests:
            return (f"{done.group(1)} of {requests} requests succeeded, {codes.group(1)} "
                    f"with a 2xx status")
        if int(data.group(1)) != requests * self.body_size:
            return f"{data.group(1)} bytes of body, expected {requests * self.body_size}"
        if self.streams and "Application protocol: h2" not in out:
            return "h2load did not negotiate h2"
        return None


def make_loads(requests, with_mib):
    loads = [Load("h1", "HTTP/1.1 keep-alive GET", "/v1/hello", requests, 2000, 4),
             Load("h2", "HTTP/2 over TLS", "/v1/hello", requests, 2000, 1, streams=16)]
    if with_mib:
        loads.append(Load("mib", "1 MiB response", "/v1/mib", 200, 20, 1, body_size=MIB_SIZE))
    return loads


# The rows of each load, with the decimals shown.
INSTRUCTIONS, ALLOCATIONS, NEW, MALLOC, SYSCALLS, CONNECTION = (
    "instructions", "allocations", "new", "malloc", "syscalls", "connection")
MEASURES = [(INSTRUCTIONS, "instructions per request", 0),
            (CONNECTION, "instructions of a new connection with one request", 0),
            (ALLOCATIONS, "heap allocations per request", 1),
            (NEW, "… of them `operator new`", 1),
            (SYSCALLS, "system calls per request", 2)]
COMPARED = (INSTRUCTIONS, CONNECTION, ALLOCATIONS, SYSCALLS)  # with the cheapest peer

# Entry points of the heap allocator, as callgrind names them (glibc's and tcmalloc's
# aliases included). A call counts when it comes from outside these, so that operator new
# calling malloc, or calloc calling __libc_calloc, is one allocation.
NEW_NAMES = re.compile(r"(operator new|tc_new)")
MALLOC_NAMES = re.compile(r"(__libc_|tc_)?(malloc|calloc|realloc|reallocarray|memalign|"
                          r"aligned_alloc|posix_memalign|valloc|pvalloc)")


def allocator_kind(name):
    if name is None:
        return None
    if NEW_NAMES.match(name):
        return NEW
    if MALLOC_NAMES.fullmatch(name):
        return MALLOC
    return None


def read_callgrind(path):
    """Total instructions and the calls into the allocator (by kind) in one callgrind
    output file."""
    names = {}

    def name_of(text):
        # "(12) name" defines a compressed name, "(12)" refers to it; "'2" marks a
        # recursion level of the same function.
        text = text.strip()
        compressed = re.match(r"\((\d+)\)\s*(.*)", text)
        if compressed:
            if compressed.group(2):
                names[compressed.group(1)] = compressed.group(2)
            text = names.get(compressed.group(1), "")
        return re.sub(r"'\d+$", "", text)

    caller = callee = None
    totals = summary = None
    calls = {NEW: 0, MALLOC: 0}
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("fn="):
                caller = name_of(line[3:])
            elif line.startswith("cfn="):
                callee = name_of(line[4:])
            elif line.startswith("calls="):
                kind = allocator_kind(callee)
                if kind and not allocator_kind(caller):
                    calls[kind] += int(line[6:].split()[0])
            elif line.startswith("totals:"):
                totals = int(line.split()[1])
            elif line.startswith("summary:"):
                summary = int(line.split()[1])
    total = totals if totals is not None else summary
    if total is None:
        raise RuntimeError(f"{path}: no totals line")
    return total, calls


def read_strace_summary(path):
    """Calls by system call name from the table `strace -c` writes."""
    calls = {}
    row = re.compile(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")
    with open(path) as f:
        for line in f:
            match = row.match(line)
            if match and match.group(2) != "total":
                calls[match.group(2)] = calls.get(match.group(2), 0) + int(match.group(1))
    return calls


class Run:
    """One target started for measuring, its measured process found."""

    def __init__(self, peers, processes, target, prefix):
        self.peers_ = peers
        self.processes_ = processes
        self.target = peers.new_instance(target)
        self.target.command = prefix + self.target.command
        if target.name in (NGINX, UPSTREAM):
            # valgrind cannot be controlled in a forked child, so nginx serves from the one
            # process it starts: the worker's event loop without a master.
            self.target.command += ["-g", "master_process off;"]
        progress(f"{target.name}: starting {self.target.shown_command()}")
        peers.start(self.target, START_TIMEOUT)
        self.check_()
        self.pid = self.target.proc.pid

    def stop(self):
        self.peers_.stop(self.target)

    def run(self, load, requests):
        """Runs the load; raises RuntimeError unless every request got its answer."""
        command = load.command(self.target, requests)
        status, out, err = self.processes_.run(command, LOAD_TIMEOUT)
        problem = load.check(out, requests)
        if status != 0 or problem:
            raise RuntimeError(f"{self.target.name}: {shlex.join(command)} ended with status "
                               f"{status}: {problem or err.strip()[-300:]}")

    def check_(self):
        """The target must relay the upstream's answers byte for byte, over HTTP/1.1 and
        over TLS with h2."""
        expected = {"/v1/hello": HELLO_BODY,
                    "/v1/mib": bytes(range(256)) * (MIB_SIZE // 256)}
        for path, body in expected.items():
            for url, version in ((self.target.url, "1.1"), (self.target.tls_url, "2")):
                got_version, got = fetch(url + path, version == "2")
                if got_version != version or got != body:
                    raise RuntimeError(f"{self.target.name}: GET {url}{path} gave HTTP "
                                       f"{got_version!r} and {len(got)} bytes that differ "
                                       f"from the upstream's {len(body)}")



def fetch(url, h2):
    try:
        done = subprocess.run(["curl", "-sk", "--http2" if h2 else "--http1.1",
                               "--max-time", "120", "-w", "\n%{http_version}", url],
                              capture_output=True, timeout=130)
    except subprocess.TimeoutExpired:
        return None, b""
    body, _, version = done.stdout.rpartition(b"\n")
    return version.decode(errors="replace"), body


class Measurement:
    def __init__(self, args, processes):
        self.args_ = args
        self.processes_ = processes
        self.cpu_ = str(max(os.sched_getaffinity(0)))
        self.taskset_ = ["taskset", "-c", self.cpu_]
        self.figures = {}    # (load key, measure, target name) -> per request
        self.syscalls = {}   # (load key, target name) -> {name: per request}
        self.shown = {}      # what ran, for the commands block
        self.peers = Peers(args.work, args.binary, processes, 1, start=False)
        self.loads = make_loads(args.requests, not args.no_mib)
        progress("starting the upstream (one worker)")
        self.peers.start(self.peers.upstream)

    def callgrind(self):
        for target in self.peers.targets:
            out = os.path.join(self.args_.work, f"{target.file_name}.callgrind")
            valgrind = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                        f"--callgrind-out-file={out}.%p"]
            run = Run(self.peers, self.processes_, target, self.taskset_ + valgrind)
            self.shown[(target.name, "callgrind")] = run.target.shown_command()
            try:
                for load in self.loads:
                    self.callgrind_load_(run, load, f"{out}.{run.pid}")
            finally:
                run.stop()

    def callgrind_load_(self, run, load, out):
        name = run.target.name
        progress(f"{name}: {load.title}: warm-up of {load.warm_up:,}")
        run.run(load, load.warm_up)
        progress(f"{name}: {load.title}: {load.requests:,} requests under callgrind")
        total, calls = self.counted_(run, load, load.requests, out)
        self.figures[(load.key, INSTRUCTIONS, name)] = total / load.requests
        for kind in calls:
            self.figures[(load.key, kind, name)] = calls[kind] / load.requests
        self.figures[(load.key, ALLOCATIONS, name)] = sum(calls.values()) / load.requests
        progress(f"{name}: {load.title}: {total / load.requests:,.0f} instructions, "
                 f"{calls[NEW] / load.requests:.1f} operator new, "
                 f"{calls[MALLOC] / load.requests:.1f} malloc per request")
        if load.streams:
            # What the count above holds of its one connection's set-up: a connection of
            # its own with one request, the handshake included.
            connection, _ = self.counted_(run, load, 1, out)
            self.figures[(load.key, CONNECTION, name)] = connection
            progress(f"{name}: {load.title}: a new connection with one request: "
                     f"{connection:,} instructions")

    def counted_(self, run, load, requests, out):
        """Instructions and allocator calls (by kind) of the target while it serves the
        load's requests."""
        self.control_(["-i", "on"], run.pid)
        run.run(load, requests)
        self.control_(["-i", "off"], run.pid)
        before = set(glob.glob(out + ".*"))
        self.control_(["-d"], run.pid)
        total, calls = 0, {NEW: 0, MALLOC: 0}
        for part in self.wait_for_dump_(out, before):
            instructions, allocations = read_callgrind(part)
            total += instructions
            for kind in calls:
                calls[kind] += allocations[kind]
            os.remove(part)
        return total, calls

    def control_(self, options, pid):
        status, out, err = self.processes_.run(["callgrind_control", *options, str(pid)], 300)
        if status != 0 or "Error" in out + err:
            raise RuntimeError(f"callgrind_control {' '.join(options)} {pid} failed: "
                               f"{(out + err).strip()[-300:]}")

    @staticmethod
    def wait_for_dump_(out, before, timeout=120.0):
        """The part files the last dump wrote, once complete (their totals line is last)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            parts = sorted(set(glob.glob(out + ".*")) - before)
            if parts and all(complete(p) for p in parts):
                return parts
            time.sleep(0.2)
        raise RuntimeError(f"no complete callgrind dump {out}.* after {timeout:.0f} s")

    def strace(self):
        for target in self.peers.targets:
            run = Run(self.peers, self.processes_, target, self.taskset_)
            self.shown[(target.name, "strace")] = run.target.shown_command()
            try:
                for load in self.loads:
                    self.strace_load_(run, load)
            finally:
                run.stop()

    def strace_load_(self, run, load):
        name = run.target.name
        progress(f"{name}: {load.title}: warm-up of {load.warm_up:,}, then "
                 f"{load.requests:,} requests under strace")
        run.run(load, load.warm_up)
        out = os.path.join(self.args_.work, f"{run.target.file_name}.{load.key}.strace")
        tracer = self.processes_.spawn(["strace", "-f", "-c", "-o", out, "-p", str(run.pid)],
                                       out + ".stdout")
        try:
            wait_traced(run.pid)
            run.run(load, load.requests)
        finally:
            os.kill(tracer.pid, signal.SIGINT)
            self.processes_.reap(tracer, time.monotonic() + 60)
        calls = read_strace_summary(out)
        if not calls:
            raise RuntimeError(f"{name}: strace wrote no summary to {out}")
        self.syscalls[(load.key, name)] = {k: v / load.requests for k, v in calls.items()}
        self.figures[(load.key, SYSCALLS, name)] = sum(calls.values()) / load.requests


def complete(path):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 200))
            return b"\ntotals:" in f.read()
    except OSError:
        return False


def wait_traced(pid, timeout=30.0):
    """Until strace has attached to every thread of pid."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tracers = []
        for task in glob.glob(f"/proc/{pid}/task/*/status"):
            try:
                with open(task) as f:
                    tracers += [line.split()[1] for line in f if line.startswith("TracerPid:")]
            except OSError:
                pass
        if tracers and all(t != "0" for t in tracers):
            time.sleep(0.2)
            return
        time.sleep(0.05)
    raise RuntimeError(f"strace did not attach to every thread of {pid} in {timeout:.0f} s")


def cheapest_peer(figures, load, measure):
    values = {p: figures.get((load.key, measure, p)) for p in PEERS}
    values = {p: v for p, v in values.items() if v is not None}
    if not values:
        return None
    return min(values, key=values.get)


def versus_cheapest(figures, load, measure):
    """"1.45x (h2o)": the proxy's figure divided by the cheapest peer's; empty where either
    is missing or the peer's is 0."""
    best = cheapest_peer(figures, load, measure)
    mine = figures.get((load.key, measure, PROXY))
    if measure not in COMPARED or best is None or mine is None:
        return ""
    theirs = figures[(load.key, measure, best)]
    return f"{mine / theirs:.2f}x ({best})" if theirs else ""


def table(measurement, targets):
    lines = ["| Load | Figure | " + " | ".join(targets) + " | vs cheapest peer |",
             "|---|---|" + "---:|" * len(targets) + "---|"]
    figures = measurement.figures
    for load in measurement.loads:
        title = load.title
        for measure, label, digits in MEASURES:
            values = [figures.get((load.key, measure, t)) for t in targets]
            if all(v is None for v in values):
                continue
            cells = ["–" if v is None else f"{v:,.{digits}f}" for v in values]
            lines.append(f"| {title} | {label} | " + " | ".join(cells)
                         + f" | {versus_cheapest(figures, load, measure)} |")
            title = ""
    return "\n".join(lines)


def syscall_details(measurement, targets):
    lines = []
    for load in measurement.loads:
        for target in targets:
            calls = measurement.syscalls.get((load.key, target))
            if not calls:
                continue
            shown = sorted(calls.items(), key=lambda item: -item[1])
            parts = [f"{n:.2f} `{name}`" for name, n in shown if n >= 0.005]
            lines.append(f"- {load.title}, {target}: " + ", ".join(parts))
    return lines


def git_state(root):
    def git(*argv):
        done = subprocess.run(["git", "-C", root, *argv], capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else None

    commit = git("rev-parse", "--short", "HEAD")
    if commit is None:
        return "unknown commit (not a git checkout)"
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return f"commit {commit}" + (" with uncommitted changes" if dirty else "")


def tool_versions():
    versions = []
    for argv in (["nginx", "-v"], ["haproxy", "-v"], ["h2o", "--version"],
                 ["h2load", "--version"], ["valgrind", "--version"], ["strace", "-V"]):
        done = subprocess.run(argv, capture_output=True, text=True)
        lines = (done.stdout + done.stderr).strip().splitlines()
        versions.append(" ".join(lines[0].split()[:4]) if lines else argv[0])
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


def report(args, measurement, load_average):
    targets = [t.name for t in measurement.peers.targets]
    cpu = measurement.cpu_
    print("## Instructions per request\n")
    syscalls = ("`strace -f -c` on the same process during the same load after the same "
                "warm-up, in a second run without valgrind")
    if args.no_syscalls:
        syscalls = "not measured (--no-syscalls)"
    print(" ".join([
        f"{git_state(args.root)}, binary {args.binary};",
        f"{time.strftime('%Y-%m-%d %H:%M %Z')}; {len(os.sched_getaffinity(0))} CPUs",
        f"({cpu_model()}), {platform.system()} {platform.release()}, load average",
        f"{load_average:.2f} at the start.",
        f"Each target runs one worker pinned to CPU {cpu} in front of one nginx upstream",
        "(one worker, not pinned) answering \"hello\\n\" at /v1/hello and 1 MiB at",
        "/v1/mib; \"upstream alone\" is a second copy of that upstream, measured directly.",
        "Instructions: user-space instructions (callgrind) of the process that serves the",
        "requests, all its threads (nginx with `master_process off`, its worker's event loop",
        "in the one process, as valgrind cannot be controlled in a forked worker; h2o's",
        "server process, not its key-isolation helper), during the measured requests only:",
        "a warm-up first, then instrumentation on, the load, instrumentation off and a dump.",
        "The load opens its own connections, so each TLS handshake (one per connection) is",
        f"inside the HTTP/2 count, 1 per {args.requests:,} requests; the row below it",
        "gives what a new connection with one request costs (`h2load -n 1 -c 1 -m 16`);",
        "divided by the requests, it is about the share the handshake has in the count.",
        "Heap allocations: calls into the allocator from outside it (`operator new`,",
        "`malloc`, `calloc`, `realloc` and their aligned forms; callgrind's call counts).",
        "The 1 MiB figures depend on how the target's reads of the body interleave with the",
        "client's, so they vary more from run to run than the others (h2o's by up to a",
        "quarter).",
        f"System calls: {syscalls}.",
        f"\"vs cheapest peer\": {PROXY}'s figure divided by the lowest of",
        f"{', '.join(PEERS)}.\n"]))
    print(table(measurement, targets))
    details = syscall_details(measurement, targets)
    if details:
        print("\nSystem calls per request, by call:\n")
        print("\n".join(details))
    print("\nTools: " + "; ".join(tool_versions()))
    print("\nCommands:\n")
    print("```")
    print(f"# the upstream\n{measurement.peers.upstream.shown_command()}")
    for target in targets:
        for kind in ("callgrind", "strace"):
            if (target, kind) in measurement.shown:
                print(f"# {target}, for {kind}\n{measurement.shown[(target, kind)]}")
    print("# each load, against each target (its ports): a warm-up, the measured requests")
    ports = types.SimpleNamespace(url="http://127.0.0.1:PORT",
                                  tls_url="https://127.0.0.1:TLS_PORT")
    for load in measurement.loads:
        print(" ".join(load.command(ports, load.warm_up)))
        print(" ".join(load.command(ports, load.requests)))
        if load.streams:
            print(" ".join(load.command(ports, 1)) + "   # a new connection with one request")
    print("# around the measured requests under valgrind (PID: the serving process)")
    print("callgrind_control -i on PID; <load>; callgrind_control -i off PID; "
          "callgrind_control -d PID")
    if not args.no_syscalls:
        print("# around the measured requests without valgrind")
        print("strace -f -c -o FILE -p PID; <load>; kill -INT <strace>")
    print("```")


def run(args, processes):
    load_average = os.getloadavg()[0]
    measurement = Measurement(args, processes)
    measurement.callgrind()
    if not args.no_syscalls:
        measurement.strace()
    report(args, measurement, load_average)
    progress("done")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True, help="the proxy binary (Release build)")
    parser.add_argument("--work", required=True, help="an empty directory for all temp files")
    parser.add_argument("--root", required=True, help="the source tree, for its commit")
    parser.add_argument("--requests", type=int, default=5000,
                        help="measured requests of each small-answer load")
    parser.add_argument("--no-mib", action="store_true", help="leave out the 1 MiB load")
    parser.add_argument("--no-syscalls", action="store_true",
                        help="leave out the strace run")
    args = parser.parse_args()

    return run_harness("instructions", args.work, lambda processes: run(args, processes), progress)


if __name__ == "__main__":
    sys.exit(main())
