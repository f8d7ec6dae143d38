// The extension's primitive for ldap.aio (python/ldap/aio.py): ldap._ldap._Pump.
#pragma once

#include "common/pyref.hpp"

namespace ldapmodule {

struct ModuleState;

// Makes the type _Pump for the module, into state->pump_type.
int make_pump_type(PyObject* module, ModuleState* state);

}  // namespace ldapmodule
