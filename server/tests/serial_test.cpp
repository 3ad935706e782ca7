// The serial macro link in polled mode on the first UART, whose line end is
// the in-process pipe, in the test's own process with the real kernel and
// host driver. The UART moves bytes at 57600 bit/s. The board runs in real
// time, but for the tests of the time-out and of a stuck transmitter, which
// put the board clock in test mode: the 3 s and the write's bounded polls
// then pass in board time, exactly and however fast the host runs the
// threads.
#include "server_board.h"

#include <pkfuncs.h>

#include <fstream>

#include "peku/os_call.h"
#include "server.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/uart.h"

namespace {

using namespace srv_test;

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

namespace {

// The board clock in test mode for a test, the test's thread one of the
// board's: board time stands while the test looks and moves only while it
// and every board thread wait.
class SerialInBoardTime : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        known_ = std::make_unique<sim::known_thread_scope>();
        sim::uart_pipe_take(sim::UART_FF);
    }
    void TearDown() override {
        known_.reset();
        sim::set_clock_mode(sim::clock_mode::real_time);
    }
    // The line's bytes once board time has reached t.
    static bytes line_at(u64 t) {
        const u64 now = sim::board_time_ns();
        if (t > now) sim::board_sleep_ns(t - now);
        const std::string got = sim::uart_pipe_take(sim::UART_FF);
        return bytes(got.begin(), got.end());
    }
    // A frame sent now, and the board time of its last byte's arrival.
    static u64 send(const bytes& frame) {
        line_send(frame);
        return sim::board_time_ns() + frame.size() * CHAR_NS;
    }
    static u64 send(const char* frame) { return send(hex(frame)); }
    static constexpr u64 MS = 1'000'000;
    // One character of 10 bits at 57600 bit/s.
    static constexpr u64 CHAR_NS = 10ull * 1'000'000'000 * SRV_UART_DIVISOR / 921600;
    // The time-out: 0xA8C000 counts of the 3.6864 MHz OS timer; the thread
    // looks every 100 ms.
    static constexpr u64 TIMEOUT_NS = u64(SRV_SERIAL_TIMEOUT_TICKS) * 1'000'000'000 / board::OST_HZ;
    static constexpr u64 PERIOD_NS = SRV_SERIAL_TIMEOUT_PERIOD_MS * MS;

    std::unique_ptr<sim::known_thread_scope> known_;
};

TEST_F(SerialInBoardTime, AStalledFrameTimesOutAtItsDeadlineAndNotBefore) {
    ASSERT_EQ(TIMEOUT_NS, 3000 * MS);
    // A frame of three bytes stores its letter; it is served at once.
    u64 t = send("01 21 00");
    const bytes served = line_at(t + 10 * MS);
    ASSERT_EQ(served.size(), 4u) << to_hex(served);
    EXPECT_EQ(served[0], 0x01);
    // One byte, and then nothing: the frame is dropped once its last read
    // is more than 3 s of board time ago, at the time-out thread's next
    // look. Not a byte of the reply before that.
    t = send("05");
    EXPECT_TRUE(line_at(t + TIMEOUT_NS + CHAR_NS).empty()) << "3 s after the byte";
    // The reply [letter 00 E6 letter] carries the letter stored last (the
    // previous frame's: a frame's first read stores none), fully on the
    // line within one period and four characters after the deadline.
    EXPECT_EQ(to_hex(line_at(t + TIMEOUT_NS + PERIOD_NS + 5 * CHAR_NS + MS)), "01 00 E6 01");
    // The state starts afresh: the next frame is served.
    t = send("00 00");
    EXPECT_EQ(to_hex(line_at(t + 10 * MS)), "00 02");
}

TEST_F(SerialInBoardTime, BytesThatKeepComingWithinThreeSecondsKeepTheFrame) {
    // Each read that brings bytes stamps the frame anew: with 2.9 s between
    // its bytes, a frame takes 5.8 s and is served as if sent at once, and
    // no time-out reply follows.
    u64 t = send("01 21 00");
    const bytes at_once = line_at(t + 10 * MS);
    ASSERT_EQ(at_once.size(), 4u) << to_hex(at_once);
    t = send("01");
    EXPECT_TRUE(line_at(t + 2900 * MS).empty());
    t = send("21");
    EXPECT_TRUE(line_at(t + 2900 * MS).empty());
    t = send("00");
    EXPECT_EQ(to_hex(line_at(t + TIMEOUT_NS + PERIOD_NS + 10 * MS)), to_hex(at_once));
}

TEST_F(SerialInBoardTime, AStuckTransmitterCutsTheReplyShortAndTheLinkGoesOn) {
    // A reply of 104 bytes (a read of 100 bytes of a file) goes out whole on
    // a free line in its 104 character times.
    std::ofstream(testsupport::device_folder() + "/fs/long.bin", std::ios::binary)
        << std::string(100, 'L');
    const bytes opened = line_at(send(open_frame(SRV_OPEN_READ, "\\long.bin")) + 10 * MS);
    ASSERT_EQ(opened.size(), 6u) << to_hex(opened);
    const u32 handle = get32(opened, 2);
    const bytes whole = line_at(send(read_frame(100, handle)) + 104 * CHAR_NS + MS);
    ASSERT_EQ(whole.size(), 104u);
    ASSERT_EQ(to_hex(bytes(whole.begin(), whole.begin() + 4)), "72 01 68 00");
    // Held, the transmitter takes bytes while at most half its FIFO is full
    // and then never gets ready: the write polls the line status 10000
    // times after the byte that filled it and gives up. A busy read beyond
    // those is the poll loop's, so the write has ended.
    EXPECT_EQ(to_hex(line_at(send(seek_frame(0, handle, 0)) + 10 * MS)), "76 02");
    sim::uart_hold_transmitter(sim::UART_FF, true);
    const u64 t = send(read_frame(100, handle));
    for (u64 ms = 1; ms < 60000 && sim::uart_busy_status_reads(sim::UART_FF) <= 10001; ++ms)
        line_at(t + ms * MS);
    ASSERT_GT(sim::uart_busy_status_reads(sim::UART_FF), 10001u);
    // Let go, the line carries what the FIFO held (33 bytes) and nothing
    // more of that reply; the next frame is served.
    sim::uart_hold_transmitter(sim::UART_FF, false);
    bytes cut(whole.begin(), whole.begin() + 33);
    cut.push_back(0x00);
    cut.push_back(0x02);
    EXPECT_EQ(to_hex(line_at(send("00 00") + 40 * CHAR_NS + MS)), to_hex(cut));
    EXPECT_TRUE(line_at(sim::board_time_ns() + 100 * MS).empty());
    EXPECT_EQ(to_hex(line_at(send(handle_frame(SRV_FILE_CLOSE, handle)) + 10 * MS)), "71 02");
}

}  // namespace
