// The A28 events: edge units and direct lines, the node pool, the
// connection and the interrupt dispatch of both maps.
#include "a28_test.h"

namespace a28test {
namespace {

struct event {
    u32 user;
    std::vector<u8> data;
};
std::vector<event> g_events;
void on_event(u32 user, u32, u32 length, void* data) {
    const u8* d = static_cast<const u8*>(data);
    g_events.push_back({user, std::vector<u8>(d, d + length)});
}
// Adds 1000 to the user value so that a test can tell which of the two callbacks ran: user 2
// arrives as 1002.
void other_event(u32 user, u32 id, u32 length, void* data) {
    on_event(user + 1000, id, length, data);
}

// The data must be the full 12 bytes, since neither reader checks the length. A rising edge shows
// in the first word only; a falling one sets the word at offset 6 as well.
u16 lines_a(const event& e) { return mdd_get16(e.data.data()); }
u16 lines_b(const event& e) { return mdd_get16(e.data.data() + 6); }

// A block channel of this driver's framework, as a code 100 target: its
// write handler keeps what it is given.
std::vector<std::vector<u8>> g_blocks;
// Copies the bytes, because the tests look at them after the delivery has returned. The 0 tells
// the caller that the write succeeded.
u32 keep_block(channel_node*, u16* length, void* data) {
    const u8* d = static_cast<const u8*>(data);
    g_blocks.emplace_back(d, d + *length);
    return 0;
}

}  // namespace

struct Events : A28 {
    // Builds a channel by hand instead of opening one, since code 100 accepts only a block
    // channel. The handle returned is the node's address, the same form that port() turns back
    // into a node.
    u32 block_target(u16 slot) {
        channel_node* n = mdd_chan_alloc(CHANNEL_NODE_SIZE + 8, 0);
        mdd_chan_init(n, obj(slot), CHANNEL_NODE_SIZE + 8, 0, nullptr);
        n->largest_size = 64;
        mdd_chan_set_writer(n, DT_USHORT, addr_of(reinterpret_cast<void*>(keep_block)), 0);
        EXPECT_EQ(n->data_type, DT_BLOCK);
        return addr_of(n);
    }
    // Valid only for the handle of an open port channel: the handle is taken as an address and its
    // data as an a28_port, with no check.
    a28_port* port(u32 h) { return a28_data<a28_port>(ptr_at<channel_node>(h)); }
    // Counts the nodes in use by following the next links from the object's first node; 0 ends the
    // list.
    u32 nodes(u16 slot) {
        u32 c = 0;
        for (u32 a = obj(slot)->first; a; a = ptr_at<a28_irq_node>(a)->next) ++c;
        return c;
    }
};

TEST_F(Events, UnitsGoToTheSelectedLinesInOrder) {
    // The edge and claim entries are bit positions and the others are registers, so that one set
    // of checks serves both maps.
    struct {
        u16 slot;
        u16 edge0, claim_reg, claim_shift, select0;
    } maps[] = {{MAP_A, A28_A_IRQ_EDGE0, A28_A_CLAIM, A28_A_CLAIM_EDGE0, A28_A_SELECT0},
                {MAP_B, A28_B_IRQ_EDGE0, A28_B_CONTROL, A28_B_CLAIM_EDGE0, A28_B_SELECT0}};
    for (const auto& m : maps) {
        install(m.slot);
        const u32 h = open_ok(m.slot, record(CHK_DIGITAL_IN, 0, 3).put16(REC_MASK_A, 0b0101));
        ASSERT_EQ(attach(h, on_event), 0);
        const a28_port* p = port(h);
        EXPECT_EQ(p->unit_status[0], 1u << m.edge0);
        EXPECT_EQ(p->unit_status[1], 1u << (m.edge0 + 1));
        EXPECT_EQ(p->unit_status[2], 0);
        EXPECT_EQ(p->line_bits[0], 1);
        EXPECT_EQ(p->line_bits[1], 4);
        EXPECT_EQ(p->en_a, 3u << m.edge0);
        EXPECT_EQ(p->en_b, 0);
        EXPECT_EQ(reg(m.slot, m.select0), 0);
        // The second unit's select register lies two bytes on and holds the number of the line it
        // watches.
        EXPECT_EQ(reg(m.slot, m.select0 + 2), 2);
        EXPECT_EQ((reg(m.slot, m.claim_reg) >> m.claim_shift) & 7, 3);
        // Line 2 rises (kind A): the second unit reports line bit 4.
        g_events.clear();
        model(m.slot)->drive(2, true);
        deliver();
        ASSERT_EQ(g_events.size(), 1u) << m.slot;
        EXPECT_EQ(g_events[0].data.size(), 12u);
        EXPECT_EQ(lines_a(g_events[0]), 4);
        EXPECT_EQ(lines_b(g_events[0]), 0);
        // A falling edge is of kind B, which this channel did not ask for.
        model(m.slot)->drive(2, false);
        deliver();
        EXPECT_EQ(g_events.size(), 1u);
        EXPECT_EQ(close(h), 0);
        // The claim bits have to fall with the close, or the units would be lost to later
        // channels.
        EXPECT_EQ((reg(m.slot, m.claim_reg) >> m.claim_shift) & 7, 0);
    }
}

TEST_F(Events, AFourthUnitIsRefusedAndNothingChanges) {
    for (u16 s : {MAP_A, MAP_B}) {
        install(s);
        // Three mask bits take all three edge units, so the single line that the next channel asks
        // for has none left.
        const u32 a = open_ok(s, record(CHK_DIGITAL_IN, 0, 3).put16(REC_MASK_A, 0b0111));
        ASSERT_EQ(attach(a, on_event), 0);
        const u32 b = open_ok(s, record(CHK_DIGITAL_IN, 4, 7).put16(REC_MASK_B, 1));
        std::vector<u16> before;
        const bool map_b = s == MAP_B;
        const u16 regs[] = {map_b ? A28_B_ENABLE_A : A28_A_ENABLE_A,
                            map_b ? A28_B_ENABLE_B : A28_A_ENABLE_B,
                            map_b ? A28_B_CONTROL : A28_A_CLAIM};
        // The state is noted after both opens, so that any difference found later comes from the
        // refused attach alone.
        for (u16 r : regs) before.push_back(reg(s, r));
        const u32 first = obj(s)->first, count = nodes(s), writes = model(s)->writes();
        EXPECT_EQ(attach(b, on_event), ERR_DEVICE_IN_USE) << s;
        for (u32 i = 0; i < 3; ++i) EXPECT_EQ(reg(s, regs[i]), before[i]) << s << " " << i;
        EXPECT_EQ(obj(s)->first, first);
        EXPECT_EQ(nodes(s), count);
        // The write count catches even a register that was changed and then put back, which
        // comparing the values would miss.
        EXPECT_EQ(model(s)->writes(), writes) << "registration reads only";
        EXPECT_EQ(port(b)->node, 0u);
        // Events with both masks zero need no unit.
        const u32 c = open_ok(s, record(CHK_DIGITAL_IN, 8, 11));
        EXPECT_EQ(attach(c, on_event), 0);
    }
}

TEST_F(Events, DirectLinesAndBothKinds) {
    install(MAP_A);
    install(MAP_B);
    // Map A: a single direct line reports 1 in its words.
    const u32 a =
        open_ok(MAP_A, record(CHK_DIGITAL_IN, 17, 17).put16(REC_MASK_A, 1).put16(REC_MASK_B, 1));
    ASSERT_EQ(attach(a, on_event, 1), 0);
    EXPECT_EQ(port(a)->en_a, 2);
    EXPECT_EQ(port(a)->en_b, 2);
    // Map B: lines of the direct segment, each with its own bit.
    const u32 b = open_ok(
        MAP_B, record(CHK_DIGITAL_IN, 36, 38).put16(REC_MASK_A, 0b001).put16(REC_MASK_B, 0b100));
    ASSERT_EQ(attach(b, on_event, 2), 0);
    EXPECT_EQ(port(b)->en_a, 1u << 3);
    EXPECT_EQ(port(b)->en_b, 1u << 5);
    EXPECT_EQ(port(b)->line_bits[2], 4);
    // A direct line already listened to is refused.
    const u32 again = open_ok(MAP_B, record(CHK_DIGITAL_IN, 38, 38, 0).put16(REC_MASK_A, 1));
    EXPECT_EQ(attach(again, on_event), ERR_DEVICE_IN_USE);
    g_events.clear();
    const struct {
        u16 slot, line;
        bool level;
    } edges[] = {{MAP_A, 17, true},
                 {MAP_A, 17, false},
                 {MAP_B, 36, true},
                 {MAP_B, 38, true},
                 {MAP_B, 38, false}};
    for (const auto& e : edges) {
        model(e.slot)->drive(e.line, e.level);
        // Delivering after each edge keeps the edges apart as separate events.
        deliver();
    }
    ASSERT_EQ(g_events.size(), 4u);
    EXPECT_EQ(g_events[0].user, 1u);
    EXPECT_EQ(lines_a(g_events[0]), 1);
    EXPECT_EQ(lines_b(g_events[0]), 0);
    EXPECT_EQ(lines_a(g_events[1]), 1);
    EXPECT_EQ(lines_b(g_events[1]), 1) << "the falling edge is kind B";
    EXPECT_EQ(g_events[2].user, 2u);
    EXPECT_EQ(lines_a(g_events[2]), 1);
    EXPECT_EQ(lines_a(g_events[3]), 4);
    EXPECT_EQ(lines_b(g_events[3]), 4);
}

TEST_F(Events, UnclaimedCausesAreAcknowledgedNotDelivered) {
    for (u16 s : {MAP_A, MAP_B}) {
        install(s);
        const u32 h = open_ok(s, record(CHK_DIGITAL_IN, 0, 3).put16(REC_MASK_A, 1));
        ASSERT_EQ(attach(h, on_event), 0);
        // Another party enables direct line 16 behind the driver's back.
        const u16 en = s == MAP_A ? A28_A_ENABLE_A : A28_B_ENABLE_A;
        // The bit is added to what is already enabled, so the driver's own edge unit stays on.
        model(s)->io_write(en, 2, reg(s, en) | 1);
        g_events.clear();
        model(s)->drive(16, true);
        deliver();
        EXPECT_TRUE(g_events.empty()) << s;
        // The cause must be cleared although nobody listens; otherwise the interrupt would stay
        // raised.
        EXPECT_EQ(reg(s, s == MAP_A ? A28_A_STATUS_A : A28_B_STATUS_A), 0) << s;
        EXPECT_FALSE(model(s)->irq_level());
    }
}

TEST_F(Events, NodesAreRecycledAndTheLineFollowsTheLastOne) {
    install(MAP_B);
    const u32 a = open_ok(MAP_B, record(CHK_DIGITAL_IN, 0, 3).put16(REC_MASK_A, 1));
    const u32 b = open_ok(MAP_B, record(CHK_DIGITAL_IN, 4, 7).put16(REC_MASK_A, 1));
    ASSERT_EQ(attach(a, on_event), 0);
    ASSERT_EQ(attach(b, on_event), 0);
    const u32 node_a = port(a)->node;
    const u16 line = mdd_cfg_read16(MAP_B, 128);
    EXPECT_NE(line, 0);
    EXPECT_EQ(close(a), 0);
    // The second channel still listens, so closing the first must leave the interrupt line
    // connected. Its node goes to the free list.
    EXPECT_EQ(mdd_cfg_read16(MAP_B, 128), line);
    EXPECT_EQ(obj(MAP_B)->free, node_a);
    const u32 c = open_ok(MAP_B, record(CHK_DIGITAL_IN, 8, 11).put16(REC_MASK_A, 1));
    ASSERT_EQ(attach(c, on_event), 0);
    EXPECT_EQ(port(c)->node, node_a) << "taken from the free list";
    EXPECT_EQ(obj(MAP_B)->free, 0u);
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(close(c), 0);
    // The line is released with the last listener, after the list of nodes in use has become
    // empty.
    EXPECT_EQ(mdd_cfg_read16(MAP_B, 128), 0);
    EXPECT_EQ(obj(MAP_B)->connected, 0u);
    EXPECT_EQ(obj(MAP_B)->first, 0u);
}

TEST_F(Events, ASecondRegistrationReplacesTheDelivery) {
    install(MAP_B);
    const u32 h = open_ok(MAP_B, record(CHK_DIGITAL_IN, 0, 3).put16(REC_MASK_A, 1));
    ASSERT_EQ(attach(h, on_event, 1), 0);
    const u32 node = port(h)->node;
    const u16 claims = reg(MAP_B, A28_B_CONTROL);
    // Attaching again to the same channel swaps the callback and user value in the node it already
    // has. No second node or unit is taken, so one edge still gives one event.
    ASSERT_EQ(attach(h, other_event, 2), 0);
    EXPECT_EQ(port(h)->node, node);
    EXPECT_EQ(nodes(MAP_B), 1u);
    EXPECT_EQ(reg(MAP_B, A28_B_CONTROL), claims) << "no further unit";
    g_events.clear();
    model(MAP_B)->drive(0, true);
    deliver();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].user, 1002u);
    // Code 100 takes a live block channel only, and then delivers into it.
    for (u32 bad : {0u, h, h + 2})
        EXPECT_EQ(set32(h, CHC_SET_EVENT_HANDLE, bad), ERR_HANDLE_INVALID);
    const u32 target = block_target(MAP_B);
    ASSERT_EQ(set32(h, CHC_SET_EVENT_HANDLE, target), 0);
    g_blocks.clear();
    // The line was left high by the first delivery, so it has to fall before it can rise again.
    // The fall is of kind B and reports nothing.
    model(MAP_B)->drive(0, false);
    model(MAP_B)->drive(0, true);
    deliver();
    ASSERT_EQ(g_blocks.size(), 1u);
    EXPECT_EQ(g_blocks[0].size(), 12u);
    EXPECT_EQ(mdd_get16(g_blocks[0].data()), 1);
    // The count stays at one: the block channel took the callback's place and did not join it.
    EXPECT_EQ(g_events.size(), 1u);
    EXPECT_EQ(nodes(MAP_B), 1u);
}

TEST_F(Events, AnEmptyListAcknowledgesEverything) {
    install(MAP_A);
    // Enabled directly in the register with no channel attached, so the handler runs with no node
    // to compare the cause with.
    model(MAP_A)->io_write(A28_A_ENABLE_A, 2, 1);
    model(MAP_A)->drive(16, true);
    EXPECT_EQ(reg(MAP_A, A28_A_STATUS_A), 1);
    // Called directly, without going through the interrupt delivery, so the status read before and
    // after shows the handler's work alone.
    a28_isr(obj(MAP_A), nullptr);
    EXPECT_EQ(reg(MAP_A, A28_A_STATUS_A), 0);
}

}  // namespace a28test
