"""Binding, synchronously and not, and the rebind function that answers for referrals."""

import gc
import threading
import time

import pytest

import ldap
from tests.support import ber

SUFFIX = "dc=example,dc=com"


def _bind_fields(raw):
    """(version, dn, password) of a BindRequest message."""
    _, message, _ = ber.read_tlv(raw)
    (_, _), (tag, op) = ber.elements(message)[:2]
    assert tag == ber.BIND_REQUEST
    (_, version), (_, dn), (auth_tag, password) = ber.elements(op)
    assert auth_tag == 0x80                     # simple authentication
    return int.from_bytes(version, "big"), dn, password


def _bind_ok(msgid):
    return ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, 0))


def _can_write(conn):
    """True when the session is bound as the root DN (anonymous may not add)."""
    dn = "cn=bind-probe," + SUFFIX
    try:
        conn.add_s(dn, [("objectClass", ["person"]), ("cn", "bind-probe"), ("sn", "p")])
    except (ldap.INSUFFICIENT_ACCESS, ldap.STRONG_AUTH_REQUIRED):
        return False
    conn.delete_s(dn)
    return True


def test_synchronous_binds(conn, slapd, directory):
    assert conn.simple_bind_s(slapd.root_dn, slapd.root_pw) is None
    assert _can_write(conn)
    assert conn.simple_bind_s(None, None) is None          # anonymous: two null pointers
    assert not _can_write(conn)
    assert conn.bind_s(slapd.root_dn, slapd.root_pw.encode(), ldap.AUTH_SIMPLE) is None
    assert _can_write(conn)
    assert conn.simple_bind_s("", "") is None              # empty texts: anonymous too
    assert not _can_write(conn)


def test_wrong_password_raises_invalid_credentials_and_the_connection_goes_on(conn, slapd):
    for bind in (lambda: conn.simple_bind_s(slapd.root_dn, "wrong"),
                 lambda: conn.bind_s(slapd.root_dn, "wrong", ldap.AUTH_SIMPLE)):
        with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
            bind()
        (value,) = raised.value.args
        assert value["desc"] and set(value) <= {"desc", "info"}
        assert conn.errno == 49
    assert conn.simple_bind_s(slapd.root_dn, slapd.root_pw) is None


def test_asynchronous_binds_are_collected_with_result(conn, slapd):
    msgid = conn.simple_bind(slapd.root_dn, slapd.root_pw)
    assert isinstance(msgid, int)
    assert conn.result(msgid) == ("RES_BIND", [])
    msgid = conn.bind(slapd.root_dn, slapd.root_pw, ldap.AUTH_SIMPLE)
    assert conn.result(msgid, 1) == ("RES_BIND", [])
    # A refused bind is still a delivered message.
    msgid = conn.simple_bind(slapd.root_dn, "wrong")
    assert conn.result(msgid) == ("RES_BIND", [])
    assert conn.simple_bind(None, None) != msgid


@pytest.mark.parametrize("method, args, exc", [
    ("bind_s", ("cn=x", None, ldap.AUTH_SIMPLE), TypeError),
    ("bind_s", ("cn=x", "pw", "simple"), TypeError),
    ("bind", ("cn=x", "pw"), TypeError),
    ("bind_s", (b"cn=x", "pw", ldap.AUTH_SIMPLE), TypeError),
    ("simple_bind_s", ("cn=x",), TypeError),
    ("simple_bind_s", ("cn=x", 5), TypeError),
    ("simple_bind_s", ("cn=x", bytearray(b"pw")), TypeError),
    ("simple_bind_s", ("cn=x", "p\0w"), ValueError),
    ("bind_s", ("cn=x", b"p\0w", ldap.AUTH_SIMPLE), ValueError),
    ("simple_bind", ("cn=\0x", None), ValueError),
])
def test_bind_argument_errors(conn, method, args, exc):
    with pytest.raises(exc):
        getattr(conn, method)(*args)
    assert conn.errno == 0                      # nothing reached the library


def test_bind_passes_who_and_credentials_unchanged(fake_server):
    server = fake_server([_bind_ok] * 3)
    conn = ldap.open(server.host, server.port)
    conn.simple_bind_s("cn=J\u00fcrgen,o=x", "p\u00e4ss")
    conn.bind_s("cn=a", b"\xff\xfe", ldap.AUTH_SIMPLE)
    conn.simple_bind_s(None, None)
    binds = [_bind_fields(raw) for _, op, raw in server.requests if op == ber.BIND_REQUEST]
    assert binds == [
        (3, "cn=J\u00fcrgen,o=x".encode(), "p\u00e4ss".encode()),
        (3, b"cn=a", b"\xff\xfe"),
        (3, b"", b""),
    ]


def test_version_attribute_selects_the_protocol_version(fake_server):
    server = fake_server([_bind_ok] * 2)
    conn = ldap.open(server.host, server.port)
    conn.version = 2
    conn.simple_bind_s("cn=old", "pw")
    conn.version = 3
    conn.simple_bind_s("cn=new", "pw")
    binds = [_bind_fields(raw) for _, op, raw in server.requests if op == ber.BIND_REQUEST]
    assert [(version, dn) for version, dn, _ in binds] == [(2, b"cn=old"), (3, b"cn=new")]


def test_any_method_number_reaches_the_library(conn):
    with pytest.raises(ldap.error) as raised:
        conn.bind_s("cn=x", "pw", 12345)
    assert isinstance(raised.value.args[0], dict)


# ---------------------------------------------------------------------------
# Rebind function


@pytest.fixture
def referral_pair(fake_server):
    """(referring server, target server): the first answers every search with a referral to
    the second, which answers binds and searches with success and one entry."""
    target_binds = []

    def target(conn, msgid, op_tag, raw):
        if op_tag == ber.BIND_REQUEST:
            target_binds.append(_bind_fields(raw))
            conn.send(_bind_ok(msgid))
        elif op_tag == ber.SEARCH_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.search_entry("cn=found,o=there",
                                                               {"cn": [b"found"]})))
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))

    there = fake_server(target)
    there.binds = target_binds

    def referring(conn, msgid, op_tag, raw):
        if op_tag == ber.BIND_REQUEST:
            conn.send(_bind_ok(msgid))
        elif op_tag == ber.DELETE_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.DELETE_RESPONSE, 0)))
        else:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(
                ber.SEARCH_DONE, 10, referrals=[f"{there.uri}/o=there"])))

    return fake_server(referring), there


def test_set_rebind_proc_accepts_only_functions_and_none(conn):
    class Holder:
        def method(self, c):
            return ("", "", ldap.AUTH_SIMPLE)

    for wrong in (Holder().method, len, "f", 5, Holder):
        with pytest.raises(TypeError) as raised:
            conn.set_rebind_proc(wrong)
        assert raised.value.args == ("expected function or None",)
    assert conn.set_rebind_proc(lambda c: ("", "", ldap.AUTH_SIMPLE)) is None
    assert conn.set_rebind_proc(None) is None
    assert conn.set_rebind_proc(None) is None          # with nothing registered
    with pytest.raises(TypeError):
        conn.set_rebind_proc()


def test_rebind_function_supplies_the_credentials(referral_pair):
    here, there = referral_pair
    conn = ldap.open(here.host, here.port)
    calls = []

    def rebind(connection):
        calls.append(connection)
        return ("cn=referred,o=there", "secret", ldap.AUTH_SIMPLE)

    conn.set_rebind_proc(rebind)
    del rebind                                  # the registration keeps it alive
    gc.collect()
    entries = conn.search_s("o=here", ldap.SCOPE_SUBTREE, "(cn=*)")
    assert entries == [("cn=found,o=there", {"cn": [b"found"]})]
    assert calls and all(c is conn for c in calls)
    assert there.binds[-1][1:] == (b"cn=referred,o=there", b"secret")
    conn.set_rebind_proc(None)


@pytest.mark.parametrize("answer, printed", [
    (lambda c: ["cn=x", "pw", ldap.AUTH_SIMPLE], "TypeError"),     # a list, not a tuple
    (lambda c: ("cn=x", "pw", "simple"), "TypeError"),             # method not an integer
    (lambda c: ("cn=x", None, ldap.AUTH_SIMPLE), "TypeError"),     # cred None
    (lambda c: ("cn=x", "pw"), "TypeError"),                       # too short
    (lambda c: 1 / 0, "ZeroDivisionError"),                        # raises
    # A blocking call on the connection being served would wait for itself.
    (lambda c: c.search_s("o=x", 0, "(cn=*)"), "already in progress"),
])
def test_failing_rebind_function_prints_and_does_not_raise(referral_pair, capfd, answer,
                                                           printed):
    here, there = referral_pair
    conn = ldap.open(here.host, here.port)
    conn.set_rebind_proc(answer)
    try:
        conn.search_s("o=here", ldap.SCOPE_SUBTREE, "(cn=*)")
    except ldap.error:
        pass                                    # the library decides what a refused rebind gives
    except Exception as e:                      # pragma: no cover - the failure under test
        pytest.fail(f"the rebind function's failure reached the program: {e!r}")
    finally:
        conn.set_rebind_proc(None)
    assert printed in capfd.readouterr().err
    assert not any(who == b"cn=x" for _, who, _ in there.binds)


def test_other_threads_use_the_connection_while_the_rebind_function_runs(referral_pair):
    here, there = referral_pair
    conn = ldap.open(here.host, here.port)
    in_function = threading.Event()
    found = []

    def rebind(c):
        in_function.set()
        time.sleep(0.2)                         # lets the main thread reach the connection
        return ("cn=referred,o=there", "secret", ldap.AUTH_SIMPLE)

    conn.set_rebind_proc(rebind)
    # The referral is met on a thread of its own; the main thread's call waits its turn.
    worker = threading.Thread(target=lambda: found.append(_referred_search(conn)))
    worker.start()
    try:
        assert in_function.wait(30)
        assert conn.delete_s("cn=x,o=here") is None
    finally:
        worker.join(30)
        conn.set_rebind_proc(None)
    assert found == [[("cn=found,o=there", {"cn": [b"found"]})]]
    assert there.binds[-1][1] == b"cn=referred,o=there"


def _referred_search(conn):
    try:
        return conn.search_s("o=here", ldap.SCOPE_SUBTREE, "(cn=*)")
    except ldap.error as e:                     # the library decides what a refused rebind gives
        return e


def test_only_the_registered_connection_is_served(referral_pair):
    here, there = referral_pair
    calls = []

    def registering(name):
        return lambda c: calls.append((name, c)) or ("cn=" + name, "pw", ldap.AUTH_SIMPLE)

    first, second = ldap.open(here.host, here.port), ldap.open(here.host, here.port)
    first.set_rebind_proc(registering("first"))
    second.set_rebind_proc(registering("second"))      # one registration for the module
    _referred_search(first)
    assert calls == []
    assert _referred_search(second) == [("cn=found,o=there", {"cn": [b"found"]})]
    assert calls == [("second", second)]
    calls.clear()
    first.set_rebind_proc(None)                 # clears what was registered through second
    _referred_search(second)
    assert calls == []
