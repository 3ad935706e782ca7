// The tick, the timer-task queue, the NI runner and the hardware timers.
#include "tick.h"

#include "board/access.h"
#include "board/addrmap.h"
#include "buffer.h"
#include "irq.h"

timer_queue_entry g_timer_queue[K_TASK_COUNT];
ni_run_entry g_ni_run_list[K_TASK_COUNT];
u32 g_ni_position;
u32 g_hw_timer_period[3];

void k_timer_queue_reset() {
    for (timer_queue_entry& e : g_timer_queue) {
        e.next = K_NOT_QUEUED;
        e.delay = 0;
    }
    g_timer_queue[0].next = 0;
}

void k_ni_reset() {
    for (ni_run_entry& e : g_ni_run_list) e = {};
    g_ni_position = 0;
}

void k_hw_timers_reset() {
    for (u32& p : g_hw_timer_period) p = 0;
}

u32 k_run_ni_step() {
    // NI tasks are queued by the task services; without them the run list
    // and the one-shot call stay empty, and only channel 1 can hold work.
    return (spb_get8(SPB_ONESHOT_PENDING) || spb_get16(SPB_NI_LIST_LENGTH) || k_srq_host_channel_has_data()) ? 1
                                                                                                              : 0;
}

bool k_ni_append(u16 task, u32 function) {
    u32 s = k_irq_off();
    const u16 n = spb_get16(SPB_NI_LIST_LENGTH);
    const bool ok = n < K_TASK_COUNT;
    if (ok) {
        g_ni_run_list[n] = {function, task};
        spb_set16(SPB_NI_LIST_LENGTH, static_cast<u16>(n + 1));
    }
    k_irq_restore(s);
    return ok;
}

void k_ni_work_arrived() {
    if (g_ni_busy.load() == 0) g_wake_host.exchange(1);
}

namespace {
constexpr u32 ICMR = board::INTC_BASE + 0x04;
constexpr u32 ICLR = board::INTC_BASE + 0x08;
constexpr u32 OSMR3 = board::OST_BASE + 0x0C;
constexpr u32 OSCR = board::OST_BASE + 0x10;
constexpr u32 OIER = board::OST_BASE + 0x1C;
constexpr u32 TICK_SOURCE = 29;
constexpr u32 TICK_DEFAULT_US = 1000;
constexpr u32 TICK_SHORTEST_US = 100;
constexpr u32 TICK_LONGEST_US = 1137739;

void set_bits32(u32 reg, u32 bits) { board::reg_write32(reg, board::reg_read32(reg) | bits); }
}  // namespace

void k_start_tick() {
    if (k_tick_running()) return;
    spb_set16(SPB_TICK_STATE_308, 1024);
    spb_set8(SPB_TICK_STATE_310, 2);
    spb_set8(SPB_TICK_STATE_311, 3);
    spb_set8(SPB_TICK_STATE_312, 0);
    spb_set8(SPB_TICK_SOURCE, TICK_SOURCE);
    u32 us = spb_get32(SPB_TICK_US);
    if (us < TICK_SHORTEST_US || us > TICK_LONGEST_US) us = TICK_DEFAULT_US;
    spb_set32(SPB_TICK_US, us);
    const u32 ticks = us > 100000 ? us * 3686u / 1000u : us * 36864u / 10000u;
    spb_set32(SPB_TICK_OST, ticks);
    g_hw_timer_period[2] = ticks;
    spb_set16(SPB_LATENESS_MAX, 0);
    spb_set16(SPB_LATENESS_TASK, 0xFFFF);
    if (spb_get16(SPB_LATENESS_THRESHOLD) == 0) spb_set16(SPB_LATENESS_THRESHOLD, 0xFFFF);
    if (spb_get16(SPB_LATENESS_CODE) == 0) spb_set16(SPB_LATENESS_CODE, 0x34C4);
    spb_set32(SPB_TIMER_QUEUE, addr_of(g_timer_queue));
    spb_set16(SPB_QUEUE_HEAD, 0);
    spb_set16(SPB_FIXED_336, 0);
    g_cpu_source_mask |= 1u << TICK_SOURCE;
    if (k_fiq_path_on()) {
        set_bits32(ICLR, 1u << TICK_SOURCE);
        set_bits32(board::HOOK_FIQ_TICK, 1);
    }
    set_bits32(OIER, 1u << 3);
    board::reg_write32(OSMR3, board::reg_read32(OSCR) + ticks);
    set_bits32(ICMR, 1u << TICK_SOURCE);
}
