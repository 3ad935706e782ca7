// The Y-A28 model, register by register, without a driver.
#include <gtest/gtest.h>

#include <memory>

#include "peku/a28.h"
#include "sim/a28.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"
#include "testsupport/board.h"
#include "testsupport/rack.h"

namespace {

const std::string kBoard = testsupport::rack_text({
    testsupport::a28_module(2, 0x0101, 1, 0x0900, "input_levels = 0x1000000001"),
    testsupport::a28_module(3, 0x0101, 5, 0x0A00, "logic_level = 7, table_reset = true"),
    testsupport::a28_module(4, 0x0102, 4, 0x0B00),
});

struct A28Model : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    sim::A28Module *a = nullptr, *b = nullptr, *v2 = nullptr;
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
        sim::set_access_cost_ns(0, 0);
        board = testsupport::board_from_text(kBoard);
        ASSERT_TRUE(board);
        a = static_cast<sim::A28Module*>(board->module(2, 0));
        b = static_cast<sim::A28Module*>(board->module(3, 0));
        v2 = static_cast<sim::A28Module*>(board->module(4, 0));
    }
    void TearDown() override {
        board.reset();
        sim::set_access_cost_ns(100, 1000);
    }
    static u16 rd(sim::A28Module* m, u16 r) { return static_cast<u16>(m->io_read(r, 2)); }
    static void wr(sim::A28Module* m, u16 r, u16 v) { m->io_write(r, 2, v); }
    static void us(u64 n) { sim::clock_advance_ns(n * 1000); }
};

}  // namespace

TEST_F(A28Model, MapsAndIdentity) {
    EXPECT_FALSE(a->map_b());
    EXPECT_TRUE(b->map_b());
    EXPECT_EQ(b->config_read(8), 7 << 8 | 5 << 3) << "the logic level in the high byte";
    EXPECT_EQ(rd(b, A28_B_CONTROL_PLAIN), A28_B_TABLE_RESET) << "the table reset request";
    EXPECT_EQ(rd(v2, A28_B_CONTROL_PLAIN), 0);
    std::string error;
    auto c = sim::parse_board_config(
        "[cpu]\nslot = 0\n[[module]]\nslot = 1\nmodel = \"a28\"\nsettings = { speed = 1 }\n", "t",
        &error);
    ASSERT_TRUE(c);
    EXPECT_EQ(sim::build_board(*c, "", &error), nullptr);
    EXPECT_NE(error.find("takes no setting 'speed'"), std::string::npos) << error;
}

TEST_F(A28Model, LinesShowDirectionOutputAndEnable) {
    // Lines 0 and 36 are high outside (input_levels); every line an input.
    EXPECT_EQ(a->lines(), 0x1000000001ull);
    wr(a, A28_A_OUT_LOW, 0x00F0);
    wr(a, A28_A_DIRECTION, 1u << (A28_A_DIR_NIBBLE_LOW + 1));  // lines 4-7 outputs
    EXPECT_EQ(rd(a, A28_A_IN_LOW), 0x0001) << "outputs off at power-up";
    wr(a, A28_A_OUT_DIRECT, 0);
    EXPECT_EQ(rd(a, A28_A_IN_LOW), 0x00F1);
    EXPECT_EQ(rd(a, A28_A_IN_DIRECT), 1u << 3) << "line 36";
    wr(a, A28_A_OUT_DIRECT, A28_A_OUTPUTS_OFF);
    EXPECT_EQ(rd(a, A28_A_IN_LOW), 0x0001);
    // Map B: control bit 0 turns them on; variant 2 has no lines 16-18 and 36-38.
    for (sim::A28Module* m : {b, v2}) {
        wr(m, A28_B_OUT_DIRECT, 0x0707);
        wr(m, A28_B_DIR_DIRECT, 0x0707);
        wr(m, A28_B_CONTROL_PLAIN, A28_B_OUTPUTS_ON);
    }
    EXPECT_EQ(rd(b, A28_B_IN_DIRECT), 0x0707);
    EXPECT_EQ(rd(v2, A28_B_IN_DIRECT), 0);
    v2->drive(16, true);
    EXPECT_FALSE(v2->line(16));
    // A level at a board time.
    const u64 t = sim::board_time_ns();
    b->drive_at(21, true, t + 5000);
    us(4);
    EXPECT_FALSE(b->line(21));
    us(1);
    EXPECT_TRUE(b->line(21));
    EXPECT_EQ(rd(b, A28_B_IN_HIGH), 0x0002);
}

TEST_F(A28Model, Semaphores) {
    // Map A: a read takes it (0), the next read finds it busy, a write of 0
    // frees it.
    EXPECT_EQ(rd(a, A28_A_SEMAPHORE), 0);
    EXPECT_NE(rd(a, A28_A_SEMAPHORE), 0);
    wr(a, A28_A_SEMAPHORE, 0);
    a->hold_semaphore(true);
    EXPECT_NE(rd(a, A28_A_SEMAPHORE), 0);
    wr(a, A28_A_SEMAPHORE, 0);
    EXPECT_NE(rd(a, A28_A_SEMAPHORE), 0) << "another party's hold is not ours to free";
    a->hold_semaphore(false);
    EXPECT_EQ(rd(a, A28_A_SEMAPHORE), 0);
    // Map B: register 0 takes it with bit 15, register 2 reads without.
    wr(v2, A28_B_CONTROL_PLAIN, 0x0003);
    EXPECT_EQ(rd(v2, A28_B_CONTROL), 0x0003);
    EXPECT_EQ(rd(v2, A28_B_CONTROL), 0x8003);
    EXPECT_EQ(rd(v2, A28_B_CONTROL_PLAIN), 0x8003);
    wr(v2, A28_B_CONTROL_PLAIN, 0x0001);
    EXPECT_FALSE(v2->semaphore_taken());
    v2->hold_semaphore(true);
    EXPECT_EQ(rd(v2, A28_B_CONTROL), 0x8001);
}

TEST_F(A28Model, ClaimTable) {
    wr(b, A28_B_CLAIM_INDEX, 250);
    for (u16 v : {1, 2, 3, 4, 5, 6}) wr(b, A28_B_CLAIM_READ, v);  // stores and advances, wrapping
    EXPECT_EQ(b->claim_entry(255), 6);
    EXPECT_EQ(b->claim_entry(250), 1);
    EXPECT_EQ(rd(b, A28_B_CLAIM_INDEX), 0);
    wr(b, A28_B_CLAIM_INDEX, 7);
    wr(b, A28_B_CLAIM_UPDATE, 0x8002);
    EXPECT_EQ(rd(b, A28_B_CLAIM_INDEX), 7) << "an update stays";
    EXPECT_EQ(rd(b, A28_B_CLAIM_READ), 0x8002);
    EXPECT_EQ(rd(b, A28_B_CLAIM_UPDATE), 0x8002);
}

TEST_F(A28Model, The8254) {
    // Counter 0, mode 0, binary, 1000: counts at 250 kHz, OUT high at the
    // terminal count.
    wr(a, A28_A_CONTROL0, A28_A_CTL_SOFT_GATE);
    wr(a, A28_A_COMMAND, 0x30);
    wr(a, A28_A_DATA0, 1000 & 0xFF);
    wr(a, A28_A_DATA0, 1000 >> 8);
    us(400);                     // 100 clocks
    wr(a, A28_A_COMMAND, 0x00);  // latch counter 0
    us(400);
    EXPECT_EQ(rd(a, A28_A_DATA0) | rd(a, A28_A_DATA0) << 8, 900);
    wr(a, A28_A_COMMAND, A28_A_CMD_READ_BACK | 2);  // status and count
    EXPECT_EQ(rd(a, A28_A_DATA0) & (A28_A_STATUS_OUT | 0x0E), 0) << "OUT low, mode 0";
    EXPECT_EQ(rd(a, A28_A_DATA0) | rd(a, A28_A_DATA0) << 8, 800);
    us(3200);
    wr(a, A28_A_COMMAND, A28_A_CMD_READ_BACK | A28_A_CMD_NO_COUNT | 2);
    EXPECT_EQ(rd(a, A28_A_DATA0) & A28_A_STATUS_OUT, A28_A_STATUS_OUT);
    // Closing the software gate holds the count.
    wr(a, A28_A_CONTROL0 + 2, A28_A_CTL_SOFT_GATE);
    wr(a, A28_A_COMMAND, 0x71);  // counter 1, mode 0, BCD
    wr(a, A28_A_DATA0 + 2, 0x00);
    wr(a, A28_A_DATA0 + 2, 0x10);  // 1000 in BCD
    us(40);
    wr(a, A28_A_CONTROL0 + 2, 0);
    us(4000);
    wr(a, A28_A_COMMAND, 0x40);
    EXPECT_EQ(rd(a, A28_A_DATA0 + 2) | rd(a, A28_A_DATA0 + 2) << 8, 0x0990);
    // Counter 2, mode 1: a write of register 36 with bit 2 triggers it
    // again; OUT is low while it runs.
    wr(a, A28_A_COMMAND, 0xB2);
    wr(a, A28_A_DATA0 + 4, 250);
    wr(a, A28_A_DATA0 + 4, 0);
    auto out2 = [&] {
        wr(a, A28_A_COMMAND, 0xE8);
        return (rd(a, A28_A_DATA0 + 4) & A28_A_STATUS_OUT) != 0;
    };
    EXPECT_TRUE(out2()) << "waiting for its trigger";
    wr(a, A28_A_CONTROL0 + 4, 5);
    EXPECT_FALSE(out2());
    us(996);
    wr(a, A28_A_CONTROL0 + 4, 0x15);
    us(996);
    EXPECT_FALSE(out2()) << "retriggered";
    us(4);
    EXPECT_TRUE(out2());
}

TEST_F(A28Model, InterruptsLatchByKindAndEnable) {
    // Edge unit 0 on line 3 (kind A = rising); line 16 direct (kind B = falling).
    wr(b, A28_B_SELECT0, 3);
    wr(b, A28_B_ENABLE_A, 1u << A28_B_IRQ_EDGE0);
    wr(b, A28_B_ENABLE_B, 1u << 0);
    b->drive(3, true);
    EXPECT_EQ(rd(b, A28_B_STATUS_A), 1u << A28_B_IRQ_EDGE0);
    EXPECT_EQ(rd(b, A28_B_STATUS_B), 0);
    EXPECT_TRUE(b->irq_level());
    b->drive(16, true);
    EXPECT_EQ(rd(b, A28_B_STATUS_A), 1u << A28_B_IRQ_EDGE0) << "rising is not enabled for 16";
    b->drive(16, false);
    EXPECT_EQ(rd(b, A28_B_STATUS_A), (1u << A28_B_IRQ_EDGE0) | 1);
    EXPECT_EQ(rd(b, A28_B_STATUS_B), 1);
    wr(b, A28_B_STATUS_A, 1u << A28_B_IRQ_EDGE0);
    EXPECT_EQ(rd(b, A28_B_STATUS_A), 1) << "write 1 to clear";
    wr(b, A28_B_STATUS_A, 1);
    wr(b, A28_B_STATUS_B, 1);
    EXPECT_FALSE(b->irq_level());
    b->drive(3, false);  // kind B on a kind-A unit: nothing
    EXPECT_EQ(rd(b, A28_B_STATUS_A), 0);
}

TEST_F(A28Model, MapBUnitsAndWatchdog) {
    // Unit 0, mode 0, internal clock, gate open: latch by bit 15.
    wr(b, A28_B_UNIT0, A28_B_CTL_GATE | A28_B_CTL_RUN);
    wr(b, A28_B_UNIT0 + 2, 1000);
    us(40);
    wr(b, A28_B_UNIT0, A28_B_CTL_GATE | A28_B_CTL_RUN | A28_B_CTL_LATCH);
    us(40);
    EXPECT_EQ(rd(b, A28_B_UNIT0 + 4), 990);
    // Unit 1 in mode 3: the load register reads the running count, bit 15
    // the output.
    wr(b, A28_B_UNIT0 + 6, A28_B_CTL_GATE | 3 << A28_B_CTL_MODE_SHIFT | A28_B_CTL_RUN);
    wr(b, A28_B_UNIT0 + 8, 100);
    us(40);
    EXPECT_EQ(rd(b, A28_B_UNIT0 + 8), 80);
    EXPECT_EQ(rd(b, A28_B_UNIT0 + 6) & A28_B_CTL_LATCH, A28_B_CTL_LATCH);
    us(200);
    EXPECT_EQ(rd(b, A28_B_UNIT0 + 8), 80);
    EXPECT_EQ(rd(b, A28_B_UNIT0 + 6) & A28_B_CTL_LATCH, 0);
    // The watchdog on unit 2: set up, loaded (ready), started; it expires
    // the limit in milliseconds after the last load.
    const u16 ctl = A28_B_UNIT0 + 12, load = ctl + 2;
    wr(b, A28_B_ENABLE_A, A28_B_IRQ_WATCHDOG);
    wr(b, ctl, 0);
    wr(b, ctl, A28_B_WATCHDOG_SETUP);
    EXPECT_EQ(rd(b, ctl) & A28_B_CTL_LATCH, 0);
    wr(b, load, 5);
    const u16 v = rd(b, ctl);
    EXPECT_EQ(v & A28_B_CTL_LATCH, A28_B_CTL_LATCH) << "ready";
    wr(b, ctl, (v & A28_B_WATCHDOG_START_KEEP) | A28_B_WATCHDOG_START);
    us(4000);
    wr(b, load, 5);
    us(4999);
    EXPECT_EQ(rd(b, ctl) & A28_B_CTL_EXPIRED, 0);
    us(1);
    EXPECT_EQ(rd(b, ctl) & A28_B_CTL_EXPIRED, A28_B_CTL_EXPIRED);
    EXPECT_EQ(rd(b, A28_B_STATUS_A), A28_B_IRQ_WATCHDOG);
    EXPECT_EQ(rd(b, A28_B_STATUS_B), 0) << "enable B does not have it";
    wr(b, ctl, rd(b, ctl));
    EXPECT_EQ(rd(b, ctl) & A28_B_CTL_EXPIRED, 0) << "a write of bit 14 clears it";
}

TEST_F(A28Model, UnknownRegistersAreCountedAndWritesLogged) {
    sim::reset_unimplemented();
    rd(a, 2);
    rd(a, 2);
    wr(b, 62, 1);
    EXPECT_EQ(sim::unimplemented_count(), 3u);
    const auto log = b->write_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().reg, 62);
    EXPECT_EQ(log.back().value, 1);
    sim::reset_unimplemented();
}

// A driver's errors are counted apart from unknown offsets: writes to the
// input registers and to a map B unit's read register, a read of the map A
// command register; none of them changes what the module shows.
TEST_F(A28Model, WritesToInputsAndReadsOfCommandsAreDriverErrors) {
    sim::reset_unimplemented();
    sim::reset_driver_errors();
    sim::set_driver_error_logging(false);
    struct {
        const char* what;
        sim::A28Module* m;
        u16 reg;
        bool write;
    } cases[] = {
        {"map A inputs", a, A28_A_IN_LOW, true},
        {"map A direct inputs", a, A28_A_IN_DIRECT, true},
        {"map A command read", a, A28_A_COMMAND, false},
        {"map B inputs", b, A28_B_IN_HIGH, true},
        {"map B unit read register", b, A28_B_UNIT0 + 4, true},
    };
    u32 expected = 0;
    for (const auto& c : cases) {
        const u16 before = c.m->peek(c.reg);
        if (c.write)
            wr(c.m, c.reg, 0xFFFF);
        else
            EXPECT_EQ(rd(c.m, c.reg), 0) << c.what;
        EXPECT_EQ(sim::driver_error_count(), ++expected) << c.what;
        EXPECT_EQ(c.m->peek(c.reg), before) << c.what;
    }
    EXPECT_EQ(sim::unimplemented_count(), 0u);
    sim::reset_driver_errors();
    sim::set_driver_error_logging(true);
}
