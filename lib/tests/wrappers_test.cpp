// The macro command wrappers and the library's register helpers in the
// test's own process, on a board with a carrier and a test module whose I/O
// window answers at port 0x200. Connections are made without PKD1:, so they
// are local (link kind 5).
#include <gtest/gtest.h>
#include <windows.h>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "sim/board.h"
#include "testsupport/board.h"

namespace {

constexpr u16 TEST_PORT = 0x200;

testsupport::BootedBoard* g_board = new testsupport::BootedBoard(
    {.config = "numbering = \"linear\"\n"
               "[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n"
               "[[module]]\nslot = 1\nlayer = 0\nmodel = \"test\"\ntype = 0x0F01\nrevision = 1\n"
               "windows = [{ kind = \"fixed\", size = 256, base = 0x200, enabled = true }]\n",
     .quiet_unclaimed = true});
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

sim::Carrier& carrier() { return g_board->board()->carrier(); }

using Library = lib_test::Library;

TEST_F(Library, RegisterHelpersReachTheCarrierAndItsPortWindow) {
    board_record* b = lib_find_board(0);
    ASSERT_NE(b, nullptr);
    // Register 0 carries the CPU module's bus address (slot 0, layer 0).
    EXPECT_EQ((lib_read_reg32(b, 0) >> 16) & 0xFF, 0u);
    lib_write_reg32(b, sim::CARRIER_LED, 0x3000);
    EXPECT_TRUE(carrier().led());
    EXPECT_EQ(lib_read_reg32(b, sim::CARRIER_LED) & 0x2000, 0x2000u);
    lib_write_reg32(b, sim::CARRIER_LED, 0x1000);
    EXPECT_FALSE(carrier().led());

    lib_write_reg16(b, TEST_PORT, 0x1234);
    EXPECT_EQ(lib_read_reg16(b, TEST_PORT), 0x1234);

    // A null board reads its fixed values and takes no write.
    EXPECT_EQ(lib_read_reg32(nullptr, 0), LIB_NO_BOARD_REG32);
    EXPECT_EQ(lib_read_reg16(nullptr, TEST_PORT), 0);
    lib_write_reg32(nullptr, sim::CARRIER_LED, 0x3000);
    lib_write_reg16(nullptr, TEST_PORT, 0x5555);
    EXPECT_FALSE(carrier().led());
    EXPECT_EQ(lib_read_reg16(b, TEST_PORT), 0x1234);
}

}  // namespace
