// The profiling server's stream against a direct reader of the host
// driver's profile records, measured in one run on one booted board with the
// real kernel and host driver: a producer thread emits numbered trace
// records through the kernel's trace call at a fixed rate (5 000, 20 000 and
// 100 000 per second, three seconds each), first read by IOCTL_PKD_READ_PROFILE
// in this process (1024 records per call, 16 ms waits, as peku_profile
// fetches), then by a host TCP client of peku_profile.exe. For each rate:
// records per second at the reader (between its first and last arrival;
// the server's last batch of a run ends on its time limit, about 0.26 s
// late, which the three seconds keep small) and their ratio (target at
// least 0.8), records lost (target none at 20 000/s) and the 99th percentile from a
// record's emission to its arrival at the reader (target under 0.4 s).
//
// usage: profile_stream_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_timer.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/os_call.h"
#include "peku/wtext.h"
#include "sim/interrupts.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/host_net.h"

namespace {

using benchhost::mono_ns;

constexpr u64 RUN_NS = 3'000'000'000;    // each rate produces for three seconds
constexpr u64 DRAIN_NS = 3'000'000'000;  // and its reader gets this long after
constexpr u32 START_ARG = 64;            // the trace interval peku_profile asks for

// Record i of run r: its number skips the kernel-event bit (0x400), which
// is recorded only inside a traced run, and bit 31 (a run's begin).
u32 event_of(u32 run, u32 i) { return ((run + 1) << 24) | ((i >> 10) << 11) | (i & 0x3FF); }
bool in_run(u32 run, u32 event) { return (event >> 24) == run + 1 && !(event & 0x400); }
u32 index_of(u32 event) { return ((event & 0xFFFFFF) >> 11) << 10 | (event & 0x3FF); }

// One rate's records as a reader saw them.
struct Run {
    u32 run = 0;
    u32 produced = 0;
    std::vector<u64> sent;     // host time of each record's emission
    std::vector<u64> arrived;  // host time of its arrival, 0: not (yet)
    u32 received = 0;
    u64 start = 0, first = 0;  // the producer's start, the first arrival
    std::atomic<u64> last{0};  // the last arrival, or the producer's end
    std::atomic<bool> producing{false};

    void arrive(const trace_record& r) {
        if (!in_run(run, r.event)) return;
        const u32 i = index_of(r.event);
        if (i >= produced || arrived[i]) return;
        arrived[i] = last = mono_ns();
        if (!first) first = arrived[i];
        ++received;
    }
    bool done() const {
        return !producing.load() && (received == produced || mono_ns() > last + DRAIN_NS);
    }
    // Records per second between the first and the last arrival, so that
    // a reader's steady latency does not count as lower throughput.
    double per_second() const {
        return received > 1 && last > first ? double(received - 1) * 1e9 / double(last - first)
                                            : 0.0;
    }
    double p99_s() const {
        std::vector<u64> d;
        for (u32 i = 0; i < produced; ++i)
            if (arrived[i]) d.push_back(arrived[i] - sent[i]);
        if (d.empty()) return 0.0;
        std::sort(d.begin(), d.end());
        return double(d[std::min(d.size() - 1, d.size() * 99 / 100)]) / 1e9;
    }
};

// Emits rate records a second for RUN_NS in 1 ms steps, then lets the
// reader drain; the reader calls read_some until the run is done.
void run_rate(Run& run, u32 rate, const std::function<void()>& read_some) {
    run.produced = u32(u64(rate) * RUN_NS / 1'000'000'000);
    run.sent.assign(run.produced, 0);
    run.arrived.assign(run.produced, 0);
    run.producing = true;
    run.start = mono_ns();
    run.last = run.start;
    std::thread producer([&run, rate] {
        u32 next = 0;
        while (next < run.produced) {
            const u64 due =
                std::min<u64>(run.produced, (mono_ns() - run.start) * rate / 1'000'000'000);
            for (; next < due; ++next) {
                run.sent[next] = mono_ns();
                os_call_table()[OS_TRACE_EVENT](event_of(run.run, next), 0, 0, 0, 0, 0);
            }
            sim::raise_sysintr(37);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run.last = mono_ns();
        run.producing = false;
    });
    while (!run.done()) read_some();
    producer.join();
}

int dial(u16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// A TCP stream cut into records; partial records wait for the rest.
struct Stream {
    int fd = -1;
    std::vector<u8> pending;
    // Records that came within ms.
    std::vector<trace_record> take(int ms) {
        std::vector<trace_record> out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return out;
        u8 buf[16384];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return out;
        pending.insert(pending.end(), buf, buf + got);
        const size_t whole = pending.size() / sizeof(trace_record);
        out.resize(whole);
        std::memcpy(out.data(), pending.data(), whole * sizeof(trace_record));
        pending.erase(pending.begin(), pending.begin() + long(whole * sizeof(trace_record)));
        return out;
    }
};

struct Figures {
    double per_second, p99;
    u32 lost;
};

Figures figures(const Run& r) { return {r.per_second(), r.p99_s(), r.produced - r.received}; }

}  // namespace

int main() {
    testsupport::BootedBoard booted(testsupport::BootOptions().quiet().capture());
    booted.SetUp();
    sim::start_interrupt_delivery();
    if (!RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0)) {
        std::fprintf(stderr, "profile_stream_bench: the host driver does not load\n");
        return 1;
    }
    const u32 rates[] = {5000, 20000, 100000};
    constexpr size_t RATES = sizeof rates / sizeof rates[0];
    Figures direct[RATES], tcp[RATES];
    u32 run_number = 0;

    // The direct reader: this process's own profile ring.
    HANDLE pkd =
        CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    u32 answer = 0, arg = START_ARG;
    DWORD returned = 0;
    if (pkd == INVALID_HANDLE_VALUE ||
        !DeviceIoControl(pkd, IOCTL_PKD_PROFILE_BUFFER, &arg, sizeof arg, &answer, sizeof answer,
                         &returned, nullptr) ||
        !(answer & PKD_PROFILE_STARTED)) {
        std::fprintf(stderr, "profile_stream_bench: no profile ring\n");
        return 1;
    }
    static trace_record staging[1024];
    for (size_t k = 0; k < RATES; ++k) {
        Run run;
        run.run = run_number++;
        run_rate(run, rates[k], [&] {
            pkd_profile_request req{16, 1024, addr_of(staging)};
            if (!DeviceIoControl(pkd, IOCTL_PKD_READ_PROFILE, &req, sizeof req, nullptr, 0, nullptr,
                                 nullptr))
                return;
            for (u32 i = 0; i < req.capacity && i < 1024; ++i) run.arrive(staging[i]);
        });
        direct[k] = figures(run);
    }
    arg = 0;
    DeviceIoControl(pkd, IOCTL_PKD_PROFILE_BUFFER, &arg, sizeof arg, &answer, sizeof answer,
                    &returned, nullptr);
    CloseHandle(pkd);

    // The stream: peku_profile in its own process, a host client.
    std::atomic<int> key{-2};
    const u16 port = testsupport::free_tcp_port();
    std::string why;
    if (sim::wince::run_program(u"peku_profile " + peku::to_wide(std::to_string(port)), false, &why,
                                [&key] {
                                    int k;
                                    while ((k = key.exchange(-2)) == -2) Sleep(20);
                                    return k;
                                }) != 0) {
        std::fprintf(stderr, "profile_stream_bench: peku_profile: %s\n", why.c_str());
        return 1;
    }
    Stream s;
    for (int tries = 0; tries < 500 && s.fd < 0; ++tries) {
        s.fd = dial(port);
        if (s.fd < 0) Sleep(10);
    }
    if (s.fd < 0) {
        std::fprintf(stderr, "profile_stream_bench: peku_profile does not listen\n");
        return 1;
    }
    bool header = false;
    for (int i = 0; i < 100 && !header; ++i)
        for (const trace_record& r : s.take(100)) header = header || r.stamp == 0xFFFFFFFFu;
    if (!header) {
        std::fprintf(stderr, "profile_stream_bench: no header record\n");
        return 1;
    }
    for (size_t k = 0; k < RATES; ++k) {
        Run run;
        run.run = run_number++;
        run_rate(run, rates[k], [&] {
            for (const trace_record& r : s.take(16)) run.arrive(r);
        });
        tcp[k] = figures(run);
    }
    ::close(s.fd);
    key = 'q';
    for (int i = 0; i < 1000 && sim::wince::program_running(u"peku_profile.exe"); ++i) Sleep(10);
    testsupport::take_output();

    std::printf("profile_stream_bench: numbered records for 3 s per rate, real time\n");
    std::printf("  %8s  %12s %12s %7s  %10s %10s  %9s %9s\n", "rate/s", "direct/s", "tcp/s",
                "ratio", "lost dir.", "lost tcp", "p99 dir.", "p99 tcp");
    for (size_t k = 0; k < RATES; ++k)
        std::printf("  %8u  %12.0f %12.0f %6.2fx  %10u %10u  %8.3fs %8.3fs\n", rates[k],
                    direct[k].per_second, tcp[k].per_second,
                    direct[k].per_second > 0 ? tcp[k].per_second / direct[k].per_second : 0.0,
                    direct[k].lost, tcp[k].lost, direct[k].p99, tcp[k].p99);
    std::printf("  targets: ratio at least 0.8; none lost at 20000/s; p99 under 0.4 s\n");
    booted.TearDown();
    return 0;
}
