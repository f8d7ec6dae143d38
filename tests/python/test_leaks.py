"""Nothing leaks: each method runs thousands of times, on its success and its failure paths,
while the C heap in use, the Python objects traced and the process's resident size stay
bounded, and the reference counts of the argument objects come back to where they were."""

import ctypes
import gc
import os
import resource
import sys
import tracemalloc

import pytest

import ldap

CALLS = 2000
# Far below what one leaked message, value array or Python object per call would add up to.
ALLOWED_HEAP_GROWTH = 64 * 1024
ALLOWED_TRACED_GROWTH = 64 * 1024
ALLOWED_RSS_GROWTH_KB = 8 * 1024
# Under AddressSanitizer the heap and the resident size are the sanitizer's (its quarantine holds
# freed memory); its own leak checker stands in for those two bounds.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    """Bytes of the C heap in use: what the library and the module have allocated."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def current_rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)


class Growth:
    """The growth of the C heap, the traced Python memory and the resident size over a block."""

    def __enter__(self):
        gc.collect()
        tracemalloc.start()
        self.heap, self.rss = heap_in_use(), current_rss_kb()
        self.traced = tracemalloc.get_traced_memory()[0]
        return self

    def __exit__(self, *exc):
        gc.collect()
        self.heap = heap_in_use() - self.heap
        self.traced = tracemalloc.get_traced_memory()[0] - self.traced
        tracemalloc.stop()
        self.rss = current_rss_kb() - self.rss

    def check(self, heap_allowance=ALLOWED_HEAP_GROWTH):
        assert self.traced < ALLOWED_TRACED_GROWTH, f"Python objects grew by {self.traced} bytes"
        if SANITIZED:
            return
        assert self.heap < heap_allowance, f"C heap grew by {self.heap} bytes"
        assert self.rss < ALLOWED_RSS_GROWTH_KB, f"resident size grew by {self.rss} kB"


def scenarios(slapd):
    s = slapd.suffix
    person = f"uid=bjensen,ou=People,{s}"
    attrs = ["cn", "mail", "jpegPhoto"]
    bad_attrs = ["cn", 5]
    modlist = [(ldap.MOD_REPLACE, "description", [b"x" * 100, "y"])]
    bad_modlist = [(ldap.MOD_REPLACE, "description", ["ok", 7])]
    addlist = [("objectClass", ["organizationalUnit"]), ("ou", "leaktest")]
    ou = f"ou=leaktest,{s}"
    args = (person, attrs, bad_attrs, modlist, bad_modlist, addlist, ou)

    def search(c):
        c.search_s(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs)

    def search_fails(c):
        with pytest.raises(ldap.NO_SUCH_OBJECT):
            c.search_s(f"ou=none,{s}", ldap.SCOPE_BASE, "(objectClass=*)", attrs)
        with pytest.raises(ldap.FILTER_ERROR):
            c.search_s(s, ldap.SCOPE_BASE, "(cn=", attrs)
        with pytest.raises(TypeError):
            c.search_s(s, ldap.SCOPE_BASE, "(cn=*)", bad_attrs)

    def streamed(c):
        assert len(list(c.search_iter(s, ldap.SCOPE_SUBTREE, "(objectClass=*)", attrs))) > 3
        assert len(list(c.search_iter(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, 0, 3))) > 3
        c.search_iter(s, ldap.SCOPE_SUBTREE).close()            # before the first entry
        for _ in c.search_iter(s, ldap.SCOPE_SUBTREE, "(objectClass=*)", attrs):
            break                                               # in the middle of the answer
        with c.search_iter(s, ldap.SCOPE_SUBTREE, "(objectClass=*)", attrs, 0, 2) as it:
            next(it), next(it)                                  # between pages
        it = c.search_iter(s, ldap.SCOPE_SUBTREE, "(objectClass=*)", None, 0, 1)
        next(it), next(it)
        del it                                                  # a later page in flight

    def streamed_fails(c):
        with pytest.raises(ldap.NO_SUCH_OBJECT):
            list(c.search_iter(f"ou=none,{s}", ldap.SCOPE_BASE, "(objectClass=*)", attrs, 0, 2))
        with pytest.raises(ldap.FILTER_ERROR):
            c.search_iter(s, ldap.SCOPE_BASE, "(cn=", attrs)
        with pytest.raises(TypeError):
            c.search_iter(s, ldap.SCOPE_BASE, "(cn=*)", bad_attrs)
        with pytest.raises(ValueError):
            c.search_iter(s, ldap.SCOPE_BASE, page_size=-1)

    def asynchronous(c):
        c.result(c.search(person, ldap.SCOPE_BASE, "(objectClass=*)", attrs))
        c.result(c.compare(person, "sn", "Jensen"))
        msgid = c.search(s, ldap.SCOPE_SUBTREE, "(objectClass=*)")
        c.abandon(msgid)

    def update(c):
        c.modify_s(person, modlist)
        c.add_s(ou, addlist)
        c.modrdn_s(ou, "ou=leaktest2")
        c.delete_s(f"ou=leaktest2,{s}")
        assert c.compare_s(person, "description", "y") == 1

    def update_fails(c):
        with pytest.raises(TypeError):
            c.modify_s(person, bad_modlist)
        with pytest.raises(ldap.NO_SUCH_OBJECT):
            c.delete_s(f"ou=none,{s}")
        with pytest.raises(ldap.ALREADY_EXISTS):
            c.add_s(f"ou=People,{s}", addlist)

    def binds_and_attributes(c):
        c.simple_bind_s(slapd.root_dn, slapd.root_pw)
        with pytest.raises(ldap.INVALID_CREDENTIALS):
            c.simple_bind_s(slapd.root_dn, "wrong")
        c.simple_bind_s(slapd.root_dn, slapd.root_pw)
        repr(c)
        c.error, c.matched, c.errno, c.sizelimit
        c.sizelimit = 0

    def utilities(c):
        ldap.explode_dn(person, 1)
        ldap.dn2ufn(person)
        ldap.is_ldap_url("ldap://h/" + s)
        with pytest.raises(ldap.error):
            ldap.explode_dn("no equals sign")

    return args, [search, search_fails, streamed, streamed_fails, asynchronous, update, update_fails,
                  binds_and_attributes, utilities]


def test_no_method_leaks(slapd, directory, root_conn):
    args, cases = scenarios(slapd)
    for case in cases:
        case(root_conn)  # warm up: caches, interned names, first allocations
    gc.collect()
    counts = [sys.getrefcount(a) for a in args]
    with Growth() as growth:
        for _ in range(CALLS // 10):
            for case in cases:
                case(root_conn)
    growth.check()
    assert [sys.getrefcount(a) for a in args] == counts


def test_connections_are_released(slapd):
    with Growth() as growth:
        for i in range(CALLS // 2):
            c = ldap.open(slapd.host, slapd.port)
            c.search_s(slapd.suffix, ldap.SCOPE_BASE, "(objectClass=*)")
            if i % 2:
                c.unbind_s()
            del c
    growth.check()


def test_iterators_outliving_their_connections_are_released(slapd):
    with Growth() as growth:
        for i in range(CALLS // 4):
            c = ldap.open(slapd.host, slapd.port)
            it = c.search_iter(slapd.suffix, ldap.SCOPE_SUBTREE, page_size=2)
            next(it)
            if i % 2:
                c.unbind()
                with pytest.raises(ldap.error):
                    list(it)
            del c                   # the iterator holds the connection until it goes
            del it
    growth.check()


# ---------------------------------------------------------------------------------------------
# entry= and ranged= of the searches, and schema()

def test_entry_and_ranged_searches_do_not_leak(slapd, root_conn):
    s = slapd.suffix
    attrs = ["cn", "mail"]

    def refuse(dn, attrs):
        raise RuntimeError(dn)

    def searches(c):
        c.search_s(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, entry=ldap.Entry, ranged=True)
        c.search_st(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, 0, 10, entry=ldap.Entry)
        assert len(list(c.search_iter(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, entry=ldap.Entry,
                                      ranged=True))) > 3
        with pytest.raises(RuntimeError):
            c.search_s(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, entry=refuse)
        with c.search_iter(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, entry=refuse) as it:
            with pytest.raises(RuntimeError):
                next(it)
        with pytest.raises(TypeError):
            c.search_iter(s, ldap.SCOPE_SUBTREE, entry=5)

    searches(root_conn)
    root_conn.schema()
    gc.collect()
    counts = [sys.getrefcount(a) for a in (attrs, refuse, ldap.Entry)]
    with Growth() as growth:
        for _ in range(CALLS // 10):
            searches(root_conn)
    # These rounds move the C heap by 25 to 80 kB from run to run, and by as much over 1,000
    # rounds as over 200: no growth with the rounds, so not the module's. A leak of one answer a
    # search would be megabytes.
    growth.check(heap_allowance=4 * ALLOWED_HEAP_GROWTH)
    assert [sys.getrefcount(a) for a in (attrs, refuse, ldap.Entry)] == counts


# ---------------------------------------------------------------------------------------------
# Controls: sent, answered, decoded, refused

def test_controls_do_not_leak(slapd, directory, root_conn):
    from ldap import controls as ctl
    s = slapd.suffix
    person = f"uid=bjensen,ou=People,{s}"
    attrs = ["cn", "mail"]
    sent = [ctl.ManageDsaIT(), ctl.PostRead(["description"])]
    paged = [ctl.PagedResults(2)]
    modlist = [(ldap.MOD_REPLACE, "description", b"leak check")]
    failed = [ctl.Assertion("(sn=NotJensen)")]

    def controls(c):
        result = c.search_s(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, controls=paged,
                            response=True)
        assert any(isinstance(x, ctl.PagedResults) for x in result.controls)
        read = c.modify_s(person, modlist, controls=sent, response=True)
        assert any(isinstance(x, ctl.ReadEntry) for x in read.controls)
        assert c.compare_s(person, "sn", "Jensen", controls=sent[:1], response=True).data == 1
        c.result_ext(c.search(person, ldap.SCOPE_BASE, "(objectClass=*)", controls=sent[:1]))
        with c.search_iter(s, ldap.SCOPE_SUBTREE, "(uid=*)", attrs, controls=sent[:1]) as it:
            list(it)
            assert it.controls == []
        with pytest.raises(ldap.ASSERTION_FAILED):
            c.modify_s(person, modlist, controls=failed)
        with pytest.raises(TypeError):
            c.delete_s(person, controls=[object()])
        with pytest.raises(ValueError):
            ctl.Sort([""])

    for _ in range(20):  # warm up: the free lists and caches these answers go through
        controls(root_conn)
    gc.collect()
    counts = [sys.getrefcount(a) for a in (sent, paged, modlist, failed)]
    with Growth() as growth:
        for _ in range(CALLS // 2):
            controls(root_conn)
    # The C heap is measured over rounds of its own, with tracemalloc off: its tables live in
    # that heap and, on some interpreters (3.13), grow with every traceback it records.
    gc.collect()
    heap_before = heap_in_use()
    for _ in range(CALLS // 2):
        controls(root_conn)
    gc.collect()
    heap = heap_in_use() - heap_before
    # These rounds move the C heap and the traced objects by tens of kB from run to run, as
    # much over 200 rounds as over 1,000 (free lists, caches): the bounds are four times the
    # others', over enough rounds that one object leaked an operation would pass them.
    assert growth.traced < 4 * ALLOWED_TRACED_GROWTH, f"Python objects grew by {growth.traced}"
    if not SANITIZED:
        assert heap < 4 * ALLOWED_HEAP_GROWTH, f"C heap grew by {heap} bytes"
    assert [sys.getrefcount(a) for a in (sent, paged, modlist, failed)] == counts


# ---------------------------------------------------------------------------------------------
# sync_iter and persistent_search_iter, against a scripted server (slapd has no persistent
# search, nor a malformed answer or an e-syncRefreshRequired on demand)

def test_watching_searches_do_not_leak(fake_server):
    from ldap import controls as ctl
    from tests.support import ber, sync_server as pdus

    def script(n, msgid, controls):
        value = controls[0][2]
        if controls[0][0] == pdus.PSEARCH:
            return [ber.ldap_message(msgid, ber.search_entry("cn=e1," + pdus.BASE, {"cn": ["e1"]}),
                                     [pdus.ecn_control(8, "cn=old," + pdus.BASE)])]
        if b"stale" in value:
            return [pdus.done(msgid, code=pdus.REFRESH_REQUIRED, text="refresh", control=False)]
        if b"broken" in value:
            return [pdus.entry(msgid, 1, pdus.ADD, b"c1"), pdus.info(msgid, b"\xa4\x00")]
        if value.startswith(b"\x30\x03\x0a\x01\x03"):  # refreshAndPersist from nothing
            return [pdus.entry(msgid, 1, pdus.ADD, b"c1"), pdus.info(msgid, pdus.refresh_end(True))]
        return [pdus.entry(msgid, 1, pdus.ADD, b"c1"), pdus.entry(msgid, 2, pdus.PRESENT),
                pdus.info(msgid, pdus.new_cookie(b"c2")),
                pdus.info(msgid, pdus.id_set([3, 4], b"c3", deletes=True)),
                pdus.done(msgid, cookie=b"c4")]

    handler = pdus.SyncServer(script)
    server = fake_server(handler)
    conn = ldap.open(server.host, server.port, timeout=10)
    base, scope, attrs = pdus.BASE, ldap.SCOPE_SUBTREE, ["cn"]
    cookies = [b"c0", b"stale", b"broken"]

    def watch(c):
        assert len(list(c.sync_iter(base, scope, "(cn=*)", attrs, cookie=cookies[0]))) == 5
        assert len(list(c.sync_iter(base, scope, cookie=cookies[1]))) == 6  # reset, then a refresh
        with pytest.raises(ldap.DECODING_ERROR):
            list(c.sync_iter(base, scope, cookie=cookies[2]))
        with c.sync_iter(base, scope, persist=True, timeout=10, controls=[ctl.ManageDsaIT()]) as it:
            next(it)
        it = c.persistent_search_iter(base, scope, "(objectClass=*)", attrs, changes=["moddn"],
                                      timeout=10)
        assert next(it).previous_dn == "cn=old," + base
        del it                          # closed by its release
        with pytest.raises(TypeError):
            c.sync_iter(base, scope, cookie="text")
        # What the scripted server records is not the client's to keep.
        c.search_s(base, ldap.SCOPE_BASE, "(objectClass=*)")  # every request of the round is in
        with server._lock:
            server.requests.clear()
        handler.searches.clear()
        handler.cancels.clear()

    for _ in range(10):
        watch(conn)
    gc.collect()
    counts = [sys.getrefcount(a) for a in (*cookies, attrs)]
    with Growth() as growth:
        for _ in range(CALLS // 4):
            watch(conn)
    assert growth.traced < ALLOWED_TRACED_GROWTH, f"Python objects grew by {growth.traced}"
    # The C heap over rounds of its own, with tracemalloc off (its tables live in that heap).
    gc.collect()
    heap_before = heap_in_use()
    for _ in range(CALLS // 4):
        watch(conn)
    gc.collect()
    heap = heap_in_use() - heap_before
    if not SANITIZED:
        assert heap < ALLOWED_HEAP_GROWTH, f"C heap grew by {heap} bytes"
    assert [sys.getrefcount(a) for a in (*cookies, attrs)] == counts
    conn.unbind_s()
