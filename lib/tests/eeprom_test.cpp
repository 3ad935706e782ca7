// The module EEPROM exports on an in-memory EEPROM put behind the board's
// two EEPROM operations, which also log every transfer.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/crc.h"
#include "peku/eeprom_layout.h"
#include "sim/board.h"
#include "testsupport/board.h"

namespace {

// The EEPROM exports run against a byte vector standing in for the device. SetUp attaches the
// library, swaps board 0's two EEPROM operations for mem_read and mem_write, and formats a fresh
// image. Tests then call the exports and inspect the raw bytes, the transfer log and the pending
// error. The image opens with a 128-byte main header holding a table of area pointers and a CRC.
// Areas follow, each with a 16-byte header of its own.
const bool booted = testsupport::boot_once({.quiet_unclaimed = true});

struct transfer {
    bool write;
    u32 offset;
    u16 count;
};

std::vector<u8> g_mem;
std::vector<transfer> g_log;

error_code mem_read(board_record*, u16, u32 offset, u16 count, u8* buffer) {
    // The transfer is logged before the range check, so an attempt past the end shows in the log
    // as well.
    g_log.push_back({false, offset, count});
    if (offset + count > g_mem.size()) return lib_fail(ERR_EEPROM_ACCESS);
    std::memcpy(buffer, g_mem.data() + offset, count);
    return ERR_OK;
}

error_code mem_write(board_record*, u16, u32 offset, u16 count, const u8* buffer) {
    g_log.push_back({true, offset, count});
    if (offset + count > g_mem.size()) return lib_fail(ERR_EEPROM_ACCESS);
    std::memcpy(g_mem.data() + offset, buffer, count);
    return ERR_OK;
}

u16 get16(u32 at) { return static_cast<u16>(g_mem[at] | (g_mem[at + 1] << 8)); }
// Values are stored low byte first, and so are the two halves of a 32-bit value.
u32 get32(u32 at) { return get16(at) | (u32(get16(at + 2)) << 16); }
// The pointer table starts at byte 0 with two bytes for each id, so area 9 has its pointer at 18
// and area 16 at 32. A pointer of 0 means no such area.
u16 pointer_of(u16 id) { return get16(2u * id); }
// The CRC stands directly behind the bytes it covers, so one constant serves as both length and
// offset.
bool header_sealed() {
    return peku::crc32(g_mem.data(), EEPROM_HEADER_CRC_LENGTH) == get32(EEPROM_HEADER_CRC_LENGTH);
}

class Eeprom : public lib_test::Library {
  protected:
    // The base SetUp comes first because board 0 must exist before its operations can be replaced.
    void SetUp() override {
        Library::SetUp();
        board_record* b = lib_find_board(0);
        b->ops.eeprom_read = mem_read;
        b->ops.eeprom_write = mem_write;
        format(8192);
    }
    // The log is cleared along with the new image, so a test counts only its own transfers.
    static void format(u32 size) {
        g_mem = sim::build_eeprom_image(sim::module_identity{0x0F01, 1, 1}, size);
        g_log.clear();
    }
    static u32 free_space() {
        u32 size = 0;
        EXPECT_EQ(kob_get_free_eeprom_block(0, 1, 0, &size), 0u);
        return size;
    }
    // The code is returned unchecked because many tests expect a refusal.
    static u32 create(u16 id, u16 length, u16 flags = 0) {
        return kob_create_eeprom_area(0, 1, 0, id, length, flags);
    }
};

TEST_F(Eeprom, Crc32IsTheStandardOne) {
    // This is the usual check value for CRC-32 over the digits 1 to 9. An empty input gives 0 and
    // its null pointer is not read.
    EXPECT_EQ(lib_crc32(reinterpret_cast<const u8*>("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(lib_crc32(nullptr, 0), 0u);
}

TEST_F(Eeprom, RawTransfersGoInChunksOf200AndStayInsideTheAddressSpace) {
    std::vector<u8> buf(450);
    // 450 bytes take three transfers: 200, 200 and the remaining 50, at offsets 0, 200 and 400.
    ASSERT_EQ(kob_read_eeprom(0, 1, 0, 0, 450, buf.data()), 0u);
    ASSERT_EQ(g_log.size(), 3u);
    const transfer want[] = {{false, 0, 200}, {false, 200, 200}, {false, 400, 50}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_log[i].offset, want[i].offset);
        EXPECT_EQ(g_log[i].count, want[i].count);
    }
    EXPECT_EQ(std::memcmp(buf.data(), g_mem.data(), 450), 0);
    g_log.clear();
    EXPECT_EQ(kob_read_eeprom(0, 1, 0, 0, 0, buf.data()), 0u);
    EXPECT_EQ(kob_write_eeprom(0, 1, 0, 0x1000, 3, buf.data()), 0u);
    // The single entry belongs to the 3-byte write. A count of zero succeeds without touching the
    // device.
    EXPECT_EQ(g_log.size(), 1u);

    // A range past the 16-bit address would wrap onto the header: refused
    // before any transfer.
    g_log.clear();
    const struct {
        u32 offset, count;
    } refused[] = {{0xFFF0, 0x20}, {0x10000, 1}, {0, 0x10001}, {0xFFFFFFFF, 2}};
    // 0xFFF0 plus 0x20 ends at 0x10010, past the limit of 0x10000. In the last pair the sum itself
    // wraps in 32 bits, 0xFFFFFFFF plus 2 giving 1, so a check on the plain sum would let it
    // through.
    for (const auto& r : refused) {
        EXPECT_EQ(kob_write_eeprom(0, 1, 0, r.offset, r.count, buf.data()), ERR_PARAM_4);
        EXPECT_EQ(lib_get_pending_error(), ERR_PARAM_4);
    }
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(kob_read_eeprom(3, 1, 0, 0, 2, buf.data()), ERR_NO_BOARD);
    lib_set_pending_error(ERR_OK);
}

TEST_F(Eeprom, InfoDecodesTheFormatWord) {
    const struct {
        u16 format;
        u32 speed;
    } speeds[] = {{0x2000, 400}, {0x2040, 1000}, {0x2080, 3400}, {0x20C0, 0}};
    // Bits 6 and 7 of the format word select the speed: 0x00, 0x40 and 0x80 give 400, 1000 and
    // 3400, and 0xC0 gives 0.
    for (const auto& c : speeds) {
        g_mem[0] = static_cast<u8>(c.format);
        g_mem[1] = static_cast<u8>(c.format >> 8);
        eeprom_info info{};
        ASSERT_EQ(kob_get_eeprom_info(0, 1, 0, &info), 0u);
        EXPECT_EQ(info.speed, c.speed) << std::hex << c.format;
    }
    g_mem[0] = 0x05;  // shift 1, the flag
    g_mem[1] = 0x23;  // bits 8-9: 3
    g_mem[2] = 4;     // 4 KB units
    g_mem[3] = 0;
    eeprom_info info{};
    ASSERT_EQ(kob_get_eeprom_info(0, 1, 0, &info), 0u);
    EXPECT_EQ(info.format_bits, 3u);
    EXPECT_EQ(info.size, 8192u);
    EXPECT_EQ(info.size_shift, 1u);
    // The flag is reported in place, as the value of bit 2, and not as 0 or 1.
    EXPECT_EQ(info.flag, 4u);

    // The top four bits must be 2, as in the words above. With 1 the header is refused, and
    // opening fails too even when no CRC check is asked for.
    g_mem[1] = 0x13;
    EXPECT_EQ(kob_get_eeprom_info(0, 1, 0, &info), ERR_EEPROM_HEADER);
    EXPECT_EQ(lib_get_pending_error(), ERR_EEPROM_HEADER);
    lib_set_pending_error(ERR_OK);
    EXPECT_EQ(kob_open_eeprom(0, 1, 0, 0), ERR_EEPROM_HEADER);
    lib_set_pending_error(ERR_OK);
}

TEST_F(Eeprom, HeaderCrcValidateChecksumOpenAndClose) {
    EXPECT_EQ(kob_validate_eeprom(0, 1, 0), 0u);
    EXPECT_EQ(kob_open_eeprom(0, 1, 0, 1), 0u);
    // One changed bit in the pointer table is enough to break the seal.
    g_mem[20] ^= 1;
    EXPECT_EQ(kob_validate_eeprom(0, 1, 0), ERR_HEADER_CRC);
    EXPECT_EQ(kob_open_eeprom(0, 1, 0, 1), ERR_HEADER_CRC);
    // The last argument asks for the CRC check on opening. On closing it asks for a new CRC, so a
    // close with 0 leaves the header unsealed and a close with 1 repairs it.
    EXPECT_EQ(kob_open_eeprom(0, 1, 0, 0), 0u);
    EXPECT_EQ(kob_close_eeprom(0, 1, 0, 0), 0u);
    EXPECT_FALSE(header_sealed());
    EXPECT_EQ(kob_close_eeprom(0, 1, 0, 1), 0u);
    EXPECT_TRUE(header_sealed());
    // A stored CRC of zero counts as none at all and gets its own answer, not a mismatch.
    std::memset(g_mem.data() + EEPROM_HEADER_CRC_LENGTH, 0, 4);
    EXPECT_EQ(kob_validate_eeprom(0, 1, 0), ERR_NO_CRC);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);  // neither is stored
}

TEST_F(Eeprom, CreationPlacesAreasFirstFitAndSealsTheHeader) {
    EXPECT_EQ(free_space(), 8192u - 128);
    ASSERT_EQ(create(16, 100, 0x0102), 0u);
    EXPECT_EQ(pointer_of(16), 128);
    EXPECT_EQ(g_mem[128], EEPROM_AREA_MARKER);
    EXPECT_EQ(g_mem[129], 1);
    EXPECT_EQ(get16(130), 100);
    // A new area has no CRC yet: the field is zero until the area is checksummed.
    EXPECT_EQ(get32(132), 0u);
    EXPECT_EQ(get16(140), 0x0102);
    EXPECT_TRUE(header_sealed());
    // The area takes 16 bytes of header and 100 of data, from 128 up to 244, where the free space
    // now begins.
    EXPECT_EQ(free_space(), 8192u - 244);

    // An odd length is rounded up; the next area follows the first.
    ASSERT_EQ(create(17, 21), 0u);
    u16 length = 0;
    EXPECT_EQ(kob_get_eeprom_area_size(0, 1, 0, 17, &length), 0u);
    EXPECT_EQ(length, 22);
    EXPECT_EQ(pointer_of(17), 244);
    ASSERT_EQ(create(18, 100), 0u);
    // 244 plus 16 plus the rounded 22 is 282.
    EXPECT_EQ(pointer_of(18), 282);

    // The space left by a deleted area between two others takes the next
    // area that fits.
    ASSERT_EQ(kob_delete_eeprom_area(0, 1, 0, 17), 0u);
    EXPECT_EQ(pointer_of(17), 0);
    EXPECT_TRUE(header_sealed());
    // The gap runs from 244 to 282, which is 38 bytes. Area 19 needs 16 + 10 = 26, so it goes
    // there and not behind area 18.
    ASSERT_EQ(create(19, 10), 0u);
    EXPECT_EQ(pointer_of(19), 244);

    EXPECT_EQ(create(16, 4), ERR_AREA_EXISTS);
    EXPECT_EQ(lib_get_pending_error(), ERR_AREA_EXISTS);
    lib_set_pending_error(ERR_OK);
    // These ids are not open to callers: both creating and deleting them is refused. The pending
    // error is cleared each time so that the next answer is its own.
    for (u16 id : {0, 8, 14, 15, 28, 30, 39, 50, 61}) {
        EXPECT_EQ(create(id, 4), ERR_PARAM_4) << id;
        EXPECT_EQ(kob_delete_eeprom_area(0, 1, 0, id), ERR_PARAM_4) << id;
        lib_set_pending_error(ERR_OK);
    }
    // With flags bit 0 a damaged header CRC stops the creation.
    g_mem[20] ^= 1;
    EXPECT_EQ(create(20, 4, 1), ERR_HEADER_CRC);
    EXPECT_EQ(pointer_of(20), 0);
}

TEST_F(Eeprom, CreationWithoutRoomWritesNothing) {
    format(1024);
    // 800 bytes and a header fill 128 to 944, leaving 80. 200 + 16 does not fit there, but 60 + 16
    // = 76 does.
    ASSERT_EQ(create(9, 800), 0u);
    std::vector<u8> before = g_mem;
    EXPECT_EQ(create(10, 200), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(lib_get_pending_error(), ERR_NOT_ENOUGH_MEMORY);
    lib_set_pending_error(ERR_OK);
    // The comparison covers the whole device, so neither an area header nor a pointer was written
    // before the room was found lacking.
    EXPECT_EQ(g_mem, before);
    EXPECT_EQ(create(10, 60), 0u);  // what does fit still goes
}

// No area is placed unless its block fits inside the device, above the
// main header: a 24Cxx wraps its addresses, so a block past the end would
// overwrite the main header.
TEST_F(Eeprom, AreasStayInsideTheDevice) {
    for (u32 size : {1024u, 2048u, 8192u}) {
        SCOPED_TRACE(size);
        format(size);
        EXPECT_EQ(free_space(), size - 128);
        const std::vector<u8> blank = g_mem;
        // The second length is the smallest even one that no longer fits: 882 for 1024 bytes. The
        // last one would pass a 16-bit sum, because 0xFFFE + 16 wraps to 14.
        for (u32 length : {size, size - 128 - 16 + 2, 2048u, 0xFFFEu}) {
            // A length that fits this device is left out: 2048 is too long for the two smaller
            // sizes but not for 8192, whose limit is 8048.
            if (length <= size - 128 - 16) continue;
            EXPECT_EQ(create(9, static_cast<u16>(length)), ERR_NOT_ENOUGH_MEMORY) << length;
            lib_set_pending_error(ERR_OK);
            EXPECT_EQ(g_mem, blank) << length;
        }
        // The largest area fills the device to its last byte.
        ASSERT_EQ(create(9, static_cast<u16>(size - 128 - 16)), 0u);
        EXPECT_EQ(pointer_of(9), 128);
        EXPECT_EQ(free_space(), 0u);
        EXPECT_EQ(create(10, 2), ERR_NOT_ENOUGH_MEMORY);
        lib_set_pending_error(ERR_OK);
    }
}

// An area pointer below 128 or whose block does not end inside the device
// is a damaged area: it takes no space, its size reads 0xA0E0 and its
// checksum writes nothing.
TEST_F(Eeprom, PointersOutsideTheDeviceAreDamaged) {
    // 90 + 16 + 6 ends at 112, still under 128. 1024 - 8 leaves no room for a 16-byte header. 2016
    // + 16 + 100 ends at 2132, past 2048. 0xFFF8 + 16 wraps to 8 in 16 bits and would look like a
    // low address.
    struct Case {
        const char* what;
        u32 size;
        u16 pointer;
        u16 length;  // in the header found there
    } cases[] = {
        {"inside the main header", 1024, 90, 6},
        {"inside the main header", 8192, 96, 0},
        {"past the end", 1024, 1024 - 8, 0},
        {"reaching past the end", 2048, 2048 - 32, 100},
        {"past the address space", 8192, 0xFFF8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.size));
        format(c.size);
        std::vector<u8> mem = g_mem;
        // The memory is made larger than the device the header describes, so reading beyond the
        // end succeeds. The refusals then come from the library's own range check and not from
        // mem_read.
        mem.resize(0x10000, 0xFF);  // a header past the end reads
        g_mem = mem;
        // The marker and length are well formed, which leaves the pointer as the only thing wrong.
        const u8 header[] = {EEPROM_AREA_MARKER, 1, static_cast<u8>(c.length),
                             static_cast<u8>(c.length >> 8)};
        std::memcpy(g_mem.data() + c.pointer, header, sizeof header);
        // Bytes 18 and 19 are the table entry of area 9.
        g_mem[18] = static_cast<u8>(c.pointer);
        g_mem[19] = static_cast<u8>(c.pointer >> 8);
        // The header is sealed again after the direct edits, so a bad CRC can't be the reason for
        // what follows.
        ASSERT_EQ(kob_checksum_eeprom(0, 1, 0), 0u);
        EXPECT_EQ(free_space(), c.size - 128);
        u16 length = 0;
        EXPECT_EQ(kob_get_eeprom_area_size(0, 1, 0, 9, &length), ERR_AREA_HEADER);
        const std::vector<u8> before = g_mem;
        EXPECT_EQ(kob_checksum_eeprom_area(0, 1, 0, 9), ERR_AREA_HEADER);
        EXPECT_EQ(g_mem, before);
        lib_set_pending_error(ERR_OK);
        // The next area goes to 128, and the main header stays whole.
        ASSERT_EQ(create(10, 20), 0u);
        EXPECT_EQ(pointer_of(10), 128);
        EXPECT_TRUE(header_sealed());
        // Creating area 10 changes its pointer at bytes 20 and 21 and the CRC at the end.
        // Everything between, 22 to 123, has to stay as it was.
        EXPECT_TRUE(std::equal(g_mem.begin() + 22, g_mem.begin() + 124, before.begin() + 22));
    }
}

TEST_F(Eeprom, ADamagedAreaCountsAsFreeAndIsStillDeleted) {
    ASSERT_EQ(create(9, 100), 0u);
    g_mem[128] = 0x00;  // the marker
    EXPECT_EQ(free_space(), 8192u - 128);
    u16 length = 7;
    EXPECT_EQ(kob_get_eeprom_area_size(0, 1, 0, 9, &length), ERR_AREA_HEADER);
    lib_set_pending_error(ERR_OK);
    // Deleting needs no valid area header: it clears the pointer and seals the main header again,
    // which makes a damaged id usable once more.
    ASSERT_EQ(kob_delete_eeprom_area(0, 1, 0, 9), 0u);
    EXPECT_EQ(pointer_of(9), 0);
    EXPECT_TRUE(header_sealed());
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
    // Deleting what does not exist, and sizing it: 0x1D03 not stored.
    EXPECT_EQ(kob_delete_eeprom_area(0, 1, 0, 9), ERR_AREA_MISSING);
    EXPECT_EQ(kob_get_eeprom_area_size(0, 1, 0, 9, &length), ERR_AREA_MISSING);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
}

TEST_F(Eeprom, AreaDataStaysInsideItsAreaAndCarriesItsOwnCrc) {
    ASSERT_EQ(create(27, 22), 0u);
    u8 data[22];
    for (u8 i = 0; i < 22; ++i) data[i] = static_cast<u8>(i * 7);
    ASSERT_EQ(kob_write_eeprom_area(0, 1, 0, 27, 0, 22, data), 0u);
    u8 back[4] = {};
    // Offset 18 plus 4 ends exactly at the area's 22 bytes, the last range allowed.
    ASSERT_EQ(kob_read_eeprom_area(0, 1, 0, 27, 18, 4, back), 0u);
    EXPECT_EQ(std::memcmp(back, data + 18, 4), 0);

    const struct {
        u16 id, offset, length;
        error_code result;
    } refused[] = {{27, 20, 4, ERR_AREA_TOO_SHORT},
                   {27, 0xFFFF, 2, ERR_AREA_TOO_SHORT},
                   {26, 0, 2, ERR_AREA_MISSING}};
    // 20 + 4 is two bytes too far. 0xFFFF + 2 would wrap to 1 in 16 bits and seem to fit. Area 26
    // was never created. Reads and writes are refused alike.
    for (const auto& r : refused) {
        EXPECT_EQ(kob_read_eeprom_area(0, 1, 0, r.id, r.offset, r.length, back), r.result);
        EXPECT_EQ(lib_get_pending_error(), r.result);
        lib_set_pending_error(ERR_OK);
        EXPECT_EQ(kob_write_eeprom_area(0, 1, 0, r.id, r.offset, r.length, back), r.result);
        lib_set_pending_error(ERR_OK);
    }

    EXPECT_EQ(kob_validate_eeprom_area(0, 1, 0, 27), ERR_NO_CRC);
    ASSERT_EQ(kob_checksum_eeprom_area(0, 1, 0, 27), 0u);
    // The CRC covers the area without its own field: 4 bytes from 128, then 8 header bytes from
    // 136 and the 22 of data, 34 in all. Bytes 132 to 135 are skipped.
    u8 covered[34];
    std::memcpy(covered, g_mem.data() + 128, 4);
    std::memcpy(covered + 4, g_mem.data() + 136, 8 + 22);
    EXPECT_EQ(get32(132), peku::crc32(covered, sizeof covered));
    EXPECT_EQ(kob_validate_eeprom_area(0, 1, 0, 27), 0u);
    // Data starts at 144, behind the 16-byte header, so this damages the fourth data byte.
    g_mem[144 + 3] ^= 0x10;
    EXPECT_EQ(kob_validate_eeprom_area(0, 1, 0, 27), ERR_AREA_CRC);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
    EXPECT_EQ(kob_validate_eeprom_area(0, 1, 0, 26), ERR_AREA_MISSING);
    // Validating a missing area stores the error, whereas a failed CRC is only returned.
    EXPECT_EQ(lib_get_pending_error(), ERR_AREA_MISSING);
    lib_set_pending_error(ERR_OK);

    // An area too long for the CRC buffer.
    ASSERT_EQ(create(40, 4082), 0u);
    EXPECT_EQ(kob_checksum_eeprom_area(0, 1, 0, 40), ERR_OVERFLOW);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
    // Area 40 has to go first: with it in place, the 4096 bytes that area 41 needs with its header
    // would run past the end of the device.
    ASSERT_EQ(kob_delete_eeprom_area(0, 1, 0, 40), 0u);
    // 4080 bytes is the longer of the two that still passes: with the header it makes 4096, while
    // 4082 made 4098.
    ASSERT_EQ(create(41, 4080), 0u);
    EXPECT_EQ(kob_checksum_eeprom_area(0, 1, 0, 41), 0u);
    EXPECT_EQ(kob_validate_eeprom_area(0, 1, 0, 41), 0u);
}

}  // namespace
