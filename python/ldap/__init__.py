# The ldap package. The compiled extension, ldap._ldap, does the work; the package presents
# everything it defines under the name "ldap", unchanged: the same functions, constants,
# result-type maps and exception classes, whose names and identities are the extension's own
# ("ldap.error", "ldap.NO_SUCH_OBJECT", functions whose __module__ is "ldap"). The Python-level
# additions live beside it, in this package.

from ldap._ldap import *  # noqa: F401,F403  (the public names: functions, constants, classes)
from ldap._ldap import (  # noqa: F401  (the names that the star leaves out)
    __author__ as __author__,
    __version__ as __version__,
    _forward as _forward,
    _reverse as _reverse,
)
from ldap.entry import Entry as Entry  # noqa: E402  (case-insensitive entries: entry=ldap.Entry)


# pydoc lists every class that dir() names, each with the methods it inherits: some seventy
# lines for each of the result-code classes. ldap.error's docstring lists them, a line each, so
# dir() leaves them out; they stay attributes of the package (and of "from ldap import *").
def __dir__() -> "list[str]":
    def is_result_class(value: object) -> bool:
        return isinstance(value, type) and issubclass(value, error) and value is not error

    return sorted(name for name, value in globals().items()
                  if name != "__dir__" and not is_result_class(value))


# The everyday tools written in Python, beside the extension: LDIF and modification lists.
from ldap import ldif as ldif, modlist as modlist  # noqa: E402

# Controls, and the answers that carry them (result_ext, response=True).
from ldap import controls as controls  # noqa: E402
from ldap.controls import Referral as Referral, Result as Result  # noqa: E402

# Connections shared by many threads, with failover: ldap.ConnectionPool.
from ldap.pool import ConnectionPool as ConnectionPool  # noqa: E402

# The events of sync_iter and persistent_search_iter.
from ldap.sync import SyncEvent as SyncEvent  # noqa: E402
