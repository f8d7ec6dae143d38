"""What servers do wrong: answers cut short, bytes that are not LDAP, lengths that claim
gigabytes, connections that vanish. Each ends as a clear exception, and the connection object
stays sane: it prints, and it unbinds."""

import socket

import pytest

import ldap
from tests.support import ber
from tests.support.fake_server import CLOSE, DROP, SILENT
from tests.support.slapd import BASE_LDIF, generate_people_ldif


def bind_ok(msgid):
    return ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, 0))


def entry(msgid, n):
    return ber.ldap_message(msgid, ber.search_entry(f"cn=e{n},dc=x", {"cn": [f"e{n}"]}))


def still_sane(conn):
    assert repr(conn).startswith("<LDAP {")
    conn.unbind_s()
    assert conn.valid == 0


@pytest.mark.parametrize("reply, exc", [
    # Half of a bind response, then the connection closes.
    ([lambda m: bind_ok(m)[:7], CLOSE], ldap.SERVER_DOWN),
    # The connection is reset before any answer.
    (DROP, ldap.SERVER_DOWN),
    # Bytes that are no LDAP message at all.
    (lambda m: b"HTTP/1.1 400 Bad Request\r\n\r\n", ldap.DECODING_ERROR),
    # A message whose length claims four gigabytes: refused before anything that size is made.
    (lambda m: b"\x30\x84\xff\xff\xff\xf0" + b"\x02\x01\x01", ldap.DECODING_ERROR),
    # A well-framed message whose contents do not decode.
    (lambda m: b"\x30\x05\x02\x01" + bytes([m]) + b"\x61\x00", ldap.DECODING_ERROR),
    # An entry cut short inside a well-framed message.
    (lambda m: ber.ldap_message(m, ber.tlv(0x64, ber.octets(b"cn=x") + b"\x30\x05\x30\x03\x04\x01")),
     ldap.DECODING_ERROR),
])
def test_bad_answers_raise_and_leave_a_sane_object(fake_server, reply, exc):
    server = fake_server([reply])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(exc):
        conn.search_s("dc=x", ldap.SCOPE_BASE, "(objectClass=*)")
    still_sane(conn)


def test_every_waiting_request_learns_of_the_failure(fake_server):
    server = fake_server([SILENT, SILENT, [lambda m: b"\x30\x03\x02", CLOSE]])
    conn = ldap.open(server.host, server.port)
    first = conn.search("dc=x", ldap.SCOPE_BASE, "(objectClass=*)")
    second = conn.compare("cn=a,dc=x", "cn", "a")
    conn.search("dc=x", ldap.SCOPE_BASE, "(cn=*)")
    for msgid in (first, second):
        with pytest.raises(ldap.SERVER_DOWN):
            conn.result(msgid, 1, 10)
    still_sane(conn)


def test_server_closing_between_requests(fake_server):
    server = fake_server([bind_ok, CLOSE])
    conn = ldap.open(server.host, server.port)
    conn.simple_bind_s("cn=a", "pw")
    with pytest.raises(ldap.SERVER_DOWN):
        conn.search_s("dc=x", ldap.SCOPE_BASE, "(objectClass=*)")
    with pytest.raises(ldap.SERVER_DOWN):  # and stays down, without waiting
        conn.simple_bind_s("cn=a", "pw")
    still_sane(conn)


def test_silent_server_and_timeouts(fake_server):
    server = fake_server([SILENT, SILENT, SILENT])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.TIMEOUT):
        conn.search_st("dc=x", ldap.SCOPE_BASE, "(objectClass=*)", None, 0, 0.2)
    msgid = conn.search("dc=x", ldap.SCOPE_BASE, "(objectClass=*)")
    assert conn.result(msgid, 1, 0.1) == (None, None)
    with pytest.raises(ldap.TIMEOUT):
        conn.url_search_st("ldap:///dc=x", 0, 0.2)
    # The timed-out search was abandoned on the wire.
    assert ber.ABANDON_REQUEST in server.ops()
    still_sane(conn)


def test_answers_in_many_small_pieces(fake_server):
    def trickle(conn, msgid, op, raw):
        data = b"".join(entry(msgid, n) for n in range(50))
        data += ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0))
        for i in range(0, len(data), 7):
            conn.send(data[i:i + 7])

    server = fake_server(trickle)
    conn = ldap.open(server.host, server.port)
    found = conn.search_s("dc=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert [dn for dn, _ in found] == [f"cn=e{n},dc=x" for n in range(50)]
    conn.unbind_s()


def test_nothing_listening():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(ldap.error) as raised:
        ldap.open("127.0.0.1", port)
    errno_value, text = raised.value.args
    assert errno_value == 111 and "refused" in text.lower()


def test_server_killed_during_a_large_search(slapd_factory):
    server = slapd_factory(ldif=BASE_LDIF + "\n" + generate_people_ldif(3000))
    conn = ldap.open(server.host, server.port)
    conn.simple_bind_s(server.root_dn, server.root_pw)
    msgid = conn.search(server.suffix, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    kind, first = conn.result(msgid, 0)  # the answer is under way
    assert kind == ldap.RES_SEARCH_ENTRY
    server.kill()
    with pytest.raises(ldap.SERVER_DOWN):
        while True:
            kind, _ = conn.result(msgid, 0, 10)
            assert kind is not None, "no news within 10 s of the server's death"
            if kind == ldap.RES_SEARCH_RESULT:
                pytest.fail("the search completed although the server was killed")
    with pytest.raises(ldap.SERVER_DOWN):
        conn.search_s(server.suffix, ldap.SCOPE_BASE, "(objectClass=*)")
    still_sane(conn)


def test_an_intermediate_response_does_not_end_the_operation(fake_server):
    intermediate = 0x79  # an intermediate response, which a final result follows
    server = fake_server([lambda m: ber.ldap_message(m, ber.tlv(intermediate, b""))
                          + entry(m, 1) + ber.ldap_message(m, ber.ldap_result(ber.SEARCH_DONE, 0))])
    conn = ldap.open(server.host, server.port)
    msgid = conn.search("dc=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert conn.result(msgid, 0) == (intermediate, [])
    assert conn.result(msgid, 0) == (ldap.RES_SEARCH_ENTRY, [("cn=e1,dc=x", {"cn": [b"e1"]})])
    assert conn.result(msgid, 0) == (ldap.RES_SEARCH_RESULT, [])
    conn.unbind_s()
