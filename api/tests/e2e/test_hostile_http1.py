"""HTTP/1.x clients that try to make the proxy hold memory, descriptors or upstream
connections: endless chunk lines and trailers, malformed chunk framing, transfer codings the
proxy does not decode, bodies that never end, clients that leave or stop reading while a
relayed body stalls; and responses whose head must not wait for their body."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (Proxy, assert_closed, connection_state, long_timeout, read_response,
                     recv_until, run_cases_in_parallel)
from upstream import FakeUpstream, response

CHUNKED_POST = b"POST %s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
FLOOD_CAP = 64 * 1024 * 1024
CERTS = None


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="stavora_hostile_")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", os.path.join(CERTS, "k.pem"),
                    "-out", os.path.join(CERTS, "c.pem"), "-days", "2", "-subj", "/CN=hostile"],
                   check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def tls_env():
    return {"TLS_PORT": "0", "TLS_CRT": os.path.join(CERTS, "c.pem"),
            "TLS_KEY": os.path.join(CERTS, "k.pem")}


def tls_connect(port, timeout=10):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return context.wrap_socket(raw)


class Flood:
    """Sends `prefix`, then `filler` over and over (at most FLOOD_CAP bytes) from a thread of
    its own, until stopped or the connection fails; counts what it sent."""

    def __init__(self, sock, prefix, filler):
        self.sock, self.prefix, self.filler = sock, prefix, filler
        self.sent = 0
        self._stop = threading.Event()
        self._lock = threading.Lock()  # an SSL socket takes one call at a time
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self.sock.sendall(self.prefix)
            while not self._stop.is_set() and self.sent < FLOOD_CAP:
                self.sock.sendall(self.filler)
                self.sent += len(self.filler)
        except OSError:
            pass

    def stop(self):
        """Stops sending; returns how much had been sent."""
        self._stop.set()
        sent = self.sent
        self._thread.join(timeout=10)
        return sent


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settled_fd_count(pid, timeout=3):
    """The process's descriptor count once it has stayed the same for a moment (a closed
    client's socket may take the proxy a moment to close)."""
    deadline = time.monotonic() + timeout
    count = fd_count(pid)
    while time.monotonic() < deadline:
        time.sleep(0.2)
        latest = fd_count(pid)
        if latest == count:
            break
        count = latest
    return count


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class UnreachedUpstream(FakeUpstream):
    """An upstream that the tests expect never to be asked."""

    def __init__(self):
        super().__init__(lambda request: response())


class RequestBodyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = UnreachedUpstream()
        cls.proxy = Proxy(expect_listeners=2, REST_URL=cls.upstream.url, **tls_env()).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.upstream.close()

    def tearDown(self):
        self.assertEqual(self.upstream.requests, [], "the upstream was asked")

    def test_endless_chunk_lines_and_trailers_are_cut_off(self):
        # Each request keeps sending bytes that never complete a chunk line or the trailer
        # section; the proxy must answer and close long before the sender gives up.
        trailer_lines = b"x-a: b\r\n" * 8192
        cases = {
            "chunk extension": (b"/v1/a", b"1;a=", b"a" * 65536, 400),
            "trailer field": (b"/v1/a", b"0\r\nx-a: ", b"a" * 65536, 400),
            "trailer lines": (b"/v1/a", b"0\r\n", trailer_lines, 400),
            "chunk extension, unrouted": (b"/nowhere", b"1;a=", b"a" * 65536, 404),
            "trailer field, unrouted": (b"/nowhere", b"0\r\nx-a: ", b"a" * 65536, 404),
        }
        for name, (path, start, filler, expected) in cases.items():
            with self.subTest(name):
                with self.proxy.connect() as s:
                    flood = Flood(s, CHUNKED_POST % path + start, filler)
                    status, _, _, _ = read_response(s, timeout=10)
                    closed = connection_state(s, timeout=5)
                    sent = flood.stop()
                self.assertEqual(status, expected)
                self.assertEqual(closed, "closed", "the connection after the answer")
                self.assertLess(sent, FLOOD_CAP)

    def test_endless_chunk_line_over_tls_is_cut_off(self):
        # One TLS connection is not driven from two threads: a megabyte is sent first.
        with tls_connect(self.proxy.ports[1]) as s:
            try:
                s.sendall(CHUNKED_POST % b"/v1/a" + b"1;a=" + b"a" * (1 << 20))
            except OSError:
                pass
            status, _, _, _ = read_response(s, timeout=5)
        self.assertEqual(status, 400)

    def test_malformed_chunk_framing_answers_400_and_closes(self):
        cases = {
            "bare LF everywhere": b"3\nabc\n0\n\n",
            "bare LF after the data": b"3\r\nabc\n0\r\n\r\n",
            "bare LF in the trailers": b"0\r\nx: y\n\r\n",
        }
        for name, body in cases.items():
            for path in (b"/v1/a", b"/nowhere"):
                with self.subTest(name, path=path), self.proxy.connect() as s:
                    s.sendall(CHUNKED_POST % path + body)
                    status, _, _, _ = read_response(s, timeout=3)
                    self.assertEqual(status, 400 if path == b"/v1/a" else 404)
                    assert_closed(s, timeout=3)

    def test_transfer_codings_other_than_chunked(self):
        # Routed or not, the body cannot be framed: refused, and the connection closed.
        cases = {
            b"gzip, chunked": 501,
            b"identity, chunked": 501,
            b"deflate\r\nTransfer-Encoding: chunked": 501,
            b"chunked, gzip": 400,
            b"chunked, chunked": 400,
            b"gzip": 400,
        }
        for coding, expected in cases.items():
            for path in (b"/v1/a", b"/nowhere"):
                with self.subTest(coding=coding, path=path), self.proxy.connect() as s:
                    s.sendall(b"POST %s HTTP/1.1\r\nTransfer-Encoding: %s\r\n\r\n"
                              b"5\r\nhello\r\n0\r\n\r\n" % (path, coding))
                    status, headers, _, _ = read_response(s, timeout=3)
                    self.assertEqual(status, expected)
                    self.assertIn(("connection", "close"), headers)
                    assert_closed(s, timeout=3)


class TimeOutTest(unittest.TestCase):
    """The time-outs, each case in a thread of its own, so the module waits them out once."""

    def test_time_outs(self):
        with UnreachedUpstream() as up, Proxy(REST_URL=up.url) as proxy:
            cases = {
                "no body byte for 5 s gets 408": lambda: self.stalled_body(proxy),
                "a body not whole within 30 s gets 408": lambda: self.trickled_body(proxy),
                "an unread body that stalls is not waited for": lambda: self.stalled_drain(proxy),
                "a client that stops reading is cut off after a 30 s rate window": self.stalled_reader,
            }
            run_cases_in_parallel(self, cases)
            self.assertEqual(up.requests, [])

    def stalled_body(self, proxy):
        with proxy.connect(timeout=15) as s:
            started = time.monotonic()
            s.sendall(b"POST /v1/a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
            status, _, _, _ = read_response(s, timeout=15)
            elapsed = time.monotonic() - started
            assert_closed(s, timeout=3)
        self.assertEqual(status, 408)
        self.assertGreater(elapsed, 4.5)
        self.assertLess(elapsed, 7)

    def trickled_body(self, proxy):
        with proxy.connect(timeout=40) as s:
            started = time.monotonic()
            s.sendall(CHUNKED_POST % b"/v1/a")
            answer = []
            reader = threading.Thread(target=lambda: answer.append(read_response(s, timeout=40)))
            reader.start()
            try:
                while reader.is_alive() and time.monotonic() - started < long_timeout(30) + 10:
                    s.sendall(b"1\r\nx\r\n")
                    reader.join(timeout=2)
            except OSError:
                reader.join(timeout=5)
            elapsed = time.monotonic() - started
        self.assertEqual(answer[0][0], 408)
        self.assertGreater(elapsed, long_timeout(30) - 1)
        self.assertLess(elapsed, long_timeout(30) + 3)

    def stalled_drain(self, proxy):
        with proxy.connect(timeout=15) as s:
            s.sendall(b"POST /nowhere HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
            status, _, _, _ = read_response(s, timeout=3)
            started = time.monotonic()
            assert_closed(s, timeout=10)
            elapsed = time.monotonic() - started
        self.assertEqual(status, 404)
        self.assertLess(elapsed, 7)

    def stalled_reader(self):
        upstream_closed = []

        def endless(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
            block = b"4000\r\n" + b"z" * 0x4000 + b"\r\n"
            try:
                conn.settimeout(100)
                while True:
                    conn.sendall(block)
            except OSError:
                upstream_closed.append(time.monotonic())
            return False

        with FakeUpstream(lambda r: endless) as up, Proxy(REST_URL=up.url) as proxy:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", proxy.port))
            with s:
                started = time.monotonic()
                s.sendall(b"GET /v1/endless HTTP/1.1\r\n\r\n")
                closed = wait_until(lambda: upstream_closed, timeout=60)
        self.assertTrue(closed, "the upstream connection is still held")
        self.assertGreater(upstream_closed[0] - started, 29)
        self.assertLess(upstream_closed[0] - started, 45)


class StalledRelayTest(unittest.TestCase):
    """Upstream bodies that stall: the head goes out at once, and a client that leaves
    releases the upstream connection at once."""

    def setUp(self):
        self.upstream_closed = []  # times at which the proxy closed a stalled upstream
        self.upstream = FakeUpstream(self.answer)
        self.proxy = Proxy(expect_listeners=2, REST_URL=self.upstream.url, cpus={0},
                           **tls_env()).__enter__()

    def tearDown(self):
        self.proxy.__exit__(None, None, None)
        self.upstream.close()

    def answer(self, request):
        if request.target == "/v1/stall":
            def stall(conn):
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n0123456789")
                conn.settimeout(30)
                try:
                    conn.recv(1)
                except OSError:
                    pass
                self.upstream_closed.append(time.monotonic())
                return False
            return stall
        if request.target == "/v1/held-head":
            def held(conn):
                conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
                time.sleep(3)
                conn.sendall(b"4\r\nlate\r\n0\r\n\r\n")
                return True
            return held
        return response(200, [("content-length", "4")], b"mine")

    def test_head_goes_out_before_a_held_body(self):
        with self.proxy.connect() as s:
            started = time.monotonic()
            s.sendall(b"GET /v1/held-head HTTP/1.1\r\n\r\n")
            s.settimeout(2)
            head = s.recv(4096)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
            self.assertLess(time.monotonic() - started, 2)
            rest = head + recv_until(s, lambda d: (head + d).endswith(b"0\r\n\r\n"),
                                     what="the held body")
            self.assertTrue(rest.endswith(b"\r\n\r\n4\r\nlate\r\n0\r\n\r\n"), rest)

    def test_client_that_leaves_releases_the_upstream_connection(self):
        def exchange(path):
            with self.proxy.connect() as s:
                s.sendall(b"GET %s HTTP/1.1\r\n\r\n" % path)
                return read_response(s)
        self.assertEqual(exchange(b"/v1/mine")[2], b"mine")  # the pool now holds one connection
        descriptors = settled_fd_count(self.proxy.process.pid)
        leavers = 5
        for _ in range(leavers):
            with self.proxy.connect() as s:
                s.sendall(b"GET /v1/stall HTTP/1.1\r\n\r\n")
                recv_until(s, lambda d: d.endswith(b"0123456789\r\n"), what="the first piece")
        left_at = time.monotonic()
        self.assertTrue(wait_until(lambda: len(self.upstream_closed) == leavers, timeout=5),
                        "stalled upstream connections still open")
        self.assertLess(max(self.upstream_closed) - left_at, 2)
        self.assertEqual(exchange(b"/v1/mine")[2], b"mine")
        self.assertTrue(wait_until(lambda: fd_count(self.proxy.process.pid) <= descriptors, timeout=3),
                        (fd_count(self.proxy.process.pid), descriptors))

    def test_client_that_sends_more_then_leaves_releases_the_upstream_connection(self):
        # What a client sends before it leaves does not hide that it left: a pipelined
        # request is only more input, and on TLS a close_notify is the end of the stream.
        def pipelined(s):
            s.sendall(b"GET /v1/mine HTTP/1.1\r\n\r\n")

        def flood(s):
            # Past what the proxy keeps of a waiting connection's input (a head's size).
            s.sendall(b"GET /v1/mine HTTP/1.1\r\nx-fill: " + b"f" * (200 * 1024) + b"\r\n\r\n")

        def close_notify(s):
            s.settimeout(2)
            try:
                s.unwrap()  # sends close_notify; the proxy closes without answering it
            except (OSError, ValueError):
                pass

        plain, tls = self.proxy.ports
        cases = [("plain, a pipelined request", lambda: self.proxy.connect(plain), pipelined),
                 ("plain, more than is kept", lambda: self.proxy.connect(plain), flood),
                 ("TLS, a pipelined request", lambda: tls_connect(tls), pipelined),
                 ("TLS, more than is kept", lambda: tls_connect(tls), flood),
                 ("TLS, close_notify", lambda: tls_connect(tls), close_notify)]
        for name, connect, last_words in cases:
            with self.subTest(name):
                closed_before = len(self.upstream_closed)
                s = connect()
                s.sendall(b"GET /v1/stall HTTP/1.1\r\n\r\n")
                recv_until(s, lambda d: d.endswith(b"0123456789\r\n"), what="the first piece")
                last_words(s)
                s.close()
                left_at = time.monotonic()
                self.assertTrue(wait_until(lambda: len(self.upstream_closed) > closed_before,
                                           timeout=5),
                                "the stalled upstream connection is still held 5 s after the "
                                "client left")
                self.assertLess(self.upstream_closed[-1] - left_at, 2)

    def test_requests_pipelined_behind_a_held_body_are_answered_in_order(self):
        # Read while the held body waits, the pipelined requests are kept for their turn.
        plain, tls = self.proxy.ports
        second = b"GET /v1/mine HTTP/1.1\r\n\r\n"
        expected_tail = b"\r\n\r\n4\r\nlate\r\n0\r\n\r\n"

        def exchange(connect):
            with connect() as s:
                s.sendall(b"GET /v1/held-head HTTP/1.1\r\n\r\n")
                head = recv_until(s, lambda d: b"\r\n\r\n" in d, what="the held response's head")
                # Two more requests, the first in pieces, the last with a body.
                s.sendall(second[:7])
                time.sleep(0.2)
                s.sendall(second[7:])
                s.sendall(b"POST /v1/mine HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc")
                data = head + recv_until(s, lambda d: (head + d).count(b"mine") == 2,
                                         what="the later answers")
                self.assertIn(expected_tail, data)
                self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), 3, data)
                self.assertTrue(data.index(expected_tail) < data.index(b"mine"), data)

        run_cases_in_parallel(self, {
            "plain": lambda: exchange(lambda: self.proxy.connect(plain)),
            "TLS": lambda: exchange(lambda: tls_connect(tls)),
        })

    def test_continue_then_the_upstream_answer(self):
        with self.proxy.connect() as s:
            s.sendall(b"POST /v1/mine HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
            interim = recv_until(s, lambda d: b"\r\n\r\n" in d, timeout=5, what="100 Continue")
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"hello")
            status, _, body, _ = read_response(s)
        self.assertEqual((status, body), (200, b"mine"))
        self.assertEqual(self.upstream.requests[-1].body, b"hello")


if __name__ == "__main__":
    unittest.main()
