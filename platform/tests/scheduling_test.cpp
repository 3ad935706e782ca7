// Windows CE's scheduling on the module's one processor under the host's
// real-time scheduling: strict priority order, a waiter woken by a lower
// thread's signal runs before the signaller goes on, and priority changes
// take effect at once. These need a host that permits real-time scheduling
// and are skipped elsewhere; the verdicts never depend on host timing, only
// on what the priority order forbids. The priority map is checked
// everywhere.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "sim/scheduling.h"
#include "sim/wince.h"

namespace {

// Started before any Windows CE thread exists, as the board program does.
const sim::scheduling_outcome g_scheduling =
    sim::start_board_scheduling(sim::realtime_choice::on, 1);

#define NEED_REALTIME()         \
    if (!g_scheduling.realtime) \
    GTEST_SKIP() << "real-time scheduling is not permitted on this host: " << g_scheduling.line

// The test's own thread stays above every thread it starts, and blocks
// whenever they are to run.
void run_on_top() { ASSERT_TRUE(CeSetThreadPriority(GetCurrentThread(), 10)); }

HANDLE start_at(int priority, LPTHREAD_START_ROUTINE fn, void* arg) {
    HANDLE h = CreateThread(nullptr, 0, fn, arg, CREATE_SUSPENDED, nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(CeSetThreadPriority(h, priority));
    ResumeThread(h);
    return h;
}

// Sleeps until done() holds (bounded, so a fault ends instead of hanging).
template <typename F>
bool sleep_until(F done) {
    for (int i = 0; i < 10000 && !done(); ++i) Sleep(1);
    return done();
}

struct Spinner {
    std::atomic<u32> count{0};
    std::atomic<bool> stop{false};
};
DWORD spin(LPVOID p) {
    auto* s = static_cast<Spinner*>(p);
    while (!s->stop.load(std::memory_order_relaxed)) s->count.fetch_add(1);
    return 0;
}

void spin_host_ms(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {}
}

TEST(Scheduling, PrioritiesMapInOrderWithTheClassicEightApart) {
    for (sim::host_priority_range r :
         {sim::host_priority_range{1, 98}, sim::host_priority_range{1, 19},
          sim::host_priority_range{1, 4}}) {
        SCOPED_TRACE(r.highest);
        EXPECT_EQ(sim::host_priority_for(0, r), r.highest);
        EXPECT_EQ(sim::host_priority_for(255, r), r.lowest);
        for (int ce = 1; ce < 256; ++ce)
            EXPECT_LE(sim::host_priority_for(ce, r), sim::host_priority_for(ce - 1, r)) << ce;
        if (r.highest - r.lowest + 1 >= 9) {
            for (int ce = 248; ce < 255; ++ce)
                EXPECT_EQ(sim::host_priority_for(ce, r), sim::host_priority_for(ce + 1, r) + 1);
        }
    }
    // The board's own priorities stay apart on a full range.
    const sim::host_priority_range full{1, 98};
    std::vector<int> levels;
    for (int ce : {2, 50, 100, 199, 248, 251, 255})
        levels.push_back(sim::host_priority_for(ce, full));
    for (size_t i = 1; i < levels.size(); ++i) EXPECT_GT(levels[i - 1], levels[i]);
}

TEST(Scheduling, ALowerThreadMakesNoProgressWhileAHigherOneSpins) {
    NEED_REALTIME();
    run_on_top();
    Spinner low;
    HANDLE l = start_at(100, spin, &low);
    ASSERT_TRUE(sleep_until([&] { return low.count.load() > 0; }));
    struct High {
        Spinner* low;
        u32 before = 0, after = 0;
    } high{&low};
    HANDLE h = start_at(
        50,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<High*>(p);
            s->before = s->low->count.load();
            spin_host_ms(50);
            s->after = s->low->count.load();
            return 0;
        },
        &high);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(high.after, high.before);
    // Once the higher one is done the lower one runs again.
    const u32 resumed = low.count.load();
    EXPECT_TRUE(sleep_until([&] { return low.count.load() != resumed; }));
    low.stop = true;
    EXPECT_EQ(WaitForSingleObject(l, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    CloseHandle(l);
}

TEST(Scheduling, AnEventWakesAHigherWaiterBeforeTheSetterGoesOn) {
    NEED_REALTIME();
    run_on_top();
    struct Order {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::atomic<int> next{0};
        int waiter = -1, setter = -1;
    } order;
    HANDLE w = start_at(
        50,
        [](LPVOID p) -> DWORD {
            auto* o = static_cast<Order*>(p);
            WaitForSingleObject(o->event, INFINITE);
            o->waiter = o->next.fetch_add(1);
            return 0;
        },
        &order);
    ASSERT_TRUE(sleep_until([&] { return sim::wince::threads_waiting_on(order.event) == 1; }));
    HANDLE s = start_at(
        100,
        [](LPVOID p) -> DWORD {
            auto* o = static_cast<Order*>(p);
            SetEvent(o->event);
            o->setter = o->next.fetch_add(1);
            return 0;
        },
        &order);
    EXPECT_EQ(WaitForSingleObject(s, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(w, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(order.waiter, 0);
    EXPECT_EQ(order.setter, 1);
    CloseHandle(order.event);
    CloseHandle(s);
    CloseHandle(w);
}

TEST(Scheduling, APriorityChangeReordersAtOnce) {
    NEED_REALTIME();
    run_on_top();
    Spinner a, b;
    HANDLE ha = start_at(100, spin, &a);
    HANDLE hb = start_at(110, spin, &b);
    ASSERT_TRUE(sleep_until([&] { return a.count.load() > 0; }));
    EXPECT_EQ(b.count.load(), 0u);
    EXPECT_EQ(CeGetThreadPriority(hb), 110);

    ASSERT_TRUE(CeSetThreadPriority(hb, 90));
    const u32 a_then = a.count.load();
    ASSERT_TRUE(sleep_until([&] { return b.count.load() > 1000; }));
    EXPECT_EQ(a.count.load(), a_then);

    // And back: the classic call reaches the same levels (7 is 255).
    ASSERT_TRUE(SetThreadPriority(hb, THREAD_PRIORITY_IDLE));
    const u32 b_then = b.count.load();
    ASSERT_TRUE(sleep_until([&] { return a.count.load() > a_then + 1000; }));
    EXPECT_EQ(b.count.load(), b_then);
    a.stop = b.stop = true;
    EXPECT_EQ(WaitForSingleObject(ha, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hb, 10000), WAIT_OBJECT_0);
    CloseHandle(ha);
    CloseHandle(hb);
}

}  // namespace
