// The module's per-interpreter state: everything the module makes at import lives here, in the
// module object, so that each interpreter that imports the module has its own classes, maps and
// rebind registration, and nothing Python is shared between interpreters.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <atomic>

namespace ldapmodule {

struct LDAPObject;
struct SyncNames;

// Slots of the result-code table: every named code is below this (errors.cpp checks).
inline constexpr int kErrorTableSize = 128;

struct ModuleState {
    PyTypeObject* connection_type;
    PyTypeObject* search_iter_type;  // the iterators of search_iter
    PyTypeObject* pump_type;         // ldap.aio's _Pump
    PyTypeObject* sync_iter_type;     // the iterators of sync_iter
    PyTypeObject* psearch_iter_type;  // the iterators of persistent_search_iter
    PyObject* error;  // ldap.error, the base of every exception raised for a library failure
    PyObject* errobjects[kErrorTableSize];  // the class of each named result code, else null
    // The module's own references to the two maps: result() reads _reverse through this slot,
    // so rebinding the module attribute changes nothing, while edits to the dictionary do.
    PyObject* reverse_map;
    PyObject* forward_map;
    // The rebind registration: the function (owned) and the connection it was registered
    // through (not owned; cleared when that connection goes). The library's callback reads the
    // connection before it holds the interpreter lock, hence the atomic.
    PyObject* rebind_func;
    std::atomic<LDAPObject*> rebind_ld;
    // Logging (common/oplog): the loggers "ldap" and "ldap.protocol", and what their level
    // checks are called with.
    PyObject* logger;
    PyObject* protocol_logger;
    PyObject* is_enabled_for;
    PyObject* level_debug;
    PyObject* level_info;
    // What the sync iterators build their events from (convert/sync), looked up at the first
    // of them: ldap.SyncEvent, uuid.UUID and uuid.SafeUUID.unknown.
    SyncNames* sync;
};

// The state of the extension module object.
inline ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace ldapmodule
