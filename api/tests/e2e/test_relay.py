"""How upstream answers reach HTTP/1.x clients: status, fields, framing, bodies that break
off, and streaming with bounded memory."""

import socket
import threading
import time
import unittest

from harness import Proxy, is_closed, read_response, read_until_closed
from upstream import FakeUpstream, response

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
    "/v1/until-close": None,  # handled below
    "/v1/breaks": None,
}


def answer(request):
    path = request.target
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
    if path.startswith("/v1/big/"):
        size = int(path.rsplit("/", 1)[1])

        def send(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % size)
            block = b"z" * 65536
            sent = 0
            while sent < size:
                n = min(len(block), size - sent)
                conn.sendall(block[:n])
                sent += n
            return True
        return send
    return ANSWERS[path]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = FakeUpstream(answer)
        cls.proxy = Proxy(REST_URL=cls.upstream.url).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.upstream.close()

    def get(self, path, version=b"HTTP/1.1"):
        with self.proxy.connect() as s:
            s.sendall(b"GET %s %s\r\n\r\n" % (path.encode(), version))
            return read_response(s)

    def raw(self, path):
        with self.proxy.connect() as s:
            s.sendall(b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % path.encode())
            return read_until_closed(s)

    def test_length_becomes_chunked_framing(self):
        data = self.raw("/v1/five")
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"transfer-encoding: chunked", head)
        self.assertNotIn(b"content-length", head)
        self.assertIn(b"content-type: text/x", head)
        self.assertEqual(body, b"5\r\nhello\r\n0\r\n\r\n")

    def test_repeated_fields_keep_their_order(self):
        _, headers, _, _ = self.get("/v1/cookies")
        self.assertEqual([v for n, v in headers if n == "set-cookie"], ["a=1", "b=2"])

    def test_connection_field_is_not_relayed_but_keep_alive_is(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/connection HTTP/1.1\r\n\r\n")
            _, headers, body, _ = read_response(s)
            self.assertNotIn("connection", [n for n, _ in headers])
            self.assertIn(("keep-alive", "timeout=5"), headers)
            s.sendall(b"GET /v1/five HTTP/1.1\r\n\r\n")
            self.assertEqual(read_response(s)[2], b"hello")

    def test_date_comes_from_the_upstream_when_it_sent_one(self):
        _, headers, _, _ = self.get("/v1/dated")
        self.assertEqual([v for n, v in headers if n == "date"], ["Mon, 01 Jan 2024 00:00:00 GMT"])
        _, headers, _, _ = self.get("/v1/bare")
        self.assertEqual(len([v for n, v in headers if n == "date"]), 1)
        self.assertNotIn("content-type", [n for n, _ in headers])

    def test_unknown_status_code(self):
        self.assertTrue(self.raw("/v1/599").startswith(b"HTTP/1.1 599 <unknown status code>\r\n"))

    def test_bodiless_statuses_keep_the_connection_in_step(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/204 HTTP/1.1\r\n\r\nGET /v1/304 HTTP/1.1\r\n\r\n"
                      b"GET /v1/five HTTP/1.1\r\nConnection: close\r\n\r\n")
            data = read_until_closed(s)
        first, second, third = data.split(b"HTTP/1.1 ")[1:]
        self.assertTrue(first.startswith(b"204 No Content\r\n"))
        self.assertNotIn(b"transfer-encoding", first)
        self.assertNotIn(b"content-length", first)
        self.assertTrue(first.endswith(b"\r\n\r\n"))
        self.assertTrue(second.startswith(b"304 Not Modified\r\n"))
        self.assertIn(b"content-length: 10\r\n", second)
        self.assertTrue(second.endswith(b"\r\n\r\n"))
        self.assertTrue(third.endswith(b"5\r\nhello\r\n0\r\n\r\n"))

    def test_empty_body_is_just_the_last_chunk(self):
        self.assertTrue(self.raw("/v1/bare").endswith(b"\r\n\r\n0\r\n\r\n"))

    def test_upstream_framings_are_removed(self):
        self.assertEqual(self.get("/v1/chunked")[2], b"abcdefg")
        self.assertEqual(self.get("/v1/until-close")[2], b"all of it")

    def test_http10_client_gets_a_close_delimited_body(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/five HTTP/1.0\r\n\r\n")
            data = read_until_closed(s)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertNotIn(b"transfer-encoding", head)
        self.assertEqual(body, b"hello")

    def test_body_that_breaks_off_is_truncated_not_completed(self):
        data = self.raw("/v1/breaks")
        self.assertTrue(data.endswith(b"9\r\nonly this\r\n"), data)

    def test_large_body_streams_with_flat_memory(self):
        size = 200 * 1024 * 1024
        pid = self.proxy.process.pid
        before = rss_kib(pid)
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.02)

        threading.Thread(target=watch, daemon=True).start()
        with self.proxy.connect() as s:
            s.sendall(b"GET /v1/big/%d HTTP/1.1\r\n\r\n" % size)
            received = 0
            s.settimeout(60)
            slow_until = 4 * 1024 * 1024  # read slowly at first: back-pressure, not read-ahead
            while True:
                chunk = s.recv(1 << 20 if received > slow_until else 16384)
                if not chunk:
                    break
                received += len(chunk)
                if received <= slow_until:
                    time.sleep(0.002)
                if chunk.endswith(b"\r\n0\r\n\r\n"):
                    break
        done.set()
        self.assertGreater(received, size)
        self.assertLess(peak[0] - before, 16 * 1024, "RSS grew by %d KiB" % (peak[0] - before))


if __name__ == "__main__":
    unittest.main()
