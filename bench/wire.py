"""A bare LDAP client on a raw socket: the round-trip floor the module is measured against.

Requests are encoded once, before anything is timed, with the test suite's BER writer.  Answers
are framed by their BER length alone and never decoded; the only bytes looked at are each
message's operation tag (to see where a search ends) and the result code of its final message
(so a failed search is never counted as a fast one).
"""

import socket

from tests.support import ber

SCOPE_BASE, SCOPE_ONELEVEL, SCOPE_SUBTREE = 0, 1, 2
_PRESENT = 0x87            # filter choice [7] present, primitive
_SIMPLE_AUTH = 0x80        # AuthenticationChoice [0] simple


def bind_request(msgid, dn, password):
    op = ber.seq(ber.integer(3), ber.octets(dn), ber.octets(password, tag=_SIMPLE_AUTH),
                 tag=ber.BIND_REQUEST)
    return ber.ldap_message(msgid, op)


def search_request(msgid, base, scope, present="objectClass", attrs=()):
    """A search for (present=*) under `base`, no limits, all attributes unless `attrs` names some:
    the request search_s(base, scope, "(objectClass=*)") puts on the wire."""
    op = ber.seq(
        ber.octets(base), ber.enumerated(scope), ber.enumerated(0),
        ber.integer(0), ber.integer(0), ber.boolean(False),
        ber.octets(present, tag=_PRESENT),
        ber.seq(*(ber.octets(a) for a in attrs)),
        tag=ber.SEARCH_REQUEST)
    return ber.ldap_message(msgid, op)


def unbind_request(msgid):
    return ber.ldap_message(msgid, ber.null(tag=ber.UNBIND_REQUEST))


class LdapFailure(RuntimeError):
    pass


def _result_code(buf, op_start):
    """The resultCode of the LDAPResult whose operation element starts at `op_start`."""
    first = buf[op_start + 1]
    content = op_start + 2 + (first & 0x7F if first & 0x80 else 0)
    if buf[content] != 0x0A:
        raise LdapFailure("an LDAP result without a result code")
    size = buf[content + 1]
    return int.from_bytes(buf[content + 2:content + 2 + size], "big")


class RawConnection:
    """One TCP connection that sends prepared requests and frames the answers.

    The socket blocks (no timeout, so no poll before each call) and answers are received into
    one reusable buffer: two system calls per round trip, the least a client can make.  The
    caller bounds the whole run from outside.
    """

    def __init__(self, host, port, connect_timeout=30.0, buffer_size=1 << 20):
        self.sock = socket.create_connection((host, port), timeout=connect_timeout)
        self.sock.settimeout(None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buf = bytearray(buffer_size)
        self._pos = self._end = 0          # the bytes received and not yet framed

    def close(self):
        try:
            self.sock.sendall(unbind_request(0x7FFFFFFF))
        except OSError:
            pass
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def bind(self, msgid, dn, password):
        self.sock.sendall(bind_request(msgid, dn, password))
        _, _, code = self.read_answer(ber.BIND_RESPONSE)
        if code != 0:
            raise LdapFailure(f"bind failed with result code {code}")

    def _fill(self, pos, end, need):
        """Receive more after buf[pos:end], keeping room for a message of `need` bytes."""
        buf = self._buf
        if pos == end:
            pos = end = 0
        elif end == len(buf) or pos + need > len(buf):
            buf[:end - pos] = buf[pos:end]
            pos, end = 0, end - pos
        if need > len(buf):
            if need > ber.MAX_MESSAGE:
                raise LdapFailure(f"a message of {need} bytes announced")
            buf.extend(bytes(need - len(buf)))
        with memoryview(buf) as view:
            received = self.sock.recv_into(view[end:])
        if not received:
            raise LdapFailure("the server closed the connection in the middle of an answer")
        return pos, end + received

    def read_answer(self, final_tag=ber.SEARCH_DONE):
        """Read messages until one with `final_tag`: (messages, bytes, result code)."""
        buf, pos, end = self._buf, self._pos, self._end
        messages = total = 0
        while True:
            need = 2
            if end - pos >= 2:
                first = buf[pos + 1]
                if first < 0x80:
                    head, size = 2, first
                else:
                    head = 2 + (first & 0x7F)
                    size = (int.from_bytes(buf[pos + 2:pos + head], "big")
                            if end - pos >= head else -1)
                if size >= 0:
                    need = head + size
                    if pos + need <= end:
                        op_start = pos + head + 2 + buf[pos + head + 1]
                        messages += 1
                        total += need
                        pos += need
                        if buf[op_start] == final_tag:
                            self._pos, self._end = pos, end
                            return messages, total, _result_code(buf, op_start)
                        continue
            pos, end = self._fill(pos, end, need)

    def search_each(self, requests, expect_messages):
        """Send each request after the previous answer is in; check every answer has
        `expect_messages` messages and result code 0.  Returns the bytes received."""
        sendall, read = self.sock.sendall, self.read_answer
        received = 0
        for request in requests:
            sendall(request)
            messages, size, code = read()
            if code != 0 or messages != expect_messages:
                raise LdapFailure(f"search answered {messages} messages with result code {code}")
            received += size
        return received
