// The library's own records and state (laid out naturally: they never leave
// the process; every handle begins with its u16 magic): the board record with its table of
// board operations, the connection record that applications hold as their
// handle, the macro request every wrapper hands to the transport, the
// per-thread pending error and the per-process globals. Internal to kobwce.
#pragma once

#include <windows.h>

#include <cstddef>

#include "kobwce.h"
#include "peku/error_code.h"
#include "peku/message.h"
#include "peku/record.h"
#include "peku/module_bus.h"
#include "peku/types.h"

// Every library handle begins with this u16.
constexpr u16 LIB_MAGIC = 0x5AA5;
// A handle value left by an uninitialised debug stack.
constexpr u32 LIB_UNINITIALISED_HANDLE = 0xCCCCCCCC;
// The kernel handle of a board whose PKD1: gave none.
constexpr u32 LIB_NO_KERNEL = 0xFFFFFFFF;

constexpr u16 LIB_BOARD_NUMBER = 0;
constexpr u16 LIB_BOARD_ALIAS = 6;    // accepted for board 0 by the connect calls
constexpr u16 LIB_OWN_SLOT = 0xFFFF;  // slot argument: the CPU module's own slot / automatic search

// Link kinds of a connection.
constexpr u16 LINK_NONE = 0;    // made by kob_connect_cpu_int
constexpr u16 LINK_LOCAL = 5;   // no kernel handle: local access only
constexpr u16 LINK_KERNEL = 6;  // the kernel answers macro commands

constexpr u16 CPU_MODULE_TYPE = 14;
constexpr u32 LIB_WINDOW_COUNT = 9;
// Indices into the board record's windows (window[0] is window 1).
constexpr u32 LIB_WINDOW_CARRIER = 0;            // carrier control registers, 32-bit
constexpr u32 LIB_WINDOW_CONFIG16 = 1;           // module configuration registers, 16-bit
constexpr u32 LIB_WINDOW_CONFIG8 = 2;            // module configuration bytes
constexpr u32 LIB_WINDOW_CLOCK = 4;              // processor clock configuration register
constexpr u32 LIB_WINDOW_TIMESTAMP = 5;          // processor real-time clock counter
constexpr u32 LIB_WINDOW_PORTS = 7;              // carrier port registers, 16-bit
constexpr u32 LIB_OS_TIMER_COUNTER_OFFSET = 16;  // inside window 4

// The library's codes that the shared vocabulary has no name for.
constexpr error_code ERR_AUTO_SLOT_TWO_CPUS = 0x0A02;
constexpr error_code ERR_BAD_SLOT_FORMAT = 0x10E0;
constexpr error_code ERR_NO_OS_KIND = 0xC0E0;

// Transport sizes: the two work areas, and the smallest reply asked for.
constexpr u32 LIB_MACRO_AREA = 10240;
constexpr u16 LIB_MACRO_MIN_REPLY = 4;
constexpr u32 LIB_MACRO_FRAME_FIELD = 32;

struct board_record;
struct connection_record;
struct macro_request;
struct channel_record;
struct board_info;
struct module_ident_record;

// A channel's message callback: (channel, user value, length, data).
using lib_message_fn = u32 (*)(u32 channel, u32 user_value, u32 length, const u8* data);

// The table of board operations, in its fixed slot order. Slots that another
// part of the library fills in name the arguments that part passes.
struct board_ops {
    error_code (*send_macro)(connection_record* connection, macro_request* request);
    error_code (*power)(board_record* board, u16 action);
    error_code (*spare_a)();
    error_code (*driver_call)(board_record* board, u16 cls, const void* in, u32 in_size, void* out,
                              u32* out_size);
    error_code (*spare_b)();
    error_code (*board_reacting)(board_record* board);
    error_code (*board_info)(board_record* board, board_info* info);
    error_code (*module_ident)(board_record* board, u16 address, module_ident_record* ident);
    error_code (*module_map)(board_record* board, u16* map);
    error_code (*eeprom_read)(board_record* board, u16 address, u32 offset, u16 count, u8* buffer);
    error_code (*eeprom_write)(board_record* board, u16 address, u32 offset, u16 count,
                               const u8* buffer);
    error_code (*config_read)(board_record* board, u16 address, u16 reg, u16* value);
    error_code (*config_write)(board_record* board, u16 address, u16 reg, u16 value);
    error_code (*send_srq)(connection_record* connection, u32 code, u32 argument);
    error_code (*func_space_read)(board_record* board, u32 address, void* data);
    error_code (*func_space_write)(board_record* board, u32 address, const void* data);
    error_code (*port1_read)(board_record* board, u32 port, u32 size, u16* data);
    error_code (*port1_write)(board_record* board, u32 port, u32 size, const u16* data);
    error_code (*port2_read)(board_record* board, u32 port, u32 size, void* data);
    error_code (*port2_write)(board_record* board, u32 port, u32 size, const void* data);
    error_code (*own_cpu_slot)(board_record* board, u16* slot, u16* layer);
    error_code (*set_timeout)(board_record* board, u16 timeout);
    error_code (*spare_c)();
    error_code (*i2c_access)(board_record* board, u16 address, u8 device, u16 write_count,
                             const u8* write_data, u16 read_count, u8* read_buffer);
};
PEKU_CHECK_SIZE(board_ops, 96);

struct board_record {
    u16 magic;
    u16 number;
    u32 process_id;
    u32 kernel_handle;  // 0 until the first connection; LIB_NO_KERNEL when PKD1: gave none
    u32 device_handle;  // the open PKD1:, 0 until first opened
    u32 service_thread;
    u32 service_thread_state;
    u16 clock_interface;
    u16 constant_1;
    u16 timeout;
    u16 constant_32;
    u32 window[LIB_WINDOW_COUNT];  // window[0] is window 1
    u32 config_scan_table;
    u32 message_event;
    connection_record* first_connection;
    board_record* next;
    board_ops ops;
    // Serialises the library's bit-banged I2C transfers on this board, so
    // that two threads never interleave their line changes.
    CRITICAL_SECTION transfer_lock;
    // Set when a service thread did not end when stopped: it still reads
    // this record, which then stays with the process.
    u32 thread_holds_board;
};

struct connection_record {
    u16 magic;
    u16 cpu_module_type;
    u16 reference_count;
    u16 bus_address;
    u16 link_kind;
    u32 message_driver;
    u32 message_channel;
    u32 message_callback_count;
    u32 first_callback_block;
    u32 send_block_limit;
    u32 reply_block_limit;
    u32 os_version;
    board_record* board;
    u32 kernel_handle;
    u32 device_handle;
    kob_service_callback service_callback;
    u32 first_mdd;
    u32 first_buffer;
    connection_record* next;
    // Serialises the module-driver loads of this connection, so that two
    // threads never make two records for one slot.
    CRITICAL_SECTION mdd_lock;
    // The kernel RAM in which the kernel link's channel nodes lie, read from
    // the kernel's parameter block at the first channel open (end 0 until
    // then): a node outside it is no channel.
    u32 kernel_ram_start;
    u32 kernel_ram_end;
};

// One macro command as a wrapper hands it to op_send_macro.
struct macro_request {
    u8 frame[LIB_MACRO_FRAME_FIELD];  // command, length code, inline parameters
    u16 send_bytes;                   // bytes of frame to send
    const void* data;                 // further parameter data sent behind the frame
    u16 data_length_in;
    u16 reply_size;   // in: reply bytes accepted; out: reply bytes the kernel returned
    u16 extra_word;   // the count word of a length-code-14 reply
    void* reply;      // the caller's buffer for the reply data
    u16 data_length;  // reply data bytes copied to reply
    u8 header[6];     // echo, reply code, bytes 2-3, the extra word
    u16 data_offset;  // of the reply data inside the reply
};

// A loaded module driver as the application holds it (kob_load_mdd); the
// records of a connection form a list from its first_mdd field, in the
// order made. 26 bytes, zero-filled from the local heap.
struct PEKU_RECORD mdd_record {
    u16 magic;  // LIB_MAGIC while the record is valid, 0 once freed
    u16 slot_address;
    u16 instance;  // the instance number given to kob_load_mdd
    u16 key;
    u16 task;             // kernel road: 0x200 + slot address; device road: the device's answer
    u32 connection;       // the owning connection_record
    u32 instance_handle;  // kernel road: interrupt-chain instance; device road: the open device
    u32 first_channel;    // head of the driver's channel_record list
    u32 next;             // the connection's next mdd_record, 0 at the end
};
PEKU_CHECK_SIZE(mdd_record, 26);
PEKU_CHECK_OFFSET(mdd_record, task, 8);
PEKU_CHECK_OFFSET(mdd_record, connection, 10);
PEKU_CHECK_OFFSET(mdd_record, instance_handle, 14);
PEKU_CHECK_OFFSET(mdd_record, first_channel, 18);
PEKU_CHECK_OFFSET(mdd_record, next, 22);

// The connection's record for (slot address, instance number), or null.
mdd_record* lib_find_mdd_record(connection_record* connection, u16 slot_address, u16 instance);
// Fills path (260 characters) with the first existing file of the driver
// search path for name; 0x0707 (not stored) when there is none.
error_code lib_find_driver_file(char16_t* path, const char16_t* name);
// After the kernel answered on a connection made without it: link kind 6,
// the kernel's block limits and OS version.
void lib_refresh_kernel_link(connection_record* connection);

// A kernel buffer as the application holds it; the handles of a connection
// form a list from its first_buffer field, in the order they were made.
struct PEKU_RECORD buffer_handle {
    u16 magic;  // LIB_MAGIC while the handle is valid, 0 once freed
    u32 index;  // the kernel's buffer index
    u32 next;   // the connection's next buffer_handle, 0 at the end
    u32 connection;
};
PEKU_CHECK_SIZE(buffer_handle, 14);
PEKU_CHECK_OFFSET(buffer_handle, index, 2);
PEKU_CHECK_OFFSET(buffer_handle, next, 6);
PEKU_CHECK_OFFSET(buffer_handle, connection, 10);

// Appends a new handle for a buffer index to the connection's list; null
// when the heap fails (nothing else done).
buffer_handle* lib_add_buffer_handle(connection_record* connection, u32 index);

// Module flash and the CPU clock. lib_flash_command sends one flash-control
// request (no handle check) with the two reply bytes to dest;
// lib_wait_flash_state polls the flash state until it reads wanted, 801
// polls 100 ms apart at most (then 0x0403, stored); lib_set_cpu_clock
// switches the core clock to a speed in MHz (any other value switches
// nothing but still runs the board image's two steps).
error_code lib_flash_command(connection_record* connection, u16 address, u8 sub_function,
                             u8 argument, void* dest);
error_code lib_wait_flash_state(connection_record* connection, u16 address, u16 wanted);
error_code lib_set_cpu_clock(connection_record* connection, u16 mhz);

// The library globals of the calling process.
struct lib_globals {
    board_record* boards;
    DWORD pending_slot;  // TLS index of the per-thread pending error word
    u16 driver_open;
    u16 initialised;
    u16 slot_format;
    u32 driver_version[2];
    u32 os_timer_counter;  // address of the OS timer counter in window 4, 0 until mapped
};
lib_globals& lib_state();

// Process and thread notifications of the library's entry point.
BOOL lib_process_attach();
void lib_process_detach();
void lib_thread_attach();
void lib_thread_detach();

// The calling thread's pending error. Its word, as the thread's TLS slot
// holds it, is kept beside the slot because every channel access checks it:
// the copy is valid while its generation is the library's (each process
// attach and detach starts a new one).
struct lib_word_cache {
    u16* word;
    u32 generation;
};
extern constinit thread_local lib_word_cache lib_thread_word_cache;
extern volatile u32 lib_word_generation;
// The word the slot holds, kept in the cache; null without a slot.
u16* lib_thread_word_from_slot();
inline u16* lib_thread_word() {
    const lib_word_cache c = lib_thread_word_cache;
    return c.word && c.generation == lib_word_generation ? c.word : lib_thread_word_from_slot();
}
inline error_code lib_get_pending_error() {
    const u16* w = lib_thread_word();
    return w ? *w : ERR_OK;
}
inline void lib_set_pending_error(error_code code) {
    if (u16* w = lib_thread_word()) *w = code;
}
// Stores code as the pending error and returns it.
error_code lib_fail(error_code code);

error_code lib_check_handle(const void* handle);
// The handle check without the pending error: a handle that is null,
// unreadable or without the magic stores and answers 0x14E0.
error_code lib_check_magic(const void* handle);
error_code lib_check_driver_open();
error_code lib_driver_open_status();

board_record* lib_find_board(u16 number);
connection_record* lib_find_connection(board_record* board, u16 bus_address);
error_code lib_alloc_board(u16 number, board_record** out);
void lib_fill_board_ops(board_ops* ops);
void lib_destroy_connection(connection_record* connection);
void lib_remove_callback_block(connection_record* connection, u32 block);

u16 lib_encode_bus_address(u16 slot, u16 layer);
u16 lib_bus_address_slot(u16 address);
u16 lib_bus_address_layer(u16 address);

u32 lib_read_kernel_handle(u32* device_handle);
// Opens PKD1: into the connection's device handle when that holds 0 or all
// ones (also into the board's when it has none, so kob_exit_lib closes it);
// false when the open fails.
bool lib_open_host_driver(connection_record* connection);

// A handle kept in a 32-bit field, as the Windows CE calls take it.
inline HANDLE lib_as_handle(u32 h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
u32 lib_identity_callback(connection_record* connection, u16 value);

// Little-endian fields of frames and replies, read at any alignment.
inline u16 lib_get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 lib_get32(const u8* p) { return lib_get16(p) | u32(lib_get16(p + 2)) << 16; }

// Zero-filled memory from the local heap, null when it fails.
void* lib_alloc(u32 bytes);
void lib_free(void* p);

// The macro transport (board_ops slot 1).
error_code op_send_macro(connection_record* connection, macro_request* request);

// The board windows mapped at load.
struct lib_window {
    u32 physical;
    u32 length;
};
extern const lib_window LIB_WINDOWS[LIB_WINDOW_COUNT];
// Reserves length bytes without access and maps the physical range onto
// them; null when the mapping fails (the reservation is released).
void* lib_map_physical(u32 physical, u32 length);
void lib_unmap(u32 base);
error_code op_own_cpu_slot(board_record* board, u16* slot, u16* layer);

// The carrier's registers through the board's windows: a 32-bit register at
// a byte offset of the control window, a 16-bit port register by its number
// in the port window. A null board reads LIB_NO_BOARD_REG32 or 0 and takes no
// write.
constexpr u32 LIB_NO_BOARD_REG32 = 0xDEADBEEF;
u32 lib_read_reg32(const board_record* board, u32 offset);
void lib_write_reg32(const board_record* board, u32 offset, u32 value);
u16 lib_read_reg16(const board_record* board, u32 port);
void lib_write_reg16(const board_record* board, u32 port, u16 value);

// Direct module access: the module configuration space with its bus check,
// the carrier ports, the software I2C master on configuration byte 24 and
// what stands on it.
error_code op_config_read(board_record* board, u16 address, u16 reg, u16* value);
error_code op_config_write(board_record* board, u16 address, u16 reg, u16 value);
error_code lib_config_read_byte(board_record* board, u16 address, u16 reg, u8* value);
error_code lib_config_write_byte(board_record* board, u16 address, u16 reg, u8 value);
error_code op_port1_read(board_record* board, u32 port, u32 size, u16* data);
error_code op_port1_write(board_record* board, u32 port, u32 size, const u16* data);
error_code op_eeprom_read(board_record* board, u16 address, u32 offset, u16 count, u8* buffer);
error_code op_eeprom_write(board_record* board, u16 address, u32 offset, u16 count,
                           const u8* buffer);
error_code op_i2c_access(board_record* board, u16 address, u8 device, u16 write_count,
                         const u8* write_data, u16 read_count, u8* read_buffer);
error_code op_module_ident(board_record* board, u16 address, module_ident_record* ident);
error_code op_module_map(board_record* board, u16* map);
error_code op_board_info(board_record* board, board_info* info);
u16 lib_read_module_type(u16 board, u16 slot, u16 layer);  // 0xFFFF when unreadable
// Waits the I2C half-bit: at least (us x 3774) / 1024 OS-timer ticks.
void lib_delay_us(u32 us);

// The module identification as op_module_ident fills it.
struct PEKU_RECORD module_ident_record {
    u16 type;  // module id
    u16 variant;
    u16 zero;
    u16 revision;  // low byte: the revision letter, 0x40 + level
    u16 word4;     // EEPROM bytes 10-11
    u16 flags;     // 0 on this board; bit 0 would mark a CPU module
};
PEKU_CHECK_SIZE(module_ident_record, 12);
PEKU_CHECK_OFFSET(module_ident_record, revision, 6);

// Module bus registers the library reaches without the kernel.
// Their registers and bits: peku/module_bus.h (window 1 holds the carrier's
// registers, the configuration views the modules' registers).
constexpr u16 LIB_BYTE_READ_BACK = 4;
constexpr u32 LIB_I2C_HALF_BIT_US = 6;
constexpr u32 LIB_EEPROM_CHUNK = 200;              // bytes per transfer of the raw exports
constexpr u32 LIB_EEPROM_ADDRESS_SPACE = 0x10000;  // a 16-bit EEPROM address

// Codes of this part that the shared vocabulary has no name for.
constexpr error_code ERR_NO_EEPROM = 0x00E1;
constexpr error_code ERR_WRONG_TYPE_PARAM = 0x1408;
constexpr error_code ERR_DRIVER_SERVICE = 0x0608;
constexpr error_code ERR_PARAM_4 = 0x04DE;
constexpr error_code ERR_AREA_EXISTS = 0x1E03;
constexpr error_code ERR_AREA_MISSING = 0x1D03;
constexpr error_code ERR_HEADER_CRC = 0xB0E0;
constexpr error_code ERR_AREA_CRC = 0xB1E0;
constexpr error_code ERR_NO_CRC = 0xB2E0;
constexpr error_code ERR_SRQ_THREAD = 0x0808;
constexpr error_code ERR_SRQ_PRIORITY = 0x0908;
constexpr error_code ERR_MESSAGE_READ = 0x1803;

// kob_get_board_parameters: the record's size word and the board kind at
// byte 8.
constexpr u32 BOARD_PARAMS_SIZE = 250;
constexpr u32 BOARD_KIND_OFFSET = 8;
// 1 when the board's kind is 5 or 6 (0 on this board, whose kind is 1).
int lib_board_kind_is_5_or_6(u16 board);

// ---- Module windows ----

// One memory window a module declares in its configuration space (the
// register pair at MREG_WINDOW + 4n), as the board's window table holds it.
constexpr u16 WINDOW_NONE = 0;           // end of a module's list and of the table
constexpr u16 WINDOW_FIXED = 1;          // base and enable bit fixed, disabled
constexpr u16 WINDOW_FIXED_ENABLED = 2;  // base fixed, enabled
constexpr u16 WINDOW_RELOCATABLE = 3;    // base writable in size units
struct PEKU_RECORD window_entry {
    u16 slot;
    u16 layer;
    u16 control;  // configuration offset of the control word
    u16 base;     // in the module's address-decoder units
    u16 kind;
    u16 size;
    u16 enabled;
};
PEKU_CHECK_SIZE(window_entry, 14);
PEKU_CHECK_OFFSET(window_entry, kind, 8);
PEKU_CHECK_OFFSET(window_entry, enabled, 12);
// 16 x 16 positions of eight windows each, and the terminator.
constexpr u32 WINDOW_TABLE_ENTRIES = 2049;
constexpr u32 WINDOW_TABLE_BYTES = WINDOW_TABLE_ENTRIES * sizeof(window_entry);
constexpr error_code ERR_WRONG_ADDRESS = 0x8AE0;

// Sizes the window of e's slot, layer and control offset.
error_code lib_size_window_register(u16 board, window_entry* e);
// The board's window table, built first when it has none.
error_code lib_build_config_table(u16 board, window_entry** table);
// A free base for a window of size (a power of two) below 0x7FFF.
error_code lib_find_free_window(const window_entry* table, u16* base, u16 size);

// The CRC-32 of EEPROM headers and areas.
u32 lib_crc32(const u8* bytes, u32 count);
// The area header behind the pointer at pointer_offset of the main header:
// *data_offset 0 without a pointer; a damaged header stores and answers
// 0xA0E0 with *data_offset the pointer itself.
error_code lib_read_area_header(u16 board, u16 slot, u16 layer, u16 pointer_offset, u16* length,
                                u16* data_offset, u16* flags);
// Writes an area header at block (none for length 0, which clears the
// pointer) and the pointer; the pointer write's result.
error_code lib_write_area_header(u16 board, u16 slot, u16 layer, u16 pointer_offset, u16 block,
                                 u16 length, u16 flags);

// Board control: the power operation of the board operations table.
error_code op_power(board_record* board, u16 action);
constexpr u16 LIB_POWER_RESET = 0, LIB_POWER_OFF = 1, LIB_POWER_FS_OFF = 5, LIB_POWER_FS_ON = 9;
constexpr u32 LIB_HAL_PREPARE_RESET = 0x010100F4;
// Empties a connection's module-driver, buffer and callback lists; the
// record itself stays valid.
void lib_empty_connection_lists(connection_record* connection);

// The service-request thread and the callbacks it calls.
error_code lib_add_service_callback(kob_service_callback callback);
// Frees the callback list when the process lets the library go (no service
// thread may walk it any more).
void lib_free_service_callbacks();
error_code lib_dispatch_service(connection_record* connection, u32 value);
error_code lib_start_srq_thread(board_record* board);
error_code lib_stop_srq_thread(board_record* board);
DWORD lib_srq_thread(LPVOID board);
DWORD lib_message_mdd_thread(LPVOID board);
// Hands one message block (u32 length n, u32 tag, n bytes) to the callback
// its tag names, when the tag is a live callback block of one of the board's
// connections; false when the block is dropped.
bool lib_deliver_message(board_record* board, const u8* block, u32 length);
constexpr u32 LIB_SRQ_STARTING = 0, LIB_SRQ_RUNNING = 1, LIB_SRQ_STOP = 2, LIB_SRQ_ENDED = 4;
constexpr u32 LIB_SRQ_CLASS = 5;
constexpr u32 LIB_SRQ_CLASS_MASK = 1u << LIB_SRQ_CLASS;
// A message record of a host queue: its head and up to a full block of data.
constexpr u32 LIB_MESSAGE_BLOCK = SMM_BLOCK_MAX + sizeof(smm_message_head);
constexpr u16 LIB_MESSAGE_COUNT_QUERY = 0x48;
constexpr u32 LIB_SRQ_DEFAULT_PRIORITY = 199;
// The message driver's notification value for a process.
constexpr u32 lib_notify_value(u32 process_id) { return 0x000500CBu + ((process_id & 0xFF) << 8); }

// A channel's message callback block, which the service thread follows from
// a message's tag.
struct PEKU_RECORD callback_block {
    u32 channel;          // the channel_record the callback belongs to
    u32 message_channel;  // the sending message channel opened for it
    u32 user_value;
    u8 tag[4];     // LIB_CALLBACK_TAG
    u32 callback;  // lib_message_fn
    u32 next;      // next block of the connection
};
PEKU_CHECK_SIZE(callback_block, 24);
PEKU_CHECK_OFFSET(callback_block, tag, 12);
PEKU_CHECK_OFFSET(callback_block, callback, 16);
constexpr char LIB_CALLBACK_TAG[4] = {'M', 'M', 'D', 'K'};

// A channel as the application holds it (kob_open_channel). The records of
// one driver record form a list from its first_channel field, in the order
// made. 30 bytes, zero-filled from the local heap.
struct PEKU_RECORD channel_record {
    u16 magic;   // LIB_MAGIC while the record is valid, 0 once freed
    u32 node;    // the driver's channel handle (kernel link: its channel_node)
    u32 driver;  // the owning mdd_record
    // [0]: the sending message channel that carries this channel's messages;
    // [1], [2]: closed together with the channel.
    u32 linked[3];
    u32 next;            // the driver's next channel_record, 0 at the end
    u32 callback_block;  // the channel's callback_block, 0 without a callback
};
PEKU_CHECK_SIZE(channel_record, 30);
PEKU_CHECK_OFFSET(channel_record, node, 2);
PEKU_CHECK_OFFSET(channel_record, driver, 6);
PEKU_CHECK_OFFSET(channel_record, linked, 10);
PEKU_CHECK_OFFSET(channel_record, next, 22);
PEKU_CHECK_OFFSET(channel_record, callback_block, 26);

// The handle check of every channel operation: the pending error itself, or
// 0x14E0 for a record that is not a live channel of this process, or 0x98E0
// (kernel link, type not 0) for a node of another data type; stored.
error_code lib_check_channel(channel_record* channel, u8 type);
// Closes every channel of the driver record (errors cleared), then frees what
// the driver refused to close; the first-channel field ends at 0.
void lib_close_driver_channels(mdd_record* driver);
// Frees the channel records of a list without asking the driver.
void lib_free_channel_list(u32 first);
// Deletes the lock that channel opens and closes hold, when the process lets
// the library go (no thread of it opens or closes a channel any more).
void lib_release_channel_lock();

// Services of the library's other parts that this core calls.
void lib_free_buffer_list(u32 first);      // macro wrappers
void lib_free_mdd_list(u32 first);         // module-driver loading
void lib_free_callback_blocks(u32 first);  // channels
void lib_unlink_callback_block(connection_record* connection, u32 block);

static_assert(offsetof(board_record, magic) == 0 && offsetof(connection_record, magic) == 0);
