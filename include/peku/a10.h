// The Y-A10 relay module: eight relays with output enables and a module
// watchdog. Registers (16-bit, by number from the module's register base)
// and bits, shared by the driver, the model and the tests.
#pragma once

#include "peku/types.h"

constexpr u16 A10_MODULE_ID = 0x10;
constexpr u16 A10_KEY = 0x8010;
constexpr u16 A10_RELAYS = 8;

constexpr u16 A10_R_CONTROL = 0;
constexpr u16 A10_R_STATUS = 2;
constexpr u16 A10_R_RELAYS = 4;
constexpr u16 A10_R_LAST = 4;

// Control register.
constexpr u16 A10_C_BUSY = 1u << 0;     // read only
constexpr u16 A10_C_ARM = 1u << 1;      // acts when written 1: the watchdog starts
constexpr u16 A10_C_LONG = 1u << 2;     // watchdog time 1600 ms (clear: 200 ms)
constexpr u16 A10_C_TRIGGER = 1u << 3;  // any change retriggers
constexpr u16 A10_C_ACK = 1u << 4;      // acts when written 1: clears the pending interrupt
constexpr u16 A10_C_CLEAR = 1u << 5;    // acts when written 1: clears the state
constexpr u16 A10_C_STATE = 1u << 6;    // the watchdog expired (written 1: clears it)
constexpr u16 A10_C_IN_USE = 1u << 7;
constexpr u16 A10_C_ENABLE0 = 8;        // bits 8-15: output enables of relays 0-7
constexpr u16 A10_WRITE_BACK = 0xFF8D;  // a write-back: bits 1, 4, 5, 6 written as 0
constexpr u16 A10_OPEN_KEEP = 0xFF45, A10_OPEN_SET = 0xB2;    // arm, acknowledge, clear, in use
constexpr u16 A10_TRIGGER_KEEP = 0xFFE6;                      // the first trigger after the set-up
constexpr u16 A10_START_KEEP = 0xFFC5, A10_START_SET = 0x32;  // code 166: arm, acknowledge, clear
constexpr u16 A10_START_TRIGGER_KEEP = 0xFFE7;
constexpr u16 A10_CLOSE_KEEP = 0xFF0D, A10_CLOSE_SET = 0x30;  // off, acknowledged
constexpr u32 A10_SHORT_MS = 200, A10_LONG_MS = 1600;

// Status register.
constexpr u16 A10_S_PENDING = 1u << 4;

constexpr u16 a10_enables_of(u16 relay_mask) {
    return static_cast<u16>(relay_mask << A10_C_ENABLE0);
}
