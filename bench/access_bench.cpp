// Cost of a register access through the access layer: a RAM word, and a
// device register served by a model; beside them a plain memory read and
// write of the same RAM word, and the ratio of layer to plain access
// measured in the same run (target: at most 2x for RAM).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "board/access.h"
#include "sim/device.h"

namespace {

class Reg : public sim::Device {
  public:
    u32 value = 0;
    u32 read(u32, unsigned) override { return value; }
    void write(u32, unsigned, u32 v) override { value = v; }
};

void BM_RamRead32(benchmark::State& st) {
    u32 a = 0xA0100000;
    for (auto _ : st) benchmark::DoNotOptimize(board::reg_read32(a));
}
BENCHMARK(BM_RamRead32);

void BM_RamWrite32(benchmark::State& st) {
    u32 v = 0;
    for (auto _ : st) board::reg_write32(0xA0100000, ++v);
}
BENCHMARK(BM_RamWrite32);

void BM_PlainRead32(benchmark::State& st) {
    auto* p = reinterpret_cast<volatile u32*>(0xA0100000u);
    for (auto _ : st) benchmark::DoNotOptimize(*p);
}
BENCHMARK(BM_PlainRead32);

void BM_PlainWrite32(benchmark::State& st) {
    auto* p = reinterpret_cast<volatile u32*>(0xA0100000u);
    u32 v = 0;
    for (auto _ : st) *p = ++v;
}
BENCHMARK(BM_PlainWrite32);

// ns per call of f over n calls.
template <typename F>
double per_call(F f, unsigned n) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           n;
}

// The layer's and the plain loop's ns per call, each the median of rounds
// timed in turn, the side that goes first changing every round, so that
// neither side is always the one that runs on a cold cache or an idle core.
template <typename Plain, typename Layer>
std::pair<double, double> paired(Plain plain, Layer layer) {
    constexpr int ROUNDS = 11;
    constexpr unsigned CALLS = 2'000'000;
    std::vector<double> p, l;
    for (int r = 0; r < ROUNDS; ++r) {
        if (r & 1) {
            l.push_back(per_call(layer, CALLS));
            p.push_back(per_call(plain, CALLS));
        } else {
            p.push_back(per_call(plain, CALLS));
            l.push_back(per_call(layer, CALLS));
        }
    }
    std::sort(p.begin(), p.end());
    std::sort(l.begin(), l.end());
    return {l[ROUNDS / 2], p[ROUNDS / 2]};
}

void print_ratios() {
    auto* p = reinterpret_cast<volatile u32*>(0xA0100000u);
    u32 sink = 0;
    const auto [layer_read, plain_read] = paired(
        [&](unsigned) { sink += *p; }, [&](unsigned) { sink += board::reg_read32(0xA0100000u); });
    const auto [layer_write, plain_write] = paired(
        [&](unsigned i) { *p = i; }, [&](unsigned i) { board::reg_write32(0xA0100000u, i); });
    benchmark::DoNotOptimize(sink);
    std::printf(
        "RAM through the access layer (medians of rounds timed in turn): read %.2f ns (plain "
        "%.2f ns, %.2fx), write %.2f ns (plain %.2f ns, %.2fx); goal at most 2x\n",
        layer_read, plain_read, layer_read / plain_read, layer_write, plain_write,
        layer_write / plain_write);
}

void BM_ModelRead32(benchmark::State& st) {
    Reg r;
    sim::map_device(0xA9000000, 0x100, &r);
    for (auto _ : st) benchmark::DoNotOptimize(board::reg_read32(0xA9000060));
    sim::unmap_device(&r);
}
BENCHMARK(BM_ModelRead32);

void BM_ModelWrite16(benchmark::State& st) {
    Reg r;
    sim::map_device(0xA9900000, 0x100000, &r);
    u16 v = 0;
    for (auto _ : st) board::reg_write16(0xA9900000 + 0x7808, ++v);
    sim::unmap_device(&r);
}
BENCHMARK(BM_ModelWrite16);

}  // namespace

int main(int argc, char** argv) {
    print_ratios();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
