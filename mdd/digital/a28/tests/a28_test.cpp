// The A28 driver: the conventions' conformance on both maps, identity,
// start and the value query.
#include "a28_test.h"
#include "conformance.h"

namespace a28test {
namespace {

// The low nibble of the linear slot picks the module, so 0x22 gives board slot 2. The cast is
// unchecked: the slot must hold an A28, and EMPTY must not be passed.
void hold(sim::Board& b, u16 slot, bool on) {
    static_cast<sim::A28Module*>(b.module(slot & 0xF, 0))->hold_semaphore(on);
}
u32 writes(sim::Board& b, u16 slot) {
    return static_cast<sim::A28Module*>(b.module(slot & 0xF, 0))->writes();
}
conformance_params params(const char* name, u16 slot) {
    record good(CHK_DIGITAL_IN, 0, 3), second(CHK_DIGITAL_IN, 4, 7);
    good.put16(REC_MASK_A, 1);
    second.put16(REC_MASK_A, 1);
    return {name,
            kA28Board,
            A28_KEY,
            slot,
            EMPTY,
            A28_RECORD_MIN,
            good,
            second,
            record(0x0203, 0, 0),
            ERR_DEVICE_NOT_AVAILABLE,
            record(CHK_DIGITAL_IN, 3, 0),
            param_error(REC_LAST),
            6,
            hold,
            writes};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(A28, Conformance,
                         ::testing::Values(params("MapA", MAP_A), params("MapB", MAP_B)),
                         conformance_name);

TEST_F(A28, IdentityAndRevisionList) {
    EXPECT_EQ(mdd_class.object_size, 196);
    EXPECT_EQ(mdd_class.module_id, 0x28);
    EXPECT_EQ(mdd_class.key, 0x8028);
    EXPECT_STREQ(mdd_class.models, "Y-A28");
    EXPECT_STREQ(mdd_version_text, "2.A.001");
    // The last row, 0xFFFF in both fields, is the end mark. The query still succeeds for index 7,
    // so a caller finds the end by the answer and not by the call's result.
    const u16 rows[][2] = {{0x0000, 'A'}, {0x0100, 'B'}, {0x0101, 'B'}, {0x0102, 'B'},
                           {0x0100, 'D'}, {0x0101, 'D'}, {0x0102, 'D'}, {0xFFFF, 0xFFFF}};
    for (u32 i = 0; i < 8; ++i) {
        mdd_revision_answer a{};
        EXPECT_TRUE(ioctl(IOCTL_MDD_GET_REVISION, &i, 4, &a, sizeof a));
        EXPECT_EQ(a.variant, rows[i][0]) << i;
        EXPECT_EQ(a.letter, rows[i][1]) << i;
    }
}

TEST_F(A28, StartTakesIdentityAndClearsTheClaimTable) {
    // A table left from before: the start clears it when the module asks.
    model(MAP_B_RESET)->io_write(A28_B_CLAIM_INDEX, 2, 5);
    // Applies to entry 5, selected by the index write before it. Both writes have to come before
    // the installs, since it is the start that clears the table.
    model(MAP_B_RESET)->io_write(A28_B_CLAIM_UPDATE, 2, 0x8003);
    for (u16 s : {MAP_A, MAP_B, MAP_B_V2, MAP_A_V2, MAP_B_RESET}) install(s);
    // Variant and revision come from the rack text: 0x0101 gives variant 1, 0x0102 gives 2. Of
    // these four modules one states a logic level, so the others start with 0.
    struct {
        u16 slot, variant, revision, logic;
    } cases[] = {{MAP_A, 1, 2, 0}, {MAP_B, 1, 4, 4}, {MAP_B_V2, 2, 4, 0}, {MAP_A_V2, 2, 2, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(obj(c.slot)->base.par.state, MDD_STATE_STARTED);
        EXPECT_EQ(obj(c.slot)->variant, c.variant) << c.slot;
        EXPECT_EQ(obj(c.slot)->revision, c.revision) << c.slot;
        EXPECT_EQ(obj(c.slot)->logic_level, c.logic) << c.slot;
    }
    EXPECT_EQ(obj(MAP_A)->reg_base, 0x0900);
    EXPECT_EQ(model(MAP_B_RESET)->claim_entry(5), 0);
    EXPECT_EQ(reg(MAP_B_RESET, A28_B_CONTROL) & A28_B_TABLE_RESET, 0);
    EXPECT_EQ(reg(MAP_B_RESET, A28_B_CONTROL) & A28_B_SEMAPHORE, 0);
    // Without the request the table is not touched.
    EXPECT_EQ(model(MAP_B)->writes(), 0u);
}

TEST_F(A28, ValueQuery) {
    install(MAP_B);
    record in(CHK_DIGITAL_IN, 0, 7, 0);
    ASSERT_NE(open_ok(MAP_B, in), 0u);
    ASSERT_NE(open_ok(MAP_B, record(CHK_DIGITAL_IN, 5, 5, 0)), 0u);
    ASSERT_NE(open_ok(MAP_B, record(CHK_BIT, 0, 0)), 0u);
    struct {
        u32 kind, index;
        u16 status, value;
    } cases[] = {{CHK_DIGITAL_IN, 5, 0, 2},       {CHK_DIGITAL_IO, 4, 0, 1},
                 {CHK_DIGITAL_OUT, 8, 0, 0},      {CHK_BIT, 0, 0, 1},
                 {CHK_DIGITAL_IN, 39, 0x15E0, 0}, {CHK_DIGITAL_IN, 0xFFFFFFFF, 0x15E0, 0},
                 {CHK_COUNTER, 0, 0x15E0, 0}};
    for (const auto& c : cases) {
        u8 q[12] = {}, answer[8] = {};
        mdd_put32(q, c.kind);
        mdd_put32(q + 4, c.index);
        EXPECT_EQ(a28_query_value(obj(MAP_B), q, answer), c.status) << c.kind << " " << c.index;
        if (!c.status) {
            EXPECT_EQ(mdd_get16(answer), c.value) << c.kind << " " << c.index;
        }
    }
}

// The watchdog record here is readable, which variant 1 refuses as a parameter error (0x0ADE).
// Getting ERR_DEVICE_NOT_AVAILABLE instead shows that the variant is judged before the record's
// fields.
TEST_F(A28, CountersAndWatchdogOnlyOnVariant1) {
    install(MAP_B_V2);
    install(MAP_A_V2);
    for (u16 s : {MAP_B_V2, MAP_A_V2})
        for (u16 kind : {CHK_COUNTER, CHK_WATCHDOG})
            EXPECT_EQ(open_status(s, record(kind, 0, 0)), ERR_DEVICE_NOT_AVAILABLE) << s << kind;
    // The semaphore is given back on that refusal too.
    EXPECT_FALSE(model(MAP_B_V2)->semaphore_taken());
    EXPECT_FALSE(model(MAP_A_V2)->semaphore_taken());
}

}  // namespace a28test
