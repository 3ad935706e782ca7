// A board in test mode at power-on, for the peripheral and delivery tests.
#pragma once

#include <gtest/gtest.h>

#include "board/access.h"
#include "board/addrmap.h"
#include "sim/board_image.h"
#include "sim/board_memory.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/interrupts.h"
#include "sim/periph.h"

namespace fixture {

using namespace board;

constexpr u32 ICIP = INTC_BASE, ICMR = INTC_BASE + 4, ICLR = INTC_BASE + 8, ICFP = INTC_BASE + 0xC,
              ICPR = INTC_BASE + 0x10;
constexpr u32 OSMR0 = OST_BASE, OSMR1 = OST_BASE + 4, OSMR3 = OST_BASE + 0xC,
              OSCR = OST_BASE + 0x10, OSSR = OST_BASE + 0x14, OWER = OST_BASE + 0x18,
              OIER = OST_BASE + 0x1C;
constexpr u32 RCNR = RTC_BASE, RTAR = RTC_BASE + 4, RTSR = RTC_BASE + 8;
constexpr u32 GPLR0 = GPIO_BASE, GPDR0 = GPIO_BASE + 0x0C, GPSR0 = GPIO_BASE + 0x18,
              GPCR0 = GPIO_BASE + 0x24, GRER0 = GPIO_BASE + 0x30, GFER0 = GPIO_BASE + 0x3C,
              GEDR0 = GPIO_BASE + 0x48;
constexpr u32 TICK = 3686;  // OS-timer ticks of 1 ms (as the kernel rounds)

inline void set_irq_hook(u32 (*hook)(u32*)) {
    reg_write32(HOOK_IRQ, static_cast<u32>(reinterpret_cast<uintptr_t>(hook)));
}
inline void set_fiq_hook(void (*hook)()) {
    reg_write32(HOOK_FIQ, static_cast<u32>(reinterpret_cast<uintptr_t>(hook)));
}

class Board : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::set_test_wait_grace_ns(20'000'000);
        sim::reset_board_memory();
        sim::reset_peripherals();
        sim::set_image_version(0);
        sim::set_sysintr_handler(nullptr);
    }
    void TearDown() override {
        reg_write32(ICMR, 0);
        reg_write32(HOOK_IRQ, 0);
        reg_write32(HOOK_FIQ, 0);
    }
};

}  // namespace fixture
