// What the library's tests share beyond the fake server: the bound after which a call that has
// not returned is taken to hang, and a wait for a condition under that bound.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Generous, so that a busy machine never trips it: only a call that hangs gets this far.
inline constexpr std::chrono::seconds kGuard{30};

// Whether `holds()` becomes true within kGuard, looked at every few milliseconds.
template <typename Condition>
bool eventually(Condition holds) {
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < until) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return holds();
}

}  // namespace testing_support
