// The onboard flash: query, identifier, status, erase, word and buffered
// program, locking, fault injection, the command log and persistence.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/flash_header.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/flash.h"
#include "testsupport/folders.h"

using namespace board;

namespace {

constexpr u32 F = FLASH_BASE;
constexpr u32 BLK = 0x20000;

void cmd(u32 off, u16 v) { reg_write16(F + off, v); }
u16 word(u32 off) { return reg_read16(F + off); }

// Polls the status until ready, as the kernel does; the status at the end,
// or 0 when it did not become ready within the board time given.
u16 wait_ready(u32 off, u64 within_ns = 1'000'000'000) {
    cmd(off, 0x70);
    u64 end = sim::board_time_ns() + within_ns;
    do {
        u16 s = word(off);
        if (s & 0x80) return s;
    } while (sim::board_time_ns() < end);
    return 0;
}

class FlashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        flash_ = std::make_unique<sim::Flash>("");
        flash_->map();
    }
    void TearDown() override { flash_.reset(); }
    std::unique_ptr<sim::Flash> flash_;
};

}  // namespace

TEST_F(FlashTest, CfiQueryAndIdentifier) {
    cmd(0, 0x98);
    EXPECT_EQ(word(0x20), 'Q');
    EXPECT_EQ(word(0x22), 'R');
    EXPECT_EQ(word(0x24), 'Y');
    EXPECT_EQ(word(0x26) | word(0x28) << 8, 1);   // Intel-style command set
    EXPECT_EQ(1u << word(0x27 * 2), FLASH_SIZE);  // device size 2^n
    u16 wb = static_cast<u16>(word(0x2A * 2) | word(0x2B * 2) << 8);
    EXPECT_GE(1u << (wb & 0xFF), 64u);  // write buffer
    EXPECT_EQ((word(0x2D * 2) | word(0x2E * 2) << 8) + 1, 256);
    EXPECT_EQ(word(0), sim::FLASH_MANUFACTURER);
    EXPECT_EQ(word(2), sim::FLASH_DEVICE);
    EXPECT_EQ(word(3 * BLK + 4), 0);  // block 3 not locked
    cmd(0, 0xFF);
    EXPECT_EQ(word(0x20), 0xFFFF);  // read array again: erased
}

TEST_F(FlashTest, PhysicalViewReachesTheSameFlash) {
    // A user-mode mapping of physical 0x00020000 (the boot record's block).
    static u32 page[1024] __attribute__((aligned(4096)));
    u32 va = addr_of(page);
    sim::map_alias(va, 0x1000, physical_to_kernel(FLASH_HEADER_OFFSET, 0x1000));
    reg_write16(va, 0x98);
    EXPECT_EQ(reg_read16(va + 0x20), 'Q');
    reg_write16(va, 0xFF);
    sim::unmap_alias(va);
}

TEST_F(FlashTest, EraseWordAndBufferedProgram) {
    cmd(0, 0x70);
    EXPECT_EQ(word(0), 0x0080) << "ready status is exactly 0x80";
    // Word program: only clears bits; busy for a while, then exactly 0x80.
    cmd(BLK, 0x40);
    cmd(BLK, 0x1234);
    EXPECT_EQ(wait_ready(BLK), 0x0080);
    cmd(BLK + 2, 0x40);
    cmd(BLK + 2, 0xFF0F);
    EXPECT_EQ(wait_ready(BLK), 0x0080);
    cmd(BLK + 2, 0x40);
    cmd(BLK + 2, 0x0FFF);
    EXPECT_EQ(wait_ready(BLK), 0x0080);
    cmd(0, 0xFF);
    EXPECT_EQ(word(BLK), 0x1234);
    EXPECT_EQ(word(BLK + 2), 0x0F0F);

    // Buffered program of 32 words: 0xE8 (buffer free: bit 7), count - 1,
    // the words, 0xD0.
    u32 at = BLK + 0x40;
    cmd(at, 0xE8);
    EXPECT_NE(word(at) & 0x80, 0);
    cmd(at, 31);
    for (u32 i = 0; i < 32; ++i) cmd(at + 2 * i, static_cast<u16>(0xA000 + i));
    cmd(at, 0xD0);
    EXPECT_EQ(wait_ready(at), 0x0080);
    cmd(0, 0xFF);
    for (u32 i = 0; i < 32; ++i) ASSERT_EQ(word(at + 2 * i), 0xA000 + i) << i;
    // A count above the buffer is a sequence error.
    cmd(at, 0xE8);
    cmd(at, 32);
    cmd(at, 0x70);
    EXPECT_EQ(word(at) & 0x30, 0x30);
    cmd(at, 0x50);
    EXPECT_EQ(word(at), 0x0080);

    // Block erase: busy at first, then ready with the whole block blank,
    // its neighbours untouched.
    cmd(2 * BLK, 0x40);
    cmd(2 * BLK, 0);
    EXPECT_EQ(wait_ready(2 * BLK), 0x0080);
    sim::flash_timing slow;
    slow.block_erase_ns = 50'000'000;  // long enough to be seen busy on a loaded machine
    flash_->set_timing(slow);
    cmd(BLK, 0x20);
    cmd(BLK, 0xD0);
    EXPECT_EQ(word(BLK) & 0x80, 0) << "busy while erasing";
    EXPECT_EQ(wait_ready(BLK), 0x0080);
    cmd(0, 0xFF);
    for (u32 o = 0; o < BLK; o += 2) ASSERT_EQ(word(BLK + o), 0xFFFF) << o;
    EXPECT_EQ(word(2 * BLK), 0);
}

TEST_F(FlashTest, EraseTimeIsShortEnoughForTheKernel) {
    cmd(0, 0x20);
    cmd(0, 0xD0);
    u64 t0 = sim::board_time_ns();
    ASSERT_EQ(wait_ready(0), 0x0080);
    EXPECT_LT(sim::board_time_ns() - t0, 330'000'000u);
}

TEST_F(FlashTest, LockedBlocksRefuse) {
    cmd(3 * BLK, 0x60);
    cmd(3 * BLK, 0x01);
    EXPECT_EQ(wait_ready(3 * BLK), 0x0080);
    cmd(3 * BLK, 0x98);
    EXPECT_EQ(word(3 * BLK + 4) & 1, 1);
    EXPECT_EQ(word(4 * BLK + 4) & 1, 0);
    cmd(3 * BLK, 0x40);
    cmd(3 * BLK, 0x0000);
    u16 s = wait_ready(3 * BLK);
    EXPECT_EQ(s & 0x12, 0x12) << "locked and program error";
    cmd(3 * BLK, 0x50);
    cmd(3 * BLK, 0x20);
    cmd(3 * BLK, 0xD0);
    s = wait_ready(3 * BLK);
    EXPECT_EQ(s & 0x22, 0x22) << "locked and erase error";
    cmd(3 * BLK, 0x50);
    cmd(0, 0xFF);
    EXPECT_EQ(word(3 * BLK), 0xFFFF);
    // Unlocked, it programs.
    cmd(3 * BLK, 0x60);
    cmd(3 * BLK, 0xD0);
    EXPECT_EQ(wait_ready(3 * BLK), 0x0080);
    cmd(3 * BLK, 0x40);
    cmd(3 * BLK, 0x5555);
    EXPECT_EQ(wait_ready(3 * BLK), 0x0080);
    cmd(0, 0xFF);
    EXPECT_EQ(word(3 * BLK), 0x5555);
}

TEST_F(FlashTest, InjectedFaultsAndNeverReady) {
    flash_->inject_erase_error(true);
    cmd(0, 0x20);
    cmd(0, 0xD0);
    EXPECT_EQ(wait_ready(0), 0x00A0);
    cmd(0, 0x50);
    flash_->inject_erase_error(false);
    flash_->inject_program_error(true);
    cmd(0, 0x40);
    cmd(0, 0);
    EXPECT_EQ(wait_ready(0), 0x0090);
    cmd(0, 0x50);
    flash_->inject_program_error(false);
    flash_->set_never_ready(true);
    EXPECT_EQ(wait_ready(0, 20'000'000), 0);
    flash_->set_never_ready(false);
    EXPECT_EQ(wait_ready(0), 0x0080);
}

TEST_F(FlashTest, CommandLog) {
    flash_->clear_command_log();
    cmd(0x40000, 0x50);
    cmd(0x40000, 0x40);
    cmd(0x40002, 0xBEEF);
    auto log = flash_->command_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].offset, 0x40000u);
    EXPECT_EQ(log[0].value, 0x50);
    EXPECT_EQ(log[2].offset, 0x40002u);
    EXPECT_EQ(log[2].value, 0xBEEF);
}

TEST(FlashPersistence, WritesSurviveARestart) {
    const testsupport::TempDir tmp("flash-test");
    const std::string& dir = tmp.path();
    std::string file = dir + "/flash.bin";
    {
        bool created = false;
        sim::Flash f(file, &created);
        EXPECT_TRUE(created);
        f.map();
        cmd(FLASH_HEADER_OFFSET, 0x40);
        cmd(FLASH_HEADER_OFFSET, 0x0004);
        EXPECT_EQ(wait_ready(FLASH_HEADER_OFFSET), 0x0080);
        cmd(IMAGE_SLOT_B, 0x40);
        cmd(IMAGE_SLOT_B, 0xC0DE);
        EXPECT_EQ(wait_ready(IMAGE_SLOT_B), 0x0080);
    }
    {
        bool created = true;
        sim::Flash f(file, &created);
        EXPECT_FALSE(created);
        f.map();
        cmd(0, 0xFF);
        EXPECT_EQ(word(FLASH_HEADER_OFFSET), 0x0004);
        EXPECT_EQ(word(IMAGE_SLOT_B), 0xC0DE);
        EXPECT_EQ(word(IMAGE_SLOT_B + 2), 0xFFFF);
    }
}
