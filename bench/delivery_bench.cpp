// Latency of the board's timer interrupt in real-time mode: from the moment
// the OS-timer counter crosses match 3 to the entry of the kernel's IRQ
// hook, over 10 000 ticks of 1 ms, printed beside the host's own timer
// latency (absolute sleeps to the same 1 ms grid) measured in the same run.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/intc.h"
#include "board/ost.h"
#include "sim/clock.h"
#include "sim/interrupts.h"
#include "sim/periph.h"

#include "host_timer.h"

namespace {

constexpr unsigned SAMPLES = 10000;
constexpr u32 TICK = board::OST_TICKS_PER_MS;
using board::ICIP, board::ICMR, board::OIER, board::OSCR, board::OSMR3, board::OSSR;

std::vector<u64> g_latency;
std::atomic<unsigned> g_count{0};

u32 hook(u32*) {
    if (!(board::reg_read32(ICIP) & board::irq_bit(board::IRQ_OST3))) return 0xFFFFFFFFu;
    u64 now = sim::board_time_ns();
    u32 count = board::reg_read32(OSCR), match = board::reg_read32(OSMR3);
    // The board time at which the counter reached the match.
    u64 crossed = sim::ost_ticks_to_ns(sim::ns_to_ost_ticks(now) - (count - match));
    if (g_latency.size() < SAMPLES) g_latency.push_back(now > crossed ? now - crossed : 0);
    board::reg_write32(OSSR, board::OSSR_M3);
    u32 next = match + TICK;
    while (static_cast<i32>(next - board::reg_read32(OSCR)) <= 0) next += TICK;
    board::reg_write32(OSMR3, next);
    g_count.fetch_add(1);
    return ~((1u << 29) | 1u) | 0x400u;
}

void print(const char* what, std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))] /
               1000.0;
    };
    std::printf(
        "%-28s %6zu  min %8.1f  p50 %8.1f  p90 %8.1f  p99 %8.1f  p99.9 %8.1f  max %8.1f us\n", what,
        v.size(), v.front() / 1000.0, at(0.5), at(0.9), at(0.99), at(0.999), v.back() / 1000.0);
}

}  // namespace

int main() {
    std::printf("timer interrupt latency, %u ticks of 1 ms in real-time mode\n", SAMPLES);
    std::vector<u64> host = benchhost::timer_latency(SAMPLES);

    sim::set_clock_mode(sim::clock_mode::real_time);
    sim::reset_peripherals();
    g_latency.reserve(SAMPLES);
    board::reg_write32(board::HOOK_IRQ, static_cast<u32>(reinterpret_cast<uintptr_t>(&hook)));
    sim::start_interrupt_delivery();
    board::reg_write32(OSMR3, board::reg_read32(OSCR) + TICK);
    board::reg_write32(OIER, board::OIER_E3);
    board::reg_write32(ICMR, board::irq_bit(board::IRQ_OST3));
    while (g_count.load() < SAMPLES) {
        timespec ts{0, 50'000'000};
        nanosleep(&ts, nullptr);
    }
    board::reg_write32(ICMR, 0);
    sim::stop_interrupt_delivery();

    print("host timer (clock_nanosleep)", host);
    print("board timer to IRQ hook", g_latency);
    return 0;
}
