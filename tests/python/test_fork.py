"""A connection inherited across os.fork(): the child may not use it, and letting go of it in the
child sends nothing, so the parent's connection goes on undisturbed, over TLS and from ldap.aio
too.

Each child runs one function and reports its outcome through a pipe, then leaves with
os._exit, so that nothing of pytest runs in it. Every wait for a child is bounded."""

import asyncio
import gc
import json
import os
import select
import signal
import time

import pytest

import ldap
import ldap.aio as aio

SUFFIX = "dc=example,dc=com"
BJENSEN = "uid=bjensen,ou=People," + SUFFIX
CHILD_BOUND = 30.0
PARENT_PROCESS = "the connection belongs to the parent process"


def in_child(work):
    """Runs work() in a forked child and returns what it returned (JSON), or raises what the
    child reported. The child never returns into the caller's frames."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(reader)
            try:
                report = {"value": work()}
            except BaseException as e:  # reported to the parent
                report = {"error": f"{type(e).__name__}: {e}"}
            os.write(writer, json.dumps(report).encode())
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(writer)
    deadline = time.monotonic() + CHILD_BOUND
    data = b""
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([reader], [], [], left)[0]:
                os.kill(pid, signal.SIGKILL)
                pytest.fail("the child did not finish")
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(reader)
        while True:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
    report = json.loads(data.decode())
    if "error" in report:
        raise AssertionError("in the child: " + report["error"])
    return report["value"]


def refusal(call):
    """What a call on an inherited connection raised: its class name and info."""
    try:
        call()
    except ldap.SERVER_DOWN as e:
        return ["SERVER_DOWN", e.args[0].get("info")]
    except Exception as e:
        return [type(e).__name__, str(e)]
    return ["no exception", None]


def entry(conn, dn):
    return conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["uid", "cn"])


CALLS = {
    "search_s": lambda c: c.search_s(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)"),
    "search": lambda c: c.search(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)"),
    "compare_s": lambda c: c.compare_s(BJENSEN, "cn", "Babs Jensen"),
    "simple_bind_s": lambda c: c.simple_bind_s("", ""),
    "simple_bind": lambda c: c.simple_bind("", ""),
    "whoami_s": lambda c: c.whoami_s(),
    "start_tls_s": lambda c: c.start_tls_s(),
    "result": lambda c: c.result(ldap.RES_ANY, 1, 1),
    "abandon": lambda c: c.abandon(1),
}


def test_calls_in_the_child_raise_server_down_and_the_parent_goes_on(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    expected = entry(conn, BJENSEN)
    pending = conn.search(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)", ["uid", "cn"])

    got = in_child(lambda: {name: refusal(lambda: call(conn)) for name, call in CALLS.items()})
    assert got == {name: ["SERVER_DOWN", PARENT_PROCESS] for name in CALLS}

    # What the parent had outstanding, and what it asks next, get their own answers.
    assert conn.result(pending, 1, 10) == ("RES_SEARCH_RESULT", expected)
    assert entry(conn, BJENSEN) == expected
    conn.unbind()


def _release_unbind(conn):
    conn.unbind()


def _release_unbind_s(conn):
    conn.unbind_s()
    conn.unbind_s()   # a second time is an invalid connection, as anywhere


def _release_with(conn):
    # The end of a with block the parent entered, reached in the child (an exception, an exit).
    assert conn.__exit__(None, None, None) is False


def _release_collected(conn):
    del conn
    holder.clear()
    gc.collect()


# The connection under test, held here alone: forked, the child has every reference the parent
# had, so only dropping this one lets it be collected there.
holder = []


@pytest.mark.parametrize("release", [_release_unbind, _release_unbind_s, _release_with,
                                     _release_collected],
                         ids=["unbind", "unbind_s", "with_exit", "collected"])
def test_releasing_in_the_child_sends_nothing(slapd, release):
    holder.append(ldap.open(slapd.host, slapd.port))
    expected = entry(holder[0], BJENSEN)

    def child():
        try:
            release(holder[0])
        except ldap.error as e:
            if release is not _release_unbind_s:
                raise
            return str(e)
        return None

    outcome = in_child(child)
    if release is _release_unbind_s:
        assert "invalid" in outcome
    # The child said nothing on the socket: the parent's session is whole.
    for _ in range(3):
        assert entry(holder[0], BJENSEN) == expected
    holder.pop().unbind()


def test_both_processes_searching_get_their_own_answers(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    others = "ou=People," + SUFFIX
    mine = entry(conn, BJENSEN)

    def child():
        outcomes = [refusal(lambda: entry(conn, others)) for _ in range(20)]
        conn.unbind()
        return outcomes

    ids = [conn.search(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)", ["uid", "cn"])
           for _ in range(20)]
    assert in_child(child) == [["SERVER_DOWN", PARENT_PROCESS]] * 20
    for msgid in ids:
        assert conn.result(msgid, 1, 10) == ("RES_SEARCH_RESULT", mine)
    conn.unbind()


def test_tls_connection_released_in_the_child_stays_the_parents(tls_slapd):
    holder.append(ldap.open(tls_slapd.ldaps_uri, cafile=tls_slapd.ca_file))
    expected = entry(holder[0], BJENSEN)
    in_child(lambda: _release_collected(holder[0]))
    # A close_notify from the child would have ended the parent's TLS session.
    for _ in range(3):
        assert entry(holder[0], BJENSEN) == expected
    holder.pop().unbind()


def test_aio_connection_in_the_child(slapd):
    async def main():
        conn = await aio.open(slapd.host, slapd.port)
        expected = await conn.search(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)")

        def child():
            # The coroutines refuse at once; the unbind never suspends, so this runs to the end
            # without the parent's loop (whose selector the child shares) ever running here.
            search = conn.search(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)")
            outcome = refusal(lambda: search.send(None))
            unbinding = conn.unbind()
            try:
                unbinding.send(None)
            except StopIteration:
                pass
            gc.collect()
            return outcome

        assert in_child(child) == ["SERVER_DOWN", PARENT_PROCESS]
        # The loop still watches the socket, and the session still answers.
        for _ in range(3):
            got = await asyncio.wait_for(
                conn.search(BJENSEN, ldap.SCOPE_BASE, "(objectClass=*)"), 20)
            assert got == expected
        await conn.unbind()

    asyncio.run(main())
