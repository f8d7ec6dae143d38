# Type stubs of the compiled extension, which the package ldap presents as its own names. The
# values of the constants are checked against the module by mypy's stubtest.

import os
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Any, Final, Generic, Literal, TypedDict, TypeVar, final, overload

from ldap.controls import Control, Result
from ldap.schema import Schema
from ldap.sync import SyncEvent

__version__: Final[str]
__author__: Final[str]

# ---------------------------------------------------------------------------
# Values and results

# A value as the server stores it, given as bytes or as str (encoded as UTF-8).
_Value = bytes | str
# The values of one attribute in a modification list: one value, a sequence of them, or None
# (no values: with MOD_DELETE, the whole attribute).
_ModValues = _Value | Sequence[_Value] | None
# An entry as searches return it: its DN and {attribute name: [values, byte-exact]}.
_Entry = tuple[str, dict[str, list[bytes]]]
# What entry= of the searches makes of each entry (ldap.Entry, or any callable (dn, attrs)).
_Item = TypeVar("_Item")
_EntryMaker = Callable[[str, dict[str, list[bytes]]], _Item]
# What a rebind function returns: the DN to bind as, the credentials and the method.
_Credentials = tuple[str, _Value, int]
# A file the TLS settings name.
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# The request controls of an operation (controls=): a sequence of ldap.controls.Control, or None.
_Controls = Sequence[Control] | None

# What tls_info() reports of a protected connection.
class _TLSInfo(TypedDict):
    version: str
    cipher: str
    peer: str
    verified: bool
    resumed: bool

# ---------------------------------------------------------------------------
# Constants

PORT: Final = 389
VERSION1: Final = 1
VERSION2: Final = 2
VERSION: Final = 2
MAX_ATTR_LEN: Final = 100
TAG_MESSAGE: Final = 48
TAG_MSGID: Final = 2
REQ_BIND: Final = 96
REQ_UNBIND: Final = 66
REQ_SEARCH: Final = 99
REQ_MODIFY: Final = 102
REQ_ADD: Final = 104
REQ_DELETE: Final = 74
REQ_MODRDN: Final = 108
REQ_COMPARE: Final = 110
REQ_ABANDON: Final = 80
REQ_UNBIND_30: Final = 98
REQ_DELETE_30: Final = 106
REQ_ABANDON_30: Final = 112

# The result types: each is the string of its own name; _forward and _reverse map them to
# their codes and back.
RES_BIND: Final = "RES_BIND"
RES_SEARCH_ENTRY: Final = "RES_SEARCH_ENTRY"
RES_SEARCH_RESULT: Final = "RES_SEARCH_RESULT"
RES_MODIFY: Final = "RES_MODIFY"
RES_ADD: Final = "RES_ADD"
RES_DELETE: Final = "RES_DELETE"
RES_MODRDN: Final = "RES_MODRDN"
RES_COMPARE: Final = "RES_COMPARE"

RES_ANY: Final = -1
AUTH_NONE: Final = 0
AUTH_SIMPLE: Final = 128
AUTH_KRBV4: Final = 255
AUTH_KRBV41: Final = 129
AUTH_KRBV42: Final = 130
AUTH_SIMPLE_30: Final = 160
AUTH_KRBV41_30: Final = 161
AUTH_KRBV42_30: Final = 162
FILTER_AND: Final = 160
FILTER_OR: Final = 161
FILTER_NOT: Final = 162
FILTER_EQUALITY: Final = 163
FILTER_SUBSTRINGS: Final = 164
FILTER_GE: Final = 165
FILTER_LE: Final = 166
FILTER_PRESENT: Final = 135
FILTER_APPROX: Final = 168
FILTER_PRESENT_30: Final = 167
SUBSTRING_INITIAL: Final = 128
SUBSTRING_ANY: Final = 129
SUBSTRING_FINAL: Final = 130
SUBSTRING_INITIAL_30: Final = 160
SUBSTRING_ANY_30: Final = 161
SUBSTRING_FINAL_30: Final = 162
SCOPE_BASE: Final = 0
SCOPE_ONELEVEL: Final = 1
SCOPE_SUBTREE: Final = 2
MOD_ADD: Final = 0
MOD_DELETE: Final = 1
MOD_REPLACE: Final = 2
MOD_BVALUES: Final = 128
DEFAULT_REFHOPLIMIT: Final = 5
CACHE_BUCKETS: Final = 31
CACHE_OPT_CACHENOERRS: Final = 1
CACHE_OPT_CACHEALLERRS: Final = 2
FILT_MAXSIZ: Final = 1024
DEREF_NEVER: Final = 0
DEREF_SEARCHING: Final = 1
DEREF_FINDING: Final = 2
DEREF_ALWAYS: Final = 3
NO_LIMIT: Final = 0
OPT_REFERRALS: Final = 2
OPT_RESTART: Final = 4
URL_ERR_NOTLDAP: Final = 1
URL_ERR_NODN: Final = 2
URL_ERR_BADSCOPE: Final = 3
URL_ERR_MEM: Final = 4

# Result type name -> code, and code -> result type name (0 -> None). result() names each message
# through the module's own _reverse, whose entries a program may change.
_forward: dict[str, int]
_reverse: dict[int, str | None]

# The flags of _Pump.collect() and flush(), for ldap.aio.
_PUMP_MORE: Final = 1
_PUMP_WRITING: Final = 2
_PUMP_BUSY: Final = 4
_PUMP_JOB_ENDED: Final = 8
_PUMP_SOCKETS: Final = 16

# ---------------------------------------------------------------------------
# Exceptions: ldap.error, and one class for each named result code. Each is raised with a
# dictionary: "desc" always, "matched" and "info" when the server sent them. The attributes read
# that dictionary (None where absent); result is the code, None for the (errno, text) form.

class error(Exception):
    @property
    def desc(self) -> str | None: ...
    @property
    def info(self) -> str | None: ...
    @property
    def matched(self) -> str | None: ...
    @property
    def controls(self) -> list[Control] | None: ...  # the failure's response controls
    @property
    def result(self) -> int | None: ...

class SUCCESS(error): ...
class OPERATIONS_ERROR(error): ...
class PROTOCOL_ERROR(error): ...
class TIMELIMIT_EXCEEDED(error): ...
class SIZELIMIT_EXCEEDED(error): ...
class COMPARE_FALSE(error): ...
class COMPARE_TRUE(error): ...
class STRONG_AUTH_NOT_SUPPORTED(error): ...
class STRONG_AUTH_REQUIRED(error): ...
class PARTIAL_RESULTS(error): ...
class REFERRAL(error): ...
class ADMINLIMIT_EXCEEDED(error): ...
class UNAVAILABLE_CRITICAL_EXTENSION(error): ...
class CONFIDENTIALITY_REQUIRED(error): ...
class SASL_BIND_IN_PROGRESS(error): ...
class NO_SUCH_ATTRIBUTE(error): ...
class UNDEFINED_TYPE(error): ...
class INAPPROPRIATE_MATCHING(error): ...
class CONSTRAINT_VIOLATION(error): ...
class TYPE_OR_VALUE_EXISTS(error): ...
class INVALID_SYNTAX(error): ...
class NO_SUCH_OBJECT(error): ...
class ALIAS_PROBLEM(error): ...
class INVALID_DN_SYNTAX(error): ...
class IS_LEAF(error): ...
class ALIAS_DEREF_PROBLEM(error): ...
class INAPPROPRIATE_AUTH(error): ...
class INVALID_CREDENTIALS(error): ...
class INSUFFICIENT_ACCESS(error): ...
class BUSY(error): ...
class UNAVAILABLE(error): ...
class UNWILLING_TO_PERFORM(error): ...
class LOOP_DETECT(error): ...
class NAMING_VIOLATION(error): ...
class OBJECT_CLASS_VIOLATION(error): ...
class NOT_ALLOWED_ON_NONLEAF(error): ...
class NOT_ALLOWED_ON_RDN(error): ...
class ALREADY_EXISTS(error): ...
class NO_OBJECT_CLASS_MODS(error): ...
class RESULTS_TOO_LARGE(error): ...
class AFFECTS_MULTIPLE_DSAS(error): ...
class OTHER(error): ...
class SERVER_DOWN(error): ...
class LOCAL_ERROR(error): ...
class ENCODING_ERROR(error): ...
class DECODING_ERROR(error): ...
class TIMEOUT(error): ...
class AUTH_UNKNOWN(error): ...
class FILTER_ERROR(error): ...
class USER_CANCELLED(error): ...
class PARAM_ERROR(error): ...
class NO_MEMORY(error): ...
class CANCELED(error): ...
class NO_SUCH_OPERATION(error): ...
class TOO_LATE(error): ...
class CANNOT_CANCEL(error): ...
class ASSERTION_FAILED(error): ...
class AUTHORIZATION_DENIED(error): ...

# ---------------------------------------------------------------------------
# Module functions

def open(
    host: str,
    port: int | None = None,
    /,
    *,
    timeout: float | None = None,
    cafile: _Path | None = None,
    certfile: _Path | None = None,
    keyfile: _Path | None = None,
    verify: bool = True,
    server_name: str | None = None,
    referrals: bool = True,
    max_outstanding: int | None = 64,
    op_timeout: float | None = None,
    keepalive: float | None = None,
) -> Connection: ...
def dn2ufn(dn: str, /) -> str: ...
def explode_dn(dn: str, notypes: int = 0, /) -> list[str]: ...
def is_ldap_url(url: str, /) -> int: ...
# The control values' codecs, for ldap.controls.
def _control_value(kind: str, /, *args: Any) -> bytes: ...
def _decode_control(oid: str, value: bytes, /) -> Any: ...

# The grammar behind ldap.filter and ldap.dn (private: those modules are the public front).
def _filter_escape(value: str | bytes, /) -> str: ...
def _filter_build(template: str, values: tuple[str | bytes, ...], /) -> str: ...
def _dn_escape(value: str | bytes, /) -> str: ...
def _dn_parse(dn: str, /) -> list[list[tuple[str, str | bytes]]]: ...
def _dn_join(rdns: Sequence[Sequence[tuple[str, str | bytes]]], /) -> str: ...
def _dn_normalize(dn: str, /) -> str: ...
# The quick reader of content records behind ldap.ldif.read (private): (entries, offset, lines
# passed, end of the record left to the careful reader, or -1 for the text's end, or -2 for a
# full batch; still at the first record).
def _ldif_entries(
    text: bytes, offset: int, final: bool, first: bool, entry_type: type, /
) -> tuple[list[Any], int, int, int, bool]: ...

# ---------------------------------------------------------------------------
# Connections

@final
class Connection:
    # Session settings, read from and written to the session itself.
    lberoptions: int
    deref: int
    timelimit: int
    sizelimit: int
    refhoplimit: int
    options: int
    version: int
    # The state of the last failure, and the connection's validity (1 until unbind, then 0).
    @property
    def errno(self) -> int: ...
    @property
    def error(self) -> str | None: ...
    @property
    def matched(self) -> str | None: ...
    @property
    def valid(self) -> int: ...
    def __enter__(self) -> Connection: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> Literal[False]: ...
    def unbind(self, /) -> None: ...
    def unbind_s(self, /) -> None: ...
    def abandon(self, msgid: int, /) -> None: ...
    def add(self, dn: str, modlist: Sequence[tuple[str, _ModValues]], /, *, controls: _Controls = ()) -> int: ...
    @overload
    def add_s(
        self, dn: str, modlist: Sequence[tuple[str, _ModValues]], /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> None: ...
    @overload
    def add_s(
        self, dn: str, modlist: Sequence[tuple[str, _ModValues]], /, *, controls: _Controls = (), response: Literal[True]
    ) -> Result: ...
    def bind(self, who: str, cred: _Value, method: int, /, *, controls: _Controls = ()) -> int: ...
    @overload
    def bind_s(
        self, who: str, cred: _Value, method: int, /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> None: ...
    @overload
    def bind_s(
        self, who: str, cred: _Value, method: int, /, *, controls: _Controls = (), response: Literal[True]
    ) -> Result: ...
    def simple_bind(self, who: str | None, passwd: _Value | None, /, *, controls: _Controls = ()) -> int: ...
    @overload
    def simple_bind_s(
        self, who: str | None, passwd: _Value | None, /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> None: ...
    @overload
    def simple_bind_s(
        self, who: str | None, passwd: _Value | None, /, *, controls: _Controls = (), response: Literal[True]
    ) -> Result: ...
    def set_rebind_proc(self, func: Callable[[Connection], _Credentials] | None, /) -> None: ...
    def enable_cache(self, timeout: int = 0, maxmem: int = 0, /) -> None: ...
    def disable_cache(self, /) -> None: ...
    def set_cache_options(self, option: int, /) -> None: ...
    def destroy_cache(self, /) -> None: ...
    def flush_cache(self, /) -> None: ...
    def uncache_entry(self, dn: str, /) -> None: ...
    def uncache_request(self, msgid: int, /) -> None: ...
    def compare(self, dn: str, attr: str, value: _Value, /, *, controls: _Controls = ()) -> int: ...
    @overload
    def compare_s(
        self, dn: str, attr: str, value: _Value, /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> int: ...
    @overload
    def compare_s(
        self, dn: str, attr: str, value: _Value, /, *, controls: _Controls = (), response: Literal[True]
    ) -> Result: ...
    def delete(self, dn: str, /, *, controls: _Controls = ()) -> int: ...
    @overload
    def delete_s(
        self, dn: str, /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> None: ...
    @overload
    def delete_s(
        self, dn: str, /, *, controls: _Controls = (), response: Literal[True]
    ) -> Result: ...
    def modify(self, dn: str, modlist: Sequence[tuple[int, str, _ModValues]], /, *, controls: _Controls = ()) -> int: ...
    @overload
    def modify_s(
        self, dn: str, modlist: Sequence[tuple[int, str, _ModValues]], /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> None: ...
    @overload
    def modify_s(
        self, dn: str, modlist: Sequence[tuple[int, str, _ModValues]], /, *, controls: _Controls = (), response: Literal[True]
    ) -> Result: ...
    def modrdn(self, dn: str, newrdn: str, delold: int = 1, /, *, controls: _Controls = ()) -> int: ...
    @overload
    def modrdn_s(
        self, dn: str, newrdn: str, delold: int = 1, /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> None: ...
    @overload
    def modrdn_s(
        self, dn: str, newrdn: str, delold: int = 1, /, *, controls: _Controls = (), response: Literal[True]
    ) -> Result: ...
    def result(
        self, msgid: int = -1, all: int = 1, timeout: float = -1, /
    ) -> tuple[str | int | None, list[_Entry] | None]: ...
    def result_ext(self, msgid: int = -1, all: int = 1, timeout: float = -1, /) -> Result: ...
    def search(
        self,
        base: str,
        scope: int,
        filter: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        /,
        *,
        controls: _Controls = (),
    ) -> int: ...
    @overload
    def search_s(
        self,
        base: str,
        scope: int,
        filter: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        timeout: float = -1,
        /,
        *,
        entry: None = None,
        ranged: bool = False,
        controls: _Controls = (),
        response: Literal[False] = False,
    ) -> list[_Entry] | None: ...
    @overload
    def search_s(
        self,
        base: str,
        scope: int,
        filter: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        timeout: float = -1,
        /,
        *,
        entry: _EntryMaker[_Item],
        ranged: bool = False,
        controls: _Controls = (),
        response: Literal[False] = False,
    ) -> list[_Item] | None: ...
    @overload
    def search_s(
        self,
        base: str,
        scope: int,
        filter: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        timeout: float = -1,
        /,
        *,
        entry: Callable[[str, dict[str, list[bytes]]], Any] | None = None,
        ranged: bool = False,
        controls: _Controls = (),
        response: Literal[True],
    ) -> Result: ...
    @overload
    def search_st(
        self,
        base: str,
        scope: int,
        filter: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        timeout: float = -1,
        /,
        *,
        entry: None = None,
        ranged: bool = False,
        controls: _Controls = (),
        response: Literal[False] = False,
    ) -> list[_Entry] | None: ...
    @overload
    def search_st(
        self,
        base: str,
        scope: int,
        filter: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        timeout: float = -1,
        /,
        *,
        entry: _EntryMaker[_Item],
        ranged: bool = False,
        controls: _Controls = (),
        response: Literal[False] = False,
    ) -> list[_Item] | None: ...
    @overload
    def search_st(
        self,
        base: str,
        scope: int,
        filter: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        timeout: float = -1,
        /,
        *,
        entry: Callable[[str, dict[str, list[bytes]]], Any] | None = None,
        ranged: bool = False,
        controls: _Controls = (),
        response: Literal[True],
    ) -> Result: ...
    def ufn_search_s(
        self, ufn: str, attrlist: Sequence[str] | None, attrsonly: int = 0, /
    ) -> list[_Entry] | None: ...
    def ufn_setfilter(self, filtername: str, /) -> None: ...
    def ufn_setprefix(self, prefix: str, /) -> None: ...
    def url_search_s(
        self, url: str, attrsonly: int = 0, timeout: float = -1, /
    ) -> list[_Entry] | None: ...
    def url_search_st(
        self, url: str, attrsonly: int = 0, timeout: float = -1, /
    ) -> list[_Entry] | None: ...
    @overload
    def search_iter(
        self,
        /,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        page_size: int = 0,
        timeout: float | None = None,
        *,
        entry: None = None,
        ranged: bool = False,
        controls: _Controls = (),
    ) -> _SearchIterator[_Entry]: ...
    @overload
    def search_iter(
        self,
        /,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        page_size: int = 0,
        timeout: float | None = None,
        *,
        entry: _EntryMaker[_Item],
        ranged: bool = False,
        controls: _Controls = (),
    ) -> _SearchIterator[_Item]: ...
    def sync_iter(
        self,
        /,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Sequence[str] | None = None,
        *,
        cookie: bytes | None = None,
        persist: bool = False,
        timeout: float | None = None,
        controls: _Controls = (),
    ) -> SyncIterator: ...
    def persistent_search_iter(
        self,
        /,
        base: str,
        scope: int,
        filterstr: str = "(objectClass=*)",
        attrlist: Sequence[str] | None = None,
        *,
        changes: Sequence[str] = ("add", "delete", "modify", "moddn"),
        changes_only: bool = True,
        timeout: float | None = None,
        controls: _Controls = (),
    ) -> PersistentSearchIterator: ...
    def start_tls_s(self, /) -> None: ...
    def tls_info(self, /) -> _TLSInfo | None: ...
    def schema(self, /) -> Schema: ...
    def sasl_bind_s(
        self,
        /,
        mechanism: str,
        user: str | None = None,
        password: bytes | str | None = None,
        authzid: str | None = None,
        realm: str | None = None,
        *,
        min_ssf: int | None = None,
        max_ssf: int | None = None,
        canonicalize: bool = True,
        controls: _Controls = (),
        response: bool = False,
    ) -> Result | None: ...
    @overload
    def whoami_s(
        self, /, *, controls: _Controls = (), response: Literal[False] = False
    ) -> str: ...
    @overload
    def whoami_s(self, /, *, controls: _Controls = (), response: Literal[True]) -> Result: ...
    @overload
    def passwd_s(
        self,
        /,
        user: bytes | str | None = None,
        oldpw: bytes | str | None = None,
        newpw: bytes | str | None = None,
        *,
        controls: _Controls = (),
        response: Literal[False] = False,
    ) -> bytes | None: ...
    @overload
    def passwd_s(
        self,
        /,
        user: bytes | str | None = None,
        oldpw: bytes | str | None = None,
        newpw: bytes | str | None = None,
        *,
        controls: _Controls = (),
        response: Literal[True],
    ) -> Result: ...
    @overload
    def extop_s(
        self,
        /,
        oid: str,
        value: bytes | str | None = None,
        *,
        controls: _Controls = (),
        response: Literal[False] = False,
    ) -> tuple[str | None, bytes | None]: ...
    @overload
    def extop_s(
        self,
        /,
        oid: str,
        value: bytes | str | None = None,
        *,
        controls: _Controls = (),
        response: Literal[True],
    ) -> Result: ...

# The iterator of Connection.search_iter (named ldap.SearchIterator; made by search_iter only).
@final
class _SearchIterator(Generic[_Item]):
    def __iter__(self) -> _SearchIterator[_Item]: ...
    def __next__(self) -> _Item: ...
    def close(self, /) -> None: ...
    @property
    def controls(self) -> list[Control] | None: ...  # the final result's, once ended
    def __enter__(self, /) -> _SearchIterator[_Item]: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> Literal[False]: ...

# The iterators of Connection.sync_iter and Connection.persistent_search_iter (made by them only).
@final
class SyncIterator:
    def __iter__(self) -> SyncIterator: ...
    def __next__(self) -> SyncEvent: ...
    def close(self, /) -> None: ...
    @property
    def cookie(self) -> bytes | None: ...  # the newest cookie whose events have all been yielded
    @property
    def present_phase(self) -> bool: ...
    @property
    def controls(self) -> list[Control] | None: ...  # the final result's, once ended
    def __enter__(self, /) -> SyncIterator: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> Literal[False]: ...

@final
class PersistentSearchIterator:
    def __iter__(self) -> PersistentSearchIterator: ...
    def __next__(self) -> SyncEvent: ...
    def close(self, /) -> None: ...
    @property
    def controls(self) -> list[Control] | None: ...
    def __enter__(self, /) -> PersistentSearchIterator: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> Literal[False]: ...

# The primitive under ldap.aio: one session driven by an event loop (made by ldap.aio only).
# Keys of collect()'s items are message ids, or minus the number of a job (open, start_tls,
# sasl_bind).
@final
class _Pump:
    def __new__(cls) -> _Pump: ...
    @property
    def connection(self) -> Connection | None: ...
    def fileno(self) -> int: ...
    def collect(self) -> tuple[int, list[tuple[int, bool, Any, BaseException | None]]]: ...
    def watched(self) -> tuple[list[int], list[int]]: ...
    def flush(self) -> int: ...
    def close(self) -> None: ...
    def open(
        self,
        host: str,
        port: int | None = None,
        /,
        *,
        timeout: float | None = None,
        cafile: _Path | None = None,
        certfile: _Path | None = None,
        keyfile: _Path | None = None,
        verify: bool = True,
        server_name: str | None = None,
        referrals: bool = True,
        max_outstanding: int | None = 64,
        op_timeout: float | None = None,
        keepalive: float | None = None,
    ) -> int: ...
    def start_tls(self) -> int: ...
    def sasl_bind(
        self,
        /,
        mechanism: str,
        user: str | None = None,
        password: bytes | str | None = None,
        authzid: str | None = None,
        realm: str | None = None,
        *,
        min_ssf: int | None = None,
        max_ssf: int | None = None,
        canonicalize: bool = True,
        controls: _Controls = (),
        response: bool = False,
    ) -> int: ...
    def whoami(self, /, *, controls: _Controls = (), response: bool = False) -> int: ...
    def respond(self, msgid: int, /) -> None: ...
    def passwd(
        self,
        /,
        user: bytes | str | None = None,
        oldpw: bytes | str | None = None,
        newpw: bytes | str | None = None,
        *,
        controls: _Controls = (),
        response: bool = False,
    ) -> int: ...
    def extop(
        self,
        /,
        oid: str,
        value: bytes | str | None = None,
        *,
        controls: _Controls = (),
        response: bool = False,
    ) -> int: ...
    def failure(self, code: int, info: str = "", /) -> BaseException: ...
    def abandon(self, msgid: int, /) -> None: ...
    def cursor(
        self,
        base: str,
        scope: int,
        filterstr: str,
        attrlist: Sequence[str] | None = None,
        attrsonly: int = 0,
        page_size: int = 0,
        /,
        *,
        controls: _Controls = (),
    ) -> int: ...
    def sync_cursor(
        self,
        base: str,
        scope: int,
        filterstr: str,
        attrlist: Sequence[str] | None = None,
        *,
        cookie: bytes | None = None,
        persist: bool = False,
        controls: _Controls = (),
    ) -> int: ...
    def psearch_cursor(
        self,
        base: str,
        scope: int,
        filterstr: str,
        attrlist: Sequence[str] | None = None,
        *,
        changes: Sequence[str] = ("add", "delete", "modify", "moddn"),
        changes_only: bool = True,
        controls: _Controls = (),
    ) -> int: ...
    def sync_finish(self, cursor: int, /) -> list[Any]: ...
    def sync_restart(self, cursor: int, /) -> list[Any] | None: ...
    def cancel(self, msgid: int, /) -> int: ...
    def cursor_due(self, cursor: int, /) -> int: ...
    def cursor_controls(self, cursor: int, /) -> list[Control]: ...
    def cursor_ahead(self, cursor: int, /) -> int: ...
    def cursor_close(self, cursor: int, /) -> None: ...
