// The Y-A36 driver's counter channels (kinds 0x501, 0x602-0x609): the
// check that programs and claims the counters, reads and writes of the
// counter values and presets, and the counter control codes, which input
// channels share.
#include "a36.h"

namespace {

// The kinds are compared as ranges further down (K605 to K607, K605 to K608), so they must stay
// consecutive.
constexpr u16 K501 = CHK_COUNTER, K602 = 0x602, K603 = 0x603, K604 = 0x604, K605 = 0x605,
              K606 = 0x606, K607 = 0x607, K608 = 0x608, K609 = CHK_COUNTER_MODE9;
// Option bits (offset 12).
constexpr u16 O_SINGLE = 1u << 0, O_BIT2 = 1u << 2, O_START = 1u << 3, O_BIT5 = 1u << 5,
              O_BIT6 = 1u << 6, O_CASCADE = 1u << 12, O_BIT13 = 1u << 13, O_BIT14 = 1u << 14;
// For K609 the two low option bits form one field: 1 selects single counters, 2 the pair of
// counters 0 and 1, and 0 and 3 are refused.
constexpr u16 O_PAIR_FIELD = 3, O_PAIR = 2;
constexpr u16 FLAG_FRESH = 1u << 5;  // reads of 0x605-0x607 want a fresh value
constexpr u16 READ_LATCH = 1, READ_DIRECT = 2, WRITE_LOAD = 1, WRITE_PRESETS = 2;
constexpr u16 SELECT_MAX = A36_TIMEBASE_ROWS;
// The answer to CHC_LIST_CODES. Keep it in step with the switches in a36_control_counter.
constexpr u16 CODES[] = {CHC_SET_EVENT_HANDLE, CHC_ATTACH_EVENT, CHC_EVENTS_ENABLED,
                         CHC_STATUS,           CHC_SET_113,      CHC_LINE_STATE,
                         CHC_SET_123,          CHC_READ_EXTENDED};

u16 popcount(u32 v) { return static_cast<u16>(__builtin_popcount(v)); }
// The argument must not be 0, for which the builtin's result is undefined; callers test the nibble
// first.
u16 lowest_bit(u32 v) { return static_cast<u16>(__builtin_ctz(v)); }
u16 nibble(u32 lines, u16 i) { return static_cast<u16>((lines >> (4 * i)) & 0xF); }
constexpr u16 FUNCTIONS = 5;

// The fields of a counter record the set-up steps use.
struct setup {
    u16 kind, first, last, o12, tb, o16, o18;
    u32 lines;
    bool cascade, pair;
    // Takes a bit number, not a mask like the O_ constants.
    u16 bit(u16 b) const { return (o12 >> b) & 1; }
};

// Decodes without checking, so it can run before check_fields. counter_write decodes the stored
// record again on every call, which is how a preset changed by CHC_SET_123 reaches later writes.
setup fields(const u8* r) {
    setup s{};
    s.kind = a36_rec16(r, 0);
    s.first = a36_rec16(r, REC_FIRST);
    s.last = a36_rec16(r, REC_LAST);
    s.o12 = a36_rec16(r, REC_OPTIONS);
    s.tb = a36_rec16(r, REC_TIMEBASE);
    s.o16 = a36_rec16(r, REC_CASCADE);
    s.o18 = a36_rec16(r, REC_LINE_OPTIONS);
    s.lines = mdd_get32(r + REC_LINES);
    s.cascade = s.kind == K607 && (s.o12 & O_CASCADE);
    s.pair = s.kind == K609 && (s.o12 & O_PAIR_FIELD) == O_PAIR;
    return s;
}

// Step 1: the field checks, in the order of the rules.
u32 check_fields(const u8* r, const setup& s) {
    if (s.first >= A36_COUNTERS) return param_error(REC_FIRST);
    if (s.last < s.first || s.last >= A36_COUNTERS) return param_error(REC_LAST);
    const u16 read = a36_rec16(r, REC_READ), write = a36_rec16(r, REC_WRITE);
    if (read != READ_LATCH && read != READ_DIRECT) return param_error(REC_READ);
    if (write != WRITE_LOAD && write != WRITE_PRESETS) return param_error(REC_WRITE);
    // A function may use one event line at most, because program() stores a single line number for
    // it. 0x30 gives function 1 two lines and is refused.
    for (u16 i = 0; i < FUNCTIONS; ++i)
        if (popcount(nibble(s.lines, i)) > 1) return param_error(REC_LINES);
    if (popcount(s.o18 & 0x3F) > 1) return param_error(REC_LINE_OPTIONS);
    if (s.kind == K609) {
        const u16 m = s.o12 & O_PAIR_FIELD;
        if (m != 1 && m != O_PAIR) return param_error(REC_OPTIONS);
        if (s.pair) {
            if (s.first != 0) return param_error(REC_FIRST);
            if (s.last != 1) return param_error(REC_LAST);
            // Exactly one of line option bits 1 and 4 must be set: it picks the input for the
            // pair's second cause, and causes_of takes a clear bit 1 to mean bit 4.
            if (((s.o18 >> 1) & 1) + ((s.o18 >> 4) & 1) != 1) return param_error(REC_LINE_OPTIONS);
        }
        // mode_word adds a term for each of bits 8 to 11, so two of them together would sum to the
        // code of another choice.
        if (popcount((s.o12 >> 7) & 0x1F) > 1) return param_error(REC_OPTIONS);
    }
    if ((s.kind == K605 || s.kind == K606 || s.kind == K607) && read != READ_DIRECT)
        return param_error(REC_READ);
    // The last counter of a cascade takes its preset from this field, not from the written data,
    // so it has to be nonzero at open.
    if (s.cascade && !s.o16) return param_error(REC_CASCADE);
    return 0;
}

// Step 4: the mode word of counter k.
u16 mode_word(const setup& s, u16 k) {
    const u16 b2 = s.bit(2) ? 0x40 : 0;
    // These bits do not overlap each other or the bases 0x509 and 0x50A, so adding works like
    // or-ing. K605 with no time base and option bit 2 set gives 0x509 + 0x40 + 0x80 = 0x5C9.
    const u16 latch_adds =
        static_cast<u16>(b2 | (s.tb ? 0 : 0x80) | (s.bit(5) ? 0x200 : 0) | (s.bit(13) ? 0x800 : 0));
    u16 w = 0;
    switch (s.kind) {
        case K501: w = s.tb ? 5 : 0x85; break;
        case K602: w = 1; break;
        case K603: w = 2; break;
        case K604: w = s.bit(0) ? 3 : 4; break;
        case K605: w = static_cast<u16>(0x509 + latch_adds); break;
        case K606: w = static_cast<u16>(0x50A + latch_adds); break;
        // In a cascade the last counter runs in mode 2, the mode K603 uses, while those before it
        // keep 0x50B.
        case K607: w = static_cast<u16>((s.cascade && k == s.last ? 2 : 0x50B) + b2); break;
        case K608:
            w = static_cast<u16>(0x50C + b2 + (s.bit(5) ? 0x200 : 0) + (s.bit(13) ? 0x800 : 0));
            break;
        default:
            // Single counters take 6; a pair takes 7 for counter 0 and 8 for counter 1. Option
            // bits 8 to 11 then add 1 to 4 in bits 6 and up: a single counter with bit 10 gives 6
            // + (3 << 6) = 0xC6.
            w = s.bit(0) ? 6 : k == 0 ? 7 : 8;
            for (u16 n = 1; n <= 4; ++n)
                if (s.bit(static_cast<u16>(7 + n))) w = static_cast<u16>(w + (n << 6));
            break;
    }
    // Normally every counter after the first is chained to make one wider count. The counters of a
    // pair stay separate, and in a cascade only those strictly between first and last are chained,
    // so 0 to 2 chains just counter 1.
    bool chained = k != s.first && !s.pair;
    if (s.cascade) chained = k != s.first && k != s.last;
    return chained ? static_cast<u16>(w | A36_MODE_CHAINED) : w;
}

// Step 8: the auxiliary value of the kind (cascades write their own).
u16 aux_value(const setup& s) {
    // One-based counter number, shifted into place below: K501 on counter 1 gives 2 * 16 = 32 with
    // option bit 2 and 2 * 4 = 8 without.
    const u16 f = static_cast<u16>(s.first + 1);
    switch (s.kind) {
        case K501: return static_cast<u16>(s.bit(2) ? f * 16 : f * 4);
        case K603:
        case K604: return static_cast<u16>(s.bit(6) ? f * 16 : 0);
        case K609: return static_cast<u16>(s.bit(0) && s.bit(6) ? f * 16 : 0);
        default: return 0;
    }
}

// Step 10: causes A, B and C of the first counter and the register 16
// bits that give their input pairs to it.
struct cause_set {
    u16 a, b, c, pairs;
};
// Counter 0 has fixed causes. Another counter gets a pair of inputs only if a switch row names it
// and the matching line option is set; otherwise p and q stay 0 and the kinds built on them claim
// no cause.
cause_set causes_of(const setup& s) {
    u16 p = 0, q = 0, pairs = 0;
    if (s.first == 0) {
        p = A36_CAUSE_C0_A;
        q = A36_CAUSE_C0_B;
    } else {
        for (u16 n = 0; n < 4; ++n) {
            const a36_pair_switch& w = A36_PAIR_SWITCHES[n];
            // Line option bits 1, 2 (pairs 2-3, 4-5) and 4, 5 (pairs 8-9, 10-11).
            const u16 option = static_cast<u16>(n < 2 ? 1u << (1 + n) : 1u << (2 + n));
            if (w.counter == s.first && (s.o18 & option)) {
                // A pair is two neighbouring inputs: a first input of 8 found at n = 2 gives p =
                // 0x100, q = 0x200 and pairs = 4.
                p = static_cast<u16>(1u << w.first_input);
                q = static_cast<u16>(p << 1);
                pairs = static_cast<u16>(1u << n);
                break;
            }
        }
    }
    // The slot matters as well as the bit: counter_read reports a pending cause B as underflow and
    // other pending causes as overflow. K605 to K607 therefore put q in C, which is not part of
    // the mask used by reads.
    switch (s.kind) {
        case K501:
        case K603: return {0, q, 0, pairs};
        case K602: return {p, 0, 0, pairs};
        case K604: return {p, q, 0, pairs};
        case K605:
        case K606:
        case K607: return {p, 0, q, pairs};
        case K608:
            if (s.first) return {0, 0, 0, 0};
            return {A36_CAUSE_C0_A, A36_CAUSE_C0_B, A36_CAUSE_C0_C12, 0};
        default:
            if (!s.pair) return {p, q, 0, pairs};
            if (s.o18 & 2) return {A36_CAUSE_C0_A, 1u << 2, 0, 1u << 0};
            return {A36_CAUSE_C0_A, 1u << 8, 0, 1u << 2};
    }
}

// Steps 4-9: the counter registers.
void program(a36_object* o, const setup& s) {
    for (u16 k = s.first; k <= s.last; ++k) a36_wr(o, o->regs[T_MODE][k], mode_word(s, k));
    if (s.cascade) a36_wr(o, o->regs[T_PRESET][s.last], s.o16);
    // A time base above the highest selector is written as 0, yet mode_word still sees it as
    // nonzero.
    a36_wr(o, o->regs[T_SELECT][s.first], s.tb <= SELECT_MAX ? s.tb : 0);
    u16 selection = 0;
    for (u16 i = 0; i < FUNCTIONS; ++i)
        if (const u16 nib = nibble(s.lines, i))
            selection = static_cast<u16>(selection + ((lowest_bit(nib) + 1) << (3 * i)));
    for (u16 k = s.first; k <= s.last; ++k)
        if (k == s.first || s.cascade || s.pair) a36_wr(o, o->regs[T_LINES][k], selection);
    // Line option bits 6 and 7 are stored complemented: 01 becomes 10. The two bits go to position
    // 2 * counter of the register, and a pair writes the fields of counters 0 and 1 alike.
    const u16 inverted = static_cast<u16>((~s.o18 >> 6) & 3);
    if (s.first == 0) {
        a36_set(o, A36_R_LINES_A, inverted, 3);
        u16 v = 0;
        // Turns the option bit into its number, 1 to 5. check_fields allows only one of them; bit
        // 0 alone, or none, leaves 0.
        for (u16 b = 1; b <= 5; ++b)
            if (s.o18 & (1u << b)) v = b;
        a36_set(o, A36_R_LINES_B, v, 7);
    }
    if (s.first == 1 || s.pair) {
        a36_set(o, A36_R_LINES_A, inverted << 2, 3u << 2);
        // True when bit 4 is set and bit 1 is clear, so the second input choice sets the switch
        // and the first clears it.
        a36_set(o, A36_R_LINES_B, (s.o18 & 0x12) == 0x10 ? 1u << 4 : 0, 1u << 4);
    }
    if (s.first == 2) {
        a36_set(o, A36_R_LINES_A, inverted << 4, 3u << 4);
        a36_set(o, A36_R_LINES_B, (s.o18 & 0x24) == 0x20 ? 1u << 7 : 0, 1u << 7);
    }
    if (s.cascade) {
        if (s.last == 1) {
            a36_wr(o, a36_aux_reg(0), 8);
            a36_wr(o, a36_aux_reg(1), 0x108);
        } else if (s.last == 2) {
            a36_wr(o, a36_aux_reg(0), 12);
            a36_wr(o, a36_aux_reg(1), 0);
            a36_wr(o, a36_aux_reg(2), 0x10C);
        }
    } else {
        for (u16 k = s.first; k <= s.last; ++k) a36_wr(o, o->regs[T_AUX][k], aux_value(s));
    }
    a36_set(o, A36_R_TB_CONTROL, s.bit(14) ? 1u << (2 * s.first) : 0, 1u << (2 * s.first));
}

a36_counter* counter_of(channel_node* n) { return a36_data<a36_counter>(n); }
// The state belongs to the channel's first counter. The address is stored by a36_create_counter,
// so this works only on a created channel.
a36_counter_state* state_of(channel_node* n) {
    return ptr_at<a36_counter_state>(counter_of(n)->head.state);
}
u16 count_of(channel_node* n) {
    return static_cast<u16>(a36_rec16(n, REC_LAST) - a36_rec16(n, REC_FIRST) + 1);
}
bool latched_kind(u16 kind) { return kind >= K605 && kind <= K607; }

// ---- reads and writes --------------------------------------------------------------------------

u32 counter_read(channel_node* n, u16* length, void* data) {
    // With events attached, K605 to K607 are answered from the latched copy, without touching the
    // module or its semaphore. Other reads go to the count registers, and the values are stored
    // even when the result is an overflow, underflow or invalid status.
    a36_object* o = a36_owner(n);
    const a36_counter* c = counter_of(n);
    a36_counter_state* s = state_of(n);
    const u16 kind = a36_rec16(n, 0), first = a36_rec16(n, REC_FIRST);
    const u16 count = count_of(n), flags = a36_rec16(n, REC_FLAGS);
    u8* out = static_cast<u8*>(data);
    if (mdd_get16(length) < 2 * count) return ERR_OUT_PARAM_COUNT;
    mdd_put16(length, 2 * count);
    if (latched_kind(kind)) {
        if (s->event_attached) {
            if ((flags & FLAG_FRESH) && !s->latched) return ERR_NO_DATA;
            for (u16 i = 0; i < count; ++i) mdd_put16(out + 2 * i, s->latched_value[i]);
            // Uses up the latched value, so with FLAG_FRESH a second read gets ERR_NO_DATA until a
            // new latch.
            s->latched = 0;
            return 0;
        }
        if ((flags & FLAG_FRESH) && !(a36_rd(o, c->status_reg) & A36_ST_FLAG)) return ERR_NO_DATA;
    }
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    // The latch command has to precede the loop, so that the words of a chained count belong to
    // the same moment.
    if (a36_rec16(n, REC_READ) == READ_LATCH) a36_wr(o, A36_R_COMMAND, c->latch);
    for (u16 i = 0; i < count; ++i) mdd_put16(out + 2 * i, a36_rd(o, o->regs[T_COUNT][first + i]));
    u32 result = 0;
    // With events attached the causes are left untouched here, so that a read does not take them
    // from the interrupt side.
    if (!s->event_attached) {
        const u16 pending = a36_rd(o, A36_R_CAUSES) & c->cause_mask;
        const u16 invalid = a36_rd(o, A36_R_INVALID) & c->cause_mask;
        if (pending | invalid) a36_wr(o, A36_R_CAUSES, c->cause_mask);
        // Only one status can be returned: an invalid value outranks an underflow, and an
        // underflow outranks an overflow.
        result = invalid                  ? ERR_INVALID_VALUE
                 : (pending & s->cause_b) ? ERR_UNDERFLOW
                 : pending                ? ERR_OVERFLOW
                                          : 0;
    }
    a36_sem_release(o);
    return result;
}

// Besides writing the register, restarts the software count at zero, because the total that
// read_extended builds would otherwise still include counts from before the new preset.
void set_preset(a36_object* o, u16 k, u16 v) {
    a36_wr(o, o->regs[T_PRESET][k], v);
    a36_counter_state* s = &o->counter[k];
    s->last_preset = v;
    s->soft_low = s->soft_high = 0;
}

u32 counter_write(channel_node* n, u16* length, void* data) {
    a36_object* o = a36_owner(n);
    const a36_counter* c = counter_of(n);
    const u8* in = static_cast<const u8*>(data);
    const setup s = fields(mdd_chan_record(n));
    const u16 len = mdd_get16(length);
    // The semaphore is held from here, so both length errors below must release it before they
    // return.
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    if (s.cascade) {
        // The caller supplies presets for every cascade counter but the last: two words for
        // counters 0 and 1 when last is 2, one word for counter 0 when last is 1. The last counter
        // is given the record's own preset again.
        const u16 need = s.last == 2 ? 4 : 2;
        if (len < need) {
            a36_sem_release(o);
            return ERR_IN_PARAM_COUNT;
        }
        if (s.last == 2) {
            set_preset(o, 2, s.o16);
            a36_wr(o, o->regs[T_PRESET][1], mdd_get16(in + 2));
        } else {
            a36_wr(o, o->regs[T_PRESET][1], s.o16);
        }
        // Counter 1's preset was written directly, not through set_preset, so its software count
        // is cleared here.
        o->counter[1].soft_low = o->counter[1].soft_high = 0;
        set_preset(o, 0, mdd_get16(in));
    } else {
        if (len < 2 * count_of(n)) {
            a36_sem_release(o);
            return ERR_IN_PARAM_COUNT;
        }
        // Runs from last down to first. Testing before the decrement lets the unsigned k stop at
        // counter 0 without wrapping: 0 to 2 visits 2, 1, 0.
        for (u16 k = s.last + 1; k-- > s.first;)
            set_preset(o, k, mdd_get16(in + 2 * (k - s.first)));
    }
    if (a36_rec16(n, REC_WRITE) == WRITE_LOAD) {
        a36_wr(o, A36_R_COMMAND, c->load);
        // A running counter only needs the load; a stopped one is started as well. With
        // WRITE_PRESETS neither command is sent and just the presets change.
        if (!(a36_rd(o, c->status_reg) & A36_ST_RUNNING)) a36_wr(o, A36_R_COMMAND, c->start);
    }
    a36_sem_release(o);
    return 0;
}

// Code 138: the software counts with the values read now.
u32 read_extended(channel_node* n, u16* length, u8* data) {
    a36_object* o = a36_owner(n);
    const u16 count = count_of(n), first = a36_rec16(n, REC_FIRST);
    if (mdd_get16(length) < 8 * count) return ERR_OUT_PARAM_COUNT;
    mdd_put16(length, 8 * count);
    u8 values[2 * A36_COUNTERS];
    u16 l = static_cast<u16>(2 * count);
    // Reads into a local buffer with its own length, since the caller's length already holds 8
    // bytes per counter. Any status from the read, overflow included, ends the call with no values
    // stored.
    if (u32 e = counter_read(n, &l, values)) return e;
    for (u16 i = 0; i < count; ++i) {
        const a36_counter_state& s = o->counter[first + i];
        // Summed in 64 bits so that a carry reaches the high half: a low half of 0xFFFFFFFF plus a
        // count of 1 gives low 0 and high one more. Each counter is stored low half first.
        const u64 v =
            (static_cast<u64>(s.soft_high) << 32 | s.soft_low) + mdd_get16(values + 2 * i);
        mdd_put32(data + 8 * i, static_cast<u32>(v));
        mdd_put32(data + 8 * i + 4, static_cast<u32>(v >> 32));
    }
    return 0;
}

}  // namespace

// ---- check, create, close ---------------------------------------------------------------------

u32 a36_check_counter(a36_object* o, const u8* r, u16* causes) {
    const setup s = fields(r);
    if (u32 e = check_fields(r, s)) return e;
    // Held to the end, so that testing and setting the allocation and owner bits is one step for
    // other users of the module. Every return below releases it.
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    u16 claim = 0;
    for (u16 k = s.first; k <= s.last; ++k) claim = static_cast<u16>(claim | a36_alloc_counter(k));
    const u16 alloc = a36_rd(o, A36_R_ALLOC);
    if (alloc & claim) {
        a36_sem_release(o);
        return ERR_DEVICE_IN_USE;
    }
    a36_wr(o, A36_R_ALLOC, alloc | claim);
    program(o, s);
    a36_counter_state* st = &o->counter[s.first];
    const cause_set cs = causes_of(s);
    // Left in the counter state for a36_create_counter, which builds its cause mask from these
    // fields.
    st->cause_a = cs.a;
    st->cause_b = cs.b;
    st->cause_c = cs.c;
    const u16 mask = static_cast<u16>(cs.a | cs.b | cs.c);
    // Another channel already owns one of the causes. Only the allocation is undone, since the
    // owner and pair registers have not been changed yet.
    if (a36_rd(o, A36_R_OWNER) & mask) {
        // The counter registers keep what was written.
        a36_set(o, A36_R_ALLOC, 0, claim);
        a36_sem_release(o);
        return ERR_DEVICE_IN_USE;
    }
    a36_set(o, A36_R_OWNER, mask, 0);
    a36_set(o, A36_R_PAIRS, cs.pairs, 0);
    for (u16 j = 0; j < A36_EVENT_LINES; ++j) st->line_word[j] = 0;
    for (u16 i = 0; i < FUNCTIONS; ++i)
        if (const u16 nib = nibble(s.lines, i)) st->line_word[lowest_bit(nib)] |= 0x20u << i;
    // Started at open, the counters need defined presets first: 0, except for the last counter of
    // a cascade, which gets its own. The start command follows for all of them at once.
    if (s.o12 & O_START) {
        for (u16 k = s.last + 1; k-- > s.first;)
            a36_wr(o, o->regs[T_PRESET][k], s.cascade && k == s.last ? s.o16 : 0);
        a36_wr(o, A36_R_COMMAND, A36_CMD_START | a36_counter_bits(s.first, s.last));
    }
    a36_sem_release(o);
    *causes = mask;
    return 0;
}

// Relies on a36_check_counter having just succeeded for the same record: the causes come from the
// counter state it filled, not from the last parameter. The command words are worked out once here
// for later reads and writes.
u32 a36_create_counter(channel_node* n, a36_object* o, const u8* r, u16) {
    const setup s = fields(r);
    a36_counter* c = counter_of(n);
    const u16 bits = a36_counter_bits(s.first, s.last);
    c->head.state = addr_of(&o->counter[s.first]);
    c->counter_flag = 1;
    c->status_reg = o->regs[T_STATUS][s.first];
    c->load = static_cast<u16>(A36_CMD_LOAD | bits);
    c->start = static_cast<u16>(A36_CMD_START | bits);
    // K605 to K608 have no latch command; for K605 to K607 the check admits direct reads only.
    c->latch = s.kind >= K605 && s.kind <= K608 ? 0 : static_cast<u16>(A36_CMD_LATCH | bits);
    c->stop = static_cast<u16>(A36_CMD_STOP | bits);
    const a36_counter_state& st = o->counter[s.first];
    const bool with_a = s.kind != K501 && s.kind != K603;
    const bool with_b =
        s.kind == K501 || s.kind == K603 || s.kind == K604 || s.kind == K608 || s.kind == K609;
    // Cause C is left out, so a read neither reports nor writes back that cause.
    c->cause_mask = static_cast<u16>((with_a ? st.cause_a : 0) | (with_b ? st.cause_b : 0));
    // A block of the counters' values: the element type below the size.
    const u16 size = static_cast<u16>(2 * (s.last - s.first + 1));
    // Set before the reader and writer are installed, because they turn the channel into a block
    // channel by comparing the element with this size.
    n->transfer_size = n->largest_size = size;
    mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(counter_read), 0);
    mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(counter_write), 0);
    mdd_chan_set_control(n, a36_control_counter);
    n->access |= CHANNEL_ACCESS_EVENTS;
    return 0;
}

// The record kept in the node names the same counters the check claimed, so exactly their
// allocation bits are given back.
void a36_close_counter(channel_node* n, a36_object* o) {
    state_of(n)->event_attached = 0;
    a36_release_claims(o, mdd_chan_record(n));
    a36_wr(o, A36_R_COMMAND, counter_of(n)->stop);
}

// ---- control codes ---------------------------------------------------------------------------

u32 a36_control_counter(channel_node* n, u32 code, u16* length, void* data) {
    const u16 kind = a36_rec16(n, 0);
    const bool counter = a36_counter_kind(kind);
    u8* d = static_cast<u8*>(data);
    switch (code) {
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(a36_rec16(n, REC_FLAGS), length, data);
        case CHC_LIST_CODES: return mdk_list_codes(CODES, sizeof CODES / 2, length, data);
        case CHC_SET_EVENT_HANDLE:
        case CHC_ATTACH_EVENT: return a36_events(n, code, length, data);
        default: break;
    }
    // The rest work on counter state, which input channels do not have.
    if (!counter) return ERR_NO_ACCESS_SERVICE;
    a36_object* o = a36_owner(n);
    const a36_counter* c = counter_of(n);
    const u16 first = a36_rec16(n, REC_FIRST), last = a36_rec16(n, REC_LAST);
    switch (code) {
        case CHC_LINE_STATE:
            return mdk_answer32(a36_rd(o, c->status_reg) & A36_ST_FLAG ? 1 : 0, length, data);
        case CHC_SET_113: {
            const u32 v = mdd_get32(d);
            // A selector above the range is refused here, whereas the set-up replaces it with 0.
            if (v > SELECT_MAX) return param_error(0);
            a36_wr(o, o->regs[T_SELECT][first], v);
            return 0;
        }
        case CHC_SET_123: {
            // Only the channel's own last counter takes the preset.
            if (last != 1 && last != 2) return ERR_NO_ACCESS_SERVICE;
            const u16 v = static_cast<u16>(mdd_get32(d));
            // Stored in the record as well as the register, because counter_write takes the last
            // counter's preset from the record and would otherwise bring back the old one.
            mdd_put16(mdd_chan_record(n) + REC_CASCADE, v);
            a36_wr(o, o->regs[T_PRESET][last], v);
            o->counter[last].last_preset = v;
            return 0;
        }
        case CHC_READ_EXTENDED: return read_extended(n, length, d);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

// ---- claims ---------------------------------------------------------------------------------

void a36_release_claims(a36_object* o, const u8* r) {
    // Works from the record alone, so it also serves when the check succeeded but no channel could
    // be made.
    const u16 kind = a36_rec16(r, 0), first = a36_rec16(r, REC_FIRST);
    u16 bits = 0;
    if (a36_counter_kind(kind)) {
        for (u16 k = first; k <= a36_rec16(r, REC_LAST); ++k)
            bits = static_cast<u16>(bits | a36_alloc_counter(k));
    } else if (kind == CHK_TIMEBASE) {
        bits = a36_alloc_counter(first);
        // On older modules the last time base gives counter 0 back.
        if (!a36_newer(o) && !o->timebase[0] && !o->timebase[1]) bits |= a36_alloc_counter(0);
    } else if (kind == CHK_SPECIAL) {
        bits = first == 1 ? A36_ALLOC_SUB1 : first == 4 ? A36_ALLOC_SUB4 : 0;
    } else if (kind == CHK_BIT && (a36_rec16(r, REC_FLAGS) & 1)) {
        // The exclusive bit line is given back by its close.
        bits = A36_ALLOC_BIT_LINE;
    }
    // Kinds that claim no allocation bits end with 0 and leave the register untouched.
    if (bits) a36_set(o, A36_R_ALLOC, 0, bits);
}
