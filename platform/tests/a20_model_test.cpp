// The Y-A20 model: converter codes over the jumper ranges with the errors,
// the select, conversion, finish and free-run timing in board time, the
// busy and stall hooks, register 8 by revision, the driver-error registers
// and the factory correction area.
#include <gtest/gtest.h>

#include <cmath>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/a20.h"
#include "sim/a20.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"
#include "testsupport/board.h"
#include "testsupport/rack.h"

namespace {

// Drives the converter model through its 16-bit registers and compares codes, flags and counters
// with expected values. Fixture tests call make first, which builds a board with one module and
// points m at it; the settings text chooses jumpers, inputs and errors. A command goes to the
// control register, the test polls or advances the clock until the ready or done flag shows, and
// then the result register is read. Hooks on m inject inputs, busy and stall states, and its
// counters and write log show what the model did.
constexpr u16 BASE = 0x0900;
using sim::A20Module;

struct A20Model : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    A20Module* m = nullptr;

    // May be called again within a test. The old board is destroyed before the clock mode and
    // peripherals are reset, and m and anything taken from it by reference are invalid from then
    // on. Its assertions leave only this method, not the calling test.
    void make(u32 revision, const std::string& settings = "") {
        board.reset();
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
        board = testsupport::board_from_text(
            testsupport::rack_text({testsupport::a20_module(2, revision, BASE, settings)}));
        ASSERT_TRUE(board);
        m = static_cast<A20Module*>(board->module(2, 0));
        ASSERT_TRUE(m);
    }
    // Registers are 16 bits wide, so the number is doubled: register 1 lies at 2 * 0x0901 = 0x1202
    // above MODULE_IO16_BASE.
    static u32 at(u32 r) { return board::MODULE_IO16_BASE + 2 * (BASE + r); }
    static u16 rd(u32 r) { return board::reg_read16(at(r)); }
    static void wr(u32 r, u16 v) { board::reg_write16(at(r), v); }
    static void advance_ns(u64 ns) { sim::clock_advance_ns(ns); }
    // Polls register 0 until bits are set; the number of reads, 0 on a
    // time-out after limit reads.
    static u32 poll(u16 bits, u32 limit = A20_WAIT_READS) {
        // Counting starts at 1, which leaves 0 free to mean a time-out. All the given bits must be
        // set in the same read.
        for (u32 n = 1; n <= limit; ++n)
            if ((rd(A20_REG_CONTROL) & bits) == bits) return n;
        return 0;
    }
    // One conversion of channel c as the driver makes it.
    u16 convert(u16 c) {
        wr(A20_REG_CONTROL, c);
        EXPECT_NE(poll(A20_READY), 0u);
        wr(A20_REG_CONTROL, c | A20_CMD_CONVERT);
        EXPECT_NE(poll(A20_DONE), 0u);
        // Older revisions do not become ready again after a conversion until they get a finish
        // command.
        if (m->revision() < A20_FINISH_BELOW_REVISION) {
            wr(A20_REG_CONTROL, c | A20_CMD_FINISH);
            EXPECT_NE(poll(A20_READY), 0u);
        }
        return rd(A20_REG_RESULT);
    }
};

// The gain error scales the input first and the offset is added after: 1000000 uV with 5000 ppm
// and -2000 uV is converted as 1003000 uV.
u16 expected_code(const sim::a20_errors& e, u32 ch, u16 hw, double uv) {
    return sim::a20_ideal_code(*a20_range_of_hw(hw),
                               uv * (1 + e.gain_ppm[ch] * 1e-6) + e.offset_uv[ch]);
}

TEST(A20Ranges, NominalEndsAndClamp) {
    struct row {
        u16 code;
        double uv;
        u16 raw;
    } rows[] = {{RNG_BIP_5V, -5000000, 0},      {RNG_BIP_5V, 4999848, 0xFFFF},
                {RNG_BIP_10V, -10000000, 0},    {RNG_BIP_10V, 9999695, 0xFFFF},
                {RNG_BIP_10V, 0, 0x8000},       {RNG_UNI_5V, 4999924, 0xFFFF},
                {RNG_UNI_2V5, 2499962, 0xFFFF}, {RNG_UNI_2V5, 1249981, 0x8000},
                {RNG_UNI_5V, -1000, 0},         {RNG_BIP_5V, 6000000, 0xFFFF}};
    // Full scale is one step below the nominal end: 10 V over 65536 codes is about 152 uV a step,
    // hence 4999848 for 0xFFFF. The 1249981 row lies half way between two codes and must round up
    // to 0x8000. The last two rows lie outside their range and clamp.
    for (const row& r : rows)
        EXPECT_EQ(sim::a20_ideal_code(*a20_range_of(r.code), r.uv), r.raw) << r.code << " " << r.uv;
    EXPECT_EQ(a20_range_of(38), nullptr);
    for (u16 hw = 0; hw < 4; ++hw) EXPECT_EQ(a20_range_of_hw(hw)->hw, hw);
}

TEST_F(A20Model, CodesFollowJumpersInputsAndErrors) {
    make(5, "jumper_0 = 0, jumper_1 = 1, jumper_2 = 2, jumper_3 = 3");
    const sim::a20_errors e = m->errors();
    EXPECT_NE(e.gain_ppm[0], 0);
    EXPECT_NE(e.offset_uv[3], 0);
    // The high byte holds two jumper bits per channel, channel 0 lowest: 3 << 6 | 2 << 4 | 1 << 2
    // | 0 = 0xE4.
    EXPECT_EQ(rd(A20_REG_RANGES), 0xE400);
    struct row {
        u16 ch;
        i32 uv;
    } rows[] = {{0, 2500000}, {0, -9000000}, {1, 4000000}, {2, 1234567}, {3, 2600000}, {2, -5}};
    for (const row& r : rows) {
        m->set_input_uv(r.ch, r.uv);
        // Each channel's jumper was set to its own number, so r.ch serves as both channel and
        // range.
        EXPECT_EQ(convert(r.ch), expected_code(e, r.ch, r.ch, r.uv)) << r.ch << " " << r.uv;
        EXPECT_EQ(rd(A20_REG_CONTROL) & A20_SELECTED, r.ch);
    }
    EXPECT_EQ(m->conversions(), std::size(rows));
}

TEST_F(A20Model, ConversionTimingByRevision) {
    // One revision on each side of the finish rule.
    for (u32 revision : {3u, 5u}) {
        make(revision, "input_uv = 1000000");
        wr(A20_REG_CONTROL, 1);
        EXPECT_FALSE(rd(A20_REG_CONTROL) & A20_READY);
        advance_ns(A20Module::SETTLE_NS);
        EXPECT_TRUE(rd(A20_REG_CONTROL) & A20_READY);
        const u16 before = rd(A20_REG_RESULT);
        wr(A20_REG_CONTROL, 1 | A20_CMD_CONVERT);
        EXPECT_FALSE(rd(A20_REG_CONTROL) & A20_DONE);
        EXPECT_EQ(rd(A20_REG_RESULT), before);  // the code shows when done
        advance_ns(A20Module::CONVERT_NS);
        const u16 status = rd(A20_REG_CONTROL);
        EXPECT_TRUE(status & A20_DONE);
        // Below revision 4 the module stays not ready until a finish.
        EXPECT_EQ((status & A20_READY) != 0, revision >= 4) << revision;
        if (revision < 4) {
            wr(A20_REG_CONTROL, 1 | A20_CMD_FINISH);
            EXPECT_FALSE(rd(A20_REG_CONTROL) & A20_READY);
            advance_ns(A20Module::FINISH_NS);
            EXPECT_TRUE(rd(A20_REG_CONTROL) & A20_READY);
        }
        EXPECT_EQ(rd(A20_REG_RESULT), m->code_of(1));
        rd(A20_REG_RELEASE);
        EXPECT_EQ(m->release_reads(), 1u);
        const auto log = m->writes();
        // Entry 0 is the channel select and entry 1 the convert command, so both must exist before
        // they are indexed.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1].value, 1 | A20_CMD_CONVERT);
        EXPECT_GE(log[1].t_ns - log[0].t_ns, A20Module::SETTLE_NS);  // board times in the log
    }
}

TEST_F(A20Model, FreeRunGivesAResultEachPeriod) {
    make(5, "input_uv_2 = -3000000");
    wr(A20_REG_CONTROL, 2);
    ASSERT_NE(poll(A20_READY), 0u);
    wr(A20_REG_CONTROL, 2 | A20_CMD_CONTINUOUS);
    for (int k = 0; k < 3; ++k) {
        const u32 reads = poll(A20_DONE);
        ASSERT_NE(reads, 0u);
        EXPECT_EQ(rd(A20_REG_RESULT), m->code_of(2));
        // Reading the result clears the done flag, so the next poll waits for a new result instead
        // of seeing the old one.
        EXPECT_FALSE(rd(A20_REG_CONTROL) & A20_DONE);  // taken by the read
    }
    EXPECT_EQ(m->continuous_results(), 3u);
    // Free-run results have their own counter and do not count as conversions.
    EXPECT_EQ(m->conversions(), 0u);
    wr(A20_REG_CONTROL, 2);  // any other command ends the free run
    // Five periods are long enough for a run that had not ended to set the flag.
    advance_ns(5 * A20Module::CONTINUOUS_NS);
    EXPECT_FALSE(rd(A20_REG_CONTROL) & A20_DONE);
}

TEST_F(A20Model, BusyAndStallHooks) {
    make(5);
    m->set_busy(true);
    EXPECT_TRUE(rd(A20_REG_CONTROL) & A20_BUSY);
    m->set_busy(false);
    EXPECT_FALSE(rd(A20_REG_CONTROL) & A20_BUSY);
    m->stall(true);
    wr(A20_REG_CONTROL, 0);
    // While stalled, the poll uses up its whole read limit and returns 0.
    EXPECT_EQ(poll(A20_READY), 0u);
    wr(A20_REG_CONTROL, A20_CMD_CONVERT);
    EXPECT_EQ(poll(A20_DONE), 0u);
    m->stall(false);
    // The held command completes once the stall is lifted, with both flags up in one read.
    EXPECT_NE(poll(A20_READY | A20_DONE), 0u);
}

TEST_F(A20Model, UserCountFromRevisionFive) {
    make(5, "jumper = 1");
    // Tries to change both bytes: the high one keeps 0x55, jumper 1 on all four channels, and the
    // low one takes 63.
    wr(A20_REG_RANGES, 0xFF00 | 63);
    EXPECT_EQ(rd(A20_REG_RANGES), 0x5500 | 63);  // the jumpers are not written
    EXPECT_EQ(m->user_count(), 63);
    make(3, "jumper = 1");
    EXPECT_EQ(rd(A20_REG_RANGES), 0x5500);
    // The two writes below are meant to be refused, so logging is off meanwhile. The count is
    // cleared and logging restored at the end for the tests that follow.
    sim::set_driver_error_logging(false);
    wr(A20_REG_RANGES, 1);
    wr(A20_REG_RESULT, 1);
    EXPECT_EQ(rd(A20_REG_RANGES), 0x5500);
    EXPECT_EQ(sim::driver_error_count(), 2u);
    sim::reset_driver_errors();
    sim::set_driver_error_logging(true);
}

TEST_F(A20Model, RevisionInConfigurationRegister8) {
    make(3);
    EXPECT_EQ(m->revision(), 3);
    // The revision sits in the upper byte.
    EXPECT_EQ(m->config_read(MREG_REVISION) >> 8, 3);
    make(5, "factory_calibration = 1");
    EXPECT_EQ(m->config_read(MREG_REVISION), 0x0500);
}

TEST_F(A20Model, FactoryAreaHoldsMeasuredPoints) {
    make(5, "factory_calibration = 1, gain_error_ppm_1 = 5000, offset_error_uv_1 = -2000");
    // A reference into the module's EEPROM, valid only until the next make.
    const std::vector<u8>& image = m->eeprom()->contents();
    const sim::a20_errors e = m->errors();
    for (const a20_range& r : A20_RANGES)
        for (u32 ch = 0; ch < A20_CHANNELS; ++ch) {
            a20_correction_record rec;
            ASSERT_TRUE(sim::a20_stored_record(image, r.slot, ch, &rec));
            EXPECT_EQ(rec.ff[0], 0xFF);
            // Two different reference points are needed to work out both a gain and an offset. The
            // raw codes must carry the channel's errors, as a real measurement would.
            EXPECT_NE(rec.ref1, rec.ref2);
            EXPECT_EQ(rec.raw1, expected_code(e, ch, r.hw, rec.ref1)) << r.code << " " << ch;
            EXPECT_EQ(rec.raw2, expected_code(e, ch, r.hw, rec.ref2)) << r.code << " " << ch;
        }
    const sim::keyed_area a = sim::find_keyed_area(image, A20_KEY);
    ASSERT_NE(a.offset, 0u);
    EXPECT_EQ(a.length, A20_AREA_TOTAL);
    make(5);
    // Without the setting no area is written, and offset 0 means not found.
    EXPECT_EQ(sim::find_keyed_area(m->eeprom()->contents(), A20_KEY).offset, 0u);
}

TEST(A20Settings, RefusedValues) {
    sim::set_clock_mode(sim::clock_mode::test);
    struct row {
        const char* setting;
        const char* refusal;
    } rows[] = {{"jumper_1 = 4", "module model 'a20' takes no setting 'jumper_1' = 4"},
                {"gains = 1", "module model 'a20' takes no setting 'gains' = 1"}};
    // The first value is outside the jumper numbers 0 to 3, the second setting has an unknown
    // name. The message is searched for the refusal, as it may hold more text.
    for (const row& r : rows) {
        const std::string why = testsupport::board_refusal(
            testsupport::rack_text({testsupport::a20_module(2, 5, BASE, r.setting)}));
        EXPECT_NE(why.find(r.refusal), std::string::npos) << why;
    }
}

}  // namespace
