"""Forwarding on the plain port: the route matrix, what the upstream receives, request
bodies and their codings, redirects, connection reuse, and the failure answers."""

import gzip
import os
import socket
import subprocess
import threading
import unittest
import zlib

from harness import Proxy, read_response, read_until_closed
from upstream import FakeUpstream, RefusingPort, response


def routes(request):
    """The upstream's answers, chosen by path."""
    path = request.target.split("?")[0]
    if path.startswith("/v1/redirect/"):
        status = int(path.rsplit("/", 1)[1])
        return response(status, [("location", "/v1/landed"), ("content-length", "0")], b"")
    if path.startswith("/v1/chain/"):
        n = int(path.rsplit("/", 1)[1])
        return response(302, [("location", "/v1/chain/%d" % (n + 1)), ("content-length", "0")], b"")
    if path == "/v1/echo-body":
        return response(200, [("content-length", str(len(request.body)))], request.body)
    return response(200, [("content-length", "2")], b"ok")


class ForwardingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = FakeUpstream(routes)
        cls.other = FakeUpstream(lambda r: response(200, [("content-length", "5")], b"other"))
        # Each route group's variable names an upstream of its own.
        cls.upstreams = {"REST_URL": cls.upstream}
        for name in ("AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL"):
            cls.upstreams[name] = FakeUpstream(routes)
        cls.proxy = Proxy(**{name: up.url for name, up in cls.upstreams.items()}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        for up in cls.upstreams.values():
            up.close()
        cls.other.close()

    def send(self, raw):
        """Sends one request on a new connection; returns (status, headers, body, upstream request)."""
        before = len(self.upstream.requests)
        with self.proxy.connect() as s:
            s.sendall(raw)
            status, headers, body, _ = read_response(s)
        received = self.upstream.requests[before:] if len(self.upstream.requests) > before else [None]
        return status, headers, body, received[-1]

    def test_route_matrix(self):
        cases = [
            # method, path, upstream variable, upstream target (None: 404, no upstream asked)
            ("GET", "/v1/items/7?x=1", "REST_URL", "/v1/items/7"),
            ("DELETE", "/v1/items", "REST_URL", "/v1/items"),
            ("POST", "/v1/", "REST_URL", "/v1/"),
            ("PUT", "/v1/a%2Fb", "REST_URL", "/v1/a/b"),
            ("GET", "/v1/a%252Fb", "REST_URL", "/v1/a%252Fb"),
            ("GET", "/v1/a%3Fb", "REST_URL", "/v1/a%3Fb"),
            ("GET", "/v1/a%20b", "REST_URL", "/v1/a%20b"),
            ("GET", "/v1/caf%C3%A9", "REST_URL", "/v1/caf%C3%A9"),
            ("GET", "/v1/../admin", "REST_URL", "/v1/admin"),
            ("GET", "/v1/%2E%2E/%2e%2e/admin", "REST_URL", "/v1/admin"),
            ("GET", "/%76%31/x", "REST_URL", "/v1/x"),
            ("GET", "http://example.com/v1/abs", "REST_URL", "/v1/abs"),
            ("POST", "/stavora.user.v1.User/GetUser", "USER_URL", "/v1/GetUser"),
            ("POST", "/stavora.agent.v2.Agent/", "AGENT_URL", "/v1/"),
            ("POST", "/stavora.lambda.v1.Lambda/Run", "LAMBDA_URL", "/v1/Run"),
            ("POST", "/stavora.reconfig.v1.Reconfig/Set", "RECONFIG_URL", "/v1/Set"),
            ("GET", "/stavora.user.v1.User/GetUser", None, None),
            ("GET", "/v1", None, None),
            ("GET", "/v1x", None, None),
            ("GET", "/v1%2Fx", None, None),
            ("PATCH", "/v1/items", None, None),
            ("HEAD", "/v1/items", None, None),
            ("OPTIONS", "/v1/items", None, None),
            ("GET", "/V1/items", None, None),
        ]
        for method, path, variable, target in cases:
            with self.subTest(method=method, path=path):
                before = {name: len(up.requests) for name, up in self.upstreams.items()}
                with self.proxy.connect() as s:
                    s.sendall(b"%s %s HTTP/1.1\r\n\r\n" % (method.encode(), path.encode()))
                    status, _, body, _ = read_response(s)
                seen = {name: [(r.method, r.target) for r in up.requests[before[name]:]]
                        for name, up in self.upstreams.items()}
                expected = {name: [] for name in self.upstreams}
                if variable:
                    expected[variable] = [(method, target)]
                self.assertEqual(status, 200 if variable else 404)
                self.assertEqual(seen, expected, "the requests each upstream variable's upstream saw")
                if not variable:
                    self.assertEqual(body, b"")

    def test_raw_bytes_and_overlong_targets_never_reach_the_upstream(self):
        # Raw bytes outside visible ASCII are no part of a request target: refused, not
        # repaired into escapes nine times their size. Escaped, the same bytes go on. A target
        # whose escapes would make the upstream URL longer than its bound is answered 414.
        bound = 64 * 1024
        at_bound = b"a" * (bound - len(self.upstream.url + "/v1/"))
        cases = [
            (b"/v1/caf\xc3\xa9", 400, None),
            (b"/v1/" + b"\xff" * 1000, 400, None),
            (b"/v1/x?q=\x80", 400, None),
            (b"/v1/\x7f", 400, None),
            (b"/v1/caf%C3%A9/%FF", 200, b"/v1/caf%C3%A9/%EF%BF%BD"),
            (b"/v1/" + at_bound, 200, b"/v1/" + at_bound),
            (b"/v1/" + at_bound + b"a", 414, None),
            (b"/v1/" + b"%FF" * 20000, 414, None),  # 60 KB that would grow to 180 KB
        ]
        for path, status, target in cases:
            with self.subTest(path=path[:40], length=len(path)):
                got, _, body, received = self.send(b"GET %s HTTP/1.1\r\n\r\n" % path)
                self.assertEqual((got, body), (status, b"" if target is None else b"ok"))
                if target is None:
                    self.assertIsNone(received)
                else:
                    self.assertEqual(received.target.encode("latin-1"), target)

    def test_only_the_four_fields_reach_the_upstream(self):
        raw = (b"POST /v1/f HTTP/1.1\r\nHost: client.example\r\nAccept: a/b\r\nAccept: c/d\r\n"
               b"Authorization: Bearer t\r\nContent-Type: text/x\r\nContent-Length: 3\r\n"
               b"User-Agent: ua\r\nCookie: c=1\r\nX-Request-Id: 7\r\nAccept-Language: en\r\n"
               b"Accept-Encoding: gzip\r\nConnection: keep-alive\r\n\r\nabc")
        status, _, _, received = self.send(raw)
        self.assertEqual(status, 200)
        self.assertEqual(received.names(), ["accept", "authorization", "content-length", "content-type", "date", "host"])
        self.assertEqual(received.header("accept"), "a/b")
        self.assertEqual(received.header("authorization"), "Bearer t")
        self.assertEqual(received.header("content-type"), "text/x")
        self.assertEqual(received.header("host"), "127.0.0.1:%d" % self.upstream.port)
        self.assertRegex(received.header("date"), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertEqual((received.version, received.body), ("HTTP/1.1", b"abc"))

    def test_get_without_body_sends_content_length_0(self):
        _, _, _, received = self.send(b"GET /v1/x HTTP/1.1\r\n\r\n")
        self.assertEqual(received.header("content-length"), "0")

    def test_request_bodies(self):
        limit = 262144
        payload = os.urandom(1000)
        cases = {
            "plain": ({}, payload, 200, payload),
            "exactly the limit": ({}, b"x" * limit, 200, b"x" * limit),
            "gzip": ({"Content-Encoding": "gzip"}, gzip.compress(payload), 200, payload),
            "deflate": ({"Content-Encoding": " Deflate "}, zlib.compress(payload), 200, payload),
            "identity": ({"Content-Encoding": "identity"}, payload, 200, payload),
            "unknown coding passes as it is": ({"Content-Encoding": "x-custom"}, payload, 200, payload),
            "gzip decoding to exactly the limit": ({"Content-Encoding": "gzip"}, gzip.compress(b"y" * limit), 200, b"y" * limit),
            "chunked": ({"Transfer-Encoding": "chunked"}, None, 200, b"hello world"),
        }
        for name, (headers, body, status, upstream_body) in cases.items():
            with self.subTest(name):
                head = b"POST /v1/echo-body HTTP/1.1\r\n" + b"".join(
                    b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in headers.items())
                if body is None:
                    raw = head + b"\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
                else:
                    raw = head + b"Content-Length: %d\r\n\r\n" % len(body) + body
                got_status, _, got_body, received = self.send(raw)
                self.assertEqual(got_status, status)
                self.assertEqual(received.body, upstream_body)
                self.assertEqual(received.header("content-length"), str(len(upstream_body)))
                self.assertIsNone(received.header("content-encoding"))
                self.assertEqual(got_body, upstream_body)

    def test_refused_bodies_are_answered_without_upstream_contact(self):
        limit = 262144
        too_large = (413, b"Request body is larger than 262144 bytes")
        undecodable = (400, b"Request body could not be decoded")
        cases = {
            "one byte over": ({}, b"x" * (limit + 1), too_large),
            "gzip growing past the limit": ({"Content-Encoding": "gzip"}, gzip.compress(b"z" * (limit + 1)), too_large),
            "corrupt gzip": ({"Content-Encoding": "gzip"}, b"\x1f\x8b\x08\x00garbage", undecodable),
            "truncated deflate": ({"Content-Encoding": "deflate"}, zlib.compress(b"q" * 5000)[:-6], undecodable),
        }
        for name, (headers, body, (status, text)) in cases.items():
            with self.subTest(name):
                raw = (b"POST /v1/echo-body HTTP/1.1\r\n" + b"".join(
                    b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in headers.items())
                       + b"Content-Length: %d\r\n\r\n" % len(body) + body)
                got_status, got_headers, got_body, received = self.send(raw)
                self.assertEqual((got_status, got_body, received), (status, text, None))
                self.assertIn(("content-type", "text/plain; charset=utf-8"), got_headers)

    def test_announced_oversize_body_is_refused_before_it_is_sent(self):
        with self.proxy.connect() as s:
            s.sendall(b"POST /v1/x HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n")
            status, headers, body, _ = read_response(s)
            self.assertEqual(status, 413)
            self.assertIn(("connection", "close"), headers)

    def test_failure_answers(self):
        closed_port = RefusingPort()
        garbage = FakeUpstream(lambda r: b"SSH-2.0-OpenSSH\r\n\r\n")
        cases = {
            "refused": ("http://127.0.0.1:%d" % closed_port.port, 400,
                        "Failed to connect to host: Connection refused (os error 111)"),
            "https": ("https://127.0.0.1:1", 400, "Failed to connect to host: SSL is not supported"),
            "wss": ("wss://127.0.0.1:1", 400, "Failed to connect to host: SSL is not supported"),
            "ftp": ("ftp://127.0.0.1:1", 500, "Invalid URL: Unknown URL scheme"),
            "empty base": ("", 500, "Invalid URL: Missing host name"),
            "not an HTTP answer": (garbage.url, 500, "invalid HTTP version specified"),
        }
        try:
            for name, (base, status, text) in cases.items():
                with self.subTest(name), Proxy(REST_URL=base) as proxy, proxy.connect() as s:
                    s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
                    got_status, headers, body, _ = read_response(s)
                    self.assertEqual((got_status, body.decode()), (status, text))
                    self.assertIn(("content-type", "text/plain; charset=utf-8"), headers)
                    # The connection stays usable after a failure answer.
                    s.sendall(b"GET /nothing HTTP/1.1\r\n\r\n")
                    self.assertEqual(read_response(s)[0], 404)
            # A label longer than 63 bytes cannot be put in a DNS query, so the system
            # resolver refuses the name itself: no network and no name server is involved.
            unresolvable = "x" * 64 + ".invalid"
            with Proxy(REST_URL="http://%s" % unresolvable) as proxy, proxy.connect() as s:
                s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
                status, _, body, _ = read_response(s)
                self.assertEqual(status, 400)
                self.assertEqual(body, b"Failed to connect to host: Failed resolving hostname: "
                                       b"Name or service not known")
        finally:
            garbage.close()
            closed_port.close()

    def test_redirects(self):
        status, _, body, received = self.send(b"POST /v1/redirect/302 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
        self.assertEqual((status, body), (200, b"ok"))
        self.assertEqual((received.method, received.target, received.body), ("GET", "/v1/landed", b""))

        status, _, _, received = self.send(b"POST /v1/redirect/307 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
        self.assertEqual((received.method, received.target, received.body), ("POST", "/v1/landed", b"abc"))

        before = len(self.upstream.requests)
        status, headers, _, _ = self.send(b"GET /v1/chain/0 HTTP/1.1\r\n\r\n")
        self.assertEqual(status, 302)
        self.assertIn(("location", "/v1/chain/11"), headers)
        self.assertEqual(len(self.upstream.requests) - before, 11)

    def test_redirect_to_another_host_drops_credentials(self):
        other = self.other
        hop = FakeUpstream(lambda r: response(302, [("location", other.url + "/v1/x"), ("content-length", "0")], b""))
        try:
            with Proxy(REST_URL=hop.url) as proxy, proxy.connect() as s:
                s.sendall(b"GET /v1/a HTTP/1.1\r\nAuthorization: secret\r\nAccept: x\r\n\r\n")
                status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (200, b"other"))
            self.assertEqual(hop.requests[-1].header("authorization"), "secret")
            self.assertIsNone(other.requests[-1].header("authorization"))
            self.assertEqual(other.requests[-1].header("accept"), "x")
        finally:
            hop.close()

    def test_upstream_connections_are_reused(self):
        with FakeUpstream() as up, Proxy(REST_URL=up.url, STAVORA_RUNTIME_THREADS="1") as proxy:
            with proxy.connect() as s:
                for _ in range(5):
                    s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
                    self.assertEqual(read_response(s)[0], 200)
            self.assertEqual(len(up.requests), 5)
            self.assertEqual(len({r.connection_id for r in up.requests}), 1)

    def test_pooled_connection_closed_by_the_upstream(self):
        # The upstream answers the first request of each connection, or only the very first
        # request, and closes the connection on any other without answering. A request that
        # may be repeated goes once more on a fresh connection; a POST is never sent twice.
        cases = [
            # (method, answers, statuses, requests the upstream sees)
            ("GET", "first on each connection", [200, 200], 3),
            ("PUT", "first on each connection", [200, 200], 3),
            ("POST", "first on each connection", [200, 500], 2),
            ("GET", "only the very first", [200, 500], 3),
        ]
        for method, answers, statuses, seen in cases:
            with self.subTest(method=method, answers=answers):
                def handler(request, answers=answers):
                    first_on_connection = [r.connection_id for r in up.requests].count(
                        request.connection_id) == 1
                    if first_on_connection and (answers != "only the very first" or len(up.requests) == 1):
                        return response()
                    return lambda conn: False
                up = FakeUpstream(handler)
                with up, Proxy(REST_URL=up.url, STAVORA_RUNTIME_THREADS="1") as proxy:
                    got = []
                    with proxy.connect() as s:
                        for _ in statuses:
                            s.sendall(b"%s /v1/a HTTP/1.1\r\ncontent-length: 0\r\n\r\n" % method.encode())
                            got.append(read_response(s)[0])
                    self.assertEqual(got, statuses)
                    self.assertEqual(len(up.requests), seen)

    def test_post_after_the_upstream_closed_an_idle_pooled_connection(self):
        # The upstream closes each connection just after its answer, while the proxy holds it
        # idle in the pool: a POST, which is never sent twice, must look before it reuses one.
        closed = threading.Event()

        def answer_then_close(request):
            def send(conn):
                conn.sendall(response(200, [("content-length", "2")], b"ok"))
                conn.close()
                closed.set()
                return False
            return send
        with FakeUpstream(answer_then_close) as up, \
                Proxy(REST_URL=up.url, STAVORA_RUNTIME_THREADS="1") as proxy, proxy.connect() as s:
            s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
            self.assertEqual(read_response(s)[0], 200)
            self.assertTrue(closed.wait(5), "the upstream did not close its connection")
            s.sendall(b"POST /v1/a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (200, b"ok"),
                             "the POST after the upstream closed the pooled connection")
            self.assertEqual([(r.method, r.connection_id, r.body) for r in up.requests],
                             [("GET", 1, b""), ("POST", 2, b"body")])

    def test_failed_requests_leave_no_descriptors_behind(self):
        closed = RefusingPort()
        def partial_then_close(conn):
            conn.sendall(response(200, [("content-length", "100")], b"partial"))
            return False  # the body breaks off: 7 of 100 bytes
        breaks_off = FakeUpstream(lambda r: partial_then_close)
        with Proxy(REST_URL=breaks_off.url, AGENT_URL="http://127.0.0.1:%d" % closed.port) as proxy:
            def descriptors():
                return len(os.listdir("/proc/%d/fd" % proxy.process.pid))
            baseline = descriptors()
            for _ in range(50):
                with proxy.connect() as s:
                    s.sendall(b"POST /stavora.agent.v2.Agent/x HTTP/1.1\r\n\r\n")
                    self.assertEqual(read_response(s)[0], 400)
                with proxy.connect() as s:
                    s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
                    read_until_closed(s)
            self.assertLessEqual(descriptors(), baseline + 2)
        breaks_off.close()
        closed.close()

    def test_curl_as_a_client(self):
        done = subprocess.run(["curl", "-sS", "-X", "POST", "--data-binary", "from curl",
                               "http://127.0.0.1:%d/v1/echo-body" % self.proxy.port],
                              capture_output=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (0, b"from curl"))


if __name__ == "__main__":
    unittest.main()
