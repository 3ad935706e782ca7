// Slot arithmetic, the module EEPROM (addressing through the main header
// and the area pointers, keyed areas), raw I2C and the configuration
// registers, all through the kernel's module services.
#include "internal.h"
#include "peku/crc.h"

namespace {

constexpr u32 POINTER_FIRST = 9, POINTER_LAST = 61;
constexpr u32 POINTERS = POINTER_LAST - POINTER_FIRST + 1;
constexpr u16 EMPTY = 0xFFFF;

u32 carrier_of(u32 slot) { return (slot >> 4) & 0xF; }

u32 raw_read(u32 slot, u32 address, void* buffer, u32 length) {
    return mdd_os(OS_READ_MODULE_EEPROM, carrier_of(slot), mdd_relative_position(slot), address,
                  length & 0xFFFF, addr_of(buffer)) &
           0xFFFF;
}
u32 raw_write(u32 slot, u32 address, const void* data, u32 length) {
    return mdd_os(OS_WRITE_MODULE_EEPROM, carrier_of(slot), mdd_relative_position(slot), address,
                  length & 0xFFFF, addr_of(data)) &
           0xFFFF;
}

// After a pointer word changed: a header that carries a CRC gets it anew,
// so that readers which check it still accept the header.
u32 reseal_header(u32 slot) {
    u8 h[EEPROM_HEADER_SIZE];
    if (u32 e = raw_read(slot, 0, h, sizeof h)) return e;
    const u32 stored = mdd_get32(h + EEPROM_HEADER_CRC_LENGTH);
    if (stored == 0) return 0;
    const u32 crc = peku::crc32(h, EEPROM_HEADER_CRC_LENGTH);
    if (crc == stored) return 0;
    u8 c[4];
    mdd_put32(c, crc);
    return raw_write(slot, EEPROM_HEADER_CRC_LENGTH, c, 4);
}

u32 write_pointer(u32 slot, u32 pointer, u32 value) {
    u8 w[2];
    mdd_put16(w, value);
    if (u32 e = raw_write(slot, pointer, w, 2)) return e;
    return reseal_header(slot);
}

// The area with the key among the framework's pointer words, or 0.
u32 find_keyed(u32 slot, u32 key, u16* pointer) {
    for (u32 id = MDD_FIRST_OWN_AREA; id <= MDD_LAST_OWN_AREA; ++id) {
        u8 r[sizeof(eeprom_area_key_record)];
        if (mdd_eeprom_read(slot, id * 2, 0, r, sizeof r) != 0) continue;
        if (r[0] == EEPROM_KEY_MARKER && mdd_get16(r + 2) == (key & 0xFFFF)) {
            if (pointer) *pointer = mdd_eeprom_read_word(slot, id * 2);
            return id;
        }
    }
    return 0;
}

struct block {
    u32 start, length;
};

u32 device_size(const u8* header) {
    return (1u << (mdd_get16(header) & 3)) * mdd_get16(header + 2) * 1024;
}

// The bytes an area's block may reach: the device's size from a valid main
// header, else the 16-bit address space.
u32 area_limit(u32 slot, u32* limit) {
    u8 h[4];
    if (raw_read(slot, 0, h, sizeof h)) return ERR_EEPROM;
    const bool valid = (mdd_get16(h) >> 12) == EEPROM_FORMAT_VALID;
    *limit = valid ? device_size(h) : 0x10000;
    return 0;
}

}  // namespace

u16 mdd_slot_from_relative(u32 c, u32 r) {
    return static_cast<u16>(((c & 0xF) << 4) | (((c & 0xF) + r) % 16));
}

u16 mdd_relative_position(u32 slot) {
    return static_cast<u16>(((slot & 0xF) - ((slot >> 4) & 0xF)) & 0xF);
}

u32 mdd_eeprom_locate(u32 slot, u32 area, u16* address, u32 length) {
    const u32 offset = mdd_get16(address);
    if (area == 0) {
        if (offset + length >= EEPROM_HEADER_SIZE) return ERR_AREA_TOO_SHORT;
        return 0;
    }
    u8 p[2];
    if (raw_read(slot, area, p, 2)) return ERR_EEPROM;
    const u32 pointer = mdd_get16(p);
    if (pointer == 0 || pointer == EMPTY) return ERR_EEPROM_HEADER;
    // A block inside the main header or past the device end is damaged: its
    // writes would land on the main header (the device wraps its addresses).
    u32 limit = 0;
    if (area_limit(slot, &limit)) return ERR_EEPROM;
    if (pointer < EEPROM_HEADER_SIZE || pointer + sizeof(eeprom_area_header) > limit)
        return ERR_AREA_HEADER;
    u8 h[sizeof(eeprom_area_header)];
    if (raw_read(slot, pointer, h, sizeof h)) return ERR_EEPROM;
    if (h[0] != EEPROM_AREA_MARKER || h[1] != 0x01) return ERR_AREA_HEADER;
    if (pointer + sizeof(eeprom_area_header) + mdd_get16(h + 2) > limit) return ERR_AREA_HEADER;
    if (mdd_get16(h + 2) < offset + length) return ERR_AREA_TOO_SHORT;
    mdd_put16(address, pointer + sizeof(eeprom_area_header) + offset);
    return 0;
}

u32 mdd_eeprom_read(u32 slot, u32 area, u32 offset, void* buffer, u32 length) {
    u8 a[2];
    mdd_put16(a, offset);
    if (area != MDD_AREA_ABSOLUTE)
        if (u32 e = mdd_eeprom_locate(slot, area, reinterpret_cast<u16*>(a), length)) return e;
    return raw_read(slot, area == MDD_AREA_ABSOLUTE ? offset : mdd_get16(a), buffer, length);
}

u32 mdd_eeprom_write(u32 slot, u32 area, u32 offset, const void* data, u32 length) {
    u8 a[2];
    mdd_put16(a, offset);
    if (area != MDD_AREA_ABSOLUTE)
        if (u32 e = mdd_eeprom_locate(slot, area, reinterpret_cast<u16*>(a), length)) return e;
    return raw_write(slot, area == MDD_AREA_ABSOLUTE ? offset : mdd_get16(a), data, length);
}

u16 mdd_eeprom_read_word(u32 slot, u32 address) {
    u8 w[2];
    // An unreadable word reads as erased.
    if (raw_read(slot, address, w, 2)) return 0xFFFF;
    return mdd_get16(w);
}

u32 mdd_eeprom_write_area(u32 slot, u32 p, u32 b, u32 n, u32 key) {
    // Block header and key record first, the pointer last: an interrupted
    // creation never leaves a pointer to a block that is not there.
    u8 h[sizeof(eeprom_area_header)] = {EEPROM_AREA_MARKER, 0x01};
    mdd_put16(h + 2, n);
    if (u32 e = raw_write(slot, b, h, sizeof h)) return e;
    u8 k[sizeof(eeprom_area_key_record)] = {EEPROM_KEY_MARKER, 0x01};
    mdd_put16(k + 2, key);
    if (u32 e = raw_write(slot, b + sizeof h, k, sizeof k)) return e;
    return write_pointer(slot, p, b);
}

u32 mdd_eeprom_area_create(u32 slot, u32 length, u32 key, u32, u16* area_id) {
    const u32 n = length + sizeof(eeprom_area_key_record);
    // 1: the key exists.
    u16 pointer = 0;
    if (u32 id = find_keyed(slot, key, &pointer)) {
        // The id also goes out with a too short area, so that the caller
        // can look at the area or delete it.
        mdd_put16(area_id, id);
        if (mdd_eeprom_read_word(slot, pointer + 2u) < n) return ERR_AREA_TOO_SHORT;
        return 0;
    }
    // 2: the first free pointer word.
    u32 free_id = 0;
    for (u32 id = MDD_FIRST_OWN_AREA; id <= MDD_LAST_OWN_AREA && !free_id; ++id) {
        u8 r[8];
        const u32 e = mdd_eeprom_read(slot, id * 2, 0, r, sizeof r);
        if (e == ERR_AREA_HEADER || e == ERR_EEPROM_HEADER) free_id = id;
    }
    if (!free_id) return ERR_NOT_ENOUGH_MEMORY;
    // 3: the blocks in use.
    u8 header[EEPROM_HEADER_SIZE];
    if (raw_read(slot, 0, header, sizeof header)) return ERR_EEPROM;
    block table[POINTERS + 1];
    u32 used = 0;
    for (u32 i = 0; i < POINTERS; ++i) {
        const u32 v = mdd_get16(header + 2 * (POINTER_FIRST + i));
        if (v == 0 || v == EMPTY) continue;
        u8 w[2];
        if (raw_read(slot, v + 2, w, 2)) return ERR_EEPROM;
        table[used++] = {v, mdd_get16(w)};
    }
    const u32 needed = n + sizeof(eeprom_area_header);
    const u32 size = device_size(header);
    u32 place = 0;
    if (used == 0) {
        place = EEPROM_HEADER_SIZE;
    } else {
        // 5: ascending by start.
        for (u32 i = 1; i < used; ++i)
            for (u32 j = i; j > 0 && table[j - 1].start > table[j].start; --j) {
                const block t = table[j];
                table[j] = table[j - 1];
                table[j - 1] = t;
            }
        // 6: before the first block, else the first gap large enough.
        if (static_cast<i32>(table[0].start) - static_cast<i32>(EEPROM_HEADER_SIZE) >
            static_cast<i32>(needed)) {
            place = EEPROM_HEADER_SIZE;
        } else {
            table[used] = {(size - 2) & 0xFFFF, 0};
            for (u32 k = 0; k < used && !place; ++k) {
                const i32 end = static_cast<i32>(table[k].start + table[k].length + 16);
                const i32 gap = static_cast<i32>(table[k + 1].start) - end;
                if (gap > static_cast<i32>(needed)) place = static_cast<u32>(end);
            }
        }
    }
    // No room: nothing written, and no id that names an empty pointer. A
    // block fits inside the device, above the main header.
    if (place < EEPROM_HEADER_SIZE || place + needed > size) return ERR_AREA_TOO_SHORT;
    mdd_put16(area_id, free_id);
    return mdd_eeprom_write_area(slot, free_id * 2, place, n, key);
}

u32 mdd_eeprom_area_delete(u32 slot, u32 key) {
    if (u32 id = find_keyed(slot, key, nullptr)) return write_pointer(slot, id * 2, 0);
    return 0;
}

u32 mdd_module_i2c(u32 slot, u32 device, u32 write_length, const void* data, u32 read_length,
                   void* buffer) {
    os_call_fn* t = os_call_table();
    if (!t || !t[OS_MODULE_I2C]) return ERR_SUBROUTINE_MISSING;
    auto f = reinterpret_cast<os_call7_fn>(reinterpret_cast<void (*)()>(t[OS_MODULE_I2C]));
    return f(carrier_of(slot), mdd_relative_position(slot), device, write_length, addr_of(data),
             read_length & 0xFFFF, addr_of(buffer)) &
           0xFFFF;
}

u16 mdd_cfg_read16(u32 slot, u32 reg) {
    u8 v[4] = {};
    // A failed read (an empty slot reads all ones) counts as 0: a missing
    // module never looks present.
    if (mdd_os(OS_READ_MODULE_REG, carrier_of(slot), mdd_relative_position(slot), reg, addr_of(v)) &
        0xFFFF)
        return 0;
    return mdd_get16(v);
}

u8 mdd_cfg_read8(u32 slot, u32 reg) { return static_cast<u8>(mdd_cfg_read16(slot, reg)); }

u32 mdd_cfg_write16(u32 slot, u32 reg, u32 value) {
    return mdd_os(OS_WRITE_MODULE_REG, carrier_of(slot), mdd_relative_position(slot), reg,
                  value & 0xFFFF) &
           0xFFFF;
}

u32 mdd_cfg_write8(u32 slot, u32 reg, u32 value) {
    return mdd_cfg_write16(slot, reg, value & 0xFF);
}
