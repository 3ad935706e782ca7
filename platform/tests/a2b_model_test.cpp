// The Y-A2B model: bytes through both windows, the interrupt register
// raised, cleared by its read, and the module line.
#include <gtest/gtest.h>

#include "peku/a2b.h"
#include "sim/a2b.h"
#include "sim/device.h"

namespace {

TEST(A2BModel, BothWindowsAndTheInterruptRegister) {
    sim::A2BModule m({0x2B, 0, 2});
    m.io_write(40, 2, 0x1234);
    EXPECT_EQ(m.io_read(40, 1), 0x34u);
    EXPECT_EQ(m.io_read(41, 1), 0x12u);
    m.io_write(41, 1, 0xAB);
    EXPECT_EQ(m.io_read(40, 2), 0xAB34u);
    m.raise(0x0104);
    EXPECT_TRUE(m.irq_level());
    EXPECT_EQ(m.io_read(A2B_R_IRQ, 1), 0x04u);
    EXPECT_TRUE(m.irq_level()) << "the high byte is still set";
    EXPECT_EQ(m.io_read(A2B_R_IRQ, 2), 0x0100u);
    EXPECT_FALSE(m.irq_level());
    EXPECT_EQ(m.io_read(A2B_R_IRQ, 2), 0u);
}

}  // namespace
