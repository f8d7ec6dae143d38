# Sphinx configuration of the ldap documentation. `make docs` builds it with warnings as errors,
# against the module installed in the project's virtualenv.

import inspect

import ldap
import ldap._ldap

from sphinx.util import logging

project = "ldap"
author = ldap.__author__
copyright = "2026, " + ldap.__author__
version = release = ldap.__version__

extensions = []
default_role = "code"
primary_domain = "py"
highlight_language = "python3"
exclude_patterns = ["_build"]
# Furo: its text column is as wide at 1280 pixels as on larger screens (CODE_COLUMNS below), and
# a code block wider than the column scrolls rather than hiding its end.
html_theme = "furo"
html_title = f"ldap {release}"
html_static_path = []

# The columns a code block may use and still show every character, at a window 1280 pixels wide
# and any wider one. Furo's text column is 46em of a 16 px page, 736 px, from 63em up (the table
# of contents folds away below 82em, and the column stays); code is set at 81.25 %, 13 px, in a
# monospace face whose characters are 0.6 of its size wide, 7.8 px, inside 0.875rem of padding on
# each side: (736 - 28) / 7.8 = 90.7 columns.
CODE_COLUMNS = 90

logger = logging.getLogger(__name__)


def _expected_objects():
    """Every name the module defines, as the Python domain names its documented objects."""
    names = {f"ldap.{name}" for name in vars(ldap._ldap) if not name.startswith("_")}
    names |= {"ldap._forward", "ldap._reverse", "ldap.__version__", "ldap.__author__"}
    for name, value in vars(ldap.Connection).items():
        public = not name.startswith("_") or name in ("__enter__", "__exit__")
        if public and (callable(value) or inspect.isdatadescriptor(value)):
            names.add(f"ldap.Connection.{name}")
    return names


def check_reference_is_complete(app, env):
    """A name of the module that the reference does not document is a warning (an error here)."""
    documented = set(env.get_domain("py").objects)
    for name in sorted(_expected_objects() - documented):
        logger.warning("the API reference does not document %s", name)


def check_code_fits(app, env):
    """A line of a code block wider than CODE_COLUMNS is a warning (an error here)."""
    from docutils import nodes

    for docname in sorted(env.found_docs):
        doctree = env.get_doctree(docname)
        for block in doctree.findall(lambda n: isinstance(n, (nodes.literal_block,
                                                               nodes.doctest_block))):
            lines = block.astext().expandtabs().splitlines() or [""]
            longest = max(lines, key=len)
            if len(longest) > CODE_COLUMNS:
                logger.warning("a code line of %d columns, past the %d that show at 1280 "
                               "pixels: %r", len(longest), CODE_COLUMNS, longest.strip(),
                               location=block)


def setup(app):
    app.connect("env-check-consistency", check_reference_is_complete)
    app.connect("env-check-consistency", check_code_fits)
