// The Y-A32 model: terminals from each register map, the busy bit, the timed
// bits, the trigger unit, the read-back converter, unknown registers, the
// factory calibration block and the keyed-area image builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/a32.h"
#include "peku/crc.h"
#include "sim/a32.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"
#include "testsupport/board.h"
#include "testsupport/rack.h"

namespace {

constexpr u16 BASE = 0x0900;

std::string board_text(u32 variant, u32 revision, const std::string& settings = "") {
    return testsupport::rack_text({testsupport::a32_module(2, variant, revision, settings)});
}

struct A32Model : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    sim::A32Module* m = nullptr;

    void make(u32 variant, u32 revision, const std::string& settings = "") {
        board.reset();
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
        board = testsupport::board_from_text(board_text(variant, revision, settings));
        ASSERT_TRUE(board);
        m = static_cast<sim::A32Module*>(board->module(2, 0));
    }
    static u32 at(u32 r) { return board::MODULE_IO16_BASE + 2 * (BASE + r); }
    static u16 rd(u32 r) { return board::reg_read16(at(r)); }
    static void wr(u32 r, u16 v) { board::reg_write16(at(r), v); }
    static void advance_us(u32 us) { sim::clock_advance_ns(u64(us) * 1000); }
    // Group D: channel i in hardware range hw with code c.
    void d_output(u32 i, u32 hw, u16 c) {
        wr(A32_REG_RANGES,
           static_cast<u16>((rd(A32_REG_RANGES) & ~(7u << (4 * i))) | hw << (4 * i)));
        wr(A32_REG_LOAD, A32_RANGE_LOAD);
        wr(a32_reg_setpoint_d(i), c);
    }
};

i32 expect_terminal(double ideal, i32 gain_ppm, i32 offset) {
    return static_cast<i32>(std::lround(ideal * (1 + gain_ppm * 1e-6) + offset));
}

TEST_F(A32Model, GroupDTerminalsFollowRangesAndCodes) {
    make(0, 5);
    const sim::a32_errors e = m->errors();
    EXPECT_NE(e.gain_ppm[0], 0);
    EXPECT_NE(e.offset_uv[0], 0);
    struct row {
        u32 hw;
        u16 code;
        double uv, na;
    } rows[] = {{1, 0xFFFF, 10e6, 0},
                {1, 0, -10e6, 0},
                {2, 0x8000, 5e6 * 2 * 32768 / 65535 - 5e6, 0},
                {5, 0xFFFF, 10e6, 0},
                {7, 0xFFFF, 2.5e6, -20000305},
                {3, 0xFFFF, 2.5e6, 20e6},
                {4, 0xFFFF, 10e6, 0}};
    for (const row& r : rows) {
        d_output(1, r.hw, r.code);
        EXPECT_EQ(m->voltage_uv(1), expect_terminal(r.uv, e.gain_ppm[1], e.offset_uv[1])) << r.hw;
        const i32 na = r.na == 0 ? 0 : expect_terminal(r.na, e.gain_ppm[1], e.offset_na[1]);
        EXPECT_EQ(m->current_na(1), na) << r.hw;
    }
    // The range takes effect at the load, not at the write of register 6.
    wr(A32_REG_RANGES, 0);
    EXPECT_NE(m->voltage_uv(1), 0);
    wr(A32_REG_LOAD, A32_RANGE_LOAD);
    EXPECT_EQ(m->voltage_uv(1), 0) << "no range reads 0";
}

TEST_F(A32Model, FourteenBitAndOtherMaps) {
    make(2, 5, "gain_error_ppm = 0, offset_error_uv = 0");
    d_output(0, 2, 0x3FFF);
    EXPECT_EQ(m->voltage_uv(0), 5000000);
    // Group B: bipolar sign from the register written last.
    make(0, 3, "gain_error_ppm = 0, offset_error_uv = 0");
    wr(a32_reg_range_bc(0), 2);
    wr(A32_REG_LOAD, A32_RANGE_LOAD);
    wr(a32_reg_setpoint_a(0), 0xFFFF);
    EXPECT_EQ(m->voltage_uv(0), -5000000);
    wr(a32_reg_setpoint_b(0), 0xFFFF);
    EXPECT_EQ(m->voltage_uv(0), 5000000);
    // Group C: span x (0x8000 - A) / 0x8000.
    make(0, 4, "gain_error_ppm = 0, offset_error_uv = 0");
    wr(a32_reg_range_bc(0), 5);
    wr(A32_REG_LOAD, A32_RANGE_LOAD);
    wr(a32_reg_setpoint_a(0), 0);
    EXPECT_EQ(m->voltage_uv(0), 10000000);
    wr(a32_reg_setpoint_a(0), 0xC000);
    EXPECT_EQ(m->voltage_uv(0), -5000000);
    // Group A (revision 2): range select after the idle command, the value
    // through the command word, the enable mask mirrored in register 0.
    make(0, 2, "gain_error_ppm = 0, offset_error_uv = 0, unipolar_mask = 2");
    wr(A32_REG_CONTROL, A32_IDLE_COMMAND);
    wr(A32_REG_PORT, 3 | (1 << A32_RANGE_SELECT_SHIFT));
    wr(A32_REG_CONTROL, 0x22);
    wr(A32_REG_PORT, 0xFFFF);
    EXPECT_EQ(m->voltage_uv(1), 0) << "not enabled";
    wr(A32_REG_RANGES, 2);
    EXPECT_EQ(rd(A32_REG_CONTROL) & 0x0F00, 0x0200);
    EXPECT_EQ(m->voltage_uv(1), 10000000);
}

// The current terminals of the older maps follow the hardware codes of
// ranges 129 and 131 (A: 1 and 3 over its F, B: 3 with B's sign rule, C: 7);
// other codes, a disabled output and a variant without current ranges read
// 0.
TEST_F(A32Model, CurrentTerminalsOfTheOlderMaps) {
    const std::string exact = "gain_error_ppm = 0, offset_error_uv = 0, offset_error_na = 0";
    struct row {
        u32 variant, revision, hw;
        bool register_b;  // B: the set-point register B, else A
        u16 code;
        i32 na;
    } rows[] = {
        {0, 2, 1, false, 0xFFFF, 20000000},
        {0, 2, 1, false, 0x8000, 10000153},
        {0, 2, 3, false, 0xFFFF, -20000305},
        {0, 2, 2, false, 0xFFFF, 0},
        {2, 0, 1, false, 0x3FFF, 20000000},
        {2, 0, 3, false, 0x3FFF, -20001220},
        {0, 3, 3, true, 0x8000, 10000153},
        {0, 3, 3, false, 0xFFFF, -20000000},
        {0, 3, 7, false, 0xFFFF, 0},
        {1, 3, 3, true, 0xFFFF, 0},
        {0, 4, 7, false, 0, 20000000},
        {0, 4, 7, false, 0x4000, 10000000},
        {0, 4, 6, false, 0, 0},
    };
    for (const row& r : rows) {
        // Revision 0 is cfg 8 = 0 on a module whose EEPROM says revision 1.
        if (r.revision == 0)
            make(r.variant, 1, exact + ", cfg8 = 0");
        else
            make(r.variant, r.revision, exact);
        ASSERT_EQ(m->revision(), r.revision);
        if (a32_group_of(r.revision) == a32_group::A) {
            wr(A32_REG_CONTROL, A32_IDLE_COMMAND);
            wr(A32_REG_PORT, static_cast<u16>(r.hw | (2 << A32_RANGE_SELECT_SHIFT)));
            wr(A32_REG_CONTROL, A32_COMMAND_BASE | 3);
            wr(A32_REG_PORT, r.code);
            wr(A32_REG_RANGES, 1 << 2);
        } else {
            wr(a32_reg_range_bc(2), static_cast<u16>(r.hw));
            wr(A32_REG_LOAD, A32_RANGE_LOAD);
            wr(r.register_b ? a32_reg_setpoint_b(2) : a32_reg_setpoint_a(2), r.code);
        }
        EXPECT_EQ(m->current_na(2), r.na) << r.variant << " " << r.revision << " " << r.hw;
        EXPECT_EQ(m->current_na(1), 0) << "another channel's terminal";
    }
    // Group A: a disabled output drives no current.
    make(0, 2, exact);
    wr(A32_REG_CONTROL, A32_IDLE_COMMAND);
    wr(A32_REG_PORT, 1);
    wr(A32_REG_CONTROL, A32_COMMAND_BASE | 1);
    wr(A32_REG_PORT, 0xFFFF);
    EXPECT_EQ(m->current_na(0), 0);
    wr(A32_REG_RANGES, 1);
    EXPECT_EQ(m->current_na(0), 20000000);
}

TEST_F(A32Model, BusyBitAndTimedBits) {
    make(0, 5);
    EXPECT_EQ(rd(A32_REG_CONTROL) & A32_BUSY, 0);
    EXPECT_EQ(rd(A32_REG_CONTROL) & A32_BUSY, 0) << "reads never take it";
    wr(A32_REG_PORT, A32_BUSY);
    EXPECT_TRUE(rd(A32_REG_CONTROL) & A32_BUSY);
    wr(A32_REG_CONTROL, 0);
    EXPECT_FALSE(rd(A32_REG_CONTROL) & A32_BUSY);
    m->set_busy(true);
    wr(A32_REG_CONTROL, 0);
    EXPECT_TRUE(rd(A32_REG_CONTROL) & A32_BUSY) << "another party holds it";
    m->set_busy(false);
    // A load request stays set for a while of board time, unless held.
    wr(A32_REG_LOAD, A32_RANGE_LOAD);
    EXPECT_TRUE(rd(A32_REG_LOAD) & A32_RANGE_LOAD);
    advance_us(100);
    EXPECT_FALSE(rd(A32_REG_LOAD) & A32_RANGE_LOAD);
    m->hold_timed(sim::A32Module::timed::range_load, true);
    advance_us(100);
    EXPECT_TRUE(rd(A32_REG_LOAD) & A32_RANGE_LOAD);
    wr(a32_reg_setpoint_d(0), 1);
    EXPECT_TRUE(rd(A32_REG_PORT) & A32_SETPOINT_BUSY);
    advance_us(100);
    EXPECT_FALSE(rd(A32_REG_PORT) & A32_SETPOINT_BUSY);
}

TEST_F(A32Model, TriggerUnitLoadsArmedPresetsAndRaisesTheLine) {
    make(0, 5, "gain_error_ppm = 0, offset_error_uv = 0");
    d_output(2, 1, 0x8000);
    wr(a32_reg_preset_d(2), 0xFFFF);
    wr(A32_REG_TRIGGER, static_cast<u16>(7 | a32_preset_armed_bit(2)));
    wr(A32_REG_PORT, A32_IRQ_ENABLE);
    EXPECT_FALSE(m->irq_level());
    m->fire_hardware_trigger();
    EXPECT_EQ(m->voltage_uv(2), 10000000);
    EXPECT_TRUE(rd(A32_REG_PORT) & A32_IRQ_PENDING);
    EXPECT_TRUE(m->irq_level());
    // Acknowledged by a write of 1 to the pending bit.
    wr(A32_REG_PORT, A32_IRQ_ENABLE | A32_IRQ_PENDING);
    EXPECT_FALSE(m->irq_level());
    // The event latch: code 1 has no bit 2 of its own.
    wr(A32_REG_TRIGGER, 1);
    m->fire_hardware_trigger();
    EXPECT_TRUE(rd(A32_REG_TRIGGER) & A32_TRIGGER_EVENT);
    wr(A32_REG_TRIGGER, 1);
    EXPECT_FALSE(rd(A32_REG_TRIGGER) & A32_TRIGGER_EVENT);
    // A software trigger takes effect when its busy bit falls.
    wr(A32_REG_TRIGGER, A32_TRIGGER_BUSY);
    EXPECT_TRUE(rd(A32_REG_TRIGGER) & A32_TRIGGER_BUSY);
    advance_us(50);
    EXPECT_FALSE(rd(A32_REG_TRIGGER) & A32_TRIGGER_BUSY);
    EXPECT_TRUE(rd(A32_REG_TRIGGER) & A32_TRIGGER_EVENT);
    // The armed presets are loaded by the time a poll sees the busy bit
    // clear, with no clock event fired in between (the polls alone move
    // board time).
    wr(a32_reg_preset_d(2), 0x8000);
    wr(A32_REG_TRIGGER, static_cast<u16>(A32_TRIGGER_BUSY | a32_preset_armed_bit(2)));
    int polls = 0;
    while ((rd(A32_REG_TRIGGER) & A32_TRIGGER_BUSY) && polls < 1000) ++polls;
    EXPECT_GT(polls, 0);
    const i32 mid = m->voltage_uv(2);
    EXPECT_LT(std::abs(mid), 1000);
    // Held busy past its time, the trigger waits for the bit to fall.
    wr(a32_reg_preset_d(2), 0xFFFF);
    wr(A32_REG_TRIGGER, static_cast<u16>(A32_TRIGGER_BUSY | a32_preset_armed_bit(2)));
    m->hold_timed(sim::A32Module::timed::trigger_busy, true);
    advance_us(50);
    EXPECT_EQ(m->voltage_uv(2), mid);
    m->hold_timed(sim::A32Module::timed::trigger_busy, false);
    EXPECT_EQ(m->voltage_uv(2), 10000000);
    // Unarmed, the hardware source does nothing.
    wr(A32_REG_TRIGGER, 0);
    wr(A32_REG_PORT, A32_IRQ_PENDING);
    m->fire_hardware_trigger();
    EXPECT_FALSE(rd(A32_REG_PORT) & A32_IRQ_PENDING);
}

TEST_F(A32Model, ReadBackAndDigitalBit) {
    make(0, 5, "gain_error_ppm = 0, offset_error_uv = 0, readback_channel = 1");
    d_output(1, 1, 0xFFFF);  // +10 V
    wr(A32_REG_LOAD, A32_READBACK_START);
    EXPECT_TRUE(rd(A32_REG_LOAD) & A32_READBACK_START);
    advance_us(50);
    const u16 r = rd(A32_REG_LOAD);
    EXPECT_FALSE(r & A32_READBACK_START);
    EXPECT_EQ(r & A32_READBACK_VALUE, (10000000LL + 10240000) * 2048 / 10240000);
    wr(A32_REG_DIGITAL, A32_DIGITAL_OUT);
    EXPECT_TRUE(m->digital_level());
}

TEST_F(A32Model, UnknownRegistersAreLoggedOnceAndWritesRecorded) {
    make(0, 4);
    sim::reset_unimplemented();
    sim::set_unimplemented_logging(false);
    rd(a32_reg_setpoint_b(0));  // map C has no set-point register B
    rd(a32_reg_setpoint_b(0));
    EXPECT_EQ(sim::unimplemented_count(), 2u) << "counted each time, as every model counts";
    sim::reset_unimplemented();
    sim::set_unimplemented_logging(true);
    m->clear_writes();
    wr(a32_reg_range_bc(1), 6);
    ASSERT_EQ(m->writes().size(), 1u);
    EXPECT_EQ(m->writes()[0].reg, a32_reg_range_bc(1));
    EXPECT_EQ(m->writes()[0].value, 6);
}

TEST_F(A32Model, RevisionFromTheCfg8Setting) {
    make(0, 1, "cfg8 = 0");
    EXPECT_EQ(m->revision(), 0u);
    std::string error;
    sim::board_config c = *sim::parse_board_config(board_text(0, 2, "cfg8 = 0"), "t", &error);
    EXPECT_FALSE(sim::build_board(c, "", &error));
    EXPECT_NE(error.find("revision 0"), std::string::npos) << error;
}

// The factory block: every slot and channel holds points at 10 % and 90 %
// of its range measured on the module's own errors.
TEST_F(A32Model, FactoryCalibrationBlock) {
    make(0, 5, "factory_calibration = 1");
    const auto& e = m->eeprom()->contents();
    const sim::keyed_area a = sim::find_keyed_area(e, A32_KEY);
    const u32 pointer = a.offset;
    ASSERT_NE(pointer, 0u);
    EXPECT_EQ(a.id, EEPROM_FIRST_KEYED_AREA);
    EXPECT_EQ(peku::crc32(e.data(), EEPROM_HEADER_CRC_LENGTH),
              u32(e[124] | e[125] << 8 | e[126] << 16 | u32(e[127]) << 24));
    const u8* area = e.data() + pointer + sizeof(eeprom_area_header);
    EXPECT_EQ(e[pointer], EEPROM_AREA_MARKER);
    EXPECT_EQ(e[pointer + 2] | e[pointer + 3] << 8, 1294);
    EXPECT_EQ(area[0], EEPROM_KEY_MARKER);
    EXPECT_EQ(area[2] | area[3] << 8, A32_KEY);
    EXPECT_EQ(area[4] & A32_CAL_INITIALISED, A32_CAL_INITIALISED);
    const sim::a32_errors err = m->errors();
    struct row {
        u32 slot;
        double lo, hi, offset;
    } rows[] = {{1, -10e6, 10e6, 0}, {6, 0, 2.5e6, 0}, {8, 0, 20e6, 1}};
    for (const row& r : rows)
        for (u32 ch = 0; ch < 4; ++ch) {
            a32_cal_record rec;
            std::memcpy(&rec, area + a32_cal_offset(r.slot, ch), sizeof rec);
            const double set1 = r.lo + 0.1 * (r.hi - r.lo);
            EXPECT_EQ(rec.set1, std::lround(set1));
            EXPECT_EQ(rec.set2, std::lround(r.lo + 0.9 * (r.hi - r.lo)));
            // Measured on the terminal at the nominal code: within a code
            // of the set value's own reading.
            const i32 off = r.offset ? err.offset_na[ch] : err.offset_uv[ch];
            EXPECT_NEAR(rec.measured1, expect_terminal(set1, err.gain_ppm[ch], off),
                        (r.hi - r.lo) / 65535 + 1);
            EXPECT_EQ(rec.ff[0], 0xFF);
        }
}

TEST(A32Image, KeyedAreaRefusedWithoutRoom) {
    std::vector<u8> image = sim::build_eeprom_image({0x32, 0, 5}, 1024);
    EXPECT_FALSE(sim::add_keyed_area(image, A32_KEY, std::vector<u8>(1000, 0)));
    const std::vector<u8> before = image;
    EXPECT_TRUE(sim::add_keyed_area(image, A32_KEY, std::vector<u8>(100, 0)));
    EXPECT_NE(image, before);
    EXPECT_EQ(image[2 * EEPROM_FIRST_KEYED_AREA] | image[2 * EEPROM_FIRST_KEYED_AREA + 1] << 8,
              EEPROM_HEADER_SIZE);
}

}  // namespace
