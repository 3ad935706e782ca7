// Latency of the board's timer interrupt in real-time mode: from the moment
// the OS-timer counter crosses match 3 to the entry of the IRQ hook, over
// 100 000 ticks of 3686 counts (999.891 us; the count is the first
// argument), once per scheduling policy: the host's real-time scheduling
// where it is permitted, and its default one. Each run is measured beside
// the host's own timer (clock_nanosleep on an absolute 1 ms grid) in a
// thread of the same policy, priority and processor, in the same run, and
// printed with min, p50, p99, p99.9, max of the lateness, the skipped
// periods, the mean period and the ratios to the host timer.

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/intc.h"
#include "board/ost.h"
#include "sim/clock.h"
#include "sim/interrupts.h"
#include "sim/periph.h"
#include "sim/scheduling.h"

#include "host_timer.h"

namespace {

constexpr u32 TICK = board::OST_TICKS_PER_MS;
using board::ICIP, board::ICMR, board::OIER, board::OSCR, board::OSMR3, board::OSSR;

unsigned g_samples = 100000;
std::vector<u64> g_latency, g_entry;
std::atomic<unsigned> g_count{0};
u64 g_skipped = 0;

u32 hook(u32*) {
    if (!(board::reg_read32(ICIP) & board::irq_bit(board::IRQ_OST3))) return 0xFFFFFFFFu;
    u64 now = sim::board_time_ns();
    u32 count = board::reg_read32(OSCR), match = board::reg_read32(OSMR3);
    // The board time at which the counter reached the match.
    u64 crossed = sim::ost_ticks_to_ns(sim::ns_to_ost_ticks(now) - (count - match));
    if (g_latency.size() < g_samples) {
        g_latency.push_back(now > crossed ? now - crossed : 0);
        g_entry.push_back(now);
    }
    board::reg_write32(OSSR, board::OSSR_M3);
    // The next match on the grid that the counter has not reached yet, also
    // after the write: a match written behind the counter would come only
    // after the counter wrapped (19 minutes).
    auto reached = [](u32 m) { return static_cast<i32>(m - board::reg_read32(OSCR)) <= 0; };
    u32 next = match + TICK;
    for (;;) {
        while (reached(next)) {
            next += TICK;
            ++g_skipped;
        }
        board::reg_write32(OSMR3, next);
        if (!reached(next)) break;
    }
    g_count.fetch_add(1);
    return ~((1u << 29) | 1u) | 0x400u;
}

benchhost::summary board_run() {
    sim::reset_peripherals();
    g_latency.clear();
    g_entry.clear();
    g_latency.reserve(g_samples);
    g_entry.reserve(g_samples);
    g_count.store(0);
    g_skipped = 0;
    board::reg_write32(board::HOOK_IRQ, static_cast<u32>(reinterpret_cast<uintptr_t>(&hook)));
    sim::start_interrupt_delivery();
    board::reg_write32(OSMR3, board::reg_read32(OSCR) + TICK);
    board::reg_write32(OIER, board::OIER_E3);
    board::reg_write32(ICMR, board::irq_bit(board::IRQ_OST3));
    while (g_count.load() < g_samples) {
        timespec ts{0, 50'000'000};
        nanosleep(&ts, nullptr);
    }
    board::reg_write32(ICMR, 0);
    sim::stop_interrupt_delivery();
    // Matches lie on the grid by construction; the periods between the first
    // and the last crossing include the skipped ones.
    return benchhost::summarize(g_latency, g_skipped, g_entry.front(), g_entry.back(),
                                g_entry.size() - 1 + g_skipped);
}

void run(const char* policy, int host_policy, int host_priority) {
    std::printf("%s\n", policy);
    const benchhost::summary host =
        benchhost::summarize(benchhost::timer_wakeups(g_samples, host_policy, host_priority));
    const benchhost::summary board = board_run();
    benchhost::print("host timer (clock_nanosleep)", host);
    benchhost::print("board timer to IRQ hook", board);
    benchhost::print_ratios(board, host);
    const double expected = sim::ost_ticks_to_ns(u64(TICK) * 1000000) / 1e9;  // us per tick
    std::printf("  board mean period %.4f us, %+.1f ppm against %u counts (%.3f us)\n",
                board.mean_period_us, (board.mean_period_us / expected - 1) * 1e6, TICK, expected);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_samples = static_cast<unsigned>(std::max(2L, std::atol(argv[1])));
    sim::set_clock_mode(sim::clock_mode::real_time);
    std::printf("timer interrupt latency, %u ticks of %u counts in real-time mode\n", g_samples,
                TICK);
    // The default policy first, on the one processor the board runs on.
    const sim::scheduling_outcome plain = sim::start_board_scheduling(sim::realtime_choice::off, 1);
    std::printf("%s\n", plain.line.c_str());
    run("default scheduling (SCHED_OTHER)", SCHED_OTHER, 0);
    const sim::scheduling_outcome rt = sim::start_board_scheduling(sim::realtime_choice::on, 1);
    if (!rt.realtime) {
        std::printf("%s: no real-time run\n", rt.line.c_str());
        return 0;
    }
    std::printf("%s\n", rt.line.c_str());
    run("real-time scheduling (SCHED_FIFO, the interrupt delivery's priority)", SCHED_FIFO,
        sim::board_priority_range().highest);
    return 0;
}
