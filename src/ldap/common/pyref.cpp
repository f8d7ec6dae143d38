/*
 * Turns Python arguments into the C texts and byte strings that the library takes. The four
 * converters at the end pass to convert_text or convert_cstr_value, which follow the "O&"
 * protocol: 1 on success, 0 with an exception set. Both get their bytes through utf8_of or
 * value_bytes, and the pointer stays owned by the argument or by the holder, so it must not
 * outlive them.
 */
#include "common/pyref.hpp"

#include <cstring>

namespace ldapmodule {

const char* utf8_of(PyObject* str, Py_ssize_t* size, PyRef* holder) {
    // The common case borrows the str's own cached UTF-8 form: no copy.
    if (const char* text = PyUnicode_AsUTF8AndSize(str, size)) return text;
    // Only an encoding failure is retried, and other errors stay set. With surrogateescape the
    // lone surrogate U+DCFF becomes the byte 0xFF again, while a surrogate outside that range
    // still fails.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyErr_Clear();
    holder->reset(PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape"));
    if (!*holder) return nullptr;
    *size = PyBytes_GET_SIZE(holder->get());
    return PyBytes_AS_STRING(holder->get());
}

const char* value_bytes(PyObject* obj, Py_ssize_t* size, PyRef* holder) {
    if (PyBytes_CheckExact(obj)) {
        *size = PyBytes_GET_SIZE(obj);
        return PyBytes_AS_STRING(obj);
    }
    if (PyUnicode_CheckExact(obj)) return utf8_of(obj, size, holder);
    return nullptr;
}

PyObject* text_to_str(const char* text) {
    return text_to_str(text, static_cast<Py_ssize_t>(std::strlen(text)));
}

namespace {

bool refuse_nul(const char* data, Py_ssize_t size) {
    // The size leaves out the terminating NUL, so a match is one inside the text.
    if (std::memchr(data, '\0', static_cast<size_t>(size)) == nullptr) return false;
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return true;
}

int convert_text(PyObject* obj, TextArg* arg, bool none_ok) {
    if (none_ok && obj == Py_None) {
        arg->text = nullptr;
        arg->size = 0;
        return 1;
    }
    // Subclasses of str pass here, while value_bytes takes exact types only.
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be str%s, not %.100s", arg->name,
                     none_ok ? " or None" : "", Py_TYPE(obj)->tp_name);
        return 0;
    }
    const char* text = utf8_of(obj, &arg->size, &arg->holder);
    if (!text || refuse_nul(text, arg->size)) return 0;
    arg->text = text;
    return 1;
}

int convert_cstr_value(PyObject* obj, ValueArg* arg, bool none_ok) {
    if (none_ok && obj == Py_None) {
        arg->data = nullptr;
        arg->size = 0;
        return 1;
    }
    const char* data = value_bytes(obj, &arg->size, &arg->holder);
    if (!data) {
        // value_bytes sets no exception for a wrong type. One that is already set comes from
        // encoding a str and is kept.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "%s must be bytes or str%s, not %.100s", arg->name,
                         none_ok ? " or None" : "", Py_TYPE(obj)->tp_name);
        return 0;
    }
    if (refuse_nul(data, arg->size)) return 0;
    arg->data = data;
    return 1;
}

}  // namespace

int text_converter(PyObject* obj, void* out) {
    return convert_text(obj, static_cast<TextArg*>(out), false);
}

int text_or_none_converter(PyObject* obj, void* out) {
    return convert_text(obj, static_cast<TextArg*>(out), true);
}

int cstr_value_converter(PyObject* obj, void* out) {
    return convert_cstr_value(obj, static_cast<ValueArg*>(out), false);
}

int cstr_value_or_none_converter(PyObject* obj, void* out) {
    return convert_cstr_value(obj, static_cast<ValueArg*>(out), true);
}

}  // namespace ldapmodule
