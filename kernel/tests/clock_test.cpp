// The clock services against the simulated RTC, interrupt controller and
// the carrier's 1-Wire clock chip: the calendar both ways, setting the time
// into both clocks, the start-up synchronisation, the alarm modes, the RTC
// mode and interrupt status, the LED and the carrier control bits.
#include <gtest/gtest.h>

#include "board/access.h"
#include "board/addrmap.h"
#include "clock.h"
#include "kernel.h"
#include "kernel_test.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/periph.h"
#include "task_fixture.h"

namespace {

using namespace board;

constexpr u32 DAY = 86400;

using ktest::os;
using ktest::w;

// The record holds its fields from the second upwards, so the arguments are turned round here. The
// weekday stays 0, and setting accepts that even for 1 March 1980, which reads back as weekday 6.
date_time_record date(u16 y, u16 mo, u16 d, u16 h = 0, u16 mi = 0, u16 s = 0) {
    return {s, mi, h, d, mo, y, 0};
}

struct Clock : ::testing::Test {
    std::unique_ptr<sim::Board> board;

    // A test may call this again to rebuild the board without its clock chip. The configuration
    // must be edited before the board is made, and the kernel loads last because its attach
    // already copies the chip's time into the counter.
    void start(bool chip = true) {
        board.reset();
        sim::set_clock_mode(sim::clock_mode::test);
        sim::set_access_cost_ns(0, 0);  // the seconds stand still unless moved
        std::string cfg = ktest::cpu_only(0);
        if (!chip) cfg.replace(cfg.find("present = true"), 14, "present = false");
        board = testsupport::board_from_text(cfg);
        ASSERT_TRUE(board);
        sim::reset_peripherals();
        ktest::load_kernel();
    }
    void SetUp() override { start(); }
    // The access cost is set outside the board, so dropping the board does not restore it and
    // later tests would run with time standing still.
    void TearDown() override {
        board.reset();
        sim::set_access_cost_ns(100, 1000);
    }
    sim::OneWireClock& chip() { return *board->onewire(); }
};

// Second 0 is Tuesday, 1 January 1980, and the weekday counts from Sunday as 0: day 59 gives (2 +
// 59) % 7 = 5, a Friday. In the last case 1461 days skip four years, 59 more reach 29 February
// 1984, and 45296 seconds are 12:34:56.
TEST_F(Clock, CounterToCalendar) {
    struct {
        u32 seconds;
        date_time_record want;
    } cases[] = {
        {0, {0, 0, 0, 1, 1, 1980, 2}},
        {59 * DAY, {0, 0, 0, 29, 2, 1980, 5}},
        {60 * DAY, {0, 0, 0, 1, 3, 1980, 6}},
        {366 * DAY - 1, {59, 59, 23, 31, 12, 1980, 3}},
        {366 * DAY, {0, 0, 0, 1, 1, 1981, 4}},
        {1461 * DAY + 59 * DAY + 45296, {56, 34, 12, 29, 2, 1984, 3}},
    };
    for (const auto& c : cases) {
        // The counter is written directly, so this reading does not depend on the setting call
        // being right.
        reg_write32(RCNR, c.seconds);
        date_time_record got;
        ASSERT_EQ(os(OS_GET_DATE_TIME, w(&got)), 0u);
        EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0)
            << c.seconds << ": " << got.year << "-" << got.month << "-" << got.day << " "
            << got.hour << ":" << got.minute << ":" << got.second << " wd " << got.weekday;
    }
    // Both directions agree on every day of three leap blocks.
    for (u32 day = 0; day < 3 * 1461; ++day) {
        date_time_record r;
        // 3723 seconds are 01:02:03; with three different nonzero time fields, a swapped or
        // dropped one cannot cancel out on the way back.
        k_seconds_to_date(day * DAY + 3723, &r);
        u32 back = 0;
        ASSERT_EQ(k_date_to_seconds(r, &back), 0u);
        ASSERT_EQ(back, day * DAY + 3723) << day;
    }
}

TEST_F(Clock, SettingTheDateSetsBothClocks) {
    struct {
        date_time_record in;
        u32 seconds;
    } cases[] = {
        {date(1980, 3, 1), 60 * DAY},
        {date(1981, 1, 1), 366 * DAY},
        {date(1980, 2, 29), 59 * DAY},
        {date(2026, 12, 19, 4, 30, 15), 1482121815},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(os(OS_SET_DATE_TIME, w(&c.in)), 0u);
        EXPECT_EQ(reg_read32(RCNR), c.seconds);
        EXPECT_EQ(chip().time(), c.seconds);
    }
    // A field out of its range is refused before anything changes.
    const date_time_record refused[] = {
        date(1990, 13, 1),
        date(1990, 0, 1),
        date(1979, 12, 31, 23, 59, 59),
        date(1990, 1, 0),
        date(1990, 1, 32),
        date(1990, 4, 31),
        date(1981, 2, 29),
        date(1990, 1, 1, 24),
        date(1990, 1, 1, 0, 60),
        date(1990, 1, 1, 0, 0, 60),
        date(2116, 2, 6, 6, 28, 16),
        date(2117, 1, 1),
    };
    // The last accepted case left 1482121815 in both clocks, so it must stay last in its table:
    // the checks below compare against it to show that a refusal wrote neither clock.
    for (const date_time_record& bad : refused) {
        EXPECT_EQ(os(OS_SET_DATE_TIME, w(&bad)), 0x00DEu)
            << bad.year << "-" << bad.month << "-" << bad.day << " " << bad.hour << ":"
            << bad.minute << ":" << bad.second;
        EXPECT_EQ(reg_read32(RCNR), 1482121815u);
        EXPECT_EQ(chip().time(), 1482121815u);
    }
    // The counter's last second is accepted (its calendar takes every fourth year as a
    // leap year).
    const date_time_record last = date(2116, 2, 6, 6, 28, 15);
    // 0xFFFFFFFF seconds are 49710 days and 23295 seconds: 34 blocks of 1461 days reach 2116, 36
    // days more reach 6 February, and the rest is 06:28:15. One second later no longer fits 32
    // bits, hence its place among the refused dates.
    ASSERT_EQ(os(OS_SET_DATE_TIME, w(&last)), 0u);
    EXPECT_EQ(reg_read32(RCNR), 0xFFFFFFFFu);
}

TEST_F(Clock, StartTakesTheChipTimeBeyondTwoSeconds) {
    EXPECT_EQ(g_clock_present, 1u);
    EXPECT_EQ(reg_read32(RCNR), chip().time());  // the attach took it
    struct {
        i32 ahead;
        bool replaced;
    } cases[] = {{2, false}, {3, true}, {-2, false}, {-3, true}, {0, false}};
    // A difference of two seconds either way leaves the counter alone; three replaces it. For -3
    // the unsigned sum wraps round to 99997, the chip's time.
    for (const auto& c : cases) {
        reg_write32(RCNR, 100000);
        chip().set_time(static_cast<u32>(100000 + c.ahead));
        ASSERT_EQ(k_sync_rtc(), 0u);
        EXPECT_EQ(reg_read32(RCNR), c.replaced ? 100000u + c.ahead : 100000u) << c.ahead;
    }
    // A lower bound computed as 1 - 2 in unsigned arithmetic would wrap to a huge value and make
    // the chip's 0 look far away, though it is only one second behind.
    reg_write32(RCNR, 1);  // near the start of the count
    chip().set_time(0);
    ASSERT_EQ(k_sync_rtc(), 0u);
    EXPECT_EQ(reg_read32(RCNR), 1u);
}

TEST_F(Clock, WithoutAChipTheCounterStillSetsButTheCallFails) {
    start(false);
    EXPECT_EQ(g_clock_present, 0u);
    EXPECT_EQ(k_sync_rtc(), 0x84E0u);
    EXPECT_EQ(g_clock_present, 0u);
    const date_time_record d = date(2000, 6, 15, 8);
    // The error reports the chip alone: the counter has taken the new time by then, as the reading
    // below shows.
    EXPECT_EQ(os(OS_SET_DATE_TIME, w(&d)), 0x84E0u);
    date_time_record got;
    ASSERT_EQ(os(OS_GET_DATE_TIME, w(&got)), 0u);
    EXPECT_EQ(got.year, 2000);
    EXPECT_EQ(got.month, 6);
    EXPECT_EQ(got.hour, 8);
}

// 0xFFFF leaves a field open, and the open fields select the mode. The alarm is the next match
// strictly after 10:45:20, so minute 30 falls at 11:30, while a daily 10:45:20 waits until
// tomorrow. In twelve-hour mode 21:00 is stored as 21:00 but shown as 9.
TEST_F(Clock, AlarmModes) {
    const u32 at_10_45 = 10 * DAY + 10 * 3600 + 45 * 60 + 20;  // 10:45:20
    const u32 midnight = 10 * DAY;
    struct {
        u16 h, m, s;
        bool h24;
        u32 alarm;
        u32 mode;
        alarm_record shown;
    } cases[] = {
        {0xFFFF, 30, 0, true, midnight + 11 * 3600 + 30 * 60, K_ALARM_HOURLY, {0, 30, 11}},
        {0xFFFF,
         0xFFFF,
         15,
         true,
         midnight + 10 * 3600 + 46 * 60 + 15,
         K_ALARM_EVERY_MINUTE,
         {15, 46, 10}},
        {0xFFFF, 0xFFFF, 0xFFFF, true, at_10_45 + 1, K_ALARM_EVERY_SECOND, {21, 45, 10}},
        {10, 50, 0, true, midnight + 10 * 3600 + 50 * 60, K_ALARM_DAILY, {0, 50, 10}},
        {9, 0, 0, true, midnight + DAY + 9 * 3600, K_ALARM_DAILY, {0, 0, 9}},
        {10, 45, 20, true, midnight + DAY + at_10_45 - midnight, K_ALARM_DAILY, {20, 45, 10}},
        {21, 0, 0, false, midnight + 21 * 3600, K_ALARM_TWELVE_HOURS, {0, 0, 9}},
        {11, 0, 0, false, midnight + 11 * 3600, K_ALARM_TWELVE_HOURS, {0, 0, 11}},
    };
    for (const auto& c : cases) {
        g_rtc_24h = c.h24;
        // The alarm is worked out from the current count, so each case starts again from the same
        // moment.
        reg_write32(RCNR, at_10_45);
        const alarm_record in{c.s, c.m, c.h};
        ASSERT_EQ(os(OS_SET_ALARM, w(&in)), 0u);
        EXPECT_EQ(reg_read32(RTAR), c.alarm) << c.h << ":" << c.m << ":" << c.s;
        EXPECT_EQ(g_alarm_mode, c.mode);
        alarm_record shown;
        ASSERT_EQ(os(OS_GET_ALARM, w(&shown)), 0u);
        EXPECT_EQ(std::memcmp(&shown, &c.shown, sizeof shown), 0)
            << shown.hour << ":" << shown.minute;
    }
}

TEST_F(Clock, RtcModeSetsEnablesMasksTrimAndClockMode) {
    // A different trim value goes in first, so that 0x7FFF afterwards can only come from the call.
    reg_write32(RTTR, 0x1234);
    // Mode bit 0x20 enables the alarm interrupt, 0x40 the one-second interrupt, and 0x02 selects
    // the 24-hour clock.
    ASSERT_EQ(os(OS_SET_RTC_MODE, 0x22), 0u);
    EXPECT_EQ(reg_read32(RTTR), 0x7FFFu);  // the board's oscillator word is set
    EXPECT_EQ(reg_read32(RTSR) & 0xC, 0x4u);
    EXPECT_EQ(reg_read32(ICMR) >> 30, 0x2u);  // the alarm source, not the 1-Hz one
    EXPECT_EQ(g_rtc_24h, 1u);
    // The 0x80 is a marker: the status belongs in the first byte, and the second must come back
    // unchanged.
    u8 flags[2] = {0x00, 0x80};
    ASSERT_EQ(os(OS_GET_RTC_STATUS, w(flags)), 0u);
    EXPECT_EQ(flags[0], 0x22);
    EXPECT_EQ(flags[1], 0x80);

    ASSERT_EQ(os(OS_SET_RTC_MODE, 0x40), 0u);
    EXPECT_EQ(reg_read32(RTSR) & 0xC, 0x8u);
    EXPECT_EQ(reg_read32(ICMR) >> 30, 0x1u);
    EXPECT_EQ(g_rtc_24h, 0u);
    flags[0] = flags[1] = 0;
    ASSERT_EQ(os(OS_GET_RTC_STATUS, w(flags)), 0u);
    EXPECT_EQ(flags[0], 0x40);
}

TEST_F(Clock, IrqStatusAcknowledgesThePendingBitsOnly) {
    ASSERT_EQ(os(OS_SET_RTC_MODE, 0x62), 0u);
    // This has to follow the mode call, which unmasks both sources. Left unmasked, the interrupts
    // could be handled and acknowledged before the test reads the pending bits.
    reg_write32(ICMR, reg_read32(ICMR) & ~0xC0000000u);  // nobody takes the interrupts
    reg_write32(RTAR, reg_read32(RCNR) + 1);
    // One second makes the counter tick and reach the alarm set just ahead, so both pending bits
    // rise together.
    sim::clock_advance_ns(1'000'000'000);
    ASSERT_EQ(reg_read32(RTSR) & 3, 3u);
    u8 out = 0;
    ASSERT_EQ(os(OS_GET_RTC_IRQ_STATUS, w(&out)), 0u);
    EXPECT_EQ(out, 0x60);
    // Pending bits in this register clear when written as 1, while the enables take whatever is
    // written, so an acknowledgement must write the enables back too.
    EXPECT_EQ(reg_read32(RTSR), 0xCu);  // both enables kept
    ASSERT_EQ(os(OS_GET_RTC_IRQ_STATUS, w(&out)), 0u);
    EXPECT_EQ(out, 0);
}

TEST_F(Clock, LedAndCarrierControl) {
    constexpr u32 LED = CARRIER_BASE + 0xA4, CONTROL = CARRIER_BASE + 0xA8;
    ASSERT_EQ(os(OS_LED_OFF), 0u);
    EXPECT_FALSE(board->carrier().led());
    EXPECT_EQ(spb_get8(SPB_LED_STATE), 0);
    EXPECT_EQ(reg_read32(LED) & 0x2000, 0u);
    ASSERT_EQ(os(OS_LED_ON), 0u);
    EXPECT_TRUE(board->carrier().led());
    EXPECT_EQ(spb_get8(SPB_LED_STATE), 1);
    EXPECT_EQ(reg_read32(LED) & 0x2000, 0x2000u);
    // Only bit 28 is set beforehand; afterwards bits 4 to 28 and bit 0 are set, and bits 1 to 3
    // are clear.
    reg_write32(CONTROL, 0x10000000);
    ASSERT_EQ(os(OS_SET_CARRIER_CONTROL), 0u);
    EXPECT_EQ(reg_read32(CONTROL), 0x1FFFFFF1u);
}

}  // namespace
