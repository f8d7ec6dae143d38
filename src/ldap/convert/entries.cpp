/*
 * Turns a received message chain into Python (dn, attributes) tuples, one for each search entry in
 * it. A chain handed to to_list or append is owned by a guard from the first statement, so it is
 * freed on every way out. Both walk its entries through entry_pair and convert_entry, which take
 * the attribute names from a key cache kept in the converter, so one converter should serve all
 * the chains of an answer. A failure returns null or false with a Python exception set.
 */
#include "convert/entries.hpp"

#include "common/log.hpp"
#include "module/errors.hpp"

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace ldapmodule {

namespace {

struct ChainFree {
    void operator()(LDAPMessage* chain) const { ldap_msgfree(chain); }
};
struct ValuesFree {
    void operator()(berval** values) const { ldap_value_free_len(values); }
};
struct TextFree {
    void operator()(char* text) const { ldap_memfree(text); }
};

// A null array counts as zero values, so an attribute without any gets an empty list.
size_t count_values(berval** values) {
    size_t n = 0;
    if (values)
        while (values[n]) ++n;
    return n;
}

// Adds one attribute's values to the entry's dictionary; false with an exception set.
bool add_attribute(PyObject* attrs, PyObject* key, berval** values) {
    const size_t n = count_values(values);
    PyObject* existing = PyDict_GetItemWithError(attrs, key);
    if (existing) {
        // The same attribute reported twice: its values follow those of the first occurrence.
        for (size_t i = 0; i < n; ++i) {
            PyRef value(PyBytes_FromStringAndSize(values[i]->bv_val,
                                                  static_cast<Py_ssize_t>(values[i]->bv_len)));
            if (!value || PyList_Append(existing, value.get()) != 0) return false;
        }
        return true;
    }
    // A null from the lookup means either an absent key or a failed lookup; only a pending
    // exception tells them apart.
    if (PyErr_Occurred()) return false;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return false;
    for (size_t i = 0; i < n; ++i) {
        PyObject* value = PyBytes_FromStringAndSize(values[i]->bv_val,
                                                    static_cast<Py_ssize_t>(values[i]->bv_len));
        if (!value) return false;
        // The list takes over the reference to value, so nothing is released here; slots still
        // unset when a later value fails are null, which the list's own release copes with.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return PyDict_SetItem(attrs, key, list.get()) == 0;
}

}  // namespace

// Tries the cached name at the same position first, then scans the whole cache, then makes a new
// str. With cn, sn, mail cached, an entry holding only cn and mail asks for mail at position 1,
// finds sn there and gets mail from the scan. The returned reference is borrowed: a later call may
// replace uncached_key_, by which time the dictionary holds its own.
PyObject* EntryConverter::key(std::string_view name, size_t position) {
    if (position < keys_.size() && keys_[position].name == name) return keys_[position].key.get();
    for (const Key& k : keys_)
        if (k.name == name) return k.key.get();
    PyRef made(text_to_str(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!made) return nullptr;
    if (keys_.size() >= kKeyLimit) {
        uncached_key_ = std::move(made);
        return uncached_key_.get();
    }
    keys_.push_back({std::string(name), std::move(made)});
    return keys_.back().key.get();
}

bool EntryConverter::convert_entry(LDAP* ld, LDAPMessage* entry, PyRef& dn, PyRef* attrs) {
    {
        std::unique_ptr<char, TextFree> text(ldap_get_dn(ld, entry));
        if (!text) {
            LDAPerror(ld);
            return false;
        }
        dn.reset(text_to_str(text.get()));
    }
    if (!dn) return false;
    if (!attrs) return true;
    attrs->reset(PyDict_New());
    if (!*attrs) return false;
    BerElement* cursor = nullptr;
    size_t position = 0;
    for (char* name = ldap_first_attribute(ld, entry, &cursor); name;
         name = ldap_next_attribute(ld, entry, cursor), ++position) {
        std::unique_ptr<berval*, ValuesFree> values(ldap_get_values_len(ld, entry, name));
        PyObject* attr = key(name, position);
        if (!attr || !add_attribute(attrs->get(), attr, values.get())) return false;
    }
    return true;
}

PyObject* EntryConverter::entry_pair(LDAP* ld, LDAPMessage* entry) {
    PyRef dn, attrs;
    if (!convert_entry(ld, entry, dn, &attrs)) return nullptr;
    return PyTuple_Pack(2, dn.get(), attrs.get());
}

PyObject* EntryConverter::to_list(LDAP* ld, LDAPMessage* chain_ptr) {
    std::unique_ptr<LDAPMessage, ChainFree> chain(chain_ptr);
    log_unfollowed_references(ld, chain.get());
    const int count = ldap_count_entries(ld, chain.get());
    if (count < 0) return LDAPerror_library_fault(ld);

    CollectorPause pause;
    PyRef list(PyList_New(count));
    if (!list) return nullptr;
    Py_ssize_t filled = 0;
    // The filled < count test keeps SET_ITEM inside the list should the walk yield more entries
    // than were counted.
    for (LDAPMessage* entry = ldap_first_entry(ld, chain.get()); entry && filled < count;
         entry = ldap_next_entry(ld, entry)) {
        PyObject* pair = entry_pair(ld, entry);
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), filled++, pair);
    }
    // The walk ended before the count: no slot of the list may stay empty.
    if (filled < count && PyList_SetSlice(list.get(), filled, count, nullptr) != 0) return nullptr;
    return list.release();
}

bool EntryConverter::append(LDAP* ld, LDAPMessage* chain_ptr, PyObject* list) {
    std::unique_ptr<LDAPMessage, ChainFree> chain(chain_ptr);
    log_unfollowed_references(ld, chain.get());
    CollectorPause pause;
    for (LDAPMessage* entry = ldap_first_entry(ld, chain.get()); entry;
         entry = ldap_next_entry(ld, entry)) {
        PyRef pair(entry_pair(ld, entry));
        if (!pair || PyList_Append(list, pair.get()) != 0) return false;
    }
    return true;
}

PyObject* message_to_list(LDAP* ld, LDAPMessage* chain) {
    return EntryConverter().to_list(ld, chain);
}

}  // namespace ldapmodule
