// The default board's A10 (slot 13) on a board booted with its clock in
// test mode, its driver loaded by the host driver (HOST_LOAD_MDD): relays
// written by the channel macros close their contacts, and a 200 ms watchdog
// left alone fires one zero-length event at 200 ms of board time, through
// the carrier line and the kernel's dispatch, keeping the relay enables.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/a10.h"
#include "peku/error_code.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a10.h"
#include "sim/clock.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"

namespace {

using bytes = std::vector<u8>;
using namespace testsupport;

constexpr u16 SLOT = 0xDD;
constexpr u16 TASK = task_of_slot(SLOT);
constexpr u64 MS = 1'000'000;

BootedBoard* const g_board =
    boot_once(BootOptions().quiet().capture().with_config(default_board_text()).in_test_time());

HANDLE kernel() { return host_driver_kernel(); }
sim::A10Module* model() { return static_cast<sim::A10Module*>(g_board->board()->module(13, 0)); }

void until(u64 t) {
    const u64 now = sim::board_time_ns();
    if (t > now) sim::board_sleep_ns(t - now);
}
bytes record(u16 kind, u16 first, u16 last, u16 mode, u16 enables, u16 time) {
    bytes r;
    for (u32 v : {u32{kind}, u32{first}, u32{last}, u32{mode}, 1u, u32{enables}, u32{time}})
        put16(r, v);
    return r;
}
u32 open(const bytes& r) {
    u16 st = 0xFFFF;
    const u32 h = open_channel(kernel(), TASK, r, &st);
    EXPECT_EQ(st, 0);
    return h;
}
std::atomic<u32> g_events{0}, g_length{0xFF};
std::atomic<u64> g_at{0};
void on_expiry(u32, u32, u32 length, void*) {
    g_length = length;
    g_at = sim::board_time_ns();
    ++g_events;
}

TEST(A10BoardTime, AWatchdogLeftAloneFiresOnceAtItsTime) {
    ASSERT_EQ(sim::current_clock_mode(), sim::clock_mode::test);
    ASSERT_EQ(load_mdd(kernel(), SLOT, A10_KEY), (bytes{HOST_LOAD_MDD, 0x02}));

    const u32 r = open(record(CHK_DIGITAL_OUT, 0, 7, 1, 1, 0));
    bytes w = {MAC_WRITE_CHANNEL, 0x05};
    put32(w, r);
    w.push_back(0x81);
    EXPECT_EQ(error_of(macro(kernel(), w)), 0);
    EXPECT_TRUE(model()->contact(0));
    EXPECT_TRUE(model()->contact(7));
    EXPECT_FALSE(model()->contact(1));

    const u32 h = open(record(CHK_WATCHDOG, 0, 0, 0x8001, 0, 200));
    ASSERT_EQ(attach_event(kernel(), h, on_expiry, 0), 0);
    u64 start = 0;
    for (const auto& e : model()->write_log())
        if (e.reg == A10_R_CONTROL && (e.value & A10_C_TRIGGER)) start = e.t_ns;
    ASSERT_GT(start, 0u);
    until(start + 200 * MS - 1000);
    EXPECT_EQ(g_events.load(), 0u) << "a microsecond before";
    until(start + 200 * MS);
    EXPECT_EQ(g_events.load(), 1u);
    EXPECT_EQ(g_length.load(), 0u) << "no data";
    EXPECT_LT(g_at.load(), start + 200 * MS + 100'000) << "within 0.1 ms";
    until(start + 1000 * MS);
    EXPECT_EQ(g_events.load(), 1u) << "once";
    EXPECT_EQ(model()->peek(A10_R_CONTROL) & 0xFF00, 0xFF00) << "the enables stay";
    EXPECT_TRUE(model()->contact(7));
    EXPECT_EQ(close_channel(kernel(), h), 0);
    EXPECT_EQ(close_channel(kernel(), r), 0);
}

}  // namespace
