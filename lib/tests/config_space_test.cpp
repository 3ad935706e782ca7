// Module windows, ports and driver calls in the test's own process, on a
// rack whose modules declare each kind of window: a test module at slot 1
// with a disabled relocatable window of 0x1000 ports and a switchable one,
// plain modules at slots 2 and 4 with disabled relocatable windows, and a
// fixed window at slot 3. Slots 5 and up are empty.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "sim/board.h"
#include "testsupport/board.h"

namespace {

// One rack serves the whole file. The window order inside a module matters: the tests reach slot
// 1's relocatable window as windows()[0] and its switchable one as windows()[1], and slot 1's type
// 0x0F01 is read back in PortKinds.
testsupport::BootedBoard* g_board = new testsupport::BootedBoard(
    {.config = "numbering = \"linear\"\n"
               "[cpu]\nslot = 0\ntype = 0x0600\nrevision = 1\neeprom = { type = 2, size = 8192 }\n"
               "[[module]]\nslot = 1\nmodel = \"test\"\ntype = 0x0F01\n"
               "windows = [{ kind = \"relocatable\", size = 0x1000 },\n"
               "           { kind = \"switchable\", size = 0x100, base = 0x7000 }]\n"
               "[[module]]\nslot = 2\nmodel = \"plain\"\ntype = 0x0123\n"
               "windows = [{ kind = \"relocatable\", size = 0x1000 }]\n"
               "[[module]]\nslot = 3\nmodel = \"plain\"\ntype = 0x0124\n"
               "windows = [{ kind = \"fixed\", size = 0x400, base = 0x400 }]\n"
               "[[module]]\nslot = 4\nmodel = \"plain\"\ntype = 0x0125\n"
               "windows = [{ kind = \"relocatable\", size = 0x1000 }]\n",
     .quiet_unclaimed = true});
// GoogleTest takes ownership of the environment, so nothing here deletes g_board. The comma
// expression turns the call into an initializer, which runs before main and after g_board above
// it.
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

sim::Board& rack() { return *g_board->board(); }

using ConfigSpace = lib_test::Library;

// The arguments run base, size, kind, while the record holds base, kind, size. All are u16, so a
// swap would compile unnoticed.
window_entry entry(u16 base, u16 size, u16 kind, u16 enabled) {
    return window_entry{9, 0, MREG_WINDOW, base, kind, size, enabled};
}

TEST_F(ConfigSpace, FreeWindowSearch) {
    struct Case {
        const char* what;
        std::vector<window_entry> occupied;
        u16 size;
        error_code result;
        u16 base;
    };
    // The search begins at 0x400 and tries multiples of the wanted size. For the restart row,
    // 0x1000 is taken by the second entry, the move to 0x2000 then meets the first entry, already
    // passed, and 0x3000 is free. In the 0x4000 row the one lower place is occupied, and the next
    // multiple is 0x8000 itself.
    const Case cases[] = {
        {"an empty board starts at 1024", {}, 0x100, ERR_OK, 0x400},
        {"1024 rounded up to the size", {}, 0x1000, ERR_OK, 0x1000},
        {"past a window, to 256, then to the size",
         {entry(0x400, 0xC0, WINDOW_FIXED_ENABLED, 1)},
         0x400,
         ERR_OK,
         0x800},
        {"a disabled relocatable window is free",
         {entry(0x1000, 0x1000, WINDOW_RELOCATABLE, 0)},
         0x1000,
         ERR_OK,
         0x1000},
        {"a fixed window occupies even when not enabled",
         {entry(0x400, 0x100, WINDOW_FIXED, 0)},
         0x100,
         ERR_OK,
         0x500},
        {"the walk restarts after each move",
         {entry(0x2000, 0x1000, WINDOW_RELOCATABLE, 1), entry(0x1000, 0x1000, WINDOW_FIXED, 1)},
         0x1000,
         ERR_OK,
         0x3000},
        {"a window may not end at 0x8000",
         {entry(0x4000, 0x100, WINDOW_FIXED_ENABLED, 1)},
         0x4000,
         ERR_BASE_ADDRESS,
         0},
        {"nor may the first place", {}, 0x8000, ERR_BASE_ADDRESS, 0},
        {"size 0", {}, 0, ERR_BASE_ADDRESS, 0},
        {"a size that is no power of two", {}, 0x300, ERR_BASE_ADDRESS, 0},
    };
    for (const Case& c : cases) {
        std::vector<window_entry> table = c.occupied;
        // The search is given no length, so a zeroed entry has to end the table. It also gives the
        // empty cases a valid pointer.
        table.push_back(window_entry{});
        u16 base = 0;
        EXPECT_EQ(lib_find_free_window(table.data(), &base, c.size), c.result) << c.what;
        EXPECT_EQ(base, c.base) << c.what;
    }
}

TEST_F(ConfigSpace, TheScanFindsEachKindAndSkipsEmptyPositions) {
    window_entry* table = nullptr;
    ASSERT_EQ(lib_build_config_table(0, &table), ERR_OK);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);  // the empty slots' errors are cleared
    struct Found {
        u16 slot, control, kind, size, base, enabled;
    };
    // Relocatable windows are listed with their size in bytes, enabled fixed ones with a power of
    // two: 8 stands for 1 << 8 = 0x100 ports at slot 1, and 10 for 1 << 10 = 0x400 at slot 3.
    const Found expected[] = {
        {1, MREG_WINDOW, WINDOW_RELOCATABLE, 0x1000, 0, 0},
        // Switchable: enabled by the scan, with the control word's size code.
        {1, MREG_WINDOW + 4, WINDOW_FIXED_ENABLED, 8, 0x7000, 1},
        {2, MREG_WINDOW, WINDOW_RELOCATABLE, 0x1000, 0, 0},
        {3, MREG_WINDOW, WINDOW_FIXED_ENABLED, 10, 0x400, 1},
        {4, MREG_WINDOW, WINDOW_RELOCATABLE, 0x1000, 0, 0},
    };
    u32 n = 0;
    for (; table[n].kind != WINDOW_NONE; ++n) {
        // Stops before expected[n] would be read past its end if the scan lists too much; the
        // count after the loop catches a list that is too short.
        ASSERT_LT(n, std::size(expected));
        const Found& f = expected[n];
        EXPECT_EQ(table[n].slot, f.slot) << n;
        EXPECT_EQ(table[n].layer, 0) << n;
        EXPECT_EQ(table[n].control, f.control) << n;
        EXPECT_EQ(table[n].kind, f.kind) << n;
        EXPECT_EQ(table[n].size, f.size) << n;
        EXPECT_EQ(table[n].base, f.base) << n;
        EXPECT_EQ(table[n].enabled, f.enabled) << n;
    }
    EXPECT_EQ(n, std::size(expected));
    // Asks the module itself, not the table: the scan has switched on the switchable window, while
    // the relocatable one stays off until it is given a base.
    EXPECT_TRUE(rack().module(1, 0)->windows()[1].enabled);
    EXPECT_FALSE(rack().module(1, 0)->windows()[0].enabled);
}

// The steps build on each other: slot 1 takes 0x1000 and slot 2 takes 0x2000, and both must still
// be enabled when slot 4 is placed.
TEST_F(ConfigSpace, PlacedWindowsReachTheModuleAndAvoidEveryEnabledWindow) {
    ASSERT_EQ(kob_set_base_address(0, 1, 0), ERR_OK);
    const auto& w = rack().module(1, 0)->windows()[0];
    EXPECT_TRUE(w.enabled);
    EXPECT_EQ(w.base, 0x1000);

    // Through window 8: the module's DATA register at base + 0.
    u16 value = 0x5AA5;
    ASSERT_EQ(kob_write_port(0, 1, 0, 0x1000, 1, 2, &value), ERR_OK);
    // Reads the register from the module directly, so the value must have passed through the
    // placed window: port 0x1000 less base 0x1000 is offset 0.
    EXPECT_EQ(rack().module(1, 0)->io_read(0, 2), 0x5AA5u);

    // A second call finds the module's windows enabled, keeps the table.
    const u32 kept = lib_find_board(0)->config_scan_table;
    EXPECT_EQ(kob_set_base_address(0, 1, 0), ERR_OK);
    EXPECT_EQ(lib_find_board(0)->config_scan_table, kept);

    // Another process places slot 2's window at 0x2000 behind this table's
    // back: slot 4 must not be given the same range.
    ASSERT_EQ(kob_write_config_reg(0, 2, 0, MREG_WINDOW_BASE, 0x2000), ERR_OK);
    ASSERT_EQ(kob_write_config_reg(0, 2, 0, MREG_WINDOW, WINDOW_ENABLE), ERR_OK);
    ASSERT_EQ(kob_set_base_address(0, 4, 0), ERR_OK);
    // 0x1000 belongs to slot 1 and 0x2000 to slot 2, which leaves 0x3000 as the next multiple of
    // 0x1000.
    EXPECT_EQ(rack().module(4, 0)->windows()[0].base, 0x3000);

    // A fixed window that is enabled needs no base.
    EXPECT_EQ(kob_set_base_address(0, 3, 0), ERR_OK);
    EXPECT_EQ(kob_set_base_address(9, 3, 0), ERR_NO_BOARD);
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_BOARD);
}

TEST_F(ConfigSpace, PortKinds) {
    // The alignment makes the word and dword views valid and guarantees that data + 1 is a
    // misaligned address.
    alignas(4) u8 data[8] = {};
    u16* word = reinterpret_cast<u16*>(data);
    u32* dword = reinterpret_cast<u32*>(data);
    struct Case {
        const char* what;
        u16 kind, size;
        u32 address;
        void* data;
        error_code result;
    };
    // Each refused kind 5 row changes one thing from the accepted one (size 4, address 0, aligned
    // data), so its error code belongs to that change alone.
    const Case cases[] = {
        {"kind 4: a configuration register", 4, 2, MREG_TYPE, word, ERR_OK},
        {"kind 5: a carrier register", 5, 4, 0, dword, ERR_OK},
        {"kind 5, size 0", 5, 0, 0, dword, ERR_NOT_IMPLEMENTED},
        {"kind 5, an odd data address", 5, 4, 0, data + 1, ERR_NO_OS_KIND},
        {"kind 5, size 2", 5, 2, 0, word, ERR_NOT_IMPLEMENTED},
        {"kind 5 beyond window 1", 5, 4, 0x10000, dword, ERR_WRONG_ADDRESS},
        {"kind 5 at an unaligned register", 5, 4, 2, dword, ERR_WRONG_ADDRESS},
        {"kind 2: not on this board", 2, 2, 0, word, ERR_NOT_IMPLEMENTED},
        {"kind 3: not on this board", 3, 2, 0, word, ERR_NOT_IMPLEMENTED},
        {"kind 6 does nothing", 6, 2, 0, word, ERR_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kob_read_port(0, 1, 0, c.address, c.kind, c.size, c.data), c.result) << c.what;
        // A refused access leaves its error pending, so it is cleared before the next row.
        kob_clear_error();
    }
    // The loop has already read into this buffer; zeroing it shows that 0x0F01 comes from the read
    // that follows.
    std::memset(data, 0, sizeof data);
    ASSERT_EQ(kob_read_port(0, 1, 0, MREG_TYPE, 4, 2, word), ERR_OK);
    EXPECT_EQ(*word, 0x0F01);
    *word = 0xFFFF;
    // Success here does not mean data arrived: the 0xFFFF put in beforehand must survive.
    EXPECT_EQ(kob_read_port(0, 1, 0, 0, 6, 2, word), ERR_OK);
    EXPECT_EQ(*word, 0xFFFF);
    EXPECT_EQ(kob_read_port(7, 1, 0, 0, 1, 2, word), ERR_NO_BOARD);
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_BOARD);
}

TEST_F(ConfigSpace, DriverCallsAreNotProvidedOnThisBoard) {
    u8 data[80] = {};
    // The 1 is an answer, not an error code, as the pending error stays ERR_OK.
    EXPECT_EQ(kob_drv_par_control(0, 8, 1, data), 1u);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
    EXPECT_EQ(kob_drv_par_control(0, 4, 1, data), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_get_pending_error(), ERR_NOT_IMPLEMENTED);
    kob_clear_error();
    EXPECT_EQ(kob_process_control(0, 1, 1, data), ERR_NOT_IMPLEMENTED);
    u16 a = 0, b = 0;
    EXPECT_EQ(kob_get_vil_interrupts(0, &a, &b), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_enable_vil_interrupts(0, 1, 2), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_disable_vil_interrupts(0, 1, 2), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_write_function_space(0, 0, 1), ERR_NOT_IMPLEMENTED);
    // The same request gave ERR_NOT_IMPLEMENTED on board 0, so a missing board is reported ahead
    // of an unsupported call.
    EXPECT_EQ(kob_drv_par_control(3, 4, 1, data), ERR_NO_BOARD);
    kob_clear_error();
    EXPECT_EQ(lib_board_kind_is_5_or_6(0), 0);
}

}  // namespace
