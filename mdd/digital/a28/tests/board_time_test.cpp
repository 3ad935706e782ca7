// The default board's A28 (slot 2, map B) on a board booted with its clock
// in test mode: the driver loaded by the host driver through the kernel's
// macro road, its counter and watchdog measured in board time, which moves
// only while this test and every board thread wait, so that the verdicts
// do not depend on how fast the host runs them.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "peku/a28.h"
#include "peku/error_code.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a28.h"
#include "sim/clock.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "kernel_road.h"

namespace {

using bytes = std::vector<u8>;
using namespace testsupport;
using namespace a28_road;

constexpr u16 SLOT = 0x22;  // slot 2 of the linear numbering
constexpr u16 TASK = task_of_slot(SLOT);
constexpr u64 MS = 1'000'000;

BootedBoard* const g_board =
    boot_once(BootOptions().quiet().capture().with_config(default_board_text()).in_test_time());

HANDLE kernel() { return host_driver_kernel(); }
sim::A28Module* model() { return static_cast<sim::A28Module*>(g_board->board()->module(2, 0)); }

// Board time moved to t (this thread waits until then).
void until(u64 t) {
    const u64 now = sim::board_time_ns();
    if (t > now) sim::board_sleep_ns(t - now);
}

// The channel's 16-bit read and write by macro, with accesses that take no
// board time, so that a count is read where board time stands.
u16 write16(u32 h, u16 v) {
    sim::free_access_scope exact;
    bytes f = {MAC_WRITE_CHANNEL, 0x06};
    put32(f, h);
    put16(f, v);
    return error_of(macro(kernel(), f));
}
u16 read16(u32 h) {
    sim::free_access_scope exact;
    bytes f = {MAC_READ_CHANNEL, 0x24};
    put32(f, h);
    const bytes r = macro(kernel(), f);
    EXPECT_EQ(r.size(), 4u);
    return r.size() == 4 ? get16(&r[2]) : 0xFFFF;
}
u32 expired(u32 instance, u32 h) {
    sim::free_access_scope exact;
    u32 v = 9;
    EXPECT_EQ(channel_status(instance, h, &v), 0);
    return v;
}

// The board time of the last write of a register of the model.
u64 last_write(u16 reg) {
    u64 t = 0;
    for (const auto& e : model()->write_log())
        if (e.reg == reg) t = e.t_ns;
    return t;
}

class A28BoardTime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(sim::current_clock_mode(), sim::clock_mode::test);
        ASSERT_EQ(load(kernel(), SLOT), (bytes{HOST_LOAD_MDD, 0x02}));
    }
};

TEST_F(A28BoardTime, ACounterReadsWhatTheBoardTimeGives) {
    // Unit 1 on, on the internal 250 kHz clock (0x004), its gate held open
    // (0x010), mode 0: 250 counts down per millisecond from the load.
    u16 st = 0xFFFF;
    const bytes r = record(CHK_COUNTER, 1, 1, 1 | 0x004 | 0x010);
    const u32 c = open_channel(kernel(), TASK, r, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(write16(c, 50000), 0);
    const u64 t0 = sim::board_time_ns();
    const struct {
        u64 at_ms;
        u16 value;
    } points[] = {{0, 50000}, {1, 49750}, {10, 47500}, {100, 25000}, {199, 250}};
    for (const auto& p : points) {
        until(t0 + p.at_ms * MS);
        EXPECT_EQ(read16(c), p.value) << "after " << p.at_ms << " ms";
    }
    EXPECT_EQ(close(kernel(), c), 0);
}

TEST_F(A28BoardTime, AWatchdogLeftAloneExpiresAtFiftyMillisecondsNotFortyNine) {
    u16 st = 0xFFFF;
    bytes r = record(CHK_WATCHDOG, 0, 0, 1);
    r[10] = 0;  // not readable
    r[14] = 50;
    const u32 wd = open_channel(kernel(), TASK, r, &st);
    ASSERT_EQ(st, 0);
    const u32 instance = instance_of(TASK);
    g_watchdog = 0;
    // Code 145 loads the watchdog: its 50 ms start at that write.
    ASSERT_EQ(attach(kernel(), wd, on_watchdog, 0), 0);
    const u64 start = last_write(A28_B_UNIT0 + 2 * A28_B_UNIT_STRIDE + 2);
    ASSERT_GT(start, 0u);

    until(start + 49 * MS);
    EXPECT_EQ(expired(instance, wd), 0u) << "at 49 ms";
    EXPECT_EQ(g_watchdog.load(), 0u);
    until(start + 50 * MS - 1000);
    EXPECT_EQ(expired(instance, wd), 0u) << "a microsecond before 50 ms";
    EXPECT_EQ(g_watchdog.load(), 0u);
    until(start + 50 * MS);
    EXPECT_EQ(expired(instance, wd), 1u) << "at 50 ms";
    // Its event came at that time, delivered by the board itself.
    EXPECT_EQ(g_watchdog.load(), 1u);
    EXPECT_GE(g_watchdog_at.load(), start + 50 * MS);
    EXPECT_LT(g_watchdog_at.load(), start + 50 * MS + 100'000) << "within 0.1 ms";
    bytes trig = {MAC_WRITE_CHANNEL, 0x04};
    put32(trig, wd);
    EXPECT_EQ(error_of(macro(kernel(), trig)), ERR_TIMEOUT) << "a write while expired";
    EXPECT_EQ(close(kernel(), wd), 0);
}

}  // namespace
