// The processor's DMA controller at board::DMA_BASE: 16 channels and 40
// request lines; offsets for its model, addresses and bits for the system's
// code and the tests.
#pragma once

#include "board/addrmap.h"

namespace board {

namespace dma {
constexpr u32 CHANNELS = 16;
constexpr u32 REQUESTS = 40;
constexpr u32 DCSR0 = 0x000;   // channel control and status, 4 bytes apart
constexpr u32 DINT = 0x0F0;    // channel interrupt pending, one bit per channel
constexpr u32 DRCMR0 = 0x100;  // request-to-channel map, 4 bytes apart
constexpr u32 DDADR0 = 0x200;  // descriptor address of channel 0; 16 bytes per channel
constexpr u32 DSADR0 = 0x204;  // source address
constexpr u32 DTADR0 = 0x208;  // target address
constexpr u32 DCMD0 = 0x20C;   // command
constexpr u32 CHANNEL_STRIDE = 16;
constexpr u32 DCSR(unsigned n) { return DCSR0 + 4 * n; }
constexpr u32 DRCMR(unsigned r) { return DRCMR0 + 4 * r; }
constexpr u32 DDADR(unsigned n) { return DDADR0 + CHANNEL_STRIDE * n; }
constexpr u32 DSADR(unsigned n) { return DSADR0 + CHANNEL_STRIDE * n; }
constexpr u32 DTADR(unsigned n) { return DTADR0 + CHANNEL_STRIDE * n; }
constexpr u32 DCMD(unsigned n) { return DCMD0 + CHANNEL_STRIDE * n; }
}  // namespace dma

constexpr u32 DCSR(unsigned n) { return DMA_BASE + dma::DCSR(n); }
constexpr u32 DINT = DMA_BASE + dma::DINT;
constexpr u32 DRCMR(unsigned r) { return DMA_BASE + dma::DRCMR(r); }
constexpr u32 DDADR(unsigned n) { return DMA_BASE + dma::DDADR(n); }
constexpr u32 DSADR(unsigned n) { return DMA_BASE + dma::DSADR(n); }
constexpr u32 DTADR(unsigned n) { return DMA_BASE + dma::DTADR(n); }
constexpr u32 DCMD(unsigned n) { return DMA_BASE + dma::DCMD(n); }

// DCSR
constexpr u32 DCSR_RUN = 1u << 31;
constexpr u32 DCSR_NODESC = 1u << 30;     // no-descriptor mode
constexpr u32 DCSR_STOPIRQEN = 1u << 29;  // STOPSTATE interrupts
constexpr u32 DCSR_REQPEND = 1u << 8;
constexpr u32 DCSR_STOPSTATE = 1u << 3;
constexpr u32 DCSR_ENDINTR = 1u << 2;  // write 1 to clear, as the two below
constexpr u32 DCSR_STARTINTR = 1u << 1;
constexpr u32 DCSR_BUSERRINTR = 1u << 0;

// DRCMR
constexpr u32 DRCMR_MAPVLD = 1u << 7;
constexpr u32 DRCMR_CHLNUM = 0xF;

// DDADR: the stop bit of a descriptor's next address.
constexpr u32 DDADR_STOP = 1u << 0;

// DCMD
constexpr u32 DCMD_INCSRCADDR = 1u << 31;
constexpr u32 DCMD_INCTRGADDR = 1u << 30;
constexpr u32 DCMD_FLOWSRC = 1u << 29;
constexpr u32 DCMD_FLOWTRG = 1u << 28;
constexpr u32 DCMD_STARTIRQEN = 1u << 22;
constexpr u32 DCMD_ENDIRQEN = 1u << 21;
constexpr u32 DCMD_ENDIAN = 1u << 18;
constexpr u32 DCMD_SIZE_SHIFT = 16;   // burst size: 1 = 8, 2 = 16, 3 = 32 bytes
constexpr u32 DCMD_WIDTH_SHIFT = 14;  // 0 = the port's own, 1 = byte, 2 = half-word, 3 = word
constexpr u32 DCMD_WIDTH_MASK = 3u << DCMD_WIDTH_SHIFT;
constexpr u32 DCMD_LENGTH = 0x1FFF;

}  // namespace board
