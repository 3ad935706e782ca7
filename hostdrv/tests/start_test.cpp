// peku_start on a fresh board: it registers PKD1:, which loads and starts
// the kernel, and reports it running; run again it registers nothing.
#include <pkfuncs.h>
#include <windows.h>

#include <filesystem>
#include <initializer_list>

#include "ce_board.h"
#include "peku/hostdrv.h"

namespace {

const bool registered =
    (::testing::AddGlobalTestEnvironment(new ce_board::Board(PEKU_ROM_DIR)), true);

HANDLE open_pkd() {
    return CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A ROM folder with some of the board's images only.
struct PartialRom {
    std::string dir;
    explicit PartialRom(std::initializer_list<const char*> files) {
        char tmpl[] = "/tmp/pkd-rom-XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char* f : files)
            std::filesystem::copy_file(std::string(PEKU_ROM_DIR) + "/" + f, dir + "/" + f);
        sim::set_rom_folder(dir);
    }
    ~PartialRom() {
        sim::set_rom_folder(PEKU_ROM_DIR);
        std::filesystem::remove_all(dir);
    }
};

TEST(PekuStart, ReportsAMissingDriverAndAFailedRegistration) {
    std::string err;
    {
        PartialRom rom{"peku_start.exe"};
        EXPECT_EQ(sim::wince::run_program(u"peku_start", true, &err), 2) << err;
        EXPECT_EQ(ce_board::take_output(), "Unable to find IST! Error: 2\n");
    }
    {
        // The driver's initialisation fails without the kernel.
        PartialRom rom{"peku_start.exe", "pekuist.dll"};
        EXPECT_EQ(sim::wince::run_program(u"peku_start", true, &err), 1114) << err;
        EXPECT_EQ(ce_board::take_output(), "Unable to register IST! Error: 1114\n");
    }
}

TEST(PekuStart, RegistersOnceAndReportsTheRunningKernel) {
    HANDLE none = open_pkd();
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 55u);

    std::string err;
    EXPECT_EQ(sim::wince::run_program(u"peku_start", true, &err), 3) << err;
    EXPECT_EQ(ce_board::take_output(), "PEkU 1.G.003 running!\n");

    HANDLE h = open_pkd();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    // A second run finds the handle: a registration attempt would fail with
    // the device in use (2404) and end with that code.
    EXPECT_EQ(sim::wince::run_program(u"peku_start.exe", true, &err), 3) << err;
    EXPECT_EQ(ce_board::take_output(), "PEkU 1.G.003 running!\n");
}

}  // namespace
