// The Y-A36 driver's time-base channels (kind 0x60A): pulse outputs 1 and
// 2 on counters 1 and 2, with a period from the time-base table and a duty
// cycle. Newer modules compare each counter's count; on older modules
// counter 0 gives both time bases their common period and counters 1 and 2
// time the pulse.
#include "a36.h"

namespace {

constexpr u16 FLAG_INVERTED = 1u << 6, FLAG_NORMAL = 1u << 7, FLAG_THOUSANDTHS = 1u << 8;
constexpr u16 CODES[] = {CHC_STATUS, CHC_SET_CONTROL, CHC_SET_PERIOD, CHC_START, CHC_STOP};
constexpr u16 PERIOD_LENGTH = 8;
// Commands of counter 0 and of both time-base counters.
constexpr u16 C0 = 0x20, C12 = 0xC0;
// The upper bits of a command choose the counters, 0x20, 0x40 and 0x80 for 0, 1 and 2; the low
// bits say what they do. One write can therefore act on several counters together.
constexpr u16 CMD_C0_STOP = C0 | A36_CMD_STOP, CMD_C0_START = C0 | A36_CMD_START;
constexpr u16 CMD_C0_LOAD_START = C0 | A36_CMD_LOAD | A36_CMD_START;
constexpr u16 CMD_LOAD_START = A36_CMD_LOAD | A36_CMD_START;
// Stop all three and latch their counts.
constexpr u16 CMD_ALL_STOP_LATCH = C0 | C12 | A36_CMD_STOP | A36_CMD_LATCH;
constexpr u16 CMD_PAIR_STOP = C12 | A36_CMD_STOP, CMD_PAIR_START = C12 | A36_CMD_START;
constexpr u16 MODE_TB = 5;
constexpr u64 NS_PER_MS = 1000000;
// A busy wait for counter 0's period boundary: twice its period and a
// margin.
constexpr u32 WAIT_MARGIN_US = 1000;

a36_timebase* tb_of(channel_node* n) { return a36_data<a36_timebase>(n); }
a36_timebase* other_of(a36_object* o, const a36_timebase* t) {
    const u32 a = o->timebase[t->n == 1 ? 1 : 0];
    return a ? tb_of(ptr_at<channel_node>(a)) : nullptr;
}
u16 own_bit(const a36_timebase* t) { return a36_counter_bit(t->n); }
u16 aux_older(const a36_timebase* t) { return a36_tb_aux_older(t->n); }
bool full(const a36_timebase* t, u16 d) { return d == t->unit; }
bool partial(const a36_timebase* t) { return t->duty && !full(t, t->duty); }
// The product is made in 32 bits, where 65535 * 1000 still fits. The division cuts off, so a small
// duty of a short period can come out as 0: 3 * 10 / 100 is 0.
u16 scaled(u16 count, u16 duty, u16 unit) {
    return static_cast<u16>(static_cast<u32>(count) * duty / unit);
}
u16 count_value(a36_object* o, const a36_timebase* t) { return a36_rd(o, a36_count_reg(t->n)); }

// Waits until (register & mask) == want for at most microseconds, in
// stretches the framework's time-out can hold; ERR_HARDWARE when it runs out.
u32 wait_bit(a36_object* o, u16 reg, u16 mask, u16 want, u64 microseconds) {
    while (true) {
        const u32 chunk =
            static_cast<u32>(microseconds < MDD_TIMEOUT_MAX_US ? microseconds : MDD_TIMEOUT_MAX_US);
        if (mdk_poll_us(o->reg_base, reg, mask, want, chunk) == 0) return 0;
        if (microseconds <= chunk) return ERR_HARDWARE;
        microseconds -= chunk;
    }
}
// Counter 0's period boundary comes within twice its period.
u64 period_wait_us(const a36_timebase* t) {
    // For 20000 steps of 50 ns this is 2 * 1000 + 1000 = 3000 us. With no period set the count is
    // 0 and only the margin remains.
    return 2 * (a36_step_ns(t->index) * t->count / 1000) + WAIT_MARGIN_US;
}

// Open step 2: the output codes of register 14 and 12.
void output_codes(a36_object* o, a36_timebase* t, u16 flags) {
    // Newer modules get an inversion bit and keep the static codes as they are. Older ones get no
    // such bit, so for an inverted output static low and static high change places.
    const bool inverted = (flags & FLAG_INVERTED) ||
                          (!(flags & FLAG_NORMAL) && ((a36_rd(o, A36_R_OUTPUTS) >> t->n) & 1));
    t->idle = a36_output_code(t->n, inverted);
    t->active = a36_output_code(t->n, !inverted);
    const bool swap = inverted && !a36_newer(o);
    t->static_low = a36_tb_static_code(t->n, swap);
    t->static_high = a36_tb_static_code(t->n, !swap);
    if (a36_newer(o))
        a36_set(o, A36_R_TB_CONTROL, inverted ? a36_tb_invert_bit(t->n) : 0,
                a36_tb_invert_bit(t->n));
    if (flags & (FLAG_INVERTED | FLAG_NORMAL)) a36_wr(o, A36_R_OUTPUTS, t->idle);
}

void set_static(a36_object* o, const a36_timebase* t, bool high) {
    // The register is shared by both time bases; the kept mask preserves the other's bits while
    // this one's are replaced.
    a36_wr(o, A36_R_TB_CONTROL,
           (high ? t->static_high : t->static_low) |
               (a36_rd(o, A36_R_TB_CONTROL) & a36_tb_kept_mask(t->n)));
}
void set_pulse(a36_object* o, const a36_timebase* t) {
    a36_wr(o, A36_R_TB_CONTROL,
           (a36_rd(o, A36_R_TB_CONTROL) & a36_tb_kept_mask(t->n)) | a36_tb_pulse_code(t->n));
}
bool pulsing(a36_object* o, const a36_timebase* t) {
    return ((a36_rd(o, A36_R_TB_CONTROL) >> a36_tb_mode_shift(t->n)) & 3) == A36_TB_MODE_PULSE;
}

// ---- the period -------------------------------------------------------------------------------

// The row and count of a period; 0 or ERR_LIB_DRIVER_PARAM. The row is
// chosen by the whole period in nanoseconds, so that microseconds of 1000
// and above count as milliseconds.
u32 lookup(const u8* d, u16* count, u16* index) {
    const u64 total = mdd_get16(d) * 1000000000ull + mdd_get16(d + 2) * NS_PER_MS +
                      mdd_get16(d + 4) * 1000ull + mdd_get16(d + 6);
    for (const a36_timebase_row& r : A36_TIMEBASE_TABLE) {
        // The first row long enough wins, so the table has to run from short to long for the
        // finest step to be chosen.
        if (static_cast<u64>(r.longest_ms) * NS_PER_MS + r.longest_ns < total) continue;
        const u64 period = r.unit == A36_UNIT_NS   ? total
                           : r.unit == A36_UNIT_US ? total / 1000
                                                   : total / NS_PER_MS;
        const u64 c = period / r.step;
        // A period of 0 or below one step has no count; 49 ns at a step of 50 ns ends here.
        if (!c) return ERR_LIB_DRIVER_PARAM;
        *count = static_cast<u16>(c);
        *index = r.index;
        return 0;
    }
    return ERR_LIB_DRIVER_PARAM;
}

u32 period_newer(a36_object* o, a36_timebase* t) {
    // The counter is stopped while preset and row change, so that it does not run with one new and
    // the other old.
    a36_wr(o, A36_R_COMMAND, own_bit(t) | A36_CMD_STOP);
    a36_wr(o, a36_preset_reg(t->n), t->count);
    a36_wr(o, a36_tb_select_reg(t->n), t->index);
    if (!partial(t)) {
        if (t->running) a36_wr(o, A36_R_COMMAND, own_bit(t) | CMD_LOAD_START);
        return 0;
    }
    u16 q = scaled(t->count, t->duty, t->unit);
    // The two limits keep the compare value at 1 or above. With count 1, q is raised from 0 to 1,
    // and the difference 0 is then raised to 1 as well.
    if (!q) q = 1;
    t->compare = static_cast<u16>(t->count - q);
    if (!t->compare) t->compare = 1;
    const u16 control = a36_rd(o, A36_R_TB_CONTROL);
    // This channel's mode bits are off while the compare value changes and come back with the
    // saved control value.
    a36_wr(o, A36_R_TB_CONTROL, control & a36_tb_kept_mask(t->n));
    a36_wr(o, a36_tb_compare_reg(t->n), t->compare);
    a36_wr(o, A36_R_TB_CONTROL, control);
    if (t->running) {
        a36_wr(o, A36_R_OUTPUTS, t->active);
        a36_wr(o, A36_R_COMMAND, own_bit(t) | CMD_LOAD_START);
    }
    return 0;
}

u32 period_older(a36_object* o, a36_timebase* t, u64 wait_us) {
    a36_timebase* other = other_of(o, t);
    if (a36_rd(o, a36_status_reg(0)) & A36_ST_RUNNING) {
        // Counter 0 runs out its present period before it takes the new one.
        a36_wr(o, A36_R_COMMAND, CMD_C0_STOP);
        a36_wr(o, a36_aux_reg(0), A36_AUX_COUNTER0_ONE_PERIOD);
        for (const a36_timebase* x :
             {static_cast<const a36_timebase*>(t), static_cast<const a36_timebase*>(other)})
            if (x && x->running) a36_wr(o, a36_aux_reg(x->n), aux_older(x));
        a36_wr(o, A36_R_COMMAND, CMD_C0_START);
        // wait_us belongs to the old period, since t->count already holds the new one. Counter 0
        // is set back to periodic before the result is looked at, so a time-out does not leave it
        // in one-period mode.
        const u32 e = wait_bit(o, a36_status_reg(0), A36_ST_RUNNING, 0, wait_us);
        a36_wr(o, a36_aux_reg(0), A36_AUX_COUNTER0_PERIODIC);
        if (e) return e;
    }
    // The command is built up from load and start without a counter. Counter 0 joins if either
    // time base runs, and a pulse counter joins if its channel runs at a partial duty: both
    // pulsing give 0xE5, time base 1 alone at full duty 0x25.
    u16 c = CMD_C0_LOAD_START & ~C0;  // load and start: 5
    if (other) {
        a36_wr(o, A36_R_COMMAND, CMD_ALL_STOP_LATCH);
        if (other->running) {
            c = CMD_C0_LOAD_START;
            if (partial(other)) {
                c = static_cast<u16>(own_bit(other) | CMD_C0_LOAD_START);
                a36_wr(o, a36_aux_reg(other->n), aux_older(other) | A36_AUX_FOLLOW_COUNTER0);
            }
        }
    }
    if (t->running) {
        c |= C0;
        if (partial(t)) {
            c |= own_bit(t);
            a36_wr(o, a36_aux_reg(t->n), aux_older(t) | A36_AUX_FOLLOW_COUNTER0);
        }
    }
    a36_wr(o, a36_tb_select_reg(0), t->index);
    a36_wr(o, a36_preset_reg(0), t->count);
    a36_wr(o, a36_tb_select_reg(t->n), t->index);
    u16 out = 0;
    if (t->running && partial(t)) {
        t->compare = scaled(t->count, t->duty, t->unit);
        a36_wr(o, a36_preset_reg(t->n), t->compare);
        out = t->active;
    }
    if (other) {
        // The period is common, so the other channel's stored values have to follow, even while it
        // is stopped.
        other->count = t->count;
        other->index = t->index;
        a36_wr(o, a36_tb_select_reg(other->n), other->index);
        if (other->running && partial(other)) {
            other->compare = scaled(other->count, other->duty, other->unit);
            a36_wr(o, a36_preset_reg(other->n), other->compare);
            out = static_cast<u16>(out | other->active);
        }
    }
    if (out) a36_wr(o, A36_R_OUTPUTS, out);
    // The command comes last, when all registers hold their new values, and starts the chosen
    // counters together.
    a36_wr(o, A36_R_COMMAND, c);
    return 0;
}

u32 set_period(a36_object* o, a36_timebase* t, u16 length, const u8* d) {
    if (length != PERIOD_LENGTH) return ERR_IN_PARAM_COUNT;
    u16 count = 0, index = 0;
    if (u32 e = lookup(d, &count, &index)) return e;
    // The older module's wait is for the period counter 0 runs now.
    const u64 wait_us = period_wait_us(t);
    t->count = count;
    t->index = index;
    return a36_newer(o) ? period_newer(o, t) : period_older(o, t, wait_us);
}

// ---- the duty cycle -----------------------------------------------------------------------------

void duty_newer(a36_object* o, a36_timebase* t, u16 d) {
    if (!d || full(t, d)) {
        set_static(o, t, d != 0);
    } else {
        u16 q = scaled(t->count, d, t->unit);
        if (!q) q = 1;
        t->compare = static_cast<u16>(t->count - q);
        if (!t->compare) t->compare = 1;
        a36_wr(o, a36_tb_compare_reg(t->n), t->compare);
        // t->duty is still the old duty here: a change between two partial values needs just the
        // compare register, while a change from a static level also needs the pulse mode. That is
        // why the new duty is stored last.
        if (!partial(t)) set_pulse(o, t);
    }
    t->duty = d;
}

u32 duty_older(a36_object* o, a36_timebase* t, u16 d) {
    if (!d || full(t, d)) {
        a36_wr(o, a36_aux_reg(t->n), aux_older(t));
        set_static(o, t, d != 0);
        t->duty = d;
        t->compare = 0;
        // Even a static channel gets counter 0 going, so a later change to a partial duty finds it
        // running and can wait for a period end.
        if (!(a36_rd(o, a36_status_reg(0)) & A36_ST_RUNNING)) {
            a36_wr(o, A36_R_OUTPUTS, d ? t->active : t->idle);
            a36_wr(o, A36_R_COMMAND, CMD_C0_LOAD_START);
        }
        return 0;
    }
    t->compare = scaled(t->count, d, t->unit);
    // Already pulsing: a new pulse length is enough, with no wait and no restart.
    if (partial(t)) {
        a36_wr(o, a36_preset_reg(t->n), t->compare);
        t->duty = d;
        return 0;
    }
    a36_wr(o, a36_preset_reg(t->n), t->compare);
    a36_wr(o, a36_aux_reg(t->n), aux_older(t) | A36_AUX_FOLLOW_COUNTER0);
    set_pulse(o, t);
    // Clears a period end noted earlier, so that the waits below end at one that comes after this
    // point.
    a36_wr(o, A36_R_CAUSES, A36_CAUSE_PERIOD);
    a36_timebase* other = other_of(o, t);
    u16 cmd = 0;
    if (other && pulsing(o, other)) {
        if (u32 e =
                wait_bit(o, A36_R_CAUSES, A36_CAUSE_PERIOD, A36_CAUSE_PERIOD, period_wait_us(t)))
            return e;
        a36_wr(o, A36_R_COMMAND, CMD_ALL_STOP_LATCH);
        // The counts are compared while the counters are stopped and latched. A counter whose
        // count is above its pulse length is left out of the restart: if that holds for time base
        // 1 but not for 2, the command is 0x80 + 0x21 = 0xA1.
        const bool other_ahead = other->compare < count_value(o, other);
        if (t->compare < count_value(o, t)) {
            a36_wr(o, A36_R_OUTPUTS, t->idle);
            cmd = other_ahead ? CMD_C0_START : static_cast<u16>(own_bit(other) | CMD_C0_START);
        } else {
            a36_wr(o, A36_R_OUTPUTS, t->active);
            cmd = other_ahead ? static_cast<u16>(own_bit(t) | CMD_C0_START)
                              : static_cast<u16>(C12 | CMD_C0_START);
        }
    } else if (!(a36_rd(o, a36_status_reg(0)) & A36_ST_RUNNING)) {
        // Counter 0 is not running, so there is no period end to wait for; it is loaded and
        // started here and the output begins idle.
        a36_wr(o, A36_R_OUTPUTS, t->idle);
        a36_wr(o, A36_R_COMMAND, CMD_C0_LOAD_START);
        t->duty = d;
        return 0;
    } else {
        if (u32 e =
                wait_bit(o, A36_R_CAUSES, A36_CAUSE_PERIOD, A36_CAUSE_PERIOD, period_wait_us(t)))
            return e;
        a36_wr(o, A36_R_COMMAND, own_bit(t) | C0 | A36_CMD_STOP | A36_CMD_LATCH);
        if (t->compare < count_value(o, t)) {
            a36_wr(o, A36_R_OUTPUTS, t->idle);
            cmd = CMD_C0_START;
        } else {
            a36_wr(o, A36_R_OUTPUTS, t->active);
            cmd = static_cast<u16>(own_bit(t) | CMD_C0_START);
        }
    }
    // Start without load: the counters go on from where they were stopped. The duty is stored only
    // now, so after a time-out the old static duty stands and the next call goes through the whole
    // change again.
    a36_wr(o, A36_R_COMMAND, cmd);
    t->duty = d;
    return 0;
}

u32 set_duty(a36_object* o, a36_timebase* t, u16 d) {
    if (d > t->unit) return ERR_LIB_DRIVER_PARAM;
    if (!t->count || !t->running) {
        t->duty = d;
        return 0;
    }
    if (a36_newer(o)) {
        duty_newer(o, t, d);
        return 0;
    }
    return duty_older(o, t, d);
}

// ---- start, stop, phase --------------------------------------------------------------------

u32 start(channel_node* n, a36_object* o, a36_timebase* t) {
    if (t->running) return 0;
    if (!t->count) return ERR_NO_ACCESS_SERVICE;
    output_codes(o, t, a36_rec16(n, REC_FLAGS));
    // set_duty acts only on a running channel, so the flag comes first. The stored duty is set to
    // 0 so that 25, for example, counts as a change from static and switches the pulse mode on.
    t->running = 1;
    const u16 d = t->duty;
    t->duty = 0;
    const u32 e = set_duty(o, t, d);
    if (a36_newer(o)) {
        if (partial(t)) a36_wr(o, A36_R_OUTPUTS, t->active);
        a36_wr(o, A36_R_COMMAND, own_bit(t) | CMD_LOAD_START);
    }
    return e;
}

u32 stop(a36_object* o, a36_timebase* t) {
    if (!t->running) return 0;
    u32 e = 0;
    if (!a36_newer(o)) {
        // On older modules duty 0 makes the output static, which works only while the channel
        // still counts as running. The real duty is put back for the next start, and counter 0
        // goes on for the other time base.
        const u16 d = t->duty;
        e = set_duty(o, t, 0);
        t->duty = d;
    } else {
        a36_wr(o, A36_R_COMMAND, own_bit(t) | A36_CMD_STOP);
        a36_wr(o, A36_R_OUTPUTS, t->idle);
    }
    t->running = 0;
    return e;
}

u32 align(a36_object* o, a36_timebase* t) {
    if (!a36_newer(o)) return 0;
    if (!t->running) return ERR_NO_ACCESS_SERVICE;
    a36_timebase* other = other_of(o, t);
    if (!other) return 0;
    if (other->count != t->count || other->index != t->index) return ERR_NO_ACCESS_SERVICE;
    if (!other->running) return 0;
    a36_wr(o, A36_R_COMMAND, CMD_PAIR_STOP);
    const u16 v = count_value(o, other);
    // The preset serves for a moment to load the other's count, then gets the full period back for
    // the following rounds.
    a36_wr(o, a36_preset_reg(t->n), v);
    a36_wr(o, A36_R_COMMAND, own_bit(t) | A36_CMD_LOAD);
    a36_wr(o, a36_preset_reg(t->n), t->count);
    // The output must match the new position: with compare 15000, a count of 18000 is in the
    // active part and 9000 in the idle part.
    if (partial(t)) a36_wr(o, A36_R_OUTPUTS, t->compare < v ? t->active : t->idle);
    a36_wr(o, A36_R_COMMAND, CMD_PAIR_START);
    return 0;
}

u32 a36_control_timebase(channel_node* n, u32 code, u16* length, void* data) {
    a36_object* o = a36_owner(n);
    a36_timebase* t = tb_of(n);
    switch (code) {
        case CHC_SET_CONTROL: return set_duty(o, t, static_cast<u16>(mdd_get32(data)));
        case CHC_LIST_CODES: return mdk_list_codes(CODES, sizeof CODES / 2, length, data);
        case CHC_SET_PERIOD:
            return set_period(o, t, mdd_get16(length), static_cast<const u8*>(data));
        case CHC_START: return start(n, o, t);
        case CHC_STOP: return stop(o, t);
        case CHC_COMMAND_191: return align(o, t);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

}  // namespace

u32 a36_check_timebase(a36_object* o, const u8* r, u16*) {
    const u16 n = a36_rec16(r, REC_FIRST);
    if (n < 1 || n > A36_TB_COUNT) return param_error(REC_FIRST);
    if (a36_rec16(r, REC_LAST) != n) return param_error(REC_LAST);
    // The semaphore covers the read, the test and the write of the claims, so that no other holder
    // changes them in between; from here on each path passes the release.
    if (!a36_sem_take(o)) return ERR_BUS_SEMAPHORE;
    const u16 alloc = a36_rd(o, A36_R_ALLOC);
    u16 claim = a36_alloc_counter(n);
    u32 e = 0;
    // A counter 0 bit with no time base open belongs to a counter channel and blocks the open;
    // with one open it is theirs to share. Opening 1 and then 2 takes the claims from 0 to 3 to 7.
    if (!a36_newer(o)) {
        // The first time base takes counter 0 from the counter channels.
        if ((alloc & a36_alloc_counter(0)) && !o->timebase[0] && !o->timebase[1])
            e = ERR_DEVICE_IN_USE;
        claim |= a36_alloc_counter(0);
    }
    if (alloc & a36_alloc_counter(n)) e = ERR_DEVICE_IN_USE;
    if (!e) a36_wr(o, A36_R_ALLOC, alloc | claim);
    a36_sem_release(o);
    return e;
}

u32 a36_create_timebase(channel_node* n, a36_object* o, const u8* r, u16) {
    a36_timebase* t = tb_of(n);
    const u16 flags = a36_rec16(r, REC_FLAGS);
    t->n = a36_rec16(r, REC_FIRST);
    t->unit = flags & FLAG_THOUSANDTHS ? 1000 : 100;
    mdd_chan_set_control(n, a36_control_timebase);
    t->running = 0;
    t->duty = 0;
    o->timebase[t->n - 1] = addr_of(n);
    output_codes(o, t, flags);
    t->count = t->index = 0;
    const a36_timebase* other = other_of(o, t);
    // The second time base on an older module takes over the common period, so it can start
    // without being given one itself.
    if (!a36_newer(o) && other) {
        t->count = other->count;
        t->index = other->index;
        a36_wr(o, a36_tb_select_reg(t->n), t->index);
    }
    a36_wr(o, A36_R_COMMAND, own_bit(t) | A36_CMD_STOP);
    a36_wr(o, a36_mode_reg(t->n), MODE_TB);
    a36_wr(o, a36_aux_reg(t->n), a36_newer(o) ? a36_tb_aux_newer(t->n) : aux_older(t));
    set_static(o, t, false);
    // Counter 0 is left alone while the other time base runs; stopping it here would break off
    // that channel's pulses.
    if (!a36_newer(o) && !(other && other->running)) {
        a36_wr(o, A36_R_COMMAND, CMD_C0_STOP);
        a36_wr(o, a36_mode_reg(0), MODE_TB);
        a36_wr(o, a36_aux_reg(0), A36_AUX_COUNTER0_PERIODIC);
    }
    return 0;
}

void a36_close_timebase(channel_node* n, a36_object* o) {
    const a36_timebase* t = tb_of(n);
    o->timebase[t->n - 1] = 0;
    const bool other = other_of(o, t) != nullptr;
    // Counter 0 is stopped only by the close of the last time base.
    if (!a36_newer(o))
        a36_wr(o, A36_R_COMMAND, own_bit(t) | (other ? A36_CMD_STOP : C0 | A36_CMD_STOP));
    else
        a36_wr(o, A36_R_COMMAND, own_bit(t) | A36_CMD_STOP);
    a36_wr(o, A36_R_TB_CONTROL, a36_rd(o, A36_R_TB_CONTROL) & a36_tb_kept_mask(t->n));
    a36_wr(o, A36_R_OUTPUTS, t->idle);
    a36_release_claims(o, mdd_chan_record(n));
}
