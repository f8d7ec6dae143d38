// C++ failures stop at the interpreter's boundary: an allocation failure in a container becomes
// MemoryError instead of unwinding through the interpreter. Locals (the interpreter-lock span
// included) are unwound before the handler runs, so the lock is held again by then.
#pragma once

#include "common/pyref.hpp"

#include <exception>
#include <new>
#include <type_traits>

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

namespace detail {

// What a slot function answers on failure, by its return type: null for an object, -1 for a
// status (setters, init).
template <typename R>
constexpr R failure_value() {
    static_assert(std::is_pointer_v<R> || std::is_integral_v<R>,
                  "a slot returns an object or a status");
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return -1;
}

template <auto F>
struct Guard;

template <typename R, typename... Args, R (*F)(Args...)>
struct Guard<F> {
    static R call(Args... args) noexcept {
        try {
            return F(args...);
        } catch (...) {
            set_cpp_error();
            return failure_value<R>();
        }
    }
};

}  // namespace detail

// guarded<f>: f with the same signature, any C++ exception turned into the Python error and the
// failure value of f's return type.
template <auto F>
inline constexpr auto guarded = &detail::Guard<F>::call;

// The same, under the name the keyword-taking methods' tables use.
template <auto F>
inline constexpr auto guarded_kw = guarded<F>;

}  // namespace ldapmodule
