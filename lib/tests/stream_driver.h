// The test's stream driver for the library's device road: a control code of
// its own reports what it was handed.
#pragma once

#include "peku/mdd.h"
#include "peku/types.h"

// Out: u32 the context value of its registration, then the last
// mds_init_slot_request.
constexpr u32 STREAM_LAST = 0x9C4229F0;
struct PEKU_RECORD stream_last {
    u32 context;
    mds_init_slot_request init;
};
PEKU_CHECK_SIZE(stream_last, 14);
