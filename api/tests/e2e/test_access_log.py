"""The access log with real clients: one JSON line per request over HTTP/1.1, HTTP/1.1 over
TLS and HTTP/2, the fields of routed, unrouted and failed requests, paths no client should
send, log rotation with SIGHUP under load, standard error shared with the log lines, a file
that cannot be opened, and the proxy without an access log."""

import calendar
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Proxy, base_env, make_certificate, read_response, run, run_cases_in_parallel
from upstream import FakeUpstream, RefusingPort, response

WORK = None  # the module's directory: certificate, key and log files


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="stavora_access_log_")
    make_certificate(WORK, cert="tls.crt", key="tls.key")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def work_path(name):
    return os.path.join(WORK, name)


def read_records(path):
    """The records in the file, each line parsed as JSON (a line that is not fails the test)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n"), data[-200:]
    return [json.loads(line) for line in data.split(b"\n") if line]


def wait_for_records(path, predicate, timeout=10):
    """The file's records once predicate(records) holds; the writer flushes every 100 ms."""
    deadline = time.monotonic() + timeout
    while True:
        records = read_records(path)
        if predicate(records):
            return records
        if time.monotonic() > deadline:
            raise AssertionError("records not found; the log holds: %r" % records)
        time.sleep(0.02)


def record_for(path, request_path):
    found = wait_for_records(path, lambda rs: any(r["path"] == request_path for r in rs))
    return [r for r in found if r["path"] == request_path][-1]


def curl(url, *args):
    done = subprocess.run(["curl", "-sk", "--max-time", "10", "-o", "/dev/null",
                           "-w", "%{http_code}", *args, url], capture_output=True, timeout=15)
    return int(done.stdout or b"0")


def h2load(url, requests, *args):
    """Runs h2load to its end; returns the number of requests that succeeded."""
    done = subprocess.run(["h2load", "-n", str(requests), "-c", "4", *args, url],
                          capture_output=True, timeout=120, text=True)
    match = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", done.stdout)
    assert match, done.stdout + done.stderr
    return int(match.group(1))


TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"


def answer_slowly_under_slow(request):
    """5 bytes at once, or after 3 s for a path under /v1/slow/."""
    if not request.target.startswith("/v1/slow/"):
        return response(200, [("content-length", "5")], b"hello")

    def later(conn):
        time.sleep(3)
        conn.sendall(response(200, [("content-length", "5")], b"hello"))
        return True
    return later


TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


class AccessLogFileTest(unittest.TestCase):
    """One proxy with both listeners, writing its access log to a file."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = FakeUpstream(answer_slowly_under_slow)
        cls.refusing = RefusingPort()
        cls.log = work_path("file_test.log")
        env = {"REST_URL": "http://user:secret@127.0.0.1:%d" % cls.upstream.port,
               "AGENT_URL": cls.refusing.url, "ACCESS_LOG": cls.log, "TLS_PORT": "0",
               "TLS_CRT": work_path("tls.crt"), "TLS_KEY": work_path("tls.key")}
        cls.proxy = Proxy(expect_listeners=2, **env).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.upstream.close()
        cls.refusing.close()

    def test_file_is_created_for_owner_and_group(self):
        self.assertEqual(os.stat(self.log).st_mode & 0o777, 0o640 & ~current_umask())

    def test_routed_request_over_each_protocol(self):
        plain = "http://127.0.0.1:%d" % self.proxy.ports[0]
        tls = "https://127.0.0.1:%d" % self.proxy.ports[1]
        cases = [
            ("http1", plain, "--http1.1", None),
            ("http1_tls", tls, "--http1.1", "TLSv1.3"),
            ("http2", tls, "--http2", "TLSv1.3"),
        ]
        for protocol, base, option, tls_version in cases:
            with self.subTest(protocol):
                path = "/v1/items/" + protocol
                started = time.time()
                self.assertEqual(curl(base + path + "?token=s3cr3t&x=1", option,
                                      "-A", "probe/1.0 (%s)" % protocol,
                                      "-H", "traceparent: " + TRACEPARENT,
                                      "-H", "x-request-id: id-" + protocol,
                                      "-H", "x-request-id: second"), 200)
                record = record_for(self.log, path)
                self.assertRegex(record["time"], TIME)
                logged = calendar.timegm(time.strptime(record["time"][:19], "%Y-%m-%dT%H:%M:%S"))
                self.assertLess(abs(logged - started), 5)
                self.assertEqual(record["client"], "127.0.0.1")
                self.assertIsInstance(record["client_port"], int)
                self.assertGreater(record["duration_us"], 0)
                self.assertLessEqual(record["upstream_head_us"], record["duration_us"])
                self.assertEqual({k: record[k] for k in ("tls_version", "authority", "user_agent",
                                                         "request_id", "bytes_received")},
                                 {"tls_version": tls_version,
                                  "authority": base.split("//")[1],
                                  "user_agent": "probe/1.0 (%s)" % protocol,
                                  "request_id": "id-" + protocol, "bytes_received": 0})
                # HTTP/1.x counts the head and the body, HTTP/2 the body's DATA payload.
                if protocol == "http2":
                    self.assertEqual(record["bytes_sent"], 5)
                else:
                    self.assertGreater(record["bytes_sent"], 5 + len("HTTP/1.1 200 OK\r\n"))
                fixed = {k: record[k] for k in
                         ("protocol", "method", "route", "upstream", "status", "failure")}
                self.assertEqual(fixed, {
                    "protocol": protocol, "method": "GET", "route": "rest_v1",
                    # Neither the query nor the upstream's password is written down.
                    "upstream": "http://127.0.0.1:%d%s" % (self.upstream.port, path),
                    "status": 200, "failure": None})
                with open(self.log, "rb") as f:
                    self.assertNotIn(b"s3cr3t", f.read())
                    f.seek(0)
                    self.assertNotIn(b"secret", f.read())

    def test_nghttp_over_http2(self):
        # The request id falls back to the trace context; the authority is :authority.
        authority = "127.0.0.1:%d" % self.proxy.ports[1]
        done = subprocess.run(["nghttp", "-H", "traceparent: " + TRACEPARENT, "-d", "-",
                               "https://%s/v1/items/nghttp" % authority],
                              input=b"0123456789", capture_output=True, timeout=15)
        self.assertEqual(done.stdout, b"hello")
        record = record_for(self.log, "/v1/items/nghttp")
        self.assertEqual({k: record[k] for k in ("protocol", "tls_version", "method", "authority",
                                                 "request_id", "bytes_received", "bytes_sent",
                                                 "status", "failure")},
                         {"protocol": "http2", "tls_version": "TLSv1.3", "method": "POST",
                          "authority": authority, "request_id": TRACEPARENT,
                          "bytes_received": 10, "bytes_sent": 5, "status": 200,
                          "failure": None})
        self.assertTrue(record["user_agent"].startswith("nghttp2/"), record["user_agent"])

    def test_a_client_that_leaves_before_its_answer_is_logged_as_gone(self):
        # The upstream takes 3 s; each client gives up after 1 s (time enough for its TLS
        # handshake and request on a busy machine). Nothing reached them.
        plain = "http://127.0.0.1:%d" % self.proxy.ports[0]
        tls = "https://127.0.0.1:%d" % self.proxy.ports[1]
        clients = {
            "curl_http1": ["curl", "-s", "-m", "1", plain + "/v1/slow/curl_http1"],
            "curl_http1_tls": ["curl", "-sk", "--http1.1", "-m", "1",
                               tls + "/v1/slow/curl_http1_tls"],
            "curl_http2": ["curl", "-sk", "--http2", "-m", "1", tls + "/v1/slow/curl_http2"],
            "nghttp": ["nghttp", "-t", "1000ms", tls + "/v1/slow/nghttp"],
        }

        def leave_early(command):
            return lambda: subprocess.run(command, capture_output=True, timeout=10)

        run_cases_in_parallel(self, {name: leave_early(c) for name, c in clients.items()})
        for name in clients:
            with self.subTest(name):
                record = record_for(self.log, "/v1/slow/" + name)
                self.assertEqual((record["failure"], record["bytes_sent"], record["route"]),
                                 ("client_closed", 0, "rest_v1"))
                self.assertIsNotNone(record["client"])
                self.assertGreaterEqual(record["duration_us"], 2_900_000)

    def test_unrouted_failed_and_headless_requests(self):
        port = self.proxy.ports[0]
        self.assertEqual(curl("http://127.0.0.1:%d/elsewhere/x" % port), 404)
        refused = curl("http://127.0.0.1:%d/stavora.agent.v2.Agent/Run" % port, "--data", "x")
        unrouted = record_for(self.log, "/elsewhere/x")
        self.assertEqual((unrouted["status"], unrouted["route"], unrouted["upstream"],
                          unrouted["failure"]), (404, None, None, None))
        failed = record_for(self.log, "/stavora.agent.v2.Agent/Run")
        self.assertEqual((failed["method"], failed["status"], failed["route"], failed["upstream"],
                          failed["failure"], failed["bytes_received"], failed["upstream_head_us"]),
                         ("POST", refused, "grpc_agent_v2", self.refusing.url + "/v1/Run", "connect",
                          1, None))
        # Bytes that never made a request head (a control character, raw non-ASCII bytes in
        # the target): answered, and logged without method or path.
        for target in (b"/v1/\x01", b"/v1/caf\xc3\xa9"):
            with self.subTest(target=target):
                before = len(read_records(self.log))
                with self.proxy.connect() as s:
                    s.sendall(b"GET " + target + b" HTTP/1.1\r\n\r\n")
                    status, _, _, _ = read_response(s)
                self.assertEqual(status, 400)
                headless = wait_for_records(self.log, lambda rs: len(rs) > before)[before:]
                self.assertEqual([(r["method"], r["path"], r["status"]) for r in headless],
                                 [(None, None, 400)])

    def test_hostile_path_is_escaped_exactly(self):
        # Quotes and backslashes, as an HTTP/1.1 client may send them.
        raw = b'/v1/"},{"status":1\\\\x'
        with self.proxy.connect() as s:
            s.sendall(b"GET " + raw + b"?pw=hunter2 HTTP/1.1\r\nConnection: close\r\n\r\n")
            read_response(s)
        expected = '/v1/"},{"status":1\\\\x'
        record = record_for(self.log, expected)
        self.assertEqual(record["status"], 200)
        with open(self.log, "rb") as f:
            line = [l for l in f.read().split(b"\n") if b'"status\\":1' in l][-1]
        # Only escapes reach the file: no raw quote ends the string.
        self.assertIn(b'"/v1/\\"},{\\"status\\":1\\\\\\\\x"', line)

    def test_long_fields_are_cut_and_the_record_kept(self):
        # However long the path of a request that reaches the upstream, its record is written,
        # with the path and the upstream URL cut to 8192 bytes each.
        remainder = "".join(str(i) for i in range(10000))  # 38,890 bytes, no period
        before = len(self.upstream.requests)
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/%s HTTP/1.1\r\n\r\n" % remainder.encode())
            status, _, _, _ = read_response(s)
        self.assertEqual(status, 200)
        self.assertEqual(self.upstream.requests[before].target, "/v1/" + remainder)
        path = ("/v1/" + remainder)[:8192]
        record = record_for(self.log, path)
        self.assertEqual(record["upstream"],
                         ("http://127.0.0.1:%d/v1/%s" % (self.upstream.port, remainder))[:8192])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class RotationTest(unittest.TestCase):
    def test_sighup_reopens_the_file_and_no_record_is_lost(self):
        upstream = FakeUpstream(lambda r: response(200, [("content-length", "2")], b"ok"))
        log = work_path("rotated.log")
        moved = log + ".1"
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            metrics_port = s.getsockname()[1]
        try:
            with Proxy(REST_URL=upstream.url, ACCESS_LOG=log,
                       METRICS_ADDR="127.0.0.1:%d" % metrics_port) as proxy:
                url = "http://127.0.0.1:%d/v1/load" % proxy.port
                load = subprocess.Popen(["h2load", "-n", "20000", "-c", "4", "--h1", url],
                                        stdout=subprocess.PIPE, text=True)
                # Rotate while the load runs: once records arrive, move the file away and
                # tell the proxy, as logrotate does.
                wait_for_records(log, lambda rs: len(rs) > 10)
                os.rename(log, moved)
                proxy.process.send_signal(signal.SIGHUP)
                output, _ = load.communicate(timeout=120)
                self.assertIn("20000 succeeded", output)
                self.assertIsNone(proxy.process.poll())
                # A record that finds its worker's buffer full (the writer thread starved on a
                # busy machine) is dropped and counted, by design; by now every drop has
                # happened. The rotation itself must lose and double nothing.
                scraped = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/metrics" % metrics_port],
                                         capture_output=True, text=True, timeout=10).stdout
                dropped = re.search(r"^stavora_access_log_dropped_records_total (\d+)$", scraped, re.M)
                self.assertIsNotNone(dropped, scraped)
                dropped = int(dropped.group(1))
                self.assertEqual(proxy.stop(signal.SIGTERM), 0)
            old, new = read_records(moved), read_records(log)
            self.assertGreater(len(new), 0)
            # The probe of the harness, then every request of the load, each exactly once
            # unless counted as dropped.
            load_records = [r for r in old + new if r["path"] == "/v1/load"]
            self.assertEqual(len(old) + len(new) + dropped, 20001, "%d dropped" % dropped)
            self.assertEqual(len(load_records) + dropped, 20000, "%d dropped" % dropped)
        finally:
            upstream.close()


class StandardErrorTest(unittest.TestCase):
    def test_records_and_log_lines_stay_whole_lines(self):
        upstream = FakeUpstream(lambda r: response(200, [("content-length", "2")], b"ok"))
        try:
            # Whatever the log level, records and log lines share standard error line by line.
            with Proxy(args=["--trace"], REST_URL=upstream.url, ACCESS_LOG="stderr") as proxy:
                succeeded = h2load("http://127.0.0.1:%d/v1/shared" % proxy.port, 3000, "--h1")
                self.assertEqual(succeeded, 3000)
                proxy.stop(signal.SIGTERM)
            lines = [l for l in proxy.stderr_lines if l]
            records = [json.loads(l) for l in lines if not l.startswith("[")]
            self.assertEqual(sum(1 for r in records if r["path"] == "/v1/shared"), 3000)
            for line in lines:
                if line.startswith("["):
                    self.assertNotIn('{"', line, "an access record inside a log line")
        finally:
            upstream.close()

    def test_sighup_keeps_its_default_action_unless_the_log_is_a_file(self):
        for setting in (None, "", "stderr"):
            with self.subTest(setting=setting):
                with Proxy(args=["--debug"], ACCESS_LOG=setting) as proxy:
                    if setting == "stderr":
                        # The record of the harness's probe request.
                        proxy.wait_for(lambda lines: any(l.startswith("{") for l in lines))
                    self.assertEqual(proxy.stop(signal.SIGHUP, timeout=10), -signal.SIGHUP)
                records = [l for l in proxy.stderr_lines if l.startswith("{")]
                self.assertEqual(len(records), 1 if setting == "stderr" else 0)


class WriteFailureTest(unittest.TestCase):
    def test_records_that_cannot_be_written_are_counted_and_warned_of_once(self):
        # /dev/full fails every write with ENOSPC, as a full disk does.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            metrics_port = s.getsockname()[1]
        with FakeUpstream() as upstream, Proxy(ACCESS_LOG="/dev/full", REST_URL=upstream.url,
                                               METRICS_ADDR="127.0.0.1:%d" % metrics_port) as proxy:
            url = "http://127.0.0.1:%d/v1/x" % proxy.port
            self.assertEqual(h2load(url, 200, "--h1"), 200)
            time.sleep(0.3)  # two flushes of the writer
            self.assertEqual(h2load(url, 100, "--h1"), 100)
            deadline = time.monotonic() + 10
            while True:
                scraped = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/metrics" % metrics_port],
                                         capture_output=True, text=True, timeout=10).stdout
                dropped = re.search(r"^stavora_access_log_dropped_records_total (\d+)$", scraped, re.M)
                # The harness's probe and every request since.
                if dropped and int(dropped.group(1)) == 301 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(int(dropped.group(1)), 301, scraped)
            proxy.stop(signal.SIGTERM)
        warnings = [l for l in proxy.stderr_lines if "Cannot write the access log" in l]
        self.assertEqual(len(warnings), 1, proxy.stderr_lines)
        self.assertTrue(warnings[0].endswith(
            "WARN  stavora_api_new] Cannot write the access log: No space left on device; "
            "records are dropped until writing works again\n"), warnings)


class StartUpTest(unittest.TestCase):
    def test_a_log_file_that_cannot_be_opened_stops_start_up(self):
        cases = [
            (work_path("missing/access.log"),
             'Os { code: 2, kind: NotFound, message: "No such file or directory" }\n'),
            (WORK, 'Os { code: 21, kind: IsADirectory, message: "Is a directory" }\n'),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                status, out, err = run(env=base_env(ACCESS_LOG=path))
                self.assertEqual((status, out, err.decode()),
                                 (1, b"", 'Error: ACCESS_LOG="%s": %s' % (path, expected)))


if __name__ == "__main__":
    unittest.main()
