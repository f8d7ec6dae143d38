// Received message chains as lists of (dn, {attribute: [value bytes, ...]}) tuples.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ldapmodule {

// Converts the entries of one answer, which may come in several chains. The entries mostly carry
// the same attribute names in the same order, so their key objects are made once and reused: no
// decoding, and each str caches its hash.
class EntryConverter {
public:
    // The chain's entries as a new list. Consumes the chain; null with an exception set.
    PyObject* to_list(LDAP* ld, LDAPMessage* chain);
    // Appends the chain's entries to `list`. Consumes the chain; false with an exception set.
    bool append(LDAP* ld, LDAPMessage* chain, PyObject* list);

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
