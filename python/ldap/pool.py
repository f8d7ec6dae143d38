"""Pools of connections shared by many threads: ldap.ConnectionPool.

    pool = ldap.ConnectionPool("ldap://ldap1.example.com ldap://ldap2.example.com", size=4,
                               bind=lambda conn: conn.simple_bind_s(who, password))
    with pool.connection() as conn:
        entries = conn.search_s(base, ldap.SCOPE_SUBTREE, "(uid=bjensen)")

The pool opens connections as they are needed, never more than `size` at once, and runs `bind`
on each new one. A new connection tries the target's servers in order; when none answers, the
next attempt waits a backoff that doubles with each failure (capped, and reset by a success),
though never past the caller's own timeout. A read whose connection died before its answer
came is sent again, once, on a fresh connection; an update never is, since the server may have
applied it: it raises SERVER_DOWN. A connection that died, or whose state the borrower changed
(a bind, StartTLS, a setting, the message-id forms), is closed when it comes back, and a new
one is opened when one is next needed. With `max_idle`, a connection idle longer than that is
checked with a quick search before it is lent, which finds one that a firewall dropped without
a word. Reconnects and failovers are logged at INFO on the "ldap" logger.
"""

from __future__ import annotations

import collections
import logging
import threading
import time
from collections.abc import Iterator, Mapping
from types import TracebackType
from typing import Any, Callable, Optional

from ldap import _ldap

__all__ = ["ConnectionPool", "PooledConnection"]

_log = logging.getLogger("ldap")

# Looked up at each connect, so that a test can count what the pool opens.
_open = _ldap.open

# How long a caller waits in line before what comes back is handed to it rather than left
# for whoever asks first (see ConnectionPool._owed).
HANDOFF_AFTER = 0.02
# How often a caller in line that others overtook looks for a connection of its own accord.
POLL = 0.002

# The backoff after a failed attempt to connect: the first wait, doubled with each failure that
# follows, up to the cap.
BACKOFF_FIRST = 0.1
BACKOFF_MAX = 5.0

# What the idle check asks: the root DSE, no attributes. Every server answers it, whoever asks.
_CHECK = ("", _ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"], 0)

# The methods of a connection that read only, and so may be sent again on a fresh connection,
# and the updates, which never are. Anything else that a borrower calls or sets may leave the
# connection in a state the next borrower does not expect: the connection is closed when it
# comes back. Only what is known to leave nothing behind is spared.
_READS = frozenset({"search_s", "search_st", "search_ext_s", "compare_s", "compare_ext_s",
                    "whoami_s", "url_search_s", "url_search_st", "ufn_search_s", "schema"})
_UPDATES = frozenset({"add_s", "add_ext_s", "modify_s", "modify_ext_s", "delete_s",
                      "delete_ext_s", "modrdn_s", "rename_s", "passwd_s", "extop_s"})
_HARMLESS = frozenset({"tls_info", "flush_cache"})

_UNSET: Any = object()


def _closed_error() -> _ldap.error:
    return _ldap.error({"desc": "the connection pool is closed"})


def reason(error: BaseException) -> str:
    """What a failure says, for the log: the description and the server's text, or the
    system's error text."""
    args = error.args
    if args and isinstance(args[0], Mapping):
        parts = [str(args[0][key]) for key in ("desc", "info") if args[0].get(key)]
        return ": ".join(parts) or type(error).__name__
    if len(args) == 2 and isinstance(args[1], str):
        return args[1]
    return str(error) or type(error).__name__


def copy_error(error: BaseException) -> BaseException:
    """A new exception like `error`: one raised in several threads at once would have its
    traceback written by all of them."""
    try:
        return type(error)(*error.args)
    except Exception:
        return _ldap.SERVER_DOWN({"desc": "Can't contact LDAP server", "info": reason(error)})


def servers(target: str) -> list[str]:
    """The entries of a host list or a list of URLs, in the order they are tried."""
    if not isinstance(target, str):
        raise TypeError(f"target must be str, not {type(target).__name__}")
    entries = target.split()
    if not entries:
        raise ValueError("the target names no server")
    return entries


def check_settings(size: int, timeout: Optional[float], max_idle: Optional[float],
                   connect_timeout: Optional[float], check_timeout: float) -> None:
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"size must be int, not {type(size).__name__}")
    if size < 1:
        raise ValueError(f"size must be at least 1, not {size}")
    for name, value in (("timeout", timeout), ("max_idle", max_idle),
                        ("connect_timeout", connect_timeout), ("check_timeout", check_timeout)):
        if value is None and name != "check_timeout":
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{name} must be a number of seconds or None")
        if value < 0 or value != value:
            raise ValueError(f"{name} cannot be negative")


class Backoff:
    """Failed attempts to connect, and how long the next one waits."""

    __slots__ = ("failures", "retry_at", "error")

    def __init__(self) -> None:
        self.failures = 0
        self.retry_at = 0.0
        self.error: Optional[BaseException] = None

    def failed(self, error: BaseException) -> float:
        self.failures += 1
        delay = min(BACKOFF_MAX, BACKOFF_FIRST * 2.0 ** min(self.failures - 1, 32))
        self.retry_at = time.monotonic() + delay
        self.error = error
        return delay

    def succeeded(self) -> None:
        self.failures = 0
        self.retry_at = 0.0
        self.error = None

    def wait(self, now: float) -> float:
        return max(0.0, self.retry_at - now)

    def down(self, wait: float) -> BaseException:
        """What a caller that cannot wait for the next attempt raises: the last failure."""
        error = copy_error(self.error) if self.error is not None else _ldap.SERVER_DOWN(
            {"desc": "Can't contact LDAP server"})
        if isinstance(error, _ldap.error) and error.args and isinstance(error.args[0], dict):
            info = error.args[0].get("info")
            note = f"the pool tries again in {wait:.2g} s"
            error.args[0]["info"] = f"{info}; {note}" if info else note
        return error


# What a waiting caller is handed besides a connection: a place for a new one, or the news
# that the pool has closed.
PLACE: Any = object()
CLOSED: Any = object()


class _Waiter:
    # A caller waiting for a connection: it sleeps on a lock of its own until it is handed
    # one, or nudged to look for one.
    __slots__ = ("_lock", "grant", "since", "_armed", "polling")

    def __init__(self, now: float) -> None:
        self._lock = threading.Lock()
        self._lock.acquire()
        self.grant: Any = None
        self.since = now
        self._armed = False  # released, and not yet seen
        # Nudged in vain (another caller took what was there first): it looks again every
        # POLL seconds instead of being woken for each connection given back, which under
        # load would cost a thread switch for every loan.
        self.polling = False

    def sleep(self, deadline: Optional[float]) -> None:
        if self.polling:
            until = time.monotonic() + POLL
            deadline = until if deadline is None else min(deadline, until)
        if deadline is None:
            self._lock.acquire()
        else:
            self._lock.acquire(timeout=max(0.0, deadline - time.monotonic()))

    def woke(self) -> None:
        # With the pool's lock held, once awake.
        self._armed = False

    def _wake(self) -> None:
        if not self._armed:
            self._armed = True
            self._lock.release()

    def nudge(self) -> None:
        # With the pool's lock held.
        if not self.polling:
            self._wake()

    def hand(self, grant: Any) -> None:
        # With the pool's lock held, once: the waiter is out of the queue.
        self.grant = grant
        self._wake()


class _Slot:
    # One of the pool's connections, lent or idle, and the server it went to.
    __slots__ = ("conn", "server", "idle_since", "suspect")

    def __init__(self, conn: Any, server: str) -> None:
        self.conn = conn
        self.server = server
        self.idle_since = time.monotonic()
        self.suspect = False  # another connection of the pool died while this one was idle


def _discard(conn: Any) -> None:
    try:
        if conn.valid:
            conn.unbind()
    except Exception:  # gone already: there is nothing left to end
        pass


class _PoolBase:
    # What both pools keep of their settings and show of themselves; the lending is each one's.
    _NAME = ""
    _idle: list[_Slot]

    def _settle(self, target: str, port: Optional[int], size: int, bind: Optional[Callable[..., Any]],
                timeout: Optional[float], max_idle: Optional[float],
                connect_timeout: Optional[float], check_timeout: float,
                options: dict[str, Any]) -> None:
        self._servers = servers(target)
        check_settings(size, timeout, max_idle, connect_timeout, check_timeout)
        if bind is not None and not callable(bind):
            raise TypeError("bind must be a callable taking the new connection, or None")
        self._target = target
        self._port = () if port is None else (port,)
        self._size = size
        self._bind = bind
        self._timeout = timeout
        self._max_idle = max_idle
        self._connect_timeout = connect_timeout
        self._check_timeout = check_timeout
        self._options = options
        self._idle = []  # most recently returned last
        self._count = 0  # connections lent, idle, or being opened
        self._closed = False
        self._probing = False  # after failures, one caller at a time tries the servers
        self._backoff = Backoff()

    @property
    def size(self) -> int:
        """The most connections the pool holds at once."""
        return self._size

    @property
    def count(self) -> int:
        """The connections the pool holds now: lent, idle, or being opened."""
        return self._count

    @property
    def idle_count(self) -> int:
        """The connections waiting to be lent."""
        return len(self._idle)

    @property
    def closed(self) -> bool:
        return self._closed

    def _wait_bound(self, timeout: Optional[float]) -> Optional[float]:
        # connection()'s timeout: the pool's when not given.
        if timeout is _UNSET:
            return self._timeout
        if timeout is not None:
            check_settings(1, timeout, None, None, 0.0)
        return timeout

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{self._count} open, {len(self._idle)} idle"
        return f"<{self._NAME} {self._target!r} size={self._size}: {state}>"


class ConnectionPool(_PoolBase):
    """Up to `size` connections to `target`, lent to one thread at a time:
    ``with pool.connection() as conn:``. See the module's documentation."""

    _NAME = "ldap.ConnectionPool"

    def __init__(
        self,
        target: str,
        port: Optional[int] = None,
        /,
        *,
        size: int = 8,
        bind: Optional[Callable[[_ldap.Connection], object]] = None,
        timeout: Optional[float] = None,
        max_idle: Optional[float] = None,
        connect_timeout: Optional[float] = None,
        check_timeout: float = 5.0,
        **options: Any,
    ) -> None:
        self._settle(target, port, size, bind, timeout, max_idle, connect_timeout, check_timeout,
                     options)
        self._lock = threading.Lock()
        # Callers waiting out a backoff, or the caller trying the servers after failures.
        self._cond = threading.Condition(self._lock)
        # Callers waiting for a connection, first come first served: what comes back is handed
        # to the first of them, so that a thread that gives back and asks again at once cannot
        # starve the others.
        self._waiters: collections.deque[_Waiter] = collections.deque()

    # ---- what callers see -------------------------------------------------------------------

    def connection(self, timeout: Optional[float] = _UNSET) -> PooledConnection:
        """A connection for the body of a with-statement, given back at its end. Waits up to
        `timeout` seconds (by default the pool's) for one when all are lent, then raises
        ldap.TIMEOUT; after close() raises ldap.error."""
        return PooledConnection(self, self._wait_bound(timeout))

    def close(self) -> None:
        """Unbinds the idle connections, and each lent one as it comes back; connection() raises
        ldap.error from now on."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            idle, self._idle = self._idle, []
            self._count -= len(idle)
            waiters, self._waiters = self._waiters, collections.deque()
            for waiter in waiters:
                waiter.hand(CLOSED)
            self._cond.notify_all()
        for slot in idle:
            _discard(slot.conn)

    def __enter__(self) -> ConnectionPool:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    # ---- lending ----------------------------------------------------------------------------

    def _lend(self, timeout: Optional[float]) -> _Slot:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            slot = self._take(deadline)
            if slot is None:
                return self._fill(self._gate(deadline))
            try:
                fit = self._fit(slot)
            except BaseException:  # interrupted (Ctrl-C) in the check: its state is unknown
                self._drop(slot, None)
                raise
            if fit:
                return slot
            self._drop(slot, "it failed the check before lending")

    def _take(self, deadline: Optional[float]) -> Optional[_Slot]:
        # An idle connection, or None with a place reserved for a new one.
        with self._lock:
            if self._closed:
                raise _closed_error()
            now = time.monotonic()
            if not (self._waiters and self._owed(now)):
                if self._idle:
                    return self._idle.pop()
                if self._count < self._size:
                    self._count += 1
                    return None
            waiter = _Waiter(now)
            self._waiters.append(waiter)
        try:
            return self._wait_in_line(waiter, deadline)
        except BaseException:  # Ctrl-C: what was handed over meanwhile goes to the others
            with self._lock:
                grant = waiter.grant
                if grant is None:
                    self._leave(waiter)
                elif grant is PLACE:
                    self._free()
            if grant is not None and grant is not PLACE and grant is not CLOSED:
                self._give_back(grant, True)
            raise

    def _wait_in_line(self, waiter: _Waiter, deadline: Optional[float]) -> Optional[_Slot]:
        while True:
            waiter.sleep(deadline)
            with self._lock:
                waiter.woke()
                grant = waiter.grant
                if grant is None:
                    # Noted on the waiter, so that an interrupt before the return gives it back.
                    if self._closed:
                        grant = waiter.grant = CLOSED
                    elif self._idle:
                        grant = waiter.grant = self._idle.pop()
                    elif self._count < self._size:
                        self._count += 1
                        grant = waiter.grant = PLACE
                    elif deadline is not None and time.monotonic() >= deadline:
                        self._leave(waiter)
                        raise _ldap.TIMEOUT({"desc": "Timed out",
                                             "info": f"all {self._size} connections of the "
                                                     f"pool are lent"})
                    else:
                        waiter.polling = True  # another caller came first: still in line
                        continue
                    self._leave(waiter)
            if grant is CLOSED:
                raise _closed_error()
            return None if grant is PLACE else grant

    def _leave(self, waiter: _Waiter) -> None:
        # Out of line (the lock held); the next in line looks when there is something.
        try:
            self._waiters.remove(waiter)
        except ValueError:  # close() emptied the line
            return
        if self._waiters and (self._idle or self._count < self._size):
            self._waiters[0].nudge()

    def _owed(self, now: float) -> bool:
        # Whether the first caller in line has waited long enough to be handed what comes
        # back (the lock held). Until then a caller that comes may take what is there: the
        # threads that give back and ask again at once keep their connections, with no thread
        # switch, and those in line are served within HANDOFF_AFTER all the same.
        return bool(self._waiters) and now - self._waiters[0].since >= HANDOFF_AFTER

    def _free(self) -> None:
        # A place given up (the lock held): handed to the first caller in line when it is
        # owed one, else free for whoever comes, the first in line told.
        if self._owed(time.monotonic()):
            self._waiters.popleft().hand(PLACE)
            return
        self._count -= 1
        if self._waiters:
            self._waiters[0].nudge()

    def _gate(self, deadline: Optional[float]) -> bool:
        """With a place reserved: after failures, waits out the backoff, or for the caller
        trying the servers, unless that would outlast the caller's timeout. True: this caller
        tries them."""
        with self._cond:
            while True:
                backoff = self._backoff
                if self._closed or backoff.failures:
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
                        self._cond.wait(min(bounds) if bounds else None)
                        continue
                    self._free()
                    raise error
                return False

    def _fill(self, probe: bool) -> _Slot:
        # A new connection in the place reserved.
        try:
            slot = self._connect()
        except BaseException as e:
            with self._lock:
                self._free()
                if probe:
                    self._probing = False
                if isinstance(e, _Unreachable):
                    delay = self._backoff.failed(e.error)
                    _log.info("connection pool %s: no server answered; the next attempt in "
                              "%.2g s at the earliest", self._target, delay)
                self._cond.notify_all()
            if isinstance(e, _Unreachable):
                raise e.error from None
            raise
        with self._lock:
            recovered = self._backoff.failures
            if recovered or probe:
                self._backoff.succeeded()
                self._probing = False
                self._cond.notify_all()
            closed = self._closed
            if closed:
                self._free()
        if recovered:
            _log.info("connection pool %s: connected to %s again", self._target, slot.server)
        if closed:
            _discard(slot.conn)
            raise _closed_error()
        return slot

    def _connect(self) -> _Slot:
        """A new connection, bound: each server in turn until one answers."""
        last: Optional[BaseException] = None
        for index, server in enumerate(self._servers):
            try:
                conn = _open(server, *self._port, timeout=self._connect_timeout,
                             **self._options)
            except _ldap.error as e:
                last = e
                self._unreachable(index, server, e)
                continue
            try:
                if self._bind is not None:
                    self._bind(conn)
            except _ldap.SERVER_DOWN as e:
                _discard(conn)
                last = e
                self._unreachable(index, server, e)
                continue
            except BaseException:
                _discard(conn)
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

    def _fit(self, slot: _Slot) -> bool:
        # Whether an idle connection may be lent as it is: one idle past max_idle, or whose
        # fellows were found dead meanwhile, answers a quick search first.
        stale = self._max_idle is not None and time.monotonic() - slot.idle_since > self._max_idle
        if not (stale or slot.suspect):
            return True
        try:
            slot.conn.search_st(*_CHECK, self._check_timeout)
        except (_ldap.SERVER_DOWN, _ldap.TIMEOUT):
            return False
        except _ldap.error:  # an answer all the same: the server is there
            pass
        slot.suspect = False
        return True

    def _drop(self, slot: _Slot, why: Optional[str]) -> None:
        # A connection that died (why says how): its place is free, and the idle ones are
        # suspect. None: one the borrower unbound.
        if why is not None:
            _log.info("connection pool %s: dropped the connection to %s: %s", self._target,
                      slot.server, why)
        with self._lock:
            self._free()
            if why is not None:
                for other in self._idle:
                    other.suspect = True
        if slot.conn is not None:
            _discard(slot.conn)

    def _give_back(self, slot: _Slot, reusable: bool) -> None:
        with self._lock:
            if reusable and not self._closed:
                now = slot.idle_since = time.monotonic()
                if self._owed(now):
                    self._waiters.popleft().hand(slot)
                    return
                self._idle.append(slot)
                if self._waiters:
                    self._waiters[0].nudge()
                return
            self._free()
        _discard(slot.conn)

    def _renew(self, slot: _Slot) -> bool:
        """A fresh connection in the place of `slot`'s dead one, for a read sent again; False
        when there is to be none (the pool closed, or its servers failing of late): the slot
        then holds no connection."""
        with self._lock:
            renew = not (self._closed or self._backoff.failures)
            for other in self._idle:
                other.suspect = True
        if slot.conn is not None:
            _discard(slot.conn)
            slot.conn = None
        if not renew:
            return False
        try:
            fresh = self._connect()
        except _Unreachable as e:
            with self._lock:
                self._backoff.failed(e.error)
            return False
        except _ldap.error:
            return False
        slot.conn, slot.server = fresh.conn, fresh.server
        _log.info("connection pool %s: reconnected to %s", self._target, slot.server)
        return True


class _Unreachable(Exception):
    # No server of the target could be reached: `error` is the last one's failure.
    def __init__(self, error: BaseException) -> None:
        super().__init__(error)
        self.error = error


def _setting(name: str) -> Any:
    # A connection setting, read and written through; writing it keeps the connection from
    # being lent again.
    def read(self: PooledConnection) -> Any:
        return getattr(self._session(), name)

    def write(self: PooledConnection, value: Any) -> None:
        setattr(self._session(), name, value)
        self._changed = True

    return property(read, write, doc=f"The connection's {name}.")


class PooledConnection:
    """A connection of a ConnectionPool, lent for the body of a with-statement
    (``with pool.connection() as conn:``): every method and attribute of ldap.Connection,
    under the pool's rules. A read whose connection died before its answer is sent again once
    on a fresh connection; an update that lost its answer raises SERVER_DOWN and is not sent
    again. After a bind, StartTLS, a changed setting or the message-id forms, the connection
    is not lent again but closed when given back."""

    __slots__ = ("_pool", "_timeout", "_slot", "_returned", "_dead", "_changed", "_iterators")

    def __init__(self, pool: ConnectionPool, timeout: Optional[float]) -> None:
        self._pool = pool
        self._timeout = timeout
        self._slot: Optional[_Slot] = None
        self._returned = False
        self._dead = False  # it raised SERVER_DOWN
        self._changed = False  # the borrower changed its state
        self._iterators: Optional[list[Any]] = None  # closed when given back

    def __enter__(self) -> PooledConnection:
        if self._slot is not None or self._returned:
            raise RuntimeError("a connection is lent once; call pool.connection() again")
        self._slot = self._pool._lend(self._timeout)
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self._release()

    # ---- the rules --------------------------------------------------------------------------

    def _session(self) -> Any:
        slot = self._slot
        if slot is None or self._returned:
            raise _ldap.error({"desc": "the connection was given back to its pool"
                               if self._returned else "the connection is not lent yet"})
        conn = slot.conn
        if conn is None:  # lost, and no new one could be made to send a read again
            raise _ldap.SERVER_DOWN({"desc": "Can't contact LDAP server",
                                     "info": "the pool could not connect again"})
        return conn

    def _call(self, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        try:
            return getattr(self._session(), name)(*args, **kwargs)
        except _ldap.SERVER_DOWN:
            self._dead = True
            raise

    def _read(self, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        try:
            return getattr(self._session(), name)(*args, **kwargs)
        except _ldap.SERVER_DOWN as e:
            lost = e
        self._retry(lost)
        return self._call(name, args, kwargs)

    def _retry(self, lost: BaseException) -> None:
        # The connection died before the read's answer: a fresh one, or the read's failure.
        self._dead = True
        slot = self._slot
        if self._changed or slot is None:  # the borrower's bind or settings would be lost
            raise lost
        pool = self._pool
        if slot.conn is not None:
            _log.info("connection pool %s: the connection to %s was lost (%s); connecting "
                      "again to send a read again", pool._target, slot.server, reason(lost))
        if not pool._renew(slot):
            raise lost
        self._dead = False

    def _release(self) -> None:
        slot = self._slot
        if slot is None or self._returned:
            return
        if self._iterators:
            for iterator in self._iterators:
                iterator.close()
        self._returned = True
        conn = slot.conn
        if self._dead or conn is None:
            self._pool._drop(slot, "its server had gone")
        elif not conn.valid:
            self._pool._drop(slot, None)
        else:
            self._pool._give_back(slot, not self._changed)

    deref = _setting("deref")
    timelimit = _setting("timelimit")
    sizelimit = _setting("sizelimit")
    refhoplimit = _setting("refhoplimit")
    options = _setting("options")
    version = _setting("version")
    lberoptions = _setting("lberoptions")

    # ---- reads ------------------------------------------------------------------------------

    # The reads most called try their connection at once; _read does the rest.
    def search_s(self, *args: Any, **kwargs: Any) -> Any:
        slot = self._slot
        if slot is not None and not self._returned and slot.conn is not None:
            try:
                return slot.conn.search_s(*args, **kwargs)
            except _ldap.SERVER_DOWN as e:
                self._retry(e)
                return self._call("search_s", args, kwargs)
        return self._read("search_s", args, kwargs)

    def search_st(self, *args: Any, **kwargs: Any) -> Any:
        slot = self._slot
        if slot is not None and not self._returned and slot.conn is not None:
            try:
                return slot.conn.search_st(*args, **kwargs)
            except _ldap.SERVER_DOWN as e:
                self._retry(e)
                return self._call("search_st", args, kwargs)
        return self._read("search_st", args, kwargs)

    def compare_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._read("compare_s", args, kwargs)

    def whoami_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._read("whoami_s", args, kwargs)

    def url_search_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._read("url_search_s", args, kwargs)

    def url_search_st(self, *args: Any, **kwargs: Any) -> Any:
        return self._read("url_search_st", args, kwargs)

    def ufn_search_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._read("ufn_search_s", args, kwargs)

    def schema(self, *args: Any, **kwargs: Any) -> Any:
        return self._read("schema", args, kwargs)

    def search_iter(self, *args: Any, **kwargs: Any) -> _PooledIterator:
        """As Connection.search_iter; sent again on a fresh connection when the connection
        dies before the first entry."""
        iterator = _PooledIterator(self, args, kwargs)
        if self._iterators is None:
            self._iterators = []
        self._iterators.append(iterator)
        return iterator

    # ---- updates: never sent twice ----------------------------------------------------------

    def add_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._call("add_s", args, kwargs)

    def modify_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._call("modify_s", args, kwargs)

    def delete_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._call("delete_s", args, kwargs)

    def modrdn_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._call("modrdn_s", args, kwargs)

    def passwd_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._call("passwd_s", args, kwargs)

    def extop_s(self, *args: Any, **kwargs: Any) -> Any:
        return self._call("extop_s", args, kwargs)

    def sync_iter(self, *args: Any, **kwargs: Any) -> Any:
        """As Connection.sync_iter; closed when the connection is given back, which stays
        in the pool."""
        return self._watch(self._call("sync_iter", args, kwargs))

    def persistent_search_iter(self, *args: Any, **kwargs: Any) -> Any:
        """As Connection.persistent_search_iter; closed when the connection is given back."""
        return self._watch(self._call("persistent_search_iter", args, kwargs))

    def _watch(self, iterator: Any) -> Any:
        # A watching search never ends by itself: it ends with the loan, not after it.
        if self._iterators is None:
            self._iterators = []
        self._iterators.append(iterator)
        return iterator

    # ---- the rest ---------------------------------------------------------------------------

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._session(), name)
        if not callable(value):
            return value
        if name in _READS:
            return lambda *args, **kwargs: self._read(name, args, kwargs)
        if name not in _UPDATES and name not in _HARMLESS:
            self._changed = True
        return lambda *args, **kwargs: self._call(name, args, kwargs)

    def __repr__(self) -> str:
        if self._slot is None or self._returned:
            return "<pooled connection, not lent>"
        return f"<pooled {self._slot.conn!r}>"


class _PooledIterator:
    # Connection.search_iter's iterator, started again on a fresh connection when the
    # connection dies before the first entry; closed when its connection is given back.
    __slots__ = ("_lent", "_args", "_kwargs", "_it", "_started")

    def __init__(self, lent: PooledConnection, args: tuple[Any, ...],
                 kwargs: dict[str, Any]) -> None:
        self._lent = lent
        self._args = args
        self._kwargs = kwargs
        self._started = False
        self._it: Any = None
        try:
            self._it = lent._session().search_iter(*args, **kwargs)
        except _ldap.SERVER_DOWN as e:
            self._again(e)

    def _again(self, lost: BaseException) -> None:
        self._lent._retry(lost)
        self._started = True
        self._it = self._lent._call("search_iter", self._args, self._kwargs)

    def __iter__(self) -> Iterator[Any]:
        return self

    def __next__(self) -> Any:
        try:
            item = next(self._it)
        except _ldap.SERVER_DOWN as e:
            if self._started:
                self._lent._dead = True
                raise
            self._again(e)
            try:
                item = next(self._it)
            except _ldap.SERVER_DOWN:
                self._lent._dead = True
                raise
        self._started = True
        return item

    def close(self) -> None:
        if self._it is not None:
            try:
                self._it.close()
            except _ldap.SERVER_DOWN:
                self._lent._dead = True

    def __enter__(self) -> _PooledIterator:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._it, name)
