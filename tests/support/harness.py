"""What the pytest modules share around their tests: the hang guard, starting a test server,
and Ctrl-C sent while a call waits.

For the tests only: it imports pytest (the servers in slapd.py serve the demo and the
benchmarks too, and do not)."""

import contextlib
import signal
import threading

import pytest

from .slapd import SlapdError

# A call, thread or event loop still busy after this long is taken to hang. Far longer than
# anything takes on a busy machine: only a hang gets this far, and it fails the test instead of
# the suite.
HANG_GUARD = 60.0


def started(server):
    """server.start(), or the test fails (not errors) with slapd's reason."""
    try:
        return server.start()
    except SlapdError as e:
        pytest.fail(f"the test LDAP server did not start: {e}", pytrace=False)


@contextlib.contextmanager
def interrupting(after=None, first=0.1, raises=True, give_up=None):
    """Ctrl-C for the body, which runs on the main thread: SIGINT is sent to it every 0.1 s,
    the first one `first` seconds after the body began (and after the event `after` is set, when
    given), until the body has ended; a signal sent just before the body's call began to wait is
    so not lost. The handler raises KeyboardInterrupt for the first signal when `raises`, and
    only notes the others. After HANG_GUARD the signals stop and `give_up()` (when given) is
    called, to end a call that ignored them.

    Yields the list of signals the handler saw. The previous handler is back once the signals
    have stopped; a KeyboardInterrupt that comes only as the body ends leaves the with-statement
    as any other exception would."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach only the main thread")
    main = threading.main_thread().ident
    finished = threading.Event()
    interrupts = []

    def on_sigint(signum, frame):
        interrupts.append(signum)
        if raises and len(interrupts) == 1:
            raise KeyboardInterrupt

    def interrupter():
        if after is not None:
            after.wait(HANG_GUARD)
        if finished.wait(first):
            return
        for _ in range(int(HANG_GUARD / 0.1)):
            signal.pthread_kill(main, signal.SIGINT)
            if finished.wait(0.1):
                return
        if give_up is not None:
            give_up()

    previous = signal.signal(signal.SIGINT, on_sigint)
    thread = threading.Thread(target=interrupter, name="interrupter", daemon=True)
    try:
        thread.start()
        yield interrupts
    finally:
        try:
            finished.set()
            thread.join(HANG_GUARD + 15)
        finally:
            signal.signal(signal.SIGINT, previous)
