// The library's macro requests as one table: every request that a wrapper
// sends is a row with its word (command in the low byte, length code in the
// high byte), the parameter bytes after the two-byte head, the reply area it
// announces and the output that is zeroed before the handle check. The
// family pattern runs on the rows: preset, handle check, request through the
// connection's op_send_macro, and kernel errors returned without being
// stored. Internal to kobwce.
#pragma once

#include <cstring>

#include "library.h"

enum class lib_macro : u8 {
    // Tasks and programs.
    read_par_uchar,
    read_par_ushort,
    read_par_ulong,
    read_par_block,
    write_par_ushort,
    task_info,
    call_func,
    wakeup_ii_task,
    wakeup_ni_task,
    wakeup_ti_task,
    sleep_task,
    task_status,
    task_by_irq,
    task_by_prog,
    task_stats,
    task_stats_command,
    installed_tasks,
    call_proc,
    get_data_sema,
    release_data_sema,
    get_data,
    set_data,
    get_par_sema,
    release_par_sema,
    write_par_uchar,
    write_par_ulong,
    write_par_block,
    pgm_in_rom,
    read_data_byte,
    read_data_word,
    read_data_dword,
    write_data_byte,
    write_data_word,
    write_data_dword,
    // Buffers.
    create_buffer,
    delete_buffer,
    clear_buffer,
    buffer_status,
    read_buffer_byte,
    read_buffer_word,
    read_buffer_dword,
    write_buffer_byte,
    write_buffer_word,
    write_buffer_dword,
    get_buffer_all,
    get_buffer_part,
    set_buffer_all,
    set_buffer_part,
    // Memory and I/O.
    read_memory,
    write_memory,
    free_ram,
    allocate_ram,
    read_io_byte,
    read_io_word,
    read_io_long,
    write_io_byte,
    write_io_word,
    write_io_long,
    // Clock, CMOS, LED, cache and the operating system.
    rtc_status,
    rtc_interrupt_status,
    set_rtc_mode,
    get_alarm,
    set_alarm,
    read_cmos,
    write_cmos,
    led_on,
    led_off,
    led_status,
    cache_control,
    type_check,
    mini_os_error,
    config_ybus_address,
    // Flash and the start of another operating system.
    flash_control,
    erase_flash,
    write_flash,
    read_flash,
    set_start_address,
    copy_and_start_rom,
    start_protected_mode,
};

struct lib_macro_row {
    lib_macro id;
    u16 word;        // command | length code << 8
    u8 params;       // parameter bytes after the head (a long form's length word included)
    u16 reply_area;  // head included; for a sized row, added to the caller's count
    bool sized;      // the reply area grows with the count the request asks for
    u8 preset;       // bytes of the output zeroed before the handle check
};

// clang-format off
inline constexpr lib_macro_row LIB_MACRO_ROWS[] = {
    {lib_macro::read_par_uchar,       0x1458, 4,  3,  false, 0},
    {lib_macro::read_par_ushort,      0x2459, 4,  4,  false, 0},
    {lib_macro::read_par_ulong,       0x445A, 4,  6,  false, 0},
    {lib_macro::read_par_block,       0xF64C, 6,  4,  true,  0},
    {lib_macro::write_par_ushort,     0x065D, 6,  2,  false, 0},
    {lib_macro::task_info,            0x442F, 4,  6,  false, 0},
    {lib_macro::call_func,            0xEE44, 8,  6,  true,  0},
    {lib_macro::wakeup_ii_task,       0x0241, 2,  2,  false, 0},
    {lib_macro::wakeup_ni_task,       0x0341, 3,  2,  false, 0},
    {lib_macro::wakeup_ti_task,       0x0F41, 18, 2,  false, 0},
    {lib_macro::sleep_task,           0x0242, 2,  2,  false, 0},
    {lib_macro::task_status,          0x1243, 2,  3,  false, 2},
    {lib_macro::task_by_irq,          0x313A, 1,  5,  false, 0},
    {lib_macro::task_by_prog,         0x444E, 4,  6,  false, 0},
    // Sized so that a request without a record announces no reply area.
    {lib_macro::task_stats,           0xF62F, 6,  0,  true,  0},
    {lib_macro::task_stats_command,   0x042F, 4,  2,  false, 0},
    {lib_macro::installed_tasks,      0xF24F, 2,  132, false, 0},
    {lib_macro::call_proc,            0x0445, 4,  2,  false, 0},
    {lib_macro::get_data_sema,        0x223E, 2,  4,  false, 0},
    {lib_macro::release_data_sema,    0x023F, 2,  2,  false, 0},
    {lib_macro::get_data,             0xF853, 8,  4,  true,  0},
    {lib_macro::set_data,             0x0F57, 8,  2,  false, 0},
    {lib_macro::get_par_sema,         0x223C, 2,  4,  false, 0},
    {lib_macro::release_par_sema,     0x023D, 2,  2,  false, 0},
    {lib_macro::write_par_uchar,      0x055C, 5,  2,  false, 0},
    {lib_macro::write_par_ulong,      0x085E, 8,  2,  false, 0},
    {lib_macro::write_par_block,      0x0F4D, 6,  2,  false, 0},
    {lib_macro::pgm_in_rom,           0x2238, 2,  4,  false, 0},
    {lib_macro::read_data_byte,       0x1650, 6,  3,  false, 0},
    {lib_macro::read_data_word,       0x2651, 6,  4,  false, 0},
    {lib_macro::read_data_dword,      0x4652, 6,  6,  false, 0},
    {lib_macro::write_data_byte,      0x0754, 7,  2,  false, 0},
    {lib_macro::write_data_word,      0x0855, 8,  2,  false, 0},
    {lib_macro::write_data_dword,     0x0A56, 10, 2,  false, 0},
    {lib_macro::create_buffer,        0x8A60, 10, 10, false, 0},
    {lib_macro::delete_buffer,        0x0461, 4,  2,  false, 0},
    {lib_macro::clear_buffer,         0x0462, 4,  2,  false, 0},
    {lib_macro::buffer_status,        0x8463, 4,  10, false, 0},
    {lib_macro::read_buffer_byte,     0x1464, 4,  3,  false, 0},
    {lib_macro::read_buffer_word,     0x2465, 4,  4,  false, 0},
    {lib_macro::read_buffer_dword,    0x4466, 4,  6,  false, 0},
    {lib_macro::write_buffer_byte,    0x0568, 5,  2,  false, 0},
    {lib_macro::write_buffer_word,    0x0669, 6,  2,  false, 0},
    {lib_macro::write_buffer_dword,   0x086A, 8,  2,  false, 0},
    {lib_macro::get_buffer_all,       0xF867, 8,  4,  true,  0},
    {lib_macro::get_buffer_part,      0xE867, 8,  4,  true,  0},
    {lib_macro::set_buffer_all,       0x0F6B, 8,  4,  false, 0},
    {lib_macro::set_buffer_part,      0x2E6B, 8,  4,  false, 0},
    {lib_macro::read_memory,          0xF626, 6,  4,  true,  0},
    {lib_macro::write_memory,         0x0F2E, 6,  2,  false, 0},
    {lib_macro::free_ram,             0x4222, 2,  6,  false, 0},
    {lib_macro::allocate_ram,         0x8A22, 10, 10, false, 0},
    {lib_macro::read_io_byte,         0x1227, 2,  3,  false, 0},
    {lib_macro::read_io_word,         0x2227, 2,  4,  false, 0},
    {lib_macro::read_io_long,         0x4227, 2,  6,  false, 0},
    {lib_macro::write_io_byte,        0x0323, 3,  2,  false, 0},
    {lib_macro::write_io_word,        0x0423, 4,  2,  false, 0},
    {lib_macro::write_io_long,        0x0623, 6,  2,  false, 0},
    {lib_macro::rtc_status,           0x2034, 0,  4,  false, 2},
    {lib_macro::rtc_interrupt_status, 0x1034, 0,  3,  false, 1},
    {lib_macro::set_rtc_mode,         0x0235, 2,  2,  false, 0},
    {lib_macro::get_alarm,            0x4036, 0,  6,  false, 0},
    {lib_macro::set_alarm,            0x0437, 4,  2,  false, 0},
    {lib_macro::read_cmos,            0xF446, 4,  4,  true,  0},
    {lib_macro::write_cmos,           0x0F47, 4,  2,  false, 0},
    {lib_macro::led_on,               0x0030, 0,  2,  false, 0},
    {lib_macro::led_off,              0x0031, 0,  2,  false, 0},
    {lib_macro::led_status,           0x1033, 0,  3,  false, 2},
    {lib_macro::cache_control,        0x1139, 1,  3,  false, 0},
    {lib_macro::type_check,           0x2001, 0,  4,  false, 0},
    {lib_macro::mini_os_error,        0x2002, 0,  4,  false, 0},
    {lib_macro::config_ybus_address,  0x2003, 0,  4,  false, 0},
    {lib_macro::flash_control,        0x242A, 4,  4,  false, 0},
    {lib_macro::erase_flash,          0x2A2B, 10, 4,  false, 0},
    {lib_macro::write_flash,          0x0F2C, 8,  2,  false, 0},
    {lib_macro::read_flash,           0xF82D, 8,  4,  true,  0},
    {lib_macro::set_start_address,    0x2525, 5,  4,  false, 0},
    {lib_macro::copy_and_start_rom,   0x2125, 1,  4,  false, 0},
    {lib_macro::start_protected_mode, 0x2625, 6,  4,  false, 0},
};
// clang-format on

constexpr const lib_macro_row& lib_row(lib_macro id) { return LIB_MACRO_ROWS[static_cast<u8>(id)]; }

constexpr bool lib_rows_in_order() {
    for (u32 i = 0; i < sizeof LIB_MACRO_ROWS / sizeof LIB_MACRO_ROWS[0]; ++i)
        if (static_cast<u32>(LIB_MACRO_ROWS[i].id) != i) return false;
    return true;
}
static_assert(lib_rows_in_order(), "each row stands at the place of its id");

// The further data of a long request.
struct lib_payload {
    const void* data = nullptr;
    u16 length = 0;
};

// Sends one row: params are the parameter bytes (the row's count of them),
// reply_count the count a sized row asks for, dest the reply data's
// destination. m receives the request and its reply.
error_code lib_send_row(connection_record* connection, const lib_macro_row& row, const u8* params,
                        u16 reply_count, void* dest, lib_payload payload, macro_request* m);

// The connection a buffer handle belongs to.
inline connection_record* lib_owner(const buffer_handle* b) {
    return ptr_at<connection_record>(b->connection);
}

// A request of row M with its parameters in frame order, each sent with its
// own width, little-endian. No handle check.
template <lib_macro M, class... P>
error_code lib_request_into(connection_record* c, macro_request& m, u16 reply_count, void* dest,
                            lib_payload payload, P... params) {
    constexpr const lib_macro_row& row = lib_row(M);
    static_assert((sizeof(P) + ... + 0) == row.params, "the row's parameter bytes");
    u8 bytes[(sizeof(P) + ... + 0) + 1];
    u8* at = bytes;
    ((std::memcpy(at, &params, sizeof params), at += sizeof params), ...);
    return lib_send_row(c, row, bytes, reply_count, dest, payload, &m);
}

template <lib_macro M, class... P>
error_code lib_request(connection_record* c, void* dest, P... params) {
    macro_request m;
    return lib_request_into<M>(c, m, 0, dest, {}, params...);
}

// The family pattern: the row's preset of the output, the handle check
// (0x14E0), then the request.
template <lib_macro M>
void lib_preset(void* dest) {
    if constexpr (lib_row(M).preset != 0) std::memset(dest, 0, lib_row(M).preset);
}

template <lib_macro M, class... P>
error_code lib_family(connection_record* c, void* dest, P... params) {
    lib_preset<M>(dest);
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    return lib_request<M>(c, dest, params...);
}

// Runs step(done, chunk, more) over count bytes in chunks of at most limit
// bytes: a count of 0 makes one step of 0 bytes; a step clears more to end
// the transfer early. A limit of 0 with bytes left ends it with refusal
// (stored) instead of repeating a step that moves nothing.
template <class Step>
error_code lib_chunked(u32 count, u32 limit, error_code refusal, Step step) {
    u32 done = 0;
    do {
        u32 chunk = count - done < limit ? count - done : limit;
        if (chunk == 0 && count > done) return lib_fail(refusal);
        bool more = true;
        if (error_code r = step(done, chunk, more)) return r;
        done += chunk;
        if (!more) break;
    } while (done < count);
    return ERR_OK;
}
