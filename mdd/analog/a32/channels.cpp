// The Y-A32 channels beside the outputs, on group D only: the trigger
// channel (kind 0x301) with the trigger unit and its events, the read-back
// input (0x201) and the digital bit (0x402).
#include "a32.h"

namespace {

// The result goes into the A32_TRIGGER_CODE bits of the trigger register; mode 4, for example,
// gives code 3.
u16 trigger_code(u32 mode) {
    switch (mode) {
        case 1: return 7;
        case 2: return 5;
        case 4: return 3;
        case 8: return 1;
        default: return 0;
    }
}

// Modes are single choices, not flags to combine: 3 is no hardware mode, and a32_check_trigger
// refuses it.
bool hardware_mode(u32 mode) { return mode == 1 || mode == 2 || mode == 4 || mode == 8; }

u32 base_of(const a32_channel* c) { return c->reg_base; }

// Clears first and sets afterwards, so a bit named in both masks ends up set. The other control
// bits keep their state.
void finish_close(a32_channel* c, u16 clear, u16 set) {
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    a32_wr(c, A32_REG_CONTROL, (r0 & ~clear) | set);
}

// ---- trigger channel ------------------------------------------------------------------------

u32 trigger_write(channel_node* n, u32) {
    // The written value plays no part; the write itself is the trigger command, in hardware modes
    // and without hardware alike.
    a32_channel* c = a32_chan(n);
    a32_object* o = a32_owner(n);
    const u32 b = base_of(c);
    const u16 r0 = mdk_read(b, A32_REG_CONTROL);
    // Another operation holds the module, so the write gives up before changing a register.
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    const u16 mode = c->rec.update;
    // In these two modes a unit that shows A32_TRIGGER_STATE_3 is only armed and the call ends
    // there. Otherwise they continue on the common path below.
    if (mode == 4 || mode == 8) {
        mdk_write(b, A32_REG_CONTROL, r0 | A32_BUSY);
        if (mdk_read(b, A32_REG_CONTROL) & A32_TRIGGER_STATE_3) {
            mdk_write(b, A32_REG_TRIGGER, mdk_read(b, A32_REG_TRIGGER) | A32_TRIGGER_ARMED);
            // r0 was read while A32_BUSY was clear, so writing it back also releases the busy bit
            // taken above.
            mdk_write(b, A32_REG_CONTROL, r0 | A32_TRIGGER_STATE_2);
            return 0;
        }
    }
    // Starts again from r0 with the state bits cleared and A32_BUSY held until the last write of
    // the function.
    mdk_write(b, A32_REG_CONTROL, (r0 & ~(A32_BUSY | A32_TRIGGER_STATE)) | A32_BUSY);
    u16 t = 0;
    // Waits for an earlier trigger to finish, then starts one and waits for that too. t holds the
    // last value read, so the start keeps the register's other bits. If the first wait times out,
    // no trigger is started.
    bool timed_out = !a32_wait_clear(b, A32_REG_TRIGGER, A32_TRIGGER_BUSY, &t);
    if (!timed_out) {
        mdk_write(b, A32_REG_TRIGGER, t | A32_TRIGGER_BUSY);
        timed_out = !a32_wait_clear(b, A32_REG_TRIGGER, A32_TRIGGER_BUSY);
    }
    // Reached after a timeout as well, so that A32_BUSY is released before the error is returned.
    u16 g = mdk_read(b, A32_REG_CONTROL);
    // The owner need not be this channel: a write through a channel without hardware also arms the
    // unit again for the one that owns it.
    if (o->trigger_channel) {
        mdk_write(b, A32_REG_TRIGGER, mdk_read(b, A32_REG_TRIGGER) | A32_TRIGGER_ARMED);
        g |= A32_TRIGGER_STATE;
    }
    mdk_write(b, A32_REG_CONTROL, g & ~A32_BUSY);
    return timed_out ? ERR_TIMEOUT : 0;
}

u32 trigger_close(channel_node* n) {
    a32_channel* c = a32_chan(n);
    a32_object* o = a32_owner(n);
    const u32 b = base_of(c);
    // Only the channel that owns the trigger unit releases it; a refused
    // second hardware channel closes as one without hardware.
    if (!hardware_mode(c->rec.update) || o->trigger_channel != addr_of(n)) {
        finish_close(c, A32_BUSY | A32_TRIGGER_STATE_3, 0);
        return 0;
    }
    // The unit is disarmed before its interrupt is disconnected, and the owner is cleared so that
    // another hardware channel can be opened.
    mdk_write(b, A32_REG_TRIGGER, mdk_read(b, A32_REG_TRIGGER) & ~A32_TRIGGER_ARMED);
    a32_disconnect_irq(o);
    o->trigger_channel = 0;
    mdd_event_reset(o->event);
    finish_close(c, A32_BUSY | A32_TRIGGER_STATE, A32_TRIGGER_STATE_3);
    return 0;
}

// ---- read-back ------------------------------------------------------------------------------

u32 readback_read(channel_node* n, void* value) {
    a32_channel* c = a32_chan(n);
    const u32 b = base_of(c);
    u16 r = mdk_read(b, A32_REG_LOAD);
    // A conversion is started only if none runs continuously. When another channel has switched on
    // A32_READBACK_CONT, the value already read is used as it is.
    if (c->rec.mode != A32_READBACK_CONTINUOUS && !(r & A32_READBACK_CONT)) {
        r |= A32_READBACK_START;
        mdk_write(b, A32_REG_LOAD, r);
        // The wait refreshes r, so the value returned below comes from the same read that saw the
        // start bit clear.
        if (!a32_wait_clear(b, A32_REG_LOAD, A32_READBACK_START, &r)) {
            // The caller's value is filled on a timeout too, with a marker in place of a reading.
            mdd_put16(value, A32_READBACK_TIMEOUT);
            return ERR_TIMEOUT;
        }
    }
    mdd_put16(value, r & A32_READBACK_VALUE);
    return 0;
}

u32 readback_close(channel_node* n) {
    a32_channel* c = a32_chan(n);
    // A single-mode channel leaves the bits alone, since a continuous conversion belongs to the
    // channel that claimed it.
    if (c->rec.mode == A32_READBACK_CONTINUOUS)
        a32_wr(c, A32_REG_LOAD,
               a32_rd(c, A32_REG_LOAD) & ~(A32_READBACK_CONT | A32_READBACK_START));
    finish_close(c, A32_BUSY | A32_TRIGGER_STATE_3, 0);
    return 0;
}

// ---- digital bit -----------------------------------------------------------------------------

u32 bit_write(channel_node* n, u32 value) {
    a32_channel* c = a32_chan(n);
    const u16 r = a32_rd(c, A32_REG_DIGITAL);
    // Only the low byte decides: 0x01 switches the output on, 0x100 switches it off.
    a32_wr(c, A32_REG_DIGITAL, (value & 0xFF) ? (r | A32_DIGITAL_OUT) : (r & ~A32_DIGITAL_OUT));
    return 0;
}

u32 bit_read(channel_node* n, void* value) {
    *static_cast<u8*>(value) = a32_rd(a32_chan(n), A32_REG_DIGITAL) & A32_DIGITAL_OUT;
    return 0;
}

// Gives up the claim that a32_check_bit tests. The output bit is not touched, so the line keeps
// its last state after the close.
u32 bit_close(channel_node* n) {
    a32_channel* c = a32_chan(n);
    a32_wr(c, A32_REG_DIGITAL, a32_rd(c, A32_REG_DIGITAL) & ~A32_DIGITAL_IN_USE);
    finish_close(c, A32_BUSY | A32_TRIGGER_STATE_3, 0);
    return 0;
}

}  // namespace

namespace {

// Copies sizeof(a32_record) bytes, 14, so the caller's record must be at least that long.
a32_record record_of(const u8* record) {
    a32_record r;
    mdd_copy(&r, record, sizeof r);
    return r;
}

// Zeroes the node from reg_base to its end. The part before it, the channel node and the kept
// record, must already be filled in, because the owner is read from it and the creators use the
// record.
a32_channel* set_up(channel_node* n) {
    a32_channel* c = a32_chan(n);
    const a32_object* o = a32_owner(n);
    mdd_zero(reinterpret_cast<u8*>(c) + offsetof(a32_channel, reg_base),
             sizeof(a32_channel) - offsetof(a32_channel, reg_base));
    c->reg_base = o->reg_base;
    c->variant = o->variant;
    c->revision = o->revision;
    c->count = 1;
    return c;
}

}  // namespace

// For a hardware mode this check also connects the interrupt, which is why it needs the object
// writable. If the open fails afterwards, a32_undo_trigger must give it back.
u32 a32_check_trigger(const void* object, const u8* record) {
    a32_object* o = a32_obj(const_cast<void*>(object));
    const a32_record rec = record_of(record);
    if (rec.first != 0) return param_error(A32_REC_FIRST);
    if (rec.last != 0) return param_error(A32_REC_LAST);
    if (hardware_mode(rec.update)) {
        // An armed unit is in use. An owner that has not armed it yet gets past this test and is
        // caught in a32_create_trigger.
        if (mdk_read(o->reg_base, A32_REG_TRIGGER) & A32_TRIGGER_ARMED) return ERR_DEVICE_IN_USE;
        return a32_connect_irq(o);
    }
    if (rec.update != 0 && rec.update != A32_TRIGGER_NONE) return param_error(A32_REC_UPDATE);
    return 0;
}

// A continuous open starts the conversion here, and the bit it sets is also the claim that turns a
// second continuous open away. Single-mode opens claim nothing and are not limited.
u32 a32_check_readback(const void* object, const u8* record) {
    const u32 b = static_cast<const a32_object*>(object)->reg_base;
    if (record_of(record).mode == A32_READBACK_CONTINUOUS) {
        const u16 r = mdk_read(b, A32_REG_LOAD);
        if (r & A32_READBACK_CONT) return ERR_DEVICE_IN_USE;
        mdk_write(b, A32_REG_LOAD,
                  (r & ~(A32_READBACK_CONT | A32_READBACK_START)) | A32_READBACK_CONT);
    }
    return 0;
}

void a32_undo_trigger(void* object, const u8* record) {
    a32_object* o = a32_obj(object);
    // A trigger channel that owns the unit keeps the interrupt it uses.
    if (hardware_mode(record_of(record).update) && !o->trigger_channel) a32_disconnect_irq(o);
}

void a32_undo_readback(void* object, const u8* record) {
    const u32 b = a32_obj(object)->reg_base;
    if (record_of(record).mode == A32_READBACK_CONTINUOUS)
        mdk_write(b, A32_REG_LOAD,
                  mdk_read(b, A32_REG_LOAD) & ~(A32_READBACK_CONT | A32_READBACK_START));
}

// Claims nothing itself; A32_DIGITAL_IN_USE is set in a32_create_bit, so a failure between the two
// leaves nothing to undo.
u32 a32_check_bit(const void* object, const u8*) {
    const u32 b = static_cast<const a32_object*>(object)->reg_base;
    const u16 r0 = mdk_read(b, A32_REG_CONTROL);
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    if (mdk_read(b, A32_REG_DIGITAL) & A32_DIGITAL_IN_USE) {
        mdk_write(b, A32_REG_CONTROL, r0 & ~(A32_BUSY | A32_TRIGGER_STATE_3));
        return ERR_DEVICE_IN_USE;
    }
    return 0;
}

u32 a32_create_trigger(channel_node* n, void* object, const u8*) {
    a32_channel* c = set_up(n);
    a32_object* o = a32_obj(object);
    const u32 b = o->reg_base;
    // Mode 0 is kept as the mode without hardware.
    if (c->rec.update == 0) c->rec.update = A32_TRIGGER_NONE;
    if (c->rec.update != A32_TRIGGER_NONE) {
        // Tested before any register is written, so a refused channel does not disturb the owner's
        // trigger set-up.
        if (o->trigger_channel) return ERR_DEVICE_IN_USE;
        o->trigger_channel = addr_of(n);
        const u16 t = static_cast<u16>((mdk_read(b, A32_REG_TRIGGER) & ~A32_TRIGGER_CODE) |
                                       trigger_code(c->rec.update));
        // The new trigger code is in place before A32_IRQ_ENABLE is written, so the interrupt is
        // not enabled with the previous code.
        mdk_write(b, A32_REG_PORT, mdk_read(b, A32_REG_CONTROL) | A32_IRQ_PENDING);
        mdk_write(b, A32_REG_TRIGGER, t);
        mdk_write(b, A32_REG_PORT,
                  (mdk_read(b, A32_REG_CONTROL) & ~A32_TRIGGER_STATE) | A32_IRQ_ENABLE);
    }
    mdd_chan_set_writer(n, DT_TRIGGER, mdk_fn(trigger_write), 0);
    mdd_chan_set_closer(n, trigger_close);
    mdd_chan_set_control(n, a32_control_ao);
    // Set in each mode, but a32_trigger_control still refuses an event target on a channel without
    // hardware.
    n->access |= CHANNEL_ACCESS_EVENTS;
    mdk_write(b, A32_REG_PORT, mdk_read(b, A32_REG_CONTROL) & ~A32_BUSY);
    return 0;
}

// Touches no register: for continuous mode a32_check_readback has already started the conversion.
u32 a32_create_readback(channel_node* n, void*, const u8*) {
    set_up(n);
    mdd_chan_set_reader(n, DT_USHORT, mdk_fn(readback_read), 0);
    mdd_chan_set_closer(n, readback_close);
    return 0;
}

u32 a32_create_bit(channel_node* n, void* object, const u8*) {
    set_up(n);
    const u32 b = a32_obj(object)->reg_base;
    const u16 w = mdk_read(b, A32_REG_CONTROL);
    // From here on a second open of the bit fails in a32_check_bit, until bit_close clears the
    // mark.
    mdk_write(b, A32_REG_DIGITAL, mdk_read(b, A32_REG_DIGITAL) | A32_DIGITAL_IN_USE);
    mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(bit_write), 0);
    mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(bit_read), 0);
    mdd_chan_set_closer(n, bit_close);
    mdk_write(b, A32_REG_PORT, w & ~(A32_BUSY | A32_TRIGGER_STATE_3));
    return 0;
}

// Mode 0 was turned into A32_TRIGGER_NONE at creation, so one comparison covers both forms of a
// channel without hardware. Event targets live in the object, not in the channel, and
// trigger_close resets them.
u32 a32_trigger_control(a32_channel* c, u32 code, u16* length, u8* d) {
    a32_object* o = a32_owner(&c->node);
    switch (code) {
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(c->rec.flags, length, d);
        case CHC_SET_EVENT_HANDLE:
            if (c->rec.update == A32_TRIGGER_NONE) return ERR_NO_CALLBACKS;
            return mdk_event_set_target(o->event, mdd_get32(d));
        case CHC_ATTACH_EVENT:
            if (c->rec.update == A32_TRIGGER_NONE) return ERR_NO_CALLBACKS;
            return mdk_event_attach(o->event, mdd_get16(length), d);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}
