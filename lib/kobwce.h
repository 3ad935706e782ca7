// The exported functions of the application library kobwce.dll, as
// applications on the CPU module call them. Every function returns a 16-bit
// error_code in a 32-bit result unless its comment says otherwise.
#pragma once

#include <windows.h>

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

// ---- Board control ----

// Resets board 0 after emptying every connection's lists; may not return.
CE_EXPORT u32 kob_reset_board(u16 board, u16 timeout);
// Powers the board down; 0 when the power-down has begun.
CE_EXPORT u32 kob_activity_down(connection_record* connection);
CE_EXPORT u32 kob_deactivate_flash_file_system(connection_record* connection);
CE_EXPORT u32 kob_activate_flash_file_system(connection_record* connection);

// ---- Module drivers and tasks ----

// The library's record of a loaded module driver, its handle for channels.
struct mdd_record;
// The library's record of an open channel.
struct channel_record;

// The description of a task library to install: 22 bytes, read byte by
// byte.
struct PEKU_RECORD task_install_record {
    u32 file_name;  // address of the zero-terminated 8-bit name, at most 255 characters
    u16 program;
    u16 program_high;  // upper half of the registration's program word
    u16 task_number;   // 0: the first free number
    u16 task_kind;
    u16 level;
    u16 interrupt;
    u16 flags;
    u32 data_size;
};
PEKU_CHECK_SIZE(task_install_record, 22);
PEKU_CHECK_OFFSET(task_install_record, program, 4);
PEKU_CHECK_OFFSET(task_install_record, task_number, 8);
PEKU_CHECK_OFFSET(task_install_record, task_kind, 10);
PEKU_CHECK_OFFSET(task_install_record, level, 12);
PEKU_CHECK_OFFSET(task_install_record, interrupt, 14);
PEKU_CHECK_OFFSET(task_install_record, flags, 16);
PEKU_CHECK_OFFSET(task_install_record, data_size, 18);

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

// ---- Channels ----

// Called with (channel, user value, message length, message data) for every
// message the channel sends.
using kob_channel_callback = u32 (*)(channel_record* channel, u32 user, u32 length, void* data);
CE_EXPORT u32 kob_open_channel(mdd_record* driver, u16 record_length, const void* open_record,
                               kob_channel_callback callback, u32 user, channel_record** channel);
CE_EXPORT u32 kob_close_channel(channel_record** channel);
// *length: in, the capacity (or the bytes to write); out, the bytes moved.
CE_EXPORT u32 kob_read_channel_block(channel_record* channel, u32* length, void* buffer);
CE_EXPORT u32 kob_write_channel_block(channel_record* channel, u32* length, const void* data);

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
