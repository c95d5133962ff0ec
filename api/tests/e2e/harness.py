"""Runs the real proxy binary for end-to-end tests: start with a chosen environment, wait
for its listening lines, find the ports it listens on, talk to it over raw sockets, stop it
with a signal."""

import concurrent.futures
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("STAVORA_BIN", "build/stavora-api-new")
# A test build may divide the proxy's long time-outs (30 s and more) by this factor.
TIME_SCALE = int(os.environ.get("STAVORA_TIME_SCALE", "1"))


def long_timeout(seconds):
    """A long time-out of the proxy, as the binary under test applies it."""
    return seconds / TIME_SCALE
LISTENING = re.compile(r"Listening on (\S+) for (https?)")


def base_env(**overrides):
    """A clean environment: only what the proxy needs, plus the overrides (None removes)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": "0"}
    # The HTTP/2 engine a whole suite may be run with ("own", or libnghttp2 by default).
    if "STAVORA_HTTP2_CODEC" in os.environ:
        env["STAVORA_HTTP2_CODEC"] = os.environ["STAVORA_HTTP2_CODEC"]
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(args=(), env=None, timeout=10):
    """Runs the binary to its end; returns (status, stdout bytes, stderr bytes)."""
    done = subprocess.run([BINARY, *args], env=env if env is not None else base_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def listening_ports(pid):
    """TCP ports the process listens on, in the order its descriptors were opened."""
    inodes = {}
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        match = re.match(r"socket:\[(\d+)\]", target)
        if match:
            inodes[match.group(1)] = int(fd)
    found = []
    # The process's own view: it may run in a network namespace of its own.
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            if fields[3] == "0A" and fields[9] in inodes:
                found.append((inodes[fields[9]], port))
    return [port for _, port in sorted(found)]


def accept_queue_length(pid, port):
    """How many connections the kernel has completed and keeps in the listener's backlog on
    port, not yet accepted by the process."""
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    raise AssertionError(f"nothing listens on port {port}")


class Proxy:
    """The proxy as a running process. Use as a context manager."""

    def __init__(self, args=(), expect_listeners=1, probe=True, cpus=None, max_files=None,
                 wrapper=(), **env):
        self.probe = probe
        self.wrapper = list(wrapper)  # a command that execs the binary, such as unshare
        self.cpus = cpus  # a CPU affinity set for the process, which fixes its worker count
        self.max_files = max_files  # a limit on open descriptors for the process
        self.args = list(args)
        self.env = base_env(**env)
        self.expect_listeners = expect_listeners
        self.stderr_lines = []
        self._cond = threading.Condition()
        self.process = None
        self.ports = []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            # A proxy that started but never got ready is stopped here, not left running.
            self._kill()
            raise
        return self

    def _kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __exit__(self, *exc):
        if not self.process:
            return
        if self.process.poll() is None:
            # A forced stop exercises the stop path, and lets a sanitizer build report leaks.
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.wait_for(lambda lines: lines and lines[-1] == "", timeout=10)
        reports = [l for l in self.stderr_lines if "Sanitizer" in l or "runtime error:" in l]
        if reports and exc[0] is None:
            raise AssertionError("sanitizer report:\n" + "".join(self.stderr_lines))

    def start(self):
        cpus, max_files = self.cpus, self.max_files

        def limit_child():
            if cpus:
                os.sched_setaffinity(0, cpus)
            if max_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))

        self.process = subprocess.Popen([*self.wrapper, BINARY, *self.args], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=limit_child)
        threading.Thread(target=self._collect_stderr, daemon=True).start()
        self.wait_for(lambda lines: sum(1 for l in lines if LISTENING.search(l))
                      >= self.expect_listeners)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.ports = listening_ports(self.process.pid)
            if len(self.ports) >= self.expect_listeners:
                if self.probe:
                    self._wait_until_serving()
                return
            time.sleep(0.02)
        raise AssertionError("the proxy does not listen: " + "".join(self.stderr_lines))

    def _wait_until_serving(self):
        # The listening line comes before the workers exist; one answered request shows
        # that the instance serves and watches its signals.
        with self.connect() as s:
            s.sendall(b"GET /probe HTTP/1.1\r\nConnection: close\r\n\r\n")
            read_until_closed(s)

    def _collect_stderr(self):
        for raw in self.process.stderr:
            with self._cond:
                self.stderr_lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        self.process.stderr.close()
        with self._cond:
            self.stderr_lines.append("")  # end of output
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=10):
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self.stderr_lines), timeout):
                raise AssertionError("timed out; stderr so far: " + "".join(self.stderr_lines))

    @property
    def port(self):
        return self.ports[0]

    def connect(self, port=None, timeout=10):
        s = socket.create_connection(("127.0.0.1", port or self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self, sig=signal.SIGTERM, timeout=40):
        self.process.send_signal(sig)
        return self.process.wait(timeout=timeout)


class HeldPort:
    """A port kept for a process about to listen on it: bound with SO_REUSEADDR but not
    listening, so no other program can take it meanwhile, while a listener that also sets
    SO_REUSEADDR (as the proxy does) still can. Use as a context manager."""

    def __init__(self, host="0.0.0.0"):
        self._socket = socket.socket()
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind((host, 0))
        self.port = self._socket.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._socket.close()


def read_until_closed(sock, timeout=10):
    """Everything the peer sends until it closes the connection."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def recv_until(sock, done, timeout=10, what="the expected bytes"):
    """Reads until done(data) holds; returns the data. The peer closing first, or the time
    running out, fails with what had come."""
    sock.settimeout(timeout)
    data = b""
    while not done(data):
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"no {what} within {timeout} s; came: {data[-200:]!r}") from None
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise AssertionError(f"connection closed before {what}; came: {data[-200:]!r}")
        data += chunk
    return data


STATUS_LINE = re.compile(r"HTTP/1\.[01] \d{3} ")
CHUNK_SIZE_LINE = re.compile(rb"[0-9a-fA-F]{1,15}")


class ChunkedDecoder:
    """A strict decoder of a chunked body, fed in pieces as they arrive: each size line is
    hex digits and CRLF alone, each chunk's data is followed by exactly CRLF, the last chunk
    by trailer fields and the closing CRLF. Anything else fails, naming the body offset.
    Decoded data goes to on_data; once `done`, `rest` holds what followed the body."""

    def __init__(self, on_data):
        self.on_data = on_data
        self.offset = 0  # decoded bytes so far
        self.trailers = []
        self.done = False
        self._buffer = bytearray()
        self._state = "size"
        self._left = 0

    @property
    def rest(self):
        return bytes(self._buffer)

    def _fail(self, what):
        raise AssertionError(f"chunked body broken after {self.offset} bytes: {what}; "
                             f"next bytes {bytes(self._buffer[:40])!r}")

    def _line(self):
        end = self._buffer.find(b"\r\n")
        if end < 0:
            if len(self._buffer) > 8192:
                self._fail("a line without CRLF")
            return None
        line = bytes(self._buffer[:end])
        del self._buffer[:end + 2]
        return line

    def feed(self, data):
        self._buffer += data
        while not self.done:
            if self._state == "size":
                line = self._line()
                if line is None:
                    return
                if not CHUNK_SIZE_LINE.fullmatch(line):
                    self._fail(f"chunk-size line {line[:40]!r}")
                self._left = int(line, 16)
                self._state = "data" if self._left else "trailers"
            elif self._state == "data":
                n = min(self._left, len(self._buffer))
                if n:
                    self.on_data(bytes(self._buffer[:n]))
                    del self._buffer[:n]
                    self.offset += n
                    self._left -= n
                if self._left:
                    return
                self._state = "crlf"
            elif self._state == "crlf":
                if len(self._buffer) < 2:
                    if not b"\r\n".startswith(bytes(self._buffer)):
                        self._fail("a chunk's data not followed by CRLF")
                    return
                if self._buffer[:2] != b"\r\n":
                    self._fail("a chunk's data not followed by CRLF")
                del self._buffer[:2]
                self._state = "size"
            else:
                line = self._line()
                if line is None:
                    return
                if not line:
                    self.done = True
                elif b":" not in line or line[:1] in b" \t":
                    self._fail(f"trailer line {line[:40]!r}")
                else:
                    self.trailers.append(line)


def decode_chunked(data):
    """A whole chunked body decoded strictly; returns (body, what followed it)."""
    pieces = []
    decoder = ChunkedDecoder(pieces.append)
    decoder.feed(data)
    if not decoder.done:
        raise AssertionError(f"chunked body ends early after {decoder.offset} bytes: {data[-60:]!r}")
    return b"".join(pieces), decoder.rest


def read_response(sock, timeout=10, on_data=None):
    """One response; returns (status, headers, body, rest). A chunked body is decoded
    strictly; a body with neither length nor chunks runs to the end of the connection.
    With on_data, a chunked body goes there piece by piece and the body returned is empty."""
    sock.settimeout(timeout)
    data = recv_until(sock, lambda d: b"\r\n\r\n" in d, timeout, "a whole response head")
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not STATUS_LINE.match(lines[0]):
        raise AssertionError(f"not a status line: {head[:80]!r}")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    fields = {name.lower(): value for name, value in headers}

    def more():
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed inside the body")
        return chunk

    if fields.get("transfer-encoding") == "chunked":
        pieces = []
        decoder = ChunkedDecoder(on_data or pieces.append)
        decoder.feed(rest)
        while not decoder.done:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise AssertionError(f"connection closed inside the chunked body, after "
                                     f"{decoder.offset} bytes")
            decoder.feed(chunk)
        return status, headers, b"".join(pieces), decoder.rest
    if "content-length" not in fields and status not in (204, 304) and status >= 200 and (
            lines[0].startswith("HTTP/1.0") or fields.get("connection") == "close"):
        return status, headers, rest + read_until_closed(sock), b""
    length = int(fields.get("content-length", "0")) if status not in (204, 304) else 0
    while len(rest) < length:
        rest += more()
    return status, headers, rest[:length], rest[length:]


def connection_state(sock, timeout=2):
    """How the connection stands within the timeout: "closed" (EOF or reset), "open"
    (nothing came), or the bytes that came instead."""
    sock.settimeout(timeout)
    try:
        data = sock.recv(1)
    except ConnectionResetError:
        return "closed"
    except socket.timeout:
        return "open"
    return "closed" if data == b"" else data


def is_closed(sock, timeout=2):
    """True when the peer has closed the connection (EOF or reset) within the timeout."""
    return connection_state(sock, timeout) == "closed"


def assert_closed(sock, timeout=2, what="the connection"):
    """Fails unless the peer closes the connection within the timeout, saying what came."""
    state = connection_state(sock, timeout)
    if state == "open":
        raise AssertionError(f"expected the proxy to close {what} within {timeout} s; "
                             f"it stayed open")
    if state != "closed":
        try:
            state += sock.recv(200)
        except OSError:
            pass
        raise AssertionError(f"expected the proxy to close {what} within {timeout} s; "
                             f"it sent {state!r}")


def assert_open(sock, timeout=2, what="the connection"):
    """Fails unless the connection stays open, with nothing sent, for the timeout."""
    started = time.monotonic()
    state = connection_state(sock, timeout)
    if state == "closed":
        raise AssertionError(f"expected {what} to stay open for {timeout} s; the proxy closed "
                             f"it after {time.monotonic() - started:.2f} s")
    if state != "open":
        raise AssertionError(f"expected {what} to stay open and quiet for {timeout} s; "
                             f"the proxy sent {state!r}")


def make_certificate(directory, cert="cert.pem", key="key.pem", name="localhost"):
    """A self-signed ECDSA P-256 certificate and its key, written into `directory`."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + name],
                   cwd=directory, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_cases_in_parallel(test, cases):
    """Runs the named cases (callables) at once, each in its own thread, and reports each as
    a subtest of `test`: cases that wait out a time-out then take one time-out in all."""
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        futures = {name: pool.submit(case) for name, case in cases.items()}
    for name, future in futures.items():
        with test.subTest(name):
            future.result()


class TlsProxyTestCase(unittest.TestCase):
    """A test class served by one proxy with both listeners, in front of one scripted
    upstream: `answer` is the upstream's handler and `proxy_options` further Proxy
    arguments (a CPU set, for one). The proxy's TLS port is `tls_port`; its certificate
    lives in `certs`, which tests may use for scratch files too."""

    answer = None
    proxy_options = {}

    @classmethod
    def setUpClass(cls):
        from upstream import FakeUpstream  # the upstream module imports nothing from here
        cls.certs = tempfile.mkdtemp(prefix="stavora_%s_" % cls.__name__)
        make_certificate(cls.certs)
        cls.upstream = FakeUpstream(cls.answer)
        cls.proxy = Proxy(expect_listeners=2, REST_URL=cls.upstream.url, TLS_PORT="0",
                          TLS_CRT=os.path.join(cls.certs, "cert.pem"),
                          TLS_KEY=os.path.join(cls.certs, "key.pem"),
                          **cls.proxy_options).__enter__()
        cls.tls_port = cls.proxy.ports[1]

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.upstream.close()
        shutil.rmtree(cls.certs, ignore_errors=True)
