// The Y-A32 analog output module: four outputs behind the four register maps
// of its hardware revisions (groups A: 0-2, B: 3, C: 4, D: 5 and above;
// register numbers and bits in peku/a32.h), with a 16-bit converter
// (variants 0, 1) or a 14-bit one (2, 3, full scale F = 0x3FFF) and, on
// variants 0 and 2, a current terminal beside each voltage terminal.
//
// Terminals. Each channel's output is ideal(code, range) x (1 + gain error)
// + offset error while its range is loaded and its output enabled, else 0:
//   group A: range select (register 2 after the idle command 37: hardware
//     code | channel << 3), value port (register 2 after the channel's
//     command word (i + 1) | 0x20), enable mask (register 6, mirrored into
//     register 0 bits 8-11). Codes 1/2/3 span 2.5/5/10 V, 4-7 10 V. A
//     channel is bipolar unless its bit of the unipolar_mask setting (the
//     module's jumpers) is set. Unipolar V = span x c / F; bipolar on
//     revision 0 V = -span + 2 span x c / F, on revisions 1-2
//     V = span - 2 span x c / 0xFFFF (F of revisions 1-2 is 0xFFFF).
//     Current terminal, whatever the jumpers: code 1 I = 20 mA x c / F,
//     code 3 I = -(20 mA + 20 mA / F) x c / F (integer division), other
//     codes 0.
//   group B: range registers 8 + 2i loaded by register 4 := 0x4000; codes
//     7/6/5 unipolar 2.5/5/10 V (V = span x A / 0xFFFF from set-point
//     register A), 4 unipolar 10 V, 3/2/1 bipolar 2.5/5/10 V: the register
//     written last gives the sign, A negative (V = -span x A / 0xFFFF),
//     B positive (V = span x B / 0xFFFF). Current terminal: code 3 by the
//     same rule, I = 20 mA x B / 0xFFFF or -20 mA x A / 0xFFFF; other
//     codes 0.
//   group C: range registers loaded as in B; codes 7/6/5/4 span
//     2.5/5/10/10 V; V = span x (0x8000 - A) / 0x8000 from set-point A.
//     Current terminal: code 7 I = 20 mA x (0x8000 - A) / 0x8000; other
//     codes 0.
//   group D: range fields of register 6 (bits 4i..4i+2) loaded by register
//     4 bit 14; set-points 10 + 2i through a non-inverting converter:
//     codes 1/2/3 bipolar 10/5/2.5 V (V = -span + 2 span x c / F), 5/6/7
//     unipolar 10/5/2.5 V (V = span x c / F), 4 unipolar 10 V; current
//     terminal: code 3 I = 20 mA x c / F, code 7
//     I = -(20 mA + 20 mA / F) x c / F (integer division), other codes 0.
//     While register 0 bit 12 (hold) or a channel's preset hold (register 2
//     bit 8 + i) is set, set-point writes wait; clearing the hold (or a
//     trigger) applies them.
//   A current terminal reads 0 on variants 1 and 3 and wherever its
//   voltage terminal reads 0 for want of a range or an enable.
// Busy bit 15 of register 0: set by another party (set_busy) or by a write
// of register 0 or 2 with bit 15, cleared by such a write with bit 15 clear;
// reads never take it (the driver's sequences release it by such writes: a
// group A open refused for an enabled output writes only register 4, a group
// D open ends with a write of register 2). On groups B and C a write of
// register 2 is the control word: its bits 4-7, 12 and 15 go into register
// 0. On group D registers 0 and 2 are one control and status word: bit 2
// interrupt enable, bit 3 pending (a 1 written acknowledges), bits 4-7
// channels open, bits 8-11 preset holds, bit 12 hold, bit 15 busy; register
// 2 also shows bit 13.
// Timed bits (board time): register 2 bit 13 for 3 us after a set-point
// write, register 4 bit 14 for 20 us after a load request, register 4 bit
// 12 for 10 us after a conversion start, register 18 bit 3 for 5 us after a
// software trigger; hold_timed keeps one set.
// Trigger unit (group D): register 18 bits 0-2 hold the written code (bit 0
// set = the hardware source armed); bit 2 reads as the code's bit 2 OR the
// event latch, which a trigger sets and a write with bit 0 set clears; bit 3
// busy; bits 4-7 presets armed. A trigger (fire_hardware_trigger while bit 0
// is set, or a write with bit 3 set, taking effect when bit 3 falls) loads
// the armed presets (registers 20 + 2i) and the waiting set-points into the
// outputs, sets the event latch and register 2 bit 3 (pending; a write of 1
// acknowledges). The module line is pending AND enabled (register 2 bit 2).
// Read-back (group D): register 4 bits 0-11 give readback_channel's voltage
// as (V + FS) x 2048 / FS clamped to 0..4095, FS = readback_full_scale_uv;
// a conversion starts on a write of bit 12 (one at a time) or runs
// continuously while bit 13 is set. Register 8 bit 0 is a line level.
//
// Settings: gain_error_ppm_N, offset_error_uv_N, offset_error_na_N per
// channel (defaults 1000 + 200 N ppm, 1000 + 100 N uV, 1000 + 100 N nA;
// gain_error_ppm, offset_error_uv, offset_error_na set all four), cfg8 (the
// value of configuration register 8; default revision << 3),
// factory_calibration (1: a fresh EEPROM gets the calibration block with
// points at 10 % and 90 % of every range slot measured on these errors),
// unipolar_mask, readback_channel (0), readback_full_scale_uv (10240000).
//
// Not modelled: settling, converter noise and non-linearity, the meaning of
// group A commands beyond channel select, register 0 bits 2-3 (stored), and
// any register the map does not name (logged once and read as 0).
#pragma once

#include <vector>

#include "peku/a32.h"
#include "sim/clock.h"
#include "sim/module.h"

namespace sim {

struct a32_errors {
    i32 gain_ppm[4];
    i32 offset_uv[4];
    i32 offset_na[4];
};
a32_errors a32_default_errors();

// The terminal readings of an output code on the group D converter, ideal
// (without errors), for the EEPROM builder and the tests.
double a32_d_ideal_uv(u32 variant, u32 hw_code, u32 code);
double a32_d_ideal_na(u32 variant, u32 hw_code, u32 code);

// The calibration block's data (from its key record on) that the factory
// leaves in a module of this variant with these errors.
std::vector<u8> a32_factory_block(u32 variant, const a32_errors& errors);
// The record of a range slot and channel in an EEPROM image's calibration
// block; false when the image has no block.
bool a32_stored_record(const std::vector<u8>& image, u32 range_slot, u32 channel,
                       a32_cal_record* record);

class A32Module : public ModuleModel {
  public:
    struct settings {
        a32_errors errors = a32_default_errors();
        int cfg8 = -1;  // -1: revision << 3
        bool factory_calibration = false;
        u16 unipolar_mask = 0;
        u32 readback_channel = 0;
        i32 readback_full_scale_uv = 10240000;
    };
    A32Module(const module_identity& id, const settings& s);
    ~A32Module() override;

    enum class timed { setpoint_busy, range_load, readback_busy, trigger_busy };
    // Test hooks.
    i32 voltage_uv(u32 channel);  // the terminal, rounded to 1 uV
    i32 current_na(u32 channel);  // 0 on variants 1 and 3, rounded to 1 nA
    void set_busy(bool held);     // another party holds register 0 bit 15
    void hold_timed(timed bit, bool held);
    void fire_hardware_trigger();
    void set_errors(const a32_errors& e);
    const a32_errors& errors() const { return s_.errors; }
    u16 peek(u32 reg);  // a register as the module shows it, without side effects
    bool digital_level();
    u32 revision() const { return revision_; }
    struct write_entry {
        u32 reg;
        u16 value;
    };
    std::vector<write_entry> writes();
    void clear_writes();

    u16 config_read(u8 r) override;
    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;
    void seed_eeprom(std::vector<u8>& image) override;

  private:
    // Registers by group: A, B and C (one map but for set-point B), D.
    u16 read_reg(u32 r, bool side_effects);
    u16 read_a(u32 r) const;
    u16 read_bc(u32 r) const;
    u16 read_d(u32 r);
    void write_reg(u32 r, u16 v);
    void write_a(u32 r, u16 v);
    void write_bc(u32 r, u16 v);
    void write_d(u32 r, u16 v);
    void write_trigger(u16 v);
    // A range load: the range codes written become the channels' ranges.
    void load_ranges();
    u16 busy_bit() const;
    bool known(u32 r) const;
    bool timed_set(timed t) const;
    void set_timed(timed t, u64 ns);
    void apply_waiting(bool all);
    void trigger();
    // A software trigger whose busy bit has fallen takes effect now: the
    // outputs load no later than the bit is seen clear.
    void settle_trigger();
    void update_irq();
    double ideal_uv(u32 i) const;
    bool current_range(u32 i) const;  // the channel's loaded range drives its current terminal
    double ideal_na(u32 i) const;
    u16 readback_code();

    settings s_;
    u32 revision_;
    u32 variant_;
    u16 r0_ = 0;  // control word without the group A enable mirror
    u16 r2_ = 0;  // group D status bits (pending, enable, preset holds) / B, C stored
    u16 r4_ = 0;  // stored bits
    u16 r6_ = 0;  // A: enable mask; D: written range fields
    u16 r8_ = 0;  // D: digital bit, in use
    u16 trig_code_ = 0, trig_armed_ = 0;
    bool event_ = false;
    u16 readback_ = 0;
    u16 range_reg_[4] = {};  // B, C: range registers as written
    u16 range_[4] = {};      // the loaded hardware range per channel
    u16 code_[4] = {};       // converter code (A, C, D) / magnitude (B)
    u16 waiting_[4] = {};    // D: set-points waiting for a hold to end
    bool has_waiting_[4] = {};
    bool negative_[4] = {};  // B: the last write went to register A
    u16 set_a_[4] = {}, set_b_[4] = {};
    u16 preset_[4] = {};
    u16 command_ = 0;    // A
    u64 until_[4] = {};  // timed bits' ends
    bool held_[4] = {};
    bool other_busy_ = false;
    std::vector<write_entry> log_;
    bool trigger_pending_ = false;  // a software trigger waits for its busy bit to fall
    clock_event trigger_done_;
};

}  // namespace sim
