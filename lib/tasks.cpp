// Tasks and programs: waking, sleeping and looking up tasks, their
// statistics, procedures, functions, semaphores, data and parameter areas
// and program versions, as rows of the macro table; and the installation of
// a task library through the host driver.
#include <pkfuncs.h>

#include <cstring>

#include "kobwce.h"
#include "library.h"
#include "macro_rows.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/timer.h"

namespace {

// The build date "dd.mm.yy" of the kernel's parameter block.
constexpr u32 DATE_LENGTH = 8;

// There is no range check, so the caller must pass an ASCII digit: '7' (0x37) gives 7.
u32 digit(u8 c) { return static_cast<u32>(c - '0'); }
// Reads exactly two characters and needs no terminator: "07" gives 7, "42" gives 42.
u32 two_digits(const u8* p) { return digit(p[0]) * 10 + digit(p[1]); }

// Reply words of the lookups before the kernel writes them.
constexpr u16 NO_TASK = 0xFFFF;

// The lock word of a semaphore request: 0 when the semaphore was free and
// is now held, else (0xFFFF) it was held already: held, stored.
template <lib_macro M>
error_code take_sema(connection_record* c, u16 task, error_code held) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    u8 word[2] = {};
    // A failure of the request itself is returned first, so the held code means that the request
    // succeeded and its lock word was not 0.
    if (error_code r = lib_request<M>(c, word, task)) return r;
    return lib_get16(word) ? lib_fail(held) : ERR_OK;
}

// The chunk loop of the area transfers: *length in, the bytes asked for;
// out, the same on success and 0 on an error.
template <class L, class Step>
error_code area_transfer(L* length, u32 limit, error_code refusal, Step step) {
    // The step gets the bytes already moved and the size of this chunk. The callers add done both
    // to their buffer and to the area offset, so that the two advance together.
    error_code r = lib_chunked(*length, limit, refusal,
                               [&](u32 done, u32 chunk, bool&) { return step(done, chunk); });
    // An error in a later chunk also gives 0, although earlier chunks may already have been moved.
    // The caller must not read 0 as "nothing was changed".
    if (r != ERR_OK) *length = 0;
    return r;
}

}  // namespace

// In these wrappers the pointer for the reply comes second, and the request's own parameters
// follow it in order, here the task and then the offset.
CE_EXPORT u32 kob_read_par_uchar(connection_record* c, u16 task, u16 offset, u8* value) {
    return lib_family<lib_macro::read_par_uchar>(c, value, task, offset);
}

CE_EXPORT u32 kob_read_par_ushort(connection_record* c, u16 task, u16 offset, u16* value) {
    return lib_family<lib_macro::read_par_ushort>(c, value, task, offset);
}

CE_EXPORT u32 kob_read_par_ulong(connection_record* c, u16 task, u16 offset, u32* value) {
    return lib_family<lib_macro::read_par_ulong>(c, value, task, offset);
}

// A write expects no reply data, so the reply pointer is null and the value goes last among the
// request's parameters.
CE_EXPORT u32 kob_write_par_ushort(connection_record* c, u16 task, u16 offset, u16 value) {
    return lib_family<lib_macro::write_par_ushort>(c, nullptr, task, offset, value);
}

CE_EXPORT u32 kob_write_par_uchar(connection_record* c, u16 task, u16 offset, u8 value) {
    return lib_family<lib_macro::write_par_uchar>(c, nullptr, task, offset, value);
}

CE_EXPORT u32 kob_write_par_ulong(connection_record* c, u16 task, u16 offset, u32 value) {
    return lib_family<lib_macro::write_par_ulong>(c, nullptr, task, offset, value);
}

CE_EXPORT u32 kob_read_par_block(connection_record* c, u16 task, u16 offset, u16* length,
                                 u8* buffer) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // The data comes back in the reply, so the reply limit bounds a chunk; the write below is
    // bounded by the send limit instead.
    return area_transfer(length, c->reply_block_limit, ERR_OUT_PARAM_COUNT, [&](u32 done, u32 n) {
        macro_request m;
        // With offset 100, a chunk that starts at done = 200 asks for area offset 300 and lands at
        // buffer + 200. The request carries a 16-bit offset, so offset plus length must stay
        // within 64 KB.
        return lib_request_into<lib_macro::read_par_block>(c, m, u16(n), buffer + done, {}, u16(n),
                                                           task, static_cast<u16>(offset + done));
    });
}

CE_EXPORT u32 kob_write_par_block(connection_record* c, u16 task, u16 offset, u16* length,
                                  const u8* data) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    return area_transfer(length, c->send_block_limit, ERR_IN_PARAM_COUNT, [&](u32 done, u32 n) {
        macro_request m;
        // The length word counts itself, the task and the offset (2 bytes each) as well as the
        // data: a chunk of 10 bytes sends 16.
        return lib_request_into<lib_macro::write_par_block>(c, m, 0, nullptr, {data + done, u16(n)},
                                                            u16(n + 6), task,
                                                            static_cast<u16>(offset + done));
    });
}

CE_EXPORT u32 kob_get_par_sema(connection_record* c, u16 task) {
    return take_sema<lib_macro::get_par_sema>(c, task, ERR_PAR_SEMA_LOCKED);
}

CE_EXPORT u32 kob_release_par_sema(connection_record* c, u16 task) {
    return lib_family<lib_macro::release_par_sema>(c, nullptr, task);
}

// ---- Data areas ----

CE_EXPORT u32 kob_get_data_sema(connection_record* c, u16 task) {
    return take_sema<lib_macro::get_data_sema>(c, task, ERR_DATA_SEMA_LOCKED);
}

CE_EXPORT u32 kob_release_data_sema(connection_record* c, u16 task) {
    return lib_family<lib_macro::release_data_sema>(c, nullptr, task);
}

CE_EXPORT u32 kob_get_data(connection_record* c, u16 task, u32 offset, u32* length, u8* buffer) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    return area_transfer(length, c->reply_block_limit, ERR_OUT_PARAM_COUNT, [&](u32 done, u32 n) {
        macro_request m;
        // Data areas have 32-bit offsets, so the sum goes into the request uncut, unlike that of
        // the parameter block.
        return lib_request_into<lib_macro::get_data>(c, m, u16(n), buffer + done, {}, u16(n), task,
                                                     offset + done);
    });
}

CE_EXPORT u32 kob_set_data(connection_record* c, u16 task, u32 offset, u32* length,
                           const u8* data) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    return area_transfer(length, c->send_block_limit, ERR_IN_PARAM_COUNT, [&](u32 done, u32 n) {
        macro_request m;
        // 8 bytes precede the data here, not 6, because the offset takes 4: length word 2, task 2,
        // offset 4. A chunk of 10 bytes sends 18.
        return lib_request_into<lib_macro::set_data>(c, m, 0, nullptr, {data + done, u16(n)},
                                                     u16(n + 8), task, offset + done);
    });
}

CE_EXPORT u32 kob_read_data_byte(connection_record* c, u16 task, u32 offset, u8* value) {
    return lib_family<lib_macro::read_data_byte>(c, value, task, offset);
}

CE_EXPORT u32 kob_read_data_word(connection_record* c, u16 task, u32 offset, u16* value) {
    return lib_family<lib_macro::read_data_word>(c, value, task, offset);
}

CE_EXPORT u32 kob_read_data_dword(connection_record* c, u16 task, u32 offset, u32* value) {
    return lib_family<lib_macro::read_data_dword>(c, value, task, offset);
}

CE_EXPORT u32 kob_write_data_byte(connection_record* c, u16 task, u32 offset, u8 value) {
    return lib_family<lib_macro::write_data_byte>(c, nullptr, task, offset, value);
}

CE_EXPORT u32 kob_write_data_word(connection_record* c, u16 task, u32 offset, u16 value) {
    return lib_family<lib_macro::write_data_word>(c, nullptr, task, offset, value);
}

CE_EXPORT u32 kob_write_data_dword(connection_record* c, u16 task, u32 offset, u32 value) {
    return lib_family<lib_macro::write_data_dword>(c, nullptr, task, offset, value);
}

// ---- Waking, sleeping, state and lookups ----

CE_EXPORT u32 kob_wakeup_ii_task(connection_record* c, u16 task) {
    return lib_family<lib_macro::wakeup_ii_task>(c, nullptr, task);
}

CE_EXPORT u32 kob_wakeup_ni_task(connection_record* c, u16 task, u8 mode) {
    return lib_family<lib_macro::wakeup_ni_task>(c, nullptr, task, mode);
}

CE_EXPORT u32 kob_wakeup_ti_task(connection_record* c, u16 task, const timer_start_record* start) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    timer_start_record copy;
    // start must point to a whole record, as there is no null check. The bytewise copy gives the
    // request a record by value.
    std::memcpy(&copy, start, sizeof copy);
    // The length word itself, the task number and the record.
    constexpr u16 LENGTH = 2 + 2 + sizeof(timer_start_record);
    return lib_request<lib_macro::wakeup_ti_task>(c, nullptr, LENGTH, task, copy);
}

CE_EXPORT u32 kob_sleep_task(connection_record* c, u16 task) {
    return lib_family<lib_macro::sleep_task>(c, nullptr, task);
}

CE_EXPORT u32 kob_get_task_status(connection_record* c, u16 task, u16* state) {
    return lib_family<lib_macro::task_status>(c, state, task);
}

CE_EXPORT u32 kob_get_task_number_int(connection_record* c, u8 source, u16* task) {
    // u16 task number, u8 found flag.
    u8 reply[3] = {0xFF, 0xFF, 0};
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // The reply starts as 0xFFFF, so a request that fails without writing it reads as no task.
    error_code r = lib_request<lib_macro::task_by_irq>(c, reply, source);
    u16 found = lib_get16(reply);
    // The number is tested before r: an unwritten reply ends as ERR_IRQ_UNUSED whatever the
    // request returned, and *task keeps its old value. r goes back to the caller once a task
    // number has arrived.
    if (found == NO_TASK) return lib_fail(ERR_IRQ_UNUSED);
    *task = found;
    return r;
}

// *index works both ways: in, the occurrence wanted, counted from 0; out, the number of tasks
// running the program, or 0 when the first request fails. A caller that loops over the occurrences
// must therefore set it again before each call.
CE_EXPORT u32 kob_get_task_number_prog(connection_record* c, u16 program, u16* index, u16* task) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // u16 count of the tasks running the program, u16 the task of the
    // occurrence asked for (the last one for occurrence 0).
    u8 reply[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Occurrence 0 serves to learn the count; its task is the last one, which is already the
    // answer when there is just one.
    if (error_code r = lib_request<lib_macro::task_by_prog>(c, reply, u16(0), program)) {
        *index = 0;
        return r;
    }
    const u16 count = lib_get16(reply);
    // With a count of 3 the valid indexes are 0 to 2. The count is handed back on this refusal
    // too, so the caller can see how far it may go.
    if (count == 0 || *index >= count) {
        *index = count;
        return lib_fail(ERR_TASK_NOT_INSTALLED);
    }
    // The kernel counts occurrences from 1, as 0 means the last: *index 1 of 3 tasks asks for
    // occurrence 2.
    if (count > 1) {
        // Clears the first answer, so that its task number cannot pass for that of the second
        // request.
        std::memset(reply, 0xFF, sizeof reply);
        if (error_code r =
                lib_request<lib_macro::task_by_prog>(c, reply, u16(*index + 1), program)) {
            *index = count;
            return r;
        }
    }
    *task = lib_get16(reply + 2);
    *index = count;
    return ERR_OK;
}

// ---- Statistics and the installed tasks ----

CE_EXPORT u32 kob_get_task_stats(connection_record* c, u32 command, task_stats_record* record) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    constexpr u16 RECORD = sizeof(task_stats_record);
    macro_request m;
    // A null record is accepted: no reply data is asked for, while the record size and the command
    // are still sent.
    return lib_request_into<lib_macro::task_stats>(c, m, record ? RECORD + 4 : 0, record, {},
                                                   RECORD, command);
}

// Any nonzero value switches the statistics on.
CE_EXPORT u32 kob_enable_task_stats(connection_record* c, u32 on) {
    return lib_family<lib_macro::task_stats_command>(c, nullptr,
                                                     on ? TASK_STATS_ON : TASK_STATS_OFF);
}

CE_EXPORT u32 kob_reset_task_stats(connection_record* c, u16 task) {
    // One u32 carries both the command and its target: the task number is added to the reset code.
    return lib_family<lib_macro::task_stats_command>(c, nullptr, u32(TASK_STATS_RESET + task));
}

CE_EXPORT u32 kob_get_installed_tasks(connection_record* c, u8* bitmap) {
    return lib_family<lib_macro::installed_tasks>(c, bitmap, u16(0));
}

// ---- Procedures and programs ----

CE_EXPORT u32 kob_call_proc(connection_record* c, u16 task, u16 index) {
    return lib_family<lib_macro::call_proc>(c, nullptr, task, index);
}

CE_EXPORT u32 kob_pgm_in_rom(connection_record* c, u16 program) {
    // The caller learns the answer from the return code; the reply needs a place to land but is
    // not passed on.
    u8 discarded[2];
    return lib_family<lib_macro::pgm_in_rom>(c, discarded, program);
}

// The size of the reply is not a parameter, so the caller must know it; the version lookup below
// passes 4 bytes.
CE_EXPORT u32 kob_task_info(connection_record* c, u16 task, u16 offset, u8* buffer) {
    return lib_family<lib_macro::task_info>(c, buffer, task, offset);
}

// Both lengths work both ways: in, the bytes sent and the room for the answer; out, the values the
// reply reports, or 0 for both when the request fails. The refusals before the request clear
// *out_length and leave *in_length as it was.
CE_EXPORT u32 kob_call_func(connection_record* c, u16 task, u16 function, u16* in_length,
                            const u8* in_data, u16* out_length, u8* out_data) {
    if (lib_check_handle(c)) {
        *out_length = 0;
        return ERR_HANDLE_INVALID;
    }
    // A call has to fit into one request, since sending it in chunks would call the function more
    // than once. A length equal to the limit is still accepted.
    if (*in_length > c->send_block_limit) {
        *out_length = 0;
        return lib_fail(ERR_IN_PARAM_COUNT);
    }
    if (*out_length > c->reply_block_limit) {
        *out_length = 0;
        return lib_fail(ERR_OUT_PARAM_COUNT);
    }
    // Kept outside the request because its reply fields supply the two lengths afterwards.
    macro_request m;
    // The 8 bytes beside the data are four words: the length itself, the room for the answer, the
    // task and the function.
    error_code r =
        lib_request_into<lib_macro::call_func>(c, m, *out_length, out_data, {in_data, *in_length},
                                               u16(*in_length + 8), *out_length, task, function);
    *in_length = r == ERR_OK ? m.extra_word : 0;
    *out_length = r == ERR_OK ? m.data_length : 0;
    return r;
}

// The version holds the major number in bits 24-31, the letter in bits 16-23 and, for the kernel,
// the build in the low half. Neither output is written when a read fails.
CE_EXPORT u32 kob_get_prog_version(connection_record* c, u16 task, u32* version, u32* date) {
    // Header bytes 4-7: u16 program number, the major version character and
    // the version letter.
    u8 header[4];
    if (error_code r = static_cast<error_code>(kob_task_info(c, task, 4, header))) return r;
    // The major number is converted from its digit, but the letter stays a character: '3' and 'B'
    // give 0x03420000.
    u32 word = u32(header[3]) << 16 | digit(header[2]) << 24;
    // Other tasks have no build or date here, so their low half and date are 0; task 0 goes on to
    // the kernel's texts.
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
        // The block was read from SPB_IDENT on, so the build's place in it is the difference of
        // the two offsets.
        const u8* d = ident + (SPB_IDENT_BUILD - SPB_IDENT);
        // Three digits on this road: "107" gives 107, and the version above becomes 0x0342006B.
        build = digit(d[0]) * 100 + two_digits(d + 1);
    } else {
        u16 chars = 0;
        if (error_code r =
                static_cast<error_code>(kob_read_par_ushort(c, 0, SPB_IDENT_BUILD, &chars)))
            return r;
        // The two characters arrive as one word with the first in the low byte: 0x3730 is "07",
        // build 7.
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
    // The date text has just two year digits, so the century comes from its own field: "20" and
    // "05" give 2005. The dots at positions 2 and 5 are skipped. "14.03.05" is packed as day,
    // month << 8 and year << 16, which makes 0x07D5030E.
    u32 year = two_digits(century_text) * 100 + two_digits(when + 6);
    *date = two_digits(when) | two_digits(when + 3) << 8 | year << 16;
    *version = build | word;
    return ERR_OK;
}

// ---- Installing a task library ----

CE_EXPORT u32 kob_transfer_program(connection_record*, const char*, u16, u32*) {
    return ERR_NOT_IMPLEMENTED;
}

CE_EXPORT u32 kob_enable_debugging(connection_record*, const char*, u16, u32) {
    return ERR_NOT_IMPLEMENTED;
}

CE_EXPORT u32 kob_transfer_and_install(connection_record* c, const task_install_record* record,
                                       u16* task) {
    if (error_code r = lib_check_handle(c)) return r;
    task_install_record rec;
    std::memcpy(&rec, record, sizeof rec);
    // A zero address is replaced so that the length scan below never gets a null pointer.
    const char* name = rec.file_name ? ptr_at<const char>(rec.file_name) : "";
    if (c->link_kind != LINK_KERNEL) {
        // Without a kernel a task can only be refused: a number in use is
        // reported, anything else is not served.
        if (rec.task_number != 0) {
            u8 header[4];
            error_code r = static_cast<error_code>(kob_task_info(c, rec.task_number, 4, header));
            if (r == ERR_OK) return lib_fail(ERR_TASK_IN_USE);
            if (r != ERR_TASK_NOT_INSTALLED) return r;
            // The failed lookup was the hoped-for result, so an error it left pending must not
            // reach the caller.
            lib_set_pending_error(ERR_OK);
        }
        u32 unused = 0;
        return kob_transfer_program(c, name, rec.program, &unused);
    }
    // The scan stops at the limit even if the name has no terminator; the longest name accepted is
    // one character shorter than the limit.
    const std::size_t length = strnlen(name, PKD_LOAD_PATH_CHARS);
    if (length >= PKD_LOAD_PATH_CHARS) return ERR_PATH_TOO_LONG;
    if (rec.task_kind != KOB_NI_TASK && rec.task_kind != KOB_II_TASK &&
        rec.task_kind != KOB_TI_TASK)
        return ERR_TASK_TYPE;
    // The kernel's handle is needed for the registration at the end, so it is checked before
    // anything is loaded.
    if (c->board->kernel_handle == 0) return ERR_KERNEL_NOT_ACTIVE;
    if (!lib_open_host_driver(c)) return ERR_NOT_INSTALLED;

    // The host driver loads the library into the interrupt chain, or hands
    // back the instance it holds under the same keys.
    pkd_load_request load{};
    load.key_a = rec.task_number;
    load.key_b = rec.program;
    // No terminator is copied; load was zeroed, so zeros follow the name.
    for (std::size_t i = 0; i < length; ++i) load.path[i] = static_cast<u8>(name[i]);
    u32 instance = 0;
    DWORD got = 0;
    if (!DeviceIoControl(lib_as_handle(c->device_handle), IOCTL_PKD_LOAD_HANDLER, &load,
                         sizeof load, &instance, sizeof instance, &got, nullptr))
        return ERR_NOT_INSTALLED;
    // The driver can complete the call and still have no library to offer, which is reported apart
    // from a failed call.
    if (instance == 0) return ERR_FILE_NOT_FOUND;

    // The library's init word (259, then 260 into the same word) and its
    // task header (261).
    HANDLE h = lib_as_handle(instance);
    u32 zero = 0, init = 0, header = 0;
    // The order matters, and || keeps it: a step that fails stops those after it. The second call
    // overwrites init, so its word is the one registered below.
    if (!KernelLibIoControl(h, IOCTL_MDD_GET_INIT, &zero, sizeof zero, &init, sizeof init,
                            nullptr) ||
        !KernelLibIoControl(h, IOCTL_MDD_INIT, &zero, sizeof zero, &init, sizeof init, nullptr) ||
        !KernelLibIoControl(h, IOCTL_MDD_GET_DESCRIPTOR, &zero, sizeof zero, &header, sizeof header,
                            nullptr)) {
        CloseHandle(h);
        return ERR_TASK_NOT_INSTALLED;
    }
    // Zeroed first, so that fields not set here reach the kernel as 0.
    task_registration_record reg{};
    reg.value = init;
    reg.header = header;
    reg.program = rec.program;
    reg.stored_10 = rec.program_high;
    reg.task = rec.task_number;
    reg.kind = rec.task_kind;
    reg.level = rec.level;
    reg.irq_source = rec.interrupt;
    reg.flags = rec.flags;
    reg.data_size = rec.data_size;
    task_registration_reply answer{};
    if (!KernelLibIoControl(lib_as_handle(c->board->kernel_handle), IOCTL_K_INSTALL_TASK, &reg,
                            sizeof reg, &answer, sizeof answer, nullptr)) {
        CloseHandle(h);
        return ERR_TASK_NOT_INSTALLED;
    }
    // The call can succeed while the kernel refuses the task; that refusal is in the status of the
    // answer.
    if (error_code status = static_cast<error_code>(answer.status)) return status;
    // The number comes from the kernel's answer, not from the record, and a caller that does not
    // want it may pass null.
    if (task) *task = answer.task;
    // The host driver keeps its own handle: the library stays loaded.
    CloseHandle(h);
    return ERR_OK;
}

CE_EXPORT u32 kob_install_task(connection_record* c, const task_install_record* record, u32,
                               u16* task) {
    if (error_code r = lib_check_magic(c)) return r;
    if (c->link_kind != LINK_KERNEL) return ERR_NOT_IMPLEMENTED;
    task_install_record rec;
    std::memcpy(&rec, record, sizeof rec);
    // Set before the attempt, so the caller has the requested number even if the installation
    // fails; on success the kernel's answer replaces it.
    if (task) *task = rec.task_number;
    return kob_transfer_and_install(c, record, task);
}
