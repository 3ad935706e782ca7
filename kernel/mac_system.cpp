// Macro handlers of the kernel itself: synchronisation and the type check,
// the reserved code, kernel RAM, the board reset, memory access and the
// cache view.
#include "board/access.h"
#include "board/addrmap.h"
#include "bus.h"
#include "macro.h"
#include "memory.h"
#include "task.h"

namespace {

void sync(macro_call& m) { m.ok(); }
constexpr macro_form sync_forms[] = {{0x00, 2, 2, sync}};

void type_check(macro_call& m) { k_put16(m.reply_short(4), 0x0016); }
constexpr macro_form type_check_forms[] = {{0x20, 2, 4, type_check}};

// 0x1B: the two bytes are not read; the answer is the reserved slot's result.
void reserved_1b(macro_call& m) {
    m.error(static_cast<error_code>(g_os_call_table[OS_RESERVED_61](0, 0, 0, 0, 0, 0)));
}
constexpr macro_form reserved_1b_forms[] = {{0x02, 4, 4, reserved_1b}};

// 0x42: the free space of the kernel RAM allocator.
void ram_free(macro_call& m) {
    const u32 next = spb_get32(SPB_RAM_NEXT), end = spb_get32(SPB_RAM_ALLOC_END);
    k_put32(m.reply_short(6), end > next ? end - next : 0);
}
// 0x8A: kind byte at 2, alignment exponent at 3, the request's second half
// at 4, the size at 8; the size and the address (for the query the size
// again).
void ram_alloc(macro_call& m) {
    u8 request[8];
    k_macro_alloc_request(m, request);
    u8 size[4], address[4] = {};
    k_put32(size, m.par32(8));
    if (!m.service_ok(os_alloc_memory(request, size, address))) return;
    u8* d = m.reply_short(10);
    std::memcpy(d, size, 4);
    std::memcpy(d + 4, m.par8(2) == ALLOC_QUERY ? size : address, 4);
}
constexpr macro_form ram_forms[] = {{0x42, 2, 6, ram_free}, {0x8A, 12, 10, ram_alloc}};

// 0x06: the reply goes out first, then carrier register 0 resets the board.
void reset_carrier(macro_call& m) {
    static constexpr u8 answer[8] = {MAC_RESET_CARRIER, 0x00, 0x55, 0xAA, 0, 0, 0, 0};
    u8* r = m.reply_raw(sizeof answer);
    if (!r) return;
    std::memcpy(r, answer, sizeof answer);
    board::reg_write32(board::CARRIER_BASE + CARRIER_ID, CARRIER_RESET);
}
constexpr macro_form reset_forms[] = {{0x06, 8, 8, reset_carrier}};

// Memory access: the whole range must lie inside one permitted window, and
// the copy runs through the access layer, since a window may be a device's.
void read_memory(macro_call& m) {
    const u32 count = m.par16(2), address = m.par32(4);
    if (!k_check_range(address, count)) {
        m.error(K_ERR_NO_AREA);
        return;
    }
    u8* d = m.reply_long(count + 4);
    if (d && count) board::reg_copy(addr_of(d), address, count);
}
constexpr macro_form read_memory_forms[] = {{0xF6, 8, 4, read_memory}};

void write_memory(macro_call& m) {
    const u32 address = m.par32(4), count = m.data_length(8);
    if (!k_check_range(address, count)) {
        m.error(K_ERR_NO_AREA);
        return;
    }
    if (count) board::reg_copy(address, addr_of(m.data(8)), count);
    m.ok();
}
constexpr macro_form write_memory_forms[] = {{0x0F, 8, 2, write_memory}};

// 0x11: the mode byte; the reply is the mode after the call (a query
// answers the view, 1 or 2).
void cache_control(macro_call& m) {
    u8 mode[2];
    k_put16(mode, m.par8(2));
    if (m.service_ok(os_cache_control(mode))) m.reply_short(3)[0] = mode[0];
}
constexpr macro_form cache_forms[] = {{0x11, 3, 3, cache_control}};

}  // namespace

K_MACRO_HANDLER(MAC_SYNC, mac_sync, sync_forms);
K_MACRO_HANDLER(MAC_TYPE_CHECK, mac_type_check, type_check_forms);
K_MACRO_HANDLER(MAC_RESERVED_1B, mac_reserved_1b, reserved_1b_forms);
K_MACRO_HANDLER(MAC_RAM, mac_ram, ram_forms);
K_MACRO_HANDLER(MAC_RESET_CARRIER, mac_reset_carrier, reset_forms);
K_MACRO_HANDLER(MAC_READ_MEMORY, mac_read_memory, read_memory_forms);
K_MACRO_HANDLER(MAC_WRITE_MEMORY, mac_write_memory, write_memory_forms);
K_MACRO_HANDLER(MAC_CACHE_CONTROL, mac_cache_control, cache_forms);
