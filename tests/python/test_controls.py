"""Controls through the module: controls= reaches the wire on every kind of operation, blocking
(start and _s forms), search_iter and ldap.aio, as the scripted server records them; response
controls come back decoded by OID in response=True's ldap.Result, result_ext and a raised
error's "controls"; what the client cannot send is refused before anything goes out."""

import asyncio

import pytest

import ldap
import ldap.aio
from ldap import controls as ctl
from tests.support import ber

BASE = "dc=example,dc=com"
PWD_MODIFY = "1.3.6.1.4.1.4203.1.11.1"

SENT = [ctl.Control("1.2.3.4", b"\x00v", critical=True), ctl.ManageDsaIT()]
ON_WIRE = [("1.2.3.4", True, b"\x00v"), (ctl.MANAGE_DSA_IT, False, None)]

# A response control with an OID the module has no class for, sent with every answer.
UNKNOWN = ber.control("1.2.3.99", b"opaque", critical=True)

# The answer to each request: its own response type, success (compare: true).
RESPONSE = {
    ber.BIND_REQUEST: lambda: ber.ldap_result(ber.BIND_RESPONSE, 0),
    ber.SEARCH_REQUEST: lambda: ber.ldap_result(ber.SEARCH_DONE, 0),
    ber.ADD_REQUEST: lambda: ber.ldap_result(ber.ADD_RESPONSE, 0),
    ber.MODIFY_REQUEST: lambda: ber.ldap_result(ber.MODIFY_RESPONSE, 0),
    ber.DELETE_REQUEST: lambda: ber.ldap_result(ber.DELETE_RESPONSE, 0),
    ber.MODRDN_REQUEST: lambda: ber.ldap_result(ber.MODRDN_RESPONSE, 0),
    ber.COMPARE_REQUEST: lambda: ber.ldap_result(ber.COMPARE_RESPONSE, 6),
    ber.EXTENDED_REQUEST: lambda: ber.ldap_result(ber.EXTENDED_RESPONSE, 0),
}


def answering(controls=(UNKNOWN,), entries=1):
    """A handler answering every request with success and `controls`; a search first gets
    `entries` entries."""
    def handler(conn, msgid, op_tag, raw):
        if op_tag == ber.SEARCH_REQUEST:
            for i in range(entries):
                conn.send(ber.ldap_message(msgid, ber.search_entry(f"cn={i},{BASE}",
                                                                   {"cn": [str(i)]})))
        conn.send(ber.ldap_message(msgid, RESPONSE[op_tag](), list(controls) or None))
    return handler


def sent_controls(server, op_tag):
    """The controls of the last request of that kind the server received."""
    raws = [raw for _, op, raw in server.requests if op == op_tag]
    assert raws, f"no request 0x{op_tag:02x}"
    return ber.request_controls(raws[-1])


def open_blocking(server):
    return ldap.open(server.host, server.port, timeout=10)


def run_aio(server, call):
    async def run():
        async with ldap.aio.open(server.host, server.port, timeout=10) as conn:
            return await asyncio.wait_for(call(conn), 10)
    return asyncio.run(run())


MODLIST_ADD = [("cn", b"x"), ("objectClass", b"person")]
MODLIST = [(ldap.MOD_REPLACE, "cn", b"y")]

# name: (request tag, start form or None, _s form, aio coroutine); each takes the controls
# as `c` and the keywords as `**k`.
OPERATIONS = {
    "bind": (ber.BIND_REQUEST,
             lambda x, c: x.bind("cn=a", "pw", ldap.AUTH_SIMPLE, controls=c),
             lambda x, c, **k: x.bind_s("cn=a", "pw", ldap.AUTH_SIMPLE, controls=c, **k),
             lambda x, c, **k: x.bind("cn=a", "pw", ldap.AUTH_SIMPLE, controls=c, **k)),
    "simple_bind": (ber.BIND_REQUEST,
                    lambda x, c: x.simple_bind("cn=a", "pw", controls=c),
                    lambda x, c, **k: x.simple_bind_s("cn=a", "pw", controls=c, **k),
                    lambda x, c, **k: x.simple_bind("cn=a", "pw", controls=c, **k)),
    "sasl_bind": (ber.BIND_REQUEST, None,
                  lambda x, c, **k: x.sasl_bind_s("PLAIN", "u", "pw", controls=c, **k),
                  lambda x, c, **k: x.sasl_bind("PLAIN", "u", "pw", controls=c, **k)),
    "search": (ber.SEARCH_REQUEST,
               lambda x, c: x.search(BASE, ldap.SCOPE_SUBTREE, "(cn=*)", controls=c),
               lambda x, c, **k: x.search_s(BASE, ldap.SCOPE_SUBTREE, "(cn=*)", controls=c, **k),
               lambda x, c, **k: x.search(BASE, ldap.SCOPE_SUBTREE, "(cn=*)", controls=c, **k)),
    "search_st": (ber.SEARCH_REQUEST, None,
                  lambda x, c, **k: x.search_st(BASE, ldap.SCOPE_BASE, "(cn=*)", None, 0, 10,
                                                controls=c, **k),
                  None),
    "add": (ber.ADD_REQUEST,
            lambda x, c: x.add("cn=x," + BASE, MODLIST_ADD, controls=c),
            lambda x, c, **k: x.add_s("cn=x," + BASE, MODLIST_ADD, controls=c, **k),
            lambda x, c, **k: x.add("cn=x," + BASE, MODLIST_ADD, controls=c, **k)),
    "modify": (ber.MODIFY_REQUEST,
               lambda x, c: x.modify("cn=x," + BASE, MODLIST, controls=c),
               lambda x, c, **k: x.modify_s("cn=x," + BASE, MODLIST, controls=c, **k),
               lambda x, c, **k: x.modify("cn=x," + BASE, MODLIST, controls=c, **k)),
    "delete": (ber.DELETE_REQUEST,
               lambda x, c: x.delete("cn=x," + BASE, controls=c),
               lambda x, c, **k: x.delete_s("cn=x," + BASE, controls=c, **k),
               lambda x, c, **k: x.delete("cn=x," + BASE, controls=c, **k)),
    "modrdn": (ber.MODRDN_REQUEST,
               lambda x, c: x.modrdn("cn=x," + BASE, "cn=y", controls=c),
               lambda x, c, **k: x.modrdn_s("cn=x," + BASE, "cn=y", 0, controls=c, **k),
               lambda x, c, **k: x.modrdn("cn=x," + BASE, "cn=y", controls=c, **k)),
    "compare": (ber.COMPARE_REQUEST,
                lambda x, c: x.compare("cn=x," + BASE, "cn", "x", controls=c),
                lambda x, c, **k: x.compare_s("cn=x," + BASE, "cn", "x", controls=c, **k),
                lambda x, c, **k: x.compare("cn=x," + BASE, "cn", "x", controls=c, **k)),
    "whoami": (ber.EXTENDED_REQUEST, None,
               lambda x, c, **k: x.whoami_s(controls=c, **k),
               lambda x, c, **k: x.whoami(controls=c, **k)),
    "passwd": (ber.EXTENDED_REQUEST, None,
               lambda x, c, **k: x.passwd_s("u:a", None, "new", controls=c, **k),
               lambda x, c, **k: x.passwd("u:a", None, "new", controls=c, **k)),
    "extop": (ber.EXTENDED_REQUEST, None,
              lambda x, c, **k: x.extop_s("1.2.3.5", b"v", controls=c, **k),
              lambda x, c, **k: x.extop("1.2.3.5", b"v", controls=c, **k)),
}

# What each kind answers (the data of its ldap.Result), and the type of its final message.
ANSWERS = {
    "bind": (None, "RES_BIND"), "simple_bind": (None, "RES_BIND"),
    "sasl_bind": (None, "RES_BIND"),
    "search": ([(f"cn=0,{BASE}", {"cn": [b"0"]})], "RES_SEARCH_RESULT"),
    "search_st": ([(f"cn=0,{BASE}", {"cn": [b"0"]})], "RES_SEARCH_RESULT"),
    "add": (None, "RES_ADD"), "modify": (None, "RES_MODIFY"), "delete": (None, "RES_DELETE"),
    "modrdn": (None, "RES_MODRDN"), "compare": (1, "RES_COMPARE"),
    "whoami": ("", "RES_EXTENDED"), "passwd": (None, "RES_EXTENDED"),
    "extop": ((None, None), "RES_EXTENDED"),
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_controls_reach_the_wire_and_come_back_on_every_blocking_form(fake_server, name):
    tag, start, wait, _ = OPERATIONS[name]
    server = fake_server(answering())
    conn = open_blocking(server)
    try:
        if start is not None:
            msgid = start(conn, SENT)
            conn.result(msgid)
            assert sent_controls(server, tag) == ON_WIRE
        data, type_name = ANSWERS[name]
        assert wait(conn, SENT) == data
        assert sent_controls(server, tag) == ON_WIRE
        result = wait(conn, SENT, response=True)
        assert isinstance(result, ldap.Result)
        assert (result.type, result.data, result.referrals) == (type_name, data, [])
        assert result.msgid > 0
        assert result.controls == [ctl.Control("1.2.3.99", b"opaque", True)]
        assert type(result.controls[0]) is ctl.Control
        # response=True alone, no controls sent: the plain request, the answer's controls.
        assert wait(conn, (), response=True).controls == result.controls
        assert sent_controls(server, tag) == []
    finally:
        conn.unbind_s()


@pytest.mark.parametrize("name", [n for n, op in OPERATIONS.items() if op[3] is not None])
def test_controls_reach_the_wire_and_come_back_from_every_coroutine(fake_server, name):
    tag, _, _, coroutine = OPERATIONS[name]
    server = fake_server(answering())
    data, type_name = ANSWERS[name]
    if name == "compare":
        data = True

    async def calls(conn):
        plain = await coroutine(conn, SENT)
        return plain, await coroutine(conn, SENT, response=True)

    plain, result = run_aio(server, calls)
    assert plain == data
    assert sent_controls(server, tag) == ON_WIRE
    assert (result.type, result.data) == (type_name, data)
    assert result.controls == [ctl.Control("1.2.3.99", b"opaque", True)]


def test_search_iter_sends_its_controls_on_both_surfaces(fake_server):
    server = fake_server(answering(entries=3))
    conn = open_blocking(server)
    try:
        it = conn.search_iter(BASE, ldap.SCOPE_SUBTREE, controls=SENT)
        assert it.controls is None
        assert [dn for dn, _ in it] == [f"cn={i},{BASE}" for i in range(3)]
        assert it.controls == [ctl.Control("1.2.3.99", b"opaque", True)]  # it has ended
        assert sent_controls(server, ber.SEARCH_REQUEST) == ON_WIRE
    finally:
        conn.unbind_s()

    async def iterate(conn):
        it = conn.search_iter(BASE, ldap.SCOPE_SUBTREE, controls=[ctl.ManageDsaIT()])
        found = [dn async for dn, _ in it]
        return found, it.controls

    found, controls = run_aio(server, iterate)
    assert len(found) == 3 and controls == [ctl.Control("1.2.3.99", b"opaque", True)]
    assert sent_controls(server, ber.SEARCH_REQUEST) == [(ctl.MANAGE_DSA_IT, False, None)]


def test_a_failure_carries_its_controls(fake_server):
    def refuse(conn, msgid, op_tag, raw):
        conn.send(ber.ldap_message(msgid, ber.ldap_result(RESPONSE[op_tag]()[0], 49,
                                                          text=b"no"), [UNKNOWN]))
    server = fake_server(refuse)
    conn = open_blocking(server)
    try:
        for call in (lambda: conn.simple_bind_s("cn=a", "pw", controls=[ctl.PasswordPolicy()]),
                     lambda: conn.simple_bind_s("cn=a", "pw", response=True),
                     lambda: conn.sasl_bind_s("PLAIN", "u", "pw", controls=SENT),
                     lambda: conn.delete_s("cn=x", controls=SENT),
                     lambda: conn.whoami_s(response=True),
                     lambda: conn.result_ext(conn.delete("cn=x"))):
            with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
                call()
            assert raised.value.controls == [ctl.Control("1.2.3.99", b"opaque", True)]
            assert raised.value.args[0]["info"] == "no"
        # Without controls or response=True the error is as it always was.
        with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
            conn.simple_bind_s("cn=a", "pw")
        assert raised.value.controls is None and "controls" not in raised.value.args[0]
    finally:
        conn.unbind_s()

    async def refused(conn):
        seen = []
        for call in (lambda: conn.delete("cn=x", controls=SENT),
                     lambda: conn.sasl_bind("PLAIN", "u", "pw", response=True)):
            with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
                await call()
            seen.append(raised.value.controls)
        return seen

    assert run_aio(server, refused) == [[ctl.Control("1.2.3.99", b"opaque", True)]] * 2


def test_result_ext_answers_controls_references_and_intermediate_responses(fake_server):
    def handler(conn, msgid, op_tag, raw):
        intermediate = ber.seq(ber.octets("1.2.3.6", tag=0x80), ber.octets(b"mid", tag=0x81),
                               tag=0x79)
        conn.send(ber.ldap_message(msgid, ber.search_entry("cn=a," + BASE, {"cn": ["a"]})))
        conn.send(ber.ldap_message(msgid, intermediate))
        conn.send(ber.ldap_message(msgid, ber.search_reference(["ldap://elsewhere/" + BASE])))
        conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0), [UNKNOWN]))
    server = fake_server(handler)
    # Referrals off: the reference is reported, not followed.
    conn = ldap.open(server.host, server.port, timeout=10, referrals=False)
    try:
        msgid = conn.search(BASE, ldap.SCOPE_SUBTREE, "(cn=*)")
        result = conn.result_ext(msgid)
        assert (result.type, result.msgid) == ("RES_SEARCH_RESULT", msgid)
        assert result.data == [("cn=a," + BASE, {"cn": [b"a"]})]
        assert result.controls == [ctl.Control("1.2.3.99", b"opaque", True)]
        assert result.referrals == [ldap.Referral(["ldap://elsewhere/" + BASE], None)]
        # One message at a time: the intermediate response as (name, value).
        msgid = conn.search(BASE, ldap.SCOPE_SUBTREE, "(cn=*)")
        seen = []
        while not seen or seen[-1][0] != "RES_SEARCH_RESULT":
            one = conn.result_ext(msgid, 0, 10)
            assert one.msgid == msgid
            seen.append((one.type, one.data if one.type == "RES_INTERMEDIATE" else None))
        assert seen == [("RES_SEARCH_ENTRY", None), ("RES_INTERMEDIATE", ("1.2.3.6", b"mid")),
                        ("RES_SEARCH_REFERENCE", None), ("RES_SEARCH_RESULT", None)]
    finally:
        conn.unbind_s()


def test_a_coroutine_reports_the_references_it_did_not_follow(fake_server):
    def handler(conn, msgid, op_tag, raw):
        for i in range(3):
            conn.send(ber.ldap_message(msgid, ber.search_entry(f"cn={i}," + BASE, {"cn": ["a"]})))
            conn.send(ber.ldap_message(msgid, ber.search_reference([f"ldap://h{i}/" + BASE])))
        conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0), [UNKNOWN]))
    server = fake_server(handler)

    async def run():
        async with ldap.aio.open(server.host, server.port, timeout=10, referrals=False) as conn:
            return await asyncio.wait_for(
                conn.search(BASE, ldap.SCOPE_SUBTREE, response=True, entry=ldap.Entry), 10)

    result = asyncio.run(run())
    assert [e.dn for e in result.data] == [f"cn={i}," + BASE for i in range(3)]
    assert result.referrals == [ldap.Referral([f"ldap://h{i}/" + BASE], None) for i in range(3)]
    assert result.controls == [ctl.Control("1.2.3.99", b"opaque", True)]


def codecs_built():
    try:
        ctl._ldap._decode_control(ctl.SORT_RESPONSE, b"\x30\x03\x0a\x01\x00")
    except ldap.DECODING_ERROR:
        return False
    return True


def test_a_response_control_that_does_not_decode_fails_that_request_alone(fake_server):
    # A paged results value that is no BER at all, then an answer without controls.
    replies = [
        lambda m: ber.ldap_message(m, ber.ldap_result(ber.SEARCH_DONE, 0),
                                   [ber.control(ctl.PAGED_RESULTS, b"\x30\x05\x02")]),
        lambda m: ber.ldap_message(m, ber.ldap_result(ber.DELETE_RESPONSE, 0)),
    ]
    server = fake_server(replies)
    conn = open_blocking(server)
    try:
        with pytest.raises(ldap.DECODING_ERROR):
            conn.search_s(BASE, ldap.SCOPE_BASE, "(cn=*)", response=True)
        assert conn.delete_s("cn=x", response=True).type == "RES_DELETE"
    finally:
        conn.unbind_s()


@pytest.mark.skipif(not codecs_built(), reason="the library's control codecs are not built yet")
def test_response_controls_come_back_decoded_into_their_class(fake_server):
    warning = ber.seq(ber.seq(ber.integer(300, tag=0x80), tag=0xA0), tag=0x30)
    sorted_ = ber.seq(ber.enumerated(53), ber.octets("cn", tag=0x80))
    read = ber.search_entry("cn=x," + BASE, {"cn": ["x"]})
    server = fake_server(answering(controls=[
        ber.control(ctl.PASSWORD_POLICY, warning), ber.control(ctl.SORT_RESPONSE, sorted_),
        ber.control(ctl.POST_READ, read), ber.control(ctl.PAGED_RESULTS,
                                                      ber.seq(ber.integer(7), ber.octets(b"c")))]))
    conn = open_blocking(server)
    try:
        policy, sort, entry, paged = conn.delete_s("cn=x", response=True).controls
    finally:
        conn.unbind_s()
    assert isinstance(policy, ctl.PasswordPolicyResponse)
    assert (policy.expires_in, policy.grace_remaining, policy.error) == (300, None, None)
    assert isinstance(sort, ctl.SortResult) and (sort.result, sort.attribute) == (53, "cn")
    assert isinstance(entry, ctl.ReadEntry)
    assert (entry.dn, entry.attrs) == ("cn=x," + BASE, {"cn": [b"x"]})
    assert isinstance(paged, ctl.PagedResults) and (paged.size, paged.cookie) == (7, b"c")


# ---- what the client refuses before anything is sent ----------------------------------------

@pytest.mark.parametrize("controls, error, text", [
    (["1.2.3.4"], TypeError, r"controls\[0\] is str"),
    ([ctl.ManageDsaIT(), ("1.2.3.4", None, False)], TypeError, r"controls\[1\] is tuple"),
    (ctl.ManageDsaIT(), TypeError, "sequence"),
    (5, TypeError, "sequence"),
])
def test_a_control_that_is_not_a_control(fake_server, controls, error, text):
    server = fake_server(answering())
    conn = open_blocking(server)
    try:
        for call in (lambda: conn.search_s(BASE, ldap.SCOPE_BASE, "(cn=*)", controls=controls),
                     lambda: conn.delete("cn=x", controls=controls),
                     lambda: conn.whoami_s(controls=controls),
                     lambda: conn.search_iter(BASE, ldap.SCOPE_BASE, controls=controls)):
            with pytest.raises(error, match=text):
                call()
        assert server.ops() == []
    finally:
        conn.unbind_s()


def test_keywords_past_the_new_ones_are_refused(fake_server):
    server = fake_server(answering())
    conn = open_blocking(server)
    try:
        with pytest.raises(TypeError, match="'dn' is an invalid keyword argument for delete_s"):
            conn.delete_s("cn=x", dn="cn=x")
        with pytest.raises(TypeError, match="response"):
            conn.delete("cn=x", response=True)  # a start form answers a message id
        with pytest.raises(TypeError):
            conn.add("cn=x", MODLIST_ADD, ctl.ManageDsaIT())  # keyword only
        assert server.ops() == []
    finally:
        conn.unbind_s()


@pytest.mark.parametrize("make", [
    lambda: ctl.Sort([]),
    lambda: ctl.Sort([""]),
    lambda: ctl.Sort(["-"]),
    lambda: ctl.Sort(["cn:"]),
    lambda: ctl.Assertion("(cn=x"),
    lambda: ctl.Assertion("no filter"),
    lambda: ctl.MatchedValues("(|(cn=a)(cn=b))"),
    lambda: ctl.VirtualListView(0, 5),
    lambda: ctl.VirtualListView(0, 5, 1, 10, assertion=b"m"),
    lambda: ctl.VirtualListView(-1, 5, 1, 10),
    lambda: ctl.Control(""),
])
def test_a_value_the_client_cannot_encode_is_a_value_error(make):
    with pytest.raises(ValueError):
        make()


def test_control_values_that_are_no_bytes_are_type_errors():
    for make in (lambda: ctl.Control("1.2.3", "text"), lambda: ctl.Control(1),
                 lambda: ctl.PagedResults(10, "cookie"), lambda: ctl.PreRead("cn")):
        with pytest.raises(TypeError):
            make()


def test_value_less_controls_and_proxied_authorization_on_the_wire(fake_server):
    server = fake_server(answering())
    conn = open_blocking(server)
    flags = [ctl.ManageDsaIT(), ctl.DontUseCopy(), ctl.Relax(), ctl.SubtreeDelete(),
             ctl.PermissiveModify(), ctl.ShowDeleted(), ctl.PasswordPolicy(critical=True),
             ctl.ProxiedAuthz("dn:cn=b," + BASE)]
    try:
        conn.delete_s("cn=x," + BASE, controls=flags)
    finally:
        conn.unbind_s()
    assert sent_controls(server, ber.DELETE_REQUEST) == [
        (ctl.MANAGE_DSA_IT, False, None), (ctl.DONT_USE_COPY, False, None),
        (ctl.RELAX, False, None), (ctl.SUBTREE_DELETE, False, None),
        (ctl.PERMISSIVE_MODIFY, False, None), (ctl.SHOW_DELETED, False, None),
        (ctl.PASSWORD_POLICY, True, None),
        (ctl.PROXIED_AUTHZ, True, b"dn:cn=b," + BASE.encode())]


# ---- the password policy of a real server ----------------------------------------------------

POLICY_DN = "cn=policy," + BASE
USER_DN = "uid=pat," + BASE
POLICY_LDIF = f"""dn: {BASE}
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: {POLICY_DN}
objectClass: device
objectClass: pwdPolicy
cn: policy
pwdAttribute: userPassword
pwdMaxAge: 3600
pwdExpireWarning: 86400
pwdGraceAuthnLimit: 2
pwdLockout: TRUE
pwdMaxFailure: 2
"""


@pytest.fixture
def policy_server():
    if not codecs_built():
        pytest.skip("the library's control codecs are not built yet")
    from ldap import testing
    server = testing.Server(BASE, ldif=POLICY_LDIF, overlays=[
        ("ppolicy", (f"ppolicy_default {POLICY_DN}", "ppolicy_use_lockout"))])
    with server:
        yield server


def test_password_policy_of_a_bind_both_ways(policy_server):
    root = ldap.open(policy_server.url, timeout=10)
    root.simple_bind_s(policy_server.root_dn, policy_server.root_pw)
    root.add_s(USER_DN, [("objectClass", [b"account", b"simpleSecurityObject"]),
                         ("uid", b"pat"), ("userPassword", b"first secret")])
    root.unbind_s()
    conn = ldap.open(policy_server.url, timeout=10)
    try:
        # A successful bind: the warning of the password's expiry.
        result = conn.simple_bind_s(USER_DN, "first secret", controls=[ctl.PasswordPolicy()],
                                    response=True)
        policy = [c for c in result.controls if isinstance(c, ctl.PasswordPolicyResponse)]
        assert len(policy) == 1 and policy[0].error is None
        assert 0 < policy[0].expires_in <= 3600 and policy[0].grace_remaining is None
        # Failed binds until the account is locked: the reason is in the exception. On a busy
        # machine slapd's lock has been seen to show a bind later than after the
        # pwdMaxFailure-th (2) failure; never before it.
        errors = []
        while len(errors) < 10 and (not errors or errors[-1] != ["accountLocked"]):
            with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
                conn.simple_bind_s(USER_DN, "wrong", controls=[ctl.PasswordPolicy()])
            errors.append([c.error for c in raised.value.controls or ()
                           if isinstance(c, ctl.PasswordPolicyResponse)])
        assert errors[-1] == ["accountLocked"] and len(errors) >= 3
        assert all(error == [None] for error in errors[:-1])
    finally:
        conn.unbind_s()
