// The Y-A4A model, register by register, without a driver: the semaphore,
// set-ups, the single measurement, scans into the FIFO in board time, the
// causes, the sensor and the factory calibration.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "peku/a4a.h"
#include "peku/eeprom_layout.h"
#include "sim/a4a.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"
#include "testsupport/board.h"
#include "testsupport/rack.h"

namespace {

// Drives a simulated A4A module through its 16-bit registers and checks the codes, FIFO words,
// causes and interrupt line that result. Register accesses cost no board time here, so time moves
// only through ns(), and limits can be tested to the nanosecond. make() builds a board with the
// module in slot 2 and points m at it; calling it again inside a test swaps in a new board and
// drops all register state. run() programs an acquisition, and the tests then compare what the
// registers give with the model's own view. Each test ends with a check that the FIFO was never
// read while empty.
struct A4AModel : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    sim::A4AModule* m = nullptr;
    void make(const std::string& settings = "") {
        // The old board goes before the new one is built, so two never exist together. Until the
        // assignment at the end, m may point into the destroyed board.
        board.reset();
        board = testsupport::board_from_text(
            testsupport::rack_text({testsupport::a4a_module(2, 0x0900, settings)}));
        ASSERT_TRUE(board);
        // The cast is unchecked: it relies on the rack text having put an A4A in slot 2, layer 0.
        m = static_cast<sim::A4AModule*>(board->module(2, 0));
    }
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
        // With a cost per access, the reads between two ns() calls would shift the exact limits
        // the tests check.
        sim::set_access_cost_ns(0, 0);
        sim::reset_unimplemented();
        make();
    }
    void TearDown() override {
        // This must come before the reset, because the board owns the module that m points to.
        EXPECT_EQ(m->underruns(), 0u);
        board.reset();
        // The access cost is global, so it is put back for other tests in the same process.
        sim::set_access_cost_ns(100, 1000);
    }
    u16 rd(u16 r) { return static_cast<u16>(m->io_read(r, 2)); }
    void wr(u16 r, u16 v) { m->io_write(r, 2, v); }
    static void ns(u64 n) { sim::clock_advance_ns(n); }
    // An acquisition of mask at rate: scans counted (0: continuous).
    void run(u16 mask, u32 rate, u32 scans, u16 counter = 0) {
        // Emptying the FIFO first lets a test count words from zero after each run().
        wr(A4A_REG_FIFO_STATUS, A4A_FIFO_CLEAR);
        wr(A4A_REG_MASK, mask);
        wr(A4A_REG_SCAN_COUNTER, counter);
        // The 32-bit scan count is split over two registers, high half first.
        wr(A4A_REG_COUNT_HIGH, static_cast<u16>(scans >> 16));
        wr(A4A_REG_COUNT_LOW, static_cast<u16>(scans));
        u16 control = a4a_control_word(rate);
        // A count of 0 adds the continuous bit, so run(0xFF, 1000000, 0) goes on until the
        // acquisition register is written with 0.
        control |= scans ? A4A_ACQ_RUN : A4A_ACQ_RUN | A4A_ACQ_CONTINUOUS;
        // This write starts the run, so the mask, counter option and count must already be in
        // place.
        wr(A4A_REG_ACQ, control);
    }
    // Counts words, not scans, and takes nothing out of the FIFO.
    u32 level() { return m->fifo_level(); }
};

}  // namespace

TEST_F(A4AModel, SemaphoreSetupsAndSettings) {
    EXPECT_EQ(rd(A4A_REG_CONTROL) & A4A_SEMAPHORE, 0) << "free: this read takes it";
    EXPECT_EQ(rd(A4A_REG_CONTROL) & A4A_SEMAPHORE, A4A_SEMAPHORE);
    // Reading the register takes the semaphore, so the test has to write 0 to free it before
    // trying the hook.
    wr(A4A_REG_CONTROL, 0);
    m->hold_semaphore(true);
    EXPECT_EQ(rd(A4A_REG_CONTROL) & A4A_SEMAPHORE, A4A_SEMAPHORE);
    m->hold_semaphore(false);
    EXPECT_EQ(rd(A4A_REG_CONTROL) & A4A_SEMAPHORE, 0);
    // A set-up write keeps bit 15 busy for a while, then reads as stored.
    wr(a4a_setup_reg(3), a4a_setup_word(2, 5));
    // No board time has passed since the write, so the busy bit must still be set along with the
    // stored word.
    EXPECT_EQ(rd(a4a_setup_reg(3)), A4A_SETUP_BUSY | a4a_setup_word(2, 5));
    ns(2000);
    EXPECT_EQ(rd(a4a_setup_reg(3)), a4a_setup_word(2, 5));
    EXPECT_EQ(m->write_log().back().reg, a4a_setup_reg(3));
    const std::string refusal = testsupport::board_refusal(
        "[cpu]\nslot = 0\n[[module]]\nslot = 1\nmodel = \"a4a\"\nsettings = { speed = 1 }\n");
    EXPECT_NE(refusal.find("module model 'a4a' takes no setting 'speed'"), std::string::npos)
        << refusal;
    // The access below is wrong on purpose; the log is silenced, but the counter still runs.
    sim::set_unimplemented_logging(false);
    rd(2);
    EXPECT_EQ(sim::unimplemented_count(), 1u);
    sim::set_unimplemented_logging(true);
    sim::reset_unimplemented();
    sim::set_driver_error_logging(false);
    wr(A4A_REG_FIFO_WRITE, 1);
    wr(a4a_result_reg(0), 1);
    // Both registers only report values, so each of the two writes counts as one driver error.
    EXPECT_EQ(sim::driver_error_count(), 2u);
    sim::reset_driver_errors();
    sim::set_driver_error_logging(true);
}

TEST_F(A4AModel, SingleMeasurementCodesAndLatency) {
    make(
        "signal_uv_0 = 2500000, signal_uv_5 = -9000000, signal_uv_7 = 20000000, "
        "gain_ppm = 0, offset_uv = 0, single_ns = 30000");
    wr(a4a_setup_reg(0), a4a_setup_word(0, 0));
    wr(a4a_setup_reg(5), a4a_setup_word(1, 0));
    // Mask 0xA1 selects inputs 0, 5 and 7. Input 1 stays out, to show that its result is left at
    // 0.
    wr(A4A_REG_SINGLE, A4A_SINGLE_START | 0xA1);
    ns(29999);
    EXPECT_EQ(rd(A4A_REG_SINGLE) & A4A_SINGLE_BUSY, A4A_SINGLE_BUSY);
    ns(1);
    EXPECT_EQ(rd(A4A_REG_SINGLE) & A4A_SINGLE_BUSY, 0);
    // For input 0, 2500000 * 26214 / 10000000 is 6553.5, cut to 6553, which gives code 39320.
    struct {
        unsigned input;
        u16 code;
    } cases[] = {
        {0, 32767 + 2500000LL * 26214 / 10000000},  // a quarter of range 0
        {5, 0},                                     // -9 V on +-5 V: clamped
        {7, 65535},                                 // past the top: clamped
        {1, 0},                                     // not in the mask
    };
    for (const auto& c : cases) EXPECT_EQ(rd(a4a_result_reg(c.input)), c.code) << c.input;
    // The nominal scale's points read back as the span's ends.
    EXPECT_EQ(a4a_code_of(-10000000, A4A_SPANS_UV[0]), A4A_CODE_MINUS);
    EXPECT_EQ(a4a_code_of(10000000, A4A_SPANS_UV[0]), A4A_CODE_PLUS);
    // Errors are on by default: the same signal reads off its ideal code.
    make("signal_uv_2 = 1000000");
    wr(A4A_REG_SINGLE, A4A_SINGLE_START | 0x04);
    EXPECT_NE(rd(a4a_result_reg(2)), a4a_code_of(1000000, A4A_SPANS_UV[0]));
    // Agreement with the model's own code shows that the offset from the ideal code is the
    // configured error and not a stray one.
    EXPECT_EQ(rd(a4a_result_reg(2)), m->code_now(2, 0));
}

TEST_F(A4AModel, CountedScansInBoardTime) {
    // 4 inputs at 50,000 scans/s with the scan number: 20 us a scan, 6 words.
    make("gain_ppm = 0, offset_uv = 0");
    // Input 1 starts at -1 V and rises by 1000 uV with each scan, so a word taken from the wrong
    // scan would not match.
    m->set_ramp(1, -1000000, 1000);
    run(0x0F, 50000, 100, A4A_COUNTER_WORDS);
    // A scan's words arrive at the end of its 20 us, so 1 ns before the 50th end only 49 scans are
    // stored.
    ns(20000 * 50 - 1);
    EXPECT_EQ(level(), 49u * 6);
    ns(1);
    EXPECT_EQ(level(), 50u * 6);
    // Time for 60 more scans passes, but only 50 are left of the count.
    ns(20000 * 60);
    EXPECT_EQ(level(), 100u * 6) << "the count ends the run";
    EXPECT_EQ(rd(A4A_REG_ACQ), 0);
    EXPECT_EQ(rd(A4A_REG_STATUS_A) & A4A_CAUSE_COUNT, A4A_CAUSE_COUNT);
    EXPECT_EQ(rd(A4A_REG_FIFO_WRITE), 600);
    // Each scan holds its number, low half then high half, followed by the inputs in ascending
    // order. Below 100 the high half is 0.
    for (u32 k = 0; k < 100; ++k) {
        EXPECT_EQ(rd(A4A_REG_FIFO_DATA), static_cast<u16>(k));
        EXPECT_EQ(rd(A4A_REG_FIFO_DATA), 0);
        for (unsigned i = 0; i < 4; ++i)
            ASSERT_EQ(rd(A4A_REG_FIFO_DATA), m->code_at(i, 0, k)) << k << " " << i;
    }
    // Scan 99 sits at -1000000 + 99000 = -901000 uV, which ties the model's code to the ramp.
    EXPECT_EQ(a4a_code_of(-1000000 + 99 * 1000, A4A_SPANS_UV[0]), m->code_at(1, 0, 99));
    EXPECT_EQ(level(), 0u);
    // One word a scan: the lowest input of the mask.
    run(A4A_MASK_SINGLE_WORD | 0x0C, 50000, 3);
    // Three scans of 20 us. With a word for each of the two inputs in the mask the level would be
    // 6.
    ns(60000);
    EXPECT_EQ(level(), 3u);
}

TEST_F(A4AModel, FifoLevelsCausesAndFull) {
    // 8 inputs at 1,000,000 scans/s: 1 us a scan, 8 words.
    wr(A4A_REG_ENABLE, A4A_CAUSE_FIFO1 | A4A_ENABLE_CONTINUOUS);
    run(0xFF, 1000000, 0);
    // 127 scans of 8 words make 1016, just under the 1024 that raise the first level's cause.
    ns(127 * 1000);
    EXPECT_FALSE(m->irq_level());
    ns(1000);  // 1024 words: cause 0x01 and the line, without a register access
    EXPECT_TRUE(m->irq_level());
    EXPECT_EQ(rd(A4A_REG_STATUS_B), A4A_CAUSE_FIFO1);
    wr(A4A_REG_STATUS_A, A4A_CAUSE_FIFO1);
    EXPECT_FALSE(m->irq_level()) << "cleared by the written bits at once";
    wr(A4A_REG_ENABLE, A4A_CAUSE_FIFO2);
    // 128 + 256 = 384 scans give exactly 3072 words. The second level needs more than that, so it
    // takes one further scan, 3080 words, to raise the line.
    ns(256 * 1000);  // 3072 words: not yet past
    EXPECT_FALSE(m->irq_level());
    ns(1000);
    EXPECT_TRUE(m->irq_level());
    // Writing the read counter discards data; filled up, the FIFO reads
    // full and drops words.
    wr(A4A_REG_FIFO_READ, 3000);
    EXPECT_EQ(level(), 3080u - 3000u);
    // Long enough to fill an empty FIFO plus ten more scans; with 80 words already in it, some
    // must be dropped.
    ns(u64(A4A_FIFO_WORDS) / 8 * 1000 + 10000);
    EXPECT_EQ(rd(A4A_REG_FIFO_STATUS) & A4A_FIFO_FULL, A4A_FIFO_FULL);
    EXPECT_EQ(level(), A4A_FIFO_WORDS);
    EXPECT_GT(m->dropped(), 0u);
    rd(A4A_REG_FIFO_DATA);
    EXPECT_EQ(level(), A4A_FIFO_WORDS - 1);
    // The continuous run is stopped before the clear, or later scans would fill the FIFO again.
    wr(A4A_REG_ACQ, 0);
    wr(A4A_REG_FIFO_STATUS, A4A_FIFO_CLEAR);
    EXPECT_EQ(level(), 0u);
}

TEST_F(A4AModel, TriggerAndHookedCauses) {
    // A start with bit 0 clear waits for the trigger; the position is the
    // FIFO's write counter.
    wr(A4A_REG_MASK, 0x03);
    wr(A4A_REG_ACQ, static_cast<u16>(a4a_control_word(100000) | A4A_ACQ_CONTINUOUS));
    ns(100000);
    EXPECT_EQ(level(), 0u);
    m->trigger(1);
    EXPECT_EQ(rd(A4A_REG_STATUS_A), A4A_CAUSE_TRIGGER1);
    EXPECT_EQ(rd(A4A_REG_TRIG_POS1), 0);
    ns(100000);
    // Ten scans of 10 us with two inputs each. The wait before the trigger added nothing.
    EXPECT_EQ(level(), 20u);
    m->trigger(2);
    EXPECT_EQ(rd(A4A_REG_TRIG_POS2), 20);
    wr(A4A_REG_STATUS_A, 0xFF);
    m->raise_causes(A4A_CAUSE_ACQ | A4A_CAUSE_AUX | A4A_CAUSE_COUNT);
    // The hook was asked for the count cause too, but only the other two appear.
    EXPECT_EQ(rd(A4A_REG_STATUS_A), A4A_CAUSE_ACQ | A4A_CAUSE_AUX);
    wr(A4A_REG_ACQ, 0);
    wr(A4A_REG_FIFO_STATUS, A4A_FIFO_CLEAR);
}

TEST_F(A4AModel, TemperatureSensor) {
    sim::I2cSlave& s = m->sensor();
    EXPECT_EQ(s.address(), A4A_SENSOR_ADDRESS);
    // The unit is a quarter of a degree, so -1 is -0.25 degrees. The reading is left-justified in
    // two bytes: 0xFFC0 shifted right by 6 is -1, and 0x1980 gives 102, or 25.5 degrees.
    m->set_temperature(-1);
    // select(false) opens a write, whose first byte picks the sensor register; select(true) then
    // reads from that register.
    ASSERT_TRUE(s.select(false));
    s.write_byte(A4A_SENSOR_TEMPERATURE);
    ASSERT_TRUE(s.select(true));
    const u8 hi = s.read_byte(), lo = s.read_byte();
    EXPECT_EQ(hi, 0xFF);
    EXPECT_EQ(lo, 0xC0);
    EXPECT_EQ(a4a_quarter_degrees(hi, lo), -1);
    EXPECT_EQ(a4a_quarter_degrees(0x19, 0x80), 102);
    // Limits 2 and 3 in degrees; past one the alert latches.
    s.select(false);
    s.write_byte(A4A_SENSOR_HIGH);
    s.write_byte(30);
    s.select(false);
    s.write_byte(A4A_SENSOR_HIGH);
    s.select(true);
    EXPECT_EQ(s.read_byte(), 30);
    wr(A4A_REG_STATUS_A, 0xFF);
    m->set_temperature(31 * 4);
    EXPECT_EQ(rd(A4A_REG_STATUS_A) & A4A_CAUSE_ALERT, A4A_CAUSE_ALERT);
    // The alert is already latched, so enabling it raises the line without a new event.
    wr(A4A_REG_ENABLE, A4A_CAUSE_ALERT);
    EXPECT_TRUE(m->irq_level());
    m->sensor_refuses(true);
    EXPECT_FALSE(s.select(true));
}

TEST_F(A4AModel, FactoryCalibrationBlocks) {
    make("factory_calibration = 1");
    const auto& e = m->eeprom()->contents();
    const sim::keyed_area a = sim::find_keyed_area(e, A4A_KEY);
    ASSERT_NE(a.offset, 0u);
    const u8* d = e.data() + a.offset + sizeof(eeprom_area_header);
    // The block's key lies in bytes 2 and 3, low byte first.
    EXPECT_EQ(d[2] | d[3] << 8, A4A_KEY);
    EXPECT_EQ(d[4] & A4A_CAL_INITIALISED, A4A_CAL_INITIALISED);
    EXPECT_EQ(d[A4A_CAL_HEADER_OFFSET + 2], 6);
    struct {
        unsigned input, range;
    } cases[] = {{0, 0}, {3, 5}, {7, 7}, {7, 12}, {1, 9}};
    for (const auto& c : cases) {
        a4a_cal_block b;
        std::memcpy(&b, d + a4a_block_offset(a4a_block_of(c.input, c.range)), sizeof b);
        // On inputs 0 to 6, ranges from 8 up stand for the next input with 8 taken off: {1, 9} is
        // input 2 in range 1. Input 7 has no next input, so {7, 12} stays as it is.
        const unsigned owner = c.range < 8 || c.input == 7 ? c.input : c.input + 1;
        const unsigned range = c.range < 8 || c.input == 7 ? c.range : c.range - 8;
        // Applying the block's own voltage must make the model produce the raw code stored beside
        // it.
        m->set_signal(owner, b.value1);
        EXPECT_EQ(b.raw1, m->code_now(owner, static_cast<u16>(range))) << c.input << c.range;
        m->set_signal(owner, b.value2);
        EXPECT_EQ(b.raw2, m->code_now(owner, static_cast<u16>(range)));
        EXPECT_LT(b.value1, 0);
        EXPECT_NE(b.raw1, a4a_code_of(b.value1, A4A_SPANS_UV[range])) << "errors are written";
    }
}
