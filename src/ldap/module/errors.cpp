#include "module/errors.hpp"

#include <cerrno>
#include <cstring>

namespace ldapmodule {

PyObject* LDAPexception = nullptr;

namespace {

constexpr int kLastCode = 90;
PyObject* errobjects[kLastCode + 1] = {};

struct NamedCode {
    int code;
    const char* name;  // the qualified class name; the attribute is what follows "ldap."
};

constexpr NamedCode kNamedCodes[] = {
    {LDAP_SUCCESS, "ldap.SUCCESS"},
    {LDAP_OPERATIONS_ERROR, "ldap.OPERATIONS_ERROR"},
    {LDAP_PROTOCOL_ERROR, "ldap.PROTOCOL_ERROR"},
    {LDAP_TIMELIMIT_EXCEEDED, "ldap.TIMELIMIT_EXCEEDED"},
    {LDAP_SIZELIMIT_EXCEEDED, "ldap.SIZELIMIT_EXCEEDED"},
    {LDAP_COMPARE_FALSE, "ldap.COMPARE_FALSE"},
    {LDAP_COMPARE_TRUE, "ldap.COMPARE_TRUE"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "ldap.STRONG_AUTH_NOT_SUPPORTED"},
    {LDAP_STRONG_AUTH_REQUIRED, "ldap.STRONG_AUTH_REQUIRED"},
    {LDAP_PARTIAL_RESULTS, "ldap.PARTIAL_RESULTS"},
    {LDAP_NO_SUCH_ATTRIBUTE, "ldap.NO_SUCH_ATTRIBUTE"},
    {LDAP_UNDEFINED_TYPE, "ldap.UNDEFINED_TYPE"},
    {LDAP_INAPPROPRIATE_MATCHING, "ldap.INAPPROPRIATE_MATCHING"},
    {LDAP_CONSTRAINT_VIOLATION, "ldap.CONSTRAINT_VIOLATION"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "ldap.TYPE_OR_VALUE_EXISTS"},
    {LDAP_INVALID_SYNTAX, "ldap.INVALID_SYNTAX"},
    {LDAP_NO_SUCH_OBJECT, "ldap.NO_SUCH_OBJECT"},
    {LDAP_ALIAS_PROBLEM, "ldap.ALIAS_PROBLEM"},
    {LDAP_INVALID_DN_SYNTAX, "ldap.INVALID_DN_SYNTAX"},
    {LDAP_IS_LEAF, "ldap.IS_LEAF"},
    {LDAP_ALIAS_DEREF_PROBLEM, "ldap.ALIAS_DEREF_PROBLEM"},
    {LDAP_INAPPROPRIATE_AUTH, "ldap.INAPPROPRIATE_AUTH"},
    {LDAP_INVALID_CREDENTIALS, "ldap.INVALID_CREDENTIALS"},
    {LDAP_INSUFFICIENT_ACCESS, "ldap.INSUFFICIENT_ACCESS"},
    {LDAP_BUSY, "ldap.BUSY"},
    {LDAP_UNAVAILABLE, "ldap.UNAVAILABLE"},
    {LDAP_UNWILLING_TO_PERFORM, "ldap.UNWILLING_TO_PERFORM"},
    {LDAP_LOOP_DETECT, "ldap.LOOP_DETECT"},
    {LDAP_NAMING_VIOLATION, "ldap.NAMING_VIOLATION"},
    {LDAP_OBJECT_CLASS_VIOLATION, "ldap.OBJECT_CLASS_VIOLATION"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "ldap.NOT_ALLOWED_ON_NONLEAF"},
    {LDAP_NOT_ALLOWED_ON_RDN, "ldap.NOT_ALLOWED_ON_RDN"},
    {LDAP_ALREADY_EXISTS, "ldap.ALREADY_EXISTS"},
    {LDAP_NO_OBJECT_CLASS_MODS, "ldap.NO_OBJECT_CLASS_MODS"},
    {LDAP_RESULTS_TOO_LARGE, "ldap.RESULTS_TOO_LARGE"},
    {LDAP_OTHER, "ldap.OTHER"},
    {LDAP_SERVER_DOWN, "ldap.SERVER_DOWN"},
    {LDAP_LOCAL_ERROR, "ldap.LOCAL_ERROR"},
    {LDAP_ENCODING_ERROR, "ldap.ENCODING_ERROR"},
    {LDAP_DECODING_ERROR, "ldap.DECODING_ERROR"},
    {LDAP_TIMEOUT, "ldap.TIMEOUT"},
    {LDAP_AUTH_UNKNOWN, "ldap.AUTH_UNKNOWN"},
    {LDAP_FILTER_ERROR, "ldap.FILTER_ERROR"},
    {LDAP_USER_CANCELLED, "ldap.USER_CANCELLED"},
    {LDAP_PARAM_ERROR, "ldap.PARAM_ERROR"},
    {LDAP_NO_MEMORY, "ldap.NO_MEMORY"},
};

bool put_text(PyObject* dict, const char* key, const std::optional<std::string>& text) {
    if (!text || text->empty()) return true;
    PyRef value(text_to_str(text->data(), static_cast<Py_ssize_t>(text->size())));
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Raises the exception of `code` with its value dictionary; the texts are optional.
PyObject* raise_code(int code, const std::optional<std::string>& matched,
                     const std::optional<std::string>& info) {
    PyObject* exc = (code >= 0 && code <= kLastCode && errobjects[code]) ? errobjects[code]
                                                                        : LDAPexception;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef desc(text_to_str(ldap_err2string(code)));
    if (!desc || PyDict_SetItemString(dict.get(), "desc", desc.get()) != 0) return nullptr;
    if (!put_text(dict.get(), "matched", matched) || !put_text(dict.get(), "info", info))
        return nullptr;
    PyErr_SetObject(exc, dict.get());
    return nullptr;
}

}  // namespace

int install_errors(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    LDAPexception = PyErr_NewException("ldap.error", nullptr, nullptr);
    if (!LDAPexception || PyDict_SetItemString(dict, "error", LDAPexception) != 0) return -1;
    for (const NamedCode& row : kNamedCodes) {
        PyObject* exc = PyErr_NewException(row.name, LDAPexception, nullptr);
        if (!exc) return -1;
        errobjects[row.code] = exc;  // the table's reference, kept for the process
        if (PyDict_SetItemString(dict, row.name + std::strlen("ldap."), exc) != 0) return -1;
    }
    return 0;
}

PyObject* LDAPerror(LDAP* ld) {
    LDAPErrorState state = ldap_get_thread_error(ld);
    if (state.code == LDAP_USER_CANCELLED && PyErr_CheckSignals() != 0) return nullptr;
    return raise_code(state.code, state.matched, state.error);
}

PyObject* LDAPerror_errno(int err) {
    errno = err;
    return PyErr_SetFromErrno(LDAPexception);
}

PyObject* LDAPerror_open(int err, const std::string& reason) {
    if (reason.empty()) return LDAPerror_errno(err);
    PyRef text(text_to_str(reason.data(), static_cast<Py_ssize_t>(reason.size())));
    if (!text) return nullptr;
    PyRef value(Py_BuildValue("(iO)", err, text.get()));
    if (!value) return nullptr;
    PyErr_SetObject(LDAPexception, value.get());
    return nullptr;
}

PyObject* LDAPerror_library_fault() {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef desc(text_to_str(ldap_err2string(LDAP_LOCAL_ERROR)));
    if (!desc || PyDict_SetItemString(dict.get(), "desc", desc.get()) != 0) return nullptr;
    PyErr_SetObject(LDAPexception, dict.get());
    return nullptr;
}

}  // namespace ldapmodule
