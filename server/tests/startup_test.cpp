// peku_ms.exe's start-up on this program's own loopback address: every case
// that ends it with exit code 1, the DWORD rule of its registry values, and
// the TCP side served when the serial link fails beside it.
#include "server_board.h"

namespace {

using namespace srv_test;

const std::string ADDRESS = own_address();

// The board boots without PKD1:, so the first test finds no kernel.
const bool booted = testsupport::boot_once();

int run_server() {
    std::string why;
    return sim::wince::run_program(u"peku_ms.exe", true, &why);
}

void set_text(const char16_t* name, const std::string& text) { set_reg(name, text); }

TEST(Startup, EndsWithExitCodeOneWithoutAKernel) {
    set_reg(SRV_REG_MAKRO_SERVER, 1);
    set_reg(SRV_REG_TCPIP, 1);
    set_text(SRV_REG_ADDRESS, ADDRESS);
    EXPECT_EQ(run_server(), 1);
}

TEST(Startup, EndsWithExitCodeOneOnEveryConfigurationItCannotServe) {
    sim::start_interrupt_delivery();
    ASSERT_NE(RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0), nullptr);
    struct Case {
        const char* what;
        void (*set)();
    } cases[] = {
        {"MakroServer missing", [] { clear_reg(SRV_REG_MAKRO_SERVER); }},
        {"MakroServer 0", [] { set_reg(SRV_REG_MAKRO_SERVER, 0); }},
        {"MakroServer as text", [] { set_text(SRV_REG_MAKRO_SERVER, "1"); }},
        {"neither TCPIP nor Serial", [] { set_reg(SRV_REG_TCPIP, 0); }},
        {"an address that does not parse", [] { set_text(SRV_REG_ADDRESS, "127.20"); }},
        {"an address longer than 48 bytes",
         [] { set_text(SRV_REG_ADDRESS, "127.0.0.1" + std::string(30, ' ')); }},
        {"an address of another type", [] { set_reg(SRV_REG_ADDRESS, 0x7F140301); }},
        // Serial only: the channel mode needs the CPU-module driver, which
        // the library cannot load yet; PollSerial as text is no DWORD.
        {"a serial link that cannot start",
         [] {
             set_reg(SRV_REG_TCPIP, 0);
             set_reg(SRV_REG_SERIAL, 1);
             set_text(SRV_REG_POLL_SERIAL, "1");
         }},
    };
    for (const Case& k : cases) {
        set_reg(SRV_REG_MAKRO_SERVER, 1);
        set_reg(SRV_REG_TCPIP, 1);
        set_reg(SRV_REG_SERIAL, 0);
        clear_reg(SRV_REG_POLL_SERIAL);
        set_text(SRV_REG_ADDRESS, ADDRESS);
        k.set();
        EXPECT_EQ(run_server(), 1) << k.what;
    }
    // A macro port that is taken.
    set_reg(SRV_REG_SERIAL, 0);
    set_reg(SRV_REG_TCPIP, 1);
    set_text(SRV_REG_ADDRESS, ADDRESS);
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SRV_PORT_MACRO);
    inet_pton(AF_INET, ADDRESS.c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    EXPECT_EQ(run_server(), 1) << "port 1024 taken";
    ::close(taken);
}

TEST(Startup, ServesTcpWhenTheSerialLinkBesideItFails) {
    set_reg(SRV_REG_MAKRO_SERVER, 1);
    set_reg(SRV_REG_TCPIP, 1);
    set_reg(SRV_REG_SERIAL, 1);
    set_reg(SRV_REG_POLL_SERIAL, 0);
    set_text(SRV_REG_ADDRESS, ADDRESS);
    ASSERT_TRUE(start_server(ADDRESS));
    std::unique_ptr<Client> c;
    for (int i = 0; i < 100; ++i) {
        c = std::make_unique<Client>(ADDRESS, SRV_PORT_MACRO);
        if (c->call(hex("00 00"), 200) == hex("00 02")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(c->call(hex("01 20")), hex("01 04 16 00"));
}

}  // namespace
