// The Y-A20 analog input module as its driver, its model and the tests see
// it: four input channels on one 16-bit converter, the range jumpers read
// back in register 8, the open record of its channels and the correction
// area in the module EEPROM with its 36-byte records.
//
// Registers are 16-bit; register r is the module port base + r (base from
// configuration register 66), so the numbers below are the port offsets.
#pragma once

#include "peku/eeprom_layout.h"
#include "peku/mdd.h"
#include "peku/record.h"
#include "peku/types.h"

// ---- module identity ------------------------------------------------------------------

constexpr u16 A20_MODULE_ID = 0x20;
constexpr u16 A20_KEY = 0x8020;  // driver key and correction area key
constexpr u16 A20_CHANNELS = 4;
constexpr u32 A20_WINDOW_PORTS = 16;

// The module revision: the high byte of configuration register 8.
constexpr u16 a20_revision_from_cfg8(u16 w) { return static_cast<u16>(w >> 8); }
constexpr u16 A20_FINISH_BELOW_REVISION = 4;  // conversions end with a finish command
constexpr u16 A20_USER_COUNT_REVISION = 5;    // register 8 bits 0-5 count the users

// ---- registers -------------------------------------------------------------------------

constexpr u16 A20_REG_CONTROL = 0;  // write: commands; read: status
constexpr u16 A20_REG_RELEASE = 4;  // read only: ends every access sequence
constexpr u16 A20_REG_RESULT = 6;   // conversion result, unsigned 16 bit
constexpr u16 A20_REG_RANGES = 8;   // range jumpers (bits 8-15), user count (bits 0-5)

// Register 0, read.
constexpr u16 A20_READY = 0x8000;
constexpr u16 A20_DONE = 0x0080;
constexpr u16 A20_BUSY = 0x0040;  // the module is used by another bus master
constexpr u16 A20_SELECTED = 0x0003;
// Register 0, write: the channel number with one of these.
constexpr u16 A20_CMD_SELECT = 0x0000;
constexpr u16 A20_CMD_CONVERT = 0x0020;
constexpr u16 A20_CMD_CONTINUOUS = 0x0030;
constexpr u16 A20_CMD_FINISH = 0x8000;  // revisions below 4
constexpr u16 A20_CMD_CHANNEL = 0x0003;

// Register 8.
constexpr u16 A20_USER_COUNT = 0x003F;
constexpr u16 A20_USERS_CONTINUOUS = 63;  // taken by a continuous channel
constexpr u16 A20_JUMPERS_SHIFT = 8;
// The hardware range setting of a channel (0 +-10 V, 1 +-5 V, 2 0..5 V, 3 0..2.5 V).
constexpr u16 a20_jumper(u16 r8, u16 channel) {
    return static_cast<u16>((r8 >> (A20_JUMPERS_SHIFT + 2 * channel)) & 3);
}

// Bounded waits of the driver: reads of register 0.
constexpr u32 A20_WAIT_READS = 10000;

// ---- input ranges -----------------------------------------------------------------------

// Raw 0 reads the low value, raw 0xFFFF the high value (microvolts).
struct a20_range {
    u16 code;  // RNG_*
    u16 hw;    // the jumper setting
    i32 low_uv;
    i32 high_uv;
    u16 slot;  // correction slot
};
constexpr a20_range A20_RANGES[A20_CHANNELS] = {
    {RNG_BIP_10V, 0, -10000000, 9999695, 0},
    {RNG_BIP_5V, 1, -5000000, 4999848, 1},
    {RNG_UNI_5V, 2, 0, 4999924, 2},
    {RNG_UNI_2V5, 3, 0, 2499962, 3},
};
// The row of a range code or of a jumper setting; nullptr for none.
constexpr const a20_range* a20_range_of(u16 code) {
    for (const a20_range& r : A20_RANGES)
        if (r.code == code) return &r;
    return nullptr;
}
constexpr const a20_range* a20_range_of_hw(u16 hw) { return hw < 4 ? &A20_RANGES[hw] : nullptr; }

// ---- open record -------------------------------------------------------------------------

struct PEKU_RECORD a20_open_record {
    u16 kind;   // CHK_AI or CHK_SPECIAL
    u16 first;  // first channel
    u16 last;   // last channel
    u8 flags;   // A20_FLAG_*
    u8 unused;
    u16 format;     // 1
    u16 range;      // RNG_* code
    u16 averaging;  // conversions averaged per value (0, 1: one)
};
PEKU_CHECK_SIZE(a20_open_record, 14);
PEKU_CHECK_OFFSET(a20_open_record, flags, 6);
PEKU_CHECK_OFFSET(a20_open_record, format, 8);
PEKU_CHECK_OFFSET(a20_open_record, range, 10);
PEKU_CHECK_OFFSET(a20_open_record, averaging, 12);
constexpr u16 A20_REC_FIRST = offsetof(a20_open_record, first);
constexpr u16 A20_REC_LAST = offsetof(a20_open_record, last);
constexpr u16 A20_REC_FLAGS = offsetof(a20_open_record, flags);
constexpr u16 A20_REC_FORMAT = offsetof(a20_open_record, format);
constexpr u16 A20_REC_RANGE = offsetof(a20_open_record, range);

constexpr u8 A20_FLAG_CONFIRM = 0x01;     // required with continuous mode
constexpr u8 A20_FLAG_RAW = 0x02;         // raw 16-bit values
constexpr u8 A20_FLAG_NOMINAL = 0x04;     // nominal scaling, no correction data
constexpr u8 A20_FLAG_CONTINUOUS = 0x10;  // continuous conversion of one channel
constexpr u16 A20_FORMAT = 1;
constexpr u16 A20_SPECIAL_CHANNEL = 1;  // first and last of the range report

// ---- correction area (EEPROM area with key A20_KEY) ---------------------------------------

// One channel's correction in one range slot.
struct PEKU_RECORD a20_correction_record {
    u8 data[18];  // as written by a calibration record (zero otherwise)
    u8 ff[2];     // 0xFF, 0xFF (zero after a reset)
    u32 stamp;    // (version letter << 8) | build
    i32 ref1;     // reference value 1, microvolts
    u16 raw1;     // raw mean 1
    i32 ref2;
    u16 raw2;
};
PEKU_CHECK_SIZE(a20_correction_record, 36);
PEKU_CHECK_OFFSET(a20_correction_record, ff, 18);
PEKU_CHECK_OFFSET(a20_correction_record, stamp, 20);
PEKU_CHECK_OFFSET(a20_correction_record, ref1, 24);
PEKU_CHECK_OFFSET(a20_correction_record, raw1, 28);
PEKU_CHECK_OFFSET(a20_correction_record, ref2, 30);
PEKU_CHECK_OFFSET(a20_correction_record, raw2, 34);

// The calibration record of the read and write calibration codes.
struct PEKU_RECORD a20_cal_record {
    u8 tag[2];     // byte 1, byte 0 (a write's first u16 is 1)
    u8 data[18];   // correction record bytes 0..17
    u8 marker[4];  // 0xFF, 0xFF, 0xFF, 0xEF
    u8 stamp[4];   // correction record bytes 20..23
};
PEKU_CHECK_SIZE(a20_cal_record, 28);
PEKU_CHECK_OFFSET(a20_cal_record, data, 2);
PEKU_CHECK_OFFSET(a20_cal_record, marker, 20);
PEKU_CHECK_OFFSET(a20_cal_record, stamp, 24);
constexpr u8 A20_CAL_MARKER[4] = {0xFF, 0xFF, 0xFF, 0xEF};

constexpr u32 A20_AREA_DATA = 582;  // data bytes after the key record
constexpr u32 A20_AREA_TOTAL = sizeof(eeprom_area_key_record) + A20_AREA_DATA;
constexpr u32 A20_AREA_HEADER_OFFSET = 8;
constexpr u16 A20_AREA_HEADER_WORDS[3] = {1, 6, 1};
constexpr u32 A20_AREA_RECORDS_OFFSET = 14;
constexpr u8 A20_AREA_INITIALISED = 0x01;  // bit 0 of key record byte 4
// The offset in the area of the record of a correction slot and channel.
constexpr u32 a20_cal_offset(u32 slot, u32 channel) {
    return A20_AREA_RECORDS_OFFSET + 4 * sizeof(a20_correction_record) * slot +
           sizeof(a20_correction_record) * channel;
}
static_assert(a20_cal_offset(3, 3) + sizeof(a20_correction_record) == A20_AREA_TOTAL);
