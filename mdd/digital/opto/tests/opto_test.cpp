// The opto family driver: the conventions' conformance, identity and
// revision list, start and the value query.
#include "conformance.h"
#include "opto_test.h"

namespace optotest {
namespace {

void hold(sim::Board& b, u16 slot, bool on) {
    // The low four bits of the slot word give the module's slot, so 0x22 is slot 2.
    static_cast<sim::OptoModule*>(b.module(slot & 0xF, 0))->hold_busy(on);
}
u32 writes(sim::Board& b, u16 slot) {
    return static_cast<sim::OptoModule*>(b.module(slot & 0xF, 0))->writes();
}
// Event line channels on line 0 and on line 10, accepted as inputs or
// outputs by every build; one line each, so variant 1 has units for both.
conformance_params params(const char* name, u16 slot) {
    // The suite needs a record whose first is above its last. Outputs do not compare the two, so a
    // build without inputs uses the register sub-channel with last 0 instead; both must blame
    // REC_LAST.
    const u16 reversed_kind = OPTO_ROW.inputs ? CHK_DIGITAL_IN : CHK_SPECIAL;
    const u16 first = OPTO_ROW.inputs ? 3 : SUB_REGISTER;
    std::vector<u8> reversed = record(reversed_kind, first, 0).put16(REC_KIND_WORD, 1);
    return {name,
            kOptoBoard,
            opto_key_of(OPTO_TYPE),
            slot,
            EMPTY,
            OPTO_RECORD_MIN,
            lines(0, 0, 1),
            lines(10, 10, 1),
            record(CHK_AI, 0, 0),
            ERR_DEVICE_NOT_AVAILABLE,
            reversed,
            param_error(REC_LAST),
            3,
            hold,
            writes};
}
// Variant 1 (edge units) only where the build has inputs: the first-above-
// last case of the others is the register sub-channel, which variant 1
// lacks.
std::vector<conformance_params> configurations() {
    std::vector<conformance_params> v = {params("Variant2", V2)};
    if (OPTO_ROW.inputs) v.push_back(params("Variant1", V1));
    return v;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Opto, Conformance, ::testing::ValuesIn(configurations()),
                         conformance_name);

TEST_F(Opto, IdentityAndRevisionList) {
    EXPECT_EQ(mdd_class.object_size, 160);
    EXPECT_EQ(mdd_class.module_id, OPTO_TYPE);
    EXPECT_EQ(mdd_class.key, 0x8000 + OPTO_TYPE);
    EXPECT_STREQ(mdd_class.models, OPTO_ROW.model);
    EXPECT_STREQ(mdd_version_text, "1.F.001");
    // Twelve entries, three variants for each of four letters, then the end marker at index 12.
    // Index 7, for example, is variant 7 % 3 = 1 and letter 'A' + 7 / 3 = 'C'.
    for (u32 i = 0; i < 13; ++i) {
        mdd_revision_answer a{};
        EXPECT_TRUE(ioctl(IOCTL_MDD_GET_REVISION, &i, 4, &a, sizeof a));
        if (i == 12) {
            EXPECT_EQ(a.variant, MDD_REVISION_END);
            EXPECT_EQ(a.letter, MDD_REVISION_END);
            continue;
        }
        EXPECT_EQ(a.module_id, OPTO_TYPE) << i;
        EXPECT_EQ(a.variant, i % 3) << i;
        EXPECT_EQ(a.letter, 'A' + i / 3) << i;
    }
}

TEST_F(Opto, StartFindsVariantWatchdogAndEnableSource) {
    struct {
        u16 slot, variant, keep;
        u32 watchdog;
        u16 source;
    } cases[] = {
        {V2, 2, OPTO_KEEP, 1, 0},
        {V1, 1, OPTO_KEEP_V1, 1, 0},
        {V3, 3, OPTO_KEEP, 0, 1},
        {V2_PLAIN, 2, OPTO_KEEP, 0, 2},
    };
    for (const auto& c : cases) {
        install(c.slot);
        const opto_object* o = obj(c.slot);
        EXPECT_EQ(o->variant, c.variant) << c.slot;
        EXPECT_EQ(o->keep, c.keep) << c.slot;
        // The set bits carry the watchdog's period code, so they stay 0 while no watchdog channel
        // has been opened.
        EXPECT_EQ(o->set, 0) << c.slot;
        EXPECT_EQ(o->watchdog, c.watchdog) << c.slot;
        EXPECT_EQ(o->enable_source, c.source) << c.slot;
        EXPECT_EQ(o->clock, OPTO_CLOCK_HZ) << c.slot;
        // The probe leaves register 0 as it found it, semaphore free.
        EXPECT_EQ(reg(c.slot, OPTO_R_CONTROL) & (OPTO_C_RUNNING | OPTO_C_BUSY), 0) << c.slot;
    }
}

TEST_F(Opto, VariantOneWhenTheTypeRegisterReadsZero) {
    // The model is built as variant 3, so the variant 1 found below can only come from the type
    // register reading zero.
    board_text = testsupport::rack_text(
        {testsupport::opto_module(2, OPTO_TYPE, 3, 0x0900, "type_zero = 1")});
    // The board is built from board_text during set-up, so the new text takes effect only after
    // the fixture is torn down and set up again.
    TearDown();
    SetUp();
    install(V2);
    EXPECT_EQ(obj(V2)->variant, 1);
    EXPECT_EQ(obj(V2)->keep, OPTO_KEEP_V1);
}

TEST_F(Opto, QueryValueCountsLineAndEnableUsers) {
    install(V2);
    const u32 a = open_ok(V2, lines(0, 1));
    const u32 b = open_ok(V2, lines(1, 1));
    open_ok(V2, enable(false));
    // The request holds the kind at offset 0 and the index at offset 4; the count comes back as
    // the first 16-bit word of the answer.
    auto ask = [&](u32 kind, u32 index, u16* value) {
        u8 q[12] = {}, answer[8] = {};
        mdd_put32(q, kind);
        mdd_put32(q + 4, index);
        const u32 e = opto_query_value(obj(V2), q, answer);
        *value = mdd_get16(answer);
        return e;
    };
    u16 v = 0;
    EXPECT_EQ(ask(line_kind(), 0, &v), 0u);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(ask(line_kind(), 1, &v), 0u);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(ask(CHK_BIT, 0, &v), 0u);
    EXPECT_EQ(v, 1);
    // Index 20 is one past the last line, and the watchdog kind has no user count; both get the
    // same refusal.
    EXPECT_EQ(ask(line_kind(), 20, &v), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(ask(CHK_WATCHDOG, 0, &v), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(ask(line_kind(), 1, &v), 0u);
    EXPECT_EQ(v, 0);
}

}  // namespace optotest
