"""A rolling restart behind a layer-4 balancer: two replicas of the proxy behind haproxy in
TCP mode (plain HTTP and TLS passed through, health checks, redispatch on a refused
connection), a steady load over keep-alive HTTP/1.1 and over HTTP/2 with TLS, and each
replica in turn stopped with SIGTERM and started again on its ports. No request may fail,
each replica must leave while the load goes on, and each must serve again after its restart.

The load comes from curl: clients that hold one connection for the whole run (they move to
the other replica only when the stopping one tells them to), and clients that open a fresh
connection every few requests, which haproxy spreads over both replicas. curl prints one
line per finished request; the test counts them."""

import contextlib
import csv
import io
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import HeldPort, Proxy, make_certificate
from upstream import FakeUpstream

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
STOP_WITHIN = 10  # seconds a draining replica may take to exit under this load
RATE = "200/s"  # requests a second from each client
FRESH_EVERY = 20  # requests a fresh-connection client sends on one connection
# curl's line per finished request: status, HTTP version, connections it opened for it.
WRITE_OUT = "%{stderr}%{http_code} %{http_version} %{num_connects} %{errormsg}\\n"

HAPROXY_CONFIG = """\
global
    maxconn 1000
    stats socket {admin} mode 600 level admin

defaults
    mode tcp
    timeout connect 2s
    timeout client 75s
    timeout server 75s
    # A replica that refuses the connection (stopped, or not yet up) costs no request:
    # haproxy tries again, on another replica each time.
    retries 3
    option redispatch 1

frontend http
    bind 127.0.0.1:{http_port}
    default_backend http_replicas

frontend https
    bind 127.0.0.1:{https_port}
    default_backend https_replicas

backend http_replicas
    balance roundrobin
    default-server check inter 100ms fall 1 rise 2
    server replica1 127.0.0.1:{replica1_http}
    server replica2 127.0.0.1:{replica2_http}

backend https_replicas
    balance roundrobin
    default-server check inter 100ms fall 1 rise 2
    server replica1 127.0.0.1:{replica1_https}
    server replica2 127.0.0.1:{replica2_https}
"""


class Haproxy:
    """haproxy in the foreground with the configuration above; its admin socket tells
    which replicas it sees up. Use as a context manager."""

    def __init__(self, directory, **ports):
        self.admin = os.path.join(directory, "admin.sock")
        config = os.path.join(directory, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(HAPROXY_CONFIG.format(admin=self.admin, **ports))
        self.process = subprocess.Popen([HAPROXY, "-db", "-f", config],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stderr.close()

    def servers_up(self):
        """The (backend, server) pairs haproxy sees up."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(5)
                s.connect(self.admin)
                s.sendall(b"show stat\n")
                text = b"".join(iter(lambda: s.recv(65536), b"")).decode()
        except (FileNotFoundError, ConnectionRefusedError):
            return set()  # not listening yet
        rows = csv.DictReader(io.StringIO(text.lstrip("# ")))
        return {(row["pxname"], row["svname"]) for row in rows if row["status"] == "UP"}

    def wait_until_up(self, replicas, timeout=10):
        wanted = {(backend, replica) for replica in replicas
                  for backend in ("http_replicas", "https_replicas")}
        deadline = time.monotonic() + timeout
        while not wanted <= self.servers_up():
            if self.process.poll() is not None:
                raise AssertionError("haproxy ended: " + self.process.stderr.read().decode())
            if time.monotonic() > deadline:
                raise AssertionError(f"haproxy does not see {sorted(wanted)} up")
            time.sleep(0.05)


class Load:
    """curl processes that send GET requests until stopped, and the lines they print."""

    def __init__(self):
        self.lines = {}  # client name -> finished requests, one line each
        self._stopping = threading.Event()
        self._threads = []
        self._processes = []
        self._lock = threading.Lock()

    def steady(self, name, url, *options):
        """One curl on one connection (as long as the replica keeps it) until stopped."""
        self._start(name, lambda: self._run(name, url + "[1-1000000]", options))

    def fresh(self, name, url, *options):
        """curl after curl, each with a connection of its own for a few requests."""
        def loop():
            while not self._stopping.is_set():
                self._run(name, url + f"[1-{FRESH_EVERY}]", options)
        self._start(name, loop)

    def _start(self, name, target):
        self.lines[name] = []
        thread = threading.Thread(target=target, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _run(self, name, url, options):
        with self._lock:
            if self._stopping.is_set():
                return
            process = subprocess.Popen(
                ["curl", "-sk", "--rate", RATE, "--max-time", "10", *options,
                 "-o", "/dev/null", "-w", WRITE_OUT, url],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self._processes.append(process)
        for raw in process.stderr:
            if raw.endswith(b"\n"):  # a line cut short when curl is stopped is no request
                self.lines[name].append(raw.decode().rstrip("\n"))
        process.wait()

    def stop(self):
        with self._lock:
            self._stopping.set()
        for process in self._processes:
            if process.poll() is None:
                process.terminate()
        for thread in self._threads:
            thread.join(timeout=15)
        for process in self._processes:
            process.stderr.close()


class RollingRestartTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="stavora_rolling_")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        make_certificate(self.directory, cert="server.crt", key="server.key")

    def replica(self, ports, upstream):
        http_port, https_port = ports
        return Proxy(expect_listeners=2, PORT=str(http_port.port), TLS_PORT=str(https_port.port),
                     TLS_CRT=os.path.join(self.directory, "server.crt"),
                     TLS_KEY=os.path.join(self.directory, "server.key"), REST_URL=upstream.url)

    def wait_until_served(self, upstream, more_than, what, timeout=10):
        deadline = time.monotonic() + timeout
        while len(upstream.requests) <= more_than:
            if time.monotonic() > deadline:
                self.fail(f"{what} serves no request through haproxy")
            time.sleep(0.05)

    def test_rolling_restart_loses_no_request(self):
        with contextlib.ExitStack() as stack:
            held = [(stack.enter_context(HeldPort()), stack.enter_context(HeldPort()))
                    for _ in range(2)]
            front_http = stack.enter_context(HeldPort("127.0.0.1"))
            front_https = stack.enter_context(HeldPort("127.0.0.1"))
            upstreams = [stack.enter_context(FakeUpstream()) for _ in range(2)]
            replicas = [stack.enter_context(self.replica(held[i], upstreams[i]))
                        for i in range(2)]
            haproxy = stack.enter_context(Haproxy(
                self.directory, http_port=front_http.port, https_port=front_https.port,
                replica1_http=held[0][0].port, replica1_https=held[0][1].port,
                replica2_http=held[1][0].port, replica2_https=held[1][1].port))
            haproxy.wait_until_up(["replica1", "replica2"])

            load = Load()
            stack.callback(load.stop)
            http_url = f"http://127.0.0.1:{front_http.port}/v1/load/"
            https_url = f"https://127.0.0.1:{front_https.port}/v1/load/"
            for kind in ("steady", "fresh"):
                start = getattr(load, kind)
                start(f"HTTP/1.1 {kind}", http_url, "--http1.1")
                start(f"HTTP/2 {kind}", https_url, "--http2")
            for i in range(2):
                self.wait_until_served(upstreams[i], 0, f"replica {i + 1}")

            for i in range(2):
                name = f"replica {i + 1}"
                stopping = time.monotonic()
                try:
                    status = replicas[i].stop(signal.SIGTERM, timeout=STOP_WITHIN)
                except subprocess.TimeoutExpired:
                    raise AssertionError(
                        f"{name} still runs {STOP_WITHIN} s after SIGTERM under load") from None
                self.assertEqual(status, 0, name)
                print(f"{name} left {time.monotonic() - stopping:.2f} s after SIGTERM")
                served_before = len(upstreams[i].requests)
                replicas[i] = stack.enter_context(self.replica(held[i], upstreams[i]))
                haproxy.wait_until_up([f"replica{i + 1}"])
                self.wait_until_served(upstreams[i], served_before + 20,
                                       f"{name} after its restart")
            load.stop()

        for name, lines in load.lines.items():
            with self.subTest(name):
                version = "1.1" if name.startswith("HTTP/1.1") else "2"
                failed = [line for line in lines if not line.startswith(f"200 {version} ")]
                self.assertEqual(failed, [], f"{len(failed)} of {len(lines)} requests failed")
                self.assertGreater(len(lines), 100)
                connections = sum(int(line.split()[2]) for line in lines)
                print(f"{name}: {len(lines)} requests on {connections} connections")
                if name.endswith("steady"):
                    # It reconnected only when a stopping replica asked it to.
                    self.assertLessEqual(connections, 3)


if __name__ == "__main__":
    unittest.main()
