"""ldap.ConnectionPool and ldap.aio.Pool: lending and giving back, the bound on connections under
many threads, waits that time out, close(), the bind run on each new connection, reads sent
again once on a fresh connection and updates never, failover and backoff, a server killed and
restarted under traffic, a silently dropped connection found by the idle check, and a long run
of many threads that leaves nothing behind."""

import asyncio
import logging
import os
import socket
import threading
import time

import pytest

import ldap
import ldap.aio as aio
import ldap.pool
from tests.support import ber
from tests.support.aio import default_reply, loop_factory, request_dn, run_guarded, \
    settled_sync, steady_sync
from tests.support.harness import HANG_GUARD, interrupting

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX
BJENSEN = "uid=bjensen," + PEOPLE
WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"
ROOT_DN = "cn=Manager," + SUFFIX


def closed_port():
    """A loopback port nothing listens on: a connect there is refused at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def root_bind(server):
    return lambda conn: conn.simple_bind_s(server.root_dn, server.root_pw)


class Counted:
    """What the pool opens, counted: a wrapper of ldap.open whose connections say when they are
    unbound. `most` is the largest number open at once."""

    def __init__(self, monkeypatch, module=ldap.pool, name="_open"):
        self._real = getattr(module, name)
        self._lock = threading.Lock()
        self.opened = 0
        self.live = 0
        self.most = 0
        monkeypatch.setattr(module, name, self)

    def __call__(self, *args, **kwargs):
        conn = self._real(*args, **kwargs)
        with self._lock:
            self.opened += 1
            self.live += 1
            self.most = max(self.most, self.live)
        return _CountedConnection(conn, self)

    def ended(self):
        with self._lock:
            self.live -= 1


class _CountedConnection:
    def __init__(self, conn, counter):
        object.__setattr__(self, "_conn", conn)
        object.__setattr__(self, "_counter", counter)

    def unbind(self):
        if self._conn.valid:
            self._counter.ended()
        self._conn.unbind()

    unbind_s = unbind

    def __getattr__(self, name):
        return getattr(self._conn, name)

    def __setattr__(self, name, value):
        setattr(self._conn, name, value)


def run_threads(count, target, *args):
    """target(index, *args) on `count` threads; the failures they raised."""
    failures = []

    def member(index):
        try:
            target(index, *args)
        except BaseException as e:  # handed to the test
            failures.append(e)

    threads = [threading.Thread(target=member, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(HANG_GUARD)
    assert not any(t.is_alive() for t in threads), "a thread of the test still runs: it hangs"
    return failures


# ---------------------------------------------------------------------------------------------
# Lending, giving back, waiting, closing

def test_lend_and_give_back_with_one_bind_per_connection(slapd, monkeypatch):
    counted = Counted(monkeypatch)
    binds = []

    def bind(conn):
        binds.append(conn)
        conn.simple_bind_s(slapd.root_dn, slapd.root_pw)

    with ldap.ConnectionPool(slapd.host, slapd.port, size=2, bind=bind) as pool:
        assert (pool.size, pool.count, pool.idle_count) == (2, 0, 0)  # nothing opened yet
        for _ in range(3):
            with pool.connection() as conn:
                assert conn.whoami_s() == "dn:" + ROOT_DN
                assert conn.compare_s(BJENSEN, "uid", "bjensen") == 1
                assert [dn for dn, _ in conn.search_iter(PEOPLE, ldap.SCOPE_ONELEVEL,
                                                         "(uid=bjensen)")] == [BJENSEN]
                assert conn.deref == ldap.DEREF_NEVER    # settings read through
            assert (pool.count, pool.idle_count) == (1, 1)
        assert len(binds) == 1 and counted.opened == 1   # one connection, bound once
        with pool.connection() as first, pool.connection() as second:
            assert first.whoami_s() == second.whoami_s() == "dn:" + ROOT_DN
        assert len(binds) == counted.opened == 2
        with pytest.raises(ldap.error, match="given back"):
            first.whoami_s()
    assert pool.closed and counted.live == 0


@pytest.mark.parametrize("kwargs, error", [
    ({"size": 0}, ValueError),
    ({"size": -3}, ValueError),
    ({"size": "4"}, TypeError),
    ({"size": True}, TypeError),
    ({"timeout": -1}, ValueError),
    ({"max_idle": "soon"}, TypeError),
    ({"bind": "cn=Manager"}, TypeError),
])
@pytest.mark.parametrize("make", [ldap.ConnectionPool, aio.Pool], ids=["threads", "aio"])
def test_bad_settings_raise_at_once(make, kwargs, error):
    with pytest.raises(error):
        make("127.0.0.1", 389, **kwargs)
    with pytest.raises(ValueError, match="no server"):
        make("   ")


def test_size_bounds_the_connections_of_16_threads(slapd, monkeypatch):
    counted = Counted(monkeypatch)
    pool = ldap.ConnectionPool(slapd.host, slapd.port, size=4, bind=root_bind(slapd))
    answers = []

    def member(index):
        for _ in range(25):
            with pool.connection() as conn:
                answers.append(conn.search_s(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)")[0][0])
                assert pool.count <= 4

    assert run_threads(16, member) == []
    assert answers == [BJENSEN] * 16 * 25
    assert counted.most <= 4 and pool.count <= 4
    pool.close()
    assert counted.live == 0


def test_waiting_for_a_lent_connection(slapd):
    pool = ldap.ConnectionPool(slapd.host, slapd.port, size=1, timeout=0.2)
    got = []

    def wait():
        with pool.connection(timeout=HANG_GUARD) as conn:
            got.append(conn.whoami_s())

    with pool.connection() as conn:
        with pytest.raises(ldap.TIMEOUT):
            with pool.connection():
                pass
        # A waiter with time to spare gets it when it is given back.
        waiter = threading.Thread(target=wait)
        waiter.start()
        conn.whoami_s()
    waiter.join(HANG_GUARD)
    assert got == [""] and pool.count == 1
    pool.close()


def test_close_ends_idle_lent_and_waiting(slapd, monkeypatch):
    counted = Counted(monkeypatch)
    pool = ldap.ConnectionPool(slapd.host, slapd.port, size=2)
    with pool.connection():
        pass
    outcome = []
    with pool.connection() as lent, pool.connection():
        def wait():
            try:
                with pool.connection(timeout=HANG_GUARD):
                    outcome.append("lent")
            except ldap.error as e:
                outcome.append(e)
        waiter = threading.Thread(target=wait)
        waiter.start()
        _until(lambda: pool._waiters or not waiter.is_alive(), "the waiter in line")
        pool.close()
        waiter.join(HANG_GUARD)
        assert lent.whoami_s() == ""                   # a lent one serves to its end
        assert counted.live == 2
    assert counted.live == 0                            # and is unbound when given back
    [error] = outcome
    assert type(error) is ldap.error and error.args[0]["desc"] == "the connection pool is closed"
    with pytest.raises(ldap.error, match="pool is closed"):
        with pool.connection():
            pass
    pool.close()                                        # twice is harmless


def test_a_failing_bind_is_raised_and_its_connection_closed(slapd, monkeypatch):
    counted = Counted(monkeypatch)
    pool = ldap.ConnectionPool(slapd.host, slapd.port, size=1,
                               bind=lambda conn: conn.simple_bind_s(slapd.root_dn, "wrong"))
    for _ in range(2):                                 # no backoff: the server answered
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            pool.connection(timeout=0).__enter__()
    assert counted.opened == 2 and counted.live == 0 and pool.count == 0
    pool.close()


def test_ctrl_c_while_waiting_in_line_takes_nothing_with_it(slapd):
    pool = ldap.ConnectionPool(slapd.host, slapd.port, size=1)
    with pool.connection() as held:
        with pytest.raises(KeyboardInterrupt), interrupting(first=0.1):
            pool.connection().__enter__()
        time.sleep(0.05)                               # past the wait that earns a hand-over
        assert held.whoami_s() == ""
    assert list(pool._waiters) == [] and pool.idle_count == 1
    with pool.connection(timeout=HANG_GUARD) as conn:
        assert conn.whoami_s() == ""
    pool.close()


@pytest.mark.parametrize("change", [
    lambda conn: conn.simple_bind_s("", ""),
    lambda conn: setattr(conn, "sizelimit", 1),
    lambda conn: conn.result(conn.search(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")),
    lambda conn: conn.unbind(),
], ids=["bind", "setting", "message-id", "unbind"])
def test_a_connection_whose_state_changed_is_not_lent_again(slapd, monkeypatch, change):
    counted = Counted(monkeypatch)
    pool = ldap.ConnectionPool(slapd.host, slapd.port, size=1, bind=root_bind(slapd))
    with pool.connection() as conn:
        change(conn)
    with pool.connection() as conn:
        assert conn.whoami_s() == "dn:" + ROOT_DN and conn.sizelimit == 0
    assert counted.opened == 2 and counted.live == 1
    pool.close()


# ---------------------------------------------------------------------------------------------
# A connection that dies: reads sent again once, updates never

def _answer(conn, msgid, tag, raw):
    for step in default_reply(msgid, tag, request_dn(raw)):
        conn.send(step)


def dropping_first(drop_connections=1):
    """A fake server's handler: the first `drop_connections` connections are reset on their
    first request, the others answer every request with success."""
    def handler(conn, msgid, tag, raw):
        if conn.index < drop_connections:
            conn.reset()
        else:
            _answer(conn, msgid, tag, raw)
    return handler


READS = {
    "search_s": (lambda c: c.search_s("o=x", ldap.SCOPE_BASE, "(objectClass=*)"),
                 [("cn=e,o=x", {"cn": [b"cn=e,o=x"]})], ber.SEARCH_REQUEST),
    "search_st": (lambda c: c.search_st("o=x", ldap.SCOPE_BASE, "(objectClass=*)", None, 0, 30),
                  [("cn=e,o=x", {"cn": [b"cn=e,o=x"]})], ber.SEARCH_REQUEST),
    "search_iter": (lambda c: list(c.search_iter("o=x", ldap.SCOPE_BASE)),
                    [("cn=e,o=x", {"cn": [b"cn=e,o=x"]})], ber.SEARCH_REQUEST),
    "compare_s": (lambda c: c.compare_s("cn=a,o=x", "cn", "a"), 1, ber.COMPARE_REQUEST),
    "whoami_s": (lambda c: c.whoami_s(), "", ber.EXTENDED_REQUEST),
}
UPDATES = {
    "add_s": (lambda c: c.add_s("cn=a,o=x", [("cn", b"a")]), ber.ADD_REQUEST),
    "modify_s": (lambda c: c.modify_s("cn=a,o=x", [(ldap.MOD_REPLACE, "cn", b"a")]),
                 ber.MODIFY_REQUEST),
    "delete_s": (lambda c: c.delete_s("cn=a,o=x"), ber.DELETE_REQUEST),
    "modrdn_s": (lambda c: c.modrdn_s("cn=a,o=x", "cn=b"), ber.MODRDN_REQUEST),
    "passwd_s": (lambda c: c.passwd_s("cn=a,o=x", None, "new"), ber.EXTENDED_REQUEST),
    "extop_s": (lambda c: c.extop_s(WHOAMI_OID), ber.EXTENDED_REQUEST),
}


@pytest.mark.parametrize("name", list(READS))
def test_a_read_whose_connection_died_is_sent_again_once(fake_server, name, caplog):
    call, expected, tag = READS[name]
    server = fake_server(dropping_first())
    pool = ldap.ConnectionPool(server.uri, size=1)
    with caplog.at_level(logging.INFO, logger="ldap"), pool.connection() as conn:
        assert call(conn) == expected
        assert call(conn) == expected                   # and the fresh one serves on
    assert server.ops().count(tag) == 3 and len(server.connections) == 2
    assert any("lost" in r.getMessage() and r.levelno == logging.INFO for r in caplog.records)
    assert pool.count == 1
    # A server that drops every connection: the read is sent twice, no more, and raises.
    pool.close()
    server = fake_server(dropping_first(drop_connections=100))
    pool = ldap.ConnectionPool(server.uri, size=1)
    with pool.connection() as conn, pytest.raises(ldap.SERVER_DOWN):
        call(conn)
    assert server.ops().count(tag) == 2
    assert pool.count == 0                              # the dead one was dropped
    pool.close()


@pytest.mark.parametrize("name", list(UPDATES))
def test_an_update_whose_answer_was_lost_is_never_sent_twice(fake_server, name):
    call, tag = UPDATES[name]
    server = fake_server(dropping_first())
    pool = ldap.ConnectionPool(server.uri, size=1)
    with pool.connection() as conn, pytest.raises(ldap.SERVER_DOWN):
        call(conn)
    assert server.ops() == [tag]
    assert pool.count == 0
    with pool.connection() as conn:                     # a new connection, lazily
        call(conn)
    assert server.ops() == [tag, tag] and len(server.connections) == 2
    pool.close()


def test_search_iter_is_not_sent_again_after_its_first_entry(fake_server):
    def handler(conn, msgid, tag, raw):
        conn.send(ber.ldap_message(msgid, ber.search_entry("cn=first,o=x", {"cn": [b"first"]})))
        conn.reset()

    server = fake_server(handler)
    pool = ldap.ConnectionPool(server.uri, size=1)
    with pool.connection() as conn:
        it = conn.search_iter("o=x", ldap.SCOPE_SUBTREE)
        assert next(it)[0] == "cn=first,o=x"
        with pytest.raises(ldap.SERVER_DOWN):
            next(it)
    assert server.ops() == [ber.SEARCH_REQUEST] and pool.count == 0
    pool.close()


# ---------------------------------------------------------------------------------------------
# Failover, backoff, a server killed under traffic

def test_failover_to_the_second_server_and_backoff_when_none_answers(slapd, monkeypatch, caplog):
    down = f"ldap://127.0.0.1:{closed_port()}"
    counted = Counted(monkeypatch)
    pool = ldap.ConnectionPool(f"{down} {slapd.uri}", size=2, bind=root_bind(slapd))
    with caplog.at_level(logging.INFO, logger="ldap"), pool.connection() as conn:
        assert conn.whoami_s() == "dn:" + ROOT_DN
    messages = [r.getMessage() for r in caplog.records if r.name == "ldap"]
    assert any(down in m and "did not answer" in m and "refused" in m for m in messages)
    assert any("failed over to " + slapd.uri in m for m in messages)
    assert not any(slapd.root_pw in m for m in messages)
    pool.close()

    # No server answers: the first caller raises the failure; one that cannot wait out the
    # backoff raises it again without trying; one that can wait tries once more.
    monkeypatch.setattr(ldap.pool, "BACKOFF_FIRST", 2.0)  # longer than any pause between calls
    pool = ldap.ConnectionPool(down, size=2)
    attempts = counted.opened
    real = counted._real
    tried = []
    monkeypatch.setattr(counted, "_real", lambda *a, **k: (tried.append(a), real(*a, **k))[1])
    with pytest.raises(ldap.error) as first:
        pool.connection().__enter__()
    assert first.value.args[1] == os.strerror(111)
    with pytest.raises(ldap.error) as again:
        pool.connection(timeout=0).__enter__()
    assert again.value.args == first.value.args and len(tried) == 1
    with pytest.raises(ldap.error):
        pool.connection(timeout=HANG_GUARD).__enter__()
    assert len(tried) == 2 and counted.opened == attempts and pool.count == 0
    pool.close()


def test_slapd_killed_and_restarted_under_traffic(slapd_factory):
    server = slapd_factory()
    pool = ldap.ConnectionPool(server.host, server.port, size=4, bind=root_bind(server))
    stop = threading.Event()
    restarted = threading.Event()
    lock = threading.Lock()
    added, unknown, wrong, after = [], [], [], set()

    def member(index):
        n = 0
        while not stop.is_set():
            n += 1
            dn = f"cn=t{index}-{n},{SUFFIX}"
            since_restart = restarted.is_set()
            try:
                with pool.connection(timeout=HANG_GUARD) as conn:
                    if conn.search_s(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)")[0][0] != BJENSEN:
                        wrong.append("search")
                    if n % 3 == 0:
                        try:
                            conn.add_s(dn, [("objectClass", b"device"),
                                            ("cn", f"t{index}-{n}")])
                        except ldap.SERVER_DOWN:
                            with lock:
                                unknown.append(dn)        # applied or not: nobody can say
                            raise
                        with lock:
                            added.append(dn)
                if since_restart:
                    with lock:
                        after.add(index)
            except ldap.ALREADY_EXISTS:
                wrong.append(f"{dn} was sent twice")
            except ldap.error:
                time.sleep(0.01)                            # down: SERVER_DOWN, refused

    threads = [threading.Thread(target=member, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    try:
        _until(lambda: len(added) >= 8, "traffic before the kill")
        server.kill()
        time.sleep(0.3)
        server.restart()
        restarted.set()
        _until(lambda: len(after) == 8, "every thread served after the restart")
    finally:
        stop.set()
        for thread in threads:
            thread.join(HANG_GUARD)
    assert not any(t.is_alive() for t in threads)
    assert wrong == []
    assert pool.count <= 4
    with pool.connection() as conn:
        present = {dn.lower() for dn, _ in conn.search_s(SUFFIX, ldap.SCOPE_ONELEVEL,
                                                          "(objectClass=device)", ["1.1"])}
    assert {dn.lower() for dn in added} <= present     # every add that answered was applied
    assert present <= {dn.lower() for dn in added + unknown}
    pool.close()


def _until(condition, what):
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen")
        time.sleep(0.02)


# ---------------------------------------------------------------------------------------------
# Connections dropped without a word: the idle check, keepalive

class Proxy:
    """A TCP proxy on loopback to (host, port). freeze() stops it forwarding on the connections
    it has so far, which stay open: what a firewall that forgets a connection does. Later
    connections are forwarded."""

    def __init__(self, host, port):
        self._target = (host, port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._pairs = []  # [client, upstream, frozen]
        self.accepted = 0
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            upstream = socket.create_connection(self._target)
            pair = [client, upstream, threading.Event()]
            with self._lock:
                self.accepted += 1
                self._pairs.append(pair)
                for src, dst in ((client, upstream), (upstream, client)):
                    thread = threading.Thread(target=self._pump, args=(src, dst, pair[2]),
                                              daemon=True)
                    self._threads.append(thread)
                    thread.start()

    def _pump(self, src, dst, frozen):
        try:
            while not self._stop.is_set():
                data = src.recv(65536)
                if not data:
                    break
                if frozen.is_set():
                    continue                   # read and forget: the peer hears nothing
                dst.sendall(data)
        except OSError:
            pass
        if not frozen.is_set():
            for sock in (src, dst):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def freeze(self):
        with self._lock:
            for pair in self._pairs:
                pair[2].set()

    def stop(self):
        self._stop.set()
        self._listener.close()
        with self._lock:
            for client, upstream, _ in self._pairs:
                for sock in (client, upstream):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    sock.close()
        for thread in self._threads:
            thread.join(5)


@pytest.fixture
def proxy(slapd):
    p = Proxy(slapd.host, slapd.port)
    yield p
    p.stop()


def test_a_silently_dropped_connection_is_found_by_the_idle_check(proxy, caplog):
    pool = ldap.ConnectionPool("127.0.0.1", proxy.port, size=1, max_idle=0.05,
                               check_timeout=0.5)
    with pool.connection() as conn:
        assert conn.search_s(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)")[0][0] == BJENSEN
    proxy.freeze()
    time.sleep(0.1)                                    # idle past max_idle
    with caplog.at_level(logging.INFO, logger="ldap"), pool.connection() as conn:
        assert conn.search_s(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)")[0][0] == BJENSEN
    assert proxy.accepted == 2 and pool.count == 1
    assert any("failed the check" in r.getMessage() for r in caplog.records)
    pool.close()


def test_keepalive_is_passed_to_each_connection(slapd):
    try:
        ldap.open(slapd.host, slapd.port, keepalive=30).unbind()
    except TypeError:
        pytest.skip("ldap.open takes no keepalive= here")
    with ldap.ConnectionPool(slapd.host, slapd.port, size=1, keepalive=30) as pool:
        with pool.connection() as conn:
            assert conn.whoami_s() == ""
    with pytest.raises(TypeError):
        with ldap.ConnectionPool(slapd.host, slapd.port, keepalive_typo=30) as pool:
            pool.connection().__enter__()


# ---------------------------------------------------------------------------------------------
# 16 threads for 30 seconds: nothing leaks. It runs with the rest of the suite: a leak of a
# connection, a descriptor or a thread per thousand loans shows only over a long run.

SOAK_SECONDS = 30.0


def test_16_threads_for_30_seconds_leave_nothing_behind(slapd):
    before = steady_sync()
    threads_before = threading.active_count()
    pool = ldap.ConnectionPool(slapd.host, slapd.port, size=4, bind=root_bind(slapd),
                               max_idle=1.0)
    end = time.monotonic() + SOAK_SECONDS
    most, lock = [0], threading.Lock()

    def member(index):
        n = 0
        while time.monotonic() < end:
            n += 1
            with pool.connection(timeout=HANG_GUARD) as conn:
                with lock:
                    most[0] = max(most[0], pool.count)
                if n % 3 == 0:
                    assert conn.compare_s(BJENSEN, "uid", "bjensen") == 1
                elif n % 3 == 1:
                    found = conn.search_s(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)")
                    assert found[0][0] == BJENSEN
                else:
                    assert len(list(conn.search_iter(PEOPLE, ldap.SCOPE_ONELEVEL))) > 1

    assert run_threads(16, member) == []
    assert most[0] <= 4 and pool.count <= 4
    pool.close()
    assert pool.count == 0
    assert threading.active_count() == threads_before
    settled_sync(before)                               # threads and descriptors as before


# ---------------------------------------------------------------------------------------------
# ldap.aio.Pool: the same main paths

@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    factory = loop_factory(request.param)
    return lambda coro_fn, *args: run_guarded(factory, coro_fn, args)


def test_aio_lend_give_back_bound_and_close(slapd, run):
    binds = []

    async def bind(conn):
        binds.append(conn)
        await conn.simple_bind(slapd.root_dn, slapd.root_pw)

    async def main():
        pool = aio.Pool(slapd.host, slapd.port, size=2, bind=bind)
        counts = []

        async def task():
            for _ in range(5):
                async with pool.connection() as conn:
                    counts.append(pool.count)
                    assert (await conn.search(BJENSEN, ldap.SCOPE_BASE))[0][0] == BJENSEN
                    assert await conn.whoami() == "dn:" + ROOT_DN
                    assert [dn async for dn, _ in conn.search_iter(BJENSEN, ldap.SCOPE_BASE)] \
                        == [BJENSEN]

        await asyncio.gather(*(task() for _ in range(8)))
        assert max(counts) <= 2 and len(binds) == pool.count == 2
        async with pool.connection() as a, pool.connection() as b:
            with pytest.raises(ldap.TIMEOUT):
                async with pool.connection(timeout=0.1):
                    pass
            # A task cancelled while it waits takes nothing with it.
            waiting = asyncio.ensure_future(pool.connection().__aenter__())
            await asyncio.sleep(0.05)
            waiting.cancel()
            await asyncio.gather(waiting, return_exceptions=True)
            assert await a.whoami() == await b.whoami()
        async with pool.connection(timeout=HANG_GUARD) as conn:
            assert await conn.compare(BJENSEN, "uid", "bjensen") is True
        await pool.close()
        assert pool.count == 0 and [c._closed for c in binds] == [True, True]
        with pytest.raises(ldap.error, match="pool is closed"):
            async with pool.connection():
                pass

    run(main)


AIO_READS = {
    "search": lambda c: c.search("o=x", ldap.SCOPE_BASE),
    "compare": lambda c: c.compare("cn=a,o=x", "cn", "a"),
    "whoami": lambda c: c.whoami(),
}
AIO_UPDATES = {
    "add": lambda c: c.add("cn=a,o=x", [("cn", b"a")]),
    "delete": lambda c: c.delete("cn=a,o=x"),
    "passwd": lambda c: c.passwd("cn=a,o=x", None, "new"),
}


@pytest.mark.parametrize("name", list(AIO_READS) + list(AIO_UPDATES))
def test_aio_reads_are_sent_again_once_and_updates_never(fake_server, run, name):
    server = fake_server(dropping_first())
    read = name in AIO_READS
    call = AIO_READS.get(name) or AIO_UPDATES[name]

    async def main():
        pool = aio.Pool(server.uri, size=1)
        async with pool.connection() as conn:
            if read:
                await call(conn)
            else:
                with pytest.raises(ldap.SERVER_DOWN):
                    await call(conn)
        assert pool.count == (1 if read else 0)
        await pool.close()

    run(main)
    sent = [op for op in server.ops() if op != ber.UNBIND_REQUEST]
    assert len(sent) == (2 if read else 1) and len(set(sent)) == 1


def test_aio_failover(slapd, run, caplog):
    down = f"ldap://127.0.0.1:{closed_port()}"

    async def main():
        pool = aio.Pool(f"{down} {slapd.uri}", size=1)
        async with pool.connection() as conn:
            assert await conn.whoami() == ""
        await pool.close()
        pool = aio.Pool(down, size=1)
        with pytest.raises(ldap.error):
            async with pool.connection():
                pass
        await pool.close()

    with caplog.at_level(logging.INFO, logger="ldap"):
        run(main)
    assert any("failed over to " + slapd.uri in r.getMessage() for r in caplog.records)


def test_aio_a_silently_dropped_connection_is_found_by_the_idle_check(proxy, run):
    async def main():
        pool = aio.Pool("127.0.0.1", proxy.port, size=1, max_idle=0.05, check_timeout=0.5)
        async with pool.connection() as conn:
            await conn.whoami()
        proxy.freeze()
        await asyncio.sleep(0.1)
        async with pool.connection() as conn:
            assert (await conn.search(BJENSEN, ldap.SCOPE_BASE))[0][0] == BJENSEN
        assert proxy.accepted == 2
        await pool.close()

    run(main)


def test_a_watching_search_ends_with_its_loan_and_the_connection_stays(fake_server, run):
    from tests.support.sync_server import ADD, BASE, SyncServer, entry
    handler = SyncServer(lambda n, msgid, controls: [entry(msgid, n + 1, ADD, b"c")])
    server = fake_server(handler)
    with ldap.ConnectionPool(server.uri, size=1) as pool:
        with pool.connection() as conn:
            assert next(conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True)).kind == "add"
        assert len(handler.cancels) == 1 and pool.idle_count == 1
        with pool.connection() as conn:
            plain = conn.search_s(BASE, ldap.SCOPE_BASE, "(objectClass=*)")
            assert plain == [("cn=plain," + BASE, {})]

    async def main():
        async with aio.Pool(server.uri, size=1) as pool:
            async with pool.connection() as conn:
                it = conn.sync_iter(BASE, ldap.SCOPE_SUBTREE, persist=True)
                assert (await it.__anext__()).kind == "add"
            assert len(handler.cancels) == 2 and pool.idle_count == 1
            async with pool.connection() as conn:
                assert await conn.search(BASE, ldap.SCOPE_BASE) == [("cn=plain," + BASE, {})]

    run(main)
    assert len(server.connections) == 2  # each pool kept its one connection
