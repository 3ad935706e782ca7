// The board's threads on the host's processors: real-time scheduling where
// the host permits it, pinning to a number of processors, and the map from
// Windows CE priorities to host priorities.

#include "sim/scheduling.h"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/clock.h"

#ifndef MCL_ONFAULT
#define MCL_ONFAULT 4
#endif

namespace sim {

namespace {

std::atomic<bool> g_realtime{false};
std::atomic<int> g_lowest{1}, g_highest{99};

// Windows CE's normal priority, which the threads that Windows CE did not
// make (the board program's own, the models' line threads) run at.
constexpr int CE_NORMAL = 251;

// The effective capability bit from /proc/self/status.
bool has_capability(int bit) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> bit) & 1;
    return false;
}
constexpr int CAP_IPC_LOCK_BIT = 14, CAP_SYS_NICE_BIT = 23;

rlim_t soft_limit(int resource) {
    rlimit r{};
    return getrlimit(resource, &r) == 0 ? r.rlim_cur : 0;
}

host_priority_range permitted_range() {
    int highest = sched_get_priority_max(SCHED_FIFO);
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    if (!has_capability(CAP_SYS_NICE_BIT)) {
        const rlim_t limit = soft_limit(RLIMIT_RTPRIO);
        if (limit != RLIM_INFINITY && static_cast<rlim_t>(highest) > limit)
            highest = static_cast<int>(limit);
    }
    return {lowest, highest};
}

// Tries a real-time priority on a thread of its own, so that the caller's
// scheduling stays as it is; "" when the host allows it.
std::string probe_realtime() {
    std::string why;
    std::thread probe([&why] {
        sched_param p{};
        p.sched_priority = sched_get_priority_min(SCHED_FIFO);
        if (int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p))
            why = std::string("the host refused SCHED_FIFO: ") + std::strerror(e);
    });
    probe.join();
    return why;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

std::vector<pid_t> process_threads() {
    std::vector<pid_t> tids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    return tids;
}

// Busy time of each processor (by number) since the host started, in clock
// ticks, from /proc/stat: everything but idle and I/O wait.
std::vector<unsigned long long> busy_ticks() {
    std::vector<unsigned long long> busy;
    std::ifstream f("/proc/stat");
    std::string name;
    while (f >> name) {
        std::string rest;
        std::getline(f, rest);
        if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) continue;
        const int cpu = std::atoi(name.c_str() + 3);
        unsigned long long v[8] = {};
        std::sscanf(rest.c_str(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5], &v[6], &v[7]);
        if (cpu < 0 || cpu >= CPU_SETSIZE) continue;
        if (busy.size() <= size_t(cpu)) busy.resize(size_t(cpu) + 1);
        busy[size_t(cpu)] = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    }
    return busy;
}

// The folder where boards note the processors they run on: one lock file
// per processor, held while a board runs there.
std::string cpu_lock_folder() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/cpumodule-cpus-" +
                      std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// count processors of allowed for a new board: first those no other board
// holds, least busy over a short sample first, then (with more boards than
// processors) the least busy of the rest. The chosen ones stay locked until
// the process ends or re-executes itself.
std::vector<int> choose_cpus(const std::vector<int>& allowed, unsigned count) {
    const std::vector<unsigned long long> before = busy_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<unsigned long long> after = busy_ticks();
    struct candidate {
        int cpu;
        unsigned long long busy;
    };
    std::vector<candidate> order;
    for (int c : allowed) {
        const size_t i = size_t(c);
        order.push_back({c, i < before.size() && i < after.size() ? after[i] - before[i] : 0});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const candidate& a, const candidate& b) { return a.busy < b.busy; });
    const std::string dir = cpu_lock_folder();
    std::vector<int> chosen, held;
    for (const candidate& c : order) {
        if (chosen.size() == count) break;
        const std::string path = dir + "/cpu" + std::to_string(c.cpu) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            chosen.push_back(c.cpu);  // fd stays open: the lock is the note
        } else {
            if (fd >= 0) ::close(fd);
            held.push_back(c.cpu);
        }
    }
    for (size_t i = 0; chosen.size() < count && i < held.size(); ++i) chosen.push_back(held[i]);
    return chosen;
}

std::string cpu_text(const std::vector<int>& cpus) {
    std::string s = std::to_string(cpus.size()) + (cpus.size() == 1 ? " CPU (" : " CPUs (");
    for (size_t i = 0; i < cpus.size(); ++i) s += (i ? "," : "") + std::to_string(cpus[i]);
    return s + ")";
}

// Locks the board's memory, now and as it grows, where the host lets the
// process lock as much as it needs; pages are locked as they are first
// touched, so a board keeps only what it uses. "" or what was not done.
std::string lock_memory() {
#if defined(__SANITIZE_ADDRESS__)
    return "memory not locked (the sanitizer's shadow memory)";
#else
    if (!has_capability(CAP_IPC_LOCK_BIT) && soft_limit(RLIMIT_MEMLOCK) != RLIM_INFINITY)
        return "memory not locked (RLIMIT_MEMLOCK is limited: ulimit -l unlimited)";
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0 ||
        mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
        return "";
    return std::string("memory not locked (") + std::strerror(errno) + ")";
#endif
}

bool set_thread_policy(pid_t tid, int policy, int priority) {
    sched_param p{};
    p.sched_priority = priority;
    return sched_setscheduler(tid, policy, &p) == 0;
}

}  // namespace

bool parse_realtime_choice(std::string_view text, realtime_choice* choice) {
    if (text == "auto")
        *choice = realtime_choice::automatic;
    else if (text == "on")
        *choice = realtime_choice::on;
    else if (text == "off")
        *choice = realtime_choice::off;
    else
        return false;
    return true;
}

std::string realtime_refusal() {
    if (!has_capability(CAP_SYS_NICE_BIT) && soft_limit(RLIMIT_RTPRIO) == 0)
        return "no CAP_SYS_NICE and RLIMIT_RTPRIO 0";
    return probe_realtime();
}

bool realtime_scheduling() { return g_realtime.load(); }

host_priority_range board_priority_range() { return {g_lowest.load(), g_highest.load()}; }

int host_priority_for(int ce_priority, host_priority_range range) {
    const int ce = ce_priority < 0 ? 0 : ce_priority > 255 ? 255 : ce_priority;
    const int span = range.highest - range.lowest + 1;
    if (span <= 0) return range.lowest;
    if (span < 9) return range.lowest + (255 - ce) * span / 256;
    if (ce >= 248) return range.lowest + (255 - ce);
    return range.lowest + 8 + (247 - ce) * (span - 8) / 248;
}

bool apply_ce_priority(pthread_t thread, int ce_priority) {
    if (!g_realtime.load()) return true;
    const host_priority_range r{g_lowest.load(), g_highest.load() - 1};
    sched_param p{};
    p.sched_priority = host_priority_for(ce_priority, r);
    return pthread_setschedparam(thread, SCHED_RR, &p) == 0;
}

void enter_interrupt_priority() {
    if (!g_realtime.load()) return;
    sched_param p{};
    p.sched_priority = g_highest.load();
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

scheduling_outcome start_board_scheduling(realtime_choice choice, unsigned cpus) {
    scheduling_outcome out;
    // Pinning first: threads made from here on inherit it.
    std::vector<int> allowed = allowed_cpus();
    if (cpus == 0) cpus = current_clock_mode() == clock_mode::real_time ? 1u : 0u;
    std::vector<int> chosen;
    if (!allowed.empty() && cpus > 0 && cpus < allowed.size()) {
        chosen = choose_cpus(allowed, cpus);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : chosen) CPU_SET(c, &set);
        for (pid_t tid : process_threads()) sched_setaffinity(tid, sizeof set, &set);
    } else {
        chosen = allowed;
    }
    std::sort(chosen.begin(), chosen.end());
    out.cpus = static_cast<unsigned>(chosen.size());
    const std::string where = cpu_text(chosen);

    const std::string grant =
        "grant it with 'setcap cap_sys_nice+ep' on the board program or an rtprio limit "
        "(ulimit -r, limits.conf)";
    if (choice == realtime_choice::off) {
        out.ok = true;
        out.line =
            "default scheduling (real-time off): thread priorities are recorded only; " + where;
        return out;
    }
    const std::string refusal = realtime_refusal();
    if (!refusal.empty()) {
        out.ok = choice != realtime_choice::on;
        out.line = "real-time scheduling is not permitted (" + refusal + "): " +
                   (out.ok ? "default scheduling, thread priorities are recorded only; " : "") +
                   grant + (out.ok ? "; " + where : "");
        return out;
    }
    const host_priority_range range = permitted_range();
    g_lowest.store(range.lowest);
    g_highest.store(range.highest);
    const std::string memory = lock_memory();
    g_realtime.store(true);
    // Threads already running (the board program's own, a model's line
    // thread) run at Windows CE's normal priority; threads they make inherit it.
    const int normal = host_priority_for(CE_NORMAL, {range.lowest, range.highest - 1});
    for (pid_t tid : process_threads()) set_thread_policy(tid, SCHED_RR, normal);
    out.ok = out.realtime = true;
    char text[200];
    std::snprintf(text, sizeof text,
                  "real-time scheduling: Windows CE priorities 0-255 on SCHED_RR %d-%d, interrupts "
                  "on SCHED_FIFO %d, ",
                  host_priority_for(0, {range.lowest, range.highest - 1}),
                  host_priority_for(255, {range.lowest, range.highest - 1}), range.highest);
    out.line = text + (memory.empty() ? std::string("memory locked") : memory) + "; " + where;
    return out;
}

}  // namespace sim
