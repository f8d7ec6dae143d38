// C++ failures stop at the interpreter's boundary: an allocation failure in a container becomes
// MemoryError instead of unwinding through the interpreter. Locals (the interpreter-lock span
// included) are unwound before the handler runs, so the lock is held again by then.
#pragma once

#include "common/pyref.hpp"

#include <exception>
#include <new>

namespace ldapmodule {

inline void set_cpp_error() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded(PyObject* a, PyObject* b) noexcept {
    try {
        return F(a, b);
    } catch (...) {
        set_cpp_error();
        return nullptr;
    }
}

template <PyObject* (*F)(PyObject*)>
PyObject* guarded(PyObject* a) noexcept {
    try {
        return F(a);
    } catch (...) {
        set_cpp_error();
        return nullptr;
    }
}

// For functions that take keywords (METH_VARARGS | METH_KEYWORDS).
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded_kw(PyObject* a, PyObject* b, PyObject* c) noexcept {
    try {
        return F(a, b, c);
    } catch (...) {
        set_cpp_error();
        return nullptr;
    }
}

template <PyObject* (*F)(PyObject*, void*)>
PyObject* guarded(PyObject* a, void* b) noexcept {
    try {
        return F(a, b);
    } catch (...) {
        set_cpp_error();
        return nullptr;
    }
}

template <int (*F)(PyObject*, PyObject*, void*)>
int guarded(PyObject* a, PyObject* b, void* c) noexcept {
    try {
        return F(a, b, c);
    } catch (...) {
        set_cpp_error();
        return -1;
    }
}

template <int (*F)(PyObject*, PyObject*, PyObject*)>
int guarded(PyObject* a, PyObject* b, PyObject* c) noexcept {
    try {
        return F(a, b, c);
    } catch (...) {
        set_cpp_error();
        return -1;
    }
}

}  // namespace ldapmodule
