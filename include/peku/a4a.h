// The Y-A4A simultaneous-sampling input module: its registers (16-bit, by
// number from the module's register base), interrupt causes, the events the
// acquisition reports, the channel open records, the calibration area and
// block, the range spans and the code formula. The driver, the module's
// model and the tests share these names.
#pragma once

#include <cstddef>

#include "peku/record.h"
#include "peku/types.h"

constexpr u16 A4A_MODULE_ID = 0x4A;
constexpr u16 A4A_KEY = 0x804A;
constexpr u16 A4A_INPUTS = 8;

// ---- registers ------------------------------------------------------------------------------

constexpr u16 A4A_REG_CONTROL = 0;        // bit 15: the module semaphore
constexpr u16 A4A_REG_ENABLE = 4;         // interrupt enable mask
constexpr u16 A4A_REG_STATUS_A = 6;       // pending causes; write 1s to acknowledge
constexpr u16 A4A_REG_STATUS_B = 8;       // the same causes, second view
constexpr u16 A4A_REG_ACQ = 10;           // bits 2-15 divider, bit 1 continuous, bit 0 run
constexpr u16 A4A_REG_FIFO_STATUS = 12;   // bit 0 full; writing 0x8000 empties
constexpr u16 A4A_REG_FIFO_WRITE = 14;    // write counter, words, modulo A4A_FIFO_WORDS
constexpr u16 A4A_REG_FIFO_DATA = 16;     // the next word; also the DMA source
constexpr u16 A4A_REG_FIFO_READ = 18;     // read counter; writing it discards data
constexpr u16 A4A_REG_TRIGGER = 20;       // trigger set-up
constexpr u16 A4A_REG_SCAN_COUNTER = 22;  // 0x8000/0x8001: two counter words lead each scan
constexpr u16 A4A_REG_SETUP0 = 24;        // 24 + 2i: set-up of input i
constexpr u16 A4A_REG_MASK = 40;          // bits 0-7 channel mask, bit 15 single-word scans
constexpr u16 A4A_REG_COUNT_LOW = 42;
constexpr u16 A4A_REG_COUNT_HIGH = 44;
constexpr u16 A4A_REG_SINGLE = 46;   // 0x8100 | mask starts; bit 8 reads 1 until done
constexpr u16 A4A_REG_RESULT0 = 48;  // 48 + 2j: result of input j
constexpr u16 A4A_REG_TRIG_POS1 = 64;
constexpr u16 A4A_REG_TRIG_POS2 = 66;
constexpr u16 A4A_REG_LAST = 66;

constexpr u16 a4a_setup_reg(unsigned i) { return static_cast<u16>(A4A_REG_SETUP0 + 2 * i); }
constexpr u16 a4a_result_reg(unsigned j) { return static_cast<u16>(A4A_REG_RESULT0 + 2 * j); }

constexpr u16 A4A_SEMAPHORE = 0x8000;
constexpr u16 A4A_ACQ_RUN = 0x0001;
constexpr u16 A4A_ACQ_CONTINUOUS = 0x0002;
constexpr unsigned A4A_ACQ_DIVIDER_SHIFT = 2;
constexpr u16 A4A_FIFO_FULL = 0x0001;
constexpr u16 A4A_FIFO_CLEAR = 0x8000;
constexpr u16 A4A_SETUP_BUSY = 0x8000;
constexpr u16 A4A_SETUP_RANGE_SHIFT = 4;
constexpr u16 A4A_SETUP_CODE_BITS = 0x000F;
constexpr u16 A4A_MASK_BITS = 0x00FF;
constexpr u16 A4A_MASK_SINGLE_WORD = 0x8000;
constexpr u16 A4A_SINGLE_START = 0x8100;
constexpr u16 A4A_SINGLE_BUSY = 0x0100;
constexpr u16 A4A_COUNTER_WORDS = 0x8000;  // register 22: counter words lead each scan
constexpr u16 A4A_COUNTER_SECOND = 0x0001;

// The set-up word of an input: range code in bits 4-7, input code in 0-3.
constexpr u16 a4a_setup_word(u16 range, u16 input_code) {
    return static_cast<u16>(((range << A4A_SETUP_RANGE_SHIFT) & 0xFF) |
                            (input_code & A4A_SETUP_CODE_BITS));
}
constexpr u16 a4a_setup_range(u16 setup) { return (setup >> A4A_SETUP_RANGE_SHIFT) & 0xF; }

// The FIFO: 0x6000 words; the scan clock runs at 100 MHz over the divider.
constexpr u32 A4A_FIFO_WORDS = 0x6000;
constexpr u32 A4A_CLOCK_HZ = 100000000;
constexpr u32 A4A_TICK_NS = 10;
// The control word of a rate (scans per second) in bits 2-15; a rate of 0
// takes the slowest divider rather than dividing by zero, a rate above the
// clock the fastest.
constexpr u16 a4a_control_word(u32 rate) {
    u32 d = rate ? A4A_CLOCK_HZ / rate : 0x3FFF;
    if (d > 0x3FFF) d = 0x3FFF;
    if (d == 0) d = 1;
    return static_cast<u16>(d << A4A_ACQ_DIVIDER_SHIFT);
}
constexpr u32 a4a_divider(u16 acq) { return acq >> A4A_ACQ_DIVIDER_SHIFT; }

// FIFO data cause levels of the model: 0x01 once 1024 words are waiting,
// 0x02 past 3072 words.
constexpr u32 A4A_FIFO_LEVEL_1 = 1024;
constexpr u32 A4A_FIFO_LEVEL_2 = 3072;

// The DMA source of the FIFO: the module view plus the data register.
constexpr u32 A4A_MODULE_VIEW = 0x05800000;
constexpr u32 a4a_fifo_address(u16 base) {
    return A4A_MODULE_VIEW + static_cast<u32>(base) + A4A_REG_FIFO_DATA;
}

// ---- interrupt causes (registers 4, 6, 8) ------------------------------------------------------

constexpr u16 A4A_CAUSE_FIFO1 = 0x01;
constexpr u16 A4A_CAUSE_FIFO2 = 0x02;
constexpr u16 A4A_CAUSE_ACQ = 0x04;
constexpr u16 A4A_CAUSE_TRIGGER1 = 0x08;
constexpr u16 A4A_CAUSE_TRIGGER2 = 0x10;
constexpr u16 A4A_CAUSE_AUX = 0x20;
constexpr u16 A4A_CAUSE_COUNT = 0x40;
constexpr u16 A4A_CAUSE_ALERT = 0x80;
constexpr u16 A4A_CAUSES_ACQ = 0x7F;  // every acquisition cause
constexpr u16 A4A_CAUSES_TRIGGER = A4A_CAUSE_TRIGGER1 | A4A_CAUSE_TRIGGER2;
// Enable-mask bits 14 and 15, set with the causes at start: the module
// takes them as kept flags (continuous / counted acquisition); they raise
// nothing.
constexpr u16 A4A_ENABLE_CONTINUOUS = 0x4000;
constexpr u16 A4A_ENABLE_COUNTED = 0x8000;
constexpr u16 A4A_CAUSE_BITS = 0x00FF;

// ---- events reported to the owning channel ---------------------------------------------------

constexpr u32 A4A_EV_FIFO = 0x1;
constexpr u32 A4A_EV_ACQ = 0x4;
constexpr u32 A4A_EV_COUNT = 0x8;
constexpr u32 A4A_EV_TRIGGER = 0x10;
constexpr u32 A4A_EV_MOVED = 0x100;
constexpr u32 A4A_EV_AUX = 0x200;
constexpr u32 A4A_EV_RING_FULL = 0x400;
constexpr u32 A4A_EV_DMA_ERROR = 0x800;
constexpr u32 A4A_EV_DMA_EMPTY = 0x1100;
constexpr u32 A4A_EV_DMA_STARTED = 0x1500;
constexpr u32 A4A_EV_DMA_IDLE = 0x1900;
constexpr u32 A4A_EV_EARLY_TRIGGER = 0x2000;
constexpr u32 A4A_EV_ALERT = 0x20;  // to temperature-sensor channels

// ---- open records ------------------------------------------------------------------------------

constexpr u16 A4A_KIND_AI = 0x202;
constexpr u16 A4A_KIND_BIT = 0x402;
constexpr u16 A4A_KIND_TEMPERATURE = 0xD08;
constexpr u16 A4A_MODE_SINGLE = 1, A4A_MODE_RING = 4, A4A_MODE_DMA = 16;

constexpr u16 A4A_FLAG_RAW = 1u << 1;
constexpr u16 A4A_FLAG_NOMINAL = 1u << 2;
constexpr u16 A4A_FLAG_TRIGGER = 1u << 4;
constexpr u16 A4A_FLAG_ONE_WORD = 1u << 5;
constexpr u16 A4A_FLAG_COUNTER = 1u << 6;
constexpr u16 A4A_FLAG_COUNTER2 = 1u << 7;
constexpr u16 A4A_FLAG_EVENTS = 1u << 15;

constexpr u32 A4A_RATE_MIN = 6110;
constexpr u32 A4A_RATE_MAX = 1000000;

struct PEKU_RECORD a4a_ai_record {
    u16 kind;
    u16 flags;
    u16 mode;
    u16 mask;
    u16 range[A4A_INPUTS];
    u16 input_code[A4A_INPUTS];
    u32 event_mask;
    u32 rate;
    u32 scans;
    u16 pretrigger;
    u16 trigger_select;
    u16 trigger_condition;
    u16 spare;
};
PEKU_CHECK_SIZE(a4a_ai_record, 60);
PEKU_CHECK_OFFSET(a4a_ai_record, mode, 4);
PEKU_CHECK_OFFSET(a4a_ai_record, mask, 6);
PEKU_CHECK_OFFSET(a4a_ai_record, range, 8);
PEKU_CHECK_OFFSET(a4a_ai_record, input_code, 24);
PEKU_CHECK_OFFSET(a4a_ai_record, event_mask, 40);
PEKU_CHECK_OFFSET(a4a_ai_record, rate, 44);
PEKU_CHECK_OFFSET(a4a_ai_record, scans, 48);
PEKU_CHECK_OFFSET(a4a_ai_record, pretrigger, 52);
PEKU_CHECK_OFFSET(a4a_ai_record, trigger_select, 54);
PEKU_CHECK_OFFSET(a4a_ai_record, trigger_condition, 56);
constexpr u32 A4A_RECORD_SIZE = sizeof(a4a_ai_record);

// Parameter-error offsets by name.
constexpr u16 A4A_REC_MODE = offsetof(a4a_ai_record, mode);
constexpr u16 A4A_REC_MASK = offsetof(a4a_ai_record, mask);
constexpr u16 A4A_REC_RANGE = offsetof(a4a_ai_record, range);
constexpr u16 A4A_REC_INPUT_CODE = offsetof(a4a_ai_record, input_code);
constexpr u16 A4A_REC_RATE = offsetof(a4a_ai_record, rate);
constexpr u16 A4A_REC_SCANS = offsetof(a4a_ai_record, scans);
constexpr u16 A4A_REC_PRETRIGGER = offsetof(a4a_ai_record, pretrigger);
constexpr u16 A4A_REC_TRIGGER_SELECT = offsetof(a4a_ai_record, trigger_select);
constexpr u16 A4A_REC_TRIGGER_CONDITION = offsetof(a4a_ai_record, trigger_condition);

constexpr u32 A4A_AI_NODE_SIZE = 296;
constexpr u32 A4A_SENSOR_NODE_SIZE = 180;

// ---- calibration area and blocks -----------------------------------------------------------

constexpr u16 A4A_CAL_AREA_LENGTH = 2054;
constexpr u32 A4A_CAL_BLOCKS = 128;
constexpr u32 A4A_CAL_HEADER_OFFSET = 8;   // u16 1, u16 6, u16 1
constexpr u32 A4A_CAL_BLOCKS_OFFSET = 16;  // block n at 16 + 16n
constexpr u8 A4A_CAL_INITIALISED = 0x01;   // bit 0 of the key record's byte 4
constexpr u32 A4A_CAL_DATA_MIN = 128;
constexpr u32 A4A_CAL_DATA_MAX = 2042;

struct PEKU_RECORD a4a_cal_block {
    i32 value1;  // microvolts
    u16 raw1;
    u16 pad1;
    i32 value2;
    u16 raw2;
    u16 pad2;
};
PEKU_CHECK_SIZE(a4a_cal_block, 16);
PEKU_CHECK_OFFSET(a4a_cal_block, raw1, 4);
PEKU_CHECK_OFFSET(a4a_cal_block, value2, 8);
PEKU_CHECK_OFFSET(a4a_cal_block, raw2, 12);

// The block of input i at range code c: 8 per input, so codes 8-15 share
// numbers with the next input's codes 0-7.
constexpr u32 a4a_block_of(unsigned input, unsigned range) { return range + 8u * input; }
constexpr u32 a4a_block_offset(u32 n) { return A4A_CAL_BLOCKS_OFFSET + 16u * n; }

// ---- ranges and codes --------------------------------------------------------------------------

// Span S of each range code, microvolts: the input reads -S..+S.
constexpr i32 A4A_SPANS_UV[16] = {10000000, 5000000, 3333333, 2500000, 2000000, 1666666,
                                  1428571,  1250000, 1111111, 1000000, 909091,  833333,
                                  769231,   714286,  666666,  625000};
// The nominal scale runs through (A4A_CODE_MINUS, -S) and (A4A_CODE_PLUS, +S).
constexpr u16 A4A_CODE_MINUS = 6553;
constexpr u16 A4A_CODE_PLUS = 58981;
constexpr i64 A4A_CODE_MID = 32767;
constexpr i64 A4A_CODE_PER_SPAN = 26214;
// The code of v microvolts on a range of span s, clamped to 16 bits.
constexpr u16 a4a_code_of(i64 v_uv, i64 span_uv) {
    const i64 c = A4A_CODE_MID + v_uv * A4A_CODE_PER_SPAN / span_uv;
    return static_cast<u16>(c < 0 ? 0 : c > 0xFFFF ? 0xFFFF : c);
}

// ---- temperature sensor (module I2C, device 0x92) ------------------------------------------

constexpr u8 A4A_SENSOR_ADDRESS = 0x92;
constexpr u8 A4A_SENSOR_TEMPERATURE = 0, A4A_SENSOR_CONFIG = 1, A4A_SENSOR_LOW = 2,
             A4A_SENSOR_HIGH = 3;
constexpr u8 A4A_SENSOR_LOW_DEFAULT = 127, A4A_SENSOR_HIGH_DEFAULT = 128;
// The temperature register: quarter degrees in bits 6-15 (two's complement).
constexpr u16 a4a_sensor_word(i32 quarter_degrees) {
    return static_cast<u16>(static_cast<u32>(quarter_degrees) << 6);
}
constexpr i16 a4a_quarter_degrees(u8 high, u8 low) {
    return static_cast<i16>(static_cast<i16>(static_cast<u16>(high << 8 | low)) >> 6);
}
