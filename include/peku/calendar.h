// The kernel's calendar records: the date and time of the real-time clock
// and the time of day of its alarm, as the clock services and the macro
// clients exchange them.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// The clock counts seconds since CALENDAR_EPOCH_YEAR-01-01 00:00:00.
constexpr u16 CALENDAR_EPOCH_YEAR = 1980;

struct PEKU_RECORD date_time_record {
    u16 second;
    u16 minute;
    u16 hour;
    u16 day;      // 1-31
    u16 month;    // 1-12
    u16 year;     // from 1980
    u16 weekday;  // 0 = Sunday; ignored when setting
};
PEKU_CHECK_SIZE(date_time_record, 14);
PEKU_CHECK_OFFSET(date_time_record, hour, 4);
PEKU_CHECK_OFFSET(date_time_record, month, 8);
PEKU_CHECK_OFFSET(date_time_record, weekday, 12);

// ALARM_REPEAT in hour (and then in minute, and then in second) selects a
// repeating alarm: hourly, every minute, every second.
constexpr u16 ALARM_REPEAT = 0xFFFF;

struct PEKU_RECORD alarm_record {
    u16 second;
    u16 minute;
    u16 hour;
};
PEKU_CHECK_SIZE(alarm_record, 6);
PEKU_CHECK_OFFSET(alarm_record, minute, 2);
PEKU_CHECK_OFFSET(alarm_record, hour, 4);
