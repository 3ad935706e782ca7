// The default board's A2B (slot 14) on a board booted with its clock in
// test mode, its driver loaded by the host driver (HOST_LOAD_MDD): a
// register channel through the channel macros, and a raised 0x0004 that
// reaches two interrupt-line channels' callbacks through the carrier line
// and the kernel's dispatch.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/a2b.h"
#include "peku/error_code.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a2b.h"
#include "sim/clock.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"

namespace {

using bytes = std::vector<u8>;
using namespace testsupport;

constexpr u16 SLOT = 0xEE;
constexpr u16 TASK = task_of_slot(SLOT);

BootedBoard* const g_board =
    boot_once(BootOptions().quiet().capture().with_config(default_board_text()).in_test_time());

HANDLE kernel() { return host_driver_kernel(); }
sim::A2BModule* model() { return static_cast<sim::A2BModule*>(g_board->board()->module(14, 0)); }

bytes record(u16 kind, u16 first, u16 last, u16 width, u16 flags, u16 ones) {
    bytes r;
    for (u32 v :
         {u32{kind}, u32{first}, u32{last}, u32{width}, u32{flags}, 0u, u32{ones}, u32{ones}})
        put16(r, v);
    return r;
}
u32 open(const bytes& r) {
    u16 st = 0xFFFF;
    const u32 h = open_channel(kernel(), TASK, r, &st);
    EXPECT_EQ(st, 0);
    return h;
}
std::atomic<u32> g_bits[3];
void on_bits(u32 user, u32, u32 length, void* d) {
    if (length == 2 && user < 3) g_bits[user] = get16(static_cast<u8*>(d));
}
TEST(A2BBoardTime, ARaisedBitReachesBothChannels) {
    ASSERT_EQ(sim::current_clock_mode(), sim::clock_mode::test);
    ASSERT_EQ(load_mdd(kernel(), SLOT, A2B_KEY), (bytes{HOST_LOAD_MDD, 0x02}));

    const u32 r = open(record(CHK_REGISTER, 40, 40, 2, 0, 1));
    bytes w = {MAC_WRITE_CHANNEL, 0x06};
    put32(w, r);
    put16(w, 0x1234);
    EXPECT_EQ(error_of(macro(kernel(), w)), 0);
    EXPECT_EQ(model()->peek(40), 0x34);
    EXPECT_EQ(model()->peek(41), 0x12);

    const u32 a = open(record(CHK_INTERRUPT_LINES, 0, 3, 0, 0x8000, 0));
    const u32 b = open(record(CHK_INTERRUPT_LINES, 2, 5, 0, 0x8000, 0));
    ASSERT_EQ(attach_event(kernel(), a, on_bits, 1), 0);
    ASSERT_EQ(attach_event(kernel(), b, on_bits, 2), 0);
    const u64 at = sim::board_time_ns() + 1'000'000;
    sim::board_sleep_ns(at - sim::board_time_ns());
    model()->raise(0x0004);
    sim::board_sleep_ns(500'000);
    EXPECT_EQ(g_bits[1].load(), 0x0004u);
    EXPECT_EQ(g_bits[2].load(), 0x0004u);
    for (u32 h : {a, b, r}) EXPECT_EQ(close_channel(kernel(), h), 0);
}

}  // namespace
