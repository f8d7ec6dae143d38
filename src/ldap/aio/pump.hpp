// The extension's primitive for ldap.aio (python/ldap/aio.py): ldap._ldap._Pump.
#pragma once

#include "common/pyref.hpp"

namespace ldapmodule {

// Adds the type _Pump to the extension module.
int make_pump_type(PyObject* module);

}  // namespace ldapmodule
