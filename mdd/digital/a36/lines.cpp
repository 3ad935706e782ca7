// The Y-A36 driver's line kinds: inputs with edge events (0x101), outputs
// (0x102), the bit line (0x402), the trigger (0x301) and the special
// sub-channels of 0x401: 1 trigger selection, 4 event lines, 8 counter
// commands, 16 a module setting.
#include "a36.h"

namespace {

// a36_check_inputs admits only these two values in REC_READ, so input_read can take anything that
// is not SOURCE_A as SOURCE_B.
constexpr u16 SOURCE_A = 1, SOURCE_B = 2;
constexpr u16 EDGE_NONE = 0, EDGE_RISING = 1, EDGE_FALLING = 2;
constexpr u16 SUB_TRIGGER = 1, SUB_EVENT_LINES = 4, SUB_COMMANDS = 8, SUB_SETTING = 16;
constexpr u16 FLAG_EXCLUSIVE = 1;
// The register's layout. The value a caller passes to sub-channel 1 keeps the input number in the
// same low bits but carries the two option bits elsewhere, so sub1_read and sub1_write translate
// them.
constexpr u16 TRIGGER_ON = 0x80, TRIGGER_INPUT = 0x0F, TRIGGER_BIT5 = 0x20, TRIGGER_BIT6 = 0x40;
constexpr u16 INPUT_MAX = A36_INPUTS - 1, OUTPUT_MAX = A36_OUTPUTS - 1;

// Both ends are included: first 2 and last 4 give ((1 << 3) - 1) << 2 = 0x1C. The caller must have
// made sure that last is not below first, or the shift count is meaningless.
u16 range_mask(u16 first, u16 last) {
    return static_cast<u16>(((1u << (last - first + 1)) - 1) << first);
}

// ---- inputs ------------------------------------------------------------------------------------

u32 input_read(channel_node* n, void* value) {
    a36_object* o = a36_owner(n);
    const u16 reg = a36_rec16(n, REC_READ) == SOURCE_A ? A36_R_INPUTS_A : A36_R_INPUTS_B;
    // The register is inverted, so a 0 bit there reads as 1. The mask is applied after the shift
    // and drops the neighbours above the range: with inputs 2 to 3 and 0xFFFB in the register, the
    // result is 1.
    const u16 v = static_cast<u16>((~a36_rd(o, reg) >> a36_rec16(n, REC_FIRST)) &
                                   a36_data<a36_input>(n)->value_mask);
    mdd_put16(value, v);
    return 0;
}

// ---- outputs -----------------------------------------------------------------------------------

u32 output_read(channel_node* n, void* value) {
    *static_cast<u8*>(value) =
        static_cast<u8>(a36_rd(a36_owner(n), A36_R_OUTPUTS) >> a36_rec16(n, REC_FIRST));
    return 0;
}

u32 output_write(channel_node* n, u32 value) {
    const u16 first = a36_rec16(n, REC_FIRST), last = a36_rec16(n, REC_LAST);
    // a36_check_outputs bounds both ends but does not compare them. Without this exit the loop
    // would not run for a reversed range and a word of 0 would go to the register.
    if (last < first) return 0;
    u16 word = 0;
    // Bit 0 of the value belongs to the first output of the range: with first 2 and last 3, value
    // 1 asks for output 2 on and output 3 off. Each output adds its own code, on or off, and one
    // register write applies them together without reading the register first.
    for (u16 i = first; i <= last; ++i)
        word = static_cast<u16>(word | a36_output_code(i, (value >> (i - first)) & 1));
    a36_wr(a36_owner(n), A36_R_OUTPUTS, word);
    return 0;
}

// ---- the bit line ------------------------------------------------------------------------------

u32 bit_read(channel_node* n, void* value) {
    *static_cast<u8*>(value) = (a36_rd(a36_owner(n), A36_R_BIT_LINE) & A36_BIT_LINE) ? 1 : 0;
    return 0;
}

// Only the low byte of the value counts, as the channel is a DT_UCHAR: 0x100 clears the line. The
// bit is named in the clear mask in both cases, so its old state never survives, and the semaphore
// covers the change of a register that holds other bits.
u32 bit_write(channel_node* n, u32 value) {
    a36_object* o = a36_owner(n);
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    a36_set(o, A36_R_BIT_LINE, (value & 0xFF) ? A36_BIT_LINE : 0, A36_BIT_LINE);
    a36_sem_release(o);
    return 0;
}

// ---- trigger and sub-channels ------------------------------------------------------------------

u32 trigger_write(channel_node* n, u32) {
    // The value is ignored. This clears the whole register that sub1_write fills, the selected
    // input included, so sub1_read then returns 0x9000.
    a36_wr(a36_owner(n), A36_R_TRIGGER, 0);
    return 0;
}

u32 sub1_read(channel_node* n, void* value) {
    // Each option bit is reported by one of two flags, so exactly one flag of each pair is set. A
    // register of 0xA3 reads as 3 | 0x4000 | 0x1000 = 0x5003; TRIGGER_ON is not reported.
    const u16 t = a36_rd(a36_owner(n), A36_R_TRIGGER);
    mdd_put16(value, (t & TRIGGER_INPUT) | (t & TRIGGER_BIT5 ? 0x4000 : 0x8000) |
                         (t & TRIGGER_BIT6 ? 0x2000 : 0x1000));
    return 0;
}

u32 sub1_write(channel_node* n, u32 v) {
    // Only 0x4000 and 0x2000 are looked at; their counterparts 0x8000 and 0x1000 mean the same as
    // leaving them out. A value from sub1_read can thus be written back: 0x5003 gives 0xA3 again.
    const u16 input = v & TRIGGER_INPUT;
    if (input > INPUT_MAX) return ERR_LIB_DRIVER_PARAM;
    a36_wr(a36_owner(n), A36_R_TRIGGER,
           TRIGGER_ON | input | (v & 0x4000 ? TRIGGER_BIT5 : 0) | (v & 0x2000 ? TRIGGER_BIT6 : 0));
    return 0;
}

u32 sub4_read(channel_node* n, void* value) {
    a36_object* o = a36_owner(n);
    // sub4_write changes both registers under this semaphore, so holding it here keeps the two
    // reads from straddling a write.
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    const u16 a = a36_rd(o, A36_R_LINES_A), b = a36_rd(o, A36_R_LINES_B);
    a36_sem_release(o);
    u16 v = static_cast<u16>((1u << ((b >> A36_LINES01_SHIFT) & 3)) |
                             (0x10u << ((b >> A36_LINES23_SHIFT) & 3)));
    // The sense is reversed: a set bit from bit 8 up marks a line that is off.
    for (u16 j = 0; j < A36_EVENT_LINES; ++j)
        if (!((a >> (A36_LINES_ENABLED_SHIFT + j)) & 1)) v = static_cast<u16>(v | 0x100u << j);
    mdd_put16(value, v);
    return 0;
}

// One pair code of sub-channel 4: lines `even` and even + 1 take the input
// pair the code's bit chooses.
void event_pair(a36_object* o, u16 code, u16 even, u16* selected) {
    // A zero code leaves the pair's routing and stored causes as they were and adds nothing to the
    // selection.
    if (!code) return;
    // Needs a nonzero code, since the result for 0 is undefined. The caller has already refused
    // codes with more than one bit.
    const u16 c = static_cast<u16>(__builtin_ctz(code));
    const u16 shift = even == 0 ? A36_LINES01_SHIFT : A36_LINES23_SHIFT;
    const u16 input = A36_EVENT_PAIR_INPUT[even / 2][c];
    // The even line takes the chosen input and the odd line the next one up. Input 4 gives causes
    // 0x10 and 0x20 and adds 0x30 to the selection. serve_counter matches pending causes against
    // these fields.
    o->line[even].cause = static_cast<u16>(1u << input);
    o->line[even + 1].cause = static_cast<u16>(2u << input);
    *selected = static_cast<u16>(*selected | 3u << input);
    a36_set(o, A36_R_LINES_B, c << shift, 3u << shift);
}

u32 sub4_write(channel_node* n, u32 v) {
    a36_object* o = a36_owner(n);
    const u16 low = v & 0xF, high = (v >> 4) & 0xF;
    // Each nibble may name one choice or none. This is tested before the semaphore is taken, so a
    // refused write changes nothing.
    if (__builtin_popcount(low) > 1 || __builtin_popcount(high) > 1) return param_error(0);
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    u16 b = 0;
    event_pair(o, low, 0, &b);
    event_pair(o, high, 2, &b);
    u16 enabled = 0, edges = 0;
    for (u16 j = 0; j < A36_EVENT_LINES; ++j) {
        const bool on = !((v >> (8 + j)) & 1);
        o->line[j].enabled = on;
        if (on) enabled = static_cast<u16>(enabled | 1u << (A36_LINES_ENABLED_SHIFT + j));
        // b holds just the inputs selected by this write, so a line whose pair code was zero
        // contributes only if its older cause happens to lie in b.
        if (on && (o->line[j].cause & b)) edges = static_cast<u16>(edges | o->line[j].cause);
    }
    a36_set(o, A36_R_LINES_A, enabled, 0xFu << A36_LINES_ENABLED_SHIFT);
    // Among the selected inputs, those of enabled lines get their edge bit set and the others get
    // it cleared. Inputs outside b keep theirs.
    a36_set(o, A36_R_EDGE, edges, b);
    // Comes last so that the causes are enabled only after the routing, line enables and edges are
    // in place.
    a36_irq_mask_update(o, b, 0);
    a36_sem_release(o);
    return 0;
}

u32 sub8_write(channel_node* n, u32 v) {
    // Both groups must be nonzero, otherwise the write succeeds without a command. Bits 0 to 2
    // move to 5 to 7 and bits 4 to 8 move to 0 to 4: 0x12 becomes 0x40 | 1 = 0x41.
    if ((v & 7) && (v & 0x1F0))
        a36_wr(a36_owner(n), A36_R_COMMAND, ((v << 5) & 0xFF) | ((v >> 4) & 0x1F));
    return 0;
}

u32 sub16_read(channel_node* n, void* value) {
    const u16 v = a36_rd(a36_owner(n), A36_R_SETTING) & A36_SETTING_MASK;
    // The same range as in sub16_write, so a register holding anything else is reported as an
    // error and value is left untouched.
    if (!v || v > A36_SETTING_MAX) return ERR_PLAUSIBILITY;
    mdd_put32(value, v);
    return 0;
}

u32 sub16_write(channel_node* n, u32 v) {
    if (v < 1 || v > A36_SETTING_MAX) return ERR_PLAUSIBILITY;
    a36_wr(a36_owner(n), A36_R_SETTING, v);
    return 0;
}

// Claims an allocation bit under the semaphore.
u32 claim(a36_object* o, u16 bit) {
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    // The test and the write share one hold of the semaphore, so two openers cannot both find the
    // bit clear. On a conflict the register is not written.
    const u16 alloc = a36_rd(o, A36_R_ALLOC);
    u32 e = 0;
    if (alloc & bit)
        e = ERR_DEVICE_IN_USE;
    else
        a36_wr(o, A36_R_ALLOC, alloc | bit);
    a36_sem_release(o);
    return e;
}

}  // namespace

// ---- checks and constructors ----------------------------------------------------------------

u32 a36_check_inputs(a36_object* o, const u8* r, u16* causes) {
    const u16 first = a36_rec16(r, REC_FIRST), last = a36_rec16(r, REC_LAST);
    const u16 source = a36_rec16(r, REC_READ);
    const u32 edge = mdd_get32(r + REC_EVENTS);
    if (first > INPUT_MAX) return param_error(REC_FIRST);
    // With this order of checks, range_mask below gets a range that is neither reversed nor beyond
    // the last input.
    if (last < first || last > INPUT_MAX) return param_error(REC_LAST);
    if (source != SOURCE_A && source != SOURCE_B) return param_error(REC_READ);
    if (edge > EDGE_FALLING) return param_error(REC_EVENTS);
    // Inputs with events belong to one channel, so the exclusive flag is required with an edge.
    if (edge && !(a36_rec16(r, REC_FLAGS) & 1)) return param_error(REC_FLAGS);
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    // Without an edge nothing is claimed and *causes keeps the caller's 0, so any number of plain
    // input channels may overlap.
    if (edge == EDGE_NONE) {
        a36_sem_release(o);
        return 0;
    }
    const u16 mask = range_mask(first, last);
    // One input already owned refuses the whole range. The claim follows in the same hold of the
    // semaphore.
    if (a36_rd(o, A36_R_OWNER) & mask) {
        a36_sem_release(o);
        return ERR_DEVICE_IN_USE;
    }
    a36_set(o, A36_R_OWNER, mask, 0);
    // The pairs this range touches come back from the counters.
    u16 pairs = 0;
    for (u16 p = 0; p < 4; ++p)
        if (mask & a36_pair_causes(p)) pairs = static_cast<u16>(pairs | 1u << p);
    a36_set(o, A36_R_PAIRS, 0, pairs);
    // EDGE_NONE has already returned, so whatever is not rising is falling. Rising sets the bits
    // of the range and falling clears them.
    a36_set(o, A36_R_EDGE, edge == EDGE_RISING ? mask : 0, edge == EDGE_RISING ? 0 : mask);
    // Acknowledges edges recorded earlier on these inputs, the way the interrupt service does, so
    // the new channel does not start with an old event.
    a36_wr(o, A36_R_CAUSES, mask);
    a36_sem_release(o);
    *causes = mask;
    return 0;
}

u32 a36_create_inputs(channel_node* n, a36_object*, const u8* r, u16) {
    const u16 first = a36_rec16(r, REC_FIRST), last = a36_rec16(r, REC_LAST);
    // Not shifted to the first input, because input_read shifts the register down before masking:
    // inputs 2 to 4 give 7.
    a36_data<a36_input>(n)->value_mask = static_cast<u16>((1u << (last - first + 1)) - 1);
    mdd_chan_set_reader(n, DT_USHORT, mdk_fn(input_read), 0);
    mdd_chan_set_control(n, a36_control_counter);
    if (mdd_get32(r + REC_EVENTS)) n->access |= CHANNEL_ACCESS_EVENTS;
    return 0;
}

u32 a36_check_outputs(a36_object*, const u8* r, u16*) {
    // Nothing is claimed for outputs, so this check needs no semaphore and does not stop several
    // channels from using the same ones.
    if (a36_rec16(r, REC_FIRST) > OUTPUT_MAX) return param_error(REC_FIRST);
    if (a36_rec16(r, REC_LAST) > OUTPUT_MAX) return param_error(REC_LAST);
    if (a36_rec16(r, REC_READ) != 1) return param_error(REC_READ);
    if (a36_rec16(r, REC_WRITE) != 1) return param_error(REC_WRITE);
    return 0;
}

u32 a36_create_outputs(channel_node* n, a36_object*, const u8*, u16) {
    mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(output_read), 0);
    mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(output_write), 0);
    return 0;
}

u32 a36_check_bit(a36_object* o, const u8* r, u16*) {
    if (a36_rec16(r, REC_FIRST)) return param_error(REC_FIRST);
    if (a36_rec16(r, REC_LAST)) return param_error(REC_LAST);
    if (a36_rec16(r, REC_READ) != 1) return param_error(REC_READ);
    if (a36_rec16(r, REC_WRITE) != 1) return param_error(REC_WRITE);
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    // Any open is refused while the bit is set, but only an exclusive open sets it. Shared opens
    // leave no mark, so a later exclusive open does not notice them.
    const u16 alloc = a36_rd(o, A36_R_ALLOC);
    u32 e = 0;
    if (alloc & A36_ALLOC_BIT_LINE)
        e = ERR_DEVICE_IN_USE;
    else if (a36_rec16(r, REC_FLAGS) & FLAG_EXCLUSIVE)
        a36_wr(o, A36_R_ALLOC, alloc | A36_ALLOC_BIT_LINE);
    a36_sem_release(o);
    return e;
}

u32 a36_create_bit(channel_node* n, a36_object*, const u8*, u16) {
    mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(bit_read), 0);
    mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(bit_write), 0);
    return 0;
}

u32 a36_check_trigger(a36_object*, const u8* r, u16*) {
    // Both fields must be 2, and a wrong last is reported under REC_FIRST as well.
    if (a36_rec16(r, REC_FIRST) != 2 || a36_rec16(r, REC_LAST) != 2) return param_error(REC_FIRST);
    return 0;
}

u32 a36_create_trigger(channel_node* n, a36_object*, const u8*, u16) {
    mdd_chan_set_writer(n, DT_TRIGGER, mdk_fn(trigger_write), 0);
    return 0;
}

u32 a36_check_special(a36_object* o, const u8* r, u16*) {
    const u16 sub = a36_rec16(r, REC_FIRST), flags = a36_rec16(r, REC_FLAGS);
    const u16 read = a36_rec16(r, REC_READ), write = a36_rec16(r, REC_WRITE);
    // Only sub-channels 1 and 4 claim an allocation bit, and they demand flags of 1. The other two
    // demand flags of 0 and can be opened more than once. The parameters are checked first, so a
    // refused record never leaves a claim.
    switch (sub) {
        case SUB_TRIGGER:
            if (flags != 1) return param_error(REC_FLAGS);
            if (write != 1) return param_error(REC_WRITE);
            return claim(o, A36_ALLOC_SUB1);
        case SUB_EVENT_LINES:
            if (flags != 1) return param_error(REC_FLAGS);
            if (read != 1) return param_error(REC_READ);
            if (write != 1) return param_error(REC_WRITE);
            return claim(o, A36_ALLOC_SUB4);
        case SUB_COMMANDS:
            if (flags != 0) return param_error(REC_FLAGS);
            if (write != 1) return param_error(REC_WRITE);
            return 0;
        case SUB_SETTING:
            if (flags != 0) return param_error(REC_FLAGS);
            return 0;
        default: return param_error(REC_FIRST);
    }
}

u32 a36_create_special(channel_node* n, a36_object*, const u8* r, u16) {
    switch (a36_rec16(r, REC_FIRST)) {
        case SUB_TRIGGER:
            mdd_chan_set_reader(n, DT_USHORT, mdk_fn(sub1_read), 0);
            mdd_chan_set_writer(n, DT_USHORT, mdk_fn(sub1_write), 0);
            break;
        case SUB_EVENT_LINES:
            mdd_chan_set_reader(n, DT_USHORT, mdk_fn(sub4_read), 0);
            mdd_chan_set_writer(n, DT_USHORT, mdk_fn(sub4_write), 0);
            break;
        case SUB_COMMANDS: mdd_chan_set_writer(n, DT_USHORT, mdk_fn(sub8_write), 0); break;
        // Only SUB_SETTING gets here, as a36_check_special has refused every other number.
        default:
            mdd_chan_set_reader(n, DT_LONG, mdk_fn(sub16_read), 0);
            mdd_chan_set_writer(n, DT_LONG, mdk_fn(sub16_write), 0);
            break;
    }
    return 0;
}
