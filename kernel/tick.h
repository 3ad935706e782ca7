// The tick, the timer-task queue, the NI run list and the hardware timer
// channels.
#pragma once

#include "board/intc.h"
#include "board/ost.h"
#include "kernel.h"
#include "task.h"
#include "peku/timer.h"

struct timer_queue_entry {
    u32 delay;      // ticks after the predecessor (the head: ticks until due)
    u32 runs_left;  // 0 = endless
    u32 period;
    u16 next;  // 0 = end of queue, 0xFFFF = not queued, 0xFFFE = running
    u16 priority;
};
constexpr u16 K_NOT_QUEUED = 0xFFFF;
// The next word of an entry that the tick took out of the queue for its run.
constexpr u16 K_TI_RUNNING = 0xFFFE;

struct ni_run_entry {
    u32 function;
    u16 task;
};

// Tick period limits in microseconds, and OS-timer ticks per millisecond.
constexpr u32 K_TICK_DEFAULT_US = 1000;
constexpr u32 K_TICK_SHORTEST_US = 100;
constexpr u32 K_TICK_LONGEST_US = 1137739;
constexpr u32 K_OST_TICKS_PER_MS = board::OST_TICKS_PER_MS;
constexpr u16 K_LATENESS_CODE_DEFAULT = 0x34C4;  // a warning code of 0 becomes this

constexpr u32 K_IRQ_TICK = board::IRQ_OST3;  // OS-timer match 3
constexpr u32 K_HW_TIMERS = 3;               // channels 0-2 = matches 1-3

constexpr error_code K_ERR_NOT_QUEUED = 0x0CE0;
constexpr error_code K_ERR_NI_WAKE_FULL = 0x0AD2;  // waking into a full NI run list
constexpr error_code K_ERR_BUSY = ERR_DEVICE_IN_USE;

extern timer_queue_entry g_timer_queue[K_TASK_COUNT];
extern ni_run_entry g_ni_run_list[K_TASK_COUNT];
extern u32 g_ni_position;          // round-robin position
extern u32 g_hw_timer_period[3];   // OS-timer matches 1-3; 0 = stopped
extern u32 g_hw_timer_expired[3];  // set on every match of a running channel
extern u32 g_tick_catch_up;        // periods the last tick skipped by catch-up

// Attach: every queue entry not queued, the sentinel's next 0; NI run list
// empty; the hardware timer periods 0.
void k_timer_queue_reset();
void k_ni_reset();
void k_hw_timers_reset();

// The tick runs once k_start_tick has run (the timer queue's address is in
// the parameter block).
inline bool k_tick_running() { return spb_get32(SPB_TIMER_QUEUE) != 0; }
// Starts the tick on OS-timer match 3 when it is not running (the first TI
// registration).
void k_start_tick();
// The tick handler, from the IRQ dispatcher or the FIQ path.
void k_tick();
// The FIQ path of match 3 (images above 0x014B0000).
void k_fiq_tick();

// The delta queue; the entry's delay holds the ticks from now.
error_code k_queue_timer_task(u16 task);
error_code k_dequeue_timer_task(u16 task);
inline bool k_timer_queued(u16 task) {
    return task < K_TASK_COUNT && g_timer_queue[task].next != K_NOT_QUEUED;
}
error_code os_start_timer_task(u32 task, const u8* record);

// The NI run list. k_ni_append adds {function, task} (false when the list
// is full); k_ni_work_arrived sets the wake-host flag unless the NI thread
// is busy; k_ni_entries counts a task's entries.
bool k_ni_append(u16 task, u32 function);
void k_ni_work_arrived();
u32 k_ni_entries(u16 task);
// IOCTL_K_RUN_NI: one NI step; 1 while NI work remains.
u32 k_run_ni_step();
// Runs function of task in task context, as an NI run: 1 when it ran, 0
// when the task has no header or the function is null.
u32 k_run_task_fn(u16 task, u32 function);

// Runs fn of the task in task context (k_call_in_task), bracketed by the
// trace event pair (TRACE_NI, TRACE_TI or TRACE_II | task) while statistics
// or tracing are on.
void k_run_in_task(u16 task, u32 fn, u32 trace_kind);

error_code os_wakeup_task(u32 task, u32 mode);
error_code os_sleep_task(u32 task);

// Hardware timer channels; k_hw_timer_match re-arms channel ch after its
// match fired (IRQ dispatcher, FIQ path).
error_code os_set_hw_timer(u32 channel, u32 period);
error_code os_set_hw_timer_us(u32 channel, u32 ignored, u32 time);
error_code os_get_hw_timer_status(u32 channel, u8* out);
error_code os_convert_time(u32 value, u8* out);
void k_hw_timer_match(u32 ch);
// Disables OS-timer match n's interrupt, clears its status, enables it.
void k_acknowledge_match(u32 match);

// Status record bit 6: active (queued or chained).
void k_set_task_active(u16 task, bool active);
