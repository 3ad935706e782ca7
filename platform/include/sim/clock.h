// The board clock: one time base for the OS timer, the RTC, the Windows CE
// clock and every device model that needs time.
//
// Real-time mode (the default): board time follows the host's monotonic
// clock. Test mode: board time stands still until something moves it:
//   - clock_advance_ns / clock_advance_to (tests, board idle points);
//   - every device access, by a fixed cost (0.1 us for a processor
//     peripheral, 1 us for a carrier or module-bus cycle), so that busy-waits
//     on a counter or a status register end;
//   - board_sleep_ns (Sleep): the sleeping thread moves board time to its
//     wake-up time, unless another thread already moved it further;
//   - a timed wait (board_wait_until) whose predicate stays false: once the
//     wait has seen no wake-up for a short grace period of host time
//     (set_test_wait_grace_ns, 20 ms unless set), the waiting thread moves
//     board time to its deadline, so that a wait for something that never
//     comes ends and no test hangs; a wait whose condition another thread
//     satisfies within the grace ends with its condition, as on the board.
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

#include "board/ost.h"
#include "peku/types.h"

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
void board_sleep_ns(u64 ns);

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
// Test mode: host time a timed wait waits before it moves board time to its
// deadline itself (see above).
void set_test_wait_grace_ns(u64 host_ns);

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
constexpr u64 ns_to_ost_ticks(u64 ns) {
    return (ns / 10000000u) * OST_PER_10MS + (ns % 10000000u) * OST_PER_10MS / 10000000u;
}
constexpr u64 ost_ticks_to_ns(u64 ticks) {
    return (ticks / OST_PER_10MS) * 10000000u +
           ((ticks % OST_PER_10MS) * 10000000u + OST_PER_10MS - 1) / OST_PER_10MS;
}

}  // namespace sim
