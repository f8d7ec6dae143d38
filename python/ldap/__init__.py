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
