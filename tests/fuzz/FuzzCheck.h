#pragma once

#include <cstdio>
#include <cstdlib>

// A property a harness checks on every input. A failure ends the process, which libFuzzer reports
// as a crash with the input saved, and which fails the replay test.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
