// peku_start on a fresh board: it registers PKD1:, which loads and starts
// the kernel, and reports it running; run again it registers nothing.
#include <pkfuncs.h>
#include <windows.h>

#include <filesystem>
#include <initializer_list>

#include "peku/hostdrv.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

const bool booted = testsupport::boot_once(testsupport::BootOptions().capture());

HANDLE open_pkd() {
    return CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(PekuStart, ReportsAMissingDriverAndAFailedRegistration) {
    std::string err;
    {
        testsupport::RomFolder rom{"peku_start.exe"};
        EXPECT_EQ(sim::wince::run_program(u"peku_start", true, &err), 2) << err;
        EXPECT_EQ(testsupport::take_output(), "Unable to find IST! Error: 2\n");
    }
    {
        // The driver's initialisation fails without the kernel.
        testsupport::RomFolder rom{"peku_start.exe", "pekuist.dll"};
        EXPECT_EQ(sim::wince::run_program(u"peku_start", true, &err), 1114) << err;
        EXPECT_EQ(testsupport::take_output(), "Unable to register IST! Error: 1114\n");
    }
}

TEST(PekuStart, RegistersOnceAndReportsTheRunningKernel) {
    HANDLE none = open_pkd();
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 55u);

    std::string err;
    EXPECT_EQ(sim::wince::run_program(u"peku_start", true, &err), 3) << err;
    EXPECT_EQ(testsupport::take_output(), "PEkU 1.G.003 running!\n");

    HANDLE h = open_pkd();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    // A second run finds the handle: a registration attempt would fail with
    // the device in use (2404) and end with that code.
    EXPECT_EQ(sim::wince::run_program(u"peku_start.exe", true, &err), 3) << err;
    EXPECT_EQ(testsupport::take_output(), "PEkU 1.G.003 running!\n");
}

}  // namespace
