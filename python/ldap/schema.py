"""ldap.schema: a server's schema (RFC 4512), and attribute values decoded by their syntax.

    schema = conn.schema()
    schema.attribute("cn").syntax         # '1.3.6.1.4.1.1466.115.121.1.15', through SUP name
    for dn, attrs in conn.search_s(base, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["*", "+"]):
        attrs = schema.decode(attrs)      # createTimestamp: an aware datetime

The description parser takes what servers write beyond the RFC's grammar: extensions (X-ORIGIN
and any other keyword), quoted OIDs and lengths, Active Directory's quoted SYNTAX and missing
blanks around parentheses. Values whose syntax has no conversion here, and values that do not
parse, stay bytes.
"""

from __future__ import annotations

import datetime
import re
import uuid
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Union

__all__ = [
    "AttributeType", "LdapSyntax", "MatchingRule", "ObjectClass", "Schema", "parse_description",
    "read", "read_async",
]

_Value = Union[str, tuple[str, ...], bool]

# Keywords that take no value (RFC 4512 4.1).
_FLAGS = frozenset({
    "OBSOLETE", "SINGLE-VALUE", "COLLECTIVE", "NO-USER-MODIFICATION", "ABSTRACT", "STRUCTURAL",
    "AUXILIARY",
})
# Keywords whose value is a list (qdescrs, oids, qdstrings); the rest take one value.
_LISTS = frozenset({"NAME", "SUP", "MUST", "MAY", "APPLIES", "AUX", "NOT"})
_ONE = frozenset({"DESC", "EQUALITY", "ORDERING", "SUBSTR", "SYNTAX", "USAGE", "FORM", "OC"})
_TOKEN = re.compile(r"\s*(?:(\()|(\))|'((?:[^'\\]|\\.)*)'|([^\s()']+))")
_KEYWORD = re.compile(r"[A-Z][A-Z0-9-]*\Z")
_LENGTH = re.compile(r"(.*?)\{(\d*)\}\Z")


def _tokens(text: str) -> list[tuple[str, str]]:
    # ("(", ""), (")", ""), ("q", quoted), ("w", bare word)
    out: list[tuple[str, str]] = []
    pos = 0
    end = len(text.rstrip())
    while pos < end:
        match = _TOKEN.match(text, pos)
        if match is None or match.end() == pos:
            raise ValueError(f"schema description: unexpected text at offset {pos}: {text!r}")
        if match.group(1):
            out.append(("(", ""))
        elif match.group(2):
            out.append((")", ""))
        elif match.group(3) is not None:
            out.append(("q", match.group(3).replace("\\27", "'").replace("\\5c", "\\")
                        .replace("\\5C", "\\")))
        else:
            out.append(("w", match.group(4)))
        pos = match.end()
    return out


def parse_description(text: str) -> tuple[str, dict[str, _Value]]:
    """The OID and the keywords of one RFC 4512 description: flags as True, lists as tuples."""
    tokens = _tokens(text)
    if len(tokens) < 3 or tokens[0][0] != "(" or tokens[-1][0] != ")":
        raise ValueError(f"schema description: not a parenthesised description: {text!r}")
    body = tokens[1:-1]
    if body[0][0] not in ("w", "q"):
        raise ValueError(f"schema description: no OID: {text!r}")
    oid = body[0][1]
    fields: dict[str, _Value] = {}
    i = 1
    while i < len(body):
        kind, word = body[i]
        if kind != "w":
            raise ValueError(f"schema description: expected a keyword, found {word or kind!r}:"
                             f" {text!r}")
        keyword = word.upper()
        i += 1
        nxt = body[i] if i < len(body) else None
        valued = keyword in _LISTS or keyword in _ONE or keyword.startswith("X-")
        if nxt is None and valued:
            raise ValueError(f"schema description: {word} has no value: {text!r}")
        # A keyword unknown here takes a value unless a keyword follows it.
        if keyword in _FLAGS or nxt is None or (
                not valued and nxt[0] == "w" and _KEYWORD.match(nxt[1]) is not None):
            fields[keyword] = True
            continue
        if nxt[0] == "(":
            values: list[str] = []
            i += 1
            while i < len(body) and body[i][0] != ")":
                if body[i][0] == "(":
                    raise ValueError(f"schema description: nested parentheses: {text!r}")
                if body[i][1] != "$" or body[i][0] == "q":
                    values.append(body[i][1])
                i += 1
            if i >= len(body):
                raise ValueError(f"schema description: unclosed list after {word}: {text!r}")
            i += 1
            fields[keyword] = tuple(values)
        elif nxt[0] == ")":
            raise ValueError(f"schema description: {word} has no value: {text!r}")
        else:
            i += 1
            fields[keyword] = (nxt[1],) if keyword in _LISTS or keyword.startswith("X-") \
                else nxt[1]
    return oid, fields


def _one(fields: Mapping[str, _Value], key: str) -> Optional[str]:
    value = fields.get(key)
    if value is None or value is True:
        return None
    if isinstance(value, tuple):
        return value[0] if value else None
    return str(value)


def _many(fields: Mapping[str, _Value], key: str) -> tuple[str, ...]:
    value = fields.get(key)
    if value is None or value is True:
        return ()
    if isinstance(value, tuple):
        return value
    return (str(value),)


def _extensions(fields: Mapping[str, _Value]) -> dict[str, tuple[str, ...]]:
    return {key: _many(fields, key) for key in fields if key.startswith("X-")}


@dataclass(frozen=True)
class AttributeType:
    """An attribute type; syntax and matching rules as Schema.attribute resolves them."""
    oid: str
    names: tuple[str, ...] = ()
    desc: Optional[str] = None
    obsolete: bool = False
    sup: Optional[str] = None
    equality: Optional[str] = None
    ordering: Optional[str] = None
    substr: Optional[str] = None
    syntax: Optional[str] = None
    syntax_len: Optional[int] = None
    single_value: bool = False
    collective: bool = False
    no_user_modification: bool = False
    usage: str = "userApplications"
    extensions: dict[str, tuple[str, ...]] = field(default_factory=dict, compare=False)

    @classmethod
    def parse(cls, text: str) -> AttributeType:
        oid, f = parse_description(text)
        syntax, syntax_len = _one(f, "SYNTAX"), None
        if syntax is not None:
            match = _LENGTH.match(syntax)
            if match:
                syntax = match.group(1).strip("'")
                syntax_len = int(match.group(2)) if match.group(2) else None
        return cls(oid=oid, names=_many(f, "NAME"), desc=_one(f, "DESC"),
                   obsolete="OBSOLETE" in f, sup=_one(f, "SUP"), equality=_one(f, "EQUALITY"),
                   ordering=_one(f, "ORDERING"), substr=_one(f, "SUBSTR"), syntax=syntax,
                   syntax_len=syntax_len, single_value="SINGLE-VALUE" in f,
                   collective="COLLECTIVE" in f,
                   no_user_modification="NO-USER-MODIFICATION" in f,
                   usage=_one(f, "USAGE") or "userApplications", extensions=_extensions(f))


@dataclass(frozen=True)
class ObjectClass:
    oid: str
    names: tuple[str, ...] = ()
    desc: Optional[str] = None
    obsolete: bool = False
    sup: tuple[str, ...] = ()
    kind: str = "STRUCTURAL"
    must: tuple[str, ...] = ()
    may: tuple[str, ...] = ()
    extensions: dict[str, tuple[str, ...]] = field(default_factory=dict, compare=False)

    @classmethod
    def parse(cls, text: str) -> ObjectClass:
        oid, f = parse_description(text)
        kind = next((k for k in ("ABSTRACT", "AUXILIARY", "STRUCTURAL") if k in f), "STRUCTURAL")
        return cls(oid=oid, names=_many(f, "NAME"), desc=_one(f, "DESC"),
                   obsolete="OBSOLETE" in f, sup=_many(f, "SUP"), kind=kind,
                   must=_many(f, "MUST"), may=_many(f, "MAY"), extensions=_extensions(f))


@dataclass(frozen=True)
class LdapSyntax:
    oid: str
    desc: Optional[str] = None
    extensions: dict[str, tuple[str, ...]] = field(default_factory=dict, compare=False)

    @classmethod
    def parse(cls, text: str) -> LdapSyntax:
        oid, f = parse_description(text)
        return cls(oid=oid, desc=_one(f, "DESC"), extensions=_extensions(f))


@dataclass(frozen=True)
class MatchingRule:
    oid: str
    names: tuple[str, ...] = ()
    desc: Optional[str] = None
    obsolete: bool = False
    syntax: Optional[str] = None
    extensions: dict[str, tuple[str, ...]] = field(default_factory=dict, compare=False)

    @classmethod
    def parse(cls, text: str) -> MatchingRule:
        oid, f = parse_description(text)
        return cls(oid=oid, names=_many(f, "NAME"), desc=_one(f, "DESC"),
                   obsolete="OBSOLETE" in f, syntax=_one(f, "SYNTAX"), extensions=_extensions(f))


# Syntax OIDs (RFC 4517).
_SYNTAX = "1.3.6.1.4.1.1466.115.121.1."
BOOLEAN = _SYNTAX + "7"
DIRECTORY_STRING = _SYNTAX + "15"
GENERALIZED_TIME = _SYNTAX + "24"
IA5_STRING = _SYNTAX + "26"
INTEGER = _SYNTAX + "27"
PRINTABLE_STRING = _SYNTAX + "44"

_TIME = re.compile(
    r"(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})?(\d{2})?(?:[.,](\d+))?(Z|[+-]\d{2}(?:\d{2})?)\Z")


def decode_generalized_time(value: bytes) -> datetime.datetime:
    """A Generalized Time (RFC 4517 3.3.13) as an aware datetime; ValueError if it is none."""
    match = _TIME.match(value.decode("ascii"))
    if match is None:
        raise ValueError(f"not a Generalized Time: {value!r}")
    year, month, day, hour = (int(match.group(n)) for n in range(1, 5))
    minute_text, second_text, fraction_text, zone = match.group(5, 6, 7, 8)
    if second_text is not None and minute_text is None:
        raise ValueError(f"not a Generalized Time: {value!r}")
    stamp = datetime.datetime(year, month, day, hour, int(minute_text or 0),
                              int(second_text or 0))
    if fraction_text:
        # The fraction is of the last unit given: an hour, a minute or a second.
        unit = 1 if second_text else 60 if minute_text else 3600
        stamp += datetime.timedelta(seconds=unit * int(fraction_text) / 10 ** len(fraction_text))
    if zone == "Z":
        tz = datetime.timezone.utc
    else:
        sign = -1 if zone[0] == "-" else 1
        offset = datetime.timedelta(hours=int(zone[1:3]), minutes=int(zone[3:5] or 0))
        tz = datetime.timezone(sign * offset)
    return stamp.replace(tzinfo=tz)


def decode_sid(value: bytes) -> str:
    """A Windows security identifier in its binary form as "S-1-5-21-...", ValueError if none."""
    if len(value) < 8 or value[0] != 1 or len(value) != 8 + 4 * value[1]:
        raise ValueError(f"not a security identifier: {value!r}")
    authority = int.from_bytes(value[2:8], "big")
    subs = [int.from_bytes(value[8 + 4 * i:12 + 4 * i], "little") for i in range(value[1])]
    return "-".join(["S", str(value[0]), str(authority)] + [str(s) for s in subs])


def _boolean(value: bytes) -> bool:
    if value == b"TRUE":
        return True
    if value == b"FALSE":
        return False
    raise ValueError(f"not a Boolean: {value!r}")


def _text(value: bytes) -> str:
    return value.decode("utf-8")


def _ascii(value: bytes) -> str:
    return value.decode("ascii")


def _integer(value: bytes) -> int:
    if not re.fullmatch(rb"-?\d+", value):
        raise ValueError(f"not an INTEGER: {value!r}")
    return int(value)


def _guid(value: bytes) -> uuid.UUID:
    return uuid.UUID(bytes_le=value)  # ValueError unless 16 bytes


_BY_SYNTAX: dict[str, Callable[[bytes], Any]] = {
    DIRECTORY_STRING: _text,
    IA5_STRING: _ascii,
    PRINTABLE_STRING: _ascii,
    INTEGER: _integer,
    BOOLEAN: _boolean,
    GENERALIZED_TIME: decode_generalized_time,
}
# Active Directory's identifiers, which its schema calls octet strings.
_BY_NAME: dict[str, Callable[[bytes], Any]] = {"objectguid": _guid, "objectsid": decode_sid}


class Schema:
    """A subschema: attribute types, object classes, syntaxes and matching rules."""

    def __init__(self, attribute_types: Iterable[AttributeType] = (),
                 object_classes: Iterable[ObjectClass] = (),
                 ldap_syntaxes: Iterable[LdapSyntax] = (),
                 matching_rules: Iterable[MatchingRule] = ()) -> None:
        self.attribute_types = list(attribute_types)
        self.object_classes = list(object_classes)
        self.ldap_syntaxes = list(ldap_syntaxes)
        self.matching_rules = list(matching_rules)
        self._attributes = self._index(self.attribute_types)
        self._classes = self._index(self.object_classes)
        self._rules = self._index(self.matching_rules)
        self._syntaxes = {s.oid: s for s in self.ldap_syntaxes}
        self._resolved: dict[str, AttributeType] = {}
        self._decoders: dict[str, Optional[Callable[[bytes], Any]]] = {}

    @staticmethod
    def _index(items: Iterable[Any]) -> dict[str, Any]:
        index: dict[str, Any] = {}
        for item in items:
            index.setdefault(item.oid.lower(), item)
            for name in getattr(item, "names", ()):
                index.setdefault(name.lower(), item)
        return index

    @classmethod
    def parse(cls, attribute_types: Iterable[Union[str, bytes]] = (),
              object_classes: Iterable[Union[str, bytes]] = (),
              ldap_syntaxes: Iterable[Union[str, bytes]] = (),
              matching_rules: Iterable[Union[str, bytes]] = ()) -> Schema:
        """A Schema from description strings (str or UTF-8 bytes); ValueError names a bad one."""
        def each(texts: Iterable[Union[str, bytes]], make: Callable[[str], Any]) -> list[Any]:
            return [make(t.decode("utf-8") if isinstance(t, bytes) else t) for t in texts]
        return cls(each(attribute_types, AttributeType.parse),
                   each(object_classes, ObjectClass.parse),
                   each(ldap_syntaxes, LdapSyntax.parse),
                   each(matching_rules, MatchingRule.parse))

    def attribute(self, name_or_oid: str) -> AttributeType:
        """The attribute type, with syntax and matching rules inherited through SUP; KeyError."""
        key = name_or_oid.split(";", 1)[0].lower()
        resolved = self._resolved.get(key)
        if resolved is not None:
            return resolved
        own = self._attributes.get(key)
        if own is None:
            raise KeyError(name_or_oid)
        inherited: dict[str, Any] = {}
        seen = {own.oid}
        sup = own.sup
        while sup is not None:
            parent = self._attributes.get(sup.lower())
            if parent is None or parent.oid in seen:
                break
            seen.add(parent.oid)
            for name in ("syntax", "equality", "ordering", "substr"):
                if getattr(own, name) is None and name not in inherited and \
                        getattr(parent, name) is not None:
                    inherited[name] = getattr(parent, name)
                    if name == "syntax":
                        inherited["syntax_len"] = parent.syntax_len
            sup = parent.sup
        if inherited:
            fields = {name: getattr(own, name) for name in own.__dataclass_fields__}
            fields.update(inherited)
            own = AttributeType(**fields)
        self._resolved[key] = own
        return own

    def object_class(self, name_or_oid: str) -> ObjectClass:
        """The object class of that name or OID; KeyError."""
        found = self._classes.get(name_or_oid.lower())
        if found is None:
            raise KeyError(name_or_oid)
        return found  # type: ignore[no-any-return]

    def matching_rule(self, name_or_oid: str) -> MatchingRule:
        """The matching rule of that name or OID; KeyError."""
        found = self._rules.get(name_or_oid.lower())
        if found is None:
            raise KeyError(name_or_oid)
        return found  # type: ignore[no-any-return]

    def syntax(self, oid: str) -> LdapSyntax:
        """The syntax description of that OID; KeyError."""
        return self._syntaxes[oid]

    def _decoder(self, name: str) -> Optional[Callable[[bytes], Any]]:
        key = name.split(";", 1)[0].lower()
        if key in self._decoders:
            return self._decoders[key]
        decoder = _BY_NAME.get(key)
        if decoder is None:
            try:
                syntax = self.attribute(key).syntax
            except KeyError:
                syntax = None
            decoder = _BY_SYNTAX.get(syntax) if syntax is not None else None
        self._decoders[key] = decoder
        return decoder

    def decode(self, attrs: Mapping[str, Sequence[bytes]]) -> dict[str, list[Any]]:
        """attrs with the values converted by their syntax; the rest, and bad values, as bytes."""
        out: dict[str, list[Any]] = {}
        for name, values in attrs.items():
            decoder = self._decoder(name)
            if decoder is None:
                out[name] = list(values)
                continue
            decoded: list[Any] = []
            for value in values:
                try:
                    decoded.append(decoder(value))
                except (ValueError, UnicodeDecodeError, OverflowError):
                    decoded.append(value)
            out[name] = decoded
        return out


_ROOT_DSE = ("", 0, "(objectClass=*)", ["subschemaSubentry"])
_PARTS = ("attributeTypes", "objectClasses", "ldapSyntaxes", "matchingRules")


def _subschema_dn(found: Any) -> str:
    for _, attrs in found or ():
        for key, values in attrs.items():
            if key.lower() == "subschemasubentry" and values:
                return str(values[0].decode("utf-8"))
    return "cn=Subschema"


def _subschema_search(dn: str) -> tuple[str, int, str, list[str]]:
    return dn, 0, "(objectClass=subschema)", list(_PARTS)


def _from_subschema(found: Any) -> Schema:
    texts: dict[str, list[bytes]] = {part.lower(): [] for part in _PARTS}
    for _, attrs in found or ():
        for key, values in attrs.items():
            if key.lower() in texts:
                texts[key.lower()].extend(values)
    return Schema.parse(texts["attributetypes"], texts["objectclasses"], texts["ldapsyntaxes"],
                        texts["matchingrules"])


def read(conn: Any) -> Schema:
    """The schema of the server conn is connected to (what conn.schema() answers)."""
    dn = _subschema_dn(conn.search_s(*_ROOT_DSE))
    return _from_subschema(conn.search_s(*_subschema_search(dn)))


async def read_async(conn: Any) -> Schema:
    """read() for an ldap.aio connection (what its schema() answers)."""
    dn = _subschema_dn(await conn.search(*_ROOT_DSE))
    return _from_subschema(await conn.search(*_subschema_search(dn)))
