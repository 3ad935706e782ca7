// Real-time clock, 1-Wire clock and board LED.
#include "clock.h"

u32 g_alarm_mode;
u32 g_rtc_24h;

error_code k_sync_rtc() {
    // The 1-Wire clock comes with the clock services; until then the
    // processor's counter keeps its value.
    return 0;
}

void k_rtc_reset_modes() {
    g_alarm_mode = 0;
    g_rtc_24h = 1;
}
