"""Checks of the test harness itself: the slapd wrapper, BER builders, fake server."""

import os
import socket

import pytest

from tests.support import ber
from tests.support.fake_server import CLOSE, DROP, SILENT, FakeServer
from tests.support.slapd import (BASE_LDIF, Slapd, SlapdError, base_ldif, generate_people_ldif,
                                 parse_ldif)

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX


def _tree(server):
    return {dn.lower(): attrs for dn, attrs in server.entries()}


def _lower_keys(entries):
    return {dn.lower(): attrs for dn, attrs in entries.items()}


# ---------------------------------------------------------------------------
# slapd

def test_server_holds_the_base_entries_byte_exact(slapd, base_entries):
    assert _tree(slapd) == _lower_keys(base_entries)
    # Anonymous reads see the binary and UTF-8 values as loaded.
    photo = parse_ldif(slapd.ldapsearch("-b", "uid=kvaughan," + PEOPLE, "-s", "base",
                                        "(objectClass=*)", "jpegPhoto", bind=False))
    assert photo[0][1]["jpegPhoto"] == base_entries["uid=kvaughan," + PEOPLE]["jpegPhoto"]
    assert {b"\x00", b"\xff", b"\n"} <= {bytes([b]) for b in photo[0][1]["jpegPhoto"][0]}
    [(_, mueller)] = parse_ldif(slapd.ldapsearch("-b", PEOPLE, "(uid=jmueller)", "cn",
                                                 bind=False))
    assert mueller["cn"] == ["Jürgen Müller".encode("utf-8")]
    root_dse = parse_ldif(slapd.ldapsearch("-b", "", "-s", "base", "(objectClass=*)",
                                           "namingContexts", bind=False))
    assert root_dse[0][1]["namingContexts"] == [SUFFIX.encode()]


def test_root_password_is_random_and_not_stored_in_the_clear(slapd):
    with open(os.path.join(slapd.dir, "slapd.conf")) as f:
        conf = f.read()
    assert slapd.root_pw not in conf
    assert "rootpw {SSHA}" in conf
    assert Slapd().root_pw != slapd.root_pw
    with pytest.raises(SlapdError) as failed:
        slapd.ldapsearch("-D", slapd.root_dn, "-w", "not-the-password", "-b", "", "-s", "base",
                         bind=False)
    assert failed.value.returncode == 49        # invalidCredentials


def test_reset_restores_deleted_modified_renamed_and_added_entries(directory, base_entries):
    directory.ldapmodify(f"""\
dn: uid=kvaughan,{PEOPLE}
changetype: delete

dn: uid=bjensen,{PEOPLE}
changetype: modify
replace: cn
cn: Somebody Else
-
delete: telephoneNumber
-
add: userPassword
userPassword: secret
-
add: objectClass
objectClass: posixAccount
-
add: uidNumber
uidNumber: 1000
-
add: gidNumber
gidNumber: 1000
-
add: homeDirectory
homeDirectory: /home/bjensen

dn: cn=Temp,ou=Units,{SUFFIX}
changetype: add
objectClass: organizationalRole
cn: Temp

dn: cn=Deeper,cn=Temp,ou=Units,{SUFFIX}
changetype: add
objectClass: organizationalRole
cn: Deeper

dn: ou=Lab,ou=Research,ou=Units,{SUFFIX}
changetype: delete

dn: ou=Sales,ou=Units,{SUFFIX}
changetype: modrdn
newrdn: ou=Sold
deleteoldrdn: 1

dn: ou=Remote,{SUFFIX}
changetype: add
objectClass: referral
objectClass: extensibleObject
ou: Remote
ref: ldap://127.0.0.1:9/ou=Remote,dc=example,dc=net
""")
    assert _tree(directory) != _lower_keys(base_entries)
    assert directory.reset() > 0
    assert _tree(directory) == _lower_keys(base_entries)
    assert directory.reset() == 0


def test_private_server_limits_access_rules_and_generated_people(slapd_factory):
    server = slapd_factory(
        ldif=BASE_LDIF + "\n" + generate_people_ldif(30, SUFFIX),
        sizelimit=5,
        database_config="access to attrs=telephoneNumber by * none")
    bench = "ou=Bench," + SUFFIX
    people = parse_ldif(server.ldapsearch("-b", bench, "(objectClass=inetOrgPerson)"))
    assert len(people) == 30
    assert all(len(attrs) >= 12 for _, attrs in people)
    with pytest.raises(SlapdError) as limited:
        server.ldapsearch("-b", bench, "(objectClass=inetOrgPerson)", "1.1", bind=False)
    assert limited.value.returncode == 4        # sizeLimitExceeded
    [(_, anonymous)] = parse_ldif(server.ldapsearch("-b", PEOPLE, "(uid=bjensen)", bind=False))
    assert "telephoneNumber" not in anonymous and "mail" in anonymous


def test_second_server_has_its_own_suffix(second_slapd):
    net = "dc=example,dc=net"
    assert second_slapd.suffix == net and second_slapd.root_dn == "cn=Manager," + net
    assert _tree(second_slapd) == _lower_keys(dict(parse_ldif(base_ldif(net))))


def test_kill_restart_and_stop(slapd_factory):
    server = slapd_factory(ldif=base_ldif(SUFFIX))
    port, folder = server.port, server.dir
    server.ldapmodify(f"dn: uid=rwong,{PEOPLE}\nchangetype: delete\n")
    server.kill()
    assert not server.running and server.pid is None
    with pytest.raises(OSError):
        socket.create_connection((server.host, port), timeout=5).close()
    server.restart()
    assert server.running and server.port == port
    assert server.reset() == 1                   # the data survived the kill
    pid = server.pid
    server.stop()
    assert not os.path.exists(folder)
    assert not os.path.exists(f"/proc/{pid}")


@pytest.mark.parametrize("ldif", [BASE_LDIF, ""], ids=["with-slapadd", "empty"])
def test_failed_start_reports_slapd_output_and_cleans_up(ldif):
    server = Slapd(extra_config="no-such-directive here", ldif=ldif)
    with pytest.raises(SlapdError, match="no-such-directive"):
        server.start()
    assert server.dir is None and not server.running


def test_bad_ldif_reports_slapadd_output():
    server = Slapd(ldif=BASE_LDIF + "\ndn: cn=x,dc=elsewhere\nobjectClass: top\n")
    with pytest.raises(SlapdError, match="slapadd"):
        server.start()
    assert server.dir is None


# ---------------------------------------------------------------------------
# BER

@pytest.mark.parametrize("encoded, expected", [
    (ber.length(0), "00"),
    (ber.length(127), "7f"),
    (ber.length(128), "8180"),
    (ber.length(256), "820100"),
    (ber.integer(0), "020100"),
    (ber.integer(127), "02017f"),
    (ber.integer(128), "02020080"),
    (ber.integer(-1), "0201ff"),
    (ber.integer(-128), "020180"),
    (ber.integer(-129), "0202ff7f"),
    (ber.integer(2**31 - 1), "02047fffffff"),
    (ber.enumerated(32), "0a0120"),
    (ber.boolean(True), "0101ff"),
    (ber.boolean(False), "010100"),
    (ber.octets("é"), "0402c3a9"),
    (ber.octets(b"pw", tag=0x80), "80027077"),
    (ber.set_(ber.octets(b"a")), "3103040161"),
    (ber.ldap_result(0x61, 0), "61070a0100040004 00".replace(" ", "")),
    (ber.ldap_result(0x65, 10, referrals=["ldap://h/"]),
     "65140a010a04000400a30b04096c6461703a2f2f682f"),
    (ber.ldap_message(2, ber.tlv(0x42, b"")), "30050201024200"),
    (ber.search_reference(["u"]), "7303040175"),
])
def test_ber_encodings(encoded, expected):
    assert encoded.hex() == expected


def test_search_entry_reads_back():
    entry = ber.search_entry("cn=a", {"cn": ["a", b"\x00\xff"], "sn": []})
    tag, content, end = ber.read_tlv(entry)
    assert (tag, end) == (0x64, len(entry))
    (dn_tag, dn), (_, attrs) = ber.elements(content)
    assert (dn_tag, dn) == (0x04, b"cn=a")
    [(_, cn), (_, sn)] = ber.elements(attrs)
    assert ber.elements(cn) == [(0x04, b"cn"), (0x31, ber.octets("a") + ber.octets(b"\x00\xff"))]
    assert ber.elements(sn) == [(0x04, b"sn"), (0x31, b"")]


@pytest.mark.parametrize("data", [
    b"", b"\x04", b"\x04\x05abc", b"\x04\x82\x01", b"\x04\x80", b"\x1f\x01\x00",
], ids=["empty", "no-length", "short-content", "short-length", "indefinite", "long-tag"])
def test_read_tlv_rejects_malformed(data):
    with pytest.raises(ValueError):
        ber.read_tlv(data)


# ---------------------------------------------------------------------------
# Fake server

def _client(server):
    sock = socket.create_connection((server.host, server.port), timeout=10)
    return sock


def _bind_request(msgid):
    return ber.ldap_message(msgid, ber.seq(ber.integer(3), ber.octets("cn=x"),
                                           ber.octets(b"pw", tag=0x80), tag=0x60))


def test_fake_server_frames_requests_and_sends_the_script(fake_server):
    entry = ber.search_entry("cn=" + "x" * 200, {"cn": [b"x" * 200]})
    server = fake_server([
        lambda m: ber.ldap_message(m, ber.ldap_result(ber.BIND_RESPONSE, 0)),
        lambda m: ber.ldap_message(m, entry) + ber.ldap_message(m, ber.ldap_result(0x65, 0)),
    ])
    bind = _bind_request(1)
    search = ber.ldap_message(2, ber.seq(ber.octets("cn=" + "y" * 300), tag=0x63))
    with _client(server) as sock:
        sock.sendall(bind[:3])                  # one request in pieces ...
        sock.sendall(bind[3:] + search[:1])     # ... and two in one write
        assert ber.read_message(sock) == (1, 0x61, ber.ldap_message(1, ber.ldap_result(0x61, 0)))
        sock.sendall(search[1:])
        assert ber.read_message(sock) == (2, 0x64, ber.ldap_message(2, entry))
        assert ber.read_message(sock)[:2] == (2, 0x65)
        sock.sendall(ber.ldap_message(3, ber.integer(2, tag=0x50))      # abandon: no reply
                     + ber.ldap_message(4, ber.tlv(0x42, b"")))         # unbind: server closes
        assert ber.read_message(sock) is None
    assert server.requests[:2] == [(1, 0x60, bind), (2, 0x63, search)]
    assert server.ops() == [0x60, 0x63, 0x50, 0x42]


@pytest.mark.parametrize("replies, ending", [
    ([DROP], ConnectionResetError),
    ([CLOSE], None),
    ([lambda m: [b"\x30\x0c\x02\x01", DROP]], ConnectionResetError),   # cut mid-answer
    ([], None),                                                       # past the script
], ids=["drop", "close", "partial-then-drop", "unscripted"])
def test_fake_server_ends_the_connection(fake_server, replies, ending):
    server = fake_server(replies)
    with _client(server) as sock:
        sock.sendall(_bind_request(1))
        received = b""
        try:
            while chunk := sock.recv(4096):
                received += chunk
            outcome = None
        except ConnectionResetError:
            outcome = ConnectionResetError
    assert outcome is ending
    assert received in (b"", b"\x30\x0c\x02\x01")
    assert server.ops() == [0x60]


def test_fake_server_silent_request_gets_no_answer(fake_server):
    server = fake_server([SILENT, lambda m: ber.ldap_message(m, ber.ldap_result(0x61, 0))])
    with _client(server) as sock:
        sock.sendall(_bind_request(1) + _bind_request(2))
        assert ber.read_message(sock)[:2] == (2, 0x61)


@pytest.mark.parametrize("handler, request_bytes", [
    (lambda conn, msgid, op, raw: 1 / 0, _bind_request(1)),
    (lambda conn, msgid, op, raw: None, b"\x04\x00"),
    (lambda conn, msgid, op, raw: None, b"\x30\x03\x02\x01"),
], ids=["handler-raises", "not-a-message", "truncated"])
def test_fake_server_reports_faults(handler, request_bytes):
    with pytest.raises(AssertionError, match="fake LDAP server"):
        with FakeServer(handler) as server:
            with _client(server) as sock:
                sock.sendall(request_bytes)
                sock.shutdown(socket.SHUT_WR)
                assert sock.recv(100) == b""
