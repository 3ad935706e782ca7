// The macros of the CPU module's own devices against their models: the
// onboard flash, the LED, the RTC and its alarm, and the calendar.
#include <gtest/gtest.h>

#include <algorithm>

#include "clock.h"
#include "flash.h"
#include "handler_fixture.h"
#include "macro.h"
#include "sim/flash.h"

namespace {

using namespace ktest;

struct BoardMacros : Handlers {
    sim::Flash& flash() { return board->flash(); }
    u8* mem(u32 offset) { return flash().contents() + offset; }
};

constexpr u32 BLOCK1 = 0x20000;

}  // namespace

TEST_F(BoardMacros, FlashControlEraseWriteAndRead) {
    ASSERT_EQ(g_flash.detected, 1u);
    *mem(BLOCK1 + 0x100) = 0x00;  // so that the erase has work to do
    expect_replies({
        // Sub-function at 4, block at 5; bytes 2 and 3 are not read.
        {{0x2A, 0x24, 9, 9, 0, 3}, {0x2A, 4, 0xA5, 0x00}},
        {{0x2A, 0x24, 0, 0, 1, 3}, {0x2A, 4, 0x19, 0x7A}},
        {{0x2A, 0x24, 0, 0, 2, 3}, {0x2A, 4, 0x19, 0x00}},
        {{0x2A, 0x24, 0, 0, 12, 2}, {0x2A, 4, 0, 0}},
        {{0x2A, 0x24, 0, 0, 4, 2}, {0x2A, 4, 0x01, 0x00}},
        {{0x2A, 0x24, 0, 0, 11, 2}, {0x2A, 4, 0, 0}},
        {{0x2A, 0x24, 0, 0, 10, 2}, {0x2A, 0, 0xE0, 0x09}},
        {{0x2A, 0x24, 0, 0, 6, 2}, {0x2A, 0, 0xDE, 0x00}},
        // The erase answers the first block: start 0x20000 is block 1.
        {cat({{0x2B, 0x2A, 0, 0}, le32(BLOCK1), le32(BLOCK1)}), {0x2B, 4, 1, 0}},
        {cat({{0x2B, 0x2A, 0, 0}, le32(0), le32(0x2000000)}), {0x2B, 0, 0xDE, 0x00}},
        // Write: L - 8 bytes from 10 to the offset at 6; read them back.
        {cat({{0x2C, 0x0F}, le16(12), {0, 0}, le32(BLOCK1 + 8), {1, 2, 3, 4}}), {0x2C, 2}},
        {cat({{0x2D, 0xF8}, le16(6), {0, 0}, le32(BLOCK1 + 6)}),
         {0x2D, 1, 10, 0, 0xFF, 0xFF, 1, 2, 3, 4}},
        {cat({{0x2D, 0xF8}, le16(2), {0, 0}, le32(BLOCK1 + 1)}), {0x2D, 0, 0xE0, 0xC0}},
        {cat({{0x2D, 0xF8}, le16(2), {0, 0}, le32(0x1FFFFFF)}), {0x2D, 0, 0xDE, 0x00}},
        {cat({{0x2D, 0xF8}, le16(61), {0, 0}, le32(0)}), {0x2D, 0, 0xE5, 0x2D}},
        // A locked block refuses the write.
        {{0x2A, 0x24, 0, 0, 14, 1}, {0x2A, 4, 0, 0}},
        {cat({{0x2C, 0x0F}, le16(10), {0, 0}, le32(BLOCK1 + 16), {7, 7}}), {0x2C, 0, 0xE0, 0x84}},
        {{0x2A, 0x24, 0, 0, 13, 1}, {0x2A, 4, 0, 0}},
    });
    EXPECT_EQ(*mem(BLOCK1 + 0x100), 0xFF);
    EXPECT_FALSE(flash().locked(1));
    EXPECT_FALSE(flash().locked(2));
}

TEST_F(BoardMacros, LedFormsAndStatus) {
    expect_replies({
        {{0x30, 0x00}, {0x30, 2}},
        {{0x33, 0x10}, {0x33, 3, 1}},
        {{0x31, 0x00}, {0x31, 2}},
        {{0x33, 0x10}, {0x33, 3, 0}},
        {{0x30, 0x01, 0}, {0x30, 0, 0xE0, 0x09}},
        {{0x33, 0x00}, {0x33, 0, 0xE0, 0x09}},
    });
    EXPECT_FALSE(board->carrier().led());
    expect_replies({{{0x30, 0x00}, {0x30, 2}}});
    EXPECT_TRUE(board->carrier().led());
    EXPECT_EQ(spb_get8(SPB_LED_STATE), 1);
}

TEST_F(BoardMacros, RtcStatusModeCalendarAndAlarm) {
    expect_replies({
        {{0x34, 0x10}, {0x34, 3, 0}},
        // The attach leaves the 24-hour mode on.
        {{0x34, 0x20}, {0x34, 4, 0x02, 0}},
        {{0x35, 0x02, 0x22, 0}, {0x35, 2}},
        {{0x34, 0x20}, {0x34, 4, 0x22, 0}},
        {{0x35, 0x02, 0x02, 0}, {0x35, 2}},
        // Date and time: century 20, year 26, month 12, day 19, weekday 6,
        // 13:45:30.
        {{0x37, 0x08, 20, 26, 12, 19, 6, 13, 45, 30}, {0x37, 2}},
        {{0x36, 0x80}, {0x36, 10, 20, 26, 12, 19, 6, 13, 45, 30}},
        {{0x36, 0x30}, {0x36, 5, 13, 45, 30}},
        {{0x37, 0x08, 20, 26, 13, 19, 6, 13, 45, 30}, {0x37, 0, 0xDE, 0x00}},
        // A daily alarm at 07:30:00; byte 2 is not read.
        {{0x37, 0x04, 0x99, 7, 30, 0}, {0x37, 2}},
        {{0x36, 0x40}, {0x36, 6, 0, 7, 30, 0}},
    });
    EXPECT_EQ(g_alarm_mode, K_ALARM_DAILY);
    // Hour 0xFF selects the hourly alarm: at 13:45:30 the next :30:05 is
    // 14:30:05 (hour 255 would have been a daily alarm that never comes).
    expect_replies({
        {{0x37, 0x04, 0, 0xFF, 30, 5}, {0x37, 2}},
        {{0x36, 0x40}, {0x36, 6, 0, 14, 30, 5}},
        {{0x36, 0x20}, {0x36, 0, 0xE0, 0x09}},
        {{0x37, 0x02, 0, 0}, {0x37, 0, 0xE0, 0x09}},
    });
    EXPECT_EQ(g_alarm_mode, K_ALARM_HOURLY);
    expect_replies({{{0x37, 0x04, 0, 0xFF, 0xFF, 0xFF}, {0x37, 2}}});
    EXPECT_EQ(g_alarm_mode, K_ALARM_EVERY_SECOND);
}
