"""The asyncio tests' harness: running a coroutine on a chosen event loop under the hang guard,
a Ticker that shows the loop kept running, waits for threads and descriptors to settle, and the
scripted directory, a fake server that answers by the DN each request names."""

import asyncio
import gc
import os
import threading
import time

import pytest

import ldap.aio as aio

from . import ber
from .fake_server import CLOSE, DROP, SILENT, Pause
from .harness import HANG_GUARD

PAGED_OID = b"1.2.840.113556.1.4.319"
SETTLE = 10.0               # how long threads and descriptors get to go after their owner did


# ---------------------------------------------------------------------------------------------
# Running a coroutine: on each loop, on a thread of its own, under the hang guard

def loop_factory(name):
    """What makes a new event loop of that name: "asyncio", or "uvloop" (the test is skipped
    where uvloop is not installed)."""
    if name == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.new_event_loop
    return asyncio.new_event_loop


def _run_on(factory, coro):
    """As asyncio.run, on a loop that factory() makes."""
    if hasattr(asyncio, "Runner"):
        with asyncio.Runner(loop_factory=factory) as runner:
            return runner.run(coro)
    loop = factory()
    try:
        asyncio.set_event_loop(loop)
        return loop.run_until_complete(coro)
    finally:
        try:
            left = [task for task in asyncio.all_tasks(loop) if not task.done()]
            for task in left:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


def awaiting(task):
    """Where a suspended task waits: its chain of awaits, outermost first."""
    where, step = [], task.get_coro()
    while step is not None:
        frame = getattr(step, "cr_frame", None) or getattr(step, "gi_frame", None)
        if frame is None:
            where.append(repr(step))
            break
        where.append(f"{os.path.basename(frame.f_code.co_filename)}:{frame.f_lineno} "
                     f"{frame.f_code.co_name}")
        step = getattr(step, "cr_await", None) or getattr(step, "gi_yieldfrom", None)
    return " -> ".join(where)


async def _bounded(coro):
    task = asyncio.ensure_future(coro)
    done, _ = await asyncio.wait({task}, timeout=HANG_GUARD)
    if not done:
        where = awaiting(task)
        task.cancel()
        raise AssertionError(f"the test's coroutine had not finished after {HANG_GUARD} s; "
                             f"it waits in {where}")
    return task.result()


def run_guarded(factory, coro_fn, args):
    """coro_fn(*args) run to its end on a loop that factory() makes, on a thread of its own: its
    result or its exception. A coroutine still waiting after HANG_GUARD, or a loop's thread still
    blocked after that, fails the test."""
    outcome = {}

    def loop_thread():
        try:
            outcome["value"] = _run_on(factory, _bounded(coro_fn(*args)))
        except BaseException as e:  # handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=loop_thread, name="aio-test-loop", daemon=True)
    thread.start()
    thread.join(HANG_GUARD + 15)
    if thread.is_alive():
        pytest.fail("the event loop's thread was still busy after the guard: it is blocked")
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")



class Ticker:
    """A task that takes a turn every `interval` seconds (0: on every pass of the loop), counting
    its turns. A loop whose thread blocks gives it none.

    `hold(reply)` wraps a Directory reply so that the fake server keeps its answer until the
    ticker has had a turn after the request arrived: by ordering alone, with no clock, that shows
    the loop's thread was not the one waiting for the answer. (A server that waited in vain
    notes the message id in `held_in_vain` and answers all the same, after HOLD_BOUND.)"""

    def __init__(self, interval=0.001):
        self.ticks = 0
        self.held_in_vain = []
        self._interval = interval
        self._ran = threading.Event()

    async def _tick(self):
        while True:
            await asyncio.sleep(self._interval)
            self.ticks += 1
            self._ran.set()

    def hold(self, reply):
        def held(msgid, raw):
            self._ran.clear()
            if not self._ran.wait(HOLD_BOUND):
                self.held_in_vain.append(msgid)
            return reply(msgid, raw)
        return held

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._tick())
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()
        await asyncio.gather(self._task, return_exceptions=True)


# How long a held answer waits for the loop to run before the server gives up on it: far longer
# than any pass of a loop that runs, however busy the machine.
HOLD_BOUND = 20.0


async def runs_beside(awaitable):
    """Awaits `awaitable` as a task of its own, checking that a callback scheduled after the
    task's first step runs while the task is still pending: a first step that blocked the loop's
    thread until the end would leave the callback nothing but a finished task. Its result."""
    task = asyncio.ensure_future(awaitable)
    await asyncio.sleep(0)  # the task's first step
    pending_then = []
    asyncio.get_running_loop().call_soon(lambda: pending_then.append(not task.done()))
    try:
        return await task
    finally:
        assert pending_then == [True], "the loop ran nothing while the operation was under way"


async def eventually(condition, what):
    for _ in range(int(SETTLE / 0.02)):
        if condition():
            return
        await asyncio.sleep(0.02)
    pytest.fail(f"{what} did not happen")


def resources():
    """(threads, descriptors) of this process."""
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def _thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def _unsettled(before):
    descriptors = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            descriptors.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    pytest.fail(f"threads and descriptors {before} before, {resources()} after; threads now: "
                f"{_thread_names()}; descriptors now: {sorted(descriptors)}")


def _settle_polls(before):
    """Yields until the thread and descriptor counts are back at `before`, a bounded while."""
    for _ in range(int(SETTLE / 0.025)):
        gc.collect()
        if resources() == before:
            return
        yield
    _unsettled(before)


async def settled(before):
    for _ in _settle_polls(before):
        await asyncio.sleep(0.025)


def settled_sync(before):
    for _ in _settle_polls(before):
        time.sleep(0.025)


def _steady_polls():
    """Yields while the counts of resources() still change; the last value it saw is the
    baseline of a leak check (what went before may still be winding down)."""
    last, same = None, 0
    for _ in range(int(SETTLE / 0.03)):
        gc.collect()
        now = resources()
        same = same + 1 if now == last else 0
        last = now
        if same == 10:
            return
        yield last


async def steady():
    for _ in _steady_polls():
        await asyncio.sleep(0.03)
    return resources()


def steady_sync():
    for _ in _steady_polls():
        time.sleep(0.03)
    return resources()


# ---------------------------------------------------------------------------------------------
# The scripted server: it answers by the DN each request names

def _op(raw):
    parts = ber.elements(ber.read_tlv(raw)[1])
    return parts[1][0], parts[1][1], parts[2:]


def request_dn(raw):
    """The DN a request names (the OID of an extended request, the target id of an abandon)."""
    tag, content, _ = _op(raw)
    if tag == ber.ABANDON_REQUEST:
        return int.from_bytes(content, "big", signed=True)
    if tag == ber.DELETE_REQUEST:
        return content.decode()
    if tag == ber.UNBIND_REQUEST:
        return ""
    fields = ber.elements(content)
    return fields[1 if tag == ber.BIND_REQUEST else 0][1].decode()


def paging(raw):
    """(page size, cookie) of a search's paged results control, or None."""
    _, _, rest = _op(raw)
    for tag, controls in rest:
        if tag != 0xA0:
            continue
        for _, control in ber.elements(controls):
            fields = ber.elements(control)
            if fields[0][1] == PAGED_OID:
                size, cookie = ber.elements(ber.read_tlv(fields[-1][1])[1])
                return int.from_bytes(size[1], "big", signed=True), cookie[1]
    return None


def fake_entry(msgid, dn):
    return ber.ldap_message(msgid, ber.search_entry(dn, {"cn": [dn]}))


def fake_item(dn):
    return dn, {"cn": [dn.encode()]}


def final(msgid, tag, code=0, matched=b"", cookie=None):
    controls = None
    if cookie is not None:
        value = ber.seq(ber.integer(0), ber.octets(cookie))
        controls = [ber.seq(ber.octets(PAGED_OID), ber.octets(value))]
    return ber.ldap_message(msgid, ber.ldap_result(tag, code, matched), controls)


def default_reply(msgid, tag, dn):
    """Success; a search finds one entry under its base, a compare is true."""
    if tag == ber.SEARCH_REQUEST:
        return [fake_entry(msgid, "cn=e," + dn), final(msgid, ber.SEARCH_DONE)]
    if tag == ber.COMPARE_REQUEST:
        return [final(msgid, ber.COMPARE_RESPONSE, 6)]
    return [final(msgid, ber.RESPONSE_TO[tag])]


class Directory:
    """A FakeServer whose request naming DN d gets replies[d](msgid, raw) (a list of bytes,
    Pause, SILENT, DROP, CLOSE), else default_reply. `seen()` lists what arrived."""

    def __init__(self, fake_server, replies=None):
        self.replies = dict(replies or {})
        self.server = fake_server(self._handle)
        self.host, self.port = self.server.host, self.server.port

    def _handle(self, conn, msgid, tag, raw):
        dn = request_dn(raw)
        reply = self.replies.get(dn)
        steps = reply(msgid, raw) if reply else default_reply(msgid, tag, dn)
        for step in steps:
            if step is SILENT:
                return
            if step is DROP:
                return conn.reset()
            if step is CLOSE:
                return conn.close()
            if isinstance(step, Pause):
                conn.sleep(step.seconds)
            elif not conn.send(step):
                return

    def seen(self):
        """[(op tag, DN or abandoned id, msgid)] of every request, in order of arrival."""
        return [(tag, request_dn(raw), msgid) for msgid, tag, raw in list(self.server.requests)]

    def msgid_of(self, dn):
        (msgid,) = [m for tag, d, m in self.seen() if d == dn and tag != ber.ABANDON_REQUEST]
        return msgid

    def abandoned(self):
        return [target for tag, target, _ in self.seen() if tag == ber.ABANDON_REQUEST]

    async def arrived(self, dn):
        await eventually(lambda: any(d == dn for _, d, _ in self.seen()), f"the request on {dn}")

    def open(self):
        return aio.open(self.host, self.port)


def silent(msgid, raw):
    return [SILENT]


def one_entry_then_silent(msgid, raw):
    return [fake_entry(msgid, "cn=first,o=stream"), SILENT]
