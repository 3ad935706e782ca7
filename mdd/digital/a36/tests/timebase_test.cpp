// The A36 time-base channels: the checks of both generations, the period
// lookup, the duty cycle, start, stop, phase alignment and close, with the
// outputs the model drives in board time.
#include "a36_test.h"

namespace a36test {
namespace {

// Bit 7 asks for normal polarity. An explicit flags argument replaces it, so a test that wants
// another option with normal polarity has to pass both bits.
record timebase(u16 n, u16 flags = 1u << 7) {
    record r(CHK_TIMEBASE, n, n, 0, 0);
    r.put16(REC_FLAGS, flags);
    return r;
}

struct A36Timebases : A36 {
    void SetUp() override {
        A36::SetUp();
        install(NEWER);
        install(OLDER);
    }
    // The data are four 16-bit numbers, seconds down to nanoseconds. The length is a parameter so
    // that a test can announce 7 or 9 bytes while the block stays at 8.
    static u16 period(u32 h, u16 s, u16 ms, u16 us, u16 ns, u16 length = 8) {
        u8 b[8];
        mdd_put16(b, s);
        mdd_put16(b + 2, ms);
        mdd_put16(b + 4, us);
        mdd_put16(b + 6, ns);
        return command(h, CHC_SET_PERIOD, &length, b);
    }
    static a36_timebase* tb(u32 h) { return a36_data<a36_timebase>(ptr_at<channel_node>(h)); }
    // Board time output n of slot is active over span, sampled every
    // microsecond.
    u64 active_us(u16 slot, unsigned n, u64 span_us) {
        u64 a = 0;
        // Each sample stands for the microsecond after it. At a period of 1 ms, a span of 3000
        // covers three whole periods, whatever the phase at the start.
        for (u64 t = 0; t < span_us; ++t) {
            if (model(slot)->output(n)) ++a;
            sim::clock_advance_ns(1000);
        }
        return a;
    }
};

}  // namespace

TEST_F(A36Timebases, ChecksOfBothGenerations) {
    EXPECT_EQ(open_status(NEWER, timebase(3)), 0x02DE);
    EXPECT_EQ(open_status(NEWER, record(CHK_TIMEBASE, 1, 2)), 0x04DE);
    const u32 a = open_ok(NEWER, timebase(1));
    EXPECT_EQ(open_status(NEWER, timebase(1)), ERR_DEVICE_IN_USE);
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), a36_alloc_counter(1));
    // Older: the first time base takes counter 0 too; a counter channel on
    // counter 0 keeps both time bases out.
    const u32 c0 = open_ok(OLDER, record(CHK_COUNTER_MODE2, 0, 0, 2, 1));
    EXPECT_EQ(open_status(OLDER, timebase(2)), ERR_DEVICE_IN_USE);
    ASSERT_EQ(close(c0), 0);
    const u32 t1 = open_ok(OLDER, timebase(1)), t2 = open_ok(OLDER, timebase(2));
    // Allocation bits 1, 2 and 4 are counters 0, 1 and 2, so 7 is both time bases with their
    // shared counter, and closing time base 1 takes away just its 2.
    EXPECT_EQ(reg(OLDER, A36_R_ALLOC), 7);
    ASSERT_EQ(close(t1), 0);
    EXPECT_EQ(reg(OLDER, A36_R_ALLOC), 5) << "counter 0 stays with time base 2";
    ASSERT_EQ(close(t2), 0);
    EXPECT_EQ(reg(OLDER, A36_R_ALLOC), 0);
    ASSERT_EQ(close(a), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0);
    EXPECT_EQ(obj(NEWER)->timebase[0], 0u);
}

// Row 1 counts in steps of 50 ns: 1 ms is 20000 steps, and 3276750 ns is 65535, the largest 16-bit
// count. One nanosecond more moves to row 2 with steps of 100 ns, where 3276751 / 100 is cut to
// 32767. 49 ns is less than one step and gives count 0, which is refused.
TEST_F(A36Timebases, PeriodLookup) {
    const u32 h = open_ok(NEWER, timebase(1));
    struct {
        const char* what;
        u16 s, ms, us, ns;
        u16 status, index, count;
    } cases[] = {
        {"1 ms", 0, 1, 0, 0, 0, 1, 20000},
        {"the longest of row 1", 0, 3, 276, 750, 0, 1, 65535},
        {"1 ns more", 0, 3, 276, 751, 0, 2, 32767},
        {"microseconds above 999", 0, 2, 2000, 0, 0, 2, 40000},
        {"nanoseconds above 999", 0, 0, 0, 60000, 0, 1, 1200},
        {"1 s", 1, 0, 0, 0, 0, 9, 50000},
        {"the longest", 6553, 500, 0, 0, 0, 20, 65535},
        {"too long", 6553, 501, 0, 0, ERR_LIB_DRIVER_PARAM, 0, 0},
        {"0", 0, 0, 0, 0, ERR_LIB_DRIVER_PARAM, 0, 0},
        {"shorter than a step", 0, 0, 0, 49, ERR_LIB_DRIVER_PARAM, 0, 0},
    };
    for (const auto& c : cases) {
        // Cleared before each case so that the zeros expected of a refused period show that the
        // call stored nothing.
        tb(h)->count = tb(h)->index = 0;
        EXPECT_EQ(period(h, c.s, c.ms, c.us, c.ns), c.status) << c.what;
        EXPECT_EQ(tb(h)->index, c.index) << c.what;
        EXPECT_EQ(tb(h)->count, c.count) << c.what;
        if (!c.status) {
            EXPECT_EQ(reg(NEWER, a36_preset_reg(1)), c.count) << c.what;
            EXPECT_EQ(reg(NEWER, a36_tb_select_reg(1)), c.index) << c.what;
        }
    }
    EXPECT_EQ(period(h, 0, 1, 0, 0, 7), ERR_IN_PARAM_COUNT);
    EXPECT_EQ(period(h, 0, 1, 0, 0, 9), ERR_IN_PARAM_COUNT);
}

TEST_F(A36Timebases, NewerDutyAndOutput) {
    const u32 h = open_ok(NEWER, timebase(1));
    EXPECT_EQ(no_data(h, CHC_START), ERR_NO_ACCESS_SERVICE) << "no period yet";
    EXPECT_EQ(no_data(h, CHC_STOP), 0) << "stopped already";
    EXPECT_EQ(set32(h, CHC_SET_CONTROL, 101), ERR_LIB_DRIVER_PARAM);
    // Without a period the duty is only stored; it takes effect at the start.
    ASSERT_EQ(set32(h, CHC_SET_CONTROL, 25), 0);
    ASSERT_EQ(period(h, 0, 1, 0, 0), 0);
    const size_t at = log_size(NEWER);
    ASSERT_EQ(no_data(h, CHC_START), 0);
    // A quarter of 20000 is 5000, and the compare value is the rest, 15000.
    EXPECT_EQ(reg(NEWER, a36_tb_compare_reg(1)), 15000);
    // The compare value and the pulse mode come before the active level, and the counter starts
    // last. 0x45 is counter 1 with load and start.
    EXPECT_TRUE(wrote_in_order(NEWER,
                               {{a36_tb_compare_reg(1), 15000},
                                {A36_R_TB_CONTROL, 8},
                                {A36_R_OUTPUTS, 12},
                                {A36_R_COMMAND, 0x45}},
                               at));
    // Active 250 us of each 1 ms, within a step.
    const u64 a = active_us(NEWER, 1, 3000);
    EXPECT_GE(a, 749u);
    EXPECT_LE(a, 751u);
    // Full duty: static high; thousandths on another channel.
    ASSERT_EQ(set32(h, CHC_SET_CONTROL, 100), 0);
    // Static high sets all bits of the mask 0x4C, which is 76; the pulse mode has just the 8.
    EXPECT_EQ(reg(NEWER, A36_R_TB_CONTROL) & 0x4C, 76);
    EXPECT_TRUE(model(NEWER)->output(1));
    ASSERT_EQ(set32(h, CHC_SET_CONTROL, 25), 0);
    EXPECT_EQ(reg(NEWER, A36_R_TB_CONTROL) & 0x4C, 8) << "pulsing again";
    ASSERT_EQ(no_data(h, CHC_STOP), 0);
    EXPECT_FALSE(model(NEWER)->output(1));
    const u32 t2 = open_ok(NEWER, timebase(2, (1u << 7) | (1u << 8)));
    ASSERT_EQ(period(t2, 0, 1, 0, 0), 0);
    // Flag bit 8 makes the unit 1000, so 100 here is a tenth of 20000: 2000 steps active and a
    // compare value of 18000.
    ASSERT_EQ(set32(t2, CHC_SET_CONTROL, 100), 0);
    ASSERT_EQ(no_data(t2, CHC_START), 0);
    EXPECT_EQ(reg(NEWER, a36_tb_compare_reg(2)), 18000) << "ten percent";
    // Inverted output: the inversion bit, and the idle level high.
    const u32 inv = open_ok(OLDER, timebase(1, 1u << 6));
    (void)inv;
    // The open alone puts out the idle level; no start is needed.
    EXPECT_EQ(reg(OLDER, A36_R_OUTPUTS) & 2, 2);
}

TEST_F(A36Timebases, PhaseAlignment) {
    const u32 a = open_ok(NEWER, timebase(1)), b = open_ok(NEWER, timebase(2));
    EXPECT_EQ(no_data(a, CHC_COMMAND_191), ERR_NO_ACCESS_SERVICE) << "not running";
    for (u32 h : {a, b}) {
        ASSERT_EQ(period(h, 0, 1, 0, 0), 0);
        ASSERT_EQ(set32(h, CHC_SET_CONTROL, 50), 0);
        ASSERT_EQ(no_data(h, CHC_START), 0);
    }
    // Lets the counters run into the period, so that the alignment works on counts other than the
    // start values.
    sim::clock_advance_ns(300000);
    const size_t at = log_size(NEWER);
    ASSERT_EQ(no_data(a, CHC_COMMAND_191), 0);
    // Both counters stop, counter 1 loads the count of the other through its preset, the preset
    // goes back to 20000, and both restart with one command.
    EXPECT_TRUE(wrote_in_order(NEWER,
                               {{A36_R_COMMAND, 0xC2},
                                {A36_R_COMMAND, 0x44},
                                {a36_preset_reg(1), 20000},
                                {A36_R_COMMAND, 0xC1}},
                               at));
    ASSERT_EQ(period(b, 0, 2, 0, 0), 0);
    EXPECT_EQ(no_data(a, CHC_COMMAND_191), ERR_NO_ACCESS_SERVICE) << "another period";
    const u32 o = open_ok(OLDER, timebase(1));
    EXPECT_EQ(no_data(o, CHC_COMMAND_191), 0) << "nothing on older modules";
}

TEST_F(A36Timebases, OlderTimeBasesShareCounterZero) {
    const u32 t1 = open_ok(OLDER, timebase(1)), t2 = open_ok(OLDER, timebase(2));
    ASSERT_EQ(period(t1, 0, 1, 0, 0), 0);
    EXPECT_EQ(tb(t2)->count, 20000) << "the other takes the period";
    EXPECT_EQ(tb(t2)->index, 1);
    EXPECT_EQ(reg(OLDER, a36_preset_reg(0)), 20000);
    EXPECT_EQ(reg(OLDER, a36_tb_select_reg(0)), 1);
    EXPECT_EQ(reg(OLDER, a36_tb_select_reg(2)), 1);
    ASSERT_EQ(set32(t1, CHC_SET_CONTROL, 25), 0);
    ASSERT_EQ(no_data(t1, CHC_START), 0);
    EXPECT_EQ(reg(OLDER, a36_status_reg(0)) & A36_ST_RUNNING, A36_ST_RUNNING)
        << "counter 0 started";
    sim::clock_advance_ns(2000000);
    u64 a = active_us(OLDER, 1, 3000);
    EXPECT_GE(a, 749u);
    EXPECT_LE(a, 751u);
    // Time base 2 at half duty: its set-up waits for counter 0's period
    // boundary.
    ASSERT_EQ(set32(t2, CHC_SET_CONTROL, 50), 0);
    const u64 t0 = sim::board_time_ns();
    const size_t at = log_size(OLDER);
    ASSERT_EQ(no_data(t2, CHC_START), 0);
    const auto log = model(OLDER)->write_log();
    u64 boundary = 0;
    // Keeps the time of the last 0xEA, the command that stops and latches all three counters; it
    // is sent right after the wait.
    for (size_t i = at; i < log.size(); ++i)
        if (log[i].reg == A36_R_COMMAND && log[i].value == 0xEA) boundary = log[i].t_ns;
    ASSERT_NE(boundary, 0u);
    EXPECT_LT(boundary - t0, 1000000u + 20000u) << "within one period";
    a = active_us(OLDER, 2, 3000);
    EXPECT_GE(a, 1499u);
    EXPECT_LE(a, 1501u);
    ASSERT_EQ(close(t1), 0);
    ASSERT_EQ(close(t2), 0);
    EXPECT_EQ(reg(OLDER, A36_R_ALLOC), 0);
    EXPECT_EQ(reg(OLDER, A36_R_TB_CONTROL), 0);
}

TEST_F(A36Timebases, OlderWaitsAreBounded) {
    const u32 t1 = open_ok(OLDER, timebase(1));
    ASSERT_EQ(period(t1, 0, 1, 0, 0), 0);
    ASSERT_EQ(set32(t1, CHC_SET_CONTROL, 25), 0);
    ASSERT_EQ(no_data(t1, CHC_START), 0);
    // Counter 0 held running with no period end: both waits give up.
    model(OLDER)->hold_counter0(true);
    const u64 before = sim::board_time_ns();
    EXPECT_EQ(period(t1, 0, 2, 0, 0), ERR_HARDWARE);
    const u64 spent = sim::board_time_ns() - before;
    // The wait is taken from the period now running, 1 ms: twice 1000 us plus a margin of 1000 us
    // is 3000 us, between the two limits.
    EXPECT_GE(spent, 2000000u) << "twice the period";
    EXPECT_LT(spent, 4000000u);
    // Duty 0 first ends the pulse mode. Going from 25 to 30 directly would only rewrite the preset
    // without a wait, so the second time-out could not be seen.
    ASSERT_EQ(set32(t1, CHC_SET_CONTROL, 0), 0);
    EXPECT_EQ(set32(t1, CHC_SET_CONTROL, 30), ERR_HARDWARE);
    model(OLDER)->hold_counter0(false);
}

}  // namespace a36test
