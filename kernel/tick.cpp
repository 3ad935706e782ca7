// The tick, the timer-task queue, the NI runner and the hardware timers.
#include "tick.h"

#include <algorithm>
#include <utility>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/gpio.h"
#include "board/intc.h"
#include "board/ost.h"
#include "buffer.h"
#include "console.h"
#include "irq.h"
#include "task.h"

timer_queue_entry g_timer_queue[K_TASK_COUNT];
ni_run_entry g_ni_run_list[K_TASK_COUNT];
u32 g_ni_position;
u32 g_hw_timer_period[3];
u32 g_hw_timer_expired[3];
u32 g_tick_catch_up;

namespace {

using namespace board;

constexpr u32 MATCH3 = 3;
// A match that lies this close ahead of the counter (or behind it) would
// be missed: catch-up moves it on by whole periods.
constexpr i32 CATCH_UP_TICKS = 4;
constexpr u32 K_TICK_FIRST_SKIPPED = SPB_SKIPPED_MATCH1;  // channel n at + 4n

constexpr u32 bit(u32 n) { return 1u << n; }

u32 match_reg(u32 match) { return OSMR1 + 4 * (match - 1); }
u32 counter() { return reg_read32(OSCR); }
void set_bits(u32 reg, u32 bits) { reg_write32(reg, reg_read32(reg) | bits); }
void clear_bits(u32 reg, u32 bits) { reg_write32(reg, reg_read32(reg) & ~bits); }

// Moves the match on by whole periods while it lies at most a few ticks
// ahead of the counter and its interrupt has not come yet; returns the
// periods skipped.
u32 catch_up(u32 match, u32 next, u32 period) {
    u32 skipped = 0;
    while (!(reg_read32(OSSR) & bit(match)) &&
           static_cast<i32>(next - counter()) <= CATCH_UP_TICKS) {
        next += period;
        ++skipped;
        reg_write32(match_reg(match), next);
    }
    return skipped;
}

u16 queue_head() { return spb_get16(SPB_QUEUE_HEAD); }
void set_queue_head(u16 t) { spb_set16(SPB_QUEUE_HEAD, t); }

// Tick sequence, and per task the tick at which it fell due: the scan runs
// each task that fell due in this tick once, and no other.
u32 g_tick_seq;
u32 g_due_in_tick[K_TASK_COUNT];

// Runs one entry that fell due in this tick (pred its predecessor, 0 for
// the head). The entry leaves the queue before its call, so that the task
// may put itself to sleep, start itself again or start other tasks from
// inside its run; only when it did none of that is it put back by its
// period or retired after its last run.
void run_due(u16 pred, u16 t) {
    timer_queue_entry& e = g_timer_queue[t];
    if (pred == 0)
        set_queue_head(e.next);
    else
        g_timer_queue[pred].next = e.next;
    // Its delay is 0: the successor keeps its own.
    e.next = K_TI_RUNNING;
    g_due_in_tick[t] = 0;
    const task_table_entry& task = g_tasks[t];
    if (task.main && task.header) k_run_in_task(t, task.main, TRACE_TI);
    if (e.next != K_TI_RUNNING) return;  // slept or started again during the run
    bool again = true;
    if (e.runs_left > 0) again = --e.runs_left > 0;
    if (again) {
        e.delay = e.period;
        k_queue_timer_task(t);
    } else {
        e.next = K_NOT_QUEUED;
        k_set_task_active(t, false);
    }
}

// The first entry that fell due in this tick and has not run, with its
// predecessor; 0 when none is left. Entries due in this tick stand at the
// front with delay 0, possibly behind entries that tasks started during the
// scan with delay 0 (those fall due at the next tick).
std::pair<u16, u16> next_due() {
    u16 pred = 0;
    for (u16 t = queue_head(); t != 0 && t < K_TASK_COUNT; t = g_timer_queue[t].next) {
        if (g_timer_queue[t].delay != 0) break;
        if (g_due_in_tick[t] == g_tick_seq) return {pred, t};
        pred = t;
    }
    return {0, 0};
}

}  // namespace

void k_timer_queue_reset() {
    for (timer_queue_entry& e : g_timer_queue) {
        e.next = K_NOT_QUEUED;
        e.delay = 0;
    }
    g_timer_queue[0].next = 0;
    g_tick_catch_up = 0;
}

void k_ni_reset() {
    for (ni_run_entry& e : g_ni_run_list) e = {};
    g_ni_position = 0;
}

void k_hw_timers_reset() {
    for (u32& p : g_hw_timer_period) p = 0;
    for (u32& x : g_hw_timer_expired) x = 0;
}

void k_acknowledge_match(u32 match) {
    clear_bits(OIER, bit(match));
    reg_write32(OSSR, bit(match));
    set_bits(OIER, bit(match));
}

void k_set_task_active(u16 task, bool active) {
    if (task >= K_TASK_COUNT || !g_tasks[task].status) return;
    task_status_record* r = k_task_status(task);
    r->kind =
        static_cast<u8>(active ? (r->kind | TASK_STATUS_ACTIVE) : (r->kind & ~TASK_STATUS_ACTIVE));
}

void k_run_in_task(u16 task, u32 fn, u32 trace_kind) {
    const bool traced = g_stats_on || g_trace;
    if (traced) os_trace_event(TRACE_BEGIN | trace_kind | task);
    k_call_in_task(task, fn);
    if (traced) os_trace_event(trace_kind | task);
}

// ---- the tick ----------------------------------------------------------------

void k_start_tick() {
    if (k_tick_running()) return;
    u32 s = k_irq_off();
    // 1
    spb_set16(SPB_TICK_STATE_308, 1024);
    spb_set8(SPB_TICK_STATE_310, 2);
    spb_set8(SPB_TICK_STATE_311, 3);
    spb_set8(SPB_TICK_STATE_312, 0);
    spb_set8(SPB_TICK_SOURCE, K_IRQ_TICK);
    // 2
    u32 p = spb_get32(SPB_TICK_US);
    if (p < K_TICK_SHORTEST_US || p > K_TICK_LONGEST_US) p = K_TICK_DEFAULT_US;
    spb_set32(SPB_TICK_US, p);
    // 3
    const u32 ticks = p > 100000 ? p * K_OST_TICKS_PER_MS / 1000 : p * 36864 / 10000;
    spb_set32(SPB_TICK_OST, ticks);
    g_hw_timer_period[2] = ticks;
    // 4
    spb_set16(SPB_LATENESS_MAX, 0);
    spb_set16(SPB_LATENESS_TASK, 0xFFFF);
    if (spb_get16(SPB_LATENESS_THRESHOLD) == 0) spb_set16(SPB_LATENESS_THRESHOLD, 0xFFFF);
    if (spb_get16(SPB_LATENESS_CODE) == 0) spb_set16(SPB_LATENESS_CODE, K_LATENESS_CODE_DEFAULT);
    // 5
    spb_set32(SPB_TIMER_QUEUE, addr_of(g_timer_queue));
    set_queue_head(0);
    spb_set16(SPB_FIXED_336, 0);
    g_tick_catch_up = 0;
    g_cpu_source_mask |= bit(K_IRQ_TICK);
    // 6
    if (k_fiq_path_on()) {
        set_bits(ICLR, bit(K_IRQ_TICK));
        set_bits(HOOK_FIQ_TICK, 1);
    }
    // 7
    set_bits(OIER, bit(MATCH3));
    reg_write32(OSMR3, counter() + ticks);
    set_bits(ICMR, bit(K_IRQ_TICK));
    k_irq_restore(s);
}

void k_tick() {
    if (g_trace) os_trace_event(TRACE_BEGIN | TRACE_TICK);
    const u32 ticks = spb_get32(SPB_TICK_OST);
    u32 late = spb_get16(SPB_LATE_TICKS);
    u16 last = 0;
    ++g_tick_seq;
    // 2: this tick and the carried late ticks run out the delays from the
    // head on; every entry whose accumulated delay they cover falls due now
    // (delay 0), the first one they do not cover keeps the rest. The tick's
    // own tick is spent first; an entry with delay 0 spends nothing.
    u32 left = 1 + late;
    for (u16 t = queue_head(); t != 0 && t < K_TASK_COUNT; t = g_timer_queue[t].next) {
        timer_queue_entry& e = g_timer_queue[t];
        if (e.delay > left) {
            e.delay -= left;
            left = 0;
            break;
        }
        left -= e.delay;
        e.delay = 0;
        g_due_in_tick[t] = g_tick_seq;
    }
    late = std::min(left, late);
    // The due entries run in queue order, each once.
    for (;;) {
        const auto [pred, t] = next_due();
        if (t == 0) break;
        run_due(pred, t);
        last = t;
    }
    // 3: periods missed while the tick came late. A match that still lies
    // ahead of the counter was moved on by the previous tick's catch-up after
    // its own crossing had already raised this interrupt (between the
    // catch-up's status and counter reads): nothing was missed since, and
    // the match stays where it is, on the grid. The plain unsigned quotient
    // would count some million periods there.
    const u32 match = reg_read32(OSMR3);
    const u32 since = counter() - match;
    const bool ahead = static_cast<i32>(since) < 0;
    const u32 missed = ahead ? 0 : since / ticks;
    spb_set32(SPB_SKIPPED_MATCH3, spb_get32(SPB_SKIPPED_MATCH3) + missed);
    u32 next = ahead ? match : match + ticks * (missed + 1);
    // 4
    const u32 r = missed + g_tick_catch_up;
    g_tick_catch_up = 0;
    // 5
    if (queue_head() == 0) {
        late = 0;
    } else if (r > 0) {
        const u32 e = r + late + 1 > 0xFFFF ? 0xFFFF : r + late + 1;
        if (e > spb_get16(SPB_LATENESS_MAX)) {
            spb_set16(SPB_LATENESS_MAX, static_cast<u16>(e));
            spb_set16(SPB_LATENESS_TASK, last);
            if (e > spb_get16(SPB_LATENESS_THRESHOLD)) {
                g_os_call_table[OS_REPORT_WARNING](0, spb_get16(SPB_LATENESS_CODE), 0, 0, 0, 0);
                spb_set16(SPB_LATENESS_THRESHOLD, 0xFFFF);
            }
        }
        late = e;
    }
    spb_set16(SPB_LATE_TICKS, static_cast<u16>(late));
    // 6
    reg_write32(OSMR3, next);
    const u32 skipped = catch_up(MATCH3, next, ticks);
    spb_set32(SPB_SKIPPED_MATCH3, spb_get32(SPB_SKIPPED_MATCH3) + skipped);
    g_tick_catch_up += skipped;
    // 7
    if (g_trace) os_trace_event(TRACE_TICK);
}

void k_fiq_tick() {
    k_acknowledge_match(MATCH3);
    // The FIQ path waits for GPIO 15; a line that never comes up must not
    // hold the board in FIQ mode.
    for (u32 i = 0; i < K_FIQ_READY_POLLS && !k_gpio_high(K_GPIO_FIQ_READY); ++i) {}
    if (k_tick_running())
        k_tick();
    else if (g_hw_timer_period[2])
        k_hw_timer_match(2);
}

// ---- the timer queue -----------------------------------------------------------

error_code k_queue_timer_task(u16 task) {
    if (task == 0 || task >= K_TASK_COUNT) return K_ERR_PARAM;
    u32 s = k_irq_off();
    timer_queue_entry& e = g_timer_queue[task];
    const u32 d = e.delay;
    u16 prev = 0;
    u16 cur = queue_head();
    u32 expiry = 0;
    while (cur != 0) {
        timer_queue_entry& c = g_timer_queue[cur];
        expiry += c.delay;
        if (expiry > d || (expiry == d && c.priority >= e.priority)) {
            e.delay = d - (expiry - c.delay);
            c.delay -= e.delay;
            break;
        }
        prev = cur;
        cur = c.next;
    }
    if (cur == 0) e.delay = d - expiry;
    e.next = cur;
    if (prev == 0)
        set_queue_head(task);
    else
        g_timer_queue[prev].next = task;
    k_irq_restore(s);
    return K_OK;
}

error_code k_dequeue_timer_task(u16 task) {
    if (task == 0 || task >= K_TASK_COUNT) return K_ERR_PARAM;
    u32 s = k_irq_off();
    timer_queue_entry& e = g_timer_queue[task];
    if (e.next == K_TI_RUNNING) {
        // Taken out for its run: it is not put back after it.
        e.next = K_NOT_QUEUED;
        k_set_task_active(task, false);
        k_irq_restore(s);
        return K_OK;
    }
    g_due_in_tick[task] = 0;
    u16 prev = 0;
    u16 cur = queue_head();
    while (cur != 0 && cur != task) {
        prev = cur;
        cur = g_timer_queue[cur].next;
    }
    if (cur != task || e.next == K_NOT_QUEUED) {
        k_irq_restore(s);
        return K_ERR_NOT_QUEUED;
    }
    if (prev == 0)
        set_queue_head(e.next);
    else
        g_timer_queue[prev].next = e.next;
    if (e.next != 0) g_timer_queue[e.next].delay += e.delay;
    e.next = K_NOT_QUEUED;
    k_set_task_active(task, false);
    k_irq_restore(s);
    return K_OK;
}

error_code os_start_timer_task(u32 task32, const u8* record) {
    // Task 0 is the kernel; its entry is the queue's sentinel.
    if (task32 == 0 || task32 >= K_TASK_COUNT || !record) return K_ERR_PARAM;
    const u16 task = static_cast<u16>(task32);
    if (!k_task_installed(task)) return K_ERR_TASK_NOT_INSTALLED;
    timer_start_record r;
    std::memcpy(&r, record, sizeof r);
    u32 s = k_irq_off();
    clear_bits(ICMR, bit(K_IRQ_TICK));
    if (k_timer_queued(task)) k_dequeue_timer_task(task);
    timer_queue_entry& e = g_timer_queue[task];
    e.delay = r.first_delay + spb_get16(SPB_LATE_TICKS);
    e.runs_left = r.run_count;
    e.period = r.period ? r.period : 1;
    e.priority = r.priority & 0xFF;
    k_queue_timer_task(task);
    k_set_task_active(task, true);
    set_bits(ICMR, bit(K_IRQ_TICK));
    k_irq_restore(s);
    return K_OK;
}

// ---- the NI runner -----------------------------------------------------------

bool k_ni_append(u16 task, u32 function) {
    u32 s = k_irq_off();
    const u16 n = spb_get16(SPB_NI_LIST_LENGTH);
    const bool room = n < K_TASK_COUNT;
    if (room) {
        g_ni_run_list[n] = {function, task};
        spb_set16(SPB_NI_LIST_LENGTH, static_cast<u16>(n + 1));
    }
    k_irq_restore(s);
    return room;
}

void k_ni_work_arrived() {
    if (g_ni_busy.load() == 0) g_wake_host.exchange(1);
}

u32 k_ni_entries(u16 task) {
    u32 s = k_irq_off();
    u32 count = 0;
    const u16 n = spb_get16(SPB_NI_LIST_LENGTH);
    for (u32 i = 0; i < n && i < K_TASK_COUNT; ++i)
        if (g_ni_run_list[i].task == task) ++count;
    k_irq_restore(s);
    return count;
}

u32 k_run_task_fn(u16 task, u32 function) {
    spb_set16(SPB_NI_LAST_TASK, task);
    if (task >= K_TASK_COUNT || !g_tasks[task].header || !function) return 0;
    k_run_in_task(task, function, TRACE_NI);
    return 1;
}

u32 k_run_ni_step() {
    // 1: a one-shot call first
    u32 s = k_irq_off();
    const bool oneshot = spb_get8(SPB_ONESHOT_PENDING) != 0;
    const u16 os_task = spb_get16(SPB_ONESHOT_TASK);
    const u32 os_fn = spb_get32(SPB_ONESHOT_FUNCTION);
    if (oneshot) spb_set8(SPB_ONESHOT_PENDING, 0);
    // 2: else the next entry of the list, round robin
    ni_run_entry entry{};
    bool listed = false;
    if (!oneshot) {
        const u16 n = spb_get16(SPB_NI_LIST_LENGTH);
        if (n) {
            if (g_ni_position >= n) g_ni_position = 0;
            entry = g_ni_run_list[g_ni_position];
            listed = true;
        }
    }
    k_irq_restore(s);
    if (oneshot)
        k_run_task_fn(os_task, os_fn);
    else if (listed) {
        k_run_task_fn(entry.task, entry.function);
        s = k_irq_off();
        ++g_ni_position;
        k_irq_restore(s);
    }
    // 3
    const bool host_word = k_srq_send_host_word();
    // 4
    return (host_word || spb_get8(SPB_ONESHOT_PENDING) || spb_get16(SPB_NI_LIST_LENGTH)) ? 1 : 0;
}

// ---- waking and sleeping -----------------------------------------------------

error_code os_wakeup_task(u32 task32, u32 mode32) {
    if (task32 == 0 || task32 >= K_TASK_COUNT) return K_ERR_PARAM;
    const u16 task = static_cast<u16>(task32);
    const u16 mode = static_cast<u16>(mode32);
    if (!k_task_installed(task)) return K_ERR_TASK_NOT_INSTALLED;
    const task_table_entry& t = g_tasks[task];
    if (t.kind == KOB_II_TASK) {
        k_chain_ii_task(task);
        return K_OK;
    }
    if (t.kind != KOB_NI_TASK) return K_OK;
    if (mode < 1 || mode > 3) return K_ERR_PARAM;
    error_code result = K_OK;
    u32 s = k_irq_off();
    if (mode == 1) {
        const u16 n = spb_get16(SPB_NI_LIST_LENGTH);
        for (u32 i = 0; i < n; ++i)
            if (g_ni_run_list[i].task == task) {
                k_irq_restore(s);
                return K_OK;
            }
        if (!k_ni_append(task, t.main)) result = K_ERR_NI_WAKE_FULL;
    } else if (mode == 3 && spb_get8(SPB_ONESHOT_PENDING)) {
        result = K_ERR_BUSY;
    } else {
        spb_set16(SPB_ONESHOT_TASK, task);
        spb_set32(SPB_ONESHOT_FUNCTION, t.main);
        spb_set8(SPB_ONESHOT_PENDING, 1);
    }
    k_irq_restore(s);
    if (result == K_OK) k_ni_work_arrived();
    return result;
}

error_code os_sleep_task(u32 task32) {
    if (task32 == 0 || task32 >= K_TASK_COUNT) return K_ERR_PARAM;
    const u16 task = static_cast<u16>(task32);
    if (!k_task_installed(task)) return K_ERR_TASK_NOT_INSTALLED;
    switch (g_tasks[task].kind) {
        case KOB_NI_TASK: {
            u32 s = k_irq_off();
            const u16 n = spb_get16(SPB_NI_LIST_LENGTH);
            u32 i = n;
            while (i > 0 && g_ni_run_list[i - 1].task != task) --i;
            if (i == 0) {
                k_irq_restore(s);
                return K_ERR_NOT_QUEUED;
            }
            for (; i < n; ++i) g_ni_run_list[i - 1] = g_ni_run_list[i];
            g_ni_run_list[n - 1] = {};
            spb_set16(SPB_NI_LIST_LENGTH, static_cast<u16>(n - 1));
            k_irq_restore(s);
            return K_OK;
        }
        case KOB_II_TASK: return k_ii_unchain(task);
        case KOB_TI_TASK: return k_dequeue_timer_task(task);
        default: return K_OK;
    }
}

// ---- hardware timer channels -------------------------------------------------

error_code os_set_hw_timer(u32 channel, u32 period) {
    if ((period != 0 && period < K_HW_TIMER_MIN) || channel >= K_HW_TIMERS) return K_ERR_PARAM;
    if (channel == 2 && k_tick_running()) return K_ERR_BUSY;
    const u32 match = channel + 1;
    const u32 source = 27 + channel;
    u32 s = k_irq_off();
    clear_bits(OIER, bit(match));
    clear_bits(ICMR, bit(source));
    g_hw_timer_period[channel] = period;
    g_hw_timer_expired[channel] = 0;
    spb_set32(K_TICK_FIRST_SKIPPED + 4 * channel, 0);
    if (channel == 2) reg_write32(OSSR, bit(match));
    if (period == 0) {
        if (channel == 2) {
            clear_bits(ICLR, bit(source));
            if (k_fiq_path_on()) clear_bits(HOOK_FIQ_TICK, 1);
        }
    } else {
        reg_write32(match_reg(match), counter() + period);
        if (channel != 2) reg_write32(OSSR, bit(match));
        if (channel == 2 && k_fiq_path_on()) {
            set_bits(ICLR, bit(source));
            set_bits(HOOK_FIQ_TICK, 1);
        }
        set_bits(OIER, bit(match));
        set_bits(ICMR, bit(source));
    }
    k_irq_restore(s);
    return K_OK;
}

error_code os_set_hw_timer_us(u32 channel, u32 ignored, u32 time) {
    (void)ignored;
    return os_set_hw_timer(channel, (time & 0xFFFF) * 50790 / 16384);
}

error_code os_get_hw_timer_status(u32 channel, u8* out) {
    if (channel >= K_HW_TIMERS) return K_ERR_PARAM;
    const u32 match = channel + 1;
    u32 s = k_irq_off();
    // The time left, 0 for a stopped channel or a match already passed, and
    // at most what the 16-bit field holds.
    u32 remaining = 0;
    const bool running = g_hw_timer_period[channel] != 0 || (channel == 2 && k_tick_running());
    const i32 ahead = static_cast<i32>(reg_read32(match_reg(match)) - counter());
    if (running && ahead > 0) {
        const u64 r = (static_cast<u64>(ahead) << 14) / 50790;
        remaining = r > 0xFFFF ? 0xFFFF : static_cast<u32>(r);
    }
    const bool unmasked = (reg_read32(ICMR) >> (27 + channel)) & 1;
    const bool expired = g_hw_timer_expired[channel] != 0;
    g_hw_timer_expired[channel] = 0;
    k_irq_restore(s);
    k_put16(out + 0, static_cast<u16>(remaining));
    k_put16(out + 2, unmasked ? 2 : 0);
    k_put16(out + 4, expired ? 0x41 : 1);
    return K_OK;
}

error_code os_convert_time(u32 value, u8* out) {
    if (value > 55110) return K_ERR_PARAM;
    k_put16(out, static_cast<u16>((value * 77934) >> 16));
    return K_OK;
}

void k_hw_timer_match(u32 ch) {
    const u32 period = g_hw_timer_period[ch];
    if (ch >= K_HW_TIMERS || period == 0) return;
    const u32 match = ch + 1;
    k_acknowledge_match(match);
    const u32 next = reg_read32(match_reg(match)) + period;
    reg_write32(match_reg(match), next);
    const u32 skipped = catch_up(match, next, period);
    const u32 off = K_TICK_FIRST_SKIPPED + 4 * ch;
    spb_set32(off, spb_get32(off) + skipped);
    g_hw_timer_expired[ch] = 1;
}

u32 os_report_warning(u32 zero, u32 code) {
    (void)zero;
    (void)code;
    return K_ERR_SUBROUTINE;
}

K_OS_CALL(OS_WAKEUP_TASK, os_wakeup_task);
K_OS_CALL(OS_SLEEP_TASK, os_sleep_task);
K_OS_CALL(OS_GET_HW_TIMER_STATUS, os_get_hw_timer_status);
K_OS_CALL(OS_SET_HW_TIMER_US, os_set_hw_timer_us);
K_OS_CALL(OS_REPORT_WARNING, os_report_warning);
K_OS_CALL(OS_CONVERT_TIME, os_convert_time);
K_OS_CALL(OS_START_TIMER_TASK, os_start_timer_task);
K_OS_CALL(OS_SET_HW_TIMER, os_set_hw_timer);
