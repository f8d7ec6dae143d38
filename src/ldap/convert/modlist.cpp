/*
 * Builds the library's null-terminated LDAPMod array from a Python modification list.
 * modlist_to_mods works in two passes: the first checks each tuple and stores its type, operation
 * and value views in a record, while collect_values gathers references to the objects those views
 * point into; the second links the pointer arrays once the records no longer change. Everything is
 * built in locals and moved into the ModList at the end, so a failure leaves it as it was.
 */
#include "convert/modlist.hpp"

#include <utility>

namespace ldapmodule {

namespace {

constexpr char kNotSequence[] = "expected sequence of strings";

// The TypeError carries a tuple: the message and the object, plus the item's index unless it is
// negative. Returning false lets callers raise and leave in one statement.
bool raise_tuple(const char* message, PyObject* obj, Py_ssize_t index = -1) {
    PyRef value(index < 0 ? Py_BuildValue("(sO)", message, obj)
                          : Py_BuildValue("(sOn)", message, obj, index));
    if (value) PyErr_SetObject(PyExc_TypeError, value.get());
    return false;
}

struct ValueView {
    const char* data;
    Py_ssize_t size;
};

// Collects the values of mod_vals, checked first so that a bad item is reported before anything
// is taken; `holders` keeps each value object, and the encoded form of any str that needed one.
bool collect_values(PyObject* mod_vals, std::vector<ValueView>& views, std::vector<PyRef>& holders) {
    PyRef single;
    Py_ssize_t size;
    // A lone bytes or str is one value; both are sequences too, so without this test b"ab" would
    // be taken apart item by item.
    if (PyBytes_CheckExact(mod_vals) || PyUnicode_CheckExact(mod_vals)) {
        const char* data = value_bytes(mod_vals, &size, &single);
        if (!data) return false;
        views.push_back({data, size});
        // The view points into the encoded form if value_bytes made one, otherwise into the value
        // itself, so that is the object to hold.
        holders.push_back(single ? std::move(single) : PyRef::borrowed(mod_vals));
        return true;
    }
    if (!PySequence_Check(mod_vals)) return raise_tuple(kNotSequence, mod_vals);
    // Each item is fetched once: the copy pass reads exactly what the check pass saw.
    PyRef items(PySequence_Fast(mod_vals, kNotSequence));
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    PyObject** item = PySequence_Fast_ITEMS(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyBytes_CheckExact(item[i]) && !PyUnicode_CheckExact(item[i]))
            return raise_tuple(kNotSequence, mod_vals, i);
    }
    views.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef encoded;
        const char* data = value_bytes(item[i], &size, &encoded);
        if (!data) return false;
        views.push_back({data, size});
        // The item itself, not the list: another thread may change the list meanwhile.
        holders.push_back(encoded ? std::move(encoded) : PyRef::borrowed(item[i]));
    }
    return true;
}

}  // namespace

bool modlist_to_mods(PyObject* modlist, bool add_form, ModList& out) {
    if (!PySequence_Check(modlist)) return raise_tuple("expected list of tuples", modlist);
    const Py_ssize_t n = PySequence_Size(modlist);
    if (n < 0) return false;

    std::vector<std::unique_ptr<ModList::Record>> records;
    records.reserve(static_cast<size_t>(n));
    std::vector<PyRef> holders;
    size_t value_total = 0;
    const Py_ssize_t arity = add_form ? 2 : 3;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Takes a reference of its own to the item; a list that has shrunk since its size was read
        // raises IndexError here.
        PyRef element(PySequence_GetItem(modlist, i));
        if (!element) return false;
        // The tuple parser would take a non-tuple for an internal error; say what is wrong.
        if (!PyTuple_Check(element.get())) {
            PyErr_Format(PyExc_TypeError, "modlist item must be tuple, not %.100s",
                         Py_TYPE(element.get())->tp_name);
            return false;
        }
        if (PyTuple_GET_SIZE(element.get()) != arity) {
            PyErr_Format(PyExc_TypeError,
                         add_form ? "modlist item must be (mod_type, mod_vals), not a tuple of %zd"
                                  : "modlist item must be (mod_op, mod_type, mod_vals), not a "
                                    "tuple of %zd",
                         PyTuple_GET_SIZE(element.get()));
            return false;
        }
        int op = LDAP_MOD_ADD;
        TextArg type("mod_type");
        PyObject* mod_vals;
        const bool parsed =
            add_form ? PyArg_ParseTuple(element.get(), "O&O", text_converter, &type, &mod_vals)
                     : PyArg_ParseTuple(element.get(), "iO&O", &op, text_converter, &type,
                                        &mod_vals);
        if (!parsed) return false;

        auto record = std::make_unique<ModList::Record>();
        // Copied, since type and element both go out of scope at the end of this turn.
        record->type.assign(type.text, static_cast<size_t>(type.size));
        record->mod.mod_op = op | LDAP_MOD_BVALUES;
        if (mod_vals != Py_None) {
            std::vector<ValueView> views;
            if (!collect_values(mod_vals, views, holders)) return false;
            // None leaves this false and later gives a null mod_bvalues, whereas an empty sequence
            // sets it and gives an array holding just the terminator.
            record->has_values = true;
            record->values.reserve(views.size());
            for (const ValueView& v : views) {
                // The library only reads the value.
                record->values.push_back(
                    {static_cast<unsigned long>(v.size), const_cast<char*>(v.data)});
                value_total += static_cast<size_t>(v.size);
            }
        }
        records.push_back(std::move(record));
    }

    // Every record is final now: point the arrays into them.
    std::vector<LDAPMod*> pointers;
    // For an add of [("cn", [b"a", b"bc"])] this pass yields two pointers here, the record and the
    // terminator, and three in the record's value_pointers; value_total is 3.
    pointers.reserve(records.size() + 1);
    for (auto& record : records) {
        record->mod.mod_type = record->type.data();
        record->mod.mod_next = nullptr;
        if (record->has_values) {
            record->value_pointers.reserve(record->values.size() + 1);
            for (berval& v : record->values) record->value_pointers.push_back(&v);
            record->value_pointers.push_back(nullptr);
            // Taken after the last push_back, since growth could move the array.
            record->mod.mod_bvalues = record->value_pointers.data();
        } else {
            record->mod.mod_bvalues = nullptr;
        }
        pointers.push_back(&record->mod);
    }
    pointers.push_back(nullptr);
    // Moving the outer vector moves only the unique_ptrs: the records stay where they are, so the
    // pointers into them remain good.
    out.records_ = std::move(records);
    out.holders_ = std::move(holders);
    out.pointers_ = std::move(pointers);
    out.value_bytes_ = value_total;
    return true;
}

}  // namespace ldapmodule
