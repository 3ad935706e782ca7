// UARTs (PXA25x layout, registers 4 bytes apart): RBR/THR/DLL +0x00,
// IER/DLH +0x04, IIR/FCR +0x08, LCR +0x0C, MCR +0x10, LSR +0x14, MSR +0x18,
// SPR +0x1C, ISR +0x20; FFUART at 0xA6300000 (source 22), BTUART 0xA6400000
// (21), STUART 0xA6900000 (20), HWUART 0xA7800000 (7).
// 64-byte FIFOs (one byte without them), the receive trigger levels 1, 8,
// 16 and 32, the receive time-out after four character times, overrun,
// parity, framing and break status per received byte, the interrupt
// priorities of the 16550 (line status, data, time-out, transmit, modem
// status), MCR OUT2 gating the interrupt output, and loop-back. Each byte
// takes one character time of the programmed format and divisor
// (921600 / divisor bits per second) in each direction; the end of the line
// is a pseudo-terminal, an in-process pipe or nothing.
// A test can hold the transmitter (a stuck line: nothing shifts out, the
// transmit FIFO fills and TDRQ stays clear) and count the line-status reads
// that found it not ready.
// Not modelled: DMA requests of the UARTs, IrDA (ISR is kept), the unit
// enable and NRZ bits of IER (kept; the unit always runs), hardware flow
// control by the peer (its modem inputs are set by tests), the HWUART's
// auto flow control.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include "board/addrmap.h"
#include "board/intc.h"
#include "board/uart.h"
#include "periph.h"
#include "sim/clock.h"
#include "sim/interrupts.h"
#include "sim/uart.h"

namespace sim::periph {

namespace {

using namespace board::uart;
constexpr unsigned FIFO = 64;

struct UartDesc {
    const char* name;
    u32 base;
    unsigned source;
};
constexpr UartDesc UARTS[4] = {{"FFUART", board::FFUART_BASE, board::IRQ_FFUART},
                               {"BTUART", board::BTUART_BASE, board::IRQ_BTUART},
                               {"STUART", board::STUART_BASE, board::IRQ_STUART},
                               {"HWUART", board::HWUART_BASE, board::IRQ_HWUART}};

enum class end_kind { none, pipe, pty };

class Uart : public RegisterBlock {
  public:
    Uart(const char* name, unsigned source)
        : RegisterBlock(name),
          source_(source),
          rx_event_([this](u64 due) { rx_arrive(due); }),
          tx_event_([this](u64 due) { tx_done(due); }),
          timeout_event_([this](u64) { rx_timeout(); }) {}

    u32 rd(u32 off) override {
        clock_service(false);
        if (off == LSR) pace_status_read();
        std::lock_guard<std::mutex> g(lock_);
        u32 v = 0;
        switch (off) {
            case RBR:
                if (lcr_ & LCR_DLAB) return dll_;
                if (!rx_.empty()) {
                    v = rx_.front() & 0xFF;
                    rx_.pop_front();
                    rto_ = false;
                    arm_timeout();
                }
                break;
            case IER: return (lcr_ & LCR_DLAB) ? dlh_ : ier_;
            case IIR:
                v = iir();
                if ((v & 0x0F) == 0x02) thre_ = false;
                break;
            case LCR: return lcr_;
            case MCR: return mcr_;
            case LSR:
                v = lsr();
                if (tx_held_ && !(v & LSR_TDRQ)) ++busy_reads_;
                if (!(v & (LSR_DR | LSR_OE | LSR_PE | LSR_FE | LSR_BI | LSR_FIFOE)))
                    note_idle_poll();
                oe_ = false;
                if (!rx_.empty()) rx_.front() &= 0xFF;  // the head byte's errors are reported
                break;
            case MSR:
                v = msr();
                delta_ = 0;
                break;
            case SPR: return spr_;
            case ISR: return isr_;
            default: return unimplemented_read(off);
        }
        levels();
        return v;
    }

    void wr(u32 off, u32 v, u32 mask) override {
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        v &= mask;
        switch (off) {
            case THR:
                if (lcr_ & LCR_DLAB)
                    dll_ = v & 0xFF;
                else
                    transmit(static_cast<u8>(v));
                break;
            case IER:
                if (lcr_ & LCR_DLAB) {
                    dlh_ = v & 0xFF;
                } else {
                    if (!(ier_ & IER_TIE) && (v & IER_TIE) && tdrq()) thre_ = true;
                    ier_ = v & 0xFF;
                }
                break;
            case FCR: write_fcr(v & 0xFF); break;
            case LCR: lcr_ = v & 0xFF; break;
            case MCR: {
                u32 before = msr_inputs();
                mcr_ = v & 0x1F;
                note_modem_change(before);
                break;
            }
            case SPR: spr_ = v & 0xFF; break;
            case ISR: isr_ = v & 0x1F; break;
            case LSR:
            case MSR: break;  // read-only
            default: unimplemented_write(off); break;
        }
        levels();
    }

    void reset() override {
        std::lock_guard<std::mutex> g(lock_);
        ier_ = lcr_ = mcr_ = spr_ = isr_ = fcr_ = 0;
        dll_ = 1;
        dlh_ = 0;
        rx_.clear();
        tx_.clear();
        shifting_ = oe_ = rto_ = thre_ = false;
        delta_ = 0;
        rx_event_.cancel();
        tx_event_.cancel();
        timeout_event_.cancel();
        if (!input_.empty()) rx_event_.schedule(board_time_ns() + char_ns());
        levels();
    }

    // From the end of the line (any thread).
    void arrive(u16 entry) {
        std::lock_guard<std::mutex> g(lock_);
        input_.push_back(entry);
        if (!rx_event_.armed()) rx_event_.schedule(board_time_ns() + char_ns());
    }

    // A held transmitter shifts nothing out: bytes stay in the transmit FIFO
    // (a full one drops further bytes) until it is let go.
    void hold_transmitter(bool held) {
        std::lock_guard<std::mutex> g(lock_);
        tx_held_ = held;
        busy_reads_ = 0;
        if (!held && !shifting_) start_shift(board_time_ns());
        levels();
    }
    u64 busy_reads() {
        std::lock_guard<std::mutex> g(lock_);
        return busy_reads_;
    }

    void set_modem(bool cts, bool dsr, bool dcd, bool ri) {
        std::lock_guard<std::mutex> g(lock_);
        u32 before = msr_inputs();
        peer_ = (cts ? 0x10 : 0) | (dsr ? 0x20 : 0) | (ri ? 0x40 : 0) | (dcd ? 0x80 : 0);
        note_modem_change(before);
        levels();
    }

    // The end.
    void attach(end_kind k, int fd) {
        std::lock_guard<std::mutex> g(lock_);
        kind_ = k;
        fd_ = fd;
        piped_.clear();
    }
    std::string take() {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        s.swap(piped_);
        return s;
    }
    void drop_input() {
        std::lock_guard<std::mutex> g(lock_);
        input_.clear();
    }

    std::thread reader;
    std::atomic<bool> reading{false};
    int reader_bell = -1;  // an eventfd that ends the reader's wait
    int fd() {
        std::lock_guard<std::mutex> g(lock_);
        return fd_;
    }

  private:
    std::mutex lock_;
    unsigned source_;
    u32 ier_ = 0, lcr_ = 0, mcr_ = 0, dll_ = 1, dlh_ = 0, spr_ = 0, isr_ = 0, fcr_ = 0;
    std::deque<u16> rx_;  // byte | LSR error bits << 8
    std::deque<u8> tx_;
    std::deque<u16> input_;  // bytes on the line, not yet received
    bool shifting_ = false, oe_ = false, rto_ = false, thre_ = false;
    bool tx_held_ = false;
    u64 busy_reads_ = 0;  // LSR reads without TDRQ while the transmitter is held
    u32 delta_ = 0;       // MSR delta bits
    u32 peer_ = 0xB0;     // CTS, DSR, DCD
    end_kind kind_ = end_kind::none;
    int fd_ = -1;
    std::string piped_;
    clock_event rx_event_, tx_event_, timeout_event_;

    bool fifo_on() const { return fcr_ & 1; }
    unsigned depth() const { return fifo_on() ? FIFO : 1; }
    unsigned trigger() const {
        static constexpr unsigned LEVELS[4] = {1, 8, 16, 32};
        return fifo_on() ? LEVELS[fcr_ >> 6] : 1;
    }
    u64 char_ns() const {
        u32 div = (dlh_ << 8) | dll_;
        if (div == 0) div = 1;
        u32 bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
        return u64(bits) * 1'000'000'000ull * div / 921600;
    }
    // On the board a line-status read is a bus cycle of some 20 ns, so that
    // a bounded poll (10000 reads) outlasts one character time; in real-time
    // mode the host may be faster, and each read takes at least that long.
    static void pace_status_read() {
        if (current_clock_mode() != clock_mode::real_time) return;
        constexpr auto cycle = std::chrono::nanoseconds(20);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < cycle) {}
    }

    bool tdrq() const { return fifo_on() ? tx_.size() <= FIFO / 2 : tx_.empty(); }

    u32 lsr() const {
        u32 v = 0;
        if (!rx_.empty()) v |= LSR_DR | ((rx_.front() >> 8) & (LSR_PE | LSR_FE | LSR_BI));
        if (oe_) v |= LSR_OE;
        if (tdrq()) v |= LSR_TDRQ;
        if (tx_.empty() && !shifting_) v |= LSR_TEMT;
        for (u16 e : rx_)
            if (e >> 8) v |= LSR_FIFOE;
        return v;
    }

    u32 msr_inputs() const {
        if (mcr_ & MCR_LOOP)
            return ((mcr_ & MCR_RTS) ? 0x10 : 0) | ((mcr_ & MCR_DTR) ? 0x20 : 0) |
                   ((mcr_ & MCR_OUT1) ? 0x40 : 0) | ((mcr_ & MCR_OUT2) ? 0x80 : 0);
        return peer_;
    }
    u32 msr() const { return msr_inputs() | delta_; }
    void note_modem_change(u32 before) {
        u32 now = msr_inputs(), ch = before ^ now;
        if (ch & 0x10) delta_ |= 0x01;
        if (ch & 0x20) delta_ |= 0x02;
        if ((before & 0x40) && !(now & 0x40)) delta_ |= 0x04;
        if (ch & 0x80) delta_ |= 0x08;
    }

    u32 iir() const {
        u32 fifo = fifo_on() ? 0xC0 : 0;
        u32 l = lsr();
        if ((ier_ & IER_RLSE) && (l & (LSR_OE | LSR_PE | LSR_FE | LSR_BI))) return fifo | 0x06;
        if ((ier_ & IER_RAVIE) && rx_.size() >= trigger()) return fifo | 0x04;
        if ((ier_ & IER_RTOIE) && rto_) return fifo | 0x0C;
        if ((ier_ & IER_TIE) && thre_) return fifo | 0x02;
        if ((ier_ & IER_MIE) && delta_) return fifo | 0x00;
        return fifo | 0x01;
    }

    void levels() { set_interrupt_level(source_, (mcr_ & MCR_OUT2) && !(iir() & 1)); }

    void write_fcr(u32 v) {
        if ((v & 1) != (fcr_ & 1)) {
            rx_.clear();
            tx_.clear();
        }
        if (v & 2) {
            rx_.clear();
            rto_ = false;
        }
        if (v & 4) tx_.clear();
        fcr_ = v & 0xC1;
        if (tdrq()) thre_ = true;
    }

    void transmit(u8 b) {
        thre_ = false;
        if (tx_.size() < depth()) tx_.push_back(b);  // a full FIFO drops the byte
        if (!shifting_) start_shift(board_time_ns());
    }

    void start_shift(u64 t) {
        if (tx_.empty() || tx_held_) return;
        shifting_ = true;
        tx_event_.schedule(t + char_ns());
    }

    void tx_done(u64 due) {
        std::lock_guard<std::mutex> g(lock_);
        if (!shifting_ || tx_.empty() || tx_held_) {
            shifting_ = false;
            levels();
            return;
        }
        u8 b = tx_.front();
        tx_.pop_front();
        if (mcr_ & MCR_LOOP) {
            input_.push_back(b);
            if (!rx_event_.armed()) rx_event_.schedule(due + 1);
        } else if (kind_ == end_kind::pipe) {
            piped_.push_back(static_cast<char>(b));
        } else if (kind_ == end_kind::pty && fd_ >= 0) {
            if (::write(fd_, &b, 1) != 1) {
                // the terminal's buffer is full: the byte is lost, as on a line without a listener
            }
        }
        shifting_ = false;
        if (tdrq()) thre_ = true;
        start_shift(due);
        levels();
    }

    void rx_arrive(u64 due) {
        std::lock_guard<std::mutex> g(lock_);
        if (input_.empty()) return;
        u16 e = input_.front();
        input_.pop_front();
        if (rx_.size() >= depth())
            oe_ = true;  // overrun: the byte is lost
        else
            rx_.push_back(e);
        rto_ = false;
        arm_timeout(due);
        if (!input_.empty()) rx_event_.schedule(due + char_ns());
        levels();
        note_board_input();
    }

    void arm_timeout(u64 t = UINT64_MAX) {
        if (rx_.empty() || !fifo_on()) {
            timeout_event_.cancel();
            return;
        }
        timeout_event_.schedule((t == UINT64_MAX ? board_time_ns() : t) + 4 * char_ns());
    }

    void rx_timeout() {
        std::lock_guard<std::mutex> g(lock_);
        if (!rx_.empty() && fifo_on()) rto_ = true;
        levels();
    }
};

Uart* g_uarts[4];

Uart* uart(unsigned i) { return i < 4 ? g_uarts[i] : nullptr; }

void stop_reader(Uart* u) {
    if (u->reader.joinable()) {
        u->reading.store(false);
        const u64 one = 1;
        (void)!::write(u->reader_bell, &one, sizeof one);
        u->reader.join();
    }
    if (u->reader_bell >= 0) ::close(u->reader_bell);
    u->reader_bell = -1;
}

void close_end(Uart* u) {
    stop_reader(u);
    int fd = u->fd();
    u->attach(end_kind::none, -1);
    if (fd >= 0) ::close(fd);
}

__attribute__((constructor(120))) void install() {
    for (unsigned i = 0; i < 4; ++i) {
        g_uarts[i] = install_model(UARTS[i].base, new Uart(UARTS[i].name, UARTS[i].source));
    }
}

}  // namespace

}  // namespace sim::periph

namespace sim {

using periph::uart;

std::string uart_open_pty(unsigned i) {
    periph::Uart* u = uart(i);
    if (!u) return {};
    periph::close_end(u);
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) return {};
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        ::close(m);
        return {};
    }
    std::string path = ptsname(m);
    // Raw mode on the terminal side: no echo, no line editing, 8 bits.
    int s = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (s >= 0) {
        termios t{};
        if (tcgetattr(s, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(s, TCSANOW, &t);
        }
    }
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    u->attach(periph::end_kind::pty, m);
    u->reading.store(true);
    u->reader_bell = eventfd(0, EFD_CLOEXEC);
    // The reader keeps the terminal side open itself, so that the line does
    // not hang up while no outside program has it open. It sleeps until
    // bytes come or it is stopped.
    u->reader = std::thread([u, m, s, bell = u->reader_bell] {
        while (u->reading.load()) {
            pollfd p[2] = {{m, POLLIN, 0}, {bell, POLLIN, 0}};
            if (poll(p, bell >= 0 ? 2 : 1, bell >= 0 ? -1 : 50) <= 0 || !p[0].revents) continue;
            u8 buf[256];
            ssize_t n = ::read(m, buf, sizeof buf);
            if (n <= 0) {
                ::usleep(10000);
                continue;
            }
            for (ssize_t k = 0; k < n; ++k) u->arrive(buf[k]);
        }
        if (s >= 0) ::close(s);
    });
    return path;
}

void uart_attach_pipe(unsigned i) {
    if (periph::Uart* u = uart(i)) {
        periph::close_end(u);
        u->attach(periph::end_kind::pipe, -1);
    }
}

void uart_detach(unsigned i) {
    if (periph::Uart* u = uart(i)) {
        periph::close_end(u);
        u->drop_input();
    }
}

void uart_pipe_send(unsigned i, const std::string& bytes) {
    if (periph::Uart* u = uart(i))
        for (char c : bytes) u->arrive(static_cast<u8>(c));
}

void uart_pipe_send_error(unsigned i, u8 byte, u32 lsr_errors) {
    if (periph::Uart* u = uart(i)) u->arrive(static_cast<u16>(byte | ((lsr_errors & 0x1C) << 8)));
}

std::string uart_pipe_take(unsigned i) {
    periph::Uart* u = uart(i);
    return u ? u->take() : std::string();
}

void uart_hold_transmitter(unsigned i, bool held) {
    if (periph::Uart* u = uart(i)) u->hold_transmitter(held);
}

u64 uart_busy_status_reads(unsigned i) {
    periph::Uart* u = uart(i);
    return u ? u->busy_reads() : 0;
}

void uart_set_modem_inputs(unsigned i, bool cts, bool dsr, bool dcd, bool ri) {
    if (periph::Uart* u = uart(i)) u->set_modem(cts, dsr, dcd, ri);
}

}  // namespace sim
