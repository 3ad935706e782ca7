// The board clock. Real-time mode: board time is the host's monotonic clock
// from an anchor. Test mode: board time is a counter that only advances,
// moved by tests, sleeps, expiring waits and the fixed cost of every device
// access (charged through the access layer's hook). Device models keep their
// timed state in clock events, which fire in due order at their own times in
// whichever thread moves time or services the clock.

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "board/addrmap.h"
#include "sim/clock.h"
#include "sim/device.h"

namespace sim {

namespace {

// The host's monotonic clock (the steady clock's own source), read directly:
// every counter read of the board comes here.
u64 host_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1'000'000'000u + u64(ts.tv_nsec);
}

std::atomic<int> g_mode{static_cast<int>(clock_mode::real_time)};
// Real-time mode: board time = host time - g_anchor. Test mode: g_now.
std::atomic<u64> g_anchor{0};
std::atomic<u64> g_now{0};
std::atomic<u64> g_periph_cost{100};
std::atomic<u64> g_module_cost{1000};
std::atomic<void (*)()> g_point_hook{nullptr};
std::atomic<void (*)()> g_wake_hook{nullptr};

bool test_mode() {
    return g_mode.load(std::memory_order_relaxed) == static_cast<int>(clock_mode::test);
}

// Pending events (due, sequence, event), latest first, so that the earliest
// leaves from the back: a re-armed event (a timer's next match) moves within
// storage the queue keeps, without an allocation. next_due mirrors the
// earliest due time (UINT64_MAX when none) for the lock-free look of a
// service that finds nothing due.
using key = std::tuple<u64, u64, clock_event*>;
struct Events {
    std::mutex lock;
    std::vector<key> queue;
    u64 seq = 0;
    std::mutex service;  // one thread fires events at a time
    std::atomic<u64> next_due{UINT64_MAX};

    // With lock held.
    void insert(const key& k) {
        queue.insert(std::lower_bound(queue.begin(), queue.end(), k, std::greater<key>()), k);
        published();
    }
    void erase(const key& k) {
        auto it = std::lower_bound(queue.begin(), queue.end(), k, std::greater<key>());
        if (it != queue.end() && *it == k) queue.erase(it);
        published();
    }
    void published() {
        next_due.store(queue.empty() ? UINT64_MAX : std::get<0>(queue.back()),
                       std::memory_order_release);
    }
};
Events& events() {
    static Events* e = [] {
        auto* q = new Events;
        q->queue.reserve(64);
        return q;
    }();
    return *e;
}

__attribute__((tls_model("initial-exec"))) thread_local bool tl_in_event = false;
// The delivery thread's pass (clock_pass_scope): the board time its looks
// for due events compare with (0 outside a pass), read afresh at every
// PASS_LOOKS-th look, so that a busy wait in interrupt context on a
// model's timed state still sees its event come.
__attribute__((tls_model("initial-exec"))) thread_local u64 tl_pass_now = 0;
__attribute__((tls_model("initial-exec"))) thread_local u32 tl_pass_looks = 0;
constexpr u32 PASS_LOOKS = 16;
u64 board_time_for_look() {
    if (tl_pass_now == 0) return board_time_ns();
    if (++tl_pass_looks % PASS_LOOKS == 0) tl_pass_now = board_time_ns();
    return tl_pass_now;
}

// The board's threads in test mode. A thread the board knows (made by
// Windows CE, or made known by a test) counts as runnable from its creation
// until it blocks in a board wait or sleep (or is suspended, or waits for a
// critical section), and again from the moment something wakes it until it
// blocks again. Board time moves by waits only while none is runnable.
std::atomic<int> g_runnable{0};
__attribute__((tls_model("initial-exec"))) thread_local bool tl_known = false;
__attribute__((tls_model("initial-exec"))) thread_local int tl_blocked = 0;

// Real-time mode: the device accesses and idle device polls of the calling
// thread since its last yield, the input count when the first of those polls
// looked, and the quiet yields' wake-up.
__attribute__((tls_model("initial-exec"))) thread_local u32 tl_accesses = 0;
__attribute__((tls_model("initial-exec"))) thread_local u32 tl_idle_polls = 0;
__attribute__((tls_model("initial-exec"))) thread_local u64 tl_poll_epoch = 0;
__attribute__((tls_model("initial-exec"))) thread_local u64 tl_idle_since = 0;
constexpr u64 QUIET_AFTER_NS = 2'000'000;
constexpr int QUIET_YIELD_LIMIT_MS = 1000;
// Test mode: the board time that a yield after idle polls lasts at most
// (the scheduler tick), so that the poller also sees what changes without
// input (a flag another thread sets, a status of its own time).
constexpr u64 TEST_QUIET_LIMIT_NS = 1'000'000;
// Real-time mode: a long timed wait or sleep looks at the clock's mode at
// least this often (a switch wakes the waits it finds).
constexpr u64 REAL_TIME_SLICE_NS = 1'000'000'000;
std::atomic<u64> g_input_epoch{0};
std::atomic<int> g_quiet_waiters{0};
std::mutex g_quiet_lock;
std::condition_variable& quiet_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
// A yield after idle polls only: waits for input, a signal, a switch to
// test mode or the limit. seen is the input count when the polls began, so
// that input which came after a poll found nothing, but before this wait,
// ends it at once.
void quiet_yield(u64 seen) {
    std::unique_lock<std::mutex> lk(g_quiet_lock);
    g_quiet_waiters.fetch_add(1);
    quiet_cv().wait_for(lk, std::chrono::milliseconds(QUIET_YIELD_LIMIT_MS),
                        [seen] { return g_input_epoch.load() != seen || test_mode(); });
    g_quiet_waiters.fetch_sub(1);
}

// Test mode: a known thread that only polled devices in vain since its last
// yield is a blocked board thread in its yield, so that board time moves
// while it polls, from clock event to clock event, as it does on the board:
// the yield ends when the board gets input (the clock then stops at the
// event that brought it) or TEST_QUIET_LIMIT_NS of board time passed.
void test_quiet_yield(u64 seen) {
    std::unique_lock<std::mutex> lk(g_quiet_lock);
    g_quiet_waiters.fetch_add(1);
    board_wait_until(lk, quiet_cv(), board_time_ns() + TEST_QUIET_LIMIT_NS,
                     [seen] { return g_input_epoch.load() != seen || !test_mode(); });
    g_quiet_waiters.fetch_sub(1);
}

// Real-time mode: the quiet descriptor waits. The bell (an eventfd made at
// power-on, so a board's descriptors do not change once it runs) is rung
// when input comes while a thread waits so; the last waiter to leave
// silences it. The pass's record: the descriptors its waits found idle, and
// whether any found work.
int g_bell = -1;
std::mutex g_bell_lock;
std::atomic<int> g_bell_waiters{0};
bool g_bell_rung = false;
__attribute__((tls_model("initial-exec"))) thread_local bool tl_pass_work = false;
__attribute__((tls_model("initial-exec"))) thread_local u64 tl_pass_epoch = 0;
__attribute__((tls_model("initial-exec"))) thread_local u64 tl_quiet_since = 0;
thread_local std::vector<pollfd> tl_pass_fds;

void ring_bell() {
    if (g_bell_waiters.load() == 0) return;
    std::lock_guard<std::mutex> g(g_bell_lock);
    if (g_bell_rung || g_bell < 0 || g_bell_waiters.load() == 0) return;
    const u64 one = 1;
    g_bell_rung = ::write(g_bell, &one, sizeof one) == sizeof one;
}

// Waits for the pass's descriptors or the bell; seen: the input count when
// the pass began.
void quiet_descriptor_wait(u64 seen) {
    std::vector<pollfd> fds = tl_pass_fds;
    fds.push_back({g_bell, POLLIN, 0});
    {
        std::lock_guard<std::mutex> g(g_bell_lock);
        g_bell_waiters.fetch_add(1);
    }
    // Input that came after the pass began ends the wait before it starts.
    // A signal (a suspend or a terminate of the thread) ends it too.
    if (g_input_epoch.load() == seen && !test_mode())
        (void)::poll(fds.data(), fds.size(), QUIET_YIELD_LIMIT_MS);
    std::lock_guard<std::mutex> g(g_bell_lock);
    if (g_bell_waiters.fetch_sub(1) == 1 && g_bell_rung) {
        u64 count;
        (void)!::read(g_bell, &count, sizeof count);
        g_bell_rung = false;
    }
}

// Waiters (timed waits and sleeps of every thread, and the untimed waits of
// known threads), woken when board time passes their deadline. blocked:
// the waiter's thread is known and counted blocked now.
struct Waiter {
    u64 deadline;
    std::condition_variable* cv;
    bool known;
    bool blocked;
};
std::mutex g_waiters_lock;
// Waiters counted blocked now (changed under g_waiters_lock): a wake-up
// looks through the list only when there are any, as there are none in
// real-time mode.
std::atomic<int> g_blocked_waiters{0};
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

// The interrupts delivered here run the board image's handlers in this
// thread, but their device accesses are the interrupt's, not the thread's:
// a poller whose pass met a timer tick still polled in vain, and its next
// yield is quiet. (Counted as its own, they made the yield a plain host
// yield that holds board time still in test mode until the host runs the
// thread again: under load, a time slice of the host for every tick.)
void delivery_point() {
    if (tl_in_event) return;
    if (auto p = g_point_hook.load()) {
        const u32 accesses = tl_accesses, idle_polls = tl_idle_polls;
        p();
        tl_accesses = accesses;
        tl_idle_polls = idle_polls;
    }
}

// The access layer's hook: test mode charges each device access and makes
// it a point where due events fire and interrupts are delivered.
void on_device_access(u32 addr, unsigned, bool) {
    ++tl_accesses;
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
    g_bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
        if (armed_) ev.erase(key{due_, seq_, this});
        due_ = due_ns;
        seq_ = ++ev.seq;
        armed_ = true;
        ev.insert(key{due_, seq_, this});
        earliest = std::get<2>(ev.queue.back()) == this;
    }
    if (earliest)
        if (auto w = g_wake_hook.load()) w();
}

void clock_event::cancel() {
    Events& ev = events();
    std::lock_guard<std::mutex> g(ev.lock);
    if (armed_) ev.erase(key{due_, seq_, this});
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
    // Real-time mode: a service that finds nothing due (the common case of a
    // model's register access) takes no lock. An event scheduled while it
    // looks is one scheduled just after it.
    if (!wait && !test_mode() &&
        board_time_for_look() < ev.next_due.load(std::memory_order_acquire))
        return;
    {
        std::unique_lock<std::mutex> sg(ev.service, std::defer_lock);
        if (wait)
            sg.lock();
        else if (!sg.try_lock())
            return;
        tl_in_event = true;
        for (;;) {
            const u64 now = board_time_ns();
            clock_event* e;
            u64 due;
            {
                std::lock_guard<std::mutex> g(ev.lock);
                if (ev.queue.empty() || std::get<0>(ev.queue.back()) > now) break;
                std::tie(due, std::ignore, e) = ev.queue.back();
                ev.queue.pop_back();
                ev.published();
                clock_event::impl::disarm(e);
            }
            clock_event::impl::fire(e, due);
        }
        tl_in_event = false;
    }
    if (test_mode()) wake_expired_waiters();
}
}  // namespace

clock_pass_scope::clock_pass_scope() {
    if (!test_mode()) tl_pass_now = board_time_ns();
    tl_pass_looks = 0;
}
clock_pass_scope::~clock_pass_scope() { tl_pass_now = 0; }

u64 clock_next_due() { return events().next_due.load(std::memory_order_acquire); }

bool clock_in_event() { return tl_in_event; }

void set_clock_delivery_hooks(void (*point)(), void (*wake)()) {
    g_point_hook.store(point);
    g_wake_hook.store(wake);
}

u64 board_time_ns() {
    if (test_mode()) return g_now.load(std::memory_order_acquire);
    return host_ns() - g_anchor.load(std::memory_order_relaxed);
}

u64 host_now_ns() { return host_ns(); }
u64 host_time_of_board_time(u64 t) { return t + g_anchor.load(std::memory_order_relaxed); }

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
    // Timed waits look at the new mode now.
    {
        std::lock_guard<std::mutex> g(g_waiters_lock);
        for (Waiter* w : waiters()) w->cv->notify_all();
    }
    {
        std::lock_guard<std::mutex> g(g_quiet_lock);
        quiet_cv().notify_all();
    }
    g_input_epoch.fetch_add(1);
    ring_bell();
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

free_access_scope::free_access_scope()
    : peripheral_ns_(g_periph_cost.load()), module_bus_ns_(g_module_cost.load()) {
    set_access_cost_ns(0, 0);
}
free_access_scope::~free_access_scope() { set_access_cost_ns(peripheral_ns_, module_bus_ns_); }

void board_thread_created() { g_runnable.fetch_add(1); }
void board_thread_not_started() { g_runnable.fetch_sub(1); }
void board_thread_starts() { tl_known = true; }
void board_thread_ends() {
    if (!tl_known) return;
    tl_known = false;
    if (tl_blocked == 0) g_runnable.fetch_sub(1);
    tl_blocked = 0;
}
bool board_thread_known() { return tl_known; }
void board_thread_blocks_raw() { g_runnable.fetch_sub(1); }
void board_thread_unblocks_raw() { g_runnable.fetch_add(1); }
int board_threads_runnable() { return g_runnable.load(); }

void board_thread_blocks() {
    if (tl_known && tl_blocked++ == 0) g_runnable.fetch_sub(1);
}
void board_thread_unblocks() {
    if (tl_known && --tl_blocked == 0) g_runnable.fetch_add(1);
}

known_thread_scope::known_thread_scope() : was_known_(tl_known) {
    if (was_known_) return;
    board_thread_created();
    board_thread_starts();
}
known_thread_scope::~known_thread_scope() {
    if (!was_known_) board_thread_ends();
}

std::thread known_thread(std::function<void()> body) {
    board_thread_created();
    return std::thread([body = std::move(body)] {
        board_thread_starts();
        body();
        board_thread_ends();
    });
}

// Under the model's lock: the count is from before any input the poll missed.
void note_idle_poll() {
    if (tl_idle_polls++ == 0) tl_poll_epoch = g_input_epoch.load();
}

namespace {
// Wakes the waiters of cv, every known thread blocked on it counting as
// runnable again until it has looked at its condition: time does not move
// past a wake-up that its thread has not seen yet.
void wake_waiters(std::condition_variable& cv) {
    if (g_blocked_waiters.load() > 0) {
        std::lock_guard<std::mutex> g(g_waiters_lock);
        for (Waiter* w : waiters())
            if (w->cv == &cv && w->blocked) {
                w->blocked = false;
                g_blocked_waiters.fetch_sub(1);
                g_runnable.fetch_add(1);
            }
    }
    cv.notify_all();
}
}  // namespace

void note_board_input() {
    g_input_epoch.fetch_add(1);
    ring_bell();
    if (g_quiet_waiters.load() == 0) return;
    // A yield that looked at the count before it changed holds this lock
    // until it waits (test mode: counted blocked), so the wake-up reaches it.
    std::lock_guard<std::mutex> g(g_quiet_lock);
    wake_waiters(quiet_cv());
}

void note_idle_descriptor_wait(const pollfd* fds, unsigned count) {
    if (test_mode()) return;
    for (unsigned i = 0; i < count; ++i) {
        auto same = [&](const pollfd& p) { return p.fd == fds[i].fd; };
        auto it = std::find_if(tl_pass_fds.begin(), tl_pass_fds.end(), same);
        if (it == tl_pass_fds.end())
            tl_pass_fds.push_back({fds[i].fd, fds[i].events, 0});
        else
            it->events |= fds[i].events;
    }
}

void note_descriptor_work() { tl_pass_work = true; }

void board_quiet_before_sleep() {
    if (test_mode()) return;
    const bool idle = !tl_pass_work && !tl_pass_fds.empty();
    const u64 seen = tl_pass_epoch;
    if (!idle) {
        tl_quiet_since = 0;
    } else {
        const u64 now = host_ns();
        if (tl_quiet_since == 0) tl_quiet_since = now;
        if (now - tl_quiet_since >= u64(QUIET_DESCRIPTORS_AFTER_MS) * 1'000'000)
            quiet_descriptor_wait(seen);
    }
    // The next pass begins.
    tl_pass_work = false;
    tl_pass_fds.clear();
    tl_pass_epoch = g_input_epoch.load();
}

void board_wake_all(std::condition_variable& cv) {
    if (!test_mode()) note_board_input();
    wake_waiters(cv);
}

namespace {

// Moves board time towards deadline while no known thread is runnable, from
// event to event, so that a thread an event wakes runs before time goes on.
void move_time_towards(u64 deadline) {
    for (;;) {
        if (g_runnable.load() > 0) return;
        const u64 now = board_time_ns();
        if (now >= deadline) return;
        clock_advance_to(std::min(deadline, std::max(now, clock_next_due())));
    }
}

// The earliest deadline of all waiters.
u64 earliest_deadline() {
    std::lock_guard<std::mutex> g(g_waiters_lock);
    u64 d = UINT64_MAX;
    for (Waiter* w : waiters()) d = std::min(d, w->deadline);
    return d;
}

// The waiter's thread blocks or runs again (known threads only).
void set_blocked(Waiter& w, bool blocked) {
    if (!w.known) return;
    std::lock_guard<std::mutex> g(g_waiters_lock);
    if (w.blocked == blocked) return;
    w.blocked = blocked;
    if (blocked) {
        g_blocked_waiters.fetch_add(1);
        g_runnable.fetch_sub(1);
    } else {
        g_blocked_waiters.fetch_sub(1);
        g_runnable.fetch_add(1);
    }
}

}  // namespace

bool board_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                      u64 deadline_ns, const std::function<bool()>& pred) {
    if (pred()) return true;
    // A known thread's wait is registered in real-time mode too, so that a
    // switch to test mode, which wakes the registered waits, finds it and
    // counts it blocked: a wait begun before the switch must not hold board
    // time still after it.
    if (!test_mode() && deadline_ns == UINT64_MAX && !tl_known) {
        cv.wait(lk, pred);
        return true;
    }
    // Registered so that moving board time past the deadline wakes the wait,
    // and so that a wake-up of cv counts the thread runnable again. A
    // thread already counted blocked (inside a blocked stretch of its own)
    // stays as it is.
    Waiter w{deadline_ns, &cv, tl_known && tl_blocked == 0, false};
    // Leaves the list and counts the thread runnable again however the wait
    // ends (also when its thread is ended inside it).
    struct Registration {
        Waiter& w;
        explicit Registration(Waiter& w_) : w(w_) {
            std::lock_guard<std::mutex> g(g_waiters_lock);
            waiters().push_back(&w);
        }
        ~Registration() {
            set_blocked(w, false);
            std::lock_guard<std::mutex> g(g_waiters_lock);
            waiters().erase(std::find(waiters().begin(), waiters().end(), &w));
        }
    } registration(w);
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
            set_blocked(w, false);
            // Slices, so that a switch to test mode is seen even when its
            // wake-up came just before this wait began.
            const u64 slice = std::min<u64>(deadline_ns - now, REAL_TIME_SLICE_NS);
            cv.wait_for(lk, std::chrono::nanoseconds(slice));
            continue;
        }
        // Test mode: the condition is false; this thread is blocked. When no
        // known thread can run any more, the waiter with the earliest
        // deadline moves board time to it.
        set_blocked(w, true);
        if (deadline_ns != UINT64_MAX && g_runnable.load() == 0 &&
            earliest_deadline() >= deadline_ns) {
            lk.unlock();
            move_time_towards(deadline_ns);
            lk.lock();
            continue;
        }
        // Host-time slices only to notice that the others blocked or that
        // time moved; they never decide an outcome.
        cv.wait_for(lk, std::chrono::milliseconds(1));
    }
    return result;
}

void board_sleep_ns(u64 ns) {
    if (ns == 0) {
        const bool idle = tl_idle_polls > 0 && tl_idle_polls == tl_accesses;
        tl_idle_polls = tl_accesses = 0;
        if (test_mode()) {
            if (idle && tl_known && !tl_in_event)
                test_quiet_yield(tl_poll_epoch);
            else
                std::this_thread::yield();
            return;
        }
        // Quiet only once the thread has polled without work for a while, so
        // that a transfer in progress (a byte every character time) is
        // served by the spinning thread at once.
        const u64 now = idle ? host_ns() : 0;
        if (!idle)
            tl_idle_since = 0;
        else if (tl_idle_since == 0)
            tl_idle_since = now;
        if (idle && now - tl_idle_since >= QUIET_AFTER_NS)
            quiet_yield(tl_poll_epoch);
        else
            std::this_thread::yield();
        return;
    }
    if (test_mode()) {
        // A wait that only board time ends.
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lk(m);
        board_wait_until(lk, cv, board_time_ns() + ns, [] { return false; });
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
