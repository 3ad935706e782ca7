// peku_ms.exe under hostile and careless clients: a crowd on the macro and
// console ports, a seeded stream of garbage, frames that lie about their
// length or stop half way, a thousand reconnects and a flood on the SRQ
// port. Afterwards a new
// client is served, the kernel answers and the board holds no more
// descriptors than before.
#include <fcntl.h>
#include <pkfuncs.h>

#include <cstring>
#include <functional>
#include <random>

#include "peku/kernel.h"
#include "server_board.h"

namespace {

using namespace srv_test;

const std::string ADDRESS = own_address();

// Bounds that only end a hang: every verdict below waits for its condition.
constexpr int HANG_MS = 30000;

int g_descriptors = 0;  // the board's descriptors once the server runs idle

class ServerBoard : public ServedBoard {
  public:
    ServerBoard() : ServedBoard(ADDRESS) {}
    void SetUp() override {
        ServedBoard::SetUp();
        g_descriptors = idle_descriptors(ADDRESS);
        ASSERT_GT(g_descriptors, 0) << "the server never ran idle";
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new ServerBoard), true);

std::unique_ptr<Client> macro_client() { return serving_macro_client(ADDRESS, HANG_MS); }

int connect_within(u16 port, int ms) { return srv_test::connect_within(ADDRESS, port, ms); }

// The clients of a crowd on one port, each with what it received and
// whether the board has closed (or reset) it.
struct crowd {
    std::vector<int> fd;
    std::vector<std::string> got;
    std::vector<bool> ended;

    explicit crowd(const std::vector<int>& fds)
        : fd(fds), got(fds.size()), ended(fds.size(), false) {
        for (size_t i = 0; i < fd.size(); ++i) ended[i] = fd[i] < 0;
    }
    ~crowd() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // Takes in whatever has arrived, waiting at most ms for the first.
    void take(int ms) {
        std::vector<pollfd> p;
        std::vector<size_t> at;
        for (size_t i = 0; i < fd.size(); ++i)
            if (!ended[i]) {
                p.push_back({fd[i], POLLIN, 0});
                at.push_back(i);
            }
        if (p.empty() || ::poll(p.data(), p.size(), ms) <= 0) return;
        for (size_t k = 0; k < p.size(); ++k) {
            if (!p[k].revents) continue;
            char b[256];
            ssize_t n = ::recv(p[k].fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                got[at[k]].append(b, size_t(n));
            else if (n == 0 || errno != EAGAIN)
                ended[at[k]] = true;
        }
    }
    int count(const std::function<bool(size_t)>& is) const {
        int n = 0;
        for (size_t i = 0; i < fd.size(); ++i) n += is(i);
        return n;
    }
};

void expect_board_recovered() {
    auto c = macro_client();
    EXPECT_EQ(c->call(hex("01 20"), HANG_MS), hex("01 04 16 00")) << "a new client is served";
    c.reset();
    HANDLE kernel = kernel_handle();
    ASSERT_NE(kernel, nullptr);
    kernel_identity_record id{};
    DWORD got = 0;
    EXPECT_TRUE(KernelLibIoControl(kernel, IOCTL_K_IDENTIFY, nullptr, 0, &id, sizeof id, &got));
    EXPECT_EQ(id.init_count, 1u);
    // Every socket of the server's clients is closed again and the board
    // holds no descriptor more than before.
    const int now = idle_descriptors(ADDRESS, g_descriptors);
    EXPECT_NE(now, -1) << "descriptors left open: " << open_descriptors() << " against "
                       << g_descriptors << ", " << sockets_on(ADDRESS).connected
                       << " client sockets, " << sim::wince::sockets_closing() << " closing";
}

TEST(Robustness, AHundredClientsOnTheMacroAndConsolePortsAtOnce) {
    constexpr int N = 100;
    std::vector<int> macro(N, -1), console(N, -1);
    std::vector<std::thread> t;
    for (int i = 0; i < N; ++i) {
        t.emplace_back([&, i] { macro[i] = connect_within(SRV_PORT_MACRO, 4000); });
        t.emplace_back([&, i] { console[i] = connect_within(SRV_PORT_DEBUG, 4000); });
    }
    for (auto& x : t) x.join();
    // Every client sends: the macro clients a frame, the console clients a
    // byte the server drops. A connection that the host completed for the
    // client while the backlog was full reaches the server only with a
    // segment of the client's (and its retransmissions).
    for (int fd : macro)
        if (fd >= 0) ::send(fd, "\x00\x00", 2, MSG_NOSIGNAL);
    for (int fd : console)
        if (fd >= 0) ::send(fd, "\r", 1, MSG_NOSIGNAL);
    // The board takes the crowd in as fast as the host's backlog lets it: the
    // first macro client is served and the port closed to the others; five
    // console clients are greeted and the sixth it takes in is told. Those
    // already in hand hold their slots, so no later one can be served or
    // greeted: the verdict is whole once these have come.
    {
        crowd m(macro), c(console);
        auto served = [&](size_t i) { return m.got[i] == std::string("\x00\x02", 2); };
        auto greeted = [&](size_t i) {
            return c.got[i].rfind("Connection established", 0) == 0 &&
                   c.got[i].find("\r\n") != std::string::npos;
        };
        auto told = [&](size_t i) { return c.ended[i] && c.got[i] == SRV_TEXT_TOO_MANY; };
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_MS);
        while ((m.count(served) < 1 || c.count(greeted) < 5 || c.count(told) < 1) &&
               std::chrono::steady_clock::now() < end) {
            m.take(20);
            c.take(20);
        }
        EXPECT_EQ(m.count(served), 1) << "one macro client";
        EXPECT_EQ(c.count(greeted), 5) << "five console clients";
        EXPECT_GE(c.count(told), 1) << "the others are told";
        // Nothing else: a macro client not served was refused, a console
        // client not greeted was told or not yet taken in.
        EXPECT_EQ(m.count([&](size_t i) { return !served(i) && !m.got[i].empty(); }), 0);
        EXPECT_EQ(c.count([&](size_t i) {
            return !greeted(i) && !c.got[i].empty() &&
                   std::string(SRV_TEXT_TOO_MANY).rfind(c.got[i], 0) != 0;
        }),
                  0);
    }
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
        // Well past the 500 ms of the frame's reads, so that the next frame
        // does not join the stalled one on a slow host, and well inside the
        // 3 s in which a begun frame must be complete.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(c->call(hex("00 00"), HANG_MS), hex("00 02"));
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

TEST(Robustness, EveryConnectionTheBoardTakesIsServedThroughAThousandReconnects) {
    // A host that closes and connects again at once, its first frame right
    // behind the connect: every connect that succeeds is answered. One the
    // board refuses (its port is closed while it still lets the last client
    // go) is tried again.
    int served = 0, refused = 0;
    std::string lost;
    int lost_count = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(120000);
    while (served < 1000 && std::chrono::steady_clock::now() < end) {
        Client c(ADDRESS, SRV_PORT_MACRO);
        if (!c.connected()) {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        errno = 0;
        bytes r = c.call(hex("00 00"), HANG_MS);
        if (r == hex("00 02")) {
            ++served;
        } else if (++lost_count == 1) {
            lost = "got \"" + to_hex(r) + "\", " + std::strerror(errno);
        }
    }
    EXPECT_EQ(served, 1000) << refused << " refused";
    EXPECT_EQ(lost_count, 0) << "connects that were taken and not answered, the first: " << lost;
    expect_board_recovered();
}

TEST(Robustness, AFloodOnTheSrqPortIsDrainedAtOnce) {
    auto srq_clients = [] {
        int n = 0;
        each_server_socket(ADDRESS, [&](int, u16 port, bool listening) {
            n += port == SRV_PORT_SRQ && !listening;
        });
        return n;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_MS);
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < end) {
        fd = connect_within(SRV_PORT_SRQ, 1000);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0);
    while (srq_clients() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(srq_clients(), 1) << "the board took the client";
    // 1 MB of garbage, then the client goes.
    std::mt19937 rng(1025);
    bytes junk(1 << 20);
    for (auto& b : junk) b = static_cast<u8>(rng());
    size_t sent = 0;
    while (sent < junk.size() && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        ssize_t n = ::send(fd, junk.data() + sent, junk.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += size_t(n);
    }
    ASSERT_EQ(sent, junk.size()) << "the board takes the flood in";
    ::close(fd);
    // The board drains what came and sees the close within a service pass
    // or two, and its port takes the next host.
    const auto closed = std::chrono::steady_clock::now();
    int next = -1;
    while (next < 0 && std::chrono::steady_clock::now() < end) {
        next = connect_within(SRV_PORT_SRQ, 200);
        if (next < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::steady_clock::now() - closed;
    ASSERT_GE(next, 0);
    EXPECT_LT(took, std::chrono::seconds(3));
    ::close(next);
    expect_board_recovered();
}

}  // namespace
