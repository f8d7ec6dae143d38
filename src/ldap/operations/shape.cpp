// entry= and ranged= of the searches: what becomes of each (dn, attrs) pair before the caller
// sees it. Ranged values are completed by the package's ldap._ranged, which runs more base
// searches through the connection's own methods; entry is the caller's callable.
#include "operations/operations.hpp"

namespace ldapmodule {

namespace {

// Gives a new reference, or null with the import or lookup exception set. After the first call the
// import is a lookup in sys.modules.
PyObject* ranged_function(const char* name) {
    PyRef module(PyImport_ImportModule("ldap._ranged"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), name);
}

// The tuple macros used on an item elsewhere do no checking, so this test has to come first;
// whatever fails it passes through unshaped.
bool is_pair(PyObject* item) { return PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2; }

}  // namespace

// The result of complete_all is dropped, so what it completes must be written into `list` itself.
// That happens before entry runs, which therefore sees whole values.
bool shape_list(PyObject* conn, PyObject* list, PyObject* entry, bool ranged, double timeout) {
    if (ranged) {
        PyRef complete_all(ranged_function("complete_all"));
        if (!complete_all) return false;
        PyRef seconds(PyFloat_FromDouble(timeout));
        if (!seconds) return false;
        PyRef done(PyObject_CallFunctionObjArgs(complete_all.get(), conn, list, seconds.get(),
                                                nullptr));
        if (!done) return false;
    }
    return shape_tail(list, 0, entry);
}

// Replaces pairs in place from index `from`: with 2 and five items, items 2, 3 and 4 are shaped.
// When entry raises, the items before the failing one stay replaced.
bool shape_tail(PyObject* list, Py_ssize_t from, PyObject* entry) {
    if (!entry || entry == Py_None) return true;
    Py_ssize_t count = PyList_GET_SIZE(list);
    for (Py_ssize_t i = from; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!is_pair(item)) continue;
        PyObject* args[2] = {PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)};
        PyObject* made = PyObject_Vectorcall(entry, args, 2, nullptr);
        if (!made) return false;
        PyList_SetItem(list, i, made);  // steals made, releases the pair
    }
    return true;
}

// Takes over the reference to `item` on each path, failures included, and returns a new one.
PyObject* shape_item(PyObject* conn, PyObject* item, PyObject* entry, bool ranged,
                     double timeout) {
    PyRef shaped(item);
    if (!is_pair(item)) return shaped.release();
    if (ranged) {
        PyRef complete(ranged_function("complete"));
        if (!complete) return nullptr;
        PyRef seconds(PyFloat_FromDouble(timeout));
        if (!seconds) return nullptr;
        PyRef attrs(PyObject_CallFunctionObjArgs(complete.get(), conn, PyTuple_GET_ITEM(item, 0),
                                                 PyTuple_GET_ITEM(item, 1), seconds.get(),
                                                 nullptr));
        if (!attrs) return nullptr;
        if (attrs.get() != PyTuple_GET_ITEM(item, 1)) {
            // PyTuple_Pack takes its references before reset lets go of the old pair. Afterwards
            // `item` may be freed, which is why the code below reads from `shaped`.
            shaped.reset(PyTuple_Pack(2, PyTuple_GET_ITEM(item, 0), attrs.get()));
            if (!shaped) return nullptr;
        }
    }
    if (!entry || entry == Py_None) return shaped.release();
    PyObject* args[2] = {PyTuple_GET_ITEM(shaped.get(), 0), PyTuple_GET_ITEM(shaped.get(), 1)};
    return PyObject_Vectorcall(entry, args, 2, nullptr);
}

}  // namespace ldapmodule
