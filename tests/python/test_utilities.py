"""dn2ufn, explode_dn and is_ldap_url: module functions that need no connection."""

import pytest

import ldap


@pytest.mark.parametrize("dn, with_types, without_types", [
    ("cn=Bob, c=US", ["cn=Bob", "c=US"], ["Bob", "US"]),
    ("uid=bjensen,ou=People,dc=example,dc=com",
     ["uid=bjensen", "ou=People", "dc=example", "dc=com"], ["bjensen", "People", "example", "com"]),
    ("cn=Babs; o=Example", ["cn=Babs", "o=Example"], ["Babs", "Example"]),
    ('cn="Jensen, Babs", o=X', ['cn="Jensen, Babs"', "o=X"], ['"Jensen, Babs"', "X"]),
    (r"cn=Jensen\, Babs,o=X", [r"cn=Jensen\, Babs", "o=X"], [r"Jensen\, Babs", "X"]),
    ("cn=J\u00fcrgen,o=\udcff", ["cn=J\u00fcrgen", "o=\udcff"], ["J\u00fcrgen", "\udcff"]),
    ("cn=only", ["cn=only"], ["only"]),
])
def test_explode_dn(dn, with_types, without_types):
    assert ldap.explode_dn(dn) == with_types
    assert ldap.explode_dn(dn, 0) == with_types
    assert ldap.explode_dn(dn, 1) == without_types
    assert all(type(part) is str for part in ldap.explode_dn(dn))


def test_explode_dn_failure_raises_error_with_errno():
    with pytest.raises(ldap.error) as raised:
        ldap.explode_dn('cn="unterminated, o=X')
    assert type(raised.value) is ldap.error
    number, text = raised.value.args
    assert isinstance(number, int) and number != 0 and isinstance(text, str)


@pytest.mark.parametrize("dn, ufn", [
    ("cn=Babs Jensen, o=Example, c=US", "Babs Jensen, Example, US"),
    ("uid=bjensen,ou=People,dc=example,dc=com", "bjensen, People, example, com"),
    ("cn=Bob", "Bob"),
    ("", ""),
])
def test_dn2ufn(dn, ufn):
    result = ldap.dn2ufn(dn)
    assert type(result) is str and result == ufn


@pytest.mark.parametrize("url, looks_like_one", [
    ("ldap://host/dc=example,dc=com", True),
    ("ldap://host:389/dc=example,dc=com?cn,mail?sub?(cn=*)", True),
    ("ldap:///dc=example,dc=com", True),
    ("<URL:ldap://host/o=x>", True),
    ("URL:ldap://host/o=x", True),
    ("<ldap://host/o=x>", True),
    ("http://host/o=x", False),
    ("ldaps-ish://host", False),
    ("", False),
    ("dc=example,dc=com", False),
])
def test_is_ldap_url(url, looks_like_one):
    answer = ldap.is_ldap_url(url)
    assert type(answer) is int
    assert bool(answer) is looks_like_one


@pytest.mark.parametrize("function, args, exc", [
    (ldap.dn2ufn, (), TypeError), (ldap.dn2ufn, (5,), TypeError),
    (ldap.dn2ufn, (b"cn=x",), TypeError), (ldap.dn2ufn, ("cn=x", 1), TypeError),
    (ldap.explode_dn, (), TypeError), (ldap.explode_dn, (None,), TypeError),
    (ldap.explode_dn, ("cn=x", "1"), TypeError), (ldap.explode_dn, ("cn=x", 1, 2), TypeError),
    (ldap.is_ldap_url, (), TypeError), (ldap.is_ldap_url, (b"ldap://x/",), TypeError),
    (ldap.dn2ufn, ("cn=\0x",), ValueError), (ldap.explode_dn, ("cn=\0x",), ValueError),
    (ldap.is_ldap_url, ("ldap://x/\0",), ValueError),
])
def test_argument_errors(function, args, exc):
    with pytest.raises(exc):
        function(*args)
