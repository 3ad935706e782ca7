// The opto-isolated I/O family (Y-A19, Y-A1A, Y-A1C, Y-A1B, Y-A1D, Y-A18):
// twenty lines on one register set, each module type with its own split of
// inputs and outputs. Registers (16-bit, by number from the module's
// register base), register 0's bits, the edge units of variant 1, the line
// positions and the six types' rows, shared by the driver, the model and
// the tests.
#pragma once

#include "peku/types.h"

constexpr u16 OPTO_LINES = 20;

// ---- registers ------------------------------------------------------------------------

constexpr u16 OPTO_R_CONTROL = 0;     // control and status (below); a read takes bit 15
constexpr u16 OPTO_R_HIGH = 2;        // bits 0-3 levels of positions 16-19, 4-7 their drive enables
constexpr u16 OPTO_R_ENABLE_LOW = 4;  // drive enables of positions 0-15
constexpr u16 OPTO_R_LEVELS_LOW = 6;  // levels of positions 0-15
constexpr u16 OPTO_R_EVENTS_HIGH = 8;  // event status of lines 16-19 (write 1 to clear)
constexpr u16 OPTO_R_EVENTS_LOW = 10;  // event status of lines 0-15; variant 1: unit status
constexpr u16 OPTO_R_IRQ_HIGH = 12;    // event enables of lines 16-19; variant 1: units A, B
constexpr u16 OPTO_R_IRQ_LOW = 14;     // event enables of lines 0-15; variant 1: unit C
constexpr u16 OPTO_R_EDGE_HIGH = 16;   // edge select of lines 16-19 (1 rising, 0 falling)
constexpr u16 OPTO_R_EDGE_LOW = 18;    // of lines 0-15
constexpr u16 OPTO_R_SPECIAL = 20;     // bits 0-1: the special value
constexpr u16 OPTO_R_LAST = 20;

constexpr u16 OPTO_HIGH_LEVELS = 0x000F;   // OPTO_R_HIGH
constexpr u16 OPTO_HIGH_ENABLE_SHIFT = 4;  // OPTO_R_HIGH bits 4-7
constexpr u16 OPTO_HIGH_ENABLES = 0x00F0;
constexpr u16 OPTO_SPECIAL_MASK = 3;
constexpr u16 OPTO_SPECIAL_MAX = 2;

// Register 0.
constexpr u16 OPTO_C_BUSY = 1u << 15;
constexpr u16 OPTO_C_EXPIRED = 1u << 14;  // write 1 to acknowledge
constexpr u16 OPTO_C_WD_ENABLE = 1u << 11;
constexpr u16 OPTO_C_ENABLE_OFF = 1u << 10;  // the enable line: 0 = on
constexpr u16 OPTO_C_ENABLE_CLAIM = 1u << 9;
constexpr u16 OPTO_C_TRIGGER = 1u << 8;  // variant 1 toggles it, the others write 1
constexpr u16 OPTO_C_RUNNING = 1u << 7;
constexpr u16 OPTO_C_LONG = 1u << 6;      // variant 1: 1600 ms instead of 200 ms
constexpr u16 OPTO_C_WD_EVENT = 1u << 5;  // variant 1: enable; others: read 1 = event, write 1 ack
constexpr u16 OPTO_C_OPTION = 1u << 4;
constexpr u16 OPTO_C_CODE = 0x000F;  // the period code
constexpr u16 OPTO_C_WATCHDOG_BITS = OPTO_C_WD_ENABLE | OPTO_C_TRIGGER | OPTO_C_RUNNING |
                                     OPTO_C_LONG | OPTO_C_WD_EVENT | OPTO_C_OPTION |
                                     OPTO_C_CODE;  // writable only with a watchdog
constexpr u16 OPTO_KEEP_V1 = 0x9FF0;
constexpr u16 OPTO_KEEP = 0x8E90;
constexpr u16 OPTO_WD_ARM = OPTO_C_WD_ENABLE | OPTO_C_WD_EVENT;  // 0x820
constexpr u16 OPTO_WD_CLOSE_KEEP = 0xB74F;  // clears expired, enable, running, option
constexpr u16 OPTO_WD_CLOSE_ACK = OPTO_C_EXPIRED | OPTO_C_WD_EVENT;
constexpr u16 OPTO_ENABLE_ON_SOURCE2 = OPTO_C_RUNNING;  // the enable line as read with source 2

// Variant 1 edge units: in-use bit, 5 line bits and the edge bit in the
// enable registers; two status bits each in register 10.
struct opto_unit_place {
    u16 reg;
    u16 in_use;  // bit; the line sits above it, the edge bit above the line
    u16 status;  // its bits in register 10
};
constexpr opto_unit_place OPTO_UNITS[3] = {
    {OPTO_R_IRQ_HIGH, 9, 0x6000},  // A
    {OPTO_R_IRQ_HIGH, 2, 0x1800},  // B
    {OPTO_R_IRQ_LOW, 9, 0x0600},   // C
};
constexpr u16 OPTO_UNIT_FIELD = 0x7F;     // in use, line, edge
constexpr u16 OPTO_V1_WATCHDOG = 0x8000;  // register 10
constexpr u16 OPTO_V1_IGNORED = 0x0040;   // register 10 bit 6
constexpr u16 OPTO_V1_ACK_WATCHDOG = 0x7FFF;
constexpr u16 opto_unit_field(u16 line, bool rising) {
    return static_cast<u16>(1u | (line & 0x1F) << 1 | (rising ? 1u : 0u) << 6);
}

// The register opto_position of line l: 0-7 and 18-19 stay, 8-9 go to 16-17,
// 10-17 to 8-15.
constexpr u16 opto_position(u16 l) {
    return l < 8 ? l : l < 10 ? static_cast<u16>(l + 8) : l < 18 ? static_cast<u16>(l - 2) : l;
}
constexpr u16 opto_line_at(u16 p) {
    return p < 8 ? p : p < 16 ? static_cast<u16>(p + 2) : p < 18 ? static_cast<u16>(p - 8) : p;
}
// Line bits to opto_position bits and back.
constexpr u32 opto_to_positions(u32 lines) {
    u32 r = 0;
    for (u16 l = 0; l < OPTO_LINES; ++l)
        if (lines >> l & 1) r |= 1u << opto_position(l);
    return r;
}
constexpr u32 opto_to_lines(u32 positions) {
    u32 r = 0;
    for (u16 p = 0; p < OPTO_LINES; ++p)
        if (positions >> p & 1) r |= 1u << opto_line_at(p);
    return r;
}

// The watchdog period of code c on variants above 1: (c + 1) x 3 x 2^20
// cycles of the module clock.
constexpr u32 OPTO_PERIOD_CYCLES = 3u << 20;
constexpr u64 opto_period_ns(u16 code, u32 clock_hz) {
    return (u64{code} + 1) * OPTO_PERIOD_CYCLES * 1000000000ull / clock_hz;
}
constexpr u32 OPTO_CLOCK_HZ = 33000000;
constexpr u32 OPTO_V1_SHORT_MS = 200, OPTO_V1_LONG_MS = 1600;

// ---- the six module types -------------------------------------------------------------

struct opto_type_row {
    u16 id;
    const char* model;
    bool inputs, outputs;
    u32 inputs_rejected;   // opto_position bits an input open refuses
    u32 outputs_rejected;  // and an output open
};
constexpr opto_type_row OPTO_TYPES[] = {
    {0x19, "Y-A19", true, true, 0xF0000, 0xFFFF}, {0x1A, "Y-A1A", true, true, 0xFC0C0, 0x3F3F},
    {0x1C, "Y-A1C", true, true, 0xFFCFC, 0x0303}, {0x1B, "Y-A1B", true, true, 0xFF0F0, 0x0F0F},
    {0x1D, "Y-A1D", false, true, 0, 0},           {0x18, "Y-A18", true, false, 0, 0},
};
constexpr const opto_type_row* opto_type_of(u16 id) {
    for (const opto_type_row& t : OPTO_TYPES)
        if (t.id == id) return &t;
    return nullptr;
}
constexpr bool opto_is_type(u16 id) {
    for (const opto_type_row& t : OPTO_TYPES)
        if (t.id == id) return true;
    return false;
}
constexpr u16 opto_key_of(u16 id) { return static_cast<u16>(0x8000 + id); }
