// Macro handlers of the kernel's FIFO buffers: creation and deletion,
// status, and reads and writes of bytes, words, double words and blocks.
// The u32 index of a buffer lies at byte 2 (byte 6 in the block forms).
#include "buffer.h"
#include "macro.h"

namespace {

// 0x8A: kind byte at 2, id byte at 3, the request's second half at 4, the
// size at 8; the index and the size.
void create_buffer(macro_call& m) {
    u8 request[8];
    k_macro_alloc_request(m, request);
    u8 size[4], index[4] = {};
    k_put32(size, m.par32(8));
    if (!m.service_ok(os_create_buffer(request, size, index))) return;
    u8* d = m.reply_short(10);
    std::memcpy(d, index, 4);
    std::memcpy(d + 4, size, 4);
}
constexpr macro_form create_forms[] = {{0x8A, 12, 10, create_buffer}};

template <u32 (*service)(u32)>
void by_index(macro_call& m) {
    if (m.service_ok(service(m.par32(2)))) m.ok();
}
constexpr macro_form delete_forms[] = {{0x04, 6, 2, by_index<os_delete_buffer>}};
constexpr macro_form clear_forms[] = {{0x04, 6, 2, by_index<os_clear_buffer>}};

void buffer_status(macro_call& m) {
    u8 used[4] = {}, free[4] = {};
    if (!m.service_ok(os_get_buffer_status(m.par32(2), used, free))) return;
    u8* d = m.reply_short(10);
    std::memcpy(d, used, 4);
    std::memcpy(d + 4, free, 4);
}
constexpr macro_form status_forms[] = {{0x84, 6, 10, buffer_status}};

template <u32 (*read)(u32, u8*), u32 size>
void read_scalar(macro_call& m) {
    u8 v[4] = {};
    if (m.service_ok(read(m.par32(2), v))) std::memcpy(m.reply_short(2 + size), v, size);
}
constexpr macro_form read_byte_forms[] = {{0x14, 6, 3, read_scalar<os_read_buffer_byte, 1>}};
constexpr macro_form read_word_forms[] = {{0x24, 6, 4, read_scalar<os_read_buffer_word, 2>}};
constexpr macro_form read_dword_forms[] = {{0x44, 6, 6, read_scalar<os_read_buffer_dword, 4>}};

// The value at 6, of the form's width.
template <u32 (*write)(u32, u32), u32 size>
void write_scalar(macro_call& m) {
    const u32 value = size == 1 ? m.par8(6) : size == 2 ? m.par16(6) : m.par32(6);
    if (m.service_ok(write(m.par32(2), value))) m.ok();
}
constexpr macro_form write_byte_forms[] = {{0x05, 7, 2, write_scalar<os_write_buffer_byte, 1>}};
constexpr macro_form write_word_forms[] = {{0x06, 8, 2, write_scalar<os_write_buffer_word, 2>}};
constexpr macro_form write_dword_forms[] = {{0x08, 10, 2, write_scalar<os_write_buffer_dword, 4>}};

// u16 count at 2, mode byte at 4 (bit 1: peek, copy without taking), byte
// 5 not read, index at 6. 0xF8 takes exactly count bytes; 0xE8 what is
// there up to count, and the count becomes the number taken.
constexpr u8 GET_BUFFER_PEEK = 0x02;

void get_exact(macro_call& m) {
    const u32 count = m.par16(2);
    u8* area = m.reply_space(count + 4);
    if (!area) return;
    const bool peek = (m.par8(4) & GET_BUFFER_PEEK) != 0;
    const u32 index = m.par32(6);
    const u32 status =
        peek ? os_peek_buffer(index, count, area + 4) : os_read_buffer(index, count, area + 4);
    if (m.service_ok(status)) m.reply_long(count + 4);
}
void get_part(macro_call& m) {
    const u32 count = m.par16(2);
    u8* area = m.reply_space(count + 4);
    if (!area) return;
    const bool peek = (m.par8(4) & GET_BUFFER_PEEK) != 0;
    const u32 index = m.par32(6);
    u8 length[4];
    k_put32(length, count);
    const u32 status = peek ? os_peek_buffer_part(index, length, area + 4)
                            : os_read_buffer_part(index, length, area + 4);
    if (m.service_ok(status)) m.reply_long(k_get32(length) + 4);
}
constexpr macro_form get_forms[] = {{0xF8, 10, 4, get_exact}, {0xE8, 10, 4, get_part}};

// L at 2, bytes 4 and 5 not read, index at 6, the data from 10. 0x0F writes
// all or nothing; 0x2E what fits, and answers the bytes not taken.
void set_all(macro_call& m) {
    if (m.service_ok(os_write_buffer(m.par32(6), m.data_length(10), m.data(10)))) m.ok();
}
void set_part(macro_call& m) {
    const u32 count = m.data_length(10);
    u8 length[4];
    k_put32(length, count);
    if (m.service_ok(os_write_buffer_part(m.par32(6), length, m.data(10))))
        k_put16(m.reply_short(4), static_cast<u16>(count - k_get32(length)));
}
constexpr macro_form set_forms[] = {{0x0F, 10, 2, set_all}, {0x2E, 10, 4, set_part}};

}  // namespace

K_MACRO_HANDLER(MAC_CREATE_BUFFER, mac_create_buffer, create_forms);
K_MACRO_HANDLER(MAC_DELETE_BUFFER, mac_delete_buffer, delete_forms);
K_MACRO_HANDLER(MAC_CLEAR_BUFFER, mac_clear_buffer, clear_forms);
K_MACRO_HANDLER(MAC_BUFFER_STATUS, mac_buffer_status, status_forms);
K_MACRO_HANDLER(MAC_READ_BUFFER_BYTE, mac_read_buffer_byte, read_byte_forms);
K_MACRO_HANDLER(MAC_READ_BUFFER_WORD, mac_read_buffer_word, read_word_forms);
K_MACRO_HANDLER(MAC_READ_BUFFER_DWORD, mac_read_buffer_dword, read_dword_forms);
K_MACRO_HANDLER(MAC_GET_BUFFER, mac_get_buffer, get_forms);
K_MACRO_HANDLER(MAC_WRITE_BUFFER_BYTE, mac_write_buffer_byte, write_byte_forms);
K_MACRO_HANDLER(MAC_WRITE_BUFFER_WORD, mac_write_buffer_word, write_word_forms);
K_MACRO_HANDLER(MAC_WRITE_BUFFER_DWORD, mac_write_buffer_dword, write_dword_forms);
K_MACRO_HANDLER(MAC_SET_BUFFER, mac_set_buffer, set_forms);
