"""A scripted server for watching searches: the PDUs of content synchronization (RFC 4533:
state and done controls, syncInfo messages) and of the persistent search (entry change
notifications), and a FakeServer handler that plays a script for each watching search and
answers Cancel (RFC 3909)."""

import uuid

import ldap
from tests.support import ber

BASE = "dc=example,dc=com"
SYNC = "1.3.6.1.4.1.4203.1.9.1.1"
STATE = "1.3.6.1.4.1.4203.1.9.1.2"
DONE = "1.3.6.1.4.1.4203.1.9.1.3"
INFO = "1.3.6.1.4.1.4203.1.9.1.4"
PSEARCH = "2.16.840.1.113730.3.4.3"
ECN = "2.16.840.1.113730.3.4.7"
CANCEL = "1.3.6.1.1.8"
CANCELED = 118
REFRESH_REQUIRED = 4096
PRESENT, ADD, MODIFY, DELETE = range(4)


def uid(n):
    return n.to_bytes(16, "big")


def _optional(cookie):
    return [ber.octets(cookie)] if cookie is not None else []


def state_control(kind, n, cookie=None):
    return ber.control(STATE, ber.seq(ber.enumerated(kind), ber.octets(uid(n)), *_optional(cookie)))


def entry(msgid, n, kind, cookie=None, control=None):
    attrs = {"cn": [f"e{n}"]} if kind in (ADD, MODIFY) else {}
    return ber.ldap_message(msgid, ber.search_entry(f"cn=e{n},{BASE}", attrs),
                            [control if control is not None else state_control(kind, n, cookie)])


def info(msgid, value):
    return ber.ldap_message(msgid, ber.seq(ber.octets(INFO, tag=0x80), ber.octets(value, tag=0x81),
                                           tag=0x79))


def new_cookie(cookie):
    return ber.octets(cookie, tag=0x80)


def refresh_end(present, cookie=None, done=True):
    return ber.seq(*_optional(cookie), *([] if done else [ber.boolean(False)]),
                   tag=0xA2 if present else 0xA1)


def id_set(numbers, cookie=None, deletes=False):
    return ber.seq(*_optional(cookie), *([ber.boolean(True)] if deletes else []),
                   ber.set_(*(ber.octets(uid(n)) for n in numbers)), tag=0xA3)


def done(msgid, cookie=None, deletes=False, code=0, text="", control=True, value=None):
    if value is None:
        value = ber.seq(*_optional(cookie), *([ber.boolean(True)] if deletes else []))
    controls = [ber.control(DONE, value)] if control else None
    return ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, code, text=text), controls)


def ecn_control(change, previous=None):
    return ber.control(ECN, ber.seq(ber.enumerated(change), *_optional(previous)))


def ev(kind, n=None, cookie=None):
    """The event the module makes of entry(…, n, kind) (or of a UUID of a set when n is given
    without an entry)."""
    dn = f"cn=e{n},{BASE}" if n is not None and kind in ("add", "modify", "present", "delete") \
        else None
    attrs = {"cn": [f"e{n}".encode()]} if kind in ("add", "modify") else {}
    return ldap.SyncEvent(kind, dn, attrs, uuid.UUID(int=n) if n is not None else None, cookie)


def _ext_request(raw):
    """(name, value) of an ExtendedRequest message."""
    _, content, _ = ber.read_tlv(raw)
    _, op = ber.elements(content)[1]
    fields = dict(ber.elements(op))
    return fields[0x80].decode(), fields.get(0x81)


class SyncServer:
    """The handler of a FakeServer that answers a watching search with `script(n, msgid, controls)`
    (n: the how-manieth watching search; a list of PDUs, sent in order, the search left open
    unless one ends it), a plain search with one entry, and Cancel as `cancel_code` says (success:
    then the cancelled search ends with CANCELED)."""

    def __init__(self, script, cancel_code=0):
        self.script = script
        self.cancel_code = cancel_code
        self.searches = []  # (msgid, controls) of each watching search
        self.cancels = []   # the message id each Cancel named

    def __call__(self, conn, msgid, op_tag, raw):
        if op_tag == ber.BIND_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, 0)))
        elif op_tag == ber.SEARCH_REQUEST:
            controls = ber.request_controls(raw)
            if not any(oid in (SYNC, PSEARCH) for oid, _, _ in controls):
                conn.send(ber.ldap_message(msgid, ber.search_entry("cn=plain," + BASE, {})) +
                          ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))
                return
            self.searches.append((msgid, controls))
            # The PDUs up to each callable go out in one send: small writes one after the other
            # would each wait for the client's delayed acknowledgement.
            pending = []
            for pdu in self.script(len(self.searches) - 1, msgid, controls):
                if callable(pdu):
                    if pending and not conn.send(b"".join(pending)):
                        return
                    pending = []
                    pdu(conn)
                else:
                    pending.append(pdu)
            if pending:
                conn.send(b"".join(pending))
        elif op_tag == ber.EXTENDED_REQUEST:
            name, value = _ext_request(raw)
            assert name == CANCEL, name
            target = int.from_bytes(ber.elements(ber.read_tlv(value)[1])[0][1], "big")
            self.cancels.append(target)
            answer = ber.ldap_message(msgid, ber.ldap_result(ber.EXTENDED_RESPONSE, self.cancel_code))
            if self.cancel_code == 0:
                answer += ber.ldap_message(target, ber.ldap_result(ber.SEARCH_DONE, CANCELED))
            conn.send(answer)
