// The opto family's watchdog, enable line and special channels: periods and
// codes, register 0's sequences, expiry in board time with its event, and
// the write-backs of channels opened before the watchdog.
#include "opto_test.h"

namespace optotest {
namespace {

using writes = std::vector<std::pair<u16, u16>>;

// Rows run one after another and each opened watchdog is closed before the next, since an open is
// refused while one is running. At the nominal clock a variant 2 code is the period divided by
// 100, less one: 700 gives 6 and 1600 gives 15.
TEST_F(Opto, PeriodsAndCodes) {
    install(V2);
    install(V1);
    install(V2_PLAIN);
    struct {
        u16 slot;
        u32 period;
        u32 status;
        u16 code;
    } cases[] = {
        {V2, 100, 0, 0},
        {V2, 1600, 0, 15},
        {V2, 700, 0, 6},
        {V2, 150, param_error(REC_PERIOD), 0},
        {V2, 0, param_error(REC_PERIOD), 0},
        {V2, 1700, param_error(REC_PERIOD), 0},
        {V1, 1000, param_error(REC_PERIOD), 0},
        {V1, 200, 0, 0},
        {V1, 1600, 0, 0},
    };
    for (const auto& c : cases) {
        u32 st = 0;
        const u32 h = open(c.slot, watchdog(c.period), &st);
        EXPECT_EQ(st, c.status) << c.period;
        // A refused open yields handle 0, so there is no register state to compare and nothing to
        // close.
        if (!h) continue;
        if (c.slot == V2) {
            EXPECT_EQ(reg(V2, OPTO_R_CONTROL) & OPTO_C_CODE, c.code) << c.period;
        }
        // Variant 1 takes two periods, 200 and 1600, and has no code field for them: the long bit
        // alone tells them apart.
        if (c.slot == V1) {
            EXPECT_EQ((reg(V1, OPTO_R_CONTROL) & OPTO_C_LONG) != 0, c.period == 1600);
        }
        EXPECT_EQ(close(h), 0);
    }
    // The missing watchdog is reported before any field of the record is looked at, so a valid
    // period changes nothing here.
    EXPECT_EQ(open_status(V2_PLAIN, watchdog(100)), ERR_DEVICE_NOT_AVAILABLE) << "none fitted";
    // The period is tested before the flags, so it has to be valid for the flag error to show.
    EXPECT_EQ(open_status(V2, watchdog(100).put16(REC_FLAGS, 0)), param_error(REC_FLAGS));
    // The watchdog wants 0 in this field where the enable line wants 1.
    EXPECT_EQ(open_status(V2, watchdog(100).put16(REC_ONE, 1)), param_error(REC_ONE));
}

// The expected codes follow from whole periods of 3 x 2^20 cycles. At 20 MHz and 1600 ms, 32000000
// cycles hold ten periods, which is code 9 and makes 1572 ms, 28 ms off and so accepted.
TEST_F(Opto, OtherClocksTakeTheNearestCode) {
    install(V2);
    install(V2_PLAIN);
    const u32 clock = open_ok(V2, special(SUB_CLOCK));
    // The clock channel has a writer and no reader; attaching the writer is enough to fix its data
    // type.
    EXPECT_EQ(ptr_at<channel_node>(clock)->data_type, DT_LONG);
    struct {
        u32 hz, period, status;
        u16 code;
    } cases[] = {
        {20000000, 1000, 0, 5},  // 943 ms
        {20000000, 100, 0, 0},   // 157 ms
        {20000000, 200, 0, 0},
        {20000000, 1600, 0, 9},
        {999, 100, param_error(REC_PERIOD), 0},           // no period at all, no division by zero
        {4000000000u, 1600, param_error(REC_PERIOD), 0},  // 1600 x k in 64 bits: code 15 is 12 ms
    };
    for (const auto& c : cases) {
        // The clock is read when a watchdog opens, so it has to be written before the open of the
        // same row.
        EXPECT_EQ(write_as(clock, DT_LONG, c.hz), 0);
        u32 st = 0;
        const u32 h = open(V2, watchdog(c.period), &st);
        EXPECT_EQ(st, c.status) << c.hz << " " << c.period;
        if (!h) continue;
        EXPECT_EQ(reg(V2, OPTO_R_CONTROL) & OPTO_C_CODE, c.code) << c.hz << " " << c.period;
        EXPECT_EQ(close(h), 0);
    }
}

TEST_F(Opto, OpenRetriggerStartAndCloseSequences) {
    install(V2);
    install(V1);
    struct {
        u16 slot;
        u32 period;
        writes open, retrigger, start, close;
    } cases[] = {
        // Code 15 with the arm bits, then the first trigger; the open's
        // write-back keeps the enable, running and the code.
        {V2,
         1600,
         {{0, 0x800F | OPTO_WD_ARM}, {0, 0x800F | OPTO_WD_ARM | OPTO_C_TRIGGER}, {0, 0x088F}},
         {{0, 0x098F}},
         {{0, 0x488F | OPTO_WD_ARM}, {0, 0x498F | OPTO_WD_ARM}},
         {{0, 0xC020}, {0, 0x4020}}},
        // Variant 1: the long bit, and the trigger toggled.
        {V1,
         1600,
         {{0, 0x8040 | OPTO_WD_ARM}, {0, 0x8140 | OPTO_WD_ARM}, {0, 0x09E0}},
         {{0, 0x08E0}},
         {{0, 0x48E0}, {0, 0x49E0}, {OPTO_R_EVENTS_LOW, OPTO_V1_ACK_WATCHDOG}},
         {{0, 0xC160}, {0, 0x4160}}},
    };
    for (const auto& c : cases) {
        // The log position is taken anew before each step, so every comparison sees that step's
        // writes alone. The steps must stay in this order, because each expected value builds on
        // the register the step before left behind.
        size_t n = log_size(c.slot);
        const u32 h = open_ok(c.slot, watchdog(c.period));
        EXPECT_EQ(writes_since(c.slot, n), c.open) << c.slot;
        n = log_size(c.slot);
        EXPECT_EQ(trigger(h), 0);
        // Variant 2 sets the trigger bit, 0x088F to 0x098F, while variant 1 flips it, 0x09E0 to
        // 0x08E0.
        EXPECT_EQ(writes_since(c.slot, n), c.retrigger) << c.slot;
        n = log_size(c.slot);
        EXPECT_EQ(value_command(h, CHC_START, 0), 0);
        EXPECT_EQ(writes_since(c.slot, n), c.start) << c.slot;
        // The refusal comes before the open stores a new period code or writes its arm bits, so
        // the first watchdog goes on undisturbed.
        EXPECT_EQ(open_status(c.slot, watchdog(c.period)), ERR_DEVICE_IN_USE) << "one at a time";
        EXPECT_NE(reg(c.slot, OPTO_R_CONTROL) & OPTO_C_RUNNING, 0) << "still running";
        n = log_size(c.slot);
        EXPECT_EQ(close(h), 0);
        EXPECT_EQ(writes_since(c.slot, n), c.close) << c.slot;
    }
}

TEST_F(Opto, WatchdogCodes) {
    install(V2);
    // An event mask of 0xFF is cut down to the option bit in the channel's own record, and that
    // bit also reaches register 0.
    const u32 h = open_ok(V2, watchdog(100, 0xFF));
    EXPECT_EQ(mdd_get32(mdd_chan_record(ptr_at<channel_node>(h)) + REC_EVENTS), WD_OPTION_BIT);
    EXPECT_NE(reg(V2, OPTO_R_CONTROL) & OPTO_C_OPTION, 0);
    u8 list[10] = {};
    // Five codes of two bytes need 10 bytes, so 9 is one short and must be refused.
    u16 l = 9;
    auto* n = ptr_at<channel_node>(h);
    // The handler is called directly, because the dispatcher would put the framework's own codes
    // in front of the module's five.
    auto handler = ptr_at<u32(channel_node*, u32, u16*, void*)>(n->control_handler);
    EXPECT_EQ(handler(n, CHC_LIST_CODES, &l, list) & 0xFFFF, ERR_OUT_PARAM_COUNT);
    l = 10;
    EXPECT_EQ(handler(n, CHC_LIST_CODES, &l, list) & 0xFFFF, 0u);
    const u16 want[] = {100, 145, 88, 72, 166};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(mdd_get16(list + 2 * i), want[i]);
    u32 v = 1;
    EXPECT_EQ(query32(h, CHC_STATUS, &v), 0);
    EXPECT_EQ(v, 0u);
    // With the semaphore held, the three operations that need register 0 must report it instead of
    // writing.
    model(V2)->hold_busy(true);
    EXPECT_EQ(query32(h, CHC_STATUS, &v), ERR_BUS_SEMAPHORE);
    EXPECT_EQ(trigger(h), ERR_BUS_SEMAPHORE);
    EXPECT_EQ(value_command(h, CHC_START, 0), ERR_BUS_SEMAPHORE);
    model(V2)->hold_busy(false);
    // The watchdog's control handler has no case for this code.
    EXPECT_EQ(value_command(h, CHC_SET_BITS, 0), ERR_NO_ACCESS_SERVICE);
}

// Expiry in board time: a code-0 watchdog left alone expires (3 x 2^20) /
// 33 MHz after its trigger, and its event reaches the callback as the u32 4.
TEST_F(Opto, ExpiryAndItsEvent) {
    g_events.seen.clear();
    for (u16 slot : {V2, V1}) {
        install(slot);
        const u32 h = open_ok(slot, watchdog(slot == V2 ? 100 : 200));
        // The attach triggers again; its last write of register 0 starts the
        // period.
        EXPECT_EQ(attach(h, record_event, slot), 0);
        // Later writes overwrite the time, so the loop ends with the last write of register 0.
        u64 t0 = 0;
        for (const auto& w : model(slot)->write_log())
            if (w.reg == OPTO_R_CONTROL) t0 = w.t_ns;
        // From here accesses take no board time: the reads see it where the
        // test puts it.
        sim::free_access_scope free;
        // Variant 2 computes the period from code 0, about 95.3 ms at 33 MHz; variant 1 has a
        // fixed short period.
        const u64 period =
            slot == V2 ? opto_period_ns(0, OPTO_CLOCK_HZ) : OPTO_V1_SHORT_MS * 1000000ull;
        // One microsecond before the end neither the status nor an event may show expiry.
        sim::clock_advance_to(t0 + period - 1000);
        u32 v = 1;
        EXPECT_EQ(query32(h, CHC_STATUS, &v), 0);
        EXPECT_EQ(v, 0u) << slot;
        deliver();
        EXPECT_TRUE(g_events.seen.empty()) << slot;
        sim::clock_advance_to(t0 + period);
        deliver();
        EXPECT_EQ(query32(h, CHC_STATUS, &v), 0);
        EXPECT_EQ(v, 1u) << slot;
        ASSERT_EQ(g_events.seen.size(), 1u) << slot;
        EXPECT_EQ(g_events.seen[0], (std::pair<u32, u32>{slot, OPTO_WATCHDOG_EVENT}));
        // Code 166 acknowledges and starts again.
        EXPECT_EQ(value_command(h, CHC_START, 0), 0);
        EXPECT_EQ(query32(h, CHC_STATUS, &v), 0);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(close(h), 0);
        EXPECT_EQ(mdd_cfg_read16(slot, MREG_IRQ_CONFIG), 0) << "the watchdog was the last";
        // The event record is shared by both slots, and the count of one expected above needs it
        // empty for the next.
        g_events.seen.clear();
    }
}

// The write-backs of a channel opened before the watchdog use the period
// code the watchdog set, not the one of their own open.
TEST_F(Opto, EarlierChannelsKeepTheRunningPeriod) {
    if (!OPTO_ROW.outputs) GTEST_SKIP() << "no outputs";
    install(V2);
    // The lowest accepted line serves as the output. The builtin has no defined result for a zero
    // mask, so there must be at least one line.
    const u16 o = static_cast<u16>(__builtin_ctz(accepted(false)));
    const u32 out = open_ok(V2, lines(o, o, 0, CHK_DIGITAL_OUT).put16(REC_FLAGS, FLAG_USE));
    // The output was opened while no period code was set, so code 15 in the next check can come
    // from this open alone.
    const u32 wd = open_ok(V2, watchdog(1600));
    EXPECT_EQ(write_as(out, DT_UCHAR, 1), 0);
    EXPECT_EQ(reg(V2, OPTO_R_CONTROL) & OPTO_C_CODE, 15);
    EXPECT_EQ(close(wd), 0);
    EXPECT_EQ(reg(V2, OPTO_R_CONTROL) & OPTO_C_CODE, 0) << "the close clears the code";
    EXPECT_EQ(write_as(out, DT_UCHAR, 0), 0);
    EXPECT_EQ(reg(V2, OPTO_R_CONTROL) & OPTO_C_CODE, 15) << "the set bits stay in the driver";
}

TEST_F(Opto, EnableLine) {
    install(V2);
    install(V3);
    install(V2_PLAIN);
    // The three slots differ in where the enable line comes from: V2 is source 0 and V2_PLAIN is
    // source 2.
    for (u16 slot : {V2, V3, V2_PLAIN}) {
        const u32 a = open_ok(slot, enable(true));
        EXPECT_NE(reg(slot, OPTO_R_CONTROL) & OPTO_C_ENABLE_CLAIM, 0);
        EXPECT_EQ(ptr_at<channel_node>(a)->data_type, DT_UCHAR);
        // Only source 0 refuses a second claim.
        u32 st = 0;
        const u32 b = open(slot, enable(true), &st);
        EXPECT_EQ(st, slot == V2 ? ERR_DEVICE_IN_USE : 0u) << slot;
        // Closing the second channel must leave the first one's claim alone, which holds because
        // sources other than 0 never clear the claim bit on close.
        if (b) {
            EXPECT_EQ(close(b), 0);
        }
        if (slot != V2_PLAIN) {
            for (u8 v : {1, 0, 1}) {
                EXPECT_EQ(write_as(a, DT_UCHAR, v), 0);
                EXPECT_EQ(model(slot)->enable_line(), v != 0);
                // The preset 0xFF is neither of the two possible answers, so a read that stores
                // nothing is noticed.
                u8 back = 0xFF;
                EXPECT_EQ(read_u8(a, &back), 0);
                EXPECT_EQ(back, v);
            }
        } else {
            // Source 2 reads the state from bit 7.
            u8 back = 0xFF;
            EXPECT_EQ(read_u8(a, &back), 0);
            EXPECT_EQ(back, 1);
        }
        EXPECT_EQ(close(a), 0);
        EXPECT_EQ(reg(slot, OPTO_R_CONTROL) & OPTO_C_ENABLE_CLAIM,
                  slot == V2 ? 0 : OPTO_C_ENABLE_CLAIM)
            << slot;
    }
    // The refused open returned before counting itself, so one open and one close balance to zero.
    EXPECT_EQ(obj(V2)->enable_count, 0);
}

TEST_F(Opto, RegisterSubChannel) {
    install(V2);
    const u32 h = open_ok(V2, special(SUB_REGISTER));
    // The values cover the whole accepted range and end with 1, which the check after the refused
    // write relies on.
    for (u32 v : {0u, 2u, 1u}) {
        EXPECT_EQ(write_as(h, DT_LONG, v), 0);
        u32 back = 9;
        EXPECT_EQ(read_as(h, DT_LONG, &back), 0);
        EXPECT_EQ(back, v);
    }
    EXPECT_EQ(write_as(h, DT_LONG, 3), ERR_INVALID_VALUE);
    // The range check comes before the register write, so the last accepted value is still there.
    EXPECT_EQ(reg(V2, OPTO_R_SPECIAL), 1);
}

}  // namespace
}  // namespace optotest
