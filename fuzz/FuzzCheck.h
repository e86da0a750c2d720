#pragma once
// Checks inside fuzz targets: a broken property is a finding just like a crash,
// so it aborts with the place and the condition.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size);
