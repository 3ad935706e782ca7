// The processor's power manager at board::POWER_BASE (physical 0x40F00000):
// its reset controller status register, which says what caused the last
// reset. Offsets for its model, addresses and bits for the system's code.
#pragma once

#include "board/addrmap.h"

namespace board {

constexpr u32 POWER_BASE = 0xA7100000;

namespace power {
constexpr u32 RCSR = 0x30;  // reset controller status, write 1 to clear
}  // namespace power

constexpr u32 RCSR = POWER_BASE + power::RCSR;

constexpr u32 RCSR_HWR = 1u << 0;  // hardware reset (power-on, the reset line)
constexpr u32 RCSR_WDR = 1u << 1;  // watchdog reset
constexpr u32 RCSR_SMR = 1u << 2;  // sleep mode reset
constexpr u32 RCSR_GPR = 1u << 3;  // GPIO reset
constexpr u32 RCSR_ALL = 0xF;

}  // namespace board
