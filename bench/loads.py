"""The loads: each runs once against one target and returns its figures by metric key
(None where the run gave no figure), plus notes on anything that went wrong."""

import os
import re
import shlex
import time
from dataclasses import dataclass, field

from cpu import CpuUse
from keepalive import IN_FLIGHT, KeepAliveConnections
from peers import BIG_SIZE, HELLO_BODY, get_plain
from rss import process_tree, rss_bytes

MIB = 1024 * 1024
HIGHER, LOWER = "higher", "lower"  # which figures are better


@dataclass
class Metric:
    key: str
    label: str
    digits: int = 0       # decimals shown
    main: bool = False    # gets ratio rows (to nginx, to the upstream alone)
    better: str = None    # HIGHER or LOWER: the proxy is compared with the best peer


def cpu_metric():
    return Metric("cpu", "CPU µs per request", 1, main=True, better=LOWER)


@dataclass
class Outcome:
    values: dict = field(default_factory=dict)
    notes: list = field(default_factory=list)


def to_ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def parse_wrk(out):
    """Requests per second, completed requests, latency percentiles in ms and the error
    count from `wrk --latency` output; KeyError or AttributeError when the output lacks
    them."""
    figures = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
               "requests": int(re.search(r"(\d+) requests in ", out).group(1))}
    for pct in ("50", "99"):
        figures["p" + pct] = to_ms(re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M).group(1))
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                              r"timeout (\d+)", out)
    if socket_errors:
        errors += sum(int(n) for n in socket_errors.groups())
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non_2xx:
        errors += int(non_2xx.group(1))
    figures["errors"] = errors
    return figures


def parse_h2load(out):
    rps = float(re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out).group(1))
    counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                       r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    failed = int(counts.group(5)) + int(counts.group(6)) + int(counts.group(7))
    return {"rps": rps, "requests": int(counts.group(3)), "failed": failed}


def cpu_per_request(cpu, requests):
    """Microseconds of the target's CPU time per completed request; None without any."""
    return cpu.seconds() * 1e6 / requests if requests else None


class WrkLoad:
    def __init__(self, key, title, connections, duration, metrics):
        self.key = key
        self.title = title
        self.connections_ = connections
        self.duration_ = duration
        self.metrics = metrics

    def command(self, target):
        return ["wrk", "-t1", f"-c{self.connections_}", f"-d{self.duration_}s", "--latency",
                f"{target.url}/v1/hello"]

    def shown_command(self, target):
        return shlex.join(self.command(target))

    def run(self, target, processes):
        outcome = Outcome()
        cpu = CpuUse(target.proc.pid)
        status, out, err = processes.run(self.command(target), timeout=self.duration_ + 30)
        if status != 0:
            outcome.notes.append(f"wrk ended with status {status}: {err.strip()[:200]}")
            return outcome
        try:
            figures = parse_wrk(out)
        except (AttributeError, KeyError):
            outcome.notes.append(f"unreadable wrk output: {out.strip()[:300]}")
            return outcome
        figures["cpu"] = cpu_per_request(cpu, figures["requests"])
        outcome.values = {m.key: figures[m.key] for m in self.metrics}
        return outcome


class H2Load:
    def __init__(self, duration):
        self.key = "h2"
        self.title = "HTTP/2 over TLS, 16 connections x 16 streams (h2load)"
        self.duration_ = duration
        self.metrics = [Metric("rps", "req/s", 0, main=True, better=HIGHER), cpu_metric(),
                        Metric("failed", "failed requests")]

    def command(self, target):
        return ["h2load", "-c16", "-m16", "-D", str(self.duration_), f"{target.tls_url}/v1/hello"]

    def shown_command(self, target):
        return shlex.join(self.command(target))

    def run(self, target, processes):
        outcome = Outcome()
        cpu = CpuUse(target.proc.pid)
        status, out, err = processes.run(self.command(target), timeout=self.duration_ + 30)
        try:
            figures = parse_h2load(out)
        except AttributeError:
            outcome.notes.append(f"h2load ended with status {status}: "
                                 f"{(out + err).strip()[-300:]}")
            return outcome
        if "Application protocol: h2" not in out:
            outcome.notes.append("h2load did not negotiate h2")
        if figures["failed"]:
            outcome.notes.append(f"{figures['failed']} requests failed, errored or timed out")
        figures["cpu"] = cpu_per_request(cpu, figures["requests"])
        outcome.values = figures
        return outcome


class StreamLoad:
    """One 256 MiB body through the target while its tree's RSS is sampled every 20 ms."""

    def __init__(self, key, title, limit_rate, max_time, work):
        self.key = key
        self.title = title
        self.limit_rate_ = limit_rate
        self.max_time_ = max_time
        self.work_ = work
        self.metrics = [Metric("mbps", "MB/s", 0, main=limit_rate is None, better=HIGHER),
                        Metric("growth", "peak RSS growth, KiB", better=LOWER)]

    def command(self, target):
        limit = ["--limit-rate", self.limit_rate_] if self.limit_rate_ else []
        return ["curl", "-s", "-o", "/dev/null", *limit, "--max-time", str(self.max_time_),
                "-w", "%{speed_download} %{size_download} %{http_code}", f"{target.url}/v1/big"]

    def shown_command(self, target):
        return shlex.join(self.command(target))

    def run(self, target, processes):
        outcome = Outcome()
        pids = process_tree(target.proc.pid)
        before = rss_bytes(pids)
        peak = before
        out_path = os.path.join(self.work_, "curl.out")
        curl = processes.spawn(self.command(target), out_path)
        deadline = time.monotonic() + self.max_time_ + 5
        while curl.poll() is None and time.monotonic() < deadline:
            peak = max(peak, rss_bytes(pids))
            time.sleep(0.02)
        status = processes.reap(curl, deadline)
        with open(out_path) as f:
            written = f.read().split()
        if status != 0 or len(written) != 3:
            outcome.notes.append(f"curl ended with status {status}")
            return outcome
        speed, size, code = float(written[0]), int(float(written[1])), written[2]
        if code != "200" or size != BIG_SIZE:
            outcome.notes.append(f"got status {code} and {size} bytes instead of 200 and "
                                 f"{BIG_SIZE}")
            return outcome
        outcome.values = {"mbps": speed / 1e6, "growth": (peak - before) / 1024}
        return outcome


class MemoryLoad:
    """Idle RSS of a fresh copy of the target after one request, then its RSS with N
    keep-alive connections open, each after one request; a new copy for each N."""

    def __init__(self, counts, peers):
        self.key = "memory"
        self.title = "Memory, keep-alive connections each after one GET /v1/hello"
        self.counts_ = counts
        self.peers_ = peers
        self.metrics = [Metric("idle", "idle RSS, MiB", 1, main=True, better=LOWER)]
        for n in counts:
            self.metrics += [Metric(f"rss{n}", f"RSS with {n:,} connections, MiB", 1,
                                    better=LOWER),
                             Metric(f"per{n}", f"KiB per connection ({n:,})", 1, main=True,
                                    better=LOWER)]

    def shown_command(self, target):
        return (f"# bench/keepalive.py: {', '.join(f'{n:,}' for n in self.counts_)} "
                f"connections to a fresh copy of {target.name} (new ports), {IN_FLIGHT} "
                f"opening at a time; RSS from /proc/<pid>/statm of the copy's process tree")

    def run(self, target, processes):
        outcome = Outcome()
        for n in self.counts_:
            copy = self.peers_.fresh_copy(target)
            try:
                self.measure_(copy, n, outcome)
            finally:
                self.peers_.stop(copy)
        return outcome

    def measure_(self, target, n, outcome):
        status, body = get_plain(target.port, "/v1/hello")
        if status != 200 or body != HELLO_BODY:
            outcome.notes.append(f"a fresh copy answered {status} {body!r}")
            return
        time.sleep(0.5)
        pids = process_tree(target.proc.pid)
        idle = rss_bytes(pids)
        outcome.values.setdefault("idle", idle / MIB)
        with KeepAliveConnections(target.port, n, timeout=30) as conns:
            # The proxy closes idle connections after 5 s: measure within the next second.
            peak = idle
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                peak = max(peak, rss_bytes(pids))
                time.sleep(0.05)
            alive = conns.still_open()
            if conns.failures:
                outcome.notes.append(f"{conns.failures} of {n:,} connections failed "
                                     f"(first: {conns.first_failure})")
            if alive < conns.opened():
                outcome.notes.append(f"{conns.opened() - alive} of {n:,} connections were "
                                     f"closed by the target before the measurement")
        if alive:
            outcome.values[f"rss{n}"] = peak / MIB
            outcome.values[f"per{n}"] = (peak - idle) / alive / 1024
