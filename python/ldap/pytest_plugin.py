"""pytest fixtures for tests against a throwaway directory server (ldap.testing).

Installed with the package as the pytest plugin "ldap" (``-p no:ldap`` turns it off).  Loading
it starts nothing: a server starts when a test first asks for `ldap_server` or `ldap_conn`.
"""

from __future__ import annotations

from typing import Iterator

import pytest

import ldap
from ldap.testing import Server


@pytest.fixture(scope="session")
def ldap_server() -> Iterator[Server]:
    """One slapd for the test session, holding the suffix entry dc=example,dc=com; stopped
    and removed at the end.  Define a fixture of this name to start one of your own."""
    with Server() as server:
        yield server


@pytest.fixture
def ldap_conn(ldap_server: Server) -> Iterator[ldap.Connection]:
    """A connection to `ldap_server`, bound as its root DN, unbound after the test."""
    ldap_server.check()
    conn = ldap.open(ldap_server.url)
    try:
        conn.simple_bind_s(ldap_server.root_dn, ldap_server.root_pw)
        yield conn
    finally:
        if conn.valid:
            conn.unbind()
