"""Content synchronization against slapd's syncprov, with its session log and without: the refresh
from nothing and from a cookie, a thousand changes seen while persisting, a consumer killed in
the middle and resumed, the server restarted under a consumer, and what closing sends. The
reference is `ldapsearch -E sync=ro[/cookie]` against the same server, whose output names every
entry's state and UUID and every UUID set it was sent; the server's own monitor counts the
operations it runs.

Each test works in a container of its own under the suffix, so tests that share a server do not
see each other's entries."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

import ldap
import ldap.aio as aio
from tests.support.aio import loop_factory, run_guarded
from tests.support.harness import HANG_GUARD, started
from tests.support.slapd import Slapd, parse_ldif

SUFFIX = "dc=example,dc=com"
ANY = "(objectClass=*)"
ROOT = Path(__file__).resolve().parents[2]
CONSUMER = ROOT / "tests" / "support" / "sync_consumer.py"
MIRROR = ROOT / "examples" / "sync_mirror.py"
WITH_LOG = ["syncprov"]                                        # checkpoint and session log
WITHOUT_LOG = [("syncprov", ["syncprov-checkpoint 100 10"])]   # a cookie resumes by present phase
MONITOR = "database monitor\n"
STATES = {"added": "add", "modified": "modify", "deleted": "delete", "present": "present"}


@pytest.fixture(scope="module", params=["session log", "no session log"])
def synced(request):
    with_log = request.param == "session log"
    server = started(Slapd(overlays=WITH_LOG if with_log else WITHOUT_LOG, extra_config=MONITOR))
    server.session_log = with_log
    yield server
    server.stop()


def _bound(server):
    conn = ldap.open(server.uri)
    conn.simple_bind_s(server.root_dn, server.root_pw)
    return conn


@pytest.fixture
def root(synced):
    conn = _bound(synced)
    yield conn
    if conn.valid:
        conn.unbind_s()


def _add(conn, dn, **attrs):
    cn = dn.split(",")[0].split("=")[1]
    conn.add_s(dn, [("objectClass", [b"device"]), ("cn", [cn.encode()]),
                    *((name, [value.encode()]) for name, value in attrs.items())])


def _container(conn, name, count):
    """ou=name under the suffix with cn=e0 .. e<count-1> in it; its DN."""
    base = f"ou={name},{SUFFIX}"
    conn.add_s(base, [("objectClass", [b"organizationalUnit"]), ("ou", [name.encode()])])
    for i in range(count):
        _add(conn, f"cn=e{i},{base}")
    return base


def _uuids(server, base):
    """{dn: UUID} of everything under base, as ldapsearch reads it."""
    out = server.ldapsearch("-b", base, "(objectClass=*)", "entryUUID")
    return {dn: uuid.UUID(attrs["entryUUID"][0].decode()) for dn, attrs in parse_ldif(out)}


def _tool_sync(server, base, cookie=None):
    """What ldapsearch -E sync=ro[/cookie] under base was sent: "entries" [(dn, UUID, kind)],
    "sets" [(refreshDeletes, [UUID], cookie)], and the sync done control's "refresh_deletes" and
    "cookie"."""
    request = "sync=ro" if cookie is None else "sync=ro/" + cookie.decode()
    out = server._run_tool("ldapsearch", ["-o", "ldif-wrap=no", "-b", base, "-E", request,
                                          "(objectClass=*)", "1.1"])
    found = {"entries": [], "sets": [], "refresh_deletes": None, "cookie": None}
    dn, current = None, None
    for line in out.splitlines():
        state = re.match(r"# SyncState control, UUID (\S+) (\w+)", line)
        done = re.match(r"# SyncDone control refreshDeletes=(\d)", line)
        if line.startswith("dn: "):
            dn, current = line[4:], None
        elif state:
            found["entries"].append((dn, uuid.UUID(state.group(1)), STATES[state.group(2)]))
        elif line == "# SyncInfo Received: ID Set":
            current = [False, [], None]
            found["sets"].append(current)
        elif done:
            found["refresh_deletes"], current = done.group(1) == "1", None
        elif line.startswith("# following UUIDs no longer match") and current is not None:
            current[0] = True
        elif line.startswith("#\t") and current is not None:
            current[1].append(uuid.UUID(line[2:]))
        elif line.startswith("# cookie: "):
            if current is not None:
                current[2] = line[10:].encode()
            elif found["refresh_deletes"] is not None:
                found["cookie"] = line[10:].encode()
    found["sets"] = [tuple(s) for s in found["sets"]]
    return found


class Mirror:
    """A consumer's copy, {UUID: dn}, kept as RFC 4533 says: after a refresh that ran a present
    phase, what was not mentioned since the refresh began is gone."""

    def __init__(self):
        self.entries, self.mentioned = {}, set()

    def apply(self, kind, dn, uid, present_phase=None):
        if kind == "start":             # a new search: its refresh begins
            self.mentioned.clear()
        elif kind == "reset":
            self.entries.clear()
            self.mentioned.clear()
        elif kind in ("add", "modify"):
            self.entries[uid] = dn
            self.mentioned.add(uid)
        elif kind == "present":
            self.mentioned.add(uid)
        elif kind == "delete":
            self.entries.pop(uid, None)
        elif kind == "refreshed":
            if present_phase:
                for gone in set(self.entries) - self.mentioned:
                    del self.entries[gone]
            self.mentioned.clear()

    def consume(self, events, until=None):
        """Apply what a new iterator yields, up to its end or the first event `until` accepts;
        the events, in order."""
        self.apply("start", None, None)
        seen = []
        for event in events:
            seen.append(event)
            self.apply(event.kind, event.dn, event.uuid, events.present_phase)
            if until is not None and until(event):
                break
        return seen

    def by_dn(self):
        return {dn: uid for uid, dn in self.entries.items()}


def _refreshed(event):
    return event.kind == "refreshed"


def _wait_for(check, what, process=None):
    """Poll check() until it holds; a bound, not a timing: only a hang gets to the end."""
    deadline = time.monotonic() + HANG_GUARD
    while not check():
        if process is not None and process.poll() is not None:
            pytest.fail(f"the process ended (status {process.returncode}) before {what}")
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {HANG_GUARD:g} s")
        time.sleep(0.02)


# ---------------------------------------------------------------------------
# refreshOnly

def test_refresh_from_nothing_adds_every_entry(synced, root):
    base = _container(root, "fresh", 4)
    events = root.sync_iter(base, ldap.SCOPE_SUBTREE)
    assert events.cookie is None
    *entries, end = list(events)
    tool, uuids = _tool_sync(synced, base), _uuids(synced, base)

    assert [(e.dn, e.uuid, e.kind) for e in entries] == tool["entries"]
    assert {e.dn: e.uuid for e in entries} == uuids and {e.kind for e in entries} == {"add"}
    assert {e.dn: e.attrs for e in entries} == dict(root.search_s(base, ldap.SCOPE_SUBTREE, ANY))
    # slapd puts no cookie on the entries of a refresh: none is safe before its end.
    assert all(e.cookie is None and e.previous_dn is None for e in entries)
    assert end == ldap.SyncEvent("refreshed", None, {}, None, tool["cookie"])
    assert events.cookie == tool["cookie"] and isinstance(events.cookie, bytes)
    # A refresh from nothing ends with refreshDeletes TRUE: there is no copy to prune.
    assert events.present_phase is (not tool["refresh_deletes"])


def test_refresh_from_a_cookie_brings_exactly_the_changes_since(synced, root):
    base = _container(root, "since", 5)

    def e(name):
        return f"cn={name},{base}"

    mirror = Mirror()
    first = root.sync_iter(base, ldap.SCOPE_SUBTREE)
    mirror.consume(first)
    cookie, before = first.cookie, _uuids(synced, base)
    assert mirror.by_dn() == before

    _add(root, e("a1"))
    _add(root, e("a2"))
    added_then_deleted = _uuids(synced, base)[e("a2")]
    root.modify_s(e("e1"), [(ldap.MOD_REPLACE, "description", [b"changed"])])
    root.delete_s(e("e2"))
    root.delete_s(e("a2"))
    root.modrdn_s(e("e3"), "cn=e3renamed")
    now = _uuids(synced, base)

    events = root.sync_iter(base, ldap.SCOPE_SUBTREE, cookie=cookie)
    seen = mirror.consume(events)
    tool = _tool_sync(synced, base, cookie)

    assert mirror.by_dn() == now
    assert seen[-1] == ldap.SyncEvent("refreshed", None, {}, None, tool["cookie"])
    assert events.cookie == tool["cookie"] != cookie
    assert events.present_phase is (not tool["refresh_deletes"])
    # What slapd sent, in its order: entries, and UUID sets one event per UUID.
    assert [(x.dn, x.uuid, x.kind) for x in seen if x.dn is not None] == tool["entries"]
    by_set = [x for x in seen if x.dn is None and x.kind != "refreshed"]
    assert [(x.uuid, x.kind) for x in by_set] == [
        (u, "delete" if deletes else "present") for deletes, uuids, _ in tool["sets"]
        for u in uuids]
    position = 0
    for _, uuids, set_cookie in tool["sets"]:
        position += len(uuids)
        if set_cookie is not None:
            assert by_set[position - 1].cookie == set_cookie
    # Only what changed comes with its attributes: the entry added, modified and renamed.
    written = [x for x in seen if x.kind in ("add", "modify")]
    changed = [e("a1"), e("e1"), e("e3renamed")]
    assert {x.dn: x.uuid for x in written} == {dn: now[dn] for dn in changed}
    assert {x.dn: x.attrs for x in written} == {
        dn: root.search_s(dn, ldap.SCOPE_BASE, ANY)[0][1] for dn in changed}
    assert written[[x.dn for x in written].index(e("e3renamed"))].uuid == before[e("e3")]
    if synced.session_log:
        # The session log covers the cookie: the deletes come one by one, nothing else.
        assert not events.present_phase
        assert {x.kind for x in by_set} == {"delete"}
        assert {x.uuid for x in by_set} == {before[e("e2")], added_then_deleted}
    else:
        # A present phase: whatever is left is named, and the deleted entry is not.
        assert events.present_phase
        assert {x.kind for x in by_set} == {"present"}
        named = {x.uuid for x in by_set} | {x.uuid for x in written}
        assert named == set(now.values()) and before[e("e2")] not in named


# ---------------------------------------------------------------------------
# refreshAndPersist

def _changes(base, count):
    """count changes under base, each (kind, dn, description or None): a round of ten adds an
    entry, modifies the first five entries and it, and deletes it."""
    plan = []
    for i in range(count):
        dn = f"cn=n{i // 10},{base}"
        step = i % 10
        if step == 0:
            plan.append(("add", dn, None))
        elif step == 9:
            plan.append(("delete", dn, None))
        else:
            target = dn if step == 8 else f"cn=e{step % 5},{base}"
            plan.append(("modify", target, str(i)))
    return plan


def _make(conn, plan):
    for kind, dn, value in plan:
        if kind == "add":
            _add(conn, dn)
        elif kind == "delete":
            conn.delete_s(dn)
        else:
            conn.modify_s(dn, [(ldap.MOD_REPLACE, "description", [value.encode()])])


def test_persist_sees_a_thousand_changes_from_another_connection_in_order(synced, root):
    base = _container(root, "busy", 5)
    plan = _changes(base, 1000)
    writer, failures = _bound(synced), []

    def write():
        try:
            _make(writer, plan)
        except Exception as e:  # handed to the test
            failures.append(e)

    events = root.sync_iter(base, ldap.SCOPE_SUBTREE, attrlist=["description"], persist=True,
                            timeout=HANG_GUARD)
    mirror = Mirror()
    mirror.consume(events, until=_refreshed)
    thread = threading.Thread(target=write, name="sync-writer", daemon=True)
    thread.start()
    seen = []
    try:
        for event in events:
            seen.append(event)
            mirror.apply(event.kind, event.dn, event.uuid)
            if len(seen) == len(plan):
                break
    finally:
        events.close()
        thread.join(HANG_GUARD)
    assert not thread.is_alive() and not failures, failures
    writer.unbind_s()

    got = [(x.kind, x.dn, [v.decode() for v in x.attrs.get("description", [])]) for x in seen]
    assert got == [(kind, dn, [] if value is None else [value]) for kind, dn, value in plan]
    assert mirror.by_dn() == _uuids(synced, base)
    # Each change carries the cookie that covers it, and the newest is the iterator's.
    assert all(x.cookie is not None for x in seen) and events.cookie == seen[-1].cookie
    adds = {x.dn: x.uuid for x in seen if x.kind == "add"}
    assert all(x.uuid == adds[x.dn] for x in seen if x.kind == "delete")
    # A refresh from the last cookie names no change.
    after = list(root.sync_iter(base, ldap.SCOPE_SUBTREE, cookie=events.cookie))
    assert [x.kind for x in after if x.kind != "present"] == ["refreshed"]


def _records(path):
    """The consumer's events file, whole lines only (a kill may cut the last)."""
    if not path.exists():
        return []
    text = path.read_text(encoding="utf-8")
    return [json.loads(line) for line in text.split("\n")[:-1]]


def test_a_consumer_killed_mid_stream_resumes_from_its_cookie(synced, root, tmp_path):
    base = _container(root, "killed", 3)
    cookie_file, events_file = tmp_path / "cookie", tmp_path / "events"
    with open(tmp_path / "stderr", "wb") as err:
        stopped_at = _kill_and_resume(synced, root, base, cookie_file, events_file, err)
    records = _records(events_file)
    mirror = Mirror()
    for r in records:
        mirror.apply(r["kind"], r["dn"], r["uuid"] and uuid.UUID(r["uuid"]),
                     r.get("present_phase"))
    assert mirror.by_dn() == _uuids(synced, base), (tmp_path / "stderr").read_text()
    written = {r["dn"] for r in records if r["kind"] in ("add", "modify")}
    assert {f"cn=k{i},{base}" for i in range(80)} <= written
    resumed = records[stopped_at:]
    assert any(r["dn"] == f"cn=e1,{base}" and r["description"] == ["while down"]
               for r in resumed)
    if synced.session_log:
        # Resumed, not started again: the entries untouched since are not sent.
        assert f"cn=e2,{base}" not in {r["dn"] for r in resumed}


def _kill_and_resume(synced, root, base, cookie_file, events_file, err):
    """The consumer run, killed with SIGKILL after some of sixty adds, changes made while it is
    down, and a second run that resumes and sees ten more; where the second run's records begin."""

    def run(delay):
        env = dict(os.environ, LDAP_PASSWORD=synced.root_pw, SYNC_CONSUMER_DELAY=str(delay))
        return subprocess.Popen([sys.executable, str(CONSUMER), synced.uri, synced.root_dn, base,
                                 str(cookie_file), str(events_file)], env=env, cwd=ROOT,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def refreshes():
        return sum(r["kind"] == "refreshed" for r in _records(events_file))

    def kill(process):
        process.send_signal(signal.SIGKILL)
        process.wait(HANG_GUARD)

    first = run(0.005)
    try:
        _wait_for(lambda: refreshes() == 1, "first refresh", first)
        _make(root, [("add", f"cn=k{i},{base}", None) for i in range(60)])
        _wait_for(lambda: len(_records(events_file)) >= 20, "events", first)
        kill(first)
    finally:
        if first.poll() is None:
            kill(first)
    stopped_at = len(_records(events_file))
    # While no one listens: a delete, a modify, more adds.
    root.delete_s(f"cn=k0,{base}")
    root.delete_s(f"cn=e0,{base}")
    root.modify_s(f"cn=e1,{base}", [(ldap.MOD_REPLACE, "description", [b"while down"])])
    _make(root, [("add", f"cn=k{i},{base}", None) for i in range(60, 70)])

    second = run(0)
    try:
        _wait_for(lambda: refreshes() == 2, "the resumed refresh", second)
        _make(root, [("add", f"cn=k{i},{base}", None) for i in range(70, 80)])
        last = f"cn=k79,{base}"
        _wait_for(lambda: any(r["dn"] == last for r in _records(events_file)), last, second)
    finally:
        kill(second)
    return stopped_at


def test_a_restarted_server_ends_the_stream_and_a_new_connection_resumes():
    server = started(Slapd(overlays=WITH_LOG))
    try:
        conn = _bound(server)
        base = _container(conn, "restart", 3)
        mirror = Mirror()
        events = conn.sync_iter(base, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD)
        mirror.consume(events, until=_refreshed)
        other = _bound(server)
        other.modify_s(f"cn=e0,{base}", [(ldap.MOD_REPLACE, "description", [b"before"])])
        event = next(events)
        mirror.apply(event.kind, event.dn, event.uuid)
        assert (event.kind, event.dn) == ("modify", f"cn=e0,{base}")

        server.restart()
        with pytest.raises(ldap.SERVER_DOWN):
            next(events)
        cookie = events.cookie
        assert cookie == event.cookie
        events.close()

        other = _bound(server)
        other.modify_s(f"cn=e1,{base}", [(ldap.MOD_REPLACE, "description", [b"after"])])
        other.delete_s(f"cn=e2,{base}")
        _add(other, f"cn=later,{base}")
        resumed = _bound(server)
        again = resumed.sync_iter(base, ldap.SCOPE_SUBTREE, cookie=cookie)
        seen = mirror.consume(again)
        assert mirror.by_dn() == _uuids(server, base)
        assert {x.dn for x in seen if x.kind in ("add", "modify")} == {
            f"cn=e1,{base}", f"cn=later,{base}"}
        resumed.unbind_s()
    finally:
        server.stop()


# ---------------------------------------------------------------------------
# Closing, and a server without the overlay

def _operations(server):
    """{operation: (initiated, completed)} from slapd's monitor."""
    out = server.ldapsearch("-b", "cn=Operations,cn=Monitor", "(objectClass=*)",
                            "monitorOpInitiated", "monitorOpCompleted")
    return {dn.split(",")[0][3:]: (int(a["monitorOpInitiated"][0]),
                                   int(a["monitorOpCompleted"][0]))
            for dn, a in parse_ldif(out) if "monitorOpInitiated" in a}


def _executing(server, who):
    """Operations running on the server's connections bound as `who`, by its monitor (which
    counts a persisting search there, not among the searches of _operations)."""
    out = server.ldapsearch("-b", "cn=Connections,cn=Monitor", "(objectClass=monitorConnection)",
                            "monitorConnectionOpsExecuting", "monitorConnectionAuthzDN")
    return sum(int(a["monitorConnectionOpsExecuting"][0]) for _, a in parse_ldif(out)
               if a["monitorConnectionAuthzDN"][0].decode().lower() == who.lower())


def _close(events, how):
    if how == "with":
        events.__exit__(None, None, None)
    elif how == "close":
        events.close()
    # "release": the last reference goes with the caller's frame


@pytest.mark.parametrize("how", ["with", "close", "release"])
def test_closing_a_persisting_search_cancels_it_and_the_connection_goes_on(synced, root, how):
    base = _container(root, f"closed-{how}", 0)
    # A connection of its own identity, so that the monitor tells its operations apart.
    who = f"cn=watcher,{base}"
    root.add_s(who, [("objectClass", [b"person"]), ("cn", [b"watcher"]), ("sn", [b"w"]),
                     ("userPassword", [b"secret"])])
    conn = ldap.open(synced.uri)
    conn.simple_bind_s(who, "secret")
    before = _operations(synced)

    def watch():
        events = conn.sync_iter(base, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD)
        if how == "with":
            events.__enter__()
        for event in events:
            if event.kind == "refreshed":
                break
        assert _executing(synced, who) == 1
        _close(events, how)

    watch()
    # The close waited for the search's end: the next request is answered as usual.
    assert conn.search_s(base, ldap.SCOPE_BASE, ANY, ["ou"]) == [
        (base, {"ou": [f"closed-{how}".encode()]})]
    _wait_for(lambda: _executing(synced, who) == 0, "the end of the persisting search")
    after = _operations(synced)
    assert after["Extended"][1] == before["Extended"][1] + 1       # the Cancel
    assert after["Abandon"] == before["Abandon"]
    assert [x.kind for x in conn.sync_iter(base, ldap.SCOPE_BASE)] == ["add", "refreshed"]
    conn.unbind_s()


def test_a_server_without_syncprov_refuses_the_critical_control(slapd, conn):
    done = subprocess.run([shutil.which("ldapsearch"), "-x", "-H", slapd.uri, "-b", SUFFIX,
                           "-E", "!sync=ro", "1.1"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=slapd.tool_env(), timeout=HANG_GUARD)
    assert done.returncode == 12, done.stderr
    text = re.search(r"^text: (.*)$", done.stdout, re.MULTILINE).group(1)
    with pytest.raises(ldap.UNAVAILABLE_CRITICAL_EXTENSION) as raised:
        list(conn.sync_iter(SUFFIX, ldap.SCOPE_SUBTREE))
    assert raised.value.args[0]["info"] == text
    assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, ANY, ["dc"]) == [
        (SUFFIX, {"dc": [b"example"]})]


# ---------------------------------------------------------------------------
# ldap.aio

def test_aio_refresh_and_persist(synced, root):
    base = _container(root, "aio", 3)
    blocking = list(root.sync_iter(base, ldap.SCOPE_SUBTREE))

    async def main():
        conn = await aio.open(synced.uri)
        await conn.simple_bind(synced.root_dn, synced.root_pw)
        other = await aio.open(synced.uri)
        await other.simple_bind(synced.root_dn, synced.root_pw)
        refresh = [x async for x in conn.sync_iter(base, ldap.SCOPE_SUBTREE)]
        events = conn.sync_iter(base, ldap.SCOPE_SUBTREE, persist=True, timeout=HANG_GUARD)
        first = [x async for x in _until_refreshed(events)]
        await other.modify(f"cn=e1,{base}", [(ldap.MOD_REPLACE, "description", [b"seen"])])
        change = await events.__anext__()
        cookie = events.cookie
        await events.aclose()
        # The connection goes on at once after the search is cancelled.
        answer = await conn.search(base, ldap.SCOPE_BASE, attrlist=["ou"])
        since = [x async for x in conn.sync_iter(base, ldap.SCOPE_SUBTREE, cookie=cookie)]
        await other.unbind()
        await conn.unbind()
        return refresh, first, change, cookie, answer, since

    refresh, first, change, cookie, answer, since = run_guarded(
        loop_factory("asyncio"), main, ())
    assert refresh == blocking
    assert [(x.kind, x.dn, x.uuid) for x in first] == [(x.kind, x.dn, x.uuid) for x in blocking]
    assert (change.kind, change.dn, change.attrs.get("description")) == (
        "modify", f"cn=e1,{base}", [b"seen"])
    assert change.uuid == _uuids(synced, base)[f"cn=e1,{base}"] and cookie == change.cookie
    assert answer == [(base, {"ou": [b"aio"]})]
    assert [x.kind for x in since if x.kind != "present"] == ["refreshed"]


async def _until_refreshed(events):
    async for event in events:
        yield event
        if event.kind == "refreshed":
            return


# ---------------------------------------------------------------------------
# examples/sync_mirror.py

class _Program:
    """The example run as a process: its printed lines read on a thread of their own."""

    def __init__(self, server, base, state, err):
        env = dict(os.environ, LDAP_PASSWORD=server.root_pw)
        self.process = subprocess.Popen(
            [sys.executable, str(MIRROR), server.uri, base, str(state), "--bind-dn",
             server.root_dn], env=env, cwd=ROOT, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=err, text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def expect(self, wanted):
        """The lines printed before `wanted` since the last call; fails if it never comes."""
        deadline = time.monotonic() + HANG_GUARD
        with self.cond:
            while wanted not in self.lines:
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    pytest.fail(f"the program did not print {wanted!r}; it printed {self.lines}")
                self.cond.wait(min(left, 0.5))
            at = self.lines.index(wanted)
            before, self.lines = self.lines[:at], self.lines[at + 1:]
            return before

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            pytest.fail("the program did not end on SIGTERM")
        self.reader.join(HANG_GUARD)
        return status


def test_the_mirror_example_follows_resumes_and_survives_a_server_restart(tmp_path):
    server = started(Slapd(overlays=WITH_LOG))
    state = tmp_path / "state.json"
    try:
        conn = _bound(server)
        base = _container(conn, "mirror", 2)

        def e(name):
            return f"cn={name},{base}"

        with open(tmp_path / "stderr", "w") as err:
            program = _Program(server, base, state, err)
            try:
                assert sorted(program.expect("synced 3 entries")) == sorted(
                    [f"add {base}", f"add {e('e0')}", f"add {e('e1')}"])
                conn.modify_s(e("e0"), [(ldap.MOD_REPLACE, "description", [b"new"])])
                assert program.expect(f"modify {e('e0')}") == []
                conn.modrdn_s(e("e1"), "cn=e1b")
                assert program.expect(f"rename {e('e1')} -> {e('e1b')}") == []
                _add(conn, e("x"))
                assert program.expect(f"add {e('x')}") == []
                conn.delete_s(e("e0"))
                assert program.expect(f"delete {e('e0')}") == []
            finally:
                assert program.stop() == 0

            # Restarted, it reads only what changed while it was away.
            _add(conn, e("y"))
            conn.delete_s(e("x"))
            program = _Program(server, base, state, err)
            try:
                assert sorted(program.expect("synced 3 entries")) == sorted(
                    [f"add {e('y')}", f"delete {e('x')}"])
                # The server restarted under it: it reconnects and resumes.
                server.restart()
                assert program.expect("synced 3 entries") == []
                conn = _bound(server)
                conn.modify_s(e("y"), [(ldap.MOD_REPLACE, "description", [b"after"])])
                assert program.expect(f"modify {e('y')}") == []
            finally:
                assert program.stop() == 0
        assert "connection lost" in (tmp_path / "stderr").read_text()
        saved = json.loads(state.read_text())
        assert {dn for dn, _ in saved["entries"].values()} == {base, e("e1b"), e("y")}
    finally:
        server.stop()
