"""Modification lists from attribute dictionaries: `add` for add_s, `diff` for modify_s.

Attribute names compare case-insensitively, as the directory compares them; values are bytes or
str (str is UTF-8) and compare byte for byte, each attribute's values as a set.
"""

from typing import Dict, List, Mapping, Optional, Sequence, Tuple, Union

import ldap

__all__ = ["add", "diff"]

Value = Union[bytes, str]
# One value or several, as the operations take them.
Values = Union[Value, Sequence[Value]]


def _as_list(values: Optional[Values]) -> List[Value]:
    if values is None:
        return []
    if isinstance(values, (bytes, str)):
        return [values]
    return list(values)


def _as_set(values: List[Value]) -> "set[bytes]":
    return {v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v for v in values}


def _by_name(attrs: Mapping[str, Optional[Values]]) -> Dict[str, Tuple[str, List[Value]]]:
    """{lower-case name: (name, values)}, the values of names that differ only in case
    together, attributes without values left out."""
    found: Dict[str, Tuple[str, List[Value]]] = {}
    for name, values in attrs.items():
        listed = _as_list(values)
        if not listed:
            continue
        key = name.lower()
        if key in found:
            found[key][1].extend(listed)
        else:
            found[key] = (name, listed)
    return found


def add(attrs: Mapping[str, Optional[Values]]) -> List[Tuple[str, List[Value]]]:
    """The list add_s takes to add an entry with `attrs` ({name: values}); attributes without
    values are left out, and names that differ only in case are one attribute."""
    return [(name, values) for name, values in _by_name(attrs).values()]


def diff(old: Mapping[str, Optional[Values]],
         new: Mapping[str, Optional[Values]]) -> List[Tuple[int, str, Optional[List[Value]]]]:
    """The list modify_s takes to turn an entry's attributes `old` into `new`.

    An attribute only in `new` is added, one only in `old` deleted whole, one whose set of
    values changed replaced with its new values (replacing is exact whatever the attribute's
    matching rules, where deleting and adding single values depends on them); one whose values
    differ only in order is left alone. An attribute with no values counts as absent."""
    before, after = _by_name(old), _by_name(new)
    mods: List[Tuple[int, str, Optional[List[Value]]]] = []
    for key, (name, values) in after.items():
        had = before.get(key)
        if had is None:
            mods.append((ldap.MOD_ADD, name, values))
        elif _as_set(had[1]) != _as_set(values):
            mods.append((ldap.MOD_REPLACE, name, values))
    for key, (name, _) in before.items():
        if key not in after:
            mods.append((ldap.MOD_DELETE, name, None))
    return mods
