// A Python function that supplies the credentials when the library follows a referral.
//
// One registration serves the whole module: the function, and the connection it was registered
// through, kept in the module's state (so each interpreter has its own). The library calls
// rebind_callback on the thread that is blocked in a call on the session; the callback borrows
// that thread's parked state through the session's own connection object (ResumedCall), so that
// it holds the interpreter lock for the Python call and parks the state again on its way back to
// the library.
#include "connection/connection.hpp"
#include "module/errors.hpp"
#include "operations/operations.hpp"

#include <cstdlib>
#include <cstring>

namespace ldapmodule {

const char set_rebind_proc_doc[] =
    "set_rebind_proc($self, func, /)\n--\n\n"
    "set_rebind_proc(func) -> None\n"
    "\n"
    "Register func to supply credentials when the library follows a referral to\n"
    "another server. func is called with this connection object and returns a\n"
    "(who, cred, method) tuple as bind takes. None clears the registration.\n"
    "Only one function is registered for the whole module at a time.";

namespace {

void clear_registration(ModuleState* state) {
    state->rebind_ld.store(nullptr, std::memory_order_release);
    Py_CLEAR(state->rebind_func);
}

// Credentials are wiped before their memory goes back.
void free_secret(char* text) {
    if (!text) return;
    volatile char* p = text;
    while (*p) *p++ = '\0';
    std::free(text);
}

char* copy_text(const char* text, Py_ssize_t size) {
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, static_cast<size_t>(size));
    copy[size] = '\0';
    return copy;
}

void report_failure(PyObject* func) {
    // A SystemExit must not end the process from inside a library call.
    if (PyErr_ExceptionMatches(PyExc_SystemExit))
        PyErr_WriteUnraisable(func);
    else
        PyErr_Print();
}

// Runs the registered function with the interpreter lock held; the outcome for the library.
int call_rebind_function(LDAPObject* self, char** who, char** cred, int* method) {
    ModuleState* state = self->state;
    if (state->rebind_ld.load(std::memory_order_acquire) != self || !state->rebind_func ||
        !self->valid)
        return LDAP_OPERATIONS_ERROR;
    // The function may replace the registration while it runs.
    PyRef func = PyRef::borrowed(state->rebind_func);
    PyRef answer(PyObject_CallOneArg(func.get(), reinterpret_cast<PyObject*>(self)));
    if (!answer) {
        report_failure(func.get());
        return LDAP_OPERATIONS_ERROR;
    }
    TextArg who_arg("who");
    ValueArg cred_arg("cred");
    int method_arg;
    if (!PyTuple_Check(answer.get())) {
        PyErr_Format(PyExc_TypeError,
                     "rebind function must return a (who, cred, method) tuple, not %.100s",
                     Py_TYPE(answer.get())->tp_name);
        report_failure(func.get());
        return LDAP_OPERATIONS_ERROR;
    }
    if (!PyArg_ParseTuple(answer.get(), "O&O&i;rebind function must return (who, cred, method)",
                          text_converter, &who_arg, cstr_value_converter, &cred_arg,
                          &method_arg)) {
        report_failure(func.get());
        return LDAP_OPERATIONS_ERROR;
    }
    *who = copy_text(who_arg.text, who_arg.size);
    if (!*who) return LDAP_NO_MEMORY;
    *cred = copy_text(cred_arg.data, cred_arg.size);
    if (!*cred) return LDAP_NO_MEMORY;
    *method = method_arg;
    return LDAP_SUCCESS;
}

int rebind_callback(LDAP* ld, char** who, char** cred, int* method, int freeit) {
    if (freeit) {
        if (who) free_secret(*who);
        if (cred) free_secret(*cred);
        return LDAP_SUCCESS;
    }
    if (!who || !cred || !method) return LDAP_OPERATIONS_ERROR;
    *who = nullptr;
    *cred = nullptr;
    auto* self = static_cast<LDAPObject*>(ldap_get_user_data(ld));
    // Nothing to serve: the connection is gone, or the registration is not this connection's.
    if (!self || self->state->rebind_ld.load(std::memory_order_acquire) != self)
        return LDAP_OPERATIONS_ERROR;

    // On the thread blocked in a call on this connection, its parked state is borrowed for the
    // Python call; on a thread that kept the interpreter lock (a start call) the function runs
    // directly. Any other thread has no way to the interpreter here.
    ResumedCall resumed(self);
    if (!resumed && !holds_interpreter_lock()) return LDAP_OPERATIONS_ERROR;
    try {
        return call_rebind_function(self, who, cred, method);
    } catch (...) {
        PyErr_Clear();
        return LDAP_NO_MEMORY;
    }
}

}  // namespace

PyObject* method_set_rebind_proc(PyObject* self_obj, PyObject* args) {
    LDAPObject* self = as_connection(self_obj);
    PyObject* func;
    if (!PyArg_ParseTuple(args, "O:set_rebind_proc", &func)) return nullptr;
    if (not_valid(self)) return nullptr;
    ModuleState* state = self->state;
    if (func == Py_None) {
        ldap_set_rebind_proc(self->ldap, nullptr);
        clear_registration(state);
        Py_RETURN_NONE;
    }
    if (!PyFunction_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "expected function or None");
        return nullptr;
    }
    Py_INCREF(func);
    Py_XSETREF(state->rebind_func, func);
    state->rebind_ld.store(self, std::memory_order_release);
    ldap_set_rebind_proc(self->ldap, rebind_callback);
    Py_RETURN_NONE;
}

void rebind_connection_released(LDAPObject* self) {
    ModuleState* state = self->state;
    if (state->rebind_ld.load(std::memory_order_acquire) == self) clear_registration(state);
}

}  // namespace ldapmodule
