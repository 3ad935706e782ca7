// The host driver's NI runner under the host's real-time scheduling on one
// processor: at its idle priority it runs NI work only while no application
// thread is runnable. Skipped where the host does not permit real-time
// scheduling; the verdict depends only on the priority order, not on host
// timing.
#include <pkfuncs.h>
#include <windows.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "pkd.h"
#include "sim/board_image.h"
#include "sim/scheduling.h"
#include "testsupport/board.h"
#include "testsupport/scripted_kernel.h"

namespace {

// Before the board and the driver's threads, as the board program does.
const sim::scheduling_outcome g_scheduling =
    sim::start_board_scheduling(sim::realtime_choice::on, 1);
const bool booted =
    testsupport::boot_once(testsupport::BootOptions().with_rom(PEKU_SCRIPTED_ROM_DIR));

u32 ni_runs() {
    fake_state s{};
    DWORD returned = 0;
    KernelLibIoControl(g_pkd.kernel, FAKE_GET_STATE, nullptr, 0, &s, sizeof s, &returned);
    return s.ni_runs;
}

template <typename F>
bool sleep_until(F done) {
    for (int i = 0; i < 10000 && !done(); ++i) Sleep(1);
    return done();
}

TEST(HostDriverRealtime, TheNiRunnerRunsOnlyWhileNoApplicationThreadIsRunnable) {
    if (!g_scheduling.realtime)
        GTEST_SKIP() << "real-time scheduling is not permitted on this host: " << g_scheduling.line;
    ASSERT_TRUE(booted);
    // The test's thread above everything it waits for.
    ASSERT_TRUE(CeSetThreadPriority(GetCurrentThread(), 10));
    const DWORD ctx = PKD_Init(0);
    ASSERT_NE(ctx, 0u);
    EXPECT_EQ(g_pkd.ni_idle_priority, 251u);

    // Endless NI work: the runner runs it step after step at its priorities.
    u32 steps = 0x7FFFFFFF;
    DWORD returned = 0;
    KernelLibIoControl(g_pkd.kernel, FAKE_ADD_NI_WORK, &steps, 4, nullptr, 0, &returned);
    u32 word = KCAUSE_NI_READY;
    KernelLibIoControl(g_pkd.kernel, FAKE_PUSH_CAUSE, &word, 4, nullptr, 0, &returned);
    sim::raise_sysintr(PKD_SYSINTR);
    u32 start = ni_runs();
    ASSERT_TRUE(sleep_until([&] { return ni_runs() > start + 100; }));

    // An application thread above the runner's priority spins for 50 ms.
    struct App {
        u32 before = 0, after = 0;
    } app;
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<App*>(p);
            a->before = ni_runs();
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            while (std::chrono::steady_clock::now() < end) {}
            a->after = ni_runs();
            return 0;
        },
        &app, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(CeSetThreadPriority(h, 200));
    ResumeThread(h);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_EQ(app.after, app.before);

    // Without it the runner goes on.
    start = ni_runs();
    EXPECT_TRUE(sleep_until([&] { return ni_runs() > start + 100; }));
    u32 park = 1;
    EXPECT_TRUE(PKD_IOControl(ctx, IOCTL_PKD_PARK_NI, reinterpret_cast<PBYTE>(&park), 4, nullptr, 0,
                              &returned));
}

}  // namespace
