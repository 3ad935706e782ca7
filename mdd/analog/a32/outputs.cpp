// The Y-A32 analog outputs (kind 0x203): open checks, scaling, reads, the
// control codes, and creation, writes and close on group D (revisions 5
// and above). Groups A to C: outputs_abc.cpp.
#include "a32.h"
#include "peku/scale.h"

namespace {

// Index of group D's column in the per-group arrays of a range row, such as polarity and hw.
constexpr u32 D = static_cast<u32>(a32_group::D);

// A voltage or current range of the table (not the raw-only 165).
bool is_voltage_or_current(u32 range) {
    const a32_output_range* r = a32_output_range_of(range);
    return r && r->range != RNG_165;
}
// A range that is missing from the table counts as not being a current range, so callers have to
// refuse unknown ranges by another test.
bool is_current(u32 range) {
    const a32_output_range* r = a32_output_range_of(range);
    return r && r->current;
}

// Replaces output i's field in the range register word and leaves the other outputs' fields alone.
// The code is masked, so an oversized one can't spill into a neighbour; code 0 simply clears the
// field, as d_close does.
u16 with_field(u16 r, u32 i, u32 code) {
    return static_cast<u16>((r & ~(A32_RANGE_FIELD << a32_range_shift(i))) |
                            ((code & A32_RANGE_FIELD) << a32_range_shift(i)));
}

// The record's slope is truncated, which can leave the second point a code
// short of its end of the range: the nominal scale meets both its points,
// with the slope's magnitude one unit larger where it has to.
void meet_both_points(scale_record* r, i32 x1, i32 y1, i32 x2, i32 y2) {
    // Only the second point is tested here; when it is met the record is left as it was made.
    if (mdd_scale_apply(x2, r) == y2) return;
    const i32 f = static_cast<i32>(mdd_get32(&r->factor));
    // One more unit would overflow 0x7FFFFFFF, and would turn -0x7FFFFFFF into a number whose
    // magnitude no longer fits in 32 bits.
    if (f == 0x7FFFFFFF || f == -0x7FFFFFFF) return;
    const i32 wider = f < 0 ? f - 1 : f + 1;
    const u32 shift = mdd_get16(&r->shift);
    // The offset is worked out anew from the first point, since the changed slope moves the line
    // there too. Both points are then checked, and the record is changed only if both are met
    // exactly.
    const i32 offset = y1 - peku::scale_at(wider, shift, 0, x1);
    if (peku::scale_at(wider, shift, offset, x1) != y1 ||
        peku::scale_at(wider, shift, offset, x2) != y2)
        return;
    mdd_put32(&r->factor, static_cast<u32>(wider));
    mdd_put32(&r->offset, static_cast<u32>(offset));
}

// The code written for a raw code on group D: 16-bit bipolar channels take
// the complement of every code but mid-scale.
u16 d_raw_code(const a32_channel* c, u32 i, u16 code) {
    // Code 0x0000 becomes 0xFFFF and 0x8001 becomes 0x7FFE. Mid-scale has no exact complement in
    // 16 bits (0xFFFF - 0x8000 is 0x7FFF), so it is passed on unchanged; 0x7FFF and 0x8000
    // therefore both give 0x8000.
    return a32_bipolar_16bit(c, i) && code != 0x8000 ? static_cast<u16>(0xFFFF - code) : code;
}

// Control word for the duration of a set-point write: busy is set, the trigger state bits are
// cleared, and the hold bit follows the open record's update mode whatever r0 held.
u16 d_control_word(const a32_channel* c, u16 r0) {
    u16 w = static_cast<u16>((r0 & ~A32_TRIGGER_STATE_3) | A32_BUSY);
    return c->rec.update == A32_UPDATE_HOLD ? static_cast<u16>(w | A32_HOLD)
                                            : static_cast<u16>(w & ~A32_HOLD);
}

// One set-point write of group D with register 0 as read at its start.
u32 d_put(a32_channel* c, u32 i, u16 r0, u16 code, i32 last_value) {
    // The caller must have found the busy bit clear in r0, because writing r0 back is what
    // releases the register, after a timeout as well as after success. The wait comes before last
    // is updated, so a write that timed out leaves the value returned by reads unchanged.
    if (!a32_wait_clear(c->reg_base, A32_REG_PORT, A32_SETPOINT_BUSY)) {
        a32_wr(c, A32_REG_CONTROL, r0 & ~A32_TRIGGER_STATE_3);
        return ERR_TIMEOUT;
    }
    a32_wr(c, A32_REG_CONTROL, d_control_word(c, r0));
    c->last[i] = last_value;
    a32_wr(c, a32_reg_setpoint_d(i), code);
    a32_wr(c, A32_REG_CONTROL, r0 & ~A32_TRIGGER_STATE_3);
    return 0;
}

// The limits are tested before the hardware is touched. Register 0 is read once, and that value
// serves both as the busy test and as the state d_put restores.
u32 d_write_single(a32_channel* c, u32 value, bool scaled) {
    const u32 i = c->rec.first;
    const i32 v = static_cast<i32>(value);
    if (scaled)
        if (u32 e = a32_check_limits(c, i, v)) return e;
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    if (scaled) return d_put(c, i, r0, a32_scaled_code(c, i, v), v);
    const u16 code = static_cast<u16>(value);
    // The code as the caller gave it is remembered, not its complement, so a read returns what was
    // written.
    return d_put(c, i, r0, d_raw_code(c, i, code), code);
}

u32 d_write_raw(channel_node* n, u32 value) { return d_write_single(a32_chan(n), value, false); }
u32 d_write_scaled(channel_node* n, u32 value) { return d_write_single(a32_chan(n), value, true); }

u32 d_write_block(channel_node* n, u16* length, void* data) {
    a32_channel* c = a32_chan(n);
    // The length is both input and output: on entry the bytes supplied, on success the bytes used.
    // A short buffer is refused before any register is touched.
    if (mdd_get16(length) < c->block_size) return ERR_IN_PARAM_COUNT;
    const u8* d = static_cast<const u8*>(data);
    const bool scaled = !a32_raw(c);
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    // The state to go back to: busy is clear here because it was just tested. Every way out of the
    // loop writes b, which releases the register.
    u16 b = r0 & ~A32_TRIGGER_STATE_3;
    // Hold is set together with busy so that the codes are written under hold, one output after
    // another.
    a32_wr(c, A32_REG_CONTROL, b | A32_BUSY | A32_HOLD);
    // i is the output number and k the position in the data: a channel over outputs 1 to 3 takes
    // its values from positions 0 to 2.
    for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k) {
        u16 code;
        if (scaled) {
            const i32 v = static_cast<i32>(mdd_get32(d + 4 * k));
            // Each value is checked only when its turn comes. If the third is refused, the first
            // two outputs have already received their codes and remembered values.
            if (u32 e = a32_check_limits(c, i, v)) {
                a32_wr(c, A32_REG_CONTROL, b);
                return e;
            }
            c->last[i] = v;
            code = a32_scaled_code(c, i, v);
        } else {
            code = mdd_get16(d + 2 * k);
            c->last[i] = code;
            code = d_raw_code(c, i, code);
        }
        // The set-point path must be free before each code, not just before the first, since the
        // previous write may still be in progress.
        if (!a32_wait_clear(c->reg_base, A32_REG_PORT, A32_SETPOINT_BUSY)) {
            a32_wr(c, A32_REG_CONTROL, b);
            return ERR_TIMEOUT;
        }
        // In release mode the hold is lifted just before the last code is written. Removing it
        // from b as well keeps the final write from setting it again.
        if (i == c->rec.last && c->rec.update == A32_UPDATE_RELEASE) {
            b &= ~A32_HOLD;
            a32_wr(c, A32_REG_CONTROL, b | A32_BUSY);
        }
        a32_wr(c, a32_reg_setpoint_d(i), code);
    }
    a32_wr(c, A32_REG_CONTROL, b);
    // Three scaled outputs report 12 bytes, three raw ones 6.
    mdd_put16(length, (scaled ? 4 : 2) * c->count);
    return 0;
}

u32 d_close(channel_node* n) {
    a32_channel* c = a32_chan(n);
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    const u16 s = a32_rd(c, A32_REG_LOAD);
    const u16 t = a32_rd(c, A32_REG_TRIGGER);
    u16 r = a32_rd(c, A32_REG_RANGES);
    // Collects the bits to drop from register 0. The hold joins them only when no other output is
    // open: with outputs 0 and 1 opened separately, closing 0 leaves the hold alone and closing 1
    // afterwards clears it.
    u16 clear = A32_BUSY | A32_TRIGGER_STATE_3;
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        // An output whose preset is armed or held keeps its range.
        if (!(r0 & a32_preset_hold_bit(i)) && !(t & a32_preset_armed_bit(i))) {
            r = with_field(r, i, 0);
            a32_wr(c, A32_REG_RANGES, r);
        }
        // Written for every output of the channel, including those whose range field was kept.
        a32_wr(c, A32_REG_LOAD, s | A32_RANGE_LOAD);
        clear |= a32_open_bit(i);
    }
    // The hold goes with the last open output.
    if (!(r0 & ~clear & A32_OPEN_BITS)) clear |= A32_HOLD;
    // Register 0 is read again rather than taken from r0, so that a bit changed since the start of
    // the close isn't overwritten with its old state.
    a32_wr(c, A32_REG_CONTROL, a32_rd(c, A32_REG_CONTROL) & ~clear);
    return 0;
}

// Takes 8 bytes for each output of the channel: a 16-bit selector at byte 0, where 4 means set a
// range, and the range at byte 2. Entries with another selector leave their output's range as it
// is.
u32 d_ranges(a32_channel* c, u16* length, const u8* d) {
    if (mdd_get16(length) != 8 * c->count) return ERR_OUT_PARAM_COUNT;
    // Every entry is checked as the open checks it; a refused one changes
    // nothing.
    for (u32 k = 0; k < c->count; ++k) {
        if (mdd_get16(d + 8 * k) != 4) continue;
        const u16 range = mdd_get16(d + 8 * k + 2);
        if (range == RNG_165) {
            if (!a32_raw(c)) return param_error(A32_REC_FLAGS);
        } else if (a32_is_raw_range(range)) {
            return param_error(A32_REC_FLAGS);  // group A's raw-only ranges, above revision 2
        } else if (!is_voltage_or_current(range)) {
            return param_error(A32_REC_RANGE);
        }
        // A current range may be valid in the table and still be impossible on this variant, so
        // this is tested after the range itself.
        if (is_current(range) && !a32_has_current(c->variant)) return ERR_DEVICE_NOT_AVAILABLE;
    }
    for (u32 k = 0; k < c->count; ++k)
        if (mdd_get16(d + 8 * k) == 4) c->range[c->rec.first + k] = mdd_get16(d + 8 * k + 2);
    // The whole channel is set up again, unchanged outputs included, because scales and limits
    // follow from the range. Remembered values that are already set stay, and their set-points
    // aren't rewritten.
    return a32_setup_ranges(c);
}

// Each output has an 8-byte entry: selector 1 loads and arms a preset, 2 clears both armed and
// hold bits, 3 sets hold without arming; other selectors change nothing. The bits are gathered in
// p and t and written once after the loop.
u32 d_presets(a32_channel* c, u16* length, const u8* d) {
    if (mdd_get16(length) != 8 * c->count) return ERR_OUT_PARAM_COUNT;
    u16 p = a32_rd(c, A32_REG_PORT);
    u16 t = a32_rd(c, A32_REG_TRIGGER);
    for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k) {
        const u8* e = d + 8 * k;
        switch (mdd_get16(e)) {
            case 1: {
                // A raw channel takes its 16-bit code from byte 2, a scaled one its 32-bit value
                // from byte 4.
                const u16 code = a32_raw(c)
                                     ? mdd_get16(e + 2)
                                     : static_cast<u16>(mdd_scale_apply(
                                           static_cast<i32>(mdd_get32(e + 4)), &c->active[i]));
                a32_wr(c, a32_reg_preset_d(i), code);
                t |= a32_preset_armed_bit(i);
                p &= ~a32_preset_hold_bit(i);
                break;
            }
            case 2:
                t &= ~a32_preset_armed_bit(i);
                p &= ~a32_preset_hold_bit(i);
                break;
            case 3:
                t &= ~a32_preset_armed_bit(i);
                p |= a32_preset_hold_bit(i);
                break;
            default: break;
        }
    }
    // The pending bit is written as zero, whereas a32_isr writes it back set. The trigger register
    // comes last, so an output is armed only after its preset code and hold bit are in place.
    a32_wr(c, A32_REG_PORT, p & ~A32_IRQ_PENDING);
    a32_wr(c, A32_REG_TRIGGER, t);
    return 0;
}

// The answer to CHC_LIST_CODES for outputs and trigger channels alike. A listed code may still be
// refused by one of them: CHC_STATUS on an output ends in the default case of a32_control_ao.
constexpr u16 AO_CODES[] = {CHC_CAL_POINT1,       CHC_CAL_POINT2,      CHC_CAL_POINT3,
                            CHC_CAL_POINT4,       CHC_READ_CORRECTION, CHC_READ_CAL_RECORDS,
                            CHC_WRITE_CAL_RECORD, CHC_STATUS,          CHC_SET_EVENT_HANDLE,
                            CHC_ATTACH_EVENT,     CHC_EVENTS_ENABLED,  A32_CHC_PRESETS,
                            A32_CHC_SET_RANGES};

}  // namespace

// Reads the polarity that a32_setup_ranges stores, so on group D it is meaningful only once the
// ranges have been set up.
bool a32_bipolar_16bit(const a32_channel* c, u32 i) {
    return c->revision >= A32_FIRST_CAL_REVISION && !a32_is_14bit(c->variant) &&
           c->polarity[i] == A32_BIPOLAR;
}

// Converts through the uncorrected scale without limiting the result; the cast keeps the low 16
// bits. The nominal record must have been built by a32_build_scaling.
u16 a32_nominal_code(const a32_channel* c, u32 i, i32 value) {
    return static_cast<u16>(mdd_scale_apply(value, &c->nominal[i]));
}

// Correction can carry a value near the end of the range past the last code. Without the limits
// the cast would wrap: 65540 would become 4 and -3 would become 65533, an output at the opposite
// end. Opens with the uncorrected flag skip the limiting.
u16 a32_scaled_code(const a32_channel* c, u32 i, i32 value) {
    i32 code = mdd_scale_apply(value, &c->active[i]);
    if (!(c->rec.flags & A32_FLAG_UNCORRECTED)) {
        if (code < c->lo_code[i]) code = c->lo_code[i];
        if (code > c->hi_code[i]) code = c->hi_code[i];
    }
    return static_cast<u16>(code);
}

// One bit for each output of the channel, moved up by shift: outputs 1 and 2 with shift 4 give
// 0x20 | 0x40 = 0x60.
u16 a32_object_bits(const a32_channel* c, u32 shift) {
    u16 bits = 0;
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) bits |= static_cast<u16>(1u << (shift + i));
    return bits;
}

// ---- open checks -------------------------------------------------------------------------

// The open record's flags: the raw-only ranges take exactly the raw flag.
static u16 open_flags(const a32_record& rec) {
    return a32_is_raw_range(rec.range) || rec.range == RNG_165 ? A32_FLAG_RAW : rec.flags;
}

// Validates an open record against the revision and the current register state. The raw-only
// ranges exist up to revision 2 and RNG_165 only above it, and both demand the raw flag. Parameter
// errors are found before register 0 is read.
u32 a32_check_output(const void* object, const u8* record) {
    const a32_object* o = static_cast<const a32_object*>(object);
    a32_record rec;
    // The record arrives as plain bytes, so it is copied into a proper structure before its fields
    // are used.
    mdd_copy(&rec, record, sizeof rec);
    if (rec.first >= A32_CHANNELS) return param_error(A32_REC_FIRST);
    if (rec.last < rec.first || rec.last >= A32_CHANNELS) return param_error(A32_REC_LAST);
    const u16 range = rec.range;
    if (a32_is_raw_range(range)) {
        if (o->revision > 2 || !(rec.flags & A32_FLAG_RAW)) return param_error(A32_REC_FLAGS);
    } else if (range == RNG_165) {
        if (o->revision <= 2) return param_error(A32_REC_RANGE);
        if (!(rec.flags & A32_FLAG_RAW)) return param_error(A32_REC_FLAGS);
    } else if (!is_voltage_or_current(range)) {
        return param_error(A32_REC_RANGE);
    }
    const u16 r0 = mdk_read(o->reg_base, A32_REG_CONTROL);
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    // An output counts as in use by its open bit above revision 2 and by its enable bit up to
    // revision 2. One such output refuses the whole span.
    for (u32 i = rec.first; i <= rec.last; ++i) {
        if (o->revision > 2 && (r0 & a32_open_bit(i))) {
            mdk_write(o->reg_base, A32_REG_CONTROL, r0 & ~A32_BUSY);
            return ERR_DEVICE_IN_USE;
        }
        if (o->revision <= 2 && (r0 & a32_enable_bit(i))) {
            mdk_write(o->reg_base, A32_REG_LOAD, 0);
            return ERR_DEVICE_IN_USE;
        }
    }
    return 0;
}

// ---- scaling -------------------------------------------------------------------------------

u32 a32_build_scaling(a32_channel* c) {
    // For each output, two points (v1, c1) and (v2, c2) fix the line from value to code, and the
    // revision's group decides which way the codes run. The nominal record is built from them; the
    // active one, used for writing, is then a copy of it or the calibrated scale.
    const a32_group g = a32_group_of(c->revision);
    const i32 f = a32_full_scale(c->variant);
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        const u16 range = c->range[i];
        const a32_output_range* row = a32_output_range_of(range);
        // The span of a voltage range or of 0 to 20 mA; 0 for the others.
        const i32 span = row ? row->upper : 0;
        const bool bip = row && a32_bipolar_voltage(*row);
        // Covers 0 to 20 mA as well as the unipolar voltages.
        const bool uni = span && !bip;
        i32 v1 = 0, c1 = 0, v2 = 0, c2 = 0, hi = 0xFFFF, lo = 0;
        // Revision 0 shares group D's points: codes rise from 0 to the variant's full scale, with
        // a bipolar range running from -span at code 0 to +span at f.
        if (c->revision == 0 || g == a32_group::D) {
            hi = f;
            if (uni) {
                v2 = span, c2 = f;
            } else if (bip) {
                v1 = -span, v2 = span, c2 = f;
            } else if (range == RNG_CURRENT_NEG_20MA) {
                // One code step is added to the span, so that code f stands a step beyond it and
                // the span itself lands about one code below f. The value falls as the code rises.
                v2 = -(A32_CURRENT_SPAN_NA + A32_CURRENT_SPAN_NA / f), c2 = f;
            } else {
                return ERR_PLAUSIBILITY;
            }
        } else if (g == a32_group::A) {
            if (uni) {
                v2 = span, c2 = 0xFFFF;
            } else if (bip) {
                // Group A's bipolar codes run downwards: +span is code 0 and -span is 0xFFFF. Its
                // unipolar codes rise.
                v1 = span, v2 = -span, c2 = 0xFFFF;
            } else {
                return ERR_PLAUSIBILITY;
            }
        } else if (g == a32_group::B) {
            if (uni) {
                v2 = span, c2 = 0xFFFF;
            } else if (bip) {
                v1 = -span, v2 = span, c2 = 0xFFFF;
            } else {
                return ERR_PLAUSIBILITY;
            }
        } else {
            if (uni && !row->current) {
                // Group C's unipolar codes run down from 0x8000, the span
                // at code 1: code 0 stands one code past it.
                c1 = 0x8000;
                // For a span of 10000000 the product is 327680000000, too large for 32 bits, and
                // v2 becomes 10000305.
                v2 = static_cast<i32>(static_cast<i64>(span) * 0x8000 / 0x7FFF);
                // Value 0 sits at 0x8000, the highest code in use here, so the upper limit comes
                // down from 0xFFFF.
                hi = 0x8000;
            } else if (bip) {
                v1 = span, v2 = -span, c2 = 0xFFFF;
            } else {
                return ERR_PLAUSIBILITY;
            }
        }
        if (u32 e = mdd_scale_make(v1, c1, v2, c2, range, &c->nominal[i])) return e;
        meet_both_points(&c->nominal[i], v1, c1, v2, c2);
        c->lo_code[i] = static_cast<u16>(lo);
        c->hi_code[i] = static_cast<u16>(hi);
    }
    // Raw channels write codes directly and need no active scale.
    if (a32_raw(c)) return 0;
    if (c->rec.flags & A32_FLAG_UNCORRECTED || c->revision < A32_FIRST_CAL_REVISION) {
        // Uncorrected opens, and the revisions without a calibration block,
        // convert through the nominal scale.
        for (u32 i = c->rec.first; i <= c->rec.last; ++i) c->active[i] = c->nominal[i];
        return 0;
    }
    return a32_calibrated_scale(c);
}

// ---- creation and ranges, group D ---------------------------------------------------------

u32 a32_setup_ranges(a32_channel* c) {
    // Used by the open and by d_ranges. Scales are built first, so a range that can't be scaled is
    // refused before any register is written. Then each output gets its limits, polarity, initial
    // set-point if it has none, and hardware range.
    const u16 mid = a32_mid_scale(c->variant);
    if (!a32_raw(c))
        if (u32 e = a32_build_scaling(c)) return e;
    u16 r = a32_rd(c, A32_REG_RANGES);
    const u16 s = a32_rd(c, A32_REG_LOAD);
    // Writes the range word, requests the load and reports whether it completed. Each range step
    // must go through it, because the next one may only follow a finished load.
    auto load = [&](u16 value) {
        a32_wr(c, A32_REG_RANGES, value);
        a32_wr(c, A32_REG_LOAD, s | A32_RANGE_LOAD);
        return a32_range_loaded(c);
    };
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        const a32_output_range* row = a32_output_range_of(c->range[i]);
        if (!row) return ERR_PLAUSIBILITY;
        c->lower[i] = row->lower;
        c->upper[i] = row->upper;
        c->polarity[i] = row->polarity[D];
        // Bipolar voltages start at mid-scale.
        const u16 initial = a32_bipolar_voltage(*row) ? mid : 0;
        // True only for a freshly opened output. The set-point goes out before the range is
        // loaded, so the output doesn't come up in its new range with an old code. A scaled
        // bipolar output gets the mid-scale code but remembers the value 0; a raw one remembers
        // the code.
        if (c->last[i] == A32_UNSET) {
            c->last[i] = a32_raw(c) ? initial : 0;
            a32_wr(c, a32_reg_setpoint_d(i), initial);
        }
        c->set_a[i] = c->set_b[i] = static_cast<u16>(a32_reg_setpoint_d(i));
        // These ranges are reached in three separate loads: the 2.5 V step, the 5 V step and then
        // the range's own code below.
        if (a32_stepped_range(c->range[i])) {
            r = with_field(r, i, A32_HW_STEP_2V5);
            if (!load(r)) return ERR_TIMEOUT;
            r = with_field(r, i, A32_HW_STEP_5V);
            if (!load(r)) return ERR_TIMEOUT;
        }
        r = with_field(r, i, row->hw[D]);
        if (!load(r)) return ERR_TIMEOUT;
    }
    return 0;
}

namespace {

u32 create_d(a32_channel* c) {
    u16 w = a32_rd(c, A32_REG_CONTROL) & ~(A32_BUSY | A32_TRIGGER_STATE_3);
    if (is_current(c->rec.range) && !a32_has_current(c->variant)) {
        a32_wr(c, A32_REG_PORT, w);
        return ERR_DEVICE_NOT_AVAILABLE;
    }
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        c->range[i] = c->rec.range;
        // Marks the output as fresh, which makes a32_setup_ranges write its initial set-point.
        c->last[i] = A32_UNSET;
    }
    if (u32 e = a32_setup_ranges(c)) {
        a32_wr(c, A32_REG_PORT, w);
        return e;
    }
    w |= a32_object_bits(c, 4);
    // Must be set before a32_attach_outputs, which copies it into the node as the transfer size.
    c->block_size = static_cast<u16>((a32_raw(c) ? 2 : 4) * c->count);
    a32_attach_outputs(c, A32_OPS_D);
    if (c->rec.update == A32_UPDATE_HOLD) w |= A32_HOLD;
    a32_wr(c, A32_REG_PORT, w);
    return 0;
}

}  // namespace

u32 a32_create_output(channel_node* n, void*, const u8*) {
    a32_channel* c = a32_chan(n);
    const a32_object* o = a32_owner(n);
    // Clears everything from reg_base to the end of the structure; the node and the open record
    // lie before it and survive. A new member that must start at zero belongs behind reg_base.
    mdd_zero(reinterpret_cast<u8*>(c) + offsetof(a32_channel, reg_base),
             sizeof(a32_channel) - offsetof(a32_channel, reg_base));
    // Done before create runs, since the raw test there works on these flags.
    c->rec.flags = open_flags(c->rec);
    c->reg_base = o->reg_base;
    c->variant = o->variant;
    c->revision = o->revision;
    c->count = static_cast<u16>(c->rec.last - c->rec.first + 1);
    c->pending.ff[0] = c->pending.ff[1] = 0xFF;
    mdd_chan_set_control(n, a32_control_ao);
    // The status is kept rather than returned directly, so that register 4 is cleared below after
    // a failed open too.
    const u32 status = a32_ops(c).create(c);
    // Revisions 0-2 end every open with register 4 cleared.
    if (o->revision <= 2) a32_wr(c, A32_REG_LOAD, 0);
    return status;
}

void a32_attach_outputs(a32_channel* c, const a32_group_ops& ops) {
    const u8 type = a32_raw(c) ? DT_USHORT : DT_SCALED;
    mdd_chan_set_closer(&c->node, ops.close);
    // A single output gets separate raw and scaled writers, while the block writer handles both
    // forms itself. The close function is set above, for either shape of channel.
    if (c->count == 1) {
        mdd_chan_set_reader(&c->node, type, mdk_fn(a32_read_single), 0);
        mdd_chan_set_writer(&c->node, type, mdk_fn(a32_raw(c) ? ops.write_raw : ops.write_scaled),
                            0);
        return;
    }
    // Largest size first: the element type below it makes a block channel.
    c->node.transfer_size = c->block_size;
    c->node.largest_size = c->block_size;
    mdd_chan_set_reader(&c->node, type, mdk_fn(a32_read_block), 0);
    mdd_chan_set_writer(&c->node, type, mdk_fn(ops.write_block), 0);
}

// ---- reads (all groups) -------------------------------------------------------------------

u32 a32_read_single(channel_node* n, void* value) {
    // Returns the remembered value, not a hardware reading: the last one written, or the initial
    // one set at open.
    a32_channel* c = a32_chan(n);
    if (a32_raw(c))
        mdd_put16(value, static_cast<u16>(c->last[c->rec.first]));
    else
        mdd_put32(value, static_cast<u32>(c->last[c->rec.first]));
    return 0;
}

u32 a32_read_block(channel_node* n, u16* length, void* data) {
    a32_channel* c = a32_chan(n);
    // A buffer too small for the whole channel is refused rather than partly filled. On success
    // the length becomes the bytes delivered, such as 4 for two raw outputs.
    if (mdd_get16(length) < c->block_size) return ERR_OUT_PARAM_COUNT;
    u8* d = static_cast<u8*>(data);
    const u32 size = a32_raw(c) ? 2 : 4;
    for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k) {
        if (size == 2)
            mdd_put16(d + 2 * k, static_cast<u16>(c->last[i]));
        else
            mdd_put32(d + 4 * k, static_cast<u32>(c->last[i]));
    }
    mdd_put16(length, size * c->count);
    return 0;
}

// ---- control codes ------------------------------------------------------------------------

u32 a32_control_ao(channel_node* n, u32 code, u16* length, void* data) {
    a32_channel* c = a32_chan(n);
    u8* d = static_cast<u8*>(data);
    if (code == CHC_LIST_CODES)
        return mdk_list_codes(AO_CODES, sizeof AO_CODES / sizeof AO_CODES[0], length, d);
    // Trigger channels share this entry point; all their codes except the list go to their own
    // handler, so the cases below see only the other kinds.
    if (c->rec.kind == CHK_TRIGGER) return a32_trigger_control(c, code, length, d);
    switch (code) {
        case CHC_CAL_POINT1:
        case CHC_CAL_POINT2:
        case CHC_CAL_POINT3:
        case CHC_CAL_POINT4:
        case CHC_READ_CAL_RECORDS:
        case CHC_READ_CORRECTION:
        case CHC_WRITE_CAL_RECORD: return a32_cal_control(c, code, length, d);
        case A32_CHC_SET_RANGES:
            // Range changes and presets work on group D registers, so the other groups are refused
            // before the data is looked at.
            if (a32_group_of(c->revision) != a32_group::D) return ERR_NO_ACCESS_SERVICE;
            return d_ranges(c, length, d);
        case A32_CHC_PRESETS:
            if (a32_group_of(c->revision) != a32_group::D) return ERR_NO_ACCESS_SERVICE;
            return d_presets(c, length, d);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

namespace {
// Writes a finished code: no scaling, limit check or complement is applied, and the caller chooses
// the value that later reads return. The busy test is made here because d_put relies on it.
u32 d_write_code(a32_channel* c, u32 i, u16 code, i32 last_value) {
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    return d_put(c, i, r0, code, last_value);
}
}  // namespace

// The entries are positional and must follow the member order of a32_group_ops.
const a32_group_ops A32_OPS_D = {create_d,      d_write_raw, d_write_scaled,
                                 d_write_block, d_close,     d_write_code};

// Both ends of the range are allowed. The limits come from a32_setup_ranges, in the same units as
// the scaled value.
u32 a32_check_limits(const a32_channel* c, u32 i, i32 v) {
    if (v < c->lower[i]) return ERR_ABOVE_RANGE;
    if (v > c->upper[i]) return ERR_BELOW_RANGE;
    return 0;
}
