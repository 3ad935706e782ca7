// The Y-A32 analog output module as its driver, its model and the EEPROM
// image builder see it: the register numbers and bits of its four register
// maps (revision groups A to D), the range codes of its output channels, and
// the calibration block in the module EEPROM with its 40-byte records.
//
// Registers are 16-bit; register r is the module port base + r (base from
// configuration register 66), so the numbers below are the port offsets.
#pragma once

#include "peku/eeprom_layout.h"
#include "peku/mdd.h"
#include "peku/record.h"
#include "peku/types.h"

// ---- module identity ----------------------------------------------------------------

constexpr u16 A32_MODULE_ID = 0x32;
constexpr u16 A32_KEY = 0x8032;  // driver key and calibration area key
constexpr u32 A32_CHANNELS = 4;
constexpr u32 A32_WINDOW_PORTS = 32;

// Variants (configuration register 6): 0 16-bit with current ranges, 1 16-bit,
// 2 14-bit with current ranges, 3 14-bit.
constexpr u16 A32_VARIANTS = 4;
constexpr bool a32_has_current(u32 variant) { return variant == 0 || variant == 2; }
constexpr bool a32_is_14bit(u32 variant) { return variant == 2 || variant == 3; }
constexpr u16 a32_full_scale(u32 variant) { return a32_is_14bit(variant) ? 0x3FFF : 0xFFFF; }
constexpr u16 a32_mid_scale(u32 variant) { return a32_is_14bit(variant) ? 0x2000 : 0x8000; }

// Hardware revision from configuration register 8: bits 3-7, or the high
// byte when bits 3-7 are clear.
constexpr u16 a32_revision_from_cfg8(u16 w) {
    return (w & 0xF8) ? static_cast<u16>((w >> 3) & 0x1F) : static_cast<u16>((w >> 8) & 0xFF);
}

// Register map groups by hardware revision.
enum class a32_group : u8 { A, B, C, D };
constexpr a32_group a32_group_of(u32 revision) {
    return revision <= 2   ? a32_group::A
           : revision == 3 ? a32_group::B
           : revision == 4 ? a32_group::C
                           : a32_group::D;
}
constexpr u16 A32_FIRST_CAL_REVISION = 5;  // calibration block, trigger unit, read-back

// ---- registers ------------------------------------------------------------------------

constexpr u32 A32_REG_CONTROL = 0;   // control and status word (all groups)
constexpr u32 A32_REG_PORT = 2;      // A: range select and value port; B-D: control word; D: status
constexpr u32 A32_REG_LOAD = 4;      // A: written 0; B-D: range load; D: read-back converter
constexpr u32 A32_REG_RANGES = 6;    // A: output enable mask; D: packed range codes
constexpr u32 A32_REG_DIGITAL = 8;   // D: digital bit
constexpr u32 A32_REG_TRIGGER = 18;  // D: trigger unit

constexpr u32 a32_reg_setpoint_d(u32 i) { return 10 + 2 * i; }  // D
constexpr u32 a32_reg_preset_d(u32 i) { return 20 + 2 * i; }    // D
constexpr u32 a32_reg_range_bc(u32 i) { return 8 + 2 * i; }     // B, C
constexpr u32 a32_reg_setpoint_a(u32 i) { return 16 + 4 * i; }  // B, C: set-point register A
constexpr u32 a32_reg_setpoint_b(u32 i) { return 18 + 4 * i; }  // B: set-point register B

// Register 0.
constexpr u16 A32_BUSY = 0x8000;                                              // module busy
constexpr u16 A32_HOLD = 0x1000;                                              // B-D: hold
constexpr u16 A32_TRIGGER_STATE = 0x000C;                                     // D: bits 2-3
constexpr u16 A32_TRIGGER_STATE_3 = 0x0008;                                   // D: bit 3
constexpr u16 A32_TRIGGER_STATE_2 = 0x0004;                                   // D: bit 2
constexpr u16 a32_open_bit(u32 i) { return static_cast<u16>(0x10 << i); }     // B-D
constexpr u16 A32_OPEN_BITS = 0x00F0;                                         // B-D: all four
constexpr u16 a32_enable_bit(u32 i) { return static_cast<u16>(0x100 << i); }  // A
constexpr u32 A32_ENABLE_SHIFT = 8;                                           // A: bits 8-11
constexpr u16 A32_ENABLE_BITS = 0x0F00;                                       // A: all four
constexpr u16 A32_IDLE_COMMAND = 37;                                          // A
constexpr u16 A32_COMMAND_BASE = 0x20;                                        // A: (i + 1) | 0x20
constexpr u16 A32_COMMAND_CHANNEL = 0x07;                                     // A: i + 1
constexpr u16 A32_COMMAND_LAST = 0x08;  // A: the object's last
constexpr u32 A32_RANGE_SELECT_SHIFT =
    3;  // A: register 2 := code | (i << 3) after the idle command

// Register 2, group D.
constexpr u16 A32_SETPOINT_BUSY = 0x2000;  // a set-point write in progress
constexpr u16 A32_IRQ_PENDING = 0x0008;    // write 1 to acknowledge
constexpr u16 A32_IRQ_ENABLE = 0x0004;
constexpr u16 a32_preset_hold_bit(u32 i) { return static_cast<u16>(0x100 << i); }
constexpr u16 A32_PRESET_HOLD_BITS = 0x0F00;  // all four
// What register 2 holds of its own on group D (register 0 shows it too):
// the preset holds, the pending interrupt and its enable; a write takes
// the holds and the enable, a 1 in the pending bit acknowledges.
constexpr u16 A32_D_STATUS_BITS = A32_PRESET_HOLD_BITS | A32_IRQ_PENDING | A32_IRQ_ENABLE;
constexpr u16 A32_D_STATUS_WRITTEN = A32_PRESET_HOLD_BITS | A32_IRQ_ENABLE;

// Register 4.
constexpr u16 A32_RANGE_LOAD = 0x4000;        // B-D: load request, cleared by the module
constexpr u16 A32_READBACK_CONT = 0x2000;     // D: continuous conversion
constexpr u16 A32_READBACK_START = 0x1000;    // D: conversion start / busy
constexpr u16 A32_READBACK_VALUE = 0x0FFF;    // D: 12-bit value
constexpr u16 A32_LOAD_STOP = 0x8000;         // D: written by the driver's stop
constexpr u16 A32_READBACK_TIMEOUT = 0x0BAD;  // the value a timed-out read-back answers

// Register 6, group D: channel i's hardware range code in bits 4i..4i+2.
constexpr u32 a32_range_shift(u32 i) { return 4 * i; }
constexpr u16 A32_RANGE_FIELD = 0x7;

// Register 8, group D.
constexpr u16 A32_DIGITAL_OUT = 0x0001;
constexpr u16 A32_DIGITAL_IN_USE = 0x0002;

// Register 18, group D.
constexpr u16 A32_TRIGGER_CODE = 0x0007;
constexpr u16 A32_TRIGGER_ARMED = 0x0001;  // also the acknowledge
constexpr u16 A32_TRIGGER_EVENT = 0x0004;
constexpr u16 A32_TRIGGER_BUSY = 0x0008;
constexpr u16 a32_preset_armed_bit(u32 i) { return static_cast<u16>(0x10 << i); }
constexpr u32 A32_PRESET_ARMED_SHIFT = 4;  // bits 4-7, one a channel

// Bounded waits of the driver: reads of the polled register.
constexpr u32 A32_WAIT_READS = 20000;

// ---- open record flags (range codes RNG_*: peku/mdd.h) ----------------------------

constexpr u16 A32_FLAG_RAW = 0x0002;          // values are converter codes
constexpr u16 A32_FLAG_UNCORRECTED = 0x0004;  // nominal scale, codes not clamped
constexpr u16 A32_FLAG_EVENTS = 0x8000;       // trigger channel: events enabled

constexpr i32 A32_CURRENT_SPAN_NA = 20000000;

// Group A's raw-only range codes (revisions 0-2, raw opens): 145-148 and
// 161-164, hardware codes 4-7.
constexpr bool a32_is_raw_range(u32 range) {
    return (range >= 145 && range <= 148) || (range >= 161 && range <= 164);
}
constexpr u16 a32_raw_range_hw(u32 range) {
    return static_cast<u16>(range >= 161 ? range - 161 + 4 : range - 145 + 4);
}

// The hardware range codes of groups B to D (range registers, register 6's
// fields): the span of the voltage terminal and whether it is bipolar. On
// the current terminal code 3 is 0 to 20 mA, code 7 (group D) the negative
// range.
struct a32_hw_range {
    i32 span_uv;
    bool bipolar;
};
constexpr a32_hw_range A32_HW_RANGES[] = {
    {0, false},        {10000000, true},  {5000000, true},  {2500000, true},
    {10000000, false}, {10000000, false}, {5000000, false}, {2500000, false},
};
constexpr u32 A32_HW_CODES = sizeof A32_HW_RANGES / sizeof A32_HW_RANGES[0];
// Group A's codes: 1 2.5 V, 2 5 V, 3 and above 10 V (0: off).
constexpr i32 a32_a_span_uv(u32 hw) {
    return hw == 0 ? 0 : hw == 1 ? 2500000 : hw == 2 ? 5000000 : 10000000;
}

// The output ranges an open names, as every group takes them: the value
// limits (µV or nA; 0 and 0 for the raw-only range 165), the hardware code
// and the polarity (A32_UNIPOLAR, A32_BIPOLAR, 0 none) on groups A to D.
constexpr u16 A32_UNIPOLAR = 1, A32_BIPOLAR = 2;
struct a32_output_range {
    u16 range;
    i32 lower, upper;
    bool current;
    u8 hw[4];
    u8 polarity[4];
};
// Group A keeps no polarity; 165 is refused there.
constexpr a32_output_range A32_OUTPUT_RANGES[] = {
    {RNG_UNI_2V5, 0, 2500000, false, {1, 7, 7, 7}, {0, A32_UNIPOLAR, A32_UNIPOLAR, A32_UNIPOLAR}},
    {RNG_UNI_5V, 0, 5000000, false, {2, 6, 6, 6}, {0, A32_UNIPOLAR, A32_UNIPOLAR, A32_UNIPOLAR}},
    {RNG_UNI_10V, 0, 10000000, false, {3, 5, 5, 5}, {0, A32_UNIPOLAR, A32_UNIPOLAR, A32_UNIPOLAR}},
    {RNG_BIP_2V5,
     -2500000,
     2500000,
     false,
     {1, 3, 7, 3},
     {0, A32_BIPOLAR, A32_BIPOLAR, A32_BIPOLAR}},
    {RNG_BIP_5V,
     -5000000,
     5000000,
     false,
     {2, 2, 6, 2},
     {0, A32_BIPOLAR, A32_BIPOLAR, A32_BIPOLAR}},
    {RNG_BIP_10V,
     -10000000,
     10000000,
     false,
     {3, 1, 5, 1},
     {0, A32_BIPOLAR, A32_BIPOLAR, A32_BIPOLAR}},
    {RNG_CURRENT_20MA,
     0,
     A32_CURRENT_SPAN_NA,
     true,
     {1, 3, 7, 3},
     {0, A32_BIPOLAR, 0, A32_UNIPOLAR}},
    {RNG_CURRENT_NEG_20MA, -A32_CURRENT_SPAN_NA, 0, true, {3, 0, 0, 7}, {0, 0, 0, A32_BIPOLAR}},
    {RNG_165, 0, 0, false, {0, 4, 4, 4}, {0, 0, A32_UNIPOLAR, A32_UNIPOLAR}},
};
// The row of a range code, null for a code without one.
constexpr const a32_output_range* a32_output_range_of(u32 range) {
    for (const a32_output_range& r : A32_OUTPUT_RANGES)
        if (r.range == range) return &r;
    return nullptr;
}
// The current range that a group's hardware code puts on the current
// terminal, null for none.
constexpr const a32_output_range* a32_current_range_of(a32_group g, u32 hw) {
    for (const a32_output_range& r : A32_OUTPUT_RANGES)
        if (r.current && hw && r.hw[static_cast<u32>(g)] == hw) return &r;
    return nullptr;
}
// Groups C and D take a 10 V range in steps: the hardware codes of 2.5 V
// and 5 V unipolar loaded first, then the range's own.
constexpr u16 A32_HW_STEP_2V5 = 7, A32_HW_STEP_5V = 6;
constexpr bool a32_stepped_range(u32 range) { return range == RNG_UNI_10V || range == RNG_BIP_10V; }
static_assert(A32_HW_RANGES[A32_HW_STEP_2V5].span_uv == 2500000 &&
              A32_HW_RANGES[A32_HW_STEP_5V].span_uv == 5000000);
// A bipolar voltage range: limits either side of zero.
constexpr bool a32_bipolar_voltage(const a32_output_range& r) { return r.lower < 0 && r.upper > 0; }

// Calibration range slot of a range code (1..8), 0 when it has none.
constexpr u32 a32_range_slot(u32 range) {
    switch (range) {
        case RNG_BIP_10V: return 1;
        case RNG_BIP_5V: return 2;
        case RNG_BIP_2V5: return 3;
        case RNG_UNI_10V: return 4;
        case RNG_UNI_5V: return 5;
        case RNG_UNI_2V5: return 6;
        case RNG_165: return 7;
        case RNG_CURRENT_20MA: return 8;
        default: return 0;
    }
}
// The range code of a slot, 0 for none.
constexpr u16 a32_slot_range(u32 slot) {
    constexpr u16 ranges[] = {0,          RNG_BIP_10V, RNG_BIP_5V, RNG_BIP_2V5,     RNG_UNI_10V,
                              RNG_UNI_5V, RNG_UNI_2V5, RNG_165,    RNG_CURRENT_20MA};
    return slot < 9 ? ranges[slot] : 0;
}

// Control codes of the output channels on group D.
constexpr u16 A32_CHC_SET_RANGES = 146;  // 8 bytes a channel: u16 tag 4, u16 range code
constexpr u16 A32_CHC_PRESETS = 154;     // 8 bytes a channel: u16 command, u16 code, i32 value

// ---- the calibration block (EEPROM area with key A32_KEY) --------------------------

struct PEKU_RECORD a32_cal_record {
    u8 ident[18];     // as given by the write of a calibration record
    u8 ff[2];         // 0xFF, 0xFF
    u16 stamp_word;   // the driver's fourth descriptor word
    u8 stamp_letter;  // the version letter
    u8 stamp_major;   // the major version number
    i32 set1;         // µV or nA
    i32 measured1;
    i32 set2;
    i32 measured2;
};
PEKU_CHECK_SIZE(a32_cal_record, 40);
PEKU_CHECK_OFFSET(a32_cal_record, ff, 18);
PEKU_CHECK_OFFSET(a32_cal_record, stamp_word, 20);
PEKU_CHECK_OFFSET(a32_cal_record, set1, 24);
PEKU_CHECK_OFFSET(a32_cal_record, measured1, 28);
PEKU_CHECK_OFFSET(a32_cal_record, set2, 32);
PEKU_CHECK_OFFSET(a32_cal_record, measured2, 36);

// The block's head: the framework's key record (flags bit 0 = initialised)
// and the three header words {2, 6, 1}; the record slots follow.
struct PEKU_RECORD a32_cal_block {
    eeprom_area_key_record key;
    u16 header[3];
};
PEKU_CHECK_SIZE(a32_cal_block, 14);
PEKU_CHECK_OFFSET(a32_cal_block, header, 8);

constexpr u32 A32_CAL_HEADER_OFFSET = 8;
constexpr u32 A32_CAL_RECORDS_OFFSET = 14;
constexpr u16 A32_CAL_HEADER_WORDS[3] = {2, 6, 1};
constexpr u8 A32_CAL_INITIALISED = 0x01;      // bit 0 of key record byte 4
constexpr u32 A32_CAL_LENGTH_CURRENT = 1286;  // data length asked of the framework, variants 0, 2
constexpr u32 A32_CAL_LENGTH_PLAIN = 1126;    // variants 1, 3

// The data length of a variant's block (without the framework's 8 key
// bytes), 0 for a variant without one.
constexpr u32 a32_cal_length(u32 variant) {
    return variant >= A32_VARIANTS    ? 0
           : a32_has_current(variant) ? A32_CAL_LENGTH_CURRENT
                                      : A32_CAL_LENGTH_PLAIN;
}
constexpr u32 a32_cal_slots(u32 variant) { return a32_has_current(variant) ? 8 : 7; }
// The record offset in the area of a range slot (1..) and channel.
constexpr u32 a32_cal_offset(u32 slot, u32 channel) {
    return A32_CAL_RECORDS_OFFSET + sizeof(a32_cal_record) * (4 * (slot - 1) + channel);
}
static_assert(a32_cal_offset(2, 2) == 254);
