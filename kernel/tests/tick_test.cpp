// The tick on OS-timer match 3 (IRQ and FIQ paths), the timer-task queue
// with its ordering, run counts, lateness and catch-up, the NI runner, and
// the hardware timer channels, all on the board clock in test mode.
#include <vector>

#include "dispatch_fixture.h"

namespace {

using namespace ktest;

struct TaskRun {
    u32 tick;
    u16 task;
};
std::vector<TaskRun> g_runs;
u32 g_tick_zero;  // the counter when the tick started

u32 current_task() {
    for (u32 t = 1; t < K_TASK_COUNT; ++t)
        if (g_tasks[t].header && ptr_at<task_header>(g_tasks[t].header)->running_task == t)
            return t;
    return 0;
}
u32 record_run(u32, u32, u32, u32) {
    g_runs.push_back({(counter() - g_tick_zero) / TICK, static_cast<u16>(current_task())});
    return 0;
}

std::vector<u32> g_warnings;
u32 warning_spy(u32 zero, u32 code, u32, u32, u32, u32) {
    g_warnings.push_back(zero << 16 | code);
    return 0x0FE0;
}

u32 g_callbacks;
void count_callback(u32) { ++g_callbacks; }

struct Tick : Dispatch {
    TestTask tasks[4];
    void SetUp() override {
        Dispatch::SetUp();
        g_runs.clear();
        g_warnings.clear();
        g_callbacks = 0;
    }
    // A TI task that records its runs; the first one starts the tick.
    u16 timer_task(u32 i) {
        tasks[i].set_function(0, record_run);
        const bool first = !k_tick_running();
        const u16 t = install(tasks[i], KOB_TI_TASK);
        if (first) g_tick_zero = reg_read32(OSMR3) - TICK;
        return t;
    }
    static u32 start_timer(u16 task, u32 first, u32 period, u32 runs = 0, u16 priority = 0) {
        timer_start_record r{first, period, runs, priority};
        return os(OS_START_TIMER_TASK, task, w(&r));
    }
    static u32 count(u16 task) {
        u32 n = 0;
        for (const TaskRun& r : g_runs) n += r.task == task;
        return n;
    }
    static std::vector<u16> order_in_tick(u32 tick) {
        std::vector<u16> v;
        for (const TaskRun& r : g_runs)
            if (r.tick == tick) v.push_back(r.task);
        return v;
    }
};

TEST_F(Tick, PeriodAndConversion) {
    struct Case {
        u32 us, expect_us, ticks;
    };
    const Case cases[] = {{0, 1000, 3686},          {50, 1000, 3686},
                          {1137740, 1000, 3686},    {1137739, 1137739, 4193705},
                          {100000, 100000, 368640}, {100001, 100001, 368603},
                          {100, 100, 368}};
    for (const Case& c : cases) {
        start(IRQ_IMAGE);
        spb_set32(SPB_TICK_US, c.us);
        k_start_tick();
        EXPECT_EQ(spb_get32(SPB_TICK_US), c.expect_us) << c.us;
        EXPECT_EQ(spb_get32(SPB_TICK_OST), c.ticks) << c.us;
        EXPECT_EQ(g_hw_timer_period[2], c.ticks) << c.us;
        EXPECT_EQ(reg_read32(OSMR3) - counter(), c.ticks) << c.us;
        EXPECT_EQ(spb_get16(SPB_LATENESS_TASK), 0xFFFFu);
        EXPECT_EQ(spb_get8(SPB_TICK_STATE_311), 3u);
        EXPECT_NE(reg_read32(ICMR) & (1u << 29), 0u);
        EXPECT_NE(g_cpu_source_mask & (1u << 29), 0u);
        EXPECT_EQ(reg_read32(ICLR) & (1u << 29), 0u);  // IRQ path on this image
    }
}

TEST_F(Tick, TwoTasksInTheirOrderForAThousandTicks) {
    // Equal delay and priority: the task started last runs first.
    const u16 a = timer_task(0), b = timer_task(1);
    ASSERT_EQ(start_timer(a, 1, 1), 0u);
    ASSERT_EQ(start_timer(b, 1, 1), 0u);
    advance_ticks(TICK);
    EXPECT_EQ(order_in_tick(1), (std::vector<u16>{b, a}));
    // Priorities 5 and 3: 3 runs first in every tick, whichever started
    // first; periods 1 and 3.
    const u16 p5 = timer_task(2), p3 = timer_task(3);
    ASSERT_EQ(os(OS_SLEEP_TASK, a), 0u);
    ASSERT_EQ(os(OS_SLEEP_TASK, b), 0u);
    g_runs.clear();
    const u32 zero = (counter() - g_tick_zero) / TICK;
    ASSERT_EQ(start_timer(p5, 3, 3, 0, 0x105), 0u);  // only the low byte counts
    ASSERT_EQ(start_timer(p3, 3, 1, 0, 3), 0u);
    advance_ticks(1000 * TICK);
    EXPECT_EQ(count(p3), 998u);  // ticks 3 to 1000
    EXPECT_EQ(count(p5), 333u);  // ticks 3, 6, ..., 999
    EXPECT_EQ(count(a) + count(b), 0u);
    for (u32 t = zero + 3; t <= zero + 1000; t += 3)
        ASSERT_EQ(order_in_tick(t), (std::vector<u16>{p3, p5})) << t;
    EXPECT_EQ(spb_get32(SPB_SKIPPED_MATCH3), 0u);
    EXPECT_EQ(spb_get16(SPB_LATENESS_MAX), 0u);
}

TEST_F(Tick, RunCountsAndPeriodZero) {
    const u16 once = timer_task(0), every = timer_task(1);
    ASSERT_EQ(start_timer(once, 2, 5, 1), 0u);
    ASSERT_EQ(start_timer(every, 1, 0), 0u);
    EXPECT_NE(tasks[0].status()->kind & TASK_STATUS_ACTIVE, 0);
    advance_ticks(20 * TICK);
    EXPECT_EQ(count(once), 1u);
    EXPECT_EQ(count(every), 20u);
    u8 state[2] = {0xFF, 0xFF};
    ASSERT_EQ(os(OS_GET_TASK_STATE, once, w(state)), 0u);
    EXPECT_EQ(k_get16(state), 0u);
    EXPECT_EQ(tasks[0].status()->kind & TASK_STATUS_ACTIVE, 0);
    EXPECT_FALSE(k_timer_queued(once));
    // Sleeping takes a queued task out; a second sleep finds nothing.
    EXPECT_EQ(os(OS_SLEEP_TASK, every), 0u);
    EXPECT_EQ(os(OS_SLEEP_TASK, every), 0x0CE0u);
    advance_ticks(5 * TICK);
    EXPECT_EQ(count(every), 20u);
    EXPECT_EQ(spb_get16(SPB_QUEUE_HEAD), 0u);
}

TEST_F(Tick, StartRefusals) {
    const u16 t = timer_task(0);
    EXPECT_EQ(start_timer(0, 1, 1), 0x00DEu);  // the kernel's own entry is the queue's sentinel
    EXPECT_EQ(start_timer(1024, 1, 1), 0x00DEu);
    EXPECT_EQ(start_timer(t + 1, 1, 1), 0x08E0u);
    EXPECT_EQ(k_dequeue_timer_task(t), 0x0CE0u);
    // Restarting a queued task re-queues it with the new figures.
    ASSERT_EQ(start_timer(t, 100, 1), 0u);
    ASSERT_EQ(start_timer(t, 2, 1), 0u);
    advance_ticks(2 * TICK);
    EXPECT_EQ(count(t), 1u);
}

TEST_F(Tick, LatenessAndCatchUpAfterATimeJump) {
    g_os_call_table[OS_REPORT_WARNING] = warning_spy;
    const u16 t = timer_task(0);
    spb_set16(SPB_LATENESS_THRESHOLD, 3);
    ASSERT_EQ(start_timer(t, 1, 1), 0u);
    advance_ticks(3 * TICK);
    ASSERT_EQ(count(t), 3u);
    // Interrupts held off for 5 periods and a bit: the late tick counts the
    // 5 periods it missed and comes back on the period grid.
    const u32 match = reg_read32(OSMR3);
    u32 s = k_irq_off();
    advance_ticks(match - counter() + 5 * TICK + 100);
    k_irq_restore(s);
    EXPECT_EQ(count(t), 4u);
    EXPECT_EQ(spb_get32(SPB_SKIPPED_MATCH3), 5u);
    EXPECT_EQ(reg_read32(OSMR3), match + 6 * TICK);
    EXPECT_EQ(spb_get16(SPB_LATENESS_MAX), 6u);  // missed periods + carried + 1
    EXPECT_EQ(spb_get16(SPB_LATENESS_TASK), t);
    EXPECT_EQ(spb_get16(SPB_LATE_TICKS), 6u);
    EXPECT_EQ(g_warnings, (std::vector<u32>{LATENCY_WARNING_CODE}));
    EXPECT_EQ(spb_get16(SPB_LATENESS_THRESHOLD), 0xFFFFu);  // the warning fires once
    // A jump that leaves the next match 2 counts ahead: catch-up moves it
    // one more period on and counts it, and the next tick carries it.
    const u32 match2 = reg_read32(OSMR3);
    s = k_irq_off();
    advance_ticks(match2 - counter() + 4 * TICK - 2);
    k_irq_restore(s);
    EXPECT_EQ(spb_get32(SPB_SKIPPED_MATCH3), 5u + 3u + 1u);
    EXPECT_EQ(reg_read32(OSMR3), match2 + 5 * TICK);
    EXPECT_EQ(g_tick_catch_up, 1u);
    EXPECT_EQ(spb_get16(SPB_LATENESS_MAX), 3u + 6u + 1u);
    advance_ticks(2 + TICK);
    EXPECT_EQ(g_tick_catch_up, 0u);
    EXPECT_EQ(spb_get16(SPB_LATENESS_MAX), 1u + 10u + 1u);  // the carried period counts as lateness
    EXPECT_EQ(g_warnings.size(), 1u);
    // The tick keeps its period afterwards.
    const u32 runs = count(t);
    advance_ticks(10 * TICK);
    EXPECT_EQ(count(t), runs + 10);
    EXPECT_EQ(spb_get32(SPB_SKIPPED_MATCH3), 9u);
}

TEST_F(Tick, AnInterruptForAMatchTheCatchUpMovedOnCountsNothingMissed) {
    // The catch-up read the status before the match's crossing and the
    // counter after it: it moved the match a period on (and counted that
    // period) while the crossing's interrupt was already pending.
    const u16 t = timer_task(0);
    ASSERT_EQ(start_timer(t, 1, 1), 0u);
    advance_ticks(2 * TICK);
    ASSERT_EQ(count(t), 2u);
    const u32 match = reg_read32(OSMR3);
    u32 s = k_irq_off();
    advance_ticks(match - counter() + 1);
    ASSERT_NE(reg_read32(OSSR) & OSSR_M3, 0u);
    reg_write32(OSMR3, match + TICK);
    k_irq_restore(s);
    EXPECT_EQ(count(t), 3u);
    EXPECT_EQ(spb_get32(SPB_SKIPPED_MATCH3), 0u);
    EXPECT_EQ(reg_read32(OSMR3), match + TICK);  // on the grid, no period lost
    advance_ticks(TICK);
    EXPECT_EQ(count(t), 4u);
    EXPECT_EQ(reg_read32(OSMR3), match + 2 * TICK);
}

TEST_F(Tick, LateTicksMakeLaterEntriesDueInTheSameTick) {
    const u16 soon = timer_task(0), later = timer_task(1);
    ASSERT_EQ(start_timer(soon, 5, 100), 0u);
    ASSERT_EQ(start_timer(later, 7, 100), 0u);
    advance_ticks(2 * TICK);
    // Four periods lost before tick 3: the late tick runs neither (the head
    // has 3 left), the next one carries the late ticks and runs both.
    u32 s = k_irq_off();
    advance_ticks(4 * TICK);
    k_irq_restore(s);
    EXPECT_EQ(g_runs.size(), 0u);
    EXPECT_EQ(spb_get16(SPB_LATE_TICKS), 4u);
    advance_ticks(TICK);
    ASSERT_EQ(g_runs.size(), 2u);
    EXPECT_EQ(g_runs[0].task, soon);
    EXPECT_EQ(g_runs[1].task, later);
    EXPECT_EQ(g_runs[0].tick, 7u);  // the first tick after the jump, where both had run out
}

// What a task does from inside its first run: nothing, put a task to sleep,
// or start a task (itself or another) with a first delay and period.
struct QueueEdit {
    enum { none, sleep, start } what;
    u32 target;  // index into the case's tasks
    u32 first, period;
};
QueueEdit g_edits[4];
u16 g_numbers[4];
bool g_edited[4];

u32 edit_in_run(u32 a, u32 b, u32 c, u32 d) {
    record_run(a, b, c, d);
    const u32 t = current_task();
    for (u32 i = 0; i < 4; ++i) {
        if (g_numbers[i] != t || g_edited[i]) continue;
        g_edited[i] = true;
        const QueueEdit& e = g_edits[i];
        const u16 target = g_numbers[e.target];
        if (e.what == QueueEdit::sleep) {
            EXPECT_EQ(os(OS_SLEEP_TASK, target), 0u);
        }
        if (e.what == QueueEdit::start) {
            timer_start_record r{e.first, e.period, 0, 0};
            EXPECT_EQ(os(OS_START_TIMER_TASK, target, w(&r)), 0u);
        }
    }
    return 0;
}

TEST_F(Tick, TasksEditTheQueueFromInsideTheirRun) {
    struct Start {
        u32 first, period;  // first 0: not started
    };
    struct Case {
        const char* name;
        std::vector<Start> starts;
        std::vector<QueueEdit> edits;
        std::vector<std::vector<u32>> ticks;  // per task, the ticks it runs at in ticks 1-6
    };
    const QueueEdit none{QueueEdit::none, 0, 0, 0};
    const Case cases[] = {
        {"a puts itself to sleep",
         {{1, 1}, {1, 1}},
         {{QueueEdit::sleep, 0, 0, 0}, none},
         {{1}, {1, 2, 3, 4, 5, 6}}},
        {"a puts b, due in the same tick, to sleep",
         {{1, 1}, {1, 1}, {1, 2}},
         {{QueueEdit::sleep, 1, 0, 0}, none, none},
         {{1, 2, 3, 4, 5, 6}, {}, {1, 3, 5}}},
        {"a starts itself again",
         {{1, 1}, {1, 1}, {2, 2}},
         {{QueueEdit::start, 0, 3, 3}, none, none},
         {{1, 4}, {1, 2, 3, 4, 5, 6}, {2, 4, 6}}},
        {"a starts c with delay 1",
         {{1, 1}, {1, 1}, {0, 0}},
         {{QueueEdit::start, 2, 1, 1}, none, none},
         {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6}}},
        {"a starts c with delay 0",
         {{1, 1}, {1, 1}, {0, 0}},
         {{QueueEdit::start, 2, 0, 2}, none, none},
         {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {2, 4, 6}}},
        {"b starts a, which ran before it, in the same tick",
         {{1, 1}, {1, 1}},
         {none, {QueueEdit::start, 0, 2, 2}},
         {{1, 3, 5}, {1, 2, 3, 4, 5, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(IRQ_IMAGE);
        g_runs.clear();
        for (u32 i = 0; i < 4; ++i) {
            g_edits[i] = i < c.edits.size() ? c.edits[i] : none;
            g_edited[i] = false;
        }
        for (u32 i = 0; i < c.starts.size(); ++i) {
            tasks[i].set_function(0, edit_in_run);
            const bool first = !k_tick_running();
            g_numbers[i] = install(tasks[i], KOB_TI_TASK);
            if (first) g_tick_zero = reg_read32(OSMR3) - TICK;
        }
        // Started last to first, so that with equal delays the queue runs
        // them in the case's order.
        for (u32 i = static_cast<u32>(c.starts.size()); i-- > 0;) {
            if (c.starts[i].first) {
                ASSERT_EQ(start_timer(g_numbers[i], c.starts[i].first, c.starts[i].period), 0u);
            }
        }
        advance_ticks(6 * TICK);
        for (u32 i = 0; i < c.starts.size(); ++i) {
            std::vector<u32> ran;
            for (const TaskRun& r : g_runs)
                if (r.task == g_numbers[i]) ran.push_back(r.tick);
            EXPECT_EQ(ran, c.ticks[i]) << "task " << i;
        }
    }
}

TEST_F(Tick, EveryEntryRunsWhenItsAccumulatedDelayRunsOut) {
    // First delays 0, 1, 2 and 3: 0 and 1 both fall due at the next tick.
    const u16 t[4] = {timer_task(0), timer_task(1), timer_task(2), timer_task(3)};
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(start_timer(t[i], i, 10, 1), 0u);
    advance_ticks(5 * TICK);
    ASSERT_EQ(g_runs.size(), 4u);
    const u32 expect[4] = {1, 1, 2, 3};
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(g_runs[i].tick, expect[i]) << "delay " << i;
    EXPECT_EQ(spb_get16(SPB_LATE_TICKS), 0u);
}

TEST_F(Tick, CounterWrap) {
    reg_write32(OSCR, 0xFFFFFFFFu - 2 * TICK + 7);
    const u16 t = timer_task(0);
    ASSERT_EQ(start_timer(t, 1, 1), 0u);
    advance_ticks(10 * TICK);
    EXPECT_EQ(count(t), 10u);
    EXPECT_LT(counter(), 0x10000u);  // the counter wrapped on the way
    EXPECT_EQ(spb_get32(SPB_SKIPPED_MATCH3), 0u);
    EXPECT_EQ(spb_get16(SPB_LATENESS_MAX), 0u);
    EXPECT_EQ(reg_read32(OSMR3) - counter(), TICK);
}

TEST_F(Tick, HundredThousandTicks) {
    const u16 a = timer_task(0), b = timer_task(1);
    ASSERT_EQ(start_timer(a, 1, 1), 0u);
    ASSERT_EQ(start_timer(b, 7, 7), 0u);
    const u64 irq_before = sim::interrupt_delivery_stats().irq_calls;
    advance_ticks(100000ull * TICK);
    EXPECT_EQ(count(a), 100000u);
    EXPECT_EQ(count(b), 14285u);
    EXPECT_EQ(sim::interrupt_delivery_stats().irq_calls - irq_before, 100000u);
    EXPECT_EQ(spb_get32(SPB_SKIPPED_MATCH3), 0u);
    EXPECT_EQ(spb_get16(SPB_LATENESS_MAX), 0u);
}

TEST_F(Tick, FiqPath) {
    start(FIQ_IMAGE);
    const u16 t = timer_task(0);
    EXPECT_NE(reg_read32(ICLR) & (1u << 29), 0u);
    EXPECT_EQ(reg_read32(HOOK_FIQ_TICK) & 1, 1u);
    ASSERT_EQ(start_timer(t, 1, 1), 0u);
    const auto before = sim::interrupt_delivery_stats();
    advance_ticks(10 * TICK);
    EXPECT_EQ(count(t), 10u);
    EXPECT_EQ(sim::interrupt_delivery_stats().fiq_calls - before.fiq_calls, 10u);
    EXPECT_EQ(sim::interrupt_delivery_stats().irq_calls - before.irq_calls, 0u);
    // GPIO 15 held low: the wait for it ends after its bound, the tick runs.
    sim::gpio_drive(15, false);
    advance_ticks(3 * TICK);
    EXPECT_EQ(count(t), 13u);
    sim::gpio_drive(15, true);
    EXPECT_EQ(os(OS_SET_HW_TIMER, 2, 1000), 0x20E0u);
}

TEST_F(Tick, HardwareTimerChannels) {
    struct Case {
        u32 channel, period, result;
    };
    for (const Case& c :
         {Case{0, 367, 0xDE}, Case{3, 1000, 0xDE}, Case{1, 1, 0xDE}, Case{0, 368, 0}})
        EXPECT_EQ(os(OS_SET_HW_TIMER, c.channel, c.period), c.result)
            << c.channel << " " << c.period;
    ASSERT_EQ(os(OS_ATTACH_IRQ, 0, addr_of(reinterpret_cast<void*>(count_callback)), 12),
              0u);  // source 27
    advance_ticks(368);
    EXPECT_EQ(g_callbacks, 1u);
    advance_ticks(368 * 9);
    EXPECT_EQ(g_callbacks, 10u);
    EXPECT_EQ(reg_read32(OSMR1) - counter(), 368u);
    u8 st[6];
    ASSERT_EQ(os(OS_GET_HW_TIMER_STATUS, 0, w(st)), 0u);
    EXPECT_EQ(k_get16(st), (368u << 14) / 50790);
    EXPECT_EQ(k_get16(st + 2), 2u);
    EXPECT_EQ(k_get16(st + 4), 0x41u);
    ASSERT_EQ(os(OS_GET_HW_TIMER_STATUS, 0, w(st)), 0u);
    EXPECT_EQ(k_get16(st + 4), 1u);  // the expired flag was cleared
    EXPECT_EQ(os(OS_GET_HW_TIMER_STATUS, 3, w(st)), 0xDEu);
    // Stopped: nothing left, source masked, no more callbacks.
    ASSERT_EQ(os(OS_SET_HW_TIMER, 0, 0), 0u);
    advance_ticks(368 * 3);
    EXPECT_EQ(g_callbacks, 10u);
    ASSERT_EQ(os(OS_GET_HW_TIMER_STATUS, 0, w(st)), 0u);
    EXPECT_EQ(k_get16(st), 0u);
    EXPECT_EQ(k_get16(st + 2), 0u);
    // A long period reports the most the field holds.
    ASSERT_EQ(os(OS_SET_HW_TIMER, 1, 4000000), 0u);
    ASSERT_EQ(os(OS_GET_HW_TIMER_STATUS, 1, w(st)), 0u);
    EXPECT_EQ(k_get16(st), 0xFFFFu);
    // Microseconds: 1000 become 3099 counts.
    ASSERT_EQ(os(OS_SET_HW_TIMER_US, 0, 0xFFFF, 1000), 0u);
    EXPECT_EQ(reg_read32(OSMR1) - counter(), 3099u);
    // Channel 2 is match 3: refused while the tick runs.
    ASSERT_EQ(os(OS_SET_HW_TIMER, 2, 1000), 0u);
    advance_ticks(1000);
    ASSERT_EQ(os(OS_GET_HW_TIMER_STATUS, 2, w(st)), 0u);
    EXPECT_EQ(k_get16(st + 4), 0x41u);
    ASSERT_EQ(os(OS_SET_HW_TIMER, 2, 0), 0u);
    timer_task(0);
    EXPECT_EQ(os(OS_SET_HW_TIMER, 2, 1000), 0x20E0u);
}

TEST_F(Tick, ConvertTime) {
    struct Case {
        u32 value, result, out;
    };
    for (const Case& c :
         {Case{0, 0, 0}, Case{1000, 0, 1189}, Case{55110, 0, 65535}, Case{55111, 0xDE, 0xCCCC}}) {
        u8 out[2] = {0xCC, 0xCC};
        EXPECT_EQ(os(OS_CONVERT_TIME, c.value, w(out)), c.result) << c.value;
        EXPECT_EQ(k_get16(out), c.out) << c.value;
    }
    EXPECT_EQ(os(OS_REPORT_WARNING, 0, 0xCBCB), 0x0FE0u);
}

// ---- the NI runner ---------------------------------------------------------------

std::vector<u16> g_ni_runs;
u32 ni_main(u32, u32, u32, u32) {
    g_ni_runs.push_back(static_cast<u16>(current_task()));
    return 0;
}

u32 run_ni() {
    u8 out[4] = {};
    u32 n = 0;
    EXPECT_EQ(IOControl(0, IOCTL_K_RUN_NI, nullptr, 0, out, 4, &n), 1);
    EXPECT_EQ(n, 4u);
    return k_get32(out);
}

TEST_F(Tick, NiWakeUpModesAndSteps) {
    g_ni_runs.clear();
    TestTask a, b;
    a.set_function(0, ni_main);
    b.set_function(0, ni_main);
    const u16 ta = install(a, KOB_NI_TASK), tb = install(b, KOB_NI_TASK);
    EXPECT_EQ(os(OS_WAKEUP_TASK, 0, 1), 0xDEu);
    EXPECT_EQ(os(OS_WAKEUP_TASK, 1024, 1), 0xDEu);
    EXPECT_EQ(os(OS_WAKEUP_TASK, tb + 1, 1), 0x08E0u);
    EXPECT_EQ(os(OS_WAKEUP_TASK, ta, 4), 0xDEu);
    ASSERT_EQ(os(OS_WAKEUP_TASK, ta, 1), 0u);
    EXPECT_EQ(g_wake_host.exchange(0), 1u);
    // Mode 1 for a task already listed changes nothing and sets no flag.
    ASSERT_EQ(os(OS_WAKEUP_TASK, ta, 1), 0u);
    EXPECT_EQ(g_wake_host.load(), 0u);
    EXPECT_EQ(spb_get16(SPB_NI_LIST_LENGTH), 1u);
    ASSERT_EQ(os(OS_WAKEUP_TASK, tb, 1), 0u);
    // The one-shot call: mode 3 refused while one is pending, mode 2
    // replaces it.
    ASSERT_EQ(os(OS_WAKEUP_TASK, ta, 2), 0u);
    EXPECT_EQ(os(OS_WAKEUP_TASK, tb, 3), 0x20E0u);
    ASSERT_EQ(os(OS_WAKEUP_TASK, tb, 2), 0u);
    EXPECT_EQ(spb_get16(SPB_ONESHOT_TASK), tb);
    // One call per step: the one-shot first, then round robin.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run_ni(), 1u);
    EXPECT_EQ(g_ni_runs, (std::vector<u16>{tb, ta, tb, ta, tb}));
    EXPECT_EQ(spb_get16(SPB_NI_LAST_TASK), tb);
    // State: the number of list entries.
    u8 st[2];
    os(OS_GET_TASK_STATE, ta, w(st));
    EXPECT_EQ(k_get16(st), 1u);
    // Sleeping a task listed twice removes only its later entry.
    spb_set16(SPB_NI_LIST_LENGTH, 3);
    g_ni_run_list[2] = {a.head.functions[0], ta};  // a then b then a
    ASSERT_EQ(os(OS_SLEEP_TASK, ta), 0u);
    EXPECT_EQ(spb_get16(SPB_NI_LIST_LENGTH), 2u);
    EXPECT_EQ(g_ni_run_list[0].task, ta);
    EXPECT_EQ(g_ni_run_list[1].task, tb);
    ASSERT_EQ(os(OS_SLEEP_TASK, ta), 0u);
    EXPECT_EQ(os(OS_SLEEP_TASK, ta), 0x0CE0u);
    ASSERT_EQ(os(OS_SLEEP_TASK, tb), 0u);
    EXPECT_EQ(run_ni(), 0u);
}

}  // namespace
