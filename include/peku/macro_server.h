// The macro server's wire protocol and configuration, shared by peku_ms,
// its clients (tools, tests, benchmarks) and the board program: the command
// words the server serves itself, the buffer sizes, the TCP ports, the
// registry values, the thread and settings-job states, the serial link's
// constants and the UART open record it hands to the CPU-module driver.
#pragma once

#include "board/gpio.h"
#include "board/ost.h"
#include "board/uart.h"
#include "peku/error_code.h"
#include "peku/mdd.h"
#include "peku/record.h"
#include "peku/types.h"

// ---- Frames ----

// The 16-bit command word of a frame: byte 0 (the letter) | byte 1 << 8.
constexpr u16 srv_command_word(const u8* frame) {
    return static_cast<u16>(frame[0] | (frame[1] << 8));
}

// The command words served by the server itself; every other word goes to
// the kernel unchanged.
constexpr u16 SRV_FILE_CLOSE = 0x0471;
constexpr u16 SRV_BOARD_CONTROL = 0x0624;
constexpr u16 SRV_LOAD_MDD = 0x0675;
constexpr u16 SRV_FILE_SEEK = 0x0C76;
constexpr u16 SRV_FILE_WRITE = 0x0F73;
constexpr u16 SRV_INSTALL_TASK = 0x0F74;
constexpr u16 SRV_WRITE_LAN = 0x0F7D;
constexpr u16 SRV_FILE_OPEN = 0x4F70;
constexpr u16 SRV_SET_SETTINGS = 0x8F7E;
constexpr u16 SRV_READ_LAN = 0xF27D;
constexpr u16 SRV_GET_RESULT = 0xF477;
constexpr u16 SRV_GET_SETTINGS = 0xF47E;
constexpr u16 SRV_FILE_READ = 0xFA72;

// Forwarded words whose frame (and, for the first, reply) the kernel reads
// as word-aligned blocks: the server places them 2 bytes past a 4-byte
// boundary.
constexpr u16 SRV_WORD_CALL_FUNC_BLOCK = 0xEE44;       // MAC_CALL_FUNC, length code 0xEE
constexpr u16 SRV_WORD_CHANNEL_CONTROL_WORD = 0x2E78;  // MAC_CHANNEL_CONTROL, length code 0x2E

// Buffers of one frame and one reply (TCP and serial).
constexpr u32 SRV_FRAME_CAPACITY = 10252;
constexpr u32 SRV_REPLY_CAPACITY = 10250;
// A reply's head: [letter][0x01][u16 total] before the data of a long reply.
constexpr u32 SRV_LONG_REPLY_HEAD = 4;
// The largest SRV_FILE_READ count whose reply fits the reply buffer.
constexpr u32 SRV_FILE_READ_MAX = SRV_REPLY_CAPACITY - SRV_LONG_REPLY_HEAD;

// Fixed fields of the long frames the server serves itself (offsets).
constexpr u32 SRV_FILE_OPEN_NAME = 6;      // mode byte at 4, name from 6
constexpr u32 SRV_FILE_WRITE_DATA = 12;    // stream handle at 4, data from 12
constexpr u32 SRV_INSTALL_TASK_NAME = 22;  // task fields from 4, file name from 22

// SRV_FILE_OPEN mode bits, tested in this order (the kernel's forwarded
// file-open bits HOST_OPEN_READ ... HOST_OPEN_REPLACE).
constexpr u8 SRV_OPEN_READ = 1;
constexpr u8 SRV_OPEN_WRITE = 2;
constexpr u8 SRV_OPEN_APPEND = 4;
constexpr u8 SRV_OPEN_READ_UPDATE = 8;
constexpr u8 SRV_OPEN_REPLACE = 16;

// SRV_BOARD_CONTROL operations (the u32 at offset 2).
constexpr u32 BOARD_OP_RESET = 0;
constexpr u32 BOARD_OP_ACTIVITY_DOWN = 1;
constexpr u32 BOARD_OP_FS_OFF = 5;
constexpr u32 BOARD_OP_FS_ON = 9;
// The frame check at offset 6 of SRV_BOARD_CONTROL, as built in; the
// registry value SRV_REG_BOARD_GUARD replaces it. A value every client
// knows: it catches stray frames, it is not access control.
constexpr u16 SRV_BOARD_GUARD = 0x4D53;

// ---- Settings ----

// Settings sub-codes (the host driver's forwarded settings numbers).
constexpr u16 HOST_SUB_NONE = 0;
constexpr u16 HOST_SUB_LAN = 1;
constexpr u16 HOST_SUB_WLAN = 2;
constexpr u16 HOST_SUB_HOSTNAME = 3;
constexpr u16 HOST_SUB_TIMEZONE = 4;
constexpr u16 HOST_SUB_NTP = 5;
constexpr u16 HOST_SUB_TIME = 6;
constexpr u16 HOST_SUB_IMAGE_VERSION = 7;
constexpr u16 HOST_SUB_FLASH_OPTION = 8;

// SRV_GET_SETTINGS reply head: [~][0x01][u16 total][u32 0][u16 sub][u16 0].
constexpr u32 SRV_SETTINGS_HEAD = 12;
// Data of SRV_SET_SETTINGS frames start at offset 8.
constexpr u32 SRV_SETTINGS_DATA = 8;
// The NTP record on the wire: six u32 words, then the name.
constexpr u32 SRV_NTP_WORDS = 6;
constexpr u32 SRV_NTP_FIXED = SRV_NTP_WORDS * 4 + 1;  // the words and the name's NUL
// Record sizes of the settings the server exchanges.
constexpr u32 SRV_WLAN_SIZE = 400;
constexpr u32 SRV_TIMEZONE_SIZE = 144;
constexpr u32 SRV_LAN_MIN_SIZE = 36;
constexpr u32 SRV_LAN_V2_SIZE = 44;
// wlan_settings: the key flag and the four 16-byte keys.
constexpr u32 WLAN_KEY_FLAG_OFFSET = 18;
constexpr u32 WLAN_KEYS_OFFSET = 66;
constexpr u32 WLAN_KEYS_SIZE = 64;

// The fixed first u32 of a sub-0 settings read.
constexpr u32 SRV_SUB_NONE_MARK = 0x1FF;

// IOCTL_PKD_FLASH_OPTION sub-codes.
constexpr u32 PKD_FLASH_OPTION_READ = 0;
constexpr u32 PKD_FLASH_OPTION_WRITE = 1;

// States of a settings_job (interlocked).
constexpr u32 SRV_JOB_IDLE = 0;
constexpr u32 SRV_JOB_BUSY = 1;
constexpr u32 SRV_JOB_DONE = 2;

// ---- Threads ----

// The state word of every thread the server starts (interlocked).
constexpr u32 SRV_THREAD_NEW = 0;
constexpr u32 SRV_THREAD_ENDED = 1;
constexpr u32 SRV_THREAD_RUNNING = 2;
constexpr u32 SRV_THREAD_STOPPING = 4;

// ---- TCP ----

constexpr u16 SRV_PORT_MACRO = 1024;
constexpr u16 SRV_PORT_SRQ = 1025;
constexpr u16 SRV_PORT_DEBUG = 1026;
constexpr u16 SRV_PORT_RESET = 1040;
constexpr u32 SRV_DEBUG_CLIENT_SLOTS = 5;
// A frame that has begun and is not complete within the serial link's
// time-out is answered with the time-out reply (srv_timeout_code of its
// letter), on TCP as on the serial line; a TCP client is then let go. A
// client idle between frames keeps its connection.
constexpr u32 SRV_FRAME_TIMEOUT_MS = 3000;
// A reply that the client does not take within this time ends the client.
constexpr u32 SRV_REPLY_SEND_TIMEOUT_MS = 5000;
// TCP keep-alive on every client socket: the first probe after this long
// without traffic, then one per interval; with the probes Windows CE sends
// before it gives a connection up, a host that vanished is found within
// about a minute.
constexpr u32 SRV_KEEPALIVE_IDLE_MS = 30000;
constexpr u32 SRV_KEEPALIVE_INTERVAL_MS = 5000;
// Bytes of console text read and sent at a time.
constexpr u32 SRV_DEBUG_TEXT_CHUNK = 1024;

// Texts sent to console clients.
constexpr char SRV_TEXT_GREETING[] = "Connection established. PEkU %u.%c.%03u\r\n";
constexpr char SRV_TEXT_GREETING_SHORT[] = "Connection established.\r\n";
constexpr char SRV_TEXT_TOO_MANY[] = "Too many connections.\r\n";
constexpr char SRV_TEXT_RESET[] = "Reset Signal recieved, going down!\r\n";
constexpr char SRV_TEXT_DEBUG_EXIT[] = "Exiting Debugthread\r\n";

// ---- Service requests ----

constexpr u32 SRV_SRQ_MASK = 0x14;  // classes 2 and 4
constexpr u32 SRQ_CLASS_SERIAL = 2;
constexpr u32 SRQ_CLASS_TCP = 4;

// ---- Registry: HKLM\Software\TARNEK\PEKU ----

constexpr char16_t SRV_REG_KEY[] = u"Software\\TARNEK\\PEKU";
constexpr char16_t SRV_REG_TCPIP[] = u"TCPIP";
constexpr char16_t SRV_REG_SERIAL[] = u"Serial";
constexpr char16_t SRV_REG_POLL_SERIAL[] = u"PollSerial";
constexpr char16_t SRV_REG_MAKRO_SERVER[] = u"MakroServer";
constexpr char16_t SRV_REG_ADDRESS[] = u"MakroServerAddress";  // REG_SZ, at most 48 bytes
constexpr u32 SRV_ADDRESS_MAX_BYTES = 48;
// DWORD; 0 refuses task installs and driver loads from clients and their
// file writes into the folders that hold code. Missing: allowed.
constexpr char16_t SRV_REG_REMOTE_CODE[] = u"RemoteCode";
// DWORD, low 16 bits: the SRV_BOARD_CONTROL frame check. Missing: the
// built-in SRV_BOARD_GUARD.
constexpr char16_t SRV_REG_BOARD_GUARD[] = u"BoardGuard";
// The most C streams that clients hold open at once (they outlive the
// connection that opened them); further opens are answered 0x0807.
constexpr u32 SRV_STREAM_LIMIT = 64;

// ---- Serial link ----

constexpr u32 SRV_SERIAL_BAUD = 57600;
constexpr u32 SRV_UART_DIVISOR = 16;                // 921600 / 16 = 57600 bit/s
constexpr u32 SRV_SERIAL_TIMEOUT_TICKS = 0xA8C000;  // 3 s of the 3.6864 MHz OS timer
constexpr u32 SRV_SERIAL_TIMEOUT_PERIOD_MS = 100;
constexpr u16 SRV_SERIAL_MDD_KEY = 0x800E;  // the CPU-module driver
constexpr u32 SRV_UART_POLL_LIMIT = 10000;
// The error class of the time-out reply [letter][0][0xE6][letter].
constexpr u8 SRV_SERIAL_TIMEOUT_CLASS = ERRC_MACRO_RX_TIMEOUT;
static_assert(SRV_SERIAL_TIMEOUT_TICKS == u64(SRV_FRAME_TIMEOUT_MS) * board::OST_HZ / 1000);
// The error code of the time-out reply to a frame that began with letter.
constexpr error_code srv_timeout_code(u8 letter) {
    return make_error(letter, SRV_SERIAL_TIMEOUT_CLASS);
}

// Statically mapped kernel views the polled link maps (4 KB each).
constexpr u32 SRV_VIEW_OS_TIMER = board::OST_BASE;
constexpr u32 SRV_VIEW_UART = board::FFUART_BASE;
constexpr u32 SRV_VIEW_PINS = board::GPIO_BASE;
constexpr u32 SRV_VIEW_SIZE = 4096;
// Line status bits that report an error of the line (overrun, parity,
// framing, break, FIFO error).
constexpr u32 SRV_LSR_ERRORS = board::uart::LSR_OE | board::uart::LSR_PE | board::uart::LSR_FE |
                               board::uart::LSR_BI | board::uart::LSR_FIFOE;
static_assert(SRV_LSR_ERRORS == 0x9E);
// Pin registers the polled link programs: direction and output set of
// GPIO 32-63, alternate functions of GPIO 48-63.
constexpr u32 SRV_PIN_DIRECTION_HIGH = board::gpio::GPDR0 + 4;
constexpr u32 SRV_PIN_SET_HIGH = board::gpio::GPSR0 + 4;
constexpr u32 SRV_PIN_ALT_FUNC_48 = board::gpio::GAFR0_L + 12;
static_assert(SRV_PIN_DIRECTION_HIGH == 0x10 && SRV_PIN_SET_HIGH == 0x1C &&
              SRV_PIN_ALT_FUNC_48 == 0x60);

// The 56-byte version 2 open record of a UART channel of the CPU-module
// driver, as the serial link's channel mode fills it.
struct PEKU_RECORD serial_link_config {
    u16 version;
    u16 channel_kind;
    u16 uart_index;
    u16 last_index;
    u8 unused_8[2];
    u32 flags;
    u16 fixed_14;
    u16 fixed_16;
    u32 bit_rate;
    u16 handshake;
    u16 data_bits;
    u16 stop_bits;
    u16 parity;
    u32 low_threshold;
    u32 high_threshold;
    u8 xon;
    u8 xoff;
    u8 error_char;
    u8 fifo_mode;
    u32 tx_ring_size;
    u32 rx_ring_size;
    u32 event_mask;
    u8 unused_54[2];
};
PEKU_CHECK_SIZE(serial_link_config, 56);
PEKU_CHECK_OFFSET(serial_link_config, channel_kind, 2);
PEKU_CHECK_OFFSET(serial_link_config, unused_8, 8);
PEKU_CHECK_OFFSET(serial_link_config, flags, 10);
PEKU_CHECK_OFFSET(serial_link_config, fixed_14, 14);
PEKU_CHECK_OFFSET(serial_link_config, bit_rate, 18);
PEKU_CHECK_OFFSET(serial_link_config, handshake, 22);
PEKU_CHECK_OFFSET(serial_link_config, parity, 28);
PEKU_CHECK_OFFSET(serial_link_config, low_threshold, 30);
PEKU_CHECK_OFFSET(serial_link_config, high_threshold, 34);
PEKU_CHECK_OFFSET(serial_link_config, xon, 38);
PEKU_CHECK_OFFSET(serial_link_config, fifo_mode, 41);
PEKU_CHECK_OFFSET(serial_link_config, tx_ring_size, 42);
PEKU_CHECK_OFFSET(serial_link_config, rx_ring_size, 46);
PEKU_CHECK_OFFSET(serial_link_config, event_mask, 50);
PEKU_CHECK_OFFSET(serial_link_config, unused_54, 54);

// The receive trigger level the link asks for: 8 bytes, so that a poll or
// a receive event takes several bytes at once at 57600 bit/s while the
// FIFO's 64 bytes still leave room for more than 9 ms of line.
constexpr u8 SRV_SERIAL_FIFO_MODE = 8;
