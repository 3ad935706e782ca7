// Tasks and programs: the kernel's task parameters, task header words, task
// functions and program versions, as rows of the macro table.
#include <cstring>

#include "kobwce.h"
#include "library.h"
#include "macro_rows.h"
#include "peku/kernel.h"

namespace {

// The build date "dd.mm.yy" of the kernel's parameter block.
constexpr u32 DATE_LENGTH = 8;

u32 digit(u8 c) { return static_cast<u32>(c - '0'); }
u32 two_digits(const u8* p) { return digit(p[0]) * 10 + digit(p[1]); }

}  // namespace

CE_EXPORT u32 kob_read_par_uchar(connection_record* c, u16 task, u16 offset, u8* value) {
    return lib_family<lib_macro::read_par_uchar>(c, value, task, offset);
}

CE_EXPORT u32 kob_read_par_ushort(connection_record* c, u16 task, u16 offset, u16* value) {
    return lib_family<lib_macro::read_par_ushort>(c, value, task, offset);
}

CE_EXPORT u32 kob_read_par_ulong(connection_record* c, u16 task, u16 offset, u32* value) {
    return lib_family<lib_macro::read_par_ulong>(c, value, task, offset);
}

CE_EXPORT u32 kob_write_par_ushort(connection_record* c, u16 task, u16 offset, u16 value) {
    return lib_family<lib_macro::write_par_ushort>(c, nullptr, task, offset, value);
}

CE_EXPORT u32 kob_read_par_block(connection_record* c, u16 task, u16 offset, u16* length,
                                 u8* buffer) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    error_code r = lib_chunked(
        *length, c->reply_block_limit, ERR_OUT_PARAM_COUNT, [&](u32 done, u32 chunk, bool&) {
            macro_request m;
            u16 n = static_cast<u16>(chunk);
            return lib_request_into<lib_macro::read_par_block>(c, m, n, buffer + done, {}, n, task,
                                                               static_cast<u16>(offset + done));
        });
    if (r != ERR_OK) *length = 0;
    return r;
}

CE_EXPORT u32 kob_task_info(connection_record* c, u16 task, u16 offset, u8* buffer) {
    return lib_family<lib_macro::task_info>(c, buffer, task, offset);
}

CE_EXPORT u32 kob_call_func(connection_record* c, u16 task, u16 function, u16* in_length,
                            const u8* in_data, u16* out_length, u8* out_data) {
    if (lib_check_handle(c)) {
        *out_length = 0;
        return ERR_HANDLE_INVALID;
    }
    if (*in_length > c->send_block_limit) {
        *out_length = 0;
        return lib_fail(ERR_IN_PARAM_COUNT);
    }
    if (*out_length > c->reply_block_limit) {
        *out_length = 0;
        return lib_fail(ERR_OUT_PARAM_COUNT);
    }
    macro_request m;
    error_code r =
        lib_request_into<lib_macro::call_func>(c, m, *out_length, out_data, {in_data, *in_length},
                                               u16(*in_length + 8), *out_length, task, function);
    *in_length = r == ERR_OK ? m.extra_word : 0;
    *out_length = r == ERR_OK ? m.data_length : 0;
    return r;
}

CE_EXPORT u32 kob_get_prog_version(connection_record* c, u16 task, u32* version, u32* date) {
    // Header bytes 4-7: u16 program number, the major version character and
    // the version letter.
    u8 header[4];
    if (error_code r = static_cast<error_code>(kob_task_info(c, task, 4, header))) return r;
    u32 word = u32(header[3]) << 16 | digit(header[2]) << 24;
    if (task != 0) {
        *date = 0;
        *version = word;
        return ERR_OK;
    }
    // The kernel itself: its build and build date are texts of its
    // parameter block.
    u32 build;
    if (c->link_kind == LINK_KERNEL) {
        u8 ident[SPB_IDENT_LENGTH];
        u16 length = sizeof ident;
        if (error_code r =
                static_cast<error_code>(kob_read_par_block(c, 0, SPB_IDENT, &length, ident)))
            return r;
        const u8* d = ident + (SPB_IDENT_BUILD - SPB_IDENT);
        build = digit(d[0]) * 100 + two_digits(d + 1);
    } else {
        u16 chars = 0;
        if (error_code r =
                static_cast<error_code>(kob_read_par_ushort(c, 0, SPB_IDENT_BUILD, &chars)))
            return r;
        u8 text[2] = {static_cast<u8>(chars), static_cast<u8>(chars >> 8)};
        build = two_digits(text);
    }
    u8 when[DATE_LENGTH];
    u16 length = sizeof when;
    if (error_code r =
            static_cast<error_code>(kob_read_par_block(c, 0, SPB_BUILD_DATE, &length, when)))
        return r;
    u16 century = 0;
    if (error_code r =
            static_cast<error_code>(kob_read_par_ushort(c, 0, SPB_FIXED_CHARS, &century)))
        return r;
    u8 century_text[2] = {static_cast<u8>(century), static_cast<u8>(century >> 8)};
    u32 year = two_digits(century_text) * 100 + two_digits(when + 6);
    *date = two_digits(when) | two_digits(when + 3) << 8 | year << 16;
    *version = build | word;
    return ERR_OK;
}
