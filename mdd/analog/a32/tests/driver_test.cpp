// The A32 driver's module code on the A32 models: start, calibration block,
// outputs of every register map, calibration, trigger, read-back and bit.
#include <array>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "a32_fixture.h"
#include "board/cpu.h"
#include "sim/interrupts.h"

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

TEST_F(A32, CalibrationBlockByVariantAndRevision) {
    struct row {
        u16 slot;
        u16 length;  // area data length; 0: no block
    } rows[] = {{D0, 1294}, {D1, 1134}, {C0, 0}};
    for (const row& r : rows) {
        ASSERT_EQ(start(r.slot, true), 0u);
        const sim::keyed_area a = block(r.slot);
        EXPECT_EQ(a.length, r.length) << r.slot;
        if (!r.length) {
            EXPECT_EQ(obj(r.slot)->cal_area, 0) << r.slot;
            continue;
        }
        EXPECT_EQ(obj(r.slot)->cal_area, a.id);
        const auto& e = model(r.slot)->eeprom()->contents();
        const u8* d = e.data() + a.offset + sizeof(eeprom_area_header);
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
        const sim::keyed_area a = block(D0);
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

// ---- outputs: codes, complement, limits ---------------------------------------------------------

namespace {

// The set-point register value a write leaves for channel i of a group.
u16 setpoint(A32& t, u16 slot, u32 i) {
    switch (a32_group_of(t.model(slot)->revision())) {
        case a32_group::A: return t.reg(slot, A32_REG_PORT);
        case a32_group::B:
        case a32_group::C: return t.reg(slot, a32_reg_setpoint_a(i));
        case a32_group::D: break;
    }
    return t.reg(slot, a32_reg_setpoint_d(i));
}

}  // namespace

// The nominal scale at both ends of each range, per register map and
// variant (uncorrected opens convert through it and never clamp).
TEST_F(A32, NominalCodesAtBothEnds) {
    struct row {
        u16 slot, range;
        i32 value;
        u16 code;
    } rows[] = {
        {D0, RNG_BIP_10V, -10000000, 0},
        {D0, RNG_BIP_10V, 10000000, 0xFFFF},
        {D0, RNG_UNI_2V5, 0, 0},
        {D0, RNG_UNI_2V5, 2500000, 0xFFFF},
        {D0, RNG_CURRENT_20MA, 20000000, 0xFFFF},

        {D2, RNG_BIP_5V, -5000000, 0},
        {D2, RNG_BIP_5V, 5000000, 0x3FFF},

        {A2, RNG_BIP_5V, 5000000, 0},
        {A2, RNG_BIP_5V, -5000000, 0xFFFF},
        {A0, RNG_BIP_5V, -5000000, 0},
        {A0, RNG_BIP_5V, 5000000, 0xFFFF},
        {C0, RNG_UNI_2V5, 0, 0x8000},
        {C0, RNG_BIP_5V, 5000000, 0},
        {C0, RNG_BIP_5V, -5000000, 0xFFFF},
    };
    for (u16 s : {D0, D2, A2, A0, C0, B0}) ASSERT_EQ(start(s), 0u);
    for (const row& r : rows) {
        u32 status = 0;
        const u32 h = open(r.slot, ao(1, 1, r.range, A32_FLAG_UNCORRECTED), &status);
        ASSERT_NE(h, 0u) << r.slot << " " << r.range << " " << std::hex << status;
        EXPECT_EQ(write32(h, r.value), 0) << r.range;
        EXPECT_EQ(setpoint(*this, r.slot, 1), r.code) << r.slot << " " << r.range << " " << r.value;
        EXPECT_EQ(close(h), 0);
    }
    // The scale itself where the register shows another code: group B
    // writes its codes by the raw rule, group C's unipolar ends lie beyond
    // the value limits.
    const row scales[] = {
        {B0, RNG_UNI_5V, 0, 0},
        {B0, RNG_UNI_5V, 5000000, 0xFFFF},
        {B0, RNG_BIP_2V5, -2500000, 0},
        {B0, RNG_BIP_2V5, 2500000, 0xFFFF},
        {B0, RNG_CURRENT_20MA, 0, 0},
        {B0, RNG_CURRENT_20MA, 20000000, 0xFFFF},
        {A2, RNG_CURRENT_20MA, 0, 0},
        {A2, RNG_CURRENT_20MA, 20000000, 0xFFFF},
        {A2, RNG_UNI_10V, 10000000, 0xFFFF},
        {A0, RNG_CURRENT_20MA, 20000000, 0xFFFF},
        {C0, RNG_UNI_2V5, 2500076, 0},
        {C0, RNG_UNI_10V, 10000305, 0},
    };
    for (const row& r : scales) {
        const u32 h = open(r.slot, ao(1, 1, r.range, A32_FLAG_UNCORRECTED));
        ASSERT_NE(h, 0u) << r.slot << " " << r.range;
        EXPECT_EQ(a32_nominal_code(a32_chan(ptr_at<channel_node>(h)), 1, r.value), r.code)
            << r.slot << " " << r.range << " " << r.value;
        EXPECT_EQ(close(h), 0);
    }
    // Range 131's scale reaches full scale at -(20 mA + 20 mA / F), beyond
    // its value limits; it needs a variant with current ranges.
    for (auto [slot, end, f] :
         {std::tuple{D0, -20000305, 0xFFFF}, std::tuple{D2, -20001220, 0x3FFF}}) {
        const u32 h = open(slot, ao(0, 0, RNG_CURRENT_NEG_20MA, A32_FLAG_UNCORRECTED));
        ASSERT_NE(h, 0u);
        const a32_channel* c = a32_chan(ptr_at<channel_node>(h));
        EXPECT_EQ(a32_nominal_code(c, 0, 0), 0);
        EXPECT_EQ(a32_nominal_code(c, 0, end), f);
        EXPECT_EQ(close(h), 0);
    }
    // Variant 1 has none.
    ASSERT_EQ(start(D1), 0u);
    u32 status = 0;
    EXPECT_EQ(open(D1, ao(0, 0, RNG_CURRENT_NEG_20MA, A32_FLAG_UNCORRECTED), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_NOT_AVAILABLE);
}

// Raw codes on 16-bit bipolar channels of group D are complemented, but
// mid-scale; 14-bit and unipolar channels take them as they are.
TEST_F(A32, RawComplementOnGroupD) {
    struct row {
        u16 slot, range, code, written;
    } rows[] = {{D0, RNG_BIP_10V, 0x8000, 0x8000}, {D0, RNG_BIP_10V, 0x8001, 0x7FFE},
                {D0, RNG_BIP_10V, 0x0000, 0xFFFF}, {D0, RNG_UNI_10V, 0x0001, 0x0001},
                {D2, RNG_BIP_5V, 0x0001, 0x0001},  {D2, RNG_BIP_5V, 0x3FFF, 0x3FFF}};
    for (u16 s : {D0, D2}) ASSERT_EQ(start(s), 0u);
    for (const row& r : rows) {
        const u32 h = open(r.slot, ao(0, 0, r.range, A32_FLAG_RAW));
        ASSERT_NE(h, 0u);
        EXPECT_EQ(write16(h, r.code), 0);
        EXPECT_EQ(setpoint(*this, r.slot, 0), r.written) << r.code;
        u16 back = 0;
        EXPECT_EQ(read16(h, &back), 0);
        EXPECT_EQ(back, r.code) << "reads give the caller's code";
        EXPECT_EQ(close(h), 0);
    }
}

// Scaled values outside the range's limits are refused before any register
// is written: 0x9AE0 below, 0x99E0 above (groups D and C).
TEST_F(A32, ValueLimitsWriteNoRegister) {
    for (u16 s : {D0, C0}) ASSERT_EQ(start(s), 0u);
    struct row {
        u16 slot;
        i32 value;
        u16 status;
    } rows[] = {{D0, 10000001, ERR_BELOW_RANGE},
                {D0, -10000001, ERR_ABOVE_RANGE},
                {C0, 10000001, ERR_BELOW_RANGE},
                {C0, -10000001, ERR_ABOVE_RANGE}};
    for (const row& r : rows) {
        const u32 h = open(r.slot, ao(0, 0, RNG_BIP_10V, A32_FLAG_UNCORRECTED));
        ASSERT_NE(h, 0u);
        model(r.slot)->clear_writes();
        EXPECT_EQ(write32(h, r.value), r.status) << r.value;
        EXPECT_TRUE(writes(r.slot).empty()) << r.slot;
        // A block of two with the second value out writes nothing either
        // on group C; group D has written the first.
        EXPECT_EQ(close(h), 0);
    }
    const u32 h = open(C0, ao(0, 1, RNG_BIP_10V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(h, 0u);
    model(C0)->clear_writes();
    EXPECT_EQ(write_block(h, longs({1000000, 10000001})), ERR_BELOW_RANGE);
    EXPECT_TRUE(writes(C0).empty());
}

TEST_F(A32, GroupBDestinations) {
    ASSERT_EQ(start(B0), 0u);
    struct row {
        u16 code;
        u32 reg;
        u16 value;
    } rows[] = {{0x0000, a32_reg_setpoint_a(0), 0xFFFF},
                {0xFFFF, a32_reg_setpoint_b(0), 0xFFFE},
                {0x8000, a32_reg_setpoint_b(0), 0x0000},
                {0x9000, a32_reg_setpoint_b(0), 0x2000},
                {0x7000, a32_reg_setpoint_a(0), 0x1FFF}};
    const u32 h = open(B0, ao(0, 0, RNG_BIP_5V, A32_FLAG_RAW));
    ASSERT_NE(h, 0u);
    for (const row& r : rows) {
        model(B0)->clear_writes();
        EXPECT_EQ(write16(h, r.code), 0);
        const auto w = writes(B0);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.front().reg, r.reg) << r.code;
        EXPECT_EQ(w.front().value, r.value) << r.code;
    }
    EXPECT_EQ(close(h), 0);
    // A scaled 5 mA on range 129 goes to register B.
    const u32 i = open(B0, ao(1, 1, RNG_CURRENT_20MA, A32_FLAG_UNCORRECTED));
    ASSERT_NE(i, 0u);
    model(B0)->clear_writes();
    EXPECT_EQ(write32(i, 5000000), 0);
    EXPECT_EQ(writes(B0).front().reg, a32_reg_setpoint_b(1));
    EXPECT_EQ(writes(B0).front().value, 0x3FFF);
    const sim::a32_errors& e = model(B0)->errors();
    EXPECT_NEAR(model(B0)->current_na(1), 5000000 * (1 + e.gain_ppm[1] * 1e-6) + e.offset_na[1],
                20e6 / 0xFFFF);
}

// A scaled value and the raw code of the same value give one output on
// group B: scaled values go by the raw rule after their nominal code.
TEST_F(A32, GroupBScaledAndRawAgree) {
    ASSERT_EQ(start(B0), 0u);
    for (i32 v : {-2000000, 2000000, 4500000}) {
        const u32 s = open(B0, ao(0, 0, RNG_BIP_5V, A32_FLAG_UNCORRECTED));
        ASSERT_NE(s, 0u);
        ASSERT_EQ(write32(s, v), 0);
        const i32 scaled = model(B0)->voltage_uv(0);
        ASSERT_EQ(close(s), 0);
        const u32 r = open(B0, ao(0, 0, RNG_BIP_5V, A32_FLAG_RAW));
        ASSERT_NE(r, 0u);
        const u16 code = static_cast<u16>((i64(v) + 5000000) * 0xFFFF / 10000000);
        ASSERT_EQ(write16(r, code), 0);
        EXPECT_NEAR(model(B0)->voltage_uv(0), scaled, 153) << v;  // within a code
        EXPECT_NEAR(scaled, v * 1.001 + 1000, 200) << v;
        ASSERT_EQ(close(r), 0);
    }
}

// The current ranges on the older maps through the nominal scale (scaled
// opens of 129 and 131 where the map's scale has a row, raw ones on group
// C): the current terminal reads the value within one code of the map's
// converter, before the module's errors; a close ends the current.
TEST_F(A32, CurrentRangesOnTheOlderMaps) {
    struct row {
        u16 slot, range, flags;
        i32 value;  // nA, or the raw code
    } rows[] = {
        {A0, RNG_CURRENT_20MA, 0, 5000000},
        {A0, RNG_CURRENT_20MA, 0, 19000000},
        {A0, RNG_CURRENT_NEG_20MA, 0, -12000000},
        {A2, RNG_CURRENT_20MA, 0, 15000000},
        {A2, RNG_CURRENT_NEG_20MA, A32_FLAG_RAW, 0x8000},
        {B0, RNG_CURRENT_20MA, 0, 5000000},
        {B0, RNG_CURRENT_20MA, A32_FLAG_RAW, 0x8000},
        {C0, RNG_CURRENT_20MA, A32_FLAG_RAW, 0x8000},
        {C0, RNG_CURRENT_20MA, A32_FLAG_RAW, 0xFFFE},
    };
    for (u16 s : {A0, A2, B0, C0}) ASSERT_EQ(start(s), 0u);
    constexpr u16 ch = 2;
    for (const row& r : rows) {
        sim::A32Module* m = model(r.slot);
        const u32 h = open(r.slot, ao(ch, ch, r.range, r.flags));
        ASSERT_NE(h, 0u) << r.slot << " " << r.range;
        const bool raw = r.flags & A32_FLAG_RAW;
        ASSERT_EQ(raw ? write16(h, static_cast<u16>(r.value)) : write32(h, r.value), 0);
        // A raw code of range 131 counts down from 0 to its scale's end.
        const double span = r.range == RNG_CURRENT_NEG_20MA ? -(20e6 + 305) : 20e6;
        const double nominal = raw ? span * r.value / 0xFFFF : r.value;
        const double lsb = 20e6 / (r.slot == C0 ? 0x8000 : 0xFFFF);
        const sim::a32_errors& e = m->errors();
        EXPECT_NEAR(m->current_na(ch), nominal * (1 + e.gain_ppm[ch] * 1e-6) + e.offset_na[ch], lsb)
            << r.slot << " " << r.range << " " << r.value;
        // Closed, the output drives nothing: group B's close zeroes the
        // set-point without a load request, so only the offset error shows.
        ASSERT_EQ(close(h), 0);
        EXPECT_LE(std::abs(m->current_na(ch)), std::abs(e.offset_na[ch])) << r.slot;
    }
}

TEST_F(A32, GroupCRawRegisterAndLimits) {
    ASSERT_EQ(start(C0), 0u);
    const u32 h = open(C0, ao(0, 0, RNG_UNI_10V, A32_FLAG_RAW));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(write16(h, 0xFFFF), 0);
    EXPECT_EQ(reg(C0, a32_reg_setpoint_a(0)), 1);
    // The stepped load of range 38: 7, 6, then the final code 5.
    std::vector<u16> loads;
    for (auto& w : writes(C0))
        if (w.reg == a32_reg_range_bc(0)) loads.push_back(w.value);
    EXPECT_EQ(loads, (std::vector<u16>{7, 6, 5}));
}

// A four-channel raw object on group A has a 16-byte block and moves 8.
TEST_F(A32, GroupABlockOfFourChannels) {
    ASSERT_EQ(start(A2), 0u);
    const u32 h = open(A2, ao(0, 3, 145, A32_FLAG_RAW));
    ASSERT_NE(h, 0u);
    std::vector<u8> data = words({0x1111, 0x2222, 0x3333, 0x4444, 0, 0, 0, 0});
    EXPECT_EQ(write_block(h, std::vector<u8>(data.begin(), data.begin() + 15)), ERR_IN_PARAM_COUNT);
    u16 moved = 0;
    model(A2)->clear_writes();
    EXPECT_EQ(write_block(h, data, &moved), 0);
    EXPECT_EQ(moved, 8);
    const auto w = writes(A2);
    ASSERT_EQ(w.size(), 8u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(w[2 * i].reg, A32_REG_CONTROL);
        EXPECT_EQ(w[2 * i].value, (i + 1) | 0x20 | (i == 3 ? 0x08 : 0));
        EXPECT_EQ(w[2 * i + 1].value, 0x1111 * (i + 1));
    }
    // Every output of the object is enabled; another open of one of them is
    // refused with register 4 cleared.
    EXPECT_EQ(reg(A2, A32_REG_RANGES), 0xF);
    model(A2)->clear_writes();
    u32 status = 0;
    EXPECT_EQ(open(A2, ao(2, 2, 145, A32_FLAG_RAW), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_IN_USE);
    ASSERT_EQ(writes(A2).size(), 1u);
    EXPECT_EQ(writes(A2)[0].reg, A32_REG_LOAD);
    EXPECT_EQ(close(h), 0);
    EXPECT_EQ(reg(A2, A32_REG_RANGES), 0);
    // Channels 0 to 3 with only channel 2 enabled: refused the same way.
    const u32 two = open(A2, ao(2, 2, 145, A32_FLAG_RAW));
    ASSERT_NE(two, 0u);
    model(A2)->clear_writes();
    EXPECT_EQ(open(A2, ao(0, 3, 145, A32_FLAG_RAW), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_IN_USE);
    ASSERT_EQ(writes(A2).size(), 1u);
    EXPECT_EQ(writes(A2)[0].reg, A32_REG_LOAD);
    EXPECT_EQ(writes(A2)[0].value, 0);
    EXPECT_EQ(reg(A2, A32_REG_RANGES), 1 << 2);
}

TEST_F(A32, OpenChecksInOrder) {
    for (u16 s : {B0, A2, D0}) ASSERT_EQ(start(s), 0u);
    struct row {
        u16 slot;
        std::vector<u8> record;
        u16 status;
    } rows[] = {
        {D0, ao(4, 4, RNG_BIP_10V), param_error(2)},
        {D0, ao(1, 4, RNG_BIP_10V), param_error(4)},
        {D0, ao(0, 0, 145, A32_FLAG_RAW), param_error(6)},
        {A2, ao(0, 0, 145, 0), param_error(6)},
        {A2, ao(0, 0, RNG_165, A32_FLAG_RAW), param_error(12)},
        {D0, ao(0, 0, RNG_165, 0), param_error(6)},
        {D0, ao(0, 0, 99), param_error(12)},
    };
    for (const row& r : rows) {
        u32 status = 0;
        EXPECT_EQ(open(r.slot, r.record, &status), 0u);
        EXPECT_EQ(status, r.status) << std::hex << r.status;
    }
    // Raw-only ranges keep exactly the raw flag in the stored record.
    const u32 h = open(D0, ao(0, 0, RNG_165, A32_FLAG_RAW | 0x40));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(a32_chan(ptr_at<channel_node>(h))->rec.flags, A32_FLAG_RAW);
    // Revision 3: channel 1 in use answers channels 1-2 with 0x20E0.
    const u32 one = open(B0, ao(1, 1, RNG_UNI_5V, A32_FLAG_RAW));
    ASSERT_NE(one, 0u);
    EXPECT_TRUE(reg(B0, A32_REG_CONTROL) & 0x20);
    u32 status = 0;
    EXPECT_EQ(open(B0, ao(1, 2, RNG_UNI_5V, A32_FLAG_RAW), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_IN_USE);
    EXPECT_NE(open(B0, ao(2, 3, RNG_UNI_5V, A32_FLAG_RAW)), 0u);
}

// ---- group D ranges, presets, busy waits ----------------------------------------------------

// Ranges 38 and 102 load in steps: 7, 6, then the final code; a load that
// never ends answers 0x11E0.
TEST_F(A32, SteppedRangesAndLoadTimeout) {
    ASSERT_EQ(start(D0), 0u);
    model(D0)->clear_writes();
    const u32 h = open(D0, ao(1, 1, RNG_BIP_10V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(h, 0u);
    std::vector<u16> fields;
    bool loaded_after_each = true;
    const auto w = writes(D0);
    for (size_t k = 0; k < w.size(); ++k)
        if (w[k].reg == A32_REG_RANGES) {
            fields.push_back((w[k].value >> 4) & 7);
            loaded_after_each &= k + 1 < w.size() && w[k + 1].reg == A32_REG_LOAD &&
                                 (w[k + 1].value & A32_RANGE_LOAD);
        }
    EXPECT_EQ(fields, (std::vector<u16>{7, 6, 1}));
    EXPECT_TRUE(loaded_after_each);
    EXPECT_EQ(close(h), 0);
    model(D0)->hold_timed(sim::A32Module::timed::range_load, true);
    u32 status = 0;
    EXPECT_EQ(open(D0, ao(0, 0, RNG_UNI_5V, A32_FLAG_UNCORRECTED), &status), 0u);
    EXPECT_EQ(status, ERR_TIMEOUT);
    model(D0)->hold_timed(sim::A32Module::timed::range_load, false);
    // A set-point write that never ends: 0x11E0 with register 0 restored.
    const u32 g = open(D0, ao(0, 0, RNG_UNI_5V, A32_FLAG_RAW));
    ASSERT_NE(g, 0u);
    model(D0)->hold_timed(sim::A32Module::timed::setpoint_busy, true);
    EXPECT_EQ(write16(g, 0x1234), ERR_TIMEOUT);
    EXPECT_FALSE(reg(D0, A32_REG_CONTROL) & A32_BUSY);
    model(D0)->hold_timed(sim::A32Module::timed::setpoint_busy, false);
    EXPECT_EQ(write16(g, 0x1234), 0);
    EXPECT_EQ(reg(D0, a32_reg_setpoint_d(0)), 0x1234);
    // Group C's loads are bounded the same way, at the stepped load and at
    // the final one; the refused open leaves none of its outputs claimed.
    ASSERT_EQ(start(C0), 0u);
    model(C0)->hold_timed(sim::A32Module::timed::range_load, true);
    for (u16 range : {RNG_UNI_10V, RNG_UNI_5V}) {
        EXPECT_EQ(open(C0, ao(0, 1, range, A32_FLAG_UNCORRECTED), &status), 0u);
        EXPECT_EQ(status, ERR_TIMEOUT) << range;
        EXPECT_EQ(reg(C0, A32_REG_CONTROL) & 0xF0, 0) << range;
    }
    model(C0)->hold_timed(sim::A32Module::timed::range_load, false);
    EXPECT_NE(open(C0, ao(0, 1, RNG_UNI_10V, A32_FLAG_UNCORRECTED)), 0u);
}

TEST_F(A32, RangeChangeAndPresets) {
    ASSERT_EQ(start(D0), 0u);
    const u32 h = open(D0, ao(1, 2, RNG_UNI_5V, A32_FLAG_RAW));
    ASSERT_NE(h, 0u);
    auto entries = [](std::initializer_list<std::array<u32, 3>> rows) {
        std::vector<u8> d;
        for (auto& r : rows) {
            auto w = words({static_cast<u16>(r[0]), static_cast<u16>(r[1])});
            auto l = longs({static_cast<i32>(r[2])});
            d.insert(d.end(), w.begin(), w.end());
            d.insert(d.end(), l.begin(), l.end());
        }
        return d;
    };
    // 146: 8 bytes a channel exactly; tag 4 sets a channel's range.
    std::vector<u8> d = entries({{4, RNG_BIP_5V, 0}});
    EXPECT_EQ(control(h, A32_CHC_SET_RANGES, d), ERR_OUT_PARAM_COUNT);
    d = entries({{4, RNG_BIP_5V, 0}, {0, RNG_BIP_2V5, 0}});
    EXPECT_EQ(control(h, A32_CHC_SET_RANGES, d), 0);
    EXPECT_EQ((reg(D0, A32_REG_RANGES) >> 4) & 7, 2);
    EXPECT_EQ((reg(D0, A32_REG_RANGES) >> 8) & 7, 6) << "tag 0 keeps channel 2";
    // A refused entry changes nothing; entries are checked as the open
    // checks range codes: group A's raw-only ranges, and current ranges on
    // a variant without them.
    d = entries({{4, RNG_UNI_2V5, 0}, {4, 99, 0}});
    EXPECT_EQ(control(h, A32_CHC_SET_RANGES, d), param_error(12));
    EXPECT_EQ((reg(D0, A32_REG_RANGES) >> 4) & 7, 2);
    d = entries({{4, RNG_UNI_2V5, 0}, {4, 145, 0}});
    EXPECT_EQ(control(h, A32_CHC_SET_RANGES, d), param_error(6));
    EXPECT_EQ((reg(D0, A32_REG_RANGES) >> 4) & 7, 2);
    ASSERT_EQ(start(D1), 0u);
    const u32 v1 = open(D1, ao(0, 0, RNG_UNI_5V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(v1, 0u);
    for (u16 range : {RNG_CURRENT_20MA, RNG_CURRENT_NEG_20MA}) {
        d = entries({{4, range, 0}});
        EXPECT_EQ(control(v1, A32_CHC_SET_RANGES, d), ERR_DEVICE_NOT_AVAILABLE) << range;
        EXPECT_EQ(reg(D1, A32_REG_RANGES) & 7, 6) << range;
    }
    // 154: arm channel 1's preset, hold channel 2; a trigger loads it.
    d = entries({{1, 0xABCD, 0}});
    EXPECT_EQ(control(h, A32_CHC_PRESETS, d), ERR_OUT_PARAM_COUNT);
    d = entries({{1, 0xABCD, 0}, {3, 0, 0}});
    EXPECT_EQ(control(h, A32_CHC_PRESETS, d), 0);
    EXPECT_EQ(reg(D0, a32_reg_preset_d(1)), 0xABCD);
    EXPECT_TRUE(reg(D0, A32_REG_TRIGGER) & a32_preset_armed_bit(1));
    EXPECT_TRUE(reg(D0, A32_REG_PORT) & a32_preset_hold_bit(2));
    // An output with an armed or held preset keeps its range at close.
    EXPECT_EQ(close(h), 0);
    EXPECT_EQ((reg(D0, A32_REG_RANGES) >> 4) & 7, 2);
    EXPECT_EQ((reg(D0, A32_REG_RANGES) >> 8) & 7, 6);
    // Group A has neither code.
    ASSERT_EQ(start(A2), 0u);
    const u32 a = open(A2, ao(0, 0, RNG_UNI_5V, A32_FLAG_RAW));
    d = entries({{4, RNG_BIP_5V, 0}});
    EXPECT_EQ(control(a, A32_CHC_SET_RANGES, d), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(control(a, A32_CHC_PRESETS, d), ERR_NO_ACCESS_SERVICE);
}

// A close of groups A-C that finds the module busy waits for it, then
// frees the outputs, and says when the wait ran out.
TEST_F(A32, BusyCloseFreesTheOutputs) {
    ASSERT_EQ(start(B0), 0u);
    const u32 h = open(B0, ao(0, 1, RNG_UNI_5V, A32_FLAG_RAW));
    ASSERT_NE(h, 0u);
    model(B0)->set_busy(true);
    EXPECT_EQ(close(h), ERR_BUS_SEMAPHORE);
    model(B0)->set_busy(false);
    EXPECT_EQ(reg(B0, A32_REG_CONTROL) & 0x30, 0);
    EXPECT_NE(open(B0, ao(0, 1, RNG_UNI_5V, A32_FLAG_RAW)), 0u);
}

// ---- calibration ---------------------------------------------------------------------------

TEST_F(A32, CalibrationRecordsAndReports) {
    ASSERT_EQ(start(D0), 0u);
    const u32 h = open(D0, ao(2, 2, RNG_BIP_5V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(h, 0u);
    std::vector<u8> id(28, 0);
    for (u32 i = 0; i < 18; ++i) id[2 + i] = static_cast<u8>('a' + i);
    EXPECT_EQ(control(h, CHC_WRITE_CAL_RECORD, id), 0);
    EXPECT_EQ(control32(h, CHC_CAL_POINT1, -4000000), 0);
    EXPECT_EQ(control32(h, CHC_CAL_POINT3, -3990000), 0);
    EXPECT_EQ(control32(h, CHC_CAL_POINT2, 4000000), 0);
    // Equal measured values: refused, nothing written.
    model(D0)->eeprom()->clear_page_log();
    EXPECT_EQ(control32(h, CHC_CAL_POINT4, -3990000), ERR_PLAUSIBILITY);
    EXPECT_TRUE(model(D0)->eeprom()->page_log().empty());
    EXPECT_EQ(control32(h, CHC_CAL_POINT4, 4010000), 0);
    // Channel 2, range 101: offset 14 + 40 x (4 x 1 + 2) = 254.
    const sim::keyed_area a = block(D0);
    a32_cal_record r;
    std::memcpy(
        &r, model(D0)->eeprom()->contents().data() + a.offset + sizeof(eeprom_area_header) + 254,
        sizeof r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.ident), 18), "abcdefghijklmnopqr");
    EXPECT_EQ(r.ff[0], 0xFF);
    EXPECT_EQ(r.stamp_word, 1);
    EXPECT_EQ(r.stamp_letter, 'M');
    EXPECT_EQ(r.stamp_major, 1);
    EXPECT_EQ(r.set1, -4000000);
    EXPECT_EQ(r.measured1, -3990000);
    EXPECT_EQ(r.set2, 4000000);
    EXPECT_EQ(r.measured2, 4010000);
    // 135: 18 bytes a channel exactly.
    std::vector<u8> rep(17);
    EXPECT_EQ(control(h, CHC_READ_CORRECTION, rep), ERR_OUT_PARAM_COUNT);
    rep.assign(18, 0);
    ASSERT_EQ(control(h, CHC_READ_CORRECTION, rep), 0);
    EXPECT_EQ(rep[0], 2);
    EXPECT_EQ(rep[1], 0);
    EXPECT_EQ(mdd_get32(&rep[2]), static_cast<u32>(-4000000));
    EXPECT_EQ(mdd_get32(&rep[14]), 4010000u);
    // 133 on channels 1-2: exactly 56 bytes; an empty record gives 0xACE0
    // to 135.
    const u32 two = open(D0, ao(0, 1, RNG_BIP_5V, A32_FLAG_UNCORRECTED));
    ASSERT_NE(two, 0u);
    std::vector<u8> recs(55);
    EXPECT_EQ(control(two, CHC_READ_CAL_RECORDS, recs), ERR_OUT_PARAM_COUNT);
    recs.assign(56, 0);
    ASSERT_EQ(control(two, CHC_READ_CAL_RECORDS, recs), 0);
    EXPECT_EQ(mdd_get16(&recs[0]), 1);
    EXPECT_EQ(std::vector<u8>(recs.begin() + 20, recs.begin() + 24),
              (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xEF}));
    rep.assign(36, 0);
    EXPECT_EQ(control(two, CHC_READ_CORRECTION, rep), ERR_INVALID_VALUE);
    // Objects of two channels take no calibration points.
    EXPECT_EQ(control32(two, CHC_CAL_POINT1, 0), ERR_NO_ACCESS_SERVICE);
}

TEST_F(A32, NoBlockBelowRevisionFive) {
    ASSERT_EQ(start(C0), 0u);
    const u32 h = open(C0, ao(0, 0, RNG_BIP_5V, 0));
    ASSERT_NE(h, 0u) << "the nominal scale serves scaled opens";
    EXPECT_EQ(write32(h, 2500000), 0);
    EXPECT_NEAR(model(C0)->voltage_uv(0), 2500000 * 1.001 + 1000, 400);
    EXPECT_EQ(control32(h, CHC_CAL_POINT1, -4000000), 0);
    EXPECT_EQ(control32(h, CHC_CAL_POINT3, -4000000), 0);
    EXPECT_EQ(control32(h, CHC_CAL_POINT2, 4000000), 0);
    EXPECT_EQ(control32(h, CHC_CAL_POINT4, 4000100), ERR_AREA_HEADER);
}

// A full calibration by the four points with the values read at the
// terminal; after reopening, writes are within 1 LSB. Bipolar 16-bit and
// 14-bit channels keep their sign.
TEST_F(A32, CalibrationThroughTheTerminal) {
    struct row {
        u16 slot;
        double lsb;
    } rows[] = {{D0, 10e6 / 65535}, {D2, 10e6 / 16383}};
    for (const row& r : rows) {
        ASSERT_EQ(start(r.slot), 0u);
        sim::A32Module* m = model(r.slot);
        u32 h = open(r.slot, ao(3, 3, RNG_BIP_5V, A32_FLAG_UNCORRECTED));
        ASSERT_NE(h, 0u);
        ASSERT_EQ(control32(h, CHC_CAL_POINT1, -4000000), 0);
        ASSERT_EQ(control32(h, CHC_CAL_POINT3, m->voltage_uv(3)), 0);
        EXPECT_LT(m->voltage_uv(3), 0) << "the point keeps its sign";
        ASSERT_EQ(control32(h, CHC_CAL_POINT2, 4000000), 0);
        ASSERT_EQ(control32(h, CHC_CAL_POINT4, m->voltage_uv(3)), 0);
        ASSERT_EQ(close(h), 0);
        h = open(r.slot, ao(3, 3, RNG_BIP_5V, 0));
        ASSERT_NE(h, 0u);
        for (i32 v : {2500000, -2500000, 0, 4900000}) {
            ASSERT_EQ(write32(h, v), 0);
            EXPECT_NEAR(m->voltage_uv(3), v, r.lsb) << r.slot << " " << v;
        }
        ASSERT_EQ(close(h), 0);
    }
}

// Every voltage range on variants 0 and 2, and range 129 in nA, calibrated
// by the four points with the terminal's readings: writes within 1 LSB.
TEST_F(A32, CalibratedOutputsInEveryRange) {
    struct range {
        u16 code;
        i32 lo, hi;
    } ranges[] = {{RNG_BIP_10V, -10000000, 10000000}, {RNG_BIP_5V, -5000000, 5000000},
                  {RNG_BIP_2V5, -2500000, 2500000},   {RNG_UNI_10V, 0, 10000000},
                  {RNG_UNI_5V, 0, 5000000},           {RNG_UNI_2V5, 0, 2500000},
                  {RNG_CURRENT_20MA, 0, 20000000}};
    for (u16 slot : {D0, D2}) {
        ASSERT_EQ(start(slot), 0u);
        sim::A32Module* m = model(slot);
        const double f = a32_full_scale(m->identity().variant);
        for (const range& g : ranges) {
            const u16 ch = g.code == RNG_BIP_5V ? 3 : 1;
            auto terminal = [&] {
                return g.code == RNG_CURRENT_20MA ? m->current_na(ch) : m->voltage_uv(ch);
            };
            u32 h = open(slot, ao(ch, ch, g.code, A32_FLAG_UNCORRECTED));
            ASSERT_NE(h, 0u) << g.code;
            const i32 p1 = g.lo + (g.hi - g.lo) / 10, p2 = g.hi - (g.hi - g.lo) / 10;
            ASSERT_EQ(control32(h, CHC_CAL_POINT1, p1), 0);
            ASSERT_EQ(control32(h, CHC_CAL_POINT3, terminal()), 0);
            ASSERT_EQ(control32(h, CHC_CAL_POINT2, p2), 0);
            ASSERT_EQ(control32(h, CHC_CAL_POINT4, terminal()), 0);
            ASSERT_EQ(close(h), 0);
            h = open(slot, ao(ch, ch, g.code));
            ASSERT_NE(h, 0u);
            const double lsb = (g.hi - g.lo) / f;
            for (double at : {0.02, 0.25, 0.5, 0.75, 0.98}) {
                const i32 v = static_cast<i32>(g.lo + at * (g.hi - g.lo));
                ASSERT_EQ(write32(h, v), 0);
                EXPECT_NEAR(terminal(), v, lsb) << slot << " " << g.code << " " << v;
            }
            ASSERT_EQ(close(h), 0);
        }
    }
}

// A factory-calibrated module opens calibrated channels, within 1 LSB, on
// revision 5 and on later ones; uncorrected opens show the module's error.
TEST_F(A32, FactoryCalibratedModules) {
    for (u16 slot : {DF0, DF2, DF6}) {
        ASSERT_EQ(start(slot), 0u);
        sim::A32Module* m = model(slot);
        const double lsb = 20e6 / a32_full_scale(m->identity().variant);
        u32 h = open(slot, ao(2, 2, RNG_BIP_10V));
        ASSERT_NE(h, 0u);
        for (i32 v : {-9000000, 2500000, 7000000}) {
            ASSERT_EQ(write32(h, v), 0);
            EXPECT_NEAR(m->voltage_uv(2), v, lsb) << slot << " " << v;
        }
        ASSERT_EQ(close(h), 0);
        h = open(slot, ao(2, 2, RNG_BIP_10V, A32_FLAG_UNCORRECTED));
        ASSERT_EQ(write32(h, 2500000), 0);
        EXPECT_GT(std::abs(m->voltage_uv(2) - 2500000), 1000 + lsb);
        ASSERT_EQ(close(h), 0);
    }
}

// ---- trigger, read-back, digital bit ------------------------------------------------------------

namespace {

struct delivery {
    u32 count = 0, user = 0, id = 0, length = 0;
    u16 value = 0;
};
delivery g_delivery;
void on_trigger(u32 user, u32 id, u32 length, void* data) {
    ++g_delivery.count;
    g_delivery.user = user;
    g_delivery.id = id;
    g_delivery.length = length;
    g_delivery.value = mdd_get16(data);
}

std::vector<u8> attach_request(u32 user, u32 id) {
    std::vector<u8> d(16, 0);
    mdd_put32(&d[0], user);
    mdd_put32(&d[4], id);
    mdd_put32(&d[12], addr_of(reinterpret_cast<void*>(on_trigger)));
    return d;
}

}  // namespace

TEST_F(A32, TriggerChannels) {
    ASSERT_EQ(start(D0), 0u);
    // Mode 0 is kept as 16: no hardware, no callbacks.
    const u32 soft = open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 0));
    ASSERT_NE(soft, 0u);
    EXPECT_EQ(a32_chan(ptr_at<channel_node>(soft))->rec.update, 16);
    EXPECT_EQ(control32(soft, CHC_SET_EVENT_HANDLE, 0), ERR_NO_CALLBACKS);
    std::vector<u8> req = attach_request(1, 2);
    EXPECT_EQ(control(soft, CHC_ATTACH_EVENT, req), ERR_NO_CALLBACKS);
    struct row {
        std::vector<u8> record;
        u16 status;
    } refusals[] = {{record(CHK_TRIGGER, 1, 0, 0, 0, 1), param_error(2)},
                    {record(CHK_TRIGGER, 0, 0x100, 0, 0, 1), param_error(4)},
                    {record(CHK_TRIGGER, 0, 0, 0, 0, 3), param_error(10)}};
    for (const row& r : refusals) {
        u32 status = 0;
        EXPECT_EQ(open(D0, r.record, &status), 0u);
        EXPECT_EQ(status, r.status);
    }
    // Mode 1 owns the unit (code 7) and connects the module line.
    const u32 hw = open(D0, record(CHK_TRIGGER, 0, 0, 0x8000, 0, 1));
    ASSERT_NE(hw, 0u);
    EXPECT_EQ(reg(D0, A32_REG_TRIGGER) & 7, 7);
    EXPECT_NE(mdd_cfg_read16(D0, MREG_IRQ_CONFIG), 0);
    std::vector<u8> four(4);
    ASSERT_EQ(control(hw, CHC_EVENTS_ENABLED, four), 0);
    EXPECT_EQ(mdd_get32(four.data()), 1u);
    // A second one of mode 2 is refused; one of mode 16 opens.
    u32 status = 0;
    EXPECT_EQ(open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 2), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_IN_USE);
    EXPECT_NE(open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 16)), 0u);
    // 100 takes only a live block channel as its target; 145 a request of
    // 16 bytes.
    EXPECT_EQ(control32(hw, CHC_SET_EVENT_HANDLE, 0x7777), ERR_HANDLE_INVALID);
    req = attach_request(0x11, 0x22);
    req.resize(12);
    EXPECT_EQ(control(hw, CHC_ATTACH_EVENT, req), ERR_IN_PARAM_COUNT);
    // A hardware trigger reaches the 145 callback through the module line.
    req = attach_request(0x11, 0x22);
    ASSERT_EQ(control(hw, CHC_ATTACH_EVENT, req), 0);
    g_delivery = {};
    model(D0)->fire_hardware_trigger();
    sim::deliver_interrupts();
    EXPECT_GE(g_delivery.count, 1u);
    EXPECT_EQ(g_delivery.user, 0x11u);
    EXPECT_EQ(g_delivery.id, 0x22u);
    EXPECT_EQ(g_delivery.length, 2u);
    EXPECT_TRUE(g_delivery.value & A32_TRIGGER_EVENT);
    // The software trigger: presets armed by 154 reach the outputs.
    const u32 out = open(D0, ao(0, 0, RNG_UNI_5V, A32_FLAG_RAW));
    ASSERT_NE(out, 0u);
    std::vector<u8> preset = words({1, 0xFFFF, 0, 0});
    ASSERT_EQ(control(out, A32_CHC_PRESETS, preset), 0);
    EXPECT_EQ(trigger(soft), 0);
    sim::clock_advance_ns(100000);
    EXPECT_EQ(reg(D0, a32_reg_setpoint_d(0)), 0xFFFF);
    // Closing the owner releases the unit and the line.
    EXPECT_EQ(close(hw), 0);
    EXPECT_EQ(reg(D0, A32_REG_TRIGGER) & 1, 0);
    EXPECT_EQ(mdd_cfg_read16(D0, MREG_IRQ_CONFIG), 0);
    EXPECT_EQ(obj(D0)->trigger_channel, 0u);
}

// A second hardware trigger channel refused at creation (the unit's code
// cleared by another party meanwhile) closes without touching the owner's
// unit and line.
TEST_F(A32, RefusedSecondTriggerLeavesTheOwner) {
    ASSERT_EQ(start(D0), 0u);
    const u32 hw = open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 1));
    ASSERT_NE(hw, 0u);
    board::reg_write16(board::MODULE_IO16_BASE + 2 * (obj(D0)->reg_base + A32_REG_TRIGGER), 0);
    u32 status = 0;
    EXPECT_EQ(open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 8), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_IN_USE);
    EXPECT_EQ(obj(D0)->trigger_channel, hw);
    EXPECT_NE(mdd_cfg_read16(D0, MREG_IRQ_CONFIG), 0);
    EXPECT_TRUE(reg(D0, A32_REG_PORT) & A32_IRQ_ENABLE);
}

// The interrupt with no trigger channel open clears only register 2 bit 2
// (and acknowledges the pending bit it writes back).
TEST_F(A32, InterruptWithoutTriggerChannel) {
    ASSERT_EQ(start(D0), 0u);
    const u32 b = obj(D0)->reg_base;
    mdk_write(b, A32_REG_TRIGGER, A32_TRIGGER_BUSY);
    sim::clock_advance_ns(100000);
    mdk_write(b, A32_REG_PORT, A32_IRQ_ENABLE);
    ASSERT_TRUE(reg(D0, A32_REG_PORT) & A32_IRQ_PENDING);
    model(D0)->clear_writes();
    a32_isr(obj(D0), nullptr);
    const auto w = writes(D0);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].reg, A32_REG_PORT);
    EXPECT_EQ(w[0].value & A32_IRQ_ENABLE, 0);
}

// Events that keep coming (each delivery fires the unit again) end the
// interrupt service after its bounded passes, one delivery each.
TEST_F(A32, InterruptServiceEndsAfterBoundedPasses) {
    ASSERT_EQ(start(D0), 0u);
    const u32 hw = open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 1));
    ASSERT_NE(hw, 0u);
    static sim::A32Module* refire;
    static u32 calls;
    refire = model(D0);
    calls = 0;
    void (*again)(u32, u32, u32, void*) = [](u32, u32, u32, void*) {
        ++calls;
        if (refire) refire->fire_hardware_trigger();
    };
    std::vector<u8> req(16, 0);
    mdd_put32(&req[12], addr_of(reinterpret_cast<void*>(again)));
    ASSERT_EQ(control(hw, CHC_ATTACH_EVENT, req), 0);
    // As in interrupt context: the access points deliver nothing meanwhile.
    const u32 s = board::cpu_interrupts_off();
    model(D0)->fire_hardware_trigger();
    a32_isr(obj(D0), nullptr);
    const u32 passes = calls;
    refire = nullptr;
    board::cpu_interrupts_restore(s);
    EXPECT_EQ(passes, A32_ISR_PASSES);
    EXPECT_EQ(close(hw), 0);
}

TEST_F(A32, ReadBackAndDigitalBit) {
    ASSERT_EQ(start(D0), 0u);
    const u32 out = open(D0, ao(0, 0, RNG_BIP_10V, A32_FLAG_UNCORRECTED));
    ASSERT_EQ(write32(out, 5000000), 0);
    const u32 rb = open(D0, record(CHK_AI_SINGLE, 0, 0));
    ASSERT_NE(rb, 0u);
    u16 v = 0;
    EXPECT_EQ(read16(rb, &v), 0);
    EXPECT_NEAR(v, (5005000 + 10240000) * 2048.0 / 10240000, 2);
    model(D0)->hold_timed(sim::A32Module::timed::readback_busy, true);
    EXPECT_EQ(read16(rb, &v), ERR_TIMEOUT);
    EXPECT_EQ(v, A32_READBACK_TIMEOUT);
    model(D0)->hold_timed(sim::A32Module::timed::readback_busy, false);
    // Continuous mode: the value without touching register 4; one at a time.
    const u32 cont = open(D0, record(CHK_AI_SINGLE, 0, 0, 0, 4));
    ASSERT_NE(cont, 0u);
    EXPECT_TRUE(reg(D0, A32_REG_LOAD) & A32_READBACK_CONT);
    u32 status = 0;
    EXPECT_EQ(open(D0, record(CHK_AI_SINGLE, 0, 0, 0, 4), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_IN_USE);
    model(D0)->clear_writes();
    EXPECT_EQ(read16(cont, &v), 0);
    EXPECT_TRUE(writes(D0).empty());
    EXPECT_EQ(close(cont), 0);
    EXPECT_FALSE(reg(D0, A32_REG_LOAD) & A32_READBACK_CONT);
    // The digital bit: 0x80 sets it; a second open is refused.
    const u32 bit = open(D0, record(CHK_BIT, 0, 0));
    ASSERT_NE(bit, 0u);
    u8 byte = 0x80;
    EXPECT_EQ(access(IOCTL_MDD_WRITE, bit, DT_UCHAR, &byte), 0);
    EXPECT_TRUE(model(D0)->digital_level());
    EXPECT_EQ(open(D0, record(CHK_BIT, 0, 0), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_IN_USE);
    EXPECT_EQ(close(bit), 0);
    EXPECT_TRUE(model(D0)->digital_level()) << "the value stays";
    EXPECT_NE(open(D0, record(CHK_BIT, 0, 0)), 0u);
}

TEST_F(A32, OtherKindsNeedRevisionFive) {
    ASSERT_EQ(start(C0), 0u);
    for (u16 kind : {CHK_TRIGGER, CHK_AI_SINGLE, CHK_BIT}) {
        u32 status = 0;
        EXPECT_EQ(open(C0, record(kind, 0, 0, 0, 0, 16), &status), 0u);
        EXPECT_EQ(status, ERR_DEVICE_NOT_AVAILABLE) << kind;
    }
}

// A reset closes every channel and starts the module again.
TEST_F(A32, ResetRestarts) {
    ASSERT_EQ(start(D0), 0u);
    ASSERT_NE(open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 1)), 0u);
    ASSERT_NE(open(D0, record(CHK_BIT, 0, 0)), 0u);
    EXPECT_EQ(mtest::os(OS_CALL_TASK_PROC, mtest::task_of(D0), SVC_RESET), 0u);
    EXPECT_EQ(mdd_get16(&obj(D0)->base.par.channel_count), 0);
    EXPECT_EQ(obj(D0)->base.par.state, MDD_STATE_STARTED);
    EXPECT_EQ(mdd_cfg_read16(D0, MREG_IRQ_CONFIG), 0);
    EXPECT_EQ(reg(D0, A32_REG_DIGITAL) & A32_DIGITAL_IN_USE, 0);
    EXPECT_NE(open(D0, record(CHK_TRIGGER, 0, 0, 0, 0, 2)), 0u);
}

// A check that claims hardware gives the claim back when the node's
// allocation after it fails: the interrupt is disconnected again and the
// continuous read-back free, so the next opens succeed.
TEST_F(A32, FailedAllocationAfterClaimingCheckLeavesNothingClaimed) {
    ASSERT_EQ(start(D0), 0u);
    // One released node of the driver's size, then kernel memory used up:
    // the node that holds the released one is the only one left.
    const u32 spare = open(D0, record(CHK_BIT, 0, 0));
    ASSERT_NE(spare, 0u);
    ASSERT_EQ(close(spare), 0);
    for (u32 size = 1u << 20; size >= 16;)
        if (!mdd_kernel_alloc(size)) size /= 2;
    const u32 holder = open(D0, record(CHK_BIT, 0, 0));
    ASSERT_NE(holder, 0u);
    struct {
        const char* what;
        std::vector<u8> record;
    } cases[] = {
        {"hardware trigger", record(CHK_TRIGGER, 0, 0, 0, 0, 1)},
        {"continuous read-back", record(CHK_AI_SINGLE, 0, 0, 0, A32_READBACK_CONTINUOUS)},
    };
    for (const auto& c : cases) {
        u32 status = 0;
        EXPECT_EQ(open(D0, c.record, &status), 0u) << c.what;
        EXPECT_EQ(status, ERR_NOT_ENOUGH_MEMORY) << c.what;
    }
    EXPECT_EQ(mdd_cfg_read16(D0, MREG_IRQ_CONFIG), 0) << "the trigger's interrupt";
    EXPECT_EQ(reg(D0, A32_REG_LOAD) & A32_READBACK_CONT, 0) << "the read-back's conversion";
    // With the node back, each opens in turn.
    ASSERT_EQ(close(holder), 0);
    for (const auto& c : cases) {
        const u32 h = open(D0, c.record);
        ASSERT_NE(h, 0u) << c.what;
        EXPECT_EQ(close(h), 0) << c.what;
    }
}
