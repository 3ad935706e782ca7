// The board's Ethernet controller: a 4 KB window of 16-bit registers in
// banks. The bank select register at 0x0E picks the bank that offsets 0x00
// to 0x0C show (its high byte reads 0x33); in bank 2, offset 0x0C holds the
// interrupt status in its low byte and the interrupt mask in its high byte.
#pragma once

#include "peku/types.h"

namespace board {

constexpr u32 ETH_PHYSICAL = 0x10000000;
constexpr u32 ETH_WINDOW = 0x1000;
constexpr u32 ETH_BANK_SELECT = 0x0E;
constexpr u32 ETH_INTERRUPT = 0x0C;  // bank 2
constexpr u16 ETH_BANK_SIGNATURE = 0x3300;
constexpr u16 ETH_BANK_MASK = 0x0007;
constexpr u16 ETH_INTERRUPT_BANK = 2;

}  // namespace board
