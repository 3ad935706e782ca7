// Module EEPROM: raw reads and writes in chunks, the main header (format,
// size, CRC-32) and the areas behind it, each a 16-byte area header and its
// data found through the pointer of its area id. Every byte goes through
// the board's EEPROM operations.
#include <cstring>

#include "library.h"
#include "peku/crc.h"
#include "peku/eeprom_layout.h"

namespace {

constexpr u16 FIRST_AREA = 9, LAST_AREA = 61;
constexpr u32 AREA_SLOTS = LAST_AREA - FIRST_AREA + 1;  // 53 pointers
constexpr u32 POINTER_TABLE = 2 * FIRST_AREA;           // byte offset of area 9's pointer
constexpr u16 NO_POINTER = 0xFFFF;
constexpr u32 AREA_HEADER = sizeof(eeprom_area_header);
constexpr u32 AREA_CRC_LIMIT = 4096;  // header and data of an area whose CRC is computed
constexpr u16 FORMAT_SHIFT = 12;
constexpr u8 AREA_VERSION = 1;

u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 get32(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The byte offset of an area id's pointer in the main header.
u16 area_pointer(u16 id) { return static_cast<u16>(2 * id); }

bool valid_area_id(u16 id) {
    return (id >= 9 && id <= 13) || (id >= 16 && id <= 27) || id == 29 || id == 33 ||
           (id >= 40 && id <= 49);
}

// One module's EEPROM, named as the exports name it.
struct module_eeprom {
    u16 board, slot, layer;
    error_code read(u32 offset, u32 count, void* buffer) const {
        return static_cast<error_code>(
            kob_read_eeprom(board, slot, layer, offset, count, static_cast<u8*>(buffer)));
    }
    error_code write(u32 offset, u32 count, const void* data) const {
        return static_cast<error_code>(
            kob_write_eeprom(board, slot, layer, offset, count, static_cast<const u8*>(data)));
    }
};

enum class transfer_dir { read, write };

error_code raw_transfer(u16 board, u16 slot, u16 layer, u32 offset, u32 count, u8* buffer,
                        transfer_dir dir) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    lib_set_pending_error(ERR_OK);
    if (error_code r = lib_check_driver_open()) return r;
    if (count == 0) return ERR_OK;
    // The EEPROM address is 16 bits wide: a range past its end would wrap
    // onto the main header.
    if (offset > LIB_EEPROM_ADDRESS_SPACE || count > LIB_EEPROM_ADDRESS_SPACE - offset)
        return lib_fail(ERR_PARAM_4);
    u16 address = lib_encode_bus_address(slot, layer);
    u32 done = 0;
    error_code r = ERR_OK;
    while (done < count) {
        u16 chunk =
            static_cast<u16>(count - done < LIB_EEPROM_CHUNK ? count - done : LIB_EEPROM_CHUNK);
        r = dir == transfer_dir::read
                ? b->ops.eeprom_read(b, address, offset + done, chunk, buffer + done)
                : b->ops.eeprom_write(b, address, offset + done, chunk, buffer + done);
        if (r != ERR_OK) break;
        done += chunk;
    }
    return r;
}

u32 device_size(const u8* header) { return (u32(get16(header + 2)) << (get16(header) & 3)) * 1024; }

// The bytes an area's block may reach: the device's size from a valid main
// header, else the whole address space. Areas lie above the main header.
error_code area_limit(const module_eeprom& e, u32* limit) {
    u8 h[4];
    if (error_code r = e.read(0, sizeof h, h)) return r;
    const bool valid = (get16(h) >> FORMAT_SHIFT) == EEPROM_FORMAT_VALID;
    *limit = valid ? device_size(h) : LIB_EEPROM_ADDRESS_SPACE;
    return ERR_OK;
}

// The area header at a pointer: data offset and length of a valid one,
// 0xA0E0 (stored) for a damaged one with *data_offset the pointer itself.
// A block that begins inside the main header or does not end inside the
// device is damaged too: its writes would land on the main header (the
// device wraps its addresses).
error_code read_header_at(const module_eeprom& e, u16 pointer, u32 limit, u16* length,
                          u16* data_offset, u16* flags) {
    *data_offset = pointer;
    *flags = 0;
    if (pointer < EEPROM_HEADER_SIZE || u32(pointer) + AREA_HEADER > limit)
        return lib_fail(ERR_AREA_HEADER);
    u8 h[AREA_HEADER];
    if (error_code r = e.read(pointer, AREA_HEADER, h)) return r;
    *flags = get16(h + 12);
    if (h[0] == EEPROM_AREA_MARKER && h[1] <= AREA_VERSION &&
        u32(pointer) + AREA_HEADER + get16(h + 2) <= limit) {
        *data_offset = static_cast<u16>(pointer + AREA_HEADER);
        *length = get16(h + 2);
        return ERR_OK;
    }
    return lib_fail(ERR_AREA_HEADER);
}

struct block_entry {
    u32 start;  // NO_POINTER for an empty entry
    u32 length;
};

struct block_table {
    block_entry entry[AREA_SLOTS + 1];  // room for the end entry of a creation
    u32 used = 0;
};

// The areas in the order of their blocks; damaged headers count as empty.
error_code build_table(const module_eeprom& e, block_table* t) {
    u32 limit = 0;
    if (error_code r = area_limit(e, &limit)) return r;
    u8 p[2 * AREA_SLOTS];
    if (error_code r = e.read(POINTER_TABLE, sizeof p, p)) return r;
    t->used = 0;
    for (u32 i = 0; i < AREA_SLOTS; ++i) {
        t->entry[i] = {NO_POINTER, 0};
        u16 pointer = get16(p + 2 * i);
        if (pointer == 0 || pointer == NO_POINTER) continue;
        u16 length = 0, data = 0, flags = 0;
        error_code r = read_header_at(e, pointer, limit, &length, &data, &flags);
        if (r == ERR_AREA_HEADER) {
            lib_set_pending_error(ERR_OK);
            continue;
        }
        if (r != ERR_OK) return r;
        t->entry[i] = {pointer, length};
        ++t->used;
    }
    for (u32 i = 0; i + 1 < AREA_SLOTS; ++i)
        for (u32 k = 0; k + 1 < AREA_SLOTS - i; ++k)
            if (t->entry[k].start > t->entry[k + 1].start) {
                block_entry x = t->entry[k];
                t->entry[k] = t->entry[k + 1];
                t->entry[k + 1] = x;
            }
    return ERR_OK;
}

i32 block_end(const block_entry& b) { return static_cast<i32>(b.start + b.length + AREA_HEADER); }

// A free space between two points; on a damaged EEPROM whose blocks
// overlap or pass the device end, 0.
u32 space(i32 from, i32 to) { return to > from ? static_cast<u32>(to - from) : 0; }

// 0: 400, 1: 1000, 2: 3400, 3: 0 (the code of format bits 6-7).
u32 decode_speed(u16 format) {
    switch ((format >> 6) & 3) {
        case 0: return 400;
        case 1: return 1000;
        case 2: return 3400;
        default: return 0;
    }
}

}  // namespace

error_code lib_read_area_header(u16 board, u16 slot, u16 layer, u16 pointer_offset, u16* length,
                                u16* data_offset, u16* flags) {
    const module_eeprom e{board, slot, layer};
    *length = 0;
    *data_offset = 0;
    u8 p[2];
    if (error_code r = e.read(pointer_offset, 2, p)) return r;
    u16 pointer = get16(p);
    if (pointer == NO_POINTER || pointer == 0) return ERR_OK;
    u32 limit = 0;
    if (error_code r = area_limit(e, &limit)) return r;
    return read_header_at(e, pointer, limit, length, data_offset, flags);
}

error_code lib_write_area_header(u16 board, u16 slot, u16 layer, u16 pointer_offset, u16 block,
                                 u16 length, u16 flags) {
    const module_eeprom e{board, slot, layer};
    if (length != 0) {
        u8 h[AREA_HEADER] = {};
        h[0] = EEPROM_AREA_MARKER;
        h[1] = AREA_VERSION;
        put16(h + 2, length);
        put32(h + 12, flags);
        e.write(block, AREA_HEADER, h);
    } else {
        block = 0;
    }
    u8 p[2];
    put16(p, block);
    return e.write(pointer_offset, 2, p);
}

u32 lib_crc32(const u8* bytes, u32 count) { return peku::crc32(bytes, count); }

CE_EXPORT u32 kob_read_eeprom(u16 board, u16 slot, u16 layer, u32 offset, u32 count, u8* buffer) {
    return raw_transfer(board, slot, layer, offset, count, buffer, transfer_dir::read);
}

CE_EXPORT u32 kob_write_eeprom(u16 board, u16 slot, u16 layer, u32 offset, u32 count,
                               const u8* data) {
    return raw_transfer(board, slot, layer, offset, count, const_cast<u8*>(data),
                        transfer_dir::write);
}

CE_EXPORT u32 kob_get_eeprom_info(u16 board, u16 slot, u16 layer, eeprom_info* info) {
    module_eeprom e{board, slot, layer};
    u8 h[8];
    if (error_code r = e.read(0, sizeof h, h)) return r;
    u16 format = get16(h);
    if ((format >> FORMAT_SHIFT) != EEPROM_FORMAT_VALID) return lib_fail(ERR_EEPROM_HEADER);
    info->format_bits = (format >> 8) & 3;
    info->size = device_size(h);
    info->size_shift = format & 3;
    info->word4 = get16(h + 4);
    info->flag = format & 4;
    info->speed = decode_speed(format);
    return ERR_OK;
}

CE_EXPORT u32 kob_validate_eeprom(u16 board, u16 slot, u16 layer) {
    module_eeprom e{board, slot, layer};
    u8 h[EEPROM_HEADER_SIZE];
    if (error_code r = e.read(0, sizeof h, h)) return r;
    u32 stored = get32(h + EEPROM_HEADER_CRC_LENGTH);
    if (stored == 0) return ERR_NO_CRC;
    return lib_crc32(h, EEPROM_HEADER_CRC_LENGTH) == stored ? ERR_OK : ERR_HEADER_CRC;
}

CE_EXPORT u32 kob_checksum_eeprom(u16 board, u16 slot, u16 layer) {
    module_eeprom e{board, slot, layer};
    u8 h[EEPROM_HEADER_CRC_LENGTH];
    if (error_code r = e.read(0, sizeof h, h)) return r;
    u8 crc[4];
    put32(crc, lib_crc32(h, sizeof h));
    return e.write(EEPROM_HEADER_CRC_LENGTH, 4, crc);
}

CE_EXPORT u32 kob_open_eeprom(u16 board, u16 slot, u16 layer, u32 flags) {
    module_eeprom e{board, slot, layer};
    u8 f[2];
    if (error_code r = e.read(0, 2, f)) return r;
    if ((get16(f) >> FORMAT_SHIFT) != EEPROM_FORMAT_VALID) return lib_fail(ERR_EEPROM_HEADER);
    if (flags & 1) return kob_validate_eeprom(board, slot, layer);
    return ERR_OK;
}

CE_EXPORT u32 kob_close_eeprom(u16 board, u16 slot, u16 layer, u32 flags) {
    if (flags & 1) return kob_checksum_eeprom(board, slot, layer);
    return ERR_OK;
}

CE_EXPORT u32 kob_get_free_eeprom_block(u16 board, u16 slot, u16 layer, u32* size) {
    eeprom_info info{};
    if (u32 r = kob_get_eeprom_info(board, slot, layer, &info)) return r;
    module_eeprom e{board, slot, layer};
    block_table t;
    if (error_code r = build_table(e, &t)) return r;
    i32 device = static_cast<i32>(info.size);
    if (t.used == 0) {
        *size = space(EEPROM_HEADER_SIZE, device);
        return ERR_OK;
    }
    u32 best = space(EEPROM_HEADER_SIZE, static_cast<i32>(t.entry[0].start));
    for (u32 k = 0; k + 1 < t.used; ++k) {
        u32 s = space(block_end(t.entry[k]), static_cast<i32>(t.entry[k + 1].start));
        if (s > best) best = s;
    }
    u32 tail = space(block_end(t.entry[t.used - 1]), device);
    if (tail > best) best = tail;
    *size = best;
    return ERR_OK;
}

CE_EXPORT u32 kob_create_eeprom_area(u16 board, u16 slot, u16 layer, u16 id, u16 length,
                                     u16 flags) {
    if (!valid_area_id(id)) return lib_fail(ERR_PARAM_4);
    module_eeprom e{board, slot, layer};
    u16 existing = 0, data = 0, old_flags = 0;
    if (error_code r = lib_read_area_header(e.board, e.slot, e.layer, area_pointer(id), &existing,
                                            &data, &old_flags))
        return r;
    if (existing > 0) return lib_fail(ERR_AREA_EXISTS);
    u32 rounded = (u32(length) + 1) & ~1u;
    u32 needed = rounded + AREA_HEADER;
    if (flags & 1)
        if (u32 r = kob_validate_eeprom(board, slot, layer)) return r;
    block_table t;
    if (error_code r = build_table(e, &t)) return r;
    eeprom_info info{};
    if (u32 r = kob_get_eeprom_info(board, slot, layer, &info)) return r;
    i32 block = -1;
    if (t.used == 0 || needed < space(EEPROM_HEADER_SIZE, static_cast<i32>(t.entry[0].start))) {
        block = EEPROM_HEADER_SIZE;
    } else {
        // An end entry just below the device end closes the last space; it
        // takes the place of the first empty entry, which sorted last.
        block_entry* entry = t.entry;
        entry[t.used] = {info.size - 2, 0};
        for (u32 k = 0; k < t.used; ++k)
            if (space(block_end(entry[k]), static_cast<i32>(entry[k + 1].start)) > needed) {
                block = block_end(entry[k]);
                break;
            }
    }
    // Without room nothing is written: a block fits inside the device, above
    // the main header (the device wraps its addresses, so a block past its
    // end would overwrite the main header).
    if (block < i32(EEPROM_HEADER_SIZE) || u32(block) + needed > info.size || rounded > 0xFFFF)
        return lib_fail(ERR_NOT_ENOUGH_MEMORY);
    if (error_code r =
            lib_write_area_header(e.board, e.slot, e.layer, area_pointer(id),
                                  static_cast<u16>(block), static_cast<u16>(rounded), flags))
        return r;
    return kob_checksum_eeprom(board, slot, layer);
}

CE_EXPORT u32 kob_delete_eeprom_area(u16 board, u16 slot, u16 layer, u16 id) {
    if (!valid_area_id(id)) return lib_fail(ERR_PARAM_4);
    module_eeprom e{board, slot, layer};
    u16 length = 0, data = 0, flags = 0;
    error_code r =
        lib_read_area_header(e.board, e.slot, e.layer, area_pointer(id), &length, &data, &flags);
    if (r == ERR_AREA_HEADER)
        lib_set_pending_error(ERR_OK);  // a damaged area is deleted all the same
    else if (r != ERR_OK)
        return r;
    if (data == 0) return ERR_AREA_MISSING;
    if (error_code w = lib_write_area_header(e.board, e.slot, e.layer, area_pointer(id), 0, 0, 0))
        return w;
    return kob_checksum_eeprom(board, slot, layer);
}

CE_EXPORT u32 kob_get_eeprom_area_size(u16 board, u16 slot, u16 layer, u16 id, u16* length) {
    module_eeprom e{board, slot, layer};
    u16 n = 0, data = 0, flags = 0;
    if (error_code r =
            lib_read_area_header(e.board, e.slot, e.layer, area_pointer(id), &n, &data, &flags))
        return r;
    if (data == 0) return ERR_AREA_MISSING;
    *length = n;
    return ERR_OK;
}

namespace {

// The EEPROM offset of bytes offset..offset+length of an area's data.
error_code area_range(const module_eeprom& e, u16 id, u16 offset, u16 length, u32* at) {
    u16 n = 0, data = 0, flags = 0;
    if (error_code r =
            lib_read_area_header(e.board, e.slot, e.layer, area_pointer(id), &n, &data, &flags))
        return r;
    if (data == 0) return lib_fail(ERR_AREA_MISSING);
    if (u32(offset) + length > n) return lib_fail(ERR_AREA_TOO_SHORT);
    *at = u32(data) + offset;
    return ERR_OK;
}

// The area's header and the bytes its CRC covers (header bytes 0-3, then
// header bytes 8-15 and the data), for checking and for sealing.
error_code area_crc(const module_eeprom& e, u16 id, bool refuse_no_crc, u16* pointer, u8* header,
                    u32* computed) {
    u8 p[2];
    if (error_code r = e.read(area_pointer(id), 2, p)) return r;
    *pointer = get16(p);
    if (*pointer == 0 || *pointer == NO_POINTER) return lib_fail(ERR_AREA_MISSING);
    u32 limit = 0;
    if (error_code r = area_limit(e, &limit)) return r;
    // A header inside the main header or past the device end is damaged: a
    // checksum would write it over the main header.
    if (*pointer < EEPROM_HEADER_SIZE || u32(*pointer) + AREA_HEADER > limit)
        return lib_fail(ERR_AREA_HEADER);
    if (error_code r = e.read(*pointer, AREA_HEADER, header)) return r;
    if (refuse_no_crc && get32(header + 4) == 0) return ERR_NO_CRC;
    u32 length = get16(header + 2);
    if (header[0] != EEPROM_AREA_MARKER || u32(*pointer) + AREA_HEADER + length > limit)
        return lib_fail(ERR_AREA_HEADER);
    if (length + AREA_HEADER > AREA_CRC_LIMIT) return ERR_OVERFLOW;
    u8 covered[AREA_CRC_LIMIT];
    std::memcpy(covered, header, 4);
    if (error_code r = e.read(u32(*pointer) + 8, length + 8, covered + 4)) return r;
    *computed = lib_crc32(covered, length + 12);
    return ERR_OK;
}

}  // namespace

CE_EXPORT u32 kob_read_eeprom_area(u16 board, u16 slot, u16 layer, u16 id, u16 offset, u16 length,
                                   u8* buffer) {
    module_eeprom e{board, slot, layer};
    u32 at = 0;
    if (error_code r = area_range(e, id, offset, length, &at)) return r;
    return e.read(at, length, buffer);
}

CE_EXPORT u32 kob_write_eeprom_area(u16 board, u16 slot, u16 layer, u16 id, u16 offset, u16 length,
                                    const u8* data) {
    module_eeprom e{board, slot, layer};
    u32 at = 0;
    if (error_code r = area_range(e, id, offset, length, &at)) return r;
    return e.write(at, length, data);
}

CE_EXPORT u32 kob_validate_eeprom_area(u16 board, u16 slot, u16 layer, u16 id) {
    module_eeprom e{board, slot, layer};
    u16 pointer = 0;
    u8 header[AREA_HEADER];
    u32 computed = 0;
    if (error_code r = area_crc(e, id, true, &pointer, header, &computed)) return r;
    return computed == get32(header + 4) ? ERR_OK : ERR_AREA_CRC;
}

CE_EXPORT u32 kob_checksum_eeprom_area(u16 board, u16 slot, u16 layer, u16 id) {
    module_eeprom e{board, slot, layer};
    u16 pointer = 0;
    u8 header[AREA_HEADER];
    u32 computed = 0;
    if (error_code r = area_crc(e, id, false, &pointer, header, &computed)) return r;
    put32(header + 4, computed);
    return e.write(pointer, AREA_HEADER, header);
}
