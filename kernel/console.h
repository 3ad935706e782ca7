// Console text ring, trace and run statistics.
#pragma once

#include "kernel.h"

constexpr u32 K_DEBUG_RING = 2048;

struct debug_ring {
    u8 data[K_DEBUG_RING];
    std::atomic<u32> write_index;
    std::atomic<u32> read_index;
    std::atomic<u32> lock;  // writer try-lock, 0 free
};
extern debug_ring g_debug_ring;

// Attach: ring empty and unlocked.
void k_debug_ring_reset();
bool k_debug_ring_has_text();
// os_debug_print: appends a terminated text; 0 or 0x22D7 ring busy.
u32 os_debug_print(const char* text);
// The same for a text that ends at its terminator or after max bytes.
u32 k_debug_write(const char* text, u32 max);
// IOCTL_K_READ_DEBUG: moves up to capacity bytes out of the ring.
u32 k_debug_read(u8* dest, u32 capacity);

// trace_buffer_header: include/peku/kernel.h (shared with the host driver).

extern trace_buffer_header* g_trace;  // null = tracing off
extern u32 g_trace_countdown;
extern u32 g_trace_depth;
extern u32 g_stats_on;

// Trace events of the kernel's own trace points.
constexpr u32 TRACE_BEGIN = 0x80000000u;
constexpr u32 TRACE_NI = 0x00010000u;  // | task
constexpr u32 TRACE_TI = 0x00020000u;  // | task
constexpr u32 TRACE_II = 0x00030000u;  // | task or line callback key
constexpr u32 TRACE_TICK = 0x00000401u;
constexpr u32 TRACE_IRQ = 0x00000402u;
constexpr u32 TRACE_KERNEL_EVENT = 0x400;  // not recorded outside a traced run

// The smallest trace ring: a full ring skips 64 records, one must stay.
constexpr u32 K_TRACE_MIN_RECORDS = 65;
constexpr u32 K_TRACE_SKIP_RECORDS = 64;
constexpr u32 K_TRACE_RECORD_SIZE = 8;

// Attach: trace off, countdown and nesting 0; statistics off.
void k_trace_reset();
void k_stats_reset();
// IOCTL_K_POLL_STATUS: true when the attached ring holds unread records;
// reloads the countdown.
bool k_trace_poll();
// IOCTL_K_ATTACH_TRACE (interrupts off inside): attaches (or, with null,
// detaches), and with cost measures 16 trace calls. A header outside shared
// RAM, with positions off the record grid or room for fewer than 65 records
// is refused: false, nothing changed.
bool k_trace_attach(trace_buffer_header* header, u32* cost);
// os_trace_event: records the event when tracing and feeds the statistics.
void os_trace_event(u32 event);
// os_is_tracing: 1 when statistics or tracing are on.
u32 os_is_tracing();
// os_task_stats: mode << 16 | task; out: 16 bytes.
u32 os_task_stats(u32 mode_task, u8* out);

// The OS-timer counter.
u32 k_ost_counter();
