// The A32 driver's module code on the A32 models: start, calibration block,
// outputs of every register map, calibration, trigger, read-back and bit.
#include <cstdlib>

#include "a32_fixture.h"

using namespace a32test;
using mtest::Conformance;

namespace {

// ---- class values, start, revision ------------------------------------------------------

TEST_F(A32, ClassValuesAndRevisionList) {
    EXPECT_EQ(mdd_class.version_digit, '1');
    EXPECT_EQ(mdd_class.version_letter, 'M');
    EXPECT_EQ(mdd_class.release_letter, 'B');
    EXPECT_EQ(mdd_class.build, 1);
    EXPECT_EQ(mdd_class.day, 4);
    EXPECT_EQ(mdd_class.month, 2);
    EXPECT_EQ(mdd_class.year, 2014);
    EXPECT_EQ(mdd_class.module_id, 0x32);
    EXPECT_EQ(mdd_class.key, 0x8032);
    EXPECT_EQ(mdd_class.object_size, 184);
    EXPECT_STREQ(mdd_version_text, "1.M.002");
    EXPECT_STREQ(mdd_class.models, "Y-A32");
    const std::vector<std::pair<u16, char>> rows = {{0, 'A'}, {0, 'B'}, {0, 'C'}, {0, 'D'},
                                                    {1, 'B'}, {1, 'C'}, {1, 'D'}, {0, 'E'},
                                                    {1, 'E'}, {2, 'E'}, {3, 'E'}};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(mdd_revisions[i].variant, rows[i].first) << i;
        EXPECT_EQ(mdd_revisions[i].letter, rows[i].second) << i;
    }
    EXPECT_EQ(mdd_revisions[rows.size()].variant, MDD_REVISION_END);
    EXPECT_EQ(mdd_revisions[rows.size()].letter, MDD_REVISION_END);
}

TEST(A32Revision, FromConfigurationRegister8) {
    struct row {
        u16 w, revision;
    } rows[] = {{5 << 3, 5}, {0x0028, 5}, {0xFF28, 5},  {0x0300, 3}, {0x0000, 0},
                {0x0008, 1}, {0x0100, 1}, {0x00F8, 31}, {0x0507, 5}};
    for (const row& r : rows) EXPECT_EQ(a32_revision_from_cfg8(r.w), r.revision) << r.w;
}

TEST_F(A32, StartReadsRevisionVariantAndIdlesOlderMaps) {
    struct row {
        u16 slot, revision, variant;
    } rows[] = {{D0, 5, 0}, {D2, 5, 2}, {C0, 4, 0}, {B0, 3, 0}, {A2, 2, 0}, {A0, 0, 0}};
    for (const row& r : rows) {
        ASSERT_EQ(start(r.slot), 0u) << r.slot;
        EXPECT_EQ(obj(r.slot)->revision, r.revision) << r.slot;
        EXPECT_EQ(obj(r.slot)->variant, r.variant) << r.slot;
        EXPECT_EQ(obj(r.slot)->base.par.state, MDD_STATE_STARTED);
        const bool idle = r.revision < 3;
        bool wrote_idle = false;
        for (auto& w : writes(r.slot))
            if (w.reg == A32_REG_CONTROL && w.value == A32_IDLE_COMMAND) wrote_idle = true;
        EXPECT_EQ(wrote_idle, idle) << r.slot;
    }
}

// ---- calibration block ------------------------------------------------------------------------

struct area {
    u16 id = 0, pointer = 0, length = 0;
};
area find_area(sim::A32Module* m) {
    const auto& e = m->eeprom()->contents();
    for (u32 id = EEPROM_FIRST_KEYED_AREA; id <= EEPROM_LAST_KEYED_AREA; ++id) {
        const u16 p = static_cast<u16>(e[2 * id] | (e[2 * id + 1] << 8));
        if (p == 0 || p == 0xFFFF) continue;
        if (e[p + 16] == EEPROM_KEY_MARKER && (e[p + 18] | (e[p + 19] << 8)) == A32_KEY)
            return {static_cast<u16>(id), p, static_cast<u16>(e[p + 2] | (e[p + 3] << 8))};
    }
    return {};
}

TEST_F(A32, CalibrationBlockByVariantAndRevision) {
    struct row {
        u16 slot;
        u16 length;  // area data length; 0: no block
    } rows[] = {{D0, 1294}, {D1, 1134}, {C0, 0}};
    for (const row& r : rows) {
        ASSERT_EQ(start(r.slot, true), 0u);
        const area a = find_area(model(r.slot));
        EXPECT_EQ(a.length, r.length) << r.slot;
        if (!r.length) {
            EXPECT_EQ(obj(r.slot)->cal_area, 0) << r.slot;
            continue;
        }
        EXPECT_EQ(obj(r.slot)->cal_area, a.id);
        const auto& e = model(r.slot)->eeprom()->contents();
        const u8* d = e.data() + a.pointer + 16;
        EXPECT_EQ(d[4] & 1, 1) << "initialised mark";
        EXPECT_EQ(d[8] | d[9] << 8, 2);
        EXPECT_EQ(d[10] | d[11] << 8, 6);
        EXPECT_EQ(d[12] | d[13] << 8, 1);
        for (u32 i = 14; i < a.length; ++i) ASSERT_EQ(d[i], 0) << i;
        ASSERT_NE(obj(r.slot)->cal_copy, 0u);
        EXPECT_EQ(std::memcmp(ptr_at<u8>(obj(r.slot)->cal_copy), d, a.length), 0);
    }
}

// An existing block too small for the variant: one of the older layout
// (header word 1) is made anew at full length, any other is kept.
TEST_F(A32, TooSmallBlockIsRecreatedOnlyForHeaderWordOne) {
    for (u16 word : {u16(1), u16(7)}) {
        std::vector<u8> image = sim::build_eeprom_image({0x32, 0, 5}, 8192);
        std::vector<u8> small(100, 0);
        small[0] = static_cast<u8>(word);
        ASSERT_TRUE(sim::add_keyed_area(image, A32_KEY, small, A32_CAL_INITIALISED));
        model(D0)->eeprom()->load(image);
        ASSERT_EQ(start(D0, true), 0u);
        const area a = find_area(model(D0));
        if (word == 1) {
            EXPECT_EQ(a.length, 1294);
            EXPECT_EQ(obj(D0)->cal_area, a.id);
        } else {
            EXPECT_EQ(a.length, 108);
            EXPECT_EQ(obj(D0)->cal_area, a.id);
        }
        TearDown();
        SetUp();
    }
}

}  // namespace

// ---- the conventions every driver follows ----------------------------------------------------

namespace {

mtest::conformance_params conformance(const char* name, u16 slot) {
    mtest::conformance_params p;
    p.name = name;
    p.board = kBoard;
    p.key = A32_KEY;
    p.slot = slot;
    p.empty_slot = slot_of(12);
    p.min_length = A32_RECORD_LENGTH;
    p.good = A32::ao(0, 0, RNG_BIP_10V, A32_FLAG_UNCORRECTED);
    p.unknown_kind = A32::record(0x0999, 0, 0);
    p.unknown_code = ERR_DEVICE_NOT_AVAILABLE;
    p.reversed = A32::ao(2, 1, RNG_BIP_10V, A32_FLAG_UNCORRECTED);
    p.reversed_code = param_error(4);
    p.module_codes = 13;
    auto m = [](sim::Board& b, u16 s) {
        return static_cast<sim::A32Module*>(b.module(s & 0xF, 0));
    };
    p.hold_semaphore = [m](sim::Board& b, u16 s, bool held) { m(b, s)->set_busy(held); };
    p.writes = [m](sim::Board& b, u16 s) { return static_cast<u32>(m(b, s)->writes().size()); };
    return p;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(A32, Conformance,
                         ::testing::Values(conformance("GroupA", A2), conformance("GroupD", DF0)),
                         mtest::conformance_name);
