// Received message chains as lists of (dn, {attribute: [value bytes, ...]}) tuples.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ldapmodule {

// Building a large answer creates containers by the hundred thousand, and each few hundred of
// them would start a collection that walks all the young objects again. The conversion runs no
// Python code, so no other thread can notice the pause; the collector is restored at once after.
class CollectorPause {
public:
#if PY_VERSION_HEX >= 0x030A0000
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
#else
    CollectorPause() {
        PyRef gc(PyImport_ImportModule("gc"));
        PyRef enabled(gc ? PyObject_CallMethod(gc.get(), "isenabled", nullptr) : nullptr);
        if (enabled && PyObject_IsTrue(enabled.get()) == 1) {
            PyRef done(PyObject_CallMethod(gc.get(), "disable", nullptr));
            if (done) gc_ = std::move(gc);
        }
        PyErr_Clear();
    }
    ~CollectorPause() {
        if (!gc_) return;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyRef done(PyObject_CallMethod(gc_.get(), "enable", nullptr));
        if (!done) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
#endif
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
#if PY_VERSION_HEX >= 0x030A0000
    bool was_enabled_;
#else
    PyRef gc_;
#endif
};

// Converts the entries of one answer, which may come in several chains. The entries mostly carry
// the same attribute names in the same order, so their key objects are made once and reused: no
// decoding, and each str caches its hash.
class EntryConverter {
public:
    // The chain's entries as a new list. Consumes the chain; null with an exception set.
    PyObject* to_list(LDAP* ld, LDAPMessage* chain);
    // Appends the chain's entries to `list`. Consumes the chain; false with an exception set.
    bool append(LDAP* ld, LDAPMessage* chain, PyObject* list);
    // One entry's DN (a new str) and, unless `attrs` is null, its attributes (a new dict), as
    // the lists hold them; false with an exception set.
    bool convert_entry(LDAP* ld, LDAPMessage* entry, PyRef& dn, PyRef* attrs);

private:
    // A new (dn, attrs) tuple for one entry, or null with an exception set.
    PyObject* entry_pair(LDAP* ld, LDAPMessage* entry);
    PyObject* key(std::string_view name, size_t position);

    static constexpr size_t kKeyLimit = 64;
    struct Key {
        std::string name;
        PyRef key;
    };
    std::vector<Key> keys_;
    PyRef uncached_key_;  // past the limit a key lives only until the next one is made
};

// The entries of one chain, which it consumes.
PyObject* message_to_list(LDAP* ld, LDAPMessage* chain);

}  // namespace ldapmodule
