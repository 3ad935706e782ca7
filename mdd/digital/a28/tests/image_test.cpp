// The built A28 driver in the interrupt chain beside the built kernel, on a
// board with an A28 of each register map, registered for both slots as the
// loaders register it: channels opened by the task-function macro and used
// by the channel macros, an injected edge that reaches the callback through
// the carrier line, GPIO 12 and the kernel's dispatch, and a watchdog left
// alone that expires in board time.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/a28.h"
#include "peku/error_code.h"
#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/task.h"
#include "sim/a28.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/rack.h"
#include "kernel_road.h"
#include "testsupport/process.h"

namespace {

const std::string kBoard = testsupport::rack_text({
    testsupport::a28_module(2, 0x0101, 4, 0x0900),
    testsupport::a28_module(3, 0x0101, 2, 0x0A00),
});

testsupport::BootedBoard* const g_board =
    testsupport::boot_once(testsupport::BootOptions().quiet().with_config(kBoard));

using namespace testsupport;
using namespace a28_road;

// One macro frame through the chain's kernel; the reply bytes.
std::vector<u8> macro(const std::vector<u8>& frame) {
    return testsupport::macro(chain_kernel(), frame);
}
u32 open_channel(u16 task, const std::vector<u8>& record, u16* status) {
    return testsupport::open_channel(chain_kernel(), task, record, status);
}
u16 command(HANDLE driver, u32 handle, u16 code, void* data, u16 length) {
    channel_command_request q{handle, code, length, addr_of(data)};
    u16 status = 0xFFFF;
    DWORD n = 0;
    EXPECT_TRUE(
        KernelLibIoControl(driver, IOCTL_MDD_CHANNEL_COMMAND, &q, sizeof q, &status, 2, &n));
    return status;
}

}  // namespace

TEST(A28EndToEnd, TwoSlotsThroughTheKernel) {
    ASSERT_NE(chain_kernel(), nullptr);
    HANDLE driver = testsupport::load_chain_library(u"\\Windows\\mdda28_peku.dll");
    ASSERT_NE(driver, nullptr);
    const u16 slots[2] = {0x22, 0x33};
    for (u16 slot : slots) {
        driver_task t;
        ASSERT_NO_FATAL_FAILURE(describe_task(driver, slot, &t));
        ASSERT_NO_FATAL_FAILURE(register_and_start(chain_kernel(), t, A28_KEY, slot));
    }
    auto* mb = static_cast<sim::A28Module*>(g_board->board()->module(2, 0));
    auto* ma = static_cast<sim::A28Module*>(g_board->board()->module(3, 0));
    for (auto [slot, m] : {std::pair<u16, sim::A28Module*>{0x22, mb}, {0x33, ma}}) {
        const u16 task = static_cast<u16>(0x200 + slot);
        u16 st = 0xFFFF;
        // The enable switch on, a 16-line output written by macro: the
        // model shows the levels.
        const u32 sw = open_channel(task, record(CHK_BIT, 0, 0, 1), &st);
        ASSERT_EQ(st, 0) << slot;
        const u32 out = open_channel(task, record(CHK_DIGITAL_OUT, 0, 15, 1), &st);
        ASSERT_EQ(st, 0) << slot;
        const u32 in = open_channel(task, record(CHK_DIGITAL_IN, 20, 35, 1), &st);
        ASSERT_EQ(st, 0) << slot;
        std::vector<u8> on = {0x7A, 0x05};
        put32(on, sw);
        on.push_back(1);
        EXPECT_EQ(error_of(macro(on)), 0);
        std::vector<u8> w = {0x7A, 0x06};
        put32(w, out);
        put16(w, 0xA55A);
        EXPECT_EQ(error_of(macro(w)), 0);
        EXPECT_EQ(m->lines() & 0xFFFF, 0xA55Au) << slot;
        // Driven levels read back by macro.
        m->drive(20, true);
        m->drive(35, true);
        std::vector<u8> rd = {0x79, 0x24};
        put32(rd, in);
        const std::vector<u8> r = macro(rd);
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(get16(&r[2]), 0x8001) << slot;
        // An edge on line 0 of an input port with events: the callback.
        std::vector<u8> er = record(CHK_DIGITAL_IN, 36, 36, 1);
        er[22] = 1;
        const u32 ev = open_channel(task, er, &st);
        ASSERT_EQ(st, 0) << slot;
        ASSERT_EQ(attach(chain_kernel(), ev, on_port, slot), 0);
        g_lines = 0;
        m->drive(36, true);
        for (int i = 0; i < 60000 && !g_lines; ++i) Sleep(1);
        EXPECT_EQ(g_lines.load(), 1u) << slot;
        EXPECT_EQ(g_user.load(), slot);
        // A watchdog of limit 50 left alone expires and fires its event;
        // then writes are refused.
        std::vector<u8> wr = record(CHK_WATCHDOG, 0, 0, 1);
        wr[10] = 0;
        wr[14] = 50;
        const u32 wd = open_channel(task, wr, &st);
        ASSERT_EQ(st, 0) << slot;
        g_watchdog = 0;
        ASSERT_EQ(attach(chain_kernel(), wd, on_watchdog, 0), 0);
        // Nothing touches the module while it expires: the board's clock
        // and the image's delivery bring the event.
        for (int i = 0; i < 60000 && !g_watchdog; ++i) Sleep(1);
        EXPECT_EQ(g_watchdog.load(), 1u) << slot;
        u32 expired = 0;
        EXPECT_EQ(command(driver, wd, CHC_STATUS, &expired, 4), 0);
        EXPECT_EQ(expired, 1u);
        std::vector<u8> trig = {0x7A, 0x04};
        put32(trig, wd);
        EXPECT_EQ(error_of(macro(trig)), ERR_TIMEOUT) << slot;
        // Close everything by macro.
        for (u32 h : {sw, out, in, ev, wd}) {
            std::vector<u8> close = {0x78, 0x06};
            put32(close, h);
            put16(close, CHC_CLOSE);
            EXPECT_EQ(error_of(macro(close)), 0);
        }
    }
}
