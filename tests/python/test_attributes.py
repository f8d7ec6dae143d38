"""The session fields as connection attributes, and the printed form."""

import pytest

import ldap
from tests.support import ber

SUFFIX = "dc=example,dc=com"
FRESH = ("<LDAP {lberoptions:0, deref:DEREF_NEVER, timelimit:0 (NO_LIMIT), "
         "sizelimit:0 (NO_LIMIT), errno:0, error:(null), matched:(null), refhoplimit:5, "
         "options:< OPT_REFERRALS >}>")


@pytest.fixture
def conn(fake_server):
    server = fake_server([])
    connection = ldap.open(server.host, server.port)
    yield connection
    if connection.valid:
        connection.unbind()


def _failing(fake_server, code, matched=b"", text=b""):
    """A connection whose first modify_s fails with these texts."""
    server = fake_server([lambda msgid: ber.ldap_message(
        msgid, ber.ldap_result(ber.MODIFY_RESPONSE, code, matched, text))])
    connection = ldap.open(server.host, server.port)
    with pytest.raises(ldap.error):
        connection.modify_s("cn=x", [])
    return connection


def test_a_new_connection(conn):
    assert repr(conn) == FRESH
    assert (conn.lberoptions, conn.deref, conn.timelimit, conn.sizelimit, conn.errno,
            conn.error, conn.matched, conn.refhoplimit, conn.options, conn.valid,
            conn.version) == (0, 0, 0, 0, 0, None, None, 5, ldap.OPT_REFERRALS, 1, 3)
    assert callable(conn.search) and conn.search.__self__ is conn
    with pytest.raises(AttributeError):
        conn.no_such_thing


@pytest.mark.parametrize("name, accepted, refused", [
    ("options", [0, 1, 2, 3, 4], [5, 6, -1, 2**31]),
    ("deref", [0, 3, 7, 2147483647], [-1, 2147483648]),
    ("timelimit", [0, 30, 2147483647], [-1, 2147483648, 2**64]),
    ("sizelimit", [0, 1, 2147483647], [-1, -2147483649]),
    ("refhoplimit", [0, 5, 2147483647], [-1]),
    ("lberoptions", [0, 1, 127], [-1, 256]),
    ("version", [2, 3], [0, 1, 4, -3]),
])
def test_settable_fields_and_their_ranges(conn, name, accepted, refused):
    for value in accepted:
        setattr(conn, name, value)
        assert getattr(conn, name) == value
    kept = getattr(conn, name)
    for value in refused:
        with pytest.raises(ValueError) as raised:
            setattr(conn, name, value)
        assert raised.value.args == ("value out of range",)
        assert getattr(conn, name) == kept


def test_lberoptions_is_one_signed_byte(conn):
    conn.lberoptions = 200
    assert conn.lberoptions == -56
    assert "lberoptions:-56," in repr(conn)
    conn.lberoptions = 255
    assert conn.lberoptions == -1


@pytest.mark.parametrize("name, value, exc, message", [
    ("errno", 0, AttributeError, "read-only attribute"),
    ("valid", "a string", AttributeError, "read-only attribute"),
    ("error", None, AttributeError, "read-only attribute"),
    ("matched", 1, AttributeError, "read-only attribute"),
    ("x", "x", TypeError, "expected integer"),
    ("timelimit", 1.5, TypeError, "expected integer"),
    ("timelimit", "5", TypeError, "expected integer"),
    ("x", 1, NameError, "cannot set that field"),
    ("search", 1, NameError, "cannot set that field"),
    ("search", None, TypeError, "expected integer"),
])
def test_write_errors(conn, name, value, exc, message):
    with pytest.raises(exc) as raised:
        setattr(conn, name, value)
    assert raised.value.args == (message,)
    assert repr(conn) == FRESH


def test_deletion(conn):
    with pytest.raises(TypeError, match="expected integer"):
        del conn.timelimit
    with pytest.raises(AttributeError, match="read-only attribute"):
        del conn.errno
    assert conn.timelimit == 0


def test_integer_like_values_are_accepted(conn):
    conn.timelimit = True
    assert conn.timelimit == 1

    class Index:
        def __index__(self):
            return 42

    conn.sizelimit = Index()
    assert conn.sizelimit == 42


def test_printed_form_shows_the_settings(conn):
    conn.options = ldap.OPT_RESTART
    conn.deref = ldap.DEREF_ALWAYS
    conn.timelimit = 30
    conn.sizelimit = 100
    conn.refhoplimit = 2
    assert repr(conn) == (
        "<LDAP {lberoptions:0, deref:DEREF_ALWAYS, timelimit:30, sizelimit:100, errno:0, "
        "error:(null), matched:(null), refhoplimit:2, options:< OPT_RESTART >}>")
    conn.options = 0
    assert repr(conn).endswith("options:< >}>")
    conn.options = ldap.OPT_REFERRALS | 1             # other bits leave no trace
    assert repr(conn).endswith("options:< OPT_REFERRALS >}>")
    for deref, name in [(1, "DEREF_SEARCHING"), (2, "DEREF_FINDING"), (7, "*illegal*")]:
        conn.deref = deref
        assert f"deref:{name}," in repr(conn)


def test_failure_state(fake_server):
    conn = _failing(fake_server, 32, b"dc=example,dc=com", b"no such entry")
    assert (conn.errno, conn.error, conn.matched) == (32, "no such entry", "dc=example,dc=com")
    assert ("errno:32, error:'no such entry', matched:'dc=example,dc=com', "
            in repr(conn))
    empty = _failing(fake_server, 50)
    assert "errno:50, error:'', matched:''," in repr(empty) or \
        "errno:50, error:(null), matched:(null)," in repr(empty)
    assert (empty.error, empty.matched) in (("", ""), (None, None))


def test_texts_that_are_not_utf8(fake_server):
    conn = _failing(fake_server, 53, b"o=\xff", b"bad \xfe byte")
    assert conn.error == "bad \udcfe byte" and conn.matched == "o=\udcff"
    assert "error:'bad \udcfe byte'" in repr(conn)


@pytest.mark.parametrize("error_size, matched_size", [(10000, 0), (0, 10000), (5000, 5000),
                                                      (100, 8000), (4000, 30)])
def test_printed_form_stays_under_4096_bytes(fake_server, error_size, matched_size):
    error = "e" * (error_size - 1) + "\u00e9" if error_size else ""
    matched = "m" * matched_size
    conn = _failing(fake_server, 53, matched.encode(), error.encode())
    form = repr(conn)
    size = len(form.encode("utf-8", "surrogateescape"))
    assert size < 4096
    assert form.startswith("<LDAP {lberoptions:0,") and form.endswith("options:< OPT_REFERRALS >}>")
    error_part = form.split("error:'", 1)[1].split("', matched:", 1)[0]
    matched_part = form.split("matched:'", 1)[1].split("', refhoplimit:", 1)[0]
    for full, shown in ((error, error_part), (matched, matched_part)):
        if len(shown) < len(full):
            assert shown.endswith("...") and full.startswith(shown[:-3])
        else:
            assert shown == full
    # A short text keeps all of itself; only what does not fit is cut.
    if min(error_size, matched_size) <= 100:
        assert error_part == error or matched_part == matched
    assert conn.error == error                       # the attribute itself is never cut
