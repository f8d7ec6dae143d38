"""Distinguished names (RFC 4514): escaping values, parsing, joining and normalising.

``parse`` answers a DN as its RDNs, most specific first, each a list of ``(type, value)`` pairs:
values are unescaped str, or bytes for a ``#hex`` value (the BER encoding of the value, which
the syntax leaves to the schema). ``join`` is its inverse. ``normalize`` gives one spelling for
all spellings of a DN. The grammar is the client library's own, the one every DN the module
sends goes through.
"""

from typing import List, Sequence, Tuple, Union

from ldap._ldap import _dn_escape, _dn_join, _dn_normalize, _dn_parse

__all__ = ["AVA", "RDN", "escape", "join", "normalize", "parse"]

AVA = Tuple[str, Union[str, bytes]]
"""One ``(type, value)`` pair of an RDN."""
RDN = List[AVA]
"""One RDN: its pairs (more than one for a multi-valued RDN such as ``cn=A+sn=B``)."""


def escape(value: Union[str, bytes]) -> str:
    """Answer ``value`` escaped as an attribute value in a DN (RFC 4514 section 2.4)."""
    return _dn_escape(value)


def parse(dn: str) -> List[RDN]:
    """Answer the RDNs of ``dn``, most specific first; ValueError, naming the offset, for a
    text that is no DN. The empty DN (the root) has no RDNs."""
    return _dn_parse(dn)


def join(rdns: Sequence[Sequence[Tuple[str, Union[str, bytes]]]]) -> str:
    """Answer the DN made of ``rdns``, each value escaped (bytes as ``#hex``): the inverse of
    ``parse``."""
    return _dn_join(rdns)


def normalize(dn: str) -> str:
    """Answer ``dn`` with types in lower case, values minimally escaped, the pairs of a
    multi-valued RDN sorted and no blanks around separators, so that two spellings of one DN
    compare equal. Values keep their case."""
    return _dn_normalize(dn)
