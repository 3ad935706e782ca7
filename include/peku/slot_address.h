// Module bus addresses from slot and layer, in both numbering formats, and
// back. One body of code for the kernel, the library and the simulation.
//
// Format 0 (linear): the high nibble is the slot, the low part the slot plus
// the layer, less 16 once when that reaches 16. Format 1 (box): the slot is
// a group (bits 4-6) and a position (bits 0-2); the address holds the layer
// (bits 0-1, layers above 3 taken as 0), bit 0 of group - 1 in bit 2, a
// fixed 1 in bit 3, the position in bits 4-6 and bit 1 of group - 1 in bit 7.
#pragma once

#include "peku/types.h"

namespace peku {

constexpr u16 SLOT_FORMAT_LINEAR = 0;
constexpr u16 SLOT_FORMAT_BOX = 1;

// The `slot_address` of (slot, layer) in a format; the low 8 bits are the bus
// address.
constexpr u16 slot_address(u16 format, u16 slot, u16 layer) {
    if (format == SLOT_FORMAT_BOX) {
        u16 g = (slot >> 4) & 7, p = slot & 7;
        u16 h = g >= 1 ? static_cast<u16>(g - 1) : 0;
        u16 l = layer > 3 ? 0 : layer;
        return static_cast<u16>(l | ((h & 1) << 2) | 0x08 | (p << 4) | ((h & 2) << 6));
    }
    u16 s = slot & 0xF;
    u16 low = static_cast<u16>(s + layer);
    if (low >= 16) low = static_cast<u16>(low - 16);
    return static_cast<u16>((s << 4) + low);
}

constexpr u16 slot_of_address(u16 format, u16 address) {
    if (format == SLOT_FORMAT_BOX) {
        u16 p = (address >> 4) & 7;
        u16 s = static_cast<u16>(16 * (1 + ((address >> 2) & 1) + 2 * ((address >> 7) & 1)) + p);
        return p == 7 ? static_cast<u16>(s + 8) : s;
    }
    return (address & 0xF0) >> 4;
}

constexpr u16 layer_of_address(u16 format, u16 address) {
    if (format == SLOT_FORMAT_BOX) return address & 3;
    u16 high = (address >> 4) & 0xF, low = address & 0xF;
    if (low < high) low = static_cast<u16>(low + 16);
    return static_cast<u16>(low - high);
}

}  // namespace peku
