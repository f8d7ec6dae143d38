"""sync_iter and persistent_search_iter against a scripted server: the request on the wire, a
refresh as slapd sends one (state controls, syncInfo messages, the done control) turned into
events whose cookies are safe to store, e-syncRefreshRequired, messages that do not decode,
Cancel on close (and the abandon when the server refuses it), entry change notifications,
back-pressure, threads, and the same through ldap.aio."""

import asyncio
import gc
import select
import threading
import uuid

import pytest

import ldap
import ldap.aio
from ldap import controls as ctl
from tests.support import ber
from tests.support.harness import HANG_GUARD
from tests.support.sync_server import (
    ADD, BASE, DELETE, DONE, ECN, MODIFY, PRESENT, PSEARCH, REFRESH_REQUIRED, STATE, SYNC,
    SyncServer, done, ecn_control, entry, ev, id_set, info, new_cookie, refresh_end, state_control,
)


@pytest.fixture
def sync_server(fake_server):
    """make(script, cancel_code=0) -> (FakeServer, SyncServer)."""
    def make(script, cancel_code=0):
        handler = SyncServer(script, cancel_code)
        return fake_server(handler), handler
    return make


def connect(server):
    return ldap.open(server.host, server.port, timeout=10)


def plain_search_works(conn):
    assert conn.search_s(BASE, ldap.SCOPE_BASE, "(objectClass=*)") == [("cn=plain," + BASE, {})]


def taken(iterator):
    """Every event of the iterator with the iterator's cookie after each."""
    return [(event, iterator.cookie) for event in iterator]


# ---------------------------------------------------------------------------
# The request

@pytest.mark.parametrize("persist, cookie, value", [
    (False, None, ber.seq(ber.enumerated(1))),
    (True, None, ber.seq(ber.enumerated(3))),
    (False, b"rid=1,csn=x", ber.seq(ber.enumerated(1), ber.octets(b"rid=1,csn=x"))),
    (True, b"", ber.seq(ber.enumerated(3), ber.octets(b""))),
])
def test_the_sync_request_goes_out_critical_beside_the_callers_controls(
        sync_server, persist, cookie, value):
    server, handler = sync_server(lambda n, msgid, c: [done(msgid)])
    conn = connect(server)
    with conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, "(cn=*)", ["cn"], cookie=cookie,
                        persist=persist, controls=[ctl.ManageDsaIT()]) as it:
        next(it, None)
    _, controls = handler.searches[0]
    assert controls == [(SYNC, True, value), (ctl.MANAGE_DSA_IT, False, None)]


@pytest.mark.parametrize("changes, changes_only, bits", [
    (("add", "delete", "modify", "moddn"), True, 15),
    (["modify"], True, 4),
    (("moddn", "add"), False, 9),
])
def test_the_persistent_search_control_goes_out_critical(sync_server, changes, changes_only, bits):
    server, handler = sync_server(lambda n, msgid, c: [
        ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0))])
    conn = connect(server)
    with conn.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, changes=changes,
                                     changes_only=changes_only,
                                     controls=[ctl.ManageDsaIT()]) as it:
        assert list(it) == []
    _, controls = handler.searches[0]
    assert controls == [
        (PSEARCH, True, ber.seq(ber.integer(bits), ber.boolean(changes_only), ber.boolean(True))),
        (ctl.MANAGE_DSA_IT, False, None)]


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.sync_iter(BASE, ldap.SCOPE_SUBTREE, cookie="text"), TypeError,
     "cookie must be bytes or None"),
    (lambda c: c.sync_iter(BASE, ldap.SCOPE_SUBTREE, cookie=bytearray(b"x")), TypeError,
     "cookie must be bytes or None"),
    (lambda c: c.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, changes=()), ValueError,
     "changes cannot be empty"),
    (lambda c: c.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, changes=["add", "rename"]),
     ValueError, "'rename'"),
    (lambda c: c.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, changes="add"), TypeError,
     "changes must be a sequence"),
])
def test_bad_arguments_are_refused_before_anything_is_sent(sync_server, call, error, text):
    server, handler = sync_server(lambda n, msgid, c: [done(msgid)])
    conn = connect(server)
    with pytest.raises(error, match=text):
        call(conn)
    plain_search_works(conn)
    assert handler.searches == []


# ---------------------------------------------------------------------------
# Refreshes

def test_a_refresh_gives_events_in_order_with_cookies_safe_to_store(sync_server):
    # As slapd sends a refresh from a cookie: present entries without cookies, changed ones,
    # a new cookie between them, and the done control with the final cookie.
    server, _ = sync_server(lambda n, msgid, c: [
        entry(msgid, 1, PRESENT),
        entry(msgid, 2, ADD, cookie=b"c2"),
        entry(msgid, 3, MODIFY),
        info(msgid, new_cookie(b"c3")),
        entry(msgid, 4, DELETE),
        done(msgid, cookie=b"c4"),
    ])
    conn = connect(server)
    it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, cookie=b"c0")
    assert it.cookie == b"c0" and it.present_phase is False
    assert taken(it) == [
        (ev("present", 1, b"c0"), b"c0"),
        (ev("add", 2, b"c2"), b"c2"),
        (ev("modify", 3, b"c2"), b"c2"),   # the new cookie is not yet reached
        (ev("delete", 4, b"c3"), b"c3"),
        (ldap.SyncEvent("refreshed", None, {}, None, b"c4"), b"c4"),
    ]
    assert it.present_phase is True       # syncDone's refreshDeletes FALSE
    assert it.controls is not None and it.controls[0].oid == DONE
    plain_search_works(conn)


def test_a_set_of_uuids_gives_its_cookie_with_its_last_event(sync_server):
    server, _ = sync_server(lambda n, msgid, c: [
        info(msgid, id_set([7, 8, 9], cookie=b"c9", deletes=True)),
        info(msgid, id_set([10])),
        done(msgid, deletes=True),
    ])
    conn = connect(server)
    events = taken(conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, cookie=b"c0"))
    deleted = lambda n, cookie: ldap.SyncEvent("delete", None, {}, uuid.UUID(int=n), cookie)
    assert events == [
        (deleted(7, b"c0"), b"c0"), (deleted(8, b"c0"), b"c0"), (deleted(9, b"c9"), b"c9"),
        (ldap.SyncEvent("present", None, {}, uuid.UUID(int=10), b"c9"), b"c9"),
        (ldap.SyncEvent("refreshed", None, {}, None, b"c9"), b"c9"),
    ]


@pytest.mark.parametrize("ending, present_phase", [
    (lambda msgid: [info(msgid, refresh_end(True, b"c5"))], True),
    (lambda msgid: [info(msgid, refresh_end(True, done=False)),
                    info(msgid, refresh_end(False, b"c5"))], True),
    (lambda msgid: [info(msgid, refresh_end(False, b"c5"))], False),
])
def test_a_persisting_refresh_ends_with_its_sync_info_then_changes_follow(
        sync_server, ending, present_phase):
    def script(n, msgid, controls):
        return [entry(msgid, 1, ADD, b"c1"), *ending(msgid),
                entry(msgid, 2, MODIFY, b"c6"), entry(msgid, 1, DELETE, b"c7")]
    server, handler = sync_server(script)
    conn = connect(server)
    with conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD) as it:
        events = [next(it) for _ in range(4)]
        assert it.present_phase is present_phase
        assert it.cookie == b"c7"
    assert events == [ev("add", 1, b"c1"), ldap.SyncEvent("refreshed", None, {}, None, b"c5"),
                      ev("modify", 2, b"c6"), ev("delete", 1, b"c7")]
    assert handler.cancels == [handler.searches[0][0]]
    plain_search_works(conn)
    assert ber.ABANDON_REQUEST not in server.ops()


# ---------------------------------------------------------------------------
# e-syncRefreshRequired, failures and what does not decode

def test_refresh_required_resets_and_refreshes_from_nothing(sync_server):
    def script(n, msgid, controls):
        if n == 0:
            return [entry(msgid, 1, ADD, b"old"),
                    done(msgid, code=REFRESH_REQUIRED, text="cookie too old", control=False)]
        return [entry(msgid, 2, ADD, b"new"), done(msgid, cookie=b"new2")]
    server, handler = sync_server(script)
    conn = connect(server)
    events = taken(conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, cookie=b"stale"))
    assert events == [
        (ev("add", 1, b"old"), b"old"),
        (ldap.SyncEvent("reset", None, {}, None, None), None),
        (ev("add", 2, b"new"), b"new"),
        (ldap.SyncEvent("refreshed", None, {}, None, b"new2"), b"new2"),
    ]
    (_, first), (_, second) = handler.searches
    assert first[0][2] == ber.seq(ber.enumerated(1), ber.octets(b"stale"))
    assert second[0][2] == ber.seq(ber.enumerated(1))


def test_refresh_required_without_a_cookie_is_raised(sync_server):
    server, handler = sync_server(lambda n, msgid, c: [
        done(msgid, code=REFRESH_REQUIRED, text="refresh in full", control=False)])
    conn = connect(server)
    with pytest.raises(ldap.error) as raised:
        list(conn.sync_iter(BASE, ldap.SCOPE_SUBTREE))
    assert raised.value.result == REFRESH_REQUIRED
    assert len(handler.searches) == 1


def test_a_server_without_the_sync_control_refuses_it_with_its_text(sync_server):
    server, _ = sync_server(lambda n, msgid, c: [
        done(msgid, code=12, text="critical extension is unavailable", control=False)])
    conn = connect(server)
    with pytest.raises(ldap.UNAVAILABLE_CRITICAL_EXTENSION, match="critical extension"):
        list(conn.sync_iter(BASE, ldap.SCOPE_SUBTREE))
    plain_search_works(conn)


@pytest.mark.parametrize("bad", [
    pytest.param(lambda msgid: entry(msgid, 2, ADD, control=ber.control(STATE, b"\x30\x03\x0a\x01\x01")),
                 id="state control without its uuid"),
    pytest.param(lambda msgid: entry(msgid, 2, ADD, control=ber.control(
        STATE, ber.seq(ber.enumerated(1), ber.octets(b"\x01" * 15)))), id="15-byte uuid"),
    pytest.param(lambda msgid: entry(msgid, 2, ADD, control=ber.control("1.2.3.4", b"x")),
                 id="entry without state control"),
    pytest.param(lambda msgid: info(msgid, b"\xa4\x00"), id="unknown syncInfo choice"),
    pytest.param(lambda msgid: info(msgid, ber.seq(ber.set_(ber.octets(b"x")), tag=0xA3)),
                 id="syncIdSet with a short uuid"),
    pytest.param(lambda msgid: done(msgid, value=b"\x30\x01\x04"), id="done control cut short"),
    pytest.param(lambda msgid: done(msgid, control=False), id="refresh ended without done control"),
])
def test_what_does_not_decode_ends_that_search_alone(sync_server, bad):
    # The search is left open after it: ending it is the client's job.
    server, handler = sync_server(lambda n, msgid, c: [entry(msgid, 1, ADD, b"c1"), bad(msgid)])
    conn = connect(server)
    it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE)
    assert next(it) == ev("add", 1, b"c1")   # what came before it is handed out first
    with pytest.raises(ldap.DECODING_ERROR):
        next(it)
    assert it.cookie == b"c1"
    assert list(it) == []
    plain_search_works(conn)


def test_a_malformed_entry_change_control_fails_the_persistent_search(sync_server):
    server, _ = sync_server(lambda n, msgid, c: [
        ber.ldap_message(msgid, ber.search_entry("cn=a," + BASE, {}),
                         [ber.control(ECN, ber.seq(ber.enumerated(3)))])])
    conn = connect(server)
    with pytest.raises(ldap.DECODING_ERROR):
        list(conn.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, timeout=HANG_GUARD))
    plain_search_works(conn)


# ---------------------------------------------------------------------------
# Closing

@pytest.mark.parametrize("close", ["close", "with", "break", "release"])
def test_closing_cancels_the_search_and_the_connection_goes_on(sync_server, close):
    server, handler = sync_server(lambda n, msgid, c: [entry(msgid, 1, ADD, b"c1"),
                                                        info(msgid, refresh_end(True))])
    conn = connect(server)
    it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD)
    if close == "close":
        next(it)
        it.close()
    elif close == "with":
        with it:
            next(it)
    elif close == "break":
        for _ in it:
            break
        it.close()
    else:
        next(it)
        del it
        gc.collect()
    assert handler.cancels == [handler.searches[0][0]]
    plain_search_works(conn)
    assert ber.ABANDON_REQUEST not in server.ops()
    # The next watching search on the same connection works.
    with conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD) as again:
        assert next(again) == ev("add", 1, b"c1")


def test_a_refused_cancel_is_followed_by_an_abandon(sync_server):
    server, handler = sync_server(lambda n, msgid, c: [entry(msgid, 1, ADD, b"c1")],
                                  cancel_code=2)
    conn = connect(server)
    with conn.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, timeout=HANG_GUARD) as it:
        assert next(it).kind == "present"
    assert handler.cancels == [handler.searches[0][0]]
    plain_search_works(conn)
    assert ber.ABANDON_REQUEST in server.ops()


@pytest.mark.parametrize("watch", [
    lambda c: c.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True, timeout=0.2),
    lambda c: c.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, timeout=0.2),
])
def test_a_wait_past_the_timeout_ends_the_search(sync_server, watch):
    server, handler = sync_server(lambda n, msgid, c: [entry(msgid, 1, ADD, b"c1")])
    conn = connect(server)
    it = watch(conn)
    next(it)
    with pytest.raises(ldap.TIMEOUT):
        next(it)
    assert list(it) == []
    plain_search_works(conn)
    # Ended on the wire, as a search_iter's wait past its timeout ends it.
    assert handler.cancels or ber.ABANDON_REQUEST in server.ops()


def test_a_close_from_another_thread_wakes_the_one_waiting(sync_server):
    server, _ = sync_server(lambda n, msgid, c: [entry(msgid, 1, ADD, b"c1")])
    conn = connect(server)
    it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD)
    assert next(it) == ev("add", 1, b"c1")
    outcome = []
    waiting = threading.Event()

    def wait():
        waiting.set()
        try:
            outcome.append(next(it))
        except Exception as e:
            outcome.append(e)

    thread = threading.Thread(target=wait)
    thread.start()
    waiting.wait(HANG_GUARD)
    # Two threads at once: this one takes its turn behind the first, and both are woken.
    second = threading.Thread(target=wait)
    second.start()
    it.close()
    thread.join(HANG_GUARD)
    second.join(HANG_GUARD)
    assert not thread.is_alive() and not second.is_alive()
    assert len(outcome) == 2
    for one in outcome:
        assert isinstance(one, (ldap.USER_CANCELLED, StopIteration)), one
    plain_search_works(conn)


def test_two_threads_sharing_an_iterator_take_every_event_once(sync_server):
    count = 3000
    server, _ = sync_server(lambda n, msgid, c: [
        *(entry(msgid, i, ADD, f"c{i}".encode()) for i in range(count)), done(msgid)])
    conn = connect(server)
    it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, timeout=HANG_GUARD)
    seen = [[], []]

    def take(mine):
        for event in it:
            mine.append(event)

    threads = [threading.Thread(target=take, args=(mine,)) for mine in seen]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(HANG_GUARD)
    assert not any(thread.is_alive() for thread in threads)
    taken = sorted((e for mine in seen for e in mine), key=lambda e: e.uuid.int if e.uuid else -1)
    assert taken == [ldap.SyncEvent("refreshed", None, {}, None, f"c{count - 1}".encode()),
                     *(ev("add", i, f"c{i}".encode()) for i in range(count))]
    # Each thread's events keep the server's order.
    for mine in seen:
        numbers = [e.uuid.int for e in mine if e.uuid]
        assert numbers == sorted(numbers)
    plain_search_works(conn)


# ---------------------------------------------------------------------------
# Persistent search

def test_entry_change_notifications_become_events(sync_server):
    def changed(msgid, n, change, previous=None):
        return ber.ldap_message(msgid, ber.search_entry(f"cn=e{n},{BASE}", {"cn": [f"e{n}"]}),
                                [ecn_control(change, previous)])
    server, _ = sync_server(lambda n, msgid, c: [
        ber.ldap_message(msgid, ber.search_entry(f"cn=e0,{BASE}", {"cn": ["e0"]})),
        changed(msgid, 1, 1), changed(msgid, 2, 4), changed(msgid, 3, 8, f"cn=old,{BASE}"),
        changed(msgid, 3, 8), changed(msgid, 1, 2),
    ])
    conn = connect(server)
    with conn.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, changes_only=False,
                                     timeout=HANG_GUARD) as it:
        events = [next(it) for _ in range(6)]

    def event(kind, n, previous=None):
        return ldap.SyncEvent(kind, f"cn=e{n},{BASE}", {"cn": [f"e{n}".encode()]}, None, None,
                              previous)
    assert events == [event("present", 0), event("add", 1), event("modify", 2),
                      event("moddn", 3, f"cn=old,{BASE}"), event("moddn", 3), event("delete", 1)]


# ---------------------------------------------------------------------------
# Back-pressure: a consumer that takes one event and waits holds the server's stream

def test_a_slow_consumer_holds_the_servers_stream(sync_server):
    blocked, finished = threading.Event(), threading.Event()
    total = 100_000
    payload = "x" * 1000

    def stream(conn, msgid):
        one = ber.ldap_message(msgid, ber.search_entry(f"cn=big,{BASE}", {"cn": [payload]}),
                               [state_control(ADD, 1, b"c")])
        chunk = one * 100
        for _ in range(total // 100):
            # Only whole chunks go out, and only while the client takes them: once it stops,
            # the send stops too (the search is ended by the Cancel that follows).
            _, writable, _ = select.select([], [conn._sock], [], 2.0)
            if not writable:
                blocked.set()
                return
            if not conn.send(chunk):
                return
        finished.set()

    server, handler = sync_server(lambda n, msgid, c: [lambda conn: stream(conn, msgid)])
    conn = connect(server)
    with conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD) as it:
        assert next(it).kind == "add"
        assert blocked.wait(HANG_GUARD), "the server sent the whole refresh"
        assert not finished.is_set()
    plain_search_works(conn)


# ---------------------------------------------------------------------------
# ldap.aio

def run_aio(server, body):
    async def run():
        async with ldap.aio.open(server.host, server.port, timeout=10) as conn:
            return await asyncio.wait_for(body(conn), HANG_GUARD)
    return asyncio.run(run())


def test_aio_refresh_and_reset(sync_server):
    def script(n, msgid, controls):
        if n == 0:
            return [done(msgid, code=REFRESH_REQUIRED, control=False)]
        return [entry(msgid, 1, PRESENT), entry(msgid, 2, ADD, b"c2"),
                info(msgid, new_cookie(b"c3")), done(msgid, cookie=b"c4")]
    server, handler = sync_server(script)

    async def body(conn):
        it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, cookie=b"c0")
        seen = [(event, it.cookie) async for event in it]
        return seen, it.present_phase, await conn.search(BASE, ldap.SCOPE_BASE, "(objectClass=*)")
    seen, present_phase, plain = run_aio(server, body)
    assert seen == [
        (ldap.SyncEvent("reset", None, {}, None, None), None),
        (ev("present", 1, None), None),
        (ev("add", 2, b"c2"), b"c2"),
        (ldap.SyncEvent("refreshed", None, {}, None, b"c4"), b"c4"),
    ]
    assert present_phase is True
    assert plain == [("cn=plain," + BASE, {})]
    assert [c[0][2] for _, c in handler.searches] == [
        ber.seq(ber.enumerated(1), ber.octets(b"c0")), ber.seq(ber.enumerated(1))]


@pytest.mark.parametrize("cancel_code", [0, 2])
def test_aio_persist_changes_and_aclose(sync_server, cancel_code):
    server, handler = sync_server(lambda n, msgid, c: [
        entry(msgid, 1, ADD, b"c1"), info(msgid, refresh_end(False, b"c2")),
        entry(msgid, 1, MODIFY, b"c3")], cancel_code=cancel_code)

    async def body(conn):
        it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True)
        events = [await it.__anext__() for _ in range(3)]
        await it.aclose()
        return events, it.present_phase, it.cookie, await conn.search(BASE, ldap.SCOPE_BASE, "(objectClass=*)")
    events, present_phase, cookie, plain = run_aio(server, body)
    assert events == [ev("add", 1, b"c1"), ldap.SyncEvent("refreshed", None, {}, None, b"c2"),
                      ev("modify", 1, b"c3")]
    assert (present_phase, cookie) == (False, b"c3")
    assert plain == [("cn=plain," + BASE, {})]
    assert handler.cancels == [handler.searches[0][0]]
    assert (ber.ABANDON_REQUEST in server.ops()) is (cancel_code != 0)


def test_aio_persistent_search_in_async_with(sync_server):
    server, handler = sync_server(lambda n, msgid, c: [
        ber.ldap_message(msgid, ber.search_entry(f"cn=e1,{BASE}", {}), [ecn_control(1)])])

    async def body(conn):
        async with conn.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE, changes=["add"]) as it:
            async for event in it:
                return event
    assert run_aio(server, body) == ldap.SyncEvent("add", f"cn=e1,{BASE}", {}, None, None)
    assert handler.cancels == [handler.searches[0][0]]


def test_aio_what_does_not_decode_ends_that_search(sync_server):
    server, _ = sync_server(lambda n, msgid, c: [entry(msgid, 1, ADD, b"c1"),
                                                  info(msgid, b"\xa4\x00")])

    async def body(conn):
        it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE)
        first = await it.__anext__()
        with pytest.raises(ldap.DECODING_ERROR):
            await it.__anext__()
        return first, it.cookie, await conn.search(BASE, ldap.SCOPE_BASE, "(objectClass=*)")
    assert run_aio(server, body) == (ev("add", 1, b"c1"), b"c1", [("cn=plain," + BASE, {})])


@pytest.mark.parametrize("leave", ["cancelled", "dropped"])
def test_aio_leaving_without_aclose_abandons(sync_server, leave):
    server, handler = sync_server(lambda n, msgid, c: [entry(msgid, 1, ADD, b"c1")])

    async def body(conn):
        it = conn.persistent_search_iter(BASE, ldap.SCOPE_SUBTREE)
        assert (await it.__anext__()).kind == "present"
        if leave == "cancelled":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(it.__anext__(), 0.1)
        else:
            del it
            gc.collect()
        return await conn.search(BASE, ldap.SCOPE_BASE, "(objectClass=*)")
    assert run_aio(server, body) == [("cn=plain," + BASE, {})]
    assert ber.ABANDON_REQUEST in server.ops() and handler.cancels == []


def test_aio_a_slow_consumer_holds_the_servers_stream_then_takes_it_all(sync_server):
    blocked, total = threading.Event(), 30_000

    def stream(conn, msgid):
        one = ber.ldap_message(msgid, ber.search_entry(f"cn=big,{BASE}", {"cn": ["x" * 1000]}),
                               [state_control(ADD, 1, b"c")])
        for _ in range(total // 100):
            _, writable, _ = select.select([], [conn._sock], [], 1.0)
            if not writable:
                blocked.set()  # the client stopped reading: the send waits for it
            if not conn.send(one * 100):
                return

    server, _ = sync_server(lambda n, msgid, c: [lambda conn: stream(conn, msgid)])

    async def body(conn):
        it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True)
        taken = [await it.__anext__()]
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, blocked.wait, HANG_GUARD), \
            "the whole stream was read while nothing was taken"
        while len(taken) < total:
            taken.append(await it.__anext__())
        await it.aclose()
        return len(taken), await conn.search(BASE, ldap.SCOPE_BASE, "(objectClass=*)")
    assert run_aio(server, body) == (total, [("cn=plain," + BASE, {})])



def test_aio_a_held_stream_still_lets_the_connections_other_requests_through(sync_server):
    # A consumer that awaits another request of the same connection in its loop must get its
    # answer while its own iterator holds the reading: else it would wait for ever.
    blocked, total = threading.Event(), 30_000

    def stream(conn, msgid):
        one = ber.ldap_message(msgid, ber.search_entry(f"cn=big,{BASE}", {"cn": ["x" * 1000]}),
                               [state_control(ADD, 1, b"c")])
        for _ in range(total // 100):
            _, writable, _ = select.select([], [conn._sock], [], 1.0)
            if not writable:
                blocked.set()
            if not conn.send(one * 100):
                return

    server, _ = sync_server(lambda n, msgid, c: [lambda conn: stream(conn, msgid)])

    async def body(conn):
        it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True)
        first = await it.__anext__()
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, blocked.wait, HANG_GUARD)
        answered = await conn.search(BASE, ldap.SCOPE_BASE, "(objectClass=*)")
        taken = 1
        while taken < total:
            await it.__anext__()
            taken += 1
        await it.aclose()
        return first.kind, answered, taken
    assert run_aio(server, body) == ("add", [("cn=plain," + BASE, {})], total)