// The library's constants as module attributes, and the result-type maps.
#pragma once

#include "common/pyref.hpp"

namespace ldapmodule {

int install_constants(PyObject* module);

// A new reference to the name of a result type: the RES_ string for the eight types, None for 0
// (the wait ended without a message), else whatever _reverse holds, else the code as an int.
PyObject* result_type_object(int code);

}  // namespace ldapmodule
