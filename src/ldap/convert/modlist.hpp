// Modification lists: [(mod_op, mod_type, mod_vals)] for modify, [(mod_type, mod_vals)] for add.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <memory>
#include <string>
#include <vector>

namespace ldapmodule {

// The library's null-terminated LDAPMod array. The values are not copied: each berval points into
// its bytes or str object (or the UTF-8 form a str needed), which this holds, so that neither
// another thread's change to the lists nor their release can touch what the library reads, and
// the library copies each value once, on its way out. It must go with the interpreter lock held.
class ModList {
public:
    LDAPMod** array() { return pointers_.data(); }
    // The bytes of all the values.
    size_t value_bytes() const { return value_bytes_; }

private:
    friend bool modlist_to_mods(PyObject* modlist, bool add_form, ModList& out);
    struct Record {
        LDAPMod mod{};
        std::string type;
        bool has_values = false;
        std::vector<berval> values;
        std::vector<berval*> value_pointers;
    };
    std::vector<std::unique_ptr<Record>> records_;
    std::vector<PyRef> holders_;  // what the values point into
    std::vector<LDAPMod*> pointers_{nullptr};
    size_t value_bytes_ = 0;
};

// Fills `out` from the Python modlist; false with an exception set, and nothing kept.
bool modlist_to_mods(PyObject* modlist, bool add_form, ModList& out);

}  // namespace ldapmodule
