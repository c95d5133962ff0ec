"""The upstream and the five targets: certificate, configuration files, start-up, the
readiness wait and the check that each target relays the upstream's answer."""

import grp
import http.client
import os
import pwd
import resource
import shlex
import signal
import socket
import string
import subprocess
import time
from dataclasses import dataclass, field

HELLO_BODY = b"hello\n"
BIG_SIZE = 256 * 1024 * 1024
MIB_SIZE = 1024 * 1024  # the response of scripts/instructions' 1 MiB load, at /v1/mib
TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")

# Target names, as the table shows them.
UPSTREAM = "upstream alone"
PROXY = "stavora-api-new"
NGINX = "nginx"
HAPROXY = "haproxy"
H2O = "h2o"
PEERS = (NGINX, HAPROXY, H2O)  # the proxies this one is measured against
# The proxy again, with its metrics listener or its access log (to a file) switched on
# (`--observed`): what watching it costs.
PROXY_METRICS = "stavora-api-new + metrics"
PROXY_ACCESS_LOG = "stavora-api-new + access log"
OBSERVED = (PROXY_METRICS, PROXY_ACCESS_LOG)
# Another build of the proxy (`--baseline BINARY`), run the same way: a before and after in
# one interleaved run.
PROXY_BASELINE = "stavora-api-new baseline"


@dataclass
class Target:
    name: str
    file_name: str  # of its configuration, log and pid files in the run's directory
    port: int
    tls_port: int
    command: list
    env: dict = field(default_factory=dict)
    stop_signal: int = signal.SIGTERM
    proc: subprocess.Popen = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def tls_url(self):
        return f"https://127.0.0.1:{self.tls_port}"

    def shown_command(self):
        return shlex.join([f"{k}={v}" for k, v in self.env.items()] + self.command)


def free_port():
    # Bound on all interfaces, because the proxy listens on 0.0.0.0.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def make_certificate(work):
    """A self-signed ECDSA P-256 certificate for 127.0.0.1 with a PKCS#8 key, plus the
    combined file haproxy wants."""
    key = os.path.join(work, "key.pem")
    cert = os.path.join(work, "cert.pem")
    pem = os.path.join(work, "cert-and-key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC",
                    "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    with open(pem, "wb") as out:
        for part in (cert, key):
            with open(part, "rb") as f:
                out.write(f.read())
    return cert, key, pem


def render(template, path, **values):
    with open(os.path.join(TEMPLATES, template)) as f:
        text = string.Template(f.read()).substitute(values)
    with open(path, "w") as f:
        f.write(text)
    return path


def descriptor_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def nginx_user_line():
    # nginx switches its workers to "nobody" when started as root; they must be able to
    # read the private temporary directory, so they keep the current user.
    if os.geteuid() != 0:
        return ""
    return (f"user {pwd.getpwuid(os.geteuid()).pw_name} "
            f"{grp.getgrgid(os.getegid()).gr_name};")


def h2o_user_line():
    # h2o, too, switches to "nobody" when started as root, and writes into the private
    # temporary directory.
    if os.geteuid() != 0:
        return ""
    return f"user: {pwd.getpwuid(os.geteuid()).pw_name}"


def peer_maxconn():
    """Room for the 10,000 connections of the memory load, like nginx's worker_connections,
    within the inherited descriptor limit."""
    return min(12000, max(1000, descriptor_limit() - 512))


class Peers:
    """The upstream and the targets. The memory load measures fresh copies of a target
    (same configuration, new ports), so that buffers kept from earlier loads neither hide
    nor inflate what a connection costs."""

    def __init__(self, work, binary, processes, workers, observed=False, baseline=None,
                 start=True):
        self.work_ = work
        self.binary_ = binary
        self.baseline_ = baseline
        self.processes_ = processes
        self.workers_ = workers
        self.copies_ = 0
        self.cert_, self.key_, self.pem_ = make_certificate(work)
        www = os.path.join(work, "www", "v1")
        os.makedirs(www)
        with open(os.path.join(www, "big"), "wb") as f:
            f.truncate(BIG_SIZE)  # sparse: the bytes cost nothing to store
        with open(os.path.join(www, "mib"), "wb") as f:
            f.write(bytes(range(256)) * (MIB_SIZE // 256))
        # The first read fills the page cache, which would slow down whichever target
        # streams the file first; read it once now.
        with open(os.path.join(www, "big"), "rb") as f:
            while f.read(1 << 20):
                pass
        nofile = descriptor_limit()
        self.nginx_values_ = dict(
            user_line=nginx_user_line(), workers=workers, nofile=nofile,
            # Room for the 10,000 connections of the memory load and a full upstream pool
            # on one worker; nginx allocates them all at start.
            worker_connections=min(12288, max(1024, nofile - 256)), dir=work,
            cert=self.cert_, key=self.key_)
        self.upstream = None
        self.upstream = self.make_(UPSTREAM, "upstream-nginx")
        self.targets = [self.upstream, self.make_(PROXY, "stavora-api-new"),
                        self.make_(NGINX, "proxy-nginx"), self.make_(HAPROXY, "haproxy"),
                        self.make_(H2O, "proxy-h2o")]
        if observed:
            self.targets += [self.make_(PROXY_METRICS, "stavora-api-new-metrics"),
                             self.make_(PROXY_ACCESS_LOG, "stavora-api-new-access-log")]
        if baseline:
            self.targets.append(self.make_(PROXY_BASELINE, "stavora-api-new-baseline"))
        if start:
            for target in self.targets:
                self.start(target)

    def fresh_copy(self, target):
        """A new instance of target on new ports, started; stop it with stop()."""
        copy = self.new_instance(target)
        self.start(copy)
        return copy

    def new_instance(self, target):
        """A new instance of target on new ports, not started yet: its command may be
        wrapped (in valgrind, strace or taskset) before start()."""
        self.copies_ += 1
        return self.make_(target.name, f"{target.file_name}-copy{self.copies_}")

    def stop(self, target):
        self.processes_.stop(target.proc)

    def make_(self, kind, file_name):
        port, tls_port = free_port(), free_port()
        upstream_port = self.upstream.port if kind != UPSTREAM else None
        path = os.path.join(self.work_, file_name)
        if kind in (PROXY, PROXY_BASELINE) or kind in OBSERVED:
            env = dict(PORT=str(port), TLS_PORT=str(tls_port), TLS_CRT=self.cert_,
                       TLS_KEY=self.key_, REST_URL=f"http://127.0.0.1:{upstream_port}")
            if kind == PROXY_METRICS:
                env["METRICS_ADDR"] = f"127.0.0.1:{free_port()}"
            if kind == PROXY_ACCESS_LOG:
                env["ACCESS_LOG"] = path + ".access.log"
            # SIGINT stops the proxy at once; SIGTERM would wait for open connections.
            binary = self.baseline_ if kind == PROXY_BASELINE else self.binary_
            return Target(kind, file_name, port, tls_port, [binary], env, signal.SIGINT)
        if kind == HAPROXY:
            # See the haproxy template for the descriptor limit.
            cfg = render("haproxy.cfg", path + ".cfg", name=file_name, port=port,
                         tls_port=tls_port, upstream_port=upstream_port, workers=self.workers_,
                         maxconn=peer_maxconn(), pem=self.pem_, dir=self.work_)
            return Target(kind, file_name, port, tls_port, ["haproxy", "-f", cfg])
        if kind == H2O:
            os.makedirs(path + ".temp")
            conf = render("proxy-h2o.conf", path + ".conf", user_line=h2o_user_line(),
                          name=file_name, port=port, tls_port=tls_port,
                          upstream_port=upstream_port, workers=self.workers_,
                          maxconn=peer_maxconn(), cert=self.cert_, key=self.key_,
                          dir=self.work_)
            return Target(kind, file_name, port, tls_port, ["h2o", "-c", conf])
        template = "upstream-nginx.conf" if kind == UPSTREAM else "proxy-nginx.conf"
        os.makedirs(path + ".temp")
        conf = render(template, path + ".conf", name=file_name, port=port, tls_port=tls_port,
                      upstream_port=upstream_port, **self.nginx_values_)
        return Target(kind, file_name, port, tls_port,
                      ["nginx", "-p", self.work_, "-e", path + ".error.log", "-c", conf])

    def start(self, target, timeout=15.0):
        log = os.path.join(self.work_, target.file_name + ".log")
        target.proc = self.processes_.start(target.command, log, env=dict(os.environ, **target.env),
                                            stop_signal=target.stop_signal)
        for port in (target.port, target.tls_port):
            wait_listening(target, port, log, timeout)

    def check(self):
        """Every target must answer GET /v1/hello with the upstream's 6 bytes, over plain
        HTTP/1.1 and over TLS with h2; anything else ends the run."""
        failures = []
        for target in self.targets:
            status, body = get_plain(target.port, "/v1/hello")
            if status != 200 or body != HELLO_BODY:
                failures.append(f"{target.name}: GET {target.url}/v1/hello gave status "
                                f"{status} and body {body!r}, expected 200 and {HELLO_BODY!r}")
            version, body = get_h2(target.tls_url + "/v1/hello")
            if version != "2" or body != HELLO_BODY:
                failures.append(f"{target.name}: GET {target.tls_url}/v1/hello over TLS gave "
                                f"HTTP version {version!r} and body {body!r}, expected 2 and "
                                f"{HELLO_BODY!r}")
        return failures


def wait_listening(target, port, log, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if target.proc.poll() is not None:
            raise RuntimeError(f"{target.name} exited with status {target.proc.returncode} "
                               f"during start-up; its output:\n{read_tail(log)}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{target.name} does not listen on port {port} after {timeout:.0f} s; "
                       f"its output:\n{read_tail(log)}")


def read_tail(path, size=4000):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - size))
            return f.read().decode(errors="replace")
    except OSError:
        return "(no output)"


def get_plain(port, path):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", path)
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response.status, body
    except (OSError, http.client.HTTPException) as e:
        return None, str(e).encode()


def get_h2(url):
    try:
        done = subprocess.run(["curl", "-sk", "--http2", "--max-time", "5",
                               "-w", "\n%{http_version}", url],
                              capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return None, b"(curl timed out)"
    body, _, version = done.stdout.rpartition(b"\n")
    return version.decode(errors="replace"), body
