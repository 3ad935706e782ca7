// One macro round trip through the kernel's IOControl: a type check, whose
// reply is four bytes.
#include <benchmark/benchmark.h>

#include "entry.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "sim/board_memory.h"
#include "sim/device.h"

static void BM_MacroRoundTrip(benchmark::State& state) {
    sim::reset_board_memory();
    sim::set_unclaimed_logging(false);
    DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr);
    u8 frame[2] = {MAC_TYPE_CHECK, 0x20};
    u8 reply[10240];
    for (auto _ : state) {
        u32 n = 0;
        int ok = IOControl(0, IOCTL_K_MACRO, frame, sizeof frame, reply, sizeof reply, &n);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(reply[3]);
        if (n != 4) state.SkipWithError("unexpected reply length");
    }
}
BENCHMARK(BM_MacroRoundTrip);

BENCHMARK_MAIN();
