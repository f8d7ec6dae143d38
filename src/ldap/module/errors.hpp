// The exception classes and the one place where library failures become Python exceptions.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <string>

namespace ldapmodule {

// ldap.error, the base of every exception the module raises for a library failure.
extern PyObject* LDAPexception;

int install_errors(PyObject* module);

// Raises the exception of this thread's last failure on the session, with its value dictionary
// ({"desc", and "matched" / "info" when the server sent them}). A wait cut short by a signal lets
// a pending KeyboardInterrupt (or a signal handler's exception) win. Always returns null.
PyObject* LDAPerror(LDAP* ld);
// A failure without a session: ldap.error with (errno, its text).
PyObject* LDAPerror_errno(int err);
// A failed ldap_open: as above, but with the library's own description when it has one.
PyObject* LDAPerror_open(int err, const std::string& reason);
// A fault of the library itself (a call that must not fail did): ldap.error with its dictionary.
PyObject* LDAPerror_library_fault();

}  // namespace ldapmodule
