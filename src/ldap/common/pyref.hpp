// An owning reference to a Python object, and the "O&" converters that turn method arguments into
// the texts and byte strings the library takes. Every converter writes into a holder that owns
// whatever it had to make, so a method that returns early, on any path, leaks nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace ldapmodule {

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (or null).
    explicit PyRef(PyObject* owned) : obj_(owned) {}
    static PyRef borrowed(PyObject* obj) {
        Py_XINCREF(obj);
        return PyRef(obj);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(obj_, nullptr); }
    void reset(PyObject* owned = nullptr) {
        PyObject* old = std::exchange(obj_, owned);
        Py_XDECREF(old);
    }

private:
    PyObject* obj_ = nullptr;
};

// Text arguments (DNs, filters, attribute names, hosts, URLs): str only, as UTF-8. Lone
// surrogates from a surrogateescape decode go back to their original bytes, so a DN read from the
// server can always be passed in again. A NUL inside is refused, since the library takes C texts.
struct TextArg {
    explicit TextArg(const char* what) : name(what) {}
    const char* name;           // the argument's name, for error messages
    const char* text = nullptr; // null only for None through the "or none" converter
    Py_ssize_t size = 0;
    PyRef holder;               // the encoded bytes, when the str had no UTF-8 form of its own
};

// Values (credentials, passwords, compared values): exactly bytes or exactly str.
struct ValueArg {
    explicit ValueArg(const char* what) : name(what) {}
    const char* name;
    const char* data = nullptr;
    Py_ssize_t size = 0;
    PyRef holder;
};

int text_converter(PyObject* obj, void* out);
int text_or_none_converter(PyObject* obj, void* out);
// Values that reach the library as C texts: a NUL inside is refused.
int cstr_value_converter(PyObject* obj, void* out);
int cstr_value_or_none_converter(PyObject* obj, void* out);

// The UTF-8 bytes of a str (with surrogateescape); sets *size. Null with an exception set when
// the text cannot be encoded. The pointer lives as long as the str, or as long as *holder when
// that had to be filled.
const char* utf8_of(PyObject* str, Py_ssize_t* size, PyRef* holder);
// The bytes of a value that is exactly bytes or exactly str; null without an exception set when
// the type is neither, null with one when a str cannot be encoded.
const char* value_bytes(PyObject* obj, Py_ssize_t* size, PyRef* holder);
// A str from library text: UTF-8, bytes that are not UTF-8 kept through surrogateescape.
inline PyObject* text_to_str(const char* text, Py_ssize_t size) {
    return PyUnicode_DecodeUTF8(text, size, "surrogateescape");
}
PyObject* text_to_str(const char* text);

}  // namespace ldapmodule
