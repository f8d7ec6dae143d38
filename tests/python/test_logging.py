"""Logging through the standard logging module: each operation's start and end on the "ldap"
logger (DEBUG, its fields as record attributes), connects and TLS handshakes at INFO, and every
message sent and received on "ldap.protocol" (DEBUG) — with no password, SASL credential or
generated password in any record, however it is formatted.
"""

import asyncio
import base64
import logging

import pytest

import ldap
import ldap.aio
from tests.support.aio import run_guarded
from tests.support.sasl import PASSWORDS, sasl_slapd
from tests.support.slapd import SlapdError

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"
COMPARE_FALSE, COMPARE_TRUE, NO_SUCH_OBJECT = 5, 6, 32
FIELDS = ("phase", "msgid", "kind", "dn", "scope", "filter", "result", "entries", "ms")


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def ops(self, phase=None):
        return [r for r in self.records if r.name == "ldap" and hasattr(r, "phase")
                and (phase is None or r.phase == phase)]

    def protocol(self):
        return [r for r in self.records if r.name == "ldap.protocol"]

    def info(self):
        return [r for r in self.records if r.name == "ldap" and r.levelno == logging.INFO]

    def clear(self):
        self.records.clear()


@pytest.fixture
def capture():
    """Every record of "ldap" and "ldap.protocol", both at DEBUG; the levels are put back."""
    main, protocol = logging.getLogger("ldap"), logging.getLogger("ldap.protocol")
    saved = main.level, protocol.level
    handler = Capture()
    main.addHandler(handler)
    main.setLevel(logging.DEBUG)
    protocol.setLevel(logging.NOTSET)
    yield handler
    main.removeHandler(handler)
    main.setLevel(saved[0])
    protocol.setLevel(saved[1])


def fields(record):
    return {name: getattr(record, name) for name in FIELDS}


def end_of(capture, kind):
    ends = [r for r in capture.ops("end") if r.kind == kind]
    assert len(ends) == 1, [r.getMessage() for r in capture.ops()]
    return ends[0]


def sent_ids(capture):
    return {r.msgid for r in capture.protocol() if r.direction == "sent"}


# ---- the "ldap" logger: operations -------------------------------------------------------------

def test_blocking_operations_log_their_start_and_end(directory, capture):
    conn = ldap.open(directory.host, directory.port)
    new = f"cn=Log Test,{PEOPLE}"
    conn.simple_bind_s(directory.root_dn, directory.root_pw)
    found = conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["uid"])
    conn.add_s(new, [("objectClass", [b"person"]), ("cn", b"Log Test"), ("sn", b"Test")])
    conn.modify_s(new, [(ldap.MOD_REPLACE, "sn", b"Other")])
    assert conn.compare_s(new, "sn", "Other") == 1
    conn.modrdn_s(new, "cn=Log Moved")
    assert conn.whoami_s().lower() == "dn:" + directory.root_dn.lower()
    conn.delete_s(f"cn=Log Moved,{PEOPLE}")
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.delete_s(f"cn=Nobody,{PEOPLE}")
    conn.unbind_s()

    expected = [  # kind, dn, scope, filter, result, entries
        ("bind", directory.root_dn, None, None, 0, None),
        ("search", PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", 0, len(found)),
        ("add", new, None, None, 0, None),
        ("modify", new, None, None, 0, None),
        ("compare", new, None, None, COMPARE_TRUE, None),
        ("modrdn", new, None, None, 0, None),
        ("whoami", None, None, None, 0, None),
        ("delete", f"cn=Log Moved,{PEOPLE}", None, None, 0, None),
        ("delete", f"cn=Nobody,{PEOPLE}", None, None, NO_SUCH_OBJECT, None),
    ]
    starts, ends = capture.ops("start"), capture.ops("end")
    assert [(r.kind, r.dn, r.scope, r.filter) for r in starts] == [e[:4] for e in expected]
    assert [(r.kind, r.dn, r.scope, r.filter, r.result, r.entries) for r in ends] == expected
    # The library names the message id once it has sent the request: the end carries it, and it
    # is the id the protocol logger shows going out.
    assert all(r.msgid is None and r.result is None and r.ms is None for r in starts)
    sent = sent_ids(capture)
    for r in ends:
        assert isinstance(r.msgid, int) and r.msgid in sent
        assert isinstance(r.ms, float) and r.ms >= 0
        assert r.levelno == logging.DEBUG
    assert ends[1].getMessage().startswith(f"search #{ends[1].msgid} end base={PEOPLE} ")
    assert "scope=one filter=(uid=*) result=0 entries=" in ends[1].getMessage()
    assert [r.attr for r in capture.ops() if r.kind == "compare"] == ["sn", "sn"]
    assert [r.newrdn for r in capture.ops() if r.kind == "modrdn"] == ["cn=Log Moved"] * 2


def test_started_operations_end_when_result_hands_the_answer_back(directory, capture):
    conn = ldap.open(directory.host, directory.port)
    conn.result(conn.simple_bind(directory.root_dn, directory.root_pw))
    whole = conn.search(PEOPLE, ldap.SCOPE_SUBTREE, "(objectClass=person)", ["cn"])
    piecewise = conn.search(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=b*)")
    compared = conn.compare(f"uid=bjensen,{PEOPLE}", "uid", "nobody")
    dropped = conn.search(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    conn.abandon(dropped)
    _, entries = conn.result(whole)
    count = 0
    while True:   # one message at a time: the entries add up in the end record
        kind, data = conn.result(piecewise, 0)
        if kind != "RES_SEARCH_ENTRY":
            break
        count += 1
    assert conn.result(compared) == ("RES_COMPARE", [])
    conn.unbind_s()

    starts = {r.msgid: r for r in capture.ops("start")}
    assert set(starts) == {1, whole, piecewise, compared, dropped}
    assert fields(starts[whole]) == dict(
        phase="start", msgid=whole, kind="search", dn=PEOPLE, scope=ldap.SCOPE_SUBTREE,
        filter="(objectClass=person)", result=None, entries=None, ms=None)
    ends = {r.msgid: r for r in capture.ops("end")}
    assert set(ends) == {1, whole, piecewise, compared}      # the abandoned one never ends
    assert (ends[1].kind, ends[1].dn, ends[1].result) == ("bind", directory.root_dn, 0)
    assert (ends[whole].result, ends[whole].entries) == (0, len(entries))
    assert (ends[piecewise].entries, count) == (2, 2)       # bjensen and bjensen2
    assert (ends[compared].kind, ends[compared].attr, ends[compared].result) == (
        "compare", "uid", COMPARE_FALSE)
    assert all(isinstance(r.ms, float) for r in ends.values())


def test_aio_operations_log_their_start_and_end(directory, capture):
    new = f"cn=Aio Log,{PEOPLE}"

    async def main():
        async with await ldap.aio.open(directory.uri) as conn:
            await conn.simple_bind(directory.root_dn, directory.root_pw)
            found, _ = await asyncio.gather(
                conn.search(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)"),
                conn.add(new, [("objectClass", [b"person"]), ("cn", b"Aio Log"), ("sn", b"x")]))
            assert await conn.compare(new, "sn", "x") is True
            await conn.whoami()
            await conn.delete(new)
            return len(found)

    count = run_guarded(asyncio.new_event_loop, main, ())
    ends = {r.kind: r for r in capture.ops("end")}
    assert set(ends) == {"bind", "search", "add", "compare", "whoami", "delete"}
    assert (ends["search"].dn, ends["search"].scope, ends["search"].filter) == (
        PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)")
    assert (ends["search"].result, ends["search"].entries) == (0, count)
    assert (ends["add"].dn, ends["add"].result) == (new, 0)
    assert ends["compare"].result == COMPARE_TRUE
    starts = {r.msgid: r.kind for r in capture.ops("start")}
    assert {r.msgid: r.kind for r in ends.values()} == starts
    assert set(starts) <= sent_ids(capture)
    info = capture.info()
    assert info and info[0].target == directory.uri and info[0].endpoint == directory.uri


def test_filters_in_records_hide_password_values(directory, capture):
    conn = ldap.open(directory.host, directory.port)
    conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(|(uid=x)(userPassword=hunter2))")
    conn.unbind_s()
    text = "\n".join(r.getMessage() for r in capture.records)
    assert "hunter2" not in text
    assert end_of(capture, "search").filter == "(|(uid=x)(userPassword=***))"


# ---- the "ldap.protocol" logger ----------------------------------------------------------------

def test_protocol_logger_shows_each_message_of_a_search(directory, capture):
    conn = ldap.open(directory.host, directory.port)
    conn.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["cn", "mail"])
    conn.unbind_s()
    msgid = end_of(capture, "search").msgid
    lines = [(r.direction, r.msgid, r.getMessage()) for r in capture.protocol()]
    assert lines == [
        ("sent", msgid, f"sent #{msgid} searchRequest base={PEOPLE} scope=sub "
                        f"filter=(uid=bjensen) attrs=[cn, mail]"),
        ("received", msgid, f"received #{msgid} searchResEntry dn=uid=bjensen,{PEOPLE} attrs=2"),
        ("received", msgid, f"received #{msgid} searchResDone result=0"),
    ]
    assert all(r.levelno == logging.DEBUG for r in capture.protocol())


def test_loggers_off_make_no_records_and_keep_no_trace(directory, capture):
    main, protocol = logging.getLogger("ldap"), logging.getLogger("ldap.protocol")
    main.setLevel(logging.WARNING)
    conn = ldap.open(directory.host, directory.port)
    conn.search_s(PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)")
    msgid = conn.search(PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)")
    conn.result(msgid)
    assert capture.records == []
    # The protocol logger alone: its lines, and no operation records.
    protocol.setLevel(logging.DEBUG)
    conn.search_s(PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)")
    assert capture.ops() == [] and len(capture.protocol()) == 3
    # Turned off again, the session keeps nothing for later: the lines of the messages sent
    # while it was off never show up once it is back on.
    protocol.setLevel(logging.WARNING)
    capture.clear()
    conn.search_s(PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)")
    conn.search_s(PEOPLE, ldap.SCOPE_BASE, "(objectClass=*)")
    protocol.setLevel(logging.DEBUG)
    conn.whoami_s()
    assert [r.getMessage().split()[2] for r in capture.protocol()] == ["extendedReq",
                                                                       "extendedResp"]
    conn.unbind_s()


# ---- INFO: connects and TLS handshakes ---------------------------------------------------------

def test_connects_and_tls_handshakes_at_info(tls_slapd, capture):
    logging.getLogger("ldap").setLevel(logging.INFO)
    target = f"{tls_slapd.host}:{tls_slapd.port}"
    conn = ldap.open(target, cafile=tls_slapd.ca_file)
    conn.start_tls_s()
    tls = conn.tls_info()
    conn.unbind_s()
    ldaps = ldap.open(tls_slapd.ldaps_uri, cafile=tls_slapd.ca_file)
    ldaps.unbind_s()
    with pytest.raises(ldap.SERVER_DOWN):   # a certificate that does not verify
        ldap.open(tls_slapd.ldaps_uri)

    records = capture.info()
    assert capture.ops() == []               # DEBUG is off
    connect, starttls, connect_s, handshake, failed = records
    assert (connect.target, connect.endpoint) == (target, f"ldap://{target}")
    assert isinstance(connect.ms, float) and connect.ms >= 0
    assert (starttls.version, starttls.cipher, starttls.peer, starttls.verified) == (
        tls["version"], tls["cipher"], tls["peer"], True)
    assert "StartTLS" in starttls.getMessage() and tls["cipher"] in starttls.getMessage()
    assert (connect_s.target, connect_s.endpoint) == (tls_slapd.ldaps_uri, tls_slapd.ldaps_uri)
    assert handshake.version == tls["version"] and "ldaps" in handshake.getMessage()
    assert (failed.target, failed.endpoint) == (tls_slapd.ldaps_uri, None)
    assert "failed" in failed.getMessage()


def test_aio_connect_and_start_tls_at_info(tls_slapd, capture):
    logging.getLogger("ldap").setLevel(logging.INFO)

    async def main():
        async with await ldap.aio.open(tls_slapd.uri, cafile=tls_slapd.ca_file) as conn:
            await conn.start_tls()
            return conn.tls_info()

    tls = run_guarded(asyncio.new_event_loop, main, ())
    connect, handshake = capture.info()
    assert (connect.target, connect.endpoint) == (tls_slapd.uri, tls_slapd.uri)
    assert (handshake.version, handshake.cipher) == (tls["version"], tls["cipher"])


# ---- no secret in any record --------------------------------------------------------------------

@pytest.fixture(scope="module")
def sasl_server():
    s = sasl_slapd(tls=True)
    try:
        s.start()
    except SlapdError as e:
        pytest.fail(f"the SASL test server did not start: {e}", pytrace=False)
    yield s
    s.stop()


def forms(secret):
    """Every way a secret could show in a record: as text, as bytes, in base64."""
    if isinstance(secret, str):
        secret = secret.encode()
    out = {secret.decode("utf-8", "replace"), repr(secret), base64.b64encode(secret).decode()}
    return {f for f in out if len(f) >= 4}


def assert_nothing_shows(capture, secrets):
    formatter = logging.Formatter("%(name)s %(levelname)s %(message)s")
    texts = []
    for r in capture.records:
        texts.append(formatter.format(r))
        texts.append(repr(sorted(vars(r).items(), key=lambda kv: kv[0])))
    assert len(capture.protocol()) > 0 and len(capture.ops()) > 0
    text = "\n".join(texts)
    for secret in secrets:
        for form in forms(secret):
            assert form not in text, f"{form!r} reached a record"


def test_no_password_in_any_record_of_simple_binds_and_password_attributes(directory, capture):
    secret, other = "Simple-Secret-1", b"Stored-Secret-2"
    conn = ldap.open(directory.host, directory.port)
    conn.simple_bind_s(directory.root_dn, directory.root_pw)
    conn.result(conn.simple_bind(directory.root_dn, directory.root_pw))
    with pytest.raises(ldap.INVALID_CREDENTIALS):
        conn.simple_bind_s(directory.root_dn, secret)
    conn.simple_bind_s(directory.root_dn, directory.root_pw)
    new = f"cn=Pw Test,{PEOPLE}"
    conn.add_s(new, [("objectClass", [b"person"]), ("cn", b"Pw Test"), ("sn", b"T"),
                     ("userPassword", other)])
    conn.modify_s(new, [(ldap.MOD_REPLACE, "userPassword", [secret])])
    conn.compare_s(new, "userPassword", secret)
    conn.search_s(new, ldap.SCOPE_BASE, f"(userPassword={secret})")
    conn.search_s(new, ldap.SCOPE_BASE, "(objectClass=*)")  # the entry comes back with its password
    conn.delete_s(new)
    conn.unbind_s()
    assert_nothing_shows(capture, [secret, other, directory.root_pw])


@pytest.mark.parametrize("mechanism", ["DIGEST-MD5", "PLAIN"])
def test_no_sasl_credential_in_any_record(sasl_server, capture, mechanism):
    password = PASSWORDS["bjensen"]
    conn = ldap.open(sasl_server.uri, cafile=sasl_server.ca_file)
    if mechanism == "PLAIN":
        conn.start_tls_s()                    # slapd takes PLAIN only under TLS
    conn.sasl_bind_s(mechanism, user="bjensen", password=password)
    assert "bjensen" in conn.whoami_s()
    conn.unbind_s()

    async def main():
        async with await ldap.aio.open(sasl_server.uri, cafile=sasl_server.ca_file) as aconn:
            if mechanism == "PLAIN":
                await aconn.start_tls()
            await aconn.sasl_bind(mechanism, user="bjensen", password=password)
            return await aconn.whoami()

    assert "bjensen" in run_guarded(asyncio.new_event_loop, main, ())
    ends = [r for r in capture.ops("end") if r.kind == "sasl_bind"]
    assert [(r.mechanism, r.dn, r.result) for r in ends] == [(mechanism, "bjensen", 0)] * 2
    assert isinstance(ends[0].msgid, int) and ends[1].msgid is None   # the job's has none
    assert isinstance(ends[1].ms, float)
    plain_blob = b"\0bjensen\0" + password.encode()
    assert_nothing_shows(capture, [password, plain_blob])
    assert any("bindRequest" in r.getMessage() and "***" in r.getMessage()
               for r in capture.protocol())


def test_no_password_in_any_record_of_password_modify(sasl_server, capture):
    dn, old = f"uid=scarter,{PEOPLE}", PASSWORDS["scarter"]
    new = "Chosen-Password-3"
    conn = ldap.open(sasl_server.uri)
    conn.simple_bind_s(dn, old)
    assert conn.passwd_s(oldpw=old, newpw=new) is None
    conn.simple_bind_s(dn, new)
    made = conn.passwd_s(oldpw=new)
    assert type(made) is bytes and made
    conn.simple_bind_s(dn, made)

    async def main():
        async with await ldap.aio.open(sasl_server.uri) as aconn:
            await aconn.simple_bind(dn, made)
            return await aconn.passwd(oldpw=made)

    made_aio = run_guarded(asyncio.new_event_loop, main, ())
    conn.simple_bind_s(dn, made_aio)
    conn.passwd_s(user=dn, oldpw=made_aio, newpw=old)   # put back for the other tests
    conn.unbind_s()
    assert [r.kind for r in capture.ops("end")].count("passwd") == 4
    assert_nothing_shows(capture, [old, new, made, made_aio])
    assert any("extendedResp result=0 value=***" in r.getMessage() for r in capture.protocol())
