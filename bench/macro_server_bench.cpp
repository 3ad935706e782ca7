// The macro server against a host echo server of the same shape, measured in
// one run: a board with peku_ms on a loopback address of this run's own, and
// beside it a plain host-socket server with one client at a time, a 10 ms
// accept pass, its listener closed while it serves, the same framing and
// replies of the same size, but no dispatch. Clients use TCP_NODELAY with
// one frame in flight. Every figure is printed with its ratio to the echo
// server's. The round trips go to the two servers in turn, so that a busy
// host slows both alike. First, independent of this program's own board:
// a board program of its own under --realtime auto and off against a
// plain blocking echo server in a process of its own (MAC_SYNC and a
// 250-byte memory read; goals: at least 0.9 of the echo's rate, p50 at most
// 1.15x). Last, an NI-busy board: the frames' rate against the echo's (goal
// at least 0.7) and the NI task's step rate against its rate alone (goal at
// least 0.5).
//
// usage: macro_server_bench [round trips, default 100000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pkfuncs.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "host_timer.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/macro_server.h"
#include "peku/os_call.h"
#include "peku/task.h"
#include "peku/wtext.h"
#include "sim/board_image.h"
#include "sim/device_folder.h"
#include "sim/interrupts.h"
#include "sim/wince.h"
#include "testsupport/folders.h"
#include "testsupport/ni_task.h"

namespace {

using benchhost::mono_ns;
using bytes = std::vector<u8>;

std::string g_address;
constexpr u16 ECHO_PORT = 1124;

int dial_at(const std::string& address, u16 port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int dial(u16 port) { return dial_at(g_address, port); }

bool read_all(int fd, u8* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// One frame out, its reply of the length the head says back.
bool round_trip(int fd, const bytes& frame, u8* reply) {
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return false;
    if (!read_all(fd, reply, 2)) return false;
    size_t total = reply[1] == 0 ? 4 : reply[1];
    if (reply[1] == 1) {
        if (!read_all(fd, reply + 2, 2)) return false;
        total = reply[2] | (reply[3] << 8);
        return read_all(fd, reply + 4, total - 4);
    }
    return read_all(fd, reply + 2, total - 2);
}

// ---- The echo server ----

std::atomic<bool> g_echo_stop{false};

int echo_listener(u16 port, const std::string& address = g_address) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) {
        ::close(l);
        return -1;
    }
    return l;
}

// The same framing as the server's (10 ms first read, the head, then the
// rest), and a reply of the size the server gives: 2 bytes for a short
// frame, 4 for an error, count + 4 for a file read.
void echo_client(int c) {
    static u8 frame[SRV_FRAME_CAPACITY], reply[SRV_REPLY_CAPACITY];
    for (;;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) {
            if (g_echo_stop) return;
            continue;
        }
        ssize_t n = ::recv(c, frame, sizeof frame, 0);
        if (n <= 0) return;
        size_t have = size_t(n);
        while (have < 2 || (have < 4 && (frame[1] & 15) >= 13)) {
            ssize_t m = ::recv(c, frame + have, sizeof frame - have, 0);
            if (m <= 0) return;
            have += size_t(m);
        }
        size_t want = (frame[1] & 15) < 13 ? 2u + (frame[1] & 15) : 2u + (frame[2] | frame[3] << 8);
        while (have < want) {
            ssize_t m = ::recv(c, frame + have, want - have, 0);
            if (m <= 0) return;
            have += size_t(m);
        }
        u32 length = 2;
        const u16 word = static_cast<u16>(frame[0] | frame[1] << 8);
        reply[0] = frame[0];
        if (word == SRV_FILE_READ) {
            length = (frame[2] | frame[3] << 8) + 4u;
            reply[1] = 1;
            reply[2] = static_cast<u8>(length);
            reply[3] = static_cast<u8>(length >> 8);
        } else if (word == SRV_GET_RESULT) {
            length = 4;
            reply[1] = 0;
        } else {
            reply[1] = 2;
        }
        size_t sent = 0;
        while (sent < length) {
            ssize_t m = ::send(c, reply + sent, length - sent, MSG_NOSIGNAL);
            if (m <= 0) return;
            sent += size_t(m);
        }
    }
}

void echo_server() {
    int l = -1;
    while (!g_echo_stop) {
        if (l < 0) l = echo_listener(ECHO_PORT);
        pollfd p{l, POLLIN, 0};
        if (l >= 0 && ::poll(&p, 1, 1) == 1) {
            int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ::close(l);  // one client: the listener goes while it is served
                l = -1;
                echo_client(c);
                ::close(c);
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (l >= 0) ::close(l);
}

// ---- The blocking echo server in a process of its own ----

// One client at a time, each frame read by blocking receives (the head, then
// the rest) and answered in the reply form of the kernel: a long reply of
// count + 4 bytes for a memory read, the 2-byte short reply for the others.
void blocking_echo_client(int c) {
    static u8 frame[SRV_FRAME_CAPACITY], reply[SRV_REPLY_CAPACITY + 8];
    for (;;) {
        if (!read_all(c, frame, 2)) return;
        size_t want = 2u + (frame[1] & 15);
        if ((frame[1] & 15) >= 13) {
            if (!read_all(c, frame + 2, 2)) return;
            want = 2u + (frame[2] | frame[3] << 8);
            if (!read_all(c, frame + 4, want - 4)) return;
        } else if (!read_all(c, frame + 2, want - 2)) {
            return;
        }
        size_t length = 2;
        reply[0] = frame[0];
        reply[1] = 2;
        if (frame[0] == MAC_READ_MEMORY) {
            length = (frame[2] | frame[3] << 8) + 4u;
            reply[1] = 1;
            reply[2] = static_cast<u8>(length);
            reply[3] = static_cast<u8>(length >> 8);
        }
        if (::send(c, reply, length, MSG_NOSIGNAL) != ssize_t(length)) return;
    }
}

// Forked before any thread of this program exists; ends with its parent.
pid_t fork_blocking_echo(const std::string& address, u16 port) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int l = echo_listener(port, address);
    if (l < 0) _exit(1);
    for (;;) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        blocking_echo_client(c);
        ::close(c);
    }
}

// ---- Measurements ----

struct Trips {
    double per_second = 0;
    u64 p50 = 0, p99 = 0;
};

struct endpoint {
    std::string address;
    u16 port;
};

int dial_retrying(const endpoint& at) {
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = dial_at(at.address, at.port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd;
}

Trips summary(std::vector<u64>& lat) {
    Trips t;
    if (lat.empty()) return t;
    u64 total = 0;
    for (u64 l : lat) total += l;
    std::sort(lat.begin(), lat.end());
    t.per_second = double(lat.size()) * 1e9 / double(total);
    t.p50 = lat[lat.size() / 2];
    t.p99 = lat[lat.size() * 99 / 100];
    return t;
}

// The server and the echo server in turn, one round (the frames of
// `sequence`, each a round trip) on each alternately, so that both see the
// same load of a shared host; each side's rate is its rounds over the sum
// of its round times. Returns false when a side failed.
// steps, when given, counts something that runs meanwhile (the NI task's
// steps): *server_steps_per_second is its rate during the server's rounds.
bool paired_rounds(const std::vector<bytes>& sequence, unsigned count, Trips* server, Trips* echo,
                   const std::atomic<u32>* steps = nullptr,
                   double* server_steps_per_second = nullptr,
                   const endpoint& server_at = {g_address, SRV_PORT_MACRO},
                   const endpoint& echo_at = {g_address, ECHO_PORT}) {
    int fd[2] = {dial_retrying(server_at), dial_retrying(echo_at)};
    bool ok = fd[0] >= 0 && fd[1] >= 0;
    static u8 reply[SRV_REPLY_CAPACITY + 8];
    std::vector<u64> lat[2];
    lat[0].reserve(count);
    lat[1].reserve(count);
    u64 server_steps = 0, server_ns = 0;
    for (unsigned i = 0; ok && i < 2 * count; ++i) {
        const int side = int(i & 1) ^ int((i >> 8) & 1);  // who goes first changes every 256
        const u32 steps_before = steps ? steps->load() : 0;
        const u64 s = mono_ns();
        for (const bytes& frame : sequence) ok = ok && round_trip(fd[side], frame, reply);
        lat[side].push_back(mono_ns() - s);
        if (steps && side == 0) {
            server_steps += steps->load() - steps_before;
            server_ns += lat[0].back();
        }
    }
    if (server_steps_per_second)
        *server_steps_per_second = server_ns ? double(server_steps) * 1e9 / double(server_ns) : 0;
    for (int f : fd)
        if (f >= 0) ::close(f);
    *server = summary(lat[0]);
    *echo = summary(lat[1]);
    return ok;
}

void print_trips(const char* what, const Trips& s, const Trips& e) {
    std::printf(
        "%-28s %9.0f/s (echo %9.0f/s, x%.2f)  p50 %6.1f us (echo %6.1f, x%.2f)  p99 %7.1f us "
        "(echo %7.1f, x%.2f)\n",
        what, s.per_second, e.per_second, e.per_second / std::max(s.per_second, 1.0), s.p50 / 1e3,
        e.p50 / 1e3, double(s.p50) / std::max<double>(e.p50, 1), s.p99 / 1e3, e.p99 / 1e3,
        double(s.p99) / std::max<double>(e.p99, 1));
}

// Eight clients take turns: connect (retry when refused), 1000 round trips,
// close. Aggregate round trips per second and the mean hand-over time.
void turns(u16 port, double* rate, double* handover_ms) {
    constexpr int CLIENTS = 8, EACH = 1000;
    std::atomic<u64> last_close{0}, handover_sum{0}, handovers{0};
    std::atomic<int> busy{0};
    const u64 start = mono_ns();
    std::vector<std::thread> t;
    for (int i = 0; i < CLIENTS; ++i)
        t.emplace_back([&] {
            int fd = -1;
            u8 reply[8];
            const bytes sync = {0x00, 0x00};
            for (;;) {
                fd = dial(port);
                if (fd >= 0 && round_trip(fd, sync, reply)) break;
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const u64 lc = last_close.load();
            if (lc) {
                handover_sum += mono_ns() - lc;
                ++handovers;
            }
            ++busy;
            for (int k = 1; k < EACH; ++k) round_trip(fd, sync, reply);
            ::close(fd);
            last_close = mono_ns();
        });
    for (auto& x : t) x.join();
    *rate = double(CLIENTS * EACH) * 1e9 / double(mono_ns() - start);
    *handover_ms = handovers ? double(handover_sum) / double(handovers) / 1e6 : 0;
}

// ---- An independent client against a board program ----

// A board program of its own (default device folder, its own address) under
// each --realtime choice, and the blocking echo process: MAC_SYNC and a
// 250-byte memory read, the two servers in turn, each row's rate and p50
// against the echo's.
void independent_rows(unsigned count, const endpoint& echo_at, const std::string& net) {
    testsupport::TempDir root("peku-ms-board");
    const u32 where = 0xA0100000;
    bytes read_memory = {MAC_READ_MEMORY, 0xF6, 250, 0};
    for (int i = 0; i < 4; ++i) read_memory.push_back(static_cast<u8>(where >> (8 * i)));
    const char* modes[] = {"auto", "off"};
    for (unsigned m = 0; m < 2; ++m) {
        const std::string address = net + std::to_string(m + 1);
        const std::string folder = benchboard::make_device(root.path(), m, address);
        const pid_t pid = benchboard::boot(folder, {"--realtime", modes[m]});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool up = benchboard::wait_booted(folder, until);
        u8 reply[16];
        for (bool answered = false; up && !answered;) {
            int fd = dial_at(address, SRV_PORT_MACRO);
            answered = fd >= 0 && round_trip(fd, {0x00, 0x00}, reply);
            if (fd >= 0) ::close(fd);
            if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            up = answered || std::chrono::steady_clock::now() < until;
        }
        if (!up) {
            std::printf("board program, --realtime %s: did not answer\n", modes[m]);
        } else {
            const struct {
                const char* what;
                bytes frame;
            } rows[] = {{"MAC_SYNC", {0x00, 0x00}}, {"MAC_READ_MEMORY 250 bytes", read_memory}};
            // The board's start-up work done and both sides' first round
            // trips behind them before the rows are measured.
            Trips warm_s, warm_e;
            paired_rounds({{0x00, 0x00}}, 1000, &warm_s, &warm_e, nullptr, nullptr,
                          {address, SRV_PORT_MACRO}, echo_at);
            for (const auto& row : rows) {
                Trips srv_t, echo_t;
                const bool ok = paired_rounds({row.frame}, count, &srv_t, &echo_t, nullptr, nullptr,
                                              {address, SRV_PORT_MACRO}, echo_at);
                std::printf(
                    "board program --realtime %-4s %-26s %8.0f/s (echo %8.0f/s) rate %.2f of the "
                    "echo's (goal at least 0.9)  p50 %6.1f us (echo %6.1f) %.2fx (goal at most "
                    "1.15x)%s\n",
                    modes[m], row.what, srv_t.per_second, echo_t.per_second,
                    srv_t.per_second / std::max(echo_t.per_second, 1.0), srv_t.p50 / 1e3,
                    echo_t.p50 / 1e3, double(srv_t.p50) / std::max<double>(echo_t.p50, 1),
                    ok ? "" : "  (A SIDE FAILED)");
            }
            const std::string console = benchboard::read_text(folder + "/console.txt");
            const size_t line = console.find("scheduling");
            if (line != std::string::npos)
                std::printf("  (%s)\n",
                            console.substr(line, console.find('\n', line) - line).c_str());
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// ---- An NI task that keeps the host driver's NI runner busy ----

constexpr unsigned NI_STEP_US = 200;
std::atomic<u32> g_ni_steps{0};

u32 busy_ni_step(u32, u32, u32, u32) {
    const u64 until = mono_ns() + NI_STEP_US * 1000ull;
    while (mono_ns() < until) {}
    ++g_ni_steps;
    return 0;
}

bool start_busy_ni_task() {
    static testsupport::NiTask t(0x4E49, busy_ni_step);
    HANDLE pkd =
        CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    u32 kernel = 0;
    DWORD got = 0;
    if (pkd == INVALID_HANDLE_VALUE) return false;
    const bool read = ReadFile(pkd, &kernel, 4, &got, nullptr) && got == 4;
    CloseHandle(pkd);
    if (!read) return false;
    task_registration_record reg = t.record();
    task_registration_reply reply{};
    if (!KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kernel)),
                            IOCTL_K_INSTALL_TASK, &reg, sizeof reg, &reply, sizeof reply, &got) ||
        reply.status != 0)
        return false;
    // Mode 1: the task stays on the NI list, a step on every runner pass.
    if ((os_call_table()[OS_WAKEUP_TASK](reply.task, 1, 0, 0, 0, 0) & 0xFFFF) != 0) return false;
    sim::raise_sysintr(37);
    return true;
}

void set_reg(const char16_t* name, DWORD value) {
    HKEY k;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, nullptr, 0, 0, nullptr, &k, nullptr);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(k);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned count = argc > 1 ? unsigned(std::atoi(argv[1])) : 100000;
    const unsigned pid = unsigned(::getpid());
    g_address = "127." + std::to_string(100 + ((pid >> 16) & 0x7F)) + "." +
                std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
    // Independent of this program's board: a board program and a blocking
    // echo process, each on an address of its own (127.99.N.x).
    const std::string net = "127.99." + std::to_string(1 + pid % 250) + ".";
    const endpoint blocking_echo = {net + "10", ECHO_PORT};
    const pid_t echo_pid = fork_blocking_echo(blocking_echo.address, blocking_echo.port);
    independent_rows(std::max(1000u, count / 5), blocking_echo, net);
    kill(echo_pid, SIGKILL);
    waitpid(echo_pid, nullptr, 0);

    testsupport::DeviceFolder folder("peku-ms-bench");
    sim::set_device_folder(folder.path());
    sim::set_rom_folder(testsupport::rom_dir());
    std::string err;
    sim::wince::boot(&err);
    sim::start_interrupt_delivery();
    RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0);
    set_reg(SRV_REG_MAKRO_SERVER, 1);
    set_reg(SRV_REG_TCPIP, 1);
    {
        HKEY k;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, nullptr, 0, 0, nullptr, &k, nullptr);
        std::u16string w = peku::to_wide(g_address);
        RegSetValueExW(k, SRV_REG_ADDRESS, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       DWORD((w.size() + 1) * 2));
        RegCloseKey(k);
    }
    // Boot to first answer: the server's start to its first 00 02.
    const u64 t0 = mono_ns();
    sim::wince::run_program(u"peku_ms.exe", false, &err);
    u8 reply[16];
    double first_answer_ms = -1;
    for (int i = 0; i < 2000 && first_answer_ms < 0; ++i) {
        int fd = dial(SRV_PORT_MACRO);
        if (fd >= 0 && round_trip(fd, {0x00, 0x00}, reply))
            first_answer_ms = (mono_ns() - t0) / 1e6;
        if (fd >= 0) ::close(fd);
        if (first_answer_ms < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::thread echo(echo_server);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("macro server bench on %s, %u round trips\n", g_address.c_str(), count);
    std::printf("%-28s %.1f ms (goal 500 ms)\n", "boot to first answer", first_answer_ms);

    const bytes sync = {0x00, 0x00};
    Trips srv_t, echo_t;
    paired_rounds({sync}, count, &srv_t, &echo_t);
    print_trips("MAC_SYNC", srv_t, echo_t);
    const bytes local = {0x77, 0xF4, 0x10, 0x00, 0x7E, 0x8F};  // SRV_GET_RESULT, nothing queued
    paired_rounds({local}, count / 4, &srv_t, &echo_t);
    print_trips("server-local word", srv_t, echo_t);

    // Long replies: SRV_FILE_READ of 10240 bytes from the start of a file.
    {
        FILE* f = std::fopen((folder.path() + "/fs/long.bin").c_str(), "wb");
        std::vector<u8> data(10240, 0x5A);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    int fd = dial_retrying({g_address, SRV_PORT_MACRO});
    bytes open = {0x70, 0x4F, 0, 0, SRV_OPEN_READ, 0};
    const char name[] = "\\long.bin";
    open.insert(open.end(), name, name + sizeof name - 1);
    open.push_back(0);
    open.push_back(0);
    open[2] = static_cast<u8>(open.size() - 2);
    static u8 big[SRV_REPLY_CAPACITY + 8];
    round_trip(fd, open, big);
    const u32 handle = big[2] | big[3] << 8 | big[4] << 16 | u32(big[5]) << 24;
    ::close(fd);
    bytes read = {0x72, 0xFA, 0x00, 0x28, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(&read[4], &handle, 4);
    bytes seek = {0x76, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(&seek[6], &handle, 4);
    // Both servers get the same frames: a seek to the start, then the read
    // (the echo server answers the seek as the server does).
    paired_rounds({seek, read}, count / 20, &srv_t, &echo_t);
    const double srv_bytes = srv_t.per_second * 10244, echo_bytes = echo_t.per_second * 10244;
    std::printf("%-28s %9.1f MB/s (echo %9.1f MB/s, x%.2f; a seek before each read)\n",
                "SRV_FILE_READ 10240 bytes", srv_bytes / 1e6, echo_bytes / 1e6,
                echo_bytes / std::max(srv_bytes, 1.0));

    double srate, shand, erate, ehand;
    turns(SRV_PORT_MACRO, &srate, &shand);
    turns(ECHO_PORT, &erate, &ehand);
    std::printf("%-28s %9.0f/s (echo %9.0f/s, x%.2f)  hand-over %.1f ms (echo %.1f ms, x%.2f)\n",
                "8 clients taking turns", srate, erate, erate / std::max(srate, 1.0), shand, ehand,
                shand / std::max(ehand, 0.001));

    // Clients held at once: 1 macro, 1 SRQ, 5 console.
    int macro = dial(SRV_PORT_MACRO);
    bool macro_ok = macro >= 0 && round_trip(macro, sync, reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int srq = dial(SRV_PORT_SRQ);
    int held_console = 0;
    std::vector<int> consoles;
    for (int i = 0; i < 5; ++i) {
        int c = dial(SRV_PORT_DEBUG);
        pollfd p{c, POLLIN, 0};
        char text[64];
        if (c >= 0 && ::poll(&p, 1, 1000) == 1 && ::recv(c, text, sizeof text, 0) > 0 &&
            std::strncmp(text, "Connection established", 22) == 0)
            ++held_console;
        consoles.push_back(c);
    }
    std::printf("%-28s macro %d, SRQ %d, console %d (of 1, 1, 5)\n", "clients held at once",
                macro_ok ? 1 : 0, srq >= 0 ? 1 : 0, held_console);
    for (int c : consoles)
        if (c >= 0) ::close(c);
    if (srq >= 0) ::close(srq);
    if (macro >= 0) ::close(macro);

    // An NI-busy board: an NI task kept awake whose every step computes for
    // NI_STEP_US, so that a forwarded frame may have to wait for the
    // runner's step to end before the runner parks. Its step rate alone
    // (no frames) and while the server's frames come, beside the frames'
    // rate against the echo's.
    if (start_busy_ni_task()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const u32 solo0 = g_ni_steps.load();
        const u64 solo_t0 = mono_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double solo = double(g_ni_steps.load() - solo0) * 1e9 / double(mono_ns() - solo_t0);
        double busy = 0;
        paired_rounds({sync}, count / 10, &srv_t, &echo_t, &g_ni_steps, &busy);
        print_trips("MAC_SYNC, NI busy", srv_t, echo_t);
        std::printf("%-28s rate %.2f of the echo's (goal at least 0.7)\n", "",
                    srv_t.per_second / std::max(echo_t.per_second, 1.0));
        std::printf(
            "%-28s NI steps of %u us: %.0f/s alone, %.0f/s beside the frames, %.2f (goal at least "
            "0.5)\n",
            "", NI_STEP_US, solo, busy, busy / std::max(solo, 1.0));
    } else {
        std::printf("%-28s not measured: the NI task did not start\n", "MAC_SYNC, NI busy");
    }
    g_echo_stop = true;
    echo.join();
    std::fflush(stdout);
    std::_Exit(0);  // the board's threads run on
}
