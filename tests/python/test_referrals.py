"""Referrals followed by the library, with credentials from a Python rebind function.

Three servers: `near` (dc=example,dc=com) holds referral entries pointing at `far`
(dc=example,dc=net, readable only when bound; from under ou=People) and at `mid`
(dc=example,dc=org), which refers on to `far` (its public ou=Units) or back to `near`. The
rebind functions give far's credentials, so their searches stay under ou=People, away from the
referrals to mid.
"""

import gc
import os

import pytest

import ldap
from tests.support.slapd import BASE_LDIF, Slapd, base_ldif

NEAR = "dc=example,dc=com"
MID = "dc=example,dc=org"
FAR = "dc=example,dc=net"
PEOPLE = f"ou=People,{NEAR}"  # holds a referral to the people of FAR


def referral_entry(dn, url):
    rdn_value = dn.split(",")[0].split("=")[1]
    return (f"dn: {dn}\nobjectClass: referral\nobjectClass: extensibleObject\n"
            f"ou: {rdn_value}\nref: {url}\n")


@pytest.fixture(scope="module")
def servers():
    far = Slapd(suffix=FAR, database_config=(f'access to dn.subtree="ou=Units,{FAR}" by * read\n'
                                             "access to * by users read by anonymous auth"))
    mid = Slapd(suffix=MID, ldif=base_ldif(MID))
    near = Slapd(suffix=NEAR)
    far_url = f"ldap://127.0.0.1:{far.port}"
    mid_url = f"ldap://127.0.0.1:{mid.port}"
    near_url = f"ldap://127.0.0.1:{near.port}"
    near.ldif = "\n".join([
        BASE_LDIF,
        referral_entry(f"ou=Remote,{PEOPLE}", f"{far_url}/ou=People,{FAR}"),
        referral_entry(f"ou=Chain,{NEAR}", f"{mid_url}/ou=Hop,{MID}"),
        referral_entry(f"ou=Loop,{NEAR}", f"{mid_url}/ou=Back,{MID}"),
    ])
    mid.ldif = "\n".join([
        base_ldif(MID),
        referral_entry(f"ou=Hop,{MID}", f"{far_url}/ou=Units,{FAR}"),
        referral_entry(f"ou=Back,{MID}", f"{near_url}/ou=Loop,{NEAR}"),
    ])
    started = []
    try:
        for server in (far, mid, near):
            server.start()
            started.append(server)
        yield near, mid, far
    finally:
        for server in started:
            server.stop()


@pytest.fixture
def conn(servers):
    near, _, _ = servers
    c = ldap.open(near.host, near.port)
    c.simple_bind_s(near.root_dn, near.root_pw)
    yield c
    if c.valid:
        c.set_rebind_proc(None)
        c.unbind_s()


def far_credentials(servers):
    _, _, far = servers
    return lambda c: (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE)


def dns(entries):
    return sorted(dn for dn, _ in entries)


def test_search_gathers_entries_from_the_referred_server(servers, conn):
    seen = []
    _, _, far = servers

    def rebind(c):
        seen.append(c)
        return (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE)

    conn.set_rebind_proc(rebind)
    found = conn.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["uid"])
    assert dns(found) == [f"uid=bjensen,ou=People,{NEAR}", f"uid=bjensen,ou=People,{FAR}"]
    assert seen and all(c is conn for c in seen)
    assert all(attrs == {"uid": [b"bjensen"]} for _, attrs in found)


def test_the_referred_server_shows_nothing_without_the_credentials(servers):
    near, _, _ = servers
    c = ldap.open(near.host, near.port)  # anonymous on both servers, no rebind function
    found = c.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["uid"])
    assert dns(found) == [f"uid=bjensen,ou=People,{NEAR}"]
    c.unbind_s()


def test_operations_on_a_referral_entry_reach_the_other_server(servers, conn):
    _, _, far = servers
    conn.set_rebind_proc(far_credentials(servers))
    base = conn.search_s(f"ou=Remote,{PEOPLE}", ldap.SCOPE_BASE, "(objectClass=*)", ["ou"])
    assert base == [(f"ou=People,{FAR}", {"ou": [b"People"]})]

    target = f"uid=bjensen,ou=Remote,{PEOPLE}"
    assert conn.compare_s(target, "uid", "bjensen") == 1
    assert conn.compare_s(target, "uid", "nobody") == 0
    conn.modify_s(target, [(ldap.MOD_REPLACE, "description", "changed through a referral")])
    assert "description: changed through a referral" in far.ldapsearch(
        "-b", f"uid=bjensen,ou=People,{FAR}", "description")

    msgid = conn.compare(target, "uid", "bjensen")
    assert conn.result(msgid) == ("RES_COMPARE", [])


def test_asynchronous_search_is_merged_too(servers, conn):
    conn.set_rebind_proc(far_credentials(servers))
    msgid = conn.search(PEOPLE, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["uid"])
    kind, entries = conn.result(msgid)
    assert kind == "RES_SEARCH_RESULT"
    assert len(entries) == 2


def test_referrals_come_back_untouched_when_not_followed(servers, conn):
    conn.options = 0
    with pytest.raises(ldap.error) as raised:
        conn.search_s(f"ou=Remote,{PEOPLE}", ldap.SCOPE_BASE, "(objectClass=*)")
    assert raised.value.args[0]["desc"] == "Referral"
    found = conn.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["uid"])
    assert dns(found) == [f"uid=bjensen,ou=People,{NEAR}"]


def test_version_2_sessions_follow_referrals(servers):
    near, _, _ = servers
    c = ldap.open(near.host, near.port)
    c.version = 2
    c.simple_bind_s(near.root_dn, near.root_pw)
    c.set_rebind_proc(far_credentials(servers))
    found = c.search_s(f"ou=Remote,{PEOPLE}", ldap.SCOPE_BASE, "(objectClass=*)", ["ou"])
    assert dns(found) == [f"ou=People,{FAR}"]
    c.set_rebind_proc(None)
    c.unbind_s()


@pytest.mark.parametrize("hops, follows", [(0, False), (1, False), (2, True)])
def test_hop_limit_on_a_chain_of_two_referrals(servers, conn, hops, follows):
    conn.refhoplimit = hops  # no rebind function: anonymous binds, and ou=Units is public
    if follows:
        found = conn.search_s(f"ou=Chain,{NEAR}", ldap.SCOPE_BASE, "(objectClass=*)", ["ou"])
        assert dns(found) == [f"ou=Units,{FAR}"]
    else:
        with pytest.raises(ldap.error) as raised:
            conn.search_s(f"ou=Chain,{NEAR}", ldap.SCOPE_BASE, "(objectClass=*)")
        assert raised.value.args[0]["desc"] == "Referral"


def test_a_loop_of_referrals_ends(servers, conn):
    with pytest.raises(ldap.LOOP_DETECT):
        conn.search_s(f"ou=Loop,{NEAR}", ldap.SCOPE_BASE, "(objectClass=*)")


def raising(c):
    raise RuntimeError("no credentials today")


@pytest.mark.parametrize("rebind", [
    raising,
    lambda c: ["cn=x", "pw", ldap.AUTH_SIMPLE],       # a list, not a tuple
    lambda c: ("cn=x", None, ldap.AUTH_SIMPLE),       # None as cred
    lambda c: ("cn=x", "pw", "simple"),               # a string as method
])
def test_a_failing_rebind_function_fails_the_operation(servers, conn, capfd, rebind):
    conn.set_rebind_proc(rebind)
    with pytest.raises(ldap.OPERATIONS_ERROR):
        conn.search_s(f"ou=Remote,{PEOPLE}", ldap.SCOPE_BASE, "(objectClass=*)")
    assert "Error" in capfd.readouterr().err  # the function's failure, printed
    assert conn.search_s(NEAR, ldap.SCOPE_BASE, "(objectClass=*)", ["dc"])  # still usable


def test_registration_rules(servers, conn):
    near, _, far = servers
    conn.set_rebind_proc(lambda c: (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE))
    gc.collect()  # the lambda has no other reference
    assert len(conn.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["uid"])) == 2

    for refused in (conn.unbind, len, object()):
        with pytest.raises(TypeError, match="expected function or None"):
            conn.set_rebind_proc(refused)

    # A registration made through another connection replaces this one's; None through any
    # connection clears it.
    other = ldap.open(near.host, near.port)
    calls = []
    other.set_rebind_proc(lambda c: calls.append(c) or (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE))
    other.search_s(PEOPLE, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["uid"])
    assert calls and calls[0] is other
    conn.set_rebind_proc(None)
    other.unbind_s()


def test_released_registered_connection_does_not_crash(servers):
    near, _, far = servers
    registered = ldap.open(near.host, near.port)
    registered.set_rebind_proc(lambda c: (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE))
    survivor = ldap.open(near.host, near.port)
    survivor.set_rebind_proc(lambda c: (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE))
    registered.set_rebind_proc(lambda c: (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE))
    del registered
    gc.collect()
    # The survivor's session still calls back, but no registration serves it any more.
    with pytest.raises(ldap.OPERATIONS_ERROR):
        survivor.search_s(f"ou=Remote,{PEOPLE}", ldap.SCOPE_BASE, "(objectClass=*)")
    survivor.unbind_s()


# ---------------------------------------------------------------------------------------------
# The open's timeout bounds the set-up of every connection opened for a referral or a URL search

def silent_server(fake_server):
    """A server that accepts connections and never answers anything (the bind included)."""
    return fake_server(lambda conn, msgid, op, raw: None)


@pytest.mark.parametrize("how", ["referral", "url_search"])
def test_a_server_that_never_answers_the_bind_gives_timeout(fake_server, how):
    from test_core import guarded
    from tests.support import ber

    far = silent_server(fake_server)

    def near_handler(conn, msgid, op, raw):
        if op == ber.SEARCH_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(
                ber.SEARCH_DONE, 10, referrals=[f"{far.uri}/o=far"])))

    near = fake_server(near_handler)
    c = ldap.open(near.uri, timeout=0.5)
    call = {
        "referral": lambda: c.search_s("o=near", ldap.SCOPE_BASE, "(objectClass=*)"),
        "url_search": lambda: c.url_search_s(f"{far.uri}/o=far??base"),
    }[how]
    try:
        with pytest.raises(ldap.TIMEOUT):
            guarded(call, how).get()
        assert ber.BIND_REQUEST in far.ops()
    finally:
        c.unbind()


# ---- References that cannot be followed ----------------------------------------------------------
# `outer` (dc=example,dc=com) holds, beside its own people, continuation references to a port
# where nothing listens, to a server whose certificate names another host, and to a base that the
# server it names does not hold. None of them may cost the search its entries.

import logging
import socket

from tests.support import certs

OUTER_PEOPLE = f"ou=People,{NEAR}"


def _dead_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]  # closed again: nothing listens there


@pytest.fixture(scope="module")
def outer():
    wrong_name = Slapd(suffix=FAR, tls=True, certificate="wrong_host")
    answers = Slapd(suffix=MID, ldif=base_ldif(MID))
    outer = Slapd(suffix=NEAR)
    urls = {
        "dead": f"ldap://127.0.0.1:{_dead_port()}/ou=People,{FAR}",
        "tls": None,
        "error": None,
    }
    started = []
    try:
        for server in (wrong_name, answers):
            server.start()
            started.append(server)
        urls["tls"] = f"ldaps://127.0.0.1:{wrong_name.ldaps_port}/ou=People,{FAR}"
        urls["error"] = f"ldap://127.0.0.1:{answers.port}/ou=Nowhere,{MID}"
        outer.ldif = "\n".join([BASE_LDIF] + [
            referral_entry(f"ou={name},{NEAR}", url) for name, url in urls.items()])
        outer.start()
        started.append(outer)
        yield outer, urls
    finally:
        for server in started:
            server.stop()


def outer_conn(outer, **kwargs):
    server, _ = outer
    c = ldap.open(server.host, server.port, cafile=certs.shared().ca_file, **kwargs)
    c.simple_bind_s(server.root_dn, server.root_pw)
    return c


def one_at_a_time(c, msgid):
    """Every message of one answer, as result(msgid, 0) hands them over."""
    messages = []
    while True:
        kind, data = c.result(msgid, 0, 10)
        assert kind is not None, "no answer in time"
        messages.append((kind, data))
        if kind == "RES_SEARCH_RESULT":
            return messages


def test_unfollowed_references_leave_the_search_standing_and_say_why(outer, caplog):
    server, urls = outer
    c = outer_conn(outer)
    with caplog.at_level(logging.WARNING, logger="ldap"):
        found = c.search_s(NEAR, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["objectClass"])
    assert f"uid=bjensen,{OUTER_PEOPLE}" in dns(found)
    assert all(isinstance(dn, str) and isinstance(attrs, dict) for dn, attrs in found)
    assert c.errno == 0
    warnings = {r.getMessage() for r in caplog.records
                if r.name == "ldap" and r.levelno == logging.WARNING}
    reasons = {name: [w for w in warnings if url in w] for name, url in urls.items()}
    assert all(len(found) == 1 for found in reasons.values()), warnings
    assert "Can't contact LDAP server" in reasons["dead"][0] or "refused" in reasons["dead"][0]
    assert "mismatch" in reasons["tls"][0]                  # OpenSSL's reason
    assert "No such object" in reasons["error"][0]          # the referred server's answer
    c.unbind_s()


def test_result_one_at_a_time_hands_over_the_references_not_followed(outer):
    _, urls = outer
    c = outer_conn(outer)
    messages = one_at_a_time(c, c.search(NEAR, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["ou"]))
    references = [data for kind, data in messages if kind == "RES_SEARCH_REFERENCE"]
    # slapd states the scope a reference implies ("??sub").
    assert all(len(r) == 1 and isinstance(r[0], str) for r in references)
    assert sorted(r[0].split("??")[0] for r in references) == sorted(urls.values())
    assert any(kind == "RES_SEARCH_ENTRY" for kind, _ in messages)
    c.unbind_s()


@pytest.mark.parametrize("kwargs, followed", [({}, True), ({"referrals": True}, True),
                                              ({"referrals": False}, False)])
def test_open_sets_whether_referrals_are_followed(outer, caplog, kwargs, followed):
    _, urls = outer
    c = outer_conn(outer, **kwargs)
    assert bool(c.options & ldap.OPT_REFERRALS) == followed
    with caplog.at_level(logging.WARNING, logger="ldap"):
        messages = one_at_a_time(c, c.search(NEAR, ldap.SCOPE_SUBTREE, "(ou=*)", ["ou"]))
    references = [data for kind, data in messages if kind == "RES_SEARCH_REFERENCE"]
    # slapd states the scope a reference implies ("??sub").
    assert all(len(r) == 1 and isinstance(r[0], str) for r in references)
    assert sorted(r[0].split("??")[0] for r in references) == sorted(urls.values())
    # Turned off, references are the answer as the server gave it: nothing to warn about.
    assert bool([r for r in caplog.records if r.name == "ldap"]) == followed
    c.unbind_s()


def test_open_refuses_referrals_given_positionally(outer):
    server, _ = outer
    with pytest.raises(TypeError):
        ldap.open(server.host, server.port, None, None, None, None, True, None, False)


@pytest.mark.parametrize("name, code, reason", [
    ("dead", ldap.SERVER_DOWN, "127.0.0.1"),
    ("tls", ldap.SERVER_DOWN, "mismatch"),
])
def test_a_referral_answering_the_operation_still_raises_with_the_reason(outer, name, code,
                                                                         reason):
    _, urls = outer
    c = outer_conn(outer)
    with pytest.raises(code) as raised:
        c.search_s(f"ou={name},{NEAR}", ldap.SCOPE_BASE, "(objectClass=*)")
    info = raised.value.args[0]["info"]
    assert "referral not followed" in info and reason in info and urls[name] in info
    c.unbind_s()


def test_result_leaves_the_final_results_code_and_texts(outer):
    c = outer_conn(outer)
    msgid = c.search(f"ou=Missing,{NEAR}", ldap.SCOPE_BASE, "(objectClass=*)")
    assert c.result(msgid) == ("RES_SEARCH_RESULT", [])
    assert c.errno == 32 and c.matched == NEAR
    msgid = c.search(NEAR, ldap.SCOPE_BASE, "(objectClass=*)")
    kind, entries = c.result(msgid)
    assert kind == "RES_SEARCH_RESULT" and len(entries) == 1 and c.errno == 0
    c.unbind_s()


def test_references_past_the_hop_limit_are_reported(outer, caplog):
    _, urls = outer
    c = outer_conn(outer)
    c.refhoplimit = 0
    with caplog.at_level(logging.WARNING, logger="ldap"):
        found = c.search_s(NEAR, ldap.SCOPE_SUBTREE, "(ou=*)", ["ou"])
    assert f"ou=People,{NEAR}" in dns(found)
    warned = [r.getMessage() for r in caplog.records if r.name == "ldap"]
    assert len(warned) == len(urls) and all("hop limit" in w for w in warned)
    c.unbind_s()


# ---- large requests -----------------------------------------------------------------------------

def test_a_large_add_is_sent_again_whole_to_the_referred_server(servers, conn):
    # The request kept for the referral shares its bytes with what went to the first server.
    _, _, far = servers
    conn.set_rebind_proc(far_credentials(servers))
    photo = os.urandom(3 << 20)
    target = f"cn=Large,ou=Remote,{PEOPLE}"
    conn.add_s(target, [("objectClass", [b"inetOrgPerson"]), ("cn", b"Large"), ("sn", b"L"),
                        ("jpegPhoto", [photo])])
    try:
        [(dn, entry)] = conn.search_s(target, ldap.SCOPE_BASE, "(objectClass=*)", ["jpegPhoto"])
        assert dn == f"cn=Large,ou=People,{FAR}"
        assert entry["jpegPhoto"] == [photo]
    finally:
        conn.delete_s(target)
