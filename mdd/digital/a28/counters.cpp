// The Y-A28 driver's counters (kind 0x501, units 0-2) and watchdog (kind
// 0x503 on unit 2): map A drives the 8254-type chip through its command
// register and data ports, map B the module logic's unit registers.
#include "a28.h"

namespace {

// Answered for CHC_LIST_CODES, so a code added to the switch of a28_control_counter belongs here
// too. The answer's count is sizeof divided by 2, which holds as long as the entries are u16.
constexpr u16 COUNTER_CODES[] = {CHC_SET_EVENT_HANDLE, CHC_ATTACH_EVENT, CHC_EVENTS_ENABLED,
                                 CHC_SET_CONTROL};
constexpr u16 WATCHDOG_CODES[] = {CHC_STATUS, CHC_SET_EVENT_HANDLE, CHC_ATTACH_EVENT,
                                  CHC_EVENTS_ENABLED, CHC_START};

// Mode word fields.
constexpr u16 MODE_ON = 1;
// Map A takes clock 2 (the unit's clock line) or 4 (no line), and gate 8 (software), 16 (open) or
// 32 (the unit's gate line).
constexpr u16 A_CLOCK_FIELD = 0x6, A_GATE_FIELD = 0x38, OUTPUT_LINE = 0x40;
// 0x72 is 0x40 + 0x20 + 0x10 + 0x02: output line, gate line, open gate and clock line. What
// remains for unit 2 on map A is clock 4 with the software gate 8.
constexpr u16 A_UNIT2_REFUSED = 0x72;
constexpr u16 B_CLOCK_FIELD = 0x706, B_GATE_FIELD = 0x1838;
constexpr u16 GATE_SOFTWARE = 8;
constexpr u8 MODE_BCD = 0x10;
constexpr u16 B_LOGIC_GATE17_MIN = 4;

// The limit keeps the count within 16 bits: 260 ms * 250 = 65000, while 263 ms would give 65750
// and wrap.
constexpr u16 A_WATCHDOG_LIMIT = 260, A_COUNTS_PER_MS = 250;
constexpr u8 A_WATCHDOG_COMMAND = 0xB2;  // counter 2, low then high, mode 1, binary
constexpr u8 A_WATCHDOG_STATUS = 0xE8;   // read-back: the status of counter 2
constexpr u16 A_WATCHDOG_ARM = 5, A_WATCHDOG_RETRIGGER = 0x15;
constexpr u32 WATCHDOG_POLLS = 99;
// The watchdog is counter unit 2.
constexpr u16 A_WATCHDOG_CONTROL = a28_a_control(2), A_WATCHDOG_DATA = a28_a_data(2);
constexpr u16 B_WATCHDOG_CONTROL = a28_b_unit_reg(2, A28_B_UNIT_CONTROL),
              B_WATCHDOG_LOAD = a28_b_unit_reg(2, A28_B_UNIT_LOAD);
// Map A claim bits of the direct lines (A28_A_CLAIM bits 0-5).
constexpr u16 A_CLAIM_LINES = 0x3F;

// The unit comes from the open record kept in the node; a28_open_counter has already refused
// values above 2, so it can serve as a shift count.
u16 unit_of(channel_node* n) { return a28_rec16(n, REC_FIRST); }

// Map B lines in a counter's claimed-lines word: each line at its bit in
// its input register (16-18 bits 0-2, 36-38 bits 8-10, 35 bit 15).
u16 line_flag(u16 line) { return static_cast<u16>(1u << a28_line_shift(A28_MAP_B, line)); }
// Map B direction of a direct line (or 35).
void direction_b(const a28_object* o, u16 line, bool output) {
    // Read, change and write back, because the other bits of the register belong to lines that
    // other channels may be using.
    const u16 reg = a28_b_direction_reg(line);
    const u16 bit = line_flag(line);
    const u16 d = mdk_read(o->reg_base, reg);
    mdk_write(o->reg_base, reg, output ? d | bit : d & ~bit);
}

// Packs four decimal digits, one in each nibble: 1234 becomes 0x1234. Higher digits would be
// dropped, so counter_read refuses counts above 9999 first.
u16 to_bcd(u32 v) {
    return static_cast<u16>((v / 1000 % 10) << 12 | (v / 100 % 10) << 8 | (v / 10 % 10) << 4 |
                            v % 10);
}

// ---- counter handlers ----------------------------------------------------------------------------

u32 counter_read(channel_node* n, void* value) {
    // The semaphore gets a single try, so a busy module answers ERR_BUS_SEMAPHORE at once instead
    // of waiting. It is held over the whole read, since a count takes several register accesses
    // that must not mix with another user's.
    a28_object* o = a28_owner(n);
    const a28_counter* c = a28_data<a28_counter>(n);
    const u16 b = c->reg_base, u = unit_of(n), mode = c->mode & 0xF;
    if (!a28_sem_take(o, 1)) return ERR_BUS_SEMAPHORE;
    u32 count = 0;
    if (!a28_map_b(o)) {
        // Mode 3 needs its own path: there the 8254 counts down by two and runs through the loaded
        // value twice per period, so the raw count alone does not tell which half it is in.
        if (mode != 3) {
            // The 8254's latch command, the counter number in bits 6-7 and zeros below, freezes
            // the count so that the low and high byte read next belong to the same moment.
            mdk_write(b, A28_A_COMMAND, u << 6);
            const u16 low = mdk_read(b, c->data_reg) & 0xFF;
            count = low | (mdk_read(b, c->data_reg) & 0xFF) << 8;
        } else {
            // Read-back latches status and count together, with 2 << u selecting the counter; the
            // data port then gives the status first, followed by the low and high count bytes. The
            // three reads must keep this order.
            mdk_write(b, A28_A_COMMAND, A28_A_CMD_READ_BACK | (2u << u));
            const u16 status = mdk_read(b, c->data_reg) & 0xFF;
            const u16 low = mdk_read(b, c->data_reg) & 0xFF;
            // The raw count is halved, and half the loaded value is added while the output is
            // high, in the first half of the period. With 1000 loaded and a raw count of 600, a
            // high output gives 300 + 500 = 800 and a low one 300.
            count = (low | (mdk_read(b, c->data_reg) & 0xFF) << 8) >> 1;
            if (status & A28_A_STATUS_OUT) count += c->last_loaded / 2;
        }
        a28_sem_release(o);
        mdd_put16(value, count);
        return 0;
    }
    if (mode != 3) {
        // The latch bit is added to the saved control word for this write alone; c->control stays
        // without it, so later writes of the saved word do not latch.
        mdk_write(b, c->control_reg, c->control | A28_B_CTL_LATCH);
        count = mdk_read(b, c->read_reg);
    } else {
        // Same reckoning as map A's mode 3, but the running count is read from the load register,
        // and the latch bit of the control register, when read, plays the part of the output
        // state.
        count = mdk_read(b, c->data_reg) / 2u;
        if (mdk_read(b, c->control_reg) & A28_B_CTL_LATCH) count += c->last_loaded / 2;
    }
    // Released before the BCD step, whose range check can return early; no exit below this line
    // leaves the semaphore held.
    a28_sem_release(o);
    if (c->mode & MODE_BCD) {
        // The module counts in binary; the driver gives four BCD digits.
        if (count > 9999) return param_error(0);
        count = to_bcd(count);
    }
    mdd_put16(value, count);
    return 0;
}

u32 counter_write(channel_node* n, u32 value) {
    a28_object* o = a28_owner(n);
    a28_counter* c = a28_data<a28_counter>(n);
    if (!a28_sem_take(o, 1)) return ERR_BUS_SEMAPHORE;
    // Set after the semaphore is taken, so a refused write leaves the old value, which still
    // matches the hardware. counter_read uses it in mode 3 to rebuild the count.
    c->last_loaded = static_cast<u16>(value);
    if (a28_map_b(o)) {
        mdk_write(c->reg_base, c->data_reg, value);
    } else {
        // The 8-bit port takes the low byte first, then the high: 0x1234 goes out as 0x34, 0x12.
        // Bits above 16 are ignored on this map.
        mdk_write(c->reg_base, c->data_reg, value & 0xFF);
        mdk_write(c->reg_base, c->data_reg, (value >> 8) & 0xFF);
    }
    a28_sem_release(o);
    return 0;
}

// Codes 100 and 145 for counters and the watchdog: one node whose bits
// are the channel's interrupt bits; the status registers are acknowledged
// with them before the connection.
u32 register_unit(channel_node* ch, u32* node_word, u16 bits, u32 code, u16 length,
                  const void* data) {
    a28_object* o = a28_owner(ch);
    // The arguments are checked before a node is taken or a register written, so a refusal here
    // leaves nothing to undo.
    if (code == CHC_SET_EVENT_HANDLE) {
        if (u32 e = mdk_check_target(mdd_get32(data))) return e;
    } else if (length < MDK_ATTACH_LENGTH) {
        return ERR_IN_PARAM_COUNT;
    }
    // A channel keeps one node: a further registration replaces its delivery and leaves the status
    // registers and the connection alone.
    if (*node_word) return a28_node_delivery(ptr_at<a28_irq_node>(*node_word), code, length, data);
    a28_irq_node* n = a28_node_take(o);
    if (!n) return ERR_NOT_ENOUGH_MEMORY;
    *node_word = addr_of(n);
    a28_node_delivery(n, code, length, data);
    n->bits = bits;
    n->kind = a28_rec16(ch, 0);
    const a28_map& m = a28_regs(o);
    mdk_write(o->reg_base, m.status_a, bits);
    mdk_write(o->reg_base, m.status_b, bits);
    // Without a connection the node goes back and the caller's word returns to 0; otherwise the
    // channel's close would give the same node back a second time.
    if (u32 e = a28_connect(o)) {
        a28_node_give(o, n);
        *node_word = 0;
        return e;
    }
    return 0;
}

u32 a28_control_counter(channel_node* n, u32 code, u16* length, void* data) {
    a28_object* o = a28_owner(n);
    a28_counter* c = a28_data<a28_counter>(n);
    const u16 w = a28_rec16(n, REC_FLAGS);
    const bool map_b = a28_map_b(o);
    switch (code) {
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(w, length, data);
        case CHC_LIST_CODES:
            return mdk_list_codes(COUNTER_CODES, sizeof COUNTER_CODES / 2, length, data);
        case CHC_SET_EVENT_HANDLE:
        case CHC_ATTACH_EVENT: {
            // a28_counter is 26 bytes long with a u32 in it, so its fields need not lie on 4-byte
            // addresses; the node word therefore travels through a local instead of a pointer into
            // the record. It is stored on failure too, when it is 0 or unchanged.
            u32 node = c->node;
            const u32 e = register_unit(n, &node, c->en_a | c->en_b, code, mdd_get16(length), data);
            c->node = node;
            return e;
        }
        case CHC_SET_CONTROL: {
            // The gate can be switched by code only if the channel was opened with the software
            // gate; with a gate line or an open gate the request is refused.
            if ((w & (map_b ? B_GATE_FIELD : A_GATE_FIELD)) != GATE_SOFTWARE)
                return ERR_NO_ACCESS_SERVICE;
            const bool open = mdd_get32(data) != 0;
            if (!a28_sem_take(o, map_b ? A28_SEM_TRIES : 1)) return ERR_BUS_SEMAPHORE;
            const u16 bit = a28_regs(o).ctl_soft_gate;
            // The saved control word is changed and written whole, without reading the register,
            // so it must stay in step with whatever open_counter_a or open_counter_b last set up.
            c->control = static_cast<u16>(open ? c->control | bit : c->control & ~bit);
            mdk_write(c->reg_base, c->control_reg, c->control);
            a28_sem_release(o);
            return 0;
        }
        default: return ERR_NO_ACCESS_SERVICE;
    }
}
constexpr channel_control_fn a28_control_counter_r4 = a28_map_b_entry<a28_control_counter>;

// Takes the unit down in an order that matters: interrupts off, counter stopped, lines back, node
// returned, and the unit's claim dropped last, so that no other open can win the unit while it is
// still being cleared.
u32 counter_close(channel_node* n) {
    a28_object* o = a28_owner(n);
    a28_counter* c = a28_data<a28_counter>(n);
    // Zero after a first close, so closing again does nothing.
    if (!c->claimed) return 0;
    const a28_map& m = a28_regs(o);
    const bool map_b = m.b;
    const u16 b = c->reg_base;
    // A close cannot be refused: if the semaphore stays busy the work goes on regardless, and
    // `took` makes sure that a semaphore held by someone else is not released at the end.
    const bool took = a28_sem_take(o, map_b ? 1 : A28_SEM_TRIES);
    // en_a and en_b hold just the bits this channel enabled, so the other sources sharing the
    // registers keep theirs.
    mdk_write(b, m.enable_a, mdk_read(b, m.enable_a) & ~c->en_a);
    mdk_write(b, m.enable_b, mdk_read(b, m.enable_b) & ~c->en_b);
    mdk_write(b, c->control_reg, 0);
    if (map_b) {
        // Covers the lines of every unit, not just this one's, because map B lets a counter use
        // another unit's clock or gate line; c->lines tells which were really claimed.
        static constexpr u16 LINES_OF[] = {a28_clock_line(0), a28_gate_line(0), a28_out_line(0),
                                           a28_clock_line(1), a28_gate_line(1), a28_out_line(1),
                                           a28_out_line(2)};
        for (u16 l : LINES_OF) {
            if (!(c->lines & line_flag(l))) continue;
            // Open claims output lines exclusively and clock or gate lines as shared, and the
            // unclaim must name the same kind.
            const bool output =
                l == a28_out_line(0) || l == a28_out_line(1) || l == a28_out_line(2);
            // Turned back to an input while still claimed, so the next owner does not find the
            // line being driven.
            if (output) direction_b(o, l, false);
            a28_unclaim(o, l, output);
        }
    } else if (c->claimed & A_CLAIM_LINES) {
        // The output line (if it drove one) becomes an input again.
        const u16 out_bit =
            c->claimed & (a28_direct_bit(a28_out_line(0)) | a28_direct_bit(a28_out_line(1)));
        // Claim and direction registers use the same bit for a direct line, so the claimed output
        // bit can clear the direction directly.
        if (out_bit) mdk_write(b, A28_A_DIRECTION, mdk_read(b, A28_A_DIRECTION) & ~out_bit);
    }
    if (c->node) a28_node_give(o, ptr_at<a28_irq_node>(c->node));
    c->node = 0;
    if (map_b)
        a28_control_update(o, 0, c->claimed);
    else
        mdk_write(b, A28_A_CLAIM, mdk_read(b, A28_A_CLAIM) & ~c->claimed);
    c->claimed = 0;
    if (took) a28_sem_release(o);
    return 0;
}

// ---- counter open ------------------------------------------------------------------------------------

u32 open_counter_a(a28_object* o, const u8* r, u16 u, a28_counter* c) {
    // Everything that can be refused is decided before the first register write at the control
    // register, so an error return leaves the module and its claims as they were.
    const u16 w = mdd_get16(r + REC_FLAGS), clock = w & A_CLOCK_FIELD, gate = w & A_GATE_FIELD;
    if ((clock != 2 && clock != 4) || (gate != 8 && gate != 16 && gate != 32))
        return param_error(REC_FLAGS);
    if (u == 2 && (w & A_UNIT2_REFUSED)) return param_error(REC_FLAGS);
    const u16 b = o->reg_base;
    const u16 claims = mdk_read(b, A28_A_CLAIM), dir = mdk_read(b, A28_A_DIRECTION);
    const u16 unit_bit = static_cast<u16>(1u << (A28_A_CLAIM_COUNTER0 + u));
    if (claims & unit_bit) return ERR_DEVICE_IN_USE;
    // Unit 0 has lines 16-18 (claim bits 0-2), unit 1 lines 36-38 (3-5).
    const u16 clock_bit = a28_direct_bit(a28_clock_line(u)),
              gate_bit = a28_direct_bit(a28_gate_line(u)),
              out_bit = a28_direct_bit(a28_out_line(u));
    // Gathers the claim, control and direction bits first and writes them together later. Unit 0
    // with clock line, gate line and output claims its counter bit and line bits 0-2, clears
    // direction bits 0 and 1 and sets bit 2.
    u16 taken = unit_bit, control = 0, dir_set = 0, dir_clear = 0;
    if (clock == 2) {
        if (claims & clock_bit) return ERR_DEVICE_IN_USE;
        taken |= clock_bit, control |= A28_A_CTL_EXT_CLOCK, dir_clear |= clock_bit;
    }
    // An open gate and the software gate need no line, so neither adds a claim.
    if (gate == 16) control |= A28_A_CTL_GATE_OPEN;
    if (gate == 8) control |= A28_A_CTL_SOFT_GATE;
    if (gate == 32) {
        if (claims & gate_bit) return ERR_DEVICE_IN_USE;
        taken |= gate_bit, control |= A28_A_CTL_GATE_LINE, dir_clear |= gate_bit;
    }
    if (w & OUTPUT_LINE) {
        if (claims & out_bit) return ERR_DEVICE_IN_USE;
        taken |= out_bit, control |= A28_A_CTL_OUTPUT, dir_set |= out_bit;
    }
    c->control_reg = a28_a_control(u);
    c->data_reg = c->read_reg = a28_a_data(u);
    c->control = control;
    c->claimed = taken;
    mdk_write(b, c->control_reg, control);
    mdk_write(b, A28_A_CLAIM, claims | taken);
    mdk_write(b, A28_A_DIRECTION, (dir & ~dir_clear) | dir_set);
    const u16 mode = r[REC_MODE] & 0xF;
    // Builds the 8254 command word: the counter in bits 6-7, the mode in bits 1-3, BCD in bit 0.
    // Mode 2 adds 4; a mode outside 1-5 is programmed as 0 instead of being refused as on map B.
    mdk_write(b, A28_A_COMMAND,
              (A28_A_CMD_COUNTER0 + 0x40 * u) | (mode >= 1 && mode <= 5 ? mode << 1 : 0) |
                  (r[REC_MODE] & MODE_BCD ? 1 : 0));
    // Bit 0 of the record's interrupt word enables the counter on side A, bit 1 on side B. The
    // bits are remembered for counter_close and for the node that register_unit fills.
    const u32 irq = mdd_get32(r + REC_IRQ);
    const u16 bit = a28_counter_bit(A28_MAP_A, u);
    if (irq & 1) {
        mdk_write(b, A28_A_ENABLE_A, mdk_read(b, A28_A_ENABLE_A) | bit);
        c->en_a = bit;
    }
    if (irq & 2) {
        mdk_write(b, A28_A_ENABLE_B, mdk_read(b, A28_A_ENABLE_B) | bit);
        c->en_b = bit;
    }
    return 0;
}

// One choice of the mode word: the line it needs and its control bits, once for unit 0 and once
// for units 1 and 2. The lines are signed so that -1 can mean that none is claimed.
struct select_row {
    u16 value;
    i16 line_unit0, line_other;  // -1: none
    u16 bits_unit0, bits_other;
};
constexpr i16 CLOCK0 = a28_clock_line(0), CLOCK1 = a28_clock_line(1), GATE0 = a28_gate_line(0),
              GATE1 = a28_gate_line(1);
constexpr select_row CLOCKS[] = {{0x004, -1, -1, 0, 0},
                                 {0x002, CLOCK0, CLOCK1, A28_B_CTL_CLOCK_16, A28_B_CTL_CLOCK_36},
                                 {0x100, CLOCK0, CLOCK0, A28_B_CTL_CLOCK_16, A28_B_CTL_CLOCK_16},
                                 {0x200, CLOCK1, CLOCK1, A28_B_CTL_CLOCK_36, A28_B_CTL_CLOCK_36},
                                 {0x400, -1, -1, A28_B_CTL_CLOCK_SLOW, A28_B_CTL_CLOCK_SLOW}};
// The software gate's row 0x008 sets no bits, so the gate bit starts clear and CHC_SET_CONTROL
// sets it later.
constexpr select_row GATES[] = {{0x008, -1, -1, 0, 0},
                                {0x010, -1, -1, A28_B_CTL_GATE, A28_B_CTL_GATE},
                                {0x020, GATE0, GATE1, A28_B_CTL_GATE_17, A28_B_CTL_GATE_37},
                                {0x800, GATE0, GATE0, A28_B_CTL_GATE_17, A28_B_CTL_GATE_17},
                                {0x1000, GATE1, GATE1, A28_B_CTL_GATE_37, A28_B_CTL_GATE_37}};
// Matches the whole field, so a record that picks no source, or two at once such as clock 0x006,
// finds no row and is refused by the caller.
const select_row* find_row(const select_row* rows, u32 count, u16 value) {
    for (u32 i = 0; i < count; ++i)
        if (rows[i].value == value) return &rows[i];
    return nullptr;
}

// As on map A, the refusals come before the first change: once the unit's claim bit is set, the
// remaining steps have no error return.
u32 open_counter_b(a28_object* o, const u8* r, u16 u, a28_counter* c) {
    const u16 w = mdd_get16(r + REC_FLAGS);
    const select_row* ck = find_row(CLOCKS, 5, w & B_CLOCK_FIELD);
    const select_row* gt = find_row(GATES, 5, w & B_GATE_FIELD);
    if (!ck || !gt) return param_error(REC_FLAGS);
    const u16 mode = r[REC_MODE] & 0xF;
    if (mode > 5) return param_error(REC_MODE);
    const u16 out_line = a28_out_line(u);
    if ((w & OUTPUT_LINE) && a28_claimed_exclusive(o, out_line)) return ERR_DEVICE_IN_USE;
    if (u == 2 && (w & B_GATE_FIELD) == 0x800 && o->logic_level < B_LOGIC_GATE17_MIN)
        return param_error(REC_FLAGS);
    const u16 b = o->reg_base;
    const u16 claim = static_cast<u16>(1u << (A28_B_CLAIM_COUNTER0 + u));
    if (mdk_read(b, A28_B_CONTROL_PLAIN) & claim) return ERR_DEVICE_IN_USE;
    a28_control_update(o, claim, 0);
    c->claimed = claim;
    const i16 clock_line = u == 0 ? ck->line_unit0 : ck->line_other;
    const i16 gate_line = u == 0 ? gt->line_unit0 : gt->line_other;
    for (i16 l : {clock_line, gate_line}) {
        if (l < 0) continue;
        // Clock and gate lines are claimed as shared, since several counters may listen to the
        // same input.
        a28_claim(o, static_cast<u16>(l), false);
        c->lines |= line_flag(static_cast<u16>(l));
    }
    u16 control = static_cast<u16>((u == 0 ? ck->bits_unit0 : ck->bits_other) |
                                   (u == 0 ? gt->bits_unit0 : gt->bits_other));
    if (w & OUTPUT_LINE) {
        // The exclusive claim comes before the line is switched to output, so it is not driven
        // unclaimed.
        a28_claim(o, out_line, true);
        direction_b(o, out_line, true);
        c->lines |= line_flag(out_line);
        control |= A28_B_CTL_OUTPUT;
    }
    control = static_cast<u16>(control | mode << A28_B_CTL_MODE_SHIFT |
                               (r[REC_MODE] & MODE_BCD ? A28_B_CTL_BCD : 0) | A28_B_CTL_RUN);
    c->control_reg = a28_b_unit_reg(u, A28_B_UNIT_CONTROL);
    c->data_reg = a28_b_unit_reg(u, A28_B_UNIT_LOAD);
    c->read_reg = a28_b_unit_reg(u, A28_B_UNIT_READ);
    c->control = control;
    // The run bit goes out with the complete setup in one write, after the lines are claimed and
    // turned the right way.
    mdk_write(b, c->control_reg, control);
    const u32 irq = mdd_get32(r + REC_IRQ);
    const u16 bit = a28_counter_bit(A28_MAP_B, u);
    if (irq & 1) {
        mdk_write(b, A28_B_ENABLE_A, mdk_read(b, A28_B_ENABLE_A) | bit);
        c->en_a = bit;
    }
    if (irq & 2) {
        mdk_write(b, A28_B_ENABLE_B, mdk_read(b, A28_B_ENABLE_B) | bit);
        c->en_b = bit;
    }
    return 0;
}

// ---- the watchdog --------------------------------------------------------------------------------------

bool watchdog_expired(a28_object* o, const a28_watchdog* w) {
    // Map B shows expiry as a control register bit. On map A the read-back command puts the status
    // of counter 2 on its data port; in mode 1 the output is low while the time runs and high once
    // it has run out.
    if (a28_map_b(o)) return mdk_read(w->reg_base, w->reg2) & A28_B_CTL_EXPIRED;
    mdk_write(w->reg_base, A28_A_COMMAND, A_WATCHDOG_STATUS);
    return mdk_read(w->reg_base, w->reg2) & A28_A_STATUS_OUT;
}

// Restarts the time: map B by writing the load register again, map A by writing the trigger
// pattern to the control register, which leaves the chip's loaded count as it is.
void watchdog_retrigger(a28_object* o, const a28_watchdog* w) {
    if (a28_map_b(o))
        mdk_write(w->reg_base, w->reg1, w->reload);
    else
        mdk_write(w->reg_base, w->reg1, A_WATCHDOG_RETRIGGER);
}

// The value written is ignored, as the write itself is the trigger. An expired watchdog is not
// revived: the caller gets ERR_TIMEOUT, and CHC_START or a new event registration starts it again.
u32 watchdog_write(channel_node* n, u32) {
    a28_object* o = a28_owner(n);
    const a28_watchdog* w = a28_data<a28_watchdog>(n);
    if (watchdog_expired(o, w)) return ERR_TIMEOUT;
    watchdog_retrigger(o, w);
    return 0;
}

u32 a28_control_watchdog(channel_node* n, u32 code, u16* length, void* data) {
    a28_object* o = a28_owner(n);
    a28_watchdog* w = a28_data<a28_watchdog>(n);
    const a28_map& m = a28_regs(o);
    const bool map_b = m.b;
    const u16 b = w->reg_base;
    const u16 sa = m.status_a, sb = m.status_b;
    const u16 bit = m.irq_watchdog;
    switch (code) {
        case CHC_STATUS: return mdk_answer32(watchdog_expired(o, w) ? 1 : 0, length, data);
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(a28_rec16(n, REC_FLAGS), length, data);
        case CHC_LIST_CODES:
            return mdk_list_codes(WATCHDOG_CODES, sizeof WATCHDOG_CODES / 2, length, data);
        case CHC_START:
            if (map_b) {
                // The old interrupt status is cleared before the restart, so an expiry that
                // follows is not wiped out by this write.
                mdk_write(b, sa, bit);
                watchdog_retrigger(o, w);
                const u16 v = mdk_read(b, w->reg2);
                // The word is written back as read, with the expired bit set, so the other control
                // bits keep their values.
                if (v & A28_B_CTL_EXPIRED) mdk_write(b, w->reg2, v);
            } else {
                watchdog_retrigger(o, w);
            }
            return 0;
        case CHC_SET_EVENT_HANDLE:
        case CHC_ATTACH_EVENT: {
            // register_unit repeats these checks, but here they must come before the retrigger;
            // otherwise a refused call would still lengthen the running time.
            if (code == CHC_SET_EVENT_HANDLE) {
                if (u32 e = mdk_check_target(mdd_get32(data))) return e;
            } else if (mdd_get16(length) < MDK_ATTACH_LENGTH) {
                return ERR_IN_PARAM_COUNT;
            }
            // Clears an old expiry and starts a full period before the interrupt is enabled, so
            // that neither a past event nor one about to come fires during the registration.
            mdk_write(b, sa, bit);
            watchdog_retrigger(o, w);
            // The enable bit is set with the first registration; later ones find it set already
            // and just change the delivery.
            const bool fresh = !w->node;
            if (fresh) mdk_write(b, m.enable_a, mdk_read(b, m.enable_a) | bit);
            u32 node = w->node;
            const u32 e = register_unit(n, &node, bit, code, mdd_get16(length), data);
            w->node = node;
            if (e) return e;
            // Both status registers are cleared once more and the time restarted, so the period
            // the caller sees begins when the registration is complete.
            mdk_write(b, map_b ? sa : sb, bit);
            mdk_write(b, map_b ? sb : sa, bit);
            watchdog_retrigger(o, w);
            return 0;
        }
        default: return ERR_NO_ACCESS_SERVICE;
    }
}
constexpr channel_control_fn a28_control_watchdog_r4 = a28_map_b_entry<a28_control_watchdog>;

u32 watchdog_close(channel_node* n) {
    a28_object* o = a28_owner(n);
    a28_watchdog* w = a28_data<a28_watchdog>(n);
    if (!w->claimed) return 0;
    const u16 b = w->reg_base;
    // As in counter_close, a busy semaphore does not stop the close; here it gets one try on both
    // maps.
    const bool took = a28_sem_take(o, 1);
    if (a28_map_b(o)) {
        // The interrupt is disabled before the unit is stopped and its node returned, so stopping
        // raises no event for a node already given back.
        mdk_write(b, A28_B_ENABLE_A, mdk_read(b, A28_B_ENABLE_A) & ~A28_B_IRQ_WATCHDOG);
        mdk_write(b, B_WATCHDOG_LOAD, 0);
        mdk_write(b, B_WATCHDOG_CONTROL, 0);
        mdk_write(b, B_WATCHDOG_CONTROL, A28_B_CTL_EXPIRED);
        if (w->node) a28_node_give(o, ptr_at<a28_irq_node>(w->node));
        w->node = 0;
        // Map B keeps the claim and the semaphore in one register, so a single write drops both.
        // If the semaphore was not taken, bit 15 goes back as it was read.
        u16 v = mdk_read(b, A28_B_CONTROL_PLAIN) & ~(A28_B_CLAIM_WATCHDOG | A28_B_WATCHDOG_BIT12);
        if (took) v &= ~A28_B_SEMAPHORE;
        mdk_write(b, A28_B_CONTROL_PLAIN, v);
    } else {
        mdk_write(b, A28_A_ENABLE_A, mdk_read(b, A28_A_ENABLE_A) & ~A28_A_IRQ_WATCHDOG);
        // On map A the same bit marks the watchdog's interrupt and the claim on unit 2, so a
        // counter and the watchdog cannot both hold the unit.
        mdk_write(b, A28_A_CLAIM, mdk_read(b, A28_A_CLAIM) & ~A28_A_IRQ_WATCHDOG);
        if (w->node) a28_node_give(o, ptr_at<a28_irq_node>(w->node));
        w->node = 0;
        if (took) a28_sem_release(o);
    }
    w->claimed = 0;
    return 0;
}

}  // namespace

u32 a28_open_counter(channel_node* n, void* object, const u8* r) {
    a28_object* o = a28_obj(object);
    const u16 u = mdd_get16(r + REC_FIRST);
    if (u > 2) return param_error(REC_FIRST);
    if (mdd_get16(r + REC_LAST) != u) return param_error(REC_LAST);
    if (mdd_get16(r + REC_READ) != 1) return param_error(REC_READ);
    if (mdd_get16(r + REC_WRITE) != 1) return param_error(REC_WRITE);
    if (!(mdd_get16(r + REC_FLAGS) & MODE_ON)) return param_error(REC_FLAGS);
    a28_counter* c = a28_data<a28_counter>(n);
    c->reg_base = o->reg_base;
    // Keeps the mode in bits 0-3 and the BCD flag in bit 4, the parts counter_read needs later.
    c->mode = r[REC_MODE] & 0x1F;
    const bool map_b = a28_map_b(o);
    // The handlers and the closer are installed after this succeeds; a refused open has claimed
    // nothing, so it needs no close.
    if (u32 e = map_b ? open_counter_b(o, r, u, c) : open_counter_a(o, r, u, c)) return e;
    mdd_chan_set_reader(n, DT_USHORT, mdk_fn(counter_read), 0);
    mdd_chan_set_writer(n, DT_USHORT, mdk_fn(counter_write), 0);
    mdd_chan_set_control(n, map_b ? a28_control_counter_r4 : a28_control_counter);
    mdd_chan_set_closer(n, counter_close);
    n->access |= CHANNEL_ACCESS_EVENTS;
    return 0;
}

u32 a28_open_watchdog(channel_node* n, void* object, const u8* r) {
    a28_object* o = a28_obj(object);
    if (mdd_get16(r + REC_FIRST)) return param_error(REC_FIRST);
    if (mdd_get16(r + REC_LAST)) return param_error(REC_LAST);
    if (mdd_get16(r + REC_READ) != 0) return param_error(REC_READ);
    if (mdd_get16(r + REC_WRITE) != 1) return param_error(REC_WRITE);
    if (!(mdd_get16(r + REC_FLAGS) & FLAG_EXCLUSIVE)) return param_error(REC_FLAGS);
    const u32 limit = mdd_get32(r + REC_LIMIT);
    const u16 b = o->reg_base;
    a28_watchdog* w = a28_data<a28_watchdog>(n);
    w->reg_base = b;
    const bool map_b = a28_map_b(o);
    if (!map_b) {
        if (limit > A_WATCHDOG_LIMIT) return param_error(REC_LIMIT);
        // Unit 2 held by a counter: the module answers as for a failed start.
        if (mdk_read(b, A28_A_CLAIM) & A28_A_IRQ_WATCHDOG) return ERR_HARDWARE;
        mdk_write(b, A28_A_CLAIM, mdk_read(b, A28_A_CLAIM) | A28_A_IRQ_WATCHDOG);
        w->claimed = A28_A_IRQ_WATCHDOG;
        w->reg1 = A_WATCHDOG_CONTROL;
        w->reg2 = A_WATCHDOG_DATA;
        // Installed as soon as the claim is made, because the start below can still fail with
        // ERR_HARDWARE and the claim then has to be undone.
        mdd_chan_set_closer(n, watchdog_close);
        mdk_write(b, A_WATCHDOG_CONTROL, 0);
        mdk_write(b, A28_A_COMMAND, A_WATCHDOG_COMMAND);
        // 250 counts make a millisecond: 200 ms gives 50000, or 0xC350, sent as 0x50 and then
        // 0xC3, the order the command word has set.
        w->reload = static_cast<u16>(limit * A_COUNTS_PER_MS);
        mdk_write(b, A_WATCHDOG_DATA, w->reload & 0xFF);
        mdk_write(b, A_WATCHDOG_DATA, w->reload >> 8);
        mdk_write(b, A_WATCHDOG_CONTROL, A_WATCHDOG_ARM);
        // Reads the status up to 99 times until the output goes low, the sign that the one-shot
        // has started; if it stays high the open fails.
        bool running = false;
        for (u32 i = 0; i < WATCHDOG_POLLS && !running; ++i) {
            mdk_write(b, A28_A_COMMAND, A_WATCHDOG_STATUS);
            running = !(mdk_read(b, A_WATCHDOG_DATA) & A28_A_STATUS_OUT);
        }
        if (!running) return ERR_HARDWARE;
        // A status left from the setup is cleared, and the retrigger then gives the caller a full
        // period from here.
        mdk_write(b, A28_A_STATUS_A, A28_A_IRQ_WATCHDOG);
        mdk_write(b, A_WATCHDOG_CONTROL, A_WATCHDOG_RETRIGGER);
    } else {
        if (limit > 0xFFFF) return param_error(REC_LIMIT);
        if (mdk_read(b, A28_B_CONTROL_PLAIN) & A28_B_CLAIM_WATCHDOG) return ERR_DEVICE_IN_USE;
        // The claim bit is set through a read and write of the plain control register, leaving the
        // other claims as they stand.
        a28_control_update(o, A28_B_CLAIM_WATCHDOG, 0);
        w->claimed = A28_B_CLAIM_WATCHDOG;
        w->reg1 = B_WATCHDOG_LOAD;
        w->reg2 = B_WATCHDOG_CONTROL;
        mdd_chan_set_closer(n, watchdog_close);
        mdk_write(b, B_WATCHDOG_CONTROL, 0);
        mdk_write(b, B_WATCHDOG_CONTROL, A28_B_WATCHDOG_SETUP);
        // The limit goes into the load register unscaled, so map B accepts up to 65535 where map A
        // stops at 260.
        w->reload = static_cast<u16>(limit);
        mdk_write(b, B_WATCHDOG_LOAD, w->reload);
        u16 v = 0;
        // The unit must show the latch bit before it is started. The last control word read comes
        // back in v, and the start write keeps just the bits of it that A28_B_WATCHDOG_START_KEEP
        // allows.
        if (mdk_poll(b, B_WATCHDOG_CONTROL, A28_B_CTL_LATCH, A28_B_CTL_LATCH, WATCHDOG_POLLS, &v))
            return ERR_HARDWARE;
        mdk_write(b, B_WATCHDOG_CONTROL, (v & A28_B_WATCHDOG_START_KEEP) | A28_B_WATCHDOG_START);
    }
    mdd_chan_set_writer(n, DT_TRIGGER, mdk_fn(watchdog_write), 0);
    mdd_chan_set_control(n, map_b ? a28_control_watchdog_r4 : a28_control_watchdog);
    n->access |= CHANNEL_ACCESS_EVENTS;
    return 0;
}
