// The A36 line kinds: inputs with their events, outputs, the bit line, the
// trigger and the special sub-channels.
#include "a36_test.h"

namespace a36test {
namespace {

// Flag bit 0 follows the edge mode, so a record built here agrees with itself. A case that needs a
// mismatch overwrites REC_FLAGS afterwards.
record inputs(u16 first, u16 last, u32 edge, u16 source = 1) {
    record r(CHK_DIGITAL_IN, first, last, source, 0);
    r.put16(REC_FLAGS, edge ? 1 : 0).put32(REC_EVENTS, edge);
    return r;
}
record special(u16 sub, u16 flags, u16 read = 1, u16 write = 1) {
    record r(CHK_SPECIAL, sub, sub, read, write);
    r.put16(REC_FLAGS, flags);
    return r;
}

struct A36Lines : A36 {
    void SetUp() override {
        A36::SetUp();
        install(NEWER);
    }
};

}  // namespace

// Each case has one bad field, and the high byte of the expected status tells which: 02 first, 04
// last, 06 flags, 08 read, 0A write, 18 events. A reversed range such as 5..4 counts against the
// last number, not the first.
TEST_F(A36Lines, FieldChecks) {
    struct {
        const char* what;
        record r;
        u16 status;
    } cases[] = {
        {"input 12", inputs(12, 12, 0), 0x02DE},
        {"inputs 5..4", inputs(5, 4, 0), 0x04DE},
        {"read source 3", inputs(0, 0, 0, 3), 0x08DE},
        {"edge mode 3", inputs(0, 0, 3), 0x18DE},
        {"edge mode 2 without flag bit 0", inputs(0, 0, 2).put16(REC_FLAGS, 0), 0x06DE},
        {"output 8", record(CHK_DIGITAL_OUT, 8, 8), 0x02DE},
        {"outputs 0..8", record(CHK_DIGITAL_OUT, 0, 8), 0x04DE},
        {"outputs read 2", record(CHK_DIGITAL_OUT, 0, 1, 2, 1), 0x08DE},
        {"outputs write 2", record(CHK_DIGITAL_OUT, 0, 1, 1, 2), 0x0ADE},
        {"bit line 1", record(CHK_BIT, 1, 1), 0x02DE},
        {"bit line last 1", record(CHK_BIT, 0, 1), 0x04DE},
        {"bit line write 0", record(CHK_BIT, 0, 0, 1, 0), 0x0ADE},
        {"trigger 1", record(CHK_TRIGGER, 1, 1), 0x02DE},
        {"sub-channel 2", special(2, 1), 0x02DE},
        {"sub-channel 1 flags 0", special(1, 0), 0x06DE},
        {"sub-channel 4 read 2", special(4, 1, 2), 0x08DE},
        {"sub-channel 8 flags 1", special(8, 1), 0x06DE},
        {"sub-channel 8 write 0", special(8, 0, 1, 0), 0x0ADE},
        {"sub-channel 16 flags 1", special(16, 1), 0x06DE},
    };
    for (const auto& c : cases) EXPECT_EQ(open_status(NEWER, c.r), c.status) << c.what;
    // None of the refused opens may leave a claim behind, neither an allocation bit nor an owned
    // input.
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0);
    EXPECT_EQ(reg(NEWER, A36_R_OWNER), 0);
}

TEST_F(A36Lines, InputsReadTheirSourceInverted) {
    // Channel a covers inputs 2 to 5 and channel b all twelve, with different read sources. Bit 0
    // of a read is the channel's first input, so input 3 reads as 0x2 through a and as 0x8 through
    // b, where input 11 adds 0x800.
    const u32 a = open_ok(NEWER, inputs(2, 5, 0, 1)), b = open_ok(NEWER, inputs(0, 11, 0, 2));
    EXPECT_EQ(a36_head(ptr_at<channel_node>(a))->node, 0u) << "edge mode 0: no node";
    model(NEWER)->drive(3, true);
    model(NEWER)->drive(11, true);
    u16 v = 0;
    ASSERT_EQ(read_u16(a, &v), 0);
    EXPECT_EQ(v, 0x2);
    ASSERT_EQ(read_u16(b, &v), 0);
    EXPECT_EQ(v, 0x808);
}

TEST_F(A36Lines, InputEventsGoToTheirOwnChannels) {
    // Counter 1 has taken pair 2-3; the input channels take it back.
    model(NEWER)->io_write(A36_R_PAIRS, 2, 0xF);
    const size_t at = log_size(NEWER);
    const u32 a = open_ok(NEWER, inputs(0, 3, 1)), b = open_ok(NEWER, inputs(8, 9, 2));
    // Both opens write owner, pairs, edge and causes in that order. The owner bits add up, 0xF and
    // then 0x30F with inputs 8 and 9. The edge register stays 0xF because mode 2 sets no bit
    // there, and the causes write names just the inputs of the channel being opened.
    EXPECT_TRUE(wrote_in_order(NEWER,
                               {{A36_R_OWNER, 0xF},
                                {A36_R_PAIRS, 0xE},
                                {A36_R_EDGE, 0xF},
                                {A36_R_CAUSES, 0xF},
                                {A36_R_OWNER, 0x30F},
                                {A36_R_PAIRS, 0xA},
                                {A36_R_EDGE, 0xF},
                                {A36_R_CAUSES, 0x300}},
                               at));
    EXPECT_EQ(open_status(NEWER, inputs(3, 5, 1)), ERR_DEVICE_IN_USE) << "input 3 is taken";
    ASSERT_EQ(attach(a, 1), 0);
    ASSERT_EQ(attach(b, 2), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ENABLE), 0x30F);
    // Input 9 rises and falls before the events are served, yet b, in edge mode 2, delivers a
    // single event whose lower half is empty. Its bit is 0x2 because input 9 comes second after
    // the first input 8.
    model(NEWER)->drive(2, true);
    model(NEWER)->drive(9, true);
    model(NEWER)->drive(9, false);
    serve();
    ASSERT_EQ(g_caught.size(), 2u);
    EXPECT_EQ(g_caught[0].user, 1u);
    EXPECT_EQ(g_caught[0].length, 8u);
    EXPECT_EQ(g_caught[0].word(0), 1u);
    EXPECT_EQ(g_caught[0].word(1), 0x4u) << "input 2 from the first input 0";
    EXPECT_EQ(g_caught[1].user, 2u);
    EXPECT_EQ(g_caught[1].word(0), 2u);
    EXPECT_EQ(g_caught[1].word(1), 0x2u << 16) << "edge mode 2: the upper half";
    // Codes 100 and 145 need their data.
    u8 short_block[8] = {};
    u16 l = sizeof short_block;
    EXPECT_EQ(command(a, CHC_ATTACH_EVENT, &l, short_block), ERR_IN_PARAM_COUNT);
    EXPECT_EQ(set32(a, CHC_SET_EVENT_HANDLE, 0x1234), ERR_HANDLE_INVALID);
    ASSERT_EQ(close(a), 0);
    ASSERT_EQ(close(b), 0);
    EXPECT_EQ(reg(NEWER, A36_R_OWNER), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ENABLE), 0);
}

TEST_F(A36Lines, OutputsBitLineAndTrigger) {
    const u32 o = open_ok(NEWER, record(CHK_DIGITAL_OUT, 2, 4));
    const size_t at = log_size(NEWER);
    ASSERT_EQ(write_u8(o, 5), 0);
    // Each output has two bits in the register: 3 switches it on, 2 off, and 0 stands for an
    // output the write leaves out. The value 5 on outputs 2 to 4 is on, off, on, which gives 0x30
    // + 0x80 + 0x300 = 0x3B0.
    EXPECT_EQ(writes(NEWER, at), (std::vector<std::pair<u16, u16>>{{A36_R_OUTPUTS, 0x3B0}}));
    // Outputs are not claimed exclusively: this range overlaps that of the channel still open.
    const u32 all = open_ok(NEWER, record(CHK_DIGITAL_OUT, 0, 7));
    u8 v = 0;
    ASSERT_EQ(read_u8(o, &v), 0);
    EXPECT_EQ(v, 0x5) << "outputs 2 and 4, not masked to the range";
    // 0x81 sets outputs 0 and 7. Read through the channel that starts at output 2 it is shifted
    // right by two, so output 7 shows as bit 5 and output 0 drops out.
    ASSERT_EQ(write_u8(all, 0x81), 0);
    ASSERT_EQ(read_u8(o, &v), 0);
    EXPECT_EQ(v, 0x20);
    // The bit line: claimed exclusively, given back by its close.
    record bit(CHK_BIT, 0, 0);
    // put16 changes the record in place, so the later opens with it carry this flag too.
    const u32 mine = open_ok(NEWER, bit.put16(REC_FLAGS, 1));
    EXPECT_EQ(open_status(NEWER, bit), ERR_DEVICE_IN_USE);
    ASSERT_EQ(write_u8(mine, 0x10), 0);
    EXPECT_EQ(reg(NEWER, A36_R_BIT_LINE), A36_BIT_LINE);
    ASSERT_EQ(read_u8(mine, &v), 0);
    EXPECT_EQ(v, 1);
    model(NEWER)->hold_semaphore(true);
    EXPECT_EQ(write_u8(mine, 0), ERR_BUS_SEMAPHORE);
    model(NEWER)->hold_semaphore(false);
    ASSERT_EQ(close(mine), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0);
    EXPECT_NE(open_ok(NEWER, bit), 0u);
    const u32 t = open_ok(NEWER, record(CHK_TRIGGER, 2, 2));
    // The register is preset to a nonzero value so that the 0 checked below must come from the
    // trigger write.
    model(NEWER)->io_write(A36_R_TRIGGER, 2, 0x85);
    ASSERT_EQ(access(IOCTL_MDD_WRITE, t, DT_TRIGGER, &v), 0);
    EXPECT_EQ(reg(NEWER, A36_R_TRIGGER), 0);
}

TEST_F(A36Lines, SpecialSubChannels) {
    // A record naming 4..7 opens sub-channel 4 and stores 4 as its last.
    const u32 s4 = open_ok(NEWER, special(4, 1).put16(REC_LAST, 7));
    EXPECT_EQ(mdd_get16(mdd_chan_record(ptr_at<channel_node>(s4)) + REC_LAST), 4);
    EXPECT_EQ(open_status(NEWER, special(4, 1)), ERR_DEVICE_IN_USE);
    EXPECT_EQ(write_u16(s4, 0x03), 0x00DE) << "two bits in one pair code";
    // Lines 0, 1 on inputs 6-7, lines 2, 3 on inputs 10-11, line 3 off.
    const size_t at = log_size(NEWER);
    ASSERT_EQ(write_u16(s4, 0x84 | 0x800), 0);
    EXPECT_EQ(obj(NEWER)->line[0].cause, 0x40);
    EXPECT_EQ(obj(NEWER)->line[1].cause, 0x80);
    EXPECT_EQ(obj(NEWER)->line[3].cause, 0x800);
    EXPECT_EQ(obj(NEWER)->line[3].enabled, 0);
    EXPECT_TRUE(wrote_in_order(NEWER,
                               {{A36_R_LINES_B, 2u << 10},
                                {A36_R_LINES_B, (2u << 10) | (3u << 13)},
                                {A36_R_LINES_A, 0x700},
                                {A36_R_EDGE, 0x4C0},
                                {A36_R_ENABLE, 0xCC0}},
                               at));
    u16 v = 0;
    ASSERT_EQ(read_u16(s4, &v), 0);
    EXPECT_EQ(v, 0x84 | 0x800);
    // Sub-channel 1: trigger selection.
    const u32 s1 = open_ok(NEWER, special(1, 1));
    EXPECT_EQ(write_u16(s1, 12), ERR_LIB_DRIVER_PARAM);
    ASSERT_EQ(write_u16(s1, 0x4000 | 5), 0);
    EXPECT_EQ(reg(NEWER, A36_R_TRIGGER), 0xA5);
    ASSERT_EQ(read_u16(s1, &v), 0);
    EXPECT_EQ(v, 0x4000 | 0x1000 | 5);
    // Sub-channel 8: counter commands.
    const u32 s8 = open_ok(NEWER, special(8, 0));
    size_t before = log_size(NEWER);
    ASSERT_EQ(write_u16(s8, 0x13), 0);
    // The low digit of 0x13 selects counters 0 and 1, the next one the start command, which gives
    // 0x20 + 0x40 + 1 = 0x61.
    EXPECT_EQ(writes(NEWER, before), (std::vector<std::pair<u16, u16>>{{A36_R_COMMAND, 0x61}}));
    before = log_size(NEWER);
    ASSERT_EQ(write_u16(s8, 0x10), 0);
    EXPECT_EQ(log_size(NEWER), before) << "no counter: nothing";
    // Sub-channel 16: a setting of 1..17.
    const u32 s16 = open_ok(NEWER, special(16, 0));
    u32 l = 0;
    // Nothing has been set yet, and a read then fails instead of returning 0.
    EXPECT_EQ(read_long(s16, &l), ERR_PLAUSIBILITY);
    EXPECT_EQ(write_long(s16, 18), ERR_PLAUSIBILITY);
    ASSERT_EQ(write_long(s16, 17), 0);
    ASSERT_EQ(read_long(s16, &l), 0);
    EXPECT_EQ(l, 17u);
    // Every claim given back.
    for (u32 h : {s1, s4, s8, s16}) ASSERT_EQ(close(h), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0);
}

}  // namespace a36test
