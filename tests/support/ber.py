"""A small BER writer and reader for building exact LDAP PDUs in tests.

Everything returns bytes.  Text arguments (str) are encoded as UTF-8.  The
writer emits definite, minimal lengths; to build malformed PDUs, put the
pieces together by hand with `length()` and raw bytes.
"""

__all__ = [
    "MAX_MESSAGE", "boolean", "elements", "enumerated", "integer", "ldap_message",
    "ldap_result", "length", "null", "octets", "read_message", "read_tlv",
    "search_entry", "search_reference", "seq", "set_", "tlv", "control", "request_controls",
]

# Application tags of LDAP (RFC 4511), as the first identifier octet.
BIND_REQUEST = 0x60
BIND_RESPONSE = 0x61
UNBIND_REQUEST = 0x42
SEARCH_REQUEST = 0x63
SEARCH_ENTRY = 0x64
SEARCH_DONE = 0x65
SEARCH_REFERENCE = 0x73
MODIFY_REQUEST = 0x66
MODIFY_RESPONSE = 0x67
ADD_REQUEST = 0x68
ADD_RESPONSE = 0x69
DELETE_REQUEST = 0x4A
DELETE_RESPONSE = 0x6B
MODRDN_REQUEST = 0x6C
MODRDN_RESPONSE = 0x6D
COMPARE_REQUEST = 0x6E
COMPARE_RESPONSE = 0x6F
ABANDON_REQUEST = 0x50
EXTENDED_REQUEST = 0x77
EXTENDED_RESPONSE = 0x78

# The response that answers each request.
RESPONSE_TO = {
    BIND_REQUEST: BIND_RESPONSE,
    SEARCH_REQUEST: SEARCH_DONE,
    MODIFY_REQUEST: MODIFY_RESPONSE,
    ADD_REQUEST: ADD_RESPONSE,
    DELETE_REQUEST: DELETE_RESPONSE,
    MODRDN_REQUEST: MODRDN_RESPONSE,
    COMPARE_REQUEST: COMPARE_RESPONSE,
    EXTENDED_REQUEST: EXTENDED_RESPONSE,
}

# Larger announced lengths are refused before anything is allocated.
MAX_MESSAGE = 64 * 1024 * 1024


def _bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def length(n):
    """A definite length: short form below 128, else long form."""
    if n < 0:
        raise ValueError("negative length")
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    if len(body) > 126:
        raise ValueError("length too large for BER")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, content):
    """An element with identifier `tag` (an int below 256, or bytes) and `content`."""
    ident = bytes([tag]) if isinstance(tag, int) else bytes(tag)
    content = _bytes(content)
    return ident + length(len(content)) + content


def integer(v, tag=0x02):
    """Minimal two's-complement INTEGER."""
    size = (v if v >= 0 else ~v).bit_length() // 8 + 1
    return tlv(tag, v.to_bytes(size, "big", signed=True))


def enumerated(v):
    return integer(v, 0x0A)


def boolean(v, tag=0x01):
    return tlv(tag, b"\xff" if v else b"\x00")


def null(tag=0x05):
    return tlv(tag, b"")


def octets(b, tag=0x04):
    return tlv(tag, _bytes(b))


def seq(*parts, tag=0x30):
    return tlv(tag, b"".join(parts))


def set_(*parts, tag=0x31):
    return tlv(tag, b"".join(parts))


# ---------------------------------------------------------------------------
# LDAP messages

def ldap_message(msgid, op_bytes, controls=None):
    """LDAPMessage: message id, the protocol op and, optionally, encoded controls."""
    parts = [integer(msgid), op_bytes]
    if controls is not None:
        parts.append(seq(*controls, tag=0xA0))
    return seq(*parts)


def ldap_result(app_tag, code, matched=b"", text=b"", referrals=None, extra=b""):
    """An LDAPResult under `app_tag` (0x61 bind, 0x65 search done, 0x67 modify,
    0x69 add, 0x6b delete, 0x6d modrdn, 0x6f compare, 0x78 extended).

    `referrals` is a list of URLs ([3] Referral); `extra` is appended raw, e.g.
    a bind response's serverSaslCreds or an extended response's name.
    """
    parts = [enumerated(code), octets(matched), octets(text)]
    if referrals is not None:
        parts.append(seq(*(octets(url) for url in referrals), tag=0xA3))
    parts.append(_bytes(extra))
    return seq(*parts, tag=app_tag)


def search_entry(dn, attrs):
    """SearchResultEntry (0x64); `attrs` maps names to value lists (or is a list of pairs)."""
    items = attrs.items() if isinstance(attrs, dict) else attrs
    return seq(
        octets(dn),
        seq(*(seq(octets(name), set_(*(octets(v) for v in values))) for name, values in items)),
        tag=SEARCH_ENTRY)


def search_reference(urls):
    """SearchResultReference (0x73)."""
    return seq(*(octets(url) for url in urls), tag=SEARCH_REFERENCE)


# ---------------------------------------------------------------------------
# Reading

def read_tlv(data, offset=0):
    """Decode one element at `offset`: (tag, content, offset after it).

    Only single-octet identifiers and definite lengths are accepted; anything
    truncated or malformed raises ValueError.
    """
    if offset >= len(data):
        raise ValueError("no element: end of data")
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise ValueError(f"multi-octet tag 0x{tag:02x} is not supported")
    pos = offset + 1
    if pos >= len(data):
        raise ValueError("truncated: no length octet")
    first = data[pos]
    pos += 1
    if first < 0x80:
        size = first
    else:
        count = first & 0x7F
        if count == 0 or count > 8:
            raise ValueError(f"unsupported length octet 0x{first:02x}")
        if pos + count > len(data):
            raise ValueError("truncated length")
        size = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + size > len(data):
        raise ValueError(f"truncated: element of {size} bytes, {len(data) - pos} present")
    return tag, bytes(data[pos:pos + size]), pos + size


def elements(data):
    """All consecutive elements of `data` as [(tag, content)], e.g. a SEQUENCE's content."""
    out, pos = [], 0
    while pos < len(data):
        tag, content, pos = read_tlv(data, pos)
        out.append((tag, content))
    return out


def _recv_exact(sock, n, started):
    chunks, have = [], 0
    while have < n:
        chunk = sock.recv(min(n - have, 65536))
        if not chunk:
            if not started and have == 0:
                return None
            raise EOFError("connection closed in the middle of a message")
        chunks.append(chunk)
        have += len(chunk)
    return b"".join(chunks)


def read_message(sock, max_size=MAX_MESSAGE):
    """Read one whole LDAPMessage from a socket: (msgid, op_tag, raw bytes).

    Returns None when the peer closed the connection between messages.  A
    message cut short raises EOFError; one that is not an LDAPMessage, or whose
    announced length exceeds `max_size`, raises ValueError.
    """
    head = _recv_exact(sock, 2, started=False)
    if head is None:
        return None
    if head[0] != 0x30:
        raise ValueError(f"not an LDAPMessage: first octet 0x{head[0]:02x}")
    length_octets = head[1:]
    if head[1] < 0x80:
        size = head[1]
    else:
        count = head[1] & 0x7F
        if count == 0 or count > 8:
            raise ValueError(f"unsupported length octet 0x{head[1]:02x}")
        more = _recv_exact(sock, count, started=True)
        length_octets += more
        size = int.from_bytes(more, "big")
    if size > max_size:
        raise ValueError(f"message of {size} bytes exceeds the bound of {max_size}")
    content = _recv_exact(sock, size, started=True) if size else b""
    raw = head[:1] + length_octets + content
    tag, msgid_octets, pos = read_tlv(content)
    if tag != 0x02 or not msgid_octets:
        raise ValueError("LDAPMessage does not start with a message id")
    if pos >= len(content):
        raise ValueError("LDAPMessage has no protocol op")
    return int.from_bytes(msgid_octets, "big", signed=True), content[pos], raw


# ---------------------------------------------------------------------------
# Controls (RFC 4511 4.1.11)

def control(oid, value=None, critical=False):
    """One Control element, for the `controls` of ldap_message."""
    parts = [octets(oid)]
    if critical:
        parts.append(boolean(True))
    if value is not None:
        parts.append(octets(value))
    return seq(*parts)


def request_controls(raw):
    """The controls of a whole LDAPMessage as [(oid, critical, value or None)], in order."""
    _, content, _ = read_tlv(raw)
    items = elements(content)
    out = []
    for tag, body in items[2:]:
        if tag != 0xA0:
            continue
        for _, one in elements(body):
            fields = elements(one)
            oid = fields[0][1].decode("utf-8")
            critical, value = False, None
            for field_tag, field in fields[1:]:
                if field_tag == 0x01:
                    critical = field != b"\x00"
                elif field_tag == 0x04:
                    value = field
            out.append((oid, critical, value))
    return out
