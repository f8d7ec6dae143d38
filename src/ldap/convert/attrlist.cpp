#include "convert/attrlist.hpp"

#include <climits>
#include <cmath>
#include <cstring>

namespace ldapmodule {

namespace {

bool raise_tuple(const char* message, PyObject* obj, Py_ssize_t index = -1) {
    PyRef value(index < 0 ? Py_BuildValue("(sO)", message, obj)
                          : Py_BuildValue("(sOn)", message, obj, index));
    if (value) PyErr_SetObject(PyExc_TypeError, value.get());
    return false;
}

constexpr char kNotList[] = "expected list of strings or None";

}  // namespace

bool attrlist_to_array(PyObject* attrlist, AttrList& out) {
    if (attrlist == Py_None) return true;
    if (PyUnicode_CheckExact(attrlist))
        return raise_tuple("expected *list* of strings, not a string", attrlist);
    if (!PySequence_Check(attrlist)) return raise_tuple(kNotList, attrlist);

    const bool fast = PyList_CheckExact(attrlist) || PyTuple_CheckExact(attrlist);
    const Py_ssize_t n = PySequence_Size(attrlist);
    if (n < 0) return false;

    std::vector<char*> names;
    std::vector<PyRef> holders;
    names.reserve(static_cast<size_t>(n) + 1);
    holders.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = fast ? PyRef::borrowed(PySequence_Fast_GET_ITEM(attrlist, i))
                          : PyRef(PySequence_GetItem(attrlist, i));
        if (!item) return false;
        if (!PyUnicode_CheckExact(item.get())) return raise_tuple(kNotList, attrlist, i);
        PyRef encoded;
        Py_ssize_t size;
        const char* name = utf8_of(item.get(), &size, &encoded);
        if (!name) return false;
        if (std::memchr(name, '\0', static_cast<size_t>(size))) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return false;
        }
        names.push_back(const_cast<char*>(name));
        holders.push_back(encoded ? std::move(encoded) : std::move(item));
    }
    names.push_back(nullptr);
    out.names_ = std::move(names);
    out.holders_ = std::move(holders);
    out.present_ = true;
    return true;
}

void timeout_to_timeval(timeval* out, double seconds) {
    // Microseconds are truncated, so a fraction never carries into the next second.
    out->tv_usec = static_cast<suseconds_t>(std::fmod(seconds, 1.0) * 1000000.0);
    out->tv_sec = static_cast<time_t>(std::floor(seconds));
}

timeval* timeout_arg(double seconds, timeval* storage) {
    if (!(seconds >= 0.0) || seconds > static_cast<double>(INT_MAX)) return nullptr;
    timeout_to_timeval(storage, seconds);
    return storage;
}

}  // namespace ldapmodule
