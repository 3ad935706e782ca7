// The A36 counter channels: field checks, the register set-up of each kind,
// claims, reads and writes with their causes, the software count and the
// counter control codes.
#include "a36_test.h"

namespace a36test {
namespace {

// Unlike the plain record, read mode defaults to 2 here, so a read goes to the live counters
// unless a case changes it. The put calls return the record itself, so a case can chain its fields
// onto the temporary.
record counter(u16 kind, u16 first, u16 last, u16 read = 2, u16 write = 1) {
    return record(kind, first, last, read, write);
}

// Each test starts with the newer module installed by SetUp; a test of the older generation has to
// install that one itself.
struct A36Counters : A36 {
    void SetUp() override {
        A36::SetUp();
        install(NEWER);
    }
    u32 h_ = 0;
    // One step of row 5 is 1 us of board time.
    static void steps(u64 n) { sim::clock_advance_ns(n * 1000); }
    // The default capacity of 6 bytes holds all three 16-bit counters. read_block trims the vector
    // to the length the driver reported, so its size is part of the answer.
    std::vector<u8> values(u32 h, u16* status, u16 capacity = 6) {
        std::vector<u8> v;
        *status = read_block(h, &v, capacity);
        return v;
    }
};

}  // namespace

// In each expected status the high byte is the byte offset of the refused record field: a bad
// first counter gives 0x02DE, a bad read mode 0x08DE. Each row has to break just the field it
// names, or another check could answer first.
TEST_F(A36Counters, FieldChecksClaimNothing) {
    struct {
        const char* what;
        record r;
        u16 status;
    } cases[] = {
        {"first 3", counter(0x602, 3, 3), 0x02DE},
        {"last below first", counter(0x602, 2, 1), 0x04DE},
        {"read mode 0", counter(0x602, 0, 0, 0), 0x08DE},
        {"write mode 3", counter(0x602, 0, 0, 2, 3), 0x0ADE},
        {"two bits in one nibble", counter(0x602, 0, 0).put32(REC_LINES, 0x300), 0x14DE},
        {"two line options", counter(0x602, 1, 1).put16(REC_LINE_OPTIONS, 0x12), 0x12DE},
        {"0x609 options 3", counter(0x609, 0, 0).put16(REC_OPTIONS, 3), 0x0CDE},
        {"0x609 pair from 1", counter(0x609, 1, 1).put16(REC_OPTIONS, 2), 0x02DE},
        {"0x609 pair over 0..2", counter(0x609, 0, 2).put16(REC_OPTIONS, 2), 0x04DE},
        {"0x609 pair without its line", counter(0x609, 0, 1).put16(REC_OPTIONS, 2), 0x12DE},
        {"0x609 two of bits 7-11", counter(0x609, 0, 0).put16(REC_OPTIONS, 1 | 0x180), 0x0CDE},
        {"0x605 with read mode 1", counter(0x605, 0, 0, 1), 0x08DE},
        {"0x606 with read mode 1", counter(0x606, 0, 0, 1), 0x08DE},
        {"cascade without its preset", counter(0x607, 0, 2).put16(REC_OPTIONS, 1u << 12), 0x10DE},
    };
    // The log length is compared after every case, so a check that ran only after a register write
    // would show up at the case that caused it.
    for (const auto& c : cases) {
        const size_t before = log_size(NEWER);
        EXPECT_EQ(open_status(NEWER, c.r), c.status) << c.what;
        EXPECT_EQ(log_size(NEWER), before) << c.what << ": nothing written";
    }
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0);
    EXPECT_FALSE(model(NEWER)->semaphore_taken());
}

// Covers a channel over several counters. On the newer module counters 0 to 2 claim allocation
// bits 0-2, hence 7, and their mode registers lie 10 apart at 64, 74 and 84; counters 1 and 2
// carry 0xE000 on top of the mode word 1.
TEST_F(A36Counters, ModeWordsChainingAndTheCascade) {
    size_t at = log_size(NEWER);
    ASSERT_NE(open_ok(NEWER, counter(0x602, 0, 2)), 0u);
    EXPECT_TRUE(wrote_in_order(NEWER, {{A36_R_ALLOC, 7}, {64, 1}, {74, 0xE001}, {84, 0xE001}}, at));
    install(OLDER);
    // Each module has its own write log, so the start index is taken again from the older one.
    at = log_size(OLDER);
    record cascade = counter(0x607, 0, 2);
    // The preset 500 must end up in register 92, the preset register of counter 2, which is the
    // last one of the channel: 72 + 2 * 10.
    cascade.put16(REC_OPTIONS, 1u << 12).put16(REC_CASCADE, 500).put32(REC_LINES, 0x1);
    ASSERT_NE(open_ok(OLDER, cascade), 0u);
    EXPECT_TRUE(wrote_in_order(OLDER,
                               {{64, 0x50B},
                                {74, 0xE50B},
                                {84, 2},
                                {92, 500},
                                {70, 0},
                                {66, 1},
                                {76, 1},
                                {86, 1},
                                {68, 12},
                                {78, 0},
                                {88, 0x10C}},
                               at));
}

TEST_F(A36Counters, SetUpOfOneCounterAndItsCauses) {
    // Kind 0x604 on counter 1, line option bit 4 (inputs 8-9), events on
    // line 2 for function 1, option bits 0, 3 and 14, time base 25 (taken
    // as 0).
    record r = counter(0x604, 1, 1);
    r.put16(REC_OPTIONS, 1 | (1u << 3) | (1u << 14) | (1u << 6))
        .put16(REC_TIMEBASE, 25)
        .put16(REC_LINE_OPTIONS, (1u << 4) | (1u << 7))
        .put32(REC_LINES, 0x40)
        .put32(REC_EVENTS, 0x0C);
    const size_t at = log_size(NEWER);
    const u32 h = open_ok(NEWER, r);
    ASSERT_NE(h, 0u);
    // Only the relative order is checked; other writes may lie between. The counter is allocated
    // before its registers are touched, the causes are owned before the start command, and the
    // acknowledge of both causes comes last. Time base 25 shows as 0 in register 80.
    EXPECT_TRUE(wrote_in_order(NEWER,
                               {{A36_R_ALLOC, 2},
                                {74, 3},
                                {80, 0},
                                {76, 3 << 3},
                                {A36_R_LINES_A, 1u << 2},
                                {A36_R_LINES_B, 1u << 4},
                                {78, 32},
                                {A36_R_TB_CONTROL, 1u << 2},
                                {A36_R_OWNER, 0x300},
                                {A36_R_PAIRS, 1u << 2},
                                {82, 0},
                                {A36_R_COMMAND, 0x41},
                                {A36_R_CAUSES, 0x300}},
                               at));
    const a36_counter_state& s = obj(NEWER)->counter[1];
    EXPECT_EQ(s.cause_a, 0x100);
    EXPECT_EQ(s.cause_b, 0x200);
    EXPECT_EQ(s.line_word[2], 0x40u);
    // The interrupt node keeps its own copy of what it needs to serve the channel: the mask is
    // cause A or cause B, 0x100 | 0x200, and the two commands address counter 1 only.
    const a36_irq_node* x = a36_node_at(a36_head(ptr_at<channel_node>(h))->node);
    EXPECT_EQ(x->cause_mask, 0x300);
    EXPECT_EQ(x->first_command, 0x44);
    EXPECT_EQ(x->second_command, 0x41);
    // Closing gives everything back.
    ASSERT_EQ(close(h), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0);
    EXPECT_EQ(reg(NEWER, A36_R_OWNER), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ENABLE), 0);
    EXPECT_EQ(reg(NEWER, a36_status_reg(1)) & A36_ST_RUNNING, 0) << "stopped";
}

// The second open wants counters 0 and 1 while only 1 is held. It is refused as a whole, and the
// allocation register must show counter 1 alone, so counter 0 is not left claimed.
TEST_F(A36Counters, HeldCountersAndCausesRefuse) {
    const u32 first = open_ok(NEWER, counter(0x602, 1, 1).put16(REC_LINE_OPTIONS, 2));
    ASSERT_NE(first, 0u);
    EXPECT_EQ(open_status(NEWER, counter(0x602, 0, 1)), ERR_DEVICE_IN_USE);
    u16 st = 0;
    EXPECT_EQ(values(first, &st, 2).size(), 2u);
    EXPECT_EQ(st, 0) << "the first channel works on";
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), a36_alloc_counter(1));
}

// The counter is free here and only the causes collide, so the refusal comes after the mode
// register has been written.
TEST_F(A36Counters, AClaimedCauseKeepsTheRegisters) {
    // An input channel with events holds inputs 2-3; counter 1 asks for
    // their causes.
    record in(CHK_DIGITAL_IN, 2, 3);
    in.put16(REC_FLAGS, 1).put32(REC_EVENTS, 1);
    ASSERT_NE(open_ok(NEWER, in), 0u);
    const size_t at = log_size(NEWER);
    EXPECT_EQ(open_status(NEWER, counter(0x602, 1, 1).put16(REC_LINE_OPTIONS, 2)),
              ERR_DEVICE_IN_USE);
    // The allocation is taken and given back, but the mode word stays in register 74: a refused
    // open undoes its claims, not its register values.
    EXPECT_TRUE(wrote_in_order(NEWER, {{A36_R_ALLOC, 2}, {74, 1}, {A36_R_ALLOC, 0}}, at));
    EXPECT_EQ(reg(NEWER, 74), 1) << "kept";
    EXPECT_EQ(reg(NEWER, A36_R_OWNER), 0xC) << "the input channel's";
    EXPECT_EQ(reg(NEWER, A36_R_PAIRS), 0);
}

// Wraps are seen by polling alone here. Accesses take no board time in this scope, so the counts
// below are exact.
TEST_F(A36Counters, ReadsReportWrapsWithoutAnEvent) {
    // Kind 0x604 counting down on counter 0 at 1 us steps from preset 2.
    const u32 h = open_ok(NEWER, counter(0x604, 0, 0).put16(REC_TIMEBASE, 5));
    sim::free_access_scope exact;
    u8 preset[2] = {2, 0};
    // The pointer pair selects the vector's range constructor and passes the two bytes 2 and 0.
    ASSERT_EQ(write_block(h, {preset, preset + 2}), 0);
    u16 st = 0;
    values(h, &st, 1);
    EXPECT_EQ(st, ERR_OUT_PARAM_COUNT);
    // Three steps down from 2 run 1, 0, 0xFFFF. The read reports the underflow and still delivers
    // the value.
    steps(3);
    auto v = values(h, &st, 2);
    EXPECT_EQ(st, ERR_UNDERFLOW);
    EXPECT_EQ(mdd_get16(v.data()), 0xFFFF);
    values(h, &st, 2);
    EXPECT_EQ(st, 0) << "acknowledged by the read before";
    // Invalid causes come first.
    model(NEWER)->raise_invalid(A36_CAUSE_C0_A);
    values(h, &st, 2);
    EXPECT_EQ(st, ERR_INVALID_VALUE);
    model(NEWER)->io_write(A36_R_INVALID, 2, 0xFFFF);
    // No software count without an attached event: cause A is not enabled.
    u8 ext[8];
    u16 l = sizeof ext;
    // Two full turns, so the counter wraps again while nothing is attached to count the wraps in
    // software.
    steps(2 * 65536);
    EXPECT_EQ(command(h, CHC_READ_EXTENDED, &l, ext), ERR_UNDERFLOW) << "the read's answer";
    EXPECT_EQ(obj(NEWER)->counter[0].soft_low, 0u);
    EXPECT_EQ(obj(NEWER)->counter[0].soft_high, 0u);
}

// The hardware count has 16 bits; the interrupt service adds the wraps, and the extended read
// joins both.
TEST_F(A36Counters, TheExtendedCountFollowsTheWraps) {
    // Counter 1 counting up at 1 us steps, causes on inputs 2-3, events of
    // cause A.
    record r = counter(0x602, 1, 1);
    r.put16(REC_TIMEBASE, 5).put16(REC_LINE_OPTIONS, 2).put32(REC_EVENTS, 1u << 2);
    const u32 h = open_ok(NEWER, r);
    ASSERT_EQ(attach(h, 7, 9), 0);
    EXPECT_EQ(obj(NEWER)->counter[1].event_attached, 1u);
    EXPECT_EQ(reg(NEWER, A36_R_ENABLE), 0x4);
    u8 zero[2] = {};
    ASSERT_EQ(write_block(h, {zero, zero + 2}), 0);
    // Each turn is served before the next begins, so the two wraps arrive as two events.
    for (int wrap = 0; wrap < 2; ++wrap) {
        steps(65536);
        serve();
    }
    steps(5);
    u8 ext[8] = {};
    // One byte less than the 8 the answer needs.
    u16 l = 7;
    EXPECT_EQ(command(h, CHC_READ_EXTENDED, &l, ext), ERR_OUT_PARAM_COUNT);
    l = sizeof ext;
    {
        sim::free_access_scope exact;
        EXPECT_EQ(command(h, CHC_READ_EXTENDED, &l, ext), 0);
    }
    EXPECT_EQ(l, 8);
    // Every access of the road took its microsecond: within the few steps
    // since.
    const u64 v = mdd_get32(ext) | static_cast<u64>(mdd_get32(ext + 4)) << 32;
    // Two wraps and five steps make 2 * 65536 + 5 = 0x20005. The upper bound leaves room for the
    // board time the accesses used.
    EXPECT_GE(v, 0x20005u);
    EXPECT_LT(v, 0x20005u + 200);
    ASSERT_EQ(g_caught.size(), 2u);
    EXPECT_EQ(g_caught[0].user, 7u);
    EXPECT_EQ(g_caught[0].length, 4u);
    EXPECT_EQ(g_caught[0].word(), 4u) << "flags & event word: cause A";
}

// Checks which channel kinds accept which control codes: the input channel refuses the counter
// codes, and the counter channels check the value or the counter it is meant for.
TEST_F(A36Counters, ControlCodesOnTheirChannels) {
    record in(CHK_DIGITAL_IN, 0, 3);
    const u32 input = open_ok(NEWER, in);
    const u32 c0 = open_ok(NEWER, counter(0x602, 0, 0).put16(REC_FLAGS, 0x8000));
    const u32 c12 = open_ok(NEWER, counter(0x602, 1, 2));
    u32 v = 0;
    for (u16 code : {CHC_LINE_STATE, CHC_READ_EXTENDED})
        EXPECT_EQ(query32(input, code, &v), ERR_NO_ACCESS_SERVICE) << code;
    EXPECT_EQ(set32(input, CHC_SET_113, 3), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(set32(input, CHC_SET_123, 3), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(query32(c0, CHC_EVENTS_ENABLED, &v), 0);
    EXPECT_EQ(v, 1u);
    // The limit is 20, which reaches register 70. A value above it is refused here, whereas a time
    // base of 25 in an open record is taken as 0.
    EXPECT_EQ(set32(c0, CHC_SET_113, 21), 0x00DE);
    EXPECT_EQ(set32(c0, CHC_SET_113, 20), 0);
    EXPECT_EQ(reg(NEWER, 70), 20);
    // Code 123 only for the channel's own last counter.
    EXPECT_EQ(set32(c0, CHC_SET_123, 77), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(reg(NEWER, 92), 0);
    // Only the low 16 bits count: 0x10077 becomes 0x77, both in the register and in the channel's
    // record.
    EXPECT_EQ(set32(c12, CHC_SET_123, 0x10077), 0);
    EXPECT_EQ(reg(NEWER, 92), 0x77);
    EXPECT_EQ(mdd_get16(mdd_chan_record(ptr_at<channel_node>(c12)) + REC_CASCADE), 0x77);
    EXPECT_EQ(query32(c0, CHC_LINE_STATE, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(set32(c0, 200, 0), ERR_NO_ACCESS_SERVICE);
}

// A write must bring one 16-bit preset for each counter of the channel, here 6 bytes; 4 are
// refused and the semaphore is not left taken.
TEST_F(A36Counters, WritesSetPresetsLastToFirst) {
    const u32 h = open_ok(NEWER, counter(0x602, 0, 2, 2, 1));
    const size_t at = log_size(NEWER);
    EXPECT_EQ(write_block(h, {1, 0, 2, 0}), ERR_IN_PARAM_COUNT);
    EXPECT_FALSE(model(NEWER)->semaphore_taken());
    // A leftover software count is planted so that the zero checked below proves the write cleared
    // it.
    obj(NEWER)->counter[2].soft_low = 5;
    ASSERT_EQ(write_block(h, {1, 0, 2, 0, 3, 0}), 0);
    // Presets go out from counter 2 down to 0, then one command loads all three (0xE4) and another
    // starts them (0xE1), so no counter starts before every preset is in place.
    EXPECT_TRUE(wrote_in_order(
        NEWER, {{92, 3}, {82, 2}, {72, 1}, {A36_R_COMMAND, 0xE4}, {A36_R_COMMAND, 0xE1}}, at));
    EXPECT_EQ(obj(NEWER)->counter[2].last_preset, 3);
    EXPECT_EQ(obj(NEWER)->counter[2].soft_low, 0u);
    // Running already: load only.
    const size_t again = log_size(NEWER);
    ASSERT_EQ(write_block(h, {1, 0, 2, 0, 3, 0}), 0);
    const auto w = writes(NEWER, again);
    EXPECT_EQ(std::count(w.begin(), w.end(), std::pair<u16, u16>{A36_R_COMMAND, 0xE1}), 0);
}

// Reads on this kind return the value the interrupt service stored at the latch, not the running
// count, so without a latch there is nothing to deliver.
TEST_F(A36Counters, LatchedKindsReadTheInterruptsCopy) {
    // Kind 0x605 on counter 0 latching on event line 0 (input 0 by
    // register 48's code 0), overwrite allowed, fresh values required;
    // events of cause C.
    record r = counter(0x605, 0, 0);
    r.put16(REC_FLAGS, 1u << 5)
        .put16(REC_OPTIONS, 1u << 13)
        .put16(REC_TIMEBASE, 5)
        .put32(REC_LINES, 1)
        .put32(REC_EVENTS, 1u << 4);
    const u32 h = open_ok(NEWER, r);
    u16 st = 0;
    values(h, &st, 2);
    EXPECT_EQ(st, ERR_NO_DATA) << "no latch yet, no event attached";
    ASSERT_EQ(attach(h), 0);
    values(h, &st, 2);
    EXPECT_EQ(st, ERR_NO_DATA) << "no latch yet";
    model(NEWER)->io_write(A36_R_EDGE, 2, 1);
    // Preset 0 starts the counter, so the latched value equals the steps since this write.
    ASSERT_EQ(write_block(h, {0, 0}), 0);
    steps(40);
    const size_t at = log_size(NEWER);
    model(NEWER)->drive(0, true);
    serve();
    (void)at;
    ASSERT_FALSE(g_caught.empty());
    EXPECT_EQ(g_caught.back().word(), 0x10u);
    EXPECT_EQ(obj(NEWER)->counter[0].latched, 1u);
    auto v = values(h, &st, 2);
    EXPECT_EQ(st, 0);
    // 40 steps pass before the edge; the accesses in between take board time as well, hence a
    // range instead of an exact value.
    EXPECT_GE(mdd_get16(v.data()), 40);
    EXPECT_LT(mdd_get16(v.data()), 80);
    // The first read used up the latched value, and fresh values are required, so a second read
    // without a new edge finds none.
    values(h, &st, 2);
    EXPECT_EQ(st, ERR_NO_DATA) << "taken";
}

}  // namespace a36test
