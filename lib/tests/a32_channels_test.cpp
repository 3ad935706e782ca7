// The A32 driver through the library on the kernel road, on the default
// board (its factory-calibrated A32 at slot 3): an application loads the
// driver for the slot, writes microvolts and nanoamperes with
// kob_write_channel_long and reads them at the model's terminals, sees a
// value beyond the range refused, and calibrates an output with control
// codes 101 to 104 by kob_channel_control.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/a32.h"
#include "peku/mdd.h"
#include "sim/a32.h"

namespace {

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::default_board_text());
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

constexpr u16 SLOT = 3;

// An analog output open record: kind, first and last channel, flags, update
// mode, range code.
struct ao_open {
    u16 w[7];
    ao_open(u16 channel, u16 range, u16 flags = 0)
        : w{CHK_AO, channel, channel, flags, 0, 0, range} {}
};

TEST(A32Channels, OutputsAndCalibrationThroughTheLibrary) {
    lib_test::App app{u"a32app"};
    connection_record* h = nullptr;
    ASSERT_EQ(KOB(app, kob_init_lib)(), 0u);
    ASSERT_EQ(KOB(app, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h), 0u);
    mdd_record* m = nullptr;
    ASSERT_EQ(KOB(app, kob_load_mdd)(h, SLOT, 0, 0, A32_KEY, 0, &m), 0u);
    EXPECT_EQ(m->task, 0x233);
    auto* model = static_cast<sim::A32Module*>(g_board->board()->module(SLOT, 0));
    ASSERT_NE(model, nullptr);
    auto open = [&](const ao_open& r) {
        channel_record* ch = nullptr;
        EXPECT_EQ(KOB(app, kob_open_channel)(m, sizeof r.w, r.w, nullptr, 0, &ch), 0u);
        return ch;
    };
    auto control = [&](channel_record* ch, u16 code, i32 value) {
        return KOB(app, kob_channel_control)(ch, code, sizeof value, &value);
    };

    // Calibrated by the factory: 2.5 V in range 102 and 12 mA in range 129
    // within 1 LSB at the terminals; the reads give the values written.
    channel_record* volts = open(ao_open(0, RNG_BIP_10V));
    channel_record* amps = open(ao_open(2, RNG_CURRENT_20MA));
    ASSERT_TRUE(volts && amps);
    ASSERT_EQ(KOB(app, kob_write_channel_long)(volts, 2500000), 0u);
    ASSERT_EQ(KOB(app, kob_write_channel_long)(amps, 12000000), 0u);
    EXPECT_NEAR(model->voltage_uv(0), 2500000, 20e6 / 0xFFFF);
    EXPECT_NEAR(model->current_na(2), 12000000, 20e6 / 0xFFFF);
    i32 back = 0;
    EXPECT_EQ(KOB(app, kob_read_channel_long)(amps, &back), 0u);
    EXPECT_EQ(back, 12000000);

    // A value above the range is refused by the driver (its code for a
    // value above the upper limit) and changes nothing at the terminal.
    const i32 before = model->voltage_uv(0);
    EXPECT_EQ(KOB(app, kob_write_channel_long)(volts, 10000001), ERR_BELOW_RANGE);
    KOB(app, kob_clear_error)();
    EXPECT_EQ(model->voltage_uv(0), before);

    // The module ages: channel 1's factory record no longer holds. Four
    // points taken through the library on an uncorrected open, with the
    // terminal's readings, bring range 101 back within 1 LSB.
    const sim::a32_errors factory = model->errors();
    sim::a32_errors aged = factory;
    aged.gain_ppm[1] = 6000;
    aged.offset_uv[1] = -15000;
    model->set_errors(aged);
    constexpr double LSB = 10e6 / 0xFFFF;
    channel_record* out = open(ao_open(1, RNG_BIP_5V));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(KOB(app, kob_write_channel_long)(out, 2500000), 0u);
    EXPECT_GT(std::abs(model->voltage_uv(1) - 2500000), 10 * LSB) << "the old record";
    EXPECT_EQ(KOB(app, kob_close_channel)(&out), 0u);
    out = open(ao_open(1, RNG_BIP_5V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(control(out, CHC_CAL_POINT1, -4000000), 0u);
    ASSERT_EQ(control(out, CHC_CAL_POINT3, model->voltage_uv(1)), 0u);
    ASSERT_EQ(control(out, CHC_CAL_POINT2, 4000000), 0u);
    ASSERT_EQ(control(out, CHC_CAL_POINT4, model->voltage_uv(1)), 0u);
    EXPECT_EQ(KOB(app, kob_close_channel)(&out), 0u);
    out = open(ao_open(1, RNG_BIP_5V));
    ASSERT_NE(out, nullptr);
    for (i32 v : {2500000, -3000000, 4900000}) {
        ASSERT_EQ(KOB(app, kob_write_channel_long)(out, v), 0u);
        EXPECT_NEAR(model->voltage_uv(1), v, LSB) << v;
    }
    model->set_errors(factory);

    for (channel_record* c : {out, amps, volts}) {
        channel_record* closing = c;
        EXPECT_EQ(KOB(app, kob_close_channel)(&closing), 0u);
        EXPECT_EQ(closing, nullptr);
    }
    EXPECT_EQ(KOB(app, kob_exit_cpu)(&h), 0u);
    EXPECT_EQ(KOB(app, kob_exit_lib)(), 0u);
}

}  // namespace
