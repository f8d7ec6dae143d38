// The exception classes and the one place where library failures become Python exceptions.
#pragma once

#include "common/pyref.hpp"
#include "module/state.hpp"
#include "api.hpp"

#include <string>

namespace ldapmodule {

// Makes ldap.error and the class of each named result code, into the state and the module: each
// class with a docstring naming its code, and ldap.error with the attributes that read the value
// dictionary (desc, info, matched, controls) and the code (result), which every class inherits.
int install_errors(PyObject* module, ModuleState* state);

// Raises the exception of this thread's last failure on the session, with its value dictionary
// ({"desc", and "matched" / "info" when the server sent them}). A wait cut short by a signal lets
// a pending KeyboardInterrupt (or a signal handler's exception) win. The session must belong to a
// connection object, whose module's classes are raised. Always returns null.
PyObject* LDAPerror(LDAP* ld);
// Raises the exception of a failure recorded on another thread (a job of ldap.aio's pump).
PyObject* LDAPerror_state(ModuleState* state, const LDAPErrorState& failure);
// A failure without a session: ldap.error with (errno, its text).
PyObject* LDAPerror_errno(ModuleState* state, int err);
// Raises the exception of a result code with `info` (when not empty) in its dictionary.
PyObject* LDAPerror_code(ModuleState* state, int code, const std::string& info);
// A failed ldap_open: as above, but with the library's own description when it has one.
PyObject* LDAPerror_open(ModuleState* state, int err, const std::string& reason);
// A fault of the library itself (a call that must not fail did) on a connection's session:
// ldap.error with its dictionary.
PyObject* LDAPerror_library_fault(LDAP* ld);

}  // namespace ldapmodule
