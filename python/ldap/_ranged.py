# Ranged values (Active Directory's "member;range=0-1499"): with ranged=True a search asks for the
# remaining ranges of each such attribute, entry by entry, and answers it whole under its name
# without the range option. The blocking searches call complete() from the extension; ldap.aio
# awaits complete_async().

from __future__ import annotations

from collections.abc import Awaitable, Sequence
from typing import Any, Callable, Optional, Union

from ldap import _ldap

_Attrs = dict[str, list[bytes]]
# A range's upper end: an index, or None for "*" (the last range).
_Range = tuple[str, int, Optional[int]]


def _split(name: str) -> Optional[_Range]:
    # (name without its range option, low, high) for a ranged name, else None.
    if ";" not in name:
        return None
    parts = name.split(";")
    for i in range(1, len(parts)):
        option = parts[i]
        if option[:6].lower() != "range=":
            continue
        low, dash, high = option[6:].partition("-")
        if not dash or not low.isdigit() or not (high == "*" or high.isdigit()):
            raise _ldap.DECODING_ERROR({"desc": f"the server answered a bad range: {name!r}"})
        return ";".join(parts[:i] + parts[i + 1:]), int(low), None if high == "*" else int(high)
    return None


def _ranged(attrs: _Attrs) -> list[tuple[str, _Range]]:
    found = []
    for key in attrs:
        split = _split(key)
        if split is not None:
            found.append((key, split))
    return found


def _take(answer: Any, plain: str, start: int) -> tuple[list[bytes], Optional[int]]:
    # The values that the answer to "plain;range=start-*" carries, and the next range's end.
    folded = plain.lower()
    for item in answer or ():
        if not isinstance(item, tuple) or len(item) != 2 or not isinstance(item[1], dict):
            continue
        for key, values in item[1].items():
            split = _split(key)
            if split is None:
                if key.lower() == folded:  # the rest, unranged
                    return list(values), None
                continue
            name, low, high = split
            if name.lower() != folded:
                continue
            if low != start or (high is not None and high < low):
                raise _ldap.DECODING_ERROR(
                    {"desc": f"asked for {plain};range={start}-*, the server answered {key!r}"})
            return list(values), high
    # An entry that lost values since the first answer ends its ranges early.
    return [], None


def _merge(attrs: _Attrs, found: list[tuple[str, _Range]],
           whole: dict[str, list[bytes]]) -> _Attrs:
    merged: _Attrs = {}
    names = {key for key, _ in found}
    for key, values in attrs.items():
        if key not in names:
            merged[key] = values
    by_fold = {key.lower(): key for key in merged}
    for key, (plain, _, _) in found:
        existing = by_fold.get(plain.lower())
        if existing is not None:
            merged[existing] = merged[existing] + whole[key]
        else:
            merged[plain] = whole[key]
            by_fold[plain.lower()] = plain
    return merged


def complete(conn: Any, dn: str, attrs: _Attrs, timeout: float = -1.0) -> _Attrs:
    """attrs with each ranged attribute read whole, by base searches of dn."""
    found = _ranged(attrs)
    if not found:
        return attrs
    whole: dict[str, list[bytes]] = {}
    for key, (plain, _, high) in found:
        values = list(attrs[key])
        while high is not None:
            start = high + 1
            ask = [f"{plain};range={start}-*"]
            if timeout is not None and timeout >= 0:
                answer = conn.search_st(dn, _ldap.SCOPE_BASE, "(objectClass=*)", ask, 0, timeout)
            else:
                answer = conn.search_s(dn, _ldap.SCOPE_BASE, "(objectClass=*)", ask)
            more, high = _take(answer, plain, start)
            values.extend(more)
        whole[key] = values
    return _merge(attrs, found, whole)


def complete_all(conn: Any, items: list[Any], timeout: float = -1.0) -> None:
    """Completes, in place, the ranged attributes of every (dn, attrs) item of a search's list."""
    for i, item in enumerate(items):
        if isinstance(item, tuple) and len(item) == 2 and isinstance(item[1], dict):
            attrs = complete(conn, item[0], item[1], timeout)
            if attrs is not item[1]:
                items[i] = (item[0], attrs)


Search = Callable[[str, int, str, Sequence[str]], Awaitable[Any]]


async def complete_async(search: Search, dn: str, attrs: _Attrs) -> _Attrs:
    """complete() for ldap.aio: search(base, scope, filterstr, attrlist) is awaited for each range."""
    found = _ranged(attrs)
    if not found:
        return attrs
    whole: dict[str, list[bytes]] = {}
    for key, (plain, _, high) in found:
        values = list(attrs[key])
        while high is not None:
            start = high + 1
            answer = await search(dn, _ldap.SCOPE_BASE, "(objectClass=*)",
                                  [f"{plain};range={start}-*"])
            more, high = _take(answer, plain, start)
            values.extend(more)
        whole[key] = values
    return _merge(attrs, found, whole)


def shape(item: Any, entry: Union[Callable[[str, _Attrs], Any], None]) -> Any:
    if entry is None or not (isinstance(item, tuple) and len(item) == 2):
        return item
    return entry(item[0], item[1])
