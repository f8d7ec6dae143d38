"""Add, modify, modrdn, delete and compare, and the modification lists they take."""

import os

import pytest

import ldap
from tests.support import ber
from tests.support.slapd import parse_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX
NEW = "cn=New Person," + PEOPLE


@pytest.fixture
def conn(directory):
    connection = ldap.open(directory.host, directory.port)
    connection.simple_bind_s(directory.root_dn, directory.root_pw)
    yield connection
    if connection.valid:
        connection.unbind()


def _read(server, dn):
    """The entry as the reference client sees it, or None."""
    try:
        entries = parse_ldif(server.ldapsearch("-b", dn, "-s", "base", "(objectClass=*)"))
    except Exception as e:
        if getattr(e, "returncode", None) == 32:
            return None
        raise
    return entries[0][1] if entries else None


def _request_body(raw, tag):
    """The elements of the protocol op of a request message."""
    _, message, _ = ber.read_tlv(raw)
    (_, _), (op_tag, op) = ber.elements(message)[:2]
    assert op_tag == tag
    return ber.elements(op)


def _changes(raw):
    """[(operation, type, [values])] of a ModifyRequest."""
    (_, dn), (_, changes) = _request_body(raw, ber.MODIFY_REQUEST)
    out = []
    for _, change in ber.elements(changes):
        (_, op), (_, modification) = ber.elements(change)
        (_, name), (_, values) = ber.elements(modification)
        out.append((op[0], name, [v for _, v in ber.elements(values)]))
    return dn, out


def _attributes(raw):
    """[(type, [values])] of an AddRequest."""
    (_, dn), (_, attrs) = _request_body(raw, ber.ADD_REQUEST)
    out = []
    for _, attr in ber.elements(attrs):
        (_, name), (_, values) = ber.elements(attr)
        out.append((name, [v for _, v in ber.elements(values)]))
    return dn, out


def _ok(app_tag):
    return lambda msgid: ber.ldap_message(msgid, ber.ldap_result(app_tag, 0))


def test_add_modify_modrdn_delete_round_trip(conn, directory):
    photo = bytes(range(256)) + b"\x00\x00"
    conn.add_s(NEW, [("objectClass", ["top", b"person", "inetOrgPerson"]),
                     ("cn", "New Person"), ("sn", b"Person"), ("jpegPhoto", photo),
                     ("description", ("first", "second"))])
    entry = _read(directory, NEW)
    assert entry["jpegPhoto"] == [photo]
    assert sorted(entry["description"]) == [b"first", b"second"]
    assert entry["sn"] == [b"Person"]

    conn.modify_s(NEW, [(ldap.MOD_REPLACE, "sn", "Persson"),
                        (ldap.MOD_ADD, "mail", ["a@example.com", b"b@example.com"]),
                        (ldap.MOD_DELETE, "description", "first"),
                        (ldap.MOD_DELETE, "jpegPhoto", None)])
    entry = _read(directory, NEW)
    assert entry["sn"] == [b"Persson"] and entry["description"] == [b"second"]
    assert sorted(entry["mail"]) == [b"a@example.com", b"b@example.com"]
    assert "jpegPhoto" not in entry

    conn.modrdn_s(NEW, "cn=Renamed")                    # delold 1: the old value goes
    renamed = "cn=Renamed," + PEOPLE
    assert _read(directory, NEW) is None
    assert _read(directory, renamed)["cn"] == [b"Renamed"]
    conn.modrdn_s(renamed, "cn=Kept", 0)                # delold 0: the old value stays
    kept = "cn=Kept," + PEOPLE
    assert sorted(_read(directory, kept)["cn"]) == [b"Kept", b"Renamed"]

    conn.delete_s(kept)
    assert _read(directory, kept) is None


def test_compare(conn):
    dn = "uid=bjensen," + PEOPLE
    assert conn.compare_s(dn, "cn", "Babs Jensen") == 1
    assert conn.compare_s(dn, "cn", b"Babs Jensen") == 1
    assert conn.compare_s(dn, "cn", "Someone Else") == 0
    with pytest.raises(ldap.NO_SUCH_ATTRIBUTE):
        conn.compare_s(dn, "mobile", "+1 408 555 0000")
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.compare_s("uid=nobody," + PEOPLE, "cn", "x")
    with pytest.raises(ValueError):
        conn.compare_s(dn, "cn", "Babs\0Jensen")       # a compared value is C text
    with pytest.raises(TypeError):
        conn.compare_s(dn, "cn", 5)


def test_update_failures(conn):
    with pytest.raises(ldap.ALREADY_EXISTS):
        conn.add_s("uid=bjensen," + PEOPLE, [("objectClass", "inetOrgPerson"), ("cn", "x"),
                                              ("sn", "y"), ("uid", "bjensen")])
    with pytest.raises(ldap.NO_SUCH_OBJECT) as raised:
        conn.delete_s("uid=nobody," + PEOPLE)
    assert raised.value.args[0]["matched"] == PEOPLE
    with pytest.raises(ldap.NOT_ALLOWED_ON_NONLEAF):
        conn.delete_s(PEOPLE)
    with pytest.raises(ldap.NO_SUCH_ATTRIBUTE):
        conn.modify_s("uid=bjensen," + PEOPLE, [(ldap.MOD_DELETE, "mobile", None)])
    with pytest.raises(ldap.INVALID_DN_SYNTAX):
        conn.delete_s("not a dn")
    # Still usable after each failure.
    assert conn.compare_s("uid=bjensen," + PEOPLE, "uid", "bjensen") == 1


def test_asynchronous_forms_give_their_result_types(conn, directory):
    cases = [
        ("RES_ADD", lambda: conn.add(NEW, [("objectClass", "person"), ("cn", "New Person"),
                                           ("sn", "P")])),
        ("RES_MODIFY", lambda: conn.modify(NEW, [(ldap.MOD_REPLACE, "sn", "Q")])),
        ("RES_COMPARE", lambda: conn.compare(NEW, "sn", "Q")),
        ("RES_MODRDN", lambda: conn.modrdn(NEW, "cn=Async")),
        ("RES_DELETE", lambda: conn.delete("cn=Async," + PEOPLE)),
        ("RES_DELETE", lambda: conn.delete("cn=Async," + PEOPLE)),     # refused: still a result
    ]
    for kind, start in cases:
        msgid = start()
        assert isinstance(msgid, int)
        result = conn.result(msgid)
        assert result == (kind, []) and result[0] is getattr(ldap, kind)
    assert _read(directory, "cn=Async," + PEOPLE) is None


def test_modlists_reach_the_server_exactly(fake_server):
    server = fake_server([_ok(ber.MODIFY_RESPONSE), _ok(ber.ADD_RESPONSE),
                          _ok(ber.MODIFY_RESPONSE)])
    conn = ldap.open(server.host, server.port)
    conn.modify_s("cn=x,o=y", [(ldap.MOD_REPLACE, "cn", "x"),
                               (ldap.MOD_DELETE, "description", None),
                               (ldap.MOD_ADD, "data", [b"\x00\xff", "", "\u00e9"]),
                               (ldap.MOD_DELETE, "mail", [])])
    conn.add_s("cn=x,o=y", [("cn", ["a", "b"]), ("sn", "c"), ("empty", "")])
    conn.modify_s("cn=x,o=y", [])
    modify, add, empty = [raw for _, op, raw in server.requests
                          if op in (ber.MODIFY_REQUEST, ber.ADD_REQUEST)]
    assert _changes(modify) == (b"cn=x,o=y", [
        (2, b"cn", [b"x"]), (1, b"description", []),
        (0, b"data", [b"\x00\xff", b"", "\u00e9".encode()]), (1, b"mail", [])])
    assert _attributes(add) == (b"cn=x,o=y", [(b"cn", [b"a", b"b"]), (b"sn", [b"c"]),
                                              (b"empty", [b""])])
    assert _changes(empty) == (b"cn=x,o=y", [])


class Shifty:
    """A sequence whose items differ between fetches."""

    def __init__(self):
        self.fetches = 0

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        self.fetches += 1
        return "v" if self.fetches <= 2 else 5


class Broken:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        raise RuntimeError("no items")


MODIFY_ERRORS = [
    (5, ("expected list of tuples", 5)),
    ({"cn": "x"}, ("expected list of tuples", {"cn": "x"})),
    ([(ldap.MOD_REPLACE, "cn", ["a", 5])], ("expected sequence of strings", ["a", 5], 1)),
    ([(ldap.MOD_REPLACE, "cn", 5)], ("expected sequence of strings", 5)),
    ([(ldap.MOD_REPLACE, "cn", {"a": 1})], ("expected sequence of strings", {"a": 1})),
    ([(ldap.MOD_REPLACE, "cn", [bytearray(b"a")])],
     ("expected sequence of strings", [bytearray(b"a")], 0)),
]


@pytest.mark.parametrize("modlist, value", MODIFY_ERRORS)
def test_modlist_errors_with_their_values(fake_server, modlist, value):
    server = fake_server([])
    conn = ldap.open(server.host, server.port)
    for call in (conn.modify_s, conn.modify):
        with pytest.raises(TypeError) as raised:
            call("cn=x", modlist)
        assert raised.value.args == value
    assert server.ops() == []


@pytest.mark.parametrize("method, modlist, exc", [
    ("modify_s", [("cn", "x")], TypeError),                    # add form given to modify
    ("add_s", [(ldap.MOD_ADD, "cn", "x")], TypeError),         # modify form given to add
    ("modify_s", ["abc"], TypeError),
    ("add_s", "abc", TypeError),                               # fails on its first character
    ("modify_s", [(ldap.MOD_ADD, 5, "x")], TypeError),
    ("modify_s", [("add", "cn", "x")], TypeError),
    ("add_s", [(b"cn", "x")], TypeError),
    ("add_s", [["cn", "x"]], TypeError),                       # a list is not a tuple
    ("add_s", [("c\0n", "x")], ValueError),
    ("add_s", [("cn", "x"), ("sn", "y"), ("mail", 7)], TypeError),   # the third is bad
    ("add_s", Broken(), RuntimeError),
    ("add_s", [("cn", Broken())], RuntimeError),
])
def test_malformed_modlists_never_reach_the_library(fake_server, method, modlist, exc):
    server = fake_server([])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(exc):
        getattr(conn, method)("cn=x", modlist)
    assert conn.errno == 0 and server.ops() == []
    with pytest.raises(exc):
        getattr(conn, method[:-2])("cn=x", modlist)


def test_values_are_read_once(fake_server):
    server = fake_server([_ok(ber.ADD_RESPONSE)])
    conn = ldap.open(server.host, server.port)
    shifty = Shifty()
    conn.add_s("cn=x", [("cn", shifty)])
    [raw] = [raw for _, op, raw in server.requests if op == ber.ADD_REQUEST]
    assert _attributes(raw) == (b"cn=x", [(b"cn", [b"v", b"v"])])
    assert shifty.fetches == 2


def test_modify_operation_is_passed_on_unchecked(fake_server):
    server = fake_server([_ok(ber.MODIFY_RESPONSE)])
    conn = ldap.open(server.host, server.port)
    try:
        conn.modify_s("cn=x", [(7, "cn", "x")])
    except ldap.error:
        pass                                    # the library may refuse an unknown operation
    requests = [raw for _, op, raw in server.requests if op == ber.MODIFY_REQUEST]
    if requests:
        assert _changes(requests[0])[1] == [(7, b"cn", [b"x"])]


def test_modrdn_and_delete_arguments(fake_server):
    server = fake_server([_ok(ber.MODRDN_RESPONSE)] * 2)
    conn = ldap.open(server.host, server.port)
    conn.modrdn_s("cn=a,o=x", "cn=b")
    conn.modrdn_s("cn=a,o=x", "cn=b", 0)
    flags = []
    for _, op, raw in server.requests:
        if op == ber.MODRDN_REQUEST:
            (_, dn), (_, newrdn), (_, delold) = _request_body(raw, ber.MODRDN_REQUEST)[:3]
            flags.append((dn, newrdn, delold != b"\x00"))
    assert flags == [(b"cn=a,o=x", b"cn=b", True), (b"cn=a,o=x", b"cn=b", False)]
    for args in [("cn=a",), ("cn=a", None), ("cn=a", "cn=b", "yes")]:
        with pytest.raises(TypeError):
            conn.modrdn_s(*args)
    for args in [(), (None,), ("cn=a", "cn=b")]:
        with pytest.raises(TypeError):
            conn.delete_s(*args)


# ---- long argument lists ------------------------------------------------------------------------

def test_long_lists_reach_the_server_exactly(fake_server):
    # More modifications, values and attribute names than a request usually carries: the library
    # keeps short lists on its stack and longer ones apart, and both must carry every item.
    server = fake_server([_ok(ber.ADD_RESPONSE), _ok(ber.MODIFY_RESPONSE),
                          _ok(ber.SEARCH_DONE)])
    conn = ldap.open(server.host, server.port)
    attrs = [(f"a{i}", [f"v{i}.{j}".encode() for j in range(i % 4)]) for i in range(40)]
    conn.add_s("cn=x,o=y", attrs)
    changes = [(i % 3, f"m{i}", [f"w{i}.{j}".encode() for j in range(3)]) for i in range(25)]
    conn.modify_s("cn=x,o=y", changes)
    names = [f"n{i}" for i in range(30)]
    assert conn.search_s("o=y", ldap.SCOPE_BASE, "(objectClass=*)", names) == []
    add, modify, search = [raw for _, op, raw in server.requests
                           if op in (ber.ADD_REQUEST, ber.MODIFY_REQUEST, ber.SEARCH_REQUEST)]
    assert _attributes(add) == (b"cn=x,o=y", [(n.encode(), v) for n, v in attrs])
    assert _changes(modify) == (b"cn=x,o=y", [(op, n.encode(), v) for op, n, v in changes])
    (_, listed) = _request_body(search, ber.SEARCH_REQUEST)[-1]
    assert [v for _, v in ber.elements(listed)] == [n.encode() for n in names]


# ---- large values -------------------------------------------------------------------------------

def test_values_of_a_few_mib_round_trip_byte_exact(conn, directory):
    # Past the size at which a start call gives up the interpreter lock and the request is sent
    # from a buffer shared with its record: bytes, a str that needs UTF-8, asynchronous and not.
    photo, other = os.urandom(3 << 20), os.urandom((3 << 20) + 1)
    note = "é" * 5000
    conn.add_s(NEW, [("objectClass", ["inetOrgPerson"]), ("cn", "New Person"),
                     ("sn", b"Person"), ("jpegPhoto", [photo, b"small"]),
                     ("description", note)])
    [(dn, entry)] = conn.search_s(NEW, ldap.SCOPE_BASE, "(objectClass=*)",
                                  ["jpegPhoto", "description"])
    assert sorted(entry["jpegPhoto"]) == sorted([photo, b"small"])
    assert entry["description"] == [note.encode()]
    msgid = conn.modify(NEW, [(ldap.MOD_REPLACE, "jpegPhoto", (other,))])
    assert conn.result(msgid) == ("RES_MODIFY", [])
    assert _read(directory, NEW)["jpegPhoto"] == [other]


def test_values_around_the_copy_thresholds_reach_the_server_in_order(fake_server):
    # Values copied into the request and values left where they are until it goes, side by side
    # in one request, below and above the size at which the request is shared with the queue.
    server = fake_server([_ok(ber.ADD_RESPONSE), _ok(ber.MODIFY_RESPONSE)])
    conn = ldap.open(server.host, server.port)
    sizes = [0, 1, 4095, 4096, 4097, 65535, 65536, 70000]
    attrs = [(f"a{n}", [bytes([n % 251]) * n, b"x" * (n // 2)]) for n in sizes]
    conn.add_s("cn=x,o=y", attrs)
    changes = [(ldap.MOD_ADD, "b", [os.urandom(n) for n in reversed(sizes)])]
    conn.modify_s("cn=x,o=y", changes)
    add, modify = [raw for _, op, raw in server.requests
                   if op in (ber.ADD_REQUEST, ber.MODIFY_REQUEST)]
    assert _attributes(add) == (b"cn=x,o=y", [(n.encode(), v) for n, v in attrs])
    assert _changes(modify) == (b"cn=x,o=y", [(op, n.encode(), v) for op, n, v in changes])
