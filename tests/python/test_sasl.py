"""SASL binds (Cyrus SASL) with their security layers, and the extended operations.

Against slapd set up by tests/support/sasl.py (on ldap, ldaps and ldapi), a throwaway Kerberos
realm (tests/support/kerberos.py) for GSSAPI, and the scripted fake server for what a real server
will not do: an exchange broken off, a malformed challenge, a proof that does not check out, a
corrupted security layer.
"""

import base64
import gc
import hashlib
import os
import re
import secrets

import pytest

import ldap
from tests.support import ber
from tests.support.fake_server import CLOSE
from tests.support.sasl import LARGE_PHOTO, MANY_PEOPLE, PASSWORDS, peercred_dn, sasl_slapd
from tests.support.slapd import SlapdError

SUFFIX = "dc=example,dc=com"
SECRET = f"ou=Secret,{SUFFIX}"
WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"
PASSWD_OID = "1.3.6.1.4.1.4203.1.11.1"
PASSWORD_MECHANISMS = ["SCRAM-SHA-256", "SCRAM-SHA-1", "SCRAM-SHA-512", "DIGEST-MD5", "CRAM-MD5"]
LAYERED = {"DIGEST-MD5", "GSSAPI"}   # the mechanisms that negotiate a security layer here


def person(uid):
    return f"uid={uid},ou=People,{SUFFIX}"


def identity(uid):
    """What whoami_s answers for a person, in lower case (slapd answers with the DN as the bind
    named it, or as it normalised it)."""
    return "dn:" + person(uid).lower()


def whoami(conn):
    answer = conn.whoami_s()
    assert type(answer) is str
    return answer.lower()


def reads_secret(conn):
    """True when the entries that need a security layer can be read on `conn`."""
    try:
        found = conn.search_s(SECRET, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    except ldap.NO_SUCH_OBJECT:
        return False
    assert len(found) == 2
    return True


def whole_tree(conn):
    return dict(conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)"))


@pytest.fixture(scope="module")
def server():
    s = sasl_slapd(tls=True)
    try:
        s.start()
    except SlapdError as e:
        pytest.fail(f"the SASL test server did not start: {e}", pytrace=False)
    yield s
    s.stop()


@pytest.fixture
def link(server):
    """A new clear connection to the SASL server."""
    c = ldap.open(server.uri)
    yield c
    if c.valid:
        c.unbind()


def test_the_methods_are_there():
    missing = [name for name in ("sasl_bind_s", "whoami_s", "passwd_s", "extop_s")
               if not callable(getattr(ldap.Connection, name, None))]
    assert not missing, f"ldap.Connection lacks {', '.join(missing)}"


# ---- binds against slapd ------------------------------------------------------------------------

def test_whoami_anonymous_and_bound(link, server):
    assert whoami(link) == ""
    link.simple_bind_s(person("bjensen"), PASSWORDS["bjensen"])
    assert whoami(link) == identity("bjensen")
    link.simple_bind_s(server.root_dn, server.root_pw)
    assert whoami(link) == "dn:" + server.root_dn.lower()


@pytest.mark.parametrize("mechanism", PASSWORD_MECHANISMS)
def test_password_mechanisms(link, mechanism):
    assert link.sasl_bind_s(mechanism, user="bjensen", password=PASSWORDS["bjensen"]) is None
    assert whoami(link) == identity("bjensen")
    # The access rule on ou=Secret asks for a layer of strength 56 or more.
    assert reads_secret(link) == (mechanism in LAYERED)


def test_arguments_positional_in_any_case_and_password_as_bytes(link):
    link.sasl_bind_s("scram-sha-256", "scarter", PASSWORDS["scarter"].encode())
    assert whoami(link) == identity("scarter")
    link.sasl_bind_s("DIGEST-MD5", "bjensen", PASSWORDS["bjensen"], None, None)
    assert whoami(link) == identity("bjensen")


def test_digest_md5_layer_carries_large_answers(link, server):
    clear = ldap.open(server.uri)
    clear.simple_bind_s(person("bjensen"), PASSWORDS["bjensen"])
    expected = whole_tree(clear)
    clear.unbind()
    assert not any(dn.lower().endswith(SECRET.lower()) for dn in expected)
    link.sasl_bind_s("DIGEST-MD5", user="bjensen", password=PASSWORDS["bjensen"])
    # Each answer spans many of the layer's 64 KiB buffers, one entry alone several of them.
    for _ in range(50):
        got = whole_tree(link)
        secret = {dn: attrs for dn, attrs in got.items() if dn.lower().endswith(SECRET.lower())}
        assert len(secret) == 2
        assert {dn: attrs for dn, attrs in got.items() if dn not in secret} == expected
    assert got[f"cn=Large Photo,ou=People,{SUFFIX}"]["jpegPhoto"] == [LARGE_PHOTO]
    assert len(expected) > MANY_PEOPLE


def test_a_second_bind_goes_through_the_layer_and_a_simple_bind_keeps_it(link):
    link.sasl_bind_s("DIGEST-MD5", user="bjensen", password=PASSWORDS["bjensen"])
    link.sasl_bind_s("DIGEST-MD5", user="scarter", password=PASSWORDS["scarter"])
    assert whoami(link) == identity("scarter")
    assert reads_secret(link)
    link.simple_bind_s(None, None)
    assert whoami(link) == ""
    assert reads_secret(link)   # a layer stays until another one replaces it
    # A bind without a layer of its own still runs through the one in place.
    link.sasl_bind_s("SCRAM-SHA-256", user="bjensen", password=PASSWORDS["bjensen"])
    assert whoami(link) == identity("bjensen")


def test_plain_over_starttls_and_not_in_clear(server):
    c = ldap.open(server.uri, cafile=server.ca_file)
    with pytest.raises(ldap.INAPPROPRIATE_AUTH):      # slapd takes PLAIN only under TLS
        c.sasl_bind_s("PLAIN", user="bjensen", password=PASSWORDS["bjensen"])
    c.start_tls_s()
    c.sasl_bind_s("PLAIN", user="bjensen", password=PASSWORDS["bjensen"])
    assert whoami(c) == identity("bjensen")
    with pytest.raises(ldap.INVALID_CREDENTIALS):
        c.sasl_bind_s("PLAIN", user="bjensen", password="wrong")
    c.unbind()


def test_external_over_ldapi(server):
    c = ldap.open(server.ldapi_uri)
    c.sasl_bind_s("EXTERNAL")
    assert whoami(c) == "dn:" + peercred_dn(os.getuid(), os.getgid()).lower()
    c.unbind()


def test_external_with_a_client_certificate(server):
    pair = server.authority.client
    c = ldap.open(server.ldaps_uri, cafile=server.ca_file, certfile=pair.cert, keyfile=pair.key)
    c.sasl_bind_s("EXTERNAL")
    assert whoami(c) == "dn:" + server.authority.client_subject.lower()
    c.unbind()


def test_external_without_an_external_identity_is_unknown_here(link):
    with pytest.raises(ldap.AUTH_UNKNOWN):
        link.sasl_bind_s("EXTERNAL")
    assert whoami(link) == ""


@pytest.mark.parametrize("mechanism", ["SCRAM-SHA-256", "DIGEST-MD5", "CRAM-MD5"])
def test_wrong_password_raises_invalid_credentials_and_the_connection_goes_on(link, mechanism):
    with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
        link.sasl_bind_s(mechanism, user="bjensen", password="wrong")
    assert raised.value.args[0]["desc"]
    assert whoami(link) == ""
    link.sasl_bind_s(mechanism, user="bjensen", password=PASSWORDS["bjensen"])
    assert whoami(link) == identity("bjensen")


def test_unknown_mechanism_raises_auth_unknown_with_cyrus_text(link):
    with pytest.raises(ldap.AUTH_UNKNOWN) as raised:
        link.sasl_bind_s("NO-SUCH-MECH", user="bjensen", password=PASSWORDS["bjensen"])
    assert "SASL" in raised.value.args[0]["info"]
    assert whoami(link) == ""


def test_a_mechanism_the_server_does_not_offer(link):
    with pytest.raises(ldap.STRONG_AUTH_NOT_SUPPORTED):   # slapd refuses ANONYMOUS
        link.sasl_bind_s("ANONYMOUS")
    assert whoami(link) == ""


@pytest.mark.parametrize("args, kwargs, exc, info", [
    (("PLAIN GSSAPI",), {}, ldap.PARAM_ERROR, "mechanism"),
    (("",), {}, ldap.PARAM_ERROR, "mechanism"),
    (("DIGEST-MD5",), {"user": "bjensen"}, ldap.PARAM_ERROR, "password"),
    (("SCRAM-SHA-256",), {"password": "x"}, ldap.PARAM_ERROR, "user name"),
    ((None,), {}, TypeError, None),
    (("PLAIN",), {"password": 5}, TypeError, None),
    (("PLAIN",), {"user": b"bjensen"}, TypeError, None),
    ((), {}, TypeError, None),
])
def test_bad_arguments(link, args, kwargs, exc, info):
    with pytest.raises(exc) as raised:
        link.sasl_bind_s(*args, **kwargs)
    if info:
        assert info in raised.value.args[0]["info"]
    assert whoami(link) == ""


def test_sasl_bind_flushes_the_cache(link):
    link.enable_cache(0, 0)
    attrs = ["userPassword"]           # its owner may read it; anonymous may not

    def passwords():
        [(_, found)] = link.search_s(person("bjensen"), ldap.SCOPE_BASE, "(objectClass=*)", attrs)
        return found.get("userPassword")

    assert passwords() is None
    assert passwords() is None          # answered from the cache
    link.sasl_bind_s("SCRAM-SHA-256", user="bjensen", password=PASSWORDS["bjensen"])
    assert passwords() == [PASSWORDS["bjensen"].encode()]


# ---- extended operations ------------------------------------------------------------------------

def test_passwd_s_sets_and_generates_passwords_shown_by_binds(server):
    uid, dn, old = "tmorris", person("tmorris"), PASSWORDS["tmorris"]
    c = ldap.open(server.uri)
    try:
        c.simple_bind_s(dn, old)
        assert c.passwd_s(oldpw=old, newpw="chosen-1") is None
        check = ldap.open(server.uri)
        check.simple_bind_s(dn, "chosen-1")
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            check.simple_bind_s(dn, old)
        # newpw None: the server makes one up, for the bound user.
        check.simple_bind_s(dn, "chosen-1")
        made = check.passwd_s()
        assert type(made) is bytes and made
        check.simple_bind_s(dn, made)
        assert whoami(check) == identity(uid)
        # The root sets someone else's, naming them.
        root = ldap.open(server.uri)
        root.simple_bind_s(server.root_dn, server.root_pw)
        assert root.passwd_s(user=dn, newpw=b"chosen-2") is None
        made = root.passwd_s(dn)
        check.simple_bind_s(dn, made)
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            check.simple_bind_s(dn, "chosen-2")
        # A wrong old password is the server's refusal.
        check.simple_bind_s(dn, made)
        with pytest.raises(ldap.error) as raised:
            check.passwd_s(oldpw="not it", newpw="chosen-3")
        assert type(raised.value) in (ldap.UNWILLING_TO_PERFORM, ldap.INVALID_CREDENTIALS)
        root.unbind()
        check.unbind()
    finally:
        c.unbind()
        server.reset()


def test_extop_s_whoami_and_an_unsupported_oid(link, server):
    assert link.extop_s(WHOAMI_OID) in ((None, None), (None, b""))
    link.sasl_bind_s("CRAM-MD5", user="bjensen", password=PASSWORDS["bjensen"])
    name, value = link.extop_s(WHOAMI_OID)
    assert name is None and value.lower() == identity("bjensen").encode()
    with pytest.raises(ldap.PROTOCOL_ERROR) as raised:     # slapd's code for an unknown one
        link.extop_s("1.2.3.4.5.6.7.8")
    assert raised.value.args[0]["info"]
    with pytest.raises(ldap.PARAM_ERROR):
        link.extop_s("not an oid")
    # A value goes as given: Password Modify with a value made by hand, which names the user
    # and leaves the new password to the server; its answer comes back as it is.
    root = ldap.open(server.uri)
    root.simple_bind_s(server.root_dn, server.root_pw)
    try:
        name, value = root.extop_s(PASSWD_OID, ber.seq(ber.octets(person("tmorris"), tag=0x80)))
        assert name is None
        (tag, generated), = ber.elements(ber.read_tlv(value)[1])
        assert tag == 0x80 and generated
        root.simple_bind_s(person("tmorris"), generated)
    finally:
        root.unbind()
        server.reset()


# ---- GSSAPI against a throwaway realm -----------------------------------------------------------

@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_gssapi_with_its_layer(kerberos, host):
    _, s = kerberos
    c = ldap.open(f"ldap://{host}:{s.port}")
    c.sasl_bind_s("GSSAPI")
    assert whoami(c) == identity("bjensen")
    assert reads_secret(c)
    first = whole_tree(c)
    assert len(first) > MANY_PEOPLE
    for _ in range(20):
        assert whole_tree(c) == first
    c.unbind()


def test_gssapi_without_a_credential_cache(kerberos, monkeypatch):
    realm, s = kerberos
    monkeypatch.setenv("KRB5CCNAME", "FILE:" + os.path.join(realm.dir, "no-such-cache"))
    c = ldap.open(s.uri)
    with pytest.raises(ldap.LOCAL_ERROR) as raised:
        c.sasl_bind_s("GSSAPI")
    assert "GSSAPI" in raised.value.args[0]["info"]
    assert whoami(c) == ""
    c.unbind()


# ---- what a real server will not do: the fake server --------------------------------------------

def sasl_request(raw):
    """(mechanism, credentials) of a SASL BindRequest; (None, password) of a simple one."""
    _, message, _ = ber.read_tlv(raw)
    (_, _), (tag, op) = ber.elements(message)[:2]
    assert tag == ber.BIND_REQUEST
    (_, version), (_, _), (auth_tag, auth) = ber.elements(op)
    assert version == b"\x03"
    if auth_tag == 0x80:
        return None, auth
    assert auth_tag == 0xA3
    parts = ber.elements(auth)
    return parts[0][1].decode(), (parts[1][1] if len(parts) > 1 else None)


def bind_reply(msgid, code, creds=None):
    extra = b"" if creds is None else ber.octets(creds, tag=0x87)
    return ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, code, extra=extra))


def whoami_reply(msgid, value=b""):
    return ber.ldap_message(msgid, ber.ldap_result(ber.EXTENDED_RESPONSE, 0,
                                                   extra=ber.octets(value, tag=0x8B)))


def directives(text):
    """The name=value pairs of a DIGEST-MD5 message (RFC 2831), quotes removed."""
    return {m.group(1): m.group(2).strip('"')
            for m in re.finditer(r'([A-Za-z-]+)=("(?:[^"\\]|\\.)*"|[^,]*)', text)}


class DigestServer:
    """The server side of DIGEST-MD5 with integrity protection (auth-int) only: it takes any
    client response and proves itself with rspauth, computed from the password it knows; once
    bound it sends `after_bind` on the wire, where a security layer's buffers belong, and then
    waits until the test ends (so that it never reads the client's wrapped requests)."""

    def __init__(self, password, after_bind):
        self.password = password
        self.after_bind = after_bind
        self.nonce = secrets.token_hex(16)
        self.aborted = False

    def __call__(self, conn, msgid, op_tag, raw):
        mech, creds = sasl_request(raw)
        if mech is None:
            conn.send(bind_reply(msgid, 0))
        elif creds is None:
            challenge = (f'realm="fake",nonce="{self.nonce}",qop="auth-int",charset=utf-8,'
                         'algorithm=md5-sess')
            conn.send(bind_reply(msgid, 14, challenge.encode()))
        elif creds:
            conn.send(bind_reply(msgid, 14, b"rspauth=" + self.rspauth(directives(creds.decode()))))
        else:
            conn.send(bind_reply(msgid, 0))
            conn.send(self.after_bind)
            conn.sleep(60)

    def rspauth(self, d):
        md5 = lambda b: hashlib.md5(b).digest()  # noqa: E731
        secret = md5(f"{d['username']}:{d['realm']}:{self.password}".encode())
        a1 = secret + f":{d['nonce']}:{d['cnonce']}".encode()
        if "authzid" in d:
            a1 += f":{d['authzid']}".encode()
        a2 = f":{d['digest-uri']}:" + "0" * 32
        kd = (f"{md5(a1).hex()}:{d['nonce']}:{d['nc']}:{d['cnonce']}:{d['qop']}:"
              f"{md5(a2.encode()).hex()}")
        return md5(kd.encode()).hex().encode()


@pytest.mark.parametrize("after_bind", [
    b"\x7f\xff\xff\xff" + b"\0" * 16,                     # a buffer far past the size announced
    b"\x00\x00\x00\x14" + b"\x5a" * 20,                   # a buffer whose integrity check fails
], ids=["oversized", "bad-mac"])
def test_a_corrupted_security_layer_ends_the_connection(fake_server, after_bind):
    from test_core import guarded   # fails the test, rather than hang it, past a bound

    server = fake_server(DigestServer("pw", after_bind))
    c = ldap.open(server.uri)
    guarded(lambda: c.sasl_bind_s("DIGEST-MD5", user="u", password="pw")).get()  # the layer is on
    with pytest.raises(ldap.SERVER_DOWN):
        guarded(c.whoami_s, "a read of a corrupted layer").get()
    with pytest.raises(ldap.SERVER_DOWN):
        c.whoami_s()


@pytest.mark.parametrize("mechanism, replies", [
    ("DIGEST-MD5", [CLOSE]),
    ("CRAM-MD5", [lambda m: bind_reply(m, 14, b"<1896.697170952@postoffice.example.net>"), CLOSE]),
], ids=["at-once", "after-a-challenge"])
def test_a_server_that_breaks_off_the_exchange(fake_server, mechanism, replies):
    from test_core import guarded

    server = fake_server(replies)
    c = ldap.open(server.uri)
    with pytest.raises(ldap.SERVER_DOWN):
        guarded(lambda: c.sasl_bind_s(mechanism, user="u", password="pw")).get()
    with pytest.raises(ldap.SERVER_DOWN):
        c.whoami_s()


class ScriptedExchange:
    """A server whose first SASL answer is `first(creds)`, which a second request (if any)
    gets answered by `second(creds)`; simple binds (the client ending an exchange) and Who am
    I? are answered with success."""

    def __init__(self, first, second=None):
        self.first, self.second = first, second
        self.sasl_requests = 0
        self.simple_binds = 0

    def __call__(self, conn, msgid, op_tag, raw):
        if op_tag == ber.EXTENDED_REQUEST:
            conn.send(whoami_reply(msgid))
            return
        mech, creds = sasl_request(raw)
        if mech is None:
            self.simple_binds += 1
            conn.send(bind_reply(msgid, 0))
            return
        self.sasl_requests += 1
        step = self.first if self.sasl_requests == 1 else self.second
        code, server_creds = step(creds)
        conn.send(bind_reply(msgid, code, server_creds))


def scram_server_first(creds):
    client_nonce = creds.decode().split("r=", 1)[1]
    salt = base64.b64encode(b"salt-of-16-bytes").decode()
    return 14, f"r={client_nonce}server-nonce,s={salt},i=4096".encode()


# What Cyrus makes of each: a challenge it cannot parse is a DECODING_ERROR, one it refuses
# otherwise (or a proof that does not check out) a LOCAL_ERROR.
@pytest.mark.parametrize("mechanism, script, exc", [
    ("DIGEST-MD5", ScriptedExchange(lambda creds: (14, b"\x00\xffnot a challenge")),
     ldap.LOCAL_ERROR),
    ("SCRAM-SHA-256", ScriptedExchange(lambda creds: (14, b"x=no nonce here")),
     ldap.DECODING_ERROR),
    # The server's proof at the end does not check out: its success does not count.
    ("SCRAM-SHA-256", ScriptedExchange(
        scram_server_first,
        lambda creds: (0, b"v=" + base64.b64encode(bytes(32)))), ldap.LOCAL_ERROR),
    # Success before the mechanism has had its say.
    ("SCRAM-SHA-256", ScriptedExchange(lambda creds: (0, None)), ldap.DECODING_ERROR),
], ids=["digest-garbage", "scram-garbage", "scram-bad-proof", "early-success"])
def test_a_malformed_challenge_ends_the_exchange_and_the_connection_goes_on(
        fake_server, mechanism, script, exc):
    from test_core import guarded

    server = fake_server(script)
    c = ldap.open(server.uri)
    with pytest.raises(exc) as raised:
        guarded(lambda: c.sasl_bind_s(mechanism, user="u", password="pw")).get()
    assert raised.value.args[0]["info"]
    # The half-done exchange was ended on the server with an anonymous bind.
    assert script.simple_binds == 1
    assert whoami(c) == ""


def test_the_exchange_runs_with_the_interpreter_free(fake_server):
    from test_core import Ticker, guarded

    challenge = b"<1896.697170952@postoffice.example.net>"
    ticker = Ticker()
    # Each answer waits until another Python thread has run after its request arrived.
    server = fake_server([[ticker.hold, lambda m: bind_reply(m, 14, challenge)],
                          [ticker.hold, lambda m: bind_reply(m, 0)]])
    c = ldap.open(server.uri)
    with ticker:
        outcome = guarded(lambda: c.sasl_bind_s("CRAM-MD5", user="u", password="pw"))
    assert outcome.get() is None
    assert ticker.held_in_vain == 0, "no other Python thread ran while the exchange waited"


# ---- nothing leaks ------------------------------------------------------------------------------

# Cyrus's DIGEST-MD5 keeps about 7.7 kB of every RC4 context it sets up (two for a layer) with
# OpenSSL 3, whatever the caller does; its rounds are measured apart, against this bound per
# call, which a security layer of ours left behind (64 kB of buffer alone) would pass by far.
DIGEST_ALLOWANCE_PER_CALL = 24 * 1024


def test_no_leaks_on_every_mechanism_path(server):
    from test_leaks import Growth, heap_in_use   # the heap, traced-memory and resident-size bounds

    pair = server.authority.client
    pw = PASSWORDS["bjensen"]

    def round_trip():
        for mech in ("SCRAM-SHA-256", "SCRAM-SHA-1", "SCRAM-SHA-512", "CRAM-MD5"):
            c = ldap.open(server.uri)
            c.sasl_bind_s(mech, user="bjensen", password=pw)
            whoami(c)
            with pytest.raises(ldap.INVALID_CREDENTIALS):
                c.sasl_bind_s(mech, user="bjensen", password="wrong")
            c.unbind()
        c = ldap.open(server.uri)
        with pytest.raises(ldap.AUTH_UNKNOWN):
            c.sasl_bind_s("NO-SUCH-MECH", user="bjensen", password=pw)
        with pytest.raises(ldap.PARAM_ERROR):
            c.sasl_bind_s("SCRAM-SHA-1", user="bjensen")
        with pytest.raises(ldap.AUTH_UNKNOWN):
            c.sasl_bind_s("EXTERNAL")
        c.extop_s(WHOAMI_OID)
        with pytest.raises(ldap.PROTOCOL_ERROR):
            c.extop_s("1.2.3.4")
        c.unbind()
        for target, tls in ((server.ldapi_uri, {}),
                            (server.ldaps_uri, {"cafile": server.ca_file, "certfile": pair.cert,
                                                "keyfile": pair.key})):
            c = ldap.open(target, **tls)
            c.sasl_bind_s("EXTERNAL")
            c.unbind()
        c = ldap.open(server.uri, cafile=server.ca_file)
        c.start_tls_s()
        c.sasl_bind_s("PLAIN", user="bjensen", password=pw)
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            c.sasl_bind_s("PLAIN", user="bjensen", password="wrong")
        c.unbind()

    def digest_round():
        c = ldap.open(server.uri)
        c.sasl_bind_s("DIGEST-MD5", user="bjensen", password=pw)
        c.search_s(f"ou=People,{SUFFIX}", ldap.SCOPE_ONELEVEL, "(objectClass=*)")
        c.unbind()
        c = ldap.open(server.uri)
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            c.sasl_bind_s("DIGEST-MD5", user="bjensen", password="wrong")
        c.unbind()

    for _ in range(5):   # warm up: plug-ins loaded, OpenSSL's caches filled
        round_trip()
        digest_round()
    with Growth() as growth:
        for _ in range(25):
            round_trip()
    growth.check()
    gc.collect()
    before = heap_in_use()
    for _ in range(50):
        digest_round()
    gc.collect()
    assert (heap_in_use() - before) / 100 < DIGEST_ALLOWANCE_PER_CALL


def test_no_leaks_with_gssapi(kerberos, monkeypatch):
    from test_leaks import Growth

    realm, s = kerberos
    cache = os.environ["KRB5CCNAME"]

    def round_trip():
        monkeypatch.setenv("KRB5CCNAME", cache)
        c = ldap.open(s.uri)
        c.sasl_bind_s("GSSAPI")
        c.search_s(f"ou=People,{SUFFIX}", ldap.SCOPE_ONELEVEL, "(objectClass=*)")
        c.unbind()
        monkeypatch.setenv("KRB5CCNAME", "FILE:" + os.path.join(realm.dir, "no-such-cache"))
        c = ldap.open(s.uri)
        with pytest.raises(ldap.LOCAL_ERROR):
            c.sasl_bind_s("GSSAPI")
        c.unbind()

    for _ in range(5):
        round_trip()
    with Growth() as growth:
        for _ in range(40):
            round_trip()
    growth.check()


# ---------------------------------------------------------------------------------------------
# The open's timeout bounds every step of the exchange

@pytest.mark.parametrize("mechanism, answered", [("PLAIN", 0), ("CRAM-MD5", 1)],
                         ids=["first-step", "second-step"])
def test_a_step_the_server_never_answers_gives_timeout(fake_server, mechanism, answered):
    from test_core import guarded
    from tests.support.fake_server import SILENT

    challenge = lambda m: bind_reply(m, 14, b"<1896.697170952@postoffice.example.net>")  # noqa
    server = fake_server([challenge] * answered + [SILENT])
    c = ldap.open(server.uri, timeout=0.5)
    try:
        with pytest.raises(ldap.TIMEOUT):
            guarded(lambda: c.sasl_bind_s(mechanism, user="u", password="pw")).get()
    finally:
        c.unbind()


# ---- Security layers inside TLS, their bounds, and the name GSSAPI asks a ticket for -----------

import socket
import subprocess

from tests.support.sasl import sasl_slapd as _sasl_slapd


@pytest.fixture(scope="module")
def kerberos_tls(kerberos):
    """(realm, server): the realm of `kerberos`, and a SASL server that takes its tickets and
    speaks StartTLS."""
    realm, _ = kerberos
    s = _sasl_slapd(tls=True)
    try:
        with realm.environment(server=True):
            s.start()
    except SlapdError as e:
        pytest.fail(f"the GSSAPI test server did not start: {e}", pytrace=False)
    yield realm, s
    s.stop()


def over_starttls(server):
    c = ldap.open(server.uri, cafile=server.ca_file)
    c.start_tls_s()
    return c


@pytest.mark.parametrize("kwargs, layered", [
    ({}, False),                    # TLS's strength is enough: no layer inside it
    ({"max_ssf": 0}, False),
    ({"max_ssf": 256}, True),       # asked for, a layer comes inside TLS as well
    ({"min_ssf": 56}, True),
])
def test_gssapi_over_starttls_adds_a_layer_only_when_asked(kerberos_tls, kwargs, layered):
    _, s = kerberos_tls
    c = over_starttls(s)
    c.sasl_bind_s("GSSAPI", **kwargs)
    assert whoami(c) == identity("bjensen")
    assert reads_secret(c) == layered   # ou=Secret asks for a SASL layer of 56 or more
    c.unbind()


@pytest.mark.parametrize("tls, kwargs, layered", [
    (True, {}, False),
    (False, {}, True),
    (False, {"max_ssf": 0}, False),      # 0 forbids a layer
])
def test_digest_md5_layer_follows_tls_and_the_bounds(server, tls, kwargs, layered):
    c = over_starttls(server) if tls else ldap.open(server.uri)
    c.sasl_bind_s("DIGEST-MD5", user="bjensen", password=PASSWORDS["bjensen"], **kwargs)
    assert whoami(c) == identity("bjensen")
    assert reads_secret(c) == layered
    c.unbind()


def test_a_layer_weaker_than_asked_is_refused(link):
    with pytest.raises(ldap.AUTH_UNKNOWN):   # Cyrus finds no mechanism strong enough
        link.sasl_bind_s("CRAM-MD5", user="bjensen", password=PASSWORDS["bjensen"], min_ssf=56)
    assert whoami(link) == ""


@pytest.mark.parametrize("kwargs, exc", [
    ({"min_ssf": -1}, ValueError),
    ({"max_ssf": "56"}, TypeError),
    ({"max_ssf": 1.5}, TypeError),
])
def test_bad_security_bounds(link, kwargs, exc):
    with pytest.raises(exc):
        link.sasl_bind_s("DIGEST-MD5", user="bjensen", password=PASSWORDS["bjensen"], **kwargs)


def test_security_bounds_are_keyword_only(link):
    with pytest.raises(TypeError):
        link.sasl_bind_s("DIGEST-MD5", "bjensen", PASSWORDS["bjensen"], None, None, 0)


def service_tickets(realm):
    listed = subprocess.run(["klist", "-c", realm.ccache], capture_output=True, text=True,
                            env={**os.environ, **realm.client_env()}, timeout=60).stdout
    return set(re.findall(r"ldap/([^@\s]+)@", listed))


def canonical(host):
    """What the resolver says the host is: its address, and that address's name."""
    address = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)[0][4][0]
    return socket.gethostbyaddr(address)[0].lower()


@pytest.mark.parametrize("host, canonicalize", [
    ("127.0.0.1", True),
    ("127.0.0.1", False),             # an address is always looked up
    (socket.gethostname(), True),
    (socket.gethostname(), False),    # a name as given
])
def test_gssapi_asks_for_the_ticket_of_the_canonical_name(kerberos, host, canonicalize):
    realm, s = kerberos
    realm.kdestroy()
    realm.kinit("bjensen", realm.principals["bjensen"])
    c = ldap.open(f"ldap://{host}:{s.port}")
    c.sasl_bind_s("GSSAPI", **({} if canonicalize else {"canonicalize": False}))
    assert whoami(c) == identity("bjensen")
    c.unbind()
    expected = canonical(host) if canonicalize or host == "127.0.0.1" else host.lower()
    assert service_tickets(realm) == {expected}
