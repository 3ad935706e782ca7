// FIFO buffers and SRQ channels.
#pragma once

#include "kernel.h"

struct buffer_descriptor {
    u32 in_use;
    u32 read_lock;
    u32 write_lock;
    u16 id;
    u32 start;
    u32 storage_size;
    u32 requested_size;
    u32 end;
    u32 read;
    u32 write;
};

constexpr u32 K_NO_BUFFER = 256;

struct srq_channel {
    i16 channel;  // -1 = closed
    u16 values[3];
    u32 buffer;   // K_NO_BUFFER = none
};

extern buffer_descriptor g_buffers[K_BUFFER_COUNT];
extern srq_channel g_srq_channels[K_SRQ_CHANNELS];
extern u32 g_pending_srq;  // 0 = none, else channel 2-15

// Attach steps: all buffers free, count 0; all channels closed.
void k_buffers_reset();
void k_srq_reset();

// IOCTL_K_POLL_STATUS: takes one word of the pending channel; true with
// *cause = channel << 16 | word.
bool k_srq_take_pending(u32* cause);
// After every poll: selects the next pending channel.
void k_find_srq_channel();
// Channel 1 is open and its buffer holds data.
bool k_srq_host_channel_has_data();
