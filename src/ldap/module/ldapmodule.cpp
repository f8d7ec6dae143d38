// Module initialisation, in two phases: the interpreter makes the module object with room for its
// state, then the exec step fills it: the connection type, the version, the constants, the
// exceptions and the module functions. Each interpreter that imports the module gets a module of
// its own. On any failure the import fails with the error set; the process goes on.
#include "aio/pump.hpp"
#include "common/guard.hpp"
#include "common/oplog.hpp"
#include "common/pyref.hpp"
#include "connection/connection.hpp"
#include "convert/controls.hpp"
#include "convert/sync.hpp"
#include "module/constants.hpp"
#include "module/errors.hpp"
#include "module/state.hpp"
#include "operations/operations.hpp"
#include "utilities/dn.hpp"
#include "utilities/ldif_reader.hpp"
#include "utilities/text_tools.hpp"

#include <new>

#ifndef LDAP_MODULE_VERSION
#error "LDAP_MODULE_VERSION must be defined by the build"
#endif

namespace ldapmodule {
namespace {

#define ROW(name, fn, doc) {name, guarded<fn>, METH_VARARGS, doc}

PyMethodDef module_functions[] = {
    {"open", reinterpret_cast<PyCFunction>(
                 reinterpret_cast<void (*)()>(guarded_kw<open_connection>)),
     METH_VARARGS | METH_KEYWORDS, open_doc},
    ROW("dn2ufn", dn2ufn, dn2ufn_doc),
    ROW("explode_dn", explode_dn, explode_dn_doc),
    ROW("is_ldap_url", is_ldap_url, is_ldap_url_doc),
    ROW("_control_value", control_value, control_value_doc),
    ROW("_decode_control", decode_control, decode_control_doc),
    {nullptr, nullptr, 0, nullptr},
};

#undef ROW

// The functions are bound to the extension module, where they find the state, and say they
// belong to "ldap", the package that presents them.
int add_functions(PyObject* module, PyMethodDef* functions) {
    PyObject* dict = PyModule_GetDict(module);
    PyRef module_name(PyUnicode_FromString("ldap"));
    if (!module_name) return -1;
    for (PyMethodDef* row = functions; row->ml_meth; ++row) {
        PyRef function(PyCFunction_NewEx(row, module, module_name.get()));
        if (!function || PyDict_SetItemString(dict, row->ml_name, function.get()) != 0) return -1;
    }
    return 0;
}

int exec_module(PyObject* module) {
    ModuleState* state = module_state(module);
    new (&state->rebind_ld) std::atomic<LDAPObject*>(nullptr);
    PyObject* dict = PyModule_GetDict(module);
    if (make_connection_type(module, state) != 0) return -1;
    if (make_search_iter_type(module, state) != 0) return -1;
    if (make_pump_type(module, state) != 0) return -1;
    if (make_sync_iter_types(module, state) != 0) return -1;
    if (init_oplog(state) != 0) return -1;
    PyRef version(PyUnicode_FromString(LDAP_MODULE_VERSION));
    if (!version || PyDict_SetItemString(dict, "__version__", version.get()) != 0) return -1;
    if (install_constants(module, state) != 0) return -1;
    if (install_errors(module, state) != 0) return -1;
    if (add_functions(module, module_functions) != 0) return -1;
    if (add_functions(module, text_tool_functions) != 0) return -1;
    if (add_functions(module, ldif_reader_functions) != 0) return -1;
    PyObject* type = reinterpret_cast<PyObject*>(state->connection_type);
    if (PyDict_SetItemString(dict, "Connection", type) != 0) return -1;
    type = reinterpret_cast<PyObject*>(state->pump_type);
    if (PyDict_SetItemString(dict, "_Pump", type) != 0) return -1;
    return 0;
}

int guarded_exec(PyObject* module) noexcept {
    try {
        return exec_module(module);
    } catch (...) {
        set_cpp_error();
        return -1;
    }
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = module_state(module);
    if (!state) return 0;
    Py_VISIT(state->connection_type);
    Py_VISIT(state->search_iter_type);
    Py_VISIT(state->pump_type);
    Py_VISIT(state->sync_iter_type);
    Py_VISIT(state->psearch_iter_type);
    if (visit_sync_names(state, visit, arg) != 0) return -1;
    Py_VISIT(state->error);
    for (PyObject* exc : state->errobjects) Py_VISIT(exc);
    Py_VISIT(state->reverse_map);
    Py_VISIT(state->forward_map);
    Py_VISIT(state->rebind_func);
    Py_VISIT(state->logger);
    Py_VISIT(state->protocol_logger);
    return 0;
}

int clear_module(PyObject* module) {
    ModuleState* state = module_state(module);
    if (!state) return 0;
    state->rebind_ld.store(nullptr, std::memory_order_release);
    Py_CLEAR(state->rebind_func);
    Py_CLEAR(state->connection_type);
    Py_CLEAR(state->search_iter_type);
    Py_CLEAR(state->pump_type);
    Py_CLEAR(state->sync_iter_type);
    Py_CLEAR(state->psearch_iter_type);
    clear_sync_names(state);
    Py_CLEAR(state->error);
    for (PyObject*& exc : state->errobjects) Py_CLEAR(exc);
    Py_CLEAR(state->reverse_map);
    Py_CLEAR(state->forward_map);
    clear_oplog(state);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(guarded_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Nothing of the module is shared between interpreters: its objects live in the state, and
    // the client library, which holds no Python object, is safe for any number of threads.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "ldap._ldap",         // m_name
    nullptr,              // m_doc
    sizeof(ModuleState),  // m_size
    nullptr,              // m_methods: added by the exec step, into the dictionary
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace ldapmodule

PyMODINIT_FUNC PyInit__ldap(void) { return PyModuleDef_Init(&ldapmodule::module_def); }
