// The carrier logic and the module bus: configuration space, EEPROM over
// the bit-banged I2C port, windows, I/O decoding, interrupt lines, the
// mailbox, the 1-Wire clock, LED, reset and box numbering.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/dma.h"
#include "peku/crc.h"
#include "peku/eeprom_layout.h"
#include "peku/slot_address.h"
#include "signal_probe.h"
#include "sim/board.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/test_module.h"
#include "testsupport/board.h"

using namespace board;

namespace {

constexpr const char* kBoard = R"(numbering = "linear"

[cpu]
slot = 0
layer = 0
eeprom = { type = 2, size = 8192 }

[[module]]
slot = 1
layer = 0
model = "test"
type = 0x0123
variant = 2
revision = 3
usable_lines = 0x00FF
dma_request = 30
windows = [{ kind = "relocatable", size = 256 }]

[[module]]
slot = 2
layer = 0
model = "test"
type = 0x0124
eeprom = { type = 4, size = 4096 }
windows = [{ kind = "fixed", base = 0x0800, size = 16 }, { kind = "switchable", base = 0x0900, size = 32 }]
settings = { temperature_sensor = 1, temperature = 30 }

[[module]]
slot = 3
layer = 1
model = "plain"
type = 0x0200
eeprom = { type = 3, size = 2048, bytes = [1, 2, 3] }

[partner]
slot = 14
layer = 0

[onewire]
time = 1000000
)";

constexpr u8 CPU = 0x00, M1 = 0x11, M2 = 0x22, M3 = 0x34, PARTNER = 0xEE;

u32 r16(u8 a, u8 r) { return MODULE_REG16_BASE + ((u32(a) << 8) | r) * 2; }
u32 r8(u8 a, u8 r) { return MODULE_REG8_BASE + ((u32(a) << 8) | r) * 4; }
u32 status() { return reg_read32(CARRIER_BASE + CARRIER_STATUS); }
void clear_timeout() { reg_write32(CARRIER_BASE + CARRIER_STATUS, CARRIER_STATUS_TIMEOUT); }

// The bit-banged I2C master of the kernel and the library, one line change
// per register write.
struct I2cMaster {
    u8 a;
    u8 shadow = 0xB0;
    explicit I2cMaster(u8 address) : a(address) { reg_write8(r8(a, 24), shadow); }
    void put() { reg_write8(r8(a, 24), shadow); }
    void sda(bool b) {
        shadow = b ? (shadow | 0x20) : (shadow & ~0x20);
        put();
    }
    void scl(bool b) {
        shadow = b ? (shadow | 0x80) : (shadow & ~0x80);
        put();
    }
    bool sda_in() { return (reg_read8(r8(a, 24)) & 0x40) != 0; }
    void start() {
        sda(true);
        scl(true);
        sda(false);
        scl(false);
    }
    void stop() {
        sda(false);
        scl(true);
        sda(true);
    }
    bool write(u8 b) {
        for (int i = 7; i >= 0; --i) {
            sda((b >> i) & 1);
            scl(true);
            scl(false);
        }
        sda(true);
        scl(true);
        bool ack = !sda_in();
        scl(false);
        sda(false);
        return ack;
    }
    u8 read(bool ack) {
        sda(true);
        u8 v = 0;
        for (int i = 0; i < 8; ++i) {
            scl(true);
            v = static_cast<u8>((v << 1) | (sda_in() ? 1 : 0));
            scl(false);
        }
        sda(!ack);
        scl(true);
        scl(false);
        sda(false);
        return v;
    }
    // Addresses the device for writing, polling as the kernel does: returns
    // the number of refused attempts before it answered (-1: not within a
    // second of board time).
    int address(u8 dev) {
        u64 end = sim::board_time_ns() + 1'000'000'000;
        for (int n = 0;; ++n) {
            start();
            if (write(dev)) return n;
            stop();
            if (sim::board_time_ns() > end) return -1;
            sim::board_sleep_ns(20'000);
        }
    }
    bool write_page(u8 dev, u32 at, const u8* data, u32 n) {
        if (address(dev) < 0) return false;
        bool ok = write(u8(at >> 8)) && write(u8(at));
        for (u32 i = 0; ok && i < n; ++i) ok = write(data[i]);
        stop();
        return ok;
    }
    std::vector<u8> read_at(u8 dev, u32 at, u32 n) {
        std::vector<u8> out;
        if (address(dev) < 0) return out;
        write(u8(at >> 8));
        write(u8(at));
        start();
        if (!write(dev | 1)) {
            stop();
            return out;
        }
        for (u32 i = 0; i < n; ++i) out.push_back(read(i + 1 < n));
        stop();
        return out;
    }
};

class ModuleBus : public ::testing::Test {
  protected:
    void SetUp() override {
        probe::clear();
        board_ = testsupport::board_from_text(kBoard);
        ASSERT_TRUE(board_);
        clear_timeout();
    }
    void TearDown() override { board_.reset(); }
    sim::TestModule* test_module(u16 slot) {
        return dynamic_cast<sim::TestModule*>(board_->module(slot, 0));
    }
    std::unique_ptr<sim::Board> board_;
};

}  // namespace

TEST(SlotAddress, BothFormatsEncodeAndDecode) {
    struct {
        u16 format, slot, layer, address, back_slot, back_layer;
    } cases
        [] =
            {
                {0, 7, 1, 0x78, 7, 1},       {0, 3, 0, 0x33, 3, 0},
                {0, 15, 2, 0xF1, 15, 2},     {0, 0, 15, 0x0F, 0, 15},
                {1, 0x10, 0, 0x08, 0x10, 0}, {1, 0x13, 1, 0x39, 0x13, 1},
                {1, 0x25, 2, 0x5E, 0x25, 2}, {1, 0x3F, 0, 0xF8, 0x3F, 0},
                {1, 0x47, 3, 0xFF, 0x4F, 3}, {1, 0x1B, 0, 0x38, 0x13, 0},
                {1, 0x13, 5, 0x38, 0x13, 0},  // slot bit 3 ignored, layer above 3 is 0
            };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format " << c.format << " slot " << c.slot << " layer " << c.layer);
        EXPECT_EQ(peku::slot_address(c.format, c.slot, c.layer), c.address);
        EXPECT_EQ(peku::slot_of_address(c.format, c.address), c.back_slot);
        EXPECT_EQ(peku::layer_of_address(c.format, c.address), c.back_layer);
    }
}

TEST(Checksums, KnownValues) {
    EXPECT_EQ(peku::crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(peku::crc32("", 0), 0u);
    EXPECT_EQ(peku::crc32("56789", 5, peku::crc32("1234", 4)), 0xCBF43926u);
    const u8 rom[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(peku::crc8_onewire(rom, 7), 0xA2);
}

TEST(EepromImage, MainHeaderWithCrc) {
    sim::module_identity id{0x0123, 2, 3};
    std::vector<u8> img = sim::build_eeprom_image(id, 8192, 0x4711);
    ASSERT_EQ(img.size(), 8192u);
    eeprom_main_header h;
    std::memcpy(&h, img.data(), sizeof h);
    EXPECT_EQ(h.format >> 12, 2);
    EXPECT_EQ((u32(h.size_unit) << (h.format & 3)) * 1024, 8192u);
    EXPECT_EQ(h.module_type, 0x0123);
    EXPECT_EQ(h.variant, 2);
    EXPECT_EQ(h.revision, 3);
    EXPECT_EQ(h.ident_word, 0x4711);
    EXPECT_EQ(h.crc, peku::crc32(img.data(), 124));
    EXPECT_EQ(img[128], 0xFF);
}

TEST_F(ModuleBus, EmptyPositionReadsAllOnesAndSetsTimeout) {
    EXPECT_EQ(status() & 0x10000, 0u);
    EXPECT_EQ(reg_read16(r16(0x55, 4)), 0xFFFF);
    EXPECT_NE(status() & 0x10000, 0u);
    reg_write32(CARRIER_BASE + CARRIER_STATUS, CARRIER_STATUS_TIMEOUT);
    EXPECT_EQ(status() & 0x10000, 0u);
    // The 8-bit view and writes time out the same way; a present module does not.
    EXPECT_EQ(reg_read8(r8(0x56, 24)), 0xFF);
    EXPECT_NE(status() & 0x10000, 0u);
    clear_timeout();
    reg_write16(r16(0x57, 32), 1);
    EXPECT_NE(status() & 0x10000, 0u);
    clear_timeout();
    EXPECT_EQ(reg_read16(r16(M1, 4)), 0x0123);
    EXPECT_EQ(status() & 0x10000, 0u);
}

TEST_F(ModuleBus, IdentityRegistersInBothViews) {
    EXPECT_EQ(reg_read16(r16(M1, 4)), 0x0123);
    EXPECT_EQ(reg_read16(r16(M1, 6)), 2);
    EXPECT_EQ((reg_read16(r16(M1, 8)) >> 3) & 0x1F, 3);
    EXPECT_EQ(reg_read8(r8(M1, 4)), 0x23);  // the low byte of the same register
    EXPECT_EQ(reg_read16(r16(CPU, 4)), 6);  // the CPU module, id 0x600
    // The CPU module is a controller: bit 15, the extended form handing out
    // all 16 lines; it holds the group and configured bit the kernel writes.
    u16 raw = reg_read16(r16(CPU, 128));
    EXPECT_EQ(raw, 0x800A);
    reg_write16(r16(CPU, 128), u16((4 << 4) | raw | 1));
    EXPECT_EQ(reg_read16(r16(CPU, 128)), (4 << 4) | raw | 1);
    reg_write16(r16(M1, 132), 0xFFFF);
    EXPECT_EQ(reg_read16(r16(M1, 132)), 0) << "only controllers have a line enable mask";
    EXPECT_EQ(reg_read16(r16(M1, 128)) & 0x8000, 0);
    EXPECT_EQ(reg_read32(CARRIER_BASE) >> 16 & 0xFF, CPU);
    // EEPROM types in register 24 bits 0-2; the busy byte holds what is written.
    EXPECT_EQ(reg_read8(r8(M1, 24)) & 7, 2);
    EXPECT_EQ(reg_read8(r8(M2, 24)) & 7, 4);
    reg_write8(r8(M1, 16), 0x5A);
    EXPECT_EQ(reg_read8(r8(M1, 16)), 0x5A);
}

TEST_F(ModuleBus, EepromPageWritesWriteCycleAndSequentialRead) {
    I2cMaster i2c(M1);
    sim::I2cEeprom* e = board_->module(1, 0)->eeprom();
    ASSERT_NE(e, nullptr);
    // The header the board wrote.
    std::vector<u8> head = i2c.read_at(0xA0, 12, 6);
    ASSERT_EQ(head.size(), 6u);
    EXPECT_EQ(head[0] | head[1] << 8, 0x0123);

    // 40 bytes at 30 go as pages of 2, 32 and 6 bytes; each page's write
    // cycle refuses the next addressing for a while.
    u8 data[40];
    for (int i = 0; i < 40; ++i) data[i] = static_cast<u8>(0x40 + i);
    u32 pages = e->page_writes();
    e->set_write_cycle_ns(50'000'000);  // long enough to be seen on a loaded machine
    ASSERT_TRUE(i2c.write_page(0xA0, 30, data, 2));
    i2c.start();
    EXPECT_FALSE(i2c.write(0xA0)) << "the EEPROM answers during its write cycle";
    i2c.stop();
    EXPECT_GT(i2c.address(0xA0), -1);
    i2c.stop();
    e->set_write_cycle_ns(2'000'000);
    ASSERT_TRUE(i2c.write_page(0xA0, 32, data + 2, 32));
    ASSERT_TRUE(i2c.write_page(0xA0, 64, data + 34, 6));
    EXPECT_EQ(e->page_writes(), pages + 3);
    std::vector<u8> back = i2c.read_at(0xA0, 30, 40);
    ASSERT_EQ(back.size(), 40u);
    EXPECT_EQ(0, std::memcmp(back.data(), data, 40));

    // 34 bytes into one page wrap: the last two land on the page's first two.
    u8 wrap[34];
    for (int i = 0; i < 34; ++i) wrap[i] = static_cast<u8>(0xA0 + i);
    ASSERT_TRUE(i2c.write_page(0xA0, 256, wrap, 34));
    back = i2c.read_at(0xA0, 256, 33);
    ASSERT_EQ(back.size(), 33u);
    EXPECT_EQ(back[0], 0xA0 + 32);
    EXPECT_EQ(back[1], 0xA0 + 33);
    EXPECT_EQ(back[2], 0xA2);
    EXPECT_EQ(back[31], 0xA0 + 31);
    EXPECT_EQ(back[32], 0xFF);  // the next page is untouched

    // Only a stop commits a page: a repeated start after data bytes ends the
    // transfer without writing and without a write cycle.
    pages = e->page_writes();
    ASSERT_EQ(i2c.address(0xA0), 0);
    EXPECT_TRUE(i2c.write(0x02) && i2c.write(0x00) && i2c.write(0x5A) && i2c.write(0x5B));
    i2c.start();
    i2c.stop();
    EXPECT_EQ(e->page_writes(), pages);
    EXPECT_EQ(i2c.address(0xA0), 0) << "no write cycle";
    i2c.stop();
    EXPECT_EQ(i2c.read_at(0xA0, 0x200, 2), (std::vector<u8>{0xFF, 0xFF}));

    // Nobody answers at another device address.
    i2c.start();
    EXPECT_FALSE(i2c.write(0xA8));
    i2c.stop();
}

TEST_F(ModuleBus, EepromAtAeAndFurtherSlaves) {
    I2cMaster i2c(M2);
    i2c.start();
    EXPECT_FALSE(i2c.write(0xA0));  // type 4: the EEPROM answers at 0xAE only
    i2c.stop();
    std::vector<u8> head = i2c.read_at(0xAE, 12, 2);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[0] | head[1] << 8, 0x0124);
    // The temperature sensor at 0x92: pointer 0, then two bytes.
    ASSERT_EQ(i2c.address(0x92), 0);
    EXPECT_TRUE(i2c.write(0));
    i2c.start();
    ASSERT_TRUE(i2c.write(0x93));
    u8 hi = i2c.read(true), lo = i2c.read(false);
    i2c.stop();
    EXPECT_EQ(hi, 30);
    EXPECT_EQ(lo, 0);
    // Explicit bytes from the configuration.
    I2cMaster i3(M3);
    EXPECT_EQ(i3.read_at(0xA0, 0, 4), (std::vector<u8>{1, 2, 3, 0xFF}));
}

TEST_F(ModuleBus, WindowSizingAndFixedBases) {
    // Relocatable, 256 ports: the base takes only ~(size - 1).
    EXPECT_EQ(reg_read16(r16(M1, 64)) & 1, 0);
    reg_write16(r16(M1, 66), 0xFFFF);
    EXPECT_EQ(reg_read16(r16(M1, 66)), 0x10000 - 256);
    reg_write16(r16(M1, 66), 0x0456);
    EXPECT_EQ(reg_read16(r16(M1, 66)), 0x0400);
    u16 c = reg_read16(r16(M1, 64));
    reg_write16(r16(M1, 64), u16(~c));
    EXPECT_EQ(reg_read16(r16(M1, 64)), c | 1);  // enable bit writable, size code read-only
    // Fixed: neither the base nor the enable bit moves.
    EXPECT_EQ(reg_read16(r16(M2, 64)) & 1, 1);
    reg_write16(r16(M2, 66), 0xFFFF);
    EXPECT_EQ(reg_read16(r16(M2, 66)), 0x0800);
    reg_write16(r16(M2, 64), 0);
    EXPECT_EQ(reg_read16(r16(M2, 64)) & 1, 1);
    // Switchable: the base stays, the enable bit moves.
    reg_write16(r16(M2, 70), 0x1234);
    EXPECT_EQ(reg_read16(r16(M2, 70)), 0x0900);
    reg_write16(r16(M2, 68), 1);
    EXPECT_EQ(reg_read16(r16(M2, 68)) & 1, 1);
    // No third window: the pair reads 0 and ends the list.
    EXPECT_EQ(reg_read16(r16(M2, 72)), 0);
}

TEST_F(ModuleBus, IoPortsDecodeToTheRightModule) {
    reg_write16(r16(M1, 66), 0x0400);
    reg_write16(r16(M1, 64), 1);
    reg_write16(MODULE_IO16_BASE + 0x0400 * 2, 0x1111);  // module 1 DATA
    reg_write16(MODULE_IO16_BASE + 0x0800 * 2, 0x2222);  // module 2 DATA (fixed window)
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x0400 * 2), 0x1111);
    EXPECT_EQ(reg_read8(MODULE_IO8_BASE + 0x0801 * 4), 0x22);
    // Auto-incrementing port through the dword view: INDEX, then PORT twice.
    reg_write16(MODULE_IO16_BASE + (0x040A) * 2, 5);
    reg_write16(MODULE_IO16_BASE + (0x040C) * 2, 0xAAAA);
    reg_write16(MODULE_IO16_BASE + (0x040C) * 2, 0xBBBB);
    reg_write16(MODULE_IO16_BASE + (0x040A) * 2, 5);
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x040C * 2), 0xAAAA);
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x040C * 2), 0xBBBB);
    EXPECT_EQ(reg_read32(MODULE_IO32_BASE + 0x0400 * 4), 0x1111u);  // DATA | STATUS << 16
    EXPECT_EQ(status() & 0x10000, 0u);
    // A FIFO and a register taken by reading.
    reg_write16(MODULE_IO16_BASE + 0x0406 * 2, 7);
    reg_write16(MODULE_IO16_BASE + 0x0406 * 2, 8);
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x0402 * 2) & 2, 2);
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x0406 * 2), 7);
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x0406 * 2), 8);
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x0406 * 2), 0);
    // An unclaimed port, and a disabled window, time out.
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x3000 * 2), 0xFFFF);
    EXPECT_NE(status() & 0x10000, 0u);
    clear_timeout();
    reg_write16(r16(M1, 64), 0);
    reg_write8(MODULE_IO8_BASE + 0x0400 * 4, 1);
    EXPECT_NE(status() & 0x10000, 0u);
    clear_timeout();
}

TEST_F(ModuleBus, DmaViewReadsAModuleFifo) {
    // Three words in module 2's FIFO (port 0x806), moved by channel 0 without
    // descriptors into RAM; the source does not increment.
    for (u16 w : {0x0101, 0x0202, 0x0303}) reg_write16(MODULE_IO16_BASE + 0x0806 * 2, w);
    const u32 ram = 0xA0100000;
    std::memset(reinterpret_cast<void*>(ram), 0, 8);
    reg_write32(DSADR(0), sim::DMA_MODULE_VIEW + 0x0806);
    reg_write32(DTADR(0), ram);
    reg_write32(DCMD(0), DCMD_INCTRGADDR | (2u << DCMD_WIDTH_SHIFT) | 6);  // 16-bit units, 6 bytes
    reg_write32(DCSR(0), DCSR_RUN | DCSR_NODESC);
    u64 end = sim::board_time_ns() + 1'000'000'000;
    while (!(reg_read32(DCSR(0)) & DCSR_STOPSTATE) && sim::board_time_ns() < end)
        sim::board_sleep_ns(10'000);
    ASSERT_NE(reg_read32(DCSR(0)) & DCSR_STOPSTATE, 0u) << "the transfer did not end";
    EXPECT_EQ(reg_read32(DCSR(0)) & DCSR_BUSERRINTR, 0u) << "bus error";
    EXPECT_EQ(reg_read16(ram), 0x0101);
    EXPECT_EQ(reg_read16(ram + 2), 0x0202);
    EXPECT_EQ(reg_read16(ram + 4), 0x0303);
    EXPECT_EQ(reg_read16(MODULE_IO16_BASE + 0x0802 * 2) & 2, 0) << "the FIFO is empty";
    // An unclaimed port is a bus error of the channel.
    u32 v = 0;
    EXPECT_FALSE(board_->carrier().dma_cycle(0x3000, 2, false, &v));
    EXPECT_TRUE(board_->carrier().dma_cycle(0x0800, 2, false, &v));
}

TEST_F(ModuleBus, RaisedLineReachesStatusAndGpio12OnlyWhenEnabled) {
    sim::TestModule* m1 = test_module(1);
    sim::TestModule* m2 = test_module(2);
    reg_write16(r16(M1, 66), 0x0400);
    reg_write16(r16(M1, 64), 1);
    reg_write16(r16(M1, 128), (3 << 4) | 1);  // line 3
    EXPECT_EQ(reg_read16(r16(M1, 128)), (3 << 4) | 1);
    reg_write16(MODULE_IO16_BASE + 0x0404 * 2, 1);  // interrupt enable

    m1->raise();
    EXPECT_EQ(status() & 0xFFFF, 1u << 3);
    EXPECT_EQ(status() & 0x80000000u, 0u);
    EXPECT_EQ(probe::rising_edges(12), 0) << "line 3 is not enabled in register 132";
    reg_write16(MODULE_IO16_BASE + 0x0402 * 2, 1);  // acknowledge: write 1 to clear
    EXPECT_EQ(status() & 0xFFFF, 0u);

    reg_write16(r16(CPU, 132), 1 << 3);
    m1->raise();
    EXPECT_EQ(status() & 0xFFFF, 1u << 3);
    EXPECT_NE(status() & 0x80000000u, 0u);
    EXPECT_EQ(probe::rising_edges(12), 1);
    // A second enabled line becoming pending is a further edge.
    reg_write16(r16(CPU, 132), (1 << 3) | (1 << 6));
    reg_write16(r16(M2, 128), (6 << 4) | 1);
    reg_write16(MODULE_IO16_BASE + 0x0804 * 2, 1);
    m2->raise();
    EXPECT_EQ(status() & 0xFFFF, (1u << 3) | (1u << 6));
    EXPECT_EQ(probe::rising_edges(12), 2);
    reg_write16(MODULE_IO16_BASE + 0x0402 * 2, 1);
    reg_write16(MODULE_IO16_BASE + 0x0802 * 2, 1);
    EXPECT_EQ(status() & 0xFFFF, 0u);
    EXPECT_FALSE(probe::level(12));

    // A line the module cannot take is refused: the register keeps its value.
    reg_write16(r16(M1, 128), (9 << 4) | 1);
    EXPECT_EQ(reg_read16(r16(M1, 128)), (3 << 4) | 1);
    // Bits 12-14 are not kept (the kernel does not compare them).
    reg_write16(r16(M1, 128), 0x7000 | (4 << 4) | 1);
    EXPECT_EQ(reg_read16(r16(M1, 128)), (4 << 4) | 1);
}

TEST_F(ModuleBus, DmaRequestOnTheRoutedLine) {
    reg_write16(r16(M1, 66), 0x0400);
    reg_write16(r16(M1, 64), 1);
    reg_write16(MODULE_IO16_BASE + 0x0404 * 2, 2);
    reg_write16(MODULE_IO16_BASE + 0x0404 * 2, 0);
    auto d = probe::dma();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].line, 30u);
    EXPECT_TRUE(d[0].level);
    EXPECT_FALSE(d[1].level);
}

TEST_F(ModuleBus, CarrierEventInterrupt) {
    board_->carrier().raise_event();
    EXPECT_NE(status() & 0x100000, 0u);
    EXPECT_EQ(probe::rising_edges(12), 0);  // event interrupt not enabled
    reg_write32(CARRIER_BASE + CARRIER_CONTROL, 0x100000 | 0x20000);
    EXPECT_EQ(probe::rising_edges(12), 1);
    EXPECT_NE(status() & 0x80000000u, 0u);
    reg_write32(CARRIER_BASE + CARRIER_STATUS, 0x100000);
    EXPECT_EQ(status() & 0x80100000u, 0u);
    EXPECT_FALSE(probe::level(12));
}

TEST_F(ModuleBus, MailboxPartnerFrameAndAnswer) {
    sim::MailboxPartner* p = board_->partner();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bus_address(), PARTNER);
    EXPECT_FALSE(probe::level(21));
    p->send({0x00, 0x02, 0xAA, 0xBB});  // a two-word frame: code 0, two parameter bytes
    EXPECT_TRUE(probe::level(21));
    EXPECT_EQ(board_->carrier().mailbox_words(), 2u);
    EXPECT_EQ(reg_read16(CARRIER_BASE + CARRIER_FIFO), 0x0200);
    EXPECT_TRUE(probe::level(21));
    EXPECT_EQ(reg_read16(CARRIER_BASE + CARRIER_FIFO), 0xBBAA);
    EXPECT_FALSE(probe::level(21));
    EXPECT_EQ(reg_read8(CARRIER_BASE + CARRIER_PARTNER), PARTNER);
    // The answer goes word by word into the partner's register 40 while its
    // register 32 does not say busy.
    p->set_busy(true, 2);
    EXPECT_EQ(reg_read16(r16(PARTNER, 32)) & 2, 2);
    EXPECT_EQ(reg_read16(r16(PARTNER, 32)) & 2, 2);
    EXPECT_EQ(reg_read16(r16(PARTNER, 32)) & 2, 0);
    reg_write16(r16(PARTNER, 40), 0x0200);
    EXPECT_TRUE(p->reply_complete());
    EXPECT_EQ(p->reply(), (std::vector<u8>{0x00, 0x02}));
}

namespace {
struct OneWire {
    static void wait() {
        for (int i = 0; i < 10000 && (reg_read32(CARRIER_BASE + CARRIER_ONEWIRE) & ONEWIRE_BUSY);
             ++i) {}
    }
    static bool reset() {
        reg_write32(CARRIER_BASE + CARRIER_ONEWIRE, ONEWIRE_RESET);
        wait();
        return (reg_read32(CARRIER_BASE + CARRIER_ONEWIRE) & ONEWIRE_BIT) ==
               0;  // presence pulls the line low
    }
    static void write_bit(bool b) {
        reg_write32(CARRIER_BASE + CARRIER_ONEWIRE, b ? ONEWIRE_WRITE_1 : ONEWIRE_WRITE_0);
        wait();
    }
    static bool read_bit() {
        reg_write32(CARRIER_BASE + CARRIER_ONEWIRE, ONEWIRE_READ);
        wait();
        return (reg_read32(CARRIER_BASE + CARRIER_ONEWIRE) & ONEWIRE_BIT) != 0;
    }
    static void write(u64 v, int bits) {
        for (int i = 0; i < bits; ++i) write_bit((v >> i) & 1);
    }
    static u64 read(int bits) {
        u64 v = 0;
        for (int i = 0; i < bits; ++i) v |= u64(read_bit()) << i;
        return v;
    }
    // Skip ROM, write clock: the control byte, then the count.
    static void write_clock(u8 control, u32 seconds) {
        ASSERT_TRUE(reset());
        write(0xCC, 8);
        write(0x99, 8);
        write(control, 8);
        write(seconds, 32);
    }
    static std::array<u8, 8> rom() {
        write(0x33, 8);
        u64 r = read(64);
        std::array<u8, 8> out;
        for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(r >> (8 * i));
        return out;
    }
};
}  // namespace

TEST_F(ModuleBus, OneWireClockRomAndTimeBitByBit) {
    ASSERT_TRUE(OneWire::reset());
    std::array<u8, 8> rom = OneWire::rom();
    EXPECT_EQ(rom, board_->onewire()->rom());
    EXPECT_EQ(peku::crc8_onewire(rom.data(), 7), rom[7]);
    OneWire::write(0x66, 8);
    EXPECT_EQ(OneWire::read(8), 0x0Cu);
    u32 t = static_cast<u32>(OneWire::read(32));
    EXPECT_GE(t, 1000000u);
    EXPECT_LE(t, 1000002u);
    // Write the clock, then read it back.
    ASSERT_TRUE(OneWire::reset());
    OneWire::rom();
    OneWire::write(0x99, 8);
    OneWire::write(0x0C, 8);
    OneWire::write(5000000, 32);
    ASSERT_TRUE(OneWire::reset());
    OneWire::rom();
    OneWire::write(0x66, 8);
    OneWire::read(8);
    t = static_cast<u32>(OneWire::read(32));
    EXPECT_GE(t, 5000000u);
    EXPECT_LE(t, 5000002u);
}

TEST_F(ModuleBus, OneWireClockMatchSearchAndItsOscillator) {
    const std::array<u8, 8> want = board_->onewire()->rom();
    u64 code = 0;
    for (int i = 7; i >= 0; --i) code = (code << 8) | want[i];
    auto control_after = [](u64 rom_command, u64 rom_bits, int n) {
        EXPECT_TRUE(OneWire::reset());
        OneWire::write(rom_command, 8);
        OneWire::write(rom_bits, n);
        OneWire::write(0x66, 8);
        return OneWire::read(8);
    };
    EXPECT_EQ(control_after(0x55, code, 64), 0x0Cu) << "Match ROM with the chip's code";
    EXPECT_EQ(control_after(0x55, code ^ (u64(1) << 40), 64), 0xFFu) << "another code";

    // Search ROM: the chip sends each bit and its complement and follows.
    ASSERT_TRUE(OneWire::reset());
    OneWire::write(0xF0, 8);
    u64 found = 0;
    for (int i = 0; i < 64; ++i) {
        bool bit = OneWire::read_bit(), complement = OneWire::read_bit();
        ASSERT_NE(bit, complement) << "bit " << i;
        found |= u64(bit) << i;
        OneWire::write_bit(bit);
    }
    EXPECT_EQ(found, code);
    OneWire::write(0x66, 8);
    EXPECT_EQ(OneWire::read(8), 0x0Cu) << "selected after the search";
    ASSERT_TRUE(OneWire::reset());
    OneWire::write(0xF0, 8);
    bool first = OneWire::read_bit();
    OneWire::read_bit();
    OneWire::write_bit(!first);  // the other branch: the chip drops out
    EXPECT_EQ(OneWire::read(2), 3u);

    // The oscillator bits stop and start the counter.
    OneWire::write_clock(0x00, 7000);
    sim::board_sleep_ns(3'000'000'000);
    EXPECT_EQ(board_->onewire()->time(), 7000u) << "stopped";
    OneWire::write_clock(0x0C, 7000);
    sim::board_sleep_ns(2'000'000'000);
    EXPECT_GE(board_->onewire()->time(), 7002u);
    EXPECT_LE(board_->onewire()->time(), 7003u);
}

TEST(OneWireAbsent, NoPresenceAndAllOnes) {
    std::string text = kBoard;
    text.replace(text.find("time = 1000000"), 14, "present = false");
    auto b = testsupport::board_from_text(text.c_str());
    ASSERT_TRUE(b);
    EXPECT_FALSE(OneWire::reset());
    std::array<u8, 8> rom = OneWire::rom();
    for (u8 x : rom) EXPECT_EQ(x, 0xFF);
}

TEST(OneWireKept, TheBatteryKeepsTheCountInTheDeviceFolder) {
    testsupport::TempDir folder("onewire-kept");
    const std::string file = folder.path() + "/onewire.txt";
    {
        auto b = testsupport::board_from_text(kBoard, folder.path());
        ASSERT_TRUE(b);
        OneWire::write_clock(0x00, 7000);  // stopped: it keeps the count exactly
    }
    {
        // The kept count wins over the configuration's time.
        auto b = testsupport::board_from_text(kBoard, folder.path());
        ASSERT_TRUE(b);
        EXPECT_EQ(b->onewire()->time(), 7000u);
        EXPECT_EQ(b->onewire()->control(), 0x00);
        OneWire::write_clock(0x0C, 9000);
        sim::board_sleep_ns(2'000'000'000);
    }
    {
        // A running chip went on counting: its board time, then the host's
        // time while the board was off (the bound only ends a stuck clock).
        auto b = testsupport::board_from_text(kBoard, folder.path());
        ASSERT_TRUE(b);
        EXPECT_GE(b->onewire()->time(), 9002u);
        EXPECT_LE(b->onewire()->time(), 9002u + 3600);
        EXPECT_EQ(b->onewire()->control(), 0x0C);
    }
    // A damaged file is refused, never rewritten.
    { std::ofstream(file) << "COUNT=seven\n"; }
    std::string error = testsupport::board_refusal(kBoard, folder.path());
    EXPECT_NE(error.find("onewire.txt"), std::string::npos) << error;
    std::ifstream in(file);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "COUNT=seven\n");
}

TEST_F(ModuleBus, LedAndBoardReset) {
    reg_write32(CARRIER_BASE + 0xA4, 0x3000);
    EXPECT_NE(reg_read32(CARRIER_BASE + 0xA4) & 0x2000, 0u);
    EXPECT_TRUE(board_->carrier().led());
    reg_write32(CARRIER_BASE + 0xA4, 0x1000);
    EXPECT_EQ(reg_read32(CARRIER_BASE + 0xA4) & 0x2000, 0u);
    reg_write32(CARRIER_BASE + 0xA8, 0x0FFFFFF1);
    EXPECT_EQ(reg_read32(CARRIER_BASE + 0xA8), 0x0FFFFFF1u);

    std::vector<sim::power_event> events;
    sim::set_power_handler([&](sim::power_event e, const std::string&) { events.push_back(e); });
    // Any write with bit 0 set resets: the kernel writes 1, the library 13.
    for (u32 v : {0u, 12u, 0x100u}) reg_write32(CARRIER_BASE, v);
    EXPECT_TRUE(events.empty());
    reg_write32(CARRIER_BASE, 13);
    reg_write32(CARRIER_BASE, 1);
    sim::set_power_handler(nullptr);
    EXPECT_EQ(events, (std::vector<sim::power_event>{2, sim::power_event::reset}));
}

TEST(BoxNumbering, BoxControllerAnswersF2At78) {
    {
        auto b = testsupport::board_from_text(R"(numbering = "box"
[cpu]
slot = 0x11
[[module]]
slot = 0x13
layer = 1
model = "test"
type = 0x0123
)");
        ASSERT_TRUE(b);
        clear_timeout();
        EXPECT_EQ(reg_read16(r16(0x78, 4)), 0xF2);
        EXPECT_EQ(status() & 0x10000, 0u);
        // Its EEPROM answers but holds no identification.
        I2cMaster box(0x78);
        EXPECT_EQ(box.read_at(0xA0, 12, 2), (std::vector<u8>{0xFF, 0xFF}));
        EXPECT_EQ(b->bus_address(0x13, 1), 0x39);
        EXPECT_EQ(reg_read16(r16(0x39, 4)), 0x0123);
        EXPECT_EQ(reg_read32(CARRIER_BASE) >> 16 & 0xFF, 0x18u);
    }
    // Linear numbering: nothing at 0x78 unless a module sits at slot 7, layer 1.
    auto b = testsupport::board_from_text(kBoard);
    clear_timeout();
    EXPECT_EQ(reg_read16(r16(0x78, 4)), 0xFFFF);
    EXPECT_NE(status() & 0x10000, 0u);
    clear_timeout();
}

TEST(OneWireClock, RunsFromTheBoardClockWithDrift) {
    sim::OneWireClock c;
    c.set_time(100);
    c.set_drift_ppm(999'000'000);  // a thousand times too fast
    sim::board_sleep_ns(10'000'000);
    EXPECT_GE(c.time(), 110u);
    c.set_drift_ppm(-1'000'000);  // stopped
    u32 t = c.time();
    sim::board_sleep_ns(2'000'000);
    EXPECT_EQ(c.time(), t);
}

// A model's settings table, read once by the base: per-channel rows, range
// limits and the one refusal text.
TEST(ModelSettings, TableRowsRangesAndRefusals) {
    struct record {
        i64 level = -1;
        i32 gain[4] = {};
    };
    static constexpr sim::setting<record> rows[] = {
        {"level", 0, 255, sim::field<&record::level>},
        {"gain", -10, 10, sim::field<&record::gain>, 4},
    };
    struct {
        const char* what;
        std::map<std::string, i64> ints;
        std::map<std::string, std::string> texts;
        const char* error;  // null: taken
        i64 level = -1;
        std::array<i32, 4> gain{};
    } cases[] = {
        {"nothing set", {}, {}, nullptr, -1, {0, 0, 0, 0}},
        {"both ends of a range",
         {{"level", 255}, {"gain", -10}},
         {},
         nullptr,
         255,
         {-10, -10, -10, -10}},
        {"one channel over all", {{"gain", 1}, {"gain_2", 3}}, {}, nullptr, -1, {1, 1, 3, 1}},
        {"above the range",
         {{"level", 256}},
         {},
         "module model 'm' takes no setting 'level' = 256"},
        {"a channel past the last",
         {{"gain_4", 1}},
         {},
         "module model 'm' takes no setting 'gain_4' = 1"},
        {"a channel of a plain row",
         {{"level_0", 1}},
         {},
         "module model 'm' takes no setting 'level_0' = 1"},
        {"an unknown name", {{"speed", 1}}, {}, "module model 'm' takes no setting 'speed' = 1"},
        {"a text", {}, {{"level", "x"}}, "module model 'm' takes no setting 'level'"},
    };
    for (const auto& c : cases) {
        sim::module_entry m;
        m.ints = c.ints;
        m.texts = c.texts;
        record r;
        std::string error;
        const bool taken = sim::read_settings(m, "m", rows, &r, &error);
        EXPECT_EQ(taken, c.error == nullptr) << c.what;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.what;
            continue;
        }
        EXPECT_EQ(r.level, c.level) << c.what;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r.gain[i], c.gain[i]) << c.what << " channel " << i;
    }
}
