// Checksums shared by every subsystem: the CRC-32 of module EEPROM headers,
// image files and flash records, and the CRC-8 of 1-Wire ROM codes.
#pragma once

#include <cstddef>

#include "peku/types.h"

namespace peku {

namespace detail {
struct crc32_table {
    u32 t[256];
    constexpr crc32_table() : t() {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
inline constexpr crc32_table CRC32_TABLE{};
}  // namespace detail

// CRC-32 as zlib's crc32 computes it: reflected polynomial 0xEDB88320, the
// register complemented before and after. crc is the result of the previous
// piece (0 to start); an empty range leaves it unchanged, so it gives 0.
inline u32 crc32(const void* data, std::size_t n, u32 crc = 0) {
    if (n == 0) return crc;
    const u8* p = static_cast<const u8*>(data);
    u32 c = ~crc;
    for (std::size_t i = 0; i < n; ++i) c = detail::CRC32_TABLE.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// The 1-Wire CRC-8: polynomial x^8 + x^5 + x^4 + 1, bytes least significant
// bit first, starting from 0.
constexpr u8 crc8_onewire(const u8* data, std::size_t n) {
    u8 c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        u8 b = data[i];
        for (int k = 0; k < 8; ++k) {
            bool mix = ((c ^ b) & 1) != 0;
            c = static_cast<u8>(c >> 1);
            if (mix) c ^= 0x8C;
            b = static_cast<u8>(b >> 1);
        }
    }
    return c;
}

}  // namespace peku
