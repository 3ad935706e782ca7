// The board clock. Real-time mode: board time is the host's monotonic clock
// from an anchor. Test mode: board time is a counter that only advances,
// moved by tests, sleeps, expiring waits and the fixed cost of every device
// access (charged through the access layer's hook). Device models keep their
// timed state in clock events, which fire in due order at their own times in
// whichever thread moves time or services the clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "board/addrmap.h"
#include "sim/clock.h"
#include "sim/device.h"

namespace sim {

namespace {

using steady = std::chrono::steady_clock;

u64 host_ns() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
            .count());
}

std::atomic<int> g_mode{static_cast<int>(clock_mode::real_time)};
// Real-time mode: board time = host time - g_anchor. Test mode: g_now.
std::atomic<u64> g_anchor{0};
std::atomic<u64> g_now{0};
std::atomic<u64> g_periph_cost{100};
std::atomic<u64> g_module_cost{1000};
std::atomic<u64> g_wait_grace{20'000'000};
std::atomic<void (*)()> g_point_hook{nullptr};
std::atomic<void (*)()> g_wake_hook{nullptr};

bool test_mode() {
    return g_mode.load(std::memory_order_relaxed) == static_cast<int>(clock_mode::test);
}

// Pending events in due order (due, sequence, event).
using key = std::tuple<u64, u64, clock_event*>;
struct Events {
    std::mutex lock;
    std::set<key> queue;
    u64 seq = 0;
    std::mutex service;  // one thread fires events at a time
};
Events& events() {
    static Events* e = new Events;
    return *e;
}

thread_local bool tl_in_event = false;

// Waiters of test mode, woken when board time passes their deadline.
struct Waiter {
    u64 deadline;
    std::condition_variable* cv;
};
std::mutex g_waiters_lock;
// Never destroyed: waits may outlive exit.
std::vector<Waiter*>& waiters() {
    static auto* v = new std::vector<Waiter*>;
    return *v;
}

void wake_expired_waiters() {
    u64 now = board_time_ns();
    std::lock_guard<std::mutex> g(g_waiters_lock);
    for (Waiter* w : waiters())
        if (w->deadline <= now) w->cv->notify_all();
}

void raise_now_to(u64 t) {
    u64 cur = g_now.load();
    while (cur < t && !g_now.compare_exchange_weak(cur, t)) {}
}

void service(bool wait);

void delivery_point() {
    if (tl_in_event) return;
    if (auto p = g_point_hook.load()) p();
}

// The access layer's hook: test mode charges each device access and makes
// it a point where due events fire and interrupts are delivered.
void on_device_access(u32 addr, unsigned, bool) {
    if (!test_mode()) return;
    bool module_bus = addr >= board::CARRIER_BASE && addr < board::CARRIER_BASE + 0x04000000;
    g_now.fetch_add(module_bus ? g_module_cost.load(std::memory_order_relaxed)
                               : g_periph_cost.load(std::memory_order_relaxed));
    if (tl_in_event) return;
    // Never wait for another thread that is firing events here: it fires
    // what is due, and this thread may hold a lock that an event needs.
    service(false);
    delivery_point();
}

// Power-on: board time 0 now; before any model is installed.
__attribute__((constructor(105))) void power_on() {
    g_anchor.store(host_ns());
    set_access_hook(&on_device_access);
}

}  // namespace

struct clock_event::impl {
    static void fire(clock_event* e, u64 due) { e->fire_(due); }
    static void disarm(clock_event* e) { e->armed_ = false; }
};

clock_event::clock_event(std::function<void(u64)> fire) : fire_(std::move(fire)) {}
clock_event::~clock_event() { cancel(); }

void clock_event::schedule(u64 due_ns) {
    Events& ev = events();
    bool earliest;
    {
        std::lock_guard<std::mutex> g(ev.lock);
        if (armed_) ev.queue.erase(key{due_, seq_, this});
        due_ = due_ns;
        seq_ = ++ev.seq;
        armed_ = true;
        auto it = ev.queue.insert(key{due_, seq_, this}).first;
        earliest = it == ev.queue.begin();
    }
    if (earliest)
        if (auto w = g_wake_hook.load()) w();
}

void clock_event::cancel() {
    Events& ev = events();
    std::lock_guard<std::mutex> g(ev.lock);
    if (armed_) ev.queue.erase(key{due_, seq_, this});
    armed_ = false;
}

bool clock_event::armed() const {
    Events& ev = events();
    std::lock_guard<std::mutex> g(ev.lock);
    return armed_;
}

void clock_service(bool wait) { service(wait); }

namespace {
void service(bool wait) {
    if (tl_in_event) return;
    Events& ev = events();
    {
        std::unique_lock<std::mutex> sg(ev.service, std::defer_lock);
        if (wait)
            sg.lock();
        else if (!sg.try_lock())
            return;
        tl_in_event = true;
        for (;;) {
            u64 now = board_time_ns();
            clock_event* e;
            u64 due;
            {
                std::lock_guard<std::mutex> g(ev.lock);
                if (ev.queue.empty() || std::get<0>(*ev.queue.begin()) > now) break;
                std::tie(due, std::ignore, e) = *ev.queue.begin();
                ev.queue.erase(ev.queue.begin());
                clock_event::impl::disarm(e);
            }
            clock_event::impl::fire(e, due);
        }
        tl_in_event = false;
    }
    if (test_mode()) wake_expired_waiters();
}
}  // namespace

u64 clock_next_due() {
    Events& ev = events();
    std::lock_guard<std::mutex> g(ev.lock);
    return ev.queue.empty() ? UINT64_MAX : std::get<0>(*ev.queue.begin());
}

bool clock_in_event() { return tl_in_event; }

void set_clock_delivery_hooks(void (*point)(), void (*wake)()) {
    g_point_hook.store(point);
    g_wake_hook.store(wake);
}

u64 board_time_ns() {
    if (test_mode()) return g_now.load(std::memory_order_acquire);
    return host_ns() - g_anchor.load(std::memory_order_relaxed);
}

void set_clock_mode(clock_mode mode) {
    if (mode == current_clock_mode()) return;
    u64 now = board_time_ns();
    if (mode == clock_mode::test) {
        g_now.store(now);
    } else {
        g_anchor.store(host_ns() - now);
    }
    g_mode.store(static_cast<int>(mode));
    if (auto w = g_wake_hook.load()) w();
}

clock_mode current_clock_mode() { return static_cast<clock_mode>(g_mode.load()); }

void clock_advance_to(u64 t_ns) {
    if (!test_mode()) return;
    // Step from event to event so that each fires at its own time and the
    // interrupts it raises are delivered before time moves on.
    for (;;) {
        u64 next = clock_next_due();
        if (next > t_ns || tl_in_event) break;
        raise_now_to(next);
        clock_service();
        delivery_point();
    }
    raise_now_to(t_ns);
    clock_service();
    delivery_point();
}

void clock_advance_ns(u64 ns) { clock_advance_to(board_time_ns() + ns); }

void set_access_cost_ns(u64 peripheral_ns, u64 module_bus_ns) {
    g_periph_cost.store(peripheral_ns);
    g_module_cost.store(module_bus_ns);
}

void set_test_wait_grace_ns(u64 host_ns_) { g_wait_grace.store(host_ns_); }

bool board_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                      u64 deadline_ns, const std::function<bool()>& pred) {
    if (deadline_ns == UINT64_MAX) {
        cv.wait(lk, pred);
        return true;
    }
    // Registered so that moving board time past the deadline wakes the wait.
    Waiter w{deadline_ns, &cv};
    {
        std::lock_guard<std::mutex> g(g_waiters_lock);
        waiters().push_back(&w);
    }
    u64 idle_since = host_ns();
    bool result;
    for (;;) {
        if (pred()) {
            result = true;
            break;
        }
        u64 now = board_time_ns();
        if (now >= deadline_ns) {
            result = false;
            break;
        }
        if (!test_mode()) {
            // Slices, so that a switch to test mode is seen.
            cv.wait_for(lk, std::chrono::nanoseconds(std::min<u64>(deadline_ns - now, 50'000'000)));
            idle_since = host_ns();
            continue;
        }
        u64 grace = g_wait_grace.load();
        u64 waited = host_ns() - idle_since;
        if (waited >= grace) {
            // Nothing ended the wait: this thread is an idle point and moves
            // board time to its deadline.
            lk.unlock();
            clock_advance_to(deadline_ns);
            lk.lock();
            continue;
        }
        if (cv.wait_for(lk, std::chrono::nanoseconds(std::min<u64>(grace - waited, 5'000'000))) ==
            std::cv_status::no_timeout)
            idle_since = host_ns();
    }
    {
        std::lock_guard<std::mutex> g(g_waiters_lock);
        waiters().erase(std::find(waiters().begin(), waiters().end(), &w));
    }
    return result;
}

void board_sleep_ns(u64 ns) {
    if (ns == 0) {
        std::this_thread::yield();
        return;
    }
    if (test_mode()) {
        clock_advance_to(board_time_ns() + ns);
        return;
    }
    u64 deadline = board_time_ns() + ns;
    for (;;) {
        u64 now = board_time_ns();
        if (now >= deadline) return;
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min<u64>(deadline - now, 50'000'000)));
        if (test_mode()) {
            clock_advance_to(deadline);
            return;
        }
    }
}

}  // namespace sim
