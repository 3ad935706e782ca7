// The Y-A10 driver's records: the driver object, the channels' module data
// and the open record's fields.
#pragma once

#include "mdd_kit.h"
#include "peku/a10.h"

constexpr u16 A10_RECORD_MIN = 14;
constexpr u16 A10_RECORD_USED = 14;
constexpr u32 REC_FIRST = 2, REC_LAST = 4, REC_MODE = 6, REC_ONE = 8, REC_ENABLES = 10,
              REC_TIME = 12;
constexpr u16 MODE_WRITABLE = 1;
constexpr u16 WD_EVENTS = 0x8001, WD_PLAIN = 1;  // the watchdog's offset 6 values besides 0

struct PEKU_RECORD a10_object {
    driver_object base;
    u16 reg_base;
    u16 use[A10_RELAYS];
    u32 watchdog;  // the open watchdog channel, or 0
    u32 connected;
};
PEKU_CHECK_OFFSET(a10_object, use, 90);
PEKU_CHECK_SIZE(a10_object, 114);

struct PEKU_RECORD a10_relays {  // kind 0x102
    u16 reg_base;
    u16 mask;
    u16 shift;
    u8 took_enables;
};
struct PEKU_RECORD a10_watchdog {  // kind 0x503
    u8 event[MDD_EVENT_OFFSET + sizeof(event_record)];
};
constexpr u16 A10_RELAY_NODE = CHANNEL_NODE_SIZE + A10_RECORD_USED + sizeof(a10_relays);
constexpr u16 A10_WATCHDOG_NODE = CHANNEL_NODE_SIZE + A10_RECORD_USED + sizeof(a10_watchdog);

// Method 5: the use count of relay index (kind 0x102, index 0-7).
u32 a10_query_value(void* object, void* request, void* answer);
