// The channel road of a module driver: IOCTL_MDD_READ of a scalar channel
// whose read handler touches no device, through KernelLibIoControl on the
// driver's handle, with 64 channels of the driver open; beside it the same
// call with a code the driver answers FALSE at once. The ratio (read time /
// refused-call time) shows what the handle check, the type check and the
// handler add to the chain call: it stays low only while the check reads
// the node and its owner instead of walking the channel lists.
#include <benchmark/benchmark.h>
#include <pkfuncs.h>
#include <windows.h>

#include <chrono>
#include <vector>

#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/task.h"
#include "sim/board_memory.h"
#include "sim/device.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/folders.h"
#include "testsupport/process.h"

namespace {

constexpr const char* kBoard = R"(numbering = "linear"
[cpu]
slot = 0
layer = 0
type = 0x0600
[[module]]
slot = 2
layer = 0
model = "test"
type = 0x0F01
windows = [{ kind = "fixed", base = 0x0900, size = 32 }]
)";

// Opens a channel of the kind by the task-function macro; its handle or 0.
u32 open(HANDLE kernel, u16 task, u16 kind) {
    u16 status = 0;
    return testsupport::open_channel(kernel, task, {u8(kind), u8(kind >> 8), 0, 0, 0, 0}, &status);
}

double per_call_ns(HANDLE driver, DWORD code, const channel_access_request& q, int calls) {
    u16 status = 0;
    DWORD n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        channel_access_request r = q;
        u32 value = 0;
        r.data = addr_of(&value);
        BOOL ok = KernelLibIoControl(driver, code, &r, sizeof r, &status, 2, &n);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

void BM_ChannelRead(benchmark::State& state) {
    const testsupport::DeviceFolder folder("mdd-bench");
    auto board = testsupport::board_from_text(kBoard);
    sim::wince::boot(nullptr);
    sim::set_unclaimed_logging(false);
    sim::reset_board_memory();
    HANDLE kernel = testsupport::load_chain_library(u"\\Windows\\pekuiisr.dll");
    kernel_init_record init{0xA0100000, 0xA0200000, 0, 0xA00F0000, 0x8000, 0x01400000};
    DWORD n = 0;
    KernelLibIoControl(kernel, IOCTL_K_INIT, &init, sizeof init, nullptr, 0, &n);
    HANDLE driver = testsupport::load_chain_library(u"\\Windows\\mddtmd_peku.dll");
    if (!kernel || !driver) {
        state.SkipWithError("the kernel or the driver did not load");
        return;
    }
    const u16 task = 0x222;
    const u32 entry = testsupport::ask(driver, IOCTL_MDD_GET_INIT, nullptr, 0);
    KernelLibIoControl(driver, IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, &n);
    const u32 descriptor = testsupport::ask(driver, IOCTL_MDD_GET_DESCRIPTOR, &task, 2);
    task_registration_record r{entry, descriptor, 0xA012, 0, task, 0, 0, 0, 0x0600, 0, 0};
    u8 reply[8] = {};
    KernelLibIoControl(kernel, IOCTL_K_INSTALL_TASK, &r, sizeof r, reply, 8, &n);
    const u16 frame[3] = {0x0445, task, SVC_START};
    std::vector<u8> out(10240);
    KernelLibIoControl(kernel, IOCTL_K_MACRO, const_cast<u16*>(frame), 6, out.data(), 10240, &n);
    // 63 channels before the one that is read, so that a list walk would
    // pass them all.
    const u32 counter = open(kernel, task, 4);
    for (int i = 0; i < 63; ++i) open(kernel, task, 1);
    if (!counter) {
        state.SkipWithError("no channel");
        return;
    }
    const channel_access_request q{counter, DT_ULONG, 0, 0};
    double read_ns = 0, refused_ns = 0;
    for (auto _ : state) {
        read_ns += per_call_ns(driver, IOCTL_MDD_READ, q, 2000);
        refused_ns += per_call_ns(driver, 0x999, q, 2000);
    }
    state.counters["read_ns"] = read_ns / static_cast<double>(state.iterations());
    state.counters["refused_ns"] = refused_ns / static_cast<double>(state.iterations());
    state.counters["ratio"] = refused_ns > 0 ? read_ns / refused_ns : 0;
}
BENCHMARK(BM_ChannelRead)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
