// An invariant of a fuzz target: a broken one stops the run where libFuzzer records the input.
#pragma once

#define CHECK(cond)                   \
    do {                              \
        if (!(cond)) __builtin_trap(); \
    } while (0)
