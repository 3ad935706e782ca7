// The opto family's model: line positions and inverted levels, drive
// enables, register 0's busy bit and watchdog bits, the watchdog period in
// board time, per-line events and variant 1's edge units, unknown registers.
#include <gtest/gtest.h>

#include "peku/opto.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/opto.h"

namespace {

// Exercises a simulated module from both sides: drive() sets a line from outside, io_read() and
// io_write() act as the host, and line(), irq_level() and peek() show the result. The fixture puts
// the clock in test mode before a module is built, so the watchdog test can step to an exact
// nanosecond. Registers are mostly checked with peek(), because an io_read() of the control
// register takes its busy bit.
struct OptoModel : ::testing::Test {
    void SetUp() override { sim::set_clock_mode(sim::clock_mode::test); }
    static sim::OptoModule make(u16 variant, bool watchdog = true) {
        sim::opto_settings s;
        s.watchdog = watchdog;
        return sim::OptoModule({0x19, 0, variant}, s);
    }
};

TEST_F(OptoModel, LinesByPositionInvertedBothWays) {
    auto m = make(2);
    // Lines 8 and 9 are positions 16 and 17: register 2 bits 0-1.
    m.drive(8, true);
    m.drive(12, true);  // opto_position 10
    EXPECT_EQ(m.io_read(OPTO_R_HIGH, 2) & OPTO_HIGH_LEVELS, 0xE);
    // The cast drops the upper bits that ~ gains from promotion to int, leaving 0xFBFF.
    EXPECT_EQ(m.io_read(OPTO_R_LEVELS_LOW, 2), static_cast<u16>(~(1u << 10)));
    // A driven opto_position shows the inverse of its bit, not its outside level.
    m.io_write(OPTO_R_ENABLE_LOW, 2, 1u << 10);
    m.io_write(OPTO_R_LEVELS_LOW, 2, 0xFFFF);
    EXPECT_FALSE(m.line(12));
    m.io_write(OPTO_R_LEVELS_LOW, 2, static_cast<u16>(~(1u << 10)));
    EXPECT_TRUE(m.line(12));
    m.io_write(OPTO_R_HIGH, 2, 0x10 | 0xE);  // opto_position 16 driven, bit 0 clear
    EXPECT_TRUE(m.line(8));
    EXPECT_FALSE(m.line(18)) << "outputs start off";
}

TEST_F(OptoModel, BusyBitAndWatchdogBits) {
    auto m = make(2, false);
    // The order matters: the first read returns the bit clear and takes it, so only the second
    // sees it set.
    EXPECT_EQ(m.io_read(OPTO_R_CONTROL, 2) & OPTO_C_BUSY, 0);
    EXPECT_EQ(m.io_read(OPTO_R_CONTROL, 2) & OPTO_C_BUSY, OPTO_C_BUSY) << "taken by the first read";
    m.io_write(OPTO_R_CONTROL, 2, OPTO_C_RUNNING | OPTO_C_ENABLE_CLAIM);
    EXPECT_EQ(m.peek(OPTO_R_CONTROL), OPTO_C_ENABLE_CLAIM) << "no watchdog: bit 7 not writable";
    auto w = make(2);
    w.io_write(OPTO_R_CONTROL, 2, OPTO_C_RUNNING);
    EXPECT_EQ(w.peek(OPTO_R_CONTROL), OPTO_C_RUNNING);
    // Holding busy makes even this module's first read return the bit set.
    w.hold_busy(true);
    EXPECT_NE(w.io_read(OPTO_R_CONTROL, 2) & OPTO_C_BUSY, 0);
}

TEST_F(OptoModel, WatchdogPeriodsInBoardTime) {
    struct {
        u16 variant, control;
        u64 period;
    } cases[] = {
        {2, 0, opto_period_ns(0, OPTO_CLOCK_HZ)},
        {2, 15, opto_period_ns(15, OPTO_CLOCK_HZ)},
        {1, 0, OPTO_V1_SHORT_MS * 1000000ull},
        {1, OPTO_C_LONG, OPTO_V1_LONG_MS * 1000000ull},
    };
    for (const auto& c : cases) {
        auto m = make(c.variant);
        m.io_write(OPTO_R_CONTROL, 2, c.control | OPTO_WD_ARM);
        // Variant 1 is started by a change of the trigger bit, so XOR flips whatever the arming
        // write left; variant 2 gets the bit set.
        const u16 trigger = c.variant == 1 ? (c.control | OPTO_WD_ARM) ^ OPTO_C_TRIGGER
                                           : c.control | OPTO_WD_ARM | OPTO_C_TRIGGER;
        m.io_write(OPTO_R_CONTROL, 2, trigger);
        // The period runs from the logged time of the trigger write. SetUp runs once for the whole
        // loop, so each case needs its own start time.
        const u64 t0 = m.write_log().back().t_ns;
        EXPECT_NE(m.peek(OPTO_R_CONTROL) & OPTO_C_RUNNING, 0);
        // One nanosecond early nothing may have expired; at exactly t0 + period it must have.
        sim::clock_advance_to(t0 + c.period - 1);
        EXPECT_EQ(m.peek(OPTO_R_CONTROL) & OPTO_C_EXPIRED, 0) << c.variant << " " << c.control;
        EXPECT_FALSE(m.irq_level());
        sim::clock_advance_to(t0 + c.period);
        EXPECT_NE(m.peek(OPTO_R_CONTROL) & OPTO_C_EXPIRED, 0) << c.variant << " " << c.control;
        if (c.variant == 1) {
            EXPECT_EQ(m.peek(OPTO_R_EVENTS_LOW), OPTO_V1_WATCHDOG);
            m.io_write(OPTO_R_EVENTS_LOW, 2, OPTO_V1_ACK_WATCHDOG);
            EXPECT_EQ(m.peek(OPTO_R_EVENTS_LOW), 0);
        } else {
            EXPECT_NE(m.peek(OPTO_R_CONTROL) & OPTO_C_WD_EVENT, 0);
            m.io_write(OPTO_R_CONTROL, 2, OPTO_WD_ARM | OPTO_C_EXPIRED);  // acknowledge both
            EXPECT_EQ(m.peek(OPTO_R_CONTROL) & (OPTO_C_WD_EVENT | OPTO_C_EXPIRED), 0);
        }
    }
}

TEST_F(OptoModel, PerLineEventsAndEdgeUnits) {
    auto m = make(2);
    m.io_write(OPTO_R_IRQ_HIGH, 2, 1u << 1);   // line 17
    m.io_write(OPTO_R_EDGE_HIGH, 2, 1u << 1);  // rising
    m.io_write(OPTO_R_IRQ_LOW, 2, 1u << 3);    // line 3, falling
    m.drive(17, true);
    m.drive(3, true);
    EXPECT_EQ(m.peek(OPTO_R_EVENTS_HIGH), 1u << 1);
    EXPECT_EQ(m.peek(OPTO_R_EVENTS_LOW), 0);
    EXPECT_TRUE(m.irq_level());
    m.drive(3, false);
    EXPECT_EQ(m.peek(OPTO_R_EVENTS_LOW), 1u << 3);
    m.io_write(OPTO_R_EVENTS_HIGH, 2, 1u << 1);
    m.io_write(OPTO_R_EVENTS_LOW, 2, 1u << 3);
    EXPECT_FALSE(m.irq_level()) << "write 1 to clear";

    auto v1 = make(1);
    v1.io_write(OPTO_UNITS[1].reg, 2, opto_unit_field(5, true) << OPTO_UNITS[1].in_use);
    v1.drive(5, true);
    EXPECT_EQ(v1.peek(OPTO_R_EVENTS_LOW), 0x1000);
    // The line has to fall before it can give a second rising edge.
    v1.drive(5, false);
    v1.drive(5, true);
    EXPECT_EQ(v1.peek(OPTO_R_EVENTS_LOW), OPTO_UNITS[1].status)
        << "a second edge sets the lower bit";
    // The complement has zeros only in this unit's status bits, the reverse of variant 2's
    // acknowledge.
    v1.io_write(OPTO_R_EVENTS_LOW, 2, static_cast<u16>(~OPTO_UNITS[1].status));
    EXPECT_EQ(v1.peek(OPTO_R_EVENTS_LOW), 0) << "write 0 to clear";
    EXPECT_FALSE(v1.irq_level());
}

TEST_F(OptoModel, UnknownRegistersAreCounted) {
    auto m = make(1);
    // Reset after construction, so the count covers just the one read and one write below.
    sim::reset_unimplemented();
    m.io_read(OPTO_R_EDGE_LOW, 2);  // variant 1 has no edge select
    m.io_write(OPTO_R_LAST + 2, 2, 1);
    EXPECT_EQ(sim::unimplemented_count(), 2u);
    sim::reset_unimplemented();  // counted on purpose
}

}  // namespace
