"""Client addresses behind a TCP balancer: the proxy with PROXY_PROTOCOL=1 behind Debian's
haproxy, which sends the PROXY header in version 1 (send-proxy) and version 2 (send-proxy-v2)
on both listeners; the client's own address and port, not haproxy's, reach the access log.
A connection without a header (or with a broken one) is closed without an answer, and a bad
setting stops start-up naming the variable."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Proxy, base_env, make_certificate, run
from upstream import FakeUpstream, response

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

HAPROXY_CONFIG = """\
global
    maxconn 100

defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
"""

FRONTEND = """
frontend {name}
    bind 127.0.0.1:{port}
    default_backend {name}
backend {name}
    server proxy 127.0.0.1:{target} {option}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("haproxy does not listen on %d" % port)


def read_records(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().split(b"\n") if line]


def record_for(path, request_path, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [r for r in read_records(path) if r["path"] == request_path]
        if found:
            return found[-1]
        time.sleep(0.02)
    raise AssertionError("no record for %s in %r" % (request_path, read_records(path)))


class ProxyProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stavora_proxy_protocol_")
        make_certificate(cls.work)
        cls.upstream = FakeUpstream(lambda r: response(200, [("content-length", "5")], b"hello"))
        cls.log = os.path.join(cls.work, "access.log")
        # No probe: the harness's probe request carries no PROXY header.
        cls.proxy = Proxy(expect_listeners=2, probe=False, PROXY_PROTOCOL="1",
                          REST_URL=cls.upstream.url, ACCESS_LOG=cls.log, TLS_PORT="0",
                          TLS_CRT=os.path.join(cls.work, "cert.pem"),
                          TLS_KEY=os.path.join(cls.work, "key.pem")).__enter__()
        plain, tls = cls.proxy.ports[0], cls.proxy.ports[1]
        cls.fronts = {}
        config = HAPROXY_CONFIG
        for version, option in (("v1", "send-proxy"), ("v2", "send-proxy-v2")):
            for listener, target in (("http", plain), ("https", tls)):
                name = "%s_%s" % (version, listener)
                cls.fronts[name] = free_port()
                config += FRONTEND.format(name=name, port=cls.fronts[name], target=target,
                                          option=option)
        path = os.path.join(cls.work, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(config)
        cls.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", path], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for port in cls.fronts.values():
            wait_for_port(port)

    @classmethod
    def tearDownClass(cls):
        cls.haproxy.terminate()
        cls.haproxy.wait(timeout=10)
        cls.haproxy.stderr.close()
        cls.proxy.__exit__(None, None, None)
        cls.upstream.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_client_address_comes_from_the_header(self):
        # Each client connects from an address of its own on the loopback network; haproxy
        # connects to the proxy from 127.0.0.1.
        cases = {"v1_http": ("127.0.0.11", "http", "http1"),
                 "v1_https": ("127.0.0.12", "https", "http2"),
                 "v2_http": ("127.0.0.13", "http", "http1"),
                 "v2_https": ("127.0.0.14", "https", "http2")}
        for name, (address, scheme, protocol) in cases.items():
            with self.subTest(name):
                path = "/v1/from/" + name
                done = subprocess.run(
                    ["curl", "-sk", "--interface", address, "-w", "%{local_port}", "-o",
                     os.devnull, "%s://localhost:%d%s" % (scheme, self.fronts[name], path)],
                    capture_output=True, timeout=15)
                self.assertEqual(done.returncode, 0, done.stderr)
                record = record_for(self.log, path)
                self.assertEqual((record["client"], record["client_port"], record["status"],
                                  record["protocol"]),
                                 (address, int(done.stdout), 200, protocol))

    def test_a_connection_without_a_valid_header_is_closed_unanswered(self):
        plain, tls = self.proxy.ports[0], self.proxy.ports[1]
        cases = {
            "HTTP/1.1 request": (plain, b"GET /v1/direct HTTP/1.1\r\nHost: x\r\n\r\n"),
            "TLS ClientHello": (tls, b"\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03" + bytes(32)),
            "broken v1 header": (plain, b"PROXY TCP4 192.0.2.1 10.0.0.1 80\r\nGET / HTTP/1.1\r\n\r\n"),
            "v2 signature, then a request": (plain, b"\r\n\r\n\x00\r\nQUIT\n\x31\x11\x00\x0c"
                                             + bytes(12) + b"GET / HTTP/1.1\r\n\r\n"),
        }
        for name, (port, data) in cases.items():
            with self.subTest(name), socket.create_connection(("127.0.0.1", port)) as s:
                s.settimeout(5)
                s.sendall(data)
                try:
                    self.assertEqual(s.recv(4096), b"")
                except ConnectionResetError:
                    pass
        self.assertFalse(any(r["path"] == "/v1/direct" for r in read_records(self.log)))

    def test_the_header_may_come_in_pieces(self):
        # A header split over several segments, then the request on the same connection.
        path = "/v1/pieces"
        with socket.create_connection(("127.0.0.1", self.proxy.ports[0])) as s:
            for piece in (b"PROXY TCP4 19", b"8.51.100.9 10.0.0.1 4", b"4321 80\r"):
                s.sendall(piece)
                time.sleep(0.05)
            s.sendall(b"\nGET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            s.settimeout(5)
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
        record = record_for(self.log, path)
        self.assertEqual((record["client"], record["client_port"]), ("198.51.100.9", 44321))


class SettingTest(unittest.TestCase):
    def test_a_bad_value_stops_start_up_naming_the_variable(self):
        status, out, err = run(env=base_env(PROXY_PROTOCOL="yes"))
        self.assertEqual((status, out, err.decode()),
                         (1, b"", 'Error: PROXY_PROTOCOL="yes": Custom { kind: InvalidInput, '
                                  'error: "expected 0 or 1" }\n'))

    def test_off_serves_clients_directly(self):
        for setting in ("0", ""):
            with self.subTest(setting=setting), Proxy(PROXY_PROTOCOL=setting) as proxy:
                with proxy.connect() as s:
                    s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 404"))


if __name__ == "__main__":
    unittest.main()
