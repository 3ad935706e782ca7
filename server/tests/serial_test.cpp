// The serial macro link in polled mode on the first UART, whose line end is
// the in-process pipe, in the test's own process with the real kernel and
// host driver. The board runs in real time: the UART moves bytes at 57600
// bit/s and the 3 s time-out passes as it does on the board.
#include "server_board.h"

#include <pkfuncs.h>

#include "peku/os_call.h"
#include "server.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/uart.h"

namespace {

using srv_test::bytes;
using srv_test::hex;
using srv_test::to_hex;

class SerialBoard : public testsupport::BootedBoard {
  public:
    void SetUp() override {
        BootedBoard::SetUp();
        sim::start_interrupt_delivery();
        sim::uart_attach_pipe(sim::UART_FF);
        ASSERT_NE(RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0), nullptr);
        srv_init_state();
        ASSERT_TRUE(srv_check_kernel());
        srv().serial = true;
        srv().poll_serial = true;
        ASSERT_EQ(srv_start_serial_link(), 1);
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new SerialBoard), true);

// Bounds that only end a hang: the verdicts wait for what they check.
constexpr int HANG_MS = 30000;

// What the line carries back: n bytes, or what came within ms.
bytes line_reply(size_t n, int ms = HANG_MS) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        got += sim::uart_pipe_take(sim::UART_FF);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return bytes(got.begin(), got.end());
}

void line_send(const bytes& b) {
    sim::uart_pipe_send(sim::UART_FF, std::string(b.begin(), b.end()));
}

TEST(Serial, FramesBackToBackAreServedOneByOne) {
    line_send(hex("00 00 01 20"));
    EXPECT_EQ(to_hex(line_reply(6)), "00 02 01 04 16 00");
    // A frame of two bytes is served as soon as both are in.
    line_send(hex("00"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(line_reply(1, 50).empty());
    line_send(hex("00"));
    EXPECT_EQ(to_hex(line_reply(2)), "00 02");
}

TEST(Serial, AStalledFrameTimesOutWithTheLetterOfTheLastRead) {
    // The letter is stored by the reads after a frame's first (count 1 and
    // 2): a frame of three bytes stores its own.
    line_send(hex("01 21 00"));
    EXPECT_EQ(line_reply(4)[0], 0x01);
    // One byte alone: the first read of a frame stores no letter, so the
    // time-out reply carries the previous frame's.
    line_send(hex("05"));
    const u64 start = sim::board_time_ns();
    EXPECT_EQ(to_hex(line_reply(4)), "01 00 E6 01");
    EXPECT_GE(sim::board_time_ns() - start, 3000000000ull) << "after 3 s of board time";
    // The state starts afresh: the next frame is served.
    line_send(hex("00 00"));
    EXPECT_EQ(to_hex(line_reply(2)), "00 02");
    // A frame whose second byte came gives its own letter.
    line_send(hex("2F 14 01"));
    EXPECT_EQ(to_hex(line_reply(4)), "2F 00 E6 2F");
}

TEST(Serial, LineErrorsDropThePartialFrame) {
    // A framing error: the read that sees it drops the frame begun with
    // 01; the byte itself is read afterwards as the first of a new frame.
    // Whether the poll took 01 before the flagged byte came or both at
    // once, the outcome is the same.
    line_send(hex("01"));
    sim::uart_pipe_send_error(sim::UART_FF, 0x00, 0x08);
    line_send(hex("00"));
    EXPECT_EQ(to_hex(line_reply(2)), "00 02");
    // Nothing else came for the dropped frame: the next reply is the next
    // frame's.
    line_send(hex("01 20"));
    EXPECT_EQ(to_hex(line_reply(4)), "01 04 16 00");
}

TEST(Serial, ALongFrameShorterThanItsHeadIsTakenAtItsStatedLength) {
    line_send(hex("4D 0E 00 00"));
    EXPECT_EQ(to_hex(line_reply(4)), "4D 00 E0 16");
    line_send(hex("00 00"));
    EXPECT_EQ(to_hex(line_reply(2)), "00 02");
}

TEST(Serial, ServiceRequestsOfClassTwoGoOnTheLine) {
    ASSERT_TRUE(srv().srq_thread = srv_start_thread(srv_srq_thread, &srv().srq_state, nullptr));
    // The thread's first wait for a service request registers its mask with
    // the host driver: a word posted before that would not be its.
    for (int i = 0; i < HANG_MS && !sim::wince::thread_waits(srv().srq_thread); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (u16 word : {0x1234, 0xBEEF}) {
        EXPECT_EQ(os_call_table()[OS_POST_SRQ_WORD](SRQ_CLASS_SERIAL, word, 0, 0, 0, 0) & 0xFFFF,
                  0u);
        sim::raise_sysintr(37);
        bytes want = {static_cast<u8>(word), static_cast<u8>(word >> 8)};
        EXPECT_EQ(line_reply(2), want);
    }
    EXPECT_TRUE(srv_running(&srv().srq_state)) << "the thread goes on after a serial delivery";
}

}  // namespace
