"""ldap.Entry with entry=, ranged values with ranged=, and ldap.schema.

Entries and schema facts come from the session's slapd (its own subschema is the oracle for
syntaxes, SUP inheritance and single-value); ranged values come from a scripted server that
answers in ranges, as Active Directory does for a large group.
"""

import asyncio
import datetime
import threading
import uuid

import pytest

import ldap
import ldap.aio
import ldap.schema
from tests.support import ber

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX
GROUP = "cn=Staff,ou=Groups," + SUFFIX


def run_async(coro_fn, *args):
    """Run coro_fn(*args) on a new loop in a thread of its own, bounded."""
    outcome = {}

    def loop_thread():
        try:
            outcome["value"] = asyncio.run(asyncio.wait_for(coro_fn(*args), 30))
        except BaseException as e:  # handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=loop_thread, daemon=True)
    thread.start()
    thread.join(45)
    assert not thread.is_alive(), "the event loop did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


# ---------------------------------------------------------------------------------------------
# ldap.Entry

def test_entry_mapping_ignores_case_and_keeps_the_server_spelling():
    e = ldap.Entry("cn=x", {"telephoneNumber": [b"1", b"2"], "cn": [b"J\xc3\xb6rg"]})
    assert e.dn == "cn=x"
    assert e["TELEPHONENUMBER"] is e["telephonenumber"] is e["telephoneNumber"]
    assert list(e) == ["telephoneNumber", "cn"] and len(e) == 2
    assert "TelephoneNumber" in e and "mail" not in e and 3 not in e
    assert e.get("CN") == [b"J\xc3\xb6rg"] and e.get("mail") is None
    with pytest.raises(KeyError):
        e["mail"]
    assert e.text("Cn") == ["Jörg"] and e.text("mail") == []
    assert e.first("telephonenumber") == b"1"
    assert e.first("mail") is None and e.first("mail", b"-") == b"-"
    assert ldap.Entry("cn=y", {"a": []}).first("a", 0) == 0
    assert dict(e) == {"telephoneNumber": [b"1", b"2"], "cn": [b"J\xc3\xb6rg"]}
    assert e == dict(e) and e == ldap.Entry("cn=x", dict(e)) and e != ldap.Entry("cn=z", dict(e))


def _search_entry_forms(conn):
    args = (PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=bjensen)", ["telephonenumber", "CN"])
    yield "search_s", conn.search_s(*args, entry=ldap.Entry)
    yield "search_st", conn.search_st(*args, 0, 10, entry=ldap.Entry)
    yield "search_iter", list(conn.search_iter(*args, entry=ldap.Entry))
    yield "search_iter paged", list(conn.search_iter(*args, page_size=1, entry=ldap.Entry))


def test_searches_build_entries_with_entry(conn):
    plain = conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=bjensen)",
                          ["telephonenumber", "CN"])
    (dn, attrs), = plain
    assert "telephoneNumber" in attrs  # the server's spelling, not the one asked for
    for form, found in _search_entry_forms(conn):
        (e,) = found
        assert isinstance(e, ldap.Entry), form
        assert e.dn == dn and dict(e) == attrs, form
        assert e["telephonenumber"] == attrs["telephoneNumber"], form


def test_entry_none_keeps_tuples_and_any_callable_works(conn):
    args = (PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=bjensen)", ["cn"])
    assert conn.search_s(*args, entry=None) == conn.search_s(*args)
    assert conn.search_s(*args, entry=lambda dn, attrs: dn) == [f"uid=bjensen,{PEOPLE}"]
    assert list(conn.search_iter(*args, entry=lambda dn, attrs: dn)) == [f"uid=bjensen,{PEOPLE}"]


def test_entry_errors(conn):
    args = (PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["cn"])
    for call in (conn.search_s, conn.search_iter):
        with pytest.raises(TypeError, match="entry"):
            call(*args, entry="not callable")

    def refuse(dn, attrs):
        raise RuntimeError("refused " + dn)

    with pytest.raises(RuntimeError, match="refused"):
        conn.search_s(*args, entry=refuse)
    it = conn.search_iter(*args, entry=refuse)
    with pytest.raises(RuntimeError, match="refused"):
        next(it)
    it.close()
    with pytest.raises(TypeError):  # keyword only
        conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["cn"], 0, -1, ldap.Entry)
    assert conn.search_s(*args)  # the connection is still good


def test_entry_that_searches_the_same_connection_is_refused(conn, fake_server):
    # search_s builds the items as the answer arrives, on the thread that waits for it: the
    # same whether an entry comes in a batch of its own or with the result (the fake server
    # sends the whole answer in one piece).
    def whole(msgid):
        return (ber.ldap_message(msgid, ber.search_entry("cn=a", {"cn": [b"a"]}))
                + ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))

    server = fake_server([whole, whole])
    one_piece = ldap.open(server.host, server.port)
    try:
        for c in (conn, one_piece):
            def nested(dn, attrs, c=c):
                return c.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)")

            with pytest.raises(ldap.error, match="already in progress"):
                c.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", entry=nested)
            assert c.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=bjensen)", ["cn"])
    finally:
        one_piece.unbind()


def test_aio_searches_build_entries(slapd):
    async def main():
        async with await ldap.aio.open(slapd.host, slapd.port) as conn:
            args = (PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=bjensen)", ["telephonenumber"])
            listed = await conn.search(*args, entry=ldap.Entry)
            streamed = [e async for e in conn.search_iter(*args, entry=ldap.Entry)]
            plain = await conn.search(*args)
            return listed, streamed, plain

    listed, streamed, plain = run_async(main)
    for found in (listed, streamed):
        (e,) = found
        assert isinstance(e, ldap.Entry)
        assert (e.dn, dict(e)) == plain[0]
        assert e["TelephoneNumber"] == plain[0][1]["telephoneNumber"]


# ---------------------------------------------------------------------------------------------
# Ranged values, from a server that answers 3 values a range

MEMBERS = [f"cn=m{i},{SUFFIX}".encode() for i in range(8)]
RANGE_DN = "cn=big,ou=Groups," + SUFFIX


def _search_request(raw):
    op = ber.elements(ber.read_tlv(raw)[1])[1][1]
    parts = ber.elements(op)
    return parts[0][1].decode(), [value.decode() for _, value in ber.elements(parts[7][1])]


def ranged_handler(step=3, bad=False):
    """Answers a search for the group with `step` members a range, AD's way; others get none."""
    def handler(conn, msgid, op_tag, raw):
        if op_tag == ber.BIND_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, 0)))
            return
        assert op_tag == ber.SEARCH_REQUEST
        base, attrs = _search_request(raw)
        start = 0
        for name in attrs:
            if name.lower().startswith("member;range="):
                start = int(name.split("=")[1].split("-")[0])
        if bad and start:
            start += 1  # not the range asked for
        end = start + step - 1
        last = end >= len(MEMBERS) - 1
        key = f"member;range={start}-{'*' if last else end}"
        entry = ber.search_entry(base, [("cn", [b"big"]), (key, MEMBERS[start:end + 1])])
        conn.send(ber.ldap_message(msgid, entry)
                  + ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))
    return handler


def test_ranged_values_are_read_whole(fake_server):
    server = fake_server(ranged_handler())
    conn = ldap.open(server.host, server.port)
    try:
        raw = conn.search_s(RANGE_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["cn", "member"])
        assert raw == [(RANGE_DN, {"cn": [b"big"], "member;range=0-2": MEMBERS[:3]})]
        whole = {"cn": [b"big"], "member": MEMBERS}
        args = (RANGE_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["cn", "member"])
        assert conn.search_s(*args, ranged=True) == [(RANGE_DN, whole)]
        assert conn.search_st(*args, 0, 10, ranged=True) == [(RANGE_DN, whole)]
        assert list(conn.search_iter(*args, ranged=True)) == [(RANGE_DN, whole)]
        (e,) = conn.search_s(*args, ranged=True, entry=ldap.Entry)
        assert e["MEMBER"] == MEMBERS
    finally:
        conn.unbind()
    asked = [_search_request(raw)[1] for _, op, raw in server.requests
             if op == ber.SEARCH_REQUEST]
    assert ["member;range=3-*"] in asked and ["member;range=6-*"] in asked


def test_ranged_values_in_aio(fake_server):
    server = fake_server(ranged_handler())

    async def main():
        async with await ldap.aio.open(server.host, server.port) as conn:
            args = (RANGE_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["member"])
            listed = await conn.search(*args, ranged=True)
            streamed = [e async for e in conn.search_iter(*args, ranged=True, entry=ldap.Entry)]
            return listed, streamed

    listed, streamed = run_async(main)
    assert listed == [(RANGE_DN, {"cn": [b"big"], "member": MEMBERS})]
    assert streamed[0]["member"] == MEMBERS


def test_a_range_not_asked_for_is_an_error(fake_server):
    server = fake_server(ranged_handler(bad=True))
    conn = ldap.open(server.host, server.port)
    try:
        with pytest.raises(ldap.DECODING_ERROR, match="range=3-"):
            conn.search_s(RANGE_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["member"], ranged=True)
        assert conn.search_s(RANGE_DN, ldap.SCOPE_BASE, "(objectClass=*)", ["member"])
    finally:
        conn.unbind()


def test_ranged_leaves_plain_answers_alone(conn):
    args = (GROUP, ldap.SCOPE_BASE, "(objectClass=*)", ["member", "cn"])
    assert conn.search_s(*args, ranged=True) == conn.search_s(*args)


# ---------------------------------------------------------------------------------------------
# ldap.schema, read from slapd's own subschema

@pytest.fixture(scope="module")
def schema(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    try:
        return conn.schema()
    finally:
        conn.unbind()


DIRECTORY_STRING = "1.3.6.1.4.1.1466.115.121.1.15"


def test_aio_reads_the_same_schema(slapd, schema):
    async def main():
        async with await ldap.aio.open(slapd.host, slapd.port) as conn:
            return await conn.schema()

    read = run_async(main)
    assert read.attribute_types == schema.attribute_types
    assert read.object_classes == schema.object_classes


def test_schema_facts_from_slapd(schema):
    cn = schema.attribute("cn")
    assert cn.oid == "2.5.4.3" and "commonName" in cn.names and cn.sup == "name"
    # cn has no SYNTAX or EQUALITY of its own: both come from name.
    assert (cn.syntax, cn.syntax_len, cn.equality) == (DIRECTORY_STRING, 32768, "caseIgnoreMatch")
    assert schema.attribute("COMMONNAME") == cn and schema.attribute("2.5.4.3") == cn
    assert schema.attribute("cn;lang-de") == cn
    created = schema.attribute("createTimestamp")
    assert created.single_value and created.no_user_modification
    assert created.syntax == ldap.schema.GENERALIZED_TIME
    assert created.usage == "directoryOperation"
    assert not schema.attribute("member").single_value
    person = schema.object_class("person")
    assert set(person.must) == {"sn", "cn"} and person.sup == ("top",)
    assert schema.object_class("top").kind == "ABSTRACT"
    assert schema.matching_rule("caseIgnoreMatch").syntax == DIRECTORY_STRING
    assert schema.syntax(DIRECTORY_STRING).desc == "Directory String"
    with pytest.raises(KeyError):
        schema.attribute("noSuchAttribute")


def test_decode_operational_attributes_from_slapd(schema, conn):
    (dn, attrs), = conn.search_s(GROUP, ldap.SCOPE_BASE, "(objectClass=*)",
                                 ["cn", "member", "createTimestamp", "hasSubordinates",
                                  "entryUUID", "description"])
    decoded = schema.decode(attrs)
    (created,) = decoded["createTimestamp"]
    assert isinstance(created, datetime.datetime) and created.utcoffset() == datetime.timedelta(0)
    assert created.strftime("%Y%m%d%H%M%SZ").encode() == attrs["createTimestamp"][0]
    assert decoded["hasSubordinates"] == [False]
    assert decoded["cn"] == ["Staff"] and decoded["description"] == ["All staff"]
    assert decoded["member"] == attrs["member"]  # DN syntax: no conversion, bytes
    assert decoded["entryUUID"] == attrs["entryUUID"]
    (_, ou), = conn.search_s("ou=Groups," + SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)",
                             ["hasSubordinates"])
    assert schema.decode(ou)["hasSubordinates"] == [True]


def test_decode_by_syntax_and_bad_values_stay_bytes():
    schema = ldap.schema.Schema.parse(attribute_types=[
        "( 1.1.1 NAME 'n' SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
        "( 1.1.2 NAME 'ia5' SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )",
        "( 1.1.3 NAME 'ps' SYNTAX 1.3.6.1.4.1.1466.115.121.1.44 )",
        "( 1.1.4 NAME 'flag' SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 )",
        "( 1.1.5 NAME 'when' SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 )",
        "( 1.1.6 NAME 'text' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( 1.1.7 NAME 'blob' SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )",
    ])
    utc = datetime.timezone.utc
    decoded = schema.decode({
        "N": [b"-42", b"7", b"4x"],
        "ia5": [b"abc", b"\xff"],
        "ps": [b"Printable"],
        "flag": [b"TRUE", b"FALSE", b"true"],
        "when": [b"20261221120501Z", b"2026122112Z", b"202612211205.5Z",
                 b"20261221120501.25+0130", b"20261221120501-05", b"20261321120501Z",
                 b"2026122112050Z", b"20261221120501"],
        "text": [b"J\xc3\xb6rg", b"\xc3"],
        "blob": [b"\x00\x01"],
        "unknown": [b"x"],
    })
    assert decoded["N"] == [-42, 7, b"4x"]
    assert decoded["ia5"] == ["abc", b"\xff"] and decoded["ps"] == ["Printable"]
    assert decoded["flag"] == [True, False, b"true"]
    assert decoded["when"] == [
        datetime.datetime(2026, 12, 21, 12, 5, 1, tzinfo=utc),
        datetime.datetime(2026, 12, 21, 12, tzinfo=utc),
        datetime.datetime(2026, 12, 21, 12, 5, 30, tzinfo=utc),
        datetime.datetime(2026, 12, 21, 12, 5, 1, 250000,
                          tzinfo=datetime.timezone(datetime.timedelta(hours=1, minutes=30))),
        datetime.datetime(2026, 12, 21, 12, 5, 1,
                          tzinfo=datetime.timezone(-datetime.timedelta(hours=5))),
        b"20261321120501Z", b"2026122112050Z", b"20261221120501",  # month 13; odd digits; no zone
    ]
    assert decoded["text"] == ["Jörg", b"\xc3"]
    assert decoded["blob"] == [b"\x00\x01"] and decoded["unknown"] == [b"x"]


def test_active_directory_identifiers():
    # Known values: a domain's Domain Admins group, and the GUID of the Windows GUID layout.
    sid = bytes.fromhex("010500000000000515000000dcf4dc3b833d2b46828ba62800020000")
    guid = bytes.fromhex("40fc296b47ca6710b31d00dd010662da")
    schema = ldap.schema.Schema.parse(attribute_types=[
        "( 1.2.840.113556.1.4.2 NAME 'objectGUID' SYNTAX '1.3.6.1.4.1.1466.115.121.1.40' "
        "SINGLE-VALUE NO-USER-MODIFICATION )",
    ])
    decoded = schema.decode({"objectGUID": [guid, b"short"], "objectSid": [sid, b"\x01\x05"]})
    assert decoded["objectGUID"] == [uuid.UUID("6b29fc40-ca47-1067-b31d-00dd010662da"), b"short"]
    assert decoded["objectSid"] == ["S-1-5-21-1004336348-1177238915-682003330-512", b"\x01\x05"]


@pytest.mark.parametrize("text, check", [
    # X-ORIGIN and other extensions, kept
    ("( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'RFC4519: common name' SUP name "
     "X-ORIGIN 'RFC 4519' X-OTHER ( 'a' 'b' ) )",
     lambda a: a.names == ("cn", "commonName") and a.extensions == {
         "X-ORIGIN": ("RFC 4519",), "X-OTHER": ("a", "b")}),
    # a quoted OID, a quoted syntax with a quoted-brace length, no blanks by the parentheses
    ("('1.2.3' NAME 'q' SYNTAX '1.3.6.1.4.1.1466.115.121.1.15{64}' SINGLE-VALUE)",
     lambda a: (a.oid, a.syntax, a.syntax_len, a.single_value) == (
         "1.2.3", DIRECTORY_STRING, 64, True)),
    # Active Directory's form
    ("( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' SYNTAX '1.3.6.1.4.1.1466.115.121.1.15' "
     "SINGLE-VALUE )", lambda a: a.syntax == DIRECTORY_STRING and a.single_value),
    # an unknown flag and an unknown keyword with a value
    ("( 1.2.4 NAME 'u' X-FLAGGED VENDOR-FLAG EQUALITY caseExactMatch )",
     lambda a: a.equality == "caseExactMatch"),
    # an escaped quote in DESC
    (r"( 1.2.5 NAME 'd' DESC 'it\27s' )", lambda a: a.desc == "it's"),
])
def test_description_parser_tolerates_what_servers_write(text, check):
    assert check(ldap.schema.AttributeType.parse(text))


@pytest.mark.parametrize("text", [
    "", "2.5.4.3 NAME 'cn'", "( 2.5.4.3 NAME 'cn'", "( 2.5.4.3 NAME ( 'cn' )",
    "( 2.5.4.3 NAME 'cn' 'x' )", "( 2.5.4.3 NAME )", "( 2.5.4.3 NAME 'unterminated )",
])
def test_description_parser_refuses_what_is_no_description(text):
    with pytest.raises(ValueError, match="schema description"):
        ldap.schema.AttributeType.parse(text)


def test_object_class_forms():
    ad = ldap.schema.ObjectClass.parse(
        "( 1.2.840.113556.1.5.8 NAME 'group' SUP top STRUCTURAL MUST (groupType ) "
        "MAY (member $ primaryGroupToken ) )")
    assert (ad.kind, ad.sup, ad.must, ad.may) == (
        "STRUCTURAL", ("top",), ("groupType",), ("member", "primaryGroupToken"))
    aux = ldap.schema.ObjectClass.parse(
        "( 1.3.6.1.1.1.2.0 NAME 'posixAccount' DESC 'Abstraction of an account' SUP top "
        "AUXILIARY MUST ( cn $ uid ) X-ORIGIN 'RFC 2307' )")
    assert aux.kind == "AUXILIARY" and aux.extensions == {"X-ORIGIN": ("RFC 2307",)}


def test_the_whole_subschema_parses(schema):
    # slapd's whole schema parsed (the fixture): every attribute it lists resolves.
    for attribute in schema.attribute_types:
        assert schema.attribute(attribute.oid).oid == attribute.oid
    assert len(schema.object_classes) > 10 and len(schema.ldap_syntaxes) > 10
