// The library's channel road against the driver call it wraps, in one run:
// on the default board booted with the host driver and the kernel, the
// library loads the test driver for the test module at slot 1 and opens a
// DT_USHORT channel whose handlers touch no device. kob_read_channel_ushort
// (the pending error, the record, driver and connection checks, the node's
// tag and type read in kernel RAM, one KernelLibIoControl) is timed beside
// KernelLibIoControl(IOCTL_MDD_READ) with the same request on the driver's
// handle. The ratio (library / plain call) is the figure; its goal is 1.2.
#include <benchmark/benchmark.h>
#include <pkfuncs.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "kobwce.h"
#include "library.h"
#include "peku/hostdrv.h"
#include "peku/mdd.h"
#include "peku/module_types.h"
#include "testsupport/board.h"

namespace {

constexpr int CALLS = 2000;

std::string default_board() {
    std::ifstream in(std::string(PEKU_SOURCE_DIR) + "/device/board.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <class F>
double per_call_ns(F call) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < CALLS; ++i) call();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / CALLS;
}

void BM_ReadChannelUshort(benchmark::State& state) {
    testsupport::BootedBoard board(testsupport::BootOptions().with_config(default_board()).quiet());
    board.SetUp();
    if (!RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0) || !lib_process_attach()) {
        state.SkipWithError("the host driver did not start");
        return;
    }
    connection_record* c = nullptr;
    mdd_record* m = nullptr;
    channel_record* ch = nullptr;
    const u16 record[4] = {5, 0, 0, DT_USHORT};
    if (kob_init_lib() || kob_connect_cpu(0, LIB_OWN_SLOT, 0, nullptr, &c) ||
        kob_load_mdd(c, 1, 0, 0, MDD_KEY_TEST, 0, &m) ||
        kob_open_channel(m, sizeof record, record, nullptr, 0, &ch) ||
        kob_write_channel_ushort(ch, 0x1234)) {
        state.SkipWithError("no channel");
        return;
    }
    HANDLE driver = lib_as_handle(m->instance_handle);
    const u32 node = ch->node;
    double library_ns = 0, plain_ns = 0;
    u16 value = 0;
    for (auto _ : state) {
        library_ns += per_call_ns([&] {
            benchmark::DoNotOptimize(kob_read_channel_ushort(ch, &value));
            benchmark::DoNotOptimize(value);
        });
        plain_ns += per_call_ns([&] {
            channel_access_request q{node, DT_USHORT, sizeof value, addr_of(&value)};
            u16 status = 0;
            DWORD n = 0;
            benchmark::DoNotOptimize(KernelLibIoControl(driver, IOCTL_MDD_READ, &q, sizeof q,
                                                        &status, sizeof status, &n));
            benchmark::DoNotOptimize(value);
        });
    }
    if (value != 0x1234) state.SkipWithError("the channel read the wrong value");
    const double n = static_cast<double>(state.iterations());
    state.counters["library_ns"] = library_ns / n;
    state.counters["plain_ns"] = plain_ns / n;
    state.counters["ratio"] = plain_ns > 0 ? library_ns / plain_ns : 0;
    kob_exit_lib();
    lib_process_detach();
    board.TearDown();
}
BENCHMARK(BM_ReadChannelUshort)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
