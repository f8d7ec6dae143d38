// Optional values (request values, passwords) and security strength bounds.
#pragma once

#include "common/pyref.hpp"
#include "api.hpp"

#include <optional>
#include <string>

namespace ldapmodule {

// A value that may be absent: exactly bytes, exactly str, or None; any byte allowed.
struct OptionalValue {
    PyRef holder;
    const char* data = nullptr;
    Py_ssize_t size = 0;
    berval bv{};
    // The value for the library, or null when absent; valid while this object is.
    const berval* get() {
        if (!data) return nullptr;
        bv.bv_len = static_cast<unsigned long>(size);
        bv.bv_val = const_cast<char*>(data);
        return &bv;
    }
};
// "O&" converter into an OptionalValue.
int optional_value_converter(PyObject* obj, void* out);

// bytes, or None when absent.
PyObject* bytes_or_none(const std::optional<std::string>& value);

// "O&" converter for a SASL security strength bound into an int: None as -1 (no bound), else
// an int from 0 up.
int ssf_converter(PyObject* obj, void* out);

}  // namespace ldapmodule
