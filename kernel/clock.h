// Real-time clock, 1-Wire clock and board LED.
#pragma once

#include "kernel.h"

extern u32 g_alarm_mode;  // 0 none, 1-5 repeating
extern u32 g_rtc_24h;     // 24-hour flag

// Attach: sets the processor's clock from the 1-Wire clock chip.
error_code k_sync_rtc();
// Attach: repeat alarm off, 24-hour mode on.
void k_rtc_reset_modes();
