// peku_profile.exe as a host computer meets it: started as its own process
// on a board whose host driver runs the real kernel, its stream read by
// host TCP clients on a port that is free on this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/macro_server.h"
#include "peku/os_call.h"
#include "peku/wtext.h"
#include "sim/board_image.h"
#include "sim/interrupts.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/host_net.h"

namespace {

using clock_type = std::chrono::steady_clock;

class ProfileBoard : public testsupport::BootedBoard {
  public:
    ProfileBoard() : BootedBoard(testsupport::BootOptions().capture()) {}
    void SetUp() override {
        BootedBoard::SetUp();
        sim::start_interrupt_delivery();
        ASSERT_NE(RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0), nullptr);
    }
};
const auto* g_board = ::testing::AddGlobalTestEnvironment(new ProfileBoard);

// The program's console: blocks until a key is pressed. Its state lives as
// long as the program holds the source, and a keyboard that goes (also when
// a test ends early) lets a reader still waiting go with the end of input.
class Keyboard {
  public:
    ~Keyboard() { press(-1, true); }
    void press(int c) { press(c, false); }
    sim::wince::input_source source() {
        return [s = state_] {
            std::unique_lock<std::mutex> g(s->m);
            s->cv.wait(g, [&] { return s->key != -2 || s->closed; });
            return s->closed ? -1 : std::exchange(s->key, -2);
        };
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        int key = -2;
        bool closed = false;
    };
    void press(int c, bool close) {
        std::lock_guard<std::mutex> g(state_->m);
        state_->key = c;
        state_->closed = state_->closed || close;
        state_->cv.notify_all();
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Client {
  public:
    explicit Client(u16 port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    }
    ~Client() { close(); }
    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // n bytes, or fewer when the stream ends or ms pass.
    std::vector<u8> recv(size_t n, int ms = 10000) {
        std::vector<u8> out;
        const auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (fd_ >= 0 && out.size() < n && clock_type::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            u8 buf[4096];
            ssize_t got = ::recv(fd_, buf, std::min(n - out.size(), sizeof buf), 0);
            if (got <= 0) {
                ended_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    trace_record record(int ms = 10000) {
        auto b = recv(8, ms);
        trace_record r{0, 0};
        if (b.size() == 8) std::memcpy(&r, b.data(), 8);
        return r;
    }
    bool ended() const { return ended_; }

  private:
    int fd_ = -1;
    bool ended_ = false;
};

void trace(u32 event) {
    os_call_table()[OS_TRACE_EVENT](event, 0, 0, 0, 0, 0);
    sim::raise_sysintr(37);
}

// Produces events first..first+n-1 and reads until all of them came, in
// order (the kernel's own records may come between them).
bool events_arrive(Client& c, u32 first, u32 n) {
    for (u32 i = 0; i < n; ++i) trace(first + i);
    u32 next = first;
    const auto end = clock_type::now() + std::chrono::seconds(20);
    while (next < first + n && clock_type::now() < end) {
        const trace_record r = c.record(1000);
        if (r.event == next)
            ++next;
        else if (r.event > next && (r.event & 0xFFFF0000u) == (first & 0xFFFF0000u))
            return false;  // one was lost
    }
    return next == first + n;
}

bool wait_for(const std::function<bool()>& cond, int seconds = 20) {
    const auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(Profile, PortArgumentsThatAreRefused) {
    for (const char16_t* arg : {u"0", u"70000", u"abc", u"12 34"}) {
        testsupport::take_output();
        std::string why;
        EXPECT_EQ(sim::wince::run_program(std::u16string(u"peku_profile ") + arg, true, &why), 1)
            << peku::to_utf8(arg);
        EXPECT_EQ(testsupport::take_output(),
                  "PekU profile server 1.A.001 05-09-2012\nUsage: peku_profile [port]\n");
    }
}

TEST(Profile, AListenerThatCannotOpenEndsTheProgram) {
    // The port is held by another listener on this machine.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t l = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &l);
    testsupport::take_output();
    Keyboard keyboard;  // never pressed
    std::string why;
    EXPECT_EQ(
        sim::wince::run_program(u"peku_profile " + peku::to_wide(std::to_string(ntohs(a.sin_port))),
                                true, &why, keyboard.source()),
        1);
    ::close(holder);
    const std::string out = testsupport::take_output();
    EXPECT_NE(out.find("Unable to bind Socket Server. Error: 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("Exiting profiling server\n"), std::string::npos) << out;
    keyboard.press(-1);  // lets the console reader go
}

// MakroServerAddress as text, or removed.
void set_server_address(const char* text) {
    HKEY k;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, nullptr, 0, 0, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    if (text) {
        const std::u16string w = peku::to_wide(text);
        RegSetValueExW(k, SRV_REG_ADDRESS, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       DWORD((w.size() + 1) * 2));
    } else {
        RegDeleteValueW(k, SRV_REG_ADDRESS);
    }
    RegCloseKey(k);
}

TEST(Profile, ListensOnTheServersAddressOnly) {
    // Another loopback address than the one the other tests reach.
    const std::string address = "127.1." + std::to_string((::getpid() >> 8) & 0xFF) + "." +
                                std::to_string(::getpid() & 0xFF);
    set_server_address(address.c_str());
    Keyboard keyboard;
    const u16 port = testsupport::free_tcp_port();
    std::string why;
    ASSERT_EQ(sim::wince::run_program(u"peku_profile " + peku::to_wide(std::to_string(port)), false,
                                      &why, keyboard.source()),
              0)
        << why;
    std::unique_ptr<Client> served;
    ASSERT_TRUE(wait_for([&] {
        served = std::make_unique<Client>(port, address.c_str());
        return served->connected();
    }));
    EXPECT_EQ(served->record().stamp, 0xFFFFFFFFu);
    EXPECT_FALSE(Client(port).connected()) << "nothing listens on another address";
    served.reset();
    keyboard.press('q');
    ASSERT_TRUE(wait_for([] { return !sim::wince::program_running(u"peku_profile.exe"); }));

    // An address that cannot be used is not every address.
    set_server_address("127.20");
    testsupport::take_output();
    Keyboard never;
    EXPECT_EQ(sim::wince::run_program(u"peku_profile " + peku::to_wide(std::to_string(port)), true,
                                      &why, never.source()),
              1);
    const std::string out = testsupport::take_output();
    EXPECT_NE(out.find("Unable to bind Socket Server. Error: 0x2741\n"), std::string::npos) << out;
    never.press(-1);
    set_server_address("127.0.0.1");
}

TEST(Profile, StreamsHeaderAndRecordsToOneClient) {
    Keyboard keyboard;
    const u16 port = testsupport::free_tcp_port();
    testsupport::take_output();
    std::string why;
    ASSERT_EQ(sim::wince::run_program(u"peku_profile " + peku::to_wide(std::to_string(port)), false,
                                      &why, keyboard.source()),
              0)
        << why;
    std::unique_ptr<Client> first;
    ASSERT_TRUE(wait_for([&] {
        first = std::make_unique<Client>(port);
        return first->connected();
    }));
    const trace_record head = first->record();
    EXPECT_EQ(head.stamp, 0xFFFFFFFFu);
    EXPECT_TRUE(events_arrive(*first, 0x00050000, 200));

    // A second client is refused; the first streams on.
    {
        Client second(port);
        ASSERT_TRUE(second.connected());
        second.recv(1, 10000);
        EXPECT_TRUE(second.ended());
    }
    EXPECT_TRUE(events_arrive(*first, 0x00051000, 50));

    // Gone and back: a new stream, from its header record on. A connection
    // made before the server saw the first one go is refused and ends at
    // once; one it takes is given all the time a loaded machine needs.
    first->close();
    std::unique_ptr<Client> again;
    ASSERT_TRUE(wait_for([&] {
        again = std::make_unique<Client>(port);
        const trace_record h = again->record(15000);
        // The header's first word is the trace cost the kernel measured
        // for this stream: it is not the first stream's.
        return h.stamp == 0xFFFFFFFFu;
    })) << testsupport::take_output();
    EXPECT_TRUE(events_arrive(*again, 0x00052000, 50));

    keyboard.press('q');
    ASSERT_TRUE(wait_for([] { return !sim::wince::program_running(u"peku_profile.exe"); }));
    const std::string out = testsupport::take_output();
    for (const char* line :
         {"Starting profiling server on port ",
          "InitProfiling ok Delay: ", "Connection refused (only one connection allowed)\n",
          "Socket disconnected(?)\n", "exiting GetDataThread\n", "exiting ConnectionThread\n",
          "exiting SocketThread\n", "Exiting profiling server\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
