"""Staying connected: the window of requests a connection has out at once, the deadline every
wait gets from op_timeout, what the client says when a server closes with requests unanswered,
and TCP keepalive.

A default slapd closes an anonymous connection that has more than 100 requests waiting, so the
window is what lets a thousand requests share one connection. The scripted server stands in for
a server that never answers, or closes at a given moment, and counts what it was sent."""

import asyncio
import os
import socket
import threading
import time

import pytest

import ldap
import ldap.aio as aio
from tests.support import ber
from tests.support.aio import loop_factory, run_guarded
from tests.support.fake_server import CLOSE, SILENT
from tests.support.harness import HANG_GUARD

SUFFIX = "dc=example,dc=com"
MANY = 1000
WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"


def run(coro_fn, *args):
    return run_guarded(loop_factory("asyncio"), coro_fn, args)


def wait_until(condition, what):
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen")
        time.sleep(0.01)


def searches(server):
    return [msgid for msgid, op, _ in list(server.requests) if op == ber.SEARCH_REQUEST]


def abandoned(server):
    """The message ids the server was asked to abandon."""
    ids = []
    for _, op, raw in list(server.requests):
        if op == ber.ABANDON_REQUEST:
            _, content, _ = ber.read_tlv(raw)
            _, _, pos = ber.read_tlv(content)          # the abandon's own message id
            _, target, _ = ber.read_tlv(content, pos)  # [APPLICATION 16] MessageID
            ids.append(int.from_bytes(target, "big"))
    return ids


@pytest.fixture
def default_limits(slapd):
    """The session's slapd, which keeps slapd's own limits on waiting requests."""
    assert "conn_max_pending" not in slapd.extra_config
    return slapd


# ---------------------------------------------------------------------------------------------
# A thousand requests on one anonymous connection

def test_a_thousand_blocking_searches_are_all_answered(default_limits):
    conn = ldap.open(default_limits.host, default_limits.port)
    try:
        msgids = [conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)") for _ in range(MANY)]
        answers = [conn.result(msgid, 1, HANG_GUARD) for msgid in msgids]
        assert all(kind == ldap.RES_SEARCH_RESULT and len(entries) == 1
                   for kind, entries in answers)
    finally:
        conn.unbind()


def test_a_thousand_gathered_aio_searches_are_all_answered(default_limits):
    async def main():
        async with aio.open(default_limits.host, default_limits.port) as conn:
            return await asyncio.gather(
                *(conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)") for _ in range(MANY)))

    answers = run(main)
    assert len(answers) == MANY
    assert all(len(entries) == 1 for entries in answers)


# ---------------------------------------------------------------------------------------------
# What waits in the window

def test_a_request_held_in_the_window_and_abandoned_is_never_sent(fake_server):
    server = fake_server(lambda conn, msgid, op, raw: None)   # never answers
    conn = ldap.open(server.uri, max_outstanding=2)
    first, second, held = (conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)") for _ in range(3))
    wait_until(lambda: len(searches(server)) == 2, "the first two searches")
    conn.abandon(held)   # still in the client: nothing goes
    conn.abandon(first)  # on the wire: an abandon, and its place is free
    last = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    wait_until(lambda: last in searches(server), "the search after the abandons")
    conn.unbind()
    wait_until(lambda: ber.UNBIND_REQUEST in server.ops(), "the unbind")
    assert searches(server) == [first, second, last]
    assert abandoned(server) == [first]


def test_requests_that_run_long_never_keep_the_rest_waiting_while_there_is_room(fake_server):
    # Three of four places go to searches that never end; the compares behind them share
    # the one place left, each going out as the one before is answered.
    def handler(conn, msgid, op, raw):
        if op == ber.COMPARE_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.COMPARE_RESPONSE, 6)))

    server = fake_server(handler)
    conn = ldap.open(server.uri, max_outstanding=4, op_timeout=HANG_GUARD)
    for _ in range(3):
        conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    compares = [conn.compare("cn=x," + SUFFIX, "cn", "x") for _ in range(5)]
    for msgid in compares:
        assert conn.result(msgid, 1, HANG_GUARD)[0] == "RES_COMPARE"
    conn.unbind()


def test_what_the_window_holds_when_the_connection_dies_raises_and_is_never_sent(fake_server):
    def handler(conn, msgid, op, raw):
        if op == ber.SEARCH_REQUEST:
            conn.close()

    server = fake_server(handler)
    conn = ldap.open(server.uri, max_outstanding=1)
    search = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    add = conn.add("cn=held," + SUFFIX, [("cn", [b"held"]), ("objectClass", [b"device"])])
    for msgid in (search, add):
        with pytest.raises(ldap.SERVER_DOWN):
            conn.result(msgid, 1, HANG_GUARD)
    assert ber.ADD_REQUEST not in server.ops()


# ---------------------------------------------------------------------------------------------
# op_timeout: every wait without a deadline of its own

MODLIST = [("cn", [b"x"]), ("objectClass", [b"device"])]
NEVER_ANSWERED = [
    # (call, the request the server sees, abandoned: a bind is not, its connection closes)
    (lambda c: c.simple_bind_s("cn=x," + SUFFIX, "secret"), ber.BIND_REQUEST, False),
    (lambda c: c.add_s("cn=x," + SUFFIX, MODLIST), ber.ADD_REQUEST, True),
    (lambda c: c.modify_s("cn=x," + SUFFIX, [(ldap.MOD_REPLACE, "cn", [b"y"])]),
     ber.MODIFY_REQUEST, True),
    (lambda c: c.delete_s("cn=x," + SUFFIX), ber.DELETE_REQUEST, True),
    (lambda c: c.compare_s("cn=x," + SUFFIX, "cn", "x"), ber.COMPARE_REQUEST, True),
    (lambda c: c.modrdn_s("cn=x," + SUFFIX, "cn=y"), ber.MODRDN_REQUEST, True),
    (lambda c: c.whoami_s(), ber.EXTENDED_REQUEST, True),
    (lambda c: c.extop_s(WHOAMI_OID), ber.EXTENDED_REQUEST, True),
    (lambda c: c.start_tls_s(), ber.EXTENDED_REQUEST, False),
    (lambda c: c.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)"), ber.SEARCH_REQUEST, True),
    (lambda c: c.search_iter(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)").__next__(), ber.SEARCH_REQUEST, True),
]


@pytest.mark.parametrize("call, op, is_abandoned", NEVER_ANSWERED)
def test_op_timeout_bounds_every_wait_with_no_deadline_of_its_own(fake_server, call, op,
                                                                  is_abandoned):
    server = fake_server(lambda conn, msgid, op, raw: None)
    conn = ldap.open(server.uri, op_timeout=0.2)
    with pytest.raises(ldap.TIMEOUT):
        call(conn)
    sent = [msgid for msgid, tag, _ in list(server.requests) if tag == op]
    assert len(sent) == 1
    if is_abandoned:
        wait_until(lambda: abandoned(server) == sent, "the abandon")
        conn.unbind()
    else:
        # What the server made of a bind or a StartTLS is unknown: the connection goes.
        with pytest.raises(ldap.SERVER_DOWN):
            conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
        assert abandoned(server) == []


def test_a_bind_that_never_went_out_times_out_and_the_connection_stays(fake_server):
    def handler(conn, msgid, op, raw):
        if op == ber.COMPARE_REQUEST:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.COMPARE_RESPONSE, 6)))

    server = fake_server(handler)   # searches are never answered
    conn = ldap.open(server.uri, op_timeout=0.2)
    search = conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    with pytest.raises(ldap.TIMEOUT):   # it waits for the search to end: it is never sent
        conn.simple_bind_s("cn=x," + SUFFIX, "secret")
    conn.abandon(search)
    assert conn.compare_s("cn=x," + SUFFIX, "cn", "x") == 1
    assert ber.BIND_REQUEST not in server.ops()
    conn.unbind()


def test_a_call_with_a_timeout_of_its_own_keeps_it(fake_server):
    def handler(conn, msgid, op, raw):
        conn.sleep(0.5)   # well past op_timeout, well within the call's own
        conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))

    server = fake_server(handler)
    conn = ldap.open(server.uri, op_timeout=0.05)
    assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", None, 0, HANG_GUARD) == []
    assert conn.search_st(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", None, 0, HANG_GUARD) == []
    conn.unbind()


def test_op_timeout_in_aio(fake_server):
    server = fake_server(lambda conn, msgid, op, raw: None)

    async def main():
        conn = await aio.open(server.uri, op_timeout=0.2)
        with pytest.raises(ldap.TIMEOUT):
            await conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
        with pytest.raises(ldap.TIMEOUT):
            await conn.compare("cn=x," + SUFFIX, "cn", "x")
        with pytest.raises(ldap.TIMEOUT):
            await conn.simple_bind("cn=x," + SUFFIX, "secret")
        with pytest.raises(ldap.error):   # the bind's connection was closed
            await conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
        await conn.unbind()

    run(main)
    assert len(abandoned(server)) == 2
    assert ber.BIND_REQUEST in server.ops()


# ---------------------------------------------------------------------------------------------
# A server that closes with requests outstanding, and updates that are never sent twice

def closing_after(count):
    """A handler that closes the connection once it has been sent `count` searches."""
    seen = []
    lock = threading.Lock()

    def handler(conn, msgid, op, raw):
        with lock:
            seen.append(msgid)
            last = len(seen) == count
        if last:
            conn.close()

    return handler


def test_a_server_that_closes_says_how_many_requests_it_left(fake_server):
    server = fake_server(closing_after(5))
    conn = ldap.open(server.uri)
    msgids = [conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)") for _ in range(5)]
    for msgid in msgids:
        with pytest.raises(ldap.SERVER_DOWN) as raised:
            conn.result(msgid, 1, HANG_GUARD)
        assert raised.value.info == "the server closed the connection with 5 requests outstanding"


def test_a_server_that_closes_says_so_in_aio(fake_server):
    server = fake_server(closing_after(3))

    async def main():
        async with aio.open(server.uri) as conn:
            return await asyncio.gather(*(conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)") for _ in range(3)),
                                        return_exceptions=True)

    for error in run(main):
        assert isinstance(error, ldap.SERVER_DOWN)
        assert error.info == "the server closed the connection with 3 requests outstanding"


def test_an_update_whose_connection_dies_raises_and_is_sent_once(fake_server):
    server = fake_server([CLOSE])
    conn = ldap.open(server.uri)
    with pytest.raises(ldap.SERVER_DOWN):
        conn.add_s("cn=once," + SUFFIX, MODLIST)
    assert server.ops().count(ber.ADD_REQUEST) == 1
    with pytest.raises(ldap.SERVER_DOWN):
        conn.add_s("cn=once," + SUFFIX, MODLIST)
    assert server.ops().count(ber.ADD_REQUEST) == 1


# ---------------------------------------------------------------------------------------------
# Arguments, and keepalive on the socket

BAD = [
    {"max_outstanding": 0},
    {"max_outstanding": -5},
    {"op_timeout": -1},
    {"op_timeout": float("nan")},
    {"keepalive": -1},
]


@pytest.mark.parametrize("kwargs", BAD)
def test_bad_settings_are_refused_at_once(kwargs):
    # Port 9 would never answer: the refusal comes before any connect.
    with pytest.raises(ValueError):
        ldap.open("ldap://127.0.0.1:9", **kwargs)
    with pytest.raises(ValueError):
        aio.open("ldap://127.0.0.1:9", **kwargs)


def test_no_window_and_no_deadline_are_accepted(slapd):
    conn = ldap.open(slapd.host, slapd.port, max_outstanding=None, op_timeout=None,
                     keepalive=None)
    assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    conn.unbind()


def peer_sockets(port):
    """This process's TCP sockets connected to `port`, as {local address: a copy}."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        try:
            if s.family in (socket.AF_INET, socket.AF_INET6) and s.type == socket.SOCK_STREAM \
                    and s.getpeername()[1] == port:
                found[s.getsockname()] = s
                continue
        except OSError:
            pass
        s.close()
    return found


@pytest.mark.parametrize("keepalive, idle", [(30, 30), (2.5, 3), (None, None)])
def test_keepalive_is_set_on_the_socket(slapd, keepalive, idle):
    before = peer_sockets(slapd.port)
    for s in before.values():
        s.close()
    conn = ldap.open(slapd.host, slapd.port, keepalive=keepalive)
    try:
        after = peer_sockets(slapd.port)
        ours = [s for address, s in after.items() if address not in before]
        assert len(ours) == 1
        on = ours[0].getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE)
        seconds = ours[0].getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE)
        for s in after.values():
            s.close()
    finally:
        conn.unbind()
    if idle is None:
        assert on == 0
    else:
        assert (on, seconds) == (1, idle)
