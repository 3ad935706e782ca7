// Macro handlers of the CPU module's own devices: the onboard flash, the
// LED, the real-time clock with its alarm, and the calendar.
#include "board/access.h"
#include "board/addrmap.h"
#include "bus.h"
#include "clock.h"
#include "flash.h"
#include "macro.h"

namespace {

// ---- flash ---------------------------------------------------------------------

// 0x24: bytes 2 and 3 not read, sub-function at 4, block at 5.
void flash_control(macro_call& m) {
    u8 result[2] = {};
    if (m.service_ok(os_flash_control(m.par8(4), m.par8(5), result)))
        std::memcpy(m.reply_short(4), result, 2);
}
constexpr macro_form flash_control_forms[] = {{0x24, 6, 4, flash_control}};

// 0x2A: start at 4, end at 8; the reply names the first block.
void erase_flash(macro_call& m) {
    const u32 start = m.par32(4);
    if (!m.service_ok(os_erase_flash(start, m.par32(8)))) return;
    u8* d = m.reply_short(4);
    d[0] = static_cast<u8>(start >> 17);
    d[1] = 0;
}
constexpr macro_form erase_flash_forms[] = {{0x2A, 12, 4, erase_flash}};

// 0x0F: bytes 4 and 5 not read, flash offset at 6, the data from 10.
void write_flash(macro_call& m) {
    if (m.service_ok(os_write_flash(m.par32(6), m.data_length(10), m.data(10)))) m.ok();
}
constexpr macro_form write_flash_forms[] = {{0x0F, 10, 2, write_flash}};

// 0xF8: u16 count at 2, bytes 4 and 5 not read, flash offset at 6.
void read_flash(macro_call& m) {
    const u32 count = m.par16(2);
    u8* area = m.reply_space(count + 4);
    if (area && m.service_ok(os_read_flash(0, 0, 0, m.par32(6), count, area + 4)))
        m.reply_long(count + 4);
}
constexpr macro_form read_flash_forms[] = {{0xF8, 10, 4, read_flash}};

// ---- LED -----------------------------------------------------------------------

void led_on(macro_call& m) {
    os_led_on();
    m.ok();
}
void led_off(macro_call& m) {
    os_led_off();
    m.ok();
}
constexpr macro_form led_on_forms[] = {{0x00, 2, 2, led_on}};
constexpr macro_form led_off_forms[] = {{0x00, 2, 2, led_off}};

void led_status(macro_call& m) {
    const u32 v = board::reg_read32(board::CARRIER_BASE + CARRIER_LED);
    m.reply_short(3)[0] = (v & CARRIER_LED_LIT) ? 1 : 0;
}
constexpr macro_form led_status_forms[] = {{0x10, 2, 3, led_status}};

// ---- RTC -----------------------------------------------------------------------

void rtc_irq_status(macro_call& m) {
    u8 v = 0;
    if (m.service_ok(os_get_rtc_irq_status(&v))) m.reply_short(3)[0] = v;
}
void rtc_status(macro_call& m) {
    u8 v[2] = {};
    if (m.service_ok(os_get_rtc_status(v))) std::memcpy(m.reply_short(4), v, 2);
}
constexpr macro_form rtc_status_forms[] = {{0x10, 2, 3, rtc_irq_status}, {0x20, 2, 4, rtc_status}};

void set_rtc_mode(macro_call& m) {
    if (m.service_ok(os_set_rtc_mode(m.par8(2)))) m.ok();
}
constexpr macro_form set_rtc_mode_forms[] = {{0x02, 3, 2, set_rtc_mode}};

// The alarm's fields travel as bytes: 0xFF stands for the repeat value
// 0xFFFF (hourly, every minute, every second), both ways.
constexpr u8 ALARM_REPEAT_BYTE = 0xFF;
u8 alarm_byte(u16 v) { return v == ALARM_REPEAT ? ALARM_REPEAT_BYTE : static_cast<u8>(v); }
u16 alarm_field(u8 b) { return b == ALARM_REPEAT_BYTE ? ALARM_REPEAT : b; }

void get_time(macro_call& m) {
    date_time_record t;
    if (!m.service_ok(os_get_date_time(&t))) return;
    u8* d = m.reply_short(5);
    d[0] = static_cast<u8>(t.hour);
    d[1] = static_cast<u8>(t.minute);
    d[2] = static_cast<u8>(t.second);
}
void get_alarm(macro_call& m) {
    alarm_record a;
    if (!m.service_ok(os_get_alarm(&a))) return;
    u8* d = m.reply_short(6);
    d[0] = 0;
    d[1] = alarm_byte(a.hour);
    d[2] = alarm_byte(a.minute);
    d[3] = alarm_byte(a.second);
}
void get_date_time(macro_call& m) {
    date_time_record t;
    if (!m.service_ok(os_get_date_time(&t))) return;
    const u8 fields[8] = {static_cast<u8>(t.year / 100), static_cast<u8>(t.year % 100),
                          static_cast<u8>(t.month),      static_cast<u8>(t.day),
                          static_cast<u8>(t.weekday),    static_cast<u8>(t.hour),
                          static_cast<u8>(t.minute),     static_cast<u8>(t.second)};
    std::memcpy(m.reply_short(10), fields, sizeof fields);
}
constexpr macro_form get_time_forms[] = {
    {0x30, 2, 5, get_time}, {0x40, 2, 6, get_alarm}, {0x80, 2, 10, get_date_time}};

// 0x04: byte 2 not read, hour 3, minute 4, second 5.
void set_alarm(macro_call& m) {
    alarm_record a;
    a.hour = alarm_field(m.par8(3));
    a.minute = alarm_field(m.par8(4));
    a.second = alarm_field(m.par8(5));
    if (m.service_ok(os_set_alarm(&a))) m.ok();
}
// 0x08: century 2, year 3, month 4, day 5, weekday 6, hour 7, minute 8,
// second 9.
void set_date_time(macro_call& m) {
    date_time_record t;
    t.year = static_cast<u16>(m.par8(2) * 100 + m.par8(3));
    t.month = m.par8(4);
    t.day = m.par8(5);
    t.weekday = m.par8(6);
    t.hour = m.par8(7);
    t.minute = m.par8(8);
    t.second = m.par8(9);
    if (m.service_ok(os_set_date_time(&t))) m.ok();
}
constexpr macro_form set_time_forms[] = {{0x04, 6, 2, set_alarm}, {0x08, 10, 2, set_date_time}};

}  // namespace

K_MACRO_HANDLER(MAC_FLASH_CONTROL, mac_flash_control, flash_control_forms);
K_MACRO_HANDLER(MAC_ERASE_FLASH, mac_erase_flash, erase_flash_forms);
K_MACRO_HANDLER(MAC_WRITE_FLASH, mac_write_flash, write_flash_forms);
K_MACRO_HANDLER(MAC_READ_FLASH, mac_read_flash, read_flash_forms);
K_MACRO_HANDLER(MAC_LED_ON, mac_led_on, led_on_forms);
K_MACRO_HANDLER(MAC_LED_OFF, mac_led_off, led_off_forms);
K_MACRO_HANDLER(MAC_LED_STATUS, mac_led_status, led_status_forms);
K_MACRO_HANDLER(MAC_RTC_STATUS, mac_rtc_status, rtc_status_forms);
K_MACRO_HANDLER(MAC_SET_RTC_MODE, mac_set_rtc_mode, set_rtc_mode_forms);
K_MACRO_HANDLER(MAC_GET_TIME, mac_get_time, get_time_forms);
K_MACRO_HANDLER(MAC_SET_TIME, mac_set_time, set_time_forms);
