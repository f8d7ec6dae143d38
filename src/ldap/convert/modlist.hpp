// Modification lists: [(mod_op, mod_type, mod_vals)] for modify, [(mod_type, mod_vals)] for add.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <memory>
#include <string>
#include <vector>

namespace ldapmodule {

// The library's null-terminated LDAPMod array with private copies of every type and value, so
// the library can read it while other threads change or drop the Python objects.
class ModList {
public:
    LDAPMod** array() { return pointers_.data(); }

private:
    friend bool modlist_to_mods(PyObject* modlist, bool add_form, ModList& out);
    struct Record {
        LDAPMod mod{};
        std::string type;
        bool has_values = false;
        std::string bytes;  // every value, back to back
        std::vector<berval> values;
        std::vector<berval*> value_pointers;
    };
    std::vector<std::unique_ptr<Record>> records_;
    std::vector<LDAPMod*> pointers_{nullptr};
};

// Fills `out` from the Python modlist; false with an exception set, and nothing kept.
bool modlist_to_mods(PyObject* modlist, bool add_form, ModList& out);

}  // namespace ldapmodule
