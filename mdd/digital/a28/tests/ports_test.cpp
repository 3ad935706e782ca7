// The A28 ports and the enable switch on both register maps.
#include "a28_test.h"

namespace a28test {

TEST_F(A28, PortOpenTables) {
    for (u16 s : {MAP_A, MAP_B, MAP_A_V2, MAP_B_V2}) install(s);
    struct {
        const char* what;
        u16 slot, kind, first, last, flags;
        u16 status;
        u8 type;
        u16 out, in, dir, shift, mask, dir_mask;
    } cases[] = {
        // map A
        {"A 4-11", MAP_A, CHK_DIGITAL_IO, 4, 11, 1, 0, DT_UCHAR, 54, 48, 60, 4, 0xFF0, 0x600},
        {"A 0-15", MAP_A, CHK_DIGITAL_OUT, 0, 15, 1, 0, DT_USHORT, 54, 48, 60, 0, 0xFFFF, 0xF00},
        {"A 24-35", MAP_A, CHK_DIGITAL_IN, 24, 35, 1, 0, DT_USHORT, 56, 50, 60, 4, 0xFFF0, 0xE000},
        {"A 17", MAP_A, CHK_DIGITAL_IN, 17, 17, 1, 0, DT_UCHAR, 58, 52, 60, 1, 0x2, 0x2},
        {"A 37", MAP_A, CHK_DIGITAL_OUT, 37, 37, 1, 0, DT_UCHAR, 58, 52, 60, 4, 0x10, 0x10},
        {"A 4-9", MAP_A, CHK_DIGITAL_IN, 4, 9, 1, 0x04DE, 0, 0, 0, 0, 0, 0, 0},
        {"A 16-17", MAP_A, CHK_DIGITAL_IN, 16, 17, 1, 0x04DE, 0, 0, 0, 0, 0, 0, 0},
        {"A 2-5", MAP_A, CHK_DIGITAL_IN, 2, 5, 1, 0x02DE, 0, 0, 0, 0, 0, 0, 0},
        {"A 12-19", MAP_A, CHK_DIGITAL_IN, 12, 19, 1, 0x04DE, 0, 0, 0, 0, 0, 0, 0},
        {"A 19", MAP_A, CHK_DIGITAL_IN, 19, 19, 1, 0x02DE, 0, 0, 0, 0, 0, 0, 0},
        {"A 39", MAP_A, CHK_DIGITAL_IN, 39, 39, 1, 0x02DE, 0, 0, 0, 0, 0, 0, 0},
        {"A 8-4", MAP_A, CHK_DIGITAL_IN, 8, 4, 1, 0x04DE, 0, 0, 0, 0, 0, 0, 0},
        {"A shared", MAP_A, CHK_DIGITAL_IN, 0, 3, 0, 0x06DE, 0, 0, 0, 0, 0, 0, 0},
        {"A variant 2", MAP_A_V2, CHK_DIGITAL_IN, 16, 16, 1, 0x02DE, 0, 0, 0, 0, 0, 0, 0},
        // map B
        {"B 3-9", MAP_B, CHK_DIGITAL_IN, 3, 9, 0, 0, DT_UCHAR, 14, 8, 26, 3, 0x3F8, 0x3F8},
        {"B 36-38", MAP_B, CHK_DIGITAL_IO, 36, 38, 1, 0, DT_UCHAR, 10, 4, 22, 8, 0x700, 0x700},
        {"B 16-18", MAP_B, CHK_DIGITAL_OUT, 16, 18, 1, 0, DT_UCHAR, 10, 4, 22, 0, 0x7, 0x7},
        {"B 20-35", MAP_B, CHK_DIGITAL_IN, 20, 35, 1, 0, DT_USHORT, 12, 6, 24, 0, 0xFFFF, 0xFFFF},
        {"B 14-20", MAP_B, CHK_DIGITAL_IN, 14, 20, 0, 0x02DE, 0, 0, 0, 0, 0, 0, 0},
        {"B 35-36", MAP_B, CHK_DIGITAL_IN, 35, 36, 0, 0x02DE, 0, 0, 0, 0, 0, 0, 0},
        {"B shared output", MAP_B, CHK_DIGITAL_OUT, 0, 3, 0, 0x06DE, 0, 0, 0, 0, 0, 0, 0},
        {"B shared both ways", MAP_B, CHK_DIGITAL_IO, 0, 3, 0, 0x06DE, 0, 0, 0, 0, 0, 0, 0},
        {"B variant 2", MAP_B_V2, CHK_DIGITAL_IN, 36, 38, 0, 0x02DE, 0, 0, 0, 0, 0, 0, 0},
    };
    // The rows run in order on the same four modules, so what one row leaves open would still be
    // claimed for the next.
    for (const auto& c : cases) {
        u32 st = 0;
        const u32 h = open(c.slot, record(c.kind, c.first, c.last, c.flags), &st);
        // An assertion, not an expectation: the handle is turned into a node pointer below, which
        // needs the open to have gone as the row says.
        ASSERT_EQ(st, c.status) << c.what;
        // A refused open has no node to look at; the zeros that fill the rest of such a row are
        // never compared.
        if (c.status) continue;
        channel_node* n = ptr_at<channel_node>(h);
        const a28_port* p = a28_data<a28_port>(n);
        EXPECT_EQ(n->data_type, c.type) << c.what;
        EXPECT_EQ(p->out_reg, c.out) << c.what;
        EXPECT_EQ(p->in_reg, c.in) << c.what;
        EXPECT_EQ(p->dir_reg, c.dir) << c.what;
        EXPECT_EQ(p->shift, c.shift) << c.what;
        EXPECT_EQ(p->line_mask, c.mask) << c.what;
        EXPECT_EQ(p->dir_mask, c.dir_mask) << c.what;
        // Only a pure input goes without a write handler; an output and a both-ways port have one.
        EXPECT_EQ(n->write_handler != 0, c.kind != CHK_DIGITAL_IN) << c.what;
        // The rows for the variant 2 modules are all refused, so each node that gets here must
        // have the events bit.
        EXPECT_EQ((n->access & CHANNEL_ACCESS_EVENTS) != 0, c.slot == MAP_A || c.slot == MAP_B)
            << c.what;
        // Needed between rows: "A 4-11" and "A 0-15" are both exclusive and overlap, so the second
        // would be refused with the first still open.
        EXPECT_EQ(close(h), 0) << c.what;
    }
}

TEST_F(A28, RecordFieldsInOrder) {
    install(MAP_B);
    struct {
        const char* what;
        record r;
        u16 status;
    } cases[] = {
        {"read access", record(CHK_DIGITAL_IN, 0, 3).put16(REC_READ, 0), 0x0ADE},
        {"write access", record(CHK_DIGITAL_OUT, 0, 3).put16(REC_WRITE, 2), 0x0CDE},
        {"first before read", record(CHK_DIGITAL_IN, 40, 3).put16(REC_READ, 0), 0x02DE},
        {"switch first", record(CHK_BIT, 1, 0), 0x02DE},
        {"switch last", record(CHK_BIT, 0, 1), 0x04DE},
        {"switch read", record(CHK_BIT, 0, 0).put16(REC_READ, 0), 0x0ADE},
        {"switch write", record(CHK_BIT, 0, 0).put16(REC_WRITE, 0), 0x0CDE},
    };
    // Refused opens give no handle, so there is nothing to close between rows.
    for (const auto& c : cases) EXPECT_EQ(open_status(MAP_B, c.r), c.status) << c.what;
    // An input ignores its write access, and a long record is cut to 34.
    std::vector<u8> in = record(CHK_DIGITAL_IN, 0, 3).put16(REC_WRITE, 7);
    // The 26 added bytes are 0xEE rather than zero, so a driver that took them for fields would be
    // likely to show it.
    in.resize(60, 0xEE);
    EXPECT_NE(open_ok(MAP_B, in), 0u);
    // A 14-byte record opens with both event masks zero.
    std::vector<u8> shortest = record(CHK_DIGITAL_IN, 4, 7);
    shortest.resize(14);
    EXPECT_NE(open_ok(MAP_B, shortest), 0u);
}

// Follows the claim table through shared, exclusive and refused opens. A map B entry counts the
// line's users in its low bits and has 0x8000 set while an exclusive claim stands.
TEST_F(A28, ClaimsAndRefusalsLeaveNothingBehind) {
    install(MAP_A);
    install(MAP_B);
    // Map B: inputs share, an exclusive output over an exclusive claim is
    // refused and leaves the table as it was.
    const u32 in1 = open_ok(MAP_B, record(CHK_DIGITAL_IN, 0, 7, 0));
    const u32 in2 = open_ok(MAP_B, record(CHK_DIGITAL_IN, 4, 5, 0));
    EXPECT_EQ(model(MAP_B)->claim_entry(4), 2);
    const u32 out = open_ok(MAP_B, record(CHK_DIGITAL_OUT, 6, 9));
    EXPECT_EQ(model(MAP_B)->claim_entry(6), 0x8002);
    EXPECT_EQ(model(MAP_B)->claim_entry(9), 0x8001);
    EXPECT_EQ(open_status(MAP_B, record(CHK_DIGITAL_IO, 9, 12)), ERR_DEVICE_IN_USE);
    EXPECT_EQ(model(MAP_B)->claim_entry(10), 0);
    EXPECT_EQ(model(MAP_B)->claim_entry(9), 0x8001);
    EXPECT_NE(open_ok(MAP_B, record(CHK_DIGITAL_IN, 9, 9, 0)), 0u) << "a shared reader";
    EXPECT_EQ(close(out), 0);
    EXPECT_EQ(model(MAP_B)->claim_entry(6), 1);
    EXPECT_EQ(model(MAP_B)->claim_entry(9), 1);
    // Map A: every port exclusive.
    const u32 a = open_ok(MAP_A, record(CHK_DIGITAL_OUT, 20, 27));
    EXPECT_EQ(reg(MAP_A, A28_A_CLAIM_HIGH), 0xFF);
    EXPECT_EQ(open_status(MAP_A, record(CHK_DIGITAL_IN, 24, 27)), ERR_DEVICE_IN_USE);
    EXPECT_EQ(reg(MAP_A, A28_A_CLAIM_HIGH), 0xFF);
    EXPECT_EQ(reg(MAP_A, A28_A_DIRECTION), 0x3000);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(in1), 0);
    EXPECT_EQ(close(in2), 0);
    for (u16 l = 0; l < A28_LINES; ++l) EXPECT_EQ(obj(MAP_A)->use[l], 0) << l;
}

// Two ways to the same end state: round 0 closes each channel, round 1 leaves them open and resets
// the module. The opens of round 1 also show that round 0 gave back its claims.
TEST_F(A28, ClosingAllAndResetLeaveTheRegistersClear) {
    struct {
        u16 slot;
        std::vector<u16> regs;
    } maps[] = {
        {MAP_A,
         {A28_A_CLAIM_LOW, A28_A_CLAIM_HIGH, A28_A_CLAIM, A28_A_DIRECTION, A28_A_ENABLE_A,
          A28_A_ENABLE_B}},
        {MAP_B, {A28_B_DIR_LOW, A28_B_DIR_HIGH, A28_B_DIR_DIRECT, A28_B_ENABLE_A, A28_B_ENABLE_B}}};
    for (const auto& m : maps) {
        install(m.slot);
        for (int round = 0; round < 2; ++round) {
            std::vector<u32> hs;
            for (auto r :
                 {record(CHK_DIGITAL_OUT, 0, 7).put16(REC_MASK_A, 0x81),
                  record(CHK_DIGITAL_IO, 20, 23).put16(REC_MASK_B, 1),
                  record(CHK_DIGITAL_IN, 36, 36).put16(REC_MASK_A, 1), record(CHK_BIT, 0, 0)}) {
                hs.push_back(open_ok(m.slot, r));
                // The enable switch is not a port and gets no event; the three ports do, so that
                // there is an interrupt connection to take down.
                if (mdd_get16(r.bytes.data()) != CHK_BIT) {
                    EXPECT_EQ(attach(hs.back(), nullptr), 0);
                }
            }
            if (round == 0) {
                for (u32 h : hs) EXPECT_EQ(close(h), 0);
            } else {
                EXPECT_EQ(entry(m.slot, SVC_RESET, nullptr, 0, 0).status, 0u);
            }
            for (u16 r : m.regs) EXPECT_EQ(reg(m.slot, r), 0) << m.slot << " " << r << " " << round;
            if (m.slot == MAP_B) {
                for (u16 l = 0; l < A28_LINES; ++l) EXPECT_EQ(model(MAP_B)->claim_entry(l), 0) << l;
                // Bits 0 and 15 of the control register are masked out and not checked.
                EXPECT_EQ(reg(MAP_B, A28_B_CONTROL) & 0x7FFE, 0);
            }
            for (u16 l = 0; l < A28_LINES; ++l) EXPECT_EQ(obj(m.slot)->use[l], 0) << l;
            EXPECT_EQ(obj(m.slot)->switch_count, 0);
            EXPECT_EQ(mdd_cfg_read16(m.slot, 128), 0) << "disconnected";
            EXPECT_FALSE(model(m.slot)->semaphore_taken());
        }
    }
}

// Takes outputs, inputs and the enable switch through one sequence on each map, where later
// expectations rest on levels driven earlier.
TEST_F(A28, LinesFollowWritesAndInputsAreRead) {
    for (u16 s : {MAP_A, MAP_B}) {
        install(s);
        sim::A28Module* m = model(s);
        const u32 sw = open_ok(s, record(CHK_BIT, 0, 0));
        const u32 out = open_ok(s, record(CHK_DIGITAL_OUT, 4, 11));
        const u32 in = open_ok(s, record(CHK_DIGITAL_IN, 20, 35));
        const u32 d = open_ok(s, record(CHK_DIGITAL_OUT, 37, 37));
        EXPECT_EQ(write_u8(out, 0xA5), 0);
        EXPECT_EQ(write_u8(d, 1), 0);
        EXPECT_EQ(m->lines() & 0xFF0, 0u) << "outputs are off until the switch";
        // Starts at 9, so that a read which stores nothing cannot pass for a switch that is off.
        u8 on = 9;
        EXPECT_EQ(read_u8(sw, &on), 0);
        EXPECT_EQ(on, 0);
        EXPECT_EQ(write_u8(sw, 1), 0);
        EXPECT_EQ(read_u8(sw, &on), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ((m->lines() >> 4) & 0xFF, 0xA5u) << s;
        EXPECT_TRUE(m->line(37));
        m->drive(21, true);
        m->drive(35, true);
        m->drive(4, false);  // an output line shows its output
        u16 v = 0;
        EXPECT_EQ(read_u16(in, &v), 0);
        EXPECT_EQ(v, 0x8002) << s;
        // Codes 171 and 172 turn the lines around; not on an input.
        EXPECT_EQ(value_command(in, CHC_SET_BITS, 0), ERR_NO_ACCESS_SERVICE);
        EXPECT_EQ(value_command(out, CHC_CLEAR_BITS, 0), 0);
        m->drive(5, true);
        EXPECT_EQ((m->lines() >> 4) & 0xFF, 0x02u) << "inputs now";
        EXPECT_EQ(value_command(out, CHC_SET_BITS, 0), 0);
        // Turning the lines back to outputs restores 0xA5 without a write, so the output value has
        // to survive the turn.
        EXPECT_EQ((m->lines() >> 4) & 0xFF, 0xA5u);
        u32 base = 0;
        EXPECT_EQ(query32(out, CHC_STATUS, &base), 0);
        EXPECT_EQ(base, obj(s)->reg_base);
        EXPECT_EQ(write_u8(sw, 0), 0);
        EXPECT_EQ((m->lines() >> 4) & 0xFF, 0u);
        // A second switch with the claim held is refused.
        EXPECT_EQ(open_status(s, record(CHK_BIT, 0, 0)), ERR_DEVICE_IN_USE);
        EXPECT_EQ(close(sw), 0);
        // The exclusive switch is closed by now, so an open without the exclusive flag succeeds.
        EXPECT_NE(open_ok(s, record(CHK_BIT, 0, 0, 0)), 0u);
    }
}

// Shows which operations depend on the module's semaphore by having the model hold it as another
// party would.
TEST_F(A28, TheSemaphoreOnWrites) {
    for (u16 s : {MAP_A, MAP_B}) {
        install(s);
        sim::A28Module* m = model(s);
        const u32 whole = open_ok(s, record(CHK_DIGITAL_OUT, 0, 15));
        const u32 part = open_ok(s, record(CHK_DIGITAL_OUT, 20, 27));
        const u32 sw = open_ok(s, record(CHK_BIT, 0, 0));
        m->hold_semaphore(true);
        const u32 before = m->writes();
        // The whole register needs no semaphore; the others try once.
        EXPECT_EQ(write_u16(whole, 0x1234), 0);
        // Exactly one write: the data itself, with none spent on the semaphore.
        EXPECT_EQ(m->writes(), before + 1);
        EXPECT_EQ(reg(s, s == MAP_A ? A28_A_OUT_LOW : A28_B_OUT_LOW), 0x1234);
        EXPECT_EQ(write_u8(part, 0xFF), ERR_BUS_SEMAPHORE);
        EXPECT_EQ(write_u8(sw, 1), ERR_BUS_SEMAPHORE);
        EXPECT_EQ(value_command(part, CHC_CLEAR_BITS, 0), ERR_BUS_SEMAPHORE);
        // The three refusals above must come before any register write, so the count has not
        // moved.
        EXPECT_EQ(m->writes(), before + 1) << "a busy semaphore is never written";
        // A close works while another party holds it, and leaves it held.
        EXPECT_EQ(close(part), 0);
        EXPECT_TRUE(m->semaphore_taken());
        m->hold_semaphore(false);
        EXPECT_EQ(write_u8(sw, 1), 0);
        // The driver took the semaphore for the switch write and must have given it back by the
        // time the write returns.
        EXPECT_FALSE(m->semaphore_taken());
    }
}

}  // namespace a28test
