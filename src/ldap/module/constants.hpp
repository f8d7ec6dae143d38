// The library's constants as module attributes, and the result-type maps.
#pragma once

#include "common/pyref.hpp"
#include "module/state.hpp"

namespace ldapmodule {

// Installs the constants and the two result-type maps, which the state keeps.
int install_constants(PyObject* module, ModuleState* state);

// A new reference to the name of a result type: the RES_ string for the eight types, None for 0
// (the wait ended without a message), else whatever the state's _reverse holds, else the code as
// an int.
PyObject* result_type_object(ModuleState* state, int code);

}  // namespace ldapmodule
