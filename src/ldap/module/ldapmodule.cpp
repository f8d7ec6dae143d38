// Module initialisation: the connection type, the constants, the exceptions and the module
// functions. On any failure the import fails with the error set; the process goes on.
#include "common/guard.hpp"
#include "common/pyref.hpp"
#include "connection/connection.hpp"
#include "module/constants.hpp"
#include "module/errors.hpp"
#include "utilities/dn.hpp"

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
    {nullptr, nullptr, 0, nullptr},
};

#undef ROW

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "ldap",   // m_name
    nullptr,  // m_doc
    -1,       // m_size: module-wide state lives in this library's globals
    nullptr,  // m_methods: added below, into the dictionary
};

int add_functions(PyObject* module, PyMethodDef* functions) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    PyRef module_name(name);
    for (PyMethodDef* row = functions; row->ml_meth; ++row) {
        PyRef function(PyCFunction_NewEx(row, nullptr, module_name.get()));
        if (!function || PyDict_SetItemString(dict, row->ml_name, function.get()) != 0) return -1;
    }
    return 0;
}

PyObject* init_module() {
    if (ready_connection_type() != 0) return nullptr;
    PyRef module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    PyRef version(PyUnicode_FromString("1.5a"));
    if (!version ||
        PyDict_SetItemString(PyModule_GetDict(module.get()), "__version__", version.get()) != 0)
        return nullptr;
    if (install_constants(module.get()) != 0) return nullptr;
    if (install_errors(module.get()) != 0) return nullptr;
    if (add_functions(module.get(), module_functions) != 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace ldapmodule

PyMODINIT_FUNC PyInit_ldap(void) {
    try {
        return ldapmodule::init_module();
    } catch (...) {
        ldapmodule::set_cpp_error();
        return nullptr;
    }
}
