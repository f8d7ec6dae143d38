#include "module/errors.hpp"

#include "connection/connection.hpp"

#include <cerrno>
#include <cstring>

namespace ldapmodule {

namespace {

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
    {LDAP_REFERRAL, "ldap.REFERRAL"},
    {LDAP_ADMINLIMIT_EXCEEDED, "ldap.ADMINLIMIT_EXCEEDED"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "ldap.UNAVAILABLE_CRITICAL_EXTENSION"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "ldap.CONFIDENTIALITY_REQUIRED"},
    {LDAP_SASL_BIND_IN_PROGRESS, "ldap.SASL_BIND_IN_PROGRESS"},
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
    {LDAP_AFFECTS_MULTIPLE_DSAS, "ldap.AFFECTS_MULTIPLE_DSAS"},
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
    {LDAP_CANCELED, "ldap.CANCELED"},
    {LDAP_NO_SUCH_OPERATION, "ldap.NO_SUCH_OPERATION"},
    {LDAP_TOO_LATE, "ldap.TOO_LATE"},
    {LDAP_CANNOT_CANCEL, "ldap.CANNOT_CANCEL"},
    {LDAP_ASSERTION_FAILED, "ldap.ASSERTION_FAILED"},
    {LDAP_AUTHORIZATION_DENIED, "ldap.AUTHORIZATION_DENIED"},
};

constexpr bool codes_fit_the_table() {
    for (const NamedCode& row : kNamedCodes)
        if (row.code < 0 || row.code >= kErrorTableSize) return false;
    return true;
}
static_assert(codes_fit_the_table(), "a named result code beyond ModuleState::errobjects");

bool put_text(PyObject* dict, const char* key, const std::optional<std::string>& text) {
    if (!text || text->empty()) return true;
    PyRef value(text_to_str(text->data(), static_cast<Py_ssize_t>(text->size())));
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Raises the exception of `code` with its value dictionary; the texts are optional.
PyObject* raise_code(ModuleState* state, int code, const std::optional<std::string>& matched,
                     const std::optional<std::string>& info) {
    PyObject* exc = (code >= 0 && code < kErrorTableSize && state->errobjects[code])
                        ? state->errobjects[code]
                        : state->error;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef desc(text_to_str(ldap_err2string(code)));
    if (!desc || PyDict_SetItemString(dict.get(), "desc", desc.get()) != 0) return nullptr;
    if (!put_text(dict.get(), "matched", matched) || !put_text(dict.get(), "info", info))
        return nullptr;
    PyErr_SetObject(exc, dict.get());
    return nullptr;
}

// The module state of a session's connection; SystemError for a session that has none, which
// would be a fault of the module.
ModuleState* session_state(LDAP* ld) {
    ModuleState* state = state_of_session(ld);
    if (!state) PyErr_SetString(PyExc_SystemError, "ldap: session without a connection object");
    return state;
}

}  // namespace

int install_errors(PyObject* module, ModuleState* state) {
    PyObject* dict = PyModule_GetDict(module);
    state->error = PyErr_NewException("ldap.error", nullptr, nullptr);
    if (!state->error || PyDict_SetItemString(dict, "error", state->error) != 0) return -1;
    for (const NamedCode& row : kNamedCodes) {
        PyObject* exc = PyErr_NewException(row.name, state->error, nullptr);
        if (!exc) return -1;
        state->errobjects[row.code] = exc;  // the table's reference, kept as long as the module
        if (PyDict_SetItemString(dict, row.name + std::strlen("ldap."), exc) != 0) return -1;
    }
    return 0;
}

PyObject* LDAPerror(LDAP* ld) {
    ModuleState* module = session_state(ld);
    if (!module) return nullptr;
    LDAPErrorState state = ldap_get_thread_error(ld);
    if (state.code == LDAP_USER_CANCELLED && PyErr_CheckSignals() != 0) return nullptr;
    return raise_code(module, state.code, state.matched, state.error);
}

PyObject* LDAPerror_state(ModuleState* state, const LDAPErrorState& failure) {
    return raise_code(state, failure.code, failure.matched, failure.error);
}

PyObject* LDAPerror_code(ModuleState* state, int code, const std::string& info) {
    return raise_code(state, code, std::nullopt,
                      info.empty() ? std::nullopt : std::optional<std::string>(info));
}

PyObject* LDAPerror_errno(ModuleState* state, int err) {
    errno = err;
    return PyErr_SetFromErrno(state->error);
}

PyObject* LDAPerror_open(ModuleState* state, int err, const std::string& reason) {
    if (reason.empty()) return LDAPerror_errno(state, err);
    PyRef text(text_to_str(reason.data(), static_cast<Py_ssize_t>(reason.size())));
    if (!text) return nullptr;
    PyRef value(Py_BuildValue("(iO)", err, text.get()));
    if (!value) return nullptr;
    PyErr_SetObject(state->error, value.get());
    return nullptr;
}

PyObject* LDAPerror_library_fault(LDAP* ld) {
    ModuleState* state = session_state(ld);
    if (!state) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef desc(text_to_str(ldap_err2string(LDAP_LOCAL_ERROR)));
    if (!desc || PyDict_SetItemString(dict.get(), "desc", desc.get()) != 0) return nullptr;
    PyErr_SetObject(state->error, dict.get());
    return nullptr;
}

}  // namespace ldapmodule
