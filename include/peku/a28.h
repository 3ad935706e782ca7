// The Y-A28 digital I/O module's registers (16-bit, by number from the
// module's register base) in its two generations: register map A (module
// revision below 4, with an 8254-type counter chip) and map B (revision 4
// and above, counters and a line-claim table in the module logic). The
// driver, the module's model and the tests share these names.
#pragma once

#include "peku/types.h"

constexpr u16 A28_MODULE_ID = 0x28;
constexpr u16 A28_KEY = 0x8028;
constexpr u16 A28_REVISION_MAP_B = 4;  // first revision with map B
constexpr u16 A28_VARIANT_COUNTERS = 1;
constexpr u16 A28_VARIANT_NO_DIRECT = 2;  // no lines 16-18 and 36-38
constexpr u16 A28_LINES = 39;             // numbers 0 to 38; 19 does not exist
constexpr u16 A28_LINE_NONE = 19;
constexpr u16 A28_UNITS = 3;  // counters, and edge units

// ---- map A ------------------------------------------------------------------------

constexpr u16 A28_A_DATA0 = 8;  // data ports of counters 0, 1, 2: 8, 10, 12
constexpr u16 A28_A_COMMAND = 14;
constexpr u16 A28_A_ENABLE_A = 18;
constexpr u16 A28_A_ENABLE_B = 20;
constexpr u16 A28_A_STATUS_A = 22;  // write 1s to acknowledge
constexpr u16 A28_A_STATUS_B = 24;
constexpr u16 A28_A_SELECT0 = 26;     // line select of edge units 0, 1, 2: 26, 28, 30
constexpr u16 A28_A_CONTROL0 = 32;    // control of counters 0, 1, 2: 32, 34, 36
constexpr u16 A28_A_CLAIM_LOW = 40;   // claim bits of lines 0-15
constexpr u16 A28_A_CLAIM_HIGH = 42;  // of lines 20-35
constexpr u16 A28_A_CLAIM = 44;       // direct lines, counters, edge units, enable switch
constexpr u16 A28_A_SEMAPHORE = 46;
constexpr u16 A28_A_IN_LOW = 48;  // inputs of lines 0-15
constexpr u16 A28_A_IN_HIGH = 50;
constexpr u16 A28_A_IN_DIRECT = 52;  // bits 0-2 lines 16-18, bits 3-5 lines 36-38
constexpr u16 A28_A_OUT_LOW = 54;
constexpr u16 A28_A_OUT_HIGH = 56;
constexpr u16 A28_A_OUT_DIRECT = 58;
constexpr u16 A28_A_DIRECTION = 60;
constexpr u16 A28_A_LAST = 60;

constexpr u16 A28_A_OUTPUTS_OFF = 1u << 13;   // A28_A_OUT_DIRECT
constexpr u16 A28_A_CLAIM_SWITCH = 1u << 13;  // A28_A_CLAIM
constexpr u16 A28_A_CLAIM_COUNTER0 = 6;       // A28_A_CLAIM bits 6-8 counters, 9-11 edge units
constexpr u16 A28_A_CLAIM_EDGE0 = 9;
constexpr u16 A28_A_DIR_NIBBLE_LOW = 8;    // A28_A_DIRECTION bits 8-11: nibbles of lines 0-15
constexpr u16 A28_A_DIR_NIBBLE_HIGH = 12;  // bits 12-15: nibbles of lines 20-35
// Interrupt bits (enable and status): direct lines 0-5, counters 6-8 (8 also
// the watchdog), edge units 9-11.
constexpr u16 A28_A_IRQ_COUNTER0 = 6;
constexpr u16 A28_A_IRQ_EDGE0 = 9;
constexpr u16 A28_A_IRQ_WATCHDOG = 1u << 8;

// Counter control registers: bit 0 external clock, bits 1-2 gate held open,
// bit 2 alone the gate line (on unit 2, a write with bit 2 is a gate edge),
// bit 3 software gate open, bit 4 drive the output line.
constexpr u16 A28_A_CTL_EXT_CLOCK = 1u << 0;
constexpr u16 A28_A_CTL_GATE_OPEN = 3u << 1;
constexpr u16 A28_A_CTL_GATE_LINE = 1u << 2;
constexpr u16 A28_A_CTL_SOFT_GATE = 1u << 3;
constexpr u16 A28_A_CTL_OUTPUT = 1u << 4;
// 8254 command bytes.
constexpr u8 A28_A_CMD_COUNTER0 = 0x30;  // counter << 6 | read/write low then high
constexpr u8 A28_A_CMD_READ_BACK = 0xC0;
constexpr u8 A28_A_CMD_NO_COUNT = 0x20;   // read-back: do not latch the count
constexpr u8 A28_A_CMD_NO_STATUS = 0x10;  // read-back: do not latch the status
constexpr u8 A28_A_STATUS_OUT = 0x80;     // status byte: the counter's output
constexpr u32 A28_A_CLOCK_HZ = 250000;    // the internal clock

// ---- map B ------------------------------------------------------------------------

constexpr u16 A28_B_CONTROL = 0;        // a read takes the semaphore when bit 15 reads 0
constexpr u16 A28_B_CONTROL_PLAIN = 2;  // the same register without the semaphore effect
constexpr u16 A28_B_IN_DIRECT = 4;      // bits 0-2 lines 16-18, bits 8-10 lines 36-38
constexpr u16 A28_B_IN_HIGH = 6;        // lines 20-35
constexpr u16 A28_B_IN_LOW = 8;         // lines 0-15
constexpr u16 A28_B_OUT_DIRECT = 10;
constexpr u16 A28_B_OUT_HIGH = 12;
constexpr u16 A28_B_OUT_LOW = 14;
constexpr u16 A28_B_CLAIM_INDEX = 16;
constexpr u16 A28_B_CLAIM_READ = 18;    // a write stores and advances the index
constexpr u16 A28_B_CLAIM_UPDATE = 20;  // bits 0-14 users, bit 15 exclusive
constexpr u16 A28_B_DIR_DIRECT = 22;
constexpr u16 A28_B_DIR_HIGH = 24;
constexpr u16 A28_B_DIR_LOW = 26;
constexpr u16 A28_B_STATUS_A = 28;
constexpr u16 A28_B_STATUS_B = 30;
constexpr u16 A28_B_ENABLE_A = 32;
constexpr u16 A28_B_ENABLE_B = 34;
constexpr u16 A28_B_SELECT0 = 36;  // line select of edge units 0, 1, 2: 36, 38, 40
constexpr u16 A28_B_UNIT0 = 42;    // unit n: control 42 + 6n, load + 2, read + 4
constexpr u16 A28_B_UNIT_STRIDE = 6;
constexpr u16 A28_B_LAST = 58;
constexpr u16 A28_B_CLAIM_ENTRIES = 256;

// A28_B_CONTROL bits.
constexpr u16 A28_B_OUTPUTS_ON = 1u << 0;
constexpr u16 A28_B_SWITCH_CLAIMED = 1u << 1;
constexpr u16 A28_B_CLAIM_EDGE0 = 4;     // bits 4-6 edge units claimed
constexpr u16 A28_B_CLAIM_COUNTER0 = 7;  // bits 7-9 counters claimed (9 also the watchdog)
constexpr u16 A28_B_CLAIM_WATCHDOG = 1u << 9;
constexpr u16 A28_B_TABLE_RESET = 1u << 11;
constexpr u16 A28_B_WATCHDOG_BIT12 = 1u << 12;
constexpr u16 A28_B_SEMAPHORE = 1u << 15;
constexpr u16 A28_B_CLAIM_EXCLUSIVE = 1u << 15;  // claim entries
constexpr u16 A28_B_CLAIM_USERS = 0x7FFF;
// Interrupt bits: direct lines 0-5, edge units 6-8, counters 9-11 (11 also
// the watchdog).
constexpr u16 A28_B_IRQ_EDGE0 = 6;
constexpr u16 A28_B_IRQ_COUNTER0 = 9;
constexpr u16 A28_B_IRQ_WATCHDOG = 1u << 11;

// Unit control register bits.
constexpr u16 A28_B_CTL_SOFT_GATE = 1u << 0;  // gate field 0: open while set
constexpr u16 A28_B_CTL_GATE = 3u << 1;       // 0 software, 1 line 17, 2 line 37, 3 open
constexpr u16 A28_B_CTL_GATE_17 = 1u << 1;
constexpr u16 A28_B_CTL_GATE_37 = 2u << 1;
constexpr u16 A28_B_CTL_CLOCK = 3u << 3;  // 0 internal, 1 line 16, 3 line 36, 2 slow internal
constexpr u16 A28_B_CTL_CLOCK_16 = 1u << 3;
constexpr u16 A28_B_CTL_CLOCK_SLOW = 2u << 3;
constexpr u16 A28_B_CTL_CLOCK_36 = 3u << 3;
constexpr u16 A28_B_CTL_OUTPUT = 1u << 5;
constexpr u16 A28_B_CTL_WATCHDOG = 3u << 6;  // unit 2: both set, the watchdog
constexpr u16 A28_B_CTL_MODE_SHIFT = 8;      // bits 8-10 counter mode
constexpr u16 A28_B_CTL_RUN = 1u << 11;
constexpr u16 A28_B_CTL_BCD = 1u << 12;
constexpr u16 A28_B_CTL_EXPIRED = 1u << 14;  // watchdog expired; a write of 1 clears it
constexpr u16 A28_B_CTL_LATCH = 1u << 15;    // write: latch the count; read: the output (ready)
constexpr u16 A28_B_WATCHDOG_SETUP = 0x0CC0;
constexpr u16 A28_B_WATCHDOG_START_KEEP = 0xB7FE;
constexpr u16 A28_B_WATCHDOG_START = 0x4001;
constexpr u32 A28_B_CLOCK_HZ = 250000;  // internal clock
constexpr u32 A28_B_SLOW_CLOCK_HZ = 1000;

// ---- lines ------------------------------------------------------------------------

// The lines fall into four segments, each behind registers of its own: 0-15,
// the direct lines 16-18, 20-35 and the direct lines 36-38 (19 is none).
enum a28_segment : u8 { A28_SEG_LOW, A28_SEG_DIRECT_LOW, A28_SEG_HIGH, A28_SEG_DIRECT_HIGH };
constexpr a28_segment a28_segment_of(u32 l) {
    return l < 16    ? A28_SEG_LOW
           : l <= 18 ? A28_SEG_DIRECT_LOW
           : l <= 35 ? A28_SEG_HIGH
                     : A28_SEG_DIRECT_HIGH;
}
constexpr u16 a28_segment_last(a28_segment s) {
    return s == A28_SEG_LOW ? 15 : s == A28_SEG_DIRECT_LOW ? 18 : s == A28_SEG_HIGH ? 35 : 38;
}

// Lines 16-18 and 36-38 are the direct lines: in both maps each has its own
// interrupt bit (direct index 0-5), on map A also its own claim and
// direction bit.
constexpr bool a28_direct_line(u32 l) {
    return l < A28_LINES &&
           (a28_segment_of(l) == A28_SEG_DIRECT_LOW || a28_segment_of(l) == A28_SEG_DIRECT_HIGH);
}
constexpr u16 a28_direct_index(u32 l) { return static_cast<u16>(l <= 18 ? l - 16 : 3 + l - 36); }
constexpr u16 a28_direct_bit(u32 l) { return static_cast<u16>(1u << a28_direct_index(l)); }

// The lines of counter unit u: its clock and gate inputs (units 0 and 1),
// its output (on map B unit 2 drives line 35).
constexpr u16 a28_clock_line(u32 u) { return u == 0 ? 16 : 36; }
constexpr u16 a28_gate_line(u32 u) { return u == 0 ? 17 : 37; }
constexpr u16 a28_out_line(u32 u) { return u == 0 ? 18 : u == 1 ? 38 : 35; }

// Map A's direction register: one bit per nibble of lines 0-15 and 20-35,
// one per direct line.
constexpr u16 a28_a_direction_shift(u32 l) {
    return static_cast<u16>(l < 16    ? A28_A_DIR_NIBBLE_LOW + l / 4
                            : l <= 18 ? a28_direct_index(l)
                            : l <= 35 ? A28_A_DIR_NIBBLE_HIGH + (l - 20) / 4
                                      : a28_direct_index(l));
}
constexpr u16 a28_a_data(u32 u) { return static_cast<u16>(A28_A_DATA0 + 2 * u); }
constexpr u16 a28_a_control(u32 u) { return static_cast<u16>(A28_A_CONTROL0 + 2 * u); }

// Map B's unit registers: unit u's control, load and read register.
constexpr u16 A28_B_UNIT_CONTROL = 0, A28_B_UNIT_LOAD = 2, A28_B_UNIT_READ = 4;
constexpr u16 a28_b_unit_reg(u32 u, u16 sub) {
    return static_cast<u16>(A28_B_UNIT0 + A28_B_UNIT_STRIDE * u + sub);
}
static_assert(a28_b_unit_reg(A28_UNITS - 1, A28_B_UNIT_READ) == A28_B_LAST);
// Map B's direction registers, with the bit of a line as in its input and
// output registers.
constexpr u16 a28_b_direction_reg(u32 l) {
    return l < 16 ? A28_B_DIR_LOW : a28_direct_line(l) ? A28_B_DIR_DIRECT : A28_B_DIR_HIGH;
}

// ---- the two maps as data ---------------------------------------------------------

// What both maps have, under one name each: the driver and the model pick
// the record once by the module's revision and index by it.
struct a28_map {
    bool b;  // map B
    u16 enable_a, enable_b, status_a, status_b;
    u16 select0;  // edge unit e's line select: select0 + 2e
    u16 in_low, in_high, in_direct;
    u16 out_low, out_high, out_direct;
    u16 direct_high;              // the bit of line 36 in the direct input and output registers
    u16 irq_edge0, irq_counter0;  // the interrupt bits of edge unit 0 and counter 0
    u16 irq_watchdog;             // mask
    u16 ctl_soft_gate;            // counter control: the software gate is open
};
constexpr a28_map A28_MAP_A = {false,
                               A28_A_ENABLE_A,
                               A28_A_ENABLE_B,
                               A28_A_STATUS_A,
                               A28_A_STATUS_B,
                               A28_A_SELECT0,
                               A28_A_IN_LOW,
                               A28_A_IN_HIGH,
                               A28_A_IN_DIRECT,
                               A28_A_OUT_LOW,
                               A28_A_OUT_HIGH,
                               A28_A_OUT_DIRECT,
                               3,
                               A28_A_IRQ_EDGE0,
                               A28_A_IRQ_COUNTER0,
                               A28_A_IRQ_WATCHDOG,
                               A28_A_CTL_SOFT_GATE};
constexpr a28_map A28_MAP_B = {true,
                               A28_B_ENABLE_A,
                               A28_B_ENABLE_B,
                               A28_B_STATUS_A,
                               A28_B_STATUS_B,
                               A28_B_SELECT0,
                               A28_B_IN_LOW,
                               A28_B_IN_HIGH,
                               A28_B_IN_DIRECT,
                               A28_B_OUT_LOW,
                               A28_B_OUT_HIGH,
                               A28_B_OUT_DIRECT,
                               8,
                               A28_B_IRQ_EDGE0,
                               A28_B_IRQ_COUNTER0,
                               A28_B_IRQ_WATCHDOG,
                               A28_B_CTL_SOFT_GATE};
constexpr const a28_map& a28_map_of(u32 revision) {
    return revision >= A28_REVISION_MAP_B ? A28_MAP_B : A28_MAP_A;
}

// The input and output register of line l, and its bit in them.
constexpr u16 a28_in_reg(const a28_map& m, u32 l) {
    return l < 16 ? m.in_low : a28_direct_line(l) ? m.in_direct : m.in_high;
}
constexpr u16 a28_out_reg(const a28_map& m, u32 l) {
    return l < 16 ? m.out_low : a28_direct_line(l) ? m.out_direct : m.out_high;
}
constexpr u16 a28_line_shift(const a28_map& m, u32 l) {
    return static_cast<u16>(l < 16    ? l
                            : l <= 18 ? l - 16
                            : l <= 35 ? l - 20
                                      : m.direct_high + l - 36);
}
// Edge unit select: the value that watches line l, the line a value watches
// (map A numbers lines 20-35 as 16-31).
constexpr u16 a28_select_value(const a28_map& m, u32 l) {
    return static_cast<u16>(m.b || l < 16 ? l : l - 4);
}
constexpr u16 a28_selected_line(const a28_map& m, u32 v) {
    return static_cast<u16>(m.b || v < 16 ? v : v + 4);
}
constexpr u16 a28_select_reg(const a28_map& m, u32 e) {
    return static_cast<u16>(m.select0 + 2 * e);
}
constexpr u16 a28_edge_bit(const a28_map& m, u32 e) {
    return static_cast<u16>(1u << (m.irq_edge0 + e));
}
constexpr u16 a28_counter_bit(const a28_map& m, u32 u) {
    return static_cast<u16>(1u << (m.irq_counter0 + u));
}
