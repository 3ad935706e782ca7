// Real-time clock, 1-Wire clock and board LED. The processor's RTC counts
// seconds since 1980-01-01 00:00:00; the battery-backed 1-Wire clock chip on
// the carrier keeps the same count over power-off: the attach takes the time
// from it, and setting the time writes both.
#pragma once

#include "kernel.h"
#include "peku/calendar.h"

constexpr error_code K_ERR_CLOCK_CHIP = 0x84E0;  // the 1-Wire clock cannot be read or written

extern u32 g_alarm_mode;     // K_ALARM_*
extern u32 g_rtc_24h;        // 24-hour flag
extern u32 g_clock_present;  // the 1-Wire clock answered
extern u8 g_clock_rom[8];    // the ROM code last read

// Alarm repeat modes.
constexpr u32 K_ALARM_NONE = 0;
constexpr u32 K_ALARM_DAILY = 1;
constexpr u32 K_ALARM_TWELVE_HOURS = 2;
constexpr u32 K_ALARM_HOURLY = 3;
constexpr u32 K_ALARM_EVERY_MINUTE = 4;
constexpr u32 K_ALARM_EVERY_SECOND = 5;

// Polls of the 1-Wire port before a slot counts as never ending, and
// rounds of writing the chip and reading it back when setting the time.
constexpr u32 K_OW_POLLS = 10000;
constexpr u32 K_CLOCK_WRITE_ROUNDS = 8;

// os_set_rtc_mode flags.
constexpr u16 K_RTC_MODE_24H = 0x02;
constexpr u16 K_RTC_MODE_ALARM_IRQ = 0x20;
constexpr u16 K_RTC_MODE_HZ_IRQ = 0x40;

// Attach: sets the processor's clock from the 1-Wire clock chip.
error_code k_sync_rtc();
// Attach: repeat alarm off, 24-hour mode on.
void k_rtc_reset_modes();

// 1-Wire routines; each does nothing and answers 0 while the clock-present
// flag is clear, and clears it when the port never finishes a slot. 1 is
// success (or, for a read, the bit).
u32 k_ow_write_bit(u32 bit);
u32 k_ow_read_bit();
u32 k_ow_reset();
u32 k_ow_read_rom();  // 1 when the ROM code's CRC matches
u32 k_ow_read_clock(u32* seconds);
u32 k_ow_write_clock(u32 seconds);
u32 k_rtc_chip_read(u32* seconds);
u32 k_rtc_chip_write(u32 seconds);

// Seconds since 1980 and the calendar.
void k_seconds_to_date(u32 seconds, date_time_record* out);
// 0 and the seconds, or K_ERR_PARAM for a month outside 1-12.
error_code k_date_to_seconds(const date_time_record& in, u32* seconds);

// The OS calls.
void os_set_carrier_control();
void os_led_on();
void os_led_off();
u32 os_get_rtc_status(u8* value);
u32 os_set_rtc_mode(u16 flags);
u32 os_get_date_time(date_time_record* out);
u32 os_set_date_time(const date_time_record* in);
u32 os_get_rtc_irq_status(u8* out);
u32 os_get_alarm(alarm_record* out);
u32 os_set_alarm(const alarm_record* in);
