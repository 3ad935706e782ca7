// Console text ring and trace.
#include "console.h"

#include "board/access.h"
#include "board/addrmap.h"

debug_ring g_debug_ring;
trace_buffer_header* g_trace;
u32 g_trace_countdown;
u32 g_trace_depth;
u32 g_stats_on;

constexpr error_code K_ERR_RING_BUSY = 0x22D7;

void k_debug_ring_reset() {
    g_debug_ring.write_index.store(0);
    g_debug_ring.read_index.store(0);
    g_debug_ring.lock.store(0);
}

bool k_debug_ring_has_text() {
    return g_debug_ring.read_index.load(std::memory_order_acquire) !=
           g_debug_ring.write_index.load(std::memory_order_acquire);
}

u32 k_debug_write(const char* text, u32 max) {
    if (!text || max == 0 || !text[0]) return 0;
    u32 expected = 0;
    if (!g_debug_ring.lock.compare_exchange_strong(expected, 1)) return K_ERR_RING_BUSY;
    u32 w = g_debug_ring.write_index.load(std::memory_order_relaxed);
    const u32 r = g_debug_ring.read_index.load(std::memory_order_acquire);
    for (u32 i = 0; i < max && text[i]; ++i) {
        u32 next = (w + 1) % K_DEBUG_RING;
        if (next == r) break;  // full: the rest is dropped
        g_debug_ring.data[w] = static_cast<u8>(text[i]);
        w = next;
        g_debug_ring.write_index.store(w, std::memory_order_release);
    }
    g_debug_ring.lock.exchange(0);
    g_wake_host.exchange(1);
    return 0;
}

u32 os_debug_print(const char* text) { return k_debug_write(text, 0xFFFFFFFF); }
K_OS_CALL(OS_DEBUG_PRINT, os_debug_print);

u32 k_debug_read(u8* dest, u32 capacity) {
    u32 n = 0;
    while (n < capacity) {
        u32 r = g_debug_ring.read_index.load(std::memory_order_relaxed);
        if (r == g_debug_ring.write_index.load(std::memory_order_acquire)) break;
        dest[n++] = g_debug_ring.data[r];
        g_debug_ring.read_index.store((r + 1) % K_DEBUG_RING, std::memory_order_release);
    }
    return n;
}

u32 k_ost_counter() { return board::reg_read32(board::OST_BASE + 0x10); }

void k_trace_reset() {
    g_trace = nullptr;
    g_trace_countdown = 0;
    g_trace_depth = 0;
}

void k_stats_reset() { g_stats_on = 0; }

bool k_trace_poll() {
    trace_buffer_header* t = g_trace;
    if (!t) return false;
    bool pending = t->read != t->write;
    g_trace_countdown = t->interval;
    return pending;
}

void os_trace_event(u32 event) {
    trace_buffer_header* t = g_trace;
    if (!t) return;
    if ((event & 0x400) && g_trace_depth == 0) return;
    if (event & 0x80000000u) ++g_trace_depth;
    else if (g_trace_depth) --g_trace_depth;
    u32 s = k_irq_off();
    const u32 first = addr_of(t) + sizeof(trace_buffer_header);
    u32* rec = ptr_at<u32>(t->write);
    rec[0] = event;
    rec[1] = k_ost_counter();
    u32 w = t->write + 8;
    if (w >= t->end) w = first;
    t->write = w;
    if (w == t->read) {
        u32 r = t->read + 64 * 8;
        if (r >= t->end) r = first + (r - t->end);
        t->read = r;
    }
    if (g_trace_countdown && --g_trace_countdown == 0) {
        g_trace_countdown = t->interval;
        g_wake_host.exchange(1);
    }
    k_irq_restore(s);
}
K_OS_CALL(OS_TRACE_EVENT, os_trace_event);

void k_trace_attach(trace_buffer_header* header, u32* cost) {
    u32 s = k_irq_off();
    g_trace = header;
    if (header && cost) {
        g_trace_countdown = 64;
        u32 start = k_ost_counter();
        for (int i = 0; i < 16; ++i) os_trace_event(0);
        *cost = k_ost_counter() - start;
        header->write = header->read;
    }
    if (header) {
        g_trace_countdown = header->interval;
        g_trace_depth = 0;
    }
    k_irq_restore(s);
}
