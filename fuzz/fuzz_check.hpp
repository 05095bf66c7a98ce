/*
 * Defines the property check that every fuzz target uses. It does not depend on NDEBUG, so it runs
 * in every build and not only where assertions are enabled.
 */
#pragma once

// A failed property ends the run with a message; libFuzzer then keeps the input that did it.

#include <cstdio>
#include <cstdlib>

// The do/while(false) wrapper makes the macro act as one statement, so it works under an unbraced
// if and needs its trailing semicolon. #condition prints the expression's own text, and abort
// makes the run end as a crash.
#define KVN_FUZZ_CHECK(condition)                                                                   \
    do                                                                                              \
    {                                                                                               \
        if (!(condition))                                                                           \
        {                                                                                           \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);  \
            std::abort();                                                                           \
        }                                                                                           \
    } while (false)
