// The Y-A32 output calibration: record positions in the calibration block,
// the records' reads, the four calibration points, the record and
// correction reports, and the calibrated scale of an output channel.
#include "a32.h"

namespace {

// These lengths and offsets fix the report layouts that a32_cal_control builds; callers read them
// by position, so a change here changes the interface.
constexpr u16 CAL_REPORT_HEAD = 1;
constexpr u8 CAL_REPORT_MARK[4] = {0xFF, 0xFF, 0xFF, 0xEF};
// Head at 0, ident at 2, mark at 20 and four stamp bytes at 24 make up the 28 bytes.
constexpr u32 CAL_RECORD_REPORT = 28;
constexpr u32 CORRECTION_REPORT = 18;
constexpr u32 IDENT_LENGTH = sizeof(a32_cal_record::ident);

const u8* copy_of(const a32_object* o) { return ptr_at<const u8>(o->cal_copy); }

// Runs once point 4 has tried its EEPROM write. It also wipes the ident, so that has to be sent
// again before the next calibration.
void clear_pending(a32_channel* c) {
    mdd_zero(&c->pending, sizeof c->pending);
    c->pending.ff[0] = c->pending.ff[1] = 0xFF;
}

}  // namespace

// Returns 1, not an error code, when the channel is no output or its range has no slot on this
// variant; callers turn that into ERR_PLAUSIBILITY. *offset is set only on success.
u32 a32_cal_position(a32_channel* c, u32 channel, u16* offset) {
    if (c->rec.kind != CHK_AO) return 1;
    const u32 slot = a32_range_slot(c->rec.range);
    if (!slot || slot > a32_cal_slots(c->variant)) return 1;
    *offset = static_cast<u16>(a32_cal_offset(slot, channel));
    return 0;
}

// The RAM copy wins over the EEPROM when there is one, so whoever writes a record must keep both
// alike. A module without a block fails before the range is looked at.
u32 a32_read_cal_record(a32_channel* c, u32 channel, a32_cal_record* out) {
    const a32_object* o = a32_owner(&c->node);
    if (!o->cal_area) return ERR_AREA_HEADER;
    u16 offset = 0;
    if (a32_cal_position(c, channel, &offset)) return ERR_PLAUSIBILITY;
    if (o->cal_copy) {
        mdd_copy(out, copy_of(o) + offset, sizeof *out);
        return 0;
    }
    // cal_area counts words and the EEPROM call takes bytes: index 0x20 becomes 0x40.
    if (mdd_eeprom_read(a32_slot(o), o->cal_area * 2u, offset, out, sizeof *out)) return ERR_EEPROM;
    return 0;
}

// Points 1 and 2 output a set value, points 3 and 4 take what was measured for them, and point 4
// also checks and stores the record. The points gather in c->pending between calls, and only a
// channel opened singly can be calibrated.
u32 a32_set_cal_point(a32_channel* c, u32 code, i32 value) {
    if (c->rec.first != c->rec.last) return ERR_NO_ACCESS_SERVICE;
    const u32 i = c->rec.first;
    switch (code) {
        case CHC_CAL_POINT1:
        case CHC_CAL_POINT2: {
            // The nominal code reaches the converter: on 16-bit bipolar
            // channels of group D the point's complement and the raw
            // write's complement cancel.
            const u32 e = a32_ops(c).write_code(c, i, a32_nominal_code(c, i, value), value);
            if (code == CHC_CAL_POINT1)
                c->pending.set1 = value;
            else
                c->pending.set2 = value;
            return e;
        }
        case CHC_CAL_POINT3: c->pending.measured1 = value; return 0;
        default: break;
    }
    c->pending.measured2 = value;
    // Two equal values on either side define no line. The pending points survive this error, so a
    // wrong one can be sent again.
    if (c->pending.measured2 == c->pending.measured1 || c->pending.set1 == c->pending.set2)
        return ERR_PLAUSIBILITY;
    // The scale itself is thrown away; building it proves that the record will give a usable scale
    // before the EEPROM is changed.
    scale_record check;
    if (u32 e = mdd_scale_make(c->pending.measured1, a32_nominal_code(c, i, c->pending.set1),
                               c->pending.measured2, a32_nominal_code(c, i, c->pending.set2),
                               c->rec.range, &check))
        return e;
    c->pending.stamp_word = mdd_class.build;
    c->pending.stamp_letter = static_cast<u8>(mdd_class.version_letter);
    c->pending.stamp_major = static_cast<u8>(mdd_class.version_digit - '0');
    u16 offset = 0;
    if (a32_cal_position(c, i, &offset)) return ERR_PLAUSIBILITY;
    a32_object* o = a32_owner(&c->node);
    if (!o->cal_area) return ERR_AREA_HEADER;
    const u32 e =
        mdd_eeprom_write(a32_slot(o), o->cal_area * 2u, offset, &c->pending, sizeof c->pending);
    // The copy follows only a successful write, so later reads do not see values that the EEPROM
    // refused.
    if (!e && o->cal_copy)
        mdd_copy(ptr_at<u8>(o->cal_copy) + offset, &c->pending, sizeof c->pending);
    clear_pending(c);
    return e ? ERR_EEPROM : 0;
}

// Maps each measured value to the nominal code that produced it. If set value 0 was measured as
// 10, a request for 10 now yields the nominal code of 0. A failure on a later channel leaves the
// earlier channels' active scales already replaced.
u32 a32_calibrated_scale(a32_channel* c) {
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        u16 offset = 0;
        // Only the result matters here, not the offset: a range without a slot reports
        // ERR_PLAUSIBILITY even on a module without a calibration block, which the read below
        // would report first.
        if (a32_cal_position(c, i, &offset)) return ERR_PLAUSIBILITY;
        a32_cal_record r;
        const u32 e = a32_read_cal_record(c, i, &r);
        if (e == ERR_PLAUSIBILITY) return e;
        if (e) return ERR_EEPROM;
        if (r.set1 == r.set2) return ERR_PLAUSIBILITY;
        if (mdd_scale_make(r.measured1, a32_nominal_code(c, i, r.set1), r.measured2,
                           a32_nominal_code(c, i, r.set2), c->rec.range, &c->active[i]))
            return ERR_EEPROM;
    }
    return 0;
}

u32 a32_cal_control(a32_channel* c, u32 code, u16* length, u8* d) {
    switch (code) {
        case CHC_CAL_POINT1:
        case CHC_CAL_POINT2:
        case CHC_CAL_POINT3:
        case CHC_CAL_POINT4:
            if (mdd_get16(length) != 4) return ERR_IN_PARAM_COUNT;
            return a32_set_cal_point(c, code, static_cast<i32>(mdd_get32(d)));
        case CHC_WRITE_CAL_RECORD:
            if (mdd_get16(length) < CAL_RECORD_REPORT) return ERR_OUT_PARAM_COUNT;
            // Only the ident is taken, from the same offset as in the report, and it stays in RAM
            // until point 4 stores the record.
            mdd_copy(c->pending.ident, d + 2, IDENT_LENGTH);
            return 0;
        case CHC_READ_CAL_RECORDS: {
            // The length must match exactly: two open channels need 56 bytes.
            if (mdd_get16(length) != CAL_RECORD_REPORT * c->count) return ERR_OUT_PARAM_COUNT;
            // i is the channel number and k the place in the buffer: channels 2 and 3 go to
            // offsets 0 and 28.
            for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k) {
                a32_cal_record r;
                if (a32_read_cal_record(c, i, &r)) return ERR_PLAUSIBILITY;
                u8* out = d + CAL_RECORD_REPORT * k;
                mdd_put16(out, CAL_REPORT_HEAD);
                mdd_copy(out + 2, r.ident, IDENT_LENGTH);
                mdd_copy(out + 20, CAL_REPORT_MARK, sizeof CAL_REPORT_MARK);
                mdd_copy(out + 24, &r.stamp_word, 4);
            }
            return 0;
        }
        default: break;
    }
    // CHC_READ_CORRECTION
    if (mdd_get16(length) != CORRECTION_REPORT * c->count) return ERR_OUT_PARAM_COUNT;
    for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k) {
        a32_cal_record r;
        if (a32_read_cal_record(c, i, &r)) return ERR_PLAUSIBILITY;
        // Equal set or measured values cannot yield a correction, so the report stops here;
        // entries for earlier channels are already in the buffer.
        if (r.set1 == r.set2 || r.measured1 == r.measured2) return ERR_INVALID_VALUE;
        mdk_correction_report(d + CORRECTION_REPORT * k, r.set1, r.measured1, r.set2, r.measured2);
    }
    return 0;
}
