// The test driver's module object, as its module code lays it out and the
// framework's tests read it.
#pragma once

#include "mdd_framework.h"

struct PEKU_RECORD tmd_object {
    driver_object base;
    u16 port;  // window base
    u16 irq_connected;
    u32 isr_count;
    u32 stop_count;
    u32 start_count;
    u8 event[MDD_EVENT_OFFSET + sizeof(event_record)];
    u32 event_node;
};
