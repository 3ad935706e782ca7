// The board program as a person uses it: boot a device folder, run programs
// at the prompt, find the registry again after a restart, and refuse a
// device folder whose state it cannot keep.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "board/addrmap.h"
#include "sim/device_folder.h"
#include "sim/wince.h"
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

// The host processors this program (and the board program it starts) may use.
unsigned host_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

std::string on_device(const std::string& device) {
    return "--device " + device + " --rom " + PEKU_ROM_DIR;
}

void copy_default_device(const std::string& device) {
    std::filesystem::copy(std::string(PEKU_SOURCE_DIR) + "/device", device,
                          std::filesystem::copy_options::recursive);
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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

// The scheduling options: the choice is reported in one line; a bad value or
// count is refused before anything boots.
TEST(BoardProgram, SchedulingOptions) {
    int status = -1;
    const std::string help = run_board("--help", "", &status);
    EXPECT_NE(help.find("--realtime M"), std::string::npos);
    EXPECT_NE(help.find("--cpus N"), std::string::npos);
    // A bad value is named, without the whole usage after it.
    const std::string cpus_range = "cpumodule: --cpus wants a number of processors from 1 to " +
                                   std::to_string(host_cpus()) + ", not '";
    const struct {
        const char* args;
        std::string message;
    } bad[] = {
        {"--realtime maybe", "cpumodule: --realtime wants auto, on or off, not 'maybe'\n"},
        {"--realtime", "cpumodule: --realtime wants a value (--help lists the options)\n"},
        {"--cpus 0", cpus_range + "0'\n"},
        {"--cpus abc", cpus_range + "abc'\n"},
        {"--cpus -1", cpus_range + "-1'\n"},
        {"--device", "cpumodule: --device wants a value (--help lists the options)\n"},
        {"--colour", "cpumodule: unknown argument '--colour'\n"},
    };
    for (const auto& b : bad) {
        const std::string out = run_board(b.args, "", &status);
        EXPECT_EQ(WEXITSTATUS(status), 2) << b.args;
        EXPECT_EQ(out.substr(0, b.message.size()), b.message) << b.args;
        if (b.message.find("unknown") == std::string::npos)
            EXPECT_EQ(out.find("usage:"), std::string::npos) << out;
    }
    const testsupport::TempDir tmp("ce-board");
    copy_default_device(tmp.path() + "/d");
    const std::string out =
        run_board(on_device(tmp.path() + "/d") + " --realtime off --cpus 1", "exit\n", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("cpumodule: default scheduling (real-time off): thread priorities are "
                       "recorded only; 1 CPU ("),
              std::string::npos)
        << out;
    // More processors than the host lets the program use: all of them, said.
    const std::string many =
        run_board(on_device(tmp.path() + "/d") + " --realtime off --cpus 4096", "exit\n", &status);
    EXPECT_EQ(status, 0) << many;
    EXPECT_NE(many.find("cpumodule: --cpus 4096 reduced to " + std::to_string(host_cpus()) + ": "),
              std::string::npos)
        << many;
}

// Each file the board keeps is refused when it is not what the board wrote:
// one line names it, the program ends with a failure, and the file stays.
TEST(BoardProgram, RefusesADeviceFolderItCannotKeep) {
    const std::string flash_size = std::to_string(board::FLASH_SIZE);
    struct Case {
        const char* file;  // in the device folder
        std::string contents;
        std::string message;  // after the device folder's path
    } cases[] = {
        {"flash.bin", std::string(16 << 20, '\xFF'),
         "/flash.bin is 16777216 bytes, expected " + flash_size},
        {"flash.bin", std::string(board::FLASH_SIZE + 1, '\xFF'),
         "/flash.bin is " + std::to_string(board::FLASH_SIZE + 1) + " bytes, expected " +
             flash_size},
        {"flash.bin", "", "/flash.bin is 0 bytes, expected " + flash_size},
        {"eeprom/slot01-layer00.bin", std::string(100, '\xFF'),
         "/eeprom/slot01-layer00.bin is 100 bytes, expected 8192"},
        {"registry.reg",
         "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\init]\n\"Count\"=dwrod:7\n",
         "/registry.reg:4: unknown value type 'dwrod'"},
        {"fs/OnboardFlash/system.hv",
         "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\init]\n\"Count\"=dwrod:7\n",
         "/fs/OnboardFlash/system.hv:4: unknown value type 'dwrod'"},
        // A hive that is not whole: an empty one, its header alone, or one cut
        // short at a line end (it would boot with no launch list at all).
        {"fs/OnboardFlash/system.hv", "", "/fs/OnboardFlash/system.hv:1: the hive is empty"},
        {"fs/OnboardFlash/system.hv", "Windows Registry Editor Version 5.00\n",
         "/fs/OnboardFlash/system.hv:2: the hive ends without its end mark '" +
             std::string(sim::wince::HIVE_END_MARK) + "' (cut short)"},
        {"fs/OnboardFlash/system.hv",
         "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Platform]\n"
         "\"ImageVersion\"=dword:014c0000\n",
         "/fs/OnboardFlash/system.hv:5: the hive ends without its end mark"},
        // Garbage is quoted escaped, never sent raw to the terminal.
        {"fs/OnboardFlash/system.hv",
         "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\init]\n\x01\xFE\x1B[2J\n",
         "/fs/OnboardFlash/system.hv:4: neither a key nor a value: '\\x01\\xFE\\x1B[2J'\n"},
    };
    for (const Case& c : cases) {
        const testsupport::TempDir tmp("ce-board");
        const std::string& device = tmp.path();
        copy_default_device(device);
        std::filesystem::create_directories(device + "/eeprom");
        std::filesystem::create_directories(device + "/fs/OnboardFlash");
        std::ofstream(device + "/" + c.file, std::ios::binary) << c.contents;
        int status = 0;
        std::string out = run_board(on_device(device), "exit\n", &status);
        EXPECT_NE(status, 0) << c.file;
        EXPECT_NE(out.find("cpumodule: " + device + c.message), std::string::npos)
            << "wanted: " << c.message << "\ngot: " << out;
        EXPECT_EQ(out.find("Windows CE booted"), std::string::npos) << out;
        // The last line says how to get back to the defaults.
        EXPECT_NE(out.find("cpumodule: to start again from the defaults, boot a fresh copy of the "
                           "default device folder"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(std::filesystem::exists(device + "/serial0")) << c.file;
        EXPECT_EQ(slurp(device + "/" + c.file), c.contents) << c.file << " was changed";
    }
}

// A small file system of its own (tmpfs) at a folder, unmounted at the end.
class SmallDisk {
  public:
    SmallDisk(const std::string& at, const char* size) : at_(at) {
        std::filesystem::create_directories(at);
        const std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Fills the disk until at most `left` bytes stay free.
    void fill_to(u64 left) {
        struct statvfs v {};
        ASSERT_EQ(::statvfs(at_.c_str(), &v), 0);
        const u64 free = u64(v.f_bavail) * v.f_frsize;
        if (free <= left) return;
        std::ofstream(at_ + "/filler", std::ios::binary) << std::string(free - left, 'x');
    }

  private:
    std::string at_, why_;
    bool mounted_ = false;
};

std::set<std::string> names_under(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        names.insert(e.path().string().substr(folder.size()));
    return names;
}

// A first start on a disk without the room for the board's full-size files
// ends with one line that names the file and the file system, and with
// nothing of them left in the device folder.
TEST(BoardProgram, AFirstStartOnAFullDiskIsRefusedAndLeavesNothing) {
    struct Case {
        const char* size;  // of the disk
        u64 left;          // free bytes once the device folder is there
        std::string line;  // after "cpumodule: " and the device folder
    } cases[] = {
        {"4m", u64(1) << 30, "/flash.bin: no room for 32 MB on "},
        {"1m", 12 << 10, "/eeprom/slot01-layer00.bin: no room for 8 KB on "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const testsupport::TempDir tmp("ce-board");
        const std::string disk = tmp.path() + "/disk";
        SmallDisk small(disk, c.size);
        if (!small.mounted()) GTEST_SKIP() << "no tmpfs mount here (" << small.why() << ")";
        const std::string device = disk + "/device";
        copy_default_device(device);
        small.fill_to(c.left);
        const std::set<std::string> before = names_under(device);
        int status = 0;
        const std::string out = run_board(on_device(device), "exit\n", &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
        EXPECT_NE(out.find("cpumodule: " + device + c.line + disk + "\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Windows CE booted"), std::string::npos) << out;
        // The folder's lock and the clock's kept state come with every start.
        std::set<std::string> after = names_under(device);
        after.erase("/device.lock");
        after.erase("/rtc.state");
        EXPECT_EQ(after, before);
    }
}

TEST(BoardProgram, ASecondBoardProgramOnOneDeviceFolderIsRefused) {
    const testsupport::TempDir tmp("ce-board");
    const std::string& device = tmp.path();
    copy_default_device(device);
    std::string err;
    // This test program holds the folder as a running board would.
    ASSERT_TRUE(sim::lock_device_folder(device, &err)) << err;
    int status = 0;
    std::string out = run_board(on_device(device), "exit\n", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("cpumodule: device folder " + device + " is in use by process " +
                       std::to_string(getpid()) + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Windows CE booted"), std::string::npos) << out;
}

// The board program started as a child whose console input is the file
// input and whose output is read as it comes, so that the test can kill it
// at a moment of its choosing.
struct BoardChild {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    BoardChild(const std::string& args, const std::string& input) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string cmd = "exec " + std::string(PEKU_BINARY_DIR) +
                                    "/platform/board/cpumodule " + args + " < " + input;
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
    }
    // Reads until the output holds what, or the child ends, or a bound that
    // only ends a hang passes.
    bool read_until(const std::string& what) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char b[512];
            const ssize_t n = ::read(out, b, sizeof b);
            if (n <= 0) return false;
            text.append(b, size_t(n));
        }
        return text.find(what) != std::string::npos;
    }
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~BoardChild() {
        kill();
        if (out >= 0) ::close(out);
    }
};

// The values one settings call writes reach the hive in one save: a board
// killed at any moment while it writes two LAN records by turns comes back
// with exactly one of them, never the address of one with the gateway of
// the other. The kills follow a seeded schedule of delays after the first
// record is written.
TEST(BoardProgram, ASettingsRecordKilledMidWriteComesBackWhole) {
    const testsupport::TempDir tmp("ce-board");
    const std::string device = tmp.path() + "/d";
    copy_default_device(device);
    // No launch list: the board boots quickly and only the test program runs.
    std::ofstream(device + "/registry.reg", std::ios::binary)
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Platform]\n"
           "\"ImageVersion\"=dword:014c0000\n";
    const std::string input = tmp.path() + "/input";
    std::ofstream(input) << "tst_prog lanloop\n";
    const std::set<std::string> whole = {"lan 10.1.1.1 255.255.255.0 10.1.1.254",
                                         "lan 10.2.2.2 255.255.0.0 10.2.0.1"};
    std::mt19937 schedule(42);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    constexpr int KILLS = 32;
    for (int run = 0; run <= KILLS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        BoardChild board(on_device(device), input);
        ASSERT_TRUE(board.read_until("looping\n")) << board.text;
        const size_t at = board.text.find("lan ");
        ASSERT_NE(at, std::string::npos) << board.text;
        const std::string found = board.text.substr(at, board.text.find('\n', at) - at);
        if (run > 0) {
            EXPECT_EQ(whole.count(found), 1u) << "after a kill: " << found;
        }
        if (run == KILLS) break;
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(schedule)));
        board.kill();
    }
}

}  // namespace
