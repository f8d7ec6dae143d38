/*
 * Sends warnings to Python's "ldap" logger, among them one per readable continuation reference in
 * a result chain; callers must hold the interpreter lock.
 */
#include "common/log.hpp"

#include <vector>

namespace ldapmodule {

void log_warning(const std::string& text) {
    PyObject *type, *value, *traceback;
    // A pending exception is set aside here, since the Python calls below must not run with one
    // set.
    PyErr_Fetch(&type, &value, &traceback);
    PyRef logging(PyImport_ImportModule("logging"));
    PyRef logger(logging ? PyObject_CallMethod(logging.get(), "getLogger", "s", "ldap") : nullptr);
    PyRef enabled(logger ? PyObject_CallMethod(logger.get(), "isEnabledFor", "i", 30) : nullptr);
    if (enabled && PyObject_IsTrue(enabled.get()) == 1) {
        // The text goes in as an argument, so percent signs inside it are not read as formatting.
        PyRef done(PyObject_CallMethod(logger.get(), "warning", "ss#", "%s", text.data(),
                                       static_cast<Py_ssize_t>(text.size())));
    }
    // Import, lookup or decoding failures end here, leaving the caller's error state as it was.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

void log_unfollowed_references(LDAP* ld, LDAPMessage* chain) {
    for (LDAPMessage* ref = ldap_first_reference(ld, chain); ref;
         ref = ldap_next_reference(ld, ref)) {
        std::string reason;
        if (ldap_parse_reference(ld, ref, nullptr, &reason) != LDAP_SUCCESS || reason.empty())
            continue;
        log_warning("search continuation reference not followed: " + reason);
    }
}

}  // namespace ldapmodule
