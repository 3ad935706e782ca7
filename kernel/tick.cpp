// The tick, the timer-task queue, the NI runner and the hardware timers.
#include "tick.h"

#include "buffer.h"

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
