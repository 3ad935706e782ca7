// The module bus against the simulated carrier: register and I/O access,
// slot addresses in both bus modes, EEPROM transfers, identification,
// interrupt lines and the windows assigned at attach.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "bus.h"
#include "irq.h"
#include "kernel.h"
#include "kernel_test.h"
#include "sim/board.h"
#include "sim/board_memory.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"

namespace {

// The rack: the carrier (CPU module at slot 0), a test module with one
// relocatable window that refuses line 0, a test module with a switchable
// window at a fixed base, and a plain module on layer 1 of slot 3.
constexpr const char* kRack = R"(numbering = "linear"
[cpu]
slot = 0
layer = 0
type = 0x0600
eeprom = { type = 2, size = 8192 }

[[module]]
slot = 1
layer = 0
model = "test"
type = 0x0F01
usable_lines = 0xFFFE
windows = [{ kind = "relocatable", size = 256 }]

[[module]]
slot = 2
layer = 0
model = "test"
type = 0x0F02
windows = [{ kind = "switchable", base = 0x0900, size = 32 }]

[[module]]
slot = 3
layer = 1
model = "plain"
type = 0x0200
eeprom = { type = 4, size = 4096 }
)";

constexpr const char* kBox = R"(numbering = "box"
[cpu]
slot = 0x11
type = 0x0600
[[module]]
slot = 0x13
layer = 1
model = "test"
type = 0x0123
windows = [{ kind = "relocatable", size = 512 }]
)";

// Two controllers: the carrier narrows the lines of every module to its own
// 0x3F3F and gives its group; the last controller listed is not consulted.
constexpr const char* kTwoControllers = R"(numbering = "linear"
[cpu]
slot = 0
type = 0x0600
[[module]]
slot = 1
model = "test"
type = 0x0F01
usable_lines = 0xFFFE
[[module]]
slot = 2
model = "test"
type = 0x0F02
usable_lines = 0xC0C0
[[module]]
slot = 4
model = "plain"
type = 12
)";

struct Bus : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
    }
    void TearDown() override { board.reset(); }
    void attach(const char* text) {
        board = testsupport::board_from_text(text);
        ASSERT_TRUE(board);
        board::reg_write32(board::CARRIER_BASE + CARRIER_STATUS, CARRIER_STATUS_TIMEOUT);
        ktest::load_kernel();
    }
    static u32 call(u32 slot, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0, u32 e = 0, u32 f = 0) {
        return os_call_table()[slot](a, b, c, d, e, f) & 0xFFFF;
    }
    static u32 i2c(u32 slot, u32 layer, u32 dev, u32 wlen, const u8* data, u32 rlen, u8* buf) {
        auto fn = reinterpret_cast<os_call7_fn>(
            reinterpret_cast<void (*)()>(os_call_table()[OS_MODULE_I2C]));
        return fn(slot, layer, dev, wlen, addr_of(data), rlen, addr_of(buf)) & 0xFFFF;
    }
};

TEST_F(Bus, EmptyPositionTimesOutAndClearsTheFlag) {
    attach(kRack);
    u16 v = 0;
    EXPECT_EQ(k_read_module_reg(0x55, MREG_TYPE, &v), K_ERR_BUS_TIMEOUT);
    EXPECT_EQ(board->carrier().status() & CARRIER_STATUS_TIMEOUT, 0u);
    u8 b = 0;
    EXPECT_EQ(k_read_io_byte(0x7000, &b), K_ERR_BUS_TIMEOUT);  // no window holds the port
    EXPECT_EQ(k_read_module_reg(0x11, MREG_TYPE, &v), 0);
    EXPECT_EQ(v, 0x0F01);
    u8 out[2];
    EXPECT_EQ(call(OS_READ_MODULE_REG, 5, 0, MREG_TYPE, addr_of(out)), K_ERR_BUS_TIMEOUT);
    EXPECT_EQ(call(OS_WRITE_MODULE_REG, 1, 0, 40, 0x1234), 0u);
    EXPECT_EQ(call(OS_READ_MODULE_REG, 1, 0, 40, addr_of(out)), 0u);
    EXPECT_EQ(k_get16(out), 0x1234);
}

TEST_F(Bus, SlotCodesFollowTheBusMode) {
    attach(kRack);
    struct {
        u16 mode, slot, layer, address, back_slot, back_layer;
    } cases[] = {
        {K_BUS_MODE_LINEAR, 7, 1, 0x78, 7, 1},    {K_BUS_MODE_LINEAR, 15, 2, 0xF1, 15, 2},
        {K_BUS_MODE_LINEAR, 3, 0, 0x33, 3, 0},    {K_BUS_MODE_BOX, 0x10, 0, 0x08, 0x10, 0},
        {K_BUS_MODE_BOX, 0x25, 2, 0x5E, 0x25, 2}, {K_BUS_MODE_BOX, 0x1B, 5, 0x38, 0x13, 0},
        {K_BUS_MODE_BOX, 0x47, 3, 0xFF, 0x4F, 3},
    };
    for (const auto& c : cases) {
        g_bus_mode = c.mode;
        EXPECT_EQ(k_bus_address(c.slot, c.layer), c.address) << c.slot << "/" << c.layer;
        EXPECT_EQ(k_bus_address_slot(c.address), c.back_slot);
        EXPECT_EQ(k_bus_address_layer(c.address), c.back_layer);
    }
    g_bus_mode = K_BUS_MODE_LINEAR;
}

TEST_F(Bus, AttachAssignsTheRelocatableWindowAndModulesIdentifyFromEeprom) {
    attach(kRack);
    EXPECT_EQ(g_bus_mode, K_BUS_MODE_LINEAR);
    const sim::window_layout& reloc = board->module(1, 0)->windows()[0];
    const sim::window_layout& fixed = board->module(2, 0)->windows()[0];
    // The fixed-base window counts one 256-port step above 1024.
    EXPECT_TRUE(reloc.enabled);
    EXPECT_EQ(reloc.base, 1280);
    EXPECT_TRUE(fixed.enabled);
    EXPECT_EQ(fixed.base, 0x0900);
    // The module answers in its window.
    u16 v = 0;
    EXPECT_EQ(k_write_io_word(1280, 0xBEEF), 0);
    EXPECT_EQ(k_read_io_word(1280, &v), 0);
    EXPECT_EQ(v, 0xBEEF);
    u32 d = 0;
    EXPECT_EQ(k_read_io_dword(1280, &d), 0);
    EXPECT_EQ(d & 0xFFFF, 0xBEEFu);

    u16 id = 0;
    EXPECT_EQ(k_read_module_id(0x00, &id), 0);
    EXPECT_EQ(id, 0x600);
    EXPECT_EQ(k_read_module_id(0x11, &id), 0);
    EXPECT_EQ(id, 0x0F01);
    EXPECT_EQ(k_read_module_id(0x22, &id), 0);
    EXPECT_EQ(id, 0x0F02);
    // A second assignment keeps the window that is now present.
    EXPECT_EQ(k_assign_module_window(1, 0), 0);
    EXPECT_EQ(reloc.base, 1280);
    // A module without window control.
    EXPECT_EQ(k_assign_module_window(0, 0), K_ERR_NO_WINDOW);
}

TEST_F(Bus, BoxBoardIsDetectedAndItsWindowAssigned) {
    attach(kBox);
    EXPECT_EQ(g_bus_mode, K_BUS_MODE_BOX);
    EXPECT_EQ(k_bus_address(0x13, 1), 0x39);
    const sim::window_layout& w = board->module(0x13, 1)->windows()[0];
    EXPECT_TRUE(w.enabled);
    EXPECT_EQ(w.base, 1024);
    u16 v = 0;
    EXPECT_EQ(call(OS_READ_MODULE_REG, 0x13, 1, MREG_TYPE, addr_of(&v)), 0u);
    EXPECT_EQ(v, 0x0123);
}

TEST_F(Bus, EepromRoundTripThroughTheSlotsInPageChunks) {
    attach(kRack);
    sim::I2cEeprom* e = board->module(1, 0)->eeprom();
    ASSERT_NE(e, nullptr);
    std::vector<u8> data(40);
    std::iota(data.begin(), data.end(), 0x40);
    const u32 pages = e->page_writes();
    EXPECT_EQ(call(OS_WRITE_MODULE_EEPROM, 1, 0, 30, 40, addr_of(data.data())), 0u);
    // 2 bytes to the page end at 32, one whole page, 6 bytes: three page
    // writes, and nothing wrapped inside a page.
    EXPECT_EQ(e->page_writes() - pages, 3u);
    EXPECT_EQ(std::vector<u8>(e->contents().begin() + 30, e->contents().begin() + 70), data);
    std::vector<u8> back(40);
    EXPECT_EQ(call(OS_READ_MODULE_EEPROM, 1, 0, 30, 40, addr_of(back.data())), 0u);
    EXPECT_EQ(back, data);
    // A read of length 0 answers once the device acknowledged.
    EXPECT_EQ(call(OS_READ_MODULE_EEPROM, 1, 0, 0, 0, addr_of(back.data())), 0u);
    // The semaphore was given back each time.
    EXPECT_EQ(board->module(1, 0)->config_read(MREG_SEMAPHORE), 0);
}

TEST_F(Bus, EepromAtAeInChunksThatKeepToPages) {
    attach(kRack);
    sim::I2cEeprom* e = board->module(3, 1)->eeprom();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->address(), 0xAE);
    std::vector<u8> data(250);
    std::iota(data.begin(), data.end(), 1);
    EXPECT_EQ(call(OS_WRITE_MODULE_EEPROM, 3, 1, 20, 250, addr_of(data.data())), 0u);
    EXPECT_EQ(std::vector<u8>(e->contents().begin() + 20, e->contents().begin() + 270), data);
    std::vector<u8> back(250);
    EXPECT_EQ(call(OS_READ_MODULE_EEPROM, 3, 1, 20, 250, addr_of(back.data())), 0u);
    EXPECT_EQ(back, data);
}

TEST_F(Bus, I2cLimitsBusySemaphoreAndMissingDevice) {
    attach(kRack);
    u8 buf[300] = {};
    EXPECT_EQ(i2c(1, 0, 0xA0, 256, buf, 0, buf), K_ERR_WRITE_TOO_LONG);
    EXPECT_EQ(i2c(1, 0, 0xA0, 0, buf, 256, buf), K_ERR_READ_TOO_LONG);
    // Lengths beyond 16 bits are refused, not cut to what is left of them.
    const std::vector<u8> before = board->module(1, 0)->eeprom()->contents();
    for (u32 length : {0x10000u, 0x10004u, 0xFFFFFFFFu}) {
        EXPECT_EQ(call(OS_READ_MODULE_EEPROM, 1, 0, 0, length, addr_of(buf)), 0x00DEu) << length;
        EXPECT_EQ(call(OS_WRITE_MODULE_EEPROM, 1, 0, 0, length, addr_of(buf)), 0x00DEu) << length;
        EXPECT_EQ(i2c(1, 0, 0xA0, length, buf, 0, buf), 0x00DEu) << length;
        EXPECT_EQ(i2c(1, 0, 0xA0, 0, buf, length, buf), 0x00DEu) << length;
    }
    EXPECT_EQ(board->module(1, 0)->eeprom()->contents(), before);
    // A device nobody answers for: 1000 attempts, then no acknowledge; the
    // semaphore is given back.
    EXPECT_EQ(i2c(1, 0, 0x50, 1, buf, 0, buf), K_ERR_NO_ACK);
    EXPECT_EQ(board->module(1, 0)->config_read(MREG_SEMAPHORE), 0);
    // The EEPROM's address pointer through a plain I2C transfer.
    const u8 at[2] = {0, 12};
    EXPECT_EQ(i2c(1, 0, 0xA0, 2, at, 2, buf), 0u);
    EXPECT_EQ(k_get16(buf), 0x0F01);
    // Another master holds the semaphore: 0xA4E0, and it stays held.
    board->module(1, 0)->config_write(MREG_SEMAPHORE, 1, 0xFF);
    EXPECT_EQ(call(OS_READ_MODULE_EEPROM, 1, 0, 0, 4, addr_of(buf)), K_ERR_BUS_SEMAPHORE);
    EXPECT_EQ(i2c(1, 0, 0xA0, 2, at, 2, buf), K_ERR_BUS_SEMAPHORE);
    EXPECT_EQ(board->module(1, 0)->config_read(MREG_SEMAPHORE), 1);
    // An empty position.
    EXPECT_EQ(call(OS_READ_MODULE_EEPROM, 9, 0, 0, 4, addr_of(buf)), K_ERR_BUS_TIMEOUT);
}

TEST_F(Bus, IdFromRegisterFourWhenTheEepromHasNone) {
    attach(kRack);
    const u8 none[2] = {0xFF, 0xFF};
    ASSERT_EQ(k_eeprom_write(0x00, K_EEPROM_ID_ADDRESS, 2, none), 0);
    u16 id = 0;
    EXPECT_EQ(k_read_module_id(0x00, &id), 0);  // register 4 reads 6
    EXPECT_EQ(id, 0x600);
}

TEST_F(Bus, InterruptLinePickedWithARefusedLine) {
    attach(kRack);
    g_line_mask = 0x0004;  // line 2 already enabled by the kernel
    u8 line[2] = {0xEE, 0xEE};
    // Line 0 is free but the module refuses it; line 1 holds.
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x11, 0xFFFF, addr_of(line)), 0u);
    EXPECT_EQ(k_get16(line), 1);
    EXPECT_EQ(board->module(1, 0)->configured_line(), 1);
    EXPECT_EQ(board->module(1, 0)->config_read(MREG_IRQ_CONFIG), 0x0311);  // group 3, line 1
    // The carrier became configured and keeps the kernel's line mask.
    EXPECT_EQ(board->cpu().config_read(MREG_IRQ_CONFIG) & 1, 1);
    EXPECT_EQ(board->cpu().config_read(MREG_LINE_ENABLE), 0x0004);
    // Asked again: the module keeps its line.
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x11, 0xFFFF, addr_of(line)), 0u);
    EXPECT_EQ(k_get16(line), 1);

    // Every line in use: the line with the fewest entries wins.
    g_line_mask = 0xFFFF;
    for (u32 l = 0; l < K_SLOT_LINES; ++l) g_slot_lines[l].count = l == 6 ? 0 : 2;
    g_slot_lines[3].count = 1;
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x22, 0xFFFF, addr_of(line)), 0u);
    EXPECT_EQ(k_get16(line), 6);
    for (slot_line& l : g_slot_lines) l.count = 0;
    g_line_mask = 0;
}

TEST_F(Bus, InterruptLineRefusals) {
    attach(kRack);
    u8 line[2];
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x11, 0x22, addr_of(line)), K_ERR_FOREIGN_CONTROLLER);
    // A controller cannot take a line.
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x00, 0xFFFF, addr_of(line)), K_ERR_IRQ_LINE);
    EXPECT_EQ(k_get16(line), K_NO_LINE);
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x55, 0xFFFF, addr_of(line)), K_ERR_BUS_TIMEOUT);
    // A configuration the module does not hold is put back.
    irq_config c;
    ASSERT_EQ(k_read_irq_config(0x11, &c), 0);
    c.group = 3;
    c.line = 0;
    EXPECT_EQ(k_write_irq_config(c), K_ERR_IRQ_LINE);
    EXPECT_EQ(board->module(1, 0)->config_read(MREG_IRQ_CONFIG), c.raw);
}

TEST_F(Bus, ControllersNarrowGroupAndLines) {
    attach(kTwoControllers);
    controller_list list;
    ASSERT_EQ(k_scan_modules(&list), 0);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.address[0], 0x00);
    EXPECT_EQ(list.address[1], 0x44);
    u16 group = 0, mask = 0;
    EXPECT_EQ(k_collect_irq_lines(list, &group, &mask), 0);
    EXPECT_EQ(group, 4);
    EXPECT_EQ(mask, 0x3F3F);
    u8 line[2];
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x11, 0xFFFF, addr_of(line)), 0u);
    EXPECT_EQ(k_get16(line), 1);
    EXPECT_EQ(board->module(1, 0)->config_read(MREG_IRQ_CONFIG), 0x0411);
    // None of the lines the carrier allows is one this module can take.
    EXPECT_EQ(call(OS_ASSIGN_MODULE_IRQ, 0x22, 0xFFFF, addr_of(line)), K_ERR_IRQ_LINE);
    EXPECT_EQ(k_get16(line), K_NO_LINE);
    EXPECT_EQ(board->module(2, 0)->config_read(MREG_IRQ_CONFIG) & 1, 0);
}

}  // namespace
