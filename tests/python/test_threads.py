"""Many threads at once: on connections of their own, and sharing one connection. Every answer
is checked, failures included (each thread must see its own failure's exception), and a guard
fails the test instead of letting a hang stop the suite."""

import threading
import time

import pytest

import ldap
from tests.support.harness import HANG_GUARD

ROUNDS_SECONDS = 2.0  # how long each thread keeps going; no timing is asserted


def work(conn, suffix, errors, stop_at):
    person = f"uid=bjensen,ou=People,{suffix}"
    missing = f"uid=nobody,ou=People,{suffix}"
    try:
        while time.monotonic() < stop_at:
            found = conn.search_s(person, ldap.SCOPE_BASE, "(objectClass=*)", ["uid"])
            assert found == [(person, {"uid": [b"bjensen"]})]

            assert conn.compare_s(person, "sn", "Jensen") == 1
            assert conn.compare_s(person, "sn", "Smith") == 0

            msgid = conn.search(f"ou=People,{suffix}", ldap.SCOPE_ONELEVEL, "(sn=Jensen)", ["cn"])
            kind, entries = conn.result(msgid, 1, 30)
            assert kind == ldap.RES_SEARCH_RESULT
            assert sorted(dn for dn, _ in entries) == [
                f"uid=bjensen,ou=People,{suffix}", f"uid=bjensen2,ou=People,{suffix}"]

            with pytest.raises(ldap.NO_SUCH_OBJECT) as raised:
                conn.search_s(missing, ldap.SCOPE_BASE, "(objectClass=*)")
            assert raised.value.args[0]["matched"] == f"ou=People,{suffix}"

            with pytest.raises(ldap.FILTER_ERROR):
                conn.search(suffix, ldap.SCOPE_BASE, "(broken")
    except BaseException as e:  # reported by the main thread
        errors.append(e)


def run_threads(targets):
    errors = []
    stop_at = time.monotonic() + ROUNDS_SECONDS
    threads = [threading.Thread(target=work, args=(conn, suffix, errors, stop_at), daemon=True)
               for conn, suffix in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG_GUARD)
    hung = [t for t in threads if t.is_alive()]
    assert not hung, f"{len(hung)} threads still running after {HANG_GUARD} s"
    if errors:
        raise errors[0]


def test_sixteen_threads_each_on_its_own_connection(slapd):
    conns = [ldap.open(slapd.host, slapd.port) for _ in range(16)]
    run_threads([(c, slapd.suffix) for c in conns])
    for c in conns:
        c.unbind_s()


def test_eight_threads_sharing_one_connection(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    conn.simple_bind_s(slapd.root_dn, slapd.root_pw)
    run_threads([(conn, slapd.suffix)] * 8)
    conn.unbind_s()
