// The module-bus macros against the carrier model and a test module:
// registers, I/O in three widths, EEPROM transfers and I2C.
#include <gtest/gtest.h>

#include <numeric>

#include "bus.h"
#include "handler_fixture.h"
#include "macro.h"
#include "sim/i2c.h"

namespace {

using namespace ktest;

struct BusMacros : Handlers {};

constexpr u8 BUS = TEST_MODULE_BUS;

}  // namespace

TEST_F(BusMacros, RegistersAndIoInEveryWidth) {
    ASSERT_TRUE(board->module(1, 0)->windows()[0].enabled);
    const u32 PORT = board->module(1, 0)->windows()[0].base;
    expect_replies({
        {{0x1E, 0x22, BUS, MREG_TYPE}, {0x1E, 4, 0x01, 0x0F}},
        {{0x1F, 0x04, BUS, 40, 0x34, 0x12}, {0x1F, 2}},
        {{0x1E, 0x22, BUS, 40}, {0x1E, 4, 0x34, 0x12}},
        // An empty position: the bus time-out.
        {{0x1E, 0x22, 0x55, MREG_TYPE}, {0x1E, 0, 0x0D, 0x04}},
        {{0x1F, 0x04, 0x55, 40, 0, 0}, {0x1F, 0, 0x0D, 0x04}},
        {{0x1E, 0x24, BUS, 40, 0, 0}, {0x1E, 0, 0xE0, 0x09}},
        // The test module's data register in every width (the double word
        // holds its status register above it).
        {cat({{0x23, 0x04}, le16(PORT), le16(0xBEEF)}), {0x23, 2}},
        {cat({{0x27, 0x22}, le16(PORT)}), {0x27, 4, 0xEF, 0xBE}},
        {cat({{0x27, 0x42}, le16(PORT)}), {0x27, 6, 0xEF, 0xBE, 0, 0}},
        {cat({{0x23, 0x06}, le16(PORT), le32(0x00005678)}), {0x23, 2}},
        {cat({{0x27, 0x22}, le16(PORT)}), {0x27, 4, 0x78, 0x56}},
        {cat({{0x23, 0x03}, le16(PORT), {0x5A}}), {0x23, 2}},
        {cat({{0x27, 0x12}, le16(PORT)}), {0x27, 3, 0x5A}},
        // No window holds the port.
        {cat({{0x27, 0x22}, le16(0x7000)}), {0x27, 0, 0x0D, 0x04}},
        {cat({{0x23, 0x03}, le16(0x7000), {1}}), {0x23, 0, 0x0D, 0x04}},
        {cat({{0x23, 0x05}, le16(PORT), {1, 2, 3}}), {0x23, 0, 0xE0, 0x09}},
    });
}

TEST_F(BusMacros, EepromAndI2cTransfers) {
    sim::I2cEeprom* e = board->module(1, 0)->eeprom();
    ASSERT_NE(e, nullptr);
    // 0x29: bus at 4, 24-bit address at 5, L - 6 data bytes; 0x28 reads back.
    expect_replies({
        {cat({{0x29, 0x0F}, le16(10), {BUS, 0x1E, 0x00, 0x00}, {1, 2, 3, 4}}), {0x29, 2}},
        {cat({{0x28, 0xF6}, le16(4), {BUS, 0x1E, 0x00, 0x00}}), {0x28, 1, 8, 0, 1, 2, 3, 4}},
        {cat({{0x28, 0xF6}, le16(2), {0x55, 0, 0, 0}}), {0x28, 0, 0x0D, 0x04}},
        {cat({{0x28, 0xF6}, le16(61), {BUS, 0, 0, 0}}), {0x28, 0, 0xE5, 0x28}},
    });
    EXPECT_EQ(bytes(e->contents().begin() + 30, e->contents().begin() + 34), (bytes{1, 2, 3, 4}));

    // 0x5F: L at 2, read count at 4, bus 6, device 7, write data from 8.
    // The write count is L - 4; a client that counts L so sends two bytes
    // past the frame's own length, and they are taken as far as received.
    const bytes pointer = {0x00, K_EEPROM_ID_ADDRESS};
    expect_replies({
        {cat({{0x5F, 0xFF}, le16(6), le16(2), {BUS, 0xA0}, pointer}),
         cat({{0x5F, 1}, le16(2), {0x01, 0x0F}})},
        // L counting the data after the head: only the received bytes are
        // written; the reply still carries L - 4.
        {cat({{0x5F, 0xFF}, le16(8), le16(2), {BUS, 0xA0}, pointer}),
         cat({{0x5F, 1}, le16(4), {0x01, 0x0F}})},
        // Nothing read: the reply is 4 bytes.
        {cat({{0x5F, 0xFF}, le16(6), le16(0), {BUS, 0xA0}, pointer}), cat({{0x5F, 1}, le16(2)})},
        // The service's own codes: read count 256 or more 0x16E0, a device
        // nobody answers for 0x0D0D.
        {cat({{0x5F, 0xFF}, le16(6), le16(256), {BUS, 0xA0}, pointer}), {0x5F, 0, 0xE0, 0x16}},
        {cat({{0x5F, 0xFF}, le16(6), le16(1), {BUS, 0x50}, pointer}), {0x5F, 0, 0x0D, 0x0D}},
        // A read that the reply area cannot hold.
        {cat({{0x5F, 0xFF}, le16(6), le16(61), {BUS, 0xA0}, pointer}), {0x5F, 0, 0xE5, 0x5F}},
    });
    // A write count (L - 4) of 256 or more: 0x17E0, also from a client
    // that counts L so and sends two data bytes fewer than L - 4.
    for (u16 l : {260, 261, 264}) {
        for (u32 total : {l + 2, l + 4}) {
            SCOPED_TRACE(std::to_string(l) + " " + std::to_string(total));
            bytes big = cat({{0x5F, 0xFF}, le16(l), le16(0), {BUS, 0xA0}});
            big.resize(total, 0);
            EXPECT_EQ(run_macro(big), (bytes{0x5F, 0, 0xE0, 0x17}));
        }
    }
    // L = 259 passes the check (a device nobody answers for says so).
    bytes fits = cat({{0x5F, 0xFF}, le16(259), le16(0), {BUS, 0x50}});
    fits.resize(259 + 2, 0);
    EXPECT_EQ(run_macro(fits), (bytes{0x5F, 0, 0x0D, 0x0D}));
}
