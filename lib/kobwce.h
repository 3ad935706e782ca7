// The exported functions of the application library kobwce.dll, as
// applications on the CPU module call them. Every function returns a 16-bit
// error_code in a 32-bit result unless its comment says otherwise.
#pragma once

#include <windows.h>

#include "peku/calendar.h"
#include "peku/record.h"
#include "peku/types.h"

// The text of an error code. *size is in/out: in, the capacity of text in
// bytes; out, the number of bytes copied. A text that does not fit is cut at
// the capacity without a terminating zero (*size then equals the capacity).
// 0 for a code with a text of its own or of its class; 0x1603 for any other
// code, which still gets the text "Other Error Code <code>h". Takes no
// handle, stores no pending error and works before kob_init_lib.
CE_EXPORT u32 kob_get_error_message(u16 code, u16* size, char* text);

// A connection to the CPU module; applications hold it as their handle.
struct connection_record;

// ---- The library ----

// 0x0708 when a board window could not be mapped at load; else 0.
CE_EXPORT u32 kob_init_lib();
// Destroys every connection and closes PKD1:; 0 when the library was not
// initialised.
CE_EXPORT u32 kob_exit_lib();
// 0x01470003 ("1.G.003") and 0x07DF0612 (18.06.2015); no result.
CE_EXPORT void kob_get_lib_version(u32* version, u32* date);
CE_EXPORT u32 kob_get_drv_version(u32* first, u32* second);
// "%u.%c.%03u" and "%02u.%02u.%04u" (at most 16 bytes each; a zero value
// gives an empty text); no result.
CE_EXPORT void kob_get_version_string(u32 version, u32 date, char* text1, char* text2);
// *count: in, capacity in entries; out, entries written. 4 bytes per board.
CE_EXPORT u32 kob_scan_boards(u16* count, u8* list);
// Board kind at byte 8 of the record: 1 for board 0, 0xFFFF otherwise.
CE_EXPORT u32 kob_get_board_parameters(u16 board, void* params);
CE_EXPORT u32 kob_exit_driver(u16 board);
CE_EXPORT u32 kob_clear_error();
CE_EXPORT u32 kob_set_yslot_format(u16 format);
CE_EXPORT u32 kob_get_yslot_format(u16* format);
CE_EXPORT u32 kob_get_windows_error(u32* value);

// ---- Connections ----

// Board 0 (or 6); slot 0xFFFF takes the CPU module's own slot. version, when
// not null, gets the 16-byte version record. Connecting twice to one module
// gives the same handle with one more reference.
CE_EXPORT u32 kob_connect_cpu(u16 board, u16 slot, u16 layer, u8* version,
                              connection_record** handle);
// A connection without the kernel; slot 0xFFFF searches for the one CPU
// module on the bus.
CE_EXPORT u32 kob_connect_cpu_int(u16 board, u16 slot, u16 layer, connection_record** handle);
// Releases one reference (the record at the last) and sets *handle to null.
CE_EXPORT u32 kob_exit_cpu(connection_record** handle);
CE_EXPORT u32 kob_get_slot(connection_record* connection, u16* slot, u16* layer);
CE_EXPORT u32 kob_get_max_blocksize(connection_record* connection, u32* send, u32* reply);
CE_EXPORT u32 kob_get_os_version(connection_record* connection, u8* version);
// The synchronisation macro.
CE_EXPORT u32 kob_reacting(connection_record* connection);

// ---- Board operations and fixed answers ----

CE_EXPORT u32 kob_set_timeout(u16 board, u16 timeout);
CE_EXPORT u32 kob_board_reacting(u16 board);
// Not available on this board: 0x09E0 (the power switch calls store it).
CE_EXPORT u32 kob_get_timeout(u16 board, u16* timeout);
CE_EXPORT u32 kob_set_board_led(u16 board, u16 state);
CE_EXPORT u32 kob_set_mdd_path(const char* path);
CE_EXPORT u32 kob_get_mdd_path(char* path, u16* size);
CE_EXPORT u32 kob_select_power_switch(connection_record* connection, u16 the_switch, u16 state);
CE_EXPORT u32 kob_info_power_switch(connection_record* connection, u16 the_switch, u16* state);

// ---- Tasks and programs ----

CE_EXPORT u32 kob_read_par_uchar(connection_record* connection, u16 task, u16 offset, u8* value);
CE_EXPORT u32 kob_read_par_ushort(connection_record* connection, u16 task, u16 offset, u16* value);
CE_EXPORT u32 kob_read_par_ulong(connection_record* connection, u16 task, u16 offset, u32* value);
CE_EXPORT u32 kob_write_par_ushort(connection_record* connection, u16 task, u16 offset, u16 value);
// *length is in/out: the bytes asked for, set back on success, 0 on error.
// The 16-bit parameter offset wraps between chunks.
CE_EXPORT u32 kob_read_par_block(connection_record* connection, u16 task, u16 offset, u16* length,
                                 u8* buffer);
// Four bytes of a task header (offset 0-255), of its status record
// (256-511) or the status record's address (512-767).
CE_EXPORT u32 kob_task_info(connection_record* connection, u16 task, u16 offset, u8* buffer);
// Calls a task function: *in_length in, the bytes the function took out;
// *out_length in, the reply capacity, out, the reply bytes.
CE_EXPORT u32 kob_call_func(connection_record* connection, u16 task, u16 function, u16* in_length,
                            const u8* in_data, u16* out_length, u8* out_data);
// Version word: build in bits 0-15, letter in 16-23, major in 24-31; date
// word: day in bits 0-7, month in 8-15, year in 16-31.
CE_EXPORT u32 kob_get_prog_version(connection_record* connection, u16 task, u32* version,
                                   u32* date);

// ---- Kernel buffers, memory, I/O, clock, LED and raw macros ----

// A kernel FIFO buffer as the library hands it to the application.
struct buffer_handle;

// The request of kob_create_buffer and kob_allocate_ram, read only.
struct PEKU_RECORD memory_request_record {
    u16 kind;
    u16 id;        // buffer id (kob_create_buffer) or alignment exponent (kob_allocate_ram)
    u32 argument;  // passed to the kernel unchanged
};
PEKU_CHECK_SIZE(memory_request_record, 8);
PEKU_CHECK_OFFSET(memory_request_record, id, 2);
PEKU_CHECK_OFFSET(memory_request_record, argument, 4);

struct PEKU_RECORD ram_info_record {
    u32 free;   // free kernel RAM
    u32 size;   // kernel RAM size
    u32 start;  // start of its free part
    u32 end;    // end of the kernel RAM
};
PEKU_CHECK_SIZE(ram_info_record, 16);
PEKU_CHECK_OFFSET(ram_info_record, size, 4);
PEKU_CHECK_OFFSET(ram_info_record, start, 8);
PEKU_CHECK_OFFSET(ram_info_record, end, 12);

// One bus master of the carrier.
struct PEKU_RECORD master_entry {
    u16 master;
    u16 slot;
    u16 layer;
    u16 state;  // bits 8 and 9 of the master's carrier register
};
PEKU_CHECK_SIZE(master_entry, 8);
PEKU_CHECK_OFFSET(master_entry, slot, 2);
PEKU_CHECK_OFFSET(master_entry, layer, 4);
PEKU_CHECK_OFFSET(master_entry, state, 6);

CE_EXPORT u32 kob_create_buffer(connection_record* connection, const memory_request_record* request,
                                u32* size, buffer_handle** handle);
// Sets *handle to null whatever the kernel answers.
CE_EXPORT u32 kob_delete_buffer(buffer_handle** handle);
CE_EXPORT u32 kob_clear_buffer(buffer_handle* handle);
CE_EXPORT u32 kob_get_buffer_status(buffer_handle* handle, u32* used, u32* free);
CE_EXPORT u32 kob_read_buffer_byte(buffer_handle* handle, u8* value);
CE_EXPORT u32 kob_read_buffer_word(buffer_handle* handle, u16* value);
CE_EXPORT u32 kob_read_buffer_dword(buffer_handle* handle, u32* value);
CE_EXPORT u32 kob_write_buffer_byte(buffer_handle* handle, u8 value);
CE_EXPORT u32 kob_write_buffer_word(buffer_handle* handle, u16 value);
CE_EXPORT u32 kob_write_buffer_dword(buffer_handle* handle, u32 value);
// mode bit 0: move as many bytes as possible (else all or error); bit 1 of
// kob_get_buffer: copy without removing. *count is in/out: the bytes moved.
CE_EXPORT u32 kob_get_buffer(buffer_handle* handle, u16 mode, u32* count, u8* data);
CE_EXPORT u32 kob_set_buffer(buffer_handle* handle, u16 mode, u32* count, const u8* data);
CE_EXPORT u32 kob_get_buffer_id(buffer_handle* handle, u32* index);
// A new handle for a kernel buffer index; the index is not checked.
CE_EXPORT u32 kob_get_buffer_handle(connection_record* connection, u32 index,
                                    buffer_handle** handle);
// *count is in/out; it is set back to the count asked for on success.
CE_EXPORT u32 kob_read_memory(connection_record* connection, u32 address, u32* count, u8* data);
CE_EXPORT u32 kob_write_memory(connection_record* connection, u32 address, u32* count,
                               const u8* data);
CE_EXPORT u32 kob_get_free_ram(connection_record* connection, u32* free, u8 selector);
CE_EXPORT u32 kob_allocate_ram(connection_record* connection, const memory_request_record* request,
                               u32* size, u32* address);
CE_EXPORT u32 kob_get_ram_info(connection_record* connection, ram_info_record* info);
CE_EXPORT u32 kob_read_io_byte(connection_record* connection, u16 port, u8* value);
CE_EXPORT u32 kob_read_io_word(connection_record* connection, u16 port, u16* value);
CE_EXPORT u32 kob_read_io_long(connection_record* connection, u16 port, u32* value);
CE_EXPORT u32 kob_write_io_byte(connection_record* connection, u16 port, u8 value);
CE_EXPORT u32 kob_write_io_word(connection_record* connection, u16 port, u16 value);
CE_EXPORT u32 kob_write_io_long(connection_record* connection, u16 port, u32 value);
// Not served on this board: 0x09E0, nothing checked or sent.
CE_EXPORT u32 kob_read_io_indexed(connection_record* connection, u16 port, u16 index, u16* value);
CE_EXPORT u32 kob_write_io_indexed(connection_record* connection, u16 port, u16 index, u16 mask,
                                   u16 bits);
CE_EXPORT u32 kob_get_rtc_status(connection_record* connection, u16* status);
CE_EXPORT u32 kob_get_rtc_interrupt_status(connection_record* connection, u8* status);
CE_EXPORT u32 kob_set_rtc_mode(connection_record* connection, u16 mode);
CE_EXPORT u32 kob_get_alarm(connection_record* connection, alarm_record* alarm);
CE_EXPORT u32 kob_set_alarm(connection_record* connection, const alarm_record* alarm);
CE_EXPORT u32 kob_read_cmos(connection_record* connection, u16 offset, u16 count, u8* data);
CE_EXPORT u32 kob_write_cmos(connection_record* connection, u16 offset, u16 count, const u8* data);
CE_EXPORT u32 kob_led_on(connection_record* connection);
CE_EXPORT u32 kob_led_off(connection_record* connection);
CE_EXPORT u32 kob_led_status(connection_record* connection, u16* state);
// The low byte of *mode in, the mode after the call out (the high byte kept).
CE_EXPORT u32 kob_cache_control(connection_record* connection, u16* mode);
// The kind of the running operating system (6: this kernel); sets the
// connection's link kind.
CE_EXPORT u32 kob_type_check(connection_record* connection, u16* kind);
CE_EXPORT u32 kob_get_mini_os_error(connection_record* connection);
CE_EXPORT u32 kob_config_ybus_address(connection_record* connection, u16* value);
// The number of bus masters, the first reply byte and the first master.
CE_EXPORT u32 kob_get_master_list(connection_record* connection, u16* count, u16* first_byte,
                                  master_entry* entry);
CE_EXPORT u32 kob_get_master_status(connection_record* connection, u16* master, u16* state);
// An application's own frame: byte 0 command, byte 1 length code.
CE_EXPORT u32 kob_send_macro(connection_record* connection, u16* frame_length, u16* reply_length,
                             const u8* frame, u8* reply, u16* header_length, u8* header);
// The same for a frame of at most 32 bytes sent whole.
CE_EXPORT u32 kob_send_macroX(connection_record* connection, u16* frame_length, u16* reply_length,
                              const u8* frame, u8* reply, u16* header_length, u8* header);
CE_EXPORT u32 kob_send_srq(connection_record* connection, u32 code, u32 value);

// ---- Module flash, CPU clock and operating-system start ----

struct PEKU_RECORD flash_info_record {
    u16 manufacturer;  // reply of sub-function 0
    u16 device;        // reply of sub-function 1
    u32 size;
    u32 block_size;
    u32 block_count;
    u16 geometry_low;   // low nibble of byte 0 of the sub-function 3 reply
    u16 geometry_high;  // its high nibble
    u16 geometry_size;  // 2 to the power of byte 1 of that reply
    u16 state;          // the flash state (sub-function 10)
};
PEKU_CHECK_SIZE(flash_info_record, 24);
PEKU_CHECK_OFFSET(flash_info_record, size, 4);
PEKU_CHECK_OFFSET(flash_info_record, block_size, 8);
PEKU_CHECK_OFFSET(flash_info_record, block_count, 12);
PEKU_CHECK_OFFSET(flash_info_record, geometry_low, 16);
PEKU_CHECK_OFFSET(flash_info_record, geometry_high, 18);
PEKU_CHECK_OFFSET(flash_info_record, geometry_size, 20);
PEKU_CHECK_OFFSET(flash_info_record, state, 22);

// 0x09E0; nothing checked, sent or stored.
CE_EXPORT u32 kob_init_module(connection_record* connection, ...);
// The flash of a module is named by slot, layer and bank; this kernel
// serves only the CPU module's own flash (bank 0): any other answers 0x88E0.
CE_EXPORT u32 kob_flash_mode(connection_record* connection, u16 slot, u16 layer, u16 bank,
                             u16 sub_function, u16* reply);
CE_EXPORT u32 kob_get_flash_info(connection_record* connection, u16 slot, u16 layer, u16 bank,
                                 flash_info_record* info);
CE_EXPORT u32 kob_flash_sector_info(connection_record* connection, u16 slot, u16 layer, u16 bank,
                                    u16 sector, u16* state);
CE_EXPORT u32 kob_erase_flash(connection_record* connection, u16 slot, u16 layer, u16 bank,
                              u32 start, u32 end);
CE_EXPORT u32 kob_write_flash(connection_record* connection, u16 slot, u16 layer, u16 bank,
                              u32 offset, u32 count, const u8* data);
CE_EXPORT u32 kob_read_flash(connection_record* connection, u16 slot, u16 layer, u16 bank,
                             u32 offset, u32 count, u8* data);
CE_EXPORT u32 kob_flash_reset(connection_record* connection);
// Speeds 100, 150, 200, 300 and 400 MHz on this CPU module; the clock set
// is recorded in the kernel's parameter word 148.
CE_EXPORT u32 kob_cpu_speed_control(connection_record* connection, u16 selector, u16 speed);
CE_EXPORT u32 kob_set_start_address(connection_record* connection, u32 address);
CE_EXPORT u32 kob_copy_and_start_rom_vyk(connection_record* connection);
CE_EXPORT u32 kob_start_protected_mode_os(connection_record* connection, u32 address);
