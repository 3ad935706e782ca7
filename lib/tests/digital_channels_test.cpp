// The opto family's Y-A19, the A10 and the A2B drivers through the library
// on the kernel road: an application loads each for its slot
// (kob_load_mdd) and uses its channels with kob_open_channel, the typed
// reads and writes, kob_trigger_channel and kob_channel_control; events
// reach the attached callbacks through the board's own interrupt delivery.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/a10.h"
#include "peku/a2b.h"
#include "peku/mdd.h"
#include "peku/opto.h"
#include "sim/a10.h"
#include "sim/a2b.h"
#include "sim/opto.h"
#include "testsupport/rack.h"

namespace {

// One simulated rack carries the three modules, in slots 2, 3 and 4, and serves all tests. Each
// test acts as an application: it loads the slot's driver, opens channels from a list of
// configuration words, and compares what it wrote or read with the simulated module's own state.
// Events come back through on_event, which leaves its findings in two globals that the test polls
// and that SetUp clears.
lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::rack_text({
    testsupport::opto_module(2, 0x19, 2, 0x0900),
    testsupport::a10_module(3, 2, 3, 0x0A00),
    testsupport::a2b_module(4, 0x0B00),
}));
// Registration has to happen before main runs the tests, hence the initialiser. GoogleTest takes
// ownership of the environment and deletes it.
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

std::atomic<u32> g_word{0}, g_user{0};
// The length selects how the data is read: four bytes keep only the first, two are joined low byte
// first, so 04 00 gives 0x0004. With other lengths g_word keeps its value.
void on_event(u32 user, u32, u32 length, void* data) {
    g_user = user;
    if (length == 4) g_word = static_cast<u8*>(data)[0];
    if (length == 2) g_word = static_cast<u8*>(data)[0] | static_cast<u8*>(data)[1] << 8;
}
// A user value of 0 means no event yet, so attached user values must not be 0. After 60000 sleeps
// the wait gives up silently, and the caller's check of g_user reports the failure.
void wait_event() {
    for (int i = 0; i < 60000 && !g_user; ++i) Sleep(1);
}

struct Digital : ::testing::Test {
    lib_test::App app{u"digitalapp"};
    connection_record* h = nullptr;
    // The library is initialised before the connection is made, and TearDown undoes them in
    // reverse. Clearing the globals keeps one test's event from ending the next test's wait.
    void SetUp() override {
        ASSERT_EQ(KOB(app, kob_init_lib)(), 0u);
        ASSERT_EQ(KOB(app, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h), 0u);
        g_word = 0;
        g_user = 0;
    }
    void TearDown() override {
        EXPECT_EQ(KOB(app, kob_exit_cpu)(&h), 0u);
        EXPECT_EQ(KOB(app, kob_exit_lib)(), 0u);
    }
    // A failed load is recorded without stopping and gives null, so callers assert the result
    // before opening channels on it.
    mdd_record* load(u16 slot, u16 key) {
        mdd_record* m = nullptr;
        EXPECT_EQ(KOB(app, kob_load_mdd)(h, slot, 0, 0, key, 0, &m), 0u);
        return m;
    }
    // The driver gets a block of ten words (20 bytes) whatever the list's length, with zeros for
    // the words left out. The list may not be longer than ten.
    channel_record* open(mdd_record* m, std::initializer_list<u16> words) {
        u16 w[10] = {};
        u32 i = 0;
        for (u16 v : words) w[i++] = v;
        channel_record* c = nullptr;
        EXPECT_EQ(KOB(app, kob_open_channel)(m, sizeof w, w, nullptr, 0, &c), 0u);
        return c;
    }
    u32 attach(channel_record* c, u32 user) {
        // The block is four 32-bit words: the user value handed back to the callback, two zeros,
        // and the callback's address.
        u32 block[4] = {user, 0, 0, addr_of(reinterpret_cast<void*>(&on_event))};
        return KOB(app, kob_channel_control)(c, CHC_ATTACH_EVENT, sizeof block, block);
    }
    // The parameter is a copy, so the test's own pointer is not changed by the close and must not
    // be used afterwards.
    void close(channel_record* c) { EXPECT_EQ(KOB(app, kob_close_channel)(&c), 0u); }
    template <class M>
    M* model(u16 slot) {
        // The cast is unchecked: M has to be the model that the rack put in that slot.
        return static_cast<M*>(g_board->board()->module(slot, 0));
    }
};

TEST_F(Digital, OptoLinesAndWatchdog) {
    mdd_record* m = load(2, opto_key_of(0x19));
    ASSERT_NE(m, nullptr);
    auto* opto_model = model<sim::OptoModule>(2);
    // Outputs 18..19 driven, inverted at the lines.
    channel_record* out = open(m, {CHK_DIGITAL_OUT, 18, 19, 1, 1});
    ASSERT_EQ(KOB(app, kob_write_channel_uchar)(out, 1), 0u);
    EXPECT_TRUE(opto_model->line(18));
    EXPECT_FALSE(opto_model->line(19));
    u8 v = 0;
    EXPECT_EQ(KOB(app, kob_read_channel_uchar)(out, &v), 0u);
    EXPECT_EQ(v, 1);
    // An input edge on line 3 reaches code 145's callback.
    channel_record* in = open(m, {CHK_DIGITAL_IN, 0, 7, 1, 1, 0, 1, 0});
    // The callback is attached before the line is driven, so the edge finds it in place.
    ASSERT_EQ(attach(in, 0x19), 0u);
    opto_model->drive(3, true);
    wait_event();
    EXPECT_EQ(g_user.load(), 0x19u);
    EXPECT_EQ(g_word.load(), 1u << 3);
    // The watchdog: retriggered, its status by code 72.
    channel_record* wd = open(m, {CHK_WATCHDOG, 0, 0, 1, 0, 1, 0, 0, 1600, 0});
    EXPECT_EQ(KOB(app, kob_trigger_channel)(wd), 0u);
    // Starting from 9 shows that the status call really writes its 0, the state of a watchdog that
    // has not expired.
    u32 expired = 9;
    EXPECT_EQ(KOB(app, kob_channel_control)(wd, CHC_STATUS, 4, &expired), 0u);
    EXPECT_EQ(expired, 0u);
    for (channel_record* c : {wd, in, out}) close(c);
}

TEST_F(Digital, A10Relays) {
    mdd_record* m = load(3, A10_KEY);
    ASSERT_NE(m, nullptr);
    auto* relay_model = model<sim::A10Module>(3);
    channel_record* r = open(m, {CHK_DIGITAL_OUT, 2, 4, 1, 1, 1});
    // 5 is binary 101, spread over contacts 2 to 4: the outer two close and the middle one stays
    // open.
    ASSERT_EQ(KOB(app, kob_write_channel_uchar)(r, 5), 0u);
    EXPECT_TRUE(relay_model->contact(2));
    EXPECT_FALSE(relay_model->contact(3));
    EXPECT_TRUE(relay_model->contact(4));
    u8 v = 0;
    EXPECT_EQ(KOB(app, kob_read_channel_uchar)(r, &v), 0u);
    EXPECT_EQ(v, 5);
    close(r);
    EXPECT_FALSE(relay_model->contact(2)) << "the enables given back";
}

TEST_F(Digital, A2BRegisterAndInterruptLines) {
    mdd_record* m = load(4, A2B_KEY);
    ASSERT_NE(m, nullptr);
    auto* logic = model<sim::A2BModule>(4);
    channel_record* r = open(m, {CHK_REGISTER, 40, 40, 2, 0, 0, 1, 1});
    ASSERT_EQ(KOB(app, kob_write_channel_ushort)(r, 0xBEEF), 0u);
    // The 16-bit value is stored low byte first, so the byte at register 40 is 0xEF.
    EXPECT_EQ(logic->peek(40), 0xEF);
    u16 v = 0;
    EXPECT_EQ(KOB(app, kob_read_channel_ushort)(r, &v), 0u);
    EXPECT_EQ(v, 0xBEEF);
    channel_record* lines = open(m, {CHK_INTERRUPT_LINES, 0, 3, 0, 0x8000, 0});
    ASSERT_EQ(attach(lines, 0x2B), 0u);
    // The raised mask arrives unchanged as the event's data, and 0x2B shows that it came by this
    // channel's attachment.
    logic->raise(0x0004);
    wait_event();
    EXPECT_EQ(g_user.load(), 0x2Bu);
    EXPECT_EQ(g_word.load(), 0x0004u);
    for (channel_record* c : {lines, r}) close(c);
}

}  // namespace
