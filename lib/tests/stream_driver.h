// The test's stream driver for the library's device road: control codes of
// its own report what it was handed and inject failures.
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

// In: a stream_fault. The next count requests of code (with this channel
// command or open kind; STREAM_ANY for any) fail: with os_error when it is
// not 0 (the call answers FALSE), else with status. A fault with count 0 and
// status 0 makes every later answer report extra bytes beyond its buffer.
constexpr u32 STREAM_FAULT = 0x9C4229F4;
constexpr u16 STREAM_ANY = 0xFFFF;
struct PEKU_RECORD stream_fault {
    u32 code;
    u16 command;
    u16 count;
    u32 status;
    u32 os_error;
    u32 extra_returned;
};
PEKU_CHECK_SIZE(stream_fault, 20);

// Out: a stream_state (in: one byte, 1 to clear the log afterwards).
constexpr u32 STREAM_STATE = 0x9C4229F8;
constexpr u32 STREAM_CHANNELS = 16, STREAM_LOG = 48;
constexpr u32 STREAM_HANDLE_BASE = 0x1000;  // channel i has handle base + 16 i
struct PEKU_RECORD stream_channel {
    u32 handle;
    u8 open;
    u8 access;
    u16 kind;
    u8 type;
    u32 value;
    u32 target;     // the last CHC_SET_EVENT_HANDLE value
    u8 record[18];  // the open record's first bytes
};
struct PEKU_RECORD stream_request {
    u32 code;
    u32 handle;   // channel codes: the handle sent
    u16 command;  // info and control: the command; open: the kind
    u16 in_size;
    u32 out_size;
};
struct PEKU_RECORD stream_state {
    u16 open;
    u16 logged;
    stream_channel channel[STREAM_CHANNELS];
    stream_request log[STREAM_LOG];
};
