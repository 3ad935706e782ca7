// The kernel's tick in real-time mode: 100 000 ticks of 1000 us (the count
// is the first argument) with 0, 10 and 100 TI tasks due on every tick,
// once per scheduling policy (the host's real-time scheduling where it is
// permitted, and its default one). For each run the period between tick
// interrupts (the OS-timer counter at the entry of the IRQ hook) is reported
// as mean, standard deviation, minimum and maximum, with the time from the
// IRQ hook's entry to its return (the kernel's tick path), next to the host
// timer of the same policy, priority and processor measured in the same
// run. The expected mean period is 3686 counts of the 3.6864 MHz timer,
// 999.891 us.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/cpu.h"
#include "entry.h"
#include "irq.h"
#include "kernel.h"
#include "sim/board_memory.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/interrupts.h"
#include "sim/periph.h"
#include "sim/scheduling.h"
#include "tick.h"

#include "host_timer.h"

namespace {

unsigned TICKS = 100000;
using board::ICIP, board::OSCR;
constexpr double US_PER_COUNT = 1e6 / board::OST_HZ;

std::vector<u32> g_entry, g_match, g_cost;
std::vector<u64> g_cost_ns;
std::atomic<unsigned> g_ticks{0};

// The board image calls this in place of the kernel's hook: it stamps the
// tick's interrupts and hands over to the kernel.
u32 stamping_hook(u32* request) {
    const bool tick = board::reg_read32(ICIP) & (1u << K_IRQ_TICK);
    const u32 entry = board::reg_read32(OSCR);
    const u32 match = board::reg_read32(board::OSMR3);  // the grid point this tick is for
    const u64 entry_ns = sim::board_time_ns();
    const u32 back = k_irq_hook(request);
    if (tick && g_entry.size() < TICKS + 1) {
        g_cost_ns.push_back(sim::board_time_ns() - entry_ns);
        g_entry.push_back(entry);
        g_match.push_back(match);
        g_cost.push_back(board::reg_read32(OSCR) - entry);
        g_ticks.fetch_add(1);
    }
    return back;
}

u32 ti_main(u32, u32, u32, u32) { return 0; }

// A TI task's header with its function table and its parameter area.
struct ti_task {
    struct PEKU_RECORD {
        task_header h;
        u32 functions[2];
    } head{};
    u8 status[36]{};
    u8 par[4]{};
};

struct stats {
    double mean, sd;
    u32 min, max;
};
stats summarize(const std::vector<u32>& v) {
    double sum = 0;
    u32 lo = UINT32_MAX, hi = 0;
    for (u32 x : v) {
        sum += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double mean = sum / static_cast<double>(v.size());
    double sq = 0;
    for (u32 x : v) sq += (x - mean) * (x - mean);
    return {mean, std::sqrt(sq / static_cast<double>(v.size())), lo, hi};
}

void run(unsigned tasks) {
    sim::reset_board_memory();
    sim::reset_peripherals();
    sim::set_unclaimed_logging(false);
    k_forget_attach();
    DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr);
    kernel_init_record r{0xA0100000, 0xA0200000, 0, 0xA00F0000, 0x8000, 0x01400000};
    IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr);

    std::vector<ti_task> ti(tasks);
    for (ti_task& t : ti) {
        task_header& h = t.head.h;
        h.tag = 1;
        h.length = 48;
        h.highest_function = 1;
        h.program = 0x7100;
        h.kind = KOB_TI_TASK | TASK_KIND_VALID;
        h.flags = 0x05;
        h.par_area = addr_of(t.par);
        h.par_size = sizeof t.par;
        t.head.functions[0] = addr_of(reinterpret_cast<void*>(&ti_main));
        task_registration_record reg{};
        reg.header = addr_of(&t.head);
        reg.program = h.program;
        reg.kind = KOB_TI_TASK;
        task_registration_reply reply{};
        os_call_table()[OS_INSTALL_TASK](addr_of(&reg), addr_of(&reply), 0, 0, 0, 0);
        timer_start_record start{1, 1, 0, 0};
        os_call_table()[OS_START_TIMER_TASK](reply.task, addr_of(&start), 0, 0, 0, 0);
    }

    g_entry.clear();
    g_match.clear();
    g_cost.clear();
    g_cost_ns.clear();
    g_cost_ns.reserve(TICKS + 1);
    g_entry.reserve(TICKS + 1);
    g_match.reserve(TICKS + 1);
    g_cost.reserve(TICKS + 1);
    g_ticks.store(0);
    board::reg_write32(board::HOOK_IRQ, addr_of(reinterpret_cast<void*>(&stamping_hook)));
    sim::start_interrupt_delivery();
    k_start_tick();  // already running when a TI task started it
    while (g_ticks.load() < TICKS + 1) {
        timespec ts{0, 20'000'000};
        nanosleep(&ts, nullptr);
    }
    sim::stop_interrupt_delivery();
    board::reg_write32(board::HOOK_IRQ, 0);

    std::vector<u32> period;
    for (unsigned i = 1; i < g_entry.size(); ++i) period.push_back(g_entry[i] - g_entry[i - 1]);
    const stats p = summarize(period), c = summarize(g_cost);
    // Periods the tick skipped: grid points (matches) between the first and
    // the last tick that had no tick of their own. Over all periods the tick
    // keeps to its grid. The kernel's own count beside it.
    const u32 tick = spb_get32(SPB_TICK_OST);
    const u64 skipped = (g_match.back() - g_match.front()) / tick - (g_match.size() - 1);
    const double grid =
        static_cast<double>(g_entry.back() - g_entry.front()) / double(period.size() + skipped);
    std::printf(
        "%3u TI tasks   period mean %7.1f  sd %6.1f  min %6u  max %6u counts (mean %8.3f us, sd "
        "%6.1f us)"
        "   grid %7.2f counts, %llu skipped (kernel's count %u)   tick mean %6.1f max %5u "
        "counts\n",
        tasks, p.mean, p.sd, p.min, p.max, p.mean * US_PER_COUNT, p.sd * US_PER_COUNT, grid,
        static_cast<unsigned long long>(skipped), spb_get32(SPB_SKIPPED_MATCH3), c.mean, c.max);
    std::sort(g_cost_ns.begin(), g_cost_ns.end());
    std::printf("               IRQ hook entry to return: p50 %.2f  p99 %.2f  max %.2f us\n",
                g_cost_ns[g_cost_ns.size() / 2] / 1000.0,
                g_cost_ns[g_cost_ns.size() * 99 / 100] / 1000.0, g_cost_ns.back() / 1000.0);
    // The same path back to back in this thread, with warm caches: what the
    // path itself costs, apart from what a wake-up after a millisecond of
    // other work on the processor adds.
    // At the delivery's priority, as the hook runs.
    sched_param was{};
    int was_policy = SCHED_OTHER;
    pthread_getschedparam(pthread_self(), &was_policy, &was);
    sim::enter_interrupt_priority();
    std::vector<u64> warm;
    const auto tick_pending = [] { return board::reg_read32(ICIP) & (1u << K_IRQ_TICK); };
    for (unsigned i = 0; i < 2000; ++i) {
        // A match a few counts ahead; one the counter passed before it was
        // written would come only after the counter wraps: set it again.
        while (!tick_pending()) {
            const u32 match = board::reg_read32(OSCR) + 4;
            board::reg_write32(board::OSMR3, match);
            while (!tick_pending() && static_cast<i32>(match - board::reg_read32(OSCR)) >= 0) {}
        }
        // With the interrupt lock held, as the image's handler calls it.
        u32 request = 0;
        const u32 s = board::cpu_interrupts_off();
        const u64 t0 = sim::board_time_ns();
        k_irq_hook(&request);
        warm.push_back(sim::board_time_ns() - t0);
        board::cpu_interrupts_restore(s);
    }
    pthread_setschedparam(pthread_self(), was_policy, &was);
    std::sort(warm.begin(), warm.end());
    std::printf("               the same back to back (warm):  p50 %.2f  p99 %.2f us\n",
                warm[warm.size() / 2] / 1000.0, warm[warm.size() * 99 / 100] / 1000.0);
}

void policy_run(const char* name, int host_policy, int host_priority) {
    std::printf("%s\n", name);
    for (unsigned tasks : {0u, 10u, 100u}) run(tasks);
    benchhost::print("host timer (clock_nanosleep)", benchhost::summarize(benchhost::timer_wakeups(
                                                         TICKS, host_policy, host_priority)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) TICKS = static_cast<unsigned>(std::max(2L, std::atol(argv[1])));
    sim::set_clock_mode(sim::clock_mode::real_time);
    std::printf(
        "kernel tick, %u ticks of 1000 us in real-time mode (expected period 3686 counts, 999.891 "
        "us)\n",
        TICKS);
    const sim::scheduling_outcome plain = sim::start_board_scheduling(sim::realtime_choice::off, 1);
    std::printf("%s\n", plain.line.c_str());
    policy_run("default scheduling (SCHED_OTHER)", SCHED_OTHER, 0);
    const sim::scheduling_outcome rt = sim::start_board_scheduling(sim::realtime_choice::on, 1);
    std::printf("%s\n", rt.line.c_str());
    if (rt.realtime)
        policy_run("real-time scheduling (SCHED_FIFO, the interrupt delivery's priority)",
                   SCHED_FIFO, sim::board_priority_range().highest);
    return 0;
}
