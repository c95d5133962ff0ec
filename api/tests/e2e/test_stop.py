"""Stopping on signals: SIGTERM lets requests in progress finish, SIGINT and SIGQUIT close
connections at once; the listener closes first; the process exits with status 0."""

import signal
import socket
import time
import unittest

from harness import Proxy, assert_closed, read_response, run_cases_in_parallel


class StopTest(unittest.TestCase):
    def test_stops(self):
        cases = {
            "SIGTERM without connections": self.sigterm_idle,
            "SIGTERM waits for a request in progress": self.sigterm_waits_for_request,
            "SIGINT closes connections at once": lambda: self.forced(signal.SIGINT),
            "SIGQUIT closes connections at once": lambda: self.forced(signal.SIGQUIT),
            "SIGINT after SIGTERM forces the stop": self.sigint_after_sigterm,
        }
        run_cases_in_parallel(self, cases)

    def sigterm_idle(self):
        with Proxy() as proxy:
            started = time.monotonic()
            self.assertEqual(proxy.stop(signal.SIGTERM), 0)
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual(proxy.process.stdout.read(), b"")

    def sigterm_waits_for_request(self):
        with Proxy() as proxy:
            conn = proxy.connect(timeout=15)
            conn.sendall(b"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n")
            read_response(conn)
            proxy.process.send_signal(signal.SIGTERM)
            # The listener closes at once: new connections are refused.
            deadline = time.monotonic() + 5
            refused = False
            while time.monotonic() < deadline and not refused:
                try:
                    socket.create_connection(("127.0.0.1", proxy.port), timeout=1).close()
                    time.sleep(0.05)
                except (ConnectionRefusedError, ConnectionResetError):
                    # A connect that meets the listener as it closes is reset, not refused.
                    refused = True
            self.assertTrue(refused, "new connections are still accepted 5 s after SIGTERM")
            # The request begun is still served; its connection closes after it.
            self.assertIsNone(proxy.process.poll())
            conn.sendall(b"\r\n")
            self.assertEqual(read_response(conn)[0], 404)
            assert_closed(conn, timeout=10)
            self.assertEqual(proxy.process.wait(timeout=5), 0)
            conn.close()

    def forced(self, sig):
        with Proxy() as proxy:
            conn = proxy.connect(timeout=15)
            conn.sendall(b"GET / HTTP/1.1\r\n")  # a request in progress
            time.sleep(0.2)
            started = time.monotonic()
            proxy.process.send_signal(sig)
            assert_closed(conn, timeout=3)
            self.assertEqual(proxy.process.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - started, 2)
            conn.close()

    def sigint_after_sigterm(self):
        with Proxy() as proxy:
            conn = proxy.connect(timeout=15)
            conn.sendall(b"GET / HTTP/1.1\r\n")  # a request in progress
            time.sleep(0.2)
            proxy.process.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            self.assertIsNone(proxy.process.poll())
            proxy.process.send_signal(signal.SIGINT)
            assert_closed(conn, timeout=3)
            self.assertEqual(proxy.process.wait(timeout=5), 0)
            conn.close()


if __name__ == "__main__":
    unittest.main()
