// The default board's A36 (slot 7, newer generation) on a board booted with
// its clock in test mode: the driver loaded by the host driver through the
// kernel's macro road, a counter, a time base and an input measured in board
// time, which moves only while this test and every board thread wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/a36.h"
#include "peku/error_code.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a36.h"
#include "sim/clock.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "a36_road.h"

namespace {

using namespace a36_road;

constexpr u16 SLOT = 0x77;  // slot 7 of the linear numbering
constexpr u16 TASK = task_of_slot(SLOT);

BootedBoard* const g_board =
    boot_once(BootOptions().quiet().capture().with_config(default_board_text()).in_test_time());

sim::A36Module* model() { return static_cast<sim::A36Module*>(g_board->board()->module(7, 0)); }

class A36BoardTime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(sim::current_clock_mode(), sim::clock_mode::test);
        ASSERT_EQ(load(SLOT), (bytes{HOST_LOAD_MDD, 0x02}));
    }
    void SetUp() override { g_count = 0; }
};

TEST_F(A36BoardTime, ACounterReadsWhatTheBoardTimeGivesAndWraps) {
    // Board time holds while this thread samples it.
    sim::known_thread_scope known;
    // Counter 1 on row 5 (1 us steps), its causes on inputs 2-3, cause A
    // reported; preset 0 written in write mode 1 loads and starts it.
    bytes r = record(0x602, 1, 1, 0, 2, 1);
    set16(r, 14, 5);
    set16(r, 18, 1u << 1);
    set32(r, 24, 1u << 2);
    u16 st = 0xFFFF;
    const u32 c = open_channel(kernel(), TASK, r, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(attach(c), 0);
    ASSERT_EQ(write_block(c, {0, 0}), 0);
    // From here on accesses take no board time, the interrupt service's
    // included, so that each count is where board time stands.
    sim::free_access_scope exact;
    const u64 t0 = last_write(model(), A36_R_COMMAND, 0x41);
    ASSERT_GT(t0, 0u);
    for (u64 at : {1000ull, 65535ull}) {
        until(t0 + at * US);
        EXPECT_EQ(read_counter(c), at) << at << " us";
    }
    until(t0 + 65536 * US + 7 * US);
    EXPECT_EQ(read_counter(c), 7);
    EXPECT_EQ(g_count.load(), 1u) << "the wrap reached the callback";
    EXPECT_EQ(g_word0.load(), 4u);
    EXPECT_GE(g_at.load(), t0 + 65536 * US);
    EXPECT_LT(g_at.load(), t0 + 65536 * US + 100 * US);
    until(t0 + 2 * 65536 * US + 5 * US);
    EXPECT_EQ(read_extended(c), 0x20005u);
    EXPECT_EQ(g_count.load(), 2u);
    EXPECT_EQ(control(c, CHC_CLOSE), 0);
    (void)exact;
}

TEST_F(A36BoardTime, ATimeBaseIsActiveItsDutyOfEachPeriod) {
    // Board time holds while this thread samples it.
    sim::known_thread_scope known;
    u16 st = 0xFFFF;
    const u32 t = open_channel(kernel(), TASK, record(CHK_TIMEBASE, 1, 1, 1u << 7, 0, 0), &st);
    ASSERT_EQ(st, 0);
    bytes period(8, 0);
    set16(period, 2, 1);  // 1 ms
    ASSERT_EQ(control_block(t, CHC_SET_PERIOD, period), 0);
    ASSERT_EQ(control_value(t, CHC_SET_CONTROL, 25), 0);
    ASSERT_EQ(control(t, CHC_START), 0);
    const u64 t0 = last_write(model(), A36_R_COMMAND, 0x45);
    ASSERT_GT(t0, 0u);
    for (u64 p = 1; p <= 3; ++p) {
        const u64 start = t0 + p * MS;
        until(start + 749 * US);
        EXPECT_FALSE(model()->output(1)) << "period " << p;
        until(start + 751 * US);
        EXPECT_TRUE(model()->output(1)) << "period " << p;
        until(start + 999 * US);
        EXPECT_TRUE(model()->output(1)) << "period " << p;
        until(start + 1001 * US);
        EXPECT_FALSE(model()->output(1)) << "period " << p;
    }
    EXPECT_EQ(control(t, CHC_CLOSE), 0);
}

TEST_F(A36BoardTime, AnInputEdgeReachesItsCallbackAtItsTime) {
    // Board time holds while this thread samples it.
    sim::known_thread_scope known;
    u16 st = 0xFFFF;
    bytes r = record(CHK_DIGITAL_IN, 5, 6, 1, 1, 0);
    set32(r, 24, 1);
    const u32 in = open_channel(kernel(), TASK, r, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(attach(in), 0);
    const u64 at = sim::board_time_ns() + 2 * MS;
    model()->drive_at(6, true, at);
    until(at + MS);
    EXPECT_EQ(g_count.load(), 1u);
    EXPECT_EQ(g_word0.load(), 1u);
    EXPECT_EQ(g_word1.load(), 2u) << "input 6 from the first input 5";
    EXPECT_GE(g_at.load(), at);
    EXPECT_LT(g_at.load(), at + 100 * US);
    EXPECT_EQ(control(in, CHC_CLOSE), 0);
}

}  // namespace
