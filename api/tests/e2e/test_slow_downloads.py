"""Slow readers: a client that reads slower than the proxy writes, but steadily, keeps its
HTTP/2 connection for as long as the download lasts, whether it shows it is there by its
WINDOW_UPDATEs or only by taking the data, and further requests on that connection reach
the upstream while it reads; every body is pseudo-random and compared by digest. A client
that takes less than the minimum rate (a 4 KiB read every 20 s, a 1-byte window update now
and then) is cut off instead, and an HTTP/2 connection with no stream is closed when it has
idled. The cases last from 30 s to over a minute; they run at once."""

import hashlib
import random
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from harness import TlsProxyTestCase, run_cases_in_parallel
from upstream import response

MIB = 1024 * 1024


def payload(size, seed):
    return random.Random(seed).randbytes(size)


def answer(request):
    # /v1/random/<size>/<seed>: that many seeded pseudo-random bytes; anything else: "ok".
    parts = request.target.split("/")
    if len(parts) != 5 or parts[2] != "random":
        return response()
    body = payload(int(parts[3]), int(parts[4]))

    def send(conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body))
        conn.sendall(body)
        return True
    return send


def read_paced(read, rate, on_chunk, piece=16 * 1024):
    """Calls read(piece) until it returns b"", never faster than `rate` bytes per second;
    hands each chunk to on_chunk. Returns the bytes read."""
    started = time.monotonic()
    total = 0
    while True:
        chunk = read(piece)
        if not chunk:
            return total
        total += len(chunk)
        on_chunk(chunk)
        ahead = total / rate - (time.monotonic() - started)
        if ahead > 0:
            time.sleep(ahead)


def tls_h2_connection(port, receive_buffer=None):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    raw = socket.socket()
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(20)
    raw.connect(("127.0.0.1", port))
    conn = context.wrap_socket(raw)
    assert conn.selected_alpn_protocol() == "h2"
    return conn


class RawH2:
    """A raw HTTP/2 client over TLS that answers PINGs, as a live client does, and otherwise
    does only what the test tells it."""

    def __init__(self, port, settings=b""):
        self.conn = tls_h2_connection(port)
        self.conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings))
        self.buffer = b""

    def send(self, data):
        self.conn.sendall(data)

    def next_frame(self, until):
        """The next frame (kind, flags, stream, payload), None at the end of the connection,
        or "timeout" once the monotonic time `until` has passed."""
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags = self.buffer[3], self.buffer[4]
                    stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    if kind == 6 and not flags & 1:
                        self.send(frame(6, 1, 0, payload))
                    return kind, flags, stream, payload
            left = until - time.monotonic()
            if left <= 0:
                return "timeout"
            self.conn.settimeout(min(left, 1))
            try:
                data = self.conn.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            except (ConnectionResetError, ssl.SSLError):
                return None
            if not data:
                return None
            self.buffer += data

    def close(self):
        self.conn.close()


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def get_headers(path):
    # :method GET, :scheme https, :path (literal, not indexed), :authority "x".
    encoded = path.encode()
    return b"\x82\x87\x04" + bytes([len(encoded)]) + encoded + b"\x41\x01x"


class SlowDownloadTest(TlsProxyTestCase):
    answer = staticmethod(answer)

    def url(self, size, seed):
        return "https://127.0.0.1:%d/v1/random/%d/%d" % (self.tls_port, size, seed)

    def curl_at_a_limited_rate(self):
        # curl opens large windows and reads at its rate: the PING's answer waits behind
        # megabytes of DATA in the socket buffers.
        size, seed = 20 * MIB, 1
        with tempfile.NamedTemporaryFile(dir=self.certs) as out:
            done = subprocess.run(
                ["curl", "-sS", "-k", "--http2", "--limit-rate", "256k", "-o", out.name,
                 "-w", "%{http_version} %{http_code}", self.url(size, seed)],
                capture_output=True, timeout=240)
            self.assertEqual(done.returncode, 0, "curl failed: %r" % done.stderr)
            self.assertEqual(done.stdout, b"2 200")
            with open(out.name, "rb") as f:
                got = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(got, hashlib.sha256(payload(size, seed)).hexdigest(),
                         "curl received other bytes than the upstream sent")

    def nghttp_behind_a_slow_pipe(self):
        # nghttp writes the body to a pipe this test drains slowly; while it waits on the
        # pipe it reads nothing from the socket, and it opens no more window than it reads.
        size, seed = 20 * MIB, 2
        digest = hashlib.sha256()
        nghttp = subprocess.Popen(["nghttp", self.url(size, seed)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            received = read_paced(nghttp.stdout.read1, 256 * 1024, digest.update)
            status = nghttp.wait(timeout=30)
        finally:
            if nghttp.poll() is None:
                nghttp.kill()
                nghttp.wait()
        self.assertEqual(status, 0, "nghttp failed: %r" % nghttp.stderr.read())
        self.assertEqual(received, size)
        self.assertEqual(digest.hexdigest(), hashlib.sha256(payload(size, seed)).hexdigest(),
                         "nghttp received other bytes than the upstream sent")

    def silent_reader_with_a_late_request(self):
        # A client that opens every window at once, never answers a PING and sends nothing
        # while it reads at 320 KB/s; midway it asks for something else on the connection.
        size, seed = 16 * MIB, 3
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        raw.settimeout(20)
        raw.connect(("127.0.0.1", self.tls_port))
        conn = context.wrap_socket(raw)
        self.assertEqual(conn.selected_alpn_protocol(), "h2")
        most = 2 ** 31 - 1
        conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                     + frame(4, 0, 0, struct.pack(">HI", 4, most))  # SETTINGS, stream window
                     + frame(8, 0, 0, struct.pack(">I", most - 65535))  # WINDOW_UPDATE
                     + frame(1, 5, 1, get_headers("/v1/random/%d/%d" % (size, seed))))
        small_path = "/v1/late/%d" % seed
        state = {"buffer": b"", "digest": hashlib.sha256(), "data": 0, "late_head": False,
                 "ended": False, "late_sent": None, "late_seen": None, "goaway": None}

        def read(n):
            if state["ended"]:
                return b""
            if state["late_sent"] is None and state["data"] >= 3 * MIB:
                # By now a PING has gone out and waits, unanswered, behind the data.
                conn.sendall(frame(1, 5, 3, get_headers(small_path)))
                state["late_sent"] = time.monotonic()
            if state["late_sent"] is not None and state["late_seen"] is None and any(
                    r.target == small_path for r in self.upstream.requests):
                state["late_seen"] = time.monotonic()
            return conn.recv(n)

        def take(chunk):
            state["buffer"] += chunk
            buffer = state["buffer"]
            while len(buffer) >= 9:
                length = int.from_bytes(buffer[:3], "big")
                if len(buffer) < 9 + length:
                    break
                kind, flags = buffer[3], buffer[4]
                stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                body, buffer = buffer[9:9 + length], buffer[9 + length:]
                if kind == 0 and stream == 1:
                    state["digest"].update(body)
                    state["data"] += len(body)
                    state["ended"] = bool(flags & 1)
                elif kind == 1 and stream == 3:
                    state["late_head"] = True
                elif kind == 7:
                    state["goaway"] = body
                    state["ended"] = True
                elif kind == 3 and stream == 1:
                    state["ended"] = True
            state["buffer"] = buffer

        with conn:
            read_paced(read, 320 * 1000, take)
        self.assertIsNone(state["goaway"], "the connection was ended while the client read")
        self.assertEqual(state["data"], size)
        self.assertEqual(state["digest"].hexdigest(),
                         hashlib.sha256(payload(size, seed)).hexdigest())
        self.assertTrue(state["late_head"], "the late request was never answered")
        self.assertIsNotNone(state["late_seen"], "the late request never reached the upstream")
        self.assertLess(state["late_seen"] - state["late_sent"], 3,
                        "the late request waited for the download to reach the upstream")

    def http1_reader_below_the_minimum_rate(self):
        # 4 KiB every 10 s (400 B/s): each read is progress, but far below the minimum rate.
        size, seed = 4 * MIB, 4
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.proxy.port))
        started = time.monotonic()
        s.sendall(b"GET /v1/random/%d/%d HTTP/1.1\r\nhost: x\r\n\r\n" % (size, seed))
        received = 0
        with s:
            s.settimeout(10)
            while time.monotonic() - started < 75:
                try:
                    data = s.recv(4096)
                except ConnectionResetError:
                    break
                except (socket.timeout, TimeoutError):
                    continue
                if not data:
                    break
                received += len(data)
                time.sleep(10)
        took = time.monotonic() - started
        self.assertLess(received, size, "the slow reader got the whole body")
        self.assertLess(took, 60, "a reader below the minimum rate kept its connection %.0f s" % took)
        self.assertGreater(took, 25, "the slow reader was cut off before a rate window had passed")

    def http2_stream_fed_a_byte_at_a_time(self):
        # Stream window 0, then a 1-byte WINDOW_UPDATE every 2 s: the stream always moves,
        # a byte at a time. It must be reset, not held open with its upstream connection.
        client = RawH2(self.tls_port, settings=struct.pack(">HI", 4, 0))
        client.send(frame(1, 5, 1, get_headers("/v1/random/%d/%d" % (MIB, 5))))
        started = time.monotonic()
        reset = None
        next_update = started
        try:
            while reset is None and time.monotonic() - started < 70:
                if time.monotonic() >= next_update:
                    client.send(frame(8, 0, 1, struct.pack(">I", 1)))
                    next_update += 2
                got = client.next_frame(until=min(next_update, started + 70))
                if got is None:
                    self.fail("the connection ended instead of the stream")
                if got != "timeout" and got[0] == 3 and got[2] == 1:
                    reset = time.monotonic() - started
        finally:
            client.close()
        self.assertIsNotNone(reset, "a stream fed a byte at a time was never reset")
        self.assertGreater(reset, 25)
        self.assertLess(reset, 45)

    def idle_http2_connection(self):
        # No stream is ever opened; PINGs are answered. The connection is told GOAWAY
        # (NO_ERROR) after the idle time and closed.
        client = RawH2(self.tls_port)
        started = time.monotonic()
        goaway = None
        try:
            while time.monotonic() - started < 70:
                got = client.next_frame(until=started + 70)
                if got in (None, "timeout"):
                    break
                if got[0] == 7:
                    goaway = (time.monotonic() - started, int.from_bytes(got[3][4:8], "big"))
                    break
            ended = client.next_frame(until=time.monotonic() + 3) is None
        finally:
            client.close()
        self.assertIsNotNone(goaway, "an idle HTTP/2 connection was never closed")
        took, code = goaway
        self.assertEqual(code, 0, "GOAWAY with an error code")
        self.assertGreater(took, 28)
        self.assertLess(took, 36)
        self.assertTrue(ended, "the connection stayed open after GOAWAY")

    def test_slow_readers(self):
        run_cases_in_parallel(self, {
            "curl --limit-rate": self.curl_at_a_limited_rate,
            "nghttp into a slow pipe": self.nghttp_behind_a_slow_pipe,
            "silent reader, late request": self.silent_reader_with_a_late_request,
            "HTTP/1.1 reader below the minimum rate": self.http1_reader_below_the_minimum_rate,
            "HTTP/2 stream fed a byte at a time": self.http2_stream_fed_a_byte_at_a_time,
            "idle HTTP/2 connection": self.idle_http2_connection,
        })


if __name__ == "__main__":
    unittest.main()
