"""ldap.Entry: one entry's attributes as a read-only mapping whose keys ignore case.

    for e in conn.search_s(base, ldap.SCOPE_SUBTREE, "(uid=bjensen)", entry=ldap.Entry):
        print(e.dn, e.first("mail"), e.text("cn"))

Servers answer attribute names in their own spelling (asked for telephonenumber, a server answers
telephoneNumber); an Entry finds either. Listing it gives the server's spelling.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Optional, TypeVar, Union, overload

__all__ = ["Entry"]

_T = TypeVar("_T")


class Entry(Mapping[str, "list[bytes]"]):
    """Entry(dn, attrs): the attributes of the entry named dn, keys compared case-insensitively."""

    # Built for search_s(..., entry=Entry) over many thousands of entries: construction only
    # keeps its arguments, and the case-folded index is made on the first lookup that needs it.
    __slots__ = ("dn", "_attrs", "_folded")

    dn: str
    _attrs: dict[str, list[bytes]]
    _folded: Optional[dict[str, str]]

    def __init__(self, dn: str, attrs: Mapping[str, "list[bytes]"]) -> None:
        self.dn = dn
        self._attrs = attrs if type(attrs) is dict else dict(attrs)
        self._folded = None

    def _name(self, name: str) -> Optional[str]:
        # The server's spelling of name, or None.
        if name in self._attrs:
            return name
        folded = self._folded
        if folded is None:
            folded = {}
            for key in self._attrs:
                folded.setdefault(key.lower(), key)
            self._folded = folded
        if not isinstance(name, str):
            return None
        return folded.get(name.lower())

    def __getitem__(self, name: str) -> list[bytes]:
        key = self._name(name)
        if key is None:
            raise KeyError(name)
        return self._attrs[key]

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._name(name) is not None

    def __iter__(self) -> Iterator[str]:
        return iter(self._attrs)

    def __len__(self) -> int:
        return len(self._attrs)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Entry):
            return self.dn == other.dn and self._attrs == other._attrs
        return super().__eq__(other)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Entry({self.dn!r}, {self._attrs!r})"

    def __reduce__(self) -> tuple[type[Entry], tuple[str, dict[str, list[bytes]]]]:
        return (Entry, (self.dn, self._attrs))

    def text(self, name: str) -> list[str]:
        """The values of name decoded as UTF-8 (an empty list when the entry has none)."""
        key = self._name(name)
        if key is None:
            return []
        return [value.decode("utf-8") for value in self._attrs[key]]

    @overload
    def first(self, name: str) -> Optional[bytes]: ...

    @overload
    def first(self, name: str, default: _T) -> Union[bytes, _T]: ...

    def first(self, name: str, default: object = None) -> object:
        """The first value of name, or default when the entry has none."""
        key = self._name(name)
        if key is None:
            return default
        values = self._attrs[key]
        return values[0] if values else default
