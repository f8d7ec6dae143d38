"""Exceptions that explain themselves: a docstring for every class, and the read-only
attributes desc, info, matched, controls and result, read from the value dictionary."""

import copy
import errno
import pickle
import pydoc

import socket

import pytest

import ldap
from tests.support import ber

SUFFIX = "dc=example,dc=com"

# Every result code with a class of its own: the class is ldap.<NAME>.
ALL_CODES = {
    "SUCCESS": 0, "OPERATIONS_ERROR": 1, "PROTOCOL_ERROR": 2, "TIMELIMIT_EXCEEDED": 3,
    "SIZELIMIT_EXCEEDED": 4, "COMPARE_FALSE": 5, "COMPARE_TRUE": 6,
    "STRONG_AUTH_NOT_SUPPORTED": 7, "STRONG_AUTH_REQUIRED": 8, "PARTIAL_RESULTS": 9,
    "REFERRAL": 10, "ADMINLIMIT_EXCEEDED": 11, "UNAVAILABLE_CRITICAL_EXTENSION": 12,
    "CONFIDENTIALITY_REQUIRED": 13, "SASL_BIND_IN_PROGRESS": 14,
    "NO_SUCH_ATTRIBUTE": 16, "UNDEFINED_TYPE": 17, "INAPPROPRIATE_MATCHING": 18,
    "CONSTRAINT_VIOLATION": 19, "TYPE_OR_VALUE_EXISTS": 20, "INVALID_SYNTAX": 21,
    "NO_SUCH_OBJECT": 32, "ALIAS_PROBLEM": 33, "INVALID_DN_SYNTAX": 34, "IS_LEAF": 35,
    "ALIAS_DEREF_PROBLEM": 36, "INAPPROPRIATE_AUTH": 48, "INVALID_CREDENTIALS": 49,
    "INSUFFICIENT_ACCESS": 50, "BUSY": 51, "UNAVAILABLE": 52, "UNWILLING_TO_PERFORM": 53,
    "LOOP_DETECT": 54, "NAMING_VIOLATION": 64, "OBJECT_CLASS_VIOLATION": 65,
    "NOT_ALLOWED_ON_NONLEAF": 66, "NOT_ALLOWED_ON_RDN": 67, "ALREADY_EXISTS": 68,
    "NO_OBJECT_CLASS_MODS": 69, "RESULTS_TOO_LARGE": 70, "AFFECTS_MULTIPLE_DSAS": 71,
    "OTHER": 80, "SERVER_DOWN": 81, "LOCAL_ERROR": 82, "ENCODING_ERROR": 83,
    "DECODING_ERROR": 84, "TIMEOUT": 85, "AUTH_UNKNOWN": 86, "FILTER_ERROR": 87,
    "USER_CANCELLED": 88, "PARAM_ERROR": 89, "NO_MEMORY": 90, "CANCELED": 118,
    "NO_SUCH_OPERATION": 119, "TOO_LATE": 120, "CANNOT_CANCEL": 121, "ASSERTION_FAILED": 122,
    "AUTHORIZATION_DENIED": 123,
}
ATTRIBUTES = ("desc", "info", "matched", "controls", "result")


def _attributes(exc):
    return {name: getattr(exc, name) for name in ATTRIBUTES}


def test_every_class_has_a_docstring_naming_its_code():
    error_doc = ldap.error.__doc__
    for name, code in ALL_CODES.items():
        exc = getattr(ldap, name)
        doc = exc.__doc__
        assert doc and doc is not error_doc, name
        assert f"(result code {code}," in " ".join(doc.split()), name
        assert len(doc.split("\n\n")) == 2, name      # what it says, then its usual cause
        # ldap.error's table lists each class, a line each, under its code.
        assert any(line.split()[:2] == [str(code), name] for line in error_doc.splitlines())
    for name in ATTRIBUTES:
        assert name in error_doc


@pytest.mark.parametrize("name, code", sorted(ALL_CODES.items()))
def test_each_class_knows_its_code(name, code):
    exc = getattr(ldap, name)({"desc": "made by hand"})
    assert exc.result == code and exc.desc == "made by hand"
    assert exc.info is None and exc.matched is None and exc.controls is None


def test_attributes_are_read_only_and_args_unchanged():
    value = {"desc": "No such object", "matched": "o=x", "info": "why"}
    exc = ldap.NO_SUCH_OBJECT(value)
    for name in ATTRIBUTES:
        with pytest.raises(AttributeError):
            setattr(exc, name, "other")
    assert exc.args == (value,) and exc.args[0] is value
    assert str(exc) == str(value)
    assert _attributes(exc) == {"desc": "No such object", "info": "why", "matched": "o=x",
                                "controls": None, "result": 32}
    # Read at each access: the attributes follow the dictionary they are read from.
    value["info"] = "changed"
    assert exc.info == "changed"


def test_server_error_with_matched(conn):
    with pytest.raises(ldap.NO_SUCH_OBJECT) as raised:
        conn.search_s(f"ou=Nowhere,{SUFFIX}", ldap.SCOPE_BASE, "(objectClass=*)")
    exc = raised.value
    assert set(exc.args[0]) == {"desc", "matched"}
    assert _attributes(exc) == {"desc": "No such object", "info": None, "matched": SUFFIX,
                                "controls": None, "result": 32}


def test_client_side_error(conn):
    with pytest.raises(ldap.FILTER_ERROR) as raised:
        conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(cn=a")
    exc = raised.value
    assert exc.result == 87 and exc.desc == exc.args[0]["desc"] == "Bad search filter"
    assert exc.matched is None and exc.controls is None


def test_errno_pair_form():
    with socket.socket() as bound:              # a port that is bound but not listening
        bound.bind(("127.0.0.1", 0))
        with pytest.raises(ldap.error) as raised:
            ldap.open("127.0.0.1", bound.getsockname()[1])
    exc = raised.value
    assert type(exc) is ldap.error and exc.args[0] == errno.ECONNREFUSED
    assert _attributes(exc) == dict.fromkeys(ATTRIBUTES)


def test_text_form_of_an_unbound_connection(conn):
    conn.unbind()
    with pytest.raises(ldap.error) as raised:
        conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    assert raised.value.args == ("LDAP connection invalid",)
    assert _attributes(raised.value) == dict.fromkeys(ATTRIBUTES)


@pytest.mark.parametrize("code", [15, 72, 200])
def test_server_code_without_a_class(fake_server, code):
    server = fake_server([lambda msgid: ber.ldap_message(
        msgid, ber.ldap_result(ber.MODIFY_RESPONSE, code, b"o=x", b"odd"))])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.error) as raised:
        conn.modify_s("cn=x,o=x", [])
    exc = raised.value
    assert type(exc) is ldap.error
    assert set(exc.args[0]) == {"desc", "matched", "info"}     # the dictionary is unchanged
    assert _attributes(exc) == {"desc": exc.args[0]["desc"], "info": "odd", "matched": "o=x",
                                "controls": None, "result": code}
    # The code goes with the instance when it is copied or pickled.
    for again in (copy.copy(exc), pickle.loads(pickle.dumps(exc))):
        assert type(again) is ldap.error and again.result == code and again.args == exc.args


@pytest.mark.parametrize("args, result", [
    (({"desc": "Invalid credentials"},), 49),          # desc names the code
    (({"desc": "Unknown error"},), 80),
    (({"desc": "Unknown result code"},), None),        # the desc of every unnamed code
    (({"desc": "anything", "result": 4242},), 4242),   # a dictionary that names its code
    (({"desc": "\udcff"},), None),
    (({},), None),
    ((), None),
    ((errno.EIO, "I/O error"), None),
    (("a text",), None),
])
def test_error_made_by_hand(args, result):
    exc = ldap.error(*args)
    assert exc.result == result and exc.args == args
    expected_desc = args[0].get("desc") if args and isinstance(args[0], dict) else None
    assert exc.desc == expected_desc and exc.info is None


def test_subclass_of_a_result_class_keeps_its_code():
    class Timeout(ldap.TIMEOUT, TimeoutError):
        pass

    exc = Timeout({"desc": "Timed out"})
    assert exc.result == 85 and exc.desc == "Timed out"
    assert isinstance(exc, ldap.error) and isinstance(exc, TimeoutError)


def test_pydoc_documents_the_exceptions_once():
    text = pydoc.plaintext.document(ldap)
    assert text.count("Methods inherited from builtins.BaseException") == 1
    assert "class error(builtins.Exception)" in text
    for name, code in ALL_CODES.items():
        assert f"class {name}(" not in text, name
        assert any(line.split()[:3] == ["|", str(code), name] for line in text.splitlines())
    # Still attributes of the package, and exported by a star import.
    namespace = {}
    exec("from ldap import *", namespace)
    assert all(namespace[name] is getattr(ldap, name) for name in ALL_CODES)
    assert "error" in dir(ldap) and "open" in dir(ldap)


def test_help_on_a_class_shows_its_docstring():
    text = pydoc.plaintext.document(ldap.INVALID_CREDENTIALS)
    assert "result code 49" in text and "password" in text
