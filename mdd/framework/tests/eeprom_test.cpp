// Slot arithmetic, the module EEPROM's areas and the configuration
// registers, through the real kernel's module services on the test
// modules' EEPROMs.
#include "mdd_test.h"
#include "peku/crc.h"
#include "sim/board.h"
#include "sim/i2c.h"

using namespace mtest;

namespace {

struct Eeprom : Framework {
    // The part of the image the tests place areas in.
    std::vector<u8> image() {
        std::vector<u8> b(600);
        EXPECT_EQ(mdd_eeprom_read(SLOT_A, MDD_AREA_ABSOLUTE, 0, b.data(), 600), 0u);
        return b;
    }
    void write(u32 address, std::vector<u8> bytes) {
        ASSERT_EQ(mdd_eeprom_write(SLOT_A, MDD_AREA_ABSOLUTE, address, bytes.data(),
                                   static_cast<u32>(bytes.size())),
                  0u);
    }
    void write16(u32 address, u16 v) {
        write(address, {static_cast<u8>(v), static_cast<u8>(v >> 8)});
    }
    // An area block at b with data length n (and a key record when keyed).
    void block(u32 pointer_id, u32 b, u16 n, int key = -1) {
        write(b, {0xEE, 0x01, static_cast<u8>(n), static_cast<u8>(n >> 8), 0, 0, 0, 0, 0, 0, 0, 0,
                  0, 0, 0, 0});
        if (key >= 0)
            write(b + 16,
                  {0xEF, 0x01, static_cast<u8>(key), static_cast<u8>(key >> 8), 0, 0, 0, 0});
        write16(pointer_id * 2, static_cast<u16>(b));
    }
    void seal() {
        std::vector<u8> h = image();
        h.resize(128);
        const u32 crc = peku::crc32(h.data(), 124);
        write(124, {static_cast<u8>(crc), static_cast<u8>(crc >> 8), static_cast<u8>(crc >> 16),
                    static_cast<u8>(crc >> 24)});
    }
    bool crc_good() {
        std::vector<u8> h = image();
        return peku::crc32(h.data(), 124) == mdd_get32(h.data() + 124);
    }
};

}  // namespace

TEST(Slots, RelativeArithmetic) {
    EXPECT_EQ(mdd_slot_from_relative(0x23, 14), 0x31);
    EXPECT_EQ(mdd_relative_position(0x31), 14);
    EXPECT_EQ(mdd_slot_from_relative(0x2, 0), 0x22);
    EXPECT_EQ(mdd_relative_position(0x22), 0);
}

TEST_F(Eeprom, LocateInTheHeaderAndInAreas) {
    u8 buf[32];
    u16 a = 100;
    EXPECT_EQ(mdd_eeprom_locate(SLOT_A, 0, &a, 28), ERR_AREA_TOO_SHORT);
    a = 100;
    EXPECT_EQ(mdd_eeprom_locate(SLOT_A, 0, &a, 27), 0u);
    EXPECT_EQ(a, 100);
    EXPECT_EQ(mdd_eeprom_read(SLOT_A, 0, 100, buf, 27), 0u);
    write16(80, 0xFFFF);  // pointer word 40 empty
    EXPECT_EQ(mdd_eeprom_read(SLOT_A, 80, 0, buf, 4), ERR_EEPROM_HEADER);
    write16(80, 0);
    EXPECT_EQ(mdd_eeprom_read(SLOT_A, 80, 0, buf, 4), ERR_EEPROM_HEADER);
    write16(82, 400);  // pointer word 41 to a block without an area header
    EXPECT_EQ(mdd_eeprom_read(SLOT_A, 82, 0, buf, 4), ERR_AREA_HEADER);
    block(42, 500, 20);
    a = 4;
    EXPECT_EQ(mdd_eeprom_locate(SLOT_A, 84, &a, 16), 0u);
    EXPECT_EQ(a, 500 + 16 + 4);
    a = 4;
    EXPECT_EQ(mdd_eeprom_locate(SLOT_A, 84, &a, 17), ERR_AREA_TOO_SHORT);
    EXPECT_EQ(mdd_eeprom_read_word(SLOT_A, 500), 0x01EE);
    // A word that cannot be read reads as erased; a register as 0.
    EXPECT_EQ(mdd_eeprom_read_word(0x55, 0), 0xFFFF);
    EXPECT_EQ(mdd_cfg_read16(0x55, 64), 0);
    EXPECT_EQ(mdd_cfg_read8(0x55, 4), 0);
}

TEST_F(Eeprom, CreateOnABlankImage) {
    seal();
    u16 id = 0;
    ASSERT_EQ(mdd_eeprom_area_create(SLOT_A, 20, 0x8099, 0, &id), 0u);
    EXPECT_EQ(id, 40);
    const std::vector<u8> b = image();
    EXPECT_EQ(mdd_get16(&b[80]), 128);
    EXPECT_EQ(b[128], 0xEE);
    EXPECT_EQ(b[129], 0x01);
    EXPECT_EQ(mdd_get16(&b[130]), 28);
    EXPECT_EQ(std::vector<u8>(&b[144], &b[152]),
              (std::vector<u8>{0xEF, 0x01, 0x99, 0x80, 0, 0, 0, 0}));
    EXPECT_TRUE(crc_good());  // the header CRC follows the pointer
    // The key again: the same id; too long a request refused; nothing written.
    EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, 20, 0x8099, 0, &id), 0u);
    EXPECT_EQ(id, 40);
    EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, 21, 0x8099, 0, &id), ERR_AREA_TOO_SHORT);
    EXPECT_EQ(image(), b);
    // Data goes after the key record.
    const u8 data[4] = {1, 2, 3, 4};
    EXPECT_EQ(mdd_eeprom_write(SLOT_A, 80, 8, data, 4), 0u);
    EXPECT_EQ(image()[152], 1);
    // Delete: the pointer word only; an absent key is no error.
    EXPECT_EQ(mdd_eeprom_area_delete(SLOT_A, 0x8099), 0u);
    EXPECT_EQ(mdd_get16(&image()[80]), 0);
    EXPECT_TRUE(crc_good());
    const std::vector<u8> after = image();
    EXPECT_EQ(mdd_eeprom_area_delete(SLOT_A, 0x8099), 0u);
    EXPECT_EQ(image(), after);
}

TEST_F(Eeprom, ExistingShortAreaAndSharedImages) {
    // A keyed area of data length 30 at 1000; area 40 used by another
    // party without a key record.
    block(40, 200, 64);
    block(41, 1000, 30, 0x8044);
    u16 id = 0;
    EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, 25, 0x8044, 0, &id), ERR_AREA_TOO_SHORT);
    EXPECT_EQ(id, 41);  // the short area's id goes out with the refusal
    id = 0;
    EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, 22, 0x8044, 0, &id), 0u);
    EXPECT_EQ(id, 41);
    // A new key: pointer 42, before the first block (72 bytes free there).
    ASSERT_EQ(mdd_eeprom_area_create(SLOT_A, 10, 0x8055, 0, &id), 0u);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(mdd_eeprom_read_word(SLOT_A, 84), 128);
    // One that no longer fits there: after the first block.
    ASSERT_EQ(mdd_eeprom_area_create(SLOT_A, 40, 0x8066, 0, &id), 0u);
    EXPECT_EQ(id, 43);
    EXPECT_EQ(mdd_eeprom_read_word(SLOT_A, 86), 280);
}

TEST_F(Eeprom, FragmentedImageTakesTheFirstGapLargeEnough) {
    block(9, 128, 16);    // 128-160
    block(10, 180, 16);   // 180-212: gap of 20 after the first
    block(11, 300, 100);  // gap of 88 after the second
    u16 id = 0;
    ASSERT_EQ(mdd_eeprom_area_create(SLOT_A, 40, 0x8001, 0, &id), 0u);  // needs 64
    EXPECT_EQ(mdd_eeprom_read_word(SLOT_A, id * 2u), 212);
    // Needs 26: the gaps of 20 and 24 are too small (strictly greater).
    ASSERT_EQ(mdd_eeprom_area_create(SLOT_A, 2, 0x8002, 0, &id), 0u);
    EXPECT_EQ(mdd_eeprom_read_word(SLOT_A, id * 2u), 416);
}

TEST_F(Eeprom, NoRoomOrNoFreePointerWritesNothing) {
    block(9, 128, 8000);  // the whole device
    std::vector<u8> before = image();
    u16 id = 0x1234;
    EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, 100, 0x8001, 0, &id), ERR_AREA_TOO_SHORT);
    EXPECT_EQ(id, 0x1234);
    EXPECT_EQ(image(), before);
    // Pointer words 40 to 48 all hold other keys.
    write16(18, 0);
    for (u16 k = 0; k < 9; ++k) block(40 + k, 200 + k * 40, 10, 0x7000 + k);
    before = image();
    EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, 4, 0x8001, 0, &id), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(image(), before);
}

// A block is placed only where it fits inside the device and above the
// main header: the device wraps its addresses, so a block past its end
// would overwrite the main header (the module id first).
TEST_F(Eeprom, BlocksStayInsideTheDevice) {
    for (u32 size : {1024u, 2048u, 8192u}) {
        SCOPED_TRACE(size);
        sim::I2cEeprom* e = board->module(2, 0)->eeprom();
        ASSERT_NE(e, nullptr);
        e->load(sim::build_eeprom_image(sim::module_identity{0x0F01, 1, 1}, size));
        const std::vector<u8> blank = e->contents();
        const u32 largest = size - 128 - 16 - 8;  // header and key record
        u16 id = 0x1234;
        EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, largest + 2, 0x8001, 0, &id), ERR_AREA_TOO_SHORT);
        EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, 1294, 0x8001, 0, &id),
                  1294 <= largest ? 0u : ERR_AREA_TOO_SHORT);
        if (1294 > largest) {
            EXPECT_EQ(id, 0x1234);
            EXPECT_EQ(e->contents(), blank);
            // A first block whose pointer lies past the end leaves no room
            // before it either.
            block(9, size + 0x100, 4);
            const std::vector<u8> before = e->contents();
            EXPECT_EQ(mdd_eeprom_area_create(SLOT_A, largest + 2, 0x8001, 0, &id),
                      ERR_AREA_TOO_SHORT);
            EXPECT_EQ(e->contents(), before);
            write16(18, 0);
        } else {
            ASSERT_EQ(mdd_eeprom_area_delete(SLOT_A, 0x8001), 0u);
        }
        ASSERT_EQ(mdd_eeprom_area_create(SLOT_A, largest, 0x8002, 0, &id), 0u);
        EXPECT_EQ(mdd_eeprom_read_word(SLOT_A, id * 2u), 128);
        EXPECT_EQ(std::vector<u8>(e->contents().begin() + 2, e->contents().begin() + 18),
                  std::vector<u8>(blank.begin() + 2, blank.begin() + 18));
    }
}

// A pointer below 128 or to a block that does not end inside the device
// names a damaged area: no access goes through it.
TEST_F(Eeprom, PointersOutsideTheDeviceAreDamaged) {
    sim::I2cEeprom* e = board->module(2, 0)->eeprom();
    e->load(sim::build_eeprom_image(sim::module_identity{0x0F01, 1, 1}, 1024));
    u8 buf[4] = {1, 2, 3, 4};
    block(40, 120, 4);  // over pointer words 60 and 61 and the CRC
    const std::vector<u8> before = e->contents();
    EXPECT_EQ(mdd_eeprom_write(SLOT_A, 80, 0, buf, 4), ERR_AREA_HEADER);
    EXPECT_EQ(e->contents(), before);
    block(41, 1024 - 24, 16);  // its data reaches past the end
    EXPECT_EQ(mdd_eeprom_write(SLOT_A, 82, 0, buf, 4), ERR_AREA_HEADER);
    EXPECT_EQ(mdd_eeprom_read(SLOT_A, 82, 12, buf, 4), ERR_AREA_HEADER);
    block(42, 1024 - 32, 16);  // ends at the last byte
    EXPECT_EQ(mdd_eeprom_write(SLOT_A, 84, 12, buf, 4), 0u);
}

TEST_F(Eeprom, ConfigRegistersAndI2c) {
    EXPECT_EQ(mdd_cfg_read16(SLOT_A, 4), 0x0F01);
    EXPECT_EQ(mdd_cfg_read8(SLOT_A, 4), 0x01);
    EXPECT_EQ(mdd_cfg_read16(SLOT_A, 64) & 1, 1);
    EXPECT_EQ(mdd_cfg_read16(SLOT_A, 66), 0x0900);
    EXPECT_EQ(mdd_cfg_write16(SLOT_A, 40, 0x1234), 0u);
    EXPECT_EQ(mdd_cfg_read16(SLOT_A, 40), 0x1234);
    EXPECT_EQ(mdd_cfg_write8(SLOT_A, 40, 0x5678), 0u);  // the byte: value & 0xFF
    EXPECT_EQ(mdd_cfg_read16(SLOT_A, 40), 0x0078);
    EXPECT_EQ(mdd_cfg_write16(0x55, 40, 1), 0x040Du);  // the bus time-out, passed through
    // Raw I2C to the EEPROM at 0xA0: set the address, read two bytes.
    const u8 addr[2] = {0, 12};
    u8 out[2] = {};
    EXPECT_EQ(mdd_module_i2c(SLOT_A, 0xA0, 2, addr, 2, out), 0u);
    EXPECT_EQ(mdd_get16(out), 0x0F01);
}
