// A scripted stand-in for the kernel, built as scripted_kernel.dll into the
// ROM folder and as pekuiisr.dll into a ROM folder of its own
// (PEKU_SCRIPTED_ROM_DIR) for the host driver's thread tests. Its cause
// words, console text and NI work are set by the test through control codes.
// IOCTL_K_MACRO answers with the reply that the frame itself carries: frame
// command, length code, u32 claimed byte count, u8 fail (1: the call answers
// FALSE), then the reply bytes, which are copied as far as the out area
// holds them; *returned is the claimed count. Command 0xFE answers an error
// reply whose code is the size of the out area it was given.
#pragma once

#include "peku/kernel.h"
#include "peku/types.h"

constexpr u32 FAKE_PUSH_CAUSE = 0x7000;   // in u32 cause word, queued for polls
constexpr u32 FAKE_SET_TEXT = 0x7001;     // in console text (bytes)
constexpr u32 FAKE_GET_STATE = 0x7002;    // out fake_state
constexpr u32 FAKE_SET_INIT = 0x7003;     // in u32 init count
constexpr u32 FAKE_ADD_NI_WORK = 0x7004;  // in u32 NI steps to add
constexpr u32 FAKE_SET_NI_STEP = 0x7005;  // in u32 ns of board time each NI step computes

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
