"""The client cache against a real server: answers kept and dropped as the settings say, and
kept correct under the session's own writes."""

import os
import time

import pytest

import ldap
from tests.support import ber

PERSON = "uid=bjensen,ou=People,dc=example,dc=com"
PEOPLE = "ou=People,dc=example,dc=com"
# Under AddressSanitizer the resident size is the sanitizer's: its quarantine holds freed memory.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def server(slapd_factory):
    return slapd_factory()


@pytest.fixture
def conn(server):
    c = ldap.open(server.host, server.port)
    c.simple_bind_s(server.root_dn, server.root_pw)
    c.enable_cache()
    yield c
    c.unbind_s()


def read(c, dn=PERSON, attrs=("mail",)):
    return c.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", list(attrs))


def test_cached_answers_outlive_the_server_until_flushed(server, conn):
    first = read(conn)
    assert conn.compare_s(PERSON, "sn", "Jensen") == 1
    assert conn.compare_s(PERSON, "sn", "Smith") == 0
    server.kill()
    assert read(conn) == first
    assert conn.compare_s(PERSON, "sn", "Jensen") == 1  # compare answers are cached too
    assert conn.compare_s(PERSON, "sn", "Smith") == 0
    msgid = conn.search(PERSON, ldap.SCOPE_BASE, "(objectClass=*)", ["mail"])
    assert conn.result(msgid) == ("RES_SEARCH_RESULT", first)  # under a new message id

    conn.disable_cache()  # stops using the cache, keeps its contents
    with pytest.raises(ldap.SERVER_DOWN):
        read(conn)
    conn.enable_cache()
    assert read(conn) == first

    conn.flush_cache()
    with pytest.raises(ldap.SERVER_DOWN):
        read(conn)


def test_destroy_drops_the_contents(server, conn):
    read(conn)
    conn.destroy_cache()
    conn.enable_cache()
    server.kill()
    with pytest.raises(ldap.SERVER_DOWN):
        read(conn)


def test_entries_expire_after_the_timeout(server, conn):
    conn.enable_cache(1)
    read(conn)
    server.kill()
    assert read(conn)
    time.sleep(1.2)
    with pytest.raises(ldap.SERVER_DOWN):
        read(conn)


def test_the_oldest_go_first_past_maxmem(server, conn):
    read(conn, PERSON)
    conn.enable_cache(0, 2500)  # room for a couple of small answers
    for uid in ("bjensen2", "scarter", "tmorris", "kvaughan"):
        read(conn, f"uid={uid},{PEOPLE}")
    server.kill()
    assert read(conn, f"uid=kvaughan,{PEOPLE}")  # the newest stays
    with pytest.raises(ldap.SERVER_DOWN):
        read(conn, PERSON)  # the oldest went


@pytest.mark.parametrize("option, cached", [
    # (what each setting caches: a failure, a size-limit answer)
    (0, {"failure": False, "sizelimit": True}),
    (ldap.CACHE_OPT_CACHENOERRS, {"failure": False, "sizelimit": False}),
    (ldap.CACHE_OPT_CACHEALLERRS, {"failure": True, "sizelimit": True}),
])
def test_cache_options(server, conn, option, cached):
    conn.set_cache_options(option)
    missing = f"uid=nobody,{PEOPLE}"
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        read(conn, missing)
    conn.sizelimit = 2
    with pytest.raises(ldap.SIZELIMIT_EXCEEDED):
        conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=*)")
    server.kill()
    conn.sizelimit = 0  # the limit is part of the request, so of its key
    with pytest.raises(ldap.NO_SUCH_OBJECT if cached["failure"] else ldap.SERVER_DOWN):
        read(conn, missing)
    conn.sizelimit = 2
    with pytest.raises(ldap.SIZELIMIT_EXCEEDED if cached["sizelimit"] else ldap.SERVER_DOWN):
        conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=*)")


def test_the_sessions_own_writes_invalidate(server, conn):
    assert read(conn) == [(PERSON, {"mail": [b"bjensen@example.com"]})]
    conn.modify_s(PERSON, [(ldap.MOD_REPLACE, "mail", "babs@example.com")])
    assert read(conn) == [(PERSON, {"mail": [b"babs@example.com"]})]

    dn = f"ou=Cached,{server.suffix}"
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        read(conn, dn, ["ou"])
    conn.set_cache_options(ldap.CACHE_OPT_CACHEALLERRS)
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        read(conn, dn, ["ou"])
    conn.add_s(dn, [("objectClass", "organizationalUnit"), ("ou", "Cached")])
    assert read(conn, dn, ["ou"]) == [(dn, {"ou": [b"Cached"]})]
    conn.delete_s(dn)
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        read(conn, dn, ["ou"])


def test_uncache_entry_and_request(server, conn):
    read(conn)
    msgid = conn.search(f"uid=scarter,{PEOPLE}", ldap.SCOPE_BASE, "(objectClass=*)", ["mail"])
    conn.result(msgid)
    people = conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=tmorris)", ["uid"])
    server.kill()
    conn.uncache_request(msgid)
    with pytest.raises(ldap.SERVER_DOWN):
        read(conn, f"uid=scarter,{PEOPLE}")
    assert read(conn)
    # uncache_entry drops what is aimed at the DN and what holds an entry of that DN.
    conn.uncache_entry(f"uid=tmorris,{PEOPLE}")
    with pytest.raises(ldap.SERVER_DOWN):
        conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=tmorris)", ["uid"])
    conn.uncache_entry(PERSON.upper().replace(",", ", "))  # the same name, written otherwise
    with pytest.raises(ldap.SERVER_DOWN):
        read(conn)
    assert people


def test_a_new_bind_does_not_see_answers_cached_for_another_identity(fake_server):
    answer = lambda m: (ber.ldap_message(m, ber.search_entry("cn=a,o=x", {"cn": ["a"]}))
                        + ber.ldap_message(m, ber.ldap_result(ber.SEARCH_DONE, 0)))
    bind = lambda m: ber.ldap_message(m, ber.ldap_result(ber.BIND_RESPONSE, 0))
    server = fake_server([answer, bind, answer])
    c = ldap.open(server.host, server.port)
    c.enable_cache()
    c.search_s("o=x", ldap.SCOPE_BASE, "(objectClass=*)")
    c.simple_bind_s("cn=other", "pw")
    c.search_s("o=x", ldap.SCOPE_BASE, "(objectClass=*)")
    assert server.ops().count(ber.SEARCH_REQUEST) == 2


def test_an_answer_outstanding_across_a_write_is_not_kept(conn):
    # The search is answered with the old value after the modify has been sent: that answer
    # must not be what later searches get.
    search = conn.search(PERSON, ldap.SCOPE_BASE, "(objectClass=*)", ["mail"])
    modify = conn.modify(PERSON, [(ldap.MOD_REPLACE, "mail", "babs@example.com")])
    assert conn.result(search)[0] == "RES_SEARCH_RESULT"
    assert conn.result(modify)[0] == "RES_MODIFY"
    assert read(conn) == [(PERSON, {"mail": [b"babs@example.com"]})]


def test_an_answer_that_arrives_before_an_outstanding_write_ends_is_not_kept(fake_server):
    # The server answers a search sent behind a modify before it answers the modify; the search
    # may have been served before the change or after, so its answer is not kept past the modify.
    modifies = []

    def handler(conn, msgid, op, raw):
        if op == ber.MODIFY_REQUEST:
            modifies.append(msgid)
            return
        done = ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0))
        entry = ber.ldap_message(msgid, ber.search_entry(PERSON, {"mail": ["old"]}))
        modified = (ber.ldap_message(modifies.pop(), ber.ldap_result(ber.MODIFY_RESPONSE, 0))
                    if modifies else b"")
        conn.send(entry + done + modified)

    server = fake_server(handler)
    c = ldap.open(server.host, server.port)
    c.enable_cache()
    modify = c.modify(PERSON, [(ldap.MOD_REPLACE, "mail", "new")])
    search = c.search(PERSON, ldap.SCOPE_BASE, "(objectClass=*)")
    assert c.result(search)[0] == "RES_SEARCH_RESULT"
    assert c.result(modify)[0] == "RES_MODIFY"
    c.search_s(PERSON, ldap.SCOPE_BASE, "(objectClass=*)")
    assert server.ops().count(ber.SEARCH_REQUEST) == 2
    c.unbind_s()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_maxmem_bounds_what_the_cache_holds(server, conn):
    # Each small cached answer arrives just behind a large answer that is not cached, in the
    # same receive buffer: what the cache keeps must not hold on to that buffer.
    big = f"ou=Big,{server.suffix}"
    conn.add_s(big, [("objectClass", "organizationalUnit"), ("ou", "Big"),
                     ("description", "x" * 200_000)])
    conn.enable_cache(0, 1 << 20)

    def small(i):
        return conn.search_s(PERSON, ldap.SCOPE_BASE, f"(|(objectClass=*)(cn=x{i}))", ["mail"])

    def round_trip(i):
        conn.disable_cache()
        conn.search_s(big, ldap.SCOPE_BASE, "(objectClass=*)")
        conn.enable_cache(0, 1 << 20)
        small(i)

    round_trip(-1)  # the session's own buffers, once
    before = resident_bytes()
    for i in range(200):
        round_trip(i)
    grown = resident_bytes() - before
    assert SANITIZED or grown < 16 << 20, f"the process grew by {grown >> 20} MiB"
    server.kill()
    assert small(199)  # the small answers were cached all along
