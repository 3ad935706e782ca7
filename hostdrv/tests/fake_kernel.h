// A scripted stand-in for the kernel, built as pekuiisr.dll into a ROM
// folder of its own, for the host driver's thread tests: its cause words,
// console text and NI work are set by the test through control codes.
#pragma once

#include "peku/kernel.h"
#include "peku/types.h"

constexpr u32 FAKE_PUSH_CAUSE = 0x7000;   // in u32 cause word, queued for polls
constexpr u32 FAKE_SET_TEXT = 0x7001;     // in console text (bytes)
constexpr u32 FAKE_GET_STATE = 0x7002;    // out fake_state
constexpr u32 FAKE_SET_INIT = 0x7003;     // in u32 init count
constexpr u32 FAKE_ADD_NI_WORK = 0x7004;  // in u32 NI steps to add

struct fake_state {
    u32 init_count;
    u32 init_calls;
    kernel_init_record record;
    u32 ni_runs;
    u32 ni_busy;
    u32 ni_busy_calls;
    u32 ni_work;
    u32 trace_header;
    u32 polls;
    u32 queued;  // cause words not yet polled
};
