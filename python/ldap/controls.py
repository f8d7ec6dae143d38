"""ldap.controls: the controls sent with requests and read from answers (RFC 4511 4.1.11).

    conn.search_s(base, ldap.SCOPE_SUBTREE, "(objectClass=person)",
                  controls=[ldap.controls.Sort(["sn", "-givenName"])])
    result = conn.simple_bind_s(dn, password, controls=[ldap.controls.PasswordPolicy()],
                                response=True)
    for control in result.controls: ...

A control is its OID, whether the server must refuse the request when it does not know it
(critical), and its value as bytes (None: no value). The typed classes build their value when they
are made, so a value that cannot be encoded (a filter that does not parse, an empty sort key) is a
ValueError before anything is sent; the encoding and decoding of the values is the client
library's. Response controls come back decoded into their class by OID; an OID without a class
here comes back as a plain Control.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any, NamedTuple, Optional, TypeVar, Union

from ldap import _ldap

__all__ = [
    "Assertion", "Control", "DontUseCopy", "ExtendedDN", "ManageDsaIT", "MatchedValues",
    "PagedResults", "PasswordPolicy", "PasswordPolicyResponse", "PermissiveModify", "PostRead",
    "PreRead", "ProxiedAuthz", "ReadEntry", "Referral", "Relax", "Result", "ShowDeleted", "Sort",
    "SortResult", "SubtreeDelete", "VirtualListView", "VirtualListViewResponse",
]

MANAGE_DSA_IT = "2.16.840.1.113730.3.4.2"
ASSERTION = "1.3.6.1.1.12"
PROXIED_AUTHZ = "2.16.840.1.113730.3.4.18"
PRE_READ = "1.3.6.1.1.13.1"
POST_READ = "1.3.6.1.1.13.2"
SORT_REQUEST = "1.2.840.113556.1.4.473"
SORT_RESPONSE = "1.2.840.113556.1.4.474"
VLV_REQUEST = "2.16.840.1.113730.3.4.9"
VLV_RESPONSE = "2.16.840.1.113730.3.4.10"
PAGED_RESULTS = "1.2.840.113556.1.4.319"
PASSWORD_POLICY = "1.3.6.1.4.1.42.2.27.8.5.1"
MATCHED_VALUES = "1.2.826.0.1.3344810.2.3"
DONT_USE_COPY = "1.3.6.1.1.22"
RELAX = "1.3.6.1.4.1.4203.666.5.12"
SUBTREE_DELETE = "1.2.840.113556.1.4.805"
PERMISSIVE_MODIFY = "1.2.840.113556.1.4.1413"
SHOW_DELETED = "1.2.840.113556.1.4.417"
EXTENDED_DN = "1.2.840.113556.1.4.529"

_Value = Union[bytes, str]
_C = TypeVar("_C", bound="Control")


def _text(value: _Value, what: str) -> bytes:
    if type(value) is bytes:
        return value
    if type(value) is str:
        return value.encode("utf-8")
    raise TypeError(f"{what} must be bytes or str, not {type(value).__name__}")


class Control:
    """Control(oid, value=None, critical=False): any control, its value as bytes or None."""

    __slots__ = ("oid", "value", "critical")

    oid: str
    value: Optional[bytes]
    critical: bool

    def __init__(self, oid: str, value: Optional[bytes] = None, critical: bool = False) -> None:
        if not isinstance(oid, str):
            raise TypeError(f"the OID of a control must be str, not {type(oid).__name__}")
        if not oid:
            raise ValueError("the OID of a control cannot be empty")
        if value is not None and not isinstance(value, bytes):
            raise TypeError(f"the value of a control must be bytes or None, "
                            f"not {type(value).__name__}")
        self.oid = oid
        self.value = value
        self.critical = bool(critical)

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(oid={self.oid!r}, value={self.value!r}, "
                f"critical={self.critical!r})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Control):
            return NotImplemented
        return (self.oid, self.value, self.critical) == (other.oid, other.value, other.critical)

    __hash__ = None  # type: ignore[assignment]

    @classmethod
    def _bare(cls: type[_C], oid: str, critical: bool, value: Optional[bytes]) -> _C:
        # An instance of this class with the wire form alone, for a response control.
        control = cls.__new__(cls)
        Control.__init__(control, oid, value, critical)
        return control

    @classmethod
    def _decoded(cls, oid: str, critical: bool, value: Optional[bytes], fields: Any) -> Control:
        # A response control of this class: the wire form, and the fields the library decoded.
        return cls._bare(oid, critical, value)


# ---- request controls without a value --------------------------------------------------------

class _Flag(Control):
    __slots__ = ()
    _OID = ""

    def __init__(self, *, critical: bool = False) -> None:
        super().__init__(self._OID, None, critical)


class ManageDsaIT(_Flag):
    """Treat referral objects as ordinary entries (RFC 3296)."""
    __slots__ = ()
    _OID = MANAGE_DSA_IT


class DontUseCopy(_Flag):
    """Answer from the original, not a copy (RFC 6171)."""
    __slots__ = ()
    _OID = DONT_USE_COPY


class Relax(_Flag):
    """Relax the server's rules for this request (for administrators)."""
    __slots__ = ()
    _OID = RELAX


class SubtreeDelete(_Flag):
    """Delete the entry and everything below it."""
    __slots__ = ()
    _OID = SUBTREE_DELETE


class PermissiveModify(_Flag):
    """Adding a value present, or removing one absent, is not an error."""
    __slots__ = ()
    _OID = PERMISSIVE_MODIFY


class ShowDeleted(_Flag):
    """Include deleted objects in a search."""
    __slots__ = ()
    _OID = SHOW_DELETED


class PasswordPolicy(_Flag):
    """Ask for the password policy state with a bind or a password change; the answer comes
    back as a PasswordPolicyResponse."""
    __slots__ = ()
    _OID = PASSWORD_POLICY


# ---- request controls with a value -----------------------------------------------------------

class Assertion(Control):
    """Assertion(filterstr): the request goes ahead only if the entry matches (RFC 4528); else
    ldap.ASSERTION_FAILED."""

    __slots__ = ("filterstr",)

    def __init__(self, filterstr: str, *, critical: bool = False) -> None:
        super().__init__(ASSERTION, _ldap._control_value("assertion", filterstr), critical)
        self.filterstr = filterstr


class MatchedValues(Control):
    """MatchedValues(filterstr): return only the values that match, e.g. "((mail=*@example.com))"
    (RFC 3876)."""

    __slots__ = ("filterstr",)

    def __init__(self, filterstr: str, *, critical: bool = False) -> None:
        super().__init__(MATCHED_VALUES, _ldap._control_value("matched_values", filterstr),
                         critical)
        self.filterstr = filterstr


class ProxiedAuthz(Control):
    """ProxiedAuthz(authzid): run the request as "dn:..." or "u:..." ("" for anonymous), always
    critical (RFC 4370)."""

    __slots__ = ("authzid",)

    def __init__(self, authzid: _Value) -> None:
        super().__init__(PROXIED_AUTHZ, _text(authzid, "authzid"), True)
        self.authzid = authzid


class _Read(Control):
    __slots__ = ("attrlist",)
    _OID = ""

    def __init__(self, attrlist: Iterable[str] = (), *, critical: bool = False) -> None:
        if isinstance(attrlist, (str, bytes)):
            raise TypeError("attrlist must be a sequence of attribute names, not one name")
        names = list(attrlist)
        super().__init__(self._OID, _ldap._control_value("attribute_selection", names), critical)
        self.attrlist = names


class PreRead(_Read):
    """PreRead(attrlist): the entry as it was before the update, as a ReadEntry (RFC 4527)."""
    __slots__ = ()
    _OID = PRE_READ


class PostRead(_Read):
    """PostRead(attrlist): the entry as it is after the update, as a ReadEntry (RFC 4527)."""
    __slots__ = ()
    _OID = POST_READ


def _sort_key(key: str) -> tuple[str, str, bool]:
    # "cn", "-cn" (reverse), "cn:2.5.13.3" (with an ordering rule)
    if not isinstance(key, str):
        raise TypeError(f"a sort key must be str, not {type(key).__name__}")
    reverse = key.startswith("-")
    attribute, _, rule = key[1 if reverse else 0:].partition(":")
    if not attribute:
        raise ValueError(f"sort key {key!r} names no attribute")
    if ":" in key and not rule:
        raise ValueError(f"sort key {key!r} has an empty ordering rule")
    return attribute, rule, reverse


class Sort(Control):
    """Sort(keys): sort the answer by "cn", "-cn" (reverse) or "cn:2.5.13.3" (with that ordering
    rule), first key first (RFC 2891); the server answers with a SortResult."""

    __slots__ = ("keys",)

    def __init__(self, keys: Sequence[str], *, critical: bool = False) -> None:
        if isinstance(keys, str):
            keys = [keys]
        parsed = [_sort_key(key) for key in keys]
        if not parsed:
            raise ValueError("Sort needs at least one key")
        super().__init__(SORT_REQUEST, _ldap._control_value("sort", parsed), critical)
        self.keys = list(keys)


class VirtualListView(Control):
    """VirtualListView(before, after, offset=..., count=... | assertion=..., context=None): a
    window of a sorted answer, by position or by the first entry at or past `assertion`; it
    needs a Sort control beside it. The server answers with a VirtualListViewResponse."""

    __slots__ = ("before", "after", "offset", "count", "assertion", "context")

    def __init__(self, before: int, after: int, offset: Optional[int] = None,
                 count: Optional[int] = None, *, assertion: Optional[_Value] = None,
                 context: Optional[bytes] = None, critical: bool = False) -> None:
        if assertion is None:
            if offset is None:
                raise ValueError("VirtualListView needs offset (and count) or assertion")
            count = 0 if count is None else count
        elif offset is not None or count is not None:
            raise ValueError("VirtualListView takes offset and count, or assertion, not both")
        for name, number in (("before", before), ("after", after), ("offset", offset),
                             ("count", count)):
            if number is not None and (not isinstance(number, int) or number < 0):
                raise ValueError(f"{name} must be an int from 0 up")
        if context is not None and not isinstance(context, bytes):
            raise TypeError("context must be bytes or None")
        value = _ldap._control_value(
            "vlv", before, after, offset or 0, count or 0,
            None if assertion is None else _text(assertion, "assertion"), context)
        super().__init__(VLV_REQUEST, value, critical)
        self.before, self.after = before, after
        self.offset, self.count = offset, count
        self.assertion, self.context = assertion, context


class ExtendedDN(Control):
    """ExtendedDN(format=1): DNs with the objects' GUID and SID (0: hexadecimal, 1: text)."""

    __slots__ = ("format",)

    def __init__(self, format: int = 1, *, critical: bool = False) -> None:
        super().__init__(EXTENDED_DN, _ldap._control_value("extended_dn", format), critical)
        self.format = format


class PagedResults(Control):
    """PagedResults(size, cookie=b""): ask for a page of `size` entries (RFC 2696). The server's
    answer is one too: .size its estimate of the whole, .cookie what asks for the next page
    (b"" after the last)."""

    __slots__ = ("size", "cookie")

    def __init__(self, size: int, cookie: bytes = b"", *, critical: bool = False) -> None:
        if not isinstance(cookie, bytes):
            raise TypeError("cookie must be bytes")
        super().__init__(PAGED_RESULTS, _ldap._control_value("paged", size, cookie), critical)
        self.size, self.cookie = size, cookie

    @classmethod
    def _decoded(cls, oid: str, critical: bool, value: Optional[bytes], fields: Any) -> Control:
        control = cls._bare(oid, critical, value)
        control.size, control.cookie = fields
        return control


# ---- response controls -----------------------------------------------------------------------

class ReadEntry(Control):
    """The answer of PreRead and PostRead: .dn and .attrs ({name: [values]}) of the entry."""

    __slots__ = ("dn", "attrs")

    dn: str
    attrs: dict[str, list[bytes]]

    @classmethod
    def _decoded(cls, oid: str, critical: bool, value: Optional[bytes], fields: Any) -> Control:
        control = cls._bare(oid, critical, value)
        control.dn, control.attrs = fields
        return control


class SortResult(Control):
    """The answer of Sort: .result, a result code (0: sorted), and .attribute, the attribute
    that stopped it, or None."""

    __slots__ = ("result", "attribute")

    result: int
    attribute: Optional[str]

    @classmethod
    def _decoded(cls, oid: str, critical: bool, value: Optional[bytes], fields: Any) -> Control:
        control = cls._bare(oid, critical, value)
        control.result, control.attribute = fields
        return control


class VirtualListViewResponse(Control):
    """The answer of VirtualListView: .target (the position of the target entry), .count (the
    server's estimate of the whole), .result (a result code) and .context (bytes or None)."""

    __slots__ = ("target", "count", "result", "context")

    target: int
    count: int
    result: int
    context: Optional[bytes]

    @classmethod
    def _decoded(cls, oid: str, critical: bool, value: Optional[bytes], fields: Any) -> Control:
        control = cls._bare(oid, critical, value)
        control.target, control.count, control.result, control.context = fields
        return control


_POLICY_ERRORS = (
    "passwordExpired", "accountLocked", "changeAfterReset", "passwordModNotAllowed",
    "mustSupplyOldPassword", "insufficientPasswordQuality", "passwordTooShort",
    "passwordTooYoung", "passwordInHistory",
)


class PasswordPolicyResponse(Control):
    """The answer of PasswordPolicy: .expires_in (seconds until the password expires) and
    .grace_remaining (binds left after it has), each None when not sent, and .error, a name such
    as "passwordExpired" or "accountLocked", or None."""

    __slots__ = ("expires_in", "grace_remaining", "error")

    expires_in: Optional[int]
    grace_remaining: Optional[int]
    error: Optional[str]

    @classmethod
    def _decoded(cls, oid: str, critical: bool, value: Optional[bytes], fields: Any) -> Control:
        control = cls._bare(oid, critical, value)
        expires_in, grace, error = fields
        control.expires_in = expires_in
        control.grace_remaining = grace
        if error is None:
            control.error = None
        elif 0 <= error < len(_POLICY_ERRORS):
            control.error = _POLICY_ERRORS[error]
        else:
            control.error = str(error)  # a number the draft does not name
        return control


# The response controls decoded into a class of their own, by OID.
_RESPONSES: dict[str, type[Control]] = {
    PRE_READ: ReadEntry,
    POST_READ: ReadEntry,
    SORT_RESPONSE: SortResult,
    VLV_RESPONSE: VirtualListViewResponse,
    PAGED_RESULTS: PagedResults,
    PASSWORD_POLICY: PasswordPolicyResponse,
}


def _from_wire(oid: str, critical: bool, value: Optional[bytes]) -> Control:
    # A response control as the extension read it; a value that does not decode raises
    # ldap.DECODING_ERROR.
    cls = _RESPONSES.get(oid)
    if cls is None:
        return Control(oid, value, critical)
    fields = _ldap._decode_control(oid, b"" if value is None else value)
    return cls._decoded(oid, critical, value, fields)


# ---- what the response=True forms and result_ext answer --------------------------------------

class Referral(NamedTuple):
    """A search continuation reference that was not followed: its URLs, and the exception that
    stopped it (None when referrals are off)."""

    urls: list[str]
    error: Optional[BaseException]


class Result(NamedTuple):
    """An answer with all it carried: its type ("RES_SEARCH_RESULT", ...), the data the plain
    form answers, its message id, the response controls and the references not followed."""

    type: Optional[str]
    data: Any
    msgid: int
    controls: list[Control]
    referrals: list[Referral]
