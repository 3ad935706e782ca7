// The serial macro link on the first UART: polled mode (the server maps
// the UART and pin registers and polls them) or channel mode (a UART
// channel of the CPU-module driver through the library), one frame
// assembler that reads exactly the bytes a frame needs, and the 3 s
// time-out of a frame whose bytes stop coming.
#include <board/access.h>
#include <board/uart.h>

#include <cstring>

#include "peku/macro.h"
#include "server.h"

namespace {

struct serial_link {
    CRITICAL_SECTION lock;  // every UART or channel access, and the frame state
    bool lock_made;
    u32 os_timer;  // mapped views, 0 until mapped
    u32 uart;
    u32 pins;
    bool polled;
    volatile LONG line_errors;  // error bits of the line status not yet reported
    u32 (*read)(u8* buffer, u32* length);
    u32 (*write)(const u8* data, u32* length);
    // Frame state.
    alignas(4) u8 frame[SRV_FRAME_CAPACITY];
    u32 count;
    u32 expected;  // 0: not yet known
    u32 drain;     // bytes of an over-long frame still to be read and dropped
    u8 letter;
    u32 stamp;
    settings_job* job;
    HANDLE worker;
    HANDLE poll_thread;
    volatile LONG poll_state;
    HANDLE timeout_thread;
    volatile LONG timeout_state;
    mdd_record* driver;
    channel_record* channel;
    srv_channel_buffers buffers;
};

serial_link g_link = {};

u32 map_view(u32 kernel_address) {
    void* base = VirtualAlloc(nullptr, SRV_VIEW_SIZE, MEM_RESERVE, PAGE_NOACCESS);
    if (!base) return 0;
    if (!VirtualCopy(base, ptr_at(kernel_address), SRV_VIEW_SIZE, PAGE_READWRITE | PAGE_NOCACHE)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return 0;
    }
    return addr_of(base);
}

u32 os_timer_now() { return board::reg_read32(g_link.os_timer + board::ost::OSCR); }

// The line errors a hook reports: those of the byte at the head of the FIFO
// and an overrun. The FIFO error bit only says that a flagged byte lies
// further back; refusing every read on it would leave that byte, and the
// good ones before it, in the FIFO for ever. The flagged byte's own bits are
// seen when it reaches the head.
constexpr u32 HEAD_ERRORS = SRV_LSR_ERRORS & ~board::uart::LSR_FIFOE;

// Reading the line status clears its error bits, so that the poll loop's
// own reads would hide an error from the read hook: errors seen are kept
// until a hook reports them.
u32 lsr() {
    const u32 v = board::reg_read32(g_link.uart + board::uart::LSR);
    if (v & HEAD_ERRORS) InterlockedExchange(&g_link.line_errors, LONG(v & HEAD_ERRORS));
    return v;
}
u32 take_line_errors() { return static_cast<u32>(InterlockedExchange(&g_link.line_errors, 0)); }
void uart_out(u32 reg, u32 value) { board::reg_write32(g_link.uart + reg, value); }
void pins_change(u32 reg, u32 clear, u32 set) {
    const u32 a = g_link.pins + reg;
    board::reg_write32(a, (board::reg_read32(a) & ~clear) | set);
}

void init_uart() {
    pins_change(SRV_PIN_DIRECTION_HIGH, 0x0C, 0x280);
    pins_change(SRV_PIN_ALT_FUNC_48, 0xCC0F0, 0x88050);
    pins_change(SRV_PIN_DIRECTION_HIGH, 0, 0x20);
    board::reg_write32(g_link.pins + SRV_PIN_SET_HIGH, 0x20);  // a set register: 1s set
    uart_out(board::uart::LCR, 0);
    uart_out(board::uart::FCR, 1);
    uart_out(board::uart::IER, 0x40);
    uart_out(board::uart::LCR, 0x83);
    uart_out(board::uart::DLL, SRV_UART_DIVISOR);
    uart_out(board::uart::DLH, 0);
    uart_out(board::uart::LCR, 3);
    uart_out(board::uart::MCR, 2);
    uart_out(board::uart::MCR, 0);
}

void shutdown_uart() {
    if (!g_link.uart) return;
    uart_out(board::uart::LCR, 0);
    uart_out(board::uart::FCR, 0);
    uart_out(board::uart::IER, 0);
    if (g_link.pins) {
        pins_change(SRV_PIN_DIRECTION_HIGH, 0x2A0, 0);
        pins_change(SRV_PIN_ALT_FUNC_48, 0xCC0F0, 0);
    }
}

u32 uart_read(u8* buffer, u32* length) {
    EnterCriticalSection(&g_link.lock);
    const u32 want = *length;
    *length = 0;
    u32 status = lsr();
    u32 r = ERR_OK;
    if ((status | take_line_errors()) & HEAD_ERRORS) {
        r = ERR_COM_ERROR;
    } else if (!(status & board::uart::LSR_DR)) {
        r = ERR_NO_DATA;
    } else {
        // A byte the line status flags is not read as good data behind the
        // others: the read ends before it, and the next read reports the
        // error (kept by lsr), so that the outcome is the same whether the
        // byte came in this read's time or the next's.
        while (*length < want && (status & board::uart::LSR_DR)) {
            buffer[(*length)++] =
                static_cast<u8>(board::reg_read32(g_link.uart + board::uart::RBR));
            status = lsr();
            if (status & HEAD_ERRORS) break;
        }
    }
    LeaveCriticalSection(&g_link.lock);
    return r;
}

u32 uart_write(const u8* data, u32* length) {
    EnterCriticalSection(&g_link.lock);
    const u32 want = *length;
    u32 done = 0;
    u32 r = ERR_OK;
    u32 status = lsr();
    if ((status | take_line_errors()) & HEAD_ERRORS) {
        r = ERR_COM_ERROR;
    } else {
        while (done < want) {
            if (!(status & board::uart::LSR_TDRQ)) {
                u32 polls = 0;
                while (!((status = lsr()) & board::uart::LSR_TDRQ) &&
                       ++polls < SRV_UART_POLL_LIMIT) {}
                if (!(status & board::uart::LSR_TDRQ)) {
                    r = ERR_TIMEOUT;
                    break;
                }
            }
            while (done < want && (status & board::uart::LSR_TDRQ)) {
                uart_out(board::uart::THR, data[done++]);
                status = lsr();
            }
        }
    }
    *length = done;
    LeaveCriticalSection(&g_link.lock);
    return r;
}

u32 channel_read(u8* buffer, u32* length) {
    EnterCriticalSection(&g_link.lock);
    u32 r = srv_lib().read_channel_block(g_link.channel, length, buffer);
    if (r) srv_lib().clear_error();
    LeaveCriticalSection(&g_link.lock);
    return r;
}

u32 channel_write(const u8* data, u32* length) {
    EnterCriticalSection(&g_link.lock);
    u32 r = srv_lib().write_channel_block(g_link.channel, length, data);
    if (r) srv_lib().clear_error();
    LeaveCriticalSection(&g_link.lock);
    return r;
}

DWORD poll_thread(LPVOID) {
    srv_set_state(&g_link.poll_state, SRV_THREAD_RUNNING);
    while (srv_running(&g_link.poll_state)) {
        while (srv_running(&g_link.poll_state) && (lsr() & (board::uart::LSR_DR | SRV_LSR_ERRORS)))
            srv_assemble_serial_frame();
        Sleep(0);
    }
    srv_set_state(&g_link.poll_state, SRV_THREAD_ENDED);
    return 0;
}

DWORD timeout_thread(LPVOID) {
    srv_set_state(&g_link.timeout_state, SRV_THREAD_RUNNING);
    while (srv_running(&g_link.timeout_state)) {
        Sleep(SRV_SERIAL_TIMEOUT_PERIOD_MS);
        EnterCriticalSection(&g_link.lock);
        if ((g_link.count > 0 || g_link.drain > 0) &&
            os_timer_now() - g_link.stamp > SRV_SERIAL_TIMEOUT_TICKS) {
            g_link.count = g_link.expected = g_link.drain = 0;
            u8 reply[4];
            u32 n = 0;
            srv_error_reply(reply, &n, g_link.letter, srv_timeout_code(g_link.letter));
            g_link.write(reply, &n);
        }
        LeaveCriticalSection(&g_link.lock);
    }
    srv_set_state(&g_link.timeout_state, SRV_THREAD_ENDED);
    return 0;
}

// The channel's receive callback in channel mode.
u32 on_channel_data(channel_record*, u32, u32, void*) {
    srv_assemble_serial_frame();
    return 0;
}

}  // namespace

void srv_assemble_serial_frame() {
    EnterCriticalSection(&g_link.lock);
    u8* f = g_link.frame;
    if (g_link.drain) {
        // The rest of an over-long frame is read and dropped, as on TCP.
        u32 n = g_link.drain < SRV_FRAME_CAPACITY ? g_link.drain : SRV_FRAME_CAPACITY;
        u32 r = g_link.read(f, &n);
        if (r == ERR_NO_DATA || (r == ERR_OK && n == 0)) {
        } else if (r) {
            g_link.drain = 0;
        } else {
            g_link.stamp = os_timer_now();
            g_link.drain -= n;
        }
        LeaveCriticalSection(&g_link.lock);
        return;
    }
    const u32 count = g_link.count;
    const u8 l = count >= 2 ? macro_request_nibble(f[1]) : 0;
    const bool is_long = count >= 2 && macro_is_long(l);
    u32 want;
    if (count == 0) {
        want = 2;
    } else if (count == 1) {
        want = 1;
        g_link.letter = f[0];
    } else if (count == 2) {
        want = is_long ? 2 : l;
        g_link.letter = f[0];
    } else if (count == 3) {
        want = is_long ? 1 : l - 1;
    } else {
        want = g_link.expected > count ? g_link.expected - count : 0;
    }
    if (want == 0) {
        LeaveCriticalSection(&g_link.lock);
        return;
    }
    u32 n = want;
    u32 r = g_link.read(f + count, &n);
    if (r == ERR_NO_DATA) {
        LeaveCriticalSection(&g_link.lock);
        return;
    }
    if (r) {
        g_link.count = g_link.expected = 0;  // a line error drops the partial frame
        LeaveCriticalSection(&g_link.lock);
        return;
    }
    if (n == 0) {
        LeaveCriticalSection(&g_link.lock);
        return;
    }
    g_link.stamp = os_timer_now();
    g_link.count += n;
    const u8 nibble = macro_request_nibble(f[1]);
    if (g_link.count >= 2 && g_link.expected == 0 && !macro_is_long(nibble))
        g_link.expected = 2u + nibble;
    if (g_link.count >= 4 && g_link.expected == 0 && macro_is_long(nibble)) {
        g_link.expected = 2u + srv_get16(f + 2);
        if (g_link.expected > SRV_FRAME_CAPACITY) {
            g_link.drain = g_link.expected - g_link.count;
            g_link.count = g_link.expected = 0;
            LeaveCriticalSection(&g_link.lock);
            return;
        }
        // A long frame that says it is shorter than its own head is taken at
        // its stated length.
        if (g_link.expected < g_link.count) g_link.count = g_link.expected;
    }
    if (g_link.expected == 0 || g_link.count != g_link.expected) {
        LeaveCriticalSection(&g_link.lock);
        return;
    }
    const u32 length = g_link.count;
    g_link.count = 0;
    LeaveCriticalSection(&g_link.lock);
    u8* reply = nullptr;
    u32 reply_length = SRV_REPLY_CAPACITY;
    int action =
        srv_dispatch_aligned(&g_link.buffers, f, length, &reply, &reply_length, g_link.job);
    if (reply_length >= 2 && reply[0] == f[0]) {
        u32 n2 = reply_length;
        g_link.write(reply, &n2);
    }
    if (action) srv_post_reply_action(f);
    EnterCriticalSection(&g_link.lock);
    g_link.expected = 0;
    LeaveCriticalSection(&g_link.lock);
}

int srv_start_serial_link() {
    g_link.count = g_link.expected = g_link.drain = 0;
    g_link.letter = 0;
    if (!g_link.lock_made) {
        InitializeCriticalSection(&g_link.lock);
        g_link.lock_made = true;
    }
    if (!g_link.os_timer && !(g_link.os_timer = map_view(SRV_VIEW_OS_TIMER))) return 0;
    g_link.polled = srv().poll_serial;
    if (g_link.polled) {
        if (!g_link.uart && !(g_link.uart = map_view(SRV_VIEW_UART))) return 0;
        if (!g_link.pins) {
            if (!(g_link.pins = map_view(SRV_VIEW_PINS))) return 0;
            init_uart();
        }
        g_link.write = uart_write;
        g_link.read = uart_read;
        if (!(g_link.worker = srv_create_settings_worker(&g_link.job))) {
            srv_stop_serial_link();
            return 0;
        }
        g_link.poll_thread = srv_start_thread(poll_thread, &g_link.poll_state, nullptr);
        if (!g_link.poll_thread) {
            srv_stop_serial_link();
            return 0;
        }
    } else {
        if (srv_connect0() != ERR_OK) {
            srv_lib().clear_error();
            return 0;
        }
        u16 slot = 0, layer = 0;
        if (srv_lib().get_slot(srv().conn0, &slot, &layer) != ERR_OK) {
            srv_lib().clear_error();
            return 0;
        }
        if (srv_lib().load_mdd(srv().conn0, slot, layer, 0, SRV_SERIAL_MDD_KEY, 0,
                               &g_link.driver) != ERR_OK) {
            srv_lib().clear_error();
            return 0;
        }
        if (!(g_link.worker = srv_create_settings_worker(&g_link.job))) {
            srv_stop_serial_link();
            return 0;
        }
        g_link.write = channel_write;
        g_link.read = channel_read;
        serial_link_config cfg{};
        cfg.version = 2;
        cfg.channel_kind = CHK_SERIAL;
        cfg.unused_8[0] = 0x01;
        cfg.flags = 1;
        cfg.fixed_14 = 4;
        cfg.fixed_16 = 4;
        cfg.bit_rate = SRV_SERIAL_BAUD;
        cfg.handshake = 1;
        cfg.data_bits = 8;
        cfg.stop_bits = 1;
        cfg.parity = 1;
        cfg.fifo_mode = SRV_SERIAL_FIFO_MODE;
        cfg.tx_ring_size = 2048;
        cfg.rx_ring_size = 10240;
        cfg.event_mask = 0x10;
        if (srv_lib().open_channel(g_link.driver, sizeof cfg, &cfg, on_channel_data, 0,
                                   &g_link.channel) != ERR_OK) {
            srv_lib().clear_error();
            g_link.channel = nullptr;
            srv_stop_serial_link();
            return 0;
        }
    }
    g_link.timeout_thread = srv_start_thread(timeout_thread, &g_link.timeout_state, nullptr);
    if (!g_link.timeout_thread) {
        srv_stop_serial_link();
        return 0;
    }
    srv().serial_hook = g_link.write;
    return 1;
}

void srv_stop_serial_link() {
    srv().serial_hook = nullptr;
    if (g_link.worker) srv_destroy_settings_worker(g_link.worker, g_link.job);
    g_link.worker = nullptr;
    g_link.job = nullptr;
    srv_stop_thread(&g_link.timeout_thread, &g_link.timeout_state);
    srv_stop_thread(&g_link.poll_thread, &g_link.poll_state);
    if (g_link.polled) {
        shutdown_uart();
    } else if (g_link.channel) {
        srv_lib().close_channel(&g_link.channel);
        g_link.channel = nullptr;
    }
}
