// The board's own cost at rest: boots N board programs at once (default
// 10, the first argument), each on a device folder of its own copied from
// the default one and serving on an address of its own (each keeps Windows
// CE's 1 ms scheduler tick from its boot on), lets them settle,
// and measures over a window (default 10 s, the second argument) the CPU
// time of every board process (all its threads), its wake-ups (voluntary
// context switches) and its memory (RSS). Beside them, in the same window,
// a host thread that wakes on an absolute 1 ms grid: the cost of a bare
// 1 kHz timer on this host, as the baseline. Targets: under 0.5 % of a core
// per board, and at most 1.2 times the bare timer's cost.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "host_timer.h"
#include "testsupport/folders.h"

namespace {

struct board_process {
    std::string folder;
    pid_t pid = -1;
};

using benchboard::boot;
using benchboard::make_device;
using benchboard::read_text;

// CPU time (ns) and voluntary context switches of every thread of pid.
struct usage {
    u64 cpu_ns = 0, switches = 0;
};
usage usage_of(pid_t pid) {
    usage u;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return u;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string t = tasks + "/" + e->d_name;
        std::istringstream sched(read_text(t + "/schedstat"));
        u64 ns = 0;
        sched >> ns;
        u.cpu_ns += ns;
        std::istringstream status(read_text(t + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                u.switches += std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    closedir(d);
    return u;
}

u64 rss_kb(pid_t pid) {
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned count = argc > 1 ? static_cast<unsigned>(std::max(1, std::atoi(argv[1]))) : 10;
    const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2]))) : 10;
    testsupport::TempDir root("peku-rest");
    // Addresses of their own on the loopback network, apart from other runs.
    const unsigned net = 1 + static_cast<unsigned>(getpid()) % 250;
    std::vector<board_process> boards(count);
    for (unsigned i = 0; i < count; ++i) {
        const std::string address = "127.77." + std::to_string(net) + "." + std::to_string(i + 1);
        boards[i].folder = make_device(root.path(), i, address);
        boards[i].pid = boot(boards[i].folder);
    }
    // Booted when each says so; then a few seconds to come to rest.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (board_process& b : boards) benchboard::wait_booted(b.folder, give_up);
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<usage> before(count), after(count);
    for (unsigned i = 0; i < count; ++i) before[i] = usage_of(boards[i].pid);
    // The bench process does nothing else meanwhile: its CPU time is the
    // timer's.
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    benchhost::timer_wakeups(seconds * 1000);
    const double window =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &r1);
    for (unsigned i = 0; i < count; ++i) after[i] = usage_of(boards[i].pid);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    const double timer_pct =
        (us(r1.ru_utime) - us(r0.ru_utime) + us(r1.ru_stime) - us(r0.ru_stime)) / (window * 1e4);

    std::printf("%u boards at rest (Windows CE's 1 ms tick running, no TI task), %.1f s window\n",
                count, window);
    double sum = 0, worst = 0;
    u64 rss_sum = 0;
    for (unsigned i = 0; i < count; ++i) {
        const bool booted =
            read_text(boards[i].folder + "/console.txt").find("Windows CE booted") !=
            std::string::npos;
        const double pct = double(after[i].cpu_ns - before[i].cpu_ns) / (window * 1e7);
        const double wakes = double(after[i].switches - before[i].switches) / window;
        const u64 rss = rss_kb(boards[i].pid);
        std::printf("  board %2u  %s  CPU %6.3f %% of a core  %7.1f wake-ups/s  RSS %6.1f MB\n", i,
                    booted ? "booted" : "NOT BOOTED", pct, wakes, rss / 1024.0);
        sum += pct;
        worst = std::max(worst, pct);
        rss_sum += rss;
    }
    std::printf(
        "  mean CPU %.3f %% (max %.3f %%; target under 0.5 %%), mean RSS %.1f MB; baseline: a "
        "host thread on a 1 ms grid %.3f %% of a core (board/baseline %.2fx; goal at most 1.2x)\n",
        sum / count, worst, rss_sum / 1024.0 / count, timer_pct,
        timer_pct > 0 ? sum / count / timer_pct : 0.0);
    for (board_process& b : boards) {
        kill(b.pid, SIGTERM);
        waitpid(b.pid, nullptr, 0);
    }
    return 0;
}
