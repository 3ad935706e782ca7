// Cost of a register access through the access layer: a RAM word, and a
// device register served by a model.

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
