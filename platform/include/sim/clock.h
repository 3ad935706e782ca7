// The board clock: one time base for the OS timer, the RTC, the Windows CE
// clock and every device model that needs time.
//
// Real-time mode (the default): board time follows the host's monotonic
// clock. Test mode: board time stands still until something moves it:
//   - clock_advance_ns / clock_advance_to (tests, board idle points);
//   - every device access, by a fixed cost (0.1 us for a processor
//     peripheral, 1 us for a carrier or module-bus cycle), so that busy-waits
//     on a counter or a status register end;
//   - the board's threads waiting: a timed wait (board_wait_until) whose
//     predicate is false, a sleep (board_sleep_ns), or a yield after device
//     polls that found nothing (board_sleep_ns(0)), blocks its thread.
//     Board time moves only while every thread the board knows is blocked
//     and none is runnable; then the waiter with the earliest deadline moves
//     it to its deadline, from clock event to clock event, and stops as soon
//     as an event makes a known thread runnable. So a result never depends
//     on how fast the host runs the threads.
// Threads the board knows: those Windows CE creates (from their creation on:
// created and not yet run counts as runnable) and those a test makes known
// (known_thread, known_thread_scope). A known thread is blocked while it
// waits in board_wait_until or board_sleep_ns, while it is suspended or
// waits for a critical section (board_thread_blocks); a wake-up through
// board_wake_all makes it runnable until it has looked at its condition.
// A known thread's untimed wait that began in real-time mode counts as
// blocked from a switch to test mode on.
// Other host threads (a test program's main thread, plain std::threads) are
// not counted: their waits and sleeps block like the others' and end when
// board time reaches them, but their running holds no time back.
// While board time moves, the events of the device models come due in time
// order, each at its own time, and pending interrupts are delivered at each
// of them (in the moving thread when its interrupts are not excluded). To
// make the board late, as after a time jump, move time while interrupts are
// excluded (cpu_interrupts_off) or the source is masked: what became pending
// is delivered once, at the restore or the unmask.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "board/ost.h"
#include "peku/types.h"

struct pollfd;

namespace sim {

// Board time since power-on, in nanoseconds.
u64 board_time_ns();

// Blocks the calling thread until pred() holds (checked whenever cv is
// notified) or board time reaches deadline_ns; returns pred() at the end.
// lk holds the mutex that guards pred and that cv is used with. A deadline
// of UINT64_MAX never expires.
bool board_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                      u64 deadline_ns, const std::function<bool()>& pred);

// Sleeps for ns of board time (0 yields).
// Real-time mode: a yield that follows only idle polls of the calling thread
// (every device access since its previous yield was a status read that
// found nothing, see note_idle_poll), once the thread has polled so for
// 2 ms, waits until the board gets input (note_board_input, a Windows CE
// object's signal) or 1 s passes, so that a thread that polls a device with
// yields in between costs the host next to nothing while the device stays
// quiet, and serves a transfer at once. Test mode: a known thread's yield
// that follows only idle polls blocks it, as a board wait, until the board
// gets input (board time stops at the event that brought it) or 1 ms of
// board time has passed, so that a thread that polls a quiet device lets
// board time move as the device's own events come; any other yield is a
// plain one.
void board_sleep_ns(u64 ns);

// A device model's status read found nothing for the reader (no data, no
// error): the calling thread polls without work. The model calls it, and
// note_board_input for its input, under its own lock, so that input the
// poll did not see ends the quiet yield that follows.
void note_idle_poll();
// Input reached the board from outside (a received byte, a line change):
// yields parked after idle polls end.
void note_board_input();

// Real-time mode: a thread that polls host descriptors with time-outs
// between its sleeps (the macro server's listeners) reports each wait that
// timed out with nothing ready (note_idle_descriptor_wait, with the
// descriptors and what it waited for), and any that found something or any
// transfer (note_descriptor_work). Once every pass between the thread's
// sleeps has been idle so for QUIET_DESCRIPTORS_AFTER_MS, the next sleep
// (board_quiet_before_sleep, before the sleep's own wait) first waits until
// one of the last pass's descriptors is ready, the board gets input, a
// Windows CE object is signalled, the clock's mode changes or 1 s passes:
// a resting server costs the host next to nothing, and one that gets a
// connection serves it after the same sleep as before. Test mode: nothing.
constexpr unsigned QUIET_DESCRIPTORS_AFTER_MS = 100;
void note_idle_descriptor_wait(const ::pollfd* fds, unsigned count);
void note_descriptor_work();
void board_quiet_before_sleep();

// The host's monotonic time (CLOCK_MONOTONIC, ns) now, and the one at which
// board time reaches t in real-time mode: a thread that sleeps to it wakes
// when the board's event is due.
u64 host_now_ns();
u64 host_time_of_board_time(u64 t);

enum class clock_mode { real_time, test };
// Switches the mode; board time goes on from where it stands.
void set_clock_mode(clock_mode mode);
clock_mode current_clock_mode();

// Test mode: moves board time forward (by ns, or to t_ns when that is
// later), firing due events and delivering interrupts on the way. No effect
// in real-time mode.
void clock_advance_ns(u64 ns);
void clock_advance_to(u64 t_ns);

// Test mode: the time charged for one device access.
void set_access_cost_ns(u64 peripheral_ns, u64 module_bus_ns);
// For tests: while the scope lives, device accesses take no board time, so
// that a reading taken through a chain of accesses (a macro through the
// kernel to a module's register) shows board time exactly where the test
// left it; the costs before it come back at its end. Nothing that
// busy-waits on a counter may run inside it.
class free_access_scope {
  public:
    free_access_scope();
    ~free_access_scope();
    free_access_scope(const free_access_scope&) = delete;
    free_access_scope& operator=(const free_access_scope&) = delete;

  private:
    u64 peripheral_ns_, module_bus_ns_;
};
// The board's threads (see above). The creator calls board_thread_created
// before the thread runs (board_thread_not_started when it could not be
// made); the thread calls board_thread_starts first and board_thread_ends
// last. board_thread_blocks/unblocks bracket a blocking stretch outside the
// board's waits (suspension, a critical section); they nest.
void board_thread_created();
void board_thread_not_started();
void board_thread_starts();
void board_thread_ends();
void board_thread_blocks();
void board_thread_unblocks();
bool board_thread_known();
// The same count for a known thread that another thread wakes (a suspended
// thread that ResumeThread makes runnable before it runs): no nesting.
void board_thread_blocks_raw();
void board_thread_unblocks_raw();
// Known threads runnable now.
int board_threads_runnable();

// Wakes the waiters of cv (notify_all), counting the known ones among them
// runnable until they have looked at their condition.
void board_wake_all(std::condition_variable& cv);

// For tests: a host thread that the board knows from its creation to its
// end, and a scope in which the calling thread is known.
std::thread known_thread(std::function<void()> body);
class known_thread_scope {
  public:
    known_thread_scope();
    ~known_thread_scope();
    known_thread_scope(const known_thread_scope&) = delete;
    known_thread_scope& operator=(const known_thread_scope&) = delete;

  private:
    bool was_known_;
};

// An event of a device model at a board time. fire(due) runs once when
// board time reaches due, with no lock of the clock held; models take their
// own lock in it. Events fire in order of their due times.
class clock_event {
  public:
    explicit clock_event(std::function<void(u64 due_ns)> fire);
    ~clock_event();
    clock_event(const clock_event&) = delete;
    clock_event& operator=(const clock_event&) = delete;
    void schedule(u64 due_ns);  // replaces an earlier schedule
    void cancel();
    bool armed() const;

    struct impl;

  private:
    std::function<void(u64)> fire_;
    u64 due_ = 0;
    u64 seq_ = 0;
    bool armed_ = false;
    friend struct impl;
};

// Fires every event whose time has come. Models whose registers depend on
// time call it before they take their own lock, with wait false: when
// another thread is firing events just then, that thread fires what is due,
// and the model does not wait for it (it may hold a lock the event needs).
// Does nothing when called from inside an event.
void clock_service(bool wait = true);

// Real-time mode, the interrupt delivery thread's pass: while the scope
// lives, the models' look for due events in this thread (clock_service
// with wait false) compares with the board time the pass began at instead
// of reading the host's clock at every register access (afresh at every
// 16th look, so that a busy wait on a model's timed state in interrupt
// context still ends). The thread fires what came due meanwhile right after
// the pass, before it sleeps; board time itself (the counter, the models'
// own time stamps) is read as ever.
class clock_pass_scope {
  public:
    clock_pass_scope();
    ~clock_pass_scope();
    clock_pass_scope(const clock_pass_scope&) = delete;
    clock_pass_scope& operator=(const clock_pass_scope&) = delete;
};
// Due time of the earliest event, UINT64_MAX when none.
u64 clock_next_due();
// True in the thread while it fires an event.
bool clock_in_event();

// Hand-over points for the board image's interrupt delivery: point() runs
// at every idle or access point of test mode (it delivers pending
// interrupts when the calling thread may take them); wake() runs when an
// event is scheduled earlier than before (the delivery thread re-computes
// its wait).
void set_clock_delivery_hooks(void (*point)(), void (*wake)());

// The OS timer's 3.6864 MHz count at a board time, and the first board time
// at which the count reaches ticks.
// board::OST_HZ ticks per second are OST_PER_10MS ticks per 10 ms.
constexpr u64 OST_PER_10MS = board::OST_HZ / 100;
// The ticks in r < 10^7 ns: r * 36864 / 10^7 = r * 288 / 78125, in 32 bits
// (r * 288 < 2^32), so only the whole 10-ms blocks need a 64-bit division.
constexpr u32 ost_ticks_within_10ms(u32 r_ns) { return r_ns * 288u / 78125u; }
static_assert(OST_PER_10MS * 78125u == 288u * 10000000u, "the 32-bit step's ratio");
constexpr u64 ns_to_ost_ticks(u64 ns) {
    return (ns / 10000000u) * OST_PER_10MS +
           ost_ticks_within_10ms(static_cast<u32>(ns % 10000000u));
}
constexpr u64 ost_ticks_to_ns(u64 ticks) {
    return (ticks / OST_PER_10MS) * 10000000u +
           ((ticks % OST_PER_10MS) * 10000000u + OST_PER_10MS - 1) / OST_PER_10MS;
}

}  // namespace sim
