// The tick, the timer-task queue, the NI run list and the hardware timer
// channels.
#pragma once

#include "kernel.h"

struct timer_queue_entry {
    u32 delay;      // ticks after the predecessor (the head: ticks until due)
    u32 runs_left;  // 0 = endless
    u32 period;
    u16 next;       // 0 = end of queue, 0xFFFF = not queued
    u16 priority;
};
constexpr u16 K_NOT_QUEUED = 0xFFFF;

struct ni_run_entry {
    u32 function;
    u16 task;
};

extern timer_queue_entry g_timer_queue[K_TASK_COUNT];
extern ni_run_entry g_ni_run_list[K_TASK_COUNT];
extern u32 g_ni_position;           // round-robin position
extern u32 g_hw_timer_period[3];    // OS-timer matches 1-3; 0 = stopped

// Attach: every queue entry not queued, the sentinel's next 0; NI run list
// empty; the hardware timer periods 0.
void k_timer_queue_reset();
void k_ni_reset();
void k_hw_timers_reset();

// IOCTL_K_RUN_NI: one NI step; 1 while NI work remains.
u32 k_run_ni_step();

// Appends {function, task} to the NI run list; false when the list is full.
bool k_ni_append(u16 task, u32 function);
// NI work has arisen: the wake-host flag is set unless the NI thread is busy.
void k_ni_work_arrived();

// Starts the tick when it is not running (the first TI registration).
void k_start_tick();
inline bool k_tick_running() { return spb_get32(SPB_TIMER_QUEUE) != 0; }
