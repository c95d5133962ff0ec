"""How upstream answers reach clients: status, fields and framing as exact bytes; bodies
compared byte for byte (seeded pseudo-random, sizes around the read and write piece sizes,
each upstream framing) over HTTP/1.1, HTTP/1.1 over TLS and HTTP/2, also to clients that
read slowly; bodies that break off; and streaming with bounded memory."""

import hashlib
import os
import random
import re
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import (ChunkedDecoder, TlsProxyTestCase, read_response, read_until_closed,
                     run_cases_in_parallel)
from upstream import response

MIB = 1024 * 1024
# Around the pieces the relay works in: 16 KiB HTTP/2 frames and TLS records, the 32 KiB of
# unsent HTTP/1.x output that pauses the body, the 64 KiB and then 256 KiB upstream reads.
SIZES = (1, 16383, 16385, 32769, 65537, 262147, MIB + 7, 3 * MIB + 5)
FRAMINGS = ("length", "chunked", "close")

ANSWERS = {
    "/v1/five": response(200, [("content-length", "5"), ("content-type", "text/x")], b"hello"),
    "/v1/cookies": response(200, [("set-cookie", "a=1"), ("x-other", "o"), ("set-cookie", "b=2"),
                                  ("content-length", "0")], b""),
    "/v1/connection": response(200, [("connection", "close"), ("keep-alive", "timeout=5"),
                                     ("content-length", "2")], b"ok"),
    "/v1/dated": response(200, [("date", "Mon, 01 Jan 2024 00:00:00 GMT"), ("content-length", "0")], b""),
    "/v1/bare": response(200, [("content-length", "0")], b""),
    "/v1/599": response(599, [("content-length", "1")], b"x", reason="Whatever"),
    "/v1/204": response(204, [], b""),
    "/v1/304": response(304, [("content-length", "10")], b""),
    "/v1/chunked": (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                    b"3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"),
}


def payload(size, seed):
    return random.Random(seed).randbytes(size)


def seed_of(size, framing):
    return size * 3 + FRAMINGS.index(framing)


def random_answer(size, framing):
    """An answer of `size` seeded pseudo-random bytes, framed by length, in chunks of
    pseudo-random sizes, or by the end of the connection."""
    body = payload(size, seed_of(size, framing))

    def send(conn):
        if framing == "length":
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % size + body)
            return True
        if framing == "close":
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + body)
            return False
        conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
        sizes = random.Random(size)
        at = 0
        while at < size:
            n = min(sizes.randint(1, 100000), size - at)
            conn.sendall(b"%x\r\n" % n + body[at:at + n] + b"\r\n")
            at += n
        conn.sendall(b"0\r\n\r\n")
        return True
    return send


class StreamedBody:
    """A long pseudo-random body made block by block as it is sent (never whole in memory);
    the digest of what went out is kept under its seed."""
    sent = {}
    done = threading.Event()  # set once a body has been sent whole

    def __init__(self, size, seed):
        self.size, self.seed = size, seed

    def __call__(self, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % self.size)
        source, digest, left = random.Random(self.seed), hashlib.sha256(), self.size
        while left:
            block = source.randbytes(min(MIB, left))
            digest.update(block)
            conn.sendall(block)
            left -= len(block)
        StreamedBody.sent[self.seed] = digest.hexdigest()
        StreamedBody.done.set()
        return True


def answer(request):
    path = request.target
    parts = path.split("/")
    if path == "/v1/until-close":
        def send(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\nall of it")
            return False
        return send
    if path == "/v1/breaks":
        def send(conn):
            conn.sendall(response(200, [("content-length", "1000")], b"only this"))
            time.sleep(0.1)
            return False
        return send
    if parts[2] == "random":  # /v1/random/<size>/<framing>
        return random_answer(int(parts[3]), parts[4])
    if parts[2] == "streamed":  # /v1/streamed/<size>/<seed>
        return StreamedBody(int(parts[3]), int(parts[4]))
    return ANSWERS[path]


def first_difference(got, expected):
    for i in range(0, min(len(got), len(expected)), 4096):
        if got[i:i + 4096] != expected[i:i + 4096]:
            return i + next(j for j, (a, b) in enumerate(zip(got[i:i + 4096], expected[i:i + 4096]))
                            if a != b)
    return min(len(got), len(expected))


def assert_same_body(got, size, framing, what):
    expected = payload(size, seed_of(size, framing))
    if got != expected:
        raise AssertionError(
            "%s: %d-byte %s body relayed as %d bytes, first wrong byte at offset %d"
            % (what, size, framing, len(got), first_difference(got, expected)))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RelayTest(TlsProxyTestCase):
    answer = staticmethod(answer)

    def connect(self, tls=False, receive_buffer=None):
        raw = socket.socket()
        if receive_buffer:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.settimeout(20)
        raw.connect(("127.0.0.1", self.tls_port if tls else self.proxy.port))
        if not tls:
            return raw
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["http/1.1"])
        return context.wrap_socket(raw)

    def raw(self, path):
        with self.proxy.connect() as s:
            s.sendall(b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % path.encode())
            return read_until_closed(s)

    def test_upstream_answers_become_exact_client_bytes(self):
        # DATE stands for the proxy's own date field.
        close = b"connection: close\r\n\r\n"
        cases = {
            "length becomes chunks": ("/v1/five", b"HTTP/1.1 200 OK\r\ncontent-type: text/x\r\n"
                                      b"transfer-encoding: chunked\r\nDATE" + close +
                                      b"5\r\nhello\r\n0\r\n\r\n"),
            "repeated fields keep their order": (
                "/v1/cookies", b"HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n"
                b"x-other: o\r\ntransfer-encoding: chunked\r\nDATE" + close + b"0\r\n\r\n"),
            "connection dropped, keep-alive relayed": (
                "/v1/connection", b"HTTP/1.1 200 OK\r\nkeep-alive: timeout=5\r\n"
                b"transfer-encoding: chunked\r\nDATE" + close + b"2\r\nok\r\n0\r\n\r\n"),
            "the upstream's date kept": (
                "/v1/dated", b"HTTP/1.1 200 OK\r\ndate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                b"transfer-encoding: chunked\r\n" + close + b"0\r\n\r\n"),
            "empty body is just the last chunk": (
                "/v1/bare", b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nDATE" + close +
                b"0\r\n\r\n"),
            "unknown status code": (
                "/v1/599", b"HTTP/1.1 599 <unknown status code>\r\ntransfer-encoding: chunked\r\n"
                b"DATE" + close + b"1\r\nx\r\n0\r\n\r\n"),
            "204": ("/v1/204", b"HTTP/1.1 204 No Content\r\nDATE" + close),
            "304 keeps its length, sends no body": (
                "/v1/304", b"HTTP/1.1 304 Not Modified\r\ncontent-length: 10\r\nDATE" + close),
            "upstream chunks re-framed": (
                "/v1/chunked", b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nDATE" + close +
                b"7\r\nabcdefg\r\n0\r\n\r\n"),
            "body to the end of the connection": (
                "/v1/until-close", b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nDATE" +
                close + b"9\r\nall of it\r\n0\r\n\r\n"),
            "body that breaks off is truncated, not completed": (
                "/v1/breaks", b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nDATE" + close +
                b"9\r\nonly this\r\n"),
        }
        date = rb"date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
        for name, (path, expected) in cases.items():
            with self.subTest(name):
                pattern = date.join(re.escape(part) for part in expected.split(b"DATE"))
                got = self.raw(path)
                self.assertRegex(got, re.compile(pattern + rb"\Z"),
                                 "expected %r" % expected)

    def test_connection_field_is_not_relayed_but_keep_alive_is(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/connection HTTP/1.1\r\n\r\n")
            _, headers, body, _ = read_response(s)
            self.assertNotIn("connection", [n for n, _ in headers])
            self.assertIn(("keep-alive", "timeout=5"), headers)
            s.sendall(b"GET /v1/five HTTP/1.1\r\n\r\n")
            self.assertEqual(read_response(s)[2], b"hello")

    def test_bodiless_statuses_keep_the_connection_in_step(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/204 HTTP/1.1\r\n\r\nGET /v1/304 HTTP/1.1\r\n\r\n"
                      b"GET /v1/five HTTP/1.1\r\nConnection: close\r\n\r\n")
            data = read_until_closed(s)
        first, second, third = data.split(b"HTTP/1.1 ")[1:]
        self.assertTrue(first.startswith(b"204 No Content\r\n"), first)
        self.assertTrue(first.endswith(b"\r\n\r\n"), first)
        self.assertTrue(second.startswith(b"304 Not Modified\r\n"), second)
        self.assertTrue(second.endswith(b"\r\n\r\n"), second)
        self.assertTrue(third.endswith(b"5\r\nhello\r\n0\r\n\r\n"), third)

    def test_bodies_arrive_whole_over_http1(self):
        # One connection for all: each answer must end exactly where the next begins.
        for tls in (False, True):
            with self.subTest(tls=tls), self.connect(tls) as s:
                for framing in FRAMINGS:
                    for size in SIZES:
                        what = "%s, %s, %d bytes" % ("TLS" if tls else "plain", framing, size)
                        s.sendall(b"GET /v1/random/%d/%s HTTP/1.1\r\n\r\n" % (size, framing.encode()))
                        status, _, body, rest = read_response(s, timeout=20)
                        self.assertEqual((status, rest), (200, b""), what)
                        assert_same_body(body, size, framing, what)

    def test_bodies_arrive_whole_over_http2(self):
        urls, outputs = [], []
        for framing in FRAMINGS:
            for size in SIZES:
                urls.append((size, framing))
                outputs += ["-o", os.path.join(self.certs, "%s-%d" % (framing, size)),
                            "https://127.0.0.1:%d/v1/random/%d/%s" % (self.tls_port, size, framing)]
        done = subprocess.run(["curl", "-sS", "-k", "--http2", "-w", "%{http_version} %{http_code}\n",
                               *outputs], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, "curl failed: %r" % done.stderr)
        self.assertEqual(done.stdout.decode().split("\n")[:-1], ["2 200"] * len(urls))
        for size, framing in urls:
            with self.subTest(framing=framing, size=size):
                with open(os.path.join(self.certs, "%s-%d" % (framing, size)), "rb") as f:
                    assert_same_body(f.read(), size, framing, "HTTP/2")

    def test_bodies_arrive_whole_at_slow_readers(self):
        # A small receive buffer and pauses between reads: once the proxy's send buffer
        # (megabytes on loopback) is full, its writes are cut short and resumed many times.
        def slow_read(tls, framing, http10=False):
            size = 6 * MIB + 7
            with self.connect(tls, receive_buffer=4096) as s:
                s.sendall(b"GET /v1/random/%d/%s HTTP/1.%d\r\n\r\n"
                          % (size, framing.encode(), 0 if http10 else 1))
                data = bytearray()
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                    time.sleep(0.0005)
                    if not http10 and data.endswith(b"\r\n0\r\n\r\n"):
                        break
            head, _, framed = bytes(data).partition(b"\r\n\r\n")
            if http10:
                body = framed
            else:
                pieces = []
                decoder = ChunkedDecoder(pieces.append)
                decoder.feed(framed)
                self.assertTrue(decoder.done, "the chunked body did not end")
                self.assertEqual(decoder.rest, b"")
                body = b"".join(pieces)
            assert_same_body(body, size, framing, ("TLS" if tls else "plain") + " slow reader")

        run_cases_in_parallel(self, {
            "plain, length": lambda: slow_read(False, "length"),
            "plain, chunked": lambda: slow_read(False, "chunked"),
            "plain, HTTP/1.0 client": lambda: slow_read(False, "length", http10=True),
            "TLS, length": lambda: slow_read(True, "length"),
            "TLS, chunked": lambda: slow_read(True, "chunked"),
        })

    def test_large_body_streams_whole_with_flat_memory(self):
        size, seed = 200 * MIB, 7
        pid = self.proxy.process.pid
        before = rss_kib(pid)
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.02)

        threading.Thread(target=watch, daemon=True).start()
        digest = hashlib.sha256()
        decoder = ChunkedDecoder(digest.update)
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/streamed/%d/%d HTTP/1.1\r\n\r\n" % (size, seed))
            s.settimeout(60)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(16384)
                self.assertTrue(chunk, "closed before the head")
                head += chunk
            head, _, framed = head.partition(b"\r\n\r\n")
            decoder.feed(framed)
            slow_until = 4 * MIB  # read slowly at first: back-pressure, not read-ahead
            while not decoder.done:
                chunk = s.recv(1 << 20 if decoder.offset > slow_until else 16384)
                self.assertTrue(chunk, "closed inside the body after %d bytes" % decoder.offset)
                decoder.feed(chunk)
                if decoder.offset <= slow_until:
                    time.sleep(0.002)
        done.set()
        self.assertEqual(decoder.rest, b"")
        self.assertEqual(decoder.offset, size)
        self.assertTrue(StreamedBody.done.wait(5), "the upstream did not finish sending")
        self.assertEqual(digest.hexdigest(), StreamedBody.sent.get(seed),
                         "the client received other bytes than the upstream sent")
        self.assertLess(peak[0] - before, 16 * 1024, "RSS grew by %d KiB" % (peak[0] - before))


if __name__ == "__main__":
    unittest.main()
