// The library attach on simulated boards: what it does to the carrier, the
// CPU module's own registers and the processor's interrupt registers, the
// box numbering probe, and an empty bus.
#include <gtest/gtest.h>

#include "kernel_test.h"

namespace {

struct Attach : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    void build(const std::string& config) {
        board.reset();
        board = testsupport::board_from_text(config);
        ASSERT_TRUE(board);
        sim::reset_board_memory();
        sim::set_unclaimed_logging(false);
        k_forget_attach();
    }
    u16 cpu_reg(u8 r) {
        return board::reg_read16(ktest::module_reg(board->cpu().bus_address(), r));
    }
    void attach() { ASSERT_EQ(DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr), 1); }
};

const char* BOX_BOARD = R"(numbering = "box"
[cpu]
slot = 0x11
layer = 0
type = 0x0600
revision = 1
irq_config = 0x0031
[onewire]
present = true
)";

}  // namespace

TEST_F(Attach, CarrierCpuModuleAndInterruptRegisters) {
    build(ktest::cpu_only(3, "irq_config = 0x0031"));
    board::reg_write16(ktest::module_reg(board->cpu().bus_address(), 32), 0x0001);
    board::reg_write32(board::CARRIER_BASE + 0x64, 0x00000100);
    board::reg_write32(board::ICMR, 0x00000001);
    board::reg_write32(board::GRER0, 0x00000002);
    const u16 config = cpu_reg(128);
    ASSERT_EQ(config & 1, 1);
    attach();
    // The carrier's own address, read once into the parameter block.
    EXPECT_EQ(spb_get8(SPB_CARRIER_BUS_ADDRESS), board->cpu().bus_address());
    EXPECT_EQ(board->cpu().bus_address(), 0x33);
    EXPECT_EQ(cpu_reg(128), config & ~1);  // configured bit cleared, the rest kept
    EXPECT_EQ(cpu_reg(32), 0);
    EXPECT_EQ(board->carrier().control(), 0x00020100u);
    EXPECT_EQ(board::reg_read32(board::ICMR), 0x00000401u);   // source 10 unmasked
    EXPECT_EQ(board::reg_read32(board::GRER0), 0x00001002u);  // GPIO 12 rising edge
    EXPECT_EQ(g_bus_mode, K_BUS_MODE_LINEAR);
    EXPECT_FALSE(board->carrier().timeout());
}

TEST_F(Attach, UnconfiguredCarrierRegisterIsLeftAlone) {
    build(ktest::cpu_only(3, "irq_config = 0x0030"));
    const u16 config = cpu_reg(128);
    attach();
    EXPECT_EQ(cpu_reg(128), config);
}

TEST_F(Attach, BoxControllerSelectsBoxNumbering) {
    build(BOX_BOARD);
    attach();
    EXPECT_EQ(g_bus_mode, K_BUS_MODE_BOX);
    u8 mode[2] = {0xCC, 0xCC};
    u32 n = 0;
    ASSERT_EQ(IOControl(0, IOCTL_K_GET_BUS_MODE, nullptr, 0, mode, 2, &n), 1);
    EXPECT_EQ(mode[0], 1);
    EXPECT_EQ(mode[1], 0);
    EXPECT_EQ(cpu_reg(128) & 1, 0);
}

TEST_F(Attach, EmptyBusIgnoresEveryFailure) {
    build(ktest::cpu_only(0));
    attach();
    EXPECT_EQ(g_attach_count, 1u);
    EXPECT_EQ(g_bus_mode, K_BUS_MODE_LINEAR);
    EXPECT_FALSE(board->carrier().timeout());  // every time-out was cleared
    EXPECT_EQ(board->carrier().control() & (1u << 17), 1u << 17);
    EXPECT_EQ(os_call_table(), g_os_call_table);
    u8 id[20];
    u32 n = 0;
    ASSERT_EQ(IOControl(0, IOCTL_K_IDENTIFY, nullptr, 0, id, 20, &n), 1);
    EXPECT_EQ(n, 20u);
}
