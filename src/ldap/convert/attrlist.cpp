/*
 * Turns Python arguments of the search calls into the C forms the library reads: a sequence of str
 * into a null-terminated char* array, and a number of seconds into a timeval. attrlist_to_array
 * collects the names and their owners in locals and moves both into the AttrList at the end, so a
 * failure leaves it as it was. A keyword timeout is checked by timeout_keyword_converter, then
 * goes through timeout_arg for the range test and timeout_to_timeval for the split.
 */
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
    // A str is itself a sequence, so without this test "cn" would pass as the two names "c" and
    // "n".
    if (PyUnicode_CheckExact(attrlist))
        return raise_tuple("expected *list* of strings, not a string", attrlist);
    if (!PySequence_Check(attrlist)) return raise_tuple(kNotList, attrlist);

    // The unchecked item macro works only on the list and tuple layouts; subclasses go through
    // PySequence_GetItem, which honours their own __getitem__.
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
        // The array carries no lengths, so "cn\0x" would be read as "cn".
        if (std::memchr(name, '\0', static_cast<size_t>(size))) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return false;
        }
        names.push_back(const_cast<char*>(name));
        // Moving a PyRef moves the reference, not the object, so the pointer just stored stays
        // valid.
        holders.push_back(encoded ? std::move(encoded) : std::move(item));
    }
    // An empty list gives an array holding just this null, which is not the same as the null array
    // for None.
    names.push_back(nullptr);
    out.names_ = std::move(names);
    out.holders_ = std::move(holders);
    out.present_ = true;
    return true;
}

void timeout_to_timeval(timeval* out, double seconds) {
    // Microseconds are truncated, so a fraction never carries into the next second.
    out->tv_usec = static_cast<suseconds_t>(std::fmod(seconds, 1.0) * 1000000.0);
    // For 2.75 the pair is 2 seconds and 750000 microseconds.
    out->tv_sec = static_cast<time_t>(std::floor(seconds));
}

timeval* timeout_arg(double seconds, timeval* storage) {
    if (!(seconds >= 0.0) || seconds > static_cast<double>(INT_MAX)) return nullptr;
    timeout_to_timeval(storage, seconds);
    return storage;
}

int timeout_keyword_converter(PyObject* obj, void* out) {
    auto* timeout = static_cast<TimeoutArg*>(out);
    timeout->limit = nullptr;
    if (obj == Py_None) return 1;
    double seconds;
    if (PyLong_Check(obj)) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (whole == -1 && PyErr_Occurred()) return 0;
        if (overflow > 0) return 1;  // past any limit: none
        // A huge negative int becomes -1.0 so that it fails the sign test below like other
        // negatives.
        seconds = overflow < 0 ? -1.0 : static_cast<double>(whole);
    } else if (PyFloat_Check(obj)) {
        seconds = PyFloat_AS_DOUBLE(obj);
    } else {
        PyErr_Format(PyExc_TypeError, "timeout must be a number of seconds or None, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return 0;
    }
    if (!(seconds >= 0.0)) {  // NaN included
        PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative number of seconds");
        return 0;
    }
    // limit points into the same struct, so a TimeoutArg must not be copied or moved once it is
    // filled.
    timeout->limit = timeout_arg(seconds, &timeout->storage);
    return 1;
}

}  // namespace ldapmodule
