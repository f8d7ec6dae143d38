// Every call of the library's interface is noexcept: a C++ failure inside one (in practice,
// memory running out) ends the call with a result code, here and nowhere else.
#pragma once

#include <new>

#include "session/session.hpp"

namespace ldapc {

inline int fault_code() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return LDAP_NO_MEMORY;
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

inline void note_fault(LDAP* ld, int code) noexcept {
    if (!ld) return;
    try {
        set_error(ld, code);
    } catch (...) {
        // No memory even for the record: the caller still gets the code.
    }
}

// A call whose failure is `failed` (a start call's -1, a null pointer).
template <typename R, typename Body>
R guarded(LDAP* ld, R failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        note_fault(ld, fault_code());
        return failed;
    }
}

// A blocking call, whose failure is the result code itself.
template <typename Body>
int guarded_code(LDAP* ld, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        int code = fault_code();
        note_fault(ld, code);
        return code;
    }
}

template <typename Body>
void guarded_void(LDAP* ld, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        note_fault(ld, fault_code());
    }
}

}  // namespace ldapc
