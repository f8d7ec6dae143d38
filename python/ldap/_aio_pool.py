"""ldap.aio.Pool: ldap.ConnectionPool's rules for ldap.aio connections, on one event loop.

    pool = ldap.aio.Pool("ldap://ldap1.example.com ldap://ldap2.example.com", size=4,
                         bind=lambda conn: conn.simple_bind(who, password))
    async with pool.connection() as conn:
        entries = await conn.search(base, ldap.SCOPE_SUBTREE, "(uid=bjensen)")
    await pool.close()

One ldap.aio connection carries many operations at once, so a pool serves tasks that want
connections of their own (a bind each, or a bound on what one connection has in flight) and
failover. `bind` may be a coroutine function or a function returning an awaitable. A task
cancelled while it waits for a connection, or while one is opened for it, takes nothing with it.
"""

from __future__ import annotations

import asyncio
import collections
import inspect
import time
import weakref
from collections.abc import AsyncIterator
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Optional

from ldap import _ldap
from ldap.pool import (_CHECK, _HARMLESS, _UNSET, CLOSED, PLACE, _closed_error, _log, _PoolBase,
                       _Slot, _Unreachable, reason)

if TYPE_CHECKING:  # ldap.aio imports this module at its end
    from ldap import aio as _aio

__all__ = ["Pool", "PooledConnection"]

# The coroutines of ldap.aio.Connection that read only, and its updates.
_AIO_READS = frozenset({"search", "compare", "whoami", "schema", "search_ext", "compare_ext"})
_AIO_UPDATES = frozenset({"add", "modify", "modrdn", "delete", "passwd", "extop", "rename"})
_AIO_HARMLESS = _HARMLESS | {"fileno"}


async def _discard(conn: Any) -> None:
    try:
        await conn.unbind()
    except Exception:  # gone already: there is nothing left to end
        pass


class Pool(_PoolBase):
    """Up to `size` ldap.aio connections to `target`, each lent to one task at a time:
    ``async with pool.connection() as conn:``. The arguments are ldap.ConnectionPool's."""

    _NAME = "ldap.aio.Pool"

    def __init__(
        self,
        target: str,
        port: Optional[int] = None,
        /,
        *,
        size: int = 8,
        bind: Optional[Callable[[_aio.Connection], Any]] = None,
        timeout: Optional[float] = None,
        max_idle: Optional[float] = None,
        connect_timeout: Optional[float] = None,
        check_timeout: float = 5.0,
        **options: Any,
    ) -> None:
        self._settle(target, port, size, bind, timeout, max_idle, connect_timeout, check_timeout,
                     options)
        # Tasks waiting for a connection, first come first served (see ldap.pool), and tasks
        # waiting out a backoff or the task trying the servers.
        self._waiters: collections.deque[asyncio.Future[Any]] = collections.deque()
        self._gated: list[asyncio.Future[None]] = []

    # ---- what callers see -------------------------------------------------------------------

    def connection(self, timeout: Optional[float] = _UNSET) -> _Lease:
        """A connection for the body of an async with-statement, given back at its end. Waits
        up to `timeout` seconds (by default the pool's) when all are lent, then raises
        ldap.TIMEOUT; after close() raises ldap.error."""
        return _Lease(self, self._wait_bound(timeout))

    async def close(self) -> None:
        """Unbinds the idle connections, and each lent one as it comes back."""
        if self._closed:
            return
        self._closed = True
        idle, self._idle = self._idle, []
        self._count -= len(idle)
        waiters, self._waiters = self._waiters, collections.deque()
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(CLOSED)
        self._open_gate()
        for slot in idle:
            await _discard(slot.conn)

    async def __aenter__(self) -> Pool:
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.close()

    # ---- lending ----------------------------------------------------------------------------

    def _hand(self, grant: Any) -> bool:
        # To the first task still waiting; False when none is.
        while self._waiters:
            waiter = self._waiters.popleft()
            if not waiter.done():
                waiter.set_result(grant)
                return True
        return False

    def _free(self) -> None:
        if not self._hand(PLACE):
            self._count -= 1

    def _open_gate(self) -> None:
        gated, self._gated = self._gated, []
        for waiter in gated:
            if not waiter.done():
                waiter.set_result(None)

    async def _lend(self, timeout: Optional[float]) -> _Slot:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            slot = await self._take(deadline)
            if slot is None:
                return await self._fill(await self._gate(deadline))
            if await self._fit(slot):
                return slot
            await self._drop(slot, "it failed the check before lending")

    async def _take(self, deadline: Optional[float]) -> Optional[_Slot]:
        if self._closed:
            raise _closed_error()
        if not self._waiters:
            if self._idle:
                return self._idle.pop()
            if self._count < self._size:
                self._count += 1
                return None
        waiter = asyncio.get_running_loop().create_future()
        self._waiters.append(waiter)
        try:
            if deadline is None:
                grant = await waiter
            else:
                grant = await asyncio.wait_for(asyncio.shield(waiter),
                                               max(0.0, deadline - time.monotonic()))
        except BaseException as e:
            if waiter.done() and not waiter.cancelled():
                self._pass_on(waiter.result())  # handed over as this task left: the next's
            else:
                waiter.cancel()
            if isinstance(e, asyncio.TimeoutError):
                raise _ldap.TIMEOUT({"desc": "Timed out",
                                     "info": f"all {self._size} connections of the pool are "
                                             f"lent"}) from None
            raise
        if grant is CLOSED:
            raise _closed_error()
        return None if grant is PLACE else grant

    def _pass_on(self, grant: Any) -> None:
        if grant is CLOSED:
            return
        if grant is PLACE:
            self._free()
        elif not self._hand(grant):
            self._idle.append(grant)

    async def _gate(self, deadline: Optional[float]) -> bool:
        # As ConnectionPool._gate.
        while True:
            backoff = self._backoff
            if not (self._closed or backoff.failures):
                return False
            now = time.monotonic()
            wait = backoff.wait(now)
            remaining = None if deadline is None else deadline - now
            if self._closed:
                error: BaseException = _closed_error()
            elif not wait and not self._probing:
                self._probing = True
                return True
            elif remaining is not None and (remaining <= 0 or wait > remaining):
                error = backoff.down(wait or 0.0)
            else:
                bounds = [b for b in (wait or None, remaining) if b is not None]
                waiter = asyncio.get_running_loop().create_future()
                self._gated.append(waiter)
                try:
                    await asyncio.wait_for(waiter, min(bounds) if bounds else None)
                except asyncio.TimeoutError:
                    pass
                except BaseException:
                    self._free()
                    raise
                continue
            self._free()
            raise error

    async def _fill(self, probe: bool) -> _Slot:
        try:
            slot = await self._connect()
        except BaseException as e:
            self._free()
            if probe:
                self._probing = False
            if isinstance(e, _Unreachable):
                delay = self._backoff.failed(e.error)
                _log.info("connection pool %s: no server answered; the next attempt in "
                          "%.2g s at the earliest", self._target, delay)
            self._open_gate()
            if isinstance(e, _Unreachable):
                raise e.error from None
            raise
        recovered = self._backoff.failures
        if recovered or probe:
            self._backoff.succeeded()
            self._probing = False
            self._open_gate()
        if recovered:
            _log.info("connection pool %s: connected to %s again", self._target, slot.server)
        if self._closed:
            self._free()
            await _discard(slot.conn)
            raise _closed_error()
        return slot

    async def _connect(self) -> _Slot:
        from ldap import aio as _aio

        last: Optional[BaseException] = None
        for index, server in enumerate(self._servers):
            try:
                conn = await _aio.open(server, *self._port, timeout=self._connect_timeout,
                                       **self._options)
            except _ldap.error as e:
                last = e
                self._unreachable(index, server, e)
                continue
            try:
                if self._bind is not None:
                    outcome = self._bind(conn)
                    if inspect.isawaitable(outcome):
                        await outcome
            except _ldap.SERVER_DOWN as e:
                await _discard(conn)
                last = e
                self._unreachable(index, server, e)
                continue
            except BaseException:
                await _discard(conn)
                raise
            if index:
                _log.info("connection pool %s: failed over to %s", self._target, server)
            return _Slot(conn, server)
        assert last is not None  # there is a server at least
        raise _Unreachable(last)

    def _unreachable(self, index: int, server: str, error: BaseException) -> None:
        following = self._servers[index + 1] if index + 1 < len(self._servers) else None
        if following is None:
            _log.info("connection pool %s: %s did not answer: %s", self._target, server,
                      reason(error))
        else:
            _log.info("connection pool %s: %s did not answer: %s; trying %s", self._target,
                      server, reason(error), following)

    async def _fit(self, slot: _Slot) -> bool:
        stale = self._max_idle is not None and time.monotonic() - slot.idle_since > self._max_idle
        if not (stale or slot.suspect):
            return True
        try:
            await asyncio.wait_for(slot.conn.search(*_CHECK), self._check_timeout)
        except (_ldap.SERVER_DOWN, _ldap.TIMEOUT, asyncio.TimeoutError):
            return False
        except _ldap.error:
            pass
        except BaseException:  # cancelled while checking: the connection's state is unknown
            await self._drop(slot, None)
            raise
        slot.suspect = False
        return True

    async def _drop(self, slot: _Slot, why: Optional[str]) -> None:
        if why is not None:
            _log.info("connection pool %s: dropped the connection to %s: %s", self._target,
                      slot.server, why)
            for other in self._idle:
                other.suspect = True
        self._free()
        if slot.conn is not None:
            await _discard(slot.conn)

    async def _give_back(self, slot: _Slot, reusable: bool) -> None:
        if reusable and not self._closed:
            slot.idle_since = time.monotonic()
            if not self._hand(slot):
                self._idle.append(slot)
            return
        self._free()
        await _discard(slot.conn)

    async def _renew(self, slot: _Slot) -> bool:
        renew = not (self._closed or self._backoff.failures)
        for other in self._idle:
            other.suspect = True
        if slot.conn is not None:
            conn, slot.conn = slot.conn, None
            await _discard(conn)
        if not renew:
            return False
        try:
            fresh = await self._connect()
        except _Unreachable as e:
            self._backoff.failed(e.error)
            return False
        except _ldap.error:
            return False
        slot.conn, slot.server = fresh.conn, fresh.server
        _log.info("connection pool %s: reconnected to %s", self._target, slot.server)
        return True


class _Lease:
    """What Pool.connection() returns: an async with-statement's connection."""

    __slots__ = ("_pool", "_timeout", "_lent")

    def __init__(self, pool: Pool, timeout: Optional[float]) -> None:
        self._pool = pool
        self._timeout = timeout
        self._lent: Optional[PooledConnection] = None

    async def __aenter__(self) -> PooledConnection:
        if self._lent is not None:
            raise RuntimeError("this lease is in use; call pool.connection() again")
        self._lent = PooledConnection(self._pool, await self._pool._lend(self._timeout))
        return self._lent

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        lent, self._lent = self._lent, None
        if lent is not None:
            await lent._release()


class PooledConnection:
    """An ldap.aio connection lent by a Pool, until the end of its async with-statement, under
    ldap.ConnectionPool's rules: a read whose connection died before its answer is sent again
    once on a fresh connection, an update never is."""

    __slots__ = ("_pool", "_slot", "_returned", "_dead", "_changed", "_iterators")

    def __init__(self, pool: Pool, slot: _Slot) -> None:
        object.__setattr__(self, "_pool", pool)
        object.__setattr__(self, "_slot", slot)
        object.__setattr__(self, "_returned", False)
        object.__setattr__(self, "_dead", False)
        object.__setattr__(self, "_changed", False)
        object.__setattr__(self, "_iterators", weakref.WeakSet())

    def _session(self) -> Any:
        if self._returned:
            raise _ldap.error({"desc": "the connection was given back to its pool"})
        conn = self._slot.conn
        if conn is None:
            raise _ldap.SERVER_DOWN({"desc": "Can't contact LDAP server",
                                     "info": "the pool could not connect again"})
        return conn

    async def _call(self, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        try:
            return await getattr(self._session(), name)(*args, **kwargs)
        except _ldap.SERVER_DOWN:
            object.__setattr__(self, "_dead", True)
            raise

    async def _read(self, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        try:
            return await getattr(self._session(), name)(*args, **kwargs)
        except _ldap.SERVER_DOWN as e:
            lost = e
        await self._retry(lost)
        return await self._call(name, args, kwargs)

    async def _retry(self, lost: BaseException) -> None:
        object.__setattr__(self, "_dead", True)
        if self._changed:
            raise lost
        pool, slot = self._pool, self._slot
        if slot.conn is not None:
            _log.info("connection pool %s: the connection to %s was lost (%s); connecting "
                      "again to send a read again", pool._target, slot.server, reason(lost))
        if not await pool._renew(slot):
            raise lost
        object.__setattr__(self, "_dead", False)

    async def _release(self) -> None:
        if self._returned:
            return
        for iterator in list(self._iterators):
            await iterator.aclose()
        object.__setattr__(self, "_returned", True)
        slot = self._slot
        if self._dead or slot.conn is None:
            await self._pool._drop(slot, "its server had gone")
        else:
            await self._pool._give_back(slot, not self._changed)

    # ---- reads ------------------------------------------------------------------------------

    async def search(self, *args: Any, **kwargs: Any) -> Any:
        return await self._read("search", args, kwargs)

    async def compare(self, *args: Any, **kwargs: Any) -> Any:
        return await self._read("compare", args, kwargs)

    async def whoami(self, *args: Any, **kwargs: Any) -> Any:
        return await self._read("whoami", args, kwargs)

    async def schema(self, *args: Any, **kwargs: Any) -> Any:
        return await self._read("schema", args, kwargs)

    def search_iter(self, *args: Any, **kwargs: Any) -> _PooledIterator:
        """As ldap.aio.Connection.search_iter; sent again on a fresh connection when the
        connection dies before the first entry."""
        iterator = _PooledIterator(self, args, kwargs)
        self._iterators.add(iterator)
        return iterator

    def sync_iter(self, *args: Any, **kwargs: Any) -> Any:
        """As ldap.aio.Connection.sync_iter; closed (aclose()) when the connection is given
        back, which stays in the pool."""
        iterator = self._session().sync_iter(*args, **kwargs)
        self._iterators.add(iterator)
        return iterator

    def persistent_search_iter(self, *args: Any, **kwargs: Any) -> Any:
        """As ldap.aio.Connection.persistent_search_iter; closed when the connection is given
        back."""
        iterator = self._session().persistent_search_iter(*args, **kwargs)
        self._iterators.add(iterator)
        return iterator

    # ---- updates: never sent twice ----------------------------------------------------------

    async def add(self, *args: Any, **kwargs: Any) -> Any:
        return await self._call("add", args, kwargs)

    async def modify(self, *args: Any, **kwargs: Any) -> Any:
        return await self._call("modify", args, kwargs)

    async def modrdn(self, *args: Any, **kwargs: Any) -> Any:
        return await self._call("modrdn", args, kwargs)

    async def delete(self, *args: Any, **kwargs: Any) -> Any:
        return await self._call("delete", args, kwargs)

    async def passwd(self, *args: Any, **kwargs: Any) -> Any:
        return await self._call("passwd", args, kwargs)

    async def extop(self, *args: Any, **kwargs: Any) -> Any:
        return await self._call("extop", args, kwargs)

    # ---- the rest ---------------------------------------------------------------------------

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._session(), name)
        if not callable(value):
            return value
        if name not in _AIO_READS and name not in _AIO_UPDATES and name not in _AIO_HARMLESS:
            object.__setattr__(self, "_changed", True)
        if not inspect.iscoroutinefunction(value):
            return value
        if name in _AIO_READS:
            return lambda *args, **kwargs: self._read(name, args, kwargs)
        return lambda *args, **kwargs: self._call(name, args, kwargs)

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._session(), name, value)
        object.__setattr__(self, "_changed", True)

    def __repr__(self) -> str:
        if self._returned:
            return "<pooled ldap.aio connection, given back>"
        return f"<pooled {self._slot.conn!r}>"


class _PooledIterator:
    # ldap.aio's SearchIterator, started again on a fresh connection when the connection dies
    # before the first entry; closed when its connection is given back.
    __slots__ = ("_lent", "_args", "_kwargs", "_it", "_started", "__weakref__")

    def __init__(self, lent: PooledConnection, args: tuple[Any, ...],
                 kwargs: dict[str, Any]) -> None:
        self._lent = lent
        self._args = args
        self._kwargs = kwargs
        self._started = False
        # Made at once, so that bad arguments raise here as they do on a connection.
        self._it: Any = lent._session().search_iter(*args, **kwargs)

    def __aiter__(self) -> AsyncIterator[Any]:
        return self

    async def __anext__(self) -> Any:
        try:
            item = await self._it.__anext__()
        except _ldap.SERVER_DOWN as e:
            if self._started:
                object.__setattr__(self._lent, "_dead", True)
                raise
            lost = e
        else:
            self._started = True
            return item
        self._started = True
        await self._lent._retry(lost)
        try:
            self._it = self._lent._session().search_iter(*self._args, **self._kwargs)
            return await self._it.__anext__()
        except _ldap.SERVER_DOWN:
            object.__setattr__(self._lent, "_dead", True)
            raise

    async def aclose(self) -> None:
        try:
            await self._it.aclose()
        except _ldap.SERVER_DOWN:
            object.__setattr__(self._lent, "_dead", True)

    async def __aenter__(self) -> _PooledIterator:
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.aclose()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._it, name)
