"""search_iter: streamed and paged searches. Against slapd: the same answers as search_s, a
server's size and page limits, flat memory over a large answer. Against a scripted server: what
goes on the wire when an iterator is left early, answers that break the paging rules, and the
timeout of each wait (the scripted server runs on threads of this process, so every one of these
tests also shows that the interpreter lock is free while the iterator waits)."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import ldap
from tests.support import ber
from tests.support.fake_server import SILENT, Pause
from tests.support.harness import started
from tests.support.slapd import BASE_LDIF, Slapd

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX
UNITS = "ou=Units," + SUFFIX
PAGED_OID = b"1.2.840.113556.1.4.319"
SYNC_BASE = "cn=sync"       # a scripted server answers a base search here at once, with nothing
PAGE_LIMIT = 10000          # the pages one paged search may take before its cookie counts as a loop
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


# ---------------------------------------------------------------------------
# PDUs of the scripted server, and what it received

def _entry(msgid, n):
    return ber.ldap_message(msgid, ber.search_entry(f"cn=e{n},o=fake", {"cn": [f"e{n}"]}))


def _item(n):
    return f"cn=e{n},o=fake", {"cn": [f"e{n}".encode()]}


def _paged_value(size, cookie):
    return ber.seq(ber.integer(size), ber.octets(cookie))


def _done(msgid, code=0, control_value=None):
    """A search's final result; with `control_value`, carrying the paged results control."""
    controls = None
    if control_value is not None:
        controls = [ber.seq(ber.octets(PAGED_OID), ber.octets(control_value))]
    return ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, code), controls)


def _page(msgid, numbers, cookie=None):
    """Entries, then the final result (with the cookie when one is given), in one piece."""
    value = None if cookie is None else _paged_value(0, cookie)
    return b"".join(_entry(msgid, n) for n in numbers) + _done(msgid, control_value=value)


def _parts(raw):
    return ber.elements(ber.read_tlv(raw)[1])


def _search_base(raw):
    return ber.elements(_parts(raw)[1][1])[0][1].decode()


def _paging(raw):
    """(page size, cookie) of a search's paged results control; None without one."""
    parts = _parts(raw)
    if len(parts) < 3 or parts[2][0] != 0xA0:
        return None
    for _, control in ber.elements(parts[2][1]):
        fields = ber.elements(control)
        if fields[0][1] == PAGED_OID:
            size, cookie = ber.elements(ber.read_tlv(fields[-1][1])[1])
            return int.from_bytes(size[1], "big", signed=True), cookie[1]
    return None


def events(server):
    """What the server received, in order: ("search", paging) for each search, ("abandon", n)
    naming the n-th search by position, ("sync",) for the sync searches."""
    searches, out = [], []
    for msgid, op, raw in list(server.requests):
        if op == ber.SEARCH_REQUEST and _search_base(raw) == SYNC_BASE:
            out.append(("sync",))
        elif op == ber.SEARCH_REQUEST:
            searches.append(msgid)
            out.append(("search", _paging(raw)))
        elif op == ber.ABANDON_REQUEST:
            target = int.from_bytes(_parts(raw)[1][1], "big", signed=True)
            out.append(("abandon", searches.index(target)))
    return out


def sync(conn):
    """A search the server answers after everything sent before it has arrived there."""
    assert conn.search_s(SYNC_BASE, ldap.SCOPE_BASE, "(objectClass=*)") == []


def scripted(fake_server, replies):
    """A server whose n-th search gets replies[n] (bytes, SILENT, a Pause, a list of them, or a
    function of the msgid); the end of a paged search (page size 0) and sync searches get a
    plain final result."""
    replies = list(replies)

    def handler(conn, msgid, op, raw):
        if op != ber.SEARCH_REQUEST:
            return
        paging = _paging(raw)
        if _search_base(raw) == SYNC_BASE or (paging and paging[0] == 0):
            conn.send(_done(msgid))
            return
        reply = replies.pop(0) if replies else SILENT
        for step in reply if isinstance(reply, list) else [reply]:
            step = step(msgid) if callable(step) else step
            if isinstance(step, Pause):
                conn.sleep(step.seconds)
            elif step is not SILENT:
                conn.send(step)

    server = fake_server(handler)
    return server, ldap.open(server.host, server.port)


# ---------------------------------------------------------------------------
# Against slapd

@pytest.mark.parametrize("base, scope, filterstr, attrlist, attrsonly", [
    (UNITS, ldap.SCOPE_BASE, "(objectClass=*)", None, 0),
    (UNITS, ldap.SCOPE_ONELEVEL, "(objectClass=*)", None, 0),
    (SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)", None, 0),
    (PEOPLE, ldap.SCOPE_SUBTREE, "(&(objectClass=person)(sn=Jensen))", ["cn", "mail"], 0),
    (PEOPLE, ldap.SCOPE_ONELEVEL, "(|(uid=kvaughan)(uid=jmueller))", ["jpegPhoto", "cn"], 0),
    (SUFFIX, ldap.SCOPE_SUBTREE, "(cn=*e*)", ["1.1"], 0),
    (SUFFIX, ldap.SCOPE_SUBTREE, "(uid=*)", None, 1),
    (SUFFIX, ldap.SCOPE_SUBTREE, "(uid=nobody)", None, 0),
])
def test_gives_what_search_s_gives(conn, base, scope, filterstr, attrlist, attrsonly):
    expected = conn.search_s(base, scope, filterstr, attrlist, attrsonly)
    assert list(conn.search_iter(base, scope, filterstr, attrlist, attrsonly)) == expected
    # A paged search may come in another order: slapd walks it by entry id.
    for page_size in (1, 3, 1000):
        got = list(conn.search_iter(base, scope, filterstr, attrlist, attrsonly, page_size))
        assert sorted(got) == sorted(expected), f"page_size={page_size}"
    # The keywords, and the default filter.
    assert sorted(conn.search_iter(base=base, scope=scope, attrlist=attrlist,
                                   attrsonly=attrsonly, page_size=2, timeout=30)) == \
        sorted(conn.search_s(base, scope, "(objectClass=*)", attrlist, attrsonly))


@pytest.fixture(scope="module")
def limited_slapd():
    server = started(Slapd(extra_config="sizelimit size.soft=3 size.hard=3 size.pr=3 "
                                        "size.prtotal=unlimited"))
    yield server
    server.stop()


def test_a_page_limit_is_read_past_with_pages(limited_slapd, base_entries):
    everything = sorted(base_entries.items())
    conn = ldap.open(limited_slapd.host, limited_slapd.port)
    with pytest.raises(ldap.SIZELIMIT_EXCEEDED):
        conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    for page_size in (2, 3):
        assert sorted(conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE, page_size=page_size)) == \
            everything
    # Unpaged, the entries before the limit are yielded, then the limit raises.
    taken = []
    with pytest.raises(ldap.SIZELIMIT_EXCEEDED):
        for item in conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE):
            taken.append(item)
    assert len(taken) == 3 and all(item in everything for item in taken)
    # A page size above the server's limit is refused, and the connection goes on.
    with pytest.raises(ldap.ADMINLIMIT_EXCEEDED) as raised:
        next(conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE, page_size=5))
    assert isinstance(raised.value.args[0], dict) and raised.value.args[0]["desc"]
    assert conn.search_s(UNITS, ldap.SCOPE_BASE, "(objectClass=*)", ["ou"]) == [
        (UNITS, {"ou": [b"Units"]})]
    conn.unbind_s()


@pytest.mark.parametrize("base, scope, filterstr, raised", [
    (SUFFIX, ldap.SCOPE_SUBTREE, "(cn=", ldap.FILTER_ERROR),
    (SUFFIX, 7, "(objectClass=*)", ldap.PARAM_ERROR),
    ("ou=nowhere," + SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", ldap.NO_SUCH_OBJECT),
    ("not a dn", ldap.SCOPE_BASE, "(objectClass=*)", ldap.INVALID_DN_SYNTAX),
])
def test_errors_on_the_first_step(conn, base, scope, filterstr, raised):
    with pytest.raises(raised) as by_search_s:
        conn.search_s(base, scope, filterstr)
    for page_size in (0, 2):
        with pytest.raises(raised) as by_iter:
            list(conn.search_iter(base, scope, filterstr, page_size=page_size))
        assert by_iter.value.args == by_search_s.value.args
    assert len(conn.search_s(UNITS, ldap.SCOPE_BASE, "(objectClass=*)")) == 1


@pytest.mark.parametrize("args, kwargs, raised", [
    ((SUFFIX,), {}, TypeError),
    ((SUFFIX, "sub"), {}, TypeError),
    ((SUFFIX, 2), {"page_size": -1}, ValueError),
    ((SUFFIX, 2), {"page_size": "10"}, TypeError),
    ((SUFFIX, 2), {"timeout": -1}, ValueError),
    ((SUFFIX, 2), {"timeout": "1"}, TypeError),
    ((SUFFIX, 2), {"attrlist": "cn"}, TypeError),
    ((SUFFIX, 2), {"attrlist": ["cn", 5]}, TypeError),
    ((SUFFIX, 2), {"filterstr": "(cn=a\0b)"}, ValueError),
    ((SUFFIX, 2), {"size": 10}, TypeError),
])
def test_bad_arguments(conn, args, kwargs, raised):
    with pytest.raises(raised):
        conn.search_iter(*args, **kwargs)


def test_an_iterator_outlives_its_connection(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    it = conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE, page_size=2)
    next(it)
    conn.unbind()
    with pytest.raises(ldap.error):
        list(it)
    assert list(it) == []
    with pytest.raises(ldap.error):
        conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE)
    # An iterator keeps its connection alive while it is still reading.
    it = ldap.open(slapd.host, slapd.port).search_iter(UNITS, ldap.SCOPE_ONELEVEL)
    assert len(list(it)) == 2


# ---------------------------------------------------------------------------
# Memory over a large answer, paged and unpaged

BULK = 20000
BULK_BASE = "ou=Bulk," + SUFFIX
TRACED_BOUND = 4 * 2**20
RESIDENT_BOUND = 12 * 2**20

# Run in a process of its own, so that the resident high-water mark is this search's alone.
_MEASURE = r"""
import json, sys, tracemalloc
import ldap
cfg = json.loads(sys.argv[1])

def high_water():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

def read_all(conn):
    count = size = 0
    for dn, attrs in conn.search_iter(cfg["base"], ldap.SCOPE_SUBTREE,
                                      page_size=cfg["page_size"]):
        count += 1
        size += len(attrs.get("description", [b""])[0])
    return count, size

conn = ldap.open(cfg["host"], cfg["port"])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")                        # the high-water mark down to what is resident now
before = high_water()
count, size = read_all(conn)
resident = high_water() - before
tracemalloc.start()
again = read_all(conn)
traced = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print(json.dumps({"count": count, "size": size, "again": again, "resident": resident,
                  "traced": traced}))
"""


def _bulk_ldif():
    filler = "".join(chr(ord("a") + i % 26) for i in range(880))
    parts = [f"dn: {BULK_BASE}\nobjectClass: organizationalUnit\nou: Bulk\n"]
    for i in range(BULK):
        parts.append(f"dn: uid=u{i:05d},{BULK_BASE}\nobjectClass: inetOrgPerson\n"
                     f"uid: u{i:05d}\ncn: Person {i}\nsn: Number {i}\n"
                     f"mail: u{i:05d}@example.com\ndescription: {i:05d} {filler}\n")
    return "\n".join(parts)


@pytest.fixture(scope="module")
def bulk_slapd():
    server = started(Slapd(ldif=BASE_LDIF + "\n" + _bulk_ldif()))
    yield server
    server.stop()


@pytest.mark.parametrize("page_size", [0, 500])
def test_memory_stays_flat_over_a_large_answer(bulk_slapd, page_size):
    cfg = {"host": bulk_slapd.host, "port": bulk_slapd.port, "base": BULK_BASE,
           "page_size": page_size}
    done = subprocess.run([sys.executable, "-c", _MEASURE, json.dumps(cfg)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    expected = (BULK + 1, BULK * 886)
    assert (figures["count"], figures["size"]) == expected
    assert tuple(figures["again"]) == expected
    assert figures["traced"] < TRACED_BOUND, f"traced Python memory peaked at {figures}"
    if not SANITIZED:           # the sanitizer's quarantine holds on to freed memory
        assert figures["resident"] < RESIDENT_BOUND, f"resident size grew: {figures}"


# ---------------------------------------------------------------------------
# Leaving early: what the server sees

STATES = {
    # name: (page size, replies, entries to take ("all": to the end, or the error), the events
    # the server sees before the sync)
    "first request in flight": (0, [SILENT], 0, [("search", None), ("abandon", 0)]),
    "in the middle of an answer": (
        0, [lambda m: _entry(m, 1) + _entry(m, 2)], 1, [("search", None), ("abandon", 0)]),
    # The next page is asked for as soon as the last one ends: closed then, it runs to its end
    # and the search ends with its cookie.
    "a page asked for ahead": (
        2, [lambda m: _page(m, [1, 2], b"c1"), lambda m: _page(m, [3], b"c2")], 2,
        [("search", (2, b"")), ("search", (2, b"c1")), ("search", (0, b"c2"))]),
    "a later page in flight": (
        1, [lambda m: _page(m, [1], b"c1"), lambda m: _entry(m, 2)], 2,
        [("search", (1, b"")), ("search", (1, b"c1")), ("abandon", 1)]),
    "after the end": (
        2, [lambda m: _page(m, [1], b"c1"), lambda m: _page(m, [2], b"")], "all",
        [("search", (2, b"")), ("search", (2, b"c1"))]),
    "after an error": (
        0, [lambda m: _entry(m, 1) + _done(m, 32)], "all", [("search", None)]),
}

WAYS = ["close", "del", "with", "break"]


def _leave(conn, way, page_size, take):
    """Takes `take` entries (or all there are, up to the end or the error) and leaves the
    iterator `way`; gives back what was taken."""
    taken = []

    def read(it):
        try:
            while take == "all" or len(taken) < take:
                taken.append(next(it))
        except StopIteration:
            pass
        except ldap.error:
            assert take == "all"

    def search():
        return conn.search_iter("o=fake", ldap.SCOPE_SUBTREE, page_size=page_size)

    if way == "break":
        for item in search():
            taken.append(item)
            if len(taken) == take:
                break
    elif way == "with":
        with search() as it:
            read(it)
        assert list(it) == []
    else:
        it = search()
        read(it)
        if way == "close":
            it.close()
            it.close()
            assert list(it) == []
        else:
            del it
    return taken


@pytest.mark.parametrize("state, way", [
    (state, way) for state, (_, _, take, _) in STATES.items() for way in WAYS
    if way != "break" or take not in (0, "all")])
def test_leaving_early_ends_the_search_on_the_wire(fake_server, state, way):
    page_size, replies, take, expected = STATES[state]
    server, conn = scripted(fake_server, replies)
    taken = _leave(conn, way, page_size, take)
    if take != "all":
        assert taken == [_item(n) for n in range(1, take + 1)]
    sync(conn)
    assert events(server) == expected + [("sync",)]


def test_each_page_is_asked_for_while_the_one_before_is_taken(fake_server):
    server, conn = scripted(fake_server, [lambda m: _page(m, [1, 2], b"c1"),
                                          lambda m: _page(m, [3], b"c2"),
                                          lambda m: _page(m, [], b"")])
    it = conn.search_iter("o=fake", ldap.SCOPE_SUBTREE, page_size=2)
    # Page 2 is asked for as page 1 arrives, before its entries are taken; page 3 is not, though
    # page 2 has come (the sync reads it): one page ahead at most.
    assert next(it) == _item(1)
    sync(conn)
    assert events(server) == [("search", (2, b"")), ("search", (2, b"c1")), ("sync",)]
    assert next(it) == _item(2)
    sync(conn)
    assert events(server)[3:] == [("sync",)]
    # Taking page 2 asks for page 3, which is empty: the iteration ends without an entry for it.
    assert list(it) == [_item(3)]
    assert events(server)[4:] == [("search", (2, b"c2"))]


# ---------------------------------------------------------------------------
# Answers that break the paging rules, and timeouts

@pytest.mark.parametrize("last_page, raised", [
    (lambda m: _entry(m, 2) + _done(m), ldap.PROTOCOL_ERROR),       # the control dropped
    (lambda m: _entry(m, 2) + _done(m, control_value=b"\x30\x03\x02\x01"), ldap.DECODING_ERROR),
    (lambda m: _entry(m, 2) + _done(m, control_value=ber.seq(ber.integer(0), ber.integer(7))),
     ldap.DECODING_ERROR),                                          # a cookie that is no string
    (lambda m: _entry(m, 2) + _done(m, control_value=b""), ldap.DECODING_ERROR),
])
def test_broken_paging_raises_after_the_entries_before_it(fake_server, last_page, raised):
    server, conn = scripted(fake_server, [lambda m: _page(m, [1], b"c1"), last_page])
    taken = []
    with pytest.raises(raised):
        for item in conn.search_iter("o=fake", ldap.SCOPE_SUBTREE, page_size=1):
            taken.append(item)
    assert taken == [_item(1), _item(2)]
    sync(conn)
    assert events(server) == [("search", (1, b"")), ("search", (1, b"c1")), ("sync",)]


def test_a_cookie_that_never_ends_is_bounded(fake_server):
    op = ber.ldap_result(ber.SEARCH_DONE, 0) + ber.seq(
        ber.seq(ber.octets(PAGED_OID), ber.octets(_paged_value(0, b"again"))), tag=0xA0)
    searches = []

    def handler(conn, msgid, op_tag, raw):
        if op_tag != ber.SEARCH_REQUEST:
            return
        if _search_base(raw) == SYNC_BASE:
            conn.send(_done(msgid))
            return
        searches.append(msgid)
        body = ber.integer(msgid) + op
        conn.send(b"\x30" + ber.length(len(body)) + body)

    server = fake_server(handler)
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.LOOP_DETECT):
        list(conn.search_iter("o=fake", ldap.SCOPE_SUBTREE, page_size=100))
    assert PAGE_LIMIT <= len(searches) <= PAGE_LIMIT + 1
    sync(conn)


def test_a_timeout_bounds_each_wait(fake_server):
    # Four entries half a second apart: more than the timeout in all, less in each wait.
    step = [Pause(0.5), lambda m: _entry(m, 1), Pause(0.5), lambda m: _entry(m, 2),
            Pause(0.5), lambda m: _entry(m, 3), Pause(0.5), lambda m: _page(m, [4])]
    server, conn = scripted(fake_server, [step, SILENT])
    assert list(conn.search_iter("o=fake", ldap.SCOPE_SUBTREE, timeout=1.5)) == [
        _item(n) for n in (1, 2, 3, 4)]
    # A server that stops answering: the wait runs out, the search is abandoned.
    it = conn.search_iter("o=fake", ldap.SCOPE_SUBTREE, timeout=0.3)
    with pytest.raises(ldap.TIMEOUT):
        next(it)
    assert list(it) == []
    sync(conn)
    assert events(server) == [("search", None), ("search", None), ("abandon", 1), ("sync",)]



# ---------------------------------------------------------------------------
# One iterator, several threads

JOIN_BOUND = 60  # seconds a thread of these tests may take before the test gives up on it


def _in_next(thread, code):
    """Whether `thread` is at the call of next() in `code` (then it is, or is about to be,
    waiting inside the library without the interpreter lock)."""
    frame = sys._current_frames().get(thread.ident)
    return frame is not None and frame.f_code is code


def test_a_close_from_another_thread_wakes_the_waiting_one(fake_server):
    # The server never answers: the reader waits inside next() until the close wakes it.
    server, conn = scripted(fake_server, [SILENT] * 3)
    for _ in range(3):
        it = conn.search_iter("o=fake", ldap.SCOPE_SUBTREE)
        outcome = []

        def read():
            try:
                outcome.append(next(it))
            except BaseException as e:
                outcome.append(e)

        reader = threading.Thread(target=read)
        reader.start()
        deadline = time.monotonic() + JOIN_BOUND
        while not _in_next(reader, read.__code__) and reader.is_alive():
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.1)  # into the wait itself
        it.close()
        reader.join(JOIN_BOUND)
        assert not reader.is_alive()
        # Woken by the close, or (on a slow machine) closed before it went in.
        assert len(outcome) == 1
        assert isinstance(outcome[0], (ldap.USER_CANCELLED, StopIteration)), outcome
        assert list(it) == []
    sync(conn)
    assert events(server) == [
        step for n in range(3) for step in (("search", None), ("abandon", n))] + [("sync",)]


SHARED = "(|(uid=u00*)(uid=u01*)(uid=u02*))"  # 3,000 of the bulk entries


@pytest.mark.parametrize("page_size", [0, 250])
def test_threads_sharing_an_iterator_get_every_entry_once(bulk_slapd, page_size):
    conn = ldap.open(bulk_slapd.host, bulk_slapd.port)
    it = conn.search_iter(BULK_BASE, ldap.SCOPE_ONELEVEL, SHARED, ["uid"], page_size=page_size)
    taken, failures = [], []

    def read():
        try:
            for dn, _ in it:
                taken.append(dn)
        except BaseException as e:
            failures.append(e)

    readers = [threading.Thread(target=read) for _ in range(3)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(JOIN_BOUND)
    assert not any(reader.is_alive() for reader in readers)
    assert failures == []
    assert len(taken) == 3000
    assert sorted(taken) == [f"uid=u{i:05d},{BULK_BASE}" for i in range(3000)]
    conn.unbind()


# ---------------------------------------------------------------------------
# Leaving a paged search with the next page asked for ahead

@pytest.mark.parametrize("server", ["slapd", "limited_slapd"])
@pytest.mark.parametrize("take, way", [(1, "close"), (3, "close"), (4, "release")])
def test_leaving_with_a_page_asked_ahead_leaves_the_connection_usable(request, base_entries,
                                                                      server, take, way):
    # Pages of 3: after 1 or 3 entries page 2 is the one asked for ahead, after 4 page 3.
    slapd = request.getfixturevalue(server)
    everything = sorted(base_entries.items())
    conn = ldap.open(slapd.host, slapd.port)
    it = conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE, page_size=3)
    taken = []
    for item in it:
        taken.append(item)
        if len(taken) == take:
            break
    if way == "close":
        it.close()
    del it
    assert len(taken) == take and all(item in everything for item in taken)
    # Nothing of it reaches what comes next: paged searches (the server's paged state is its
    # own again), and a plain search where no limit forbids it.
    for page_size in (3, 2):
        assert sorted(conn.search_iter(SUFFIX, ldap.SCOPE_SUBTREE, page_size=page_size)) == \
            everything
    assert conn.search_s(UNITS, ldap.SCOPE_BASE, "(objectClass=*)", ["ou"]) == [
        (UNITS, {"ou": [b"Units"]})]
    conn.unbind_s()
