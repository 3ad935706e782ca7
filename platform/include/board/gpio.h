// The processor's GPIO block at board::GPIO_BASE: 85 lines in three 32-bit
// words per register; offsets for its model, addresses for the system's
// code, and the board's own lines.
#pragma once

#include "board/addrmap.h"

namespace board {

namespace gpio {
// Each register has words 0, 1, 2 (lines 0-31, 32-63, 64-84) 4 bytes apart.
constexpr u32 GPLR0 = 0x00;    // pin level (read-only)
constexpr u32 GPDR0 = 0x0C;    // direction (1 = output)
constexpr u32 GPSR0 = 0x18;    // output set (write-only)
constexpr u32 GPCR0 = 0x24;    // output clear (write-only)
constexpr u32 GRER0 = 0x30;    // rising-edge detect enable
constexpr u32 GFER0 = 0x3C;    // falling-edge detect enable
constexpr u32 GEDR0 = 0x48;    // edge detect status, write 1 to clear
constexpr u32 GAFR0_L = 0x54;  // alternate functions, six words up to GAFR2_U
constexpr u32 GAFR2_U = 0x68;
constexpr u32 REGISTER_WORDS = 3;  // words per register, 12 bytes
constexpr u32 LINES = 85;
}  // namespace gpio

constexpr u32 GPLR0 = GPIO_BASE + gpio::GPLR0;
constexpr u32 GPDR0 = GPIO_BASE + gpio::GPDR0;
constexpr u32 GPSR0 = GPIO_BASE + gpio::GPSR0;
constexpr u32 GPCR0 = GPIO_BASE + gpio::GPCR0;
constexpr u32 GRER0 = GPIO_BASE + gpio::GRER0;
constexpr u32 GFER0 = GPIO_BASE + gpio::GFER0;
constexpr u32 GEDR0 = GPIO_BASE + gpio::GEDR0;
constexpr u32 GAFR0_L = GPIO_BASE + gpio::GAFR0_L;

// The word of a register (given by its word 0) that holds a line, and the
// line's bit in it.
constexpr u32 gpio_reg(u32 reg0, unsigned line) { return reg0 + 4 * (line / 32); }
constexpr u32 gpio_bit(unsigned line) { return 1u << (line % 32); }

// The board's lines.
constexpr unsigned GPIO_YBUS = 12;       // the module-bus controller's interrupt line
constexpr unsigned GPIO_FIQ_READY = 15;  // high (undriven) while the FIQ path may run
constexpr unsigned GPIO_MAILBOX = 21;    // the carrier mailbox: high while a message waits

}  // namespace board
