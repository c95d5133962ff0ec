"""Time-outs: the server's own (the first request head within 5 s, keep-alive expiry 5 s
after the last response) and the client's request time-out of 5 s until an upstream's
response head. The cases run in parallel threads, so the module takes about one time-out
in all."""

import time
import unittest

from harness import (Proxy, assert_closed, assert_open, read_response, read_until_closed,
                     run_cases_in_parallel)
from test_metrics import MetricsProxy, total_delta
from upstream import FakeUpstream, response


class TimeOutTest(unittest.TestCase):
    def test_time_outs(self):
        with Proxy() as proxy:
            cases = {
                "silent client gets 408": lambda: self.silent_client(proxy),
                "half a head gets 408": lambda: self.half_a_head(proxy),
                "idle keep-alive connection closes": lambda: self.idle_keep_alive(proxy, 1),
                "slow head after keep-alive gets 408": lambda: self.slow_head_after_keep_alive(proxy, 1),
                # A client that came back after an idle wait keeps its request memory while
                # idle; the same time-outs hold for it.
                "returning client's idle connection closes": lambda: self.idle_keep_alive(proxy, 3),
                "returning client's slow head gets 408": lambda: self.slow_head_after_keep_alive(proxy, 3),
                "silent upstream gives 500": self.silent_upstream,
                "slow body after a prompt head is relayed whole": self.slow_body,
                "the 101st request waits for a slot and times out": self.slots_run_out,
            }
            run_cases_in_parallel(self, cases)

    def silent_upstream(self):
        def stall(conn):
            time.sleep(8)
            return False
        with FakeUpstream(lambda r: stall) as up, MetricsProxy(REST_URL=up.url) as m:
            before = m.scrape()
            with m.proxy.connect(timeout=15) as s:
                started = time.monotonic()
                s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
                status, _, body, _ = read_response(s, timeout=15)
                elapsed = time.monotonic() - started
            after = m.scrape_after(before, requests=1)
        self.assertEqual((status, body), (500, b"Timeout while waiting for response"))
        self.assertEqual(total_delta(before, after, "stavora_request_failures_total", kind="timeout"), 1)
        self.assertGreater(elapsed, 4.5)
        self.assertLess(elapsed, 7)

    def slow_body(self):
        def trickle(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n")
            for piece in (b"s", b"lo", b"w body"[:4]):
                time.sleep(2.2)
                conn.sendall(piece)
            return True
        with FakeUpstream(lambda r: trickle) as up, Proxy(REST_URL=up.url) as proxy:
            with proxy.connect(timeout=20) as s:
                s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
                status, _, body, _ = read_response(s, timeout=20)
        self.assertEqual((status, body), (200, b"slow bo"))

    def slots_run_out(self):
        def late(conn):
            time.sleep(3.5)
            conn.sendall(response())
            return True
        with FakeUpstream(lambda r: late) as up, Proxy(REST_URL=up.url, cpus={0}) as proxy:
            sockets = []
            for _ in range(101):
                s = proxy.connect(timeout=20)
                s.sendall(b"GET /v1/a HTTP/1.1\r\n\r\n")
                sockets.append(s)
            answers = [read_response(s, timeout=20)[:3:2] for s in sockets]
            for s in sockets:
                s.close()
        self.assertEqual(answers.count((200, b"ok")), 100)
        self.assertEqual(answers.count((500, b"Timeout while waiting for response")), 1)

    def silent_client(self, proxy):
        with proxy.connect(timeout=15) as s:
            started = time.monotonic()
            data = read_until_closed(s, timeout=15)
            elapsed = time.monotonic() - started
        self.assertTrue(data.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), data)
        self.assertIn(b"content-length: 0\r\n", data)
        self.assertGreater(elapsed, 4.0)
        self.assertLess(elapsed, 7)

    def half_a_head(self, proxy):
        with proxy.connect(timeout=15) as s:
            started = time.monotonic()
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            data = read_until_closed(s, timeout=15)
            elapsed = time.monotonic() - started
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)
        self.assertGreater(elapsed, 4.0)
        self.assertLess(elapsed, 7)

    @staticmethod
    def requests_with_pauses(s, count):
        for i in range(count):
            if i > 0:
                time.sleep(0.2)
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            read_response(s)

    def idle_keep_alive(self, proxy, requests):
        with proxy.connect(timeout=15) as s:
            self.requests_with_pauses(s, requests)
            answered = time.monotonic()
            assert_open(s, timeout=3)
            # Closed 5 s after the answer: no sooner, and not much later either.
            assert_closed(s, timeout=4)
            self.assertGreater(time.monotonic() - answered, 4.0)

    def slow_head_after_keep_alive(self, proxy, requests):
        with proxy.connect(timeout=15) as s:
            self.requests_with_pauses(s, requests)
            time.sleep(3)
            begun = time.monotonic()
            s.sendall(b"GET / HTTP/1.1\r\n")  # begun within the keep-alive time, never finished
            data = read_until_closed(s, timeout=15)
            elapsed = time.monotonic() - begun
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)
        # A head once begun has the request time-out from its first byte.
        self.assertGreater(elapsed, 4.0)
        self.assertLess(elapsed, 7)


if __name__ == "__main__":
    unittest.main()
