"""The module itself: its attributes, exception classes, constants and result-type maps, and
how a library failure turns into an exception with its value dictionary."""

import types

import pytest

import ldap
from tests.support import ber

# Every named result code and its exception; the class is ldap.<NAME>.
RESULT_CODES = {
    "SUCCESS": 0, "OPERATIONS_ERROR": 1, "PROTOCOL_ERROR": 2, "TIMELIMIT_EXCEEDED": 3,
    "SIZELIMIT_EXCEEDED": 4, "COMPARE_FALSE": 5, "COMPARE_TRUE": 6,
    "STRONG_AUTH_NOT_SUPPORTED": 7, "STRONG_AUTH_REQUIRED": 8, "PARTIAL_RESULTS": 9,
    "NO_SUCH_ATTRIBUTE": 16, "UNDEFINED_TYPE": 17, "INAPPROPRIATE_MATCHING": 18,
    "CONSTRAINT_VIOLATION": 19, "TYPE_OR_VALUE_EXISTS": 20, "INVALID_SYNTAX": 21,
    "NO_SUCH_OBJECT": 32, "ALIAS_PROBLEM": 33, "INVALID_DN_SYNTAX": 34, "IS_LEAF": 35,
    "ALIAS_DEREF_PROBLEM": 36, "INAPPROPRIATE_AUTH": 48, "INVALID_CREDENTIALS": 49,
    "INSUFFICIENT_ACCESS": 50, "BUSY": 51, "UNAVAILABLE": 52, "UNWILLING_TO_PERFORM": 53,
    "LOOP_DETECT": 54, "NAMING_VIOLATION": 64, "OBJECT_CLASS_VIOLATION": 65,
    "NOT_ALLOWED_ON_NONLEAF": 66, "NOT_ALLOWED_ON_RDN": 67, "ALREADY_EXISTS": 68,
    "NO_OBJECT_CLASS_MODS": 69, "RESULTS_TOO_LARGE": 70, "OTHER": 80, "SERVER_DOWN": 81,
    "LOCAL_ERROR": 82, "ENCODING_ERROR": 83, "DECODING_ERROR": 84, "TIMEOUT": 85,
    "AUTH_UNKNOWN": 86, "FILTER_ERROR": 87, "USER_CANCELLED": 88, "PARAM_ERROR": 89,
    "NO_MEMORY": 90,
}

INT_CONSTANTS = {
    "PORT": 389, "VERSION1": 1, "VERSION2": 2, "VERSION": 2, "MAX_ATTR_LEN": 100,
    "TAG_MESSAGE": 0x30, "TAG_MSGID": 0x02,
    "REQ_BIND": 0x60, "REQ_UNBIND": 0x42, "REQ_SEARCH": 0x63, "REQ_MODIFY": 0x66,
    "REQ_ADD": 0x68, "REQ_DELETE": 0x4a, "REQ_MODRDN": 0x6c, "REQ_COMPARE": 0x6e,
    "REQ_ABANDON": 0x50, "REQ_UNBIND_30": 0x62, "REQ_DELETE_30": 0x6a, "REQ_ABANDON_30": 0x70,
    "RES_ANY": -1,
    "AUTH_NONE": 0, "AUTH_SIMPLE": 0x80, "AUTH_KRBV4": 0xff, "AUTH_KRBV41": 0x81,
    "AUTH_KRBV42": 0x82, "AUTH_SIMPLE_30": 0xa0, "AUTH_KRBV41_30": 0xa1, "AUTH_KRBV42_30": 0xa2,
    "FILTER_AND": 0xa0, "FILTER_OR": 0xa1, "FILTER_NOT": 0xa2, "FILTER_EQUALITY": 0xa3,
    "FILTER_SUBSTRINGS": 0xa4, "FILTER_GE": 0xa5, "FILTER_LE": 0xa6, "FILTER_PRESENT": 0x87,
    "FILTER_APPROX": 0xa8, "FILTER_PRESENT_30": 0xa7,
    "SUBSTRING_INITIAL": 0x80, "SUBSTRING_ANY": 0x81, "SUBSTRING_FINAL": 0x82,
    "SUBSTRING_INITIAL_30": 0xa0, "SUBSTRING_ANY_30": 0xa1, "SUBSTRING_FINAL_30": 0xa2,
    "SCOPE_BASE": 0, "SCOPE_ONELEVEL": 1, "SCOPE_SUBTREE": 2,
    "MOD_ADD": 0, "MOD_DELETE": 1, "MOD_REPLACE": 2, "MOD_BVALUES": 0x80,
    "DEFAULT_REFHOPLIMIT": 5, "CACHE_BUCKETS": 31,
    "CACHE_OPT_CACHENOERRS": 1, "CACHE_OPT_CACHEALLERRS": 2, "FILT_MAXSIZ": 1024,
    "DEREF_NEVER": 0, "DEREF_SEARCHING": 1, "DEREF_FINDING": 2, "DEREF_ALWAYS": 3,
    "NO_LIMIT": 0, "OPT_REFERRALS": 2, "OPT_RESTART": 4,
    "URL_ERR_NOTLDAP": 1, "URL_ERR_NODN": 2, "URL_ERR_BADSCOPE": 3, "URL_ERR_MEM": 4,
}

RESULT_TYPES = {
    "RES_BIND": 97, "RES_SEARCH_ENTRY": 100, "RES_SEARCH_RESULT": 101, "RES_MODIFY": 103,
    "RES_ADD": 105, "RES_DELETE": 107, "RES_MODRDN": 109, "RES_COMPARE": 111,
}


def test_module_attributes_and_functions():
    assert ldap.__version__ == "1.5a"
    assert ldap.__author__ == "The ldap module developers"
    first_lines = {
        "open": "open(host [,port=PORT]) -> LDAPObject",
        "dn2ufn": "dn2ufn(dn) -> string",
        "explode_dn": "explode_dn(dn [, notypes=0]) -> list",
        "is_ldap_url": "is_ldap_url(url) -> int",
    }
    for name, line in first_lines.items():
        function = getattr(ldap, name)
        assert isinstance(function, types.BuiltinFunctionType)
        assert function.__doc__.splitlines()[0] == line
        assert function.__module__ == "ldap"
    with pytest.raises(TypeError):
        ldap.open(host="localhost")             # keyword arguments are refused


VERSION3_CODES = {
    "REFERRAL": 10, "ADMINLIMIT_EXCEEDED": 11, "UNAVAILABLE_CRITICAL_EXTENSION": 12,
    "CONFIDENTIALITY_REQUIRED": 13, "SASL_BIND_IN_PROGRESS": 14, "AFFECTS_MULTIPLE_DSAS": 71,
    "CANCELED": 118, "NO_SUCH_OPERATION": 119, "TOO_LATE": 120, "CANNOT_CANCEL": 121,
    "ASSERTION_FAILED": 122, "AUTHORIZATION_DENIED": 123,
}


def test_exception_classes():
    assert issubclass(ldap.error, Exception)
    assert ldap.error.__name__ == "error" and ldap.error.__module__ == "ldap"
    classes = set()
    for name in RESULT_CODES:
        exc = getattr(ldap, name)
        assert isinstance(exc, type) and issubclass(exc, ldap.error), name
        assert (exc.__module__, exc.__name__) == ("ldap", name)
        classes.add(exc)
    assert len(classes) == 46
    # The version 3 codes have classes of their own too, raised with the same dictionary.
    for name in VERSION3_CODES:
        exc = getattr(ldap, name)
        assert issubclass(exc, ldap.error) and (exc.__module__, exc.__name__) == ("ldap", name)
        assert exc not in classes
    # No exception name shadows a constant or function.
    names = set(RESULT_CODES) | set(VERSION3_CODES)
    assert not names & (set(INT_CONSTANTS) | set(RESULT_TYPES))


def test_integer_constants():
    actual = {name: getattr(ldap, name) for name in INT_CONSTANTS}
    assert actual == INT_CONSTANTS
    assert all(type(getattr(ldap, name)) is int for name in INT_CONSTANTS)


def test_result_type_strings_and_maps():
    for name, code in RESULT_TYPES.items():
        constant = getattr(ldap, name)
        assert constant == name
        assert ldap._forward[name] == code
        assert ldap._reverse[code] is constant
    assert ldap._reverse[0] is None
    assert len(ldap._reverse) == 9 and len(ldap._forward) == 8
    assert -1 not in ldap._reverse and -1 not in ldap._forward.values()
    assert None not in ldap._forward and 0 not in ldap._forward.values()
    # The integer keyed in _reverse is the very object held as the value in _forward.
    for name, code in ldap._forward.items():
        assert next(k for k in ldap._reverse if k == code) is code


def test_connection_type_cannot_be_made_directly(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    kind = type(conn)
    assert kind.__name__ == "LDAP" and kind.__module__ == "ldap"
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        class Sub(kind):                     # noqa: F841 - not a base type
            pass
    conn.unbind()


# ---------------------------------------------------------------------------
# Failures through the fake server: exact codes and texts


def _answering_modify(code, matched=b"", text=b""):
    return [lambda msgid: ber.ldap_message(
        msgid, ber.ldap_result(ber.MODIFY_RESPONSE, code, matched, text))]


@pytest.mark.parametrize("code, name", [
    (32, "NO_SUCH_OBJECT"), (50, "INSUFFICIENT_ACCESS"), (90, "NO_MEMORY"), (80, "OTHER"),
    (0x44, "ALREADY_EXISTS"), (1, "OPERATIONS_ERROR"),
])
def test_server_code_picks_its_exception(fake_server, code, name):
    server = fake_server(_answering_modify(code))
    conn = ldap.open(server.host, server.port)
    with pytest.raises(getattr(ldap, name)) as raised:
        conn.modify_s("cn=x", [])
    assert type(raised.value) is getattr(ldap, name)
    (value,) = raised.value.args
    assert set(value) == {"desc"}
    assert isinstance(value["desc"], str) and value["desc"]


@pytest.mark.parametrize("code", [15, 72, 117, 200])
def test_codes_without_a_class_raise_plain_error(fake_server, code):
    server = fake_server(_answering_modify(code, text=b"odd"))
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.error) as raised:
        conn.modify_s("cn=x", [])
    assert type(raised.value) is ldap.error
    (value,) = raised.value.args
    assert set(value) == {"desc", "info"} and value["info"] == "odd"
    assert isinstance(value["desc"], str) and value["desc"]


@pytest.mark.parametrize("matched, text, expected", [
    (b"", b"", {}),
    (b"dc=example,dc=com", b"", {"matched": "dc=example,dc=com"}),
    (b"", b"no access here", {"info": "no access here"}),
    (b"o=x", b"caf\xc3\xa9 \xff", {"matched": "o=x", "info": "caf\u00e9 \udcff"}),
])
def test_value_dictionary_holds_only_the_texts_the_server_sent(fake_server, matched, text,
                                                               expected):
    server = fake_server(_answering_modify(53, matched, text))
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.UNWILLING_TO_PERFORM) as raised:
        conn.modify_s("cn=x", [])
    (value,) = raised.value.args
    desc = value.pop("desc")
    assert isinstance(desc, str) and desc
    assert value == expected
