"""LDIF (RFC 2849): reading and writing directory entries and change records as text.

`read` is an iterator over the records of a file, taken a chunk at a time, so a file of any size
reads in constant memory; `write` writes records as they come from an iterable. Content records
are `Entry` (a (dn, attrs) tuple, as search_s answers them) and change records are `Change`.
`apply` carries records out on a connection.
"""

import base64
import binascii
import os
import re
import urllib.parse
from typing import (
    IO,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import ldap
from ldap import modlist as _modlist
from ldap._ldap import _ldif_entries

__all__ = ["Change", "Entry", "LDIFError", "Record", "apply", "read", "write"]

# The values of one attribute in a record given to `write`: one value or several.
Values = Union[bytes, str, Sequence[Union[bytes, str]]]
# One modification, as modify_s takes it: (MOD_ADD/MOD_DELETE/MOD_REPLACE, attribute, values).
Modification = Tuple[int, str, Optional[Values]]
# A control on a change record: (oid, criticality, value or None).
Control = Tuple[str, bool, Optional[bytes]]
Source = Union[str, "os.PathLike[str]", IO[bytes]]

# Small enough that a chunk is still in the cache when its records are built
_CHUNK = 1 << 16
_CHANGETYPES = ("add", "delete", "modify", "modrdn")
_MOD_NAMES = {"add": ldap.MOD_ADD, "delete": ldap.MOD_DELETE, "replace": ldap.MOD_REPLACE}
_MOD_KEYWORDS = {op: name for name, op in _MOD_NAMES.items()}
# An attribute description: a descriptor or a numeric OID, and options.
_ATTRIBUTE = re.compile(r"(?:[A-Za-z][A-Za-z0-9-]*|[0-9]+(?:\.[0-9]+)*)(?:;[A-Za-z0-9-]+)*\Z")
_OID = re.compile(r"[0-9]+(?:\.[0-9]+)+\Z")


class LDIFError(ValueError):
    """Input that is not LDIF; `line` is the number of the line at fault (from 1)."""

    def __init__(self, line: int, message: str) -> None:
        super().__init__(f"line {line}: {message}")
        self.line = line


class Entry(NamedTuple):
    """A content record: the entry's DN and its attributes, {name: [value, ...]}, the values
    bytes. It is a (dn, attrs) tuple, so it compares equal to what search_s answers."""

    dn: str
    attrs: Dict[str, List[bytes]]


class Change:
    """A change record: `changetype` is "add" (with `attrs`), "delete", "modify" (with
    `modlist`, as modify_s takes it) or "modrdn" (with `newrdn`, `deleteoldrdn` and maybe
    `newsuperior`); `controls` are (oid, criticality, value or None)."""

    __slots__ = ("dn", "changetype", "attrs", "modlist", "newrdn", "deleteoldrdn",
                 "newsuperior", "controls")

    def __init__(self, dn: str, changetype: str, *,
                 attrs: Optional[Dict[str, List[bytes]]] = None,
                 modlist: Optional[List[Modification]] = None,
                 newrdn: Optional[str] = None, deleteoldrdn: Optional[bool] = None,
                 newsuperior: Optional[str] = None,
                 controls: Sequence[Control] = ()) -> None:
        if changetype not in _CHANGETYPES:
            raise ValueError(f"changetype {changetype!r} is none of {', '.join(_CHANGETYPES)}")
        if changetype == "add" and attrs is None:
            raise ValueError("an add record needs attrs")
        if changetype == "modify" and modlist is None:
            raise ValueError("a modify record needs a modlist")
        if changetype == "modrdn" and (newrdn is None or deleteoldrdn is None):
            raise ValueError("a modrdn record needs newrdn and deleteoldrdn")
        self.dn = dn
        self.changetype = changetype
        self.attrs = attrs
        self.modlist = modlist
        self.newrdn = newrdn
        self.deleteoldrdn = deleteoldrdn
        self.newsuperior = newsuperior
        self.controls = tuple(controls)

    def _key(self) -> Tuple[object, ...]:
        return (self.dn, self.changetype, self.attrs, self.modlist, self.newrdn,
                self.deleteoldrdn, self.newsuperior, self.controls)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Change):
            return NotImplemented
        return self._key() == other._key()

    __hash__ = None  # type: ignore[assignment]  # mutable members

    def __repr__(self) -> str:
        fields = [f"{self.dn!r}", f"{self.changetype!r}"]
        for name in self.__slots__[2:]:
            value = getattr(self, name)
            if value is not None and value != ():
                fields.append(f"{name}={value!r}")
        return f"Change({', '.join(fields)})"


Record = Union[Entry, Change]
# What write and apply take: records, or (dn, attrs) tuples with values as add_s takes them.
Writable = Union[Entry, Change, Tuple[str, Mapping[str, Values]]]


# ---------------------------------------------------------------------------
# Reading

class _Bad(Exception):
    """A fault at a logical line of a record (counted from 0); read() names its physical line."""

    def __init__(self, index: int, message: str) -> None:
        super().__init__(message)
        self.index = index
        self.message = message


def read(file: Source, *, allow_urls: bool = False) -> Iterator[Record]:
    """The records of an LDIF file (a binary file object, or a path), one at a time.

    Values come as bytes, DNs as str (UTF-8; bytes that are not decode with surrogateescape).
    A ``:<`` URL value is refused unless `allow_urls` is true, and then only ``file://`` URLs
    are read. Input that is not LDIF raises LDIFError (a ValueError) naming the line."""
    if isinstance(file, (str, os.PathLike)):
        with open(file, "rb") as stream:
            yield from _read(stream, allow_urls)
    else:
        yield from _read(file, allow_urls)


def _read(stream: IO[bytes], allow_urls: bool) -> Iterator[Record]:
    parser = _Parser(allow_urls)
    quick = _ldif_entries
    line = 1              # the physical line the text at `at` starts on
    first = True
    text = b""
    end = False
    while not end:
        # A record longer than a chunk is read in doubling steps, so that joining and scanning
        # it again stays linear in its length.
        chunk = stream.read(max(_CHUNK, len(text)))
        if not isinstance(chunk, bytes):
            raise TypeError("read() needs a file opened in binary mode, or a path")
        end = not chunk
        text = text + chunk if text else chunk
        at = 0
        while True:
            # The quick reader takes content records as far as it can, a batch at a time; it
            # stops at the end of the text (or of what it can see whole), or before a record it
            # leaves to the careful way: a change record, a URL, an error, anything unusual.
            entries, at, lines, stop, first = quick(text, at, end, first, Entry)
            line += lines
            yield from entries
            if stop == -2:
                continue
            if stop < 0:
                break
            piece = text[at:stop]
            if b"\r" in piece:
                piece = piece.replace(b"\r\n", b"\n")
            if piece.endswith(b"\n"):
                piece = piece[:-1]
            following = line + piece.count(b"\n") + 1
            start = line
            if first:
                first = False
                piece, start = parser.version(piece, start)
            if piece:
                record = parser.record(piece, start)
                if record is not None:
                    yield record
            line = following
            at = stop
        text = text[at:]


def _logical(piece: bytes, start: int) -> List[Tuple[int, bytes]]:
    """A record's logical lines, unfolded and without comments, each with the number of the
    physical line it starts on."""
    lines: List[Tuple[int, bytes]] = []
    in_comment = False
    for offset, raw in enumerate(piece.split(b"\n")):
        number = start + offset
        if raw[:1] == b" ":
            if in_comment:
                continue
            if not lines:
                raise LDIFError(number, "a continuation line follows no line")
            lines[-1] = (lines[-1][0], lines[-1][1] + raw[1:])
        elif raw[:1] == b"#":
            in_comment = True
        else:
            in_comment = False
            lines.append((number, raw))
    return lines


class _Parser:
    def __init__(self, allow_urls: bool) -> None:
        self.allow_urls = allow_urls
        # attribute name as read -> (the name as str, its lower-case form); kept for the file,
        # since a file spells the same few names again and again
        self.names: Dict[bytes, Tuple[str, str]] = {}
        # name as read -> name, the attribute names the quick way may take (not dn,
        # changetype or control); emptied for good once one attribute is spelt two ways
        self.keys: Dict[bytes, str] = {}
        self.lower: Dict[str, str] = {}
        self.mixed = False

    def version(self, piece: bytes, start: int) -> Tuple[bytes, int]:
        """The file's first record text without a leading version line, and its line."""
        lines = _logical(piece, start)
        if not lines or not lines[0][1].lower().startswith(b"version:"):
            return piece, start
        number, text = lines[0]
        if text[8:].strip(b" ") != b"1":
            raise LDIFError(number, f"version {text[8:].strip().decode('utf-8', 'replace')!r} "
                                    f"is not LDIF version 1")
        # The version line, its continuations and the comments before the next line go.
        following = lines[1][0] if len(lines) > 1 else start + piece.count(b"\n") + 1
        rest = piece.split(b"\n", following - start)
        if len(rest) <= following - start:
            return b"", following
        return rest[-1], following

    def record(self, piece: bytes, start: int) -> Optional[Record]:
        if b"\n " in piece or piece[:1] in b"# " or b"\n#" in piece:
            numbered = _logical(piece, start)
            if not numbered:
                return None
            lines = [text for _, text in numbered]
        else:
            numbered = []
            lines = piece.split(b"\n")
        try:
            return self._record(lines)
        except _Bad as e:
            if not numbered:
                numbered = _logical(piece, start)
            raise LDIFError(numbered[min(e.index, len(numbered) - 1)][0], e.message) from None

    # -- one record, as logical lines -------------------------------------------------------

    def _split(self, lines: List[bytes], index: int) -> Tuple[bytes, bytes]:
        """(name, value) of an attribute line; the value decoded from base64 or a URL."""
        line = lines[index]
        name, sep, rest = line.partition(b":")
        if not sep:
            raise _Bad(index, f"no colon in {_show(line)}")
        return name, self._value(index, name, rest)

    def _value(self, index: int, name: bytes, rest: bytes) -> bytes:
        """The value of a value-spec, given what follows its first colon."""
        marker = rest[:1]
        if marker == b":":
            encoded = rest[1:].strip(b" ")
            try:
                return base64.b64decode(encoded, validate=True)
            except (binascii.Error, ValueError):
                raise _Bad(index, f"the value of {_show(name)} is not base64") from None
        if marker == b"<":
            return self._url(index, name, rest[1:].strip(b" "))
        return rest.lstrip(b" ")

    def _url(self, index: int, name: bytes, url: bytes) -> bytes:
        if not self.allow_urls:
            raise _Bad(index, f"the value of {_show(name)} is a URL, and URLs are read only "
                              f"with allow_urls=True")
        text = url.decode("utf-8", "surrogateescape")
        parts = urllib.parse.urlsplit(text)
        if parts.scheme.lower() != "file" or parts.netloc not in ("", "localhost") \
                or not parts.path.startswith("/"):
            raise _Bad(index, f"only file:// URLs with an absolute path are read, not {text!r}")
        path = urllib.parse.unquote_to_bytes(parts.path)
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError as e:
            raise _Bad(index, f"cannot read {text!r}: {e.strerror}") from None

    def _name(self, index: int, raw: bytes) -> Tuple[str, str]:
        known = self.names.get(raw)
        if known is not None:
            return known
        name = raw.decode("ascii", "replace")
        if not _ATTRIBUTE.match(name):
            raise _Bad(index, f"{_show(raw)} is not an attribute name")
        lower = name.lower()
        if lower not in ("dn", "changetype", "control") and not self.mixed:
            if self.lower.setdefault(lower, name) != name:
                # One attribute spelt two ways: a record's first spelling must be found
                # record by record, so the quick way is closed.
                self.mixed = True
                self.keys.clear()
            else:
                self.keys[raw] = name
        known = self.names[raw] = (name, lower)
        return known

    def _text(self, index: int, value: bytes) -> str:
        return value.decode("utf-8", "surrogateescape")

    def _record(self, lines: List[bytes]) -> Record:
        name, value = self._split(lines, 0)
        if name.lower() != b"dn":
            raise _Bad(0, f"a record starts with dn:, not {_show(lines[0])}")
        dn = self._text(0, value)
        index = 1
        controls: List[Control] = []
        while index < len(lines) and lines[index][:8].lower() == b"control:":
            controls.append(self._control(lines, index))
            index += 1
        if index < len(lines) and lines[index][:11].lower() == b"changetype:":
            kind = lines[index][11:].strip(b" ").decode("ascii", "replace").lower()
            if kind == "moddn":
                kind = "modrdn"
            if kind not in _CHANGETYPES:
                raise _Bad(index, f"unknown changetype {kind!r}")
            body = index + 1
            if kind == "add":
                attrs = self._attrs(lines, body)
                if not attrs:
                    raise _Bad(index, "an add record with no attributes")
                return Change(dn, kind, attrs=attrs, controls=controls)
            if kind == "delete":
                if body < len(lines):
                    raise _Bad(body, "a delete record has nothing after its changetype")
                return Change(dn, kind, controls=controls)
            if kind == "modify":
                return Change(dn, kind, modlist=self._modlist(lines, body), controls=controls)
            return self._modrdn(dn, lines, body, index, controls)
        if controls:
            raise _Bad(index, "controls are allowed on change records only")
        return Entry(dn, self._attrs(lines, index))

    def _attrs(self, lines: List[bytes], index: int) -> Dict[str, List[bytes]]:
        attrs: Dict[str, List[bytes]] = {}
        spelled: Dict[str, str] = {}
        names = self.names
        for i in range(index, len(lines)):
            line = lines[i]
            # The common line "name: value" takes the quick way; anything else the careful one.
            raw, sep, value = line.partition(b": ")
            if not sep or b":" in raw or value[:1] in b" <:" or raw not in self.keys:
                raw, value = self._split(lines, i)
                if raw.lower() == b"dn":
                    raise _Bad(i, "a second dn: line in a record")
                if raw.lower() in (b"changetype", b"control"):
                    raise _Bad(i, f"{_show(raw)} belongs after the dn: line")
            name, lower = names.get(raw) or self._name(i, raw)
            values = attrs.get(name)
            if values is None:
                key = spelled.setdefault(lower, name)
                values = attrs.get(key)
                if values is None:
                    values = attrs[key] = []
            values.append(value)
        return attrs

    def _control(self, lines: List[bytes], index: int) -> Control:
        body, sep, rest = lines[index][8:].partition(b":")
        value = self._value(index, b"control", rest) if sep else None
        words = body.split()
        if not words or not _OID.match(words[0].decode("ascii", "replace")):
            raise _Bad(index, f"a control needs an OID: {_show(lines[index])}")
        if len(words) > 2 or (len(words) == 2 and words[1] not in (b"true", b"false")):
            raise _Bad(index, f"a control's criticality is true or false: {_show(lines[index])}")
        return words[0].decode("ascii"), len(words) == 2 and words[1] == b"true", value

    def _modlist(self, lines: List[bytes], index: int) -> List[Modification]:
        mods: List[Modification] = []
        while index < len(lines):
            keyword, sep, rest = lines[index].partition(b":")
            op = _MOD_NAMES.get(keyword.strip(b" ").lower().decode("ascii", "replace"))
            if not sep or op is None or rest[:1] in (b":", b"<"):
                raise _Bad(index, f"a modification starts with add:, delete: or replace:, "
                                  f"not {_show(lines[index])}")
            name, lower = self._name(index, rest.strip(b" "))
            values: List[bytes] = []
            index += 1
            while index < len(lines) and lines[index] != b"-":
                raw, value = self._split(lines, index)
                if raw.strip(b" ").decode("ascii", "replace").lower() != lower:
                    raise _Bad(index, f"a value of {_show(raw)} in the modification of "
                                      f"{name!r}")
                values.append(value)
                index += 1
            index += 1        # the "-" line; at the record's end it may be missing
            mods.append((op, name, values if values else None))
        return mods

    def _modrdn(self, dn: str, lines: List[bytes], index: int, where: int,
                controls: List[Control]) -> Change:
        fields: Dict[bytes, Tuple[int, bytes]] = {}
        for i in range(index, len(lines)):
            raw, value = self._split(lines, i)
            key = raw.strip(b" ").lower()
            if key not in (b"newrdn", b"deleteoldrdn", b"newsuperior"):
                raise _Bad(i, f"{_show(raw)} has no place in a modrdn record")
            if key in fields:
                raise _Bad(i, f"a second {_show(raw)} line")
            fields[key] = (i, value)
        if b"newrdn" not in fields:
            raise _Bad(where, "a modrdn record needs newrdn:")
        if b"deleteoldrdn" not in fields:
            raise _Bad(where, "a modrdn record needs deleteoldrdn:")
        at, flag = fields[b"deleteoldrdn"]
        if flag.strip(b" ") not in (b"0", b"1"):
            raise _Bad(at, f"deleteoldrdn is 0 or 1, not {_show(flag)}")
        superior = fields.get(b"newsuperior")
        return Change(dn, "modrdn", newrdn=self._text(0, fields[b"newrdn"][1]),
                      deleteoldrdn=flag.strip(b" ") == b"1",
                      newsuperior=None if superior is None else self._text(0, superior[1]),
                      controls=controls)


def _show(text: bytes) -> str:
    shown = text.decode("utf-8", "replace")
    return repr(shown if len(shown) <= 60 else shown[:57] + "...")


# ---------------------------------------------------------------------------
# Writing

def _is_safe(value: bytes) -> bool:
    """A value LDIF may hold as it is: printable ASCII, neither starting with a space, colon
    or less-than nor ending with a space (which readers may drop)."""
    if not value:
        return True
    if value[0] in b" :<" or value[-1] == 0x20:
        return False
    return value.isascii() and b"\n" not in value and b"\r" not in value and b"\0" not in value


def _line(name: str, value: Union[bytes, str], wrap: Optional[int]) -> str:
    data = value.encode("utf-8", "surrogateescape") if isinstance(value, str) else value
    if not isinstance(data, bytes):
        raise TypeError(f"a value of {name!r} is {type(value).__name__}, not bytes or str")
    if _is_safe(data):
        line = f"{name}: {data.decode('ascii')}" if data else f"{name}:"
    else:
        line = f"{name}:: {base64.b64encode(data).decode('ascii')}"
    if wrap is None or len(line) <= wrap:
        return line + "\n"
    step = wrap - 1
    parts = [line[:wrap]]
    parts.extend(line[at:at + step] for at in range(wrap, len(line), step))
    return "\n ".join(parts) + "\n"


def _values(name: str, values: Optional[Values]) -> Sequence[Union[bytes, str]]:
    if values is None:
        return ()
    if isinstance(values, (bytes, str)):
        return (values,)
    return values


def _checked(name: str) -> str:
    if not isinstance(name, str) or not _ATTRIBUTE.match(name):
        raise ValueError(f"{name!r} is not an attribute name")
    return name


def _format(record: Writable, wrap: Optional[int]) -> str:
    if isinstance(record, Change):
        parts = [_line("dn", record.dn, wrap)]
        for oid, critical, value in record.controls:
            if not _OID.match(oid):
                raise ValueError(f"{oid!r} is not a control's OID")
            head = f"control: {oid} {'true' if critical else 'false'}"
            parts.append(head + "\n" if value is None else _line(head, value, wrap))
        parts.append(f"changetype: {record.changetype}\n")
        if record.changetype == "add":
            parts.extend(_attr_lines(record.attrs or {}, wrap))
        elif record.changetype == "modify":
            for op, name, values in record.modlist or ():
                keyword = _MOD_KEYWORDS.get(op)
                if keyword is None:
                    raise ValueError(f"{op!r} is not MOD_ADD, MOD_DELETE or MOD_REPLACE")
                parts.append(f"{keyword}: {_checked(name)}\n")
                parts.extend(_line(name, value, wrap) for value in _values(name, values))
                parts.append("-\n")
        elif record.changetype == "modrdn":
            parts.append(_line("newrdn", record.newrdn or "", wrap))
            parts.append(f"deleteoldrdn: {1 if record.deleteoldrdn else 0}\n")
            if record.newsuperior is not None:
                parts.append(_line("newsuperior", record.newsuperior, wrap))
        return "".join(parts)
    dn, attrs = record
    return _line("dn", dn, wrap) + "".join(_attr_lines(attrs, wrap))


def _attr_lines(attrs: Mapping[str, Values], wrap: Optional[int]) -> Iterator[str]:
    for name, values in attrs.items():
        _checked(name)
        for value in _values(name, values):
            yield _line(name, value, wrap)


def write(file: Union[str, "os.PathLike[str]", IO[bytes]],
          records: Iterable[Writable], *,
          wrap: Optional[int] = 76) -> int:
    """Write `records` (Entry, Change, or (dn, attrs) tuples) as LDIF to a binary file object
    or a path; answer how many were written. Values that are not safe LDIF strings are
    written in base64; lines longer than `wrap` are folded (None: never)."""
    if wrap is not None and wrap < 2:
        raise ValueError(f"wrap is at least 2, or None, not {wrap}")
    if isinstance(file, (str, os.PathLike)):
        with open(file, "wb") as stream:
            return _write(stream, records, wrap)
    return _write(file, records, wrap)


def _write(stream: IO[bytes], records: Iterable[Writable], wrap: Optional[int]) -> int:
    count = 0
    batch: List[str] = []
    for record in records:
        batch.append(("\n" if count else "") + _format(record, wrap))
        count += 1
        if len(batch) >= 256:
            stream.write("".join(batch).encode("ascii"))
            batch.clear()
    if batch:
        stream.write("".join(batch).encode("ascii"))
    return count


# ---------------------------------------------------------------------------
# Applying

def apply(conn: "ldap.Connection", records: Iterable[Writable], *,
          continue_on_error: bool = False) -> List[Tuple[Writable, Exception]]:
    """Carry out `records` on `conn` in order: content records and add records as adds, the
    others as delete, modify and modrdn. The first failure is raised (the operation's
    ldap.error, or ValueError for a record these operations cannot carry out as written:
    a critical control, or a move to another parent), unless `continue_on_error` is true:
    then every record is tried and the failures are answered, (record, exception) each, in
    order."""
    failures: List[Tuple[Writable, Exception]] = []
    for record in records:
        try:
            _apply(conn, record)
        except (ldap.error, ValueError) as e:
            if not continue_on_error:
                raise
            failures.append((record, e))
    return failures


def _apply(conn: "ldap.Connection", record: Writable) -> None:
    if not isinstance(record, Change):
        dn, attrs = record
        conn.add_s(dn, _modlist.add(attrs))
        return
    critical = [oid for oid, is_critical, _ in record.controls if is_critical]
    if critical:
        # The operations send no controls; a critical one must not be dropped unseen (a
        # control that is not critical the server may ignore, and so may we).
        raise ValueError(f"the record of {record.dn!r} has critical controls, which these "
                         f"operations do not send: {', '.join(critical)}")
    if record.changetype == "add":
        conn.add_s(record.dn, _modlist.add(record.attrs or {}))
    elif record.changetype == "delete":
        conn.delete_s(record.dn)
    elif record.changetype == "modify":
        conn.modify_s(record.dn, record.modlist or [])
    else:
        if record.newsuperior is not None:
            raise ValueError(f"the record of {record.dn!r} moves it under "
                             f"{record.newsuperior!r}, and modrdn_s renames within the "
                             f"parent only")
        conn.modrdn_s(record.dn, record.newrdn or "", 1 if record.deleteoldrdn else 0)
