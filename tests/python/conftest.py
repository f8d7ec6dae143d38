"""Shared fixtures: real slapd servers and the scripted fake server.

The repository root goes on sys.path, so test modules import the harness as
``from tests.support.slapd import ...`` (and ``tests.support.ber``,
``tests.support.fake_server``).
"""

import secrets
import sys
from pathlib import Path

import pytest

import ldap

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import tests.support  # noqa: E402

if Path(tests.support.__file__).resolve().parent != ROOT / "tests" / "support":
    raise ImportError(f"'tests.support' resolves to {tests.support.__file__}, not this "
                      f"repository's; another package named 'tests' is in the way")

from tests.support.fake_server import FakeServer  # noqa: E402
from tests.support.harness import started  # noqa: E402
from tests.support.kerberos import KerberosError, Realm  # noqa: E402
from tests.support.sasl import sasl_slapd  # noqa: E402
from tests.support.slapd import BASE_LDIF, Slapd, SlapdError, parse_ldif  # noqa: E402


@pytest.fixture(scope="session")
def slapd():
    """The session's server with the base entries, suffix dc=example,dc=com.
    Tests that write use `directory` instead."""
    server = started(Slapd())
    yield server
    server.stop()


@pytest.fixture
def conn(slapd):
    """A new anonymous connection to the session's server, unbound after the test."""
    connection = ldap.open(slapd.host, slapd.port)
    yield connection
    if connection.valid:
        connection.unbind()


@pytest.fixture(scope="module")
def root_conn(slapd):
    """One connection per test module, bound as the root DN."""
    connection = ldap.open(slapd.host, slapd.port)
    connection.simple_bind_s(slapd.root_dn, slapd.root_pw)
    yield connection
    connection.unbind_s()


@pytest.fixture
def directory(slapd):
    """The session server with the base entries restored before and after the test."""
    if not slapd.running:
        slapd.restart()
    slapd.reset()
    yield slapd
    if not slapd.running:
        slapd.restart()
    slapd.reset()


@pytest.fixture(scope="session")
def second_slapd():
    """Another server, suffix dc=example,dc=net with the same base entries under
    it; started only when a test asks for it."""
    server = started(Slapd(suffix="dc=example,dc=net"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def tls_slapd():
    """ldap, ldaps and ldapi, with the certificate that verifies."""
    server = started(Slapd(tls=True))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def kerberos():
    """(realm, server): a throwaway Kerberos realm with bjensen's tickets in the realm's cache,
    which this process uses, and a SASL server that takes them (GSSAPI)."""
    realm = Realm({"bjensen": secrets.token_urlsafe(12)})
    try:
        realm.start()
    except KerberosError as e:
        pytest.skip(f"the throwaway Kerberos realm cannot start: {e}")
    server = sasl_slapd()
    try:
        with realm.environment(server=True):
            server.start()
    except SlapdError as e:
        realm.stop()
        pytest.fail(f"the GSSAPI test server did not start: {e}", pytrace=False)
    with realm.environment():
        yield realm, server
    server.stop()
    realm.stop()


@pytest.fixture
def slapd_factory():
    """make(**Slapd_arguments) -> a started private server, stopped after the test.
    For tests that kill or restart a server, or need other limits or access rules."""
    servers = []

    def make(**kwargs):
        server = Slapd(**kwargs)
        servers.append(server)
        return started(server)

    yield make
    for server in servers:
        server.stop()


@pytest.fixture
def fake_server():
    """make(handler_or_replies) -> a running FakeServer, stopped after the test.

    A callable is the handler (conn, msgid, op_tag, raw); anything else is the
    list of replies of FakeServer.replying.  Requests it could not frame and
    handler failures make the test fail at teardown.
    """
    servers = []

    def make(handler_or_replies):
        if callable(handler_or_replies):
            server = FakeServer(handler_or_replies)
        else:
            server = FakeServer.replying(handler_or_replies)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()
    errors = [error for server in servers for error in server.errors]
    if errors:
        pytest.fail("fake LDAP server:\n" + "\n".join(errors), pytrace=False)


@pytest.fixture
def base_entries():
    """The base entries of BASE_LDIF: {dn: {attribute: [bytes, ...]}}, in LDIF order."""
    return dict(parse_ldif(BASE_LDIF))
