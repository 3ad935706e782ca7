// The cost of the kernel's observation points and FIFO buffers: a trace
// point with tracing and statistics off (which must cost next to nothing),
// with a trace ring attached (two points per iteration; target under 100 ns
// a point), the two pieces an attached point is made of (the OS-timer
// counter's read through the access layer and the interrupt lock's take and
// give-back), the host clock read that every counter read of real-time mode
// contains, and a byte written to and read from a FIFO buffer.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "buffer.h"
#include "console.h"
#include "entry.h"
#include "kernel.h"
#include "sim/board_memory.h"
#include "sim/device.h"

namespace {

constexpr u32 RING = 0xA1400000;

void load() {
    sim::reset_board_memory();
    sim::set_unclaimed_logging(false);
    k_forget_attach();
    DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr);
}

void BM_TracePointOff(benchmark::State& state) {
    load();
    for (auto _ : state) {
        os_trace_event(TRACE_BEGIN | TRACE_NI | 5);
        os_trace_event(TRACE_NI | 5);
    }
}
BENCHMARK(BM_TracePointOff);

// A trace ring attached at RING; detached by the caller.
trace_buffer_header* attach() {
    load();
    auto* h = ptr_at<trace_buffer_header>(RING);
    h->read = h->write = RING + 16;
    h->end = RING + 16 + 4096 * 8;
    h->interval = 1000;
    u32 n = 0;
    k_io_control(IOCTL_K_ATTACH_TRACE, h, 4, nullptr, 0, &n);
    return h;
}
void detach() {
    u32 n = 0;
    k_io_control(IOCTL_K_ATTACH_TRACE, nullptr, 4, nullptr, 0, &n);
}

void BM_TracePointAttached(benchmark::State& state) {
    trace_buffer_header* h = attach();
    for (auto _ : state) {
        os_trace_event(TRACE_BEGIN | TRACE_NI | 5);
        os_trace_event(TRACE_NI | 5);
        h->read = h->write;
    }
    state.counters["per_point"] = benchmark::Counter(
        2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    detach();
}
BENCHMARK(BM_TracePointAttached);

// The attached point's cost on its own line with its goal: the median of
// rounds of pairs of points.
void print_attached_point() {
    trace_buffer_header* h = attach();
    constexpr int ROUNDS = 7;
    constexpr unsigned PAIRS = 500'000;
    std::vector<double> ns;
    for (int r = 0; r < ROUNDS; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < PAIRS; ++i) {
            os_trace_event(TRACE_BEGIN | TRACE_NI | 5);
            os_trace_event(TRACE_NI | 5);
            h->read = h->write;
        }
        ns.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count() /
            (2.0 * PAIRS));
    }
    detach();
    std::sort(ns.begin(), ns.end());
    std::printf("attached trace point %.1f ns a point (median of %d rounds; goal under 100 ns)\n",
                ns[ROUNDS / 2], ROUNDS);
}

void BM_CounterRead(benchmark::State& state) {
    load();
    for (auto _ : state) benchmark::DoNotOptimize(k_ost_counter());
}
BENCHMARK(BM_CounterRead);

void BM_InterruptLock(benchmark::State& state) {
    load();
    for (auto _ : state) k_irq_restore(k_irq_off());
}
BENCHMARK(BM_InterruptLock);

void BM_HostClockRead(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_HostClockRead);

void BM_BufferByteRoundTrip(benchmark::State& state) {
    load();
    kernel_init_record r{0xA0100000, 0xA0200000, 0, 0xA00F0000, 0x8000, 0x01400000};
    k_io_control(IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr);
    u8 request[4], size[4], index[4];
    k_put16(request, 3);
    k_put16(request + 2, 2);
    k_put32(size, 1024);
    if (os_create_buffer(request, size, index)) state.SkipWithError("no buffer");
    const u32 b = k_get32(index);
    u8 v = 0;
    for (auto _ : state) {
        os_write_buffer_byte(b, 0x5A);
        os_read_buffer_byte(b, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BufferByteRoundTrip);

}  // namespace

int main(int argc, char** argv) {
    print_attached_point();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
