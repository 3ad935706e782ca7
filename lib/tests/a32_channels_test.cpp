// The A32 driver through the library on the kernel road, on the default
// board (its factory-calibrated A32 at slot 3): an application loads the
// driver for the slot, writes microvolts and nanoamperes with
// kob_write_channel_long and reads them at the model's terminals, sees a
// value beyond the range refused, calibrates an output with control codes
// 101 to 104 by kob_channel_control, gets a hardware trigger at its 145
// callback through the module line and reads the read-back input.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/a32.h"
#include "peku/mdd.h"
#include "sim/a32.h"
#include "testsupport/event_catch.h"

namespace {

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::default_board_text());
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

constexpr u16 SLOT = 3;
constexpr double LSB_10V = 20e6 / 0xFFFF, LSB_5V = 10e6 / 0xFFFF, LSB_20MA = 20e6 / 0xFFFF;

// An open record of the A32 (14 bytes): kind, first and last channel,
// flags, mode, update or trigger mode, range code.
struct a32_open {
    u16 w[7];
    a32_open(u16 kind, u16 channel, u16 flags, u16 mode, u16 update, u16 range)
        : w{kind, channel, channel, flags, mode, update, range} {}
};
a32_open output(u16 channel, u16 range, u16 flags = 0) {
    return a32_open(CHK_AO, channel, flags, 0, 0, range);
}

class A32Channels : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KOB(app_, kob_init_lib)(), 0u);
        ASSERT_EQ(KOB(app_, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h_), 0u);
        ASSERT_EQ(KOB(app_, kob_load_mdd)(h_, SLOT, 0, 0, A32_KEY, 0, &m_), 0u);
        EXPECT_EQ(m_->task, 0x233);
        model_ = static_cast<sim::A32Module*>(g_board->board()->module(SLOT, 0));
        ASSERT_NE(model_, nullptr);
    }
    void TearDown() override {
        sim::wince::enter_process(app_.pid);
        EXPECT_EQ(KOB(app_, kob_exit_cpu)(&h_), 0u);
        EXPECT_EQ(KOB(app_, kob_exit_lib)(), 0u);
    }
    channel_record* open(const a32_open& r) {
        channel_record* ch = nullptr;
        EXPECT_EQ(KOB(app_, kob_open_channel)(m_, sizeof r.w, r.w, nullptr, 0, &ch), 0u);
        return ch;
    }
    u32 close(channel_record* ch) { return KOB(app_, kob_close_channel)(&ch); }
    u32 write(channel_record* ch, i32 v) { return KOB(app_, kob_write_channel_long)(ch, v); }
    u32 control(channel_record* ch, u16 code, i32 value) {
        return KOB(app_, kob_channel_control)(ch, code, sizeof value, &value);
    }

    lib_test::App app_{u"a32app"};
    connection_record* h_ = nullptr;
    mdd_record* m_ = nullptr;
    sim::A32Module* model_ = nullptr;
};

TEST_F(A32Channels, OutputsAndCalibrationThroughTheLibrary) {
    // Calibrated by the factory: 2.5 V in range 102 and 12 mA in range 129
    // within 1 LSB at the terminals; the reads give the values written. An
    // uncorrected open shows the module's own error.
    channel_record* volts = open(output(0, RNG_BIP_10V));
    channel_record* amps = open(output(2, RNG_CURRENT_20MA));
    ASSERT_TRUE(volts && amps);
    ASSERT_EQ(write(volts, 2500000), 0u);
    ASSERT_EQ(write(amps, 12000000), 0u);
    EXPECT_NEAR(model_->voltage_uv(0), 2500000, LSB_10V);
    EXPECT_NEAR(model_->current_na(2), 12000000, LSB_20MA);
    i32 back = 0;
    EXPECT_EQ(KOB(app_, kob_read_channel_long)(amps, &back), 0u);
    EXPECT_EQ(back, 12000000);
    channel_record* raw = open(output(3, RNG_BIP_10V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(write(raw, 2500000), 0u);
    EXPECT_GT(std::abs(model_->voltage_uv(3) - 2500000), 1000 + LSB_10V);
    EXPECT_EQ(close(raw), 0u);

    // A value above the range is refused by the driver (its code for a
    // value above the upper limit) and changes nothing at the terminal.
    const i32 before = model_->voltage_uv(0);
    EXPECT_EQ(write(volts, 10000001), ERR_BELOW_RANGE);
    KOB(app_, kob_clear_error)();
    EXPECT_EQ(model_->voltage_uv(0), before);

    // The module ages: channel 1's factory record no longer holds. Four
    // points taken through the library on an uncorrected open, with the
    // terminal's readings, land in the EEPROM at the record's offset and
    // bring range 101 back within 1 LSB.
    const sim::a32_errors factory = model_->errors();
    sim::a32_errors aged = factory;
    aged.gain_ppm[1] = 6000;
    aged.offset_uv[1] = -15000;
    model_->set_errors(aged);
    channel_record* out = open(output(1, RNG_BIP_5V));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(write(out, 2500000), 0u);
    EXPECT_GT(std::abs(model_->voltage_uv(1) - 2500000), 10 * LSB_5V) << "the old record";
    EXPECT_EQ(close(out), 0u);
    out = open(output(1, RNG_BIP_5V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(control(out, CHC_CAL_POINT1, -4000000), 0u);
    ASSERT_EQ(control(out, CHC_CAL_POINT3, model_->voltage_uv(1)), 0u);
    ASSERT_EQ(control(out, CHC_CAL_POINT2, 4000000), 0u);
    const i32 measured2 = model_->voltage_uv(1);
    ASSERT_EQ(control(out, CHC_CAL_POINT4, measured2), 0u);
    EXPECT_EQ(close(out), 0u);
    a32_cal_record r;
    ASSERT_TRUE(sim::a32_stored_record(model_->eeprom()->contents(), 2, 1, &r));
    EXPECT_EQ(r.set1, -4000000);
    EXPECT_EQ(r.set2, 4000000);
    EXPECT_EQ(r.measured2, measured2);
    out = open(output(1, RNG_BIP_5V));
    ASSERT_NE(out, nullptr);
    for (i32 v : {2500000, -3000000, 4900000}) {
        ASSERT_EQ(write(out, v), 0u);
        EXPECT_NEAR(model_->voltage_uv(1), v, LSB_5V) << v;
    }
    model_->set_errors(factory);

    for (channel_record* c : {out, amps, volts}) {
        channel_record* closing = c;
        EXPECT_EQ(KOB(app_, kob_close_channel)(&closing), 0u);
        EXPECT_EQ(closing, nullptr);
    }
}

TEST_F(A32Channels, ATriggerReachesItsCallbackAndTheReadBackReads) {
    // Mode 1 (the hardware source), events on: 145 by kob_channel_control;
    // the board delivers the trigger through the module line.
    channel_record* trigger = open(a32_open(CHK_TRIGGER, 0, A32_FLAG_EVENTS, 0, 1, 0));
    ASSERT_NE(trigger, nullptr);
    u32 attach[4] = {0x5A, 0, 0, addr_of(reinterpret_cast<void*>(&testsupport::catch_event))};
    ASSERT_EQ(KOB(app_, kob_channel_control)(trigger, CHC_ATTACH_EVENT, sizeof attach, attach), 0u);
    testsupport::reset_caught();
    model_->fire_hardware_trigger();
    EXPECT_TRUE(testsupport::wait_caught());
    EXPECT_EQ(testsupport::g_caught.user.load(), 0x5Au);
    EXPECT_EQ(testsupport::g_caught.length.load(), 2u) << "register 18's value";
    EXPECT_TRUE(testsupport::g_caught.first.load() & A32_TRIGGER_EVENT);
    EXPECT_EQ(close(trigger), 0u);

    // The read-back input converts the voltage of output 0.
    channel_record* volts = open(output(0, RNG_BIP_10V));
    ASSERT_NE(volts, nullptr);
    ASSERT_EQ(write(volts, -6000000), 0u);
    channel_record* readback = open(a32_open(CHK_AI_SINGLE, 0, 0, 0, 0, 0));
    ASSERT_NE(readback, nullptr);
    u16 v = 0;
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(readback, &v), 0u);
    EXPECT_NEAR(v, (-6000000 + 10240000) * 2048.0 / 10240000, 3);
    EXPECT_EQ(close(readback), 0u);
    EXPECT_EQ(close(volts), 0u);
}

}  // namespace
