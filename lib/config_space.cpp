// Configuration space, ports and driver calls: a module's 16-bit
// configuration registers by slot and layer; the memory windows modules
// declare there, with free bases for the relocatable ones; the five port
// kinds; the function space; and the driver-call exports, which this board
// answers with 0x09E0 (its driver-call operation is not provided).
#include <cstring>

#include "kobwce.h"
#include "library.h"
#include "peku/module_bus.h"
#include "peku/slot_address.h"

namespace {

constexpr u16 SEARCH_START = 1024;    // no window below this base
constexpr u16 SEARCH_LIMIT = 0x7FFF;  // a window may not end above this
constexpr u16 WINDOW_ALIGN = 256;
constexpr u32 PORT5_SPACE = 0x10000;  // window 1, 64 KB of 32-bit registers

// The board record keeps the table's address as a 32-bit number and lib_build_config_table treats
// zero there as "not built yet", so callers build the table before they use this.
window_entry* table_of(board_record* b) {
    return reinterpret_cast<window_entry*>(static_cast<uintptr_t>(b->config_scan_table));
}

// The result is cut to 16 bits and multiple must not be zero. For example, 1025 rounded to 256 is
// (1025 + 255) / 256 * 256 = 1280, while 1024 stays 1024.
u16 round_up(u32 value, u32 multiple) {
    return static_cast<u16>((value + multiple - 1) / multiple * multiple);
}

bool same_position(const window_entry& e, u16 slot, u16 layer) {
    return e.slot == slot && e.layer == layer;
}

u16 size_bits(u16 control) {
    return static_cast<u16>((control & WINDOW_SIZE_MASK) >> WINDOW_SIZE_SHIFT);
}

// Brings an entry of a relocatable window up to date with its registers,
// which another process may have changed since the table was built. A
// failed read leaves the entry as it is.
void refresh_entry(u16 board, window_entry& e) {
    // The other kinds were found to have a base that cannot be moved, so their entries need no
    // second reading.
    if (e.kind != WINDOW_RELOCATABLE) return;
    u16 control = 0, base = 0;
    if (kob_read_config_reg(board, e.slot, e.layer, e.control, &control) != ERR_OK ||
        kob_read_config_reg(board, e.slot, e.layer, e.control + 2, &base) != ERR_OK) {
        // A failed refresh is not an error of the export that asked for it, so the pending error
        // is reset before going on.
        lib_set_pending_error(ERR_OK);
        return;
    }
    // Size is not read again, since it comes from the probing in lib_size_window_register. A
    // disabled window keeps base 0 because whatever its base register holds takes up no space.
    e.enabled = control & WINDOW_ENABLE;
    e.base = e.enabled ? base : 0;
}

// The driver-call sizes of the class 2 sub-functions.
u32 par_data_size(u16 sub) {
    switch (sub) {
        case 4: return 72;
        case 5: return 30;
        case 6: return 8;
        case 7: return 42;
        case 10: return 4;
        // Zero marks a sub-function without a known size; kob_drv_par_control turns it into a
        // return value of 1 before any driver call.
        default: return 0;
    }
}

// A class 2 request is a 4-byte head plus 200 bytes of data (204), and its reply carries data from
// offset 8 (8 + 200 = 208).
constexpr u32 CLASS2_REQUEST = 204, CLASS2_REPLY = 208, CLASS2_DATA = 8;
// Class 1 uses a 6-byte head, so a write is 6 + 29 = 35 bytes, and a read reply is 4 + 29 = 33
// bytes.
constexpr u32 CLASS1_REQUEST_WRITE = 35, CLASS1_REQUEST_READ = 6;
constexpr u32 CLASS1_REPLY_WRITE = 4, CLASS1_REPLY_READ = 33, CLASS1_DATA = 4;
constexpr u32 PROCESS_DATA = 29;
constexpr u16 DIRECTION_READ = 1, DIRECTION_WRITE = 2;

// Copying bytes rather than storing through a cast pointer allows any offset, such as the 32-bit
// value at request + 2 in kob_process_control. The byte order is the host's.
void put16(u8* p, u16 v) { std::memcpy(p, &v, 2); }
void put32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Shared by the enable and disable exports. On a little-endian host head is the same pair that
// kob_drv_par_control writes as two 16-bit fields: 0x0002000C gives sub-function 12 and direction
// 2. The reply is limited to 4 bytes because a write returns no data.
error_code vil_write(u16 board, u32 head, u16 first, u16 second) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    u8 request[CLASS2_REQUEST] = {};
    put32(request, head);
    put16(request + 4, first);
    put16(request + 6, second);
    u8 reply[CLASS2_REPLY] = {};
    u32 reply_length = 4;
    return b->ops.driver_call(b, 2, request, CLASS2_REQUEST, reply, &reply_length);
}

}  // namespace

// ---- Configuration registers ----

CE_EXPORT u32 kob_read_config_reg(u16 board, u16 slot, u16 layer, u16 reg, u16* value) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    return b->ops.config_read(b, lib_encode_bus_address(slot, layer), reg, value);
}

CE_EXPORT u32 kob_write_config_reg(u16 board, u16 slot, u16 layer, u16 reg, u16 value) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    return b->ops.config_write(b, lib_encode_bus_address(slot, layer), reg, value);
}

// ---- Windows ----

error_code lib_size_window_register(u16 board, window_entry* e) {
    const u16 r = e->control, s = e->slot, l = e->layer;
    // Set before the first register access, so a failed read or an empty register leaves the entry
    // marked as no window.
    e->kind = WINDOW_NONE;
    u16 c = 0;
    if (error_code err = static_cast<error_code>(kob_read_config_reg(board, s, l, r, &c)))
        return err;
    u16 t = 0;
    // Writing the complement shows which control bits can be changed. If the enable bit reads back
    // as it was, it is wired: an all-zero register then means no window, and anything else a
    // window whose enable state is fixed.
    kob_write_config_reg(board, s, l, r, static_cast<u16>(~c));
    kob_read_config_reg(board, s, l, r, &t);
    if ((t & WINDOW_ENABLE) == (c & WINDOW_ENABLE)) {
        if (t == 0) return ERR_OK;
        e->size = size_bits(t);
        // Set even when the enable bit reads 0, so that kob_set_base_address does not pick this
        // window as one still to be placed.
        e->enabled = 1;
        u16 base = 0;
        kob_read_config_reg(board, s, l, r + 2, &base);
        e->base = base;
        e->kind = (t & WINDOW_ENABLE) ? WINDOW_FIXED_ENABLED : WINDOW_FIXED;
        return ERR_OK;
    }
    u16 b = 0, u = 0, m = 0;
    // The window is switched off first, so that the trial values written to its base register
    // below never become live addresses.
    kob_write_config_reg(board, s, l, r, static_cast<u16>(c & ~WINDOW_ENABLE));
    kob_read_config_reg(board, s, l, r + 2, &b);
    kob_write_config_reg(board, s, l, r + 2, static_cast<u16>(~b));
    kob_read_config_reg(board, s, l, r + 2, &u);
    // The base ignored its complement, so it cannot be moved. Such a window is left enabled at its
    // own base, whether or not it was enabled before.
    if (u == b) {
        e->kind = WINDOW_FIXED_ENABLED;
        e->base = b;
        e->size = size_bits(c);
        e->enabled = 1;
        kob_write_config_reg(board, s, l, r, static_cast<u16>(c | WINDOW_ENABLE));
        return ERR_OK;
    }
    e->kind = WINDOW_RELOCATABLE;
    // Address bits below the window size read back as 0 after writing all ones, so the negated
    // value is the size. For example, 0xFC00 read back gives 0x10000 - 0xFC00 = 0x0400, or 1024.
    kob_write_config_reg(board, s, l, r + 2, 0xFFFF);
    kob_read_config_reg(board, s, l, r + 2, &m);
    e->size = static_cast<u16>(0 - m);
    // The base goes back before the control register, so a window that was enabled comes alive
    // again at its old address and not at the trial one.
    kob_write_config_reg(board, s, l, r + 2, b);
    kob_write_config_reg(board, s, l, r, c);
    e->enabled = c & WINDOW_ENABLE;
    e->base = e->enabled ? b : 0;
    return ERR_OK;
}

namespace {

// Sizes the windows of one position into table[*next...]; false when the
// position does not answer (its pending error cleared).
bool scan_position(u16 board, u16 slot, u16 layer, window_entry* table, u32* next) {
    // Each entry is sized in place and *next moves on only once a window is found. A rejected
    // entry is cleared again, because the loops over the table stop at the first entry of kind
    // WINDOW_NONE.
    for (u32 n = 0; n < MREG_WINDOWS; ++n) {
        window_entry& e = table[*next];
        e = window_entry{};
        e.slot = slot;
        e.layer = layer;
        e.control = static_cast<u16>(MREG_WINDOW + MREG_WINDOW_STRIDE * n);
        if (lib_size_window_register(board, &e) != ERR_OK) {
            lib_set_pending_error(ERR_OK);
            e = window_entry{};
            return false;
        }
        // The first register without a window ends this position, and later ones are not tried.
        // The position did answer, so true lets the caller go on to the next layer.
        if (e.kind == WINDOW_NONE) {
            e = window_entry{};
            return true;
        }
        ++*next;
    }
    return true;
}

}  // namespace

// Builds the table on the first call for a board and returns the same one afterwards. The board
// record keeps the pointer, so callers must not free it, and changes they make to entries are seen
// by later calls.
error_code lib_build_config_table(u16 board, window_entry** out) {
    board_record* b = lib_find_board(board);
    if (!b) return ERR_NO_BOARD;
    if (!b->config_scan_table) {
        auto* table = static_cast<window_entry*>(lib_alloc(WINDOW_TABLE_BYTES));
        if (!table) return ERR_NO_MEMORY;
        u32 next = 0;
        // Slots in this format carry a group in the upper bits: group 1, position 1 is (1 << 4) +
        // 1 = 17, and group 4, position 6 is 70. Layers are tried upwards, and the first that does
        // not answer ends the slot.
        if (lib_state().slot_format == peku::SLOT_FORMAT_BOX) {
            for (u16 g = 1; g <= 4; ++g) {
                for (u16 p = 1; p <= 6; ++p) {
                    const u16 slot = static_cast<u16>((g << 4) + p);
                    for (u16 layer = 0; layer <= 4; ++layer)
                        if (!scan_position(board, slot, layer, table, &next)) break;
                }
                // Position 15 of each group, such as slot 31 in group 1, is scanned at layer 0
                // alone.
                scan_position(board, static_cast<u16>((g << 4) + 15), 0, table, &next);
            }
        } else {
            for (u16 slot = 0; slot < 16; ++slot)
                for (u16 layer = 0; layer < 16; ++layer)
                    if (!scan_position(board, slot, layer, table, &next)) break;
        }
        b->config_scan_table = static_cast<u32>(reinterpret_cast<uintptr_t>(table));
    }
    *out = table_of(b);
    return ERR_OK;
}

// Finds the lowest place the steps below reach that is aligned to size and clear of the occupied
// entries. The table must end with a WINDOW_NONE entry, and *base is written only on success.
error_code lib_find_free_window(const window_entry* table, u16* base, u16 size) {
    // A size that is no power of two has no aligned place.
    if (size == 0 || (size & (size - 1)) != 0) return ERR_BASE_ADDRESS;
    const u32 mask = size - 1u;
    u32 candidate = SEARCH_START;
    // 1024 is already aligned for sizes up to 1024. Larger sizes start at their own size: 2048
    // gives (2048 + 1024) & ~2047 = 2048. A size of 16384 is refused at once, since 16384 + 16384
    // = 32768 exceeds the limit of 32767.
    if (mask & SEARCH_START) candidate = (size + SEARCH_START) & ~mask;
    // The first place is held to the same end as every later one.
    if (candidate + size > SEARCH_LIMIT) return ERR_BASE_ADDRESS;
    for (const window_entry* e = table; e->kind != WINDOW_NONE;) {
        // A relocatable window that is not enabled has no place yet and must not block the search.
        const bool occupied = e->kind == WINDOW_FIXED || e->enabled;
        const u32 end = u32(e->base) + e->size;
        // Both ranges exclude their end, so windows that merely touch do not collide.
        if (occupied && candidate < end && candidate + size > e->base) {
            // Jumps past the blocking window, then rounds to 256 and to the size. With size 512
            // and a window at 1024 of 256 bytes, the candidate goes from 1024 to 1280 and then to
            // 1536.
            candidate = end;
            if (candidate & 0xFF) candidate = round_up(candidate, WINDOW_ALIGN);
            if (candidate % size) candidate = (candidate + mask) & ~mask;
            if (candidate + size > SEARCH_LIMIT) return ERR_BASE_ADDRESS;
            // The table is not sorted by base, so the moved candidate may hit an entry already
            // passed and must be checked against all of them again.
            e = table;
            continue;
        }
        ++e;
    }
    *base = static_cast<u16>(candidate);
    return ERR_OK;
}

// Places and enables the disabled relocatable windows of one position, in table order. Windows
// that are already enabled keep their base.
CE_EXPORT u32 kob_set_base_address(u16 board, u16 slot, u16 layer) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    // The table stores box slots with the group in the upper bits, and here the board number
    // supplies that group: board 2 with slot 3 becomes 0x23 = 35.
    if (lib_state().slot_format == peku::SLOT_FORMAT_BOX && board != 0)
        slot = static_cast<u16>((board << 4) + slot);
    // Must be read before lib_build_config_table, which sets the field and would make a fresh
    // table look like a kept one.
    const bool kept = b->config_scan_table != 0;
    window_entry* table = nullptr;
    if (error_code e = lib_build_config_table(board, &table)) return e;
    // A kept table may miss windows other processes placed since it was
    // built: their entries are read again before any search.
    if (kept)
        for (window_entry* e = table; e->kind != WINDOW_NONE; ++e) refresh_entry(board, *e);
    window_entry* e = table;
    u32 matched = 0;
    error_code candidate = ERR_OK;
    // Stops at the position's first disabled window. Reaching the end means there is nothing to
    // place: the result is then ERR_BASE_ADDRESS if the sole match is of kind WINDOW_FIXED, and
    // ERR_OK otherwise, also when nothing matched.
    for (; e->kind != WINDOW_NONE; ++e) {
        if (!same_position(*e, slot, layer)) continue;
        ++matched;
        if (e->kind == WINDOW_FIXED) candidate = ERR_BASE_ADDRESS;
        if (!e->enabled) break;
    }
    if (e->kind == WINDOW_NONE) return matched == 1 ? candidate : ERR_OK;
    for (; e->kind != WINDOW_NONE; ++e) {
        if (!same_position(*e, slot, layer) || e->kind != WINDOW_RELOCATABLE || e->enabled)
            continue;
        u16 base = 0;
        // When no place is left, windows placed in earlier rounds of this loop stay enabled at
        // their new bases.
        if (error_code err = lib_find_free_window(table, &base, e->size)) return err;
        // The base is written before the enable bit, so the window does not answer at a stale
        // address in between.
        kob_write_config_reg(board, slot, layer, e->control + 2, base);
        u16 control = 0;
        kob_read_config_reg(board, slot, layer, e->control, &control);
        kob_write_config_reg(board, slot, layer, e->control,
                             static_cast<u16>(control | WINDOW_ENABLE));
        // Recording the placement makes the next search in this loop, and later calls, treat the
        // range as occupied.
        e->base = base;
        e->enabled = 1;
    }
    return ERR_OK;
}

// ---- Ports and function space ----

namespace {

error_code port_access(u16 board, u16 slot, u16 layer, u32 address, u16 kind, u16 size, void* data,
                       bool write) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    if (error_code e = lib_check_driver_open()) return e;
    // Kinds 1, 3 and 4 address with 16 bits, so higher address bits are dropped for them.
    const u16 low = static_cast<u16>(address);
    switch (kind) {
        case 1:
            return write ? b->ops.port1_write(b, low, size, static_cast<const u16*>(data))
                         : b->ops.port1_read(b, low, size, static_cast<u16*>(data));
        case 2:
            return write ? b->ops.port2_write(b, address, size, data)
                         : b->ops.port2_read(b, low, size, data);
        case 3: {
            // Size is ignored here and for kind 4. A write takes two bytes from data, copied
            // through a local so that data need not be aligned.
            if (!write) return b->ops.func_space_read(b, low, data);
            u16 value;
            std::memcpy(&value, data, 2);
            return b->ops.func_space_write(b, low, &value);
        }
        case 4: {
            // Slot and layer matter for this kind alone; the others ignore them.
            const u16 bus = lib_encode_bus_address(slot, layer);
            if (!write) return b->ops.config_read(b, bus, low, static_cast<u16*>(data));
            u16 value;
            std::memcpy(&value, data, 2);
            return b->ops.config_write(b, bus, low, value);
        }
        case 5: {
            // Zero is refused first because the alignment test divides by size. That test precedes
            // the size check, so size 2 gives ERR_NO_OS_KIND at an odd pointer and
            // ERR_NOT_IMPLEMENTED at an even one.
            if (size == 0) return ERR_NOT_IMPLEMENTED;
            if (reinterpret_cast<uintptr_t>(data) % size) return ERR_NO_OS_KIND;
            if (size != 4) return ERR_NOT_IMPLEMENTED;
            // Only the registers of window 1, at their own alignment.
            if (address >= PORT5_SPACE || address % 4) return ERR_WRONG_ADDRESS;
            if (write)
                lib_write_reg32(b, address, *static_cast<const u32*>(data));
            else
                *static_cast<u32*>(data) = lib_read_reg32(b, address);
            return ERR_OK;
        }
        // An unknown kind transfers nothing, leaves data as it was and reports ERR_OK.
        default: return ERR_OK;
    }
}

}  // namespace

CE_EXPORT u32 kob_read_port(u16 board, u16 slot, u16 layer, u32 address, u16 kind, u16 size,
                            void* data) {
    return port_access(board, slot, layer, address, kind, size, data, false);
}

CE_EXPORT u32 kob_write_port(u16 board, u16 slot, u16 layer, u32 address, u16 kind, u16 size,
                             void* data) {
    return port_access(board, slot, layer, address, kind, size, data, true);
}

// Unlike port kind 3, this passes the full 32-bit address on to the board operation.
CE_EXPORT u32 kob_read_function_space(u16 board, u32 address, void* data) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    if (error_code e = lib_check_driver_open()) return e;
    return b->ops.func_space_read(b, address, data);
}

CE_EXPORT u32 kob_write_function_space(u16 board, u32 address, u32 value) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    if (error_code e = lib_check_driver_open()) return e;
    return b->ops.func_space_write(b, address, &value);
}

// ---- Driver calls ----

CE_EXPORT u32 kob_process_control(u16 board, u32 value, u16 direction, u8* data) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    const bool write = direction == DIRECTION_WRITE;
    u8 request[CLASS1_REQUEST_WRITE] = {};
    put16(request, direction);
    put32(request + 2, value);
    // data must hold 29 bytes. A null pointer is accepted and sends zeros.
    if (write && data) std::memcpy(request + 6, data, PROCESS_DATA);
    u8 reply[CLASS1_REPLY_READ] = {};
    u32 reply_length = write ? CLASS1_REPLY_WRITE : CLASS1_REPLY_READ;
    error_code r = b->ops.driver_call(
        b, 1, request, write ? CLASS1_REQUEST_WRITE : CLASS1_REQUEST_READ, reply, &reply_length);
    // The caller's buffer is touched only after a successful read; a direction other than 1 or 2
    // is sent like a read but returns no data.
    if (r == ERR_OK && direction == DIRECTION_READ && data)
        std::memcpy(data, reply + CLASS1_DATA, PROCESS_DATA);
    return r;
}

CE_EXPORT u32 kob_drv_par_control(u16 board, u16 sub, u16 direction, void* data) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    if (error_code e = lib_check_driver_open()) return e;
    const u32 size = par_data_size(sub);
    if (size == 0) return 1;
    const bool write = direction == DIRECTION_WRITE;
    u8 request[CLASS2_REQUEST] = {};
    put16(request, sub);
    put16(request + 2, direction);
    if (write && data) std::memcpy(request + 4, data, size);
    u8 reply[CLASS2_REPLY] = {};
    // A write sends the full 204 bytes, zero filled behind the data, and expects a 4-byte reply.
    // Other directions send just the 4-byte head and allow for the whole 208-byte reply.
    u32 reply_length = write ? 4 : CLASS2_REPLY;
    error_code r =
        b->ops.driver_call(b, 2, request, write ? CLASS2_REQUEST : 4, reply, &reply_length);
    if (r != ERR_OK || direction != DIRECTION_READ || !data) return r;
    // Sub-function 5 returns text of up to 30 bytes. "ABC" copies three bytes and a terminator,
    // leaving the rest of the caller's buffer unchanged; a text that fills all 30 bytes gets no
    // terminator.
    if (sub == 5) {
        const u8* text = reply + CLASS2_DATA;
        u32 n = 0;
        while (n < size && text[n]) ++n;
        std::memcpy(data, text, n);
        if (n < size) static_cast<u8*>(data)[n] = 0;
    } else {
        std::memcpy(data, reply + CLASS2_DATA, size);
    }
    return r;
}

CE_EXPORT u32 kob_get_vil_interrupts(u16 board, u16* first, u16* second) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    u8 request[4];
    // On a little-endian host this is sub-function 12 with direction 1, the read counterpart of
    // the head used by kob_enable_vil_interrupts.
    put32(request, 0x0001000C);
    u8 reply[CLASS2_REPLY] = {};
    u32 reply_length = CLASS2_REPLY;
    error_code r = b->ops.driver_call(b, 2, request, sizeof request, reply, &reply_length);
    if (r == ERR_OK) {
        // The two values are the first four data bytes of the reply. Either pointer may be null,
        // and neither target is written when the call fails.
        if (first) std::memcpy(first, reply + 8, 2);
        if (second) std::memcpy(second, reply + 10, 2);
    }
    return r;
}

CE_EXPORT u32 kob_enable_vil_interrupts(u16 board, u16 first, u16 second) {
    return vil_write(board, 0x0002000C, first, second);
}

// Differs from the enable call in the sub-function alone, 13 instead of 12.
CE_EXPORT u32 kob_disable_vil_interrupts(u16 board, u16 first, u16 second) {
    return vil_write(board, 0x0002000D, first, second);
}

int lib_board_kind_is_5_or_6(u16 board) {
    u8 params[BOARD_PARAMS_SIZE + 2] = {};
    // The block's size goes into its first four bytes before the call.
    put32(params, BOARD_PARAMS_SIZE);
    // A failed query counts as "no", so callers cannot tell it from a board of another kind.
    if (kob_get_board_parameters(board, params) != ERR_OK) return 0;
    u32 kind;
    std::memcpy(&kind, params + BOARD_KIND_OFFSET, 4);
    return kind == 5 || kind == 6;
}
