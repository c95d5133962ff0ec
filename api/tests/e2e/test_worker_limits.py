"""What one worker shares among all its connections: the turn by which connections come to
it, its upstream connections, and the memory for request bodies being collected."""

import os
import select
import threading
import time
import unittest

from harness import Proxy, read_response
from upstream import FakeUpstream, response


def read_head(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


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


if __name__ == "__main__":
    unittest.main()
