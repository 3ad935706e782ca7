// The macro command wrappers: the kernel's buffers, memory, I/O ports, clock
// status and alarm, CMOS, LED, cache, type check, bus masters and raw macro
// frames. Each is a row of the macro table sent through the connection's
// op_send_macro, or a loop of rows; a connection without kernel reaches the
// I/O word and the LED through the carrier's registers instead.
#include <cstring>

#include "kobwce.h"
#include "library.h"
#include "macro_rows.h"
#include "peku/kernel.h"
#include "peku/macro.h"

namespace {

// Carrier register 0xA4 drives the board LED: bit 12 enables the write of
// bit 13, which lights it.

constexpr u8 MODE_PART = 1;  // move what can be moved, not all or nothing
// This bit goes to the kernel as it stands, so a peek is sent as the value 2 and not as 1.
constexpr u8 MODE_PEEK = 2;  // copy out of the buffer without removing

// The kernel function that lists the carrier's bus masters.
constexpr u16 MASTER_FUNCTION = 14;
// These select the job inside MASTER_FUNCTION and travel as the first input byte; the second input
// byte is 0.
constexpr u8 MASTER_LIST = 1, MASTER_STATUS = 2;
constexpr u16 MASTER_LIST_REPLY = 50;

// A reply of 0x12 carries the mark and yields kind 2, while 0x22 is refused.
constexpr u16 TYPE_CHECK_MARK = 0x10;  // bits 4-7 of the type check reply
constexpr error_code ERR_VYK_CHECK = 0x1403;
constexpr error_code ERR_COMMAND_NOT_IMPLEMENTED = 0x0607;

// True when the board is reached through the carrier's registers. kob_type_check rewrites
// link_kind, so the answer can change during the life of a connection.
bool local(const connection_record* c) { return c->link_kind == LINK_LOCAL; }

// The family pattern on a buffer handle: its connection and its index are
// read once the handle passed the check.
template <lib_macro M, class... P>
error_code buffer_family(buffer_handle* b, void* dest, P... params) {
    // Whatever code the check gives, the caller sees ERR_HANDLE_INVALID. The check must come
    // first, because the owner and the index are read from the record itself.
    if (lib_check_handle(b)) return ERR_HANDLE_INVALID;
    return lib_request<M>(lib_owner(b), dest, b->index, params...);
}

// The caller must have unlinked the record, or saved its next field, before this call, because the
// record cannot be read afterwards.
void free_handle(buffer_handle* b) {
    b->magic = 0;  // a handle kept after this is refused by the check
    lib_free(b);
}

// The frame bytes of kob_send_macro that the library reads: the head, the
// long length and the announced reply length.
error_code check_frame(const u8* frame, u16 frame_length, u16 reply_length, u16* head) {
    // The lower bound makes frame[1] readable; the upper one is the limit op_send_macro puts on a
    // whole frame.
    if (frame_length < 2 || frame_length > LIB_MACRO_AREA) return lib_fail(ERR_IN_PARAM_COUNT);
    // The 4 matches the header room that kob_send_macro adds to reply_size. Widening to u32 keeps
    // a length near 65535 from wrapping to a small sum.
    if (u32(reply_length) + 4 > LIB_MACRO_AREA) return lib_fail(ERR_OUT_PARAM_COUNT);
    u8 code = frame[1];
    *head = 2;
    if (macro_is_long(macro_request_nibble(code))) {
        if (frame_length < 4) return lib_fail(ERR_IN_PARAM_COUNT);
        // The long length counts from byte 2 and includes its own two bytes, so a 10-byte frame
        // has 8 bytes for it to cover.
        if (static_cast<i16>(lib_get16(frame + 2)) > static_cast<i16>(frame_length - 2))
            return lib_fail(ERR_IN_PARAM_COUNT);
        *head = 4;
    }
    // The announced reply length follows the request head: at byte 2 after a short request, at
    // byte 4 after a long one. In the second case the frame needs at least 6 bytes and the head
    // ends at 6.
    if (macro_is_long(macro_reply_nibble(code))) {
        if (frame_length < *head + 2) return lib_fail(ERR_IN_PARAM_COUNT);
        // The frame may not ask the kernel for more than the caller declared in reply_length.
        if (lib_get16(frame + *head) > reply_length) return lib_fail(ERR_OUT_PARAM_COUNT);
        *head = static_cast<u16>(*head + 2);
    }
    // On success head is 2, 4 or 6, the number of bytes kob_send_macro copies into the request's
    // own frame field.
    return ERR_OK;
}

// Sends an application's frame and gives back its reply as kob_send_macro
// and kob_send_macroX do.
error_code pass_frame(connection_record* c, macro_request& m, u16* frame_length, u16* reply_length,
                      u16* header_length, u8* header) {
    // This is the same test op_send_macro uses before it takes a word off the front of the reply
    // data, so extra_word is handed on just where it was filled.
    bool counted = macro_request_nibble(m.frame[1]) == MLEN_LONG_WORD;
    error_code r = c->board->ops.send_macro(c, &m);
    // On failure both reply lengths become 0, but frame_length and the header bytes stay as the
    // caller left them.
    if (r != ERR_OK) {
        *header_length = 0;
        *reply_length = 0;
        return r;
    }
    *reply_length = m.data_length;
    *frame_length = counted ? m.extra_word : 0;
    *header_length = m.data_offset;
    // After a successful send data_offset is 2 for a short reply or 4 for a long one, plus 2 if an
    // extra word was taken, so at most 6 header bytes are wanted.
    std::memcpy(header, m.header,
                m.data_offset < sizeof m.header ? m.data_offset : sizeof m.header);
    return ERR_OK;
}

}  // namespace

// Turns a table row into a request. The macro word and the packed parameters go into the frame
// field, while the payload is passed by pointer and joined to them in op_send_macro. The whole
// request is reset first, so after the call extra_word and data_length belong to this reply alone.
error_code lib_send_row(connection_record* c, const lib_macro_row& row, const u8* params,
                        u16 reply_count, void* dest, lib_payload payload, macro_request* m) {
    *m = macro_request{};
    // The low byte goes first: a word 0x1234 is sent as 0x34, 0x12. The high byte thus becomes
    // frame[1], where op_send_macro looks for the request's length code.
    m->frame[0] = static_cast<u8>(row.word);
    m->frame[1] = static_cast<u8>(row.word >> 8);
    // A row must keep 2 + params within the frame field, since op_send_macro compares send_bytes
    // with its limit only after this copy.
    std::memcpy(m->frame + 2, params, row.params);
    m->send_bytes = static_cast<u16>(2 + row.params);
    m->data = payload.data;
    // An empty payload has length 0, and op_send_macro then leaves the data pointer alone.
    m->data_length_in = payload.length;
    // reply_area includes the reply's header, because op_send_macro compares header plus data with
    // this size. A sized row adds the bytes asked for, and the sum must fit 16 bits.
    m->reply_size = static_cast<u16>(row.reply_area + (row.sized ? reply_count : 0));
    m->reply = dest;
    return c->board->ops.send_macro(c, m);
}

// ---- Buffer handles ----

buffer_handle* lib_add_buffer_handle(connection_record* c, u32 index) {
    // Makes the record that stands for a kernel buffer and appends it to the connection's list. No
    // request is sent, so the index is taken on trust from the caller; null means the allocation
    // failed and the list is unchanged.
    auto* b = static_cast<buffer_handle*>(lib_alloc(sizeof(buffer_handle)));
    if (!b) return nullptr;
    if (!c->first_buffer) {
        c->first_buffer = addr_of(b);
    } else {
        // Links are stored as 32-bit addresses with 0 as the end, so the walk converts each one
        // and stops at the record whose next is 0.
        auto* last = ptr_at<buffer_handle>(c->first_buffer);
        while (last->next) last = ptr_at<buffer_handle>(last->next);
        last->next = addr_of(b);
    }
    b->magic = LIB_MAGIC;
    b->index = index;
    b->next = 0;
    // The back link is what lets a call that receives just a buffer handle find the connection to
    // send through.
    b->connection = addr_of(c);
    return b;
}

// Frees the records without asking the kernel to delete the buffers. The head is passed by value,
// so the caller's own copy still names a freed record until the caller resets it.
void lib_free_buffer_list(u32 first) {
    while (first) {
        auto* b = ptr_at<buffer_handle>(first);
        // The link is read before the record is freed, or the rest of the list would be lost.
        first = b->next;
        free_handle(b);
    }
}

CE_EXPORT u32 kob_create_buffer(connection_record* c, const memory_request_record* request,
                                u32* size, buffer_handle** handle) {
    // This value stands if the handle check fails, so all failures share the exit below that
    // clears size and handle.
    error_code r = ERR_HANDLE_INVALID;
    u8 reply[8];
    if (lib_check_handle(c) == ERR_OK) {
        r = lib_request<lib_macro::create_buffer>(c, reply, static_cast<u8>(request->kind),
                                                  static_cast<u8>(request->id), request->argument,
                                                  *size);
        if (r == ERR_OK) {
            // The reply holds the buffer's index in bytes 0 to 3 and its size in bytes 4 to 7; the
            // size replaces the one the caller asked for.
            if (buffer_handle* b = lib_add_buffer_handle(c, lib_get32(reply))) {
                *size = lib_get32(reply + 4);
                *handle = b;
                return ERR_OK;
            }
            r = lib_fail(ERR_NO_MEMORY);
        }
    }
    *size = 0;
    *handle = nullptr;
    return r;
}

// Takes the address of the caller's variable so that it can be nulled once the record is freed.
CE_EXPORT u32 kob_delete_buffer(buffer_handle** variable) {
    buffer_handle* b = *variable;
    if (lib_check_handle(b)) return ERR_HANDLE_INVALID;
    connection_record* c = lib_owner(b);
    // The buffer record can outlast its connection, so the owner is checked on its own before its
    // list is touched.
    if (lib_check_handle(c)) {
        // The connection and its list are gone; the handle is not freed.
        *variable = nullptr;
        return lib_fail(ERR_COMMAND_NOT_IMPLEMENTED);
    }
    // The result is kept, not acted on: the record is unlinked and freed even if the kernel
    // refuses, and the caller gets the kernel's error with a null handle.
    error_code r = lib_request<lib_macro::delete_buffer>(c, nullptr, b->index);
    if (c->first_buffer == addr_of(b)) {
        c->first_buffer = b->next;
    } else {
        // The list has no back links, so the walk looks for the predecessor. With A, B, C and B
        // deleted, it stops at A and points A at C.
        for (auto* n = ptr_at<buffer_handle>(c->first_buffer); n;
             n = ptr_at<buffer_handle>(n->next))
            if (n->next == addr_of(b)) {
                n->next = b->next;
                break;
            }
    }
    free_handle(b);
    *variable = nullptr;
    return r;
}

CE_EXPORT u32 kob_clear_buffer(buffer_handle* b) {
    // With a null destination op_send_macro accepts only a reply without data; any data bytes
    // would turn into ERR_COMMAND_FAILED.
    return buffer_family<lib_macro::clear_buffer>(b, nullptr);
}

CE_EXPORT u32 kob_get_buffer_status(buffer_handle* b, u32* used, u32* free) {
    u8 reply[8];
    error_code r = ERR_HANDLE_INVALID;
    if (lib_check_handle(b) == ERR_OK)
        r = lib_request<lib_macro::buffer_status>(lib_owner(b), reply, b->index);
    *used = r == ERR_OK ? lib_get32(reply) : 0;
    *free = r == ERR_OK ? lib_get32(reply + 4) : 0;
    return r;
}

CE_EXPORT u32 kob_read_buffer_byte(buffer_handle* b, u8* value) {
    // op_send_macro copies as many bytes as the reply carries, within the row's reply area, so
    // that area must match the width of the value. The word and dword reads depend on the same
    // match.
    return buffer_family<lib_macro::read_buffer_byte>(b, value);
}
CE_EXPORT u32 kob_read_buffer_word(buffer_handle* b, u16* value) {
    return buffer_family<lib_macro::read_buffer_word>(b, value);
}
CE_EXPORT u32 kob_read_buffer_dword(buffer_handle* b, u32* value) {
    return buffer_family<lib_macro::read_buffer_dword>(b, value);
}
CE_EXPORT u32 kob_write_buffer_byte(buffer_handle* b, u8 value) {
    return buffer_family<lib_macro::write_buffer_byte>(b, nullptr, value);
}
CE_EXPORT u32 kob_write_buffer_word(buffer_handle* b, u16 value) {
    return buffer_family<lib_macro::write_buffer_word>(b, nullptr, value);
}
CE_EXPORT u32 kob_write_buffer_dword(buffer_handle* b, u32 value) {
    return buffer_family<lib_macro::write_buffer_dword>(b, nullptr, value);
}

CE_EXPORT u32 kob_get_buffer(buffer_handle* b, u16 mode, u32* count, u8* data) {
    if (lib_check_handle(b)) return ERR_HANDLE_INVALID;
    connection_record* c = lib_owner(b);
    u32 total = 0;
    // The bit is kept in place, giving 0 or 2 for the frame.
    u16 peek = mode & MODE_PEEK;
    // A failure in a later chunk sets count to 0, although earlier chunks have already reached
    // data.
    error_code r = lib_chunked(
        *count, c->reply_block_limit, ERR_OUT_PARAM_COUNT, [&](u32 done, u32 chunk, bool& more) {
            macro_request m;
            u16 n = static_cast<u16>(chunk);
            // The chunk size is used twice: first to size the reply area, then as a parameter that
            // tells the kernel how much to give.
            error_code e = mode & MODE_PART ? lib_request_into<lib_macro::get_buffer_part>(
                                                  c, m, n, data + done, {}, n, peek, b->index)
                                            : lib_request_into<lib_macro::get_buffer_all>(
                                                  c, m, n, data + done, {}, n, peek, b->index);
            if (e != ERR_OK) return e;
            total += m.data_length;
            // A short reply means the buffer has no more to give: 80 bytes for a chunk of 200 add
            // 80 to total and clear more.
            more = m.data_length >= chunk;
            return ERR_OK;
        });
    *count = r == ERR_OK ? total : 0;
    return r;
}

CE_EXPORT u32 kob_set_buffer(buffer_handle* b, u16 mode, u32* count, const u8* data) {
    if (lib_check_handle(b)) return ERR_HANDLE_INVALID;
    connection_record* c = lib_owner(b);
    u32 total = 0;
    error_code r = lib_chunked(
        *count, c->send_block_limit, ERR_IN_PARAM_COUNT, [&](u32 done, u32 chunk, bool& more) {
            macro_request m;
            u16 n = static_cast<u16>(chunk);
            lib_payload part{data + done, n};
            // The long length covers itself (2), the zero word (2), the index (4) and the data, so
            // 100 data bytes give 108.
            u16 length = static_cast<u16>(n + 8);
            error_code e = mode & MODE_PART ? lib_request_into<lib_macro::set_buffer_part>(
                                                  c, m, 0, nullptr, part, length, u16(0), b->index)
                                            : lib_request_into<lib_macro::set_buffer_all>(
                                                  c, m, 0, nullptr, part, length, u16(0), b->index);
            if (e != ERR_OK) return e;
            // In part mode the kernel's extra word tells how many bytes of the chunk it did not
            // take. In the other mode a successful send counts as the whole chunk.
            u16 left = mode & MODE_PART ? m.extra_word : 0;
            // Capping left at chunk keeps the unsigned subtraction from wrapping: for a chunk of
            // 100, left 30 adds 70 and left 120 adds 0.
            total += chunk - (left < chunk ? left : chunk);
            // Sending on after a partly taken chunk would leave a gap in the stream, so a nonzero
            // rest clears more.
            more = left == 0;
            return ERR_OK;
        });
    *count = r == ERR_OK ? total : 0;
    return r;
}

CE_EXPORT u32 kob_get_buffer_id(buffer_handle* b, u32* index) {
    if (lib_check_handle(b)) return ERR_HANDLE_INVALID;
    *index = b->index;
    return ERR_OK;
}

// Wraps an index the caller already knows. Two calls with the same index give two separate records
// in the list.
CE_EXPORT u32 kob_get_buffer_handle(connection_record* c, u32 index, buffer_handle** handle) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    *handle = lib_add_buffer_handle(c, index);
    return *handle ? ERR_OK : lib_fail(ERR_NO_MEMORY);
}

// ---- Memory ----

CE_EXPORT u32 kob_read_memory(connection_record* c, u32 address, u32* count, u8* data) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // Address and destination advance together by done. The callback leaves the continue flag
    // alone, and on success count keeps the size asked for.
    error_code r = lib_chunked(*count, c->reply_block_limit, ERR_OUT_PARAM_COUNT,
                               [&](u32 done, u32 chunk, bool&) {
                                   macro_request m;
                                   u16 n = static_cast<u16>(chunk);
                                   return lib_request_into<lib_macro::read_memory>(
                                       c, m, n, data + done, {}, n, address + done);
                               });
    if (r != ERR_OK) *count = 0;
    return r;
}

CE_EXPORT u32 kob_write_memory(connection_record* c, u32 address, u32* count, const u8* data) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    error_code r = lib_chunked(
        *count, c->send_block_limit, ERR_IN_PARAM_COUNT, [&](u32 done, u32 chunk, bool&) {
            macro_request m;
            u16 n = static_cast<u16>(chunk);
            // The length is 2 for itself, 4 for the address and the data: 100 bytes give 106.
            return lib_request_into<lib_macro::write_memory>(c, m, 0, nullptr, {data + done, n},
                                                             u16(n + 6), address + done);
        });
    // Zero here does not mean that memory is unchanged, since chunks before the failing one were
    // already written.
    if (r != ERR_OK) *count = 0;
    return r;
}

CE_EXPORT u32 kob_get_free_ram(connection_record* c, u32* free, u8 selector) {
    error_code r = lib_family<lib_macro::free_ram>(c, free, u8(0), selector);
    if (r != ERR_OK) *free = 0;
    return r;
}

CE_EXPORT u32 kob_allocate_ram(connection_record* c, const memory_request_record* request,
                               u32* size, u32* address) {
    u8 reply[8];
    error_code r = ERR_HANDLE_INVALID;
    if (lib_check_handle(c) == ERR_OK)
        r = lib_request<lib_macro::allocate_ram>(c, reply, static_cast<u8>(request->kind),
                                                 static_cast<u8>(request->id), request->argument,
                                                 *size);
    // Only size is cleared on failure; address keeps whatever the caller had in it.
    if (r != ERR_OK) {
        *size = 0;
        return r;
    }
    // The reply's layout depends on kind. For 0 the size is in the second dword and address is not
    // written; otherwise the size comes first and the address second.
    if (request->kind == 0) {
        // The query of the free space: the kernel repeats the size.
        *size = lib_get32(reply + 4);
    } else {
        *size = lib_get32(reply);
        *address = lib_get32(reply + 4);
    }
    return ERR_OK;
}

CE_EXPORT u32 kob_get_ram_info(connection_record* c, ram_info_record* info) {
    u8 words[16];
    u32 free = 0;
    // Two sources are combined: the free amount from its own macro, then 16 bytes of the parameter
    // block starting at SPB_RAM_START.
    error_code r = static_cast<error_code>(kob_get_free_ram(c, &free, 0));
    info->free = free;
    if (r == ERR_OK) {
        u16 length = sizeof words;
        r = static_cast<error_code>(kob_read_par_block(c, 0, SPB_RAM_START, &length, words));
    }
    if (r != ERR_OK) {
        // Clears the free amount stored above as well, so a failure of the second read leaves no
        // half-filled record.
        std::memset(info, 0, sizeof *info);
        return r;
    }
    // The block was read from SPB_RAM_START, so each field's place is its offset minus that start,
    // and it must lie within the 16 bytes.
    info->size = lib_get32(words + (SPB_RAM_END - SPB_RAM_START)) - lib_get32(words);
    // Start comes from the SPB_RAM_NEXT field, not from the first dword, so size need not equal
    // end minus start.
    info->start = lib_get32(words + (SPB_RAM_NEXT - SPB_RAM_START));
    info->end = lib_get32(words + (SPB_RAM_ALLOC_END - SPB_RAM_START));
    return ERR_OK;
}

// ---- I/O ports ----

CE_EXPORT u32 kob_read_io_byte(connection_record* c, u16 port, u8* value) {
    return lib_family<lib_macro::read_io_byte>(c, value, port);
}

CE_EXPORT u32 kob_read_io_word(connection_record* c, u16 port, u16* value) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // On a local link the port number is used as the register offset, and no macro is sent. Only
    // the word accesses have this branch; the byte and long ones go through the macro table.
    if (local(c)) {
        *value = lib_read_reg16(c->board, port);
        return ERR_OK;
    }
    return lib_request<lib_macro::read_io_word>(c, value, port);
}

CE_EXPORT u32 kob_read_io_long(connection_record* c, u16 port, u32* value) {
    return lib_family<lib_macro::read_io_long>(c, value, port);
}

CE_EXPORT u32 kob_write_io_byte(connection_record* c, u16 port, u8 value) {
    return lib_family<lib_macro::write_io_byte>(c, nullptr, port, value);
}

CE_EXPORT u32 kob_write_io_word(connection_record* c, u16 port, u16 value) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (local(c)) {
        lib_write_reg16(c->board, port, value);
        return ERR_OK;
    }
    return lib_request<lib_macro::write_io_word>(c, nullptr, port, value);
}

CE_EXPORT u32 kob_write_io_long(connection_record* c, u16 port, u32 value) {
    return lib_family<lib_macro::write_io_long>(c, nullptr, port, value);
}

CE_EXPORT u32 kob_read_io_indexed(connection_record*, u16, u16, u16*) {
    // Answers without checking the handle or storing the error, and leaves the output value
    // untouched.
    return ERR_NOT_IMPLEMENTED;
}

CE_EXPORT u32 kob_write_io_indexed(connection_record*, u16, u16, u16, u16) {
    return ERR_NOT_IMPLEMENTED;
}

// ---- Real-time clock and CMOS ----

CE_EXPORT u32 kob_get_rtc_status(connection_record* c, u16* status) {
    return lib_family<lib_macro::rtc_status>(c, status);
}

CE_EXPORT u32 kob_get_rtc_interrupt_status(connection_record* c, u8* status) {
    return lib_family<lib_macro::rtc_interrupt_status>(c, status);
}

CE_EXPORT u32 kob_set_rtc_mode(connection_record* c, u16 mode) {
    // The top four bits are replaced by 2 and the lower twelve are kept: 0x5123 is sent as 0x2123.
    return lib_family<lib_macro::set_rtc_mode>(c, nullptr, u16((mode & 0x0FFF) | 0x2000));
}

CE_EXPORT u32 kob_get_alarm(connection_record* c, alarm_record* alarm) {
    u8 reply[4];
    error_code r = lib_family<lib_macro::get_alarm>(c, reply);
    if (r != ERR_OK) return r;
    // Byte 0 of the reply is skipped; kob_set_alarm sends a zero in that position. On failure the
    // record is not touched.
    alarm->hour = reply[1];
    alarm->minute = reply[2];
    alarm->second = reply[3];
    return ERR_OK;
}

CE_EXPORT u32 kob_set_alarm(connection_record* c, const alarm_record* alarm) {
    // Only the low byte of each field is sent and no range is checked here.
    return lib_family<lib_macro::set_alarm>(c, nullptr, u8(0), static_cast<u8>(alarm->hour),
                                            static_cast<u8>(alarm->minute),
                                            static_cast<u8>(alarm->second));
}

CE_EXPORT u32 kob_read_cmos(connection_record* c, u16 offset, u16 count, u8* data) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // One request: its reply must fit the transport's area.
    if (u32(count) + lib_row(lib_macro::read_cmos).reply_area > LIB_MACRO_AREA)
        return lib_fail(ERR_OUT_PARAM_COUNT);
    macro_request m;
    return lib_request_into<lib_macro::read_cmos>(c, m, count, data, {}, count, offset);
}

CE_EXPORT u32 kob_write_cmos(connection_record* c, u16 offset, u16 count, const u8* data) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // The sum is the frame length op_send_macro will compute: 2 for the macro word, the row's
    // parameters and the data. There is no splitting into chunks, so a larger count is refused.
    if (u32(count) + 2 + lib_row(lib_macro::write_cmos).params > LIB_MACRO_AREA)
        return lib_fail(ERR_IN_PARAM_COUNT);
    macro_request m;
    // The 4 covers the length word and the offset, two bytes each.
    return lib_request_into<lib_macro::write_cmos>(c, m, 0, nullptr, {data, count}, u16(count + 4),
                                                   offset);
}

// ---- LED, cache and the operating system ----

CE_EXPORT u32 kob_led_on(connection_record* c) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (local(c)) {
        lib_write_reg32(c->board, CARRIER_LED, CARRIER_LED_ON);
        return ERR_OK;
    }
    return lib_request<lib_macro::led_on>(c, nullptr);
}

CE_EXPORT u32 kob_led_off(connection_record* c) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (local(c)) {
        lib_write_reg32(c->board, CARRIER_LED, CARRIER_LED_OFF);
        return ERR_OK;
    }
    return lib_request<lib_macro::led_off>(c, nullptr);
}

CE_EXPORT u32 kob_led_status(connection_record* c, u16* state) {
    // Runs before the handle check, so the preset applies to a refused handle too.
    lib_preset<lib_macro::led_status>(state);
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (local(c)) {
        *state = (lib_read_reg32(c->board, CARRIER_LED) & CARRIER_LED_LIT) ? 1 : 0;
        return ERR_OK;
    }
    return lib_request<lib_macro::led_status>(c, state);
}

CE_EXPORT u32 kob_cache_control(connection_record* c, u16* mode) {
    // The reply byte lands in the low byte of *mode.
    return lib_family<lib_macro::cache_control>(c, mode, static_cast<u8>(*mode));
}

CE_EXPORT u32 kob_type_check(connection_record* c, u16* kind) {
    error_code r = lib_family<lib_macro::type_check>(c, kind);
    if (r != ERR_OK) return r;
    // On a mismatch the raw reply stays in kind and the connection's link_kind is not changed.
    if ((*kind & 0xF0) != TYPE_CHECK_MARK) return lib_fail(ERR_VYK_CHECK);
    *kind &= 0x0F;
    // From here on the I/O word and LED calls choose between registers and macros by this value.
    c->link_kind = *kind;
    return ERR_OK;
}

CE_EXPORT u32 kob_get_mini_os_error(connection_record* c) {
    u16 word = 0;
    error_code r = lib_family<lib_macro::mini_os_error>(c, &word);
    // The kernel's word is itself the return value, so a nonzero result may be either a failed
    // request or the word that was read.
    return r != ERR_OK ? r : word;
}

CE_EXPORT u32 kob_config_ybus_address(connection_record* c, u16* value) {
    return lib_family<lib_macro::config_ybus_address>(c, value);
}

// ---- Bus masters ----

CE_EXPORT u32 kob_get_master_list(connection_record* c, u16* count, u16* first_byte,
                                  master_entry* entry) {
    u8 in[2] = {MASTER_LIST, 0};
    // Zero filling makes bytes that the call does not supply read as 0.
    u8 reply[MASTER_LIST_REPLY] = {};
    u16 in_length = sizeof in, out_length = sizeof reply;
    if (error_code r = static_cast<error_code>(
            kob_call_func(c, 0, MASTER_FUNCTION, &in_length, in, &out_length, reply)))
        return r;
    *count = reply[1];
    *first_byte = reply[0];
    // One entry is unpacked, from bytes 2 to 4, whatever count says. Slot and layer are both
    // decoded from byte 3.
    entry->master = reply[2];
    entry->slot = lib_bus_address_slot(reply[3]);
    entry->layer = lib_bus_address_layer(reply[3]);
    entry->state = reply[4];
    return ERR_OK;
}

// Master is an output only; its value on entry is not sent.
CE_EXPORT u32 kob_get_master_status(connection_record* c, u16* master, u16* state) {
    u8 in[2] = {MASTER_STATUS, 0};
    u8 reply[2] = {};
    u16 in_length = sizeof in, out_length = sizeof reply;
    if (error_code r = static_cast<error_code>(
            kob_call_func(c, 0, MASTER_FUNCTION, &in_length, in, &out_length, reply)))
        return r;
    *master = reply[0];
    *state = reply[1];
    return ERR_OK;
}

// ---- Raw frames and service requests ----

CE_EXPORT u32 kob_send_macro(connection_record* c, u16* frame_length, u16* reply_length,
                             const u8* frame, u8* reply, u16* header_length, u8* header) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // A frame too short for its head is refused before any byte is read.
    if (*frame_length < 2) return lib_fail(ERR_IN_PARAM_COUNT);
    // A first byte of 0x80 or more marks a service request rather than a macro. It is exactly two
    // bytes long, and both together form the value passed on with code 0.
    if (frame[0] >= 0x80) {
        if (*frame_length > 2) return lib_fail(ERR_COMMAND_NOT_IMPLEMENTED);
        *header_length = 0;
        *reply_length = 0;
        return kob_send_srq(c, 0, lib_get16(frame));
    }
    u16 head = 0;
    if (error_code r = check_frame(frame, *frame_length, *reply_length, &head)) return r;
    macro_request m = {};
    std::memcpy(m.frame, frame, head);
    m.send_bytes = head;
    // Only the head goes into the frame field; the rest is sent straight from the caller's buffer.
    // A 300-byte frame with a head of 4 leaves 296 bytes here.
    m.data = frame + head;
    m.data_length_in = static_cast<u16>(*frame_length - head);
    // The caller's length counts data alone, so 4 bytes are added for a long reply's header: 100
    // becomes 104. check_frame has already ruled out an overflow.
    m.reply_size = static_cast<u16>(*reply_length + 4);
    m.reply = reply;
    return pass_frame(c, m, frame_length, reply_length, header_length, header);
}

CE_EXPORT u32 kob_send_macroX(connection_record* c, u16* frame_length, u16* reply_length,
                              const u8* frame, u8* reply, u16* header_length, u8* header) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // The whole frame must fit the frame field, because here no part is passed by pointer. Neither
    // check_frame nor the service request branch of kob_send_macro applies.
    if (*frame_length > LIB_MACRO_FRAME_FIELD) return lib_fail(ERR_IN_PARAM_COUNT);
    if (*reply_length > LIB_MACRO_AREA) return lib_fail(ERR_OUT_PARAM_COUNT);
    macro_request m = {};
    std::memcpy(m.frame, frame, *frame_length);
    m.send_bytes = *frame_length;
    // Unlike in kob_send_macro, the length must already include the header: 100 data bytes behind
    // a 4-byte header need 104.
    m.reply_size = *reply_length;
    m.reply = reply;
    return pass_frame(c, m, frame_length, reply_length, header_length, header);
}

CE_EXPORT u32 kob_send_srq(connection_record* c, u32 code, u32 value) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // lib_fill_board_ops leaves this slot null, so the test must stay ahead of the call.
    if (!c->board->ops.send_srq) return ERR_NOT_IMPLEMENTED;
    return c->board->ops.send_srq(c, code, value);
}
