/*
 * Converts optional bytes or str arguments and security strength bounds from Python for "O&"
 * parsing, and turns an optional string back into bytes or None.
 */
#include "convert/values.hpp"

#include <climits>

namespace ldapmodule {

int optional_value_converter(PyObject* obj, void* out) {
    auto* arg = static_cast<OptionalValue*>(out);
    if (obj == Py_None) return 1;
    arg->data = value_bytes(obj, &arg->size, &arg->holder);
    if (arg->data) return 1;
    // value_bytes can return null with no exception pending; an exception it did set is kept
    // rather than replaced.
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "expected bytes or str, not %.100s", Py_TYPE(obj)->tp_name);
    return 0;
}

PyObject* bytes_or_none(const std::optional<std::string>& value) {
    if (!value) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size()));
}

int ssf_converter(PyObject* obj, void* out) {
    int* ssf = static_cast<int*>(out);
    if (obj == Py_None) {
        *ssf = -1;
        return 1;
    }
    // bool derives from int, so without the second test True would pass as 1.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "a security strength must be an int or None, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return 0;
    }
    long value = PyLong_AsLong(obj);
    // -1 is also a legal return, so only a pending exception marks overflow.
    if (value == -1 && PyErr_Occurred()) return 0;
    if (value < 0 || value > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "a security strength must be 0 or more");
        return 0;
    }
    *ssf = static_cast<int>(value);
    return 1;
}

}  // namespace ldapmodule
