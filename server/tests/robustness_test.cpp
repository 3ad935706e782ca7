// peku_ms.exe under hostile and careless clients: a crowd on the macro and
// console ports, a seeded stream of garbage, frames that lie about their
// length or stop half way, and a client that trickles. Afterwards a new
// client is served, the kernel answers and the board holds no more
// descriptors than before.
#include <fcntl.h>
#include <pkfuncs.h>

#include <atomic>
#include <random>

#include "peku/kernel.h"
#include "server_board.h"

namespace {

using namespace srv_test;

const std::string ADDRESS = own_address();

int g_descriptors = 0;  // the board's descriptors once the server runs

class ServerBoard : public Board {
  public:
    ServerBoard() : Board(ADDRESS) {}
    void SetUp() override {
        Board::SetUp();
        ASSERT_TRUE(start_server(ADDRESS));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_descriptors = open_descriptors();
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new ServerBoard), true);

std::unique_ptr<Client> macro_client() {
    for (int i = 0; i < 300; ++i) {
        auto c = std::make_unique<Client>(ADDRESS, SRV_PORT_MACRO);
        if (c->connected() && c->call(hex("00 00"), 500) == hex("00 02")) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::make_unique<Client>(ADDRESS, SRV_PORT_MACRO);
}

// A connection attempt that gives up after ms (a full backlog drops SYNs).
int connect_within(u16 port, int ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ADDRESS.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 1;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// What arrives on fd within ms.
std::string take(int fd, int ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        char b[256];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        out.append(b, size_t(n));
    }
    return out;
}

void expect_board_recovered() {
    auto c = macro_client();
    EXPECT_EQ(c->call(hex("01 20")), hex("01 04 16 00")) << "a new client is served";
    c.reset();
    HANDLE pkd =
        CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    u32 kernel = 0;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pkd, &kernel, 4, &got, nullptr));
    CloseHandle(pkd);
    kernel_identity_record id{};
    EXPECT_TRUE(KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kernel)),
                                   IOCTL_K_IDENTIFY, nullptr, 0, &id, sizeof id, &got));
    EXPECT_EQ(id.init_count, 1u);
    // Every socket of the server's clients is closed again.
    int now = 0;
    for (int i = 0; i < 200 && (now = open_descriptors()) > g_descriptors; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(now, g_descriptors) << "descriptors left open";
}

TEST(Robustness, AHundredClientsOnTheMacroAndConsolePortsAtOnce) {
    constexpr int N = 100;
    std::vector<int> macro(N, -1), console(N, -1);
    std::vector<std::thread> t;
    for (int i = 0; i < N; ++i) {
        t.emplace_back([&, i] { macro[i] = connect_within(SRV_PORT_MACRO, 1500); });
        t.emplace_back([&, i] { console[i] = connect_within(SRV_PORT_DEBUG, 1500); });
    }
    for (auto& x : t) x.join();
    int served = 0, greeted = 0, told = 0;
    for (int fd : macro) {
        if (fd < 0) continue;
        ::send(fd, "\x00\x00", 2, MSG_NOSIGNAL);
    }
    for (int fd : macro)
        if (fd >= 0 && take(fd, 300) == std::string("\x00\x02", 2)) ++served;
    for (int fd : console) {
        if (fd < 0) continue;
        std::string text = take(fd, 300);
        greeted += text.rfind("Connection established", 0) == 0;
        told += text == SRV_TEXT_TOO_MANY;
    }
    EXPECT_EQ(served, 1) << "one macro client";
    EXPECT_EQ(greeted, 5) << "five console clients";
    EXPECT_LE(greeted + told, N);
    for (int fd : macro)
        if (fd >= 0) ::close(fd);
    for (int fd : console)
        if (fd >= 0) ::close(fd);
    expect_board_recovered();
}

TEST(Robustness, ASeededStreamOfGarbage) {
    std::mt19937 rng(20);
    // Letters without a handler in the kernel and the synchronisation and
    // type-check letters, so that no frame resets the board or writes its
    // flash; every length code and payload.
    auto byte = [&] {
        u8 b = static_cast<u8>(rng());
        return (b & 0x80) ? b : static_cast<u8>(b & 1);
    };
    for (int round = 0; round < 4; ++round) {
        auto c = macro_client();
        for (int chunk = 0; chunk < 50; ++chunk) {
            bytes junk(1 + rng() % 700);
            for (auto& b : junk) b = byte();
            c->send(junk);
            c->recv(65536, 5);  // whatever comes back
        }
        c->close();
    }
    expect_board_recovered();
}

TEST(Robustness, FramesThatLieOrStopHalfWay) {
    {
        // A long frame that promises 100 bytes and brings 10: dropped after
        // its stall, the connection kept.
        auto c = macro_client();
        c->send(hex("80 0F 64 00 01 02 03 04 05 06 07 08 09 0A"));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(c->call(hex("00 00")), hex("00 02"));
        // A frame whose head says more than the stream ever brings, then the
        // client goes away in the middle.
        c->send(hex("80 0F 10 27 01 02 03"));
    }
    {
        auto c = macro_client();
        c->send(hex("01"));  // half a frame, then gone
    }
    expect_board_recovered();
}

TEST(Robustness, ATricklingClientHoldsOnlyTheMacroPort) {
    auto trickler = macro_client();
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        // One byte every 300 ms: always inside the 500 ms of a frame's reads.
        const bytes frame = hex("81 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C");
        size_t i = 0;
        while (!stop) {
            trickler->send({frame[i++ % frame.size()]});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    // Nothing else stalls: the console and SRQ ports answer.
    Client console(ADDRESS, SRV_PORT_DEBUG);
    EXPECT_EQ(console.text_until("\r\n", 2000).rfind("Connection established", 0), 0u);
    Client srq(ADDRESS, SRV_PORT_SRQ);
    EXPECT_TRUE(srq.connected());
    // The reset port from the client's host frees the slot.
    { Client reset(ADDRESS, SRV_PORT_RESET); }
    EXPECT_TRUE(trickler->closed_by_peer(3000));
    stop = true;
    drip.join();
    trickler.reset();
    expect_board_recovered();
}

}  // namespace
