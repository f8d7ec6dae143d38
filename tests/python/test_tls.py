"""Secure connections: ldaps, StartTLS and ldapi, the certificates a client must refuse, TLS
settings kept for referrals, and the result codes of version 3.

The servers present certificates of the process's throwaway authority (tests/support/certs.py):
the good one names IP 127.0.0.1 and DNS localhost; the rogue ones come from another authority,
name another host, or have expired. Where a refusal is tested, OpenSSL's own client is asked
first, so the reason expected is the one OpenSSL gives for that certificate. Servers that break
the protocol in ways slapd will not are raw sockets (and Python's ssl module, where a real
handshake has to come first).
"""

import errno
import os
import socket
import ssl
import subprocess
import threading

import pytest

import ldap
from tests.support import ber, certs
from tests.support.fake_server import FakeServer
from tests.support.harness import HANG_GUARD, interrupting, started
from tests.support.slapd import BASE_LDIF, Slapd, base_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"
UIDS = ["bjensen", "bjensen2", "jmueller", "kvaughan", "scarter", "tmorris", "abergin", "rwong"]
START_TLS_OID = b"1.3.6.1.4.1.1466.20037"
TLS_INFO_KEYS = {"version", "cipher", "peer", "verified", "resumed"}


@pytest.fixture(scope="module")
def pki():
    return certs.shared()


@pytest.fixture(scope="module")
def rogue():
    """rogue(name) -> a server presenting the certificate `name` of certs.PAIRS."""
    servers = {}

    def get(name):
        if name not in servers:
            servers[name] = started(Slapd(tls=True, certificate=name))
        return servers[name]

    yield get
    for server in servers.values():
        server.stop()


def served_by(name, tls_slapd, rogue):
    return tls_slapd if name == "server" else rogue(name)


def secure(server, how, **settings):
    """A connection to `server` protected by `how`: "ldaps", or "starttls" on ldap."""
    settings.setdefault("cafile", server.ca_file)
    if how == "ldaps":
        return ldap.open(server.ldaps_uri, **settings)
    conn = ldap.open(server.uri, **settings)
    conn.start_tls_s()
    return conn


def reads_suffix(conn):
    assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", ["dc"]) == [
        (SUFFIX, {"dc": [b"example"]})]


def info_of(raised):
    value = raised.value.args[0]
    assert isinstance(value, dict), value
    return value.get("info")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_tls_info(conn, pki, verified=True, certificate="server"):
    info = conn.tls_info()
    assert set(info) == TLS_INFO_KEYS
    assert info["version"] in ("TLSv1.2", "TLSv1.3")
    assert isinstance(info["cipher"], str) and info["cipher"]
    assert info["peer"] == pki.subject(certificate)
    assert info["verified"] is verified
    assert isinstance(info["resumed"], bool)


# ---------------------------------------------------------------------------------------------
# The harness itself, seen by the reference tools

def test_reference_tools_reach_every_listener_and_refuse_what_we_must(tls_slapd, rogue, pki):
    env = tls_slapd.tool_env()
    base = ["ldapsearch", "-x", "-LLL", "-b", SUFFIX, "-s", "base", "1.1"]
    for how in (["-H", tls_slapd.ldaps_uri], ["-ZZ", "-H", tls_slapd.uri],
                ["-H", tls_slapd.ldapi_uri]):
        done = subprocess.run(base + how, capture_output=True, text=True, env=env,
                              cwd=tls_slapd.dir, timeout=30)
        assert done.returncode == 0 and done.stdout.startswith(f"dn: {SUFFIX}"), done.stderr
    # With verification demanded, the tools refuse every rogue certificate.
    for name in ("untrusted", "wrong_host", "expired"):
        server = rogue(name)
        done = subprocess.run(base + ["-H", server.ldaps_uri], capture_output=True, text=True,
                              env=dict(server.tool_env(), LDAPTLS_REQCERT="demand"),
                              cwd=server.dir, timeout=30)
        assert done.returncode != 0, name
    assert openssl_verdict(tls_slapd, pki.ca_file) == "Verification: OK"


def openssl_verdict(server, cafile, server_name=None):
    """What `openssl s_client` says of the server's certificate, checking the name as we do."""
    args = ["openssl", "s_client", "-connect", f"127.0.0.1:{server.ldaps_port}", "-brief",
            "-verify_return_error"]
    args += ["-CAfile", cafile] if cafile else []
    args += (["-verify_hostname", server_name, "-servername", server_name] if server_name
             else ["-verify_ip", "127.0.0.1"])
    done = subprocess.run(args, input="", capture_output=True, text=True, timeout=30)
    out = done.stdout + done.stderr
    for line in out.splitlines():
        if line.startswith("Verification: OK") or "verify error:" in line:
            return line.split(":", 2)[-1] if "verify error:" in line else line
    return out


# ---------------------------------------------------------------------------------------------
# Where to connect

def test_ldaps_with_cafile(tls_slapd, pki):
    conn = ldap.open(tls_slapd.ldaps_uri, cafile=tls_slapd.ca_file, timeout=30)
    check_tls_info(conn, pki)
    conn.simple_bind_s(tls_slapd.root_dn, tls_slapd.root_pw)
    reads_suffix(conn)
    conn.unbind_s()


@pytest.mark.parametrize("make_target, use_port, tls", [
    (lambda s: s.ldapi_uri, None, False),
    (lambda s: s.ldapi_uri + "/", None, False),
    # Each entry is tried in turn, whatever its scheme, until one answers.
    (lambda s: (f"ldaps://127.0.0.1:{closed_port()} ldapi://%2Fnonexistent%2Fldapi "
                f"ldap://127.0.0.1:{closed_port()} ldaps://127.0.0.1:{s.ldaps_port}"), None, True),
    (lambda s: f"ldapi://%2Fnonexistent%2Fldapi ldap://127.0.0.1:{s.port}/", None, False),
    # `port` serves the entries that name none.
    (lambda s: "ldaps://127.0.0.1", "ldaps", True),
    (lambda s: f"ldaps://127.0.0.1:{closed_port()} ldap://127.0.0.1", "ldap", False),
    (lambda s: f"127.0.0.1:{closed_port()} ldaps://127.0.0.1:{s.ldaps_port}", None, True),
], ids=["ldapi", "ldapi-slash", "list-to-ldaps", "list-to-ldap", "port-ldaps", "port-ldap",
        "hostlist-then-url"])
def test_targets(tls_slapd, pki, make_target, use_port, tls):
    args = [make_target(tls_slapd)]
    if use_port:
        args.append(tls_slapd.ldaps_port if use_port == "ldaps" else tls_slapd.port)
    conn = ldap.open(*args, cafile=tls_slapd.ca_file, timeout=30)
    if tls:
        check_tls_info(conn, pki)
    else:
        assert conn.tls_info() is None
    reads_suffix(conn)
    conn.unbind_s()


@pytest.mark.parametrize("target", [
    "ldap://127.0.0.1:1/dc=example,dc=com",
    "ldaps://127.0.0.1:1/?cn",
    "ldap://127.0.0.1:1/??base",
    "ldap://127.0.0.1:1/???(cn=x)",
    "ldap://127.0.0.1:1?cn",
    "ldapi://%2Ftmp%2Fx/dc=example,dc=com",
    # A bad entry anywhere in the list: nothing is tried.
    "ldap://127.0.0.1:{port} ldap://127.0.0.1:{port}/dc=example,dc=com",
])
def test_urls_naming_more_than_a_server_are_refused(fake_server, target):
    server = fake_server([])
    with pytest.raises(ValueError):
        ldap.open(target.format(port=server.port))
    assert server.connections == []


def test_tls_settings_are_keyword_only_and_known(tls_slapd):
    for args, kwargs in [
        ((tls_slapd.ldaps_uri, tls_slapd.ldaps_port, tls_slapd.ca_file), {}),
        ((tls_slapd.ldaps_uri,), {"cafiles": tls_slapd.ca_file}),
        ((tls_slapd.ldaps_uri,), {"ca_file": tls_slapd.ca_file}),
        ((tls_slapd.ldaps_uri,), {"cafile": tls_slapd.ca_file, "check_hostname": False}),
    ]:
        with pytest.raises(TypeError):
            ldap.open(*args, **kwargs)


@pytest.fixture(scope="module")
def bad_files(tmp_path_factory, pki):
    folder = tmp_path_factory.mktemp("tls-files")
    garbage = folder / "garbage.pem"
    garbage.write_text("this is not a certificate\n")
    return {"missing": str(folder / "missing.pem"), "garbage": str(garbage),
            "folder": str(folder)}


@pytest.mark.parametrize("scheme, settings, culprit, number", [
    ("ldaps", {"cafile": "missing"}, "cafile", errno.ENOENT),
    ("ldap", {"cafile": "missing"}, "cafile", errno.ENOENT),
    ("ldaps", {"certfile": "missing", "keyfile": "client.key"}, "certfile", errno.ENOENT),
    ("ldaps", {"certfile": "client.pem", "keyfile": "missing"}, "keyfile", errno.ENOENT),
    ("ldaps", {"cafile": "folder"}, "cafile", None),
    ("ldaps", {"cafile": "garbage"}, "cafile", None),
    ("ldaps", {"certfile": "garbage", "keyfile": "client.key"}, "certfile", None),
    # A key that is not the certificate's.
    ("ldaps", {"certfile": "client.pem", "keyfile": "server.key"}, "keyfile", None),
])
def test_a_file_that_cannot_be_used_raises_oserror_before_connecting(
        fake_server, pki, bad_files, scheme, settings, culprit, number):
    files = dict(bad_files, **{"client.pem": pki.client.cert, "client.key": pki.client.key,
                               "server.key": pki.server.key})
    settings = {key: files[value] for key, value in settings.items()}
    server = fake_server([])
    with pytest.raises(OSError) as raised:
        ldap.open(f"{scheme}://127.0.0.1:{server.port}", **settings)
    assert raised.value.filename == settings[culprit]
    assert raised.value.errno is not None
    if number is not None:
        assert raised.value.errno == number
    assert server.connections == []


# ---------------------------------------------------------------------------------------------
# Certificates

# certificate, trust our authority, server_name, OpenSSL's reason
REFUSED = [
    # Only the system's store: slapd sends our authority along, which nothing there vouches for.
    ("server", False, None, "self-signed certificate in certificate chain"),
    ("untrusted", True, None, "unable to get local issuer certificate"),
    ("wrong_host", True, None, "IP address mismatch"),
    ("wrong_host", True, "localhost", "hostname mismatch"),
    ("expired", True, None, "certificate has expired"),
]


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
@pytest.mark.parametrize("name, trusted, server_name, reason", REFUSED,
                         ids=["no-cafile", "untrusted", "wrong-ip", "wrong-name", "expired"])
def test_refused_certificates(tls_slapd, rogue, pki, how, name, trusted, server_name, reason):
    server = served_by(name, tls_slapd, rogue)
    assert openssl_verdict(server, pki.ca_file if trusted else None, server_name) == reason
    settings = {"cafile": pki.ca_file if trusted else None, "timeout": 30}
    if server_name:
        settings["server_name"] = server_name
    if how == "ldaps":
        with pytest.raises(ldap.SERVER_DOWN) as raised:
            ldap.open(server.ldaps_uri, **settings)
    else:
        conn = ldap.open(server.uri, **settings)
        with pytest.raises(ldap.SERVER_DOWN) as raised:
            conn.start_tls_s()
        # Unusable from now on: nothing goes out in clear instead.
        for call in (lambda: reads_suffix(conn), lambda: conn.simple_bind_s("", ""),
                     conn.start_tls_s):
            with pytest.raises(ldap.SERVER_DOWN):
                call()
    assert f"certificate verify failed: {reason}" in info_of(raised)


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
@pytest.mark.parametrize("name, cafile", [
    ("untrusted", True), ("wrong_host", True), ("expired", True), ("server", False)])
def test_verify_false_accepts_any_certificate(tls_slapd, rogue, pki, how, name, cafile):
    server = served_by(name, tls_slapd, rogue)
    conn = secure(server, how, verify=False, cafile=pki.ca_file if cafile else None)
    check_tls_info(conn, pki, verified=False, certificate=name)
    reads_suffix(conn)
    conn.unbind_s()


def test_server_name_is_the_name_checked(tls_slapd, rogue, pki):
    # 127.0.0.1 is checked as "localhost": the good certificate names it...
    conn = ldap.open(tls_slapd.ldaps_uri, cafile=pki.ca_file, server_name="localhost")
    check_tls_info(conn, pki)
    conn.unbind_s()
    # ...and the name of the wrong-host certificate is accepted only when asked for.
    conn = ldap.open(rogue("wrong_host").ldaps_uri, cafile=pki.ca_file,
                     server_name=pki.other_host)
    assert conn.tls_info()["verified"] is True
    conn.unbind_s()


class RawServer:
    """A loopback listener handing each connection to script(sock, server) on a thread of its
    own; what a script keeps goes into `seen`, its failures into `failures`."""

    def __init__(self, script):
        self.script = script
        self.seen = []
        self.failures = []
        self._socks = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._socks.append(sock)
            worker = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self._threads.append(worker)
            worker.start()

    def _serve(self, sock):
        try:
            sock.settimeout(HANG_GUARD)
            self.script(sock, self)
            drain(sock)
        except Exception as e:              # noqa: BLE001 (reported by the test)
            self.failures.append(repr(e))
        finally:
            sock.close()

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            for sock in self._socks:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self._threads:
            thread.join(5.0)


def drain(sock):
    """Read until the client closes (or the guard passes)."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


@pytest.fixture
def raw_server():
    servers = []

    def make(script):
        servers.append(RawServer(script))
        return servers[-1]

    yield make
    for server in servers:
        server.stop()


def server_context(pki, record_sni=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki.server.cert, pki.server.key)
    if record_sni is not None:
        context.sni_callback = lambda sslobj, name, ctx: record_sni.append(name)
    return context


@pytest.mark.parametrize("host, server_name, sent", [
    ("localhost", None, "localhost"),
    ("127.0.0.1", "localhost", "localhost"),
    ("127.0.0.1", None, None),  # an address is never sent as a name
])
def test_server_name_indication(raw_server, pki, host, server_name, sent):
    names = []
    context = server_context(pki, record_sni=names)

    def script(sock, server):
        with context.wrap_socket(sock, server_side=True) as tls:
            server.seen.append("handshake done")
            drain(tls)

    server = raw_server(script)
    settings = {"server_name": server_name} if server_name else {}
    conn = ldap.open(f"ldaps://{host}:{server.port}", cafile=pki.ca_file, timeout=30, **settings)
    check_tls_info(conn, pki)
    conn.unbind()
    server.stop()
    assert server.failures == []
    assert server.seen == ["handshake done"]
    assert names == [sent]


# ---------------------------------------------------------------------------------------------
# TLS details and StartTLS

def test_tls_info(tls_slapd, pki, slapd):
    for target in (tls_slapd.uri, tls_slapd.ldapi_uri, slapd.uri):
        conn = ldap.open(target, cafile=pki.ca_file)
        assert conn.tls_info() is None
        conn.unbind_s()
    conn = secure(tls_slapd, "ldaps")
    check_tls_info(conn, pki)
    conn.unbind_s()
    with pytest.raises(ldap.error):
        conn.tls_info()


def test_start_tls_then_a_second_call(tls_slapd, pki):
    conn = ldap.open(tls_slapd.uri, cafile=pki.ca_file)
    reads_suffix(conn)
    assert conn.tls_info() is None
    assert conn.start_tls_s() is None
    check_tls_info(conn, pki)
    before = conn.tls_info()
    with pytest.raises(ldap.OPERATIONS_ERROR):
        conn.start_tls_s()
    assert conn.tls_info() == before
    conn.simple_bind_s(tls_slapd.root_dn, tls_slapd.root_pw)
    reads_suffix(conn)
    conn.unbind_s()


def test_start_tls_on_ldaps_is_an_operations_error(tls_slapd, pki):
    conn = secure(tls_slapd, "ldaps")
    with pytest.raises(ldap.OPERATIONS_ERROR):
        conn.start_tls_s()
    check_tls_info(conn, pki)
    reads_suffix(conn)
    conn.unbind_s()


def test_start_tls_refused_by_a_server_without_tls(slapd, pki):
    conn = ldap.open(slapd.uri, cafile=pki.ca_file)
    # slapd without TLS answers protocolError, "unsupported extended operation".
    with pytest.raises(ldap.PROTOCOL_ERROR):
        conn.start_tls_s()
    assert conn.tls_info() is None
    conn.simple_bind_s(slapd.root_dn, slapd.root_pw)
    reads_suffix(conn)
    conn.unbind_s()


@pytest.fixture(scope="module")
def strict_slapd():
    """A server that takes a password only over TLS: code 13 in clear."""
    server = started(Slapd(tls=True, extra_config="security simple_bind=128"))
    yield server
    server.stop()


def test_confidentiality_required_before_start_tls_and_success_after(strict_slapd, pki):
    conn = ldap.open(strict_slapd.uri, cafile=pki.ca_file)
    with pytest.raises(ldap.CONFIDENTIALITY_REQUIRED) as raised:
        conn.simple_bind_s(strict_slapd.root_dn, strict_slapd.root_pw)
    assert raised.value.args[0]["info"] == "confidentiality required"
    conn.start_tls_s()
    conn.simple_bind_s(strict_slapd.root_dn, strict_slapd.root_pw)
    reads_suffix(conn)
    conn.unbind_s()


# ---------------------------------------------------------------------------------------------
# Result codes of version 3

V3_CODES = [
    ("REFERRAL", 10), ("ADMINLIMIT_EXCEEDED", 11), ("UNAVAILABLE_CRITICAL_EXTENSION", 12),
    ("CONFIDENTIALITY_REQUIRED", 13), ("SASL_BIND_IN_PROGRESS", 14),
    ("AFFECTS_MULTIPLE_DSAS", 71), ("CANCELED", 118), ("NO_SUCH_OPERATION", 119),
    ("TOO_LATE", 120), ("CANNOT_CANCEL", 121), ("ASSERTION_FAILED", 122),
    ("AUTHORIZATION_DENIED", 123),
]


@pytest.mark.parametrize("name, code", V3_CODES + [(None, 15), (None, 4095)])
def test_version_3_result_codes_have_classes(fake_server, name, code):
    reply = lambda m: ber.ldap_message(m, ber.ldap_result(  # noqa: E731
        ber.DELETE_RESPONSE, code, text=f"code {code}"))
    server = fake_server([reply])
    conn = ldap.open(server.host, server.port)
    conn.options = 0                 # a referral is answered, not followed
    with pytest.raises(ldap.error) as raised:
        conn.delete_s("cn=x,dc=example,dc=com")
    cls = getattr(ldap, name) if name else ldap.error
    assert type(raised.value) is cls
    assert issubclass(cls, ldap.error) and (cls.__module__, cls.__name__) == ("ldap", name or
                                                                               "error")
    value = raised.value.args[0]
    assert value["info"] == f"code {code}" and isinstance(value["desc"], str)
    conn.unbind()


# ---------------------------------------------------------------------------------------------
# Referrals keep the protection

NEAR, FAR, PLAIN = SUFFIX, "dc=example,dc=net", "dc=example,dc=org"
REFUSING_CODE = 52       # what the fake server refusing StartTLS answers: unavailable


def referral_entry(rdn, url):
    return (f"dn: {rdn},{NEAR}\nobjectClass: referral\nobjectClass: extensibleObject\n"
            f"{rdn.replace('=', ': ', 1)}\nref: {url}\n")


def ext_response(msgid, code, text=""):
    name = ber.octets(START_TLS_OID, tag=0x8A) if code == 0 else b""
    return ber.ldap_message(msgid, ber.ldap_result(ber.EXTENDED_RESPONSE, code, text=text,
                                                   extra=name))


def fake_target(start_tls_code):
    """A referral target that answers StartTLS with `start_tls_code` (success is a lie: it
    speaks no TLS) and takes any bind, so a client that goes on regardless is seen."""
    def handler(conn, msgid, op, raw):
        if op == ber.EXTENDED_REQUEST:
            conn.send(ext_response(msgid, start_tls_code, "no TLS here"))
        elif op == ber.BIND_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, 0)))
        elif op == ber.SEARCH_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.search_entry("ou=People,dc=fake", {"ou": [
                "People"]})) + ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))
    return FakeServer(handler)


@pytest.fixture(scope="module")
def referral_servers():
    """near (TLS) refers to far (TLS; entries readable only over TLS, passwords taken only over
    TLS) by ldap and ldaps URLs, to plain (no TLS), and to two fake servers."""
    far = Slapd(suffix=FAR, tls=True, extra_config="security simple_bind=128",
                database_config="access to * by tls_ssf=128 read by * none")
    plain = Slapd(suffix=PLAIN, ldif=base_ldif(PLAIN))
    refuser, impostor = fake_target(REFUSING_CODE), fake_target(0)
    near = Slapd(tls=True)
    near.ldif = "\n".join([
        BASE_LDIF,
        referral_entry("ou=ViaLdap", f"ldap://127.0.0.1:{far.port}/ou=People,{FAR}"),
        referral_entry("ou=ViaLdaps", f"ldaps://127.0.0.1:{far.ldaps_port}/ou=People,{FAR}"),
        referral_entry("ou=ToPlain", f"ldap://127.0.0.1:{plain.port}/ou=People,{PLAIN}"),
        referral_entry("ou=ToRefuser", f"ldap://127.0.0.1:{refuser.port}/ou=People,dc=fake"),
        referral_entry("ou=ToImpostor", f"ldap://127.0.0.1:{impostor.port}/ou=People,dc=fake"),
    ])
    running = []
    try:
        for server in (far, plain, near):
            running.append(started(server))
        yield {"near": near, "far": far, "plain": plain, "refuser": refuser,
               "impostor": impostor}
    finally:
        for server in running:
            server.stop()
        refuser.stop()
        impostor.stop()


def near_session(servers, how):
    near = servers["near"]
    if how == "clear":
        return ldap.open(near.uri, cafile=near.ca_file)
    return secure(near, how)


@pytest.mark.parametrize("how, via, readable", [
    ("ldaps", "ViaLdap", True), ("starttls", "ViaLdap", True),
    ("ldaps", "ViaLdaps", True), ("starttls", "ViaLdaps", True),
    ("clear", "ViaLdaps", True),   # the URL asks for TLS itself
    ("clear", "ViaLdap", False),   # far shows nothing in clear
])
@pytest.mark.parametrize("rebind", [False, True], ids=["anonymous", "rebind"])
def test_referrals_reach_a_server_readable_only_over_tls(referral_servers, how, via, readable,
                                                         rebind):
    far = referral_servers["far"]
    conn = near_session(referral_servers, how)
    if rebind:
        # far takes a password only over TLS: the chase binds after protecting the connection.
        conn.set_rebind_proc(lambda c: (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE))
    search = lambda: conn.search_s(f"ou={via},{NEAR}", ldap.SCOPE_BASE,  # noqa: E731
                                   "(objectClass=*)", ["ou"])
    if readable:
        assert search() == [(f"ou=People,{FAR}", {"ou": [b"People"]})]
    else:
        with pytest.raises((ldap.NO_SUCH_OBJECT, ldap.CONFIDENTIALITY_REQUIRED)):
            search()
    conn.set_rebind_proc(None)
    conn.unbind_s()


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
@pytest.mark.parametrize("to, failure", [
    ("ToPlain", "PROTOCOL_ERROR"),       # slapd without TLS refuses StartTLS
    ("ToRefuser", "UNAVAILABLE"),        # the fake's refusal, REFUSING_CODE
    ("ToImpostor", "SERVER_DOWN"),       # claims StartTLS, then speaks no TLS
])
def test_a_referral_that_cannot_be_protected_fails_without_sending_the_password(
        referral_servers, how, to, failure):
    secret = "rebind-secret-" + to
    fakes = [referral_servers["refuser"], referral_servers["impostor"]]
    before = [len(f.requests) for f in fakes]
    conn = near_session(referral_servers, how)
    conn.set_rebind_proc(lambda c: ("cn=someone,dc=fake", secret, ldap.AUTH_SIMPLE))
    with pytest.raises(getattr(ldap, failure)):
        conn.search_s(f"ou={to},{NEAR}", ldap.SCOPE_BASE, "(objectClass=*)")
    conn.set_rebind_proc(None)
    reads_suffix(conn)                   # the session itself goes on
    conn.unbind_s()
    for fake, count in zip(fakes, before):
        received = fake.requests[count:]
        assert ber.BIND_REQUEST not in [op for _, op, _ in received]
        assert not any(secret.encode() in raw for _, _, raw in received)
    if to != "ToPlain":
        fake = referral_servers["refuser" if to == "ToRefuser" else "impostor"]
        assert [op for _, op, _ in fake.requests[before[fakes.index(fake)]:]][:1] == [
            ber.EXTENDED_REQUEST]


def test_an_unprotectable_referral_is_followed_from_a_clear_session(referral_servers):
    # The contrast to the test above: without TLS on the session, ToPlain is an ordinary hop.
    conn = near_session(referral_servers, "clear")
    assert conn.search_s(f"ou=ToPlain,{NEAR}", ldap.SCOPE_BASE, "(objectClass=*)", ["ou"]) == [
        (f"ou=People,{PLAIN}", {"ou": [b"People"]})]
    conn.unbind_s()


# ---------------------------------------------------------------------------------------------
# Threads

@pytest.mark.parametrize("how", ["ldaps", "starttls"])
def test_eight_threads_share_one_tls_connection(tls_slapd, how):
    conn = secure(tls_slapd, how)
    conn.simple_bind_s(tls_slapd.root_dn, tls_slapd.root_pw)
    errors = []

    def work(uid):
        dn = f"uid={uid},{PEOPLE}"
        try:
            for n in range(40):
                assert conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["uid"]) == [
                    (dn, {"uid": [uid.encode()]})]
                if n % 8 == 0:
                    found = conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=person)")
                    assert sorted(d for d, _ in found) == sorted(f"uid={u},{PEOPLE}"
                                                                 for u in UIDS)
        except BaseException as e:       # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(uid,), daemon=True) for uid in UIDS]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG_GUARD)
    assert not [t for t in threads if t.is_alive()], "threads still running"
    if errors:
        raise errors[0]
    reads_suffix(conn)
    conn.unbind_s()


# ---------------------------------------------------------------------------------------------
# Servers that break TLS

def answer_start_tls(sock):
    message = ber.read_message(sock)
    assert message is not None and message[1] == ber.EXTENDED_REQUEST
    assert START_TLS_OID in message[2]
    sock.sendall(ext_response(message[0], 0))


def non_tls_bytes(sock, pki):
    sock.recv(65536)                     # the client hello
    sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")


def closes_mid_handshake(sock, pki):
    sock.recv(65536)
    sock.sendall(b"\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03")  # a server hello, cut short
    sock.shutdown(socket.SHUT_RDWR)


def sends_an_alert(sock, pki):
    sock.recv(65536)
    sock.sendall(b"\x15\x03\x03\x00\x02\x02\x28")                  # fatal handshake_failure


def garbage_after_accepting(sock, pki):
    tls = server_context(pki).wrap_socket(sock, server_side=True)
    # A record the client cannot decrypt, written under the TLS layer.
    os.write(tls.fileno(), b"\x17\x03\x03\x00\x20" + os.urandom(32))
    drain(tls)


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
@pytest.mark.parametrize("fault", [non_tls_bytes, closes_mid_handshake, sends_an_alert,
                                   garbage_after_accepting],
                         ids=lambda f: f.__name__)
def test_servers_that_break_tls_give_server_down(raw_server, pki, how, fault):
    def script(sock, server):
        if how == "starttls":
            answer_start_tls(sock)
        fault(sock, pki)

    server = raw_server(script)
    scheme = "ldaps" if how == "ldaps" else "ldap"
    accepting = fault is garbage_after_accepting
    result = {}

    def attempt():
        try:
            if how == "ldaps" and not accepting:
                with pytest.raises(ldap.SERVER_DOWN) as raised:
                    ldap.open(f"{scheme}://127.0.0.1:{server.port}", cafile=pki.ca_file,
                              timeout=2)
                result["info"] = info_of(raised)
                return
            conn = ldap.open(f"{scheme}://127.0.0.1:{server.port}", cafile=pki.ca_file,
                             timeout=2)
            if how == "starttls":
                if accepting:
                    conn.start_tls_s()
                else:
                    with pytest.raises(ldap.SERVER_DOWN) as raised:
                        conn.start_tls_s()
                    result["info"] = info_of(raised)
            with pytest.raises(ldap.SERVER_DOWN):
                conn.search_st(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", None, 0, 2)
            with pytest.raises(ldap.SERVER_DOWN):
                conn.search_st(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", None, 0, 2)
            conn.unbind()
            result["info"] = result.get("info", "after the handshake")
        except BaseException as e:       # reported below
            result["error"] = e

    worker = threading.Thread(target=attempt, daemon=True)
    worker.start()
    worker.join(HANG_GUARD)
    assert not worker.is_alive(), "the client hung"
    server.stop()
    assert server.failures == []
    if "error" in result:
        raise result["error"]
    assert isinstance(result["info"], str) and result["info"]


# ---------------------------------------------------------------------------------------------
# Protection of every connection, the name checked, and the open's timeout over set-ups

class Relay:
    """A TCP relay on loopback to 127.0.0.1:`port` that keeps every byte the client sent."""

    def __init__(self, port):
        self.target = port
        self._sent = bytearray()
        self._lock = threading.Lock()
        self._socks = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    @property
    def sent(self):
        with self._lock:
            return bytes(self._sent)

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=HANG_GUARD)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            with self._lock:
                self._socks += [client, upstream]
            for src, dst, keep in ((client, upstream, True), (upstream, client, False)):
                pump = threading.Thread(target=self._pump, args=(src, dst, keep), daemon=True)
                self._threads.append(pump)
                pump.start()

    def _pump(self, src, dst, keep):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if keep:
                    with self._lock:
                        self._sent += data
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            socks = list(self._socks)
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(5.0)
        for sock in socks:
            sock.close()


@pytest.fixture(scope="module")
def relayed(referral_servers):
    """(near, far, relay): near (TLS) refers ou=ViaRelay to far through the relay."""
    far = referral_servers["far"]
    relay = Relay(far.port)
    near = Slapd(tls=True)
    near.ldif = "\n".join([
        BASE_LDIF,
        referral_entry("ou=ViaRelay", f"ldap://127.0.0.1:{relay.port}/ou=People,{FAR}"),
    ])
    try:
        started(near)
        yield near, far, relay
    finally:
        near.stop()
        relay.stop()


def test_start_tls_retires_the_clear_referral_connections(relayed):
    near, far, relay = relayed
    target = f"ou=ViaRelay,{NEAR}"
    conn = ldap.open(near.uri, cafile=near.ca_file, timeout=30)
    # In clear, the referral is followed in clear (anonymously: far shows nothing then)...
    with pytest.raises((ldap.NO_SUCH_OBJECT, ldap.CONFIDENTIALITY_REQUIRED)):
        conn.search_s(target, ldap.SCOPE_BASE, "(objectClass=*)", ["ou"])
    assert relay.sent, "the referral did not go through the relay"
    # ...and once the session is protected, what goes there is protected too: a new connection,
    # by StartTLS, carries the bind and the password.
    conn.start_tls_s()
    conn.simple_bind_s(near.root_dn, near.root_pw)   # slapd takes no anonymous update
    secret = b"relay-secret-" + os.urandom(6).hex().encode()
    conn.set_rebind_proc(lambda c: (far.root_dn, far.root_pw, ldap.AUTH_SIMPLE))
    try:
        conn.modify_s(target, [(ldap.MOD_REPLACE, "userPassword", secret)])
        assert conn.search_s(target, ldap.SCOPE_BASE, "(objectClass=*)", ["ou"]) == [
            (f"ou=People,{FAR}", {"ou": [b"People"]})]
    finally:
        conn.set_rebind_proc(None)
        conn.unbind_s()
        sent = relay.sent
        assert secret not in sent
        assert far.root_pw.encode() not in sent


def tls_script(pki, name):
    """A RawServer script presenting the certificate `name`; a client's refusal is no failure."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*pki.pair(name))

    def script(sock, server):
        try:
            with context.wrap_socket(sock, server_side=True) as tls:
                drain(tls)
        except (ssl.SSLError, OSError):
            pass

    return script


@pytest.mark.parametrize("name, host, server_name, accepted", [
    ("cn_only", "127.0.0.1", "localhost", False),         # the CN alone names nobody
    ("partial_wildcard", "127.0.0.1", "foo.example.com", False),
    ("wildcard", "127.0.0.1", "foo.example.com", True),   # a whole-label wildcard still does
    ("wrong_host", "", None, False),                      # ldaps://:PORT checks localhost
    ("server", "", None, True),
], ids=["cn-only", "partial-wildcard", "wildcard", "empty-host-wrong", "empty-host-right"])
def test_the_name_checked(raw_server, pki, name, host, server_name, accepted):
    server = raw_server(tls_script(pki, name))
    settings = {"server_name": server_name} if server_name else {}
    url = f"ldaps://{host}:{server.port}"
    if accepted:
        conn = ldap.open(url, cafile=pki.ca_file, timeout=30, **settings)
        check_tls_info(conn, pki, certificate=name)
        conn.unbind()
    else:
        with pytest.raises(ldap.SERVER_DOWN) as raised:
            ldap.open(url, cafile=pki.ca_file, timeout=30, **settings)
        assert info_of(raised) == "certificate verify failed: hostname mismatch"


def answers_nothing(sock, server):
    drain(sock)


def stalls_the_handshake(sock, server):
    answer_start_tls(sock)
    drain(sock)                          # reads the client hello, answers nothing


@pytest.mark.parametrize("script", [answers_nothing, stalls_the_handshake],
                         ids=lambda f: f.__name__)
def test_start_tls_is_bounded_by_the_open_timeout(raw_server, pki, script):
    from test_core import guarded

    server = raw_server(script)

    def attempt():
        conn = ldap.open(f"ldap://127.0.0.1:{server.port}", cafile=pki.ca_file, timeout=0.5)
        try:
            with pytest.raises(ldap.TIMEOUT):
                conn.start_tls_s()
            # Cut short, like a failed handshake: nothing goes out in clear afterwards.
            with pytest.raises(ldap.SERVER_DOWN):
                conn.simple_bind_s("cn=someone", "secret")
        finally:
            conn.unbind()

    guarded(attempt, "start_tls_s").get()
    server.stop()
    assert server.failures == []


def test_ctrl_c_interrupts_start_tls(raw_server, pki):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach only the main thread")
    arrived = threading.Event()

    def script(sock, server):
        arrived.set()
        drain(sock)

    server = raw_server(script)
    conn = ldap.open(f"ldap://127.0.0.1:{server.port}", cafile=pki.ca_file)  # no timeout
    raised = []
    try:
        with interrupting(after=arrived):
            try:
                conn.start_tls_s()
            except BaseException as e:   # KeyboardInterrupt above all
                raised.append(e)
    except KeyboardInterrupt as late:    # one the call let through only after it had returned
        raised.append(late)
    conn.unbind()
    server.stop()
    assert [type(e) for e in raised] == [KeyboardInterrupt], raised


# ---------------------------------------------------------------------------------------------
# The system's trust store, when no cafile is given

@pytest.mark.parametrize("authority, trusted", [("ca_file", True), ("other_ca_file", False)])
def test_without_cafile_the_store_named_by_ssl_cert_file_is_used(
        tls_slapd, pki, monkeypatch, authority, trusted):
    monkeypatch.setenv("SSL_CERT_FILE", getattr(pki, authority))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    if trusted:
        conn = ldap.open(tls_slapd.ldaps_uri, timeout=30)
        check_tls_info(conn, pki)
        conn.unbind_s()
    else:
        with pytest.raises(ldap.SERVER_DOWN) as raised:
            ldap.open(tls_slapd.ldaps_uri, timeout=30)
        assert "certificate verify failed" in str(info_of(raised))
