// The processor's interrupt controller at board::INTC_BASE: register
// offsets (for its model), register addresses (for the system's code and
// the tests) and the interrupt sources, one bit each in every register.
#pragma once

#include "board/addrmap.h"

namespace board {

namespace intc {
constexpr u32 ICIP = 0x00;  // IRQ pending: pending & mask & ~level
constexpr u32 ICMR = 0x04;  // mask (1 = unmasked)
constexpr u32 ICLR = 0x08;  // level (1 = FIQ)
constexpr u32 ICFP = 0x0C;  // FIQ pending: pending & mask & level
constexpr u32 ICPR = 0x10;  // raw pending state
constexpr u32 ICCR = 0x14;  // control
constexpr u32 ICCR_DIM = 1u << 0;
}  // namespace intc

constexpr u32 ICIP = INTC_BASE + intc::ICIP;
constexpr u32 ICMR = INTC_BASE + intc::ICMR;
constexpr u32 ICLR = INTC_BASE + intc::ICLR;
constexpr u32 ICFP = INTC_BASE + intc::ICFP;
constexpr u32 ICPR = INTC_BASE + intc::ICPR;
constexpr u32 ICCR = INTC_BASE + intc::ICCR;

// Interrupt sources (bit numbers of the controller's registers).
enum irq_source : unsigned {
    IRQ_HWUART = 7,
    IRQ_GPIO0 = 8,
    IRQ_GPIO1 = 9,
    IRQ_GPIO_X = 10,  // GPIO 2-84
    IRQ_NSSP = 16,
    IRQ_STUART = 20,
    IRQ_BTUART = 21,
    IRQ_FFUART = 22,
    IRQ_SSP = 24,
    IRQ_DMA = 25,
    IRQ_OST0 = 26,  // OS-timer matches 0-3: 26-29
    IRQ_OST1 = 27,
    IRQ_OST2 = 28,
    IRQ_OST3 = 29,
    IRQ_RTC_HZ = 30,
    IRQ_RTC_ALARM = 31,
};

// The bit of an interrupt source.
constexpr u32 irq_bit(unsigned source) { return 1u << source; }

}  // namespace board
