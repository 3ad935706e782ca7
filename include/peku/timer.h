// The record with which drivers and macro clients start a timer task.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// os_start_timer_task's argument; macro 0x41's long form carries the same.
struct PEKU_RECORD timer_start_record {
    u32 first_delay;  // ticks
    u32 period;       // ticks; 0 is taken as 1
    u32 run_count;    // 0 = endless
    u16 priority;     // only the low byte counts
};
PEKU_CHECK_SIZE(timer_start_record, 14);
PEKU_CHECK_OFFSET(timer_start_record, period, 4);
PEKU_CHECK_OFFSET(timer_start_record, run_count, 8);
PEKU_CHECK_OFFSET(timer_start_record, priority, 12);
