// The Y-A36 model, register by register, without a driver.
#include <gtest/gtest.h>

#include <memory>

#include "peku/a36.h"
#include "sim/a36.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"
#include "testsupport/board.h"
#include "testsupport/rack.h"

namespace {

const std::string kBoard = testsupport::rack_text({
    testsupport::a36_module(2, 3, 4, 0x0900, A36_IDENT_NEWER, "input_levels = 0x801"),
    testsupport::a36_module(3, 3, 2, 0x0A00, A36_IDENT_OLDER),
});

struct A36Model : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    sim::A36Module *m = nullptr, *old = nullptr;
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
        sim::set_access_cost_ns(0, 0);
        sim::reset_unimplemented();
        board = testsupport::board_from_text(kBoard);
        ASSERT_TRUE(board);
        m = static_cast<sim::A36Module*>(board->module(2, 0));
        old = static_cast<sim::A36Module*>(board->module(3, 0));
    }
    void TearDown() override {
        board.reset();
        sim::set_access_cost_ns(100, 1000);
    }
    static u16 rd(sim::A36Module* x, u16 r) { return static_cast<u16>(x->io_read(r, 2)); }
    static void wr(sim::A36Module* x, u16 r, u16 v) { x->io_write(r, 2, v); }
    static void ns(u64 n) { sim::clock_advance_ns(n); }
    // Counter k as a counter of the given function on time-base row select,
    // loaded from preset and started.
    static void run(sim::A36Module* x, u16 k, u16 function, u16 select, u16 preset, u16 aux = 0) {
        wr(x, a36_mode_reg(k), function);
        wr(x, a36_aux_reg(k), aux);
        wr(x, a36_tb_select_reg(k), select);
        wr(x, a36_preset_reg(k), preset);
        wr(x, A36_R_COMMAND, a36_counter_bit(k) | A36_CMD_LOAD | A36_CMD_START);
    }
};

}  // namespace

TEST_F(A36Model, IdentityInputsAndSettings) {
    EXPECT_EQ(rd(m, A36_R_IDENT), A36_IDENT_NEWER);
    EXPECT_EQ(a36_revision_word(rd(m, A36_R_IDENT)), 0x105);
    EXPECT_TRUE(a36_newer(a36_revision_word(rd(m, A36_R_IDENT))));
    EXPECT_FALSE(a36_newer(a36_revision_word(rd(old, A36_R_IDENT))));
    // Inputs 0 and 11 high: their bits read clear, in both sources.
    EXPECT_EQ(rd(m, A36_R_INPUTS_A), static_cast<u16>(~0x801));
    EXPECT_EQ(rd(m, A36_R_INPUTS_B), static_cast<u16>(~0x801));
    m->drive(3, true);
    EXPECT_EQ(rd(m, A36_R_INPUTS_A) & 0x0FFF, 0x0FFF & ~0x809);
    const std::string refusal = testsupport::board_refusal(
        "[cpu]\nslot = 0\n[[module]]\nslot = 1\nmodel = \"a36\"\nsettings = { speed = 1 }\n");
    EXPECT_NE(refusal.find("module model 'a36' takes no setting 'speed'"), std::string::npos)
        << refusal;
    // An unknown register is counted; the write log holds every write.
    sim::set_unimplemented_logging(false);
    rd(m, 18);
    EXPECT_EQ(sim::unimplemented_count(), 1u);
    sim::set_unimplemented_logging(true);
    sim::reset_unimplemented();
    // A write to a register the module only reads out, a read of the
    // command register: the driver's errors.
    sim::set_driver_error_logging(false);
    wr(m, A36_R_IDENT, 0);
    rd(m, A36_R_COMMAND);
    EXPECT_EQ(sim::driver_error_count(), 2u);
    EXPECT_EQ(rd(m, A36_R_IDENT), A36_IDENT_NEWER);
    sim::reset_driver_errors();
    sim::set_driver_error_logging(true);
    wr(m, A36_R_ALLOC, 0x81);
    EXPECT_EQ(m->write_log().back().reg, A36_R_ALLOC);
    EXPECT_EQ(rd(m, A36_R_ALLOC), 0x81);
}

TEST_F(A36Model, InputEdgesRaiseTheirCauses) {
    struct {
        const char* what;
        u16 edge, pairs;
        unsigned input;
        bool level;
        u16 cause;
    } cases[] = {
        {"rising selected", 1u << 4, 0, 4, true, 1u << 4},
        {"rising, falling selected", 0, 0, 4, true, 0},
        {"falling selected", 0, 0, 11, false, 1u << 11},
        {"pair 2-3 given to counter 1", 1u << 3, 1u << 0, 3, true, 0},
        {"pair 10-11 given to counter 2", 0, 1u << 3, 11, false, 0},
        {"pair 8-9 given, input 7", 1u << 7, 1u << 2, 7, true, 1u << 7},
    };
    for (const auto& c : cases) {
        wr(m, A36_R_EDGE, c.edge);
        wr(m, A36_R_PAIRS, c.pairs);
        wr(m, A36_R_CAUSES, 0xFFFF);
        m->drive(c.input, !c.level);
        wr(m, A36_R_CAUSES, 0xFFFF);
        m->drive(c.input, c.level);
        EXPECT_EQ(rd(m, A36_R_CAUSES), c.cause) << c.what;
    }
    // The line is (22 & 20) != 0; a write of 1 acknowledges.
    wr(m, A36_R_PAIRS, 0);
    wr(m, A36_R_EDGE, 1u << 5);
    wr(m, A36_R_CAUSES, 0xFFFF);
    m->drive_at(5, true, sim::board_time_ns() + 1000);
    ns(999);
    EXPECT_EQ(rd(m, A36_R_CAUSES), 0);
    ns(1);
    EXPECT_EQ(rd(m, A36_R_CAUSES), 1u << 5);
    EXPECT_FALSE(m->irq_level());
    wr(m, A36_R_ENABLE, 1u << 5);
    EXPECT_TRUE(m->irq_level());
    wr(m, A36_R_CAUSES, 1u << 5);
    EXPECT_FALSE(m->irq_level());
    m->raise_invalid(0x30);
    wr(m, A36_R_INVALID, 0x10);
    EXPECT_EQ(rd(m, A36_R_INVALID), 0x20);
}

TEST_F(A36Model, OutputsSemaphoreAndStorage) {
    wr(m, A36_R_OUTPUTS,
       a36_output_code(2, true) | a36_output_code(3, false) | a36_output_code(4, true));
    EXPECT_EQ(rd(m, A36_R_OUTPUTS), 0x14);
    wr(m, A36_R_OUTPUTS, a36_output_code(2, false));
    EXPECT_EQ(rd(m, A36_R_OUTPUTS), 0x10) << "outputs not selected keep their level";
    EXPECT_EQ(rd(m, A36_R_SEMAPHORE) & A36_SEMAPHORE_BIT, 0) << "free: this read takes it";
    EXPECT_EQ(rd(m, A36_R_SEMAPHORE) & A36_SEMAPHORE_BIT, A36_SEMAPHORE_BIT);
    wr(m, A36_R_SEMAPHORE, 0);
    m->hold_semaphore(true);
    EXPECT_EQ(rd(m, A36_R_SEMAPHORE) & A36_SEMAPHORE_BIT, A36_SEMAPHORE_BIT);
    m->hold_semaphore(false);
    EXPECT_EQ(rd(m, A36_R_SEMAPHORE) & A36_SEMAPHORE_BIT, 0);
}

TEST_F(A36Model, CountersInBoardTime) {
    // Counter 1 counting up at 1 us steps, its causes on inputs 2-3.
    wr(m, A36_R_PAIRS, 1u << 0);
    wr(m, A36_R_ENABLE, 0x4);
    run(m, 1, A36_MODE_UP, 5, 0);
    EXPECT_EQ(rd(m, a36_status_reg(1)), A36_ST_RUNNING);
    ns(1000 * 65535 + 999);
    EXPECT_EQ(rd(m, a36_count_reg(1)), 65535);
    EXPECT_FALSE(m->irq_level());
    ns(1);
    EXPECT_EQ(rd(m, a36_count_reg(1)), 0);
    EXPECT_EQ(rd(m, A36_R_CAUSES), 0x4) << "cause A at the wrap";
    EXPECT_TRUE(m->irq_level());
    // Latch: the copy is read once and flagged by status bit 3.
    ns(5000);
    wr(m, A36_R_COMMAND, a36_counter_bit(1) | A36_CMD_LATCH);
    EXPECT_EQ(rd(m, a36_status_reg(1)), A36_ST_RUNNING | A36_ST_FLAG);
    ns(3000);
    EXPECT_EQ(rd(m, a36_count_reg(1)), 5);
    EXPECT_EQ(rd(m, a36_count_reg(1)), 8);
    // Stop, load, latch and start in that order in one command.
    wr(m, a36_preset_reg(1), 100);
    wr(m, A36_R_COMMAND,
       a36_counter_bit(1) | A36_CMD_STOP | A36_CMD_LOAD | A36_CMD_LATCH | A36_CMD_START);
    EXPECT_EQ(rd(m, a36_count_reg(1)), 100);
    EXPECT_EQ(rd(m, a36_status_reg(1)), A36_ST_RUNNING);
    // Counter 0 counting down: cause B below 0; a stopped counter keeps its value.
    wr(m, A36_R_CAUSES, 0xFFFF);
    run(m, 0, A36_MODE_DOWN4, 1, 3);
    ns(200);
    EXPECT_EQ(rd(m, A36_R_CAUSES) & A36_CAUSE_C0_B, A36_CAUSE_C0_B);
    EXPECT_EQ(rd(m, a36_count_reg(0)), 0xFFFF);
    wr(m, A36_R_COMMAND, a36_counter_bit(0) | A36_CMD_STOP);
    ns(1000);
    EXPECT_EQ(rd(m, a36_count_reg(0)), 0xFFFF);
    EXPECT_EQ(rd(m, a36_status_reg(0)), 0);
    // Select 0: counter 2 counts the selected edges of input 2.
    wr(m, A36_R_EDGE, 1u << 2);
    run(m, 2, A36_MODE_UP, 0, 10);
    for (int i = 0; i < 3; ++i) {
        m->drive(2, true);
        m->drive(2, false);
    }
    EXPECT_EQ(rd(m, a36_count_reg(2)), 13);
}

TEST_F(A36Model, LatchingFunctionsCopyOnAnEventLineEdge) {
    // Counter 0 function 9, function 0 on event line 1, which register 48's
    // code 1 puts on input 3; rising edges of input 3.
    wr(m, A36_R_LINES_B, 1u << A36_LINES01_SHIFT);
    wr(m, a36_line_select_reg(0), 2);
    wr(m, A36_R_EDGE, 1u << 3);
    run(m, 0, A36_MODE_LATCH_FIRST, 5, 0);
    ns(7000);
    m->drive(3, true);
    EXPECT_EQ(rd(m, A36_R_CAUSES), A36_CAUSE_C0_B | (1u << 3));
    EXPECT_EQ(rd(m, a36_status_reg(0)), A36_ST_RUNNING | A36_ST_FLAG);
    ns(1000);
    EXPECT_EQ(rd(m, a36_count_reg(0)), 7);
    EXPECT_EQ(rd(m, a36_status_reg(0)), A36_ST_RUNNING);
    // In function 0xC the latch raises 0x4000.
    wr(m, A36_R_CAUSES, 0xFFFF);
    wr(m, a36_mode_reg(0), A36_MODE_LATCH_LAST);
    m->drive(3, false);
    m->drive(3, true);
    EXPECT_EQ(rd(m, A36_R_CAUSES) & 0x7000, A36_CAUSE_C0_C12);
}

TEST_F(A36Model, TimersRunPeriodsOrOnePeriod) {
    // Counter 0 periodic, 1000 steps of 50 ns: 22 bit 13 at each period end.
    run(m, 0, A36_MODE_TIMER, 1, 1000, A36_AUX_COUNTER0_PERIODIC);
    ns(49999);
    EXPECT_EQ(rd(m, A36_R_CAUSES), 0);
    ns(1);
    EXPECT_EQ(rd(m, A36_R_CAUSES), A36_CAUSE_PERIOD);
    wr(m, A36_R_CAUSES, A36_CAUSE_PERIOD);
    ns(50000);
    EXPECT_EQ(rd(m, A36_R_CAUSES), A36_CAUSE_PERIOD);
    EXPECT_EQ(rd(m, a36_status_reg(0)), A36_ST_RUNNING);
    // One period, then stopped.
    wr(m, A36_R_COMMAND, a36_counter_bit(0) | A36_CMD_STOP);
    run(m, 0, A36_MODE_TIMER, 1, 1000, A36_AUX_COUNTER0_ONE_PERIOD);
    ns(50000);
    EXPECT_EQ(rd(m, a36_status_reg(0)), 0);
    // Held by the hook: running, no period end.
    wr(m, A36_R_CAUSES, 0xFFFF);
    m->hold_counter0(true);
    run(m, 0, A36_MODE_TIMER, 1, 1000, A36_AUX_COUNTER0_ONE_PERIOD);
    ns(500000);
    EXPECT_EQ(rd(m, a36_status_reg(0)), A36_ST_RUNNING);
    EXPECT_EQ(rd(m, A36_R_CAUSES), 0);
}

// The active time of output n over a whole number of periods, sampled at
// every step.
u64 active_ns(sim::A36Module* x, unsigned n, u64 span, u64 sample) {
    u64 active = 0;
    for (u64 t = 0; t < span; t += sample) {
        if (x->output(n)) active += sample;
        sim::clock_advance_ns(sample);
    }
    return active;
}

TEST_F(A36Model, NewerTimeBaseComparesItsPeriod) {
    // Time base 1: 20000 steps of 50 ns (1 ms), compare 15000: active 250 us.
    wr(m, a36_tb_compare_reg(1), 15000);
    wr(m, A36_R_TB_CONTROL, a36_tb_pulse_code(1));
    run(m, 1, A36_MODE_TIMER, 1, 20000, a36_tb_aux_newer(1));
    EXPECT_FALSE(m->output(1));
    ns(749950);
    EXPECT_FALSE(m->output(1));
    ns(50);
    EXPECT_TRUE(m->output(1));
    ns(250000 - 50);
    EXPECT_TRUE(m->output(1));
    ns(50);
    EXPECT_FALSE(m->output(1)) << "the next period";
    EXPECT_EQ(active_ns(m, 1, 3000000, 1000), 750000u);
    // Inverted, and the static modes.
    wr(m, A36_R_TB_CONTROL, a36_tb_pulse_code(1) | a36_tb_invert_bit(1));
    EXPECT_EQ(active_ns(m, 1, 1000000, 1000), 750000u);
    wr(m, A36_R_TB_CONTROL, a36_tb_static_code(1, true));
    EXPECT_TRUE(m->output(1));
    EXPECT_EQ(rd(m, A36_R_OUTPUTS) & 2, 2);
    wr(m, A36_R_TB_CONTROL, a36_tb_static_code(1, false));
    EXPECT_FALSE(m->output(1));
}

TEST_F(A36Model, OlderTimeBasesFollowCounterZero) {
    // Counter 0: 1000 steps of 1 us; counters 1 and 2 restarted at each of
    // its period ends, active for their presets 250 and 600.
    wr(old, A36_R_TB_CONTROL, a36_tb_pulse_code(1) | a36_tb_pulse_code(2));
    for (u16 n = 1; n <= 2; ++n) {
        wr(old, a36_mode_reg(n), A36_MODE_TIMER);
        wr(old, a36_aux_reg(n), a36_tb_aux_older(n) | A36_AUX_FOLLOW_COUNTER0);
        wr(old, a36_tb_select_reg(n), 5);
        wr(old, a36_preset_reg(n), n == 1 ? 250 : 600);
    }
    run(old, 0, A36_MODE_TIMER, 5, 1000, A36_AUX_COUNTER0_PERIODIC);
    ns(1000000);
    EXPECT_TRUE(old->output(1));
    EXPECT_TRUE(old->output(2));
    ns(250000);
    EXPECT_FALSE(old->output(1));
    EXPECT_TRUE(old->output(2));
    sim::clock_advance_ns(750000);
    u64 a1 = 0, a2 = 0;
    for (u64 t = 0; t < 4000000; t += 1000) {
        a1 += old->output(1) ? 1000 : 0;
        a2 += old->output(2) ? 1000 : 0;
        sim::clock_advance_ns(1000);
    }
    EXPECT_EQ(a1, 4 * 250000u);
    EXPECT_EQ(a2, 4 * 600000u);
}
