// A board in test mode at power-on, for the peripheral and delivery tests.
#pragma once

#include <gtest/gtest.h>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/clock_regs.h"
#include "board/dma.h"
#include "board/gpio.h"
#include "board/intc.h"
#include "board/ost.h"
#include "board/power.h"
#include "board/rtc.h"
#include "board/uart.h"
#include "sim/board_image.h"
#include "sim/board_memory.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/interrupts.h"
#include "sim/periph.h"

namespace fixture {

using namespace board;

constexpr u32 TICK = OST_TICKS_PER_MS;  // OS-timer ticks of 1 ms (as the kernel rounds)

// The hook word holds 32 bits, so the function's address must lie below 4 GB or its upper half is
// lost.
inline void set_irq_hook(u32 (*hook)(u32*)) {
    reg_write32(HOOK_IRQ, static_cast<u32>(reinterpret_cast<uintptr_t>(hook)));
}
inline void set_fiq_hook(void (*hook)()) {
    reg_write32(HOOK_FIQ, static_cast<u32>(reinterpret_cast<uintptr_t>(hook)));
}

// The fixture has no fields: the board's state is global to the process, so SetUp must reset it
// before each test.
class Board : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_board_memory();
        sim::reset_peripherals();
        sim::set_image_version(0);
        sim::set_sysintr_handler(nullptr);
    }
    // The mask is cleared first, so that no interrupt is let through while the hooks, which may
    // point into the finished test's code, are being removed.
    void TearDown() override {
        reg_write32(ICMR, 0);
        reg_write32(HOOK_IRQ, 0);
        reg_write32(HOOK_FIQ, 0);
    }
};

}  // namespace fixture
