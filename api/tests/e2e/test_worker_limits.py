"""What one worker shares among all its connections: the turn by which connections come to
it, its upstream connections, and the memory for request bodies being collected."""

import os
import select
import threading
import unittest

from harness import Proxy, read_response, recv_until
from test_metrics import MetricsProxy, total, wait_for_sample
from upstream import FakeUpstream


def read_head(sock, timeout):
    return recv_until(sock, lambda data: b"\r\n\r\n" in data, timeout, "a response head")


class WorkerSpreadTest(unittest.TestCase):
    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs, so two workers")
    def test_connections_arriving_one_at_a_time_take_turns(self):
        # Each answer keeps its upstream connection busy (the body stalls after its first
        # piece), and a worker has at most 100 in use: 150 such requests are all answered
        # only when the connections are spread over both workers.
        release = threading.Event()

        def held_body(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n")
            release.wait(30)
            return False

        clients = []
        with FakeUpstream(lambda request: held_body) as upstream, \
                Proxy(cpus={0, 1}, REST_URL=upstream.url) as proxy:
            try:
                for i in range(150):
                    client = proxy.connect()
                    clients.append(client)
                    client.sendall(b"GET /v1/held HTTP/1.1\r\nhost: x\r\n\r\n")
                    head = read_head(client, timeout=4)
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 "), (i, head))
            finally:
                release.set()
                for client in clients:
                    client.close()


class BodyBudgetTest(unittest.TestCase):
    def test_bodies_beyond_the_workers_budget_get_503_until_memory_is_free(self):
        # One worker. Each client starts a zstd body whose frame asks for an 8 MiB window,
        # which the decoder must hold, then sends nothing more. Together they need more than
        # the worker's memory budget for bodies (64 MiB): later ones are refused at once
        # instead of being decoded.
        frame_start = b"\x28\xb5\x2f\xfd\x00\x68"  # magic, no size, window 2^23
        head = (b"POST /v1/upload HTTP/1.1\r\nhost: x\r\ncontent-encoding: zstd\r\n"
                b"content-length: 100\r\n\r\n")
        holders = []
        with FakeUpstream() as upstream, MetricsProxy(cpus={0}, REST_URL=upstream.url) as m:
            proxy = m.proxy
            before = m.scrape()
            try:
                for _ in range(12):
                    client = proxy.connect()
                    holders.append(client)
                    client.sendall(head + frame_start)
                    # Each body has reached its decoder before the next one starts: the one
                    # worker has answered a request sent after it.
                    with proxy.connect() as probe:
                        probe.sendall(b"GET /probe HTTP/1.1\r\n\r\n")
                        self.assertEqual(read_response(probe)[0], 404)
                status, fields, body, _ = read_response(holders[-1])
                self.assertEqual(status, 503)
                self.assertIn(("retry-after", "1"), fields)
                self.assertEqual(body, b"Too many request bodies are being received; try again later")
                # The first ones are still being collected.
                self.assertEqual(select.select(holders[:4], [], [], 0)[0], [])
                # The last one's answer is read above; the others refused have theirs waiting.
                refused = 1 + len(select.select(holders[:-1], [], [], 0.5)[0])
            finally:
                for client in holders:
                    client.close()
            # The refusals are counted as such once their exchanges have ended (the rest of
            # a refused body is still awaited).
            wait_for_sample(m, "stavora_request_failures_total",
                            total(before, "stavora_request_failures_total", kind="bodies_busy") + refused,
                            5, kind="bodies_busy")
            # The held bodies are gone with their connections: bodies are taken again.
            with proxy.connect() as client:
                client.sendall(b"POST /v1/upload HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello")
                status, _, body, _ = read_response(client)
                self.assertEqual((status, body), (200, b"ok"))
            self.assertEqual([r.body for r in upstream.requests], [b"hello"])

if __name__ == "__main__":
    unittest.main()
