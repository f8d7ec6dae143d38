"""Searches, result(), abandon, and the conversions around them: attribute lists, timeouts and
the entries handed back. Also the session cache and UFN settings, which act on searches."""

import errno
import math
import socket
import threading

import pytest

import ldap
from tests.support import ber
from tests.support.fake_server import SILENT, Pause

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX
UNITS = "ou=Units," + SUFFIX


def _done(msgid, code=0, matched=b"", text=b""):
    return ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, code, matched, text))


def _answer(*entries):
    """A fake-server reply: these (dn, attrs) entries, then success."""
    return lambda msgid: [ber.ldap_message(msgid, ber.search_entry(dn, attrs))
                          for dn, attrs in entries] + [_done(msgid)]


def _search_dns(conn, base, scope, filterstr="(objectClass=*)"):
    return sorted(dn for dn, _ in conn.search_s(base, scope, filterstr, ["1.1"]))


@pytest.mark.parametrize("scope, expected", [
    (ldap.SCOPE_BASE, [UNITS]),
    (ldap.SCOPE_ONELEVEL, ["ou=Research," + UNITS, "ou=Sales," + UNITS]),
    (ldap.SCOPE_SUBTREE, [UNITS, "ou=Lab,ou=Research," + UNITS, "ou=Research," + UNITS,
                          "ou=Sales," + UNITS]),
])
def test_scopes(conn, scope, expected):
    assert _search_dns(conn, UNITS, scope) == sorted(expected)


def test_entries_come_back_byte_exact(conn, base_entries):
    found = dict(conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=*)"))
    expected = {dn: attrs for dn, attrs in base_entries.items() if dn.endswith("," + PEOPLE)}
    assert found == expected
    photo = found["uid=kvaughan," + PEOPLE]["jpegPhoto"][0]
    assert type(photo) is bytes and {0, 0xff, 10, 13} <= set(photo)
    assert found["uid=jmueller," + PEOPLE]["cn"] == ["J\u00fcrgen M\u00fcller".encode()]
    assert all(type(dn) is str for dn in found)


def test_attribute_lists_and_attrsonly(conn):
    base = "uid=bjensen," + PEOPLE
    for attrlist in (["cn", "mail"], ("cn", "mail")):
        assert conn.search_s(base, ldap.SCOPE_BASE, "(objectClass=*)", attrlist) == [
            (base, {"cn": [b"Babs Jensen"], "mail": [b"bjensen@example.com"]})]
    [(dn, attrs)] = conn.search_s(base, ldap.SCOPE_BASE, "(objectClass=*)", None, 1)
    assert dn == base and attrs and all(values == [] for values in attrs.values())
    assert "telephoneNumber" in attrs
    assert conn.search_s(base, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"]) == [(base, {})]


@pytest.mark.parametrize("attrlist, value", [
    ("cn", ("expected *list* of strings, not a string", "cn")),
    (5, ("expected list of strings or None", 5)),
    ({"cn": 1}, ("expected list of strings or None", {"cn": 1})),
    (["cn", 5, 7], ("expected list of strings or None", ["cn", 5, 7], 1)),
    ([b"cn"], ("expected list of strings or None", [b"cn"], 0)),
    (b"cn", ("expected list of strings or None", b"cn", 0)),
])
def test_attribute_list_errors(conn, attrlist, value):
    for call in (lambda: conn.search_s(SUFFIX, 0, "(objectClass=*)", attrlist),
                 lambda: conn.search(SUFFIX, 0, "(objectClass=*)", attrlist),
                 lambda: conn.ufn_search_s("x", attrlist)):
        with pytest.raises(TypeError) as raised:
            call()
        assert raised.value.args == value
    with pytest.raises(ValueError):
        conn.search_s(SUFFIX, 0, "(objectClass=*)", ["c\0n"])
    assert conn.errno == 0                      # the library was never called


@pytest.mark.parametrize("args", [
    (), (SUFFIX,), (SUFFIX, 0), (SUFFIX, "base", "(cn=*)"), (5, 0, "(cn=*)"),
    (SUFFIX, 0, b"(cn=*)"), (SUFFIX, 0, "(cn=*)", None, 0, "soon"),
    (SUFFIX, 0, "(cn=*)", None, 0, 1.0, "extra"),
])
def test_search_argument_errors(conn, args):
    with pytest.raises(TypeError):
        conn.search_s(*args)


def test_search_failures(conn):
    with pytest.raises(ldap.NO_SUCH_OBJECT) as raised:
        conn.search_s("ou=Nowhere," + SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert raised.value.args[0]["matched"] == SUFFIX
    assert conn.matched == SUFFIX and conn.errno == 32
    with pytest.raises(ldap.FILTER_ERROR):
        conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*")
    with pytest.raises(ldap.FILTER_ERROR):
        conn.search(SUFFIX, ldap.SCOPE_SUBTREE, "no parentheses (")
    assert conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(uid=nobody-at-all)") == []
    conn.sizelimit = 2
    with pytest.raises(ldap.SIZELIMIT_EXCEEDED):
        conn.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    conn.sizelimit = 0
    assert len(conn.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(objectClass=person)")) == 8


def test_utf8_dn(directory):
    conn = ldap.open(directory.host, directory.port)
    conn.simple_bind_s(directory.root_dn, directory.root_pw)
    dn = "cn=J\u00fcrgen \u00c5s\u00e9,ou=People," + SUFFIX
    conn.add_s(dn, [("objectClass", ["person"]), ("cn", "J\u00fcrgen \u00c5s\u00e9"),
                    ("sn", "\u00c5s\u00e9")])
    assert conn.search_s(dn, ldap.SCOPE_BASE, "(sn=\u00c5s\u00e9)", ["sn"]) == [
        (dn, {"sn": ["\u00c5s\u00e9".encode()]})]
    [(found, _)] = conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(sn=\u00c5s\u00e9)", ["1.1"])
    assert found == dn
    conn.unbind()


def test_result_one_message_at_a_time_and_all_at_once(conn):
    filterstr = "(|(uid=bjensen)(uid=bjensen2))"
    msgid = conn.search(PEOPLE, ldap.SCOPE_ONELEVEL, filterstr, ["uid"])
    first = conn.result(msgid, 0)
    second = conn.result(msgid, 0)
    assert [first[0], second[0]] == ["RES_SEARCH_ENTRY"] * 2
    assert first[0] is ldap.RES_SEARCH_ENTRY
    assert len(first[1]) == len(second[1]) == 1
    assert conn.result(msgid, 0) == ("RES_SEARCH_RESULT", [])
    together = sorted(first[1] + second[1])

    msgid = conn.search(PEOPLE, ldap.SCOPE_ONELEVEL, filterstr, ["uid"])
    kind, entries = conn.result(msgid, 1)
    assert kind is ldap.RES_SEARCH_RESULT and sorted(entries) == together
    msgid = conn.search(PEOPLE, ldap.SCOPE_ONELEVEL, filterstr, ["uid"])
    kind, entries = conn.result()               # any message, whole responses
    assert kind == "RES_SEARCH_RESULT" and sorted(entries) == together


def test_result_poll_and_abandon(fake_server):
    server = fake_server([SILENT])
    conn = ldap.open(server.host, server.port)
    msgid = conn.search(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert conn.result(msgid, 1, 0) == (None, None)
    assert conn.result(ldap.RES_ANY, 0, 0.0) == (None, None)
    assert conn.abandon(msgid) is None
    for _ in range(100):                        # the server reads on a thread of its own
        if ber.ABANDON_REQUEST in server.ops():
            break
        threading.Event().wait(0.05)
    assert ber.ABANDON_REQUEST in server.ops()
    with pytest.raises(ldap.error):             # nothing is outstanding under that id now
        conn.result(msgid, 1, 0)


@pytest.mark.parametrize("call", [
    lambda c, url: c.search_st(SUFFIX, 2, "(cn=*)", None, 0, 0.3),
    lambda c, url: c.search_s(SUFFIX, 2, "(cn=*)", None, 0, 0.3),
    lambda c, url: c.url_search_st(url, 0, 0.3),
    lambda c, url: c.url_search_s(url, 0, 0.3),
])
def test_timeout_runs_out(fake_server, call):
    server = fake_server(lambda conn, msgid, op_tag, raw: None)        # never answers
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.TIMEOUT):
        call(conn, f"{server.uri}/{SUFFIX}??sub?(cn=*)")
    assert conn.valid == 1


@pytest.mark.parametrize("timeout", [-1, -0.5, -1e9, math.inf, math.nan, 2.0**31, 1e300, 30])
def test_timeouts_without_a_limit_wait_for_the_answer(fake_server, timeout):
    def slow(conn, msgid, op_tag, raw):
        conn.sleep(0.2)
        for message in _answer(("cn=a,o=x", {"cn": [b"a"]}))(msgid):
            conn.send(message)

    server = fake_server(slow)
    conn = ldap.open(server.host, server.port)
    assert conn.search_st("o=x", 2, "(cn=*)", None, 0, timeout) == [("cn=a,o=x", {"cn": [b"a"]})]
    msgid = conn.search("o=x", 2, "(cn=*)")
    assert conn.result(msgid, 1, timeout) == ("RES_SEARCH_RESULT", [("cn=a,o=x", {"cn": [b"a"]})])


def test_url_search(conn, slapd):
    url = f"{slapd.uri}/{UNITS}?ou?one?(objectClass=organizationalUnit)"
    expected = sorted([("ou=Research," + UNITS, {"ou": [b"Research"]}),
                       ("ou=Sales," + UNITS, {"ou": [b"Sales"]})])
    assert sorted(conn.url_search_s(url)) == expected
    assert sorted(conn.url_search_st(url, 0, 30.0)) == expected
    [(_, attrs)] = conn.url_search_s(f"{slapd.uri}/{UNITS}?ou?base", 1)
    assert attrs == {"ou": []}
    with pytest.raises(TypeError):
        conn.url_search_s()


def test_url_search_on_another_server(conn, second_slapd):
    people = f"ou=People,{second_slapd.suffix}"
    url = f"{second_slapd.uri}/{people}?uid?one?(sn=Jensen)"
    expected = [(f"uid=bjensen,{people}", {"uid": [b"bjensen"]}),
                (f"uid=bjensen2,{people}", {"uid": [b"bjensen2"]})]
    assert sorted(conn.url_search_s(url)) == expected
    assert sorted(conn.url_search_st(url, 0, 30.0)) == expected  # over the connection kept
    with pytest.raises(ldap.PARAM_ERROR) as raised:
        conn.url_search_s(f"{second_slapd.uri}/{people}?uid?sideways")
    assert "scope" in raised.value.args[0]["info"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    with pytest.raises(ldap.SERVER_DOWN):
        conn.url_search_s(f"ldap://127.0.0.1:{closed}/{people}")
    assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")  # the session goes on


# ---------------------------------------------------------------------------
# Entry conversion, with exact answers from the fake server


def test_entry_shapes(fake_server):
    server = fake_server([_answer(
        ("cn=empty,o=x", []),
        ("cn=twice,o=x", [("cn", [b"one"]), ("mail", [b"m"]), ("cn", [b"two", b"three"])]),
        ("cn=novalues,o=x", [("cn", [])]),
        ("cn=binary,o=x", [("data", [b"\x00\xff\x80 \x00", b""])]),
    )])
    conn = ldap.open(server.host, server.port)
    assert conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)") == [
        ("cn=empty,o=x", {}),
        ("cn=twice,o=x", {"cn": [b"one", b"two", b"three"], "mail": [b"m"]}),
        ("cn=novalues,o=x", {"cn": []}),
        ("cn=binary,o=x", {"data": [b"\x00\xff\x80 \x00", b""]}),
    ]


def test_answers_arriving_in_pieces(fake_server):
    entries = [(f"cn=e{i},o=x", {"cn": [f"e{i}".encode()], "sn": [b"s" * (i % 7)]})
               for i in range(300)]

    def pieces(code):
        def reply(msgid):
            out = []
            for i, (dn, attrs) in enumerate(entries):
                out.append(ber.ldap_message(msgid, ber.search_entry(dn, attrs)))
                if i % 100 == 99:
                    out.append(Pause(0.05))     # the client sees the answer in several parts
            return out + [_done(msgid, code)]
        return reply

    server = fake_server([pieces(0), pieces(0), pieces(32)])
    conn = ldap.open(server.host, server.port)
    assert conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)") == entries
    assert conn.search_st("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)", None, 0, 30) == entries
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")


def test_names_that_are_not_utf8_round_trip(fake_server):
    server = fake_server([_answer((b"cn=\xff\xfe,o=x", [(b"at\xe9r", [b"v"])])), _answer()])
    conn = ldap.open(server.host, server.port)
    [(dn, attrs)] = conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert dn == "cn=\udcff\udcfe,o=x" and attrs == {"at\udce9r": [b"v"]}
    assert conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", list(attrs)) == []
    _, _, raw = server.requests[-1]
    assert b"cn=\xff\xfe,o=x" in raw and b"at\xe9r" in raw


def test_search_failure_drops_partial_entries(fake_server):
    server = fake_server([lambda msgid: [
        ber.ldap_message(msgid, ber.search_entry("cn=a,o=x", {"cn": [b"a"]})),
        _done(msgid, 4, text=b"size limit")]])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.SIZELIMIT_EXCEEDED) as raised:
        conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert raised.value.args[0]["info"] == "size limit"


def test_result_names_unknown_types_through_reverse(fake_server):
    server = fake_server([lambda msgid: ber.ldap_message(
        msgid, ber.ldap_result(ber.EXTENDED_RESPONSE, 0))] * 2)
    conn = ldap.open(server.host, server.port)
    assert conn.result(conn.delete("cn=x"), 1) == (0x78, [])
    ldap._reverse[0x78] = "RES_EXTENDED"
    try:
        assert conn.result(conn.delete("cn=y"), 1) == ("RES_EXTENDED", [])
    finally:
        del ldap._reverse[0x78]


# ---------------------------------------------------------------------------
# Cache and UFN settings


def test_cache_methods_run_in_any_state(conn):
    for name, args in [("flush_cache", ()), ("disable_cache", ()), ("destroy_cache", ()),
                       ("uncache_entry", (SUFFIX,)), ("uncache_request", (12345,)),
                       ("set_cache_options", (ldap.CACHE_OPT_CACHEALLERRS,)),
                       ("enable_cache", ()), ("enable_cache", (60,)), ("enable_cache", (60, 1 << 20)),
                       ("ufn_setprefix", ("dc=example, dc=com",))]:
        assert getattr(conn, name)(*args) is None, name
    for name, args in [("disable_cache", (1,)), ("flush_cache", (None,)),
                       ("set_cache_options", ("all",)), ("enable_cache", ("1",)),
                       ("uncache_entry", (5,)), ("uncache_request", ()), ("ufn_setprefix", ())]:
        with pytest.raises(TypeError):
            getattr(conn, name)(*args)


def test_cache_answers_a_repeated_search(fake_server):
    entry = ("cn=a,o=x", {"cn": [b"a"]})
    server = fake_server([_answer(entry), _answer(entry), _answer(entry)])
    conn = ldap.open(server.host, server.port)
    conn.enable_cache()
    for _ in range(2):
        assert conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(cn=a)") == [entry]
    conn.flush_cache()
    assert conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(cn=a)") == [entry]
    assert server.ops().count(ber.SEARCH_REQUEST) == 2


def test_ufn_setfilter_reports_a_file_it_cannot_read(conn, tmp_path):
    with pytest.raises(ldap.error) as raised:
        conn.ufn_setfilter(str(tmp_path / "missing.conf"))
    assert type(raised.value) is ldap.error
    number, text = raised.value.args
    assert number == errno.ENOENT and isinstance(text, str)


def test_ufn_search(conn):
    with pytest.raises(TypeError):
        conn.ufn_search_s("Babs Jensen")
    entries = conn.ufn_search_s("Babs Jensen, People", ["cn"])
    assert entries == [("uid=bjensen," + PEOPLE, {"cn": [b"Babs Jensen"]})]
    [(dn, attrs)] = conn.ufn_search_s("Babs Jensen, People", None)
    assert dn == "uid=bjensen," + PEOPLE and attrs["mail"] == [b"bjensen@example.com"]
