// Register offsets and bits of the PXA25x blocks that system code programs
// directly (interrupt controller, OS timer, DMA controller), from each
// block's base in board/addrmap.h.
#pragma once

#include "board/addrmap.h"
#include "peku/types.h"

namespace board {

// Interrupt controller.
constexpr u32 ICIP = INTC_BASE + 0x00;
constexpr u32 ICMR = INTC_BASE + 0x04;
constexpr u32 ICMR_MODULE_BUS = 0x400;  // source 10, GPIO 2-84: the module bus on GPIO 12

// OS timer: the free-running counter at 3.6864 MHz.
constexpr u32 OSCR = OST_BASE + 0x10;

// DMA controller: 16 channels.
constexpr u32 DMA_CHANNELS = 16;
constexpr u32 dcsr(u32 channel) { return DMA_BASE + 4 * channel; }
constexpr u32 DINT = DMA_BASE + 0xF0;
constexpr u32 ddadr(u32 channel) { return DMA_BASE + 0x200 + 16 * channel; }
constexpr u32 dsadr(u32 channel) { return ddadr(channel) + 4; }
constexpr u32 dtadr(u32 channel) { return ddadr(channel) + 8; }
constexpr u32 dcmd(u32 channel) { return ddadr(channel) + 12; }
constexpr u32 DCSR_RUN = 1u << 31;
constexpr u32 DCSR_NODESC = 1u << 30;
constexpr u32 DCSR_ENDINTR = 1u << 2;
constexpr u32 DCSR_BUSERRINTR = 1u << 0;
constexpr u32 DCMD_INCSRCADDR = 1u << 31;
constexpr u32 DCMD_INCTRGADDR = 1u << 30;
constexpr u32 DCMD_LENGTH = 0x1FFF;

}  // namespace board
