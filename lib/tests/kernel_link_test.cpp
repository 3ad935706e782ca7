// kobwce.dll as applications load it: on a board whose host driver has
// started the kernel (PKD1: registered), an application process loads the
// library with LoadLibraryW, connects to its own CPU module and sends the
// synchronisation macro through the kernel.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/hostdrv.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/process.h"

namespace {

// The CPU module at slot 3, layer 0 (bus address 0x33), and PKD1: running.
const bool registered = (::testing::AddGlobalTestEnvironment(new lib_test::KernelBoard(
                             "numbering = \"linear\"\n[cpu]\nslot = 3\nlayer = 0\ntype = "
                             "0x0600\nrevision = 1\n")),
                         true);

// The exports this test calls, in one process's instance.
struct App : lib_test::App {
    decltype(&kob_init_lib) init_lib = KOB(*this, kob_init_lib);
    decltype(&kob_exit_lib) exit_lib = KOB(*this, kob_exit_lib);
    decltype(&kob_connect_cpu) connect_cpu = KOB(*this, kob_connect_cpu);
    decltype(&kob_exit_cpu) exit_cpu = KOB(*this, kob_exit_cpu);
    decltype(&kob_reacting) reacting = KOB(*this, kob_reacting);
    decltype(&kob_get_slot) get_slot = KOB(*this, kob_get_slot);
    decltype(&kob_board_reacting) board_reacting = KOB(*this, kob_board_reacting);
    decltype(&kob_clear_error) clear_error = KOB(*this, kob_clear_error);
    using lib_test::App::App;
};

TEST(KernelLink, AnApplicationConnectsAndSendsAMacroThroughTheKernel) {
    App app(u"app");
    ASSERT_EQ(app.init_lib(), 0u);
    u8 version[16] = {};
    connection_record* h = nullptr;
    EXPECT_EQ(app.connect_cpu(0, LIB_OWN_SLOT, 0, version, &h), 0u);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->link_kind, LINK_KERNEL);
    EXPECT_EQ(h->bus_address, 0x33);
    EXPECT_NE(h->board->kernel_handle, 0u);
    EXPECT_NE(h->board->kernel_handle, LIB_NO_KERNEL);
    EXPECT_NE(h->board->device_handle, 0u);
    u16 slot = 0, layer = 9;
    EXPECT_EQ(app.get_slot(h, &slot, &layer), 0u);
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(layer, 0);

    EXPECT_EQ(app.reacting(h), 0u);

    // A thread the process starts gets a pending error word of its own.
    struct Shared {
        App* app;
        connection_record* h;
        u32 first, second;
    } s{&app, h, 0, 0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            s->first = s->app->board_reacting(0);
            s->second = s->app->reacting(s->h);
            return 0;
        },
        &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(s.first, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(s.second, ERR_HANDLE_INVALID);
    EXPECT_EQ(app.reacting(h), 0u);

    // A second process has its own library instance and its own board. It
    // runs on a thread of its own: a thread's TLS values do not follow it
    // from one process to another.
    std::thread([h] {
        App other(u"other");
        connection_record* h2 = nullptr;
        other.connect_cpu(0, LIB_OWN_SLOT, 0, nullptr, &h2);
        other.clear_error();
        ASSERT_NE(h2, nullptr);
        EXPECT_NE(h2, h);
        EXPECT_NE(h2->board, h->board);
        EXPECT_EQ(other.reacting(h2), 0u);
        EXPECT_EQ(other.exit_cpu(&h2), 0u);
    }).join();

    sim::wince::enter_process(app.pid);
    EXPECT_EQ(app.exit_cpu(&h), 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(app.exit_lib(), 0u);
}

}  // namespace
