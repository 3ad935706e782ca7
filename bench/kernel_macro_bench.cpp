// One macro round trip through KernelLibIoControl into the kernel loaded in
// the interrupt chain: a type check, whose reply is four bytes.
#include <benchmark/benchmark.h>
#include <pkfuncs.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "peku/kernel.h"
#include "peku/macro.h"
#include "sim/board_memory.h"
#include "sim/device.h"
#include "sim/wince.h"
#include "testsupport/folders.h"
#include "testsupport/process.h"

// Boot, memory reset and library load come before the loop, so the reported time covers only the
// loop body.
static void BM_MacroRoundTrip(benchmark::State& state) {
    const testsupport::DeviceFolder folder("kernel-bench");
    sim::wince::boot(nullptr);
    sim::set_unclaimed_logging(false);
    sim::reset_board_memory();
    HANDLE k = testsupport::load_chain_library(u"\\Windows\\pekuiisr.dll");
    if (!k) {
        state.SkipWithError("the kernel did not load");
        // SkipWithError only marks the run as failed; without the return the loop would go on with
        // a null handle.
        return;
    }
    u8 frame[2] = {MAC_TYPE_CHECK, 0x20};
    u8 reply[10240];
    for (auto _ : state) {
        // Cleared on each pass, so that a 4 left by the previous call cannot satisfy the length
        // check.
        DWORD n = 0;
        BOOL ok =
            KernelLibIoControl(k, IOCTL_K_MACRO, frame, sizeof frame, reply, sizeof reply, &n);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(reply[3]);
        // The length alone decides failure; ok is never tested.
        if (n != 4) state.SkipWithError("unexpected reply length");
    }
}
BENCHMARK(BM_MacroRoundTrip);

BENCHMARK_MAIN();
