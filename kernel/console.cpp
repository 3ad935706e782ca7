// Console text ring and trace.
#include "console.h"

#include "board/access.h"
#include "board/addrmap.h"
#include "board/ost.h"
#include "task.h"

// Moves kernel text and trace events to the host and keeps run-time figures for each task. Text
// goes into a byte ring that k_debug_write fills under a try-lock and k_debug_read empties.
// os_trace_event stamps each event with the OS-timer counter, stores it in the ring given to
// k_trace_attach and, when statistics are on, updates the task's entry in g_tasks. Tracing and
// statistics are switched separately, and with both off an event costs only two tests. Both rings
// set g_wake_host when the host has something to fetch.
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
    // A busy lock is reported at once instead of waited for, so a call that interrupts the lock
    // holder cannot hang on it.
    if (!g_debug_ring.lock.compare_exchange_strong(expected, 1)) return K_ERR_RING_BUSY;
    u32 w = g_debug_ring.write_index.load(std::memory_order_relaxed);
    const u32 r = g_debug_ring.read_index.load(std::memory_order_acquire);
    for (u32 i = 0; i < max && text[i]; ++i) {
        // One slot always stays empty, so equal indices can only mean an empty ring. It holds at
        // most 2047 bytes, and index 2047 wraps to 0.
        u32 next = (w + 1) % K_DEBUG_RING;
        if (next == r) break;  // full: the rest is dropped
        g_debug_ring.data[w] = static_cast<u8>(text[i]);
        w = next;
        // The index is published after its byte, with release order, so a reader that sees the new
        // index also sees the byte.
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
        // The byte is copied before the read index moves on, since from then on the writer may
        // reuse the slot.
        dest[n++] = g_debug_ring.data[r];
        g_debug_ring.read_index.store((r + 1) % K_DEBUG_RING, std::memory_order_release);
    }
    return n;
}

u32 k_ost_counter() { return board::reg_read32(board::OSCR); }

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
    // Each poll restarts the countdown, so the next wake-up comes a full interval of records after
    // the host last looked.
    g_trace_countdown = t->interval;
    return pending;
}

namespace {

// The ring's end as it was checked at attach; the host driver's later
// writes to the header's end word do not move it.
u32 g_trace_end;

u32 first_record(const trace_buffer_header* t) { return addr_of(t) + sizeof(trace_buffer_header); }

// A position on the record grid between the first record and the end.
bool on_grid(u32 pos, u32 first, u32 end) {
    return pos >= first && pos < end && (pos - first) % K_TRACE_RECORD_SIZE == 0;
}

// The host driver owns the header and may have moved a position off the
// grid; the writer then starts again at the first record rather than write
// outside the ring it attached.
void record(trace_buffer_header* t, u32 event, u32 stamp) {
    const u32 first = first_record(t);
    const u32 end = g_trace_end;
    // The position is read once into a local, so the value checked is the value used even if the
    // host changes the header meanwhile.
    u32 w = t->write;
    if (!on_grid(w, first, end)) w = first;
    u32* rec = ptr_at<u32>(w);
    rec[0] = event;
    rec[1] = stamp;
    w += K_TRACE_RECORD_SIZE;
    if (w >= end) w = first;
    t->write = w;
    u32 r = t->read;
    if (!on_grid(r, first, end)) r = first;
    // In a ring of 65 records (520 bytes) with r at first + 16, adding 512 gives first + 528,
    // which wraps to first + 8. One record, the newest, is left. The minimum size makes a single
    // wrap enough.
    if (w == r) {  // full: the 64 oldest records go
        r += K_TRACE_SKIP_RECORDS * K_TRACE_RECORD_SIZE;
        if (r >= end) r = first + (r - end);
        t->read = r;
    }
    // A countdown of 0 means no wake-ups, so an interval of 0 turns them off.
    if (g_trace_countdown && --g_trace_countdown == 0) {
        g_trace_countdown = t->interval;
        g_wake_host.exchange(1);
    }
}

void feed_statistics(u32 event, u32 stamp) {
    const u32 task = event & 0xFFFF;
    if (task >= K_TASK_COUNT) return;
    task_table_entry& e = g_tasks[task];
    if (event & TRACE_BEGIN) {
        e.run_start = stamp;
        return;
    }
    // The unsigned difference stays right when the counter wraps once between begin and end.
    const u32 run = stamp - e.run_start;
    if (run < e.run_shortest) e.run_shortest = run;
    if (run > e.run_longest) e.run_longest = run;
    // After 256 runs the sum gives up 1/256 of itself before each new run, so sum / 256 is a
    // moving average. A sum of 25600 (average 100) and a run of 356 give 25600 - 100 + 356 =
    // 25856, average 101.
    if (e.run_count > 255) e.run_sum -= e.run_sum >> 8;
    ++e.run_count;
    e.run_sum += run;
}

void reset_statistics(task_table_entry& e) {
    e.run_shortest = 0xFFFFFFFF;
    e.run_longest = 0;
    e.run_sum = 0;
    e.run_count = 0;
}

// Which view of shared RAM an address lies in: 1 uncached, 2 cached, 0 none.
int ram_view(u32 a) {
    // An address below the base wraps to a large unsigned value, so one comparison checks both
    // bounds.
    if (a - board::RAM_UNCACHED < board::RAM_SIZE) return 1;
    if (a - board::RAM_CACHED < board::RAM_SIZE) return 2;
    return 0;
}

// OS-timer ticks in nanoseconds: 2170 / 8 = 271.25 ns per tick.
u32 ticks_to_ns(u64 ticks) { return static_cast<u32>((ticks * 2170) >> 3); }

}  // namespace

void os_trace_event(u32 event) {
    trace_buffer_header* t = g_trace;
    u32 stamp;
    if (t) {
        const bool kernel_event = (event & TRACE_KERNEL_EVENT) != 0;
        // A kernel event outside a traced run is neither recorded nor counted in the depth, but it
        // still reaches the statistics below.
        const bool recorded = !(kernel_event && g_trace_depth == 0);
        if (recorded) {
            if (event & TRACE_BEGIN)
                ++g_trace_depth;
            else if (g_trace_depth)
                --g_trace_depth;
        }
        // Stamp and record are taken with interrupts off, so a nested event cannot claim the same
        // slot or put the stamps out of order.
        u32 s = k_irq_off();
        stamp = k_ost_counter();
        if (recorded) record(t, event, stamp);
        k_irq_restore(s);
    } else {
        if (!g_stats_on) return;
        stamp = k_ost_counter();
    }
    if (g_stats_on) feed_statistics(event, stamp);
}
K_OS_CALL(OS_TRACE_EVENT, os_trace_event);

u32 os_is_tracing() { return (g_stats_on || g_trace) ? 1 : 0; }
K_OS_CALL(OS_IS_TRACING, os_is_tracing);

u32 os_task_stats(u32 mode_task, u8* out) {
    const u32 mode = mode_task >> 16;
    const u32 task = mode_task & 0xFFFF;
    switch (mode) {
        case 0:
        case 1: g_stats_on = mode; return 0;
        case 8:
            if (task >= K_TASK_COUNT) return K_ERR_PARAM;
            if (task == 0) {
                // Task 0 stands for all tasks from 1 up; its own figures are not reset.
                for (u32 i = 1; i < K_TASK_COUNT; ++i) reset_statistics(g_tasks[i]);
            } else {
                u32 s = k_irq_off();
                reset_statistics(g_tasks[task]);
                k_irq_restore(s);
            }
            return 0;
        case 2:
        case 6: {
            if (task >= K_TASK_COUNT || !out) return K_ERR_PARAM;
            if (g_tasks[task].main == 0) return K_ERR_TASK_NOT_INSTALLED;
            // The four figures are copied in one step, so no run can end between them; the
            // arithmetic works on the copies.
            u32 s = k_irq_off();
            const task_table_entry& e = g_tasks[task];
            u32 shortest = e.run_shortest, longest = e.run_longest, sum = e.run_sum,
                count = e.run_count;
            k_irq_restore(s);
            u32 average = 0;
            if (count == 0) {
                shortest = longest = sum = 0;
            } else if (mode == 2) {
                average = count <= 256 ? sum / count : sum / 256;
            } else {
                longest = ticks_to_ns(longest);
                shortest = ticks_to_ns(shortest);
                // Below 0x1E336F the product sum * 2170 fits in 32 bits, so it is formed before
                // dividing and keeps the fraction: sum 3 over 2 runs gives 6510 / 16 = 406 ns,
                // where dividing first would give 271. Larger sums divide first.
                if (sum == 0)
                    average = 0;
                else if (sum < 0x1E336F)
                    average = count <= 256 ? sum * 2170 / (count * 8) : (sum * 2170) >> 11;
                else
                    average = ticks_to_ns(count <= 256 ? sum / count : sum >> 8);
            }
            k_put32(out + 0, longest);
            k_put32(out + 4, shortest);
            k_put32(out + 8, average);
            k_put32(out + 12, count);
            return 0;
        }
        default: return K_ERR_PARAM;
    }
}
K_OS_CALL(OS_TASK_STATS, os_task_stats);

bool k_trace_attach(trace_buffer_header* header, u32* cost) {
    if (header) {
        // The header and its records lie in shared RAM, as the host driver
        // allocates them, and the positions are on the record grid.
        const u32 h = addr_of(header);
        const u32 first = h + sizeof(trace_buffer_header);
        // The whole header lies in one view before any field is read.
        if (h % 4 || ram_view(h) == 0 || ram_view(h) != ram_view(first - 1)) return false;
        const u32 end = header->end;
        if (end <= first || (end - first) % K_TRACE_RECORD_SIZE ||
            (end - first) / K_TRACE_RECORD_SIZE < K_TRACE_MIN_RECORDS)
            return false;
        if (ram_view(h) == 0 || ram_view(h) != ram_view(end - 1)) return false;
        if (!on_grid(header->read, first, end) || !on_grid(header->write, first, end)) return false;
    }
    u32 s = k_irq_off();
    g_trace = header;
    if (header) g_trace_end = header->end;
    if (header && cost) {
        // 64 is more than the 16 measured calls, so the measurement itself never wakes the host.
        g_trace_countdown = 64;
        u32 start = k_ost_counter();
        for (int i = 0; i < 16; ++i) os_trace_event(0);
        *cost = k_ost_counter() - start;
        // Drops the 16 test records, along with whatever was still unread in the ring.
        header->write = header->read;
    }
    if (header) {
        g_trace_countdown = header->interval;
        g_trace_depth = 0;
    }
    k_irq_restore(s);
    return true;
}
