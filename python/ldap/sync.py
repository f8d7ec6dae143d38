"""The events of Connection.sync_iter and Connection.persistent_search_iter (and of ldap.aio's)."""

from __future__ import annotations

import uuid
from typing import NamedTuple, Optional

__all__ = ["SyncEvent"]


class SyncEvent(NamedTuple):
    """One change seen by a sync_iter or persistent_search_iter, in the server's order.

    kind: "add", "modify", "delete" or "present"; "moddn" from a persistent search; "refreshed"
    once the refresh has ended, "reset" when the copy held so far must be discarded. dn and
    attrs: the entry ({} for "present" and "delete" of a sync search, dn None for the members
    of a set of UUIDs). uuid: the entry's entryUUID (None from a persistent search). cookie: the
    cookie that is safe to store once this event has been handled (None from a persistent
    search). previous_dn: the entry's DN before a "moddn", when the server sent it."""

    kind: str
    dn: Optional[str]
    attrs: dict[str, list[bytes]]
    uuid: Optional[uuid.UUID]
    cookie: Optional[bytes]
    previous_dn: Optional[str] = None
