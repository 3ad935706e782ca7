// What every macro reply of a fuzz target holds: a reply area of cap bytes
// (guard bytes 0xCC behind it) that the interpreter filled with n bytes for
// the command echoed in byte 0.
#pragma once

#include <vector>

#include "peku/macro.h"
#include "testsupport/fuzz.h"

namespace ktest {

inline void fuzz_check_reply(const std::vector<u8>& out, u32 cap, u32 n, u8 command) {
    for (u32 i = cap; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xCC);
    FUZZ_CHECK(n <= cap);
    if (cap < 4) {
        FUZZ_CHECK(n == 0);
        return;
    }
    FUZZ_CHECK(n >= 2);
    FUZZ_CHECK(out[0] == command);
    if (out[1] == MLEN_REPLY_ERROR)
        FUZZ_CHECK(n == 4);
    else if (out[1] == MLEN_REPLY_LONG)
        FUZZ_CHECK(n >= 4 && u32(out[2] | out[3] << 8) == n);
    else
        FUZZ_CHECK(out[1] == n);
}

}  // namespace ktest
