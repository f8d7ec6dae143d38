"""A scripted LDAP server on loopback, for what a real server will not do.

    server = FakeServer(handler)         # handler(conn, msgid, op_tag, raw)
    server = FakeServer.replying([...])  # reply n answers request n

Each accepted connection is served by its own daemon thread, which frames
whole requests and hands each to the handler.  Unbind (0x42) and abandon
(0x50) are recorded in `requests` but never reach the handler; after an
unbind the server closes that connection, as a real one does.

A request the server cannot frame, or an exception in the handler, is kept in
`errors`; `check()` raises them, and the test fixture and the context manager
call it, so a client sending bad BER does not pass unnoticed.
"""

import socket
import struct
import threading
import traceback

from . import ber

__all__ = ["CLOSE", "DROP", "SILENT", "Connection", "FakeServer", "Pause"]


class _Marker:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


DROP = _Marker("DROP")      # reset the connection (RST) without answering
CLOSE = _Marker("CLOSE")    # close the connection in order (FIN) without answering
SILENT = _Marker("SILENT")  # never answer this request; the connection stays open


class Pause:
    """A reply step that waits `seconds` (cut short when the server stops)."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __repr__(self):
        return f"Pause({self.seconds})"


class Connection:
    """One client connection as a handler sees it."""

    def __init__(self, server, sock, index):
        self._server = server
        self._sock = sock
        self._lock = threading.Lock()
        self.index = index          # 0 for the first connection accepted, and so on
        self.closed = False

    def send(self, data):
        """Send bytes whole; False if the client has gone."""
        if self.closed:
            return False
        try:
            self._sock.sendall(data)
            return True
        except OSError:
            return False

    def close(self):
        """Orderly close (FIN)."""
        with self._lock:
            if self.closed:
                return
            self.closed = True
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()

    def reset(self):
        """Abortive close: the client sees the connection reset (RST)."""
        with self._lock:
            if self.closed:
                return
            self.closed = True
            try:
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Wakes a reader blocked on this socket in another thread; sends nothing.
                self._sock.shutdown(socket.SHUT_RD)
            except OSError:
                pass
            self._sock.close()

    def sleep(self, seconds):
        """Wait, but no longer than until the server stops."""
        self._server._stopping.wait(seconds)


class FakeServer:
    """Scripted LDAP server on 127.0.0.1 at a free port; starts at once."""

    def __init__(self, handler, host="127.0.0.1"):
        self.handler = handler
        self.host = host
        self.requests = []          # (msgid, op_tag, raw) of every message received
        self.errors = []
        self.connections = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._threads = []
        self._listener = socket.create_server((host, 0))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self.uri = f"ldap://{host}:{self.port}"
        accept = threading.Thread(target=self._accept_loop, daemon=True,
                                  name=f"fake-ldap-{self.port}")
        self._threads.append(accept)
        accept.start()

    @classmethod
    def replying(cls, replies, host="127.0.0.1"):
        """A server whose n-th request (over all connections, unbind and abandon
        not counted) is answered by replies[n].

        A reply is bytes, DROP, CLOSE, SILENT, a Pause, a list of these played
        in order (for example ``[lambda m: partial_bytes, DROP]``), or a
        function of the request's msgid returning any of them.  Requests past the end of
        the list get their connection closed, so a client never waits forever.
        """
        replies = list(replies)
        counter = iter(range(len(replies)))
        lock = threading.Lock()

        def handler(conn, msgid, op_tag, raw):
            with lock:
                n = next(counter, None)
            if n is None:
                conn.close()
            else:
                _play(conn, msgid, replies[n])

        return cls(handler, host)

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.settimeout(None)
            with self._lock:
                if self._stopping.is_set():
                    sock.close()
                    break
                conn = Connection(self, sock, len(self.connections))
                self.connections.append(conn)
                worker = threading.Thread(target=self._serve, args=(conn,), daemon=True,
                                          name=f"fake-ldap-{self.port}-{conn.index}")
                self._threads.append(worker)
            worker.start()

    def _serve(self, conn):
        try:
            while not conn.closed:
                try:
                    message = ber.read_message(conn._sock)
                except (EOFError, ValueError) as e:
                    if not conn.closed and not self._stopping.is_set():
                        self._error(f"connection {conn.index}: bad request: {e}")
                    return
                except OSError:
                    return
                if message is None:
                    return
                msgid, op_tag, _ = message
                with self._lock:
                    self.requests.append(message)
                if op_tag == ber.UNBIND_REQUEST:
                    return
                if op_tag == ber.ABANDON_REQUEST:
                    continue
                try:
                    self.handler(conn, msgid, op_tag, message[2])
                except Exception:
                    self._error(f"connection {conn.index}: handler failed:\n"
                                + traceback.format_exc())
                    return
        finally:
            conn.close()

    def _error(self, text):
        with self._lock:
            self.errors.append(text)

    def ops(self):
        """The op tags of the requests received so far, in order."""
        with self._lock:
            return [op for _, op, _ in self.requests]

    def stop(self):
        """Stop listening, close every connection and wait for the threads."""
        self._stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)   # wakes accept() at once on Linux
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            connections = list(self.connections)
            threads = list(self._threads)
        for conn in connections:
            conn.close()
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join(5.0)

    def check(self):
        """Raise AssertionError if a request could not be framed or a handler failed."""
        if self.errors:
            raise AssertionError("fake LDAP server:\n" + "\n".join(self.errors))

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        if exc_type is None:
            self.check()


def _play(conn, msgid, reply):
    """Play one scripted reply; False once the connection is gone."""
    if isinstance(reply, (list, tuple)):
        for step in reply:
            if not _play(conn, msgid, step):
                return False
        return True
    if reply is DROP:
        conn.reset()
        return False
    if reply is CLOSE:
        conn.close()
        return False
    if reply is SILENT:
        return True
    if isinstance(reply, Pause):
        conn.sleep(reply.seconds)
        return not conn.closed
    if callable(reply):
        return _play(conn, msgid, reply(msgid))
    if isinstance(reply, (bytes, bytearray)):
        return conn.send(bytes(reply))
    raise TypeError(f"not a reply: {reply!r}")
