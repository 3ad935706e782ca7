// peku_loadmdd's reading of a module bus address (SLN): the high nibble is
// the slot, the low nibble (slot + layer) mod 16.
#pragma once

#include "peku/types.h"

constexpr u16 loadmdd_slot_of(u32 sln) { return static_cast<u16>((sln >> 4) & 15); }
constexpr u16 loadmdd_layer_of(u32 sln) {
    return static_cast<u16>(((sln & 15) - loadmdd_slot_of(sln)) & 15);
}
