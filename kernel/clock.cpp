// Real-time clock, 1-Wire clock and board LED: the calendar on the
// processor's seconds counter, the alarm and its repeat modes, the RTC
// interrupt settings, the 1-Wire clock chip that keeps the time over
// power-off, the LED and the carrier's control bits.
#include "clock.h"

#include "board/access.h"
#include "board/addrmap.h"
#include "board/clock_regs.h"
#include "board/intc.h"
#include "board/rtc.h"
#include "bus.h"
#include "irq.h"
#include "peku/crc.h"

u32 g_alarm_mode;
u32 g_rtc_24h;
u32 g_clock_present;
u8 g_clock_rom[8];

namespace {

using board::reg_read32;
using board::reg_write32;

// Processor RTC and interrupt controller.
using board::ICMR, board::RCNR, board::RTAR, board::RTSR, board::RTTR;
using board::RTSR_AL, board::RTSR_ALE, board::RTSR_HZ, board::RTSR_HZE, board::RTSR_PENDING;
constexpr u32 TRIM_SELECT = board::OSCC;  // non-zero: the trim is 0x7FFF
constexpr u32 TRIM_DEFAULT = board::RTTR_DEFAULT;
constexpr u32 TRIM_CALIBRATED = 0x01248091;

// Carrier registers.
constexpr u32 CARRIER_LED_REG = board::CARRIER_BASE + CARRIER_LED;
constexpr u32 CARRIER_CONTROL2_REG = board::CARRIER_BASE + CARRIER_CONTROL2;
constexpr u32 CARRIER_ONEWIRE_REG = board::CARRIER_BASE + CARRIER_ONEWIRE;

// The calendar.
constexpr u32 DAY = 86400;
constexpr u32 HALF_DAY = 43200;
constexpr u32 HOUR = 3600;
constexpr u32 MINUTE = 60;
constexpr u32 LEAP_BLOCK_DAYS = 1461;  // four years, a leap year first
constexpr u32 FEBRUARY_29 = 59;        // day index in a leap block
constexpr u32 EPOCH_WEEKDAY = 2;       // 1980-01-01 was a Tuesday
constexpr u16 MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Waits for the end of the slot just started; the last read of the port.
// A port that never finishes clears the clock-present flag.
bool ow_finish(u32* v) {
    // The last poll does not count: a slot that ends only then is late.
    for (u32 n = 0; n + 1 < K_OW_POLLS; ++n) {
        *v = reg_read32(CARRIER_ONEWIRE_REG);
        if (!(*v & ONEWIRE_BUSY)) return true;
    }
    reg_read32(CARRIER_ONEWIRE_REG);
    g_clock_present = 0;
    return false;
}

void ow_write_bits(u64 v, int n) {
    for (int i = 0; i < n; ++i) k_ow_write_bit(static_cast<u32>((v >> i) & 1));
}

u64 ow_read_bits(int n) {
    u64 v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<u64>(k_ow_read_bit()) << i;
    return v;
}

u32 counter() { return reg_read32(RCNR); }

void set_bit_if(u32& word, u32 bit, bool on) { word = on ? (word | bit) : (word & ~bit); }

}  // namespace

// ---- 1-Wire ------------------------------------------------------------------

u32 k_ow_write_bit(u32 bit) {
    if (!g_clock_present) return 0;
    reg_write32(CARRIER_ONEWIRE_REG, bit ? ONEWIRE_WRITE_1 : ONEWIRE_WRITE_0);
    return 1;
}

u32 k_ow_read_bit() {
    if (!g_clock_present) return 0;
    reg_write32(CARRIER_ONEWIRE_REG, ONEWIRE_READ);
    u32 v = 0;
    if (!ow_finish(&v)) return 0;
    return (v & ONEWIRE_BIT) ? 1 : 0;
}

u32 k_ow_reset() {
    if (!g_clock_present) return 0;
    reg_write32(CARRIER_ONEWIRE_REG, ONEWIRE_RESET);
    u32 v = 0;
    return ow_finish(&v) ? 1 : 0;
}

u32 k_ow_read_rom() {
    if (!g_clock_present) return 0;
    ow_write_bits(ONEWIRE_READ_ROM, 8);
    const u64 rom = ow_read_bits(64);
    if (!g_clock_present) return 0;
    for (int i = 0; i < 8; ++i) g_clock_rom[i] = static_cast<u8>(rom >> (8 * i));
    return peku::crc8_onewire(g_clock_rom, 7) == g_clock_rom[7] ? 1 : 0;
}

u32 k_ow_read_clock(u32* seconds) {
    if (!g_clock_present) return 0;
    ow_write_bits(ONEWIRE_READ_CLOCK, 8);
    ow_read_bits(8);  // the device control byte
    const u32 v = static_cast<u32>(ow_read_bits(32));
    if (!g_clock_present) return 0;
    *seconds = v;
    return 1;
}

u32 k_ow_write_clock(u32 seconds) {
    if (!g_clock_present) return 0;
    ow_write_bits(ONEWIRE_WRITE_CLOCK, 8);
    ow_write_bits(ONEWIRE_CLOCK_CONTROL, 8);
    ow_write_bits(seconds, 32);
    return g_clock_present ? 1 : 0;
}

u32 k_rtc_chip_read(u32* seconds) {
    if (!g_clock_present) return 0;
    return k_ow_reset() && k_ow_read_rom() && k_ow_read_clock(seconds) ? 1 : 0;
}

u32 k_rtc_chip_write(u32 seconds) {
    if (!g_clock_present) return 0;
    return k_ow_reset() && k_ow_read_rom() && k_ow_write_clock(seconds) && k_ow_reset() ? 1 : 0;
}

error_code k_sync_rtc() {
    g_clock_present = 1;
    u32 chip = 0;
    if (!k_rtc_chip_read(&chip) && !k_rtc_chip_read(&chip)) {
        g_clock_present = 0;
        return K_ERR_CLOCK_CHIP;
    }
    // A difference of up to 2 seconds keeps the counter's phase.
    const i64 diff = static_cast<i64>(chip) - static_cast<i64>(counter());
    if (diff > 2 || diff < -2) reg_write32(RCNR, chip);
    return 0;
}

void k_rtc_reset_modes() {
    g_alarm_mode = K_ALARM_NONE;
    g_rtc_24h = 1;
}

// ---- the calendar --------------------------------------------------------------

void k_seconds_to_date(u32 s, date_time_record* out) {
    date_time_record r{};
    r.second = static_cast<u16>(s % 60);
    r.minute = static_cast<u16>(s / MINUTE % 60);
    r.hour = static_cast<u16>(s / HOUR % 24);
    const u32 days = s / DAY;
    r.weekday = static_cast<u16>((days + EPOCH_WEEKDAY) % 7);
    const u32 a = days % LEAP_BLOCK_DAYS;
    const u32 base = CALENDAR_EPOCH_YEAR + 4 * (days / LEAP_BLOCK_DAYS);
    if (a == FEBRUARY_29) {
        r.year = static_cast<u16>(base);
        r.month = 2;
        r.day = 29;
    } else {
        const u32 b = a > FEBRUARY_29 ? a - 1 : a;
        r.year = static_cast<u16>(base + b / 365);
        u32 d = b % 365;
        u32 m = 0;
        while (d >= MONTH_DAYS[m]) d -= MONTH_DAYS[m++];
        r.month = static_cast<u16>(m + 1);
        r.day = static_cast<u16>(d + 1);
    }
    *out = r;
}

error_code k_date_to_seconds(const date_time_record& in, u32* seconds) {
    // Every field in its range, nothing wrapped into the next: the month
    // indexes the month table, the day lies within its month (February 29
    // in the calendar's leap years), and the date lies within the counter.
    if (in.month < 1 || in.month > 12 || in.year < CALENDAR_EPOCH_YEAR || in.hour >= 24 ||
        in.minute >= 60 || in.second >= 60)
        return K_ERR_PARAM;
    const i64 c = static_cast<i64>(in.year) - CALENDAR_EPOCH_YEAR;
    const u32 month_days = MONTH_DAYS[in.month - 1] + (in.month == 2 && c % 4 == 0 ? 1 : 0);
    if (in.day < 1 || in.day > month_days) return K_ERR_PARAM;
    i64 days = (c / 4) * LEAP_BLOCK_DAYS;
    if (c % 4 != 0)
        days += (c % 4) * 365 + 1;
    else if (in.month > 2)
        days += 1;  // after February 29 of the leap year
    for (u32 m = 1; m < in.month; ++m) days += MONTH_DAYS[m - 1];
    days += static_cast<i64>(in.day) - 1;
    const i64 total = ((days * 24 + in.hour) * 60 + in.minute) * 60 + in.second;
    if (total > static_cast<i64>(UINT32_MAX)) return K_ERR_PARAM;
    *seconds = static_cast<u32>(total);
    return 0;
}

// ---- OS calls -------------------------------------------------------------------

void os_set_carrier_control() {
    reg_write32(CARRIER_CONTROL2_REG, reg_read32(CARRIER_CONTROL2_REG) | CARRIER_CONTROL2_BITS);
}

void os_led_on() {
    reg_write32(CARRIER_LED_REG, CARRIER_LED_ON);
    spb_set8(SPB_LED_STATE, 1);
}

void os_led_off() {
    reg_write32(CARRIER_LED_REG, CARRIER_LED_OFF);
    spb_set8(SPB_LED_STATE, 0);
}

u32 os_get_rtc_status(u8* value) {
    if (!value) return K_ERR_PARAM;
    u16 v = k_get16(value);
    const u32 rtsr = reg_read32(RTSR);
    if (g_rtc_24h) v |= 1u << 1;
    if (rtsr & RTSR_ALE) v |= 1u << 5;
    if (rtsr & RTSR_HZE) v |= 1u << 6;
    k_put16(value, v);
    return 0;
}

u32 os_set_rtc_mode(u16 flags) {
    // 1: the trim
    if (reg_read32(TRIM_SELECT) != 0)
        reg_write32(RTTR, TRIM_DEFAULT);
    else if (reg_read32(RTTR) == TRIM_DEFAULT)
        reg_write32(RTTR, TRIM_CALIBRATED);
    // 2, 3: the interrupt enables, without acknowledging what is pending.
    // Each flag unmasks its own source: the alarm (31) and the 1-Hz tick
    // (30), so that the one does not decide over the other.
    const u32 s = k_irq_off();
    u32 rtsr = reg_read32(RTSR) & ~RTSR_PENDING;
    set_bit_if(rtsr, RTSR_ALE, flags & K_RTC_MODE_ALARM_IRQ);
    set_bit_if(rtsr, RTSR_HZE, flags & K_RTC_MODE_HZ_IRQ);
    reg_write32(RTSR, rtsr);
    u32 icmr = reg_read32(ICMR);
    set_bit_if(icmr, board::irq_bit(K_IRQ_RTC_ALARM), flags & K_RTC_MODE_ALARM_IRQ);
    set_bit_if(icmr, board::irq_bit(board::IRQ_RTC_HZ), flags & K_RTC_MODE_HZ_IRQ);
    reg_write32(ICMR, icmr);
    k_irq_restore(s);
    // 4
    g_rtc_24h = (flags & K_RTC_MODE_24H) ? 1 : 0;
    return 0;
}

u32 os_get_date_time(date_time_record* out) {
    if (!out) return K_ERR_PARAM;
    date_time_record r;
    k_seconds_to_date(counter(), &r);
    std::memcpy(out, &r, sizeof r);
    return 0;
}

u32 os_set_date_time(const date_time_record* in) {
    if (!in) return K_ERR_PARAM;
    date_time_record r;
    std::memcpy(&r, in, sizeof r);
    u32 seconds = 0;
    if (error_code e = k_date_to_seconds(r, &seconds)) return e;
    reg_write32(RCNR, seconds);
    // Mirror the counter into the 1-Wire clock. A read-back that matches
    // neither the value written nor the counter (which may have moved on)
    // is written again, a bounded number of rounds.
    u32 value = seconds;
    for (u32 round = 0; round < K_CLOCK_WRITE_ROUNDS; ++round) {
        u32 back = 0;
        if (!k_rtc_chip_write(value) || !k_rtc_chip_read(&back)) return K_ERR_CLOCK_CHIP;
        const u32 now = counter();
        if (back == value || back == now) return 0;
        value = now;
    }
    return K_ERR_CLOCK_CHIP;
}

u32 os_get_rtc_irq_status(u8* out) {
    if (!out) return K_ERR_PARAM;
    const u32 s = k_irq_off();
    const u32 rtsr = reg_read32(RTSR);
    *out = static_cast<u8>((rtsr & RTSR_PENDING) << 5);
    // Acknowledges the pending bits just read; the enables stay as they are.
    reg_write32(RTSR, rtsr & (RTSR_PENDING | board::RTSR_ENABLES));
    k_irq_restore(s);
    return 0;
}

u32 os_get_alarm(alarm_record* out) {
    if (!out) return K_ERR_PARAM;
    const u32 a = reg_read32(RTAR);
    alarm_record r;
    r.second = static_cast<u16>(a % 60);
    r.minute = static_cast<u16>(a / MINUTE % 60);
    r.hour = static_cast<u16>(a / HOUR % (g_rtc_24h ? 24 : 12));
    std::memcpy(out, &r, sizeof r);
    return 0;
}

u32 os_set_alarm(const alarm_record* in) {
    if (!in) return K_ERR_PARAM;
    alarm_record r;
    std::memcpy(&r, in, sizeof r);
    const u32 s = counter();
    u32 alarm = 0;
    u32 mode = 0;
    if (r.hour == ALARM_REPEAT && r.minute == ALARM_REPEAT && r.second == ALARM_REPEAT) {
        alarm = s + 1;
        mode = K_ALARM_EVERY_SECOND;
    } else if (r.hour == ALARM_REPEAT && r.minute == ALARM_REPEAT) {
        alarm = s / MINUTE * MINUTE + r.second + MINUTE;
        mode = K_ALARM_EVERY_MINUTE;
    } else if (r.hour == ALARM_REPEAT) {
        alarm = s / HOUR * HOUR + r.minute * MINUTE + r.second + HOUR;
        mode = K_ALARM_HOURLY;
    } else {
        // The next occurrence of the time of day, in days or in 12-hour
        // periods.
        const u32 period = g_rtc_24h ? DAY : HALF_DAY;
        const u32 hour = g_rtc_24h ? r.hour : r.hour % 12u;
        const u32 target = hour * HOUR + r.minute * MINUTE + r.second;
        const u32 into = s % period;
        alarm = s - into + target;
        if (target <= into) alarm += period;
        mode = g_rtc_24h ? K_ALARM_DAILY : K_ALARM_TWELVE_HOURS;
    }
    const u32 st = k_irq_off();
    reg_write32(RTAR, alarm);
    g_alarm_mode = mode;
    k_irq_restore(st);
    return 0;
}

K_OS_CALL(OS_SET_CARRIER_CONTROL, os_set_carrier_control);
K_OS_CALL(OS_LED_ON, os_led_on);
K_OS_CALL(OS_LED_OFF, os_led_off);
K_OS_CALL(OS_GET_RTC_STATUS, os_get_rtc_status);
K_OS_CALL(OS_SET_RTC_MODE, os_set_rtc_mode);
K_OS_CALL(OS_GET_DATE_TIME, os_get_date_time);
K_OS_CALL(OS_SET_DATE_TIME, os_set_date_time);
K_OS_CALL(OS_GET_RTC_IRQ_STATUS, os_get_rtc_irq_status);
K_OS_CALL(OS_GET_ALARM, os_get_alarm);
K_OS_CALL(OS_SET_ALARM, os_set_alarm);
