// Clients that would hold peku_ms.exe's one macro slot for ever: one that
// began a frame and went silent, one that trickles, a stopped process, one
// that takes no replies. Each is let go within its bound and the port serves
// the next host; a client idle between frames keeps the port; every client
// socket has keep-alive.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "server_board.h"

namespace {

using namespace srv_test;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

const std::string ADDRESS = own_address();

// Bounds that only end a hang: every verdict below waits for its condition.
constexpr int HANG_MS = 30000;
// What a loaded host may add to the server's own time-outs.
constexpr int SLACK_MS = 7000;

const bool registered = (::testing::AddGlobalTestEnvironment(new ServedBoard(ADDRESS)), true);

bytes timeout_reply(u8 letter) { return error_reply(letter, srv_timeout_code(letter)); }

// A second host's client, served once the slot is free; the time it took.
std::unique_ptr<Client> next_host(steady::duration* took) {
    const auto start = steady::now();
    auto c = serving_macro_client(ADDRESS, HANG_MS, OTHER_HOST);
    *took = steady::now() - start;
    return c;
}

// While the slot is held the other ports are served.
void expect_console_served() {
    Client console(ADDRESS, SRV_PORT_DEBUG);
    EXPECT_EQ(console.text_until("\r\n", HANG_MS).rfind("Connection established", 0), 0u);
}

// A child process that becomes the macro client, sends half a frame and
// stops itself. Only calls that are safe after a fork: it closes every
// descriptor it inherited, so that no listener of the board lives on in it.
pid_t stopped_client(const bytes& half_frame) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SRV_PORT_MACRO);
    inet_pton(AF_INET, ADDRESS.c_str(), &a.sin_addr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, "\0\0", 2, MSG_NOSIGNAL) == 2) {
            pollfd p{fd, POLLIN, 0};
            u8 r[2] = {1, 1};
            if (::poll(&p, 1, 2000) == 1 && ::recv(fd, r, 2, MSG_WAITALL) == 2 && r[0] == 0 &&
                r[1] == 2) {
                ::send(fd, half_frame.data(), half_frame.size(), MSG_NOSIGNAL);
                ::raise(SIGSTOP);
                ::_exit(0);
            }
        }
        ::close(fd);
        timespec ten_ms{0, 10000000};
        ::nanosleep(&ten_ms, nullptr);
    }
}

TEST(Hold, AClientThatBeganAFrameIsAnsweredAndLetGoWithinThreeSeconds) {
    // A long frame of 34 bytes, zeros after its head: whatever part of it
    // the server drops on a stall, the rest are synchronisation frames.
    bytes frame = hex("00 0F 20 00");
    frame.resize(34);
    struct Case {
        const char* what;
        int byte_every_ms;  // 0: one byte, then silence
    } cases[] = {
        {"one byte, then silent", 0},
        {"a byte every 300 ms", 300},
        {"a byte every 600 ms", 600},
    };
    for (const Case& k : cases) {
        auto holder = serving_macro_client(ADDRESS, HANG_MS);
        ASSERT_TRUE(holder->connected()) << k.what;
        const auto began = steady::now();
        std::atomic<bool> stop{false};
        std::thread drip([&] {
            for (size_t i = 0; !stop && holder->connected(); ++i) {
                if (i == 0 || k.byte_every_ms) holder->send({frame[i % frame.size()]});
                std::this_thread::sleep_for(milliseconds(k.byte_every_ms ? k.byte_every_ms : 50));
            }
        });
        expect_console_served();
        steady::duration took;
        auto next = next_host(&took);
        const auto served = steady::now();
        stop = true;
        drip.join();
        EXPECT_EQ(next->call(hex("01 20"), HANG_MS), hex("01 04 16 00")) << k.what;
        EXPECT_GE(served - began, milliseconds(SRV_FRAME_TIMEOUT_MS - 100)) << k.what;
        EXPECT_LT(served - began, milliseconds(SRV_FRAME_TIMEOUT_MS + SLACK_MS)) << k.what;
        // What the holder got: the time-out reply of the letter that began
        // its last frame, then the close.
        EXPECT_EQ(holder->recv(65536, 500), timeout_reply(0x00)) << k.what;
        EXPECT_TRUE(holder->closed_by_peer(HANG_MS)) << k.what;
        next.reset();
    }
}

TEST(Hold, AStoppedClientIsLetGo) {
    const pid_t child = stopped_client(hex("72 0C 00 10"));  // a file read, cut short
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the child stopped itself inside a frame";
    expect_console_served();
    steady::duration took;
    auto next = next_host(&took);
    EXPECT_EQ(next->call(hex("01 20"), HANG_MS), hex("01 04 16 00"));
    EXPECT_LT(took, milliseconds(SRV_FRAME_TIMEOUT_MS + SLACK_MS));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

TEST(Hold, AClientThatTakesNoRepliesIsLetGo) {
    auto holder = serving_macro_client(ADDRESS, HANG_MS);
    ASSERT_TRUE(holder->connected());
    // A small receive buffer, then file reads of 10240 bytes one after the
    // other, none of their replies read: the board's sends stall.
    int small = 4096;
    ::setsockopt(holder->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bytes opened = holder->call(open_frame(SRV_OPEN_READ, "\\Windows\\pekuiisr.dll"), HANG_MS);
    ASSERT_EQ(opened.size(), 6u);
    const u32 file = get32(opened, 2);
    const bytes seek = seek_frame(0, file, 0), read = read_frame(10240, file);
    const auto began = steady::now();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // Frames one at a time (bytes behind a frame in the same read are
        // dropped), each seek followed by its read.
        while (!stop)
            for (const bytes* f : {&seek, &read}) {
                if (::send(holder->fd(), f->data(), f->size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN)
                    return;  // the board let the client go
                std::this_thread::sleep_for(milliseconds(1));
            }
    });
    expect_console_served();
    steady::duration took;
    auto next = next_host(&took);
    const auto served = steady::now();
    stop = true;
    flood.join();
    EXPECT_EQ(next->call(hex("01 20"), HANG_MS), hex("01 04 16 00"));
    EXPECT_GE(served - began, milliseconds(SRV_REPLY_SEND_TIMEOUT_MS - 100));
    EXPECT_LT(took, milliseconds(SRV_REPLY_SEND_TIMEOUT_MS + SLACK_MS));
    EXPECT_EQ(next->call(handle_frame(SRV_FILE_CLOSE, file), HANG_MS), hex("71 02"));
}

TEST(Hold, AClientIdleBetweenFramesKeepsThePort) {
    auto idle = serving_macro_client(ADDRESS, HANG_MS);
    ASSERT_TRUE(idle->connected());
    // Past the frame time-out with no frame begun, and a frame dropped on a
    // stall followed by a complete one within it.
    std::this_thread::sleep_for(milliseconds(SRV_FRAME_TIMEOUT_MS + 500));
    EXPECT_EQ(idle->call(hex("01 20"), HANG_MS), hex("01 04 16 00"));
    idle->send(hex("01"));
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(idle->call(hex("00 00"), HANG_MS), hex("00 02"));
    std::this_thread::sleep_for(milliseconds(SRV_FRAME_TIMEOUT_MS + 500));
    EXPECT_EQ(idle->call(hex("00 00"), HANG_MS), hex("00 02"));
    Client second(ADDRESS, SRV_PORT_MACRO, OTHER_HOST);
    if (second.connected()) {
        second.send(hex("00 00"));
        EXPECT_TRUE(second.reply(300).empty()) << "a second host is not served";
    }
}

TEST(Hold, EveryClientSocketFindsAVanishedHostWithinAMinute) {
    auto macro = serving_macro_client(ADDRESS, HANG_MS);
    Client srq(ADDRESS, SRV_PORT_SRQ), console(ADDRESS, SRV_PORT_DEBUG);
    ASSERT_TRUE(srq.connected());
    EXPECT_EQ(console.text_until("\r\n", HANG_MS).rfind("Connection established", 0), 0u);
    // The board's side of each connection, once the service pass took it.
    std::vector<std::pair<int, u16>> clients;
    const auto end = steady::now() + milliseconds(HANG_MS);
    while (clients.size() != 3 && steady::now() < end) {
        clients.clear();
        each_server_socket(ADDRESS, [&](int fd, u16 port, bool listening) {
            if (!listening) clients.push_back({fd, port});
        });
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(clients.size(), 3u);
    for (auto [fd, port] : clients) {
        int on = 0, idle = 0, interval = 0, probes = 0;
        socklen_t len = sizeof on;
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len);
        EXPECT_TRUE(on) << port;
        EXPECT_GT(probes, 0) << port;
        EXPECT_LE(idle + interval * probes, 60) << port << ": seconds until a silent host is gone";
    }
}

}  // namespace
