"""Binding, synchronously and not, and the rebind function that answers for referrals."""

import gc
import threading
import time

import pytest

import ldap
from tests.support import ber

SUFFIX = "dc=example,dc=com"


def _bind_fields(raw):
    """(version, dn, password) of a BindRequest message."""
    _, message, _ = ber.read_tlv(raw)
    (_, _), (tag, op) = ber.elements(message)[:2]
    assert tag == ber.BIND_REQUEST
    (_, version), (_, dn), (auth_tag, password) = ber.elements(op)
    assert auth_tag == 0x80                     # simple authentication
    return int.from_bytes(version, "big"), dn, password


def _bind_ok(msgid):
    return ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, 0))


def _can_write(conn):
    """True when the session is bound as the root DN (anonymous may not add)."""
    dn = "cn=bind-probe," + SUFFIX
    try:
        conn.add_s(dn, [("objectClass", ["person"]), ("cn", "bind-probe"), ("sn", "p")])
    except (ldap.INSUFFICIENT_ACCESS, ldap.STRONG_AUTH_REQUIRED):
        return False
    conn.delete_s(dn)
    return True


def test_synchronous_binds(conn, slapd, directory):
    assert conn.simple_bind_s(slapd.root_dn, slapd.root_pw) is None
    assert _can_write(conn)
    assert conn.simple_bind_s(None, None) is None          # anonymous: two null pointers
    assert not _can_write(conn)
    assert conn.bind_s(slapd.root_dn, slapd.root_pw.encode(), ldap.AUTH_SIMPLE) is None
    assert _can_write(conn)
    assert conn.simple_bind_s("", "") is None              # empty texts: anonymous too
    assert not _can_write(conn)


def test_wrong_password_raises_invalid_credentials_and_the_connection_goes_on(conn, slapd):
    for bind in (lambda: conn.simple_bind_s(slapd.root_dn, "wrong"),
                 lambda: conn.bind_s(slapd.root_dn, "wrong", ldap.AUTH_SIMPLE)):
        with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
            bind()
        (value,) = raised.value.args
        assert value["desc"] and set(value) <= {"desc", "info"}
        assert conn.errno == 49
    assert conn.simple_bind_s(slapd.root_dn, slapd.root_pw) is None


def test_asynchronous_binds_are_collected_with_result(conn, slapd):
    msgid = conn.simple_bind(slapd.root_dn, slapd.root_pw)
    assert isinstance(msgid, int)
    assert conn.result(msgid) == ("RES_BIND", [])
    msgid = conn.bind(slapd.root_dn, slapd.root_pw, ldap.AUTH_SIMPLE)
    assert conn.result(msgid, 1) == ("RES_BIND", [])
    # A refused bind is still a delivered message.
    msgid = conn.simple_bind(slapd.root_dn, "wrong")
    assert conn.result(msgid) == ("RES_BIND", [])
    assert conn.simple_bind(None, None) != msgid


@pytest.mark.parametrize("method, args, exc", [
    ("bind_s", ("cn=x", None, ldap.AUTH_SIMPLE), TypeError),
    ("bind_s", ("cn=x", "pw", "simple"), TypeError),
    ("bind", ("cn=x", "pw"), TypeError),
    ("bind_s", (b"cn=x", "pw", ldap.AUTH_SIMPLE), TypeError),
    ("simple_bind_s", ("cn=x",), TypeError),
    ("simple_bind_s", ("cn=x", 5), TypeError),
    ("simple_bind_s", ("cn=x", bytearray(b"pw")), TypeError),
    ("simple_bind_s", ("cn=x", "p\0w"), ValueError),
    ("bind_s", ("cn=x", b"p\0w", ldap.AUTH_SIMPLE), ValueError),
    ("simple_bind", ("cn=\0x", None), ValueError),
])
def test_bind_argument_errors(conn, method, args, exc):
    with pytest.raises(exc):
        getattr(conn, method)(*args)
    assert conn.errno == 0                      # nothing reached the library


def test_bind_passes_who_and_credentials_unchanged(fake_server):
    server = fake_server([_bind_ok] * 3)
    conn = ldap.open(server.host, server.port)
    conn.simple_bind_s("cn=J\u00fcrgen,o=x", "p\u00e4ss")
    conn.bind_s("cn=a", b"\xff\xfe", ldap.AUTH_SIMPLE)
    conn.simple_bind_s(None, None)
    binds = [_bind_fields(raw) for _, op, raw in server.requests if op == ber.BIND_REQUEST]
    assert binds == [
        (3, "cn=J\u00fcrgen,o=x".encode(), "p\u00e4ss".encode()),
        (3, b"cn=a", b"\xff\xfe"),
        (3, b"", b""),
    ]


def test_version_attribute_selects_the_protocol_version(fake_server):
    server = fake_server([_bind_ok] * 2)
    conn = ldap.open(server.host, server.port)
    conn.version = 2
    conn.simple_bind_s("cn=old", "pw")
    conn.version = 3
    conn.simple_bind_s("cn=new", "pw")
    binds = [_bind_fields(raw) for _, op, raw in server.requests if op == ber.BIND_REQUEST]
    assert [(version, dn) for version, dn, _ in binds] == [(2, b"cn=old"), (3, b"cn=new")]


def test_any_method_number_reaches_the_library(conn):
    with pytest.raises(ldap.error) as raised:
        conn.bind_s("cn=x", "pw", 12345)
    assert isinstance(raised.value.args[0], dict)


# ---------------------------------------------------------------------------
# Rebind function


@pytest.fixture
def referral_pair(fake_server):
    """(referring server, target server): the first answers every search with a referral to
    the second, which answers binds and searches with success and one entry."""
    target_binds = []

    def target(conn, msgid, op_tag, raw):
        if op_tag == ber.BIND_REQUEST:
            target_binds.append(_bind_fields(raw))
            conn.send(_bind_ok(msgid))
        elif op_tag == ber.SEARCH_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.search_entry("cn=found,o=there",
                                                               {"cn": [b"found"]})))
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))

    there = fake_server(target)
    there.binds = target_binds

    def referring(conn, msgid, op_tag, raw):
        if op_tag == ber.BIND_REQUEST:
            conn.send(_bind_ok(msgid))
        elif op_tag == ber.DELETE_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.DELETE_RESPONSE, 0)))
        else:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(
                ber.SEARCH_DONE, 10, referrals=[f"{there.uri}/o=there"])))

    return fake_server(referring), there


def test_set_rebind_proc_accepts_only_functions_and_none(conn):
    class Holder:
        def method(self, c):
            return ("", "", ldap.AUTH_SIMPLE)

    for wrong in (Holder().method, len, "f", 5, Holder):
        with pytest.raises(TypeError) as raised:
            conn.set_rebind_proc(wrong)
        assert raised.value.args == ("expected function or None",)
    assert conn.set_rebind_proc(lambda c: ("", "", ldap.AUTH_SIMPLE)) is None
    assert conn.set_rebind_proc(None) is None
    assert conn.set_rebind_proc(None) is None          # with nothing registered
    with pytest.raises(TypeError):
        conn.set_rebind_proc()


def test_rebind_function_supplies_the_credentials(referral_pair):
    here, there = referral_pair
    conn = ldap.open(here.host, here.port)
    calls = []

    def rebind(connection):
        calls.append(connection)
        return ("cn=referred,o=there", "secret", ldap.AUTH_SIMPLE)

    conn.set_rebind_proc(rebind)
    del rebind                                  # the registration keeps it alive
    gc.collect()
    entries = conn.search_s("o=here", ldap.SCOPE_SUBTREE, "(cn=*)")
    assert entries == [("cn=found,o=there", {"cn": [b"found"]})]
    assert calls and all(c is conn for c in calls)
    assert there.binds[-1][1:] == (b"cn=referred,o=there", b"secret")
    conn.set_rebind_proc(None)


@pytest.mark.parametrize("answer, printed", [
    (lambda c: ["cn=x", "pw", ldap.AUTH_SIMPLE], "TypeError"),     # a list, not a tuple
    (lambda c: ("cn=x", "pw", "simple"), "TypeError"),             # method not an integer
    (lambda c: ("cn=x", None, ldap.AUTH_SIMPLE), "TypeError"),     # cred None
    (lambda c: ("cn=x", "pw"), "TypeError"),                       # too short
    (lambda c: 1 / 0, "ZeroDivisionError"),                        # raises
    # A blocking call on the connection being served would wait for itself.
    (lambda c: c.search_s("o=x", 0, "(cn=*)"), "already in progress"),
])
def test_failing_rebind_function_prints_and_does_not_raise(referral_pair, capfd, answer,
                                                           printed):
    here, there = referral_pair
    conn = ldap.open(here.host, here.port)
    conn.set_rebind_proc(answer)
    try:
        conn.search_s("o=here", ldap.SCOPE_SUBTREE, "(cn=*)")
    except ldap.error:
        pass                                    # the library decides what a refused rebind gives
    except Exception as e:                      # pragma: no cover - the failure under test
        pytest.fail(f"the rebind function's failure reached the program: {e!r}")
    finally:
        conn.set_rebind_proc(None)
    assert printed in capfd.readouterr().err
    assert not any(who == b"cn=x" for _, who, _ in there.binds)


def test_other_threads_use_the_connection_while_the_rebind_function_runs(referral_pair):
    here, there = referral_pair
    conn = ldap.open(here.host, here.port)
    in_function = threading.Event()
    found = []

    def rebind(c):
        in_function.set()
        time.sleep(0.2)                         # lets the main thread reach the connection
        return ("cn=referred,o=there", "secret", ldap.AUTH_SIMPLE)

    conn.set_rebind_proc(rebind)
    # The referral is met on a thread of its own; the main thread's call waits its turn.
    worker = threading.Thread(target=lambda: found.append(_referred_search(conn)))
    worker.start()
    try:
        assert in_function.wait(30)
        assert conn.delete_s("cn=x,o=here") is None
    finally:
        worker.join(30)
        conn.set_rebind_proc(None)
    assert found == [[("cn=found,o=there", {"cn": [b"found"]})]]
    assert there.binds[-1][1] == b"cn=referred,o=there"


def _referred_search(conn):
    try:
        return conn.search_s("o=here", ldap.SCOPE_SUBTREE, "(cn=*)")
    except ldap.error as e:                     # the library decides what a refused rebind gives
        return e


def test_only_the_registered_connection_is_served(referral_pair):
    here, there = referral_pair
    calls = []

    def registering(name):
        return lambda c: calls.append((name, c)) or ("cn=" + name, "pw", ldap.AUTH_SIMPLE)

    first, second = ldap.open(here.host, here.port), ldap.open(here.host, here.port)
    first.set_rebind_proc(registering("first"))
    second.set_rebind_proc(registering("second"))      # one registration for the module
    _referred_search(first)
    assert calls == []
    assert _referred_search(second) == [("cn=found,o=there", {"cn": [b"found"]})]
    assert calls == [("second", second)]
    calls.clear()
    first.set_rebind_proc(None)                 # clears what was registered through second
    _referred_search(second)
    assert calls == []


# ---- binds wait for what is outstanding on their connection -------------------------------------

from tests.support.fake_server import DROP, SILENT, Pause  # noqa: E402

OUTSTANDING = 300        # past what slapd keeps for an anonymous connection, under what it keeps
ANSWER_BOUND = 60.0      # for a bound one; the bound on every wait for the answers below


def _searches(conn, count=OUTSTANDING):
    return [conn.search(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["dn"])
            for _ in range(count)]


def _collected(conn, msgids):
    """Each search's outcome: its entry count, or the class of the error it ended with. A search
    left waiting is one that never got its answer."""
    deadline = time.monotonic() + ANSWER_BOUND
    outcomes = []
    for msgid in msgids:
        try:
            kind, entries = conn.result(msgid, 1, max(0.01, deadline - time.monotonic()))
        except ldap.error as e:
            outcomes.append(type(e).__name__)
            continue
        outcomes.append(len(entries) if kind == "RES_SEARCH_RESULT" else f"left waiting ({kind})")
    return outcomes


def _whoami(conn):
    return conn.whoami_s().lower()


@pytest.mark.parametrize("how", ["simple_bind_s", "bind_s", "simple_bind", "bind"])
def test_a_bind_waits_for_the_searches_outstanding(slapd, how):
    conn = ldap.open(slapd.host, slapd.port)
    conn.simple_bind_s(slapd.root_dn, slapd.root_pw)   # slapd keeps more for a bound one
    size = len(conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["dn"]))
    msgids = _searches(conn)
    if how == "simple_bind_s":
        conn.simple_bind_s("", "")
    elif how == "bind_s":
        conn.bind_s("", "", ldap.AUTH_SIMPLE)
    else:
        bind = getattr(conn, how)("", "", *([ldap.AUTH_SIMPLE] if how == "bind" else []))
        later = _searches(conn, 5)               # these wait behind the bind
        assert conn.result(bind, 1, ANSWER_BOUND) == ("RES_BIND", [])
        assert _collected(conn, later) == [size] * 5
    assert _collected(conn, msgids) == [size] * OUTSTANDING
    assert _whoami(conn) == ""
    conn.simple_bind_s(slapd.root_dn, slapd.root_pw)
    assert _whoami(conn) == "dn:" + slapd.root_dn.lower()
    conn.unbind()


def test_threads_searching_while_another_binds(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    conn.simple_bind_s(slapd.root_dn, slapd.root_pw)
    outcomes, errors = [], []

    def searching():
        try:
            for _ in range(3):
                outcomes.extend(_collected(conn, _searches(conn, 50)))
        except Exception as e:  # noqa: BLE001 -- handed to the test
            errors.append(e)

    threads = [threading.Thread(target=searching) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(5):
        conn.simple_bind_s(slapd.root_dn, slapd.root_pw)
    for t in threads:
        t.join(ANSWER_BOUND)
    assert not any(t.is_alive() for t in threads)
    assert not errors
    assert len(outcomes) == 3 * 3 * 50 and all(isinstance(n, int) and n > 0 for n in outcomes)
    assert _whoami(conn) == "dn:" + slapd.root_dn.lower()
    conn.unbind()


class _Answering:
    """A fake server's handler that answers every request from a thread of its own, after a
    pause, and logs ("got", op, msgid) as each request is read and ("sent", op, msgid) as each
    answer goes out."""

    PAUSE = 0.2

    def __init__(self):
        self.log = []
        self._lock = threading.Lock()
        self.threads = []

    def __call__(self, conn, msgid, op_tag, raw):
        with self._lock:
            self.log.append(("got", op_tag, msgid))
        t = threading.Thread(target=self._answer, args=(conn, msgid, op_tag), daemon=True)
        self.threads.append(t)
        t.start()

    def _answer(self, conn, msgid, op_tag):
        conn.sleep(self.PAUSE)
        if op_tag == ber.SEARCH_REQUEST:
            reply = (ber.ldap_message(msgid, ber.search_entry("cn=x", {"cn": [b"x"]}))
                     + ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))
        else:
            reply = ber.ldap_message(msgid, ber.ldap_result(ber.RESPONSE_TO[op_tag], 0))
        with self._lock:
            self.log.append(("sent", op_tag, msgid))
            conn.send(reply)

    def index(self, what, op_tag, msgid):
        return self.log.index((what, op_tag, msgid))


def test_the_bind_reaches_the_server_after_the_earlier_answers(fake_server):
    handler = _Answering()
    server = fake_server(handler)
    conn = ldap.open("127.0.0.1", server.port)
    before = _searches(conn, 3)
    bind = conn.simple_bind("cn=someone", "secret")
    after = _searches(conn, 2)
    assert _collected(conn, before + after) == [1] * 5
    assert conn.result(bind, 1, ANSWER_BOUND) == ("RES_BIND", [])
    conn.unbind()
    for t in handler.threads:
        t.join(5)
    S, B = ber.SEARCH_REQUEST, ber.BIND_REQUEST
    bind_arrived = handler.index("got", B, bind)
    assert all(handler.index("sent", S, m) < bind_arrived for m in before), handler.log
    bind_answered = handler.index("sent", B, bind)
    assert all(handler.index("got", S, m) > bind_answered for m in after), handler.log


def test_an_abandoned_request_lets_the_bind_go(fake_server):
    server = fake_server([SILENT, _bind_ok])
    conn = ldap.open("127.0.0.1", server.port)
    silent = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    bind = conn.simple_bind("cn=someone", "secret")
    assert conn.result(bind, 1, 0.2) == (None, None)   # waits for the search, unsent
    conn.abandon(silent)
    assert conn.result(bind, 1, ANSWER_BOUND) == ("RES_BIND", [])
    assert server.ops() == [ber.SEARCH_REQUEST, ber.ABANDON_REQUEST, ber.BIND_REQUEST]
    conn.unbind()


def test_a_bind_abandoned_while_it_waits_is_never_sent(fake_server):
    server = fake_server([[Pause(0.3), _search_done], _search_done])
    conn = ldap.open("127.0.0.1", server.port)
    first = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    bind = conn.simple_bind("cn=someone", "secret")
    behind = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    conn.abandon(bind)
    assert conn.result(first, 1, ANSWER_BOUND) == ("RES_SEARCH_RESULT", [])
    assert conn.result(behind, 1, ANSWER_BOUND) == ("RES_SEARCH_RESULT", [])
    assert ber.BIND_REQUEST not in server.ops()
    assert ber.ABANDON_REQUEST not in server.ops()
    conn.unbind()


def test_a_connection_lost_while_the_bind_waits_fails_it_and_what_is_behind(fake_server):
    server = fake_server([[Pause(0.3), DROP]])
    conn = ldap.open("127.0.0.1", server.port)
    first = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    bind = conn.simple_bind("cn=someone", "secret")
    behind = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    for msgid in (first, bind, behind):
        with pytest.raises(ldap.SERVER_DOWN):
            conn.result(msgid, 1, ANSWER_BOUND)
    assert ber.BIND_REQUEST not in server.ops()
    with pytest.raises(ldap.SERVER_DOWN):
        conn.simple_bind_s("cn=someone", "secret")


def test_answers_from_the_cache_do_not_hold_a_bind(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    conn.enable_cache()
    expected = conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    cached = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")   # answered at once
    conn.simple_bind_s(slapd.root_dn, slapd.root_pw)
    assert conn.result(cached, 1, ANSWER_BOUND) == ("RES_SEARCH_RESULT", expected)
    assert _whoami(conn) == "dn:" + slapd.root_dn.lower()
    conn.unbind()


def _search_done(msgid):
    return ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0))


@pytest.fixture(scope="module")
def sasl_server():
    from tests.support.sasl import sasl_slapd
    from tests.support.slapd import SlapdError
    server = sasl_slapd()
    try:
        server.start()
    except SlapdError as e:
        pytest.fail(f"the SASL test server did not start: {e}", pytrace=False)
    yield server
    server.stop()


@pytest.mark.parametrize("mechanism", ["SCRAM-SHA-256", "DIGEST-MD5"])
def test_a_sasl_bind_waits_for_the_searches_outstanding(sasl_server, mechanism):
    from tests.support.sasl import PASSWORDS
    conn = ldap.open(sasl_server.host, sasl_server.port)
    conn.simple_bind_s(sasl_server.root_dn, sasl_server.root_pw)
    size = len(conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["dn"]))
    msgids = _searches(conn)
    behind = []

    def meanwhile():
        # Started while the exchange runs: these wait for its end (and its security layer).
        behind.extend(_searches(conn, 5))

    t = threading.Thread(target=meanwhile)
    t.start()
    conn.sasl_bind_s(mechanism, user="bjensen", password=PASSWORDS["bjensen"])
    t.join(ANSWER_BOUND)
    assert _collected(conn, msgids) == [size] * OUTSTANDING
    # Answered under one identity or the other, as they came before or after the bind.
    assert [isinstance(n, int) and n > 0 for n in _collected(conn, behind)] == [True] * 5
    assert _whoami(conn) == f"dn:uid=bjensen,ou=people,{SUFFIX}"
    conn.unbind()


def test_a_referral_followed_elsewhere_does_not_hold_a_bind(fake_server):
    def there_handler(conn, msgid, op_tag, raw):
        if op_tag == ber.BIND_REQUEST:          # the anonymous bind of the referral; searches
            conn.send(_bind_ok(msgid))          # there are never answered

    there = fake_server(there_handler)

    def here_handler(conn, msgid, op_tag, raw):
        if op_tag == ber.SEARCH_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(
                ber.SEARCH_DONE, 10, referrals=[f"{there.uri}/o=there"])))
        elif op_tag == ber.BIND_REQUEST:
            conn.send(_bind_ok(msgid))

    here = fake_server(here_handler)
    conn = ldap.open("127.0.0.1", here.port)
    referred = conn.search("o=here", ldap.SCOPE_SUBTREE, "(cn=*)")
    # The bind follows the referral as it waits; the search left waiting there is not the bind's
    # connection's, so the bind goes out all the same.
    conn.simple_bind_s("cn=someone", "secret")
    assert here.ops() == [ber.SEARCH_REQUEST, ber.BIND_REQUEST]
    deadline = time.monotonic() + ANSWER_BOUND
    while ber.SEARCH_REQUEST not in there.ops() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert there.ops() == [ber.BIND_REQUEST, ber.SEARCH_REQUEST]
    assert conn.result(referred, 1, 0.2) == (None, None)
    conn.abandon(referred)
    conn.unbind()
