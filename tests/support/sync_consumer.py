"""A consumer of a persisting sync search, run as a process of its own by the tests that kill it.

    LDAP_PASSWORD=... sync_consumer.py URL BIND_DN BASE COOKIE_FILE EVENTS_FILE

It resumes from the cookie in COOKIE_FILE when there is one, appends each event to EVENTS_FILE
as a line of JSON (kind, dn, uuid, description values, and present_phase on "refreshed"; a
line of kind "start" when its search begins) and
only then stores the event's cookie, by writing a temporary file and renaming it over the old
one. Killed between the two, it has recorded an event whose cookie it never stored: the next run
is handed that event again. SYNC_CONSUMER_DELAY (seconds) slows each event down, so that a kill
lands in the middle of a stream."""

import json
import os
import sys
import time

import ldap


def _store(path, cookie):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(cookie)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)


def main():
    url, who, base, cookie_file, events_file = sys.argv[1:6]
    delay = float(os.environ.get("SYNC_CONSUMER_DELAY", "0"))
    cookie = None
    if os.path.exists(cookie_file):
        with open(cookie_file, "rb") as f:
            cookie = f.read()
    conn = ldap.open(url)
    conn.simple_bind_s(who, os.environ["LDAP_PASSWORD"])
    stored = cookie
    with open(events_file, "a", encoding="utf-8") as out, \
            conn.sync_iter(base, ldap.SCOPE_SUBTREE, cookie=cookie, persist=True,
                           timeout=120) as events:
        # The refresh of this search begins: what an earlier run was told counts for nothing
        # in its present phase.
        out.write(json.dumps({"kind": "start", "dn": None, "uuid": None}) + "\n")
        out.flush()
        for event in events:
            record = {"kind": event.kind, "dn": event.dn,
                      "uuid": None if event.uuid is None else str(event.uuid),
                      "description": [v.decode() for v in event.attrs.get("description", [])]}
            if event.kind == "refreshed":
                record["present_phase"] = events.present_phase
            out.write(json.dumps(record) + "\n")
            out.flush()
            if event.cookie is not None and event.cookie != stored:
                _store(cookie_file, event.cookie)
                stored = event.cookie
            if delay:
                time.sleep(delay)


if __name__ == "__main__":
    main()
