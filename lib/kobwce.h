// The exported functions of the application library kobwce.dll, as
// applications on the CPU module call them. Every function returns a 16-bit
// error_code in a 32-bit result unless its comment says otherwise.
#pragma once

#include <windows.h>

#include "peku/calendar.h"
#include "peku/record.h"
#include "peku/task.h"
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
CE_EXPORT u32 kob_write_par_uchar(connection_record* connection, u16 task, u16 offset, u8 value);
CE_EXPORT u32 kob_write_par_ulong(connection_record* connection, u16 task, u16 offset, u32 value);
// *length as kob_read_par_block's.
CE_EXPORT u32 kob_write_par_block(connection_record* connection, u16 task, u16 offset, u16* length,
                                  const u8* data);
// The semaphores of a task's parameter and data areas: taking one that is
// held answers 0x1203 (parameters) or 0x1303 (data), stored.
CE_EXPORT u32 kob_get_par_sema(connection_record* connection, u16 task);
CE_EXPORT u32 kob_release_par_sema(connection_record* connection, u16 task);
CE_EXPORT u32 kob_get_data_sema(connection_record* connection, u16 task);
CE_EXPORT u32 kob_release_data_sema(connection_record* connection, u16 task);
// *length is in/out: the bytes asked for, set back on success, 0 on error.
CE_EXPORT u32 kob_get_data(connection_record* connection, u16 task, u32 offset, u32* length,
                           u8* buffer);
CE_EXPORT u32 kob_set_data(connection_record* connection, u16 task, u32 offset, u32* length,
                           const u8* data);
CE_EXPORT u32 kob_read_data_byte(connection_record* connection, u16 task, u32 offset, u8* value);
CE_EXPORT u32 kob_read_data_word(connection_record* connection, u16 task, u32 offset, u16* value);
CE_EXPORT u32 kob_read_data_dword(connection_record* connection, u16 task, u32 offset, u32* value);
CE_EXPORT u32 kob_write_data_byte(connection_record* connection, u16 task, u32 offset, u8 value);
CE_EXPORT u32 kob_write_data_word(connection_record* connection, u16 task, u32 offset, u16 value);
CE_EXPORT u32 kob_write_data_dword(connection_record* connection, u16 task, u32 offset, u32 value);
// Wakes an II task (the kernel's wake mode 0), an NI task with a wake mode
// (1 append to the NI run list, 2 queue one call of its main function, 3 the
// same unless one is pending) or a TI task with its timer start.
CE_EXPORT u32 kob_wakeup_ii_task(connection_record* connection, u16 task);
CE_EXPORT u32 kob_wakeup_ni_task(connection_record* connection, u16 task, u8 mode);
struct timer_start_record;
CE_EXPORT u32 kob_wakeup_ti_task(connection_record* connection, u16 task,
                                 const timer_start_record* start);
CE_EXPORT u32 kob_sleep_task(connection_record* connection, u16 task);
// The kernel's task state in the low byte of *state (0 first, whatever
// follows).
CE_EXPORT u32 kob_get_task_status(connection_record* connection, u16 task, u16* state);
// The task on an interrupt source; 0x0303 (stored) when none answers.
CE_EXPORT u32 kob_get_task_number_int(connection_record* connection, u8 source, u16* task);
// Run-time statistics: the command is mode << 16 | task (task 0: all).
constexpr u32 TASK_STATS_OFF = 0x00000000;
constexpr u32 TASK_STATS_ON = 0x00010000;
constexpr u32 TASK_STATS_READ_TICKS = 0x00020000;  // in OS-timer ticks
constexpr u32 TASK_STATS_READ_NS = 0x00060000;     // in nanoseconds
constexpr u32 TASK_STATS_RESET = 0x00080000;
struct PEKU_RECORD task_stats_record {
    u32 longest;
    u32 shortest;
    u32 average;
    u32 runs;
};
PEKU_CHECK_SIZE(task_stats_record, 16);
PEKU_CHECK_OFFSET(task_stats_record, runs, 12);
// Sends a read command and copies the record (nothing when record is null).
CE_EXPORT u32 kob_get_task_stats(connection_record* connection, u32 command,
                                 task_stats_record* record);
CE_EXPORT u32 kob_enable_task_stats(connection_record* connection, u32 on);
CE_EXPORT u32 kob_reset_task_stats(connection_record* connection, u16 task);
// 128 bytes, one bit per task number, the most significant bit of byte 0
// for task 0.
CE_EXPORT u32 kob_get_installed_tasks(connection_record* connection, u8* bitmap);
CE_EXPORT u32 kob_call_proc(connection_record* connection, u16 task, u16 index);
// The kernel serves no such request: 0x09E0 from the kernel.
CE_EXPORT u32 kob_pgm_in_rom(connection_record* connection, u16 program);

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

// The system time through the settings bridge; no handle check.
struct packed_time;
CE_EXPORT u32 kob_get_time(connection_record* connection, FILETIME* time);
CE_EXPORT u32 kob_set_time(connection_record* connection, const FILETIME* time);
CE_EXPORT u32 kob_get_date_and_time(connection_record* connection, packed_time* time);
CE_EXPORT u32 kob_set_date_and_time(connection_record* connection, const packed_time* time);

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

// ---- Board windows, interrupts, timers and board control ----

// The previous processor interrupt mask, after writing 0 to it; 0xFFFFFFFF
// when the interrupt controller cannot be mapped.
CE_EXPORT u32 kob_disable_int();
// Writes the mask back; 0xFFFFFFFF is ignored.
CE_EXPORT void kob_enable_int(u32 mask);
// The Ethernet controller's interrupt mask off (0) and on (0xB300); 0.
CE_EXPORT u32 kob_disable_eth_irq();
CE_EXPORT u32 kob_enable_eth_irq();
// The OS timer counter (3.6864 MHz); 0 when its window is not mapped.
CE_EXPORT u32 kob_get_systemtimer();
// The real-time clock counter.
CE_EXPORT u32 kob_get_timestamp(connection_record* connection, u32* value);
// Word index (0 to 7) of the flash header: word 1 the mini-OS version,
// word 3 the version of the current image.
CE_EXPORT u32 kob_get_ce_version(u32 index, u32* value);
// Empties every connection's lists and resets the board; may not return.
CE_EXPORT u32 kob_reset_board(u16 board, u16 timeout);
// Empties every connection's lists and powers the board off; may not return.
CE_EXPORT u32 kob_activity_down(connection_record* connection);
CE_EXPORT u32 kob_deactivate_flash_file_system(connection_record* connection);
CE_EXPORT u32 kob_activate_flash_file_system(connection_record* connection);

// ---- Modules on the bus ----

// A module's identification as kob_get_module_info returns it.
struct PEKU_RECORD module_info {
    u16 type;  // module id
    u8 variant;
    u8 zero3;
    u16 zero4;     // kob_get_module_info_ex may put the variant of area 27 here
    u16 revision;  // low byte the revision letter
    u16 word4;
    u16 flags;
};
PEKU_CHECK_SIZE(module_info, 12);
PEKU_CHECK_OFFSET(module_info, revision, 6);

struct PEKU_RECORD board_info {
    u16 cpu_type;  // 0xFFFF when no position answered
    u16 variant;   // from EEPROM area 27 (format 4 and up), else 0
    u16 zero;
    u32 production;  // bytes 2-5 of EEPROM area 27, 0 when unreadable
};
PEKU_CHECK_SIZE(board_info, 10);
PEKU_CHECK_OFFSET(board_info, production, 6);

CE_EXPORT u32 kob_get_board_info(u16 board, board_info* info);
// Bit (a & 15) of map[a >> 4] is set for every occupied bus address a.
CE_EXPORT u32 kob_find_modules(u16 board, u16* map);
CE_EXPORT u32 kob_get_module_info(u16 board, u16 slot, u16 layer, module_info* info);
// Also the two production words and the module name (12 bytes) of EEPROM
// area 27.
CE_EXPORT u32 kob_get_module_info_ex(u16 board, u16 slot, u16 layer, module_info* info,
                                     u32* production1, u32* production2, char* name);
// A write of write_count bytes to an I2C device on the module, then a read
// of read_count bytes (each count at most 255).
CE_EXPORT u32 kob_access_i2c_device(u16 board, u16 slot, u16 layer, u8 device, u16 write_count,
                                    const u8* write_data, u16 read_count, u8* read_buffer);
CE_EXPORT u32 kob_read_config_reg(u16 board, u16 slot, u16 layer, u16 reg, u16* value);
CE_EXPORT u32 kob_write_config_reg(u16 board, u16 slot, u16 layer, u16 reg, u16 value);

// ---- Configuration space, ports and driver calls ----

// Gives every disabled relocatable window of the module a free base below
// 0x7FFF and enables it.
CE_EXPORT u32 kob_set_base_address(u16 board, u16 slot, u16 layer);
// Port kinds: 1 carrier port (size 2), 2 second port space, 3 function
// space, 4 module configuration register, 5 32-bit register of window 1
// (size 4); any other kind does nothing and answers 0.
CE_EXPORT u32 kob_read_port(u16 board, u16 slot, u16 layer, u32 address, u16 kind, u16 size,
                            void* data);
CE_EXPORT u32 kob_write_port(u16 board, u16 slot, u16 layer, u32 address, u16 kind, u16 size,
                             void* data);
CE_EXPORT u32 kob_read_function_space(u16 board, u32 address, void* data);
CE_EXPORT u32 kob_write_function_space(u16 board, u32 address, u32 value);
// Driver calls; this board provides none, so each answers 0x09E0.
CE_EXPORT u32 kob_process_control(u16 board, u32 value, u16 direction, u8* data);
CE_EXPORT u32 kob_drv_par_control(u16 board, u16 sub, u16 direction, void* data);
CE_EXPORT u32 kob_get_vil_interrupts(u16 board, u16* first, u16* second);
CE_EXPORT u32 kob_enable_vil_interrupts(u16 board, u16 first, u16 second);
CE_EXPORT u32 kob_disable_vil_interrupts(u16 board, u16 first, u16 second);

// ---- Module EEPROM ----

struct PEKU_RECORD eeprom_info {
    u32 format_bits;  // format word bits 8-9
    u32 size;         // bytes
    u32 size_shift;   // format word bits 0-1
    u32 word4;
    u32 flag;   // format word & 4
    u32 speed;  // bits 6-7: 0 -> 400, 1 -> 1000, 2 -> 3400, 3 -> 0
};
PEKU_CHECK_SIZE(eeprom_info, 24);
PEKU_CHECK_OFFSET(eeprom_info, speed, 20);

CE_EXPORT u32 kob_read_eeprom(u16 board, u16 slot, u16 layer, u32 offset, u32 count, u8* buffer);
CE_EXPORT u32 kob_write_eeprom(u16 board, u16 slot, u16 layer, u32 offset, u32 count,
                               const u8* data);
CE_EXPORT u32 kob_get_eeprom_info(u16 board, u16 slot, u16 layer, eeprom_info* info);
CE_EXPORT u32 kob_validate_eeprom(u16 board, u16 slot, u16 layer);
CE_EXPORT u32 kob_checksum_eeprom(u16 board, u16 slot, u16 layer);
// Bit 0 of flags: also validate (open) or write (close) the header CRC.
CE_EXPORT u32 kob_open_eeprom(u16 board, u16 slot, u16 layer, u32 flags);
CE_EXPORT u32 kob_close_eeprom(u16 board, u16 slot, u16 layer, u32 flags);
CE_EXPORT u32 kob_get_free_eeprom_block(u16 board, u16 slot, u16 layer, u32* size);
// Bit 0 of flags validates the header CRC first.
CE_EXPORT u32 kob_create_eeprom_area(u16 board, u16 slot, u16 layer, u16 id, u16 length, u16 flags);
CE_EXPORT u32 kob_delete_eeprom_area(u16 board, u16 slot, u16 layer, u16 id);
CE_EXPORT u32 kob_get_eeprom_area_size(u16 board, u16 slot, u16 layer, u16 id, u16* length);
CE_EXPORT u32 kob_read_eeprom_area(u16 board, u16 slot, u16 layer, u16 id, u16 offset, u16 length,
                                   u8* buffer);
CE_EXPORT u32 kob_write_eeprom_area(u16 board, u16 slot, u16 layer, u16 id, u16 offset, u16 length,
                                    const u8* data);
CE_EXPORT u32 kob_validate_eeprom_area(u16 board, u16 slot, u16 layer, u16 id);
CE_EXPORT u32 kob_checksum_eeprom_area(u16 board, u16 slot, u16 layer, u16 id);

// ---- Service requests ----

// (connection, value): called in the board's service thread for every
// class-5 service request; the result is not used.
typedef u32 (*kob_service_callback)(connection_record* connection, u16 value);
// Starts the board's service thread once and appends callback (null: one
// that does nothing) to the process's list.
CE_EXPORT u32 kob_set_service(connection_record* connection, kob_service_callback callback);

// ---- Module drivers and tasks ----

// The library's record of a loaded module driver, its handle for channels.
struct mdd_record;
// The library's record of an open channel.
struct channel_record;

// task_install_record (peku/task.h) describes a task library to install.

// Makes sure the kernel answers: the name must begin with "ROM" (else
// 0x0902); registers PKD1: from the driver search when no kernel handle is
// found. The connection's link kind becomes 6 once the kernel answers.
CE_EXPORT u32 kob_load_vyk(connection_record* connection, const char* name);
// Loads and registers the driver for the slot (or finds it loaded).
CE_EXPORT u32 kob_load_mdd(connection_record* connection, u16 slot, u16 layer, u16 instance,
                           u16 key, u32 unused, mdd_record** handle);
// *index: in, the occurrence wanted; out, the number of tasks running the
// program. 0x08E0 when no task has it.
CE_EXPORT u32 kob_get_task_number_prog(connection_record* connection, u16 program, u16* index,
                                       u16* task);
// Loads the task library the record names and installs it in the kernel;
// *task (may be null) gets the task number the kernel assigned.
CE_EXPORT u32 kob_transfer_and_install(connection_record* connection,
                                       const task_install_record* record, u16* task);
// kob_transfer_and_install on a kernel connection (link kind 6); 0x09E0 on
// any other.
CE_EXPORT u32 kob_install_task(connection_record* connection, const task_install_record* record,
                               u32 unused, u16* task);
// Carries out an installation script line by line; the first line that
// fails ends it with its result. 0x0507 when the file cannot be opened,
// 0x1207 for a line that does not parse.
CE_EXPORT u32 kob_execute_ins_file(connection_record* connection, const char* path);
// Not served on this board: 0x09E0, nothing checked or stored.
CE_EXPORT u32 kob_transfer_program(connection_record* connection, const char* file, u16 program,
                                   u32* unused);
CE_EXPORT u32 kob_enable_debugging(connection_record* connection, const char* file, u16 task,
                                   u32 unused);

// ---- Module driver services ----

// The driver's two version words (on the kernel link its
// module_version_record).
CE_EXPORT u32 kob_get_mdd_version(mdd_record* driver, u32* first, u32* second);
// Resets the driver instance; its channel records are freed.
CE_EXPORT u32 kob_reset_mdd(mdd_record* driver);
// One of the driver's texts (selector (high << 8) + low), zero-terminated;
// *length: in, the capacity of text; out, the bytes the driver gave.
CE_EXPORT u32 kob_read_infotext(mdd_record* driver, u16 high, u16 low, u16* length, char* text);
// The driver's device status service for a 12-byte request.
CE_EXPORT u32 kob_device_status(mdd_record* driver, const void* request, u16* value);
// A scan operation on the channel (device link); *length is the capacity.
CE_EXPORT u32 kob_scan_channel(channel_record* channel, u16 operation, u16* length, void* data);
// The driver's channel handles from start on, each turned into its
// channel_record (made when the library had none); *length is the capacity.
CE_EXPORT u32 kob_scan_handles(mdd_record* driver, u32 start, u16* length, u32* handles);
// Not provided: stores and answers 0x09E0, whatever its arguments.
CE_EXPORT u32 kob_mdd_eeprom_area();

// ---- Channels ----

// Called with (channel, user value, message length, message data) for every
// message the channel sends.
using kob_channel_callback = u32 (*)(channel_record* channel, u32 user, u32 length, void* data);
CE_EXPORT u32 kob_open_channel(mdd_record* driver, u16 record_length, const void* open_record,
                               kob_channel_callback callback, u32 user, channel_record** channel);
CE_EXPORT u32 kob_close_channel(channel_record** channel);
// Hands the channel to a task: function of task gets {u16 slot address, u16
// instance, u16 driver task, u32 channel handle}; the library forgets it.
CE_EXPORT u32 kob_export_channel_handle(connection_record* connection, u16 task, u16 function,
                                        channel_record** channel);
CE_EXPORT u32 kob_read_channel_uchar(channel_record* channel, u8* value);
CE_EXPORT u32 kob_read_channel_ushort(channel_record* channel, u16* value);
CE_EXPORT u32 kob_read_channel_short(channel_record* channel, i16* value);
CE_EXPORT u32 kob_read_channel_ulong(channel_record* channel, u32* value);
CE_EXPORT u32 kob_read_channel_long(channel_record* channel, i32* value);
// *length: in, the capacity (or the bytes to write), of which the low 16
// bits count; out, the bytes moved (0 on an error).
CE_EXPORT u32 kob_read_channel_block(channel_record* channel, u32* length, void* buffer);
CE_EXPORT u32 kob_trigger_channel(channel_record* channel);
CE_EXPORT u32 kob_write_channel_uchar(channel_record* channel, u8 value);
CE_EXPORT u32 kob_write_channel_ushort(channel_record* channel, u16 value);
CE_EXPORT u32 kob_write_channel_short(channel_record* channel, i16 value);
CE_EXPORT u32 kob_write_channel_ulong(channel_record* channel, u32 value);
CE_EXPORT u32 kob_write_channel_long(channel_record* channel, i32 value);
CE_EXPORT u32 kob_write_channel_block(channel_record* channel, u32* length, const void* data);
// A channel command with length bytes of input data.
CE_EXPORT u32 kob_channel_control(channel_record* channel, u16 command, u16 length, void* data);
// A channel command that answers data; *length: in, the capacity; out, the
// answer's length (0 on an error).
CE_EXPORT u32 kob_channel_info(channel_record* channel, u16 command, u16* length, void* data);
// Not provided: store and answer 0x09E0, whatever their arguments.
CE_EXPORT u32 kob_check_handle_valid();
CE_EXPORT u32 kob_get_channel_id();

// ---- Settings ----

// The NTP record of kob_get_ntp and kob_set_ntp.
struct ntp_settings {
    u32 word[6];
    char* name;
    u32 capacity;  // kob_get_ntp: the capacity of name in bytes
};

CE_EXPORT u32 kob_read_current_lan(connection_record* connection, void* record, u16 size);
CE_EXPORT u32 kob_write_current_lan(connection_record* connection, const void* record, u16 size);
CE_EXPORT u32 kob_read_current_wlan(connection_record* connection, void* record);
CE_EXPORT u32 kob_write_current_wlan(connection_record* connection, const void* record);
CE_EXPORT u32 kob_get_hostname(connection_record* connection, char* text, u16 size);
CE_EXPORT u32 kob_set_hostname(connection_record* connection, const char* name);
CE_EXPORT u32 kob_get_timezone(connection_record* connection, void* record);
CE_EXPORT u32 kob_set_timezone(connection_record* connection, const void* record);
CE_EXPORT u32 kob_get_ntp(connection_record* connection, ntp_settings* record);
CE_EXPORT u32 kob_set_ntp(connection_record* connection, const ntp_settings* record);
CE_EXPORT u32 kob_get_time(connection_record* connection, FILETIME* time);
CE_EXPORT u32 kob_set_time(connection_record* connection, const FILETIME* time);
// version and image (16 bytes each) may be null; image gets the Windows CE
// image version words at offsets 4, 8 and 12.
CE_EXPORT u32 kob_get_os_version_ex(connection_record* connection, u8* version, u8* image);
CE_EXPORT u32 kob_get_ntpserver(connection_record* connection, char* text, u16 size);
CE_EXPORT u32 kob_set_ntpserver(connection_record* connection, const char* name);
// The LAN settings, current or stored: *source (may be null) says which to
// read (bit 0 the copy in EEPROM area 40, bit 1 the current settings; 0 both)
// and gets the one read (1 or 2).
CE_EXPORT u32 kob_read_lan_settings(connection_record* connection, void* record, u16* source);
// Writes the stored copy, first the current settings when also_current is
// not 0; the first four bytes of the MAC address cannot change.
CE_EXPORT u32 kob_write_lan_settings(connection_record* connection, void* record, u32 also_current);
CE_EXPORT u32 kob_read_eep_lan(connection_record* connection, void* record, u16 size);
CE_EXPORT u32 kob_write_eep_lan(connection_record* connection, const void* record, u16 size);
CE_EXPORT u32 kob_read_eep_wlan(connection_record* connection, void* record);
// The stored copy keeps the key flag but never the keys.
CE_EXPORT u32 kob_write_eep_wlan(connection_record* connection, const void* record);
CE_EXPORT u32 kob_get_macset_supported();
