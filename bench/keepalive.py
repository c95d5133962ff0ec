"""Opens many keep-alive connections to a target, each having completed one
GET /v1/hello, and keeps them open while the target's memory is measured.

Connections are opened a bounded number at a time, below the listen backlog of 128, so
that none waits for a SYN retry; the proxies close idle connections after a few seconds,
so all of them have to be open and answered quickly."""

import errno
import selectors
import socket
import struct
import time

REQUEST = b"GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n"
IN_FLIGHT = 100


def response_complete(data):
    """True when data holds one whole 200 response (Content-Length or chunked); raises
    ValueError for any other status."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    lines = data[:head_end].decode("latin-1").split("\r\n")
    if len(lines[0].split()) < 2 or lines[0].split()[1] != "200":
        raise ValueError(f"unexpected status line {lines[0]!r}")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip().lower()
    if fields.get("connection") == "close":
        raise ValueError("the target closes the connection after the response")
    body = data[head_end + 4:]
    if "chunked" in fields.get("transfer-encoding", ""):
        return body.endswith(b"0\r\n\r\n")
    return len(body) >= int(fields.get("content-length", "0"))


class KeepAliveConnections:
    def __init__(self, port, count, timeout):
        self.port_ = port
        self.count_ = count
        self.timeout_ = timeout
        self.open_ = []
        self.failures = 0
        self.first_failure = None

    def __enter__(self):
        self.open_all_()
        return self

    def __exit__(self, *exc):
        # A reset instead of a close leaves no TIME_WAIT behind on either side.
        linger = struct.pack("ii", 1, 0)
        for sock in self.open_:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            except OSError:
                pass
            sock.close()
        self.open_ = []

    def opened(self):
        return len(self.open_)

    def still_open(self):
        """How many of the answered connections the target has not closed meanwhile."""
        alive = 0
        sel = selectors.DefaultSelector()
        for sock in self.open_:
            sel.register(sock, selectors.EVENT_READ)
        readable = {key.fileobj for key, _ in sel.select(timeout=0)}
        sel.close()
        for sock in self.open_:
            if sock not in readable:
                alive += 1
                continue
            try:
                if sock.recv(1, socket.MSG_PEEK):
                    alive += 1  # unexpected bytes, but the connection is open
            except OSError:
                pass
        return alive

    def fail_(self, reason):
        self.failures += 1
        if self.first_failure is None:
            self.first_failure = reason

    def open_all_(self):
        sel = selectors.DefaultSelector()
        buffers = {}
        started = 0
        deadline = time.monotonic() + self.timeout_

        def start_one():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            err = sock.connect_ex(("127.0.0.1", self.port_))
            if err not in (0, errno.EINPROGRESS):
                sock.close()
                self.fail_(f"connect: {errno.errorcode.get(err, err)}")
                return
            buffers[sock] = None  # None: connecting; bytes: awaiting the response
            sel.register(sock, selectors.EVENT_WRITE)

        def drop(sock, reason):
            sel.unregister(sock)
            del buffers[sock]
            sock.close()
            self.fail_(reason)

        while started < self.count_ or buffers:
            while started < self.count_ and len(buffers) < IN_FLIGHT:
                started += 1
                start_one()
            if time.monotonic() > deadline:
                for sock in list(buffers):
                    drop(sock, "no response in time")
                self.failures += self.count_ - started
                break
            for key, _ in sel.select(timeout=0.5):
                sock = key.fileobj
                if buffers[sock] is None:
                    err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        drop(sock, f"connect: {errno.errorcode.get(err, err)}")
                        continue
                    try:
                        sock.send(REQUEST)  # a few dozen bytes always fit
                    except OSError as e:
                        drop(sock, f"send: {e}")
                        continue
                    buffers[sock] = b""
                    sel.modify(sock, selectors.EVENT_READ)
                    continue
                try:
                    chunk = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError as e:
                    drop(sock, f"recv: {e}")
                    continue
                if not chunk:
                    drop(sock, "closed before the response ended")
                    continue
                buffers[sock] += chunk
                try:
                    complete = response_complete(buffers[sock])
                except ValueError as e:
                    drop(sock, str(e))
                    continue
                if complete:
                    sel.unregister(sock)
                    del buffers[sock]
                    self.open_.append(sock)
        sel.close()
