// The A32 driver end to end on a booted board: loaded for its slot by the
// host driver (HOST_LOAD_MDD), channels opened by the task-function macro
// and used by the channel macros, the terminals read on the model.
#include <pkfuncs.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "peku/a32.h"
#include "peku/host_mailbox.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a32.h"
#include "sim/board.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/event_catch.h"
#include "testsupport/rack.h"

namespace {

using bytes = std::vector<u8>;

constexpr u16 SLOT = 2, TASK = 0x222;

const std::string kBoard =
    testsupport::rack_text({testsupport::a32_module(2, 0, 5, "factory_calibration = 1")});

testsupport::BootedBoard* const g_board =
    testsupport::boot_once(testsupport::BootOptions().quiet().capture().with_config(kBoard));

using namespace testsupport;

class A32EndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { kernel_ = host_driver_kernel(); }

    static bytes macro(const bytes& frame) {
        return testsupport::macro(kernel_, frame, HOST_MAILBOX_REPLY_SIZE + 16);
    }
    static bytes host(const bytes& frame) { return host_command(kernel_, frame); }
    static u32 open(const bytes& record, u16* status = nullptr) {
        u16 e = 0;
        const u32 h = open_channel(kernel_, TASK, record, &e);
        if (status) *status = e;
        return h;
    }
    static bytes ao(u16 first, u16 last, u16 range, u16 flags = 0) {
        bytes r;
        for (u32 w : {u32(CHK_AO), u32(first), u32(last), u32(flags), 0u, 0u, u32(range)})
            put16(r, w);
        return r;
    }
    static u16 write32(u32 h, i32 v) {
        bytes f = {MAC_WRITE_CHANNEL, 0x08};
        put32(f, h);
        put32(f, static_cast<u32>(v));
        return error_of(macro(f));
    }
    static u16 control32(u32 h, u16 code, i32 v) {
        bytes f = {MAC_CHANNEL_CONTROL, 0x0A};
        put32(f, h);
        put16(f, code);
        put32(f, static_cast<u32>(v));
        return error_of(macro(f));
    }
    static u16 close(u32 h) { return control32(h, CHC_CLOSE, 0); }
    sim::A32Module* model() {
        return static_cast<sim::A32Module*>(g_board->board()->module(SLOT, 0));
    }

    static inline HANDLE kernel_;
};

TEST_F(A32EndToEnd, LoadedForItsSlotOutputsCalibratesAndReadsBack) {
    bytes load = {HOST_LOAD_MDD, 0x06};
    put16(load, SLOT);
    put16(load, 0);
    put16(load, A32_KEY);
    ASSERT_EQ(host(load), (bytes{HOST_LOAD_MDD, 0x02}));
    sim::A32Module* m = model();

    // Channel 0 in range 102, flags 0: the factory's calibration.
    u32 h = open(ao(0, 0, RNG_BIP_10V));
    ASSERT_NE(h, 0u);
    constexpr double LSB = 20e6 / 65535;
    ASSERT_EQ(write32(h, 2500000), 0);
    EXPECT_NEAR(m->voltage_uv(0), 2500000, LSB);
    ASSERT_EQ(close(h), 0);
    // Uncorrected: the module's own error shows.
    h = open(ao(0, 0, RNG_BIP_10V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(h, 0u);
    ASSERT_EQ(write32(h, 2500000), 0);
    EXPECT_GT(std::abs(m->voltage_uv(0) - 2500000), 1000 + LSB);

    // A full calibration through the channel-control macro, the values
    // read at the terminal.
    ASSERT_EQ(control32(h, CHC_CAL_POINT1, -8000000), 0);
    ASSERT_EQ(control32(h, CHC_CAL_POINT3, m->voltage_uv(0)), 0);
    ASSERT_EQ(control32(h, CHC_CAL_POINT2, 8000000), 0);
    const i32 measured2 = m->voltage_uv(0);
    ASSERT_EQ(control32(h, CHC_CAL_POINT4, measured2), 0);
    ASSERT_EQ(close(h), 0);
    // The record in the EEPROM at its offset (range slot 1, channel 0).
    a32_cal_record r;
    ASSERT_TRUE(sim::a32_stored_record(m->eeprom()->contents(), 1, 0, &r));
    EXPECT_EQ(r.set1, -8000000);
    EXPECT_EQ(r.set2, 8000000);
    EXPECT_EQ(r.measured2, measured2);
    h = open(ao(0, 0, RNG_BIP_10V));
    ASSERT_NE(h, 0u);
    for (i32 v : {2500000, -6000000}) {
        ASSERT_EQ(write32(h, v), 0);
        EXPECT_NEAR(m->voltage_uv(0), v, LSB) << v;
    }

    // A read-back read of the output channel 0 drives.
    const u32 rb = open([] {
        bytes rec;
        for (u32 w : {u32(CHK_AI_SINGLE), 0u, 0u, 0u, 0u, 0u, 0u}) put16(rec, w);
        return rec;
    }());
    ASSERT_NE(rb, 0u);
    bytes rd = {MAC_READ_CHANNEL, 0x24};
    put32(rd, rb);
    const bytes v = macro(rd);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_NEAR(get16(&v[2]), (-6000000 + 10240000) * 2048.0 / 10240000, 3);
}

TEST_F(A32EndToEnd, AHardwareTriggerReachesItsCallbackThroughTheModuleLine) {
    bytes load = {HOST_LOAD_MDD, 0x06};
    put16(load, SLOT);
    put16(load, 0);
    put16(load, A32_KEY);
    ASSERT_EQ(host(load), (bytes{HOST_LOAD_MDD, 0x02}));
    // Mode 1: the hardware source; the module line connected at the open.
    bytes rec;
    for (u32 w : {u32(CHK_TRIGGER), 0u, 0u, 0u, 0u, 1u, 0u}) put16(rec, w);
    const u32 h = open(rec);
    ASSERT_NE(h, 0u);
    bytes m = {MAC_CHANNEL_CONTROL, 0x2E};
    put16(m, 8 + 16);
    put32(m, h);
    put16(m, CHC_ATTACH_EVENT);
    put32(m, 0x5A);
    put32(m, 0);
    put32(m, 0);
    put32(m, addr_of(reinterpret_cast<void*>(catch_event)));
    ASSERT_EQ(error_of(macro(m)), 0);
    reset_caught();
    model()->fire_hardware_trigger();
    // Delivered by the board itself: nothing here touches the module.
    EXPECT_TRUE(wait_caught());
    EXPECT_EQ(g_caught.user.load(), 0x5Au);
    EXPECT_EQ(g_caught.length.load(), 2u) << "register 18's value";
    EXPECT_EQ(close(h), 0);
}

}  // namespace
