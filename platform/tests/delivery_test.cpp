// The board image's interrupt delivery, the interrupt controller, GPIO, RTC
// and the image's KernelIoControl answers.

#include <atomic>
#include <thread>
#include <vector>

#include "board/cpu.h"
#include "board_fixture.h"
#include "sim/gpio.h"

using namespace fixture;

namespace {

// The hook of a kernel that consumes the tick: it re-arms match 3 one
// millisecond on and hands every other source back.
std::vector<u64> g_tick_times;
std::atomic<u32> g_request_value{0};
std::thread::id g_hook_thread;
bool g_lock_held_in_hook = false;

u32 tick_hook(u32* request) {
    g_hook_thread = std::this_thread::get_id();
    g_lock_held_in_hook = sim::interrupts_off_in_this_thread();
    u32 consumed = 0;
    if (reg_read32(ICIP) & (1u << 29)) {
        g_tick_times.push_back(sim::board_time_ns());
        reg_write32(OSSR, 8);
        reg_write32(OSMR3, reg_read32(OSMR3) + TICK);
        consumed |= 1u << 29;
    }
    *request = g_request_value.load();
    return ~(consumed | 1u) | 0x400u;
}

std::atomic<unsigned> g_fiq_calls{0};
void fiq_hook() {
    ++g_fiq_calls;
    if (reg_read32(ICFP) & (1u << 29)) {
        reg_write32(OSSR, 8);
        reg_write32(OSMR3, reg_read32(OSMR3) + TICK);
    }
}

std::vector<u32> g_seen_icip;
u32 recording_hook(u32*) {
    g_seen_icip.push_back(reg_read32(ICIP));
    return 0xFFFFFFFFu;  // hands everything back
}

class Delivery : public Board {
  protected:
    void SetUp() override {
        Board::SetUp();
        g_tick_times.clear();
        g_request_value = 0;
        g_fiq_calls = 0;
        g_seen_icip.clear();
    }
    void arm_tick() {
        reg_write32(OSMR3, reg_read32(OSCR) + TICK);
        reg_write32(OIER, 8);
        reg_write32(ICMR, 1u << 29);
    }
};

}  // namespace

TEST_F(Delivery, TickHookRunsAt1kHzOfBoardTime) {
    set_irq_hook(&tick_hook);
    arm_tick();
    sim::clock_advance_ns(1'000'000'000);
    ASSERT_EQ(g_tick_times.size(), 1000u);
    for (size_t i = 1; i < g_tick_times.size(); ++i) {
        u64 d = g_tick_times[i] - g_tick_times[i - 1];
        ASSERT_GE(d, 999'000u) << i;
        ASSERT_LE(d, 1'001'000u) << i;
    }
    EXPECT_EQ(g_hook_thread,
              std::this_thread::get_id());  // test mode: in the thread that moves time
    EXPECT_TRUE(g_lock_held_in_hook);       // the hook runs inside the interrupt lock
}

TEST_F(Delivery, NoHookWhileMaskedOrInterruptsExcluded) {
    set_irq_hook(&tick_hook);
    arm_tick();
    reg_write32(ICMR, 0);
    sim::clock_advance_ns(20'000'000);
    EXPECT_TRUE(g_tick_times.empty());
    EXPECT_NE(reg_read32(ICPR) & (1u << 29), 0u);  // pending, only masked
    reg_write32(ICMR, 1u << 29);                   // the access that unmasks takes it
    EXPECT_EQ(g_tick_times.size(), 1u);
    reg_write32(OSMR3, reg_read32(OSCR) + TICK);  // the late tick re-armed into the past

    u32 s = cpu_interrupts_off();
    sim::clock_advance_ns(20'000'000);
    for (int i = 0; i < 100; ++i)
        (void)reg_read32(OSCR);  // polling with interrupts off never deadlocks
    EXPECT_EQ(sim::deliver_interrupts(), 0u);
    EXPECT_EQ(g_tick_times.size(), 1u);
    u32 inner = cpu_interrupts_off();  // nests
    cpu_interrupts_restore(inner);
    EXPECT_EQ(g_tick_times.size(), 1u);
    cpu_interrupts_restore(s);  // the pending tick is taken at once
    EXPECT_EQ(g_tick_times.size(), 2u);

    // Another thread excluding interrupts holds the delivery off too.
    std::atomic<bool> held{false}, release{false};
    std::thread other([&] {
        u32 st = cpu_interrupts_off();
        held = true;
        while (!release) std::this_thread::yield();
        cpu_interrupts_restore(st);
    });
    while (!held) std::this_thread::yield();
    sim::clock_advance_ns(5'000'000);
    EXPECT_EQ(g_tick_times.size(), 2u);
    release = true;
    other.join();
}

TEST_F(Delivery, RequestWordRaisesSystemInterrupt37OutsideTheLock) {
    std::vector<u32> raised;
    bool excluded = true;
    sim::set_sysintr_handler([&](u32 s) {
        raised.push_back(s);
        excluded = sim::interrupts_excluded();
    });
    set_irq_hook(&tick_hook);
    arm_tick();
    sim::clock_advance_ns(1'000'000);
    EXPECT_TRUE(raised.empty());  // request word left 0
    g_request_value = 1;
    sim::clock_advance_ns(1'000'000);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], 37u);
    EXPECT_FALSE(excluded);
    g_request_value = 2;  // only 1 asks for it
    sim::clock_advance_ns(1'000'000);
    EXPECT_EQ(raised.size(), 1u);
}

TEST_F(Delivery, FiqHookOnlyAboveImageVersion014B0000) {
    struct Case {
        u32 version;
        bool fiq;
    };
    for (Case c : {Case{0x014B0001, true}, Case{0x014B0000, false}}) {
        SetUp();
        sim::set_image_version(c.version);
        set_irq_hook(&tick_hook);
        set_fiq_hook(&fiq_hook);
        arm_tick();
        reg_write32(ICLR, 1u << 29);
        sim::clock_advance_ns(10'000'000);
        EXPECT_TRUE(g_tick_times.empty()) << std::hex << c.version;  // FIQ-routed: never on IRQ
        if (c.fiq)
            EXPECT_EQ(g_fiq_calls.load(), 10u);
        else
            EXPECT_EQ(g_fiq_calls.load(), 0u);
        EXPECT_EQ(sim::interrupt_delivery_stats().masked_unserved, 0u)
            << "a pending FIQ source is not masked";
    }
}

TEST_F(Delivery, LevelNobodyServesDoesNotHangTheDelivery) {
    u32 masked0 = sim::interrupt_delivery_stats().masked_unserved;
    for (bool with_hook : {true, false}) {
        set_irq_hook(with_hook ? &recording_hook : nullptr);
        sim::set_interrupt_level(24, true);  // a source whose level never drops
        reg_write32(ICMR, (1u << 24) | (1u << 29));
        EXPECT_EQ(reg_read32(ICMR) & (1u << 24), 0u) << "masked by the image";
        EXPECT_NE(reg_read32(ICMR) & (1u << 29), 0u);
        EXPECT_EQ(sim::deliver_interrupts(), 0u);
        sim::set_interrupt_level(24, false);
    }
    EXPECT_EQ(g_seen_icip.size(), 1u);
    EXPECT_EQ(sim::interrupt_delivery_stats().masked_unserved, masked0 + 2);
}

TEST_F(Delivery, HandedBackTimerRtcAndGpioSourcesAreAcknowledgedNotMasked) {
    set_irq_hook(&recording_hook);
    reg_write32(OSMR0, reg_read32(OSCR) + 10);  // the image's own match 0
    reg_write32(OIER, 1);
    reg_write32(GRER0, 1u << 12);
    reg_write32(ICMR, (1u << 26) | (1u << 10));
    sim::clock_advance_ns(10'000);
    sim::gpio_drive(12, true);
    (void)reg_read32(OSCR);  // an access point
    EXPECT_EQ(g_seen_icip.size(), 2u);
    EXPECT_EQ(reg_read32(OSSR), 0u);
    EXPECT_EQ(reg_read32(GEDR0), 0u);
    EXPECT_EQ(reg_read32(ICMR), (1u << 26) | (1u << 10));
    sim::gpio_drive(12, false);
}

TEST_F(Delivery, StepByStepDeliveryInTestMode) {
    set_irq_hook(&recording_hook);
    reg_write32(GRER0, 1u << 5);
    u32 s = cpu_interrupts_off();  // keep the access points from delivering
    reg_write32(ICMR, 1u << 10);
    sim::gpio_drive(5, true);
    (void)reg_read32(GPLR0);
    EXPECT_TRUE(g_seen_icip.empty());
    cpu_interrupts_restore(s);
    ASSERT_EQ(g_seen_icip.size(), 1u);
    EXPECT_EQ(g_seen_icip[0], 1u << 10);
    EXPECT_EQ(sim::deliver_interrupts(), 0u);  // acknowledged: nothing left
    sim::gpio_drive(5, false);
}

// A known thread that polls a quiet line between yields, in test mode: the
// tick's handler runs at its access points and in its yields, but those
// accesses are the interrupt's, so every yield stays quiet and board time
// moves through it until the next tick. Counted as the poller's, every
// other yield became a host yield that moves no board time, and the poller
// held board time still for as long as the host did not run it.
TEST_F(Delivery, APollerWhosePassMetTheTickStillYieldsQuietly) {
    set_irq_hook(&tick_hook);
    arm_tick();
    sim::known_thread_scope known;
    const u64 start = sim::board_time_ns();
    constexpr int PASSES = 100;
    for (int i = 0; i < PASSES; ++i) {
        (void)reg_read32(FFUART_BASE + uart::LSR);  // nothing came
        sim::board_sleep_ns(0);
    }
    EXPECT_GE(sim::board_time_ns() - start, (PASSES - 1) * 1'000'000ull);
    EXPECT_GE(g_tick_times.size(), size_t(PASSES - 1));
}

TEST_F(Delivery, SoftwareRaisedModuleLineCallsTheHook) {
    set_irq_hook(&recording_hook);
    sim::raise_soft_module_line(3);  // taken as soon as the raising thread allows interrupts
    EXPECT_EQ(reg_read32(HOOK_SOFT_LINES), 1u << 3);
    EXPECT_EQ(sim::deliver_interrupts(), 0u);
    ASSERT_EQ(g_seen_icip.size(), 1u);
    EXPECT_EQ(g_seen_icip[0], 0u);
    sim::raise_soft_module_line(16);  // no such line
    EXPECT_EQ(reg_read32(HOOK_SOFT_LINES), 1u << 3);
}

// The kernel's way of re-arming: a late tick skips the periods it missed.
u32 catch_up_hook(u32*) {
    g_hook_thread = std::this_thread::get_id();
    if (!(reg_read32(ICIP) & (1u << 29))) return 0xFFFFFFFFu;
    g_tick_times.push_back(sim::board_time_ns());
    reg_write32(OSSR, 8);
    u32 next = reg_read32(OSMR3) + TICK;
    while (static_cast<i32>(next - reg_read32(OSCR)) <= 0) next += TICK;
    reg_write32(OSMR3, next);
    return ~((1u << 29) | 1u) | 0x400u;
}

TEST_F(Delivery, RealTimeModeDeliversOnItsOwnThread) {
    sim::set_clock_mode(sim::clock_mode::real_time);
    set_irq_hook(&catch_up_hook);
    sim::start_interrupt_delivery();
    arm_tick();
    for (int i = 0; i < 400 && g_tick_times.size() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim::stop_interrupt_delivery();
    reg_write32(ICMR, 0);
    EXPECT_GE(g_tick_times.size(), 20u);
    EXPECT_NE(g_hook_thread, std::this_thread::get_id());
}

// A hook that hands everything back; its first call outlasts a period of
// the image's tick.
u32 slow_first_hook(u32* request) {
    if (g_seen_icip.empty()) sim::clock_advance_ns(1'500'000);
    return recording_hook(request);
}

TEST_F(Delivery, TheImagesOwnTickPassesThroughTheHookEveryMillisecond) {
    set_irq_hook(&slow_first_hook);
    sim::start_system_tick();
    const u32 masked0 = sim::interrupt_delivery_stats().masked_unserved;
    sim::clock_advance_ns(10'000'000);
    // Ticks at 1 ms, then (the first call ran to 2.5 ms: the tick of 2 ms is
    // skipped, not masked as unserved) every millisecond from 3.5 ms on.
    ASSERT_EQ(g_seen_icip.size(), 8u);
    for (u32 icip : g_seen_icip) EXPECT_EQ(icip, 1u << 26);
    EXPECT_NE(reg_read32(ICMR) & (1u << 26), 0u);
    EXPECT_EQ(sim::interrupt_delivery_stats().masked_unserved, masked0);
    // Ticks missed while interrupts are excluded come as one, and the tick
    // goes on a period after it.
    const std::size_t seen = g_seen_icip.size();
    const u32 s = cpu_interrupts_off();
    sim::clock_advance_ns(5'500'000);
    cpu_interrupts_restore(s);
    EXPECT_EQ(g_seen_icip.size(), seen + 1);
    const u32 ahead = reg_read32(OSMR0) - reg_read32(OSCR);
    EXPECT_GT(ahead, 0u);
    EXPECT_LE(ahead, TICK);
    sim::clock_advance_ns(1'000'000);
    EXPECT_EQ(g_seen_icip.size(), seen + 2);
    // Passes that take about a period and more (accesses of 0.05 to 1 ms):
    // a match written after the counter passed it is set again, so the tick
    // never stops, and it is never masked.
    for (u64 cost = 50'000; cost <= 1'000'000; cost += 50'000) {
        sim::set_access_cost_ns(cost, 1000);
        sim::clock_advance_ns(5'000'000);
    }
    sim::set_access_cost_ns(100, 1000);
    EXPECT_NE(reg_read32(ICMR) & (1u << 26), 0u);
    EXPECT_EQ(sim::interrupt_delivery_stats().masked_unserved, masked0);
    EXPECT_GT(g_seen_icip.size(), seen + 3);
}

using Gpio = Board;

TEST_F(Gpio, EdgesLevelsAndOutputs) {
    EXPECT_EQ(reg_read32(GPLR0), 1u << 15);  // GPIO 15 reads high
    reg_write32(GRER0, 1u << 12);
    reg_write32(GFER0 + 8, 1u << (68 - 64));  // GPIO 68
    sim::gpio_drive(12, true);
    sim::gpio_drive(13, true);  // no edge detection enabled
    EXPECT_EQ(reg_read32(GEDR0), 1u << 12);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 10), 1u << 10);
    sim::gpio_drive(12, false);  // falling edge: not enabled
    reg_write32(GEDR0, 1u << 12);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 10), 0u);
    sim::gpio_drive(68, true);
    EXPECT_EQ(reg_read32(GEDR0 + 8), 0u);
    sim::gpio_drive(68, false);
    EXPECT_EQ(reg_read32(GEDR0 + 8), 1u << (68 - 64));
    reg_write32(GEDR0 + 8, 0xFFFFFFFF);
    // GPIO 0 and 1 have their own sources.
    reg_write32(GRER0, 3);
    sim::gpio_drive(1, true);
    EXPECT_EQ(reg_read32(ICPR) & 0x700u, 1u << 9);
    reg_write32(GEDR0, 2);
    // An output shows its latch; set and clear registers take only their bits.
    reg_write32(GPDR0 + 4, 1u << 7);
    reg_write32(GPSR0 + 4, 1u << 7);
    EXPECT_TRUE(sim::gpio_level(39));
    reg_write32(GPCR0 + 4, 1u << 7);
    EXPECT_FALSE(sim::gpio_level(39));
    sim::gpio_drive(1, false);
    sim::gpio_drive(13, false);
}

using Rtc = Board;

TEST_F(Rtc, CountsSecondsAndAlarmFires) {
    std::vector<u32> seen;
    static std::vector<u32>* s_seen;
    s_seen = &seen;
    set_irq_hook(+[](u32*) -> u32 {
        s_seen->push_back(reg_read32(ICIP));
        return 0xFFFFFFFFu;
    });
    reg_write32(RCNR, 100);
    reg_write32(RTAR, 103);
    reg_write32(RTSR, 4);  // ALE
    reg_write32(ICMR, 1u << 31);
    sim::clock_advance_ns(2'000'000'000);
    EXPECT_EQ(reg_read32(RCNR), 102u);
    EXPECT_TRUE(seen.empty());
    sim::clock_advance_ns(1'000'000'000);
    EXPECT_EQ(reg_read32(RCNR), 103u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 1u << 31);
    EXPECT_EQ(reg_read32(RTSR), 4u);  // handed back: the image cleared AL, kept ALE
    // 1 Hz status while HZE is set; write 1 to clear.
    reg_write32(RTSR, 8);
    sim::clock_advance_ns(1'000'000'000);
    EXPECT_EQ(reg_read32(RTSR) & 3, 2u);
    reg_write32(RTSR, 2 | 8);
    EXPECT_EQ(reg_read32(RTSR), 8u);
}

TEST(ClockRegisters, TrimChoiceWordReadsNonZero) {
    EXPECT_NE(reg_read32(OSCC), 0u);
    EXPECT_EQ(reg_read32(CCCR), 0x121u);
    reg_write32(CCCR, 0x161);
    EXPECT_EQ(reg_read32(CCCR), 0x161u);
}

TEST(KernelIoControl, AnswersTheLibrarysCodesAndRecordsEachCall) {
    sim::clear_kernel_io_calls();
    u32 one = 1, two = 2, three = 3;
    struct Case {
        u32 code;
        u32* in;
        u32 in_size;
        bool result;
    };
    const Case cases[] = {
        {0x010100F4, nullptr, 0, true},  {0x010100F4, &one, 4, false},
        {0x01013E8C, &two, 4, true},     {0x01013E8C, &one, 4, false},
        {0x01013E8C, &two, 2, false},    {0x01013E98, &one, 4, true},
        {0x01013E98, &two, 4, true},     {0x01013E98, &three, 4, false},
        {0x01013E98, nullptr, 4, false}, {0x01010000, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        u32 returned = 99;
        EXPECT_EQ(sim::image_kernel_io_control(c.code, c.in, c.in_size, nullptr, 0, &returned),
                  c.result)
            << std::hex << c.code << " " << c.in_size;
        EXPECT_EQ(returned, 0u);
    }
    auto calls = sim::kernel_io_calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[2].code, 0x01013E8Cu);
    EXPECT_EQ(calls[2].in_word, 2u);
    EXPECT_TRUE(calls[2].result);
}
