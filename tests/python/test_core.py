"""The connection core against servers that misbehave: polls that read what has arrived, sends
and connects bounded by their deadlines while the interpreter stays free, waits woken by
abandon, connections the server closed, messages after the end of their request or under the
wrong type, and NUL bytes in names.

Every call that could hang runs under a guard that fails the test instead; a deadline test shows
the interpreter was free by a second Python thread that kept running during the call."""

import contextlib
import errno
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

import ldap
from tests.support import ber
from tests.support.fake_server import CLOSE, SILENT, Pause
from tests.support.harness import HANG_GUARD, interrupting

UNKNOWN = 0x7A          # an application tag LDAP does not define
INTERMEDIATE = 0x79     # IntermediateResponse: more is to come under that id
REFERRAL = 10           # the result code


# ---------------------------------------------------------------------------
# Helpers


class Outcome:
    def __init__(self):
        self.value = None
        self.error = None
        self.started = self.ended = None

    def get(self):
        if self.error is not None:
            raise self.error
        return self.value


def in_thread(call):
    """Starts call() on a thread of its own: (thread, outcome). The outcome keeps when the call
    started and ended as seen from that thread, so that a call that held the interpreter lock
    until something else freed it still counts as hung."""
    outcome = Outcome()

    def run():
        outcome.started = time.monotonic()
        try:
            outcome.value = call()
        except BaseException as e:  # handed to the test
            outcome.error = e
        outcome.ended = time.monotonic()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def joined(thread, outcome, what, bound=HANG_GUARD):
    """The outcome of in_thread's call; fails the test if it has not returned within `bound`."""
    thread.join(bound)
    if thread.is_alive() or outcome.ended - outcome.started >= bound:
        pytest.fail(f"{what} had not returned after {bound} s")
    return outcome


def guarded(call, what="the call", bound=HANG_GUARD):
    """Runs call() under the hang guard: its outcome."""
    return joined(*in_thread(call), what, bound)


class Ticker:
    """A Python thread noting the moments it gets to run. A call that keeps the interpreter lock
    leaves no note between its start and its return (only after it, once the lock is let go)."""

    def __init__(self):
        self.times = []
        self.held_in_vain = 0
        self._ran = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.001):
            self.times.append(time.monotonic())
            self._ran.set()

    def hold(self, msgid):
        """A fake server's reply step: the reply goes on once this thread has run after the
        request arrived, which a call holding the interpreter lock while it waits would prevent.
        An ordering, not a clock: a server that waited in vain counts it, and answers after a
        bound all the same."""
        self._ran.clear()
        if not self._ran.wait(HANG_GUARD / 3):
            self.held_in_vain += 1
        return []

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def check_ran_during(self, outcome):
        # The first half of the call: notes taken just after a lock-holding call returned fall
        # in its second half.
        middle = outcome.started + (outcome.ended - outcome.started) / 2
        assert any(outcome.started < t <= middle for t in self.times), \
            "no other Python thread ran during the call"


def bind_ok(msgid):
    return ber.ldap_message(msgid, ber.ldap_result(ber.BIND_RESPONSE, 0))


def entry(msgid, dn, attrs=None):
    return ber.ldap_message(msgid, ber.search_entry(dn, attrs or {"cn": [b"v"]}))


def done(msgid, code=0):
    return ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, code))


def answer(*dns):
    """A reply: an entry for each DN, each with cn: v, then success."""
    return lambda m: [entry(m, dn) for dn in dns] + [done(m)]


def found(*dns):
    return [(dn, {"cn": [b"v"]}) for dn in dns]


def result_as(tag):
    return lambda m: ber.ldap_message(m, ber.ldap_result(tag, 0))


def search_s(conn):
    return conn.search_s("dc=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")


def wait_for(condition, what):
    for _ in range(600):
        if condition():
            return
        time.sleep(0.05)
    pytest.fail(f"{what} did not happen")


_SINK = r"""
import socket, sys, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the accepted sockets inherit it
listener.bind(("127.0.0.1", 0))
listener.listen(8)
listener.settimeout(0.1)
print(listener.getsockname()[1], flush=True)
held = []
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    try:
        held.append(listener.accept()[0])
    except socket.timeout:
        pass
"""


class Sink:
    """A server that accepts and never reads. It runs in a process of its own, so a client that
    blocks while keeping the interpreter lock cannot stop it; once the hang guard has passed it
    exits, and the client's send fails instead of blocking for ever."""

    def __init__(self):
        self._proc = subprocess.Popen([sys.executable, "-c", _SINK, str(HANG_GUARD + 5)],
                                      stdout=subprocess.PIPE, text=True)
        self.port = int(self._proc.stdout.readline())

    def stop(self):
        """Ends the server: what it held unread is dropped, and the client's sends fail."""
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()
        self._proc.stdout.close()


@pytest.fixture
def sink():
    server = Sink()
    yield server
    server.stop()


@pytest.fixture
def unaccepting():
    """(port, listener) of a loopback listener that never accepts, its backlog full: the system
    drops further connection attempts unanswered, so a connect to it waits."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    address = listener.getsockname()
    pending = []
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(listener.close)
        for _ in range(3):          # the last one is the probe: it must get no answer
            s = socket.socket()
            cleanup.callback(s.close)
            s.setblocking(False)
            s.connect_ex(address)
            pending.append(select.select([], [s], [], 0.3)[1])
        if pending[-1]:
            pytest.skip("this system answers connects to a listener with a full backlog")
        yield address[1], listener


# ---------------------------------------------------------------------------
# Polling


@pytest.mark.parametrize("any_id, all_", [(False, 1), (False, 0), (True, 1)])
def test_a_poll_returns_an_answer_that_has_arrived(fake_server, any_id, all_):
    server = fake_server([answer("cn=a,dc=x")])
    conn = ldap.open(server.host, server.port)
    msgid = conn.search("dc=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    wanted = ldap.RES_ANY if any_id else msgid
    seen = []
    for _ in range(400):
        kind, data = conn.result(wanted, all_, 0)
        if kind is not None:
            seen.append((kind, data))
            if kind == ldap.RES_SEARCH_RESULT:
                break
        time.sleep(0.025)
    assert seen, "no poll returned the answer, which the server sent at once"
    if all_:
        assert seen == [(ldap.RES_SEARCH_RESULT, found("cn=a,dc=x"))]
    else:
        assert seen == [(ldap.RES_SEARCH_ENTRY, found("cn=a,dc=x")), (ldap.RES_SEARCH_RESULT, [])]


# ---------------------------------------------------------------------------
# Sends and connects: bounded by their deadlines, the interpreter free meanwhile


# An asynchronous call keeps the interpreter lock, as it always has: it now queues what does not
# fit and returns, so it only has to come back. A blocking call waits with the lock released.
@pytest.mark.parametrize("call, expected, frees_interpreter", [
    (lambda c, f: c.search("dc=x", ldap.SCOPE_SUBTREE, f), int, False),
    (lambda c, f: c.search_st("dc=x", ldap.SCOPE_SUBTREE, f, None, 0, 1.0), ldap.TIMEOUT, True),
], ids=["search", "search_st"])
def test_a_request_larger_than_the_socket_buffers(sink, call, expected, frees_interpreter):
    big_filter = "(cn=" + "x" * 16_000_000 + ")"      # far more than the socket buffers hold
    conn = ldap.open("127.0.0.1", sink.port)
    try:
        with Ticker() as ticker:
            outcome = guarded(lambda: call(conn, big_filter),
                              "a send to a server that reads nothing")
        if expected is int:
            assert isinstance(outcome.get(), int)
        else:
            with pytest.raises(expected):
                outcome.get()
        if frees_interpreter:
            ticker.check_ran_during(outcome)
    finally:
        sink.stop()                 # first, so that the unbind cannot wait behind the request
        conn.unbind()


def test_open_with_a_timeout_to_a_server_that_never_accepts(unaccepting):
    port, _ = unaccepting
    with pytest.raises(TypeError):
        ldap.open("127.0.0.1", port, 1.0)           # the timeout is a keyword only
    with Ticker() as ticker:
        opened = guarded(lambda: ldap.open("127.0.0.1", port, timeout=1.0), "open")
        with pytest.raises(ldap.error) as raised:
            opened.get()
        ticker.check_ran_during(opened)
    assert raised.value.args == (errno.ETIMEDOUT, os.strerror(errno.ETIMEDOUT))


def test_a_referral_to_a_server_that_never_accepts_keeps_the_deadline(fake_server, unaccepting):
    port, _ = unaccepting
    referral = f"ldap://127.0.0.1:{port}/dc=x??sub"
    server = fake_server([lambda m: ber.ldap_message(m, ber.ldap_result(
        ber.SEARCH_DONE, REFERRAL, referrals=[referral]))])
    conn = ldap.open(server.host, server.port)
    outcome = guarded(lambda: conn.search_st("dc=x", ldap.SCOPE_SUBTREE, "(objectClass=*)",
                                             None, 0, 2.0), "search_st chasing the referral")
    with pytest.raises(ldap.TIMEOUT):
        outcome.get()


def test_ctrl_c_interrupts_a_connect(unaccepting):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach only the main thread")
    port, listener = unaccepting
    raised = None
    started = time.monotonic()
    try:
        # Closing the listener ends a connect that ignored the signals at its next attempt.
        with interrupting(first=0.5, give_up=listener.close):
            ldap.open("127.0.0.1", port)
    except BaseException as e:  # KeyboardInterrupt above all
        raised = e
    finally:
        elapsed = time.monotonic() - started
    assert elapsed < HANG_GUARD, "the connect went on despite Ctrl-C"
    assert isinstance(raised, KeyboardInterrupt), f"open ended with {raised!r}"
    # The call itself raised it; not a failure of the call that the interrupt then replaced.
    assert raised.__context__ is None, f"open raised {raised.__context__!r} first"


# ---------------------------------------------------------------------------
# Wake-ups


@pytest.mark.parametrize("waiter", ["result", "compare_s"])
def test_abandon_wakes_the_thread_waiting_for_that_answer(fake_server, waiter):
    dn = "cn=a,dc=x"
    if waiter == "result":
        server = fake_server([SILENT, answer(dn)])
        conn = ldap.open(server.host, server.port)
        msgid = conn.compare(dn, "cn", "v")
        wait = lambda: conn.result(msgid)                       # noqa: E731
    else:
        server = fake_server([answer(), SILENT, answer(dn)])
        conn = ldap.open(server.host, server.port)
        assert search_s(conn) == []
        msgid = server.requests[-1][0] + 1                      # ids run in sequence
        wait = lambda: conn.compare_s(dn, "cn", "v")            # noqa: E731

    waiting = in_thread(wait)
    wait_for(lambda: ber.COMPARE_REQUEST in server.ops(), "the compare request's arrival")
    time.sleep(0.3)                                             # let the waiter settle in its wait
    guarded(lambda: conn.abandon(msgid), "abandon").get()
    with pytest.raises(ldap.error):
        joined(*waiting, f"{waiter}, after abandon").get()
    assert guarded(lambda: search_s(conn), "the next search_s").get() == found(dn)


# ---------------------------------------------------------------------------
# A connection the server has closed


def test_result_on_a_connection_the_server_closed(fake_server):
    server = fake_server([[bind_ok, CLOSE]])
    conn = ldap.open(server.host, server.port)
    conn.simple_bind_s("cn=a", "pw")
    outcome = guarded(lambda: conn.result(ldap.RES_ANY, 1, 8.0), "result")
    with pytest.raises(ldap.SERVER_DOWN):
        outcome.get()


def test_result_with_nothing_outstanding_and_no_timeout(fake_server):
    server = fake_server([])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.PARAM_ERROR):
        guarded(conn.result, "result with nothing outstanding").get()


# ---------------------------------------------------------------------------
# Messages that arrive after their request has ended, or under the wrong type


@pytest.mark.parametrize("arrival", ["in-one-read", "later"])
def test_messages_after_the_final_result_are_dropped(fake_server, arrival):
    def reply(m):
        final = entry(m, "cn=a,dc=x") + entry(m, "cn=b,dc=x") + done(m)
        strays = entry(m, "cn=stray,dc=x") + done(m)
        return final + strays if arrival == "in-one-read" else [final, Pause(0.2), strays]

    server = fake_server([reply, answer("cn=c,dc=x"), SILENT])
    conn = ldap.open(server.host, server.port)
    assert search_s(conn) == found("cn=a,dc=x", "cn=b,dc=x")
    assert search_s(conn) == found("cn=c,dc=x")
    conn.search("dc=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")   # unanswered: keeps result waiting
    for all_ in (0, 1):
        assert guarded(lambda: conn.result(ldap.RES_ANY, all_, 1.0)).get() == (None, None)


@pytest.mark.parametrize("call, reply", [
    (search_s, result_as(ber.MODIFY_RESPONSE)),
    (search_s, result_as(UNKNOWN)),
    (lambda c: c.compare_s("cn=a,dc=x", "cn", "v"), result_as(UNKNOWN)),
    (lambda c: c.delete_s("cn=a,dc=x"), result_as(UNKNOWN)),
], ids=["search-modify", "search-unknown", "compare-unknown", "delete-unknown"])
def test_a_blocking_call_answered_under_the_wrong_type(fake_server, call, reply):
    server = fake_server([reply])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.DECODING_ERROR):
        guarded(lambda: call(conn)).get()


@pytest.mark.parametrize("tag, kind", [(ber.MODIFY_RESPONSE, ldap.RES_MODIFY), (UNKNOWN, UNKNOWN)])
def test_result_hands_back_a_final_message_under_its_own_type(fake_server, tag, kind):
    server = fake_server([result_as(tag), answer("cn=a,dc=x")])
    conn = ldap.open(server.host, server.port)
    msgid = conn.search("dc=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert conn.result(msgid, 1, 10) == (kind, [])
    assert guarded(lambda: search_s(conn)).get() == found("cn=a,dc=x")   # that request ended


@pytest.mark.parametrize("call, final, expected", [
    (search_s, lambda m: [entry(m, "cn=a,dc=x"), done(m)], found("cn=a,dc=x")),
    (lambda c: c.compare_s("cn=a,dc=x", "cn", "v"),
     lambda m: [ber.ldap_message(m, ber.ldap_result(ber.COMPARE_RESPONSE, 6))], 1),
], ids=["search", "compare"])
def test_an_intermediate_response_does_not_end_a_blocking_call(fake_server, call, final,
                                                                 expected):
    intermediate = lambda m: ber.ldap_message(m, ber.seq(tag=INTERMEDIATE))   # noqa: E731
    server = fake_server([lambda m: [intermediate(m)] + final(m)])
    conn = ldap.open(server.host, server.port)
    assert guarded(lambda: call(conn)).get() == expected


# ---------------------------------------------------------------------------
# NUL bytes in names


@pytest.mark.parametrize("dn, attrs", [
    ("cn=a\x00b,dc=x", {"cn": [b"a"]}),
    ("cn=a,dc=x", {"cn\x00evil": [b"a"]}),
], ids=["dn", "attribute-type"])
def test_a_nul_in_a_name_is_a_decoding_error(fake_server, dn, attrs):
    server = fake_server([lambda m: [entry(m, dn, attrs), done(m)], answer("cn=b,dc=x")])
    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.DECODING_ERROR):
        search_s(conn)
    assert search_s(conn) == found("cn=b,dc=x")
