// The Y-A2B programmable-logic module: 256 byte registers whose meaning the
// loaded logic gives, reached through the byte and the word windows, and
// its interrupt register. Shared by the driver, the model and the tests.
#pragma once

#include "peku/types.h"

constexpr u16 A2B_MODULE_ID = 0x2B;
constexpr u16 A2B_KEY = 0x802B;
constexpr u16 A2B_R_IRQ = 16;    // the interrupt register (a word), read once per interrupt
constexpr u16 A2B_R_FIRST = 16;  // register channels: addresses 16..255
constexpr u16 A2B_R_LAST = 255;
constexpr u16 A2B_IRQ_BITS = 16;
