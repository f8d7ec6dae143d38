"""Keep an in-memory copy of a directory subtree in step with the server; print each
change.

    LDAP_PASSWORD=... python examples/sync_mirror.py ldap://host base state.json \\
        --bind-dn cn=reader,dc=example,dc=com

The program reads the subtree once (a refresh), then stays connected and is told of
every change as it happens (content synchronization, RFC 4533; OpenLDAP's syncprov
overlay serves it). It prints one line per change:

    add cn=x,ou=people,dc=example,dc=com
    modify cn=y,ou=people,dc=example,dc=com
    rename cn=z,ou=people,... -> cn=zz,ou=people,...
    delete cn=w,ou=people,dc=example,dc=com

and "synced N entries" each time it has caught up with the server.

The state file holds the server's cookie together with the copy it describes, so that
a restart of the program resumes where it stopped: the server sends only what changed
since, not the whole subtree again. The file is replaced atomically (a temporary file
renamed over it) each time the cookie moves, after the event that moved it has been
applied, so a crash at any moment leaves a cookie that loses nothing. (Each write holds
the whole copy: a program with a large one keeps it, and the cookie, in a database it
updates in one transaction.) When the server goes away the program tries again with a
growing pause and resumes from its cookie.

The bind DN comes from --bind-dn or LDAP_BIND_DN, the password from LDAP_PASSWORD or
the first line of --password-file (never from the command line, where other users can
read it); with neither the program binds anonymously. Ctrl-C or SIGTERM stops it.
"""

import argparse
import base64
import contextlib
import json
import os
import signal
import sys
import tempfile
import time
import uuid
from typing import Callable, Dict, Iterator, List, NoReturn, Optional, Set, Tuple

import ldap

Attrs = Dict[str, List[bytes]]

FIRST_PAUSE = 0.5       # seconds before the first try to reconnect
LONGEST_PAUSE = 30.0


class Mirror:
    """The copy: {UUID: (dn, attrs)}, and the cookie it is in step with."""

    def __init__(self) -> None:
        self.entries: Dict[uuid.UUID, Tuple[str, Attrs]] = {}
        self.cookie: Optional[bytes] = None
        self.mentioned: Set[uuid.UUID] = set()     # named since the refresh began

    def apply(self, event: ldap.SyncEvent, present_phase: bool) -> None:
        kind, uid, dn = event.kind, event.uuid, event.dn
        if kind in ("add", "modify") and uid is not None and dn is not None:
            old = self.entries.get(uid)
            self.entries[uid] = (dn, event.attrs)
            self.mentioned.add(uid)
            # In a refresh slapd sends a changed entry as "add": the copy tells which.
            if old is None:
                print(f"add {dn}", flush=True)
            elif old[0] != dn:
                print(f"rename {old[0]} -> {dn}", flush=True)
            elif old[1] != event.attrs:
                print(f"modify {dn}", flush=True)
        elif kind == "present" and uid is not None:
            self.mentioned.add(uid)
        elif kind == "delete" and uid is not None:
            old = self.entries.pop(uid, None)
            if old is not None:
                print(f"delete {old[0]}", flush=True)
        elif kind == "refreshed":
            if present_phase:
                # Whatever the refresh did not name is gone from the server.
                for gone in set(self.entries) - self.mentioned:
                    print(f"delete {self.entries.pop(gone)[0]}", flush=True)
            self.mentioned.clear()
            print(f"synced {len(self.entries)} entries", flush=True)
        elif kind == "reset":
            # The server cannot bring this copy up to date: it is read again from nothing.
            print("reset: the copy is dropped and read again", flush=True)
            self.entries.clear()
            self.mentioned.clear()

    # -- the state file ---------------------------------------------------------

    def save(self, path: str) -> None:
        cookie = None if self.cookie is None else base64.b64encode(self.cookie).decode()
        entries = {str(uid): [dn, {name: [base64.b64encode(v).decode() for v in values]
                                   for name, values in attrs.items()}]
                   for uid, (dn, attrs) in self.entries.items()}
        state = {"cookie": cookie, "entries": entries}
        folder = os.path.dirname(os.path.abspath(path))
        fd, temporary = tempfile.mkstemp(prefix=".sync-mirror-", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(state, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise

    @classmethod
    def load(cls, path: str) -> "Mirror":
        mirror = cls()
        try:
            with open(path, encoding="utf-8") as f:
                state = json.load(f)
        except FileNotFoundError:
            return mirror
        if state.get("cookie") is not None:
            mirror.cookie = base64.b64decode(state["cookie"])
        for uid, (dn, attrs) in state.get("entries", {}).items():
            mirror.entries[uuid.UUID(uid)] = (
                dn, {name: [base64.b64decode(v) for v in values]
                     for name, values in attrs.items()})
        return mirror


def follow(conn: ldap.Connection, base: str, mirror: Mirror, path: str,
           on_synced: Optional[Callable[[], None]] = None) -> None:
    """Apply the server's changes to the copy until the connection fails."""
    # A new search begins with a refresh: only what it names counts for its present phase.
    mirror.mentioned.clear()
    with conn.sync_iter(base, ldap.SCOPE_SUBTREE, cookie=mirror.cookie,
                        persist=True) as events:
        for event in events:
            # Ctrl-C or SIGTERM waits until the event is applied and its cookie stored.
            with _signals_held():
                mirror.apply(event, events.present_phase)
                # An event's cookie is safe to keep once that event has been applied.
                if event.cookie is not None and event.cookie != mirror.cookie:
                    mirror.cookie = event.cookie
                    mirror.save(path)
                elif event.kind == "reset":
                    mirror.cookie = None
                    mirror.save(path)
            if event.kind == "refreshed" and on_synced is not None:
                on_synced()


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    held = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)


# A server gone away or not answering yet; anything else is for the user to fix.
GONE = (ldap.SERVER_DOWN, ldap.TIMEOUT, ldap.UNAVAILABLE, ldap.BUSY)


def connect(url: str, who: Optional[str], password: Optional[str]) -> ldap.Connection:
    try:
        conn = ldap.open(url, timeout=10)
    except ldap.error as e:
        # A refused or unreachable connect is the server still being away.
        raise ldap.SERVER_DOWN(*e.args) from e
    if who or password:
        conn.simple_bind_s(who or "", password or "")
    return conn


def _exit_on_signal(signum: int, frame: object) -> NoReturn:
    sys.exit(0)


def password_from(args: argparse.Namespace) -> Optional[str]:
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    return os.environ.get("LDAP_PASSWORD")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", help="the server, e.g. ldap://localhost:389")
    parser.add_argument("base", help="the subtree to keep a copy of")
    parser.add_argument("state", help="the file that holds the cookie and the copy")
    parser.add_argument("--bind-dn", default=os.environ.get("LDAP_BIND_DN"),
                        help="who to bind as (default: LDAP_BIND_DN, else anonymous)")
    parser.add_argument("--password-file",
                        help="a file whose first line is the password "
                             "(default: LDAP_PASSWORD)")
    args = parser.parse_args(argv)
    password = password_from(args)

    # SIGTERM ends the program as Ctrl-C does: the search is cancelled, the state kept.
    signal.signal(signal.SIGTERM, _exit_on_signal)
    mirror = Mirror.load(args.state)
    pause = FIRST_PAUSE

    def caught_up() -> None:
        nonlocal pause
        pause = FIRST_PAUSE

    try:
        while True:
            conn = None
            try:
                conn = connect(args.url, args.bind_dn, password)
                follow(conn, args.base, mirror, args.state, on_synced=caught_up)
                # A persisting search has no end of its own: the server stopped it.
                print(f"the server ended the search; trying again in {pause:g} s",
                      file=sys.stderr, flush=True)
            except GONE as e:
                detail = e.args[0] if e.args else None
                reason = detail.get("desc", e) if isinstance(detail, dict) else e
                print(f"connection lost ({reason}); trying again in {pause:g} s",
                      file=sys.stderr, flush=True)
            finally:
                if conn is not None and conn.valid:
                    try:
                        conn.unbind_s()
                    except ldap.error:
                        pass
            time.sleep(pause)
            pause = min(pause * 2, LONGEST_PAUSE)
    except KeyboardInterrupt:
        return 0
    except ldap.error as e:
        print(f"sync_mirror: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
