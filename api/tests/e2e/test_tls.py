"""The TLS listener as clients meet it: start-up with every kind of certificate and key file
(made with the openssl tool while the tests run), the TLS configuration as openssl s_client
sees it, HTTP/2 and HTTP/1.1 by ALPN with curl and nghttp, requests relayed over both, the
time-outs of handshakes and of HTTP/2 connections, and stopping both listeners together."""

import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from harness import Proxy, assert_closed, base_env, read_response, run, run_cases_in_parallel
from upstream import FakeUpstream, response

CERTS = None  # the directory of the files made by setUpModule


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], cwd=CERTS, check=True, input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def path(name):
    return os.path.join(CERTS, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


def self_signed(name, *key_args):
    openssl("req", "-x509", "-newkey", *key_args, "-nodes", "-keyout", name + ".key",
            "-out", name + ".crt", "-days", "2", "-subj", "/CN=" + name)


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="stavora_tls_")
    self_signed("rsa", "rsa:2048")
    self_signed("ecdsa", "ec", "-pkeyopt", "ec_paramgen_curve:P-256")
    self_signed("ed25519", "ed25519")
    self_signed("p521", "ec", "-pkeyopt", "ec_paramgen_curve:P-521")
    # A chain: root, intermediate, leaf; the certificate file holds leaf, intermediate, root.
    write("ca.ext", b"basicConstraints=critical,CA:TRUE\n")
    self_signed("root", "ec", "-pkeyopt", "ec_paramgen_curve:P-384")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "intermediate.key", "-out", "intermediate.csr", "-subj", "/CN=intermediate")
    openssl("x509", "-req", "-in", "intermediate.csr", "-CA", "root.crt", "-CAkey", "root.key",
            "-CAcreateserial", "-extfile", "ca.ext", "-days", "2", "-out", "intermediate.crt")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key",
            "-out", "leaf.csr", "-subj", "/CN=leaf")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "intermediate.crt",
            "-CAkey", "intermediate.key", "-CAcreateserial", "-days", "2", "-out", "leaf.crt")
    write("chain.crt", read("leaf.crt") + read("intermediate.crt") + read("root.crt"))
    # Key files in the forms start-up must refuse or look past.
    openssl("pkey", "-in", "rsa.key", "-traditional", "-out", "rsa_pkcs1.key")
    openssl("ec", "-in", "ecdsa.key", "-out", "ecdsa_sec1.key")
    write("sec1_then_pkcs8.key", read("ecdsa_sec1.key") + read("ecdsa.key"))


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def tls_env(name="ecdsa", crt=None, key=None, **extra):
    env = {"TLS_PORT": "0", "TLS_CRT": crt or path(name + ".crt"), "TLS_KEY": key or path(name + ".key")}
    env.update(extra)
    return env


def tls_proxy(name="ecdsa", **env):
    return Proxy(expect_listeners=2, **tls_env(name, **env))


def s_client(port, *args, stdin=b"", timeout=10):
    """openssl s_client's whole output (stdout and stderr) for one connection."""
    done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args],
                          input=stdin, capture_output=True, timeout=timeout)
    return (done.stdout + done.stderr).decode("latin-1")


class old_tls_server:
    """openssl s_server that speaks only the protocol version in `args`, for one connection;
    the context gives its port."""

    def __init__(self, *args):
        self.args = args

    def __enter__(self):
        self.process = subprocess.Popen(
            ["openssl", "s_server", "-4", "-accept", "0", "-naccept", "1", *self.args,
             "-cert", path("ecdsa.crt"), "-key", path("ecdsa.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for line in self.process.stdout:
            match = re.match(rb"ACCEPT .*:(\d+)", line)
            if match:
                return int(match.group(1))
        raise AssertionError("openssl s_server did not start")

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def curl(url, *args):
    done = subprocess.run(["curl", "-sk", "--max-time", "10", "-o", "-", "-D", "-", *args, url],
                          capture_output=True, timeout=15)
    return done.stdout.decode("latin-1")


def status_of(head):
    """The protocol and status of curl's first response line: ("HTTP/2", 404)."""
    match = re.match(r"(HTTP/[\d.]+) (\d+)", head)
    return (match.group(1), int(match.group(2))) if match else None


def tls_socket(port, alpn=None, timeout=10):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return context.wrap_socket(raw)


# HTTP/2 frames, as much of them as the tests need.
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, SETTINGS, PING, GOAWAY = 1, 4, 6, 7


def frame(kind, flags=0, stream=0, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def read_frame(sock):
    """(type, flags, stream, payload), or None when the connection has ended."""
    head = read_exactly(sock, 9)
    if head is None:
        return None
    length = int.from_bytes(head[:3], "big")
    payload = read_exactly(sock, length)
    if payload is None:
        return None
    return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF, payload


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except (ConnectionResetError, ssl.SSLError, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def error_line(rendering):
    return "Error: " + rendering + "\n"


NOT_FOUND = 'Os { code: 2, kind: NotFound, message: "No such file or directory" }'


class StartUpTest(unittest.TestCase):
    def start_up_fails(self, env, listening, rendering):
        status, out, err = run(env=base_env(**env))
        lines = err.decode("utf-8").splitlines(keepends=True)
        self.assertEqual((status, out), (1, b""), err)
        self.assertEqual(lines[-1], error_line(rendering))
        self.assertEqual([re.sub(r"^\[\S+ INFO  stavora_api_new\] ", "", l) for l in lines[:-1]],
                         ["Listening on 0.0.0.0:0 for %s\n" % kind for kind in listening])

    def test_listener_half_failures(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            in_use = str(taken.getsockname()[1])
            cases = {
                "empty": ("", "AddrParseError(Socket)"),
                "no port": ("https", "AddrParseError(Socket)"),
                "out of range": ("65536", "AddrParseError(Socket)"),
                "in use": (in_use, 'Os { code: 98, kind: AddrInUse, message: "Address already in use" }'),
            }
            for name, (port, rendering) in cases.items():
                with self.subTest(name):
                    self.start_up_fails(tls_env(TLS_PORT=port), ["http"], rendering)

    def test_configuration_half_failures(self):
        truncated = b"".join(read("ecdsa.crt").splitlines(keepends=True)[:5])
        garbage_der = b"-----BEGIN CERTIFICATE-----\nZ2FyYmFnZQ==\n-----END CERTIFICATE-----\n"
        no_key = ('Custom { kind: InvalidData, error: "no PKCS#8 private key '
                  '(a \\"PRIVATE KEY\\" section) found in the key file" }')
        cases = {
            "TLS_CRT unset": (dict(TLS_CRT=None), "NotPresent"),
            "TLS_KEY unset": (dict(TLS_KEY=None), "NotPresent"),
            "TLS_CRT not Unicode": (dict(TLS_CRT=b"/tmp/a\xff\xc3b'\"\n.crt"),
                                    'NotUnicode("/tmp/a\\xFF\\xC3b\\\'\\"\\n.crt")'),
            "TLS_KEY not Unicode, TLS_CRT missing": (
                dict(TLS_CRT=path("missing.crt"), TLS_KEY=b"\xe2\x82"), 'NotUnicode("\\xE2\\x82")'),
            "certificate file missing": (dict(TLS_CRT=path("missing.crt")), NOT_FOUND),
            "key file missing": (dict(TLS_KEY=path("missing.key")), NOT_FOUND),
            "certificate file cut short": (
                dict(TLS_CRT=write("truncated.crt", truncated)),
                'Custom { kind: InvalidData, error: "section end \\"-----END CERTIFICATE-----\\" missing" }'),
            "illegal section start": (
                dict(TLS_CRT=write("bad_begin.crt", b"-----BEGIN CERTIFICATE----\n")),
                'Custom { kind: InvalidData, error: "illegal section start: \\"-----BEGIN CERTIFICATE----\\\\n\\"" }'),
            "bad base64": (
                dict(TLS_CRT=write("bad_base64.crt", b"-----BEGIN CERTIFICATE-----\nab!d\n-----END CERTIFICATE-----\n")),
                'Custom { kind: InvalidData, error: "InvalidCharacter(33)" }'),
            "no certificate": (dict(TLS_CRT=path("ecdsa.key")), "NoCertificatesPresented"),
            "key file with a PKCS#1 key only": (dict(TLS_KEY=path("rsa_pkcs1.key"), TLS_CRT=path("rsa.crt")), no_key),
            "key file without any key": (dict(TLS_KEY=path("ecdsa.crt")), no_key),
            "unsupported key": (dict(TLS_CRT=path("p521.crt"), TLS_KEY=path("p521.key")),
                                'General("failed to parse private key as RSA, ECDSA, or EdDSA")'),
            "certificate that does not parse": (dict(TLS_CRT=write("garbage.crt", garbage_der)),
                                                "InvalidCertificate(BadEncoding)"),
            "certificate of another key": (dict(TLS_CRT=path("rsa.crt")), "InconsistentKeys(KeyMismatch)"),
        }
        for name, (overrides, rendering) in cases.items():
            with self.subTest(name):
                self.start_up_fails(tls_env("ecdsa", **overrides), ["http", "https"], rendering)

    def test_no_tls_listener_without_a_unicode_tls_port(self):
        for port in (None, b"\xff"):
            with self.subTest(port=port), Proxy(TLS_PORT=port, TLS_CRT=None, TLS_KEY=None) as proxy:
                self.assertEqual(len(proxy.ports), 1)
                self.assertNotIn("https", "".join(proxy.stderr_lines))

    def test_serves_with_each_kind_of_key(self):
        cases = {
            "RSA": ("rsa", {}),
            "ECDSA P-256": ("ecdsa", {}),
            "Ed25519": ("ed25519", {}),
            "chain with an intermediate": ("leaf", dict(crt=path("chain.crt"))),
            "SEC1 section before the PKCS#8 one": ("ecdsa", dict(key=path("sec1_then_pkcs8.key"))),
        }
        for name, (files, overrides) in cases.items():
            with self.subTest(name), tls_proxy(files, **overrides) as proxy:
                head = curl("https://127.0.0.1:%d/nothing" % proxy.ports[1], "--http2")
                self.assertEqual(status_of(head), ("HTTP/2", 404), head)
                if name.startswith("chain"):
                    shown = s_client(proxy.ports[1], "-showcerts")
                    subjects = re.findall(r"^ *\d s:CN ?= ?(\S+)", shown, re.M)
                    self.assertEqual(subjects, ["leaf", "intermediate", "root"])


class TlsConfigurationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = tls_proxy("ecdsa").__enter__()
        cls.port = cls.proxy.ports[1]
        cls.rsa_proxy = tls_proxy("rsa").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.rsa_proxy.__exit__(None, None, None)

    def test_protocol_versions(self):
        self.assertIn("New, TLSv1.3", s_client(self.port))
        self.assertIn("New, TLSv1.2", s_client(self.port, "-tls1_2"))
        for old, name in (("-tls1_1", "TLSv1.1"), ("-tls1", "TLSv1")):
            with self.subTest(old):
                allow_old = (old, "-cipher", "DEFAULT:@SECLEVEL=0")
                # The same client reaches a server of that version: a refusal below is the
                # proxy's, not the client's own.
                with old_tls_server(*allow_old) as port:
                    reached = s_client(port, *allow_old)
                self.assertRegex(reached, r"Protocol\s*: %s\n" % re.escape(name))
                self.assertNotIn("Cipher is (NONE)", reached)
                shown = s_client(self.port, *allow_old)
                self.assertRegex(shown, "alert protocol version|unsupported protocol")
                self.assertIn("Cipher is (NONE)", shown)

    def test_the_clients_order_of_suites_decides(self):
        cases = {
            ("-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"):
                "ECDHE-ECDSA-CHACHA20-POLY1305",
            ("-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305"):
                "ECDHE-ECDSA-AES128-GCM-SHA256",
            ("-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"):
                "TLS_CHACHA20_POLY1305_SHA256",
            ("-ciphersuites", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"): "TLS_AES_128_GCM_SHA256",
        }
        for args, suite in cases.items():
            with self.subTest(args=args):
                self.assertIn("Cipher is " + suite, s_client(self.port, *args))
        rsa = s_client(self.rsa_proxy.ports[1], "-tls1_2", "-cipher",
                       "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384")
        self.assertIn("Cipher is ECDHE-RSA-CHACHA20-POLY1305", rsa)

    def test_suites_and_groups_outside_the_lists_fail(self):
        cases = {
            "CBC suite": ("-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"),
            "TLS 1.3 CCM suite": ("-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"),
            "group P-521 only": ("-groups", "P-521"),
            "group X448 only": ("-groups", "X448"),
        }
        for name, args in cases.items():
            with self.subTest(name):
                self.assertIn("Cipher is (NONE)", s_client(self.port, *args))
        for group, shown in (("X25519", "X25519"), ("P-256", "ECDH, prime256v1"),
                             ("P-384", "ECDH, secp384r1")):
            with self.subTest(group):
                self.assertIn("Server Temp Key: " + shown, s_client(self.port, "-groups", group))

    def test_alpn(self):
        cases = {
            ("-alpn", "h2,http/1.1"): "ALPN protocol: h2",
            ("-alpn", "http/1.1,h2"): "ALPN protocol: h2",
            ("-alpn", "http/1.1"): "ALPN protocol: http/1.1",
            (): "No ALPN negotiated",
        }
        for args, expected in cases.items():
            with self.subTest(args=args):
                self.assertIn(expected, s_client(self.port, *args))
        for offered in ("spdy/3", "h2c,http/1.0"):
            with self.subTest(offered=offered):
                shown = s_client(self.port, "-alpn", offered)
                self.assertIn("alert no application protocol", shown)
                self.assertIn("Cipher is (NONE)", shown)

    def test_no_client_certificate_is_asked_for_and_secrets_are_extended(self):
        shown = s_client(self.port, "-tls1_2")
        self.assertIn("No client certificate CA names sent", shown)
        self.assertIn("Extended master secret: yes", shown)

    def test_tls12_resumes_by_session_id(self):
        session = path("tls12.session")
        first = s_client(self.port, "-tls1_2", "-sess_out", session)
        self.assertIn("New, TLSv1.2", first)
        for _ in range(2):
            self.assertIn("Reused, TLSv1.2", s_client(self.port, "-tls1_2", "-sess_in", session))

    def test_tls13_tickets_work_once(self):
        ticket = path("tls13.session")
        # The client waits a moment before closing, so that it reads the tickets.
        first = self.s_client_reading(self.port, "-sess_out", ticket)
        self.assertEqual(first.count("Post-Handshake New Session Ticket arrived"), 4, first)
        self.assertIn("lifetime hint: 86400 (seconds)", first)
        self.assertIn("Max Early Data: 0", first)
        resumed = self.s_client_reading(self.port, "-sess_in", ticket)
        self.assertIn("Reused, TLSv1.3", resumed)
        self.assertEqual(resumed.count("Post-Handshake New Session Ticket arrived"), 4)
        self.assertIn("New, TLSv1.3", self.s_client_reading(self.port, "-sess_in", ticket))

    def s_client_reading(self, port, *args):
        """s_client making one HTTP/1.1 request and reading until the server closes, so
        that it sees everything sent after the handshake."""
        return s_client(port, "-ign_eof", *args,
                        stdin=b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")


class ServingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = FakeUpstream(cls.answer)
        cls.proxy = tls_proxy("ecdsa", REST_URL=cls.upstream.url).__enter__()
        cls.port = cls.proxy.ports[1]

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.upstream.close()

    @staticmethod
    def answer(request):
        if request.target == "/v1/relayed":
            return response(200, (("content-length", "5"), ("keep-alive", "timeout=9"),
                                  ("set-cookie", "a=1"), ("Connection", "keep-alive"),
                                  ("set-cookie", "b=2")), b"hello")
        if request.target == "/v1/chunked":
            return response(200, (("transfer-encoding", "chunked"),), b"5\r\nhello\r\n0\r\n\r\n")
        if request.target == "/v1/not-modified":
            return response(304, (("content-length", "7"),), b"", "Not Modified")
        if request.target == "/v1/echo":
            return response(201, (("content-length", str(len(request.body))),), request.body)
        if request.target == "/v1/broken":
            def break_off(conn):
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npartial")
                time.sleep(0.2)
                return False
            return break_off
        return response(404, (("content-length", "0"),), b"")

    def test_http2_and_http11_by_alpn_with_curl(self):
        url = "https://127.0.0.1:%d/v1/relayed" % self.port
        h2 = curl(url, "--http2")
        self.assertEqual(status_of(h2), ("HTTP/2", 200), h2)
        self.assertIn("content-length: 5\r\n", h2)
        self.assertEqual(re.findall(r"set-cookie: (\S+)", h2), ["a=1", "b=2"])
        self.assertNotIn("keep-alive", h2)
        self.assertNotIn("connection", h2.lower())
        self.assertTrue(h2.endswith("\r\n\r\nhello"))
        h1 = curl(url, "--http1.1")
        self.assertEqual(status_of(h1), ("HTTP/1.1", 200), h1)
        self.assertIn("transfer-encoding: chunked\r\n", h1)
        self.assertIn("keep-alive: timeout=9\r\n", h1)
        self.assertTrue(h1.endswith("\r\n\r\nhello"))
        self.assertEqual(status_of(curl("https://127.0.0.1:%d/elsewhere" % self.port, "--http2")), ("HTTP/2", 404))

    def test_http2_content_length_follows_the_upstreams_framing(self):
        base = "https://127.0.0.1:%d/v1/" % self.port
        chunked = curl(base + "chunked", "--http2")
        self.assertEqual(status_of(chunked), ("HTTP/2", 200), chunked)
        self.assertNotIn("content-length", chunked)
        self.assertTrue(chunked.endswith("\r\n\r\nhello"))
        # A 304 tells the length of what it stands for, on either protocol.
        for protocol in ("--http2", "--http1.1"):
            not_modified = curl(base + "not-modified", protocol)
            self.assertEqual(status_of(not_modified)[1], 304, not_modified)
            self.assertIn("content-length: 7\r\n", not_modified)
            self.assertTrue(not_modified.endswith("\r\n\r\n"), not_modified)

    def test_request_body_over_http2(self):
        body = bytes(range(256)) * 1000
        done = subprocess.run(["curl", "-sk", "--http2", "--max-time", "10", "--data-binary", "@-",
                               "-H", "content-type: application/octet-stream",
                               "https://127.0.0.1:%d/v1/echo" % self.port],
                              input=body, capture_output=True, timeout=15)
        self.assertEqual(done.stdout, body)

    def test_nghttp(self):
        done = subprocess.run(["nghttp", "-nv", "https://127.0.0.1:%d/v1/relayed" % self.port,
                               "https://127.0.0.1:%d/v1/broken" % self.port],
                              capture_output=True, timeout=15)
        shown = done.stdout.decode("latin-1")
        # Our SETTINGS carry no parameters.
        self.assertRegex(shown, r"recv SETTINGS frame <length=0, flags=0x00, stream_id=0>\s+\(niv=0\)")
        self.assertIn("recv (stream_id=13) :status: 200", shown)
        self.assertRegex(shown, r"recv RST_STREAM frame <length=4, flags=0x00, stream_id=15>\s+"
                                r"\(error_code=CANCEL\(0x08\)\)")

    def test_http1_over_tls_keeps_its_rules(self):
        with tls_socket(self.port, ["http/1.1"]) as s:
            self.assertEqual(s.selected_alpn_protocol(), "http/1.1")
            s.sendall(b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (404, b""))
            s.sendall(b"GET / HTTP/1.1\r\n" + b"".join(b"x-%d: y\r\n" % i for i in range(97)) + b"\r\n")
            status, _, _, _ = read_response(s)
            self.assertEqual(status, 431)
        with tls_socket(self.port) as s:
            self.assertIsNone(s.selected_alpn_protocol())
            s.sendall(PREFACE)
            status, _, _, _ = read_response(s)
            self.assertEqual(status, 400)

    def test_malformed_http2_ends_only_its_connection(self):
        cases = {
            "no preface": b"GET / HTTP/1.1\r\n\r\n",
            "HEADERS on stream 0": PREFACE + frame(SETTINGS) + frame(HEADERS, 0x5, 0, b"\x82"),
            "frame larger than 16384": PREFACE + frame(SETTINGS) + frame(PING, 0, 0, b"\0" * 16385),
        }
        for name, sent in cases.items():
            with self.subTest(name), tls_socket(self.port, ["h2"]) as s:
                s.sendall(sent)
                frames = []
                while (f := read_frame(s)) is not None:
                    frames.append(f)
                self.assertIn(GOAWAY, [f[0] for f in frames])
        self.assertEqual(status_of(curl("https://127.0.0.1:%d/x" % self.port, "--http2")), ("HTTP/2", 404))


class TimeOutTest(unittest.TestCase):
    def test_time_outs(self):
        with tls_proxy("ecdsa") as proxy:
            port = proxy.ports[1]
            cases = {
                "stalled handshake closed after 3 s": lambda: self.stalled_handshake(port),
                "half a handshake closed after 3 s": lambda: self.half_a_handshake(port),
                "no HTTP/2 preface closed after 5 s": lambda: self.no_preface(port),
                "unanswered PING closes after 5 s": lambda: self.unanswered_ping(port),
                "answered PINGs keep the connection": lambda: self.answered_pings(port),
                "HTTP/1.1 over TLS: 408 after 5 s": lambda: self.http1_request_timeout(port),
            }
            run_cases_in_parallel(self, cases)

    def closed_after(self, sock):
        started = time.monotonic()
        assert_closed(sock, timeout=15)
        return time.monotonic() - started

    def stalled_handshake(self, port):
        with socket.create_connection(("127.0.0.1", port)) as s:
            elapsed = self.closed_after(s)
        self.assertGreater(elapsed, 2.5)
        self.assertLess(elapsed, 4.5)

    def half_a_handshake(self, port):
        # A ClientHello's record header and its first bytes, then nothing.
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
            elapsed = self.closed_after(s)
        self.assertGreater(elapsed, 2.5)
        self.assertLess(elapsed, 4.5)

    def no_preface(self, port):
        with tls_socket(port, ["h2"], timeout=15) as s:
            started = time.monotonic()
            frames = []
            while (f := read_frame(s)) is not None:
                frames.append(f)
            elapsed = time.monotonic() - started
        self.assertEqual(frames[0][:2], (SETTINGS, 0))
        self.assertEqual(frames[0][3], b"")
        self.assertEqual(frames[-1][0], GOAWAY)
        self.assertGreater(elapsed, 4.5)
        self.assertLess(elapsed, 6.5)

    def unanswered_ping(self, port):
        with tls_socket(port, ["h2"], timeout=15) as s:
            s.sendall(PREFACE + frame(SETTINGS))
            started = time.monotonic()
            pings = []
            while (f := read_frame(s)) is not None:
                if f[0] == PING and not f[1] & 1:
                    pings.append(time.monotonic() - started)
            closed = time.monotonic() - started
        self.assertEqual(len(pings), 1)
        self.assertGreater(pings[0], 4.5)
        self.assertLess(pings[0], 6)
        self.assertGreater(closed - pings[0], 4.5)
        self.assertLess(closed - pings[0], 6)

    def answered_pings(self, port):
        with tls_socket(port, ["h2"], timeout=15) as s:
            s.sendall(PREFACE + frame(SETTINGS))
            started = time.monotonic()
            pings = []
            while len(pings) < 2:
                f = read_frame(s)
                self.assertIsNotNone(f, "closed after %.1f s" % (time.monotonic() - started))
                if f[0] == PING and not f[1] & 1:
                    pings.append(time.monotonic() - started)
                    s.sendall(frame(PING, 1, 0, f[3]))
            # One interval after the settings exchange, then one after each answer.
            self.assertGreater(pings[0], 4.5)
            self.assertLess(pings[1] - pings[0], 6)
            self.assertGreater(pings[1] - pings[0], 4.5)
            # Still serving: a request on stream 1 (HPACK: GET, https, /, :authority "x").
            s.sendall(frame(HEADERS, 0x5, 1, b"\x82\x87\x84\x41\x01x"))
            while (f := read_frame(s)) is not None and f[0] != HEADERS:
                pass
            self.assertIsNotNone(f)
            self.assertEqual(f[3][:1], b"\x8d")  # :status 404, from the static table

    def http1_request_timeout(self, port):
        with tls_socket(port, ["http/1.1"], timeout=15) as s:
            started = time.monotonic()
            status, _, body, _ = read_response(s, timeout=15)
            elapsed = time.monotonic() - started
        self.assertEqual((status, body), (408, b""))
        self.assertGreater(elapsed, 4.5)
        self.assertLess(elapsed, 6.5)


class StopTest(unittest.TestCase):
    def test_sigterm_stops_both_instances(self):
        with tls_proxy("ecdsa") as proxy:
            plain, tls = proxy.ports
            self.assertEqual(status_of(curl("https://127.0.0.1:%d/x" % tls, "--http2")), ("HTTP/2", 404))
            # A request in progress keeps the process stopping gracefully for a while, so
            # that both listeners are seen closed by a process still running.
            held = socket.create_connection(("127.0.0.1", plain), timeout=10)
            held.sendall(b"GET /x HTTP/1.1\r\n")
            time.sleep(0.2)
            started = time.monotonic()
            proxy.process.send_signal(signal.SIGTERM)
            for port in (plain, tls):
                with self.subTest(port=port):
                    self.assertTrue(refuses_soon(port))
            self.assertIsNone(proxy.process.poll())
            held.close()
            self.assertEqual(proxy.process.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - started, 4)


def refuses_soon(port, within=3):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except (ConnectionRefusedError, ConnectionResetError):
            # A connect that meets the listener as it closes is reset, not refused.
            return True
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()
