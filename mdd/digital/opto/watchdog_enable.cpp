// The opto family's non-line kinds: the module watchdog (0x503), the enable
// line (0x402) and the special channels (0x401: the module clock, the value
// in register 20).
#include "opto.h"

namespace {

// ---- the watchdog -------------------------------------------------------------------------------

constexpr u16 WATCHDOG_CODES[] = {CHC_SET_EVENT_HANDLE, CHC_ATTACH_EVENT, CHC_EVENTS_ENABLED,
                                  CHC_STATUS, CHC_START};
// All three are in milliseconds. Sixteen steps of 100 give the codes 0 to 15, and the slack bounds
// how far a period made from another clock may lie from the one asked for.
constexpr u32 PERIOD_STEP = 100, PERIOD_MAX = 1600, PERIOD_SLACK = 300;

// The period code for P milliseconds at the object's clock; false when the
// module cannot make a period within 300 ms of it. The products are taken in
// 64 bits, and a clock below 1000 Hz makes no period.
bool period_code(const opto_object* o, u32 p, u16* code) {
    if (p < PERIOD_STEP || p > PERIOD_MAX || p % PERIOD_STEP) return false;
    // At the nominal clock the code follows from the step number without comparing real durations:
    // 100 gives 0, 700 gives 6.
    if (o->clock == OPTO_CLOCK_HZ) {
        *code = static_cast<u16>(p / PERIOD_STEP - 1);
        return true;
    }
    // Clock cycles per millisecond, rounded down, so 999 Hz gives 0 and must leave before the
    // division below.
    const u64 k = o->clock / 1000;
    if (k == 0) return false;
    // The quotient counts whole periods that fit into p, and code h stands for h + 1 periods,
    // hence the decrement. At 20 MHz, 1000 ms gives 6 and then code 5; 100 ms gives 0 and stays 0.
    u64 h = u64{p} * k / OPTO_PERIOD_CYCLES;
    if (h) --h;
    if (h > OPTO_C_CODE) h = OPTO_C_CODE;
    // What the code really makes, in milliseconds: code 5 at 20 MHz makes 943, which is 57 off
    // 1000 and accepted.
    const u64 made = (h + 1) * OPTO_PERIOD_CYCLES / k;
    // The values are unsigned, so the smaller is taken from the larger to keep the difference from
    // wrapping.
    if ((made > p ? made - p : p - made) > PERIOD_SLACK) return false;
    *code = static_cast<u16>(h);
    return true;
}

// The written value is ignored, since a trigger carries none. As elsewhere in this file, a
// successful opto_take is followed by a write of register 0 on every path.
u32 watchdog_retrigger(channel_node* n, u32) {
    const opto_object* o = opto_owner(n);
    u16 v;
    if (!opto_take(o, &v)) return ERR_BUS_SEMAPHORE;
    const u16 b = opto_kept(o, v);
    opto_control(o, o->variant == 1 ? b ^ OPTO_C_TRIGGER : b | OPTO_C_TRIGGER);
    return 0;
}

// Variant 1 acknowledges expiry in register 0 and the watchdog's status in
// register 10 and toggles the trigger; the others acknowledge, arm and
// trigger.
void watchdog_restart(const opto_object* o, u16 d) {
    if (o->variant == 1) {
        d |= OPTO_C_EXPIRED;
        opto_control(o, d);
        // The first write leaves the trigger as it was and the second flips it, for example 0x48E0
        // and then 0x49E0, so the flip is a separate step after the acknowledge.
        opto_control(o, d ^ OPTO_C_TRIGGER);
        mdk_write(o->reg_base, OPTO_R_EVENTS_LOW, OPTO_V1_ACK_WATCHDOG);
    } else {
        d |= OPTO_C_EXPIRED | OPTO_WD_ARM;
        opto_control(o, d);
        opto_control(o, d | OPTO_C_TRIGGER);
    }
}

u32 watchdog_events(channel_node* n, u32 code, u16* length, void* data) {
    opto_object* o = opto_owner(n);
    opto_channel* c = opto_data(n);
    u16 v;
    // Register 0 is taken before the event is touched, so a busy module leaves the earlier target
    // or callback in place.
    if (!opto_take(o, &v)) return ERR_BUS_SEMAPHORE;
    u32 e = code == CHC_SET_EVENT_HANDLE ? mdk_event_set_target(c->event, mdd_get32(data))
                                         : mdk_event_attach(c->event, mdd_get16(length), data);
    if (!e) {
        // The channel has to be entered before the interrupt update, just as the close removes it
        // before its own update.
        o->watchdog_channel = addr_of(n);
        e = opto_update_irq(o);
    }
    // A failed attach puts register 0 back without restarting the period.
    if (e) {
        opto_write_back(o, v);
        return e;
    }
    // A successful attach also restarts the watchdog, so its period counts from here and not from
    // the open.
    const u16 a = opto_kept(o, v);
    if (o->variant == 1)
        watchdog_restart(o, a);
    else
        opto_control(o, a | OPTO_C_EXPIRED | OPTO_WD_ARM | OPTO_C_TRIGGER);
    return 0;
}

u32 control_watchdog(channel_node* n, u32 code, u16* length, void* data) {
    const opto_object* o = opto_owner(n);
    u16 v;
    switch (code) {
        case CHC_STATUS: {
            if (!opto_take(o, &v)) return ERR_BUS_SEMAPHORE;
            const u32 e = mdk_answer32((v & OPTO_C_EXPIRED) ? 1 : 0, length, data);
            // The answer may fail on a wrong length, but register 0 goes back in either case, so
            // the error is held until after the write.
            opto_write_back(o, v);
            return e;
        }
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(opto_rec16(n, REC_FLAGS), length, data);
        case CHC_LIST_CODES:
            return mdk_list_codes(WATCHDOG_CODES, sizeof WATCHDOG_CODES / 2, length, data);
        case CHC_SET_EVENT_HANDLE:
        case CHC_ATTACH_EVENT: return watchdog_events(n, code, length, data);
        case CHC_START:
            if (!opto_take(o, &v)) return ERR_BUS_SEMAPHORE;
            // The open of variant 1 stores no period code in the object, so its restart builds on
            // the kept register bits alone.
            watchdog_restart(o, o->variant == 1 ? static_cast<u16>(o->keep & v) : opto_kept(o, v));
            return 0;
        // This status makes the channel dispatcher try the framework's own commands and queries
        // next, so another error here would hide them.
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

u32 watchdog_close(channel_node* n) {
    opto_object* o = opto_owner(n);
    const u16 c =
        static_cast<u16>(((o->keep & mdk_read(o->reg_base, OPTO_R_CONTROL)) & OPTO_WD_CLOSE_KEEP) |
                         OPTO_WD_CLOSE_ACK);
    // The busy bit stays set while the interrupt setting changes and is dropped by the second
    // write, as in 0xC020 and then 0x4020.
    opto_control(o, c | OPTO_C_BUSY);
    // A channel that never attached an event must not clear another one's entry.
    if (o->watchdog_channel == addr_of(n)) o->watchdog_channel = 0;
    opto_update_irq(o);
    opto_control(o, c);
    return 0;
}

// ---- the enable line -------------------------------------------------------------------------------

u32 enable_write(channel_node* n, u32 value) {
    const opto_object* o = opto_owner(n);
    u16 v;
    if (!opto_take(o, &v)) return ERR_BUS_SEMAPHORE;
    const u16 c = opto_kept(o, v);
    // The register bit means off, so it is cleared to switch on. The low byte alone decides: 0x100
    // counts as off.
    opto_control(o, (value & 0xFF) ? c & ~OPTO_C_ENABLE_OFF : c | OPTO_C_ENABLE_OFF);
    return 0;
}

u32 enable_read(channel_node* n, void* out) {
    const opto_object* o = opto_owner(n);
    u16 a = mdk_read(o->reg_base, OPTO_R_CONTROL);
    // With the busy bit set, the state is answered from the value as read and nothing is written,
    // so this read does not fail on a held semaphore.
    if (!(a & OPTO_C_BUSY)) {
        a = opto_kept(o, a);
        opto_control(o, a);
    }
    const u16 bit = o->enable_source == 2 ? OPTO_ENABLE_ON_SOURCE2 : OPTO_C_ENABLE_OFF;
    *static_cast<u8*>(out) = (a & bit) ? 0 : 1;
    return 0;
}

u32 enable_close(channel_node* n) {
    opto_object* o = opto_owner(n);
    // The test keeps the count from wrapping below zero.
    if (o->enable_count) --o->enable_count;
    // The claim bit is given back for source 0 alone, and by the channel that set it; a channel
    // opened without FLAG_USE leaves it.
    if (opto_data(n)->claimed && o->enable_source == 0)
        opto_control(o, opto_kept(o, mdk_read(o->reg_base, OPTO_R_CONTROL)) & ~OPTO_C_ENABLE_CLAIM);
    return 0;
}

// ---- special channels --------------------------------------------------------------------------------

u32 clock_write(channel_node* n, u32 value) {
    // Any value is accepted, 0 too; an unusable clock shows up as a period error when a watchdog
    // is opened.
    opto_owner(n)->clock = value;  // used from the next watchdog open on
    return 0;
}

u32 special_read(channel_node* n, void* out) {
    mdd_put32(out, mdk_read(opto_data(n)->reg_base, OPTO_R_SPECIAL) & OPTO_SPECIAL_MASK);
    return 0;
}
u32 special_write(channel_node* n, u32 value) {
    if (value > OPTO_SPECIAL_MAX) return ERR_INVALID_VALUE;
    mdk_write(opto_data(n)->reg_base, OPTO_R_SPECIAL, value);
    return 0;
}

// Offsets 2 and 4 zero, 8 and 10 one: the watchdog's and the enable line's
// common fields (the watchdog wants 0 at offset 8).
u32 check_fields(const u8* r, u16 at8) {
    if (mdd_get16(r + REC_FIRST) != 0) return param_error(REC_FIRST);
    if (mdd_get16(r + REC_LAST) != 0) return param_error(REC_LAST);
    if (mdd_get16(r + REC_ONE) != at8) return param_error(REC_ONE);
    if (mdd_get16(r + REC_KIND_WORD) != 1) return param_error(REC_KIND_WORD);
    return 0;
}

}  // namespace

u32 opto_open_watchdog(channel_node* n, void* object, const u8*) {
    opto_object* o = opto_obj(object);
    u8* r = mdd_chan_record(n);
    if (!o->watchdog) return ERR_DEVICE_NOT_AVAILABLE;
    // The mask is applied before the checks, so the caller's other event bits are gone from the
    // record even when the open fails.
    mdd_put32(r + REC_EVENTS, mdd_get32(r + REC_EVENTS) & WD_OPTION_BIT);
    if (u32 e = check_fields(r, 0)) return e;
    const u32 p = mdd_get32(r + REC_PERIOD);
    u16 code = 0;
    if (o->variant == 1) {
        if (p != OPTO_V1_SHORT_MS && p != OPTO_V1_LONG_MS) return param_error(REC_PERIOD);
    } else if (!period_code(o, p, &code)) {
        return param_error(REC_PERIOD);
    }
    if (!(mdd_get16(r + REC_FLAGS) & FLAG_USE)) return param_error(REC_FLAGS);
    u16 d = static_cast<u16>(o->keep & mdk_read(o->reg_base, OPTO_R_CONTROL));
    // This test must precede the store into o->set, or a refused open would change the code that
    // other channels write back for the running watchdog.
    if (d & OPTO_C_RUNNING) return ERR_DEVICE_IN_USE;
    if (mdd_get32(r + REC_EVENTS) & WD_OPTION_BIT) d |= OPTO_C_OPTION;
    if (o->variant == 1) {
        d = static_cast<u16>(p == OPTO_V1_LONG_MS ? d | OPTO_C_LONG : d & ~OPTO_C_LONG);
    } else {
        o->set = code;
        d |= code;
    }
    // Arming comes first with the trigger unchanged, and the second write starts the period.
    opto_control(o, d | OPTO_WD_ARM);
    opto_control(
        o, o->variant == 1 ? (d | OPTO_WD_ARM) ^ OPTO_C_TRIGGER : d | OPTO_WD_ARM | OPTO_C_TRIGGER);
    opto_data(n)->reg_base = o->reg_base;
    mdd_chan_set_writer(n, DT_TRIGGER, mdk_fn(watchdog_retrigger), 0);
    mdd_chan_set_control(n, control_watchdog);
    n->access |= CHANNEL_ACCESS_EVENTS;
    // The closer is attached after every check has passed, so closing a refused node cannot stop a
    // watchdog that belongs to another channel.
    mdd_chan_set_closer(n, watchdog_close);
    return 0;
}

u32 opto_open_enable(channel_node* n, void* object, const u8*) {
    opto_object* o = opto_obj(object);
    u8* r = mdd_chan_record(n);
    mdd_put32(r + REC_EVENTS, 0);
    if (u32 e = check_fields(r, 1)) return e;
    const u16 c = opto_kept(o, mdk_read(o->reg_base, OPTO_R_CONTROL));
    if ((c & OPTO_C_ENABLE_CLAIM) && o->enable_source == 0) {
        // The refusal writes the kept value back before it returns, because the register has
        // already been read.
        opto_control(o, c);
        return ERR_DEVICE_IN_USE;
    }
    // Without FLAG_USE the channel still opens and can read and write the line, but it sets no
    // claim and its close removes none.
    const bool claim = mdd_get16(r + REC_FLAGS) & FLAG_USE;
    opto_control(o, claim ? c | OPTO_C_ENABLE_CLAIM : c);
    opto_data(n)->reg_base = o->reg_base;
    opto_data(n)->claimed = claim;
    ++o->enable_count;
    mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(enable_read), 0);
    mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(enable_write), 0);
    mdd_chan_set_closer(n, enable_close);
    return 0;
}

u32 opto_open_special(channel_node* n, void* object, const u8*) {
    const opto_object* o = opto_obj(object);
    u8* r = mdd_chan_record(n);
    mdd_put32(r + REC_EVENTS, 0);
    const u16 sub = mdd_get16(r + REC_FIRST);
    opto_data(n)->reg_base = o->reg_base;
    // The clock channel checks the flags and ignores the remaining fields. It gets no reader, so a
    // read is refused for lack of a handler.
    if (sub == SUB_CLOCK) {
        if (mdd_get16(r + REC_FLAGS) != 0) return param_error(REC_FLAGS);
        mdd_chan_set_writer(n, DT_LONG, mdk_fn(clock_write), 0);
        return 0;
    }
    if (sub != SUB_REGISTER) return param_error(REC_FIRST);
    if (o->variant == 1) return ERR_DEVICE_NOT_AVAILABLE;
    if (mdd_get16(r + REC_LAST) != SUB_REGISTER) return param_error(REC_LAST);
    if (mdd_get16(r + REC_FLAGS) != 0) return param_error(REC_FLAGS);
    if (mdd_get16(r + REC_ONE) != 1) return param_error(REC_ONE);
    if (mdd_get16(r + REC_KIND_WORD) != 1) return param_error(REC_KIND_WORD);
    mdd_chan_set_reader(n, DT_LONG, mdk_fn(special_read), 0);
    mdd_chan_set_writer(n, DT_LONG, mdk_fn(special_write), 0);
    return 0;
}
