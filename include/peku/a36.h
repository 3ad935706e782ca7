// The Y-A36 counter/timer module's registers (16-bit, by number from the
// module's register base), command words, cause bits and the time-base
// table, in both module generations (revision word up to 0x104: older, above
// it: newer). The driver, the module's model and the tests share these names.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

constexpr u16 A36_MODULE_ID = 0x36;
constexpr u16 A36_KEY = 0x8036;
constexpr u16 A36_COUNTERS = 3;
constexpr u16 A36_INPUTS = 12;
constexpr u16 A36_OUTPUTS = 8;
constexpr u16 A36_EVENT_LINES = 4;

// The revision word from register 0, and the generations it tells apart.
constexpr u16 a36_revision_word(u16 r0) {
    return static_cast<u16>(((r0 >> 8) & 0x0F) | ((r0 & 0xFF) << 8));
}
constexpr u16 A36_REVISION_OLDER_LAST = 0x104;
constexpr bool a36_newer(u16 revision) { return revision > A36_REVISION_OLDER_LAST; }
// Register 0 of each generation as the factory sets it.
constexpr u16 A36_IDENT_OLDER = 0x0401, A36_IDENT_NEWER = 0x0501;

// ---- registers ----------------------------------------------------------------------------

constexpr u16 A36_R_IDENT = 0;
constexpr u16 A36_R_BIT_LINE = 2;  // bit 6: the bit line
constexpr u16 A36_R_SETTING = 4;   // bits 0-4: a module setting 1..17
constexpr u16 A36_R_INPUTS_A = 6;  // input levels, inverted (bit i clear: input i set)
constexpr u16 A36_R_TRIGGER = 8;   // trigger selection
constexpr u16 A36_R_INPUTS_B = 10;
constexpr u16 A36_R_TB_CONTROL = 12;  // time-base modes; bits 0, 2, 4 counter option bits
constexpr u16 A36_R_OUTPUTS = 14;     // write: two bits per output; read: one per output
constexpr u16 A36_R_PAIRS = 16;       // bits 0-3: input pairs given to counters 1 and 2
constexpr u16 A36_R_ENABLE = 20;      // one bit per cause of A36_R_CAUSES
constexpr u16 A36_R_CAUSES = 22;      // write 1s to acknowledge
constexpr u16 A36_R_INVALID = 24;     // invalid-value causes, write 1s to acknowledge
constexpr u16 A36_R_EDGE = 26;        // bit i set: rising edges of input i, clear: falling
constexpr u16 A36_R_ALLOC = 28;       // allocation register
constexpr u16 A36_R_OWNER = 30;       // cause ownership
constexpr u16 A36_R_LINES_A = 46;     // event-line and counter line configuration
constexpr u16 A36_R_LINES_B = 48;
constexpr u16 A36_R_COMPARE1 = 50;  // compare of time base 1 (newer modules), 52 of time base 2
constexpr u16 A36_R_COMMAND = 94;
constexpr u16 A36_R_SEMAPHORE = 124;  // bit 0; a read that finds it clear takes it
constexpr u16 A36_R_LAST = 124;

// Per counter k.
constexpr u16 a36_status_reg(u16 k) { return static_cast<u16>(34 + 4 * k); }
constexpr u16 a36_count_reg(u16 k) { return static_cast<u16>(36 + 4 * k); }
constexpr u16 a36_mode_reg(u16 k) { return static_cast<u16>(64 + 10 * k); }
constexpr u16 a36_line_select_reg(u16 k) { return static_cast<u16>(66 + 10 * k); }
constexpr u16 a36_aux_reg(u16 k) { return static_cast<u16>(68 + 10 * k); }
constexpr u16 a36_tb_select_reg(u16 k) { return static_cast<u16>(70 + 10 * k); }
constexpr u16 a36_preset_reg(u16 k) { return static_cast<u16>(72 + 10 * k); }

constexpr u16 A36_ST_RUNNING = 1u << 0;
constexpr u16 A36_ST_FLAG = 1u << 3;  // a latched value not yet read
constexpr u16 A36_BIT_LINE = 1u << 6;
constexpr u16 A36_SEMAPHORE_BIT = 1u << 0;
constexpr u16 A36_SETTING_MASK = 0x1F;
constexpr u16 A36_SETTING_MAX = 17;

// ---- commands (A36_R_COMMAND) -------------------------------------------------------------------

constexpr u16 A36_CMD_START = 1, A36_CMD_STOP = 2, A36_CMD_LOAD = 4, A36_CMD_LATCH = 8;
constexpr u16 A36_CMD_MASK = 0x1F;
constexpr u16 a36_counter_bit(u16 k) { return static_cast<u16>(0x20u << k); }
// The counter bits of counters first..last.
constexpr u16 a36_counter_bits(u16 first, u16 last) {
    u16 b = 0;
    for (u16 k = first; k <= last; ++k) b = static_cast<u16>(b | a36_counter_bit(k));
    return b;
}

// ---- mode words (mode_reg) -------------------------------------------------------------------

// Bits 0-3 the counting function, bit 7 count line edges, bits 13-15 the
// counter chained to the one before it.
constexpr u16 A36_MODE_FUNCTION = 0x000F;
constexpr u16 A36_MODE_CHAINED = 0xE000;
constexpr u16 A36_MODE_UP = 1, A36_MODE_DOWN = 2, A36_MODE_UP3 = 3, A36_MODE_DOWN4 = 4,
              A36_MODE_TIMER = 5;
constexpr u16 A36_MODE_LATCH_FIRST = 9, A36_MODE_LATCH_LAST = 0xC;
// What the model counts in each function: down for 2, 4 and the timer 5,
// up for the others; the latching functions copy the count on an
// event-line edge.
constexpr bool a36_mode_counts_down(u16 mode) {
    const u16 f = mode & A36_MODE_FUNCTION;
    return f == A36_MODE_DOWN || f == A36_MODE_DOWN4 || f == A36_MODE_TIMER;
}
constexpr bool a36_mode_latches(u16 mode) {
    const u16 f = mode & A36_MODE_FUNCTION;
    return f >= A36_MODE_LATCH_FIRST && f <= A36_MODE_LATCH_LAST;
}

// ---- auxiliary control (aux_reg) -------------------------------------------------------------

// Of a timer (function 5) on counter k: bits 4-5 holding k + 1 reload the
// preset at each period end, bits 2-3 holding k + 1 run one period; bit 0
// restarts the counter at each period end of counter 0.
constexpr bool a36_aux_periodic(u16 k, u16 aux) { return ((aux >> 4) & 3) == k + 1; }
constexpr bool a36_aux_one_period(u16 k, u16 aux) { return ((aux >> 2) & 3) == k + 1; }
constexpr u16 A36_AUX_FOLLOW_COUNTER0 = 0x11;
constexpr u16 A36_AUX_COUNTER0_PERIODIC = 16, A36_AUX_COUNTER0_ONE_PERIOD = 4;

// ---- causes (A36_R_CAUSES, A36_R_ENABLE, A36_R_OWNER) -------------------------------------------

// Bits 0-11: edges of inputs 0-11. Counter 0's pair: 0x1000 (up wrap),
// 0x2000 (down wrap, period end, latch); 0x4000 its latch in function 0xC.
constexpr u16 A36_CAUSE_INPUTS = 0x0FFF;
constexpr u16 A36_CAUSE_C0_A = 0x1000, A36_CAUSE_C0_B = 0x2000, A36_CAUSE_C0_C12 = 0x4000;
constexpr u16 A36_CAUSE_PERIOD = A36_CAUSE_C0_B;  // counter 0's period end (22 bit 13)
// A36_R_PAIRS bit n gives the causes of an input pair to counter 1 (bits 0, 2)
// or counter 2 (bits 1, 3).
struct a36_pair_switch {
    u16 counter;
    u16 first_input;  // the pair is first_input, first_input + 1
};
constexpr a36_pair_switch A36_PAIR_SWITCHES[4] = {{1, 2}, {2, 4}, {1, 8}, {2, 10}};
constexpr u16 a36_pair_causes(u16 n) {
    return static_cast<u16>(3u << A36_PAIR_SWITCHES[n].first_input);
}

// ---- allocation register (A36_R_ALLOC) ----------------------------------------------------------

constexpr u16 A36_ALLOC_SUB4 = 1u << 3, A36_ALLOC_SUB1 = 1u << 5, A36_ALLOC_BIT_LINE = 1u << 7;
constexpr u16 a36_alloc_counter(u16 k) { return static_cast<u16>(1u << k); }

// ---- event lines (A36_R_LINES_A, A36_R_LINES_B) -------------------------------------------------

// A36_R_LINES_B bits 10-11 choose the input pair of event lines 0 and 1, bits
// 13-14 that of lines 2 and 3; the first input of the pair is the even
// line's, the second the odd line's.
constexpr u16 A36_LINES01_SHIFT = 10, A36_LINES23_SHIFT = 13;
constexpr u16 A36_EVENT_PAIR_INPUT[2][4] = {{0, 2, 6, 8}, {0, 4, 6, 10}};
constexpr u16 a36_event_line_input(u16 line, u16 lines_b) {
    const u16 code = (lines_b >> (line < 2 ? A36_LINES01_SHIFT : A36_LINES23_SHIFT)) & 3;
    return static_cast<u16>(A36_EVENT_PAIR_INPUT[line / 2][code] + (line & 1));
}
constexpr u16 A36_LINES_ENABLED_SHIFT = 8;  // A36_R_LINES_A bits 8-11: event line j enabled
// A counter's line selection (line_select_reg): 3 bits per function i,
// event line + 1 (0: none).
constexpr u16 a36_function_line(u16 selection, u16 i) { return (selection >> (3 * i)) & 7; }

// ---- time bases -------------------------------------------------------------------------------

// One row of the time-base table: the longest period (65535 steps) and the
// step, in the row's unit.
constexpr u16 A36_UNIT_NS = 1, A36_UNIT_US = 2, A36_UNIT_MS = 4;
struct PEKU_RECORD a36_timebase_row {
    u32 longest_ms;
    u32 longest_ns;
    u32 step;
    u16 unit;
    u16 index;
};
PEKU_CHECK_SIZE(a36_timebase_row, 16);
PEKU_CHECK_OFFSET(a36_timebase_row, step, 8);
PEKU_CHECK_OFFSET(a36_timebase_row, index, 14);

constexpr u16 A36_TIMEBASE_ROWS = 20;
constexpr a36_timebase_row A36_TIMEBASE_TABLE[A36_TIMEBASE_ROWS] = {
    {3, 276750, 50, A36_UNIT_NS, 1},       {6, 553500, 100, A36_UNIT_NS, 2},
    {13, 107000, 200, A36_UNIT_NS, 3},     {32, 767500, 500, A36_UNIT_NS, 4},
    {65, 535000, 1000, A36_UNIT_NS, 5},    {131, 70000, 2000, A36_UNIT_NS, 6},
    {327, 675000, 5000, A36_UNIT_NS, 7},   {655, 350000, 10000, A36_UNIT_NS, 8},
    {1310, 700000, 20000, A36_UNIT_NS, 9}, {3276, 750000, 50000, A36_UNIT_NS, 10},
    {6553, 500000, 100, A36_UNIT_US, 11},  {13107, 0, 200, A36_UNIT_US, 12},
    {32767, 500000, 500, A36_UNIT_US, 13}, {65535, 0, 1000, A36_UNIT_US, 14},
    {131070, 0, 2000, A36_UNIT_US, 15},    {327675, 0, 5000, A36_UNIT_US, 16},
    {655350, 0, 10000, A36_UNIT_US, 17},   {1310700, 0, 20000, A36_UNIT_US, 18},
    {3276750, 0, 50000, A36_UNIT_US, 19},  {6553500, 0, 100, A36_UNIT_MS, 20},
};
// The step of a time-base select value 1..20 in nanoseconds (0: none).
constexpr u64 a36_step_ns(u16 select) {
    if (select < 1 || select > A36_TIMEBASE_ROWS) return 0;
    const a36_timebase_row& r = A36_TIMEBASE_TABLE[select - 1];
    return static_cast<u64>(r.step) * (r.unit == A36_UNIT_NS   ? 1
                                       : r.unit == A36_UNIT_US ? 1000
                                                               : 1000000);
}

// Time base n (1 or 2) runs on counter n and drives output n.
constexpr u16 A36_TB_COUNT = 2;
constexpr u16 a36_tb_compare_reg(u16 n) { return static_cast<u16>(A36_R_COMPARE1 + 2 * (n - 1)); }
// A36_R_TB_CONTROL: bits 2-3 (time base 1) or 4-5 (time base 2) the output mode,
// bit 6 or 7 its static level, bit 8 or 9 the inversion (newer modules).
constexpr u16 a36_tb_mode_shift(u16 n) { return static_cast<u16>(2 * n); }
constexpr u16 a36_tb_level_bit(u16 n) { return static_cast<u16>(1u << (5 + n)); }
constexpr u16 a36_tb_invert_bit(u16 n) { return static_cast<u16>(1u << (7 + n)); }
constexpr u16 a36_tb_kept_mask(u16 n) {
    return static_cast<u16>(~((3u << a36_tb_mode_shift(n)) | a36_tb_level_bit(n)));
}
constexpr u16 A36_TB_MODE_PULSE = 2, A36_TB_MODE_STATIC = 3;
constexpr u16 a36_tb_pulse_code(u16 n) {
    return static_cast<u16>(A36_TB_MODE_PULSE << a36_tb_mode_shift(n));
}
constexpr u16 a36_tb_static_code(u16 n, bool high) {
    return static_cast<u16>((A36_TB_MODE_STATIC << a36_tb_mode_shift(n)) |
                            (high ? a36_tb_level_bit(n) : 0));
}
// A36_R_OUTPUTS write: bit 2i + 1 selects output i, bit 2i is its new level.
constexpr u16 a36_output_code(u16 i, bool level) {
    return static_cast<u16>((level ? 3u : 2u) << (2 * i));
}
// The auxiliary value of a time base's counter on older and newer modules.
constexpr u16 a36_tb_aux_older(u16 n) { return static_cast<u16>(4 * (n + 1)); }
constexpr u16 a36_tb_aux_newer(u16 n) { return static_cast<u16>(16 * (n + 1)); }
