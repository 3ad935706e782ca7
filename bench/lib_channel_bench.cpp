// The library's channel road against the driver call it wraps, in one run:
// on the default board booted with the host driver and the kernel, the
// library loads the test driver for the test module at slot 1 and opens a
// DT_USHORT channel whose handlers touch no device. kob_read_channel_ushort
// (the pending error, the record, driver and connection checks, the node's
// tag and type read in kernel RAM, one KernelLibIoControl) is timed beside
// KernelLibIoControl(IOCTL_MDD_READ) with the same request on the driver's
// handle. Each round times 2000 calls of one side, then 2000 of the other;
// the ratio (library / plain call) is the median of the rounds' ratios, so
// that a round the machine slowed as a whole (a preemption, a busy sibling
// thread, a lower clock) moves neither side alone. Its goal is 1.2. Beside
// it, each side's fastest round.
//
// BM_HostQueueBlock: a block written into a host-queue send channel of the
// message driver, posted by the driver as its queue's word on SRQ channel 5,
// taken by a service thread waiting in IOCTL_PKD_WAIT_SRQ, read from the
// queue's receive channel and handed to its callback, one block at a time;
// beside it, in the same run, the plain road that this rides on: a word
// posted on SRQ channel 5 through the kernel's service as a task posts it,
// to a thread waiting in IOCTL_PKD_WAIT_SRQ. After each post the bench
// raises the kernel's signal to the host, as the kernel's next interrupt
// does, so neither road waits for a tick. The ratio (block / word) is what
// the queue, the channel calls and the read add; its goal is 2.
#include <benchmark/benchmark.h>
#include <pkfuncs.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "kobwce.h"
#include "library.h"
#include "peku/hostdrv.h"
#include "peku/mdd.h"
#include "peku/module_types.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/message.h"
#include "testsupport/process.h"
#include "sim/board_image.h"
#include "peku/task.h"
#include "peku/os_call.h"
#include "peku/message.h"
#include "peku/kernel.h"

namespace {

constexpr int CALLS = 2000;

template <class F>
double per_call_ns(F call) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < CALLS; ++i) call();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / CALLS;
}

void BM_ReadChannelUshort(benchmark::State& state) {
    testsupport::BootedBoard board(
        testsupport::BootOptions().with_config(testsupport::default_board_text()).quiet());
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
    double library_ns = 1e18, plain_ns = 1e18;
    std::vector<double> ratios;
    u16 value = 0;
    for (auto _ : state) {
        const double library = per_call_ns([&] {
            benchmark::DoNotOptimize(kob_read_channel_ushort(ch, &value));
            benchmark::DoNotOptimize(value);
        });
        const double plain = per_call_ns([&] {
            channel_access_request q{node, DT_USHORT, sizeof value, addr_of(&value)};
            u16 status = 0;
            DWORD n = 0;
            benchmark::DoNotOptimize(KernelLibIoControl(driver, IOCTL_MDD_READ, &q, sizeof q,
                                                        &status, sizeof status, &n));
            benchmark::DoNotOptimize(value);
        });
        library_ns = std::min(library_ns, library);
        plain_ns = std::min(plain_ns, plain);
        ratios.push_back(plain > 0 ? library / plain : 0);
    }
    if (value != 0x1234) state.SkipWithError("the channel read the wrong value");
    std::sort(ratios.begin(), ratios.end());
    state.counters["library_ns"] = library_ns;
    state.counters["plain_ns"] = plain_ns;
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    kob_exit_lib();
    lib_process_detach();
    board.TearDown();
}
BENCHMARK(BM_ReadChannelUshort)->Iterations(50)->Unit(benchmark::kMillisecond);

constexpr u16 QUEUE = 5;
constexpr u16 WORD = 0x01CB;
constexpr u16 BASE_WORD = 0x1234;
constexpr u32 BLOCK = 64;
constexpr u32 KERNEL_SIGNAL = 37;  // the kernel's service-request interrupt to the host

// Opens a message channel by the task-function macro; its handle or 0.
u32 open(HANDLE kernel, const smm_open_record& r) {
    const u8* b = reinterpret_cast<const u8*>(&r);
    u16 status = 0;
    return testsupport::open_channel(kernel, SMM_SLOT_ADDRESS, {b, b + sizeof r}, &status);
}

// The service thread's side: waits for class 5, reads the block when the
// word is its queue's, and calls the callback its tag names.
struct Service {
    HANDLE pkd = INVALID_HANDLE_VALUE;
    HANDLE driver = nullptr;
    u32 receive = 0;
    std::atomic<u32> delivered{0};
    std::atomic<bool> stop{false};
    using callback_fn = void (*)(Service*, const u8* data, u32 length);
    callback_fn callback = nullptr;

    static DWORD body(LPVOID p) {
        auto* s = static_cast<Service*>(p);
        u32 mask = 1u << 5;
        while (!s->stop) {
            srq_value v = 0;
            DWORD got = 0;
            if (!DeviceIoControl(s->pkd, IOCTL_PKD_WAIT_SRQ, &mask, 4, &v, 4, &got, nullptr))
                return 1;
            if ((v & 0xFFFF) == BASE_WORD) {
                s->delivered.fetch_add(1);
            } else if ((v & 0xFFFF) == WORD) {
                u8 block[SMM_BLOCK_MAX];
                u16 status = 0;
                channel_access_request q{s->receive, DT_BLOCK, SMM_BLOCK_MAX, addr_of(block)};
                DWORD n = 0;
                KernelLibIoControl(s->driver, IOCTL_MDD_READ, &q, sizeof q, &status, 2, &n);
                if (status == 0 && q.length >= sizeof(smm_message_head)) {
                    auto fn =
                        reinterpret_cast<callback_fn>(static_cast<uintptr_t>(lib_get32(block + 4)));
                    fn(s, block + sizeof(smm_message_head), q.length - sizeof(smm_message_head));
                }
            }
        }
        return 0;
    }
};

void count_block(Service* s, const u8*, u32 length) {
    if (length == BLOCK) s->delivered.fetch_add(1);
}

// Waits until the service thread has seen one more; false after a long
// bound that only ends a lost delivery.
bool wait_for(const Service& s, u32 want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.delivered.load() < want)
        if (std::chrono::steady_clock::now() > until) return false;
    return true;
}

void BM_HostQueueBlock(benchmark::State& state) {
    testsupport::BootedBoard booted(
        testsupport::BootOptions().with_config(testsupport::default_board_text()).quiet());
    booted.SetUp();
    // The host driver may run already, from the row before.
    RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0);
    Service s;
    s.pkd = CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (s.pkd == INVALID_HANDLE_VALUE) {
        state.SkipWithError("the host driver did not start");
        return;
    }
    u32 kernel_handle = 0;
    DWORD n = 0;
    ReadFile(s.pkd, &kernel_handle, 4, &n, nullptr);
    HANDLE kernel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kernel_handle));
    s.driver = testsupport::load_chain_library(u"\\Windows\\mddsmm_peku.dll");
    if (!kernel || !s.driver) {
        state.SkipWithError("the kernel or the message driver did not load");
        return;
    }
    // The loaders' road: init, descriptor, task 0x200, start.
    const u16 task = SMM_SLOT_ADDRESS;
    const u32 entry = testsupport::ask(s.driver, IOCTL_MDD_GET_INIT, nullptr, 0);
    KernelLibIoControl(s.driver, IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, &n);
    const u32 descriptor = testsupport::ask(s.driver, IOCTL_MDD_GET_DESCRIPTOR, &task, 2);
    task_registration_record r{entry, descriptor, MDD_KEY_MESSAGE, 0, task, 0, 0, 0, 0x0600, 0, 0};
    u8 reply[8] = {};
    KernelLibIoControl(kernel, IOCTL_K_INSTALL_TASK, &r, sizeof r, reply, 8, &n);
    std::vector<u8> out(10240);
    const u16 start[3] = {0x0445, task, SVC_START};
    KernelLibIoControl(kernel, IOCTL_K_MACRO, const_cast<u16*>(start), 6, out.data(), 10240, &n);

    const smm_open_record rx =
        testsupport::message_open_record(CHK_MSG_RECEIVE, 1, 0, QUEUE, WORD, 0);
    const smm_open_record tx = testsupport::message_open_record(
        CHK_MSG_SEND, 0, 0, QUEUE, WORD,
        static_cast<u32>(reinterpret_cast<uintptr_t>(&count_block)));
    s.receive = open(kernel, rx);
    const u32 send = open(kernel, tx);
    if (!s.receive || !send) {
        state.SkipWithError("no message channel");
        return;
    }
    s.callback = count_block;
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, Service::body, &s, 0, &tid);
    os_call_fn post = os_call_table()[OS_POST_SRQ_WORD];

    // Words posted before the thread's first wait reach no client: post
    // until one arrives, so from then on nothing is lost.
    for (int i = 0; i < 1000 && s.delivered.load() == 0; ++i) {
        post(QUEUE, BASE_WORD, 0, 0, 0, 0);
        sim::raise_sysintr(KERNEL_SIGNAL);
        Sleep(5);
    }
    Sleep(50);
    std::vector<u8> block(BLOCK, 0x5A);
    constexpr int ROUNDS = 200;
    double block_ns = 0, word_ns = 0;
    bool lost = false;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS && !lost; ++i) {
            const u32 want = s.delivered.load() + 1;
            post(QUEUE, BASE_WORD, 0, 0, 0, 0);
            sim::raise_sysintr(KERNEL_SIGNAL);
            lost = !wait_for(s, want);
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS && !lost; ++i) {
            const u32 want = s.delivered.load() + 1;
            u16 status = 0;
            channel_access_request q{send, DT_BLOCK, BLOCK, addr_of(block.data())};
            KernelLibIoControl(s.driver, IOCTL_MDD_WRITE, &q, sizeof q, &status, 2, &n);
            sim::raise_sysintr(KERNEL_SIGNAL);
            lost = status != 0 || !wait_for(s, want);
        }
        auto t2 = std::chrono::steady_clock::now();
        word_ns += std::chrono::duration<double, std::nano>(t1 - t0).count() / ROUNDS;
        block_ns += std::chrono::duration<double, std::nano>(t2 - t1).count() / ROUNDS;
    }
    s.stop = true;
    post(QUEUE, BASE_WORD, 0, 0, 0, 0);
    sim::raise_sysintr(KERNEL_SIGNAL);
    WaitForSingleObject(thread, 2000);
    CloseHandle(thread);
    booted.TearDown();
    if (lost) {
        state.SkipWithError("a delivery was lost");
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["block_us"] = block_ns / iterations / 1000;
    state.counters["word_us"] = word_ns / iterations / 1000;
    state.counters["ratio"] = word_ns > 0 ? block_ns / word_ns : 0;
}
BENCHMARK(BM_HostQueueBlock)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
