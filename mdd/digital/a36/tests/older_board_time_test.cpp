// An older A36 (slot 2) and one whose variant the driver's revision list
// does not hold (slot 3) on a board booted with its clock in test mode, the
// driver loaded by the host driver: the older module's two time bases share
// counter 0's period, and the set-up of the second waits for its period
// boundary.
#include <gtest/gtest.h>

#include "peku/error_code.h"
#include "testsupport/board.h"
#include "testsupport/rack.h"
#include "a36_road.h"

namespace {

using namespace a36_road;

constexpr u16 SLOT = 0x22, UNLISTED = 0x33;
constexpr u16 TASK = task_of_slot(SLOT);

BootedBoard* const g_board = boot_once(BootOptions()
                                           .quiet()
                                           .capture()
                                           .with_config(rack_text({
                                               a36_module(2, 3, 2, 0x0900, A36_IDENT_OLDER),
                                               a36_module(3, 5, 4, 0x0A00, A36_IDENT_NEWER),
                                           }))
                                           .in_test_time());

sim::A36Module* model() { return static_cast<sim::A36Module*>(g_board->board()->module(2, 0)); }

// Board time output n of the model is active over span from t, sampled
// every microsecond.
u64 active_us(unsigned n, u64 t, u64 span_us) {
    u64 a = 0;
    for (u64 i = 0; i < span_us; ++i) {
        until(t + i * US);
        if (model()->output(n)) ++a;
    }
    return a;
}

TEST(A36OlderBoardTime, TwoTimeBasesShareCounterZero) {
    // Board time holds while this thread samples it.
    sim::known_thread_scope known;
    ASSERT_EQ(sim::current_clock_mode(), sim::clock_mode::test);
    EXPECT_EQ(error_of(load(UNLISTED)), ERR_MDD_VARIANT) << "a row not in the list";
    ASSERT_EQ(load(SLOT), (bytes{HOST_LOAD_MDD, 0x02}));
    u16 st = 0xFFFF;
    const u32 t1 = open_channel(kernel(), TASK, record(CHK_TIMEBASE, 1, 1, 1u << 7, 0, 0), &st);
    ASSERT_EQ(st, 0);
    const u32 t2 = open_channel(kernel(), TASK, record(CHK_TIMEBASE, 2, 2, 1u << 7, 0, 0), &st);
    ASSERT_EQ(st, 0);
    bytes period(8, 0);
    set16(period, 2, 1);  // 1 ms for both
    ASSERT_EQ(control_block(t1, CHC_SET_PERIOD, period), 0);
    ASSERT_EQ(control_value(t1, CHC_SET_CONTROL, 25), 0);
    ASSERT_EQ(control(t1, CHC_START), 0);
    // Counter 0 loaded and started: its periods end 1 ms apart from there.
    const u64 c0 = last_write(model(), A36_R_COMMAND, 0x25);
    ASSERT_GT(c0, 0u);
    ASSERT_EQ(control_value(t2, CHC_SET_CONTROL, 50), 0);
    ASSERT_EQ(control(t2, CHC_START), 0);
    // Time base 2's set-up waited for counter 0's period end (22 bit 13)
    // before it stopped and latched the counters.
    const u64 boundary = last_write(model(), A36_R_COMMAND, 0xEA);
    ASSERT_GT(boundary, c0);
    EXPECT_LT((boundary - c0) % MS, 50 * US) << "just after a period end";
    const u64 next = c0 + ((boundary - c0) / MS + 2) * MS;
    const u64 a1 = active_us(1, next, 2000);
    EXPECT_GE(a1, 2 * 250u - 2);
    EXPECT_LE(a1, 2 * 250u + 2);
    const u64 b2 = active_us(2, next + 2 * MS, 2000);
    EXPECT_GE(b2, 2 * 500u - 2);
    EXPECT_LE(b2, 2 * 500u + 2);
    EXPECT_EQ(control(t1, CHC_CLOSE), 0);
    EXPECT_EQ(control(t2, CHC_CLOSE), 0);
    EXPECT_EQ(model()->peek(A36_R_ALLOC), 0);
}

}  // namespace
