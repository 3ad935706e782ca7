// The board program as a person uses it: boot a device folder, run programs
// at the prompt, and find the registry again after a restart.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "testsupport/folders.h"

namespace {

// Runs the board program with arguments and console input; returns what it
// printed and its exit status.
std::string run_board(const std::string& args, const std::string& input, int* status = nullptr) {
    char tmpl[] = "/tmp/ce-console-XXXXXX";
    int fd = mkstemp(tmpl);
    std::ofstream(tmpl) << input;
    std::string cmd =
        std::string(PEKU_BINARY_DIR) + "/platform/board/cpumodule " + args + " < " + tmpl + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    int st = p ? pclose(p) : -1;
    if (status) *status = st;
    close(fd);
    std::remove(tmpl);
    return out;
}

std::string on_device(const std::string& device) {
    return "--device " + device + " --rom " + PEKU_ROM_DIR;
}

TEST(BoardProgram, RunsProgramsAndKeepsTheRegistryAcrossARestart) {
    const testsupport::TempDir tmp("ce-board");
    const std::string& device = tmp.path();
    std::filesystem::copy(std::string(PEKU_SOURCE_DIR) + "/device", device,
                          std::filesystem::copy_options::recursive);

    std::string first =
        run_board(on_device(device), "tst_prog print hello\ntst_prog setreg Kept 42\nexit\n");
    // The launch list's programs print beside the prompt's.
    const size_t hello = first.find("hello\n");
    ASSERT_NE(hello, std::string::npos) << first;
    EXPECT_NE(first.find("exit code 0", hello), std::string::npos) << first;
    EXPECT_NE(first.find("exit code 42"), std::string::npos) << first;
    EXPECT_NE(first.find("power off"), std::string::npos) << first;

    std::string second = run_board(
        on_device(device), "tst_prog getreg Kept\ntst_prog getreg Other\nno_such_program\nexit\n");
    EXPECT_NE(second.find("exit code 42"), std::string::npos) << second;
    EXPECT_NE(second.find("exit code 254"), std::string::npos) << second;
    EXPECT_NE(second.find("cannot start 'no_such_program'"), std::string::npos) << second;
}

TEST(BoardProgram, AResetRestartsTheBoardOnTheSameDeviceFolder) {
    const testsupport::TempDir tmp("ce-board");
    const std::string& device = tmp.path();
    std::filesystem::copy(std::string(PEKU_SOURCE_DIR) + "/device", device,
                          std::filesystem::copy_options::recursive);
    std::string out = run_board(
        on_device(device), "tst_prog setreg Kept 7\ntst_prog reset\ntst_prog getreg Kept\nexit\n");
    size_t reset = out.find("reset (carrier reset), restarting");
    ASSERT_NE(reset, std::string::npos) << out;
    size_t again = out.find("Windows CE booted", reset);
    ASSERT_NE(again, std::string::npos) << out;
    EXPECT_NE(out.find("exit code 7", again), std::string::npos) << out;
    EXPECT_EQ(out.find("exit code 251"), std::string::npos) << out;
}

TEST(BoardProgram, HelpAndAMissingDeviceFolder) {
    int status = -1;
    std::string help = run_board("--help", "", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("--device DIR"), std::string::npos);
    EXPECT_NE(help.find("HKLM\\init"), std::string::npos);
    std::string out = run_board("--device /nonexistent", "", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("no device folder"), std::string::npos) << out;
}

}  // namespace
