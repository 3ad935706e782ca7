// peku_ms.exe without MakroServerAddress: the macro, service-request, reset
// and console ports on every address of the board. The board's four ports
// are mapped to free host ports, so that the test serves beside the other
// servers of the machine on the fixed ports.
#include "server_board.h"

namespace {

using namespace srv_test;

// Two of the host's addresses a host computer may reach the board on.
const std::string LOOPBACK = "127.0.0.1";
const std::string ADDRESS = own_address();

// A port the host has free on every address.
u16 free_host_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    u16 port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

u16 g_port[4];  // the host ports of 1024, 1025, 1040, 1026
enum { MACRO, SRQ, RESET, DEBUG };

class AnyAddressBoard : public Board {
  public:
    AnyAddressBoard() : Board(ADDRESS) {}
    void SetUp() override {
        Board::SetUp();
        clear_reg(SRV_REG_ADDRESS);
        const u16 board[4] = {SRV_PORT_MACRO, SRV_PORT_SRQ, SRV_PORT_RESET, SRV_PORT_DEBUG};
        for (int i = 0; i < 4; ++i) {
            g_port[i] = free_host_port();
            ASSERT_NE(g_port[i], 0);
            sim::wince::map_port(board[i], g_port[i]);
        }
        std::string why;
        ASSERT_GE(sim::wince::run_program(u"peku_ms.exe", false, &why), 0) << why;
        ASSERT_TRUE(wait_for_port(LOOPBACK, g_port[MACRO]));
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new AnyAddressBoard), true);

// The macro client on address from its own host there: retries while the
// port still serves the previous one.
std::unique_ptr<Client> macro_client(const std::string& address) {
    for (int i = 0; i < 300; ++i) {
        auto c = std::make_unique<Client>(address, g_port[MACRO], address);
        if (c->connected() && c->call(hex("00 00"), 500) == hex("00 02")) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

TEST(AnyAddress, EveryPortServesOnEveryAddress) {
    for (const std::string& address : {LOOPBACK, ADDRESS}) {
        auto macro = macro_client(address);
        ASSERT_TRUE(macro) << address;
        EXPECT_EQ(macro->call(hex("01 20")), hex("01 04 16 00")) << address;
        Client console(address, g_port[DEBUG]);
        EXPECT_EQ(console.text_until("\r\n").rfind("Connection established", 0), 0u) << address;
    }
    // The reset port, reached on the other address, acts for the macro
    // client's host.
    auto macro = macro_client(ADDRESS);
    ASSERT_TRUE(macro);
    Client console(LOOPBACK, g_port[DEBUG]);
    EXPECT_EQ(console.text_until("\r\n").rfind("Connection established", 0), 0u);
    Client reset(LOOPBACK, g_port[RESET], ADDRESS);
    ASSERT_TRUE(reset.connected());
    EXPECT_NE(console.text_until(SRV_TEXT_RESET, 10000).find(SRV_TEXT_RESET), std::string::npos);
    EXPECT_TRUE(macro->closed_by_peer(10000));
    EXPECT_TRUE(macro_client(LOOPBACK)) << "the port serves again";
}

}  // namespace
