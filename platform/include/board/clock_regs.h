// The processor's clock registers at board::CLOCK_BASE: offsets for their
// model, addresses and bits for the system's code.
#pragma once

#include "board/addrmap.h"

namespace board {

namespace clock_regs {
constexpr u32 CCCR = 0x00;  // core clock configuration
constexpr u32 CKEN = 0x04;  // clock enables
constexpr u32 OSCC = 0x08;  // oscillator configuration
}  // namespace clock_regs

constexpr u32 CCCR = CLOCK_BASE + clock_regs::CCCR;
constexpr u32 CKEN = CLOCK_BASE + clock_regs::CKEN;
constexpr u32 OSCC = CLOCK_BASE + clock_regs::OSCC;

constexpr u32 OSCC_OOK = 1u << 0;  // the 32.768 kHz oscillator is stable
constexpr u32 OSCC_OON = 1u << 1;  // the 32.768 kHz oscillator is on (set only)

}  // namespace board
