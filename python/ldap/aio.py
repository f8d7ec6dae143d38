"""asyncio for the ldap module: many operations in flight on one connection.

    async with ldap.aio.open("ldap://localhost") as conn:
        await conn.simple_bind(who, password)
        answers = await asyncio.gather(*(conn.search(dn, ldap.SCOPE_BASE) for dn in dns))

The loop's own thread starts the operations, which never blocks, sends the requests of each pass
of the loop together, and reads whenever the connection's socket is ready; each answer reaches its
own awaiting task by message id, in whatever order the answers come. Each connection also has one
thread of the library for the work that may block: the connect and TLS handshake of open(),
StartTLS, SASL exchanges and following referrals. It wakes the loop through a descriptor the loop
watches, so the loop's thread never waits on the network. Cancelling an awaiting task (task.cancel(), asyncio.wait_for, asyncio.timeout) abandons its
operation on the wire; binds, which cannot be abandoned, complete unseen. The coroutines raise the
exception classes of the blocking API. unbind(), or the connection going unreferenced, ends the
thread and closes every descriptor.
"""

from __future__ import annotations

import asyncio
import collections
import os
import weakref
from collections.abc import Generator, Sequence
from types import TracebackType
from typing import Any, Callable, Optional, Union

import ldap.schema
from ldap import _ldap, _ranged
from ldap.controls import Control, Result
from ldap.sync import SyncEvent

__all__ = ["Connection", "PersistentSearchIterator", "Pool", "PooledConnection", "SearchIterator",
           "SyncIterator", "open"]

_Entry = tuple[str, dict[str, list[bytes]]]
_Value = Union[bytes, str]
_Controls = Optional[Sequence[Control]]

# Result codes the layer raises on its own (as the library does in the same cases).
_SERVER_DOWN = 0x51
_TIMEOUT = 0x55
_USER_CANCELLED = 0x58
_SYNC_REFRESH_REQUIRED = 0x1000

# How long aclose() of a watching search waits for the answer to its Cancel, and then for the
# search's end, before it abandons the search.
_CANCEL_BOUND = 5.0
# The entries or events a streamed search's iterator holds untaken before the connection stops
# reading, and the number it must be taken down to for reading to go on.
_HOLD_AT = 4096
_RELEASE_AT = 1024


# The flags of _Pump.collect(), as the library defines them.
_MORE = _ldap._PUMP_MORE  # more waits to be read: collect again soon
_WRITING = _ldap._PUMP_WRITING  # bytes wait to go out: watch their socket for writing
_BUSY = _ldap._PUMP_BUSY  # the pump's thread reads the session for now: its sockets need no watching
_SOCKETS = _ldap._PUMP_SOCKETS  # connections came (a referral's) or went: the sockets to watch changed

# Searches started in one pass of the loop that go out together before the pass ends.
_FLUSH_EVERY = 64


def _ready(ref: weakref.ReferenceType[Connection]) -> None:
    conn = ref()
    if conn is not None:
        conn._on_ready()


class _Watch:
    # The descriptors a connection has the loop watch; all are given up at once at the end.
    __slots__ = ("loop", "ref", "readers", "writers", "pid")

    def __init__(self, loop: asyncio.AbstractEventLoop, ref: weakref.ReferenceType[Connection]):
        self.loop = loop
        self.pid = os.getpid()
        self.ref = ref
        self.readers: set[int] = set()
        self.writers: set[int] = set()

    def read(self, fds: Sequence[int]) -> None:
        # Watches exactly `fds` for reading, besides `always`.
        wanted = set(fds)
        for fd in self.readers - wanted:
            self.loop.remove_reader(fd)
        for fd in wanted - self.readers:
            self.loop.add_reader(fd, _ready, self.ref)
        self.readers = wanted

    def write(self, fds: Sequence[int]) -> None:
        wanted = set(fds)
        for fd in self.writers - wanted:
            self.loop.remove_writer(fd)
        for fd in wanted - self.writers:
            self.loop.add_writer(fd, _ready, self.ref)
        self.writers = wanted

    def close(self) -> None:
        # A child after fork shares the parent's selector (an epoll set): it must not change
        # what the parent's loop watches.
        if self.pid == os.getpid() and not self.loop.is_closed():
            try:
                for fd in self.readers:
                    self.loop.remove_reader(fd)
                for fd in self.writers:
                    self.loop.remove_writer(fd)
            except RuntimeError:  # a loop closing on another thread: its selector goes with it
                pass
        self.readers = set()
        self.writers = set()


def _release(watch: _Watch, pump: _ldap._Pump) -> None:
    # Runs at unbind, or once the connection is unreferenced: the loop stops watching, the thread
    # ends; the session ends with its ldap.Connection.
    watch.close()
    pump.close()


class Connection:
    """One session with a directory server, driven by the running event loop (see ldap.aio)."""

    def __init__(self, _pump: _ldap._Pump) -> None:
        self._loop = asyncio.get_running_loop()
        self._pump = _pump
        self._conn: Optional[_ldap.Connection] = None
        self._closed = False
        # Message ids (and minus the numbers of jobs) to what waits for their answers.
        self._waiting: dict[int, Union[asyncio.Future[Any], SearchIterator]] = {}
        self._ref = weakref.ref(self)
        self._watch = _Watch(self._loop, self._ref)
        self._watch.read([_pump.fileno()])  # the pump's thread: the end of each job
        self._jobs_fd = _pump.fileno()
        self._down = False  # the pump's thread reads for now: the loop watches only its descriptor
        self._again = False  # a collect is due soon, whatever the descriptors say
        self._flush_due = False  # requests were started in this pass of the loop
        self._unsent = 0  # searches started since the last flush
        self._live = True  # until unbind, or a failed open
        # The deadline of every operation, in seconds (open's op_timeout), or None. The jobs of
        # the pump's thread (StartTLS, SASL binds) have it from the library itself.
        self._op_timeout: Optional[float] = None
        self._finalizer = weakref.finalize(self, _release, self._watch, _pump)
        # What the iterators with more untaken than they may hold wait under (by id): until
        # they are taken, nothing more is read, so a slow consumer holds the server's stream;
        # but only while nothing else waits on the connection (see _check_hold).
        self._held: set[int] = set()
        self._stopped = False  # the descriptors are unwatched for a hold

    # ---- the machinery ---------------------------------------------------------------------

    def _on_ready(self) -> None:
        if not self._live or self._stopped:  # unbound, or held: a collect scheduled before waits
            return
        self._again = False
        flags, items = self._pump.collect()
        if flags or self._down or self._watch.writers:  # else the steady state: nothing to change
            if self._conn is not None:
                self._steer(flags)
        waiting = self._waiting
        for key, done, value, error in items:
            waiter = waiting.get(key)
            if waiter is None:  # abandoned, or cancelled meanwhile
                continue
            if done:
                del waiting[key]
            if isinstance(waiter, SearchIterator):
                waiter._arrived(done, value, error)
            elif not waiter.done():
                if error is None:
                    waiter.set_result(value)
                else:
                    waiter.set_exception(error)
        if self._held:
            self._check_hold()

    def _steer(self, flags: int) -> None:
        # Which descriptors the loop watches, from what the last collect said.
        if self._stopped:
            return  # none, until released
        watch = self._watch
        if flags & _BUSY:
            if not self._down:  # the pump's thread reads until its job ends, and says so
                watch.read([self._jobs_fd])
                watch.write([])
                self._down = True
            return
        if self._down or flags & (_SOCKETS | _WRITING) or watch.writers:
            reads, writes = self._pump.watched()
            watch.read([self._jobs_fd, *reads])
            watch.write(writes)
            if self._down:
                self._down = False
                flags |= _MORE  # what arrived meanwhile may sit in a buffer
        if flags & _MORE and not self._again:
            self._again = True
            self._loop.call_soon(_ready, self._ref)

    def _sent(self) -> None:
        # A request started on the session is only queued: the requests of one pass of the loop
        # go out together, in one write, at the end of the pass.
        if not self._flush_due:
            self._flush_due = True
            self._loop.call_soon(self._flush)

    def _flush(self) -> None:
        self._flush_due = False
        self._unsent = 0
        if self._live and self._pump.flush() & _WRITING:
            self._steer(_WRITING)

    def _hold(self, waiter: object) -> None:
        self._held.add(id(waiter))
        self._check_hold()

    def _unhold(self, waiter: object) -> None:
        if id(waiter) in self._held:
            self._held.discard(id(waiter))
            self._check_hold()

    def _await(self, key: int, waiter: Union[asyncio.Future[Any], SearchIterator]) -> None:
        # Something now waits for the answer of `key`: while reading is held it must go on, or a
        # task that holds an iterator and awaits another request would wait for ever.
        self._waiting[key] = waiter
        if self._stopped:
            self._check_hold()

    def _check_hold(self) -> None:
        # Reading stops while every answer awaited on the connection is one of a held iterator,
        # and goes on as soon as anything else is awaited, or no iterator holds any more.
        held = self._held
        hold = bool(held) and self._live and all(id(w) in held for w in self._waiting.values())
        if hold == self._stopped:
            return
        self._stopped = hold
        if hold:
            self._watch.read([])
            self._watch.write([])
        elif self._live and self._conn is not None:
            self._steer(_SOCKETS | _MORE)  # watched again, and what waits collected

    def _opened(self, conn: _ldap.Connection) -> None:
        self._conn = conn
        self._steer(_SOCKETS | _MORE)

    async def _answer(self, key: int, abandon: bool = True) -> Any:
        if key > 0:
            self._sent()
        future = self._loop.create_future()
        self._await(key, future)
        timer = None
        if self._op_timeout is not None and key > 0:
            timer = self._loop.call_later(self._op_timeout, self._expired, key, future, abandon)
        try:
            return await future
        except asyncio.CancelledError:
            if self._waiting.pop(key, None) is not None and abandon and key > 0:
                self._abandon(key)
            raise
        finally:
            if timer is not None:
                timer.cancel()

    def _expired(self, key: int, future: asyncio.Future[Any], abandon: bool) -> None:
        # op_timeout passed: the request is abandoned, or, for a bind, which no abandon stops,
        # the connection closed, since what the server made of the bind is unknown.
        if future.done() or self._waiting.get(key) is not future:
            return
        del self._waiting[key]
        if abandon:
            self._abandon(key)
            future.set_exception(self._pump.failure(_TIMEOUT, "timed out waiting for the server"))
            return
        future.set_exception(self._pump.failure(
            _TIMEOUT, "timed out waiting for the server's answer to the bind; the connection "
            "was closed, since what the server made of the bind is unknown"))
        conn, self._conn = self._conn, None
        self._closed = True
        if conn is not None and conn.valid:
            conn.unbind()
        self._shut(self._pump.failure(_SERVER_DOWN, "the connection was closed: a bind timed out"))

    def _started(self, msgid: int, response: bool) -> int:
        # response=True: the answer of msgid comes as an ldap.Result.
        if response:
            self._pump.respond(msgid)
        return msgid

    def _abandon(self, msgid: int) -> None:
        try:
            self._pump.abandon(msgid)
        except _ldap.error:
            return  # the connection has gone: nothing is left to abandon
        self._sent()

    @property
    def _session(self) -> _ldap.Connection:
        conn = self._conn
        if conn is None:
            raise _ldap.error({"desc": "the connection is closed" if self._closed
                               else "the connection is not open"})
        return conn

    def _shut(self, error: Optional[BaseException]) -> None:
        # Every task still waiting hears of the end; the thread and the descriptors go.
        waiting, self._waiting = self._waiting, {}
        if error is not None:
            for waiter in waiting.values():
                if isinstance(waiter, SearchIterator):
                    waiter._arrived(True, None, error)
                elif not waiter.done():
                    waiter.set_exception(error)
        self._live = False
        self._finalizer()

    # ---- the operations --------------------------------------------------------------------

    async def simple_bind(self, who: Optional[str], passwd: Optional[_Value], *,
                          controls: _Controls = (), response: bool = False) -> Any:
        session = self._session
        msgid = (session.simple_bind(who, passwd, controls=controls) if controls
                 else session.simple_bind(who, passwd))
        return await self._answer(self._started(msgid, response), abandon=False)

    async def bind(self, who: str, cred: _Value, method: int, *, controls: _Controls = (),
                   response: bool = False) -> Any:
        session = self._session
        msgid = (session.bind(who, cred, method, controls=controls) if controls
                 else session.bind(who, cred, method))
        return await self._answer(self._started(msgid, response), abandon=False)

    async def sasl_bind(
        self,
        mechanism: str,
        user: Optional[str] = None,
        password: Optional[_Value] = None,
        authzid: Optional[str] = None,
        realm: Optional[str] = None,
        *,
        min_ssf: Optional[int] = None,
        max_ssf: Optional[int] = None,
        canonicalize: bool = True,
        controls: _Controls = (),
        response: bool = False,
    ) -> Any:
        self._session
        key = self._pump.sasl_bind(mechanism, user, password, authzid, realm, min_ssf=min_ssf,
                                   max_ssf=max_ssf, canonicalize=canonicalize,
                                   controls=controls, response=response)
        return await self._answer(key, abandon=False)

    async def start_tls(self) -> None:
        self._session
        await self._answer(self._pump.start_tls(), abandon=False)

    async def search(
        self,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Optional[Sequence[str]] = None,
        attrsonly: int = 0,
        *,
        entry: Optional[Callable[[str, dict[str, list[bytes]]], Any]] = None,
        ranged: bool = False,
        controls: _Controls = (),
        response: bool = False,
    ) -> Any:
        if entry is not None and not callable(entry):
            raise TypeError("entry must be a callable (dn, attrs) or None")
        # _answer written out: this is the one operation that runs by the thousand.
        if controls or response:
            answer: Result = await self._answer(self._started(
                self._session.search(base, scope, filterstr, attrlist, attrsonly,
                                     controls=controls), response))
            if not response:
                return await self._shaped(answer, entry, ranged)  # type: ignore[arg-type]
            return answer._replace(data=await self._shaped(answer.data, entry, ranged))
        msgid = self._session.search(base, scope, filterstr, attrlist, attrsonly)
        if not self._flush_due:
            self._flush_due = True
            self._loop.call_soon(self._flush)
        self._unsent += 1
        if self._unsent >= _FLUSH_EVERY:
            # A pass that starts a thousand searches sends them as it goes, so that the server
            # is at work on the first while the last are still being started.
            self._unsent = 0
            if self._pump.flush() & _WRITING:
                self._steer(_WRITING)
        future = self._loop.create_future()
        self._await(msgid, future)
        timer = None
        if self._op_timeout is not None:
            timer = self._loop.call_later(self._op_timeout, self._expired, msgid, future, True)
        try:
            result: list[_Entry] = await future
        except asyncio.CancelledError:
            if self._waiting.pop(msgid, None) is not None:
                self._abandon(msgid)
            raise
        finally:
            if timer is not None:
                timer.cancel()
        if ranged or entry is not None:
            return await self._shaped(result, entry, ranged)
        return result

    async def _shaped(self, result: list[_Entry],
                      entry: Optional[Callable[[str, dict[str, list[bytes]]], Any]],
                      ranged: bool) -> list[Any]:
        # entry= and ranged= of search, on its answer.
        if ranged:
            for i, (dn, attrs) in enumerate(result):
                whole = await _ranged.complete_async(self.search, dn, attrs)
                if whole is not attrs:
                    result[i] = (dn, whole)
        if entry is not None:
            return [entry(dn, attrs) for dn, attrs in result]
        return result

    def search_iter(
        self,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Optional[Sequence[str]] = None,
        attrsonly: int = 0,
        page_size: int = 0,
        timeout: Optional[float] = None,
        *,
        entry: Optional[Callable[[str, dict[str, list[bytes]]], Any]] = None,
        ranged: bool = False,
        controls: _Controls = (),
    ) -> SearchIterator:
        self._session
        if timeout is not None and timeout < 0:
            raise ValueError("timeout cannot be negative")
        if entry is not None and not callable(entry):
            raise TypeError("entry must be a callable (dn, attrs) or None")
        cursor = self._pump.cursor(base, scope, filterstr, attrlist, attrsonly, page_size,
                                   controls=controls)
        self._sent()
        if timeout is None:
            timeout = self._op_timeout
        iterator = SearchIterator(self, cursor, page_size, timeout)
        iterator._entry, iterator._ranged = entry, ranged
        return iterator

    def sync_iter(
        self,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Optional[Sequence[str]] = None,
        *,
        cookie: Optional[bytes] = None,
        persist: bool = False,
        timeout: Optional[float] = None,
        controls: _Controls = (),
    ) -> SyncIterator:
        """Content synchronization, as ldap.Connection.sync_iter: `async for event in ...`."""
        self._session
        if timeout is not None and timeout < 0:
            raise ValueError("timeout cannot be negative")
        cursor = self._pump.sync_cursor(base, scope, filterstr, attrlist, cookie=cookie,
                                        persist=persist, controls=controls)
        self._sent()
        return SyncIterator(self, cursor, self._op_timeout if timeout is None else timeout,
                            cookie)

    def persistent_search_iter(
        self,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Optional[Sequence[str]] = None,
        *,
        changes: Sequence[str] = ("add", "delete", "modify", "moddn"),
        changes_only: bool = True,
        timeout: Optional[float] = None,
        controls: _Controls = (),
    ) -> PersistentSearchIterator:
        """A persistent search, as ldap.Connection.persistent_search_iter."""
        self._session
        if timeout is not None and timeout < 0:
            raise ValueError("timeout cannot be negative")
        cursor = self._pump.psearch_cursor(base, scope, filterstr, attrlist, changes=changes,
                                           changes_only=changes_only, controls=controls)
        self._sent()
        return PersistentSearchIterator(self, cursor,
                                        self._op_timeout if timeout is None else timeout)

    async def add(self, dn: str, modlist: Sequence[tuple[str, Any]], *,
                  controls: _Controls = (), response: bool = False) -> Any:
        session = self._session
        msgid = (session.add(dn, modlist, controls=controls) if controls
                 else session.add(dn, modlist))
        return await self._answer(self._started(msgid, response))

    async def modify(self, dn: str, modlist: Sequence[tuple[int, str, Any]], *,
                     controls: _Controls = (), response: bool = False) -> Any:
        session = self._session
        msgid = (session.modify(dn, modlist, controls=controls) if controls
                 else session.modify(dn, modlist))
        return await self._answer(self._started(msgid, response))

    async def modrdn(self, dn: str, newrdn: str, delold: int = 1, *,
                     controls: _Controls = (), response: bool = False) -> Any:
        session = self._session
        msgid = (session.modrdn(dn, newrdn, delold, controls=controls) if controls
                 else session.modrdn(dn, newrdn, delold))
        return await self._answer(self._started(msgid, response))

    async def delete(self, dn: str, *, controls: _Controls = (),
                     response: bool = False) -> Any:
        session = self._session
        msgid = session.delete(dn, controls=controls) if controls else session.delete(dn)
        return await self._answer(self._started(msgid, response))

    async def compare(self, dn: str, attr: str, value: _Value, *, controls: _Controls = (),
                      response: bool = False) -> Any:
        session = self._session
        msgid = (session.compare(dn, attr, value, controls=controls) if controls
                 else session.compare(dn, attr, value))
        return await self._answer(self._started(msgid, response))

    async def whoami(self, *, controls: _Controls = (), response: bool = False) -> Any:
        self._session
        return await self._answer(self._pump.whoami(controls=controls, response=response))

    async def passwd(
        self,
        user: Optional[_Value] = None,
        oldpw: Optional[_Value] = None,
        newpw: Optional[_Value] = None,
        *,
        controls: _Controls = (),
        response: bool = False,
    ) -> Any:
        self._session
        return await self._answer(self._pump.passwd(user, oldpw, newpw, controls=controls,
                                                    response=response))

    async def extop(
        self, oid: str, value: Optional[_Value] = None, *, controls: _Controls = (),
        response: bool = False,
    ) -> Any:
        self._session
        return await self._answer(self._pump.extop(oid, value, controls=controls,
                                                   response=response))

    async def unbind(self) -> None:
        conn, self._conn = self._conn, None
        self._closed = True
        if conn is not None and conn.valid:
            conn.unbind()
        self._shut(self._pump.failure(_SERVER_DOWN, "the connection was unbound"))

    async def schema(self) -> ldap.schema.Schema:
        """The server's schema, read as ldap.Connection.schema() reads it."""
        return await ldap.schema.read_async(self)

    def tls_info(self) -> Optional[_ldap._TLSInfo]:
        return self._session.tls_info()

    def fileno(self) -> int:
        """The descriptor the event loop watches (not the socket)."""
        return self._pump.fileno()

    async def __aenter__(self) -> Connection:
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.unbind()


class SearchIterator:
    """The entries of Connection.search_iter as they arrive: `async for dn, attrs in ...`.

    A paged search asks for the next page as soon as a page has ended, while its entries are
    still being taken, but never while more than a page of them waits: one page ahead at most.
    Leaving early (break inside `async with`, aclose(), or a cancelled task) ends the search on
    the wire: an abandon; for a paged search closed, the page under way (the one asked for
    ahead) is let run to its end and the search ended with its cookie. timeout bounds each
    wait for more entries: ldap.TIMEOUT, the search abandoned. Tasks may share one: each entry
    goes to one of them, and when one leaves it early the others waiting on it raise
    ldap.USER_CANCELLED."""

    def __init__(
        self, conn: Connection, cursor: int, page_size: int, timeout: Optional[float]
    ) -> None:
        self._conn = conn
        self._cursor = cursor
        self._paged = page_size > 0
        self._page_size = page_size
        # A page ended with more to come while more than a page waited to be taken: the next one
        # is asked for once the taking is down to a page.
        self._ahead_due = False
        self._timeout = timeout
        self._entries: collections.deque[_Entry] = collections.deque()
        self._error: Optional[BaseException] = None
        self._key = 0  # the message id whose entries are awaited, or 0
        # One for each task that awaits more: every one of them is woken by what arrives and by
        # the end, and each entry goes to one of them.
        self._waiters: list[asyncio.Future[None]] = []
        self._closed = False  # left before its end by one of them
        # entry= and ranged= of Connection.search_iter, applied to each entry as it is taken.
        self._entry: Optional[Callable[[str, dict[str, list[bytes]]], Any]] = None
        self._ranged = False
        # The final result's controls once the search has ended by itself, else None.
        self.controls: Optional[list[Control]] = None
        self._holding = False  # more is untaken than may be: the connection holds its reading

    def __aiter__(self) -> SearchIterator:
        return self

    async def __anext__(self) -> Any:
        conn = self._conn
        while True:
            if self._entries:
                item = self._entries.popleft()
                if self._holding and len(self._entries) <= _RELEASE_AT:
                    self._let_go()
                if self._ahead_due and len(self._entries) <= self._page_size:
                    self._ask_ahead()
                if self._ranged:
                    attrs = await _ranged.complete_async(conn.search, item[0], item[1])
                    item = (item[0], attrs)
                return item if self._entry is None else self._entry(item[0], item[1])
            if self._error is not None:
                error, self._error = self._error, None
                self._end()
                raise error
            if not self._cursor:
                raise StopAsyncIteration
            if not self._key:
                self._ahead_due = False
                try:
                    key = conn._pump.cursor_due(self._cursor)
                except BaseException:
                    self._end()
                    raise
                if not key:
                    self.controls = conn._pump.cursor_controls(self._cursor)
                    self._end()
                    raise StopAsyncIteration
                self._key = key
                conn._await(key, self)
                conn._sent()  # the next page may just have been asked for
            await self._more()

    async def _more(self) -> None:
        # Waits for what arrives next; a timeout or a cancellation ends the search.
        conn = self._conn
        try:
            await self._wait()
        except asyncio.TimeoutError:
            self._end()
            raise conn._pump.failure(_TIMEOUT, "timed out waiting for the server") from None
        except asyncio.CancelledError:
            self._end(closing=True)
            raise
        except BaseException:
            self._end()
            raise
        if self._closed:
            # Another task left it (aclose, or cancelled in its wait) while this one waited.
            raise conn._pump.failure(_USER_CANCELLED, "the search was closed")

    async def _wait(self) -> None:
        # Until something arrives or the search ends, within the timeout.
        future = self._conn._loop.create_future()
        self._waiters.append(future)
        try:
            if self._timeout is None:
                await future
            else:
                await asyncio.wait_for(future, self._timeout)
        finally:
            self._waiters.remove(future)

    def _wake(self) -> None:
        for future in self._waiters:
            if not future.done():
                future.set_result(None)

    def _arrived(self, done: bool, value: Optional[list[_Entry]], error: Optional[BaseException]) -> None:
        if value:
            self._entries.extend(value)
        if error is not None:
            self._error = error
        if done:
            self._key = 0
            if self._paged and error is None and not self._closed:
                self._ask_ahead()
        elif (not self._paged and not self._holding and not self._closed
              and len(self._entries) > _HOLD_AT):
            # A paged search holds a page ahead at most by itself; a search that is not paged
            # is read no faster than taken, past a bound, as its blocking twin is.
            self._holding = True
            self._conn._hold(self._waiter())
        self._wake()

    def _waiter(self) -> object:
        # What the connection hands this iterator's answers to.
        return self

    def _let_go(self) -> None:
        if self._holding:
            self._holding = False
            self._conn._unhold(self._waiter())

    def _ask_ahead(self) -> None:
        # The next page goes out as soon as the last one has ended, so that the server works on
        # it while the entries before it are taken; never while more than a page waits here.
        if len(self._entries) > self._page_size:
            self._ahead_due = True
            return
        self._ahead_due = False
        conn = self._conn
        if self._key or not self._cursor or not conn._live:
            return
        key = conn._pump.cursor_ahead(self._cursor)
        if key:
            self._key = key
            conn._await(key, self)
            conn._sent()

    def _end(self, closing: bool = False) -> None:
        # closing: left before its end, which the other tasks waiting are told of.
        self._let_go()
        if closing and self._cursor:
            self._closed = True
        self._wake()
        conn = self._conn
        if self._key:
            conn._waiting.pop(self._key, None)
            self._key = 0
        if self._cursor:
            cursor, self._cursor = self._cursor, 0
            try:
                conn._pump.cursor_close(cursor)
            except _ldap.error:
                return
            if conn._live:
                conn._sent()  # an abandon, or the end of a paged search

    async def aclose(self) -> None:
        self._entries.clear()
        self._let_go()
        conn = self._conn
        if self._cursor:
            self._closed = True  # the other tasks waiting take nothing more
        if self._key and self._paged and conn._live:
            # The page under way runs to its end, its entries dropped, so that the search ends
            # with that page's cookie (a search of size 0, RFC 2696): an abandon that comes after
            # the page has ended would leave the server's paged state behind.
            try:
                while self._key and self._error is None:
                    await self._wait()
                    self._entries.clear()
            except (Exception, asyncio.CancelledError):
                self._end(closing=True)  # an abandon, then
                raise
        self._entries.clear()
        self._end(closing=True)

    async def __aenter__(self) -> SearchIterator:
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.aclose()

    def __del__(self) -> None:
        if self._cursor and not self._conn._loop.is_closed():
            self._end()


class _WatchIterator(SearchIterator):
    # The events of a watching search. Its batches come from the pump as items: events, and
    # the marks that advance the cookie (bytes) and the present phase (bool) as they are passed;
    # an exception among them is what did not decode, raised once the items before it are.

    _sync = False

    def __init__(self, conn: Connection, cursor: int, timeout: Optional[float],
                 cookie: Optional[bytes] = None) -> None:
        super().__init__(conn, cursor, 0, timeout)
        self._cookie = cookie
        self._present_phase = False
        # What the connection holds while the search runs: a search that never ends by itself
        # must not keep an iterator dropped unclosed alive (its release abandons the search).
        self._relay = _Relay(self)

    def _waiter(self) -> object:
        return self._relay

    def __aiter__(self) -> _WatchIterator:
        return self

    async def __anext__(self) -> SyncEvent:
        conn = self._conn
        entries = self._entries
        while True:
            while entries:
                item: Any = entries.popleft()
                if self._holding and len(entries) <= _RELEASE_AT:
                    self._let_go()
                kind = type(item)
                if kind is SyncEvent:
                    if self._sync:
                        self._cookie = item.cookie
                    return item  # type: ignore[no-any-return]
                if kind is bytes:
                    self._cookie = item
                elif kind is bool:
                    self._present_phase = item
                elif isinstance(item, BaseException):
                    entries.clear()
                    self._end()
                    raise item
            if self._error is not None:
                error, self._error = self._error, None
                if self._restarted(error):
                    continue
                self._end()
                raise error
            if not self._cursor:
                raise StopAsyncIteration
            if not self._key:
                try:
                    key = conn._pump.cursor_due(self._cursor)
                    if not key:
                        entries.extend(conn._pump.sync_finish(self._cursor))
                        self.controls = conn._pump.cursor_controls(self._cursor)
                except _ldap.error as error:
                    if self._restarted(error):
                        continue
                    self._end()
                    raise
                except BaseException:
                    self._end()
                    raise
                if not key:
                    self._end()
                    continue  # the end's own items, then the end
                self._key = key
                conn._await(key, self._relay)
                conn._sent()
            await self._more()

    def _restarted(self, error: BaseException) -> bool:
        # e-syncRefreshRequired to a search from a cookie: sent again from nothing, at once.
        if not self._sync or not self._cursor or self._closed:
            return False
        if getattr(error, "result", None) != _SYNC_REFRESH_REQUIRED:
            return False
        conn = self._conn
        items = conn._pump.sync_restart(self._cursor)
        if items is None:
            return False
        if self._key:
            conn._waiting.pop(self._key, None)
            self._key = 0
        self._entries.extend(items)
        conn._sent()
        return True

    async def aclose(self) -> None:
        """Ends the search: with Cancel, its answer awaited (bounded), then the search's end;
        an abandon when the server refuses the Cancel or does not answer in time."""
        self._entries.clear()
        conn = self._conn
        if self._cursor:
            self._closed = True  # the other tasks waiting take nothing more
        self._let_go()  # the answers awaited here must be read
        if self._key and conn._live:
            try:
                key = conn._pump.cancel(self._key)
            except _ldap.error:
                key = 0
            try:
                if key:
                    await asyncio.wait_for(conn._answer(key, abandon=False), _CANCEL_BOUND)
                    await asyncio.wait_for(self._drained(), _CANCEL_BOUND)
            except (_ldap.error, asyncio.TimeoutError):
                pass  # refused, or no answer in time: abandoned below
            except BaseException:
                self._entries.clear()
                self._end(closing=True)
                raise
        self._entries.clear()
        self._end(closing=True)

    async def _drained(self) -> None:
        # Until the cancelled search has ended, what still arrives for it dropped.
        while self._key and self._error is None:
            await self._wait()
            self._entries.clear()

    async def __aenter__(self) -> _WatchIterator:
        return self


class _Relay(SearchIterator):
    # Hands what arrives on to a watching iterator, held weakly. A SearchIterator only to be
    # told what arrives: none of its state is made.

    def __init__(self, iterator: _WatchIterator) -> None:
        self._target = weakref.ref(iterator)
        self._cursor = 0

    def _arrived(self, done: bool, value: Optional[list[Any]],
                 error: Optional[BaseException]) -> None:
        iterator = self._target()
        if iterator is not None:
            iterator._arrived(done, value, error)

    def __del__(self) -> None:
        pass


class SyncIterator(_WatchIterator):
    """The events of Connection.sync_iter: `async for event in ...`, as ldap.SyncIterator
    gives them, with .cookie, .present_phase and .controls. aclose() (or leaving `async with`)
    ends the search with Cancel, an abandon where the server refuses it; a cancelled task or
    an iterator dropped unclosed abandons it."""

    _sync = True

    @property
    def cookie(self) -> Optional[bytes]:
        """The newest cookie whose events have all been yielded: the value to store."""
        return self._cookie

    @property
    def present_phase(self) -> bool:
        """Whether the refresh that ended last ran a present phase."""
        return self._present_phase

    async def __aenter__(self) -> SyncIterator:
        return self


class PersistentSearchIterator(_WatchIterator):
    """The events of Connection.persistent_search_iter: `async for event in ...`; closed as
    SyncIterator is."""

    async def __aenter__(self) -> PersistentSearchIterator:
        return self


async def _open(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Connection:
    conn = Connection(_ldap._Pump())
    try:
        key = conn._pump.open(*args, **kwargs)
        limit = kwargs.get("op_timeout")
        # As the library takes it: past 2**31 - 1 seconds (infinity too), no limit.
        conn._op_timeout = limit if limit is not None and limit <= 2**31 - 1 else None
        conn._opened(await conn._answer(key, abandon=False))
    except BaseException:
        conn._shut(None)
        raise
    return conn


class _Opening:
    # What open() returns: awaited, the connection; in `async with`, the connection, unbound at
    # the end.
    __slots__ = ("_args", "_kwargs", "_conn")

    def __init__(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self._args = args
        self._kwargs = kwargs
        self._conn: Optional[Connection] = None

    def __await__(self) -> Generator[Any, None, Connection]:
        return _open(self._args, self._kwargs).__await__()

    async def __aenter__(self) -> Connection:
        self._conn = await _open(self._args, self._kwargs)
        return self._conn

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        if self._conn is not None:
            await self._conn.unbind()


def open(
    host: str,
    port: Optional[int] = None,
    /,
    *,
    timeout: Optional[float] = None,
    cafile: Any = None,
    certfile: Any = None,
    keyfile: Any = None,
    verify: bool = True,
    server_name: Optional[str] = None,
    referrals: bool = True,
    max_outstanding: Optional[int] = 64,
    op_timeout: Optional[float] = None,
    keepalive: Optional[float] = None,
) -> _Opening:
    """Opens a connection as ldap.open does, without blocking the loop: `await ldap.aio.open(...)`
    or `async with ldap.aio.open(...) as conn`."""
    # Refused here, at the call, as ldap.open refuses them; the types are checked by the open.
    if isinstance(max_outstanding, int) and max_outstanding < 1:
        raise ValueError("max_outstanding must be at least 1, or None")
    for name, seconds in (("op_timeout", op_timeout), ("keepalive", keepalive)):
        if isinstance(seconds, (int, float)) and not seconds >= 0:
            raise ValueError(name + " cannot be negative")
    kwargs = {
        "timeout": timeout,
        "cafile": cafile,
        "certfile": certfile,
        "keyfile": keyfile,
        "verify": verify,
        "server_name": server_name,
        "referrals": referrals,
        "max_outstanding": max_outstanding,
        "op_timeout": op_timeout,
        "keepalive": keepalive,
    }
    return _Opening((host,) if port is None else (host, port), kwargs)


# Pools of these connections, with failover (ldap.ConnectionPool's rules).
from ldap._aio_pool import Pool as Pool, PooledConnection as PooledConnection  # noqa: E402
