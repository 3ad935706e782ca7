// The onboard flash services against the simulated NOR flash: detection,
// the range and alignment checks, reading, programming through the write
// buffer, skipped identical data, block erase, locks, injected errors and a
// flash that never gets ready.
#include <gtest/gtest.h>

#include <pkfuncs.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/ost.h"
#include "flash.h"
#include "kernel.h"
#include "kernel_test.h"
#include "peku/flash_header.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "task_fixture.h"

namespace {

using ktest::os;
using ktest::w;

u32 read_flash(u32 offset, u32 length, void* out) {
    return os(OS_READ_FLASH, 0, 0, 0, offset, length, w(out));
}
u32 write_flash(u32 offset, u32 length, const void* data) {
    return os(OS_WRITE_FLASH, offset, length, w(data));
}
u32 control(u16 sub, u16 block, u16* value) {
    u8 out[2] = {0xEE, 0xEE};
    u32 r = os(OS_FLASH_CONTROL, sub, block, w(out));
    *value = static_cast<u16>(out[0] | (out[1] << 8));
    return r;
}

struct Flash : ::testing::Test {
    std::unique_ptr<sim::Board> board;

    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::set_access_cost_ns(1000, 1000);
        board = testsupport::board_from_text(ktest::cpu_only(0));
        ASSERT_TRUE(board);
        k_flash_forget();
        ktest::load_kernel();
        ASSERT_EQ(g_flash.detected, 1u);
        flash().clear_command_log();
    }
    void TearDown() override {
        board.reset();
        sim::set_access_cost_ns(100, 1000);
    }
    sim::Flash& flash() { return board->flash(); }
    u8* mem(u32 offset) { return flash().contents() + offset; }
    // How often a command value was written anywhere, or inside [from, to).
    u32 commands(u16 value, u32 from = 0, u32 to = board::FLASH_SIZE) {
        u32 n = 0;
        for (const auto& c : flash().command_log())
            if (c.value == value && c.offset >= from && c.offset < to) ++n;
        return n;
    }
};

TEST_F(Flash, QueryFindsTheDeviceAndControlReportsIt) {
    EXPECT_EQ(g_flash.manufacturer, 0x00A5);
    EXPECT_EQ(g_flash.device, 0x7A19);
    EXPECT_EQ(g_flash.size_exponent, 25);
    EXPECT_EQ(g_flash.buffer_field, 6);
    EXPECT_EQ(g_flash.buffer_bytes, 64);
    EXPECT_EQ(g_flash.blocks, 256);
    EXPECT_EQ(k_flash_query(), 1u);
    EXPECT_TRUE(flash().command_log().empty());  // later queries do not touch the flash

    struct {
        u16 sub;
        u32 result;
        u16 value;
    } cases[] = {
        {0, 0, 0x00A5},
        {1, 0, 0x7A19},
        {2, 0, 0x0019},
        {3, 0, 0x0632},
        {4, 0, 0},
        {5, 0, 0},
        {10, 0x09E0, 0xEEEE},
        {15, 0x09E0, 0xEEEE},
        {6, 0x00DE, 0xEEEE},
        {16, 0x00DE, 0xEEEE},
    };
    for (const auto& c : cases) {
        u16 v = 0;
        EXPECT_EQ(control(c.sub, 3, &v), c.result) << c.sub;
        EXPECT_EQ(v, c.value) << c.sub;
    }
    u16 v = 0;
    EXPECT_EQ(control(4, 256, &v), 0x00DEu);  // past the last block
}

TEST_F(Flash, NothingFoundAnswersFlashStatus) {
    k_flash_forget();
    u16 v = 0;
    EXPECT_EQ(control(0, 0, &v), 0x0403u);
    alignas(4) u8 buf[4];
    EXPECT_EQ(read_flash(0, 4, buf), 0x0403u);
    EXPECT_EQ(write_flash(0, 4, buf), 0x0403u);
    EXPECT_EQ(os(OS_ERASE_FLASH, 0, 0), 0x0403u);
    flash().set_never_ready(true);  // a busy device answers no query
    EXPECT_EQ(k_flash_query(), 0u);
    flash().set_never_ready(false);
    EXPECT_EQ(k_flash_query(), 1u);
    EXPECT_EQ(control(0, 0, &v), 0u);
}

TEST_F(Flash, RangeAndAlignmentChecks) {
    alignas(4) u8 buf[8] = {};
    struct {
        u32 offset, length;
        u8* buffer;
        u32 result;
    } cases[] = {
        {1, 2, buf, 0xC0E0},
        {0x1FFFFFF, 2, buf, 0x00DE},
        {0, 2, buf + 1, 0xC0E0},
        {0x1FFFFFE, 2, buf, 0},
        {0x2000000, 0, buf, 0},
        {0xFFFFFFFE, 4, buf, 0x00DE},
        {0x1FFFFF0, 0x20, buf, 0x00DE},
        {0, 2, nullptr, 0x00DE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_flash(c.offset, c.length, c.buffer), c.result) << std::hex << c.offset;
        EXPECT_EQ(write_flash(c.offset, c.length, c.buffer), c.result) << std::hex << c.offset;
    }
    EXPECT_EQ(os(OS_ERASE_FLASH, 0, 0x2000000), 0x00DEu);
}

TEST_F(Flash, ReadCopiesAnOddLengthWithoutOverrun) {
    for (u32 i = 0; i < 8; ++i) *mem(0x100 + i) = static_cast<u8>(0x10 + i);
    alignas(4) u8 out[8];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(read_flash(0x100, 5, out), 0u);
    EXPECT_EQ(std::vector<u8>(out, out + 8),
              (std::vector<u8>{0x10, 0x11, 0x12, 0x13, 0x14, 0xEE, 0xEE, 0xEE}));
}

TEST_F(Flash, WriteUsesTheBufferAcrossABlockAndKeepsTheMode) {
    // From a word that is not on a buffer boundary, over the end of block 1,
    // with an odd length.
    const u32 offset = 0x3FFA2;
    std::vector<u8> data(301);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + 1);
    SetKMode(FALSE);
    ASSERT_EQ(write_flash(offset, static_cast<u32>(data.size()), data.data()), 0u);
    EXPECT_FALSE(SetKMode(FALSE));  // the caller's mode is back
    EXPECT_EQ(std::memcmp(mem(offset), data.data(), data.size()), 0);
    EXPECT_EQ(*mem(offset + 301), 0xFF);
    EXPECT_EQ(*mem(offset - 1), 0xFF);
    // The chunks keep to the 64-byte buffer windows: 30 bytes, then whole
    // windows; the two bytes ahead of the block end are one word.
    EXPECT_GT(commands(0xE8), 0u);
    for (const auto& c : flash().command_log()) {
        if (c.value == 0xE8) {
            EXPECT_EQ(c.offset % FLASH_BLOCK_SIZE, 0u);
        }
    }
    alignas(4) u8 back[301];
    ASSERT_EQ(read_flash(offset, 301, back), 0u);
    EXPECT_EQ(std::memcmp(back, data.data(), sizeof back), 0);
}

TEST_F(Flash, DataAlreadyHeldIsNotProgrammed) {
    alignas(4) u8 data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memcpy(mem(0x500), data, sizeof data);
    flash().clear_command_log();
    EXPECT_EQ(write_flash(0x500, 9, data), 0u);
    EXPECT_EQ(commands(0x40) + commands(0xE8), 0u);
    // Only what differs after the matching words is programmed.
    data[6] = 0x00;
    ASSERT_EQ(write_flash(0x500, 9, data), 0u);
    for (const auto& c : flash().command_log()) {
        if (c.value == 0x40 || c.value == 0xE8) {
            EXPECT_GE(c.offset, 0x506u);
        }
    }
    EXPECT_EQ(*mem(0x506), 0x00);
}

TEST_F(Flash, AnOddLastByteKeepsTheHighByteOfItsWord) {
    *mem(0x602) = 0xFF;
    *mem(0x603) = 0x5A;
    alignas(4) const u8 data[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(write_flash(0x600, 3, data), 0u);
    EXPECT_EQ(*mem(0x600), 0x11);
    EXPECT_EQ(*mem(0x601), 0x22);
    EXPECT_EQ(*mem(0x602), 0x33);
    EXPECT_EQ(*mem(0x603), 0x5A);
}

TEST_F(Flash, EraseTakesExactlyTheBlocksOfTheRangeAndSkipsBlankOnes) {
    *mem(0x1FFFF) = 0x00;  // last byte of block 0
    *mem(0x20000) = 0x00;
    *mem(0x3FFFF) = 0x00;
    *mem(0x40000) = 0x00;  // first byte of block 2
    ASSERT_EQ(os(OS_ERASE_FLASH, 0x20000, 0x3FFFF), 0u);
    EXPECT_TRUE(std::all_of(mem(0x20000), mem(0x40000), [](u8 b) { return b == 0xFF; }));
    EXPECT_EQ(*mem(0x1FFFF), 0x00);
    EXPECT_EQ(*mem(0x40000), 0x00);
    EXPECT_EQ(commands(0x20), 1u);
    EXPECT_EQ(commands(0x20, 0x20000, 0x40000), 1u);
    flash().clear_command_log();
    ASSERT_EQ(os(OS_ERASE_FLASH, 0x20000, 0x3FFFF), 0u);  // blank now
    EXPECT_EQ(commands(0x20), 0u);
}

TEST_F(Flash, DeviceErrorsAreReported) {
    alignas(4) const u8 data[4] = {0, 1, 2, 3};
    flash().inject_program_error(true);
    EXPECT_EQ(write_flash(0x800, 4, data), 0x0403u);
    flash().inject_program_error(false);
    *mem(0x60000) = 0;
    flash().inject_erase_error(true);
    EXPECT_EQ(os(OS_ERASE_FLASH, 0x60000, 0x60000), 0x8BE0u);
    EXPECT_EQ(commands(0x20), K_FLASH_ERASE_ATTEMPTS);
    flash().inject_erase_error(false);
    // Programming cannot set bits that are clear: the verify finds it.
    alignas(4) const u8 ones[2] = {0xFF, 0xFF};
    *mem(0x900) = 0x00;
    EXPECT_EQ(write_flash(0x900, 2, ones), 0x0403u);
    // Afterwards the flash reads its contents again.
    EXPECT_EQ(board::reg_read16(board::FLASH_BASE + 0x900) & 0xFF, 0u);
}

TEST_F(Flash, LockedBlocksRefuseProgramAndErase) {
    u16 v = 0;
    ASSERT_EQ(control(12, 3, &v), 0u);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(flash().locked(3));
    ASSERT_EQ(control(4, 3, &v), 0u);
    EXPECT_EQ(v & 1, 1);
    flash().clear_command_log();
    ASSERT_EQ(control(14, 3, &v), 0u);  // already locked: nothing written but the query
    EXPECT_EQ(commands(0x60), 0u);
    alignas(4) const u8 data[2] = {1, 2};
    EXPECT_EQ(write_flash(3 * FLASH_BLOCK_SIZE, 2, data), 0x84E0u);
    *mem(3 * FLASH_BLOCK_SIZE + 8) = 0;
    EXPECT_EQ(os(OS_ERASE_FLASH, 3 * FLASH_BLOCK_SIZE, 3 * FLASH_BLOCK_SIZE), 0x84E0u);
    ASSERT_EQ(control(13, 3, &v), 0u);
    EXPECT_FALSE(flash().locked(3));
    EXPECT_EQ(write_flash(3 * FLASH_BLOCK_SIZE, 2, data), 0u);
}

// The delay after a command is 4 counter ticks per unit, also where the
// counter's reads cost no board time.
TEST_F(Flash, TheCommandDelayLastsItsCounterTicks) {
    sim::free_access_scope free;
    for (u32 n : {1u, 5u, 10u}) {
        const u32 start = board::reg_read32(board::OSCR);
        k_flash_delay(n);
        EXPECT_EQ(board::reg_read32(board::OSCR) - start, 4 * n) << n;
    }
}

TEST_F(Flash, AFlashThatNeverGetsReadyEndsEveryWait) {
    alignas(4) const u8 data[4] = {0, 1, 2, 3};
    flash().set_never_ready(true);
    u16 v = 0;
    EXPECT_EQ(control(5, 0, &v), 0u);
    EXPECT_EQ(v, 1u);  // busy
    EXPECT_EQ(write_flash(0x1000, 4, data), 0x8CE0u);
    EXPECT_EQ(os(OS_ERASE_FLASH, 0x80000, 0x80000), 0x8CE0u);
    EXPECT_EQ(control(12, 4, &v), 0x8CE0u);
    flash().set_never_ready(false);
    // Error bits that a busy flash never lets go: clearing gives up.
    board::reg_write16(board::FLASH_BASE, 0x20);
    board::reg_write16(board::FLASH_BASE, 0x00);  // a command sequence error
    flash().set_never_ready(true);
    EXPECT_EQ(write_flash(0x1000, 4, data), 0x8CE0u);
    flash().set_never_ready(false);
    EXPECT_EQ(k_flash_clear_status(0), 0u);
    EXPECT_EQ(write_flash(0x1000, 4, data), 0u);
}

}  // namespace
