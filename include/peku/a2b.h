// The Y-A2B programmable-logic module: 256 byte registers whose meaning the
// loaded logic gives, reached through the byte and the word windows, and
// its interrupt register. Shared by the driver, the model and the tests.
#pragma once

#include "peku/types.h"

namespace a2b {

constexpr u16 MODULE_ID = 0x2B;
constexpr u16 KEY = 0x802B;
constexpr u16 R_IRQ = 16;    // the interrupt register (a word), read once per interrupt
constexpr u16 R_FIRST = 16;  // register channels: addresses 16..255
constexpr u16 R_LAST = 255;
constexpr u16 IRQ_BITS = 16;

}  // namespace a2b
