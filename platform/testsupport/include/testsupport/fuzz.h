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

// An input in the shape of an IOControl call: byte 0 picks the control code
// (one of codes, or one that no table knows, so that a code a target leaves
// out on purpose is never reached), byte 1 the out size (above 0xEF: 12000
// bytes), the rest is the in buffer. The out buffer has guard bytes behind
// its size; check() holds the call to it: nothing written behind the out
// size and a count (when one was written) never above it.
struct fuzz_ioctl {
    static constexpr u32 NO_COUNT = 0xDEADBEEF;
    static constexpr u32 GUARD = 16;
    u32 code = 0, out_size = 0;
    std::vector<u8> in, out;

    template <size_t N>
    fuzz_ioctl(const u8* data, size_t size, const u32 (&codes)[N]) {
        const u32 pick = data[0];
        code = pick < 2 * N ? codes[pick % N] : 0x00100000 + pick;
        out_size = data[1] < 0xF0 ? data[1] : 12000;
        in.assign(data + 2, data + size);
        out.assign(out_size + GUARD, 0xCC);
    }
    u8* in_data() { return in.empty() ? nullptr : in.data(); }
    u8* out_data() { return out_size ? out.data() : nullptr; }
    void check(u32 count) const {
        for (u32 i = out_size; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xCC);
        if (count != NO_COUNT) FUZZ_CHECK(count <= out_size);
    }
};
