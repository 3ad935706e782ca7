// The Y-A10 model: bits that act when written as 1, the watchdog in board
// time (arm, trigger by any change of bit 3, one expiry), relay contacts.
#include <gtest/gtest.h>

#include "peku/a10.h"
#include "sim/clock.h"
#include "sim/a10.h"

namespace {

// Checks the relay and watchdog model by writing its registers and reading back contacts, status
// and interrupt level. The fixture selects the test clock before each test, so board time can be
// stepped to exact expiry points. Each case builds its own module.
struct A10Model : ::testing::Test {
    void SetUp() override { sim::set_clock_mode(sim::clock_mode::test); }
};

TEST_F(A10Model, ContactsFollowTheirBitsWhileEnabled) {
    sim::A10Module m({0x10, 0, 1});
    m.io_write(A10_R_RELAYS, 2, 0x05);
    EXPECT_FALSE(m.contact(0)) << "no enable";
    m.io_write(A10_R_CONTROL, 2, a10_enables_of(0x03));
    EXPECT_TRUE(m.contact(0));
    EXPECT_FALSE(m.contact(1));
    EXPECT_FALSE(m.contact(2)) << "bit set, enable clear";
    m.busy(true);
    EXPECT_EQ(m.io_read(A10_R_CONTROL, 2), a10_enables_of(0x03) | A10_C_BUSY);
    m.io_write(A10_R_CONTROL, 2, 0);
    EXPECT_EQ(m.peek(A10_R_CONTROL), A10_C_BUSY) << "bit 0 is not written";
}

TEST_F(A10Model, WatchdogArmsTriggersAndExpiresOnce) {
    for (u16 time : {u16{0}, A10_C_LONG}) {
        sim::A10Module m({0x10, 0, 1});
        const u64 period = (time ? A10_LONG_MS : A10_SHORT_MS) * 1000000ull;
        m.io_write(A10_R_CONTROL, 2, time | A10_C_IN_USE | A10_C_ARM | A10_C_ACK | A10_C_CLEAR);
        EXPECT_EQ(m.peek(A10_R_CONTROL), time | A10_C_IN_USE) << "the acting bits read 0";
        // Times come from the write log because the period is measured from the write itself.
        const u64 t0 = m.write_log().back().t_ns;
        sim::clock_advance_to(t0 + period / 2);
        m.io_write(A10_R_CONTROL, 2, time | A10_C_IN_USE | A10_C_TRIGGER);  // a change of bit 3
        const u64 t1 = m.write_log().back().t_ns;
        m.io_write(A10_R_CONTROL, 2, time | A10_C_IN_USE | A10_C_TRIGGER);  // no change: no trigger
        // The trigger at half a period moved the expiry from t0 + period to t1 + period. One
        // nanosecond earlier nothing may be pending.
        sim::clock_advance_to(t1 + period - 1);
        EXPECT_EQ(m.peek(A10_R_STATUS), 0);
        sim::clock_advance_to(t1 + period);
        EXPECT_EQ(m.peek(A10_R_STATUS), A10_S_PENDING);
        EXPECT_NE(m.peek(A10_R_CONTROL) & A10_C_STATE, 0);
        EXPECT_TRUE(m.irq_level());
        // The trigger bit keeps its value, so this write acknowledges without also being a
        // trigger.
        m.io_write(A10_R_CONTROL, 2, time | A10_C_IN_USE | A10_C_TRIGGER | A10_C_ACK);
        EXPECT_EQ(m.peek(A10_R_STATUS), 0);
        EXPECT_FALSE(m.irq_level());
        // Two more periods pass without a trigger, enough to show a second expiry.
        sim::clock_advance_to(t1 + 3 * period);
        EXPECT_EQ(m.peek(A10_R_STATUS), 0) << "once, until armed again";
        m.io_write(A10_R_CONTROL, 2, A10_C_CLEAR);
        EXPECT_EQ(m.peek(A10_R_CONTROL) & (A10_C_STATE | A10_C_IN_USE), 0);
    }
}

}  // namespace
