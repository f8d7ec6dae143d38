"""Opening, unbinding and releasing connections, and the lock protocol of blocking calls."""

import errno
import gc
import os
import socket
import threading

import pytest

import ldap
from tests.support import ber
from tests.support.fake_server import SILENT
from tests.support.harness import interrupting

SUFFIX = "dc=example,dc=com"

# One correct argument list per method: on an unbound connection each must raise
# "LDAP connection invalid" (the add_s row has a malformed modlist: validity comes first).
METHOD_CALLS = [
    ("abandon", (1,)), ("add", ("cn=x", [])), ("add_s", ("cn=x", "not a modlist")),
    ("bind", ("cn=x", "pw", ldap.AUTH_SIMPLE)), ("bind_s", ("cn=x", "pw", ldap.AUTH_SIMPLE)),
    ("set_rebind_proc", (None,)), ("simple_bind", (None, None)), ("simple_bind_s", ("", "")),
    ("enable_cache", ()), ("disable_cache", ()), ("set_cache_options", (1,)),
    ("destroy_cache", ()), ("flush_cache", ()), ("uncache_entry", ("cn=x",)),
    ("uncache_request", (1,)), ("compare", ("cn=x", "cn", "x")),
    ("compare_s", ("cn=x", "cn", "x")), ("delete", ("cn=x",)), ("delete_s", ("cn=x",)),
    ("modify", ("cn=x", [])), ("modify_s", ("cn=x", 5)), ("modrdn", ("cn=x", "cn=y")),
    ("modrdn_s", ("cn=x", "cn=y", 0)), ("result", ()), ("search", (SUFFIX, 0, "(cn=*)")),
    ("search_s", (SUFFIX, 0, "(cn=*)", "cn")), ("search_st", (SUFFIX, 0, "(cn=*)", None, 0, 1.0)),
    ("ufn_search_s", ("x", None)), ("ufn_setfilter", ("/nonexistent",)),
    ("ufn_setprefix", ("o=x",)), ("url_search_s", ("ldap:///" + SUFFIX,)),
    ("url_search_st", ("ldap:///" + SUFFIX, 0, 1.0)), ("unbind", ()), ("unbind_s", ()),
]


def _readable(sock):
    import select
    return bool(select.select([sock], [], [], 0)[0])


def _unbind_count(server, expected):
    """The number of unbind requests the server has read, once it reaches `expected` (or a
    bound passes): the server reads on threads of its own."""
    for _ in range(200):
        count = server.ops().count(ber.UNBIND_REQUEST)
        if count >= expected:
            break
        threading.Event().wait(0.05)
    return count


def test_open_gives_a_valid_connection(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    assert conn.valid == 1
    assert type(conn).__name__ == "LDAP"
    assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", ["dc"]) == [
        (SUFFIX, {"dc": [b"example"]})]
    conn.unbind()


def test_open_without_a_port_uses_389():
    probe = socket.socket()
    probe.settimeout(1.0)
    listening = probe.connect_ex(("127.0.0.1", 389)) == 0
    probe.close()
    if listening:
        pytest.skip("something listens on port 389 here")
    with pytest.raises(ldap.error) as raised:
        ldap.open("127.0.0.1")
    assert type(raised.value) is ldap.error
    assert raised.value.args == (errno.ECONNREFUSED, os.strerror(errno.ECONNREFUSED))


@pytest.mark.parametrize("args, kwargs, exc", [
    ((), {}, TypeError), ((5,), {}, TypeError), ((b"localhost",), {}, TypeError),
    (("localhost", "389"), {}, TypeError), (("localhost", 389, 1), {}, TypeError),
    (("local\0host",), {}, ValueError),
    # host and port are positional only; timeout is keyword only, None or a number of seconds.
    ((), {"host": "localhost"}, TypeError), (("localhost",), {"port": 389}, TypeError),
    (("localhost",), {"timeout": 1, "retries": 2}, TypeError),
    (("localhost",), {"timeout": "1"}, TypeError), (("localhost",), {"timeout": b"1"}, TypeError),
    (("localhost",), {"timeout": -1}, ValueError),
    (("localhost",), {"timeout": -0.001}, ValueError),
    (("localhost",), {"timeout": -10**100}, ValueError),
    (("localhost",), {"timeout": float("nan")}, ValueError),
])
def test_open_argument_errors(args, kwargs, exc):
    with pytest.raises(exc):
        ldap.open(*args, **kwargs)


def test_open_timeouts_that_leave_time_to_connect(slapd):
    # Past the 32-bit range of seconds, and infinity, mean no limit at all.
    for timeout in (None, 30, 30.5, 2**31, 10**100, float("inf")):
        conn = ldap.open(slapd.host, slapd.port, timeout=timeout)
        assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", ["dc"])
        conn.unbind()


def test_open_failures_carry_errno_and_a_reason(fake_server):
    with pytest.raises(socket.gaierror) as resolver:
        socket.getaddrinfo("no-such-host.invalid", 389)
    with pytest.raises(ldap.error) as raised:
        ldap.open("no-such-host.invalid", 389)
    number, text = raised.value.args
    assert isinstance(number, int) and text == resolver.value.strerror  # the resolver's own words
    # A closed port on loopback: the system's own error number and text.
    server = fake_server([])
    port = server.port
    server.stop()
    with pytest.raises(ldap.error) as raised:
        ldap.open("127.0.0.1", port, timeout=30)
    assert raised.value.args == (errno.ECONNREFUSED, os.strerror(errno.ECONNREFUSED))


@pytest.fixture
def unanswered_port():
    """A loopback port whose listen queue is full, so that a new connect to it is never
    answered (the system drops its handshake)."""
    listener = socket.socket()
    fillers = []
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        for _ in range(8):
            filler = socket.socket()
            fillers.append(filler)
            filler.settimeout(0.5)
            try:
                filler.connect(listener.getsockname())
            except socket.timeout:
                break                           # the queue is full
        else:
            pytest.skip("this system answers connects past a full listen queue")
        yield listener.getsockname()[1]
    finally:
        for filler in fillers:
            filler.close()
        listener.close()


def test_open_gives_up_when_its_timeout_passes(unanswered_port):
    state = {"opening": False, "ticks": 0}
    stop = threading.Event()

    def other_thread():
        while not stop.is_set():
            if state["opening"]:
                state["ticks"] += 1
            stop.wait(0.005)

    thread = threading.Thread(target=other_thread)
    thread.start()
    try:
        with pytest.raises(ldap.error) as raised:
            state["opening"] = True
            try:
                ldap.open("127.0.0.1", unanswered_port, timeout=0.5)
            finally:
                state["opening"] = False
    finally:
        stop.set()
        thread.join()
    assert type(raised.value) is ldap.error
    assert raised.value.args == (errno.ETIMEDOUT, os.strerror(errno.ETIMEDOUT))
    assert state["ticks"] > 0, "no other thread ran while open waited"


@pytest.mark.parametrize("handler_raises", [True, False])
def test_ctrl_c_interrupts_an_open(unanswered_port, handler_raises):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach only the main thread")
    with interrupting(raises=handler_raises) as interrupts:
        # No timeout: only the signal ends the wait.
        if handler_raises:
            with pytest.raises(KeyboardInterrupt):
                ldap.open("127.0.0.1", unanswered_port)
        else:
            # A handler that raises nothing leaves the interrupted connect to report.
            with pytest.raises(ldap.error) as raised:
                ldap.open("127.0.0.1", unanswered_port)
            assert raised.value.args == (errno.EINTR, os.strerror(errno.EINTR))
    assert interrupts


def test_unbind_makes_every_method_invalid(fake_server):
    server = fake_server([])
    conn = ldap.open(server.host, server.port)
    assert conn.unbind() is None
    assert conn.valid == 0
    for name, args in METHOD_CALLS:
        with pytest.raises(ldap.error) as raised:
            getattr(conn, name)(*args)
        assert type(raised.value) is ldap.error, name
        assert raised.value.args == ("LDAP connection invalid",), name
    # Argument errors still come first, on an open and on an unbound connection alike.
    for target in (conn, ldap.open(server.host, server.port)):
        with pytest.raises(TypeError):
            target.unbind(1)
        with pytest.raises(TypeError):
            target.unbind_s(None)
        with pytest.raises(TypeError):
            target.bind_s("cn=x")
    assert _unbind_count(server, 1) == 1


def test_unbind_and_unbind_s_are_one_call(fake_server):
    server = fake_server([])
    first, second = (ldap.open(server.host, server.port) for _ in range(2))
    assert first.unbind_s() is None and second.unbind() is None
    assert first.valid == second.valid == 0
    with pytest.raises(ldap.error):
        first.unbind()
    assert _unbind_count(server, 2) == 2


def test_release_ends_the_session_exactly_once(fake_server):
    server = fake_server([])
    conn = ldap.open(server.host, server.port)
    del conn
    gc.collect()
    unbound = ldap.open(server.host, server.port)
    unbound.unbind()
    del unbound
    gc.collect()
    # One unbind per connection: the release of an unbound connection sends nothing.
    assert _unbind_count(server, 2) == 2


def test_unbound_connection_keeps_its_last_state(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.search_s("ou=Nowhere," + SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    conn.unbind()
    assert conn.errno == 32 and conn.matched == SUFFIX
    assert "errno:32" in repr(conn)
    conn.timelimit = 7                      # the fields stay those of the ended session
    assert conn.timelimit == 7


# ---------------------------------------------------------------------------
# Blocking calls and threads


def test_other_threads_run_while_a_call_waits(fake_server):
    ran = threading.Event()

    def handler(conn, msgid, op_tag, raw):
        # Answers only once a Python thread has run while the client waits.
        assert ran.wait(30)
        conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.DELETE_RESPONSE, 0)))

    server = fake_server(handler)
    conn = ldap.open(server.host, server.port)
    timer = threading.Timer(0.05, ran.set)      # needs the interpreter to fire
    timer.start()
    assert conn.delete_s("cn=x") is None
    timer.join()


def test_two_connections_block_in_parallel(fake_server):
    both_waiting = threading.Barrier(2, timeout=30)

    def handler(conn, msgid, op_tag, raw):
        # Neither request is answered until the other has arrived: calls that blocked one after
        # the other would never get here.
        both_waiting.wait()
        conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.DELETE_RESPONSE, 0)))

    server = fake_server(handler)
    conns = [ldap.open(server.host, server.port) for _ in range(2)]
    results = []
    threads = [threading.Thread(target=lambda c=c: results.append(c.delete_s("cn=x")))
               for c in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [None, None]


def test_second_blocking_call_on_a_connection_waits_its_turn(fake_server):
    first_arrived = threading.Event()
    release_first = threading.Event()

    def handler(conn, msgid, op_tag, raw):
        if not first_arrived.is_set():
            first_arrived.set()
            assert release_first.wait(30)
            # The second call must not have sent anything before the first is answered.
            waiting = conn._sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) \
                if _readable(conn._sock) else b""
            assert waiting == b""
        conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.DELETE_RESPONSE, 0)))

    server = fake_server(handler)
    conn = ldap.open(server.host, server.port)
    outcomes = []

    def worker():
        try:
            outcomes.append(conn.delete_s("cn=first"))
        except Exception as e:                  # pragma: no cover - reported below
            outcomes.append(e)

    thread = threading.Thread(target=worker)
    thread.start()
    assert first_arrived.wait(30)
    # The second call queues behind the first; the first is answered meanwhile.
    threading.Timer(0.1, release_first.set).start()
    assert conn.delete_s("cn=second") is None
    thread.join(30)
    assert outcomes == [None]
    # Both went through in turn, and the connection still works afterwards.
    assert server.ops().count(ber.DELETE_REQUEST) == 2
    assert conn.delete_s("cn=third") is None


def test_failed_blocking_call_leaves_the_connection_usable(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    for _ in range(3):
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            conn.simple_bind_s(slapd.root_dn, "wrong")
    assert conn.simple_bind_s(slapd.root_dn, slapd.root_pw) is None
    conn.unbind()


def test_unbind_wakes_a_call_blocked_on_the_same_connection(fake_server):
    arrived = threading.Event()

    def handler(conn, msgid, op_tag, raw):
        arrived.set()                           # and never answers

    server = fake_server(handler)
    conn = ldap.open(server.host, server.port)
    outcome = []

    def waiter():
        try:
            outcome.append(conn.delete_s("cn=x"))
        except ldap.error as e:
            outcome.append(e)

    thread = threading.Thread(target=waiter)
    thread.start()
    assert arrived.wait(30)
    conn.unbind()
    thread.join(30)
    assert not thread.is_alive(), "the blocked call did not return after unbind"
    assert len(outcome) == 1 and isinstance(outcome[0], ldap.error)
    assert conn.valid == 0


def _silent(arrived):
    return lambda conn, msgid, op_tag, raw: arrived.set()


def _trickling(arrived):
    """Answers a search with one entry at a time, slowly, for as long as the test lasts."""
    def handler(conn, msgid, op_tag, raw):
        if op_tag != ber.SEARCH_REQUEST:
            return
        for i in range(600):
            if not conn.send(ber.ldap_message(msgid, ber.search_entry(f"cn=e{i},o=x",
                                                                       {"cn": [b"e"]}))):
                return
            arrived.set()
            conn.sleep(0.05)
    return handler


@pytest.mark.parametrize("options, server_kind", [
    (ldap.OPT_REFERRALS, _silent),              # the signal ends the library's wait
    (ldap.OPT_RESTART, _trickling),             # the wait goes on; a batch stops it
])
def test_ctrl_c_stops_a_search(fake_server, options, server_kind):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach only the main thread")
    arrived = threading.Event()
    server = fake_server(server_kind(arrived))
    conn = ldap.open(server.host, server.port)
    conn.options = options
    with interrupting(after=arrived):
        with pytest.raises(KeyboardInterrupt):
            conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert conn.valid == 1
