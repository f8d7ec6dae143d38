// Module functions on DNs and LDAP URLs; no connection needed.
#pragma once

#include "common/pyref.hpp"

namespace ldapmodule {

PyObject* dn2ufn(PyObject* module, PyObject* args);
PyObject* explode_dn(PyObject* module, PyObject* args);
PyObject* is_ldap_url(PyObject* module, PyObject* args);
extern const char dn2ufn_doc[];
extern const char explode_dn_doc[];
extern const char is_ldap_url_doc[];

}  // namespace ldapmodule
