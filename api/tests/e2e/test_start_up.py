"""Start-up as a user meets it: the command line, the listening line and its layout, the
listen address from PORT, and the start-up error report."""

import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import BINARY, HeldPort, Proxy, base_env, run

LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  stavora_api_new\] Listening on 0\.0\.0\.0:0 for http\n$")


def private_network():
    """A command prefix that runs the binary in a network namespace of its own, where the
    default port is surely free, or None where namespaces are not available."""
    try:
        done = subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return ["unshare", "-rn"] if done.returncode == 0 else None


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_exit_0_on_stdout(self):
        for args in (["--help"], ["-h"], ["--help", "--bogus"], ["-d", "-h"]):
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.startswith(b"stavora-api-new 2.2.6\n\nUSAGE:\n    stavora-api-new [FLAGS]\n"))
        for args in (["--version"], ["-V"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (0, b"stavora-api-new 2.2.6\n", b""))

    def test_command_line_errors_exit_1_before_anything_listens(self):
        with HeldPort() as held:
            self.command_line_errors(held.port)

    def command_line_errors(self, port):
        cases = {
            ("--bogus",): b"error: Found argument '--bogus' which wasn't expected",
            ("serve",): b"error: Found argument 'serve' which wasn't expected",
            ("--bogus", "--help"): b"error: Found argument '--bogus' which wasn't expected",
            ("-dd",): b"error: The argument '--debug' was provided more than once",
            ("--", "-d"): b"error: Found argument '-d' which wasn't expected",
            (b"\xff--x".decode("latin-1"),): "error: Found argument '\ufffd--x'".encode(),
        }
        for args, message in cases.items():
            with self.subTest(args=args):
                argv = [a.encode("latin-1") if a.startswith("\xff") else a for a in args]
                status, out, err = run(argv, env=base_env(PORT=str(port)))
                self.assertEqual(status, 1)
                self.assertEqual(out, b"")
                self.assertTrue(err.startswith(message), err)
                self.assertNotIn(b"Listening", err)

    def test_invalid_runtime_thread_setting_is_a_hard_stop(self):
        for value in ("0", "abc", "-1", ""):
            with self.subTest(value=value):
                status, out, err = run(["--help"], env=base_env(STAVORA_RUNTIME_THREADS=value))
                self.assertEqual(status, 101)
                self.assertIn(b"STAVORA_RUNTIME_THREADS", err)
        self.assertEqual(run(["-V"], env=base_env(STAVORA_RUNTIME_THREADS="3"))[0], 0)


class ListeningLineTest(unittest.TestCase):
    def test_line_layout_and_filter(self):
        cases = {
            "default": ([], {}, LINE),
            "outside filter has no effect": ([], {"STAVORA_LOG": "off"}, LINE),
            "debug and trace add nothing": (["-dt"], {}, LINE),
            "systemd drops the timestamp": (
                ["--systemd"], {}, re.compile(r"^\[INFO  stavora_api_new\] Listening on 0\.0\.0\.0:0 for http\n$")),
            "forced colour": ([], {"STAVORA_LOG_STYLE": "always"}, re.compile(
                r"^\x1b\[90m\[\x1b\[0m\d{4}-\S+Z \x1b\[32mINFO \x1b\[0m stavora_api_new\x1b\[90m\]\x1b\[0m "
                r"Listening on 0\.0\.0\.0:0 for http\n$")),
        }
        for name, (args, env, pattern) in cases.items():
            with self.subTest(name), Proxy(args, **env) as proxy:
                self.assertEqual(len(proxy.stderr_lines), 1)
                self.assertRegex(proxy.stderr_lines[0], pattern)

    def test_port_text_with_leading_zeros_is_accepted(self):
        with HeldPort() as held, Proxy(PORT="0%d" % held.port) as proxy:
            self.assertEqual(proxy.port, held.port)
            self.assertIn("Listening on 0.0.0.0:%d for http" % held.port, proxy.stderr_lines[0])

    def test_unset_port_means_3000(self):
        wrapper = private_network()
        if wrapper is None and not port_is_free(3000):
            self.skipTest("port 3000 is taken and no private network namespace is available")
        with Proxy(PORT=None, wrapper=wrapper or (), probe=wrapper is None) as proxy:
            self.assertEqual(proxy.port, 3000)
            self.assertIn("Listening on 0.0.0.0:3000 for http", proxy.stderr_lines[0])


class StartUpErrorTest(unittest.TestCase):
    def test_bad_listen_addresses(self):
        for port in ("", "3000 ", " 3000", "65536", "-1", "abc", "[::1]:80", "1.2.3.4:80", "３０００"):
            with self.subTest(port=port):
                self.assertEqual(run(env=base_env(PORT=port)), (1, b"", b"Error: AddrParseError(Socket)\n"))

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status, out, err = run(env=base_env(PORT=str(port)))
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b'Error: Os { code: 98, kind: AddrInUse, message: "Address already in use" }\n')

    def test_thread_that_cannot_start_ends_start_up_cleanly(self):
        # The proxy runs as a user of its own, so that the thread limit counts its threads
        # alone: the main thread, one runtime thread, then for each instance (plain first)
        # one worker and the accept thread. Each limit lets one thread fewer start; whatever
        # already runs is stopped before the error is reported (a sanitizer build reports
        # anything left behind).
        if os.geteuid() != 0:
            self.skipTest("running the proxy as a user of its own needs root")
        user = 200000 + os.getpid() % 100000
        cpu = min(os.sched_getaffinity(0))
        failing_thread = {2: "plain worker", 3: "plain accept thread", 4: "TLS worker",
                          5: "TLS accept thread"}
        with tempfile.TemporaryDirectory() as certs:
            crt, key = os.path.join(certs, "c.crt"), os.path.join(certs, "c.key")
            # A copy that user can run wherever the build lies (a private temporary folder,
            # say).
            binary = shutil.copy(BINARY, os.path.join(certs, "stavora-api-new"))
            os.chmod(binary, 0o755)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt,
                            "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
            os.chmod(certs, 0o755)
            os.chmod(key, 0o644)
            env = base_env(TLS_PORT="0", TLS_CRT=crt, TLS_KEY=key, STAVORA_RUNTIME_THREADS="1")
            for threads, name in failing_thread.items():
                def limit_child(threads=threads):
                    os.sched_setaffinity(0, {cpu})  # one worker per instance
                    resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))
                    os.setgroups([])
                    os.setgid(user)
                    os.setuid(user)

                with self.subTest(name):
                    done = subprocess.run([binary], env=env, stdin=subprocess.DEVNULL,
                                          capture_output=True, timeout=10, preexec_fn=limit_child)
                    lines = done.stderr.decode("utf-8", "replace").splitlines()
                    self.assertEqual((done.returncode, done.stdout, len(lines)), (1, b"", 3), lines)
                    self.assertRegex(lines[0], "Listening on 0.0.0.0:0 for http$")
                    self.assertRegex(lines[1], "Listening on 0.0.0.0:0 for https$")
                    self.assertEqual(lines[2], 'Error: Os { code: 11, kind: Uncategorized, '
                                               'message: "Resource temporarily unavailable" }')


if __name__ == "__main__":
    unittest.main()
