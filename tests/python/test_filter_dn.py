"""ldap.filter and ldap.dn, with slapd as the oracle: escaped values match themselves, injection
attempts match nothing extra, and a DN parsed and joined again names the same entry."""

import pytest

import ldap
import ldap.dn
import ldap.filter

CONTAINER = "ou=TextTools,dc=example,dc=com"

# cn values that mean something in a filter or a DN, as users type them.
AWKWARD_CNS = [
    "star*name", "paren(s)", "a)(cn=*", "back\\slash", "*", "J\u00fcrgen \u20ac",
    "Smith, John", "#1 fan", " lead", "trail ", "plus+sign", "quote\"s", "semi;colon<>=",
]
# uids the injection attempts aim at.
UIDS = ["alice", "bob", "admin"]


def _person(cn, uid=None):
    attrs = [("objectClass", [b"top", b"person", b"organizationalPerson", b"inetOrgPerson"]),
             ("cn", [cn.encode()]), ("sn", [b"Tools"])]
    if uid:
        attrs.append(("uid", [uid.encode()]))
    return attrs


@pytest.fixture(scope="module")
def people(slapd, root_conn):
    """ou=TextTools holding one entry per awkward cn (named by it) and one per uid, with their
    DNs written by hand in RFC 4514 form; removed at the end."""
    hand_written = {
        "star*name": "cn=star*name", "paren(s)": "cn=paren(s)", "a)(cn=*": "cn=a)(cn=*",
        "back\\slash": "cn=back\\\\slash", "*": "cn=*", "J\u00fcrgen \u20ac": "cn=J\\C3\\BCrgen \u20ac",
        "Smith, John": "cn=Smith\\, John", "#1 fan": "cn=\\#1 fan", " lead": "cn=\\ lead",
        "trail ": "cn=trail\\ ", "plus+sign": "cn=plus\\+sign", "quote\"s": "cn=quote\\22s",
        "semi;colon<>=": "cn=semi\\;colon\\<\\>=",
    }
    root_conn.add_s(CONTAINER, [("objectClass", [b"organizationalUnit"]), ("ou", [b"TextTools"])])
    added = []
    try:
        for cn in AWKWARD_CNS:
            dn = hand_written[cn] + "," + CONTAINER
            root_conn.add_s(dn, _person(cn))
            added.append(dn)
        for uid in UIDS:
            dn = f"uid={uid},{CONTAINER}"
            root_conn.add_s(dn, _person(uid.title(), uid))
            added.append(dn)
        dn = "cn=Multi+uid=mv," + CONTAINER
        root_conn.add_s(dn, _person("Multi", "mv"))
        added.append(dn)
        yield root_conn
    finally:
        for dn in reversed(added):
            root_conn.delete_s(dn)
        root_conn.delete_s(CONTAINER)


def _cns(conn, filterstr):
    return sorted(attrs["cn"][0].decode()
                  for _, attrs in conn.search_s(CONTAINER, ldap.SCOPE_ONELEVEL, filterstr, ["cn"]))


def test_escaped_value_matches_itself_and_nothing_else(people):
    for cn in AWKWARD_CNS:
        assert _cns(people, ldap.filter.build("(cn={})", cn)) == [cn]
        assert _cns(people, "(cn=" + ldap.filter.escape(cn) + ")") == [cn]
        # As a prefix of a substring match it still means only its own characters (blanks at
        # the ends aside: the server's matching rule makes them insignificant).
        if cn == cn.strip():
            assert _cns(people, ldap.filter.build("(cn={}*)", cn)) == [cn]
    assert _cns(people, ldap.filter.build("(cn={})", "J\u00fcrgen \u20ac".encode())) == \
        ["J\u00fcrgen \u20ac"]


@pytest.mark.parametrize("payload", [
    "*", "*)(uid=*", "*)(|(uid=*", "bob)(|(uid=*", "x)(!(uid=x", "*))(|(objectClass=*",
    "admin)(&", "\\2a", "bob\x00",
])
def test_injection_attempt_matches_nothing_extra(people, payload):
    template = "(&(objectClass=inetOrgPerson)(uid={}))"
    assert people.search_s(CONTAINER, ldap.SCOPE_ONELEVEL, ldap.filter.build(template, payload),
                           ["uid"]) == []
    # The same value with a real uid in front of it still names no one.
    assert people.search_s(CONTAINER, ldap.SCOPE_ONELEVEL,
                           ldap.filter.build(template, "bob" + payload), ["uid"]) == []


def test_injection_payloads_are_live_when_pasted_raw(people):
    # Shows that the payloads above would widen the search: pasted into the template unescaped,
    # they match every uid.
    raw = "(&(objectClass=inetOrgPerson)(uid=" + "*" + "))"
    assert len(people.search_s(CONTAINER, ldap.SCOPE_ONELEVEL, raw, ["uid"])) == len(UIDS) + 1
    raw = "(|(uid=" + "x)(uid=*" + "))"
    assert len(people.search_s(CONTAINER, ldap.SCOPE_ONELEVEL, raw, ["uid"])) == len(UIDS) + 1


def test_build_bad_template_or_result_names_offset():
    cases = [
        (("(cn={})",), "more '{}' than the 0 value(s) given at offset 4"),
        (("(cn={})", "a", "b"), "2 value(s) given for 1 '{}' at offset 7"),
        (("(cn={x})", "a"), "lone '{' (a value goes where '{}' stands; write '{{' for the brace "
                            "itself) at offset 4"),
        (("(cn={}", "a"), "missing ')' to close the '(' at offset 0"),
        (("(\u00e9={})", "a"), "missing attribute type, found '\\xc3' at offset 1"),
        (("(cn={})(sn=x)", "a"), "unexpected text '(' after the filter at offset 6"),
        (("(\u00fc\u00fc={})}", "a"), "lone '}' (a value goes where '{}' stands; write '}}' "
                                      "for the brace itself) at offset 7"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as raised:
            ldap.filter.build(*args)
        assert text in str(raised.value), args
    with pytest.raises(TypeError):
        ldap.filter.build("(uidNumber={})", 1000)
    assert ldap.filter.build("(cn={{{}}})", "x") == "(cn={x})"


def test_escape_forms():
    assert ldap.filter.escape("*)(uid=*") == "\\2a\\29\\28uid=\\2a"
    assert ldap.filter.escape(b"\xff\xfeok\x00") == "\\ff\\feok\\00"
    # A str carrying undecodable bytes (surrogateescape) gives those bytes escaped.
    assert ldap.filter.escape(b"\xffx".decode("utf-8", "surrogateescape")) == "\\ffx"
    assert ldap.dn.escape("Smith, John") == "Smith\\, John"
    assert ldap.dn.escape(" #x ") == "\\ #x\\ "
    assert ldap.dn.escape(b"\xff") == "\\ff"
    for bad in (None, 5, ["x"]):
        with pytest.raises(TypeError):
            ldap.filter.escape(bad)
        with pytest.raises(TypeError):
            ldap.dn.escape(bad)


def test_parsed_then_joined_dn_names_the_same_entry(people):
    entries = people.search_s(CONTAINER, ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["cn", "uid"])
    assert len(entries) == len(AWKWARD_CNS) + len(UIDS) + 1
    for server_dn, attrs in entries:
        rdns = ldap.dn.parse(server_dn)
        # The values parse gives are the values the server stored for the naming attributes.
        for attr_type, value in rdns[0]:
            assert value.encode() in attrs[attr_type], (server_dn, attr_type)
        assert ldap.dn.parse(ldap.dn.join(rdns)) == rdns
        for spelling in (ldap.dn.join(rdns), ldap.dn.normalize(server_dn)):
            found = people.search_s(spelling, ldap.SCOPE_BASE, "(objectClass=*)", ["cn"])
            assert [dn for dn, _ in found] == [server_dn]
            assert ldap.dn.normalize(spelling) == ldap.dn.normalize(server_dn)
    # A DN built from its parts names the entry the server named.
    built = ldap.dn.join([[("cn", "Smith, John")]] + ldap.dn.parse(CONTAINER))
    [(found, _)] = people.search_s(built, ldap.SCOPE_BASE, "(objectClass=*)")
    assert ldap.dn.normalize(found) == ldap.dn.normalize("cn=Smith\\, John," + CONTAINER)


@pytest.mark.parametrize("spellings", [
    ["cn=Multi+uid=mv," + CONTAINER, "UID=mv + CN=Multi, OU=TextTools ; DC=example,DC=com",
     'cn="Multi"+uid=\\6dv,ou=TextTools,dc=example,dc=com'],
    ["cn=Smith\\, John," + CONTAINER, 'CN="Smith, John",' + CONTAINER,
     "cn=Smith\\2C John," + CONTAINER],
])
def test_spellings_of_one_dn_normalize_equal_and_name_one_entry(people, spellings):
    forms = {ldap.dn.normalize(s) for s in spellings}
    assert len(forms) == 1
    found = {dn for s in spellings for dn, _ in people.search_s(s, ldap.SCOPE_BASE, "(objectClass=*)")}
    assert len(found) == 1
    assert ldap.dn.normalize(found.pop()) == forms.pop()


def test_parse_shapes():
    assert ldap.dn.parse("") == []
    assert ldap.dn.parse("cn=A+sn=B, o=\"X, Y\";c=#04024869") == [
        [("cn", "A"), ("sn", "B")], [("o", "X, Y")], [("c", b"\x04\x02Hi")]]
    # bytes in join are the #hex form, so parse and join round-trip it.
    assert ldap.dn.join([[("c", b"\x04\x02Hi")]]) == "c=#04024869"
    assert ldap.dn.join([[("cn", b"\xff".decode("utf-8", "surrogateescape"))]]) == "cn=\\ff"
    assert ldap.dn.parse("cn=\\ff") == [[("cn", "\udcff")]]


@pytest.mark.parametrize("dn, text", [
    ("cn", "expected '=' after the attribute type at offset 2"),
    ("cn=a,=b", "at offset 5"),
    ("cn=\u00e9\u00e9\\zz", "bad escape: '\\' needs two hex digits or a special character "
                            "at offset 5"),
    ('cn="open,o=x', "quoted value without its closing '\"' at offset 3"),
    ("cn=#abc", "'#' value needs an even, non-zero number of hex digits at offset 3"),
    ('cn="q"x', "at offset 6"),
    ("cn=a,,", "at offset 5"),
])
def test_bad_dn_raises_value_error_naming_offset(dn, text):
    for function in (ldap.dn.parse, ldap.dn.normalize):
        with pytest.raises(ValueError) as raised:
            function(dn)
        assert text in str(raised.value)
        assert repr(dn) in str(raised.value)


@pytest.mark.parametrize("rdns, error", [
    ([[("c n", "x")]], ValueError),
    ([[("", "x")]], ValueError),
    ([[]], ValueError),
    ([[("cn", "x", "y")]], ValueError),
    ("cn=x", TypeError),
    ([("cn", "x")], TypeError),
    ([[("cn", 5)]], TypeError),
    ([["cn"]], TypeError),
])
def test_join_refuses_what_is_no_dn(rdns, error):
    with pytest.raises(error):
        ldap.dn.join(rdns)


def test_no_leaks_on_success_or_failure():
    import gc
    import sys
    import tracemalloc

    dn = "cn=Smith\\, J.+uid=js,ou=People,o=#04024869"
    rdns = ldap.dn.parse(dn)
    bad_rdns = [[("cn", "x")], [("c n", "y")]]
    value, template = "a*(b)\udcff", "(&(uid={})(cn={}))"

    def once():
        ldap.filter.escape(value)
        ldap.filter.build(template, value, b"\xff")
        ldap.dn.escape(value)
        ldap.dn.parse(dn)
        ldap.dn.join(rdns)
        ldap.dn.normalize(dn)
        for call, args in ((ldap.filter.build, (template, value)), (ldap.dn.parse, ("cn=a,,",)),
                           (ldap.dn.normalize, ("cn",)), (ldap.dn.join, (bad_rdns,)),
                           (ldap.filter.build, ("(cn={}", value))):
            with pytest.raises(ValueError):
                call(*args)

    once()
    watched = [dn, rdns, bad_rdns, value, template] + [pair[1] for rdn in rdns for pair in rdn]
    counts = [sys.getrefcount(x) for x in watched]
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(2000):
        once()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024, f"Python objects grew by {grown} bytes"
    assert [sys.getrefcount(x) for x in watched] == counts
