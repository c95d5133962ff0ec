"""The metrics listener as Prometheus meets it: start-up with good and bad METRICS_ADDR, the
exposition read with the prometheus_client parser and checked by promtool, every series of a
closed label set there at zero before its first event, after real traffic over HTTP/1.1,
HTTP/1.1 over TLS and HTTP/2 (curl, nghttp), failing upstreams and refused bodies; the health
check across a graceful stop; and the listener's own bounds against clients that misbehave."""

import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import sys
import unittest

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # Debian's python3-prometheus-client, for an interpreter that does not look there itself.
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

from harness import (HeldPort, Proxy, assert_closed, base_env,
                     make_certificate, read_response, read_until_closed, run)
from upstream import FakeUpstream, RefusingPort, response

CERTS = None


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="stavora_metrics_")
    make_certificate(CERTS)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


class MetricsProxy:
    """The proxy with its metrics listener on a port held for it; `tls` adds the TLS listener."""

    def __init__(self, tls=False, **env):
        self._held = HeldPort("127.0.0.1")
        self.metrics_port = self._held.port
        if tls:
            env.update(TLS_PORT="0", TLS_CRT=os.path.join(CERTS, "cert.pem"),
                       TLS_KEY=os.path.join(CERTS, "key.pem"))
        self.proxy = Proxy(expect_listeners=2 if tls else 1,
                           METRICS_ADDR="127.0.0.1:%d" % self.metrics_port, **env)

    def __enter__(self):
        with self._held:
            self.proxy.__enter__()
        self.proxy.wait_for(lambda lines: any("for metrics" in l for l in lines))
        return self

    def __exit__(self, *exc):
        return self.proxy.__exit__(*exc)

    def get(self, raw):
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=10) as s:
            s.sendall(raw)
            return read_response(s)

    def scrape(self):
        """{(sample name, sorted label pairs): value}, checking the answer on the way."""
        status, headers, body, _ = self.get(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        assert status == 200, status
        assert ("content-type", "text/plain; version=0.0.4; charset=utf-8") in headers, headers
        samples = {}
        for family in text_string_to_metric_families(body.decode("utf-8")):
            assert family.name.startswith(("stavora_", "process_")), family.name
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
        return samples

    def scrape_after(self, before, requests):
        """A scrape that counts `requests` more requests than `before`: a connection reports
        its request just after the client has the response, so the count may trail it."""
        deadline = time.monotonic() + 10
        while True:
            samples = self.scrape()
            counted = sum(v - before.get(k, 0) for k, v in samples.items()
                          if k[0] == "stavora_requests_total")
            if counted >= requests or time.monotonic() > deadline:
                return samples
            time.sleep(0.05)


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


def value_sum(samples, name, **labels):
    """The sum over every series of `name` whose labels include `labels`."""
    return sum(v for (n, pairs), v in samples.items()
               if n == name and labels.items() <= dict(pairs).items())


def delta(before, after, name, **labels):
    return value(after, name, **labels) - value(before, name, **labels)


def total(samples, name, **labels):
    """The sum over every sample of `name` whose labels include `labels` (further labels,
    such as a route group, may split a series)."""
    wanted = set(labels.items())
    return sum(v for (n, pairs), v in samples.items() if n == name and wanted <= set(pairs))


def total_delta(before, after, name, **labels):
    return total(after, name, **labels) - total(before, name, **labels)


def wait_for_sample(m, name, wanted, timeout, **labels):
    """Scrapes until the summed sample equals `wanted`; returns the seconds that took, or
    fails with the last value seen."""
    started = time.monotonic()
    while True:
        got = total(m.scrape(), name, **labels)
        if got == wanted:
            return time.monotonic() - started
        if time.monotonic() - started > timeout:
            raise AssertionError("%s%r is %r after %.1f s, expected %r"
                                 % (name, labels, got, timeout, wanted))
        time.sleep(0.1)


def curl(option, *urls):
    """The statuses of the URLs fetched over one connection."""
    outputs = [arg for url in urls for arg in ("-o", "/dev/null", url)]
    done = subprocess.run(["curl", "-sk", "-w", "%{http_code} ", option, *outputs],
                          capture_output=True, timeout=20)
    return done.stdout.decode().split()


def send(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        return read_response(s)[0]


class TrafficTest(unittest.TestCase):
    def test_requests_connections_bytes_and_durations_over_each_protocol(self):
        with FakeUpstream() as up, MetricsProxy(tls=True, REST_URL=up.url) as m:
            plain, tls = m.proxy.ports[0], m.proxy.ports[1]
            before = m.scrape()
            with socket.create_connection(("127.0.0.1", plain), timeout=10) as kept:
                for _ in range(2):
                    kept.sendall(b"GET /v1/a HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_response(kept)[0], 200)
                kept.sendall(b"POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
                self.assertEqual(read_response(kept)[0], 200)
                kept.sendall(b"DELETE /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_response(kept)[0], 404)
                # The connection is still open while the scrape looks.
                during = m.scrape()
            self.assertEqual(value(during, "stavora_downstream_connections", protocol="http1"), 1)
            self.assertEqual(value(during, "stavora_upstream_connections",
                                   upstream="127.0.0.1:%d" % up.port, state="idle"), 1)

            self.assertEqual(curl("--http1.1", "https://127.0.0.1:%d/v1/b" % tls), ["200"])
            self.assertEqual(curl("--http2", "https://127.0.0.1:%d/v1/c" % tls,
                                  "https://127.0.0.1:%d/v1/d" % tls), ["200", "200"])
            nghttp = subprocess.run(["nghttp", "-n", "-d", "-", "https://127.0.0.1:%d/v1/e" % tls],
                                    input=b"0123456789", capture_output=True, timeout=20)
            self.assertEqual(nghttp.returncode, 0, nghttp.stderr)

            deadline = time.monotonic() + 10
            while True:
                after = m.scrape()
                if all(value(after, "stavora_downstream_connections", protocol=p) == 0
                       for p in ("http1", "http1_tls", "http2")) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)

        requests = lambda **labels: delta(before, after, "stavora_requests_total", **labels)
        self.assertEqual(requests(route_group="rest_v1", method="GET", status_class="2xx"), 5)
        self.assertEqual(requests(route_group="rest_v1", method="POST", status_class="2xx"), 2)
        self.assertEqual(requests(route_group="none", method="DELETE", status_class="4xx"), 1)
        for protocol in ("http1", "http1_tls", "http2"):
            with self.subTest(protocol):
                self.assertEqual(value(after, "stavora_downstream_connections", protocol=protocol), 0)
                self.assertGreater(delta(before, after, "stavora_response_bytes_sent_total",
                                         protocol=protocol), 0)
        received = lambda p: delta(before, after, "stavora_request_body_bytes_received_total", protocol=p)
        self.assertEqual((received("http1"), received("http1_tls"), received("http2")), (5, 0, 10))
        self.assertEqual(delta(before, after, "stavora_tls_handshakes_total"), 3)
        self.assertEqual(delta(before, after, "stavora_tls_handshake_failures_total"), 0)
        self.assertEqual(value(after, "stavora_upstream_connections",
                               upstream="127.0.0.1:%d" % up.port, state="in_use"), 0)

        # The histograms, per route group: cumulative buckets ending in +Inf, which equals
        # the count, which equals the group's requests (the probe before the first scrape
        # included); every routed request here had an upstream answer its head.
        for group in ("rest_v1", "none"):
            with self.subTest(group):
                for histogram, requests_of_group in (
                        ("stavora_request_duration_seconds", value_sum(after, "stavora_requests_total",
                                                                       route_group=group)),
                        ("stavora_upstream_response_head_seconds", 7 if group == "rest_v1" else None)):
                    if requests_of_group is None:
                        continue
                    buckets = sorted((float(dict(labels)["le"]), v) for (name, labels), v in after.items()
                                     if name == histogram + "_bucket" and dict(labels)["route_group"] == group)
                    counts = [v for _, v in buckets]
                    self.assertEqual(counts, sorted(counts))
                    self.assertEqual(buckets[-1][0], float("inf"))
                    self.assertEqual(counts[-1], value(after, histogram + "_count", route_group=group))
                    self.assertEqual(counts[-1] - value(before, histogram + "_count", route_group=group)
                                     if histogram.startswith("stavora_upstream") else counts[-1],
                                     requests_of_group)
                    self.assertGreater(value(after, histogram + "_sum", route_group=group), 0)

    def test_a_known_duration_lands_in_its_bucket_in_seconds(self):
        def late(request):
            def send(conn):
                time.sleep(0.3)
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
                return True
            return send
        with FakeUpstream(late) as up, MetricsProxy(REST_URL=up.url) as m:
            before = m.scrape()
            started = time.monotonic()
            self.assertEqual(send(m.proxy.port, b"GET /v1/late HTTP/1.1\r\nHost: x\r\n\r\n"), 200)
            took = time.monotonic() - started
            after = m.scrape_after(before, requests=1)
        bucket = lambda le: total_delta(before, after, "stavora_request_duration_seconds_bucket", le=le)
        self.assertEqual({le: bucket(le) for le in ("0.1", "0.25", "0.5", "1", "+Inf")},
                         {"0.1": 0, "0.25": 0, "0.5": 1, "1": 1, "+Inf": 1},
                         "a request of %.3f s in the cumulative buckets" % took)
        seconds = total_delta(before, after, "stavora_request_duration_seconds_sum")
        # The proxy's clock stops once its write has returned, which on a busy machine may be
        # a little after the client has read the answer: a margin far below a unit's factor.
        self.assertTrue(0.3 <= seconds <= took + 0.05, "_sum grew by %r for a request of %.3f s"
                        % (seconds, took))

    def test_idle_upstream_connections_expire(self):
        with FakeUpstream() as up, MetricsProxy(REST_URL=up.url, STAVORA_RUNTIME_THREADS="1") as m:
            upstream = "127.0.0.1:%d" % up.port
            self.assertEqual(send(m.proxy.port, b"GET /v1/a HTTP/1.1\r\nHost: x\r\n\r\n"), 200)
            wait_for_sample(m, "stavora_upstream_connections", 1, 5, upstream=upstream, state="idle")
            # Back in the pool for 15 s at most, then closed.
            waited = wait_for_sample(m, "stavora_upstream_connections", 0, 25,
                                     upstream=upstream, state="idle")
            self.assertGreater(waited, 13, "the idle connection was closed early")
            self.assertLess(waited, 17)
            self.assertEqual(total(m.scrape(), "stavora_upstream_connections", upstream=upstream,
                                   state="in_use"), 0)

    def test_failures_and_refused_bodies(self):
        refusing = RefusingPort()
        garbage = FakeUpstream(lambda r: b"SSH-2.0-OpenSSH\r\n\r\n")
        try:
            with garbage, MetricsProxy(REST_URL=refusing.url, AGENT_URL=garbage.url) as m:
                port = m.proxy.port
                before = m.scrape()
                self.assertEqual(send(port, b"GET /v1/x HTTP/1.1\r\nHost: x\r\n\r\n"), 400)
                self.assertEqual(send(port, b"POST /stavora.agent.v2.Agent/Run HTTP/1.1\r\n"
                                            b"Host: x\r\nContent-Length: 0\r\n\r\n"), 500)
                big = b"x" * 262145
                self.assertEqual(send(port, b"POST /v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                      % len(big) + big), 413)
                bad = b"\x1f\x8b\x08\x00garbage"
                self.assertEqual(send(port, b"POST /v1/x HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
                                      b"Content-Length: %d\r\n\r\n" % len(bad) + bad), 400)
                self.assertEqual(send(port, b"GARBAGE\r\n\r\n"), 400)
                self.assertEqual(send(port, b"POST /v1/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                            b"chunked\r\n\r\n3\r\nabc\n0\r\n\r\n"), 400)
                after = m.scrape_after(before, requests=6)
        finally:
            refusing.close()
        failures = lambda group, kind: delta(before, after, "stavora_request_failures_total",
                                             route_group=group, kind=kind)
        self.assertEqual([failures("rest_v1", "connect"), failures("grpc_agent_v2", "parse"),
                          failures("rest_v1", "body_too_large"), failures("rest_v1", "body_undecodable"),
                          failures("rest_v1", "body_broken")],
                         [1, 1, 1, 1, 1])
        # A refused body is counted once, as its failure kind.
        self.assertFalse([k for k in after if k[0].startswith("stavora_request_body_refusals")])
        requests = lambda **labels: delta(before, after, "stavora_requests_total", **labels)
        self.assertEqual(requests(route_group="rest_v1", method="GET", status_class="4xx"), 1)
        self.assertEqual(requests(route_group="grpc_agent_v2", method="POST", status_class="5xx"), 1)
        self.assertEqual(requests(route_group="rest_v1", method="POST", status_class="4xx"), 3)
        self.assertEqual(requests(route_group="none", method="none", status_class="4xx"), 1)

    def test_with_the_access_log_on_both_see_every_request(self):
        directory = tempfile.mkdtemp(prefix="stavora_metrics_log_")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        log = os.path.join(directory, "access.log")
        with MetricsProxy(ACCESS_LOG=log) as m:
            before = m.scrape()
            for _ in range(3):
                self.assertEqual(send(m.proxy.port, b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"), 404)
            after = m.scrape_after(before, requests=3)
        self.assertEqual(delta(before, after, "stavora_requests_total", route_group="none",
                               method="GET", status_class="4xx"), 3)
        self.assertIn(("stavora_access_log_dropped_records_total", ()), after)
        self.assertEqual(value(after, "stavora_access_log_dropped_records_total"), 0)
        with open(log) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([r["status"] for r in records if r["path"] == "/nowhere"], [404] * 3)

    def test_tls_handshakes_failures_and_resumptions(self):
        with MetricsProxy(tls=True) as m:
            tls = m.proxy.ports[1]
            session = os.path.join(CERTS, "session.pem")
            before = m.scrape()
            for args in (["-sess_out", session], ["-sess_in", session]):
                done = subprocess.run(["openssl", "s_client", "-tls1_2", "-connect",
                                       "127.0.0.1:%d" % tls, *args], input=b"",
                                      capture_output=True, timeout=20)
                self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn(b"Reused", done.stdout)
            with socket.create_connection(("127.0.0.1", tls), timeout=10) as s:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")  # not a TLS record
                read_until_closed(s)
            wait_for_sample(m, "stavora_tls_handshake_failures_total",
                            total(before, "stavora_tls_handshake_failures_total") + 1, 5)
            after = m.scrape()
        self.assertEqual(delta(before, after, "stavora_tls_handshakes_total"), 2)
        self.assertEqual(delta(before, after, "stavora_tls_resumptions_total"), 1)
        self.assertEqual(delta(before, after, "stavora_tls_handshake_failures_total"), 1)


class StartUpTest(unittest.TestCase):
    def test_bad_addresses_end_start_up(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            in_use = "127.0.0.1:%d" % taken.getsockname()[1]
            syntax = "AddrParseError(Socket)"
            cases = {
                "port only": ("9464", syntax),
                "host name": ("localhost:9464", syntax),
                "no port": ("127.0.0.1:", syntax),
                "port too large": ("127.0.0.1:65536", syntax),
                "signed port": ("127.0.0.1:+1", syntax),
                "short IPv4": ("127.1:9464", syntax),
                "IPv6 without brackets": ("::1:9464", syntax),
                "IPv6 with a zone": ("[fe80::1%lo]:9464", syntax),
                "spaces": (" 127.0.0.1:9464", syntax),
                "in use": (in_use, 'Os { code: 98, kind: AddrInUse, message: "Address already in use" }'),
                "not this host's": ("192.0.2.1:9464", 'Os { code: 99, kind: AddrNotAvailable, '
                                                      'message: "Cannot assign requested address" }'),
            }
            for name, (address, rendering) in cases.items():
                with self.subTest(name):
                    status, out, err = run(env=base_env(METRICS_ADDR=address))
                    lines = err.decode().splitlines()
                    # The error names the variable and its value.
                    self.assertEqual((status, out, lines[-1]),
                                     (1, b"", 'Error: METRICS_ADDR="%s": %s' % (address, rendering)))
                    self.assertEqual(len(lines), 2, err)  # the http listening line, then the error

    def test_unset_or_empty_opens_nothing(self):
        for setting in (None, ""):
            with self.subTest(setting=setting), Proxy(METRICS_ADDR=setting) as proxy:
                time.sleep(0.1)
                self.assertEqual(len(proxy.ports), 1)
                self.assertEqual(len(proxy.stderr_lines), 1, proxy.stderr_lines)

    def test_listens_on_ipv6_and_logs_its_line(self):
        if not socket.has_ipv6 or not os.path.exists("/proc/net/if_inet6"):
            self.skipTest("no IPv6 here")
        with HeldPort() as held:
            port = held.port
        with Proxy(METRICS_ADDR="[::1]:%d" % port) as proxy:
            proxy.wait_for(lambda lines: any("for metrics" in l for l in lines))
            self.assertRegex(proxy.stderr_lines[1],
                             r"^\[\S+ INFO  stavora_api_new\] Listening on \[::1\]:%d for metrics\n$" % port)
            with socket.create_connection(("::1", port), timeout=10) as s:
                s.sendall(b"HEAD /metrics HTTP/1.1\r\n\r\n")
                head = read_until_closed(s)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertTrue(head.endswith(b"\r\n\r\n"), head)  # no body after the head


class MetricsListenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.metrics = MetricsProxy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.metrics.__exit__(None, None, None)

    def test_answers_other_paths_methods_and_malformed_heads(self):
        cases = {
            "other path": (b"GET /metric HTTP/1.1\r\n\r\n", 404),
            "query": (b"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200),
            "post": (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405),
            "post elsewhere": (b"POST / HTTP/1.1\r\n\r\n", 404),
            "not HTTP": (b"HELLO\r\n\r\n", 400),
            "huge head": (b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431),
        }
        for name, (raw, status) in cases.items():
            with self.subTest(name):
                got, headers, _, _ = self.metrics.get(raw)
                self.assertEqual(got, status)
                self.assertIn(("connection", "close"), headers)
                if status == 405:
                    self.assertIn(("allow", "GET, HEAD"), headers)

    def test_silent_connections_give_way_to_a_scrape(self):
        port = self.metrics.metrics_port
        silent = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
        try:
            time.sleep(0.2)
            # Past the sixteenth, each new connection takes the place of the oldest one that
            # has not sent a head...
            for s in silent[:4]:
                assert_closed(s, timeout=2, what="a silent connection past the sixteenth")
            # ...and so does a scrape, each time, while the silent ones are held.
            for _ in range(3):
                self.assertIn(("stavora_downstream_connections", (("protocol", "http1"),)),
                              self.metrics.scrape())
            assert_closed(silent[4], timeout=2, what="the oldest silent connection at a scrape")
            self.assertEqual(send(self.metrics.proxy.port, b"GET /none HTTP/1.1\r\nHost: x\r\n\r\n"), 404)
            # The rest are closed after the time-out.
            for s in silent[5:]:
                assert_closed(s, timeout=8, what="a silent connection after the time-out")
        finally:
            for s in silent:
                s.close()


class ClosedSetsAndHealthTest(unittest.TestCase):
    def test_exposition_passes_promtool_and_series_are_there_before_their_first_event(self):
        refusing = RefusingPort()
        try:
            with MetricsProxy(REST_URL=refusing.url) as m:
                status, _, body, _ = m.get(b"GET /metrics HTTP/1.1\r\n\r\n")
                self.assertEqual(status, 200)
                checked = subprocess.run(["promtool", "check", "metrics"], input=body,
                                         capture_output=True, timeout=20)
                self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, b"", b""))
                before = m.scrape()
                for _ in range(3):
                    self.assertEqual(send(m.proxy.port, b"GET /v1/x HTTP/1.1\r\nHost: x\r\n\r\n"), 400)
                after = m.scrape_after(before, requests=3)
        finally:
            refusing.close()
        # The series an outage first moves are there at 0, so increase() sees all 3.
        for name, labels in (
                ("stavora_request_failures_total", dict(route_group="rest_v1", kind="connect")),
                ("stavora_requests_total", dict(route_group="rest_v1", method="GET", status_class="4xx")),
                ("stavora_request_duration_seconds_count", dict(route_group="rest_v1"))):
            with self.subTest(name):
                key = (name, tuple(sorted(labels.items())))
                self.assertEqual((before.get(key), after.get(key)), (0, 3))
        for kind in ("timeout", "body_too_large", "bodies_busy"):
            self.assertEqual(before.get(("stavora_request_failures_total",
                                         (("kind", kind), ("route_group", "grpc_user_v1")))), 0)
        self.assertEqual(before.get(("stavora_upstream_response_head_seconds_count",
                                     (("route_group", "grpc_agent_v2"),))), 0)
        # The build and the process, as client libraries export them.
        version = run(["--version"])[1].decode().split()[1]
        self.assertEqual(after.get(("stavora_build_info", (("version", version),))), 1)
        now = time.time()
        self.assertLess(now - 60, after[("process_start_time_seconds", ())], now)
        self.assertGreater(after[("process_resident_memory_bytes", ())], 1 << 20)
        self.assertGreater(after[("process_open_fds", ())], 4)
        self.assertGreater(after[("process_max_fds", ())], after[("process_open_fds", ())])
        self.assertGreaterEqual(after[("process_cpu_seconds_total", ())], 0)

    def test_health_turns_503_when_a_graceful_stop_begins_while_requests_finish(self):
        def slow(request):
            time.sleep(2)
            return response(body=b"ok")
        with FakeUpstream(slow) as up, MetricsProxy(REST_URL=up.url) as m:
            health = lambda: m.get(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(health()[0::2], (200, b"ok\n"))
            client = m.proxy.connect()
            client.sendall(b"GET /v1/slow HTTP/1.1\r\nHost: x\r\n\r\n")
            deadline = time.monotonic() + 5
            while not up.requests and time.monotonic() < deadline:
                time.sleep(0.02)
            m.proxy.process.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            # Stopping, and still serving: the request in progress is answered.
            self.assertEqual(health()[0::2], (503, b"stopping\n"))
            self.assertIsNone(m.proxy.process.poll())
            status, _, body, _ = read_response(client)
            self.assertEqual((status, body), (200, b"ok"))
            client.close()
            self.assertEqual(m.proxy.process.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
