"""Search filters from user input (RFC 4515), without filter injection.

``escape(value)`` makes any value safe to stand in a filter's assertion value; ``build(template,
*values)`` puts each value, escaped, where the template has ``{}`` and checks that the result is
a filter. The work is done by the client library's own filter grammar, the one that encodes
filters for the wire, so what ``build`` accepts is exactly what a search accepts.
"""

from typing import Union

from ldap._ldap import _filter_build, _filter_escape

__all__ = ["build", "escape"]


def escape(value: Union[str, bytes]) -> str:
    """Answer ``value`` escaped for a filter: ``*``, ``(``, ``)``, ``\\``, NUL and bytes that
    are not UTF-8 as ``\\hh`` (lower-case hex); everything else as it is."""
    return _filter_escape(value)


def build(template: str, *values: Union[str, bytes]) -> str:
    """Answer ``template`` with each ``{}`` replaced by the next value, escaped.

    ``{{`` and ``}}`` stand for a literal brace. Raises ValueError, naming the offset, when the
    number of values does not fit the template or when the result is not a valid filter."""
    return _filter_build(template, values)
