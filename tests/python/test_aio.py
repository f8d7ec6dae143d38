"""ldap.aio, the asyncio layer: every coroutine against slapd, many operations in flight on one
connection, answers in any order, cancellation seen on the wire, servers that stop answering or
drop the connection, TLS and SASL, an event loop that keeps running, and nothing left behind.

Each test drives its coroutine with `run`, on the standard event loop and on uvloop (skipped
where uvloop is not installed). The loop runs on a thread of its own under a guard: a loop that
blocks fails the test instead of hanging the suite. The scripted server answers by the DN a
request names (see Directory), so a test says only what differs from a plain success."""

import asyncio
import errno
import os
import select
import signal
import socket
import threading

import pytest

import ldap
import ldap.aio as aio
from tests.support import ber
from tests.support.aio import (Directory, Ticker, awaiting, default_reply, eventually, fake_entry,
                                fake_item, final, loop_factory, one_entry_then_silent, paging,
                                request_dn, run_guarded, runs_beside, settled, settled_sync, silent,
                                steady, steady_sync)
from tests.support.fake_server import CLOSE, DROP, SILENT, Pause
from tests.support.harness import HANG_GUARD, started
from tests.support.sasl import LARGE_PHOTO, PASSWORDS, peercred_dn, sasl_slapd
from tests.support.slapd import BASE_LDIF, Slapd, generate_people_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX
UNITS = "ou=Units," + SUFFIX
BJENSEN = "uid=bjensen," + PEOPLE
NEW = "cn=New Person," + PEOPLE
SECRET = "ou=Secret," + SUFFIX
WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"
HAS_TIMEOUT = hasattr(asyncio, "timeout")   # 3.11 and newer


# ---------------------------------------------------------------------------------------------
# Running a coroutine: on each loop, on a thread of its own, under the hang guard (the harness is
# tests/support/aio.py)

@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    """run(coroutine_function, *args): its result, on this parameter's event loop."""
    factory = loop_factory(request.param)
    return lambda coro_fn, *args: run_guarded(factory, coro_fn, args)


def ldap_args(call):
    """(type, args) of the ldap.error a blocking call raises."""
    with pytest.raises(ldap.error) as raised:
        call()
    return type(raised.value), raised.value.args


# ---------------------------------------------------------------------------------------------
# Servers

BULK = 5000
GATHERED = 1000
BULK_BASE = "ou=Bench," + SUFFIX


@pytest.fixture(scope="module")
def bulk_slapd():
    """The base entries and BULK generated people under ou=Bench. slapd closes a connection
    with more requests waiting than conn_max_pending (100 by default), so that goes up."""
    server = started(Slapd(ldif=BASE_LDIF + "\n" + generate_people_ldif(BULK),
                           extra_config=f"conn_max_pending {2 * GATHERED}\n"
                                        f"conn_max_pending_auth {2 * GATHERED}\n"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def untrusted_slapd():
    server = started(Slapd(tls=True, certificate="untrusted"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def sasl_server():
    server = started(sasl_slapd(tls=True))
    yield server
    server.stop()


@pytest.fixture
def unaccepting():
    """The port of a loopback listener that never accepts, its backlog full: further
    connection attempts get no answer."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    address = listener.getsockname()
    held = []
    try:
        for _ in range(3):          # the last one is the probe: it must get no answer
            s = socket.socket()
            held.append(s)
            s.setblocking(False)
            s.connect_ex(address)
            answered = select.select([], [s], [], 0.3)[1]
        if answered:
            pytest.skip("this system answers connects to a listener with a full backlog")
        yield address[1]
    finally:
        for s in held:
            s.close()
        listener.close()


# ---------------------------------------------------------------------------------------------
# Every coroutine against slapd

SEARCHES = [
    (UNITS, ldap.SCOPE_BASE, "(objectClass=*)", None, 0),
    (UNITS, ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["ou"], 0),
    (SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)", None, 0),
    (PEOPLE, ldap.SCOPE_SUBTREE, "(&(objectClass=person)(sn=Jensen))", ["cn", "mail"], 0),
    (SUFFIX, ldap.SCOPE_SUBTREE, "(uid=*)", None, 1),
    (SUFFIX, ldap.SCOPE_SUBTREE, "(uid=nobody)", None, 0),
]


def test_reads_binds_and_unbind(slapd, run):
    blocking = ldap.open(slapd.host, slapd.port)
    blocking.simple_bind_s(slapd.root_dn, slapd.root_pw)
    expected = [blocking.search_s(*args) for args in SEARCHES]
    blocking.unbind()
    root_identity = "dn:" + slapd.root_dn.lower()

    async def main():
        conn = await aio.open(slapd.host, slapd.port)
        assert conn.tls_info() is None
        assert await conn.whoami() == ""
        assert await conn.simple_bind(slapd.root_dn, slapd.root_pw) is None
        assert (await conn.whoami()).lower() == root_identity
        for args, answer in zip(SEARCHES, expected):
            assert await conn.search(*args) == answer, args
            assert [item async for item in conn.search_iter(*args)] == answer, args
            # A paged search may come in another order: slapd walks it by entry id.
            paged = [item async for item in conn.search_iter(*args, page_size=2, timeout=30)]
            assert sorted(paged) == sorted(answer), args
        assert await conn.search(UNITS, ldap.SCOPE_BASE) == expected[0]   # the default filter
        assert await conn.compare(BJENSEN, "cn", "Babs Jensen") is True
        assert await conn.compare(BJENSEN, "cn", b"Someone Else") is False
        name, value = await conn.extop(WHOAMI_OID)
        assert name is None and value.decode().lower() == root_identity
        assert await conn.bind("", "", ldap.AUTH_SIMPLE) is None
        assert await conn.whoami() == ""
        assert await conn.bind(slapd.root_dn, slapd.root_pw, ldap.AUTH_SIMPLE) is None
        assert (await conn.whoami()).lower() == root_identity
        assert await conn.unbind() is None
        for call in (lambda: conn.search(UNITS, ldap.SCOPE_BASE), conn.whoami):
            with pytest.raises(ldap.error):
                await call()
        # The context manager, with and without the await; it unbinds at exit.
        async with await aio.open(slapd.host, slapd.port) as first:
            assert await first.search(*SEARCHES[0]) == expected[0]
        async with aio.open(slapd.host, slapd.port) as second:
            assert await second.search(*SEARCHES[0]) == expected[0]
        for unbound in (first, second):
            with pytest.raises(ldap.error):
                await unbound.search(*SEARCHES[0])

    run(main)


def test_updates_and_passwords(directory, run):
    async def main():
        conn = await aio.open(directory.host, directory.port)
        await conn.simple_bind(directory.root_dn, directory.root_pw)
        assert await conn.add(NEW, [("objectClass", ["top", b"person", "inetOrgPerson"]),
                                    ("cn", "New Person"), ("sn", b"Person"),
                                    ("description", ("first", "second"))]) is None
        [(dn, attrs)] = await conn.search(NEW, ldap.SCOPE_BASE)
        assert sorted(attrs["description"]) == [b"first", b"second"] and attrs["sn"] == [b"Person"]
        assert await conn.modify(NEW, [(ldap.MOD_REPLACE, "sn", "Persson"),
                                       (ldap.MOD_ADD, "mail", ["a@example.com"]),
                                       (ldap.MOD_DELETE, "description", "first")]) is None
        [(_, attrs)] = await conn.search(NEW, ldap.SCOPE_BASE)
        assert (attrs["sn"], attrs["mail"], attrs["description"]) == (
            [b"Persson"], [b"a@example.com"], [b"second"])
        assert await conn.modrdn(NEW, "cn=Renamed") is None            # delold 1
        renamed = "cn=Renamed," + PEOPLE
        assert (await conn.search(renamed, ldap.SCOPE_BASE, "(objectClass=*)", ["cn"])) == [
            (renamed, {"cn": [b"Renamed"]})]
        assert await conn.modrdn(renamed, "cn=Kept", 0) is None        # delold 0
        kept = "cn=Kept," + PEOPLE
        [(_, attrs)] = await conn.search(kept, ldap.SCOPE_BASE, "(objectClass=*)", ["cn"])
        assert sorted(attrs["cn"]) == [b"Kept", b"Renamed"]
        assert await conn.delete(kept) is None
        with pytest.raises(ldap.NO_SUCH_OBJECT):
            await conn.search(kept, ldap.SCOPE_BASE)
        # Password Modify: one chosen for a user, then one the server makes up.
        assert await conn.passwd(BJENSEN, None, "chosen-1") is None
        person = await aio.open(directory.host, directory.port)
        await person.simple_bind(BJENSEN, "chosen-1")
        assert (await person.whoami()).lower() == "dn:" + BJENSEN.lower()
        made = await conn.passwd(BJENSEN)
        assert type(made) is bytes and made
        await person.simple_bind(BJENSEN, made)
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            await person.simple_bind(BJENSEN, "chosen-1")
        await person.unbind()
        await conn.unbind()

    run(main)


# Failures against slapd, each with its blocking twin: (aio call, blocking call)
FAILURES = {
    "no such base": (lambda c: c.search("ou=Nowhere," + SUFFIX, ldap.SCOPE_BASE),
                     lambda c: c.search_s("ou=Nowhere," + SUFFIX, ldap.SCOPE_BASE,
                                          "(objectClass=*)")),
    "delete nobody": (lambda c: c.delete("uid=nobody," + PEOPLE),
                      lambda c: c.delete_s("uid=nobody," + PEOPLE)),
    "add existing": (lambda c: c.add(BJENSEN, [("objectClass", "inetOrgPerson"), ("cn", "x"),
                                               ("sn", "y"), ("uid", "bjensen")]),
                     lambda c: c.add_s(BJENSEN, [("objectClass", "inetOrgPerson"), ("cn", "x"),
                                                 ("sn", "y"), ("uid", "bjensen")])),
    "modify missing attribute": (
        lambda c: c.modify(BJENSEN, [(ldap.MOD_DELETE, "mobile", None)]),
        lambda c: c.modify_s(BJENSEN, [(ldap.MOD_DELETE, "mobile", None)])),
    "modrdn onto another": (lambda c: c.modrdn(BJENSEN, "uid=bjensen2", 0),
                            lambda c: c.modrdn_s(BJENSEN, "uid=bjensen2", 0)),
    "compare missing attribute": (lambda c: c.compare(BJENSEN, "mobile", "1"),
                                  lambda c: c.compare_s(BJENSEN, "mobile", "1")),
    "not a dn": (lambda c: c.delete("not a dn"), lambda c: c.delete_s("not a dn")),
    "unknown extended operation": (lambda c: c.extop("1.2.3.4.5.6.7.8"),
                                   lambda c: c.extop_s("1.2.3.4.5.6.7.8")),
    # Refused before anything is sent.
    "bad filter": (lambda c: c.search(SUFFIX, ldap.SCOPE_SUBTREE, "(cn="),
                   lambda c: c.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(cn=")),
    "bad scope": (lambda c: c.search(SUFFIX, 7, "(cn=*)"),
                  lambda c: c.search_s(SUFFIX, 7, "(cn=*)")),
    "bad oid": (lambda c: c.extop("not an oid"), lambda c: c.extop_s("not an oid")),
}


def test_failures_raise_as_the_blocking_api_in_their_own_task(directory, run):
    blocking = ldap.open(directory.host, directory.port)
    blocking.simple_bind_s(directory.root_dn, directory.root_pw)
    expected = {name: ldap_args(lambda: twin(blocking)) for name, (_, twin) in FAILURES.items()}
    good = blocking.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=*)")
    blocking.unbind()
    assert expected["no such base"][1][0]["matched"] == SUFFIX
    assert expected["delete nobody"][1][0]["matched"] == PEOPLE

    async def main():
        conn = await aio.open(directory.host, directory.port)
        await conn.simple_bind(directory.root_dn, directory.root_pw)
        # All in flight at once, among searches that succeed.
        calls = [call(conn) for call, _ in FAILURES.values()]
        goods = [conn.search(PEOPLE, ldap.SCOPE_ONELEVEL) for _ in range(3)]
        outcomes = await asyncio.gather(*goods[:2], *calls, goods[2], return_exceptions=True)
        assert outcomes[:2] == [good, good] and outcomes[-1] == good
        for name, outcome in zip(FAILURES, outcomes[2:-1]):
            assert (type(outcome), getattr(outcome, "args", None)) == expected[name], name
        # A wrong password, on a connection of its own.
        other = await aio.open(directory.host, directory.port)
        with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
            await other.simple_bind(directory.root_dn, "wrong")
        assert raised.value.args[0]["desc"]
        await other.unbind()
        assert await conn.search(PEOPLE, ldap.SCOPE_ONELEVEL) == good
        await conn.unbind()

    run(main)


# Argument errors: raised where the coroutine is awaited, and nothing is sent.
BAD_ARGUMENTS = [
    (lambda c: c.search("o=fake", "sub"), TypeError),
    (lambda c: c.search("o=fake", ldap.SCOPE_SUBTREE, "(cn="), ldap.FILTER_ERROR),
    (lambda c: c.search("o=fake", ldap.SCOPE_SUBTREE, "(objectClass=*)", "cn"), TypeError),
    (lambda c: c.search("o=fake", ldap.SCOPE_SUBTREE, "(cn=a\0b)"), ValueError),
    (lambda c: c.add("cn=x,o=fake", [(ldap.MOD_ADD, "cn", "x")]), TypeError),
    (lambda c: c.modify("cn=x,o=fake", [("cn", "x")]), TypeError),
    (lambda c: c.compare("cn=x,o=fake", "cn", 5), TypeError),
    (lambda c: c.compare("cn=x,o=fake", "cn", "a\0b"), ValueError),
    (lambda c: c.delete(5), TypeError),
    (lambda c: c.simple_bind("cn=x", 5), TypeError),
]


def test_bad_arguments_are_raised_when_awaited_and_send_nothing(fake_server, run):
    directory = Directory(fake_server)

    async def main():
        conn = await directory.open()
        for make, raised in BAD_ARGUMENTS:
            coroutine = make(conn)
            with pytest.raises(raised):
                await coroutine
        # search_iter is no coroutine: its errors may come at the call or at the first step.
        for kwargs, raised in [({"scope": "sub"}, TypeError), ({"page_size": -1}, ValueError),
                               ({"timeout": -1}, ValueError), ({"size": 1}, TypeError)]:
            with pytest.raises(raised):
                arguments = {"base": "o=fake", "scope": ldap.SCOPE_SUBTREE, **kwargs}
                await conn.search_iter(**arguments).__anext__()
        assert await conn.search("o=sync", ldap.SCOPE_BASE) == [fake_item("cn=e,o=sync")]
        await conn.unbind()

    run(main)
    assert [dn for tag, dn, _ in directory.seen() if tag != ber.UNBIND_REQUEST] == ["o=sync"]


# ---------------------------------------------------------------------------------------------
# search_iter: leaving early and timeouts, as the server sees them

def _paged_first(msgid, raw):
    size, cookie = paging(raw)
    if size == 0:       # the end of a paged search
        return [final(msgid, ber.SEARCH_DONE)]
    if cookie == b"":   # in one piece, so that the page's end comes with its entries
        return [fake_entry(msgid, "cn=1,o=paged") + fake_entry(msgid, "cn=2,o=paged")
                + final(msgid, ber.SEARCH_DONE, cookie=b"c1")]
    if cookie == b"c1":
        return [fake_entry(msgid, "cn=3,o=paged"), final(msgid, ber.SEARCH_DONE, cookie=b"c2")]
    return [fake_entry(msgid, "cn=4,o=paged"), final(msgid, ber.SEARCH_DONE, cookie=b"")]


async def _take_then_aclose(conn, base, page_size, take):
    it = conn.search_iter(base, ldap.SCOPE_SUBTREE, page_size=page_size)
    taken = [await it.__anext__() for _ in range(take)]
    await it.aclose()
    await it.aclose()
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    return taken


async def _take_in_with(conn, base, page_size, take):
    taken = []
    async with conn.search_iter(base, ldap.SCOPE_SUBTREE, page_size=page_size) as it:
        if take:
            async for item in it:
                taken.append(item)
                if len(taken) == take:
                    break
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    return taken


@pytest.mark.parametrize("leave", [_take_then_aclose, _take_in_with], ids=["aclose", "with"])
@pytest.mark.parametrize("base, page_size, take, ends", [
    ("o=stream", 0, 1, "abandon"),
    ("o=stream", 0, 0, "abandon"),
    ("o=paged", 2, 2, "last page"),
], ids=["mid-answer", "before-any", "page-asked-ahead"])
def test_leaving_a_search_iter_ends_it_on_the_wire(fake_server, run, leave, base, page_size,
                                                   take, ends):
    directory = Directory(fake_server, {"o=stream": one_entry_then_silent,
                                        "o=paged": _paged_first})

    async def main():
        conn = await directory.open()
        taken = await leave(conn, base, page_size, take)
        if base == "o=stream":
            assert taken == [fake_item("cn=first,o=stream")][:take]
        else:
            assert taken == [fake_item("cn=1,o=paged"), fake_item("cn=2,o=paged")][:take]
        sent = [m for tag, dn, m in directory.seen() if dn == base]
        if ends == "abandon" and (take or sent):     # unsent before the first step: no abandon
            await eventually(lambda: directory.abandoned() == [directory.msgid_of(base)],
                             "the abandon")
        elif ends != "abandon":
            # Page 2 was asked for as page 1 ended: it runs to its end, and the search ends
            # with its cookie; page 3 is never asked for.
            await eventually(lambda: [paging(raw) for _, tag, raw in directory.server.requests
                                      if tag == ber.SEARCH_REQUEST][1:] == [(2, b"c1"), (0, b"c2")],
                             "the search's end with page size 0")
        assert await conn.search("o=sync", ldap.SCOPE_BASE) == [fake_item("cn=e,o=sync")]
        await conn.unbind()

    run(main)
    if ends != "abandon":
        assert directory.abandoned() == []


def test_search_iter_timeout_bounds_each_wait(fake_server, run):
    def spaced(msgid, raw):
        steps = []
        for n in range(4):
            steps += [Pause(0.3), fake_entry(msgid, f"cn={n},o=spaced")]
        return steps + [final(msgid, ber.SEARCH_DONE)]

    directory = Directory(fake_server, {"o=spaced": spaced, "o=stream": one_entry_then_silent})

    async def main():
        conn = await directory.open()
        # More than the timeout in all, less in each wait.
        got = [item async for item in conn.search_iter("o=spaced", ldap.SCOPE_SUBTREE,
                                                       timeout=1.0)]
        assert got == [fake_item(f"cn={n},o=spaced") for n in range(4)]
        it = conn.search_iter("o=stream", ldap.SCOPE_SUBTREE, timeout=0.3)
        assert await it.__anext__() == fake_item("cn=first,o=stream")
        with pytest.raises(ldap.TIMEOUT):
            await it.__anext__()
        assert [item async for item in it] == []
        await eventually(lambda: directory.abandoned() == [directory.msgid_of("o=stream")],
                         "the abandon of the search that timed out")
        assert await conn.search("o=sync", ldap.SCOPE_BASE) == [fake_item("cn=e,o=sync")]
        await conn.unbind()

    run(main)


def test_search_iter_against_slapd_left_early_and_failing(bulk_slapd, run):
    async def main():
        conn = await aio.open(bulk_slapd.host, bulk_slapd.port)
        for page_size in (0, 10):
            it = conn.search_iter(BULK_BASE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["uid"],
                                  page_size=page_size)
            first = [await it.__anext__() for _ in range(25)]
            assert len({dn for dn, _ in first}) == 25
            await it.aclose()
        # An error raises where the iteration reaches it, as search_s raises it.
        with pytest.raises(ldap.NO_SUCH_OBJECT) as raised:
            async for _ in conn.search_iter("ou=Nowhere," + SUFFIX, ldap.SCOPE_SUBTREE):
                pass
        assert raised.value.args[0]["matched"] == SUFFIX
        assert len(await conn.search(BULK_BASE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["1.1"])) == BULK
        await conn.unbind()

    run(main)


# ---------------------------------------------------------------------------------------------
# Many in flight on one connection, and answers in any order

def test_a_thousand_gathered_searches_each_get_their_own_answer(bulk_slapd, run):
    def question(i):
        # Every tenth asks for a person who is not there.
        uid = f"user{(i * 7919) % BULK:06d}" if i % 10 else f"nobody{i}"
        return BULK_BASE, ldap.SCOPE_ONELEVEL, f"(uid={uid})", ["uid", "employeeNumber"]

    blocking = ldap.open(bulk_slapd.host, bulk_slapd.port)
    expected = [blocking.search_s(*question(i)) for i in range(GATHERED)]
    blocking.unbind()
    for i, answer in enumerate(expected):           # the question tells the answer
        uid = question(i)[2][5:-1]
        assert answer == ([] if uid.startswith("nobody") else [(
            f"uid={uid},{BULK_BASE}",
            {"uid": [uid.encode()], "employeeNumber": [str(100000 + int(uid[4:])).encode()]})])

    async def main():
        conn = await aio.open(bulk_slapd.host, bulk_slapd.port)
        got = await asyncio.gather(*(conn.search(*question(i)) for i in range(GATHERED)))
        await conn.unbind()
        return got

    got = run(main)
    wrong = [i for i in range(GATHERED) if got[i] != expected[i]]
    assert not wrong, f"{len(wrong)} answers differ, the first for {question(wrong[0])}: " \
                      f"{got[wrong[0]]!r}"


def test_answers_in_any_order_reach_their_own_task(fake_server, run):
    """The server holds every request until all have arrived, so none is answered before all
    are sent; then it answers the last first and interleaves the entries of two searches."""
    names = ["o=s0", "o=s1", "o=s2", "o=s3", "cn=cmp,o=fake", "cn=del,o=fake"]
    held = {}
    lock = threading.Lock()

    def hold(msgid, raw):
        with lock:
            held[request_dn(raw)] = msgid
            if len(held) < len(names):
                return [SILENT]
            s0, s1, s2, s3, cmp, dele = (held[name] for name in names)
        return [
            fake_entry(s3, "cn=only,o=s3"), final(s3, ber.SEARCH_DONE),
            fake_entry(s0, "cn=a,o=s0"), fake_entry(s2, "cn=x,o=s2"),
            final(dele, ber.DELETE_RESPONSE, 32, b"o=fake"),
            fake_entry(s0, "cn=b,o=s0"), final(cmp, ber.COMPARE_RESPONSE, 5),
            final(s2, ber.SEARCH_DONE), final(s1, ber.SEARCH_DONE, 32, b"o=fake"),
            final(s0, ber.SEARCH_DONE),
        ]

    directory = Directory(fake_server, {name: hold for name in names})

    async def main():
        conn = await directory.open()
        calls = [conn.search(f"o=s{n}", ldap.SCOPE_SUBTREE) for n in range(4)]
        calls += [conn.compare("cn=cmp,o=fake", "cn", "v"), conn.delete("cn=del,o=fake")]
        try:
            outcomes = await asyncio.wait_for(
                asyncio.gather(*calls, return_exceptions=True), 20)
        except asyncio.TimeoutError:
            pytest.fail(f"the server had {len(held)} of the {len(names)} requests: they were "
                        f"not all sent at once")
        s0, s1, s2, s3, compared, deleted = outcomes
        assert s0 == [fake_item("cn=a,o=s0"), fake_item("cn=b,o=s0")]
        assert type(s1) is ldap.NO_SUCH_OBJECT and s1.args[0]["matched"] == "o=fake"
        assert s2 == [fake_item("cn=x,o=s2")]
        assert s3 == [fake_item("cn=only,o=s3")]
        assert compared is False
        assert type(deleted) is ldap.NO_SUCH_OBJECT and deleted.args[0]["matched"] == "o=fake"
        await conn.unbind()

    run(main)


# ---------------------------------------------------------------------------------------------
# Cancellation, and servers that stop answering

CANCELLED_OPS = {
    "search": lambda c: c.search("o=silent", ldap.SCOPE_SUBTREE),
    "compare": lambda c: c.compare("o=silent", "cn", "v"),
    "modify": lambda c: c.modify("o=silent", [(ldap.MOD_REPLACE, "cn", "v")]),
    "search_iter": lambda c: c.search_iter("o=silent", ldap.SCOPE_SUBTREE).__anext__(),
}


async def _by_task_cancel(directory, awaitable):
    task = asyncio.ensure_future(awaitable)
    await directory.arrived("o=silent")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def _by_wait_for(directory, awaitable):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(awaitable, 0.3)


async def _by_timeout(directory, awaitable):
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.3):
            await awaitable


@pytest.mark.parametrize("cancel", [_by_task_cancel, _by_wait_for, _by_timeout],
                         ids=["task.cancel", "wait_for", "timeout"])
@pytest.mark.parametrize("op", list(CANCELLED_OPS))
def test_cancelling_abandons_the_operation_and_the_connection_goes_on(fake_server, run, cancel,
                                                                        op):
    if cancel is _by_timeout and not HAS_TIMEOUT:
        pytest.skip("asyncio.timeout is new in Python 3.11")
    directory = Directory(fake_server, {"o=silent": silent,
                                        "o=slow": lambda m, r: [Pause(0.6)] + default_reply(
                                            m, ber.SEARCH_REQUEST, "o=slow")})

    async def main():
        conn = await directory.open()
        # Another search, in flight all along, is not disturbed.
        other = asyncio.ensure_future(conn.search("o=slow", ldap.SCOPE_SUBTREE))
        await cancel(directory, CANCELLED_OPS[op](conn))
        assert await conn.search("o=after", ldap.SCOPE_BASE) == [fake_item("cn=e,o=after")]
        assert await other == [fake_item("cn=e,o=slow")]
        await eventually(lambda: directory.abandoned() == [directory.msgid_of("o=silent")],
                         "the abandon of the cancelled operation")
        await conn.unbind()

    run(main)


def test_a_cancelled_bind_is_not_abandoned(fake_server, run):
    def slow_bind(msgid, raw):
        return [Pause(0.6), final(msgid, ber.BIND_RESPONSE)]

    directory = Directory(fake_server, {"cn=slow": slow_bind})

    async def main():
        conn = await directory.open()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(conn.simple_bind("cn=slow", "pw"), 0.1)
        # The bind's late answer is not taken for the next operation's.
        assert await conn.search("o=after", ldap.SCOPE_BASE) == [fake_item("cn=e,o=after")]
        assert await conn.compare("o=after", "cn", "v") is True
        await conn.unbind()

    run(main)
    assert directory.abandoned() == []


def test_a_silent_server_leaves_each_task_to_its_own_timeout(fake_server, run):
    directory = Directory(fake_server, {f"o=silent{n}": silent for n in range(3)})

    async def main():
        conn = await directory.open()
        outcomes = await asyncio.gather(
            *(asyncio.wait_for(conn.search(f"o=silent{n}", ldap.SCOPE_SUBTREE), 0.2 * (n + 1))
              for n in range(3)),
            conn.search("o=answered", ldap.SCOPE_SUBTREE), return_exceptions=True)
        assert [type(o) for o in outcomes[:3]] == [asyncio.TimeoutError] * 3
        assert outcomes[3] == [fake_item("cn=e,o=answered")]
        wanted = sorted(directory.msgid_of(f"o=silent{n}") for n in range(3))
        await eventually(lambda: sorted(directory.abandoned()) == wanted, "three abandons")
        await conn.unbind()

    run(main)


# ---------------------------------------------------------------------------------------------
# Connections that go away

@pytest.mark.parametrize("how", [DROP, CLOSE])
def test_a_dropped_connection_fails_every_waiter(fake_server, run, how):
    directory = Directory(fake_server, {"o=silent": silent, "cn=silent": silent,
                                        "o=stream": one_entry_then_silent,
                                        "o=gone": lambda m, r: [how]})

    async def main():
        conn = await directory.open()
        it = conn.search_iter("o=stream", ldap.SCOPE_SUBTREE)
        assert await it.__anext__() == fake_item("cn=first,o=stream")
        waiters = [conn.search("o=silent", ldap.SCOPE_SUBTREE),
                   conn.compare("cn=silent", "cn", "v"), it.__anext__(),
                   conn.search("o=gone", ldap.SCOPE_SUBTREE)]
        outcomes = await asyncio.gather(*waiters, return_exceptions=True)
        assert [type(o) for o in outcomes] == [ldap.SERVER_DOWN] * 4, outcomes
        for call in (lambda: conn.search("o=after", ldap.SCOPE_BASE), conn.whoami,
                     lambda: conn.search_iter("o=after", ldap.SCOPE_BASE).__anext__()):
            with pytest.raises(ldap.SERVER_DOWN):
                await call()

    run(main)


def test_slapd_going_away_fails_every_waiter(slapd_factory, run):
    server = slapd_factory()

    async def main():
        conn = await aio.open(server.host, server.port)
        assert len(await conn.search(UNITS, ldap.SCOPE_SUBTREE)) == 4
        os.kill(server.pid, signal.SIGSTOP)       # it reads no more, and answers nothing
        try:
            waiters = [asyncio.ensure_future(conn.search(UNITS, ldap.SCOPE_SUBTREE))
                       for _ in range(3)]
            waiters.append(asyncio.ensure_future(conn.compare(BJENSEN, "uid", "bjensen")))
            await asyncio.sleep(0.3)
            assert not any(w.done() for w in waiters)
        finally:
            server.kill()
        outcomes = await asyncio.gather(*waiters, return_exceptions=True)
        assert [type(o) for o in outcomes] == [ldap.SERVER_DOWN] * 4, outcomes
        with pytest.raises(ldap.SERVER_DOWN):
            await conn.search(UNITS, ldap.SCOPE_BASE)

    run(main)


# ---------------------------------------------------------------------------------------------
# The loop's thread never blocks

@pytest.mark.parametrize("how", ["search", "search_iter", "search_iter paged"])
def test_the_loop_runs_while_a_large_search_streams(bulk_slapd, run, how):
    async def main():
        conn = await aio.open(bulk_slapd.host, bulk_slapd.port)
        if how == "search":
            # The answer (BULK entries, over a megabyte) is read at most 64 KiB a pass, so the
            # loop makes many passes while it streams, however fast or slow it comes: a ticker
            # that takes a turn on every pass gets several, a loop that read it whole in one
            # call would give it one or two.
            async with Ticker(interval=0) as ticker:
                got = await conn.search(BULK_BASE, ldap.SCOPE_SUBTREE)
                passes = ticker.ticks
            assert passes >= 5, f"the loop made {passes} passes while the answer streamed"
        else:
            # A callback scheduled once the first entry is in runs before the last one is taken.
            got, ran_at = [], []
            async for item in conn.search_iter(BULK_BASE, ldap.SCOPE_SUBTREE,
                                               page_size=500 if "paged" in how else 0):
                got.append(item)
                if len(got) == 1:
                    asyncio.get_running_loop().call_soon(lambda: ran_at.append(len(got)))
            assert ran_at and ran_at[0] < len(got), \
                "the loop ran nothing else until the whole answer was in"
        await conn.unbind()
        assert len(got) == BULK + 1

    run(main)


def test_open_to_a_server_that_never_accepts(unaccepting, run):
    async def main():
        with pytest.raises(ldap.error) as raised:
            await runs_beside(aio.open("127.0.0.1", unaccepting, timeout=1.0))
        assert raised.value.args == (errno.ETIMEDOUT, os.strerror(errno.ETIMEDOUT))
        # Cancelled instead, with no timeout of its own: nothing is left behind.
        before = await steady()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(aio.open("127.0.0.1", unaccepting), 0.5)
        await settled(before)

    run(main)


def _replying(reply):
    return lambda msgid, raw: reply(msgid)


START_TLS_OID = "1.3.6.1.4.1.1466.20037"

# The steps that run off the loop, each against a server that takes its time: (call, raised)
SLOW_STEPS = {
    "simple_bind": (lambda c: c.simple_bind("cn=slow", "pw"), None),
    "sasl_bind": (lambda c: c.sasl_bind("CRAM-MD5", "someone", "pw"), ldap.INVALID_CREDENTIALS),
    "start_tls": (lambda c: c.start_tls(), ldap.UNWILLING_TO_PERFORM),
    "search": (lambda c: c.search("o=slow", ldap.SCOPE_SUBTREE), None),
}


@pytest.mark.parametrize("step", list(SLOW_STEPS))
def test_the_loop_runs_while_a_server_takes_its_time(fake_server, run, step):
    ticker = Ticker()
    # Each answer is held until the loop has run after its request arrived.
    directory = Directory(fake_server, {
        "cn=slow": ticker.hold(_replying(lambda m: [final(m, ber.BIND_RESPONSE)])),
        "": ticker.hold(_replying(lambda m: [final(m, ber.BIND_RESPONSE, 49)])),  # a SASL bind
        START_TLS_OID: ticker.hold(_replying(lambda m: [final(m, ber.EXTENDED_RESPONSE, 53)])),
        "o=slow": ticker.hold(_replying(
            lambda m: default_reply(m, ber.SEARCH_REQUEST, "o=slow"))),
    })
    call, raised = SLOW_STEPS[step]

    async def main():
        conn = await directory.open()
        async with ticker:
            if raised:
                with pytest.raises(raised):
                    await call(conn)
            else:
                await call(conn)
        assert ticker.held_in_vain == [], f"the loop did not run while the server held {step}"
        assert conn.tls_info() is None
        assert await conn.search("o=after", ldap.SCOPE_BASE) == [fake_item("cn=e,o=after")]
        await conn.unbind()

    run(main)


def test_referrals_are_chased_off_the_loop(fake_server, slapd, unaccepting, run):
    def referral(url):
        return lambda m, raw: [ber.ldap_message(m, ber.ldap_result(ber.SEARCH_DONE, 10,
                                                                   referrals=[url]))]

    # The referred server holds the answer to the chase's bind until the loop has run.
    ticker = Ticker()
    referred = Directory(fake_server, {
        "": ticker.hold(_replying(lambda m: [final(m, ber.BIND_RESPONSE)]))})
    directory = Directory(fake_server, {
        "o=ref": referral(f"ldap://127.0.0.1:{slapd.port}/{UNITS}??sub"),
        "o=held": referral(f"ldap://127.0.0.1:{referred.port}/o=after??base"),
        "o=nowhere": referral(f"ldap://127.0.0.1:{unaccepting}/{UNITS}??sub")})
    blocking = ldap.open(directory.host, directory.port)
    expected = blocking.search_s("o=ref", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    blocking.unbind()
    assert len(expected) == 4

    async def main():
        before = await steady()
        conn = await directory.open()
        assert await conn.search("o=ref", ldap.SCOPE_SUBTREE) == expected
        async with ticker:
            assert await conn.search("o=held", ldap.SCOPE_SUBTREE) == [fake_item("cn=e,o=after")]
        assert ticker.held_in_vain == [], "the loop did not run while the chase bound"
        # A referral to a server that never accepts: the chase waits, the loop does not.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(runs_beside(conn.search("o=nowhere", ldap.SCOPE_SUBTREE)), 1.0)
        try:
            after = await asyncio.wait_for(conn.search("o=after", ldap.SCOPE_BASE), 10)
        except asyncio.TimeoutError:
            pytest.fail("the search after the cancelled chase got no answer")
        assert after == [fake_item("cn=e,o=after")]
        await asyncio.wait_for(conn.unbind(), 20)
        await settled(before)

    run(main)


def test_a_request_larger_than_the_socket_buffers(run):
    """A server that never reads: the request does not fit, the loop goes on."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)                    # connects complete; nothing is ever read
    big_filter = "(cn=" + "x" * 16_000_000 + ")"

    async def main():
        conn = await aio.open("127.0.0.1", listener.getsockname()[1])
        # Its first step encodes the 16 MB request and queues what does not fit: no wait.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(
                runs_beside(conn.search("o=x", ldap.SCOPE_SUBTREE, big_filter)), 1.0)
        listener.close()                  # first, so that the unbind cannot wait behind it
        await asyncio.wait_for(conn.unbind(), 20)

    try:
        run(main)
    finally:
        listener.close()


# ---------------------------------------------------------------------------------------------
# TLS and SASL

def test_ldaps_and_start_tls(tls_slapd, run):
    blocking = ldap.open(tls_slapd.uri)
    blocking.simple_bind_s(tls_slapd.root_dn, tls_slapd.root_pw)
    expected = blocking.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    blocking.unbind()

    async def many(conn):
        # Many answers at once: records OpenSSL holds decrypted must not wait for the socket.
        got = await asyncio.gather(*(conn.search(SUFFIX, ldap.SCOPE_SUBTREE) for _ in range(200)))
        assert all(answer == expected for answer in got)

    async def main():
        conn = await aio.open(tls_slapd.ldaps_uri, cafile=tls_slapd.ca_file, timeout=30)
        info = conn.tls_info()
        assert set(info) == {"version", "cipher", "peer", "verified", "resumed"}
        assert info["version"] in ("TLSv1.2", "TLSv1.3") and info["verified"] is True
        await conn.simple_bind(tls_slapd.root_dn, tls_slapd.root_pw)
        await many(conn)
        with pytest.raises(ldap.OPERATIONS_ERROR):
            await conn.start_tls()
        await conn.unbind()

        conn = await aio.open(tls_slapd.uri, cafile=tls_slapd.ca_file)
        assert conn.tls_info() is None
        assert await conn.start_tls() is None
        assert conn.tls_info()["verified"] is True
        await conn.simple_bind(tls_slapd.root_dn, tls_slapd.root_pw)
        await many(conn)
        await conn.unbind()

    run(main)


def test_a_certificate_that_does_not_verify(untrusted_slapd, run):
    settings = {"cafile": untrusted_slapd.ca_file, "timeout": 30}
    ldaps = ldap_args(lambda: ldap.open(untrusted_slapd.ldaps_uri, **settings))
    blocking = ldap.open(untrusted_slapd.uri, **settings)
    start_tls = ldap_args(blocking.start_tls_s)
    blocking.unbind()
    for kind, args in (ldaps, start_tls):
        assert kind is ldap.SERVER_DOWN and "certificate verify failed" in args[0]["info"]

    async def main():
        with pytest.raises(ldap.error) as raised:
            await aio.open(untrusted_slapd.ldaps_uri, **settings)
        assert (type(raised.value), raised.value.args) == ldaps
        conn = await aio.open(untrusted_slapd.uri, **settings)
        with pytest.raises(ldap.error) as raised:
            await conn.start_tls()
        assert (type(raised.value), raised.value.args) == start_tls
        # Unusable from now on: nothing goes out in clear instead.
        for call in (lambda: conn.search(SUFFIX, ldap.SCOPE_BASE),
                     lambda: conn.simple_bind("", ""), conn.start_tls):
            with pytest.raises(ldap.SERVER_DOWN):
                await call()

    run(main)


def _person(uid):
    return f"uid={uid},ou=People,{SUFFIX}"


# how to connect, mechanism, user, the identity whoami gives, whether it has a security layer
SASL_CASES = [
    ("ldapi", "EXTERNAL", None, lambda s: peercred_dn(os.getuid(), os.getgid()), False),
    ("ldaps-certificate", "EXTERNAL", None, lambda s: s.authority.client_subject, False),
    ("ldap", "SCRAM-SHA-256", "bjensen", lambda s: _person("bjensen"), False),
    ("ldap", "DIGEST-MD5", "bjensen", lambda s: _person("bjensen"), True),
    ("starttls", "PLAIN", "scarter", lambda s: _person("scarter"), False),
]


async def _sasl_open(server, how):
    if how == "ldapi":
        return await aio.open(server.ldapi_uri)
    if how == "ldaps-certificate":
        pair = server.authority.client
        return await aio.open(server.ldaps_uri, cafile=server.ca_file, certfile=pair.cert,
                              keyfile=pair.key)
    conn = await aio.open(server.uri, cafile=server.ca_file)
    if how == "starttls":
        await conn.start_tls()
    return conn


async def _reads_secret(conn):
    try:
        return len(await conn.search(SECRET, ldap.SCOPE_SUBTREE)) == 2
    except ldap.NO_SUCH_OBJECT:
        return False


@pytest.mark.parametrize("how, mechanism, user, identity, layered", SASL_CASES,
                         ids=[f"{c[1]}-{c[0]}" for c in SASL_CASES])
def test_sasl_bind(sasl_server, run, how, mechanism, user, identity, layered):
    async def main():
        conn = await _sasl_open(sasl_server, how)
        password = PASSWORDS[user] if user else None
        if user:
            with pytest.raises(ldap.INVALID_CREDENTIALS):
                await conn.sasl_bind(mechanism, user, "wrong")
        assert await conn.sasl_bind(mechanism, user=user, password=password) is None
        assert (await conn.whoami()).lower() == "dn:" + identity(sasl_server).lower()
        assert await _reads_secret(conn) is layered
        if layered:
            # Whole trees, several in flight, through the layer; one entry spans its buffers.
            trees = await asyncio.gather(*(conn.search(SUFFIX, ldap.SCOPE_SUBTREE)
                                           for _ in range(5)))
            assert all(tree == trees[0] for tree in trees)
            photo = dict(trees[0])[f"cn=Large Photo,{PEOPLE}"]["jpegPhoto"]
            assert photo == [LARGE_PHOTO]
        await conn.unbind()

    run(main)


def test_sasl_mechanism_unknown_here(sasl_server, run):
    async def main():
        conn = await aio.open(sasl_server.uri)
        with pytest.raises(ldap.AUTH_UNKNOWN) as raised:
            await conn.sasl_bind("NO-SUCH-MECH", user="bjensen", password="x")
        assert "SASL" in raised.value.args[0]["info"]
        assert await conn.whoami() == ""
        await conn.unbind()

    run(main)


def test_gssapi(kerberos, run):
    _, server = kerberos

    async def main():
        conn = await aio.open(server.uri)
        await conn.sasl_bind("GSSAPI")
        assert (await conn.whoami()).lower() == "dn:" + _person("bjensen").lower()
        assert await _reads_secret(conn)
        trees = await asyncio.gather(*(conn.search(SUFFIX, ldap.SCOPE_SUBTREE) for _ in range(5)))
        assert all(tree == trees[0] for tree in trees) and len(trees[0]) > 300
        await conn.unbind()

    run(main)


# ---------------------------------------------------------------------------------------------
# Nothing left behind

async def _round(slapd):
    conn = await aio.open(slapd.host, slapd.port)
    await asyncio.gather(*(conn.search(UNITS, ldap.SCOPE_SUBTREE) for _ in range(50)))
    it = conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE, page_size=2)
    await it.__anext__()
    await it.aclose()
    return conn


def test_nothing_left_after_unbind_or_collection(slapd, run):
    async def main():
        await (await _round(slapd)).unbind()        # whatever the loop makes once, made now
        before = await steady()
        for _ in range(3):
            conn = await _round(slapd)
            await conn.unbind()
        await settled(before)
        # Never unbound: released once nothing refers to it, iterators left open included.
        for _ in range(3):
            conn = await _round(slapd)
            it = conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE)
            await it.__anext__()
            del conn, it
        await settled(before)

    run(main)


def test_nothing_left_when_the_run_ends_with_operations_in_flight(fake_server, slapd, run):
    directory = Directory(fake_server, {"o=silent": silent, "cn=silent": silent,
                                        "o=stream": one_entry_then_silent})

    async def warm_up():
        await (await _round(slapd)).unbind()
        await (await directory.open()).unbind()

    async def main():
        conn = await directory.open()
        it = conn.search_iter("o=stream", ldap.SCOPE_SUBTREE)
        await it.__anext__()
        for make in (lambda: conn.search("o=silent", ldap.SCOPE_SUBTREE),
                     lambda: conn.compare("cn=silent", "cn", "v"), it.__anext__):
            asyncio.ensure_future(make())
        big = await _round(slapd)                   # another connection, never unbound
        asyncio.ensure_future(big.search(SUFFIX, ldap.SCOPE_SUBTREE))
        await directory.arrived("cn=silent")
        # Returns with all of them still waiting: the run cancels them and closes the loop.

    run(warm_up)
    before = steady_sync()
    run(main)
    settled_sync(before)


# ---------------------------------------------------------------------------------------------
# The open's timeout bounds StartTLS and the SASL steps here too

@pytest.mark.parametrize("step", ["start_tls", "sasl_bind"])
def test_a_set_up_the_server_never_answers_ends_with_the_open_timeout(fake_server, run, step):
    server = fake_server(lambda conn, msgid, op, raw: None)   # accepts, never answers

    async def main():
        conn = await aio.open(server.uri, timeout=0.5)
        try:
            with pytest.raises(ldap.TIMEOUT):
                if step == "start_tls":
                    await conn.start_tls()
                else:
                    await conn.sasl_bind("PLAIN", user="u", password="pw")
        finally:
            await conn.unbind()

    run(main)


# ---- Referrals: whether they are followed, and references that cannot be -----------------------

@pytest.fixture(scope="module")
def referring_slapd():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]  # closed again: nothing listens there
    url = f"ldap://127.0.0.1:{dead}/ou=People,dc=example,dc=net"
    server = Slapd(ldif=BASE_LDIF + f"\ndn: ou=Away,{SUFFIX}\nobjectClass: referral\n"
                   f"objectClass: extensibleObject\nou: Away\nref: {url}\n")
    server.start()
    yield server, url
    server.stop()


@pytest.mark.parametrize("referrals", [True, False])
def test_aio_open_sets_referrals_and_references_never_fail_the_search(referring_slapd, run,
                                                                      caplog, referrals):
    import logging
    server, url = referring_slapd

    async def main():
        conn = await aio.open(server.uri, referrals=referrals)
        found = await conn.search(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)", ["ou"])
        with pytest.raises(ldap.SERVER_DOWN if referrals else ldap.error) as raised:
            await conn.search(f"ou=Away,{SUFFIX}", ldap.SCOPE_BASE)
        await conn.unbind()
        return found, raised.value.args[0]

    with caplog.at_level(logging.WARNING, logger="ldap"):
        found, error = run(main)
    assert f"ou=People,{SUFFIX}" in [dn for dn, _ in found]
    assert all(isinstance(attrs, dict) for _, attrs in found)
    warned = [r.getMessage() for r in caplog.records if r.name == "ldap"]
    if referrals:
        assert any(url in w for w in warned)
        assert url in error["info"]
    else:
        assert not warned and error["desc"] == "Referral"


@pytest.mark.parametrize("how, kwargs, layered", [
    ("ldap", {"max_ssf": 0}, False),
    ("starttls", {}, False),                 # TLS is enough: no layer inside it
    ("starttls", {"min_ssf": 56}, True),
])
def test_sasl_bind_security_bounds(sasl_server, run, how, kwargs, layered):
    async def main():
        conn = await _sasl_open(sasl_server, how)
        await conn.sasl_bind("DIGEST-MD5", user="bjensen", password=PASSWORDS["bjensen"],
                             canonicalize=True, **kwargs)
        assert (await conn.whoami()).lower() == "dn:" + _person("bjensen").lower()
        assert await _reads_secret(conn) is layered
        await conn.unbind()

    run(main)


# ---------------------------------------------------------------------------------------------
# One SearchIterator, several tasks

@pytest.mark.parametrize("page_size", [0, 700])
def test_tasks_sharing_a_search_iter_get_every_entry_once(bulk_slapd, run, page_size):
    async def main():
        conn = await aio.open(bulk_slapd.host, bulk_slapd.port)
        expected = sorted(dn for dn, _ in await conn.search(BULK_BASE, ldap.SCOPE_ONELEVEL,
                                                            attrlist=["1.1"]))
        it = conn.search_iter(BULK_BASE, ldap.SCOPE_ONELEVEL, attrlist=["1.1"],
                              page_size=page_size)
        taken = []

        async def read(pause):
            async for dn, _ in it:
                taken.append(dn)
                if pause:
                    await asyncio.sleep(0)  # the others' turn

        assert await asyncio.gather(read(True), read(True), read(False)) == [None] * 3
        assert len(taken) == len(expected) == BULK
        assert sorted(taken) == expected
        await conn.unbind()

    run(main)


@pytest.mark.parametrize("leave", ["aclose", "cancel"])
def test_leaving_a_shared_search_iter_wakes_the_other_tasks(fake_server, run, leave):
    directory = Directory(fake_server, {"o=stream": one_entry_then_silent})

    async def main():
        conn = await directory.open()
        it = conn.search_iter("o=stream", ldap.SCOPE_SUBTREE)
        assert await it.__anext__() == fake_item("cn=first,o=stream")
        waiting = [asyncio.ensure_future(it.__anext__()) for _ in range(3)]
        await eventually(lambda: all("_wait" in awaiting(t) for t in waiting),
                         "the tasks' waits")
        if leave == "aclose":
            await it.aclose()
            others = waiting
        else:
            waiting[0].cancel()
            others = waiting[1:]
        outcomes = await asyncio.gather(*waiting, return_exceptions=True)
        for outcome in outcomes[-len(others):]:
            assert isinstance(outcome, ldap.USER_CANCELLED), outcome
        if leave == "cancel":
            assert isinstance(outcomes[0], asyncio.CancelledError)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        await eventually(lambda: directory.abandoned() == [directory.msgid_of("o=stream")],
                         "the abandon")
        await conn.unbind()

    run(main)


# ---------------------------------------------------------------------------------------------
# Binds wait for the operations in flight on their connection

IN_FLIGHT = 300     # past what slapd keeps for an anonymous connection, under a bound one's


@pytest.mark.parametrize("how", ["simple_bind", "bind", "sasl_bind"])
def test_a_bind_among_searches_in_flight(slapd, sasl_server, run, how):
    server = sasl_server if how == "sasl_bind" else slapd
    bjensen = f"uid=bjensen,{PEOPLE}"
    blocking = ldap.open(server.host, server.port)
    blocking.simple_bind_s(server.root_dn, server.root_pw)
    people = blocking.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["cn"])
    blocking.unbind()

    async def main():
        conn = await aio.open(server.host, server.port)
        await conn.simple_bind(server.root_dn, server.root_pw)   # slapd keeps more for it

        def search():
            return conn.search(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["cn"])

        if how == "simple_bind":
            bind, identity = conn.simple_bind("", ""), ""
        elif how == "bind":
            bind, identity = conn.bind("", "", ldap.AUTH_SIMPLE), ""
        else:
            bind = conn.sasl_bind("SCRAM-SHA-256", user="bjensen", password=PASSWORDS["bjensen"])
            identity = "dn:" + bjensen.lower()
        got = await asyncio.gather(*(search() for _ in range(IN_FLIGHT)), bind,
                                   *(search() for _ in range(5)), return_exceptions=True)
        answers = got[:IN_FLIGHT] + got[IN_FLIGHT + 1:]
        assert got[IN_FLIGHT] is None
        assert all(sorted(a) == sorted(people) for a in answers), \
            {repr(a)[:80] for a in answers if not isinstance(a, list)}
        assert (await conn.whoami()).lower() == identity
        await conn.unbind()

    run(main)


# ---------------------------------------------------------------------------------------------
# Paged search_iter: the next page asked for ahead, one page at most

def _pages_of_two(msgid, raw):
    """Pages [cn=1, cn=2] c1, [cn=3, cn=4] c2, [cn=5] and the end, each in one piece."""
    size, cookie = paging(raw)
    if size == 0:
        return [final(msgid, ber.SEARCH_DONE)]
    numbers, then = {b"": ([1, 2], b"c1"), b"c1": ([3, 4], b"c2"), b"c2": ([5], b"")}[cookie]
    return [b"".join(fake_entry(msgid, f"cn={n},o=ahead") for n in numbers)
            + final(msgid, ber.SEARCH_DONE, cookie=then)]


def test_a_paged_search_iter_asks_one_page_ahead(fake_server, run):
    directory = Directory(fake_server, {"o=ahead": _pages_of_two})

    def pages_asked():
        return [paging(raw) for _, tag, raw in directory.server.requests
                if tag == ber.SEARCH_REQUEST and request_dn(raw) == "o=ahead"]

    async def synced():
        # Answered after everything sent before it has reached the server, and after the
        # server's answers to it have come back: twice, so that what those answers made the
        # client send has reached the server too.
        for _ in range(2):
            assert await conn_box[0].search("o=sync", ldap.SCOPE_BASE) == [
                fake_item("cn=e,o=sync")]

    conn_box = []

    async def main():
        conn = await directory.open()
        conn_box.append(conn)
        it = conn.search_iter("o=ahead", ldap.SCOPE_SUBTREE, page_size=2)
        # Page 2 is asked for as page 1 ends, before its entries are taken.
        assert await it.__anext__() == fake_item("cn=1,o=ahead")
        await synced()
        assert pages_asked() == [(2, b""), (2, b"c1")]
        # Page 2 has come, and more than a page waits to be taken: page 3 waits too.
        await synced()
        assert pages_asked() == [(2, b""), (2, b"c1")]
        # Down to a page: page 3 is asked for.
        assert await it.__anext__() == fake_item("cn=2,o=ahead")
        await synced()
        assert pages_asked() == [(2, b""), (2, b"c1"), (2, b"c2")]
        assert [item async for item in it] == [fake_item(f"cn={n},o=ahead") for n in (3, 4, 5)]
        assert directory.abandoned() == []
        await conn.unbind()

    run(main)


@pytest.mark.parametrize("take", [1, 3])
def test_a_paged_search_iter_left_with_a_page_asked_ahead(bulk_slapd, run, take):
    async def main():
        conn = await aio.open(bulk_slapd.host, bulk_slapd.port)
        expected = sorted(dn for dn, _ in await conn.search(BULK_BASE, ldap.SCOPE_ONELEVEL,
                                                            attrlist=["1.1"]))
        it = conn.search_iter(BULK_BASE, ldap.SCOPE_ONELEVEL, attrlist=["1.1"], page_size=2)
        assert len([await it.__anext__() for _ in range(take)]) == take
        await it.aclose()
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        # The connection goes on: a paged search and a plain one read everything.
        again = [dn async for dn, _ in conn.search_iter(BULK_BASE, ldap.SCOPE_ONELEVEL,
                                                         attrlist=["1.1"], page_size=7)]
        assert sorted(again) == expected
        assert len(await conn.search(BULK_BASE, ldap.SCOPE_ONELEVEL, attrlist=["1.1"])) == BULK
        await conn.unbind()

    run(main)


def test_a_search_iter_read_no_faster_than_taken_and_the_connection_goes_on(fake_server, run):
    # A search that is not paged is read no faster than its entries are taken, past a bound,
    # as the blocking one is; while it holds the reading, another request of the connection is
    # still answered.
    total, settled, blocked = 30_000, threading.Event(), threading.Event()
    one = ber.search_entry("cn=big,o=held", {"cn": ["x" * 1000]})

    def handler(conn, msgid, op_tag, raw):
        if op_tag != ber.SEARCH_REQUEST:
            return
        if b"o=held" not in raw:
            conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))
            return
        batch = ber.ldap_message(msgid, one) * 100
        for _ in range(total // 100):
            _, writable, _ = select.select([], [conn._sock], [], 1.0)
            if not writable:
                blocked.set()  # the client stopped reading: the send waits for it
                settled.set()
            if not conn.send(batch):
                return
        conn.send(ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0)))
        settled.set()

    server = fake_server(handler)

    async def main():
        async with aio.open(server.host, server.port, timeout=10) as conn:
            it = conn.search_iter("o=held", ldap.SCOPE_SUBTREE)
            taken = [await it.__anext__()]
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, settled.wait, HANG_GUARD)
            assert blocked.is_set(), "the whole answer was read while nothing was taken"
            assert await conn.search("o=other", ldap.SCOPE_BASE) == []
            taken += [item async for item in it]
            return len(taken)

    assert run(main) == total
