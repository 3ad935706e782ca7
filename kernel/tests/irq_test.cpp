// Interrupt dispatch: the hook's return mask, callback lists, II chains on
// processor and GPIO sources, module interrupt lines, masking and pending
// services, DMA channels and the host signal.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "buffer.h"
#include "clock.h"
#include "dispatch_fixture.h"

namespace {

using namespace ktest;

u32 fn(void (*f)(u32)) { return addr_of(reinterpret_cast<void*>(f)); }

std::vector<u32> g_calls;
void record_call(u32 user) { g_calls.push_back(user); }
void other_call(u32 user) { g_calls.push_back(0x10000 | user); }
// A driver's line callback: serves its module, which drops its request.
sim::ModuleModel* g_module;
void ack_call(u32 user) {
    g_calls.push_back(user);
    g_module->set_irq(false);
}

std::vector<u16> g_runs;
u32 g_unlink_self;
u32 running_task() {
    // The running task's number, from the header it runs with.
    for (u32 t = 1; t < K_TASK_COUNT; ++t)
        if (g_tasks[t].header && ptr_at<task_header>(g_tasks[t].header)->running_task == t)
            return t;
    return 0;
}
u32 ii_main(u32, u32, u32, u32) {
    const u32 t = running_task();
    g_runs.push_back(static_cast<u16>(t));
    if (t == g_unlink_self) os(OS_SLEEP_TASK, t);
    return 0;
}

struct Irq : Dispatch {
    void SetUp() override {
        Dispatch::SetUp();
        g_calls.clear();
        g_runs.clear();
        g_unlink_self = 0;
        g_module = &module();
    }
    // The test module raises its request; the board image delivers.
    void raise_line() {
        module().set_irq(true);
        sim::deliver_interrupts();
    }
    static void edge(unsigned gpio) {
        sim::gpio_drive(gpio, false);
        sim::gpio_drive(gpio, true);
        sim::deliver_interrupts();
    }
    static u32 attach(u32 user, void (*cb)(u32), u32 type) {
        return os(OS_ATTACH_IRQ, user, fn(cb), type);
    }
    static u32 detach(u32 user, void (*cb)(u32), u32 type) {
        return os(OS_DETACH_IRQ, user, fn(cb), type);
    }
};

TEST_F(Irq, ReturnMaskKeepsBitTenAndClearsBitZero) {
    // Nothing pending: nothing consumed.
    EXPECT_EQ(dispatch_once(), 0xFFFFFFFEu);
    // A source the kernel consumes is taken out; bit 10 stays even when its
    // callback list runs.
    ASSERT_EQ(attach(1, record_call, 3), 0u);  // type 3 = source 10
    ASSERT_EQ(attach(2, record_call, 9), 0u);  // type 9 = source 7
    os(OS_UNMASK_CPU_IRQ, 7);
    u32 s = k_irq_off();
    sim::set_interrupt_level(7, true);
    sim::gpio_drive(12, true);  // GPIO 12's edge makes source 10 pending
    u32 dummy = 0;
    const u32 back = k_irq_hook(&dummy);
    sim::set_interrupt_level(7, false);
    k_irq_restore(s);
    EXPECT_EQ(back, ~(1u | (1u << 7)));
    EXPECT_EQ(back & 0x400u, 0x400u);
    EXPECT_EQ(g_calls, (std::vector<u32>{2, 1}));  // ascending: source 7, then source 10
}

TEST_F(Irq, CallbackListsAndThePool) {
    // Unknown types are refused, as is a callback of 0.
    for (u32 type : {0u, 15u, 99u}) EXPECT_EQ(attach(1, record_call, type), 0x15E0u) << type;
    EXPECT_EQ(os(OS_ATTACH_IRQ, 1, 0, 9), 0x15E0u);
    EXPECT_EQ(detach(1, record_call, 15), 0x15E0u);
    // The same pair twice keeps one node.
    ASSERT_EQ(attach(7, record_call, 9), 0u);
    ASSERT_EQ(attach(7, record_call, 9), 0u);
    ASSERT_EQ(attach(8, record_call, 9), 0u);
    EXPECT_EQ(g_irq_nodes[7].next, 32u);
    EXPECT_EQ(g_irq_nodes[32].next, 0u);
    EXPECT_NE(g_cpu_source_mask & (1u << 7), 0u);
    // Detaching the head of a two-node list leaves the second as the head
    // and frees its node.
    ASSERT_EQ(detach(7, record_call, 9), 0u);
    EXPECT_EQ(g_irq_nodes[7].user, 8u);
    EXPECT_EQ(g_irq_nodes[7].next, 0u);
    EXPECT_EQ(g_irq_nodes[32].callback, 0u);
    ASSERT_EQ(detach(8, record_call, 9), 0u);
    EXPECT_EQ(g_cpu_source_mask & (1u << 7), 0u);
    EXPECT_EQ(detach(8, record_call, 9), 0u);  // nothing matched: still 0
    // 224 pool nodes behind the head; the next new pair finds none.
    ASSERT_EQ(attach(0, record_call, 10), 0u);
    for (u32 u = 1; u <= 224; ++u) ASSERT_EQ(attach(u, record_call, 10), 0u) << u;
    EXPECT_EQ(attach(225, record_call, 10), 0x15E0u);
    EXPECT_EQ(attach(100, record_call, 10), 0u);  // an existing pair still succeeds
}

TEST_F(Irq, PseudoSourcesRunOnTheCarrierAndDetachTouchesNoChain) {
    // Type 1 = the module lines (source 0), type 2 = the carrier event
    // (source 1); both need the carrier's interrupt output (status bit 31).
    ASSERT_EQ(attach(5, record_call, 1), 0u);
    ASSERT_EQ(attach(6, other_call, 2), 0u);
    EXPECT_EQ(g_cpu_source_mask, 1u << 10);
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, MODULE_LINE, 3, 0, 1, fn(ack_call), 1), 0u);
    const u32 masks[4] = {g_cpu_source_mask, g_gpio_masks[0], g_gpio_masks[1], g_gpio_masks[2]};
    raise_line();
    EXPECT_EQ(g_calls, (std::vector<u32>{5, 1}));  // list 0 with source 10, then the line's entry
    g_calls.clear();
    reg_write32(CARRIER_BASE + 0x64, reg_read32(CARRIER_BASE + 0x64) | (1u << 20));
    board->carrier().raise_event();
    sim::deliver_interrupts();
    EXPECT_EQ(g_calls, (std::vector<u32>{0x10006u}));
    EXPECT_EQ(board->carrier().status() & (1u << 20), 0u);  // the event was cleared
    // Detaching a pseudo-source recomputes no chain and changes no mask.
    ASSERT_EQ(detach(5, record_call, 1), 0u);
    ASSERT_EQ(detach(6, other_call, 2), 0u);
    EXPECT_EQ(g_cpu_source_mask, masks[0]);
    EXPECT_EQ(g_gpio_masks[0], masks[1]);
    EXPECT_EQ(g_gpio_masks[1], masks[2]);
    EXPECT_EQ(g_gpio_masks[2], masks[3]);
}

TEST_F(Irq, MaskAndPendingServices) {
    struct Case {
        u32 slot, source, result;
    };
    const Case cases[] = {
        {OS_MASK_CPU_IRQ, 26, 0xDE},       {OS_MASK_CPU_IRQ, 32, 0xDE},
        {OS_UNMASK_CPU_IRQ, 12, 0xDE},     {OS_UNMASK_CPU_IRQ, 20, 0},
        {OS_MASK_CPU_IRQ, 20, 0},          {OS_CLEAR_IRQ_PENDING, 3, 0xDE},
        {OS_CLEAR_IRQ_PENDING, 8, 0},      {OS_CLEAR_IRQ_PENDING, 32, 0xDE},
        {OS_CLEAR_IRQ_PENDING, 33, 0xDE},  {OS_CLEAR_IRQ_PENDING, 34, 0},
        {OS_CLEAR_IRQ_PENDING, 70, 0xDE},  {OS_CLEAR_IRQ_PENDING, 100, 0},
        {OS_CLEAR_IRQ_PENDING, 112, 0},    {OS_CLEAR_IRQ_PENDING, 113, 0xDE},
        {OS_CLEAR_IRQ_PENDING, 116, 0xDE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os(c.slot, c.source), c.result) << c.slot << " " << c.source;
    os(OS_UNMASK_CPU_IRQ, 22);
    EXPECT_NE(reg_read32(ICMR) & (1u << 22), 0u);
    os(OS_MASK_CPU_IRQ, 22);
    EXPECT_EQ(reg_read32(ICMR) & (1u << 22), 0u);
    // Clearing source 100 clears GPIO 68's edge bit.
    u32 s = k_irq_off();
    reg_write32(GRER2, 1u << 4);
    sim::gpio_drive(68, true);
    EXPECT_NE(reg_read32(GEDR0 + 8) & (1u << 4), 0u);
    EXPECT_EQ(os(OS_CLEAR_IRQ_PENDING, 100), 0u);
    EXPECT_EQ(reg_read32(GEDR0 + 8) & (1u << 4), 0u);
    k_irq_restore(s);
}

TEST_F(Irq, IiTaskOnGpio68RunsOnItsEdgeWhichIsCleared) {
    TestTask t;
    t.set_function(0, ii_main);
    const u16 task = install(t, KOB_II_TASK, 100, true);
    ASSERT_TRUE(k_ii_chained(task));
    EXPECT_NE(g_gpio_masks[2] & (1u << 4), 0u);
    EXPECT_NE(t.status()->kind & TASK_STATUS_ACTIVE, 0);
    reg_write32(GRER2, (1u << 4) | (1u << 5));
    u32 s = k_irq_off();
    sim::gpio_drive(68, true);
    sim::gpio_drive(69, true);  // a GPIO edge nobody serves keeps its bit
    u32 dummy = 0;
    k_irq_hook(&dummy);
    EXPECT_EQ(g_runs, (std::vector<u16>{task}));
    EXPECT_EQ(reg_read32(GEDR0 + 8) & (3u << 4), 1u << 5);
    k_irq_restore(s);
    // Through the board image: the next edge runs it again.
    edge(68);
    EXPECT_EQ(g_runs.size(), 2u);
}

TEST_F(Irq, IiChainIsServedNewestFirstAndATaskMayUnlinkItself) {
    TestTask a, b, c;
    for (TestTask* t : {&a, &b, &c}) t->set_function(0, ii_main);
    const u16 ta = install(a, KOB_II_TASK, 100, true);
    const u16 tb = install(b, KOB_II_TASK, 100, true);
    const u16 tc = install(c, KOB_II_TASK, 100);
    EXPECT_EQ(os(OS_WAKEUP_TASK, tc, 1), 0u);  // waking chains it at the front
    EXPECT_EQ(os(OS_WAKEUP_TASK, tc, 1), 0u);  // already chained: nothing
    reg_write32(GRER2, 1u << 4);
    g_unlink_self = tb;
    edge(68);
    EXPECT_EQ(g_runs, (std::vector<u16>{tc, tb, ta}));
    EXPECT_FALSE(k_ii_chained(tb));
    EXPECT_EQ(b.status()->kind & TASK_STATUS_ACTIVE, 0);
    g_runs.clear();
    edge(68);
    EXPECT_EQ(g_runs, (std::vector<u16>{tc, ta}));
    EXPECT_EQ(os(OS_SLEEP_TASK, tb), 0x0CE0u);
    // The last task out of the chain takes the source's bit with it.
    os(OS_SLEEP_TASK, ta);
    os(OS_SLEEP_TASK, tc);
    EXPECT_EQ(g_gpio_masks[2] & (1u << 4), 0u);
}

TEST_F(Irq, SlotLineCallbackRunsWhenTheModuleRaisesItsLine) {
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, MODULE_LINE, 5, 0, 0xABC, fn(ack_call), 1), 0u);
    EXPECT_EQ(g_line_mask, 1u << MODULE_LINE);
    EXPECT_EQ(board->cpu().line_enable_mask(), 1u << MODULE_LINE);  // mirrored into register 132
    raise_line();
    EXPECT_EQ(g_calls, (std::vector<u32>{0xABC}));
    // A user value of 0 calls function key2 of task key.
    TestTask t;
    static u32 proc_runs;
    proc_runs = 0;
    t.set_function(2, [](u32, u32, u32, u32) -> u32 {
        ++proc_runs;
        g_module->set_irq(false);
        return 0;
    });
    const u16 task = install(t, KOB_NI_TASK);
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, MODULE_LINE, 5, 0, 0, 0, 0), 0u);
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, MODULE_LINE, task, 2, 0, fn(record_call), 1), 0u);
    raise_line();
    EXPECT_EQ(proc_runs, 1u);
    EXPECT_EQ(g_calls, (std::vector<u32>{0xABC}));
}

TEST_F(Irq, SlotLineEntries) {
    EXPECT_EQ(os(OS_ATTACH_SLOT_IRQ, 16, 1, 0, 1, fn(record_call), 1), 0x02E0u);
    for (u32 k = 0; k < 16; ++k)
        ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, 4, k, 9, k + 1, fn(record_call), 1), 0u);
    EXPECT_EQ(os(OS_ATTACH_SLOT_IRQ, 4, 99, 9, 1, fn(record_call), 1), 0x99E0u);
    // Replacing the callback of a known key pair keeps one entry.
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, 5, 1, 2, 7, fn(record_call), 1), 0u);
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, 5, 1, 2, 8, fn(other_call), 1), 0u);
    EXPECT_EQ(g_slot_lines[5].count, 1u);
    EXPECT_EQ(g_slot_lines[5].entries[0].callback, fn(other_call));
    EXPECT_EQ(g_slot_lines[5].entries[0].user, 8u);
    // Removing moves the later entries up; the last one out clears the
    // line's bit in the mask and in register 132.
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, 4, 0, 9, 0, 0, 0), 0u);
    EXPECT_EQ(g_slot_lines[4].count, 15u);
    EXPECT_EQ(g_slot_lines[4].entries[0].key, 1u);
    EXPECT_EQ(os(OS_ATTACH_SLOT_IRQ, 4, 77, 9, 0, 0, 0), 0u);  // unknown pair
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, 5, 1, 2, 0, 0, 0), 0u);
    EXPECT_EQ(g_line_mask, 1u << 4);
    EXPECT_EQ(board->cpu().line_enable_mask(), 1u << 4);
}

TEST_F(Irq, LineMaskWriteFailureLeavesTheEntryWithoutItsBit) {
    spb_set8(SPB_CARRIER_BUS_ADDRESS, 0x7E);  // nobody answers there
    EXPECT_EQ(os(OS_ATTACH_SLOT_IRQ, 6, 1, 2, 3, fn(record_call), 1), 0x040Du);
    EXPECT_EQ(g_slot_lines[6].count, 1u);
    EXPECT_EQ(g_line_mask, 0u);
}

TEST_F(Irq, RepeatingAlarmIsRearmed) {
    g_alarm_mode = 4;  // every minute
    ASSERT_EQ(os(OS_UNMASK_CPU_IRQ, 31), 0u);
    reg_write32(RTAR, reg_read32(RCNR) + 1);
    reg_write32(RTSR, 1u << 2);  // alarm interrupt enabled
    sim::clock_advance_ns(1'000'000'000);
    EXPECT_EQ(reg_read32(RTAR), reg_read32(RCNR) + 60);
    EXPECT_EQ(reg_read32(RTSR) & 1, 0u);
    sim::clock_advance_ns(60'000'000'000);
    EXPECT_EQ(reg_read32(RTAR), reg_read32(RCNR) + 60);
}

TEST_F(Irq, ALineThatStaysPendingIsServedInBoundedPasses) {
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, MODULE_LINE, 5, 0, 1, fn(record_call), 1), 0u);
    raise_line();  // never dropped
    EXPECT_EQ(g_calls.size(), K_SLOT_SCAN_PASSES);
    g_calls.clear();
    dispatch_once();
    EXPECT_EQ(g_calls.size(), K_SLOT_SCAN_PASSES);
    module().set_irq(false);
}

TEST_F(Irq, SoftwareLinesAreServedAndCleared) {
    ASSERT_EQ(os(OS_ATTACH_SLOT_IRQ, 3, 5, 0, 33, fn(record_call), 1), 0u);
    sim::raise_soft_module_line(3);
    sim::raise_soft_module_line(9);  // not enabled: stays raised
    sim::deliver_interrupts();
    EXPECT_EQ(g_calls, (std::vector<u32>{33}));
    EXPECT_EQ(reg_read32(HOOK_SOFT_LINES), 1u << 9);
}

TEST_F(Irq, HostSignalAtMostOncePerPoll) {
    TestTask t;
    const u16 task = install(t, KOB_NI_TASK);
    u32 request = 0;
    dispatch_once(&request);
    EXPECT_EQ(request, 0u);
    EXPECT_EQ(g_signal_outstanding.load(), 0u);
    ASSERT_EQ(os(OS_WAKEUP_TASK, task, 1), 0u);
    dispatch_once(&request);
    EXPECT_EQ(request, 1u);
    EXPECT_EQ(g_signal_outstanding.load(), 1u);
    // More work before the poll asks for nothing more.
    ASSERT_EQ(os(OS_WAKEUP_TASK, task, 2), 0u);
    request = 0;
    dispatch_once(&request);
    EXPECT_EQ(request, 0u);
    EXPECT_NE(g_wake_host.load(), 0u);  // kept for after the poll
    u8 cause[4] = {};
    u32 n = 0;
    ASSERT_EQ(IOControl(0, IOCTL_K_POLL_STATUS, nullptr, 0, cause, 4, &n), 1);
    EXPECT_NE(k_get32(cause) & KCAUSE_NI_READY, 0u);
    dispatch_once(&request);
    EXPECT_EQ(request, 1u);
    // Through the board image: system interrupt 37, once per poll.
    IOControl(0, IOCTL_K_POLL_STATUS, nullptr, 0, cause, 4, &n);
    const u64 before = sim::interrupt_delivery_stats().sysintr37;
    os(OS_WAKEUP_TASK, task, 2);
    sim::raise_soft_module_line(0);
    sim::deliver_interrupts();
    sim::raise_soft_module_line(0);
    sim::deliver_interrupts();
    EXPECT_EQ(sim::interrupt_delivery_stats().sysintr37, before + 1);
    // With the NI thread busy, waking asks for nothing.
    IOControl(0, IOCTL_K_POLL_STATUS, nullptr, 0, cause, 4, &n);
    u32 busy = 1;
    ASSERT_EQ(IOControl(0, IOCTL_K_NI_BUSY, &busy, 4, nullptr, 0, &n), 1);
    os(OS_WAKEUP_TASK, task, 2);
    request = 0;
    dispatch_once(&request);
    EXPECT_EQ(request, 0u);
}

std::atomic<u32> g_quiet_runs, g_unchained_runs;
u32 quiet_main(u32, u32, u32, u32) {
    g_quiet_runs.fetch_add(1);
    // A thread's sleep must wait for the interrupt to end, not unchain the
    // task under its run.
    for (int i = 0; i < 50; ++i)
        if (!k_ii_chained(static_cast<u16>(running_task()))) g_unchained_runs.fetch_add(1);
    return 0;
}

// Waking and sleeping from a thread while interrupts walk the chain and
// another thread runs NI steps: every edit is made with interrupts off, so
// the chain and the run list stay whole.
TEST_F(Irq, ChainAndRunListEditsRaceWithInterrupts) {
    TestTask a, b, n;
    for (TestTask* t : {&a, &b}) t->set_function(0, quiet_main);
    const u16 ta = install(a, KOB_II_TASK, 100), tb = install(b, KOB_II_TASK, 100),
              tn = install(n, KOB_NI_TASK);
    reg_write32(GRER2, 1u << 4);
    std::atomic<bool> done{false};
    // The interrupt thread goes on for some rounds after the edits end,
    // however late the host schedules it: those interrupts find the chain
    // that the last round leaves.
    std::thread irq([&] {
        for (u32 after = 0; !done.load() || after++ < 100;) {
            edge(68);
            u8 out[4];
            u32 count = 0;
            IOControl(0, IOCTL_K_RUN_NI, nullptr, 0, out, 4, &count);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        os(OS_WAKEUP_TASK, ta, 1);
        os(OS_WAKEUP_TASK, tb, 1);
        os(OS_SLEEP_TASK, ta);
        if (i % 2 == 0) os(OS_SLEEP_TASK, tb);
        if (i % 16 == 0) {
            os(OS_WAKEUP_TASK, tn, 1);
            os(OS_WAKEUP_TASK, tn, 2);
            os(OS_SLEEP_TASK, tn);
        }
    }
    done.store(true);
    irq.join();
    EXPECT_GT(g_quiet_runs.load(), 0u);
    EXPECT_EQ(g_unchained_runs.load(), 0u);
    // The chain holds exactly the chained tasks, each once.
    std::vector<u16> chain;
    for (u16 t = g_ii_heads[100 - 7]; t != 0 && chain.size() < 4; t = g_ii_links[t].next)
        chain.push_back(t);
    std::vector<u16> chained;
    for (u16 t : {ta, tb})
        if (k_ii_chained(t)) chained.push_back(t);
    EXPECT_EQ(chain.size(), chained.size());
    for (u16 t : chained) EXPECT_NE(std::find(chain.begin(), chain.end(), t), chain.end()) << t;
    EXPECT_TRUE(k_ii_chained(tb));  // the last round woke it and left it
    EXPECT_FALSE(k_ii_chained(ta));
    EXPECT_EQ((b.status()->kind & TASK_STATUS_ACTIVE) != 0, k_ii_chained(tb));
    EXPECT_EQ(a.status()->kind & TASK_STATUS_ACTIVE, 0);
    EXPECT_EQ(spb_get16(SPB_NI_LIST_LENGTH), 0u);
}

TEST_F(Irq, DmaChannels) {
    const u8* in_use = ptr_at<u8>(SHARED_AREA);
    u8 ch = 0xFF;
    for (u32 c = 0; c < DMA_CHANNEL_COUNT; ++c) {
        ASSERT_EQ(os(OS_ALLOC_DMA_CHANNEL, w(&ch), 1), 0u);
        EXPECT_EQ(ch, c);
        EXPECT_EQ(in_use[c], 1);
    }
    EXPECT_EQ(g_kernel_dma_mask, 0xFFFFu);
    EXPECT_EQ(os(OS_ALLOC_DMA_CHANNEL, w(&ch), 1), 0x20E0u);
    ch = 16;
    EXPECT_EQ(os(OS_ALLOC_DMA_CHANNEL, w(&ch), 0), 0x14E0u);
    ch = 3;
    ASSERT_EQ(os(OS_ALLOC_DMA_CHANNEL, w(&ch), 0), 0u);
    EXPECT_EQ(in_use[3], 0);
    EXPECT_EQ(g_kernel_dma_mask, 0xFFF7u);
    ch = 0xFF;
    ASSERT_EQ(os(OS_ALLOC_DMA_CHANNEL, w(&ch), 1), 0u);
    EXPECT_EQ(ch, 3);
}

}  // namespace
