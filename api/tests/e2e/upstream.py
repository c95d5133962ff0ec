"""A scripted upstream on raw sockets: it records every request it receives and answers
with exactly the bytes a test gives it, so relay and failure handling can be checked
against answers no real server would send."""

import socket
import threading


class Request:
    def __init__(self, connection_id, head, body):
        lines = head.decode("latin-1").split("\r\n")
        self.connection_id = connection_id
        self.request_line = lines[0]
        self.method, self.target, self.version = lines[0].split(" ", 2)
        self.headers = [tuple(p.strip() for p in l.split(":", 1)) for l in lines[1:] if l]
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name]
        return values[0] if values else None

    def names(self):
        return sorted(n.lower() for n, _ in self.headers)


class RefusingPort:
    """A port bound but not listening: connections to it are refused, and no other
    socket can take the port while this one holds it."""

    def __init__(self):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port

    def close(self):
        self._socket.close()


def response(status=200, headers=(("content-length", "2"),), body=b"ok", reason="OK"):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason) + "".join("%s: %s\r\n" % h for h in headers)
    return head.encode("latin-1") + b"\r\n" + body


class FakeUpstream:
    """Answers each request with handler(request): bytes to send, or a callable that gets
    the socket (to stream, stall or break off) and returns True to keep the connection."""

    def __init__(self, handler=lambda request: response()):
        self.handler = handler
        self.requests = []
        self.connections = 0
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self.port = self._listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
                connection_id = self.connections
            threading.Thread(target=self._serve, args=(conn, connection_id), daemon=True).start()

    def _serve(self, conn, connection_id):
        data = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in data:
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                request = Request(connection_id, head, b"")
                length = int(request.header("content-length") or 0)
                while len(data) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                request.body, data = data[:length], data[length:]
                with self._lock:
                    self.requests.append(request)
                answer = self.handler(request)
                try:
                    if callable(answer):
                        if not answer(conn):
                            return
                    else:
                        conn.sendall(answer)
                except OSError:
                    return
