// peku_ms.exe as host computers meet it over TCP: started as its own
// process on a board whose host driver runs the real kernel, served on this
// program's own loopback address.
#include <pkfuncs.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "peku/flash_header.h"
#include "peku/host_mailbox.h"
#include "peku/kernel.h"
#include "peku/os_call.h"
#include "server_board.h"
#include "sim/board.h"
#include "sim/board_image.h"
#include "sim/flash.h"

namespace {

using namespace srv_test;

const std::string ADDRESS = own_address();

// The CPU module alone, with its flash.
class ServerBoard : public Board {
  public:
    ServerBoard()
        : Board(ADDRESS,
                testsupport::BootOptions().with_config(
                    "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\n")) {}
    void SetUp() override {
        Board::SetUp();
        ASSERT_TRUE(start_server(ADDRESS));
    }
};
ServerBoard* g_board =
    static_cast<ServerBoard*>(::testing::AddGlobalTestEnvironment(new ServerBoard));

// The macro client: retries while the port still serves the previous one.
std::unique_ptr<Client> macro_client(const std::string& source = "") {
    for (int i = 0; i < 300; ++i) {
        auto c = std::make_unique<Client>(ADDRESS, SRV_PORT_MACRO, source);
        if (c->connected()) {
            // Only a connection that answers counts.
            if (c->call(hex("00 00"), 500) == hex("00 02")) return c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::make_unique<Client>(ADDRESS, SRV_PORT_MACRO, source);
}

// The versioned greeting names the running kernel; the short one stands
// while the library cannot make the type-6 connection.
bool is_greeting(const std::string& text) {
    return text == SRV_TEXT_GREETING_SHORT || text == "Connection established. PEkU 1.G.003\r\n";
}

TEST(Frames, RepliesOfTheKernelAndOfTheServerItself) {
    auto c = macro_client();
    bytes board_control_bad_guard = hex("24 06 00 00 00 00 00 00");
    put16(board_control_bad_guard, 6, static_cast<u16>(SRV_BOARD_GUARD ^ 1));
    bytes board_control_no_such_op = hex("24 06 00 00 01 00 00 00");
    put16(board_control_no_such_op, 6, SRV_BOARD_GUARD);
    struct Case {
        const char* what;
        bytes frame;
        bytes reply;
    } cases[] = {
        {"synchronisation", hex("00 00"), hex("00 02")},
        {"type check", hex("01 20"), hex("01 04 16 00")},
        {"a known letter with another length code goes to the kernel", hex("00 01 05"),
         hex("00 00 E0 09")},
        {"close of handle 0", handle_frame(SRV_FILE_CLOSE, 0), error_reply(0x71, 0x14E0)},
        {"close of a handle never issued", handle_frame(SRV_FILE_CLOSE, 0x12345),
         error_reply(0x71, 0x14E0)},
        {"read of an unknown handle", read_frame(4, 77), error_reply(0x72, 0x14E0)},
        {"read that cannot fit the reply", read_frame(10247, 1), error_reply(0x72, 0x17E0)},
        {"seek of an unknown handle", seek_frame(0, 9, 0), error_reply(0x76, 0x14E0)},
        {"open without a mode bit", open_frame(0x20, "\\x"), error_reply(0x70, 0x0807)},
        {"open whose name field is cut off", hex("70 4F 04 00 01 00"), error_reply(0x70, 0x16E0)},
        {"write too short for its handle and data", hex("73 0F 06 00 01 00 00 00"),
         error_reply(0x73, 0x16E0)},
        {"install too short for its task fields", long_frame(SRV_INSTALL_TASK, bytes(10)),
         error_reply(0x74, 0x16E0)},
        {"board control with a wrong guard", board_control_bad_guard, error_reply(0x24, 0x09E0)},
        {"board control with an operation that does not exist", board_control_no_such_op,
         error_reply(0x24, 0x09E0)},
        {"result while nothing was queued", hex("77 F4 10 00 7E 8F"), error_reply(0x77, 0x0BE0)},
    };
    for (const Case& k : cases) EXPECT_EQ(to_hex(c->call(k.frame)), to_hex(k.reply)) << k.what;
}

TEST(Frames, StreamsInTheDevicesFileSystem) {
    auto c = macro_client();
    // Bit 2 wins over bit 16: "wb".
    bytes r = c->call(open_frame(0x12, "\\data.bin"));
    ASSERT_EQ(r.size(), 6u) << to_hex(r);
    ASSERT_EQ(r[0], 0x70);
    ASSERT_EQ(r[1], 0x06);
    const u32 h = get32(r, 2);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(c->call(write_frame(h, hex("01 02 03 04 05"))), hex("73 02"));
    EXPECT_EQ(c->call(write_frame(h, {})), hex("73 02")) << "a write of 0 bytes";
    EXPECT_EQ(c->call(handle_frame(SRV_FILE_CLOSE, h)), hex("71 02"));
    EXPECT_EQ(c->call(handle_frame(SRV_FILE_CLOSE, h)), error_reply(0x71, 0x14E0))
        << "a closed handle";
    std::ifstream on_disk(g_board->folder() + "/fs/data.bin", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(on_disk)), {});
    EXPECT_EQ(content, std::string("\x01\x02\x03\x04\x05"));

    r = c->call(open_frame(0x01, "\\data.bin"));
    ASSERT_EQ(r.size(), 6u);
    const u32 h2 = get32(r, 2);
    EXPECT_NE(h2, h) << "handles are never issued twice";
    EXPECT_EQ(c->call(seek_frame(0, h2, 1)), hex("76 02"));
    EXPECT_EQ(c->call(read_frame(3, h2)), hex("72 01 07 00 02 03 04"));
    EXPECT_EQ(c->call(read_frame(3, h2)), error_reply(0x72, 0x0507)) << "fewer bytes than asked";
    EXPECT_EQ(c->call(seek_frame(0, h2, -5)), error_reply(0x76, 0x0207));
    // Streams outlive the connection that opened them.
    c.reset();
    c = macro_client();
    EXPECT_EQ(c->call(seek_frame(0, h2, 0)), hex("76 02"));
    EXPECT_EQ(c->call(handle_frame(SRV_FILE_CLOSE, h2)), hex("71 02"));
}

TEST(Frames, WithRemoteCodeOnEveryFileIsWritable) {
    // The files that RemoteCode 0 keeps from clients (remote_code_test).
    auto c = macro_client();
    for (const code_path_case& k : code_path_cases()) {
        const std::string host = host_file_in_made_folder(k.path);
        bytes r = c->call(open_frame(SRV_OPEN_WRITE, k.path));
        ASSERT_EQ(r.size(), 6u) << k.path << ": " << to_hex(r);
        EXPECT_EQ(c->call(write_frame(get32(r, 2), hex("AA"))), hex("73 02")) << k.path;
        EXPECT_EQ(c->call(handle_frame(SRV_FILE_CLOSE, get32(r, 2))), hex("71 02")) << k.path;
        EXPECT_EQ(std::filesystem::file_size(host), 1u) << k.path;
        std::filesystem::remove(host);
    }
}

TEST(Frames, DriverLoadsAndTaskInstallsReachTheHostDriver) {
    auto c = macro_client();
    // pekuTask1 as task 30 (program 101, NI, initialised at install).
    bytes tail(SRV_INSTALL_TASK_NAME - 4);
    put16(tail, 0, 101);     // program
    put16(tail, 6, 0x0808);  // flags: the record's kind, init at install
    put16(tail, 12, 30);     // task number
    const std::string name = "\\Windows\\pekuTask1.dll";
    tail.insert(tail.end(), name.begin(), name.end());
    bytes install = long_frame(SRV_INSTALL_TASK, tail);
    put16(install, 2, static_cast<u16>(install.size()));  // the name ends 2 bytes before the end
    install.resize(install.size() + 2, 0);
    EXPECT_EQ(to_hex(c->call(install)), to_hex(hex("74 02")));
    // The number is taken now: the kernel's refusal comes back.
    EXPECT_EQ(to_hex(c->call(install)), to_hex(error_reply(0x74, ERR_TASK_IN_USE)));
    // The test driver for slot 1: this board has no module there, so the
    // driver loads and registers but does not start.
    bytes load(8);
    put16(load, 0, SRV_LOAD_MDD);
    put16(load, 2, 1);
    put16(load, 4, 0);
    put16(load, 6, 0xA012);
    EXPECT_EQ(to_hex(c->call(load)), to_hex(error_reply(0x75, ERR_MDD_NOT_STARTED)));
}

TEST(Frames, TheFlashOptionSettingReachesTheHostDriver) {
    sim::Flash& flash = g_board->board()->flash();
    auto* record = reinterpret_cast<flash_header*>(flash.contents() + FLASH_HEADER_OFFSET);
    const flash_header kept = *record;
    record->format = FLASH_HEADER_FORMAT;
    record->mini_os_version = FLASH_AUTOSTART_MIN_VERSION;
    record->flags = FLASH_FLAG_AUTOBOOT_OFF;
    auto c = macro_client();
    const bytes read = hex("7E F4 08 00 10 00");
    EXPECT_EQ(to_hex(c->call(read)), "7E 01 12 00 00 00 00 00 08 00 00 00 01 42 01 00 00 00");

    // Automatic start on: queued, written by the host driver, fetched.
    EXPECT_EQ(c->call(long_frame(SRV_SET_SETTINGS, hex("08 00 00 00 01 00"))),
              error_reply(0x7E, HOST_QUEUED));
    const bytes fetch = hex("77 F4 20 00 7E 8F");
    bytes result = c->call(fetch);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result == error_reply(0x77, HOST_BUSY) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        result = c->call(fetch);
    }
    EXPECT_EQ(to_hex(result), "77 01 10 00 7E 01 0C 00 08 00 00 00 00 00 00 00");
    EXPECT_EQ(record->flags & FLASH_FLAG_AUTOBOOT_OFF, 0u);
    EXPECT_TRUE(flash.locked(1)) << "block 1 locked again";
    EXPECT_EQ(to_hex(c->call(read)), "7E 01 12 00 00 00 00 00 08 00 00 00 01 42 01 00 01 00");
    *record = kept;
}

TEST(Frames, ReceivingCutsDrainsAndDropsAsTheFramesSay) {
    auto c = macro_client();
    // A first read with more bytes than the frame: the surplus goes.
    c->send(hex("00 00 00 00 01"));
    EXPECT_EQ(c->reply(), hex("00 02"));
    EXPECT_TRUE(c->recv(1, 200).empty()) << "the surplus is not served";
    // One byte, then the rest; a long frame's head in pieces.
    c->send(hex("01"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->send(hex("20"));
    EXPECT_EQ(c->reply(), hex("01 04 16 00"));
    bytes close_frame = write_frame(0xDEAD, hex("AA"));
    c->send(bytes(close_frame.begin(), close_frame.begin() + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->send(bytes(close_frame.begin() + 3, close_frame.end()));
    EXPECT_EQ(c->reply(), error_reply(0x73, 0x14E0));
    // 20002 bytes announced and sent: drained without a reply, then served.
    bytes big(20002, 0x55);
    big[0] = 0x73;
    big[1] = 0x0F;
    put16(big, 2, 20000);
    c->send(big);
    EXPECT_EQ(c->call(hex("00 00")), hex("00 02"));
    // A frame that stalls for more than 500 ms is dropped; the connection
    // stays and serves the next frame.
    c->send(hex("01"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(c->call(hex("00 00")), hex("00 02"));
}

TEST(Tcp, OneMacroClientAtATimeAndTheResetPort) {
    auto first = macro_client();
    Client second(ADDRESS, SRV_PORT_MACRO, OTHER_HOST);
    if (second.connected()) {
        second.send(hex("00 00"));
        EXPECT_TRUE(second.reply(300).empty()) << "a second host is not served";
    }
    // The reset signal from another host changes nothing.
    { Client reset(ADDRESS, SRV_PORT_RESET, OTHER_HOST); }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(first->call(hex("00 00")), hex("00 02"));
    // From the macro client's own host it ends the client and drops the
    // console clients with their text.
    Client console(ADDRESS, SRV_PORT_DEBUG);
    EXPECT_NE(console.text_until("\r\n").find("Connection established"), std::string::npos);
    { Client reset(ADDRESS, SRV_PORT_RESET); }
    EXPECT_TRUE(first->closed_by_peer());
    EXPECT_NE(console.text_until(SRV_TEXT_RESET).find(SRV_TEXT_RESET), std::string::npos);
    EXPECT_TRUE(console.closed_by_peer());
    // The port serves the next host.
    auto next = macro_client(OTHER_HOST);
    EXPECT_EQ(next->call(hex("01 20")), hex("01 04 16 00"));
}

// Urgent data from the macro client ends it, as a socket in error does,
// also while it sends frames; the port then serves the next client.
TEST(Tcp, UrgentDataEndsTheMacroClient) {
    for (bool between_frames : {true, false}) {
        auto c = macro_client();
        EXPECT_EQ(c->call(hex("00 00")), hex("00 02"));
        const char b = 1;
        ASSERT_EQ(::send(c->fd(), &b, 1, MSG_OOB | MSG_NOSIGNAL), 1);
        if (!between_frames) c->send(hex("00 00 00 00"));
        EXPECT_TRUE(c->closed_by_peer()) << between_frames;
    }
    auto next = macro_client();
    EXPECT_EQ(next->call(hex("01 20")), hex("01 04 16 00"));
}

TEST(Tcp, FiveConsoleClientsReceiveTheKernelsText) {
    std::vector<std::unique_ptr<Client>> consoles;
    for (int i = 0; i < 5; ++i) {
        consoles.push_back(std::make_unique<Client>(ADDRESS, SRV_PORT_DEBUG));
        EXPECT_TRUE(is_greeting(consoles.back()->text_until("\r\n")));
    }
    Client sixth(ADDRESS, SRV_PORT_DEBUG);
    EXPECT_EQ(sixth.text_until("\r\n"), SRV_TEXT_TOO_MANY);
    EXPECT_TRUE(sixth.closed_by_peer());
    // Kernel console text reaches every client, line ends as CR LF.
    HANDLE kernel = kernel_handle();
    ASSERT_NE(kernel, nullptr);
    char text[] = "kernel says hello\n";
    DWORD got = 0;
    ASSERT_TRUE(
        KernelLibIoControl(kernel, IOCTL_K_DEBUG_PRINT, text, sizeof text, nullptr, 0, &got));
    sim::raise_sysintr(37);  // the kernel's call for the host, as its tick would make it
    for (auto& c : consoles)
        EXPECT_NE(c->text_until("hello\r\n").find("kernel says hello\r\n"), std::string::npos);
    // The last to leave stops the debug-text thread; the next one starts it
    // again and receives text.
    consoles.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client again(ADDRESS, SRV_PORT_DEBUG);
    EXPECT_TRUE(is_greeting(again.text_until("\r\n")));
    char more[] = "and again\n";
    ASSERT_TRUE(
        KernelLibIoControl(kernel, IOCTL_K_DEBUG_PRINT, more, sizeof more, nullptr, 0, &got));
    sim::raise_sysintr(37);
    EXPECT_NE(again.text_until("again\r\n").find("and again\r\n"), std::string::npos);
}

TEST(Tcp, ServiceRequestsOfClassFourReachTheSrqClient) {
    auto macro = macro_client();
    std::unique_ptr<Client> srq;
    for (int i = 0; i < 100 && !(srq && srq->connected()); ++i) {
        srq = std::make_unique<Client>(ADDRESS, SRV_PORT_SRQ);
        if (!srq->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(srq->connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Each word is followed by the kernel's call for the host (system
    // interrupt 37), as its tick would make it.
    auto post = [](u16 channel, u16 word) {
        EXPECT_EQ(os_call_table()[OS_POST_SRQ_WORD](channel, word, 0, 0, 0, 0) & 0xFFFF, 0u);
        sim::raise_sysintr(37);
    };
    post(4, 0x1234);
    EXPECT_EQ(srq->recv(2), hex("34 12"));
    // Class 2 goes to the serial link, which is off here: nothing arrives.
    post(2, 0x5678);
    post(4, 0x9ABC);
    EXPECT_EQ(srq->recv(2), hex("BC 9A"));
    // The SRQ client goes with the macro client.
    macro.reset();
    EXPECT_TRUE(srq->closed_by_peer());
}

}  // namespace
