// peku_loadmdd and peku_taskinst on the default board, started as the
// board's prompt starts them: their texts and exit codes, the driver of
// slot 1 under task 0x211, pekuTask1 as task 18 with its start line on the
// console the prompt shows, and the copy of a library found only on the
// flash.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "loadmdd.h"
#include "peku/hostdrv.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/folders.h"

namespace {

// The default board: the test module at slot 1, layer 0.
const bool booted = testsupport::boot_once(
    testsupport::BootOptions().with_config(testsupport::default_board_text()).capture().quiet());

static_assert(loadmdd_slot_of(0x75) == 7 && loadmdd_layer_of(0x75) == 14);
static_assert(loadmdd_slot_of(0x11) == 1 && loadmdd_layer_of(0x11) == 0);

int run(const char16_t* line) {
    std::string err;
    int code = sim::wince::run_program(line, true, &err);
    EXPECT_GE(code, 0) << err;
    return code;
}

// Waits (60 s at most) until the host driver's console ring, which the
// board's prompt shows, has given text that holds want; the text read.
std::string console_until(const std::string& want) {
    HANDLE pkd =
        CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(pkd, INVALID_HANDLE_VALUE);
    std::string text;
    char buffer[4096];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pkd_console_request req{addr_of(buffer), sizeof buffer, 0};
        DWORD got = 0;
        if (DeviceIoControl(pkd, IOCTL_PKD_READ_CONSOLE, &req, sizeof req, &req, sizeof req, &got,
                            nullptr))
            text.append(buffer, req.capacity);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseHandle(pkd);
    return text;
}

class Tools : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The launch list's first program: the host driver and the kernel.
        std::string err;
        ASSERT_EQ(sim::wince::run_program(u"peku_start", true, &err), 3) << err;
        testsupport::take_output();
    }
};

TEST_F(Tools, LoadmddRefusesAnIncompleteCommandLine) {
    const std::string usage =
        "Usage: peku_loadmdd ProgNo SLN\nProgNo and SLN are hexadecimal numbers.\n";
    for (const char16_t* line :
         {u"peku_loadmdd 800E", u"peku_loadmdd 0 10", u"peku_loadmdd 800E 0", u"peku_loadmdd"}) {
        EXPECT_EQ(run(line), 222);
        EXPECT_EQ(testsupport::take_output(), usage);
    }
}

TEST_F(Tools, LoadmddLoadsTheSlotsDriver) {
    EXPECT_EQ(run(u"peku_loadmdd A012 11"), 0);
    EXPECT_EQ(testsupport::take_output(),
              "Connect to CPU...\nLoading PEkU...\nLoading MDD A012...\n"
              "MDD A012 installed under task 211.\n");
    // No module at slot 7, layer 14: the identification fails.
    EXPECT_NE(run(u"peku_loadmdd 800E 75"), 0);
    EXPECT_EQ(testsupport::take_output().rfind("Connect to CPU...\nLoading PEkU...\n"
                                               "Loading MDD 800E...\nkob_load_mdd failed!\nError: ",
                                               0),
              0u);
}

TEST_F(Tools, TaskinstCopiesFromTheFlashInstallsOnceAndTheTaskStarts) {
    // Only the flash holds the library: it is copied to \Windows first.
    ASSERT_TRUE(CreateDirectoryW(u"\\OnboardFlash\\TARNEK", nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(
        CopyFileW(u"\\Windows\\pekuTask1.dll", u"\\OnboardFlash\\TARNEK\\pekuTask1.dll", FALSE));
    {
        testsupport::RomFolder rom{"peku_taskinst.exe", "pekuiisr.dll", "pekuist.dll"};
        ASSERT_EQ(GetFileAttributesW(u"\\Windows\\pekuTask1.dll"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(run(u"peku_taskinst"), 0);
        EXPECT_EQ(testsupport::take_output(), "kob_connect_cpu: OK\nkob_install_task: OK\n");
        EXPECT_NE(GetFileAttributesW(u"\\Windows\\pekuTask1.dll"), INVALID_FILE_ATTRIBUTES);
    }
    // The start line reaches the console the prompt shows, with no help.
    EXPECT_NE(console_until("pekuTask1 started").find("pekuTask1 started"), std::string::npos);
    // Task 18 is taken now.
    EXPECT_EQ(run(u"peku_taskinst"), 0x1607);
    EXPECT_EQ(testsupport::take_output(), "kob_connect_cpu: OK\nError kob_install_task: 0x1607\n");
}

}  // namespace
