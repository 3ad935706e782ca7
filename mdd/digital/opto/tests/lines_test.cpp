// The opto family driver's line channels: the build's input and output
// split, the field checks, levels, drive enables, line events on both
// variants and what a close gives back.
#include <bit>

#include "opto_test.h"

namespace optotest {
namespace {

// The mask must not be zero: countr_zero would then give 32, which is no line number. The callers
// skip builds without the asked direction, or pick the direction the build has, before they come
// here.
u16 lowest(u32 mask) { return static_cast<u16>(std::countr_zero(mask)); }
// Every register of the module, without a read's side effects.
std::vector<u16> registers(Opto& t, u16 slot) {
    std::vector<u16> v;
    // Registers are 16 bits wide at even offsets, hence the step of 2. The tests take this
    // snapshot before a refused open and again after it, so equal vectors mean that no register
    // was left changed, register 0 with its semaphore bit among them.
    for (u16 r = 0; r <= OPTO_R_LAST; r += 2) v.push_back(t.reg(slot, r));
    return v;
}

// Tries every line as a one-line channel in both directions. The close after each success gives
// the line back before the next open, so no refusal here can come from a line still in use.
TEST_F(Opto, EachLineOpensOnlyWhereTheBuildHasIt) {
    install(V2);
    for (bool inputs : {true, false}) {
        const u16 kind = inputs ? CHK_DIGITAL_IN : CHK_DIGITAL_OUT;
        const bool served = inputs ? OPTO_ROW.inputs : OPTO_ROW.outputs;
        for (u16 l = 0; l < OPTO_LINES; ++l) {
            u32 st = 0;
            const u32 h = open(V2, record(kind, l, l), &st);
            const u32 want = !served                       ? ERR_DEVICE_NOT_AVAILABLE
                             : (accepted(inputs) >> l & 1) ? 0
                                                           : param_error(REC_FIRST);
            EXPECT_EQ(st, want) << (inputs ? "input " : "output ") << l;
            if (h) {
                EXPECT_EQ(close(h), 0);
            }
        }
    }
}

// Spoils otherwise valid records and expects the error to name the field at fault. Where two
// fields are bad the earlier one must be named: lines(20, 20) has both first and last out of range
// and expects REC_FIRST.
TEST_F(Opto, FieldChecksInOrder) {
    install(V2);
    install(V1);
    // The argument picks the direction as well as the mask: with inputs this is the lowest input
    // line, without them accepted(false) gives the lowest output, which matches the default kind
    // of lines().
    const u16 l = lowest(accepted(OPTO_ROW.inputs));
    struct {
        const char* what;
        record r;
        u32 status;
    } cases[] = {
        {"first above 19", lines(20, 20), param_error(REC_FIRST)},
        {"last above 19", lines(l, 20), param_error(REC_LAST)},
        {"offset 8 not 1", lines(l, l).put16(REC_ONE, 0), param_error(REC_ONE)},
        {"events without flag bit 0", lines(l, l, 1).put16(REC_FLAGS, 0), param_error(REC_FLAGS)},
        {"special sub-channel 3", special(3), param_error(REC_FIRST)},
        {"register sub-channel, offset 4", special(2).put16(REC_LAST, 1), param_error(REC_LAST)},
        {"register sub-channel, offset 6", special(2).put16(REC_FLAGS, 1), param_error(REC_FLAGS)},
        {"clock sub-channel, offset 6", special(1).put16(REC_FLAGS, 1), param_error(REC_FLAGS)},
        {"enable line, offset 10", enable(false).put16(REC_KIND_WORD, 0),
         param_error(REC_KIND_WORD)},
    };
    for (const auto& c : cases) EXPECT_EQ(open_status(V2, c.r), c.status) << c.what;
    if (OPTO_ROW.inputs) {
        EXPECT_EQ(open_status(V2, lines(l + 1, l)), param_error(REC_LAST))
            << "input last below first";
    }
    if (OPTO_ROW.outputs) {
        // An output's last is not compared with its first: no line at all.
        const u16 o = lowest(accepted(false));
        const u32 h = open_ok(V2, lines(o + 1, o, 0, CHK_DIGITAL_OUT));
        EXPECT_EQ(ptr_at<channel_node>(h)->data_type, DT_UCHAR);
        EXPECT_EQ(close(h), 0);
    }
    EXPECT_EQ(open_status(V1, special(2)), ERR_DEVICE_NOT_AVAILABLE) << "variant 1 has no register";
    // A refused open must not leave a node behind, and the channel opened and closed above must
    // have been taken off the count again.
    EXPECT_EQ(obj(V2)->base.par.channel_count, 0);
}

// The data type is the smallest that holds one bit for each line of the range: up to 8 lines a
// byte, up to 16 a word, above that a long. The range 2..10 has nine lines and so needs DT_USHORT.
TEST_F(Opto, DataTypeByLineCount) {
    install(V2);
    const u16 kind = line_kind();
    const u32 all = accepted(OPTO_ROW.inputs);
    // 0xFFFFF is all 20 lines in one direction. A split build would refuse ranges such as 0..19,
    // so the table only suits the unsplit ones.
    if (all != 0xFFFFF) GTEST_SKIP() << "the build splits its lines";
    struct {
        u16 first, last, type;
    } cases[] = {{0, 19, DT_LONG}, {0, 15, DT_USHORT}, {2, 10, DT_USHORT},
                 {0, 7, DT_UCHAR}, {10, 17, DT_UCHAR}, {6, 9, DT_UCHAR}};
    for (const auto& c : cases) {
        const u32 h = open_ok(V2, lines(c.first, c.last, 0, kind));
        EXPECT_EQ(ptr_at<channel_node>(h)->data_type, c.type) << c.first << ".." << c.last;
        // Lines read 1 where driven high from outside.
        const u32 n = c.last - c.first + 1u;
        for (u16 l = c.first; l <= c.last; ++l) model(V2)->drive(l, (l - c.first) % 3 == 0);
        u32 v = 0;
        EXPECT_EQ(read_as(h, c.type, &v), 0);
        u32 want = 0;
        for (u32 i = 0; i < n; i += 3) want |= 1u << i;
        EXPECT_EQ(v, want) << c.first << ".." << c.last;
        // The ranges overlap, so levels left high would show up in the next case's value.
        for (u16 l = 0; l < OPTO_LINES; ++l) model(V2)->drive(l, false);
        EXPECT_EQ(close(h), 0);
    }
}

TEST_F(Opto, A19LinesByPosition) {
    if (OPTO_TYPE != 0x19) GTEST_SKIP() << "Y-A19's split";
    install(V2);
    EXPECT_EQ(open_status(V2, lines(6, 9)), param_error(REC_FIRST)) << "8 and 9 are outputs";
    // 10..17 lie in register 6 bits 8-15: one direct byte.
    const u32 in = open_ok(V2, lines(10, 17));
    EXPECT_EQ(ptr_at<channel_node>(in)->data_type, DT_UCHAR);
    model(V2)->drive(10, true);
    model(V2)->drive(17, true);
    EXPECT_EQ(reg(V2, OPTO_R_LEVELS_LOW) >> 8, 0x7E) << "inverted in the register";
    u8 v = 0;
    EXPECT_EQ(read_u8(in, &v), 0);
    EXPECT_EQ(v, 0x81);
    // 8..9 are register 2 bits 0-1; a 1 on line 8 is a 0 in bit 0.
    const u32 out = open_ok(V2, record(CHK_DIGITAL_OUT, 8, 9, FLAG_USE));
    EXPECT_EQ(reg(V2, OPTO_R_HIGH) & OPTO_HIGH_ENABLES, 0x30);
    const size_t n = log_size(V2);
    EXPECT_EQ(write_as(out, DT_UCHAR, 1), 0);
    EXPECT_EQ(reg(V2, OPTO_R_HIGH) & 3, 2);
    EXPECT_TRUE(model(V2)->line(8));
    EXPECT_FALSE(model(V2)->line(9));
    for (const auto& [r, value] : writes_since(V2, n))
        EXPECT_NE(r, OPTO_R_LEVELS_LOW) << "direct on 2";
    EXPECT_EQ(read_u8(out, &v), 0);
    EXPECT_EQ(v, 1);
}

// Follows a driving output channel through its life: the open claims the lines, other output
// channels are refused meanwhile, and the close drops the enables. The range grows from the lowest
// output over adjacent outputs and stops at eight lines.
TEST_F(Opto, OutputsDriveInvertedAndClaimTheirLines) {
    if (!OPTO_ROW.outputs) GTEST_SKIP() << "no outputs";
    install(V2);
    const u32 mask = accepted(false);
    const u16 first = lowest(mask);
    u16 last = first;
    while (last + 1 < OPTO_LINES && (mask >> (last + 1) & 1) && last - first < 7) ++last;
    const u32 a = open_ok(V2, lines(first, last, 0, CHK_DIGITAL_OUT).put16(REC_FLAGS, FLAG_USE));
    const u32 type = ptr_at<channel_node>(a)->data_type;
    // Only bit 0 is set, so the first line goes on and its neighbour, if the range has one, must
    // stay off.
    EXPECT_EQ(write_as(a, type, 1), 0);
    EXPECT_TRUE(model(V2)->line(first));
    if (last > first) {
        EXPECT_FALSE(model(V2)->line(first + 1));
    }
    u32 v = 0;
    EXPECT_EQ(read_as(a, type, &v), 0);
    EXPECT_EQ(v, 1u);
    // The line is driven: a second driving channel, and any other output
    // channel on it, is refused and the first keeps its enable.
    const std::vector<u16> before = registers(*this, V2);
    EXPECT_EQ(open_status(V2, lines(first, first, 0, CHK_DIGITAL_OUT).put16(REC_FLAGS, FLAG_USE)),
              ERR_DEVICE_IN_USE);
    EXPECT_EQ(open_status(V2, lines(first, first, 0, CHK_DIGITAL_OUT)), ERR_DEVICE_IN_USE);
    EXPECT_EQ(registers(*this, V2), before);
    EXPECT_EQ(close(a), 0);
    // The enables are split over two registers, and which one holds the lines depends on the
    // build, so both are checked.
    EXPECT_EQ(reg(V2, OPTO_R_ENABLE_LOW), 0);
    EXPECT_EQ(reg(V2, OPTO_R_HIGH) & OPTO_HIGH_ENABLES, 0);
    EXPECT_FALSE(model(V2)->line(first)) << "undriven again";
}

TEST_F(Opto, HandlersThatWriteAnswerBusy) {
    if (!OPTO_ROW.outputs) GTEST_SKIP() << "no outputs";
    install(V2);
    const u16 o = lowest(accepted(false));
    const u32 a = open_ok(V2, lines(o, o, 0, CHK_DIGITAL_OUT).put16(REC_FLAGS, FLAG_USE));
    // With bit 15 of register 0 held set, opto_take fails, as if another user owned the register.
    model(V2)->hold_busy(true);
    const u32 n = model(V2)->writes();
    EXPECT_EQ(write_as(a, DT_UCHAR, 1), ERR_BUS_SEMAPHORE);
    // These opens cover the line, enable line, register and watchdog kinds. On a build without
    // inputs the first record names the line already driven by the channel above, and the
    // semaphore error must still come before the in-use one.
    for (const record& r : {lines(o, o), enable(false), special(2), watchdog(100)})
        EXPECT_EQ(open_status(V2, r), ERR_BUS_SEMAPHORE);
    // A handler that did not get the register does not own it, so it may write nothing, not even a
    // release of the busy bit.
    EXPECT_EQ(model(V2)->writes(), n);
    model(V2)->hold_busy(false);
    EXPECT_EQ(write_as(a, DT_UCHAR, 1), 0);
    EXPECT_EQ(reg(V2, OPTO_R_CONTROL) & OPTO_C_BUSY, 0) << "released";
}

// ---- events -------------------------------------------------------------------------------------

struct OptoEvents : Opto {
    // g_events is one object for the whole test program. Without the clear, entries of an earlier
    // test would upset the counts and indexes checked below.
    void SetUp() override {
        Opto::SetUp();
        g_events.seen.clear();
    }
};

TEST_F(OptoEvents, PerLineEventsOnVariant2) {
    if (!OPTO_ROW.inputs) GTEST_SKIP() << "no inputs";
    install(V2);
    const u16 a = 0, b = 10;  // lines every build has as inputs or outputs
    // Falling edges on line a, rising on b: enables and edge selects by line.
    const u32 ha = open_ok(V2, lines(a, a, 2));
    const u32 hb = open_ok(V2, lines(b, b, 3));
    EXPECT_EQ(reg(V2, OPTO_R_IRQ_LOW), 1u << a | 1u << b);
    EXPECT_EQ(reg(V2, OPTO_R_EDGE_LOW), 1u << b);
    EXPECT_EQ(ptr_at<channel_node>(ha)->access & CHANNEL_ACCESS_EVENTS, CHANNEL_ACCESS_EVENTS);
    EXPECT_EQ(mdd_get32(mdd_chan_record(ptr_at<channel_node>(ha)) + REC_EVENTS), 2u)
        << "only bits 0-1 kept";
    const std::vector<u16> before = registers(*this, V2);
    EXPECT_EQ(open_status(V2, lines(b, b, 1)), ERR_DEVICE_IN_USE);
    EXPECT_EQ(registers(*this, V2), before) << "a refused open changes nothing";

    EXPECT_EQ(attach(ha, record_event, 1), 0);
    EXPECT_EQ(attach(hb, record_event, 2), 0);
    EXPECT_NE(mdd_cfg_read16(V2, MREG_IRQ_CONFIG), 0);
    // Three edges give two events: the rise on a is ignored, the rise on b reports user 2, and the
    // later fall on a reports user 1. Each word is 1 because a one-line channel's line is its own
    // bit 0.
    model(V2)->drive(a, true);  // rising: not selected for a
    model(V2)->drive(b, true);
    deliver();
    model(V2)->drive(a, false);
    deliver();
    ASSERT_EQ(g_events.seen.size(), 2u);
    EXPECT_EQ(g_events.seen[0], (std::pair<u32, u32>{2, 1}));
    EXPECT_EQ(g_events.seen[1], (std::pair<u32, u32>{1, 1}));
    EXPECT_EQ(reg(V2, OPTO_R_EVENTS_LOW), 0) << "acknowledged";

    EXPECT_EQ(close(ha), 0);
    EXPECT_EQ(close(hb), 0);
    EXPECT_EQ(reg(V2, OPTO_R_IRQ_LOW), 0);
    EXPECT_EQ(mdd_cfg_read16(V2, MREG_IRQ_CONFIG), 0) << "disconnected after the last";
}

TEST_F(OptoEvents, EventWordCarriesTheLinesFromTheFirst) {
    if (!OPTO_ROW.inputs || (OPTO_ROW.inputs_rejected & opto_to_positions(0x3C00)))
        GTEST_SKIP() << "lines 10-13 are not all inputs";
    install(V2);
    const u32 h = open_ok(V2, lines(10, 13, 1));
    EXPECT_EQ(attach(h, record_event, 7), 0);
    model(V2)->drive(12, true);
    deliver();
    ASSERT_EQ(g_events.seen.size(), 1u);
    EXPECT_EQ(g_events.seen[0].second, 4u) << "line 12 is bit 2 from line 10";
}

// Variant 1 has three edge units instead of an enable per line. The test fills them, shows the
// fourth request refused, and then that a close makes a unit free again.
TEST_F(OptoEvents, EdgeUnitsOnVariant1) {
    if (!OPTO_ROW.inputs) GTEST_SKIP() << "no inputs";
    install(V1);
    const u32 mask = accepted(true);
    std::vector<u16> l;
    for (u16 i = 0; i < OPTO_LINES && l.size() < 4; ++i)
        if (mask >> i & 1) l.push_back(i);
    ASSERT_EQ(l.size(), 4u);
    const u32 h0 = open_ok(V1, lines(l[0], l[0], 1));
    const u32 h1 = open_ok(V1, lines(l[1], l[1], 1));
    const u32 h2 = open_ok(V1, lines(l[2], l[2], 0));  // not rising: falling
    // Units A, B, C in order: in-use bit, line, edge bit.
    const u16 hi = reg(V1, OPTO_R_IRQ_HIGH), lo = reg(V1, OPTO_R_IRQ_LOW);
    EXPECT_EQ(hi >> OPTO_UNITS[0].in_use & OPTO_UNIT_FIELD, opto_unit_field(l[0], true));
    EXPECT_EQ(hi >> OPTO_UNITS[1].in_use & OPTO_UNIT_FIELD, opto_unit_field(l[1], true));
    EXPECT_EQ(lo >> OPTO_UNITS[2].in_use & OPTO_UNIT_FIELD, 0) << "no events asked: no unit";
    EXPECT_EQ(close(h2), 0);
    // Units A and B are taken, so this channel gets C. Its events word 2 has bit 0 clear, which
    // selects the falling edge.
    const u32 h3 = open_ok(V1, lines(l[2], l[2], 2));
    EXPECT_EQ(reg(V1, OPTO_R_IRQ_LOW) >> OPTO_UNITS[2].in_use & OPTO_UNIT_FIELD,
              opto_unit_field(l[2], false));
    const std::vector<u16> before = registers(*this, V1);
    // Line l[3] itself is free; what has run out is the units, so the error names the events field
    // rather than a device in use.
    EXPECT_EQ(open_status(V1, lines(l[3], l[3], 1)), param_error(REC_EVENTS)) << "the fourth";
    EXPECT_EQ(registers(*this, V1), before);

    EXPECT_EQ(attach(h1, record_event, 1), 0);
    EXPECT_EQ(attach(h3, record_event, 3), 0);
    model(V1)->drive(l[1], true);
    model(V1)->drive(l[2], true);  // rising: unit C waits for a falling edge
    deliver();
    model(V1)->drive(l[2], false);
    deliver();
    ASSERT_EQ(g_events.seen.size(), 2u);
    EXPECT_EQ(g_events.seen[0], (std::pair<u32, u32>{1, 1}));
    EXPECT_EQ(g_events.seen[1], (std::pair<u32, u32>{3, 1}));
    EXPECT_EQ(reg(V1, OPTO_R_EVENTS_LOW), 0);

    // A close frees its unit for the next channel.
    EXPECT_EQ(close(h0), 0);
    EXPECT_EQ(reg(V1, OPTO_R_IRQ_HIGH) >> OPTO_UNITS[0].in_use & OPTO_UNIT_FIELD, 0);
    // The fourth line was refused while all units were taken and opens now that h0 has given back
    // unit A.
    EXPECT_NE(open_ok(V1, lines(l[3], l[3], 1)), 0u);
    EXPECT_EQ(close(h1), 0);
    EXPECT_EQ(close(h3), 0);
    // The channel opened last is still open and holds a unit, but nothing was attached to it, so
    // it does not keep the module interrupt connected.
    EXPECT_EQ(mdd_cfg_read16(V1, MREG_IRQ_CONFIG), 0);
}

// An output channel with events drives its lines; its own writes make the
// edges.
TEST_F(OptoEvents, OutputsReportTheirEdges) {
    if (!OPTO_ROW.outputs) GTEST_SKIP() << "no outputs";
    install(V2);
    const u16 o = lowest(accepted(false));
    // A non-zero events word makes lines() set FLAG_USE, and for an output that flag also turns
    // the driver on, so the writes below really move the line.
    const u32 h = open_ok(V2, lines(o, o, 1, CHK_DIGITAL_OUT));
    EXPECT_EQ(ptr_at<channel_node>(h)->access,
              CHANNEL_ACCESS_READ | CHANNEL_ACCESS_WRITE | CHANNEL_ACCESS_EVENTS);
    EXPECT_EQ(attach(h, record_event, 5), 0);
    EXPECT_EQ(write_as(h, DT_UCHAR, 1), 0);
    deliver();
    // This falling edge must add no event, since the channel asked for rising ones only.
    EXPECT_EQ(write_as(h, DT_UCHAR, 0), 0);
    deliver();
    ASSERT_EQ(g_events.seen.size(), 1u) << "rising only";
    EXPECT_EQ(g_events.seen[0], (std::pair<u32, u32>{5, 1}));
    EXPECT_EQ(close(h), 0);
    EXPECT_EQ(reg(V2, OPTO_R_ENABLE_LOW), 0);
    EXPECT_EQ(reg(V2, OPTO_R_HIGH) & OPTO_HIGH_ENABLES, 0);
}

TEST_F(OptoEvents, ASecondAttachUpdatesInPlace) {
    if (!OPTO_ROW.inputs) GTEST_SKIP() << "no inputs";
    install(V2);
    const u32 h = open_ok(V2, lines(0, 0, 1));
    EXPECT_EQ(attach(h, record_event, 1), 0);
    // The second attach replaces the user value and must not put the channel in the list twice, or
    // one edge would call back twice.
    EXPECT_EQ(attach(h, record_event, 2), 0);
    u8 bad[8] = {};
    u16 l = sizeof bad;
    // An 8-byte block is refused, and the registration made before has to survive it: the edge
    // below still reports user 2.
    EXPECT_EQ(command(h, CHC_ATTACH_EVENT, &l, bad), ERR_IN_PARAM_COUNT) << "16-byte block";
    u8 target[4];
    mdd_put32(target, h);
    l = sizeof target;
    EXPECT_EQ(command(h, CHC_SET_EVENT_HANDLE, &l, target), ERR_HANDLE_INVALID)
        << "not a block channel";
    model(V2)->drive(0, true);
    deliver();
    ASSERT_EQ(g_events.seen.size(), 1u) << "listed once";
    EXPECT_EQ(g_events.seen[0].first, 2u);
    EXPECT_EQ(close(h), 0);
    EXPECT_EQ(obj(V2)->events, 0u) << "nothing left in the list";
    EXPECT_EQ(mdd_cfg_read16(V2, MREG_IRQ_CONFIG), 0);
}

TEST_F(OptoEvents, CodeListAndEventsEnabled) {
    install(V2);
    const u32 h = open_ok(V2, lines(0, 0, 1).put16(REC_FLAGS, FLAG_USE | 0x8000));
    u32 v = 0;
    EXPECT_EQ(query32(h, CHC_EVENTS_ENABLED, &v), 0);
    // The flags word was 0x8001, yet the answer is 1, so the query does not hand out the raw word.
    EXPECT_EQ(v, 1u);
    u8 list[6] = {};
    u16 l = sizeof list;
    auto* n = ptr_at<channel_node>(h);
    // The control handler is called directly through the node, with its status in the low 16 bits
    // of the result. Three codes of two bytes fill the 6-byte list.
    EXPECT_EQ(ptr_at<u32(channel_node*, u32, u16*, void*)>(n->control_handler)(n, CHC_LIST_CODES,
                                                                               &l, list) &
                  0xFFFF,
              0u);
    EXPECT_EQ(mdd_get16(list), CHC_ATTACH_EVENT);
    EXPECT_EQ(mdd_get16(list + 2), CHC_EVENTS_ENABLED);
    EXPECT_EQ(mdd_get16(list + 4), CHC_SET_EVENT_HANDLE);
    // A channel without events has no control handler.
    EXPECT_EQ(ptr_at<channel_node>(open_ok(V2, lines(10, 10)))->control_handler, 0u);
}

}  // namespace
}  // namespace optotest
