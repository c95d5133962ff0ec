"""Slow but steady HTTP/2 downloads over TLS: a client that reads slower than the proxy
writes keeps its connection for as long as the download lasts, whether it shows it is
there by its WINDOW_UPDATEs or only by taking the data, and further requests on that
connection reach the upstream while it reads. Every body is pseudo-random and compared by
digest. Each case lasts over a minute; they run at once."""

import hashlib
import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Proxy, make_certificate, run_cases_in_parallel
from upstream import FakeUpstream, response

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


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def get_headers(path):
    # :method GET, :scheme https, :path (literal, not indexed), :authority "x".
    encoded = path.encode()
    return b"\x82\x87\x04" + bytes([len(encoded)]) + encoded + b"\x41\x01x"


class SlowDownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="stavora_slow_")
        make_certificate(cls.certs)
        cls.upstream = FakeUpstream(answer)
        cls.proxy = Proxy(expect_listeners=2, REST_URL=cls.upstream.url, TLS_PORT="0",
                          TLS_CRT=os.path.join(cls.certs, "cert.pem"),
                          TLS_KEY=os.path.join(cls.certs, "key.pem")).__enter__()
        cls.tls_port = cls.proxy.ports[1]

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.upstream.close()
        shutil.rmtree(cls.certs, ignore_errors=True)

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

    def test_slow_downloads_complete_whole(self):
        run_cases_in_parallel(self, {
            "curl --limit-rate": self.curl_at_a_limited_rate,
            "nghttp into a slow pipe": self.nghttp_behind_a_slow_pipe,
            "silent reader, late request": self.silent_reader_with_a_late_request,
        })


if __name__ == "__main__":
    unittest.main()
