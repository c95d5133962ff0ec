"""The server's own time-outs: the first request head within 5 s (408), keep-alive expiry
5 s after the last response. The cases run in parallel threads, so the module takes about
one time-out in all."""

import concurrent.futures
import time
import unittest

from harness import Proxy, is_closed, read_response, read_until_closed


class TimeOutTest(unittest.TestCase):
    def test_time_outs(self):
        with Proxy() as proxy:
            cases = {
                "silent client gets 408": self.silent_client,
                "half a head gets 408": self.half_a_head,
                "idle keep-alive connection closes": self.idle_keep_alive,
                "slow head after keep-alive gets 408": self.slow_head_after_keep_alive,
            }
            with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
                futures = {name: pool.submit(case, proxy) for name, case in cases.items()}
            for name, future in futures.items():
                with self.subTest(name):
                    future.result()

    def silent_client(self, proxy):
        with proxy.connect(timeout=15) as s:
            started = time.monotonic()
            data = read_until_closed(s, timeout=15)
            elapsed = time.monotonic() - started
        self.assertTrue(data.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), data)
        self.assertIn(b"content-length: 0\r\n", data)
        self.assertGreater(elapsed, 4.0)

    def half_a_head(self, proxy):
        with proxy.connect(timeout=15) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            data = read_until_closed(s, timeout=15)
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)

    def idle_keep_alive(self, proxy):
        with proxy.connect(timeout=15) as s:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            read_response(s)
            answered = time.monotonic()
            self.assertFalse(is_closed(s, timeout=3))
            self.assertTrue(is_closed(s, timeout=10))
            self.assertGreater(time.monotonic() - answered, 4.0)

    def slow_head_after_keep_alive(self, proxy):
        with proxy.connect(timeout=15) as s:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            read_response(s)
            time.sleep(3)
            s.sendall(b"GET / HTTP/1.1\r\n")  # begun within the keep-alive time, never finished
            data = read_until_closed(s, timeout=15)
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)


if __name__ == "__main__":
    unittest.main()
