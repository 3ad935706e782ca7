// A fuzz target of the tree: LLVMFuzzerTestOneInput takes one input and
// aborts when the invariant it guards breaks; fuzz_seeds gives well-formed
// inputs, the cases the tests use, as the starting points. Built for
// libFuzzer (PEKU_FUZZ) the seeds are written into the corpus folder named
// by PEKU_FUZZ_SEEDS before the run; in the other builds the target is a
// test that runs every seed and a fixed series of their mutations.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "peku/types.h"

using fuzz_input = std::vector<u8>;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size);
std::vector<fuzz_input> fuzz_seeds();

// A broken invariant: says which and aborts, so that libFuzzer keeps the
// input and the test fails.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)
