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
html_theme = "alabaster"
html_static_path = []
html_theme_options = {"description": "LDAP directory access for Python", "fixed_sidebar": True}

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


def setup(app):
    app.connect("env-check-consistency", check_reference_is_complete)
