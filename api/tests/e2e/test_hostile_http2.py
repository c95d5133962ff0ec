"""HTTP/2 and TLS clients that try to hold what the proxy has: a stream window left at zero,
request bodies that never end, a client that stops reading, handshakes queued behind
silent sockets, and a response that outlasts a graceful stop. Each waits out one of
the proxy's time-outs, so the cases run at once."""

import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from harness import Proxy, assert_closed, long_timeout, run_cases_in_parallel
from upstream import FakeUpstream

CERTS = None

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
INITIAL_WINDOW_SIZE = 4


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="stavora_hostile_")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
                    "server.crt", "-days", "2", "-subj", "/CN=localhost"],
                   cwd=CERTS, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def tls_proxy(**env):
    return Proxy(expect_listeners=2, TLS_PORT="0", TLS_CRT=os.path.join(CERTS, "server.crt"),
                 TLS_KEY=os.path.join(CERTS, "server.key"), **env)


def frame(kind, flags=0, stream=0, payload=b""):
    return (struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream)
            + payload)


def field(index, value):
    """An HPACK field without indexing, its name from the static table."""
    value = value.encode()
    name = bytes([index]) if index < 15 else bytes([15, index - 15])
    return name + bytes([len(value)]) + value


def request_block(method, path, length=None):
    block = (b"\x82" if method == "GET" else b"\x83") + b"\x87" + field(4, path) + b"\x41\x01x"
    if length is not None:
        block += field(28, str(length))  # content-length
    return block


class H2Connection:
    """HTTP/2 over TLS by raw frames; it answers the server's PINGs while it waits."""

    def __init__(self, port, window=65535, receive_buffer=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        raw = socket.socket()
        raw.settimeout(10)
        if receive_buffer:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.connect(("127.0.0.1", port))
        self.sock = context.wrap_socket(raw)
        self.input = b""
        self.send(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, window)))

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def wait_for(self, wanted, limit):
        """The first frame for which wanted(type, flags, stream, payload) holds, with the time
        it came; (None, elapsed) when the connection ends or `limit` seconds pass first."""
        started = time.monotonic()
        while True:
            while len(self.input) >= 9:
                length = int.from_bytes(self.input[:3], "big")
                if len(self.input) < 9 + length:
                    break
                kind, flags = self.input[3], self.input[4]
                stream = int.from_bytes(self.input[5:9], "big") & 0x7FFFFFFF
                payload, self.input = self.input[9:9 + length], self.input[9 + length:]
                if kind == PING and not flags & 1:
                    self.send(frame(PING, 1, 0, payload))
                if wanted(kind, flags, stream, payload):
                    return (kind, flags, stream, payload), time.monotonic() - started
            left = started + limit - time.monotonic()
            if left <= 0:
                return None, time.monotonic() - started
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None, time.monotonic() - started
            self.input += chunk


def reset_of(stream_id):
    return lambda kind, flags, stream, payload: kind == RST_STREAM and stream == stream_id


def big_body(request):
    """/v1/big/<MiB>: a body of that many MiB; /v1/trickle: a byte every half second for a
    minute."""
    if request.target == "/v1/trickle":
        def trickle(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
            for _ in range(120):
                conn.sendall(b"1\r\nz\r\n")
                time.sleep(0.5)
            conn.sendall(b"0\r\n\r\n")
            return True
        return trickle
    mebibytes = int(request.target.rsplit("/", 1)[1])

    def send(conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % (mebibytes << 20))
        block = b"z" * 65536
        for _ in range(mebibytes * 16):
            conn.sendall(block)
        return True
    return send


class MalformedPathTest(unittest.TestCase):
    maxDiff = None

    def test_raw_bytes_in_the_path_reset_only_their_stream(self):
        # A :path with bytes outside visible ASCII is malformed: its stream is reset with
        # PROTOCOL_ERROR and never forwarded; the connection and its other streams go on.
        with FakeUpstream() as upstream, tls_proxy(REST_URL=upstream.url) as proxy:
            connection = H2Connection(proxy.ports[1])
            paths = [b"/v1/caf\xc3\xa9", b"/v1/" + b"\xff" * 100, b"/v1/x?q=\x80", b"/v1/a b",
                     b"/v1/caf%C3%A9"]
            for number, path in enumerate(paths):
                block = b"\x82\x87\x04" + bytes([len(path)]) + path + b"\x41\x01x"
                connection.send(frame(HEADERS, 0x5, 2 * number + 1, block))
            answers = {}
            while len(answers) < len(paths):
                found, _ = connection.wait_for(
                    lambda kind, flags, stream, payload: kind in (HEADERS, RST_STREAM), 10)
                self.assertIsNotNone(found, answers)
                kind, _, stream, payload = found
                # A reset's error code, or the status of an answer (0x88: 200 from the table).
                answers[paths[stream // 2]] = ("reset", payload) if kind == RST_STREAM else \
                    ("answer", payload[:1])
            connection.close()
            protocol_error = ("reset", struct.pack(">I", 1))
            self.assertEqual(answers, {path: protocol_error for path in paths[:-1]} |
                             {b"/v1/caf%C3%A9": ("answer", b"\x88")})
            self.assertEqual([r.target for r in upstream.requests], ["/v1/caf%C3%A9"])


class HostileHttp2Test(unittest.TestCase):
    def test_time_limits_against_clients_that_hold_on(self):
        with FakeUpstream(big_body) as upstream, tls_proxy(REST_URL=upstream.url) as proxy, \
                tls_proxy(cpus={0}, REST_URL=upstream.url) as stopping, \
                tls_proxy(cpus={0}) as queued:
            port = proxy.ports[1]
            cases = {
                "a zero window with data waiting resets the stream after 30 s":
                    lambda: self.zero_window(port),
                "a request body with no DATA for 5 s is reset":
                    lambda: self.idle_body(port),
                "a request body not whole within 30 s is reset":
                    lambda: self.slow_body(port),
                "a client that reads nothing for a 30 s rate window is cut off":
                    lambda: self.not_reading(port),
                "a graceful stop ends after 30 s although a response goes on":
                    lambda: self.graceful_stop(stopping),
                "a queued handshake counts its 3 s from the accept":
                    lambda: self.queued_handshake(queued.ports[1]),
            }
            run_cases_in_parallel(self, cases)

    def zero_window(self, port):
        connection = H2Connection(port, window=0)
        connection.send(frame(HEADERS, 0x5, 1, request_block("GET", "/v1/big/4")))
        head, _ = connection.wait_for(lambda kind, flags, stream, payload: kind == HEADERS, 10)
        self.assertIsNotNone(head)
        # A rate window (not scaled in any build): nothing is taken in it.
        reset, elapsed = connection.wait_for(reset_of(1), 45)
        connection.close()
        self.assertIsNotNone(reset, "no reset after %.1f s" % elapsed)
        self.assertGreater(elapsed, 28)
        self.assertLess(elapsed, 38)

    def idle_body(self, port):
        connection = H2Connection(port)
        connection.send(frame(HEADERS, 0x4, 1, request_block("POST", "/v1/echo", 100)) +
                        frame(DATA, 0, 1, b"0123456789"))
        reset, elapsed = connection.wait_for(reset_of(1), 20)
        connection.close()
        self.assertIsNotNone(reset, "no reset after %.1f s" % elapsed)
        self.assertGreater(elapsed, 4.5)
        self.assertLess(elapsed, 11)

    def slow_body(self, port):
        connection = H2Connection(port)
        connection.send(frame(HEADERS, 0x4, 1, request_block("POST", "/v1/echo", 1000)))
        started = time.monotonic()
        reset = None
        while reset is None and time.monotonic() - started < long_timeout(30) + 15:
            connection.send(frame(DATA, 0, 1, b"x"))
            reset, _ = connection.wait_for(reset_of(1), 2)
        elapsed = time.monotonic() - started
        connection.close()
        self.assertIsNotNone(reset, "no reset after %.1f s" % elapsed)
        self.assertGreater(elapsed, long_timeout(30) - 2)
        self.assertLess(elapsed, long_timeout(30) + 8)

    def not_reading(self, port):
        # The client reads nothing but grants window in steps small enough that the proxy's
        # writes stay small, and acknowledges PINGs blindly: the proxy goes on reading while
        # a write waits, once the socket buffers are full.
        connection = H2Connection(port, window=16384, receive_buffer=4096)
        connection.send(frame(HEADERS, 0x5, 1, request_block("GET", "/v1/big/64")))
        grant = frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 16384)) + \
            frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 16384))
        started = time.monotonic()
        try:
            while time.monotonic() - started < long_timeout(60) + 40:
                for _ in range(50):
                    connection.send(grant)
                    time.sleep(0.01)
                connection.send(frame(PING, 1, 0, b"\0" * 8))
        except (OSError, ssl.SSLError):
            pass
        elapsed = time.monotonic() - started
        connection.close()
        self.assertGreater(elapsed, 28)
        self.assertLess(elapsed, 50)

    def graceful_stop(self, proxy):
        connection = H2Connection(proxy.ports[1])
        connection.send(frame(HEADERS, 0x5, 1, request_block("GET", "/v1/trickle")))
        head, _ = connection.wait_for(lambda kind, flags, stream, payload: kind == HEADERS, 10)
        self.assertIsNotNone(head)
        proxy.process.send_signal(signal.SIGTERM)
        started = time.monotonic()
        ended, elapsed = connection.wait_for(lambda *frame: False, long_timeout(30) + 15)
        status = proxy.process.wait(timeout=15)
        exited = time.monotonic() - started
        connection.close()
        self.assertEqual(status, 0)
        self.assertGreater(elapsed, long_timeout(30) - 2)
        self.assertLess(exited, long_timeout(30) + 5)

    def queued_handshake(self, port):
        # One worker: 256 silent sockets hold every handshake slot; one more waits its turn.
        silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(256)]
        try:
            time.sleep(0.2)  # accepted before the one that must queue
            with socket.create_connection(("127.0.0.1", port)) as waiting:
                started = time.monotonic()
                assert_closed(waiting, timeout=15)
                elapsed = time.monotonic() - started
        finally:
            for s in silent:
                s.close()
        self.assertGreater(elapsed, 2.5)
        self.assertLess(elapsed, 4.5)


if __name__ == "__main__":
    unittest.main()
