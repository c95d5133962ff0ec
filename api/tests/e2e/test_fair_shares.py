"""Shares of a worker's pools: one client that takes what it can of a pool is refused beyond
its connection's share, and every other client is still served. The worker is pinned to one
CPU, so each listener has one worker and one of each pool."""

import struct
import subprocess
import time
import unittest

from harness import TlsProxyTestCase
from test_slow_downloads import RawH2, frame
from upstream import response

# A Zstandard frame header alone: magic number, no content size, an 8 MiB window.
ZSTD_FRAME_HEADER = b"\x28\xb5\x2f\xfd\x00\x68"


def post_headers(path, extra=b""):
    # :method POST, :scheme https, :path (literal), :authority x (literal), then `extra`.
    encoded = path.encode()
    return b"\x83\x87\x04" + bytes([len(encoded)]) + encoded + b"\x01\x01x" + extra


def content_encoding_zstd():
    # content-encoding (static index 26) as a literal not indexed.
    return b"\x0f\x0b\x04zstd"


class BodyBudgetShareTest(TlsProxyTestCase):
    answer = staticmethod(lambda request: response(body=b"ok"))
    proxy_options = {"cpus": {0}}

    def curl(self, *args):
        done = subprocess.run(["curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}",
                               *args], capture_output=True, timeout=20)
        return done.stdout.decode()

    def test_a_few_connections_sending_almost_nothing_cannot_take_the_body_budget(self):
        # Three HTTP/2 connections open as many body-carrying zstd streams as each may run at
        # once (75 in all), and hold them: on the first, 13 streams send a zstd frame header
        # asking for an 8 MiB window; every other stream announces a body and sends none.
        # About 2 KB in all. Neither a window a frame asks for nor a body not yet begun may
        # cost the worker's budget, and one connection holds at most its share of it.
        attackers = [RawH2(self.tls_port) for _ in range(3)]
        try:
            for index, attacker in enumerate(attackers):
                burst = b""
                for n, stream in enumerate(range(1, 51, 2)):
                    burst += frame(1, 4, stream, post_headers("/v1/held", content_encoding_zstd()))
                    if index == 0 and n < 13:
                        burst += frame(0, 0, stream, ZSTD_FRAME_HEADER)
                attacker.send(burst + frame(6, 0, 0, b"attacked"))
            # Every stream has reached its handler once the PING sent after it is answered
            # (and a turn of the loop has passed).
            for attacker in attackers:
                until = time.monotonic() + 5
                while True:
                    got = attacker.next_frame(until=until)
                    self.assertNotIn(got, (None, "timeout"), "an attacking connection ended")
                    if got[0] == 6 and got[1] & 1 and got[3] == b"attacked":
                        break
            time.sleep(0.3)
            # Everyone else is served, over a new HTTP/2 connection and over HTTP/1.1.
            url = "https://127.0.0.1:%d/v1/victim" % self.tls_port
            for protocol in ("--http2", "--http1.1"):
                with self.subTest(protocol=protocol):
                    self.assertEqual(self.curl(protocol, url), "200", "GET refused")
                    self.assertEqual(self.curl(protocol, "--data-binary", "hello", url), "200",
                                     "POST refused while three connections held bodies")
        finally:
            for attacker in attackers:
                attacker.close()
        victims = [r for r in self.upstream.requests if r.target == "/v1/victim"]
        self.assertEqual([r.body for r in victims if r.method == "POST"], [b"hello", b"hello"])


if __name__ == "__main__":
    unittest.main()
