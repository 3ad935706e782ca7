// The processor's OS timer at board::OST_BASE: four match registers, the
// counter at 3.6864 MHz, the status, watchdog and interrupt-enable
// registers. Offsets for its model, addresses for the system's code.
#pragma once

#include "board/addrmap.h"

namespace board {

namespace ost {
constexpr u32 OSMR0 = 0x00;  // match registers 0-3, 4 bytes apart
constexpr u32 OSMR1 = 0x04;
constexpr u32 OSMR2 = 0x08;
constexpr u32 OSMR3 = 0x0C;
constexpr u32 OSCR = 0x10;  // counter
constexpr u32 OSSR = 0x14;  // match status, write 1 to clear
constexpr u32 OWER = 0x18;  // watchdog enable
constexpr u32 OIER = 0x1C;  // match interrupt enables
constexpr u32 MATCHES = 4;
}  // namespace ost

constexpr u32 OSMR0 = OST_BASE + ost::OSMR0;
constexpr u32 OSMR1 = OST_BASE + ost::OSMR1;
constexpr u32 OSMR2 = OST_BASE + ost::OSMR2;
constexpr u32 OSMR3 = OST_BASE + ost::OSMR3;
constexpr u32 OSCR = OST_BASE + ost::OSCR;
constexpr u32 OSSR = OST_BASE + ost::OSSR;
constexpr u32 OWER = OST_BASE + ost::OWER;
constexpr u32 OIER = OST_BASE + ost::OIER;

// OSSR and OIER: one bit per match (M0-M3, E0-E3).
constexpr u32 OSSR_M0 = 1u << 0, OSSR_M1 = 1u << 1, OSSR_M2 = 1u << 2, OSSR_M3 = 1u << 3;
constexpr u32 OSSR_ALL = 0xF;
constexpr u32 OIER_E0 = 1u << 0, OIER_E1 = 1u << 1, OIER_E2 = 1u << 2, OIER_E3 = 1u << 3;
constexpr u32 OIER_ALL = 0xF;
constexpr u32 OWER_WME = 1u << 0;  // match 3 resets the board; only a reset clears it

// The counter's rate, and its ticks in one millisecond as the kernel rounds.
constexpr u32 OST_HZ = 3686400;
constexpr u32 OST_TICKS_PER_MS = 3686;

}  // namespace board
