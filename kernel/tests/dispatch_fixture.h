// A kernel attached and initialised on a simulated board in test mode, for
// the tests of interrupt dispatch and the tick: the CPU module at slot 0, a
// test module at slot 1 whose interrupt request is configured on line 2,
// board time that moves only when the test moves it, and device accesses
// that cost no time, so that every count of the OS timer is exact.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/access.h"
#include "board/addrmap.h"
#include "entry.h"
#include "irq.h"
#include "kernel.h"
#include "kernel_test.h"
#include "sim/board.h"
#include "sim/board_memory.h"
#include "sim/clock.h"
#include "sim/gpio.h"
#include "sim/interrupts.h"
#include "sim/module.h"
#include "sim/periph.h"
#include "task.h"
#include "task_fixture.h"
#include "tick.h"

namespace ktest {

using namespace board;

constexpr u32 GRER2 = gpio_reg(GRER0, 64);
constexpr u32 TICK = OST_TICKS_PER_MS;  // OS-timer counts of the default 1000 us tick
constexpr u32 FIQ_IMAGE = 0x014C0000;
constexpr u32 IRQ_IMAGE = 0x01400000;

constexpr u8 MODULE_LINE = 2;

inline const char* BOARD = R"(numbering = "linear"
[cpu]
slot = 0
layer = 0
type = 0x0600
revision = 1
[onewire]
present = true
[[module]]
slot = 1
layer = 0
model = "test"
type = 0x0F01
variant = 1
revision = 1
irq_config = 0x0021
windows = [{ kind = "relocatable", size = 256 }]
)";

inline u32 counter() { return reg_read32(OSCR); }

// Moves board time on until the OS timer has counted n more ticks; matches
// fire and interrupts are delivered on the way, each at its own time.
inline void advance_ticks(u64 n) {
    const u64 now = sim::board_time_ns();
    sim::clock_advance_to(sim::ost_ticks_to_ns(sim::ns_to_ost_ticks(now) + n));
}

struct Dispatch : ::testing::Test {
    std::unique_ptr<sim::Board> board;

    // The image version decides whether the FIQ path is on; a test may give
    // its own board and a host mailbox.
    void start(u32 image_version = IRQ_IMAGE, const std::string& board_text = BOARD,
               u32 host_mailbox = 0) {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::set_access_cost_ns(0, 0);
        // Input levels outlive a board: every line low, GPIO 15 high.
        for (unsigned line = 0; line < 85; ++line) sim::gpio_drive(line, line == 15);
        board.reset();
        board = testsupport::board_from_text(board_text);
        ASSERT_TRUE(board);
        sim::reset_board_memory();
        sim::reset_peripherals();
        sim::set_image_version(image_version);
        sim::set_unclaimed_logging(false);
        k_forget_attach();
        ASSERT_EQ(DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr), 1);
        kernel_init_record r{RAM_START, RAM_END, host_mailbox, 0xA00F0000, 0x8000, image_version};
        ASSERT_EQ(IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr), 1);
    }
    void SetUp() override { start(); }
    void TearDown() override {
        reg_write32(HOOK_IRQ, 0);
        reg_write32(HOOK_FIQ, 0);
        board.reset();
        sim::set_access_cost_ns(100, 1000);
    }

    sim::ModuleModel& module() { return *board->module(1, 0); }

    // Registers a test task of a kind (II tasks on source, started at once
    // when start is set); its number.
    static u16 install(TestTask& t, u8 kind, u16 source = 0, bool start = false) {
        t.head.h.kind = static_cast<u8>(kind | TASK_KIND_VALID);
        t.head.h.irq_source = source;
        if (!t.head.functions[0]) t.set_function(0, idle_main);
        task_registration_record r = t.record(0, start ? TASK_REG_START : 0);
        task_registration_reply reply{};
        EXPECT_EQ(os(OS_INSTALL_TASK, w(&r), w(&reply)), 0u);
        return reply.task;
    }

    // One pass of the dispatcher with the board image's delivery held off,
    // so that only the kernel acts on the registers; its result.
    static u32 dispatch_once(u32* request = nullptr) {
        u32 dummy = 0;
        u32 s = k_irq_off();
        u32 r = k_irq_hook(request ? request : &dummy);
        k_irq_restore(s);
        return r;
    }
};

}  // namespace ktest
