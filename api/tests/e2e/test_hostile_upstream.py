"""Upstreams that misbehave, and upstream behaviour the relay must get right: endless chunk
lines and trailers, statuses no relay can pass on, interim answers, connections the
upstream ends, redirects by status, a connect that hangs, path parameters that would act as
dot segments, and HTTP/2 clients that take no data while their upstream slots are wanted."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Proxy, read_response, read_until_closed, run_cases_in_parallel
from upstream import FakeUpstream, response


def get(proxy, path, extra=b""):
    with proxy.connect() as s:
        s.sendall(b"GET %s HTTP/1.1\r\n%s\r\n" % (path.encode(), extra))
        return read_response(s)


def endless(head, filler, then=b""):
    """An answer that sends `head`, then `filler` over and over (up to 64 MiB) while the
    proxy still reads, then `then`, and keeps the connection open until the proxy closes it."""
    def send(conn):
        conn.sendall(head)
        conn.settimeout(20)
        block = filler * (65536 // len(filler) + 1)
        try:
            sent = 0
            while sent < 64 * 1024 * 1024:
                conn.sendall(block)
                sent += len(block)
            conn.sendall(then)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        return False
    return lambda request: send


class BrokenBodyFramingTest(unittest.TestCase):
    def test_chunk_lines_and_trailers_are_bounded(self):
        chunked = b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
        cases = {
            "endless extension": (chunked + b"1;a=", b"a", b""),
            "endless extension on the last chunk": (chunked + b"3\r\nabc\r\n0;a=", b"a", b""),
            "endless trailer field": (chunked + b"3\r\nabc\r\n0\r\nx-t: ", b"t", b""),
            "endless trailer section": (chunked + b"3\r\nabc\r\n0\r\n", b"x-t: t\r\n", b"\r\n"),
        }

        def case(head, filler, then):
            def run():
                with FakeUpstream(endless(head, filler, then)) as up, Proxy(REST_URL=up.url) as proxy:
                    with proxy.connect() as s:
                        s.sendall(b"GET /v1/x HTTP/1.1\r\n\r\n")
                        data = read_until_closed(s, timeout=15)
                    head_out, _, body = data.partition(b"\r\n\r\n")
                    self.assertTrue(head_out.startswith(b"HTTP/1.1 200 OK"), data[:200])
                    # Truncated: never the last chunk, so the client cannot take it as whole.
                    self.assertFalse(body.endswith(b"0\r\n\r\n"), body[-200:])
                    self.assertLess(len(body), 1024)
            return run

        run_cases_in_parallel(self, {name: case(*c) for name, c in cases.items()})

    def test_chunk_lines_and_trailers_within_the_bounds_are_relayed(self):
        extension = b";name=" + b"v" * 2000
        trailers = b"".join(b"x-t%d: %s\r\n" % (i, b"t" * 100) for i in range(200))
        answer = (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                  b"3" + extension + b"\r\nabc\r\n0" + extension + b"\r\n" + trailers + b"\r\n")
        with FakeUpstream(lambda r: answer) as up, Proxy(REST_URL=up.url) as proxy:
            status, _, body, _ = get(proxy, "/v1/x")
            self.assertEqual((status, body), (200, b"abc"))
            # The upstream connection was left in step and is used again.
            self.assertEqual(get(proxy, "/v1/y")[:3:2], (200, b"abc"))


class UpstreamAnswersTest(unittest.TestCase):
    def test_statuses_no_relay_can_pass_on_are_failures(self):
        cases = {
            "switching protocols": b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n"
                                   b"connection: upgrade\r\n\r\n",
            "status 000": b"HTTP/1.1 000 Nothing\r\ncontent-length: 2\r\n\r\nok",
            "status 099": b"HTTP/1.1 099 Low\r\ncontent-length: 2\r\n\r\nok",
        }
        for name, answer in cases.items():
            with self.subTest(name), FakeUpstream(lambda r, a=answer: a) as up, \
                    Proxy(REST_URL=up.url) as proxy:
                status, headers, body, _ = get(proxy, "/v1/x")
                self.assertEqual((status, body), (500, b"invalid status provided"))
                self.assertIn(("content-type", "text/plain; charset=utf-8"), headers)

    def test_interim_answers_come_before_the_final_one(self):
        answer = (b"HTTP/1.1 103 Early Hints\r\nlink: </a.css>; rel=preload\r\n\r\n"
                  b"HTTP/1.1 100 Continue\r\n\r\n" + response(200, [("content-length", "5")], b"final"))
        with FakeUpstream(lambda r: answer) as up, Proxy(REST_URL=up.url) as proxy:
            status, headers, body, _ = get(proxy, "/v1/x")
            self.assertEqual((status, body), (200, b"final"))
            self.assertNotIn("link", [n for n, _ in headers])

    def test_interim_answers_are_bounded_in_number(self):
        # A handful of interim answers are passed over; one more, or an endless run of them
        # sent as fast as the proxy reads, fails the request at once instead of holding it
        # (and a CPU) until the upstream stops.
        interim = b"HTTP/1.1 100 Continue\r\n\r\n"
        final = response(200, [("content-length", "5")], b"final")
        too_many = (500, b"message head is too large")
        cases = {
            "8 interim answers": (lambda r: interim * 8 + final, (200, b"final")),
            "9 interim answers": (lambda r: interim * 9 + final, too_many),
            "an endless run of interim answers": (endless(b"", interim), too_many),
        }

        def case(handler, expected):
            def run():
                with FakeUpstream(handler) as up, Proxy(REST_URL=up.url) as proxy:
                    started = time.monotonic()
                    status, _, body, _ = get(proxy, "/v1/x")
                    elapsed = time.monotonic() - started
                    self.assertEqual((status, body), expected)
                    # Well before the 5 s time-out for the head.
                    self.assertLess(elapsed, 3)
            return run

        run_cases_in_parallel(self, {name: case(*c) for name, c in cases.items()})

    def test_the_next_request_gets_its_answer_after_the_upstream_ends_a_connection(self):
        # The next request goes out only once the upstream has closed: a close that is
        # still on its way when the connection is reused is another matter.
        closed = threading.Event()

        def keep_alive_then_close(conn):
            conn.sendall(response(200, [("content-length", "2")], b"ok"))
            conn.close()
            closed.set()
            return False

        def close_delimited_10(conn):
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nok")
            return False

        cases = {
            "closed after a keep-alive answer": lambda r: keep_alive_then_close,
            "connection: close": lambda r: response(200, [("connection", "close"), ("content-length", "2")], b"ok"),
            "HTTP/1.0 with a length": lambda r: b"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok",
            "HTTP/1.0 to the close": lambda r: close_delimited_10,
        }
        for name, handler in cases.items():
            with self.subTest(name), FakeUpstream(handler) as up, \
                    Proxy(REST_URL=up.url, cpus={0}) as proxy, proxy.connect() as s:
                for _ in range(3):
                    closed.clear()
                    s.sendall(b"GET /v1/x HTTP/1.1\r\n\r\n")
                    status, _, body, _ = read_response(s)
                    self.assertEqual((status, body), (200, b"ok"))
                    if handler is cases["closed after a keep-alive answer"]:
                        self.assertTrue(closed.wait(5))
                self.assertEqual(up.connections, 3)

    def test_base_url_with_a_host_name(self):
        with FakeUpstream() as up, Proxy(REST_URL="http://localhost:%d" % up.port) as proxy:
            status, _, body, _ = get(proxy, "/v1/x")
            self.assertEqual((status, body), (200, b"ok"))
            self.assertEqual(up.requests[-1].header("host"), "localhost:%d" % up.port)

    def test_redirects_by_status(self):
        cases = [
            # status, location (None: none sent), (answer status, body or None for a parse
            # failure), (method, body) the upstream receives at /v1/landed (None: not asked)
            (301, "/v1/landed", (200, b""), ("GET", b"")),
            (303, "/v1/landed", (200, b""), ("GET", b"")),
            (308, "/v1/landed", (200, b"abc"), ("POST", b"abc")),
            (302, None, (302, b""), None),
            (307, "https://127.0.0.1:1/v1/landed", (400, b"Failed to connect to host: SSL is not supported"), None),
            (301, "http://[::1/v1/landed", (500, None), None),
            (301, "/v1/a b", (500, None), None),
        ]

        def answer(request):
            if request.target == "/v1/landed":
                return response(200, [("content-length", str(len(request.body)))], request.body)
            status, location = cases[int(request.target.rsplit("/", 1)[1])][:2]
            headers = [("content-length", "0")] + ([("location", location)] if location else [])
            return response(status, headers, b"")

        with FakeUpstream(answer) as up, Proxy(REST_URL=up.url) as proxy:
            for i, (status, location, (want_status, want_body), landed) in enumerate(cases):
                with self.subTest(status=status, location=location):
                    before = len(up.requests)
                    with proxy.connect() as s:
                        s.sendall(b"POST /v1/case/%d HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc" % i)
                        got_status, _, body, _ = read_response(s)
                    self.assertEqual(got_status, want_status)
                    if want_body is not None:
                        self.assertEqual(body, want_body)
                    else:
                        self.assertTrue(body.startswith(b"Invalid URL: URL parse error: "), body)
                    followed = [(r.method, r.target, r.body) for r in up.requests[before + 1:]]
                    self.assertEqual(followed, [] if landed is None else [(*landed[:1], "/v1/landed", landed[1])])

    def test_a_connect_that_hangs_ends_with_the_response_time_out(self):
        # A listener whose accept queue is full drops further connection attempts, so the
        # proxy's connect neither succeeds nor fails.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        fillers = []
        try:
            for _ in range(2):
                filler = socket.socket()
                filler.setblocking(False)
                filler.connect_ex(listener.getsockname())
                fillers.append(filler)
            time.sleep(0.2)  # the fillers' handshakes complete on loopback
            url = "http://127.0.0.1:%d" % listener.getsockname()[1]
            with Proxy(REST_URL=url) as proxy:
                started = time.monotonic()
                status, _, body, _ = get(proxy, "/v1/x")
                self.assertEqual((status, body), (500, b"Timeout while waiting for response"))
                self.assertGreater(time.monotonic() - started, 4.5)
        finally:
            for filler in fillers:
                filler.close()
            listener.close()

    def test_path_parameters_cannot_act_as_dot_segments(self):
        with FakeUpstream() as up, Proxy(REST_URL=up.url) as proxy:
            for path, target in [("/v1/..;/admin", "/v1/..%3B/admin"),
                                 ("/v1/a;b=1/..;x/c", "/v1/a%3Bb=1/..%3Bx/c"),
                                 ("/v1/%2e%2e%3b/admin", "/v1/..%3B/admin")]:
                with self.subTest(path):
                    self.assertEqual(get(proxy, path)[0], 200)
                    self.assertEqual(up.requests[-1].target, target)


# HTTP/2 frames, written by hand so that the client can hold its window at zero.
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, SETTINGS = 1, 4
SETTINGS_INITIAL_WINDOW_SIZE = 4


def frame(kind, flags=0, stream=0, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """An HPACK field without indexing, its name from the static table."""
    return bytes([index]) + bytes([len(value)]) + value


class ZeroWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="stavora_hostile_")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", "k.pem", "-out", "c.pem",
                        "-days", "2", "-subj", "/CN=test"], cwd=cls.certs, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def h2_connection(self, port, streams):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
        settings = struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0)
        out = PREFACE + frame(SETTINGS, payload=settings) + frame(SETTINGS, flags=1)
        for i in range(streams):
            block = (b"\x82\x87" + literal(0x04, b"/v1/small/%d" % i)
                     + literal(0x01, b"127.0.0.1"))
            out += frame(HEADERS, flags=0x05, stream=2 * i + 1, payload=block)
        sock.sendall(out)
        return sock

    def test_clients_that_take_no_data_hold_no_upstream_slots(self):
        # One worker, so every request below shares its pool of 100 upstream slots. Clients
        # that announce a zero window get their heads but none of their (small) bodies.
        with FakeUpstream() as up, Proxy(expect_listeners=2, cpus={0}, REST_URL=up.url,
                                         TLS_PORT="0", TLS_CRT=os.path.join(self.certs, "c.pem"),
                                         TLS_KEY=os.path.join(self.certs, "k.pem")) as proxy:
            tls_port = proxy.ports[1]
            # Each connection stays within its share of the pool (a quarter), so that all
            # 125 requests go upstream at once.
            clients = [self.h2_connection(tls_port, 25) for _ in range(5)]
            try:
                deadline = time.monotonic() + 10
                while len(up.requests) < 125 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(up.requests), 125)
                started = time.monotonic()
                done = subprocess.run(["curl", "-sk", "--http1.1", "--max-time", "10", "-o", "-",
                                       "-w", " %{http_code}", "https://127.0.0.1:%d/v1/probe" % tls_port],
                                      capture_output=True, timeout=15)
                self.assertEqual(done.stdout, b"ok 200")
                self.assertLess(time.monotonic() - started, 3)
            finally:
                for client in clients:
                    client.close()


if __name__ == "__main__":
    unittest.main()
