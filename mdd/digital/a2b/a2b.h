// The Y-A2B driver's records: the driver object, the channel data and the
// open record's fields.
#pragma once

#include "mdd_kit.h"
#include "peku/a2b.h"

constexpr u16 A2B_RECORD_MIN = 16;
constexpr u16 A2B_RECORD_USED = 16;
constexpr u32 REC_FIRST = 2, REC_LAST = 4, REC_WIDTH = 6, REC_FLAGS = 8, REC_ZERO = 10,
              REC_ONE_A = 12, REC_ONE_B = 14;

struct PEKU_RECORD a2b_object {
    driver_object base;
    u16 reg_base;
    u32 first;  // the interrupt list
    u32 connected;
};
PEKU_CHECK_OFFSET(a2b_object, first, 90);

struct PEKU_RECORD a2b_channel {
    u16 reg_base;
    u16 address;
    u16 mask;  // interrupt-register bits of an interrupt-line channel
    u8 event[MDD_EVENT_OFFSET + sizeof(event_record)];
    u32 next;
    u8 listed;
};
constexpr u16 A2B_NODE = CHANNEL_NODE_SIZE + A2B_RECORD_USED + sizeof(a2b_channel);
