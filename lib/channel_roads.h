// What the channels and the driver services share: the road of a driver
// record, the scratch areas of the device link (a local buffer when the
// request fits, else a heap block taken with one retry after compacting the
// heaps), and the channel records of a driver record. Internal to kobwce.
#pragma once

#include "library.h"

// Local buffer sizes of the device link: a read's reply area, and every
// other request or reply.
constexpr u32 CHANNEL_READ_AREA = 520;
constexpr u32 CHANNEL_SMALL_AREA = 256;

// The link kind of the connection that owns the driver record.
u16 driver_link_kind(const mdd_record* driver);

// Zero-filled heap memory; when the heap fails, all heaps are compacted and
// the allocation is tried once more. Null when that fails too.
void* lib_alloc_retry(u32 bytes);

// bytes of scratch: the local buffer when bytes is at most local_size, else
// a heap block by lib_alloc_retry (data null when that fails); freed with
// the scope.
struct lib_scratch {
    lib_scratch(u32 bytes, u32 local_size);
    ~lib_scratch();
    lib_scratch(const lib_scratch&) = delete;
    lib_scratch& operator=(const lib_scratch&) = delete;
    u8* data = nullptr;

  private:
    u8* heap = nullptr;
    alignas(4) u8 local[CHANNEL_READ_AREA];
};

// Appends a new record for a driver's channel handle; null when the heap
// fails.
channel_record* lib_add_channel_record(mdd_record* driver, u32 node);
// Frees every channel record of the driver record after the driver closed
// its channels: their message callbacks and linked channels are released as
// a close releases them.
void lib_release_driver_records(mdd_record* driver);
