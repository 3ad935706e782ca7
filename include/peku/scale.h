// The two-point scale of the module drivers (the framework's scale_record):
// factor and shift from (y2 - y1) x 2^32 / (x2 - x1), the factor's
// magnitude normalised below 2^31, and an offset so that x1 maps to y1;
// y = ((x x factor) >> (32 - shift)) + offset. The framework builds its
// records by it, and the simulated module factory computes the codes a
// driver's scale gives by the same arithmetic.
#pragma once

#include "peku/types.h"

namespace peku {

struct scale_parts {
    i32 factor = 0;
    u32 shift = 0;
    i64 offset = 0;
    bool fits = false;  // the slope fits a record (shift at most 32)
};

// Through (x1, y1) and (x2, y2); x1 != x2, y1 != y2.
constexpr scale_parts scale_through(i64 x1, i64 y1, i64 x2, i64 y2) {
    const i64 dy = y2 - y1, dx = x2 - x1;
    const bool negative = (dy < 0) != (dx < 0);
    const u64 my = static_cast<u64>(dy < 0 ? -dy : dy), mx = static_cast<u64>(dx < 0 ? -dx : dx);
    // |dy| x 2^32 / |dx| exactly, in two 32-bit steps, so that no product
    // needs more than 64 bits.
    u64 q = ((my / mx) << 32) + (((my % mx) << 32) / mx);
    u32 shift = 0;
    while (q >> 32) {
        q >>= 1;
        ++shift;
    }
    if (q & 0x80000000u) {
        q >>= 1;
        ++shift;
    }
    scale_parts s;
    if (shift > 32) return s;
    s.factor = negative ? -static_cast<i32>(q) : static_cast<i32>(q);
    s.shift = shift;
    s.offset = y1 - ((x1 * s.factor) >> (32 - shift));
    s.fits = true;
    return s;
}

// y at x, in the 32-bit arithmetic of the records.
constexpr i32 scale_at(i32 factor, u32 shift, i32 offset, i32 x) {
    const i64 p = i64{x} * factor;
    const i64 v = shift >= 32 ? p : p >> (32 - shift);
    return static_cast<i32>(static_cast<u32>(v) + static_cast<u32>(offset));
}

}  // namespace peku
