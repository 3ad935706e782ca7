// The UARTs: bit-rate pacing, FIFOs and trigger levels, line status,
// interrupts, and both kinds of line end.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "board_fixture.h"
#include "sim/uart.h"

using namespace fixture;

namespace {

constexpr u32 FF = FFUART_BASE;
constexpr u32 RBR = FF + uart::RBR, THR = FF + uart::THR, DLL = FF + uart::DLL,
              IER = FF + uart::IER, DLH = FF + uart::DLH, IIR = FF + uart::IIR,
              FCR = FF + uart::FCR, LCR = FF + uart::LCR, MCR = FF + uart::MCR,
              LSR = FF + uart::LSR;
constexpr u64 CHAR_NS = 86'806;  // 10 bits at 115200 bit/s

class Uart : public Board {
  protected:
    void SetUp() override {
        Board::SetUp();
        sim::uart_attach_pipe(sim::UART_FF);
        program(0x01);
    }
    void TearDown() override {
        sim::uart_detach(sim::UART_FF);
        Board::TearDown();
    }
    // 115200 bit/s, 8 data bits, no parity, one stop bit, interrupts to the controller.
    static void program(u32 fcr) {
        reg_write32(LCR, 0x80);
        reg_write32(DLL, 8);
        reg_write32(DLH, 0);
        reg_write32(LCR, 0x03);
        reg_write32(FCR, fcr | 6);
        reg_write32(MCR, 0x08);
    }
    static std::string drain() {
        std::string s;
        while (reg_read32(LSR) & 1) s.push_back(static_cast<char>(reg_read32(RBR)));
        return s;
    }
};

}  // namespace

TEST_F(Uart, ReceivedBytesArriveAtTheBitRateAndInterrupt) {
    reg_write32(IER, 0x41);  // unit enable, receive data
    sim::uart_pipe_send(sim::UART_FF, "hello");
    EXPECT_EQ(reg_read32(LSR) & 1, 0u);
    sim::clock_advance_ns(2 * CHAR_NS + CHAR_NS / 2);
    EXPECT_EQ(reg_read32(IIR), 0xC4u);  // FIFO on, data available
    EXPECT_NE(reg_read32(ICPR) & (1u << 22), 0u);
    EXPECT_EQ(drain(), "he");
    EXPECT_EQ(reg_read32(IIR), 0xC1u);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 22), 0u);
    sim::clock_advance_ns(3 * CHAR_NS);
    EXPECT_EQ(drain(), "llo");
    reg_write32(MCR, 0);  // OUT2 clear: no interrupt reaches the controller
    sim::uart_pipe_send(sim::UART_FF, "x");
    sim::clock_advance_ns(2 * CHAR_NS);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 22), 0u);
    EXPECT_EQ(reg_read32(IIR), 0xC4u);
}

TEST_F(Uart, TransmittedBytesLeaveAtTheBitRate) {
    for (char c : std::string("abc")) reg_write32(THR, static_cast<u8>(c));
    EXPECT_EQ(reg_read32(LSR) & 0x60, 0x20u);  // FIFO below half: room, not empty
    sim::clock_advance_ns(CHAR_NS + CHAR_NS / 2);
    EXPECT_EQ(sim::uart_pipe_take(sim::UART_FF), "a");
    sim::clock_advance_ns(2 * CHAR_NS);
    EXPECT_EQ(sim::uart_pipe_take(sim::UART_FF), "bc");
    EXPECT_EQ(reg_read32(LSR) & 0x60, 0x60u);  // transmitter empty
    // The transmit interrupt comes when enabled with room and goes with the IIR read.
    reg_write32(IER, 0x42);
    EXPECT_EQ(reg_read32(IIR), 0xC2u);
    EXPECT_EQ(reg_read32(IIR), 0xC1u);
}

TEST_F(Uart, LineErrorsOverrunAndTimeout) {
    reg_write32(IER, 0x45);  // data and line status
    sim::uart_pipe_send_error(sim::UART_FF, 'p', 0x04);
    sim::clock_advance_ns(CHAR_NS + 10);
    EXPECT_EQ(reg_read32(IIR), 0xC6u);
    EXPECT_EQ(reg_read32(LSR) & 0x9F, 0x85u);  // data, parity error, error in the FIFO
    EXPECT_EQ(reg_read32(RBR), u32('p'));
    EXPECT_EQ(reg_read32(LSR) & 0x9F, 0u);

    program(0);  // FIFO off: a second byte before the first is read overruns
    sim::uart_pipe_send(sim::UART_FF, "12");
    sim::clock_advance_ns(3 * CHAR_NS);
    EXPECT_EQ(reg_read32(LSR) & 0x03, 0x03u);
    EXPECT_EQ(reg_read32(LSR) & 0x02, 0u);  // reported once
    EXPECT_EQ(reg_read32(RBR), u32('1'));

    program(0x41);  // trigger level 8: three bytes wait for the time-out
    reg_write32(IER, 0x51);
    sim::uart_pipe_send(sim::UART_FF, "abc");
    sim::clock_advance_ns(3 * CHAR_NS + 10);
    EXPECT_EQ(reg_read32(IIR), 0xC1u);
    sim::clock_advance_ns(4 * CHAR_NS);
    EXPECT_EQ(reg_read32(IIR), 0xCCu);
    EXPECT_EQ(drain(), "abc");
    EXPECT_EQ(reg_read32(IIR), 0xC1u);
}

TEST_F(Uart, PseudoTerminalEnd) {
    std::string path = sim::uart_open_pty(sim::UART_FF);
    ASSERT_FALSE(path.empty());
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 4 && std::chrono::steady_clock::now() < until) {
        if (reg_read32(LSR) & 1)
            got.push_back(static_cast<char>(reg_read32(RBR)));  // polls move board time
    }
    EXPECT_EQ(got, "ping");

    for (char c : std::string("pong")) reg_write32(THR, static_cast<u8>(c));
    sim::clock_advance_ns(5 * CHAR_NS);
    std::string out;
    while (out.size() < 4 && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(out, "pong");
    ::close(fd);
}

TEST_F(Uart, LoopBackAndDmaToTheTransmitterByPhysicalAddress) {
    reg_write32(MCR, 0x18);  // loop-back: what is sent comes back, nothing leaves
    reg_write32(THR, 'L');
    sim::clock_advance_ns(3 * CHAR_NS);
    EXPECT_EQ(drain(), "L");
    EXPECT_EQ(sim::uart_pipe_take(sim::UART_FF), "");
    reg_write32(MCR, 0x08);

    // The DMA controller reaches the transmitter at its physical address.
    constexpr u32 SRC = 0xA0300000;
    std::memcpy(reinterpret_cast<void*>(SRC), "dma", 3);
    reg_write32(DCSR(7), DCSR_NODESC);
    reg_write32(DSADR(7), SRC);
    reg_write32(DTADR(7), 0x40100000);                                     // FFUART THR, physical
    reg_write32(DCMD(7), DCMD_INCSRCADDR | (1u << DCMD_WIDTH_SHIFT) | 3);  // byte units
    reg_write32(DCSR(7), DCSR_RUN | DCSR_NODESC);
    sim::clock_advance_ns(4 * CHAR_NS);
    EXPECT_EQ(sim::uart_pipe_take(sim::UART_FF), "dma");
}
