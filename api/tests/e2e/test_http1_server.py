"""HTTP/1.x serving on the plain port: answers, head limits, malformed and ambiguous heads,
pipelining, unread bodies."""

import os
import socket
import unittest

from harness import Proxy, assert_closed, read_response, read_until_closed


class Http1ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)

    def exchange(self, raw):
        with self.proxy.connect() as s:
            s.sendall(raw)
            return read_response(s)

    def test_unrouted_requests_get_404_with_an_empty_body(self):
        for request in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"GET /v1 HTTP/1.1\r\n\r\n",
                        b"HEAD /anything?q=1 HTTP/1.1\r\n\r\n",
                        b"GET / HTTP/1.0\r\n\r\n"):
            with self.subTest(request=request):
                status, headers, body, _ = self.exchange(request)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"")
                names = [name for name, _ in headers]
                self.assertIn("content-length", names)
                self.assertIn("date", names)

    def test_status_line_has_the_reason_phrase(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 404 Not Found\r\n"))

    def test_pipelined_requests_are_answered_in_order_on_one_connection(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET /a HTTP/1.1\r\n\r\n" * 20 + b"GET /b HTTP/1.1\r\nConnection: close\r\n\r\n")
            data = read_until_closed(s)
        responses = data.split(b"HTTP/1.1 404 Not Found\r\n")[1:]
        self.assertEqual(len(responses), 21)
        self.assertEqual([b"connection: close" in r for r in responses], [False] * 20 + [True])

    def test_request_split_at_every_byte_is_read_whole(self):
        request = b"GET /split HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"
        with self.proxy.connect() as s:
            for i in range(len(request)):
                s.sendall(request[i:i + 1])
            status, _, _, _ = read_response(s)
        self.assertEqual(status, 404)

    def test_head_limits_answer_431_and_close(self):
        cases = {
            "97 fields": b"GET / HTTP/1.1\r\n" + b"".join(b"x-f%d: v\r\n" % i for i in range(97)) + b"\r\n",
            "128 KiB without the end of the head": b"GET / HTTP/1.1\r\nx-big: " + b"a" * (128 * 1024),
        }
        for name, request in cases.items():
            with self.subTest(name), self.proxy.connect() as s:
                try:
                    s.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                data = read_until_closed(s)
                self.assertTrue(data.startswith(b"HTTP/1.1 431 "), data[:100])
                self.assertIn(b"content-length: 0\r\n", data)

    def test_96_fields_are_accepted(self):
        request = b"GET / HTTP/1.1\r\n" + b"".join(b"x-f%d: v\r\n" % i for i in range(96)) + b"\r\n"
        self.assertEqual(self.exchange(request)[0], 404)

    def test_malformed_and_ambiguous_heads_answer_400_and_close(self):
        cases = {
            "HTTP/2 preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
            "garbage": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
            "bad version": b"GET / HTTP/3.1\r\n\r\n",
            "space in target": b"GET /a b HTTP/1.1\r\n\r\n",
            "content-length and transfer-encoding":
                b"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "transfer-encoding and content-length":
                b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
            "differing content-lengths":
                b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
            "content-length list that differs": b"POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello!",
            "non-numeric content-length": b"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
            "obsolete line folding": b"GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n",
            "bare line feeds": b"GET / HTTP/1.1\nHost: x\n\n",
            "space before colon": b"GET / HTTP/1.1\r\nHost : x\r\n\r\n",
        }
        for name, request in cases.items():
            with self.subTest(name), self.proxy.connect() as s:
                s.sendall(request)
                data = read_until_closed(s)
                self.assertTrue(data.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data[:100])
                self.assertIn(b"content-length: 0\r\n", data)
                self.assertIn(b"connection: close\r\n", data)

    def test_repeated_equal_content_length_is_one_length(self):
        request = b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"
        with self.proxy.connect() as s:
            s.sendall(request + b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(read_until_closed(s).count(b"HTTP/1.1 404"), 2)

    def test_unread_body_is_never_taken_for_the_next_request(self):
        # The body looks like a request of its own; it must be skipped, not answered.
        smuggled = b"GET /smuggled HTTP/1.1\r\n\r\n"
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
        for name, request in {
            "content-length": b"POST /x HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(smuggled), smuggled),
            "chunked": b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
        }.items():
            with self.subTest(name), self.proxy.connect() as s:
                s.sendall(request + b"GET /next HTTP/1.1\r\nConnection: close\r\n\r\n")
                data = read_until_closed(s)
                self.assertEqual(data.count(b"HTTP/1.1 404"), 2, data)

    def test_answers_that_end_the_connection(self):
        # (request, whether the answer says "connection: close"); each is answered 404 and
        # the connection then closed.
        cases = {
            "large unread body": (
                b"POST /x HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n" + b"a" * 1000, True),
            "client waiting for 100-continue": (
                b"POST /x HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", True),
            "connection: close from the client": (
                b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", True),
            "HTTP/1.0 without keep-alive": (b"GET / HTTP/1.0\r\n\r\n", False),
        }
        for name, (request, announced) in cases.items():
            with self.subTest(name), self.proxy.connect() as s:
                s.sendall(request)
                status, headers, _, rest = read_response(s)
                self.assertEqual((status, rest), (404, b""))
                self.assertEqual(("connection", "close") in headers, announced, headers)
                assert_closed(s)

    def test_http10_keep_alive_when_asked_for(self):
        with self.proxy.connect() as s:
            s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            _, headers, _, _ = read_response(s)
            self.assertIn(("connection", "keep-alive"), headers)
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(read_response(s)[0], 404)

    def test_many_connections_at_once_are_all_served(self):
        sockets = [self.proxy.connect() for _ in range(300)]
        try:
            for s in sockets:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            for s in sockets:
                self.assertEqual(read_response(s)[0], 404)
        finally:
            for s in sockets:
                s.close()

    def test_clients_that_vanish_do_not_disturb_the_server(self):
        for request in (b"GET / HTTP/1.1\r\n", b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", b""):
            s = self.proxy.connect()
            s.sendall(request)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset
        self.assertEqual(self.exchange(b"GET / HTTP/1.1\r\n\r\n")[0], 404)


class DescriptorExhaustionTest(unittest.TestCase):
    # Not under the sanitizers: UndefinedBehaviorSanitizer's vtable check probes memory
    # through a pipe, and with no descriptor left it reports sound objects as invalid
    # (seen under gdb: the report comes from a connection object being constructed).
    @unittest.skipIf(os.environ.get("STAVORA_SANITIZED") == "1",
                     "the sanitizer runtime needs descriptors of its own")
    def test_server_recovers_when_descriptors_run_out(self):
        with Proxy(max_files=48) as proxy:
            sockets = []
            try:
                for _ in range(80):  # more than the process may open
                    sockets.append(proxy.connect())
                # Some are accepted and served, the rest wait in the backlog or beyond.
                for s in sockets[:5]:
                    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                    self.assertEqual(read_response(s)[0], 404)
            finally:
                for s in sockets:
                    s.close()
            # Once descriptors are free again, accepting resumes.
            with proxy.connect() as s:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                self.assertEqual(read_response(s, timeout=10)[0], 404)
            self.assertIsNone(proxy.process.poll())


if __name__ == "__main__":
    unittest.main()
