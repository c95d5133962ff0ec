"""Draining on SIGTERM: every connection finishes the requests it has begun and closes,
idle ones at once. HTTP/1.x responses announce the close; HTTP/2 connections get a
shutdown notice, then the GOAWAY naming the last stream served. A real load driver moves
to a successor on the same port without a failed request, and a process with only idle
clients exits at once."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (HeldPort, Proxy, accept_queue_length, assert_closed, make_certificate, read_response,
                     run_cases_in_parallel)
from test_tls import GOAWAY, HEADERS, PING, PREFACE, SETTINGS, frame, read_frame, refuses_soon, tls_socket
from upstream import FakeUpstream, response

DATA = 0
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
NOTICE_LAST_STREAM = 2**31 - 1

CERTS = None
# How soon a process with only idle clients has exited after SIGTERM: about 0.3 s, allowed
# 1.5 s; the sanitizers' check at exit takes longer on a busy machine, still well below the
# 5 s keep-alive expiry that idle connections would otherwise wait for.
PROMPT_EXIT = 4.0 if os.environ.get("STAVORA_SANITIZED") == "1" else 1.5


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="stavora_drain_")
    make_certificate(CERTS, cert="crt.pem", name="drain")


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def tls_proxy(**env):
    return Proxy(expect_listeners=2, TLS_CRT=CERTS + "/crt.pem", TLS_KEY=CERTS + "/key.pem",
                 **{"TLS_PORT": "0", **env})


def wait_until_stopped(pid, timeout=10):
    """Waits until every thread of the process has stopped on SIGSTOP."""
    deadline = time.monotonic() + timeout
    while True:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                states.append(stat.read().rsplit(")", 1)[1].split()[0])
        if all(state == "T" for state in states):
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the proxy has not stopped: thread states {states}")
        time.sleep(0.01)


def echo(request):
    return response(201, (("content-length", str(len(request.body))),), request.body)


class HeldUpstream(FakeUpstream):
    """Answers at once, except while held: then each request waits until the release."""

    def __init__(self):
        super().__init__(self._answer)
        self._cond = threading.Condition()
        self._holding = False
        self.held = 0

    def _answer(self, request):
        with self._cond:
            if self._holding:
                self.held += 1
                self._cond.notify_all()
                self._cond.wait_for(lambda: not self._holding, timeout=30)
        return response()

    def hold_until(self, held):
        with self._cond:
            self._holding = True
            assert self._cond.wait_for(lambda: self.held >= held, timeout=10), self.held

    def release(self):
        with self._cond:
            self._holding = False
            self._cond.notify_all()


# An HTTP/2 request on stream 1 (HPACK): POST, https, :path /v1/echo, :authority x.
POST_ECHO = b"\x83\x87\x04\x08/v1/echo\x41\x01x"


class Http2Client:
    """One HTTP/2 connection over TLS that answers PINGs and keeps every frame it gets."""

    def __init__(self, port):
        self.sock = tls_socket(port, ["h2"])
        self.sock.sendall(PREFACE + frame(SETTINGS))
        self.frames = []

    def next_frame(self):
        f = read_frame(self.sock)
        if f is not None:
            self.frames.append(f)
            if f[0] == PING and not f[1] & ACK:
                self.sock.sendall(frame(PING, ACK, 0, f[3]))
        return f

    def read_until(self, predicate):
        while (f := self.next_frame()) is not None:
            if predicate(f):
                return f
        return None

    def read_to_end(self):
        while self.next_frame() is not None:
            pass

    def goaways(self):
        """(last stream id, error code) of each GOAWAY received."""
        return [(int.from_bytes(f[3][:4], "big") & 0x7FFFFFFF, int.from_bytes(f[3][4:8], "big"))
                for f in self.frames if f[0] == GOAWAY]


class DrainTest(unittest.TestCase):
    def test_idle_connections_close_at_once_and_the_process_exits(self):
        with tls_proxy() as proxy:
            plain, tls = proxy.ports
            h1 = proxy.connect()
            h1.sendall(b"GET /x HTTP/1.1\r\n\r\n")
            self.assertEqual(read_response(h1)[0], 404)
            h1_tls = tls_socket(tls, ["http/1.1"])
            h1_tls.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_response(h1_tls)[0], 404)
            h2 = Http2Client(tls)
            h2.sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x82\x87\x84\x41\x01x"))
            self.assertIsNotNone(h2.read_until(lambda f: f[0] == DATA and f[1] & END_STREAM
                                               or f[0] == HEADERS and f[1] & END_STREAM))
            # A client that has connected but not yet finished its handshake or sent a
            # request holds the stop: only the idle ones are here.
            started = time.monotonic()
            proxy.process.send_signal(signal.SIGTERM)
            for sock in (h1, h1_tls):
                assert_closed(sock, timeout=2)
            h2.read_to_end()
            self.assertEqual(proxy.process.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - started, PROMPT_EXIT)
            # The notice, then the final GOAWAY naming the one stream served; NO_ERROR each.
            self.assertEqual(h2.goaways(), [(NOTICE_LAST_STREAM, 0), (1, 0)])
            for sock in (h1, h1_tls, h2.sock):
                sock.close()

    def test_requests_in_progress_finish(self):
        with tls_proxy(REST_URL=self.echo_upstream.url) as proxy:
            plain, tls = proxy.ports
            # HTTP/1.1: half the body sent; HTTP/2: the body not yet ended.
            h1 = proxy.connect()
            h1.sendall(b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello")
            h2 = Http2Client(tls)
            h2.sock.sendall(frame(HEADERS, END_HEADERS, 1, POST_ECHO) + frame(DATA, 0, 1, b"hel"))
            # Accepted, no request yet: it may still send one, which is answered.
            fresh = proxy.connect()
            time.sleep(0.3)
            proxy.process.send_signal(signal.SIGTERM)
            # The notice comes at once; the stream goes on.
            notice = h2.read_until(lambda f: f[0] == GOAWAY)
            self.assertEqual(int.from_bytes(notice[3][:4], "big"), NOTICE_LAST_STREAM)
            time.sleep(0.3)
            self.assertIsNone(proxy.process.poll())

            h1.sendall(b"world")
            status, headers, body, _ = read_response(h1)
            self.assertEqual((status, body), (201, b"helloworld"))
            self.assertIn(("connection", "close"), headers)
            assert_closed(h1)

            fresh.sendall(b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")
            status, headers, body, _ = read_response(fresh)
            self.assertEqual((status, body), (201, b"hi"))
            self.assertIn(("connection", "close"), headers)
            assert_closed(fresh)

            h2.sock.sendall(frame(DATA, END_STREAM, 1, b"lo"))
            h2.read_to_end()
            body = b"".join(f[3] for f in h2.frames if f[0] == DATA and f[2] == 1)
            self.assertEqual(body, b"hello")
            self.assertEqual(h2.goaways(), [(NOTICE_LAST_STREAM, 0), (1, 0)])
            self.assertEqual(proxy.process.wait(timeout=5), 0)
            for sock in (h1, fresh, h2.sock):
                sock.close()

    def test_connections_waiting_in_the_backlog_are_served(self):
        with Proxy(REST_URL=self.echo_upstream.url) as proxy:
            # Stopped, the proxy accepts nothing: the kernel completes the connections and
            # keeps them, requests and all, in the listener's backlog. More than the accept
            # thread takes in one go, so the stop comes while some still wait there.
            proxy.process.send_signal(signal.SIGSTOP)
            wait_until_stopped(proxy.process.pid)
            clients = [proxy.connect() for _ in range(120)]
            for client in clients:
                self.addCleanup(client.close)
            for client in clients:
                client.sendall(b"POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")
            # On a busy machine the kernel may complete the last handshakes a moment after
            # the clients see them done; the stop comes once all of them wait there.
            deadline = time.monotonic() + 10
            while accept_queue_length(proxy.process.pid, proxy.port) < len(clients):
                self.assertLess(time.monotonic(), deadline, "the backlog never held them all")
                time.sleep(0.01)
            proxy.process.send_signal(signal.SIGTERM)
            proxy.process.send_signal(signal.SIGCONT)
            # Each is answered, then closed by the stop. Those the accept thread took before it
            # saw the signal may have been answered before the stop reached their worker,
            # without `connection: close`; they close as idle connections do.
            for client in clients:
                status, _, body, rest = read_response(client)
                self.assertEqual((status, body, rest), (201, b"hi", b""))
                self.assertEqual(client.recv(1), b"", "the connection stayed open after the answer")
            self.assertEqual(proxy.process.wait(timeout=5), 0)

    @classmethod
    def setUpClass(cls):
        cls.echo_upstream = FakeUpstream(echo)

    @classmethod
    def tearDownClass(cls):
        cls.echo_upstream.close()


class DrainUnderLoadTest(unittest.TestCase):
    """A steady load by a real client on one port; the proxy there is stopped while requests
    are in flight and a successor takes the port. Clients move to a new connection after
    `connection: close` (h2load) and after GOAWAY (curl), so not one request may fail."""

    def test_steady_load_moves_to_the_successor(self):
        cases = {
            "HTTP/1.1 keep-alive, h2load": lambda: self.load_across_stop("http", self.h2load, 4),
            "HTTP/2, curl": lambda: self.load_across_stop("https", self.curl, 8),
        }
        run_cases_in_parallel(self, cases)

    REQUESTS = 1000

    def h2load(self, url):
        return subprocess.Popen(["h2load", "--h1", "-n", str(self.REQUESTS), "-c", "4", url],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def curl(self, url):
        # One multiplexed connection carrying eight transfers at a time.
        return subprocess.Popen(["curl", "--no-progress-meter", "-k", "--http2", "--parallel",
                                 "--parallel-max", "8", "-o", "/dev/null", "-w", "%{http_code}\\n",
                                 "%s?[1-%d]" % (url, self.REQUESTS)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def load_across_stop(self, scheme, client, in_flight):
        with HeldUpstream() as upstream, HeldPort() as held:
            env = {"REST_URL": upstream.url, "PORT": "0", "TLS_PORT": "0"}
            env["PORT" if scheme == "http" else "TLS_PORT"] = str(held.port)
            with tls_proxy(**env) as first:
                load = client("%s://127.0.0.1:%d/v1/load" % (scheme, held.port))
                try:
                    # Under way, then every connection's requests wait at the upstream.
                    deadline = time.monotonic() + 20
                    while len(upstream.requests) < self.REQUESTS // 4 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    upstream.hold_until(in_flight)
                    stopped_at = time.monotonic()
                    first.process.send_signal(signal.SIGTERM)
                    self.assertTrue(refuses_soon(held.port))
                    with tls_proxy(**env):
                        upstream.release()
                        self.assertEqual(first.process.wait(timeout=10), 0)
                        self.assertLess(time.monotonic() - stopped_at, 5)
                        output = load.communicate(timeout=60)[0].decode()
                        self.assertEqual(load.returncode, 0, "\n".join(l for l in output.splitlines() if l != "200"))
                finally:
                    upstream.release()
                    if load.poll() is None:
                        load.kill()
                        load.communicate()
        if client == self.h2load:
            counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, "
                               r"(\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout",
                               output)
            self.assertIsNotNone(counts, output)
            n = str(self.REQUESTS)
            self.assertEqual(counts.groups(), (n, n, n, n, "0", "0", "0"), output)
        else:
            self.assertEqual(output.split(), ["200"] * self.REQUESTS, output[-2000:])


if __name__ == "__main__":
    unittest.main()
