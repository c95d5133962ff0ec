"""What one worker shares among all its connections: the turn by which connections come to
it, its upstream connections, and the memory for request bodies being collected."""

import os
import random
import select
import threading
import time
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
        # One worker. Each client sends 200 KiB of a body announced at the largest size
        # and then holds it: the body's buffer (256 KiB) is memory the worker really holds.
        # Past the worker's budget for bodies (64 MiB) later ones are refused at once. A
        # zstd frame header asking for an 8 MiB window costs no more than its body, and a
        # request without a body costs nothing, so neither can fill the budget cheaply.
        budget = 64 * 1024 * 1024
        sent = 200 * 1024
        # What one body holds: its bytes' buffer, at least what was sent and at most the
        # largest body, and a little bookkeeping.
        most_held, least_held = budget // (256 * 1024 + 1024), budget // (sent + 1024)
        head = (b"POST /v1/upload HTTP/1.1\r\nhost: x\r\n"
                b"content-length: 262144\r\n\r\n")
        piece = random.Random(7).randbytes(sent)
        holders = []
        with FakeUpstream() as upstream, MetricsProxy(cpus={0}, REST_URL=upstream.url) as m:
            proxy = m.proxy
            before = m.scrape()
            try:
                for _ in range(least_held + 2):
                    client = proxy.connect()
                    holders.append(client)
                    client.sendall(head + piece)
                # Whichever bodies came last to the worker are the ones refused. The others
                # go on with a byte every 2 s, so that none ends for want of progress.
                answered = {}
                deadline = time.monotonic() + 20
                next_byte = time.monotonic() + 2
                while 503 not in [a[0] for a in answered.values()] and time.monotonic() < deadline:
                    for client in select.select(holders, [], [], 0.5)[0]:
                        if client not in answered:
                            answered[client] = read_response(client)
                    if time.monotonic() >= next_byte:
                        next_byte += 2
                        for client in holders:
                            if client not in answered:
                                client.sendall(b"x")
                statuses = sorted(a[0] for a in answered.values())
                self.assertIn(503, statuses, "no body was refused with the worker's budget spent")
                status, fields, body, _ = next(a for a in answered.values() if a[0] == 503)
                self.assertIn(("retry-after", "1"), fields)
                self.assertEqual(body, b"Too many request bodies are being received; try again later")
                # Every refusal has been answered once their count stops growing (those read
                # above are no longer readable).
                refused_now = lambda: len(set(select.select(holders, [], [], 0)[0]) | set(answered))
                refused = -1
                while refused != refused_now():
                    refused = refused_now()
                    time.sleep(0.5)
                self.assertGreaterEqual(len(holders) - refused, most_held,
                                        "bodies refused while the budget had room")
                self.assertLessEqual(len(holders) - refused, least_held,
                                     "more bodies held than the budget has room for")
                # Requests without a body are still served meanwhile.
                with proxy.connect() as client:
                    client.sendall(b"GET /v1/get HTTP/1.1\r\nhost: x\r\n\r\n")
                    self.assertEqual(read_response(client)[0], 200, "a GET refused with the budget full")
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
            self.assertEqual([r.body for r in upstream.requests if r.method == "POST"], [b"hello"])


if __name__ == "__main__":
    unittest.main()
