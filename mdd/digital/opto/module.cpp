// The opto family driver: module methods, the open dispatcher, input and
// output line channels, their events and the interrupt service, and the
// value query.
#include "opto.h"

namespace {

// ---- start -----------------------------------------------------------------------------------

u32 opto_init(void* object, const mdk_identity& id) {
    // Works out the module's variant, whether it has a watchdog, and which enable source it uses,
    // by reading configuration registers and probing the control register. The later open, event
    // and interrupt code branches on these fields.
    opto_object* o = opto_obj(object);
    const u16 slot = mdk_slot(object);
    o->reg_base = id.base;
    o->watchdog_channel = 0;
    o->events = 0;
    // A zero type register means variant 1; otherwise the variant comes from a configuration
    // field.
    o->variant = mdd_cfg_read16(slot, MREG_TYPE) ? mdk_read_source(slot, MDK_SRC_CFG8_BITS3_7) : 1;
    o->set = 0;
    // keep must be set before the control register is read below, because it masks the value that
    // the probe flips and then restores.
    o->keep = o->variant == 1 ? OPTO_KEEP_V1 : OPTO_KEEP;
    // The watchdog bits are writable only on a module with a watchdog.
    const u16 c = static_cast<u16>(o->keep & mdk_read(o->reg_base, OPTO_R_CONTROL));
    // Probe: flip the running bit, read it back, then restore the register. If the bit took the
    // flipped value, back and c differ in it and a watchdog is present; if it is fixed, they
    // agree. Busy is set in the probing write and goes away with the restore.
    opto_control(o, (c ^ OPTO_C_RUNNING) | OPTO_C_BUSY);
    const u16 back = mdk_read(o->reg_base, OPTO_R_CONTROL);
    opto_control(o, c);
    o->watchdog = ((back ^ c) & OPTO_C_RUNNING) != 0;
    // Only the high byte of the revision counts: 0x02FF becomes 0x0200 and is below 0x300, while
    // 0x0310 becomes 0x0300 and is not.
    const u16 high = mdd_cfg_read16(slot, MREG_REVISION) & 0xFF00;
    o->enable_source = o->variant == 2 && !o->watchdog   ? 2
                       : o->variant == 3 && high < 0x300 ? 1
                                                         : 0;
    o->clock = OPTO_CLOCK_HZ;
    return 0;
}

constexpr mdk_start_table START = {true, MDK_SRC_NONE, MDK_SRC_NONE};

u32 opto_start(void* object, const class_descriptor*) {
    return mdk_start(object, START, opto_init);
}

// ---- opening -----------------------------------------------------------------------------------

// Register 0 is held from the busy test to the write-back that ends every
// open (a refused one too).
u32 open_enter(void* object) {
    // The value taken is dropped, since open_leave reads the register afresh instead of restoring
    // an old copy.
    u16 v;
    return opto_take(opto_obj(object), &v) ? 0 : ERR_BUS_SEMAPHORE;
}
void open_leave(void* object) {
    const opto_object* o = opto_obj(object);
    // Reading again here preserves kept control bits that the open itself may have changed; busy
    // is masked out to release the register.
    opto_control(o, opto_kept(o, mdk_read(o->reg_base, OPTO_R_CONTROL) & ~OPTO_C_BUSY));
}
bool has_inputs(const void*) { return OPTO_ROW.inputs; }
bool has_outputs(const void*) { return OPTO_ROW.outputs; }

constexpr mdk_kind KINDS[] = {
    {CHK_DIGITAL_IN, OPTO_NODE, opto_open_lines, has_inputs, nullptr},
    {CHK_DIGITAL_OUT, OPTO_NODE, opto_open_lines, has_outputs, nullptr},
    {CHK_SPECIAL, OPTO_NODE, opto_open_special, nullptr, nullptr},
    {CHK_BIT, OPTO_NODE, opto_open_enable, nullptr, nullptr},
    {CHK_WATCHDOG, OPTO_NODE, opto_open_watchdog, nullptr, nullptr},
};
constexpr mdk_open_table OPEN = {OPTO_RECORD_MIN,
                                 OPTO_RECORD_USED,
                                 ERR_DEVICE_NOT_AVAILABLE,
                                 0,
                                 KINDS,
                                 sizeof KINDS / sizeof KINDS[0],
                                 open_enter,
                                 open_leave};

u32 opto_open_channel(void* object, u32 length, void* request, u32* handle) {
    return mdk_open(object, length, request, handle, OPEN);
}

// ---- line channels ---------------------------------------------------------------------------

constexpr u16 PORT_CODES[] = {CHC_ATTACH_EVENT, CHC_EVENTS_ENABLED, CHC_SET_EVENT_HANDLE};
// In a 32-bit positions mask the lower half belongs to OPTO_R_LEVELS_LOW and the upper half to
// OPTO_R_HIGH. LOW picks the first, a shift by 16 the second.
constexpr u32 LOW = 0xFFFF;

u32 lines_of(u16 first, u16 last) {
    // Bit mask of the lines first to last: 4 to 7 gives 0xF0. A last below first gives 0. The
    // counter is 32 bits wide, so a last of 0xFFFF cannot make it wrap, and the second test stops
    // at the module's line count.
    u32 r = 0;
    for (u32 l = first; l <= last && l < OPTO_LINES; ++l) r |= 1u << l;
    return r;
}

// The lines' levels as the channel's value: positions mapped back to lines,
// shifted down by the first line; levels are inverted.
u32 read_lines(channel_node* n) {
    const opto_channel* c = opto_data(n);
    // OPTO_R_HIGH also carries the output enable bits, so its level bits are masked out before the
    // two halves are joined.
    const u32 regs = (mdk_read(c->reg_base, OPTO_R_HIGH) & OPTO_HIGH_LEVELS) << 16 |
                     mdk_read(c->reg_base, OPTO_R_LEVELS_LOW);
    return opto_to_lines(c->positions & ~regs) >> opto_rec16(n, REC_FIRST);
}

// Lines in one register only: that register shifted by the first line's
// place in it.
u32 read_direct(channel_node* n) {
    const opto_channel* c = opto_data(n);
    // opto_open_lines installs this path only when the positions lie wholly in one register, so
    // testing the low half is enough to choose it.
    const u16 reg = c->positions & LOW ? OPTO_R_LEVELS_LOW : OPTO_R_HIGH;
    const u16 mask =
        static_cast<u16>((c->positions & LOW ? c->positions : c->positions >> 16) >> c->shift);
    // One register read and no mapping, which relies on the channel's lines sitting at consecutive
    // rising positions. With positions 0x00F0 and shift 4 the mask is 0x0F; a register value of
    // 0xFFDF inverts to 0x0020 and yields 2.
    return static_cast<u16>(~mdk_read(c->reg_base, reg) >> c->shift) & mask;
}

u32 read_long(channel_node* n, void* v) {
    mdd_put32(v, read_lines(n));
    return 0;
}
u32 read_short(channel_node* n, void* v) {
    mdd_put16(v, read_lines(n));
    return 0;
}
u32 read_byte(channel_node* n, void* v) {
    *static_cast<u8*>(v) = static_cast<u8>(read_lines(n));
    return 0;
}
u32 read_byte_direct(channel_node* n, void* v) {
    *static_cast<u8*>(v) = static_cast<u8>(read_direct(n));
    return 0;
}

// Writes the channel's lines: a 1 drives a line on, which is a 0 bit.
u32 write_lines(channel_node* n, u32 value) {
    const opto_object* o = opto_owner(n);
    const opto_channel* c = opto_data(n);
    u16 v;
    // Both level registers are shared with other channels, so the read-modify-write below runs
    // with register 0 held, and opto_write_back ends the hold.
    if (!opto_take(o, &v)) return ERR_BUS_SEMAPHORE;
    const u32 mapped =
        opto_to_positions((~value << opto_rec16(n, REC_FIRST)) & ((1u << OPTO_LINES) - 1));
    const u16 low = static_cast<u16>(c->positions & LOW),
              high = static_cast<u16>(c->positions >> 16);
    if (low) {
        const u16 r = mdk_read(c->reg_base, OPTO_R_LEVELS_LOW);
        mdk_write(c->reg_base, OPTO_R_LEVELS_LOW, (r & ~low) | (mapped & low));
    }
    // Merging through the mask also preserves the output enable bits held in this register.
    if (high) {
        const u16 r = mdk_read(c->reg_base, OPTO_R_HIGH);
        mdk_write(c->reg_base, OPTO_R_HIGH, (r & ~high) | ((mapped >> 16) & high));
    }
    opto_write_back(o, v);
    return 0;
}
u32 write_short(channel_node* n, u32 value) { return write_lines(n, value & 0xFFFF); }
u32 write_byte(channel_node* n, u32 value) { return write_lines(n, value & 0xFF); }

// Codes 100 and 145: the channel's events to a target or a callback.
u32 port_events(channel_node* n, u32 code, u16* length, void* data) {
    opto_object* o = opto_owner(n);
    opto_channel* c = opto_data(n);
    u16 v;
    if (!opto_take(o, &v)) return ERR_BUS_SEMAPHORE;
    // Setting a handle reads a 32-bit target from data; attaching passes the length value and data
    // on. If either fails, the list and the interrupt stay as they were, but register 0 is still
    // given back.
    u32 e = code == CHC_SET_EVENT_HANDLE ? mdk_event_set_target(c->event, mdd_get32(data))
                                         : mdk_event_attach(c->event, mdd_get16(length), data);
    if (!e) {
        // Link first: opto_update_irq decides from the list, so an empty list could leave the
        // interrupt disconnected.
        opto_link(o, n);
        e = opto_update_irq(o);
    }
    // Events recorded earlier for this channel are cleared. Variant 1 clears a status bit by
    // writing 0, hence the complement, which leaves other channels' bits alone; the other variants
    // clear by writing 1.
    if (!e) {
        if (o->variant == 1) {
            mdk_write(o->reg_base, OPTO_R_EVENTS_LOW, static_cast<u16>(~c->unit_status));
        } else {
            if (c->lines >> 16) mdk_write(o->reg_base, OPTO_R_EVENTS_HIGH, c->lines >> 16);
            if (c->lines & LOW) mdk_write(o->reg_base, OPTO_R_EVENTS_LOW, c->lines & LOW);
        }
    }
    opto_write_back(o, v);
    return e;
}

u32 control_port(channel_node* n, u32 code, u16* length, void* data) {
    switch (code) {
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(opto_rec16(n, REC_FLAGS), length, data);
        case CHC_LIST_CODES: return mdk_list_codes(PORT_CODES, sizeof PORT_CODES / 2, length, data);
        case CHC_SET_EVENT_HANDLE:
        case CHC_ATTACH_EVENT: return port_events(n, code, length, data);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

u32 close_lines(channel_node* n) {
    // Undoes what opto_open_lines and port_events set up: list entry, interrupt, use counts,
    // drivers and interrupt enables, each limited to this channel's own bits.
    opto_object* o = opto_owner(n);
    opto_channel* c = opto_data(n);
    const u16 v = mdk_read(o->reg_base, OPTO_R_CONTROL);
    // Unlinking comes before opto_update_irq, which disconnects the interrupt once no listed
    // channel and no watchdog channel remain.
    opto_unlink(o, n);
    opto_update_irq(o);
    // Positions are mapped back to lines because use is indexed by line. The test for zero keeps a
    // counter from wrapping.
    for (u32 l = 0; l < OPTO_LINES; ++l)
        if ((opto_to_lines(c->positions) >> l & 1) && o->use[l]) --o->use[l];
    const u16 b = o->reg_base;
    // Drivers are switched off only by a channel that switched them on; an output opened without
    // FLAG_USE leaves them as they are.
    if (c->drives) {
        mdk_write(b, OPTO_R_ENABLE_LOW, mdk_read(b, OPTO_R_ENABLE_LOW) & ~(c->positions & LOW));
        mdk_write(b, OPTO_R_HIGH,
                  mdk_read(b, OPTO_R_HIGH) & ~((c->positions >> 16) << OPTO_HIGH_ENABLE_SHIFT));
    }
    // On variant 1, lines holds unit field masks rather than lines, with the OPTO_R_IRQ_HIGH
    // fields in the lower half, so the registers are swapped compared with the other variants.
    const u16 low = static_cast<u16>(c->lines & LOW), high = static_cast<u16>(c->lines >> 16);
    if (o->variant == 1) {
        if (low) mdk_write(b, OPTO_R_IRQ_HIGH, mdk_read(b, OPTO_R_IRQ_HIGH) & ~low);
        if (high) mdk_write(b, OPTO_R_IRQ_LOW, mdk_read(b, OPTO_R_IRQ_LOW) & ~high);
    } else {
        if (low) mdk_write(b, OPTO_R_IRQ_LOW, mdk_read(b, OPTO_R_IRQ_LOW) & ~low);
        if (high) mdk_write(b, OPTO_R_IRQ_HIGH, mdk_read(b, OPTO_R_IRQ_HIGH) & ~high);
    }
    opto_write_back(o, v);
    return 0;
}

}  // namespace

// ---- the event list and the module interrupt -------------------------------------------------------

void opto_link(opto_object* o, channel_node* n) {
    opto_channel* c = opto_data(n);
    // The interrupt service walks this list, so interrupts are off while the links change.
    const u32 m = mdd_irq_save_disable();
    if (!c->listed) {
        // Linked once: a second code 100 or 145 updates the record in place.
        c->next = o->events;
        o->events = addr_of(n);
        c->listed = 1;
    }
    mdd_irq_restore(m);
}

void opto_unlink(opto_object* o, channel_node* n) {
    opto_channel* c = opto_data(n);
    const u32 m = mdd_irq_save_disable();
    // A channel that never attached an event is not listed, and closing it passes through here
    // without effect.
    if (c->listed) {
        if (o->events == addr_of(n)) {
            o->events = c->next;
        } else {
            // The list is singly linked, so the walk looks for the predecessor whose next is this
            // node and bridges over it.
            for (u32 a = o->events; a;) {
                opto_channel* p = opto_data(ptr_at<channel_node>(a));
                if (p->next == addr_of(n)) {
                    p->next = c->next;
                    break;
                }
                a = p->next;
            }
        }
        c->listed = 0;
        c->next = 0;
    }
    mdd_irq_restore(m);
}

u32 opto_update_irq(opto_object* o) {
    // Derives the interrupt's state from watchdog_channel and the event list, so call it after
    // changing either one.
    if (o->watchdog_channel || o->events) return mdk_irq_connect(o, &o->connected);
    return mdk_irq_disconnect(o, &o->connected);
}

namespace {

void notify(channel_node* n, u32 word) {
    u8 b[4];
    mdd_put32(b, word);
    mdd_event_notify(opto_data(n)->event, sizeof b, b);
}

void isr_units(opto_object* o) {
    // Variant 1: events come from three units, each watching one line. The status is read again
    // after every pass, and the service ends when nothing relevant is pending.
    const u16 b = o->reg_base;
    for (u16 pending = mdk_read(b, OPTO_R_EVENTS_LOW) & ~OPTO_V1_IGNORED; pending;
         pending = mdk_read(b, OPTO_R_EVENTS_LOW) & ~OPTO_V1_IGNORED) {
        // Cleared before the channels are told, so an event that arrives during the notifications
        // sets its bit again and is handled by the next pass.
        mdk_write(b, OPTO_R_EVENTS_LOW, 0);
        if (pending & OPTO_V1_WATCHDOG) {
            if (o->watchdog_channel)
                notify(ptr_at<channel_node>(o->watchdog_channel), OPTO_WATCHDOG_EVENT);
            // The watchdog bit is removed so that the walk below matches unit bits only.
            pending = static_cast<u16>(pending & ~OPTO_V1_WATCHDOG);
        }
        for (u32 a = o->events; a;) {
            channel_node* n = ptr_at<channel_node>(a);
            const opto_channel* c = opto_data(n);
            // The next address is fetched before notify, so the walk no longer depends on this
            // node afterwards.
            a = c->next;
            if (!(c->unit_status & pending)) continue;
            u32 word = 0;
            for (u32 u = 0; u < 3; ++u)
                if (OPTO_UNITS[u].status & c->unit_status & pending) word |= c->unit_line[u];
            notify(n, word);
        }
    }
}

void isr_lines(opto_object* o) {
    // The other variants: status bits are in line order, so no unit lookup is needed. Each pass
    // handles line events and the watchdog together, and the loop ends on a pass that finds
    // neither.
    const u16 b = o->reg_base;
    for (;;) {
        const u32 status =
            u32{mdk_read(b, OPTO_R_EVENTS_HIGH)} << 16 | mdk_read(b, OPTO_R_EVENTS_LOW);
        const u16 c = mdk_read(b, OPTO_R_CONTROL);
        bool watchdog = false;
        // A watchdog event is acknowledged through the control register, with the arm value if the
        // watchdog is still enabled and with the event bit alone otherwise.
        if (c & OPTO_C_WD_EVENT) {
            opto_control(o,
                         opto_kept(o, c) | (c & OPTO_C_WD_ENABLE ? OPTO_WD_ARM : OPTO_C_WD_EVENT));
            watchdog = true;
        } else if (!(c & OPTO_C_BUSY)) {
            opto_write_back(o, c);
        }
        if (status) {
            // Writing the ones back clears just the events seen in this pass; later ones remain
            // for the next.
            if (status & LOW) mdk_write(b, OPTO_R_EVENTS_LOW, status & LOW);
            if (status >> 16) mdk_write(b, OPTO_R_EVENTS_HIGH, status >> 16);
            for (u32 a = o->events; a;) {
                channel_node* n = ptr_at<channel_node>(a);
                const opto_channel* ch = opto_data(n);
                a = ch->next;
                const u32 word = (status & ch->lines) >> opto_rec16(n, REC_FIRST);
                if (word) notify(n, word);
            }
        }
        if (watchdog && o->watchdog_channel)
            notify(ptr_at<channel_node>(o->watchdog_channel), OPTO_WATCHDOG_EVENT);
        if (!status && !watchdog) return;
    }
}

void opto_isr(void* object, const class_descriptor*) {
    opto_object* o = opto_obj(object);
    if (o->variant == 1)
        isr_units(o);
    else
        isr_lines(o);
}

}  // namespace

// ---- inputs and outputs ------------------------------------------------------------------------------

u32 opto_open_lines(channel_node* n, void* object, const u8*) {
    // Opens an input or output channel in two stages: every check that can refuse the request
    // comes first, then the registers, counters and handlers are set. A refused open therefore
    // leaves no enable bit behind.
    opto_object* o = opto_obj(object);
    opto_channel* c = opto_data(n);
    u8* r = mdd_chan_record(n);
    const bool input = mdd_get16(r) == CHK_DIGITAL_IN;
    const u32 events = mdd_get32(r + REC_EVENTS) & EVENT_BITS;
    // The record gets back the event bits that were accepted, without the unsupported ones.
    mdd_put32(r + REC_EVENTS, events);
    const u16 first = mdd_get16(r + REC_FIRST), last = mdd_get16(r + REC_LAST);
    const u16 flags = mdd_get16(r + REC_FLAGS);
    if (first >= OPTO_LINES) return param_error(REC_FIRST);
    // An input needs last >= first. An output may have last below first, which gives an empty
    // channel: no lines, count 0.
    if (last >= OPTO_LINES || (input && last < first)) return param_error(REC_LAST);
    const u32 lines = lines_of(first, last), positions = opto_to_positions(lines);
    if (positions & (input ? OPTO_ROW.inputs_rejected : OPTO_ROW.outputs_rejected))
        return param_error(REC_FIRST);
    if (mdd_get16(r + REC_ONE) != 1) return param_error(REC_ONE);
    const u16 b = o->reg_base;
    const u16 drive_low = static_cast<u16>(positions & LOW),
              drive_high = static_cast<u16>((positions >> 16) << OPTO_HIGH_ENABLE_SHIFT);
    // A set enable bit means another channel already drives that line. This refuses the open even
    // when FLAG_USE is not given.
    if (!input &&
        ((mdk_read(b, OPTO_R_ENABLE_LOW) & drive_low) || (mdk_read(b, OPTO_R_HIGH) & drive_high)))
        return ERR_DEVICE_IN_USE;
    const u32 count = last >= first ? last - first + 1u : 0;
    u16 units[3] = {};
    u32 free_units = 0;
    if (events) {
        if (!(flags & FLAG_USE)) return param_error(REC_FLAGS);
        // Variant 1 needs one free unit for each line, so a channel with events covers at most
        // three lines. units lists the free ones in ascending order, and the first count of them
        // are used.
        if (o->variant == 1) {
            for (u32 u = 0; u < 3; ++u)
                if (!(mdk_read(b, OPTO_UNITS[u].reg) & (1u << OPTO_UNITS[u].in_use)))
                    units[free_units++] = u;
            // The other variants have one interrupt enable bit per line, so a line can report
            // events to one channel at a time.
            if (free_units < count) return param_error(REC_EVENTS);
        } else if ((mdk_read(b, OPTO_R_IRQ_HIGH) & (lines >> 16)) ||
                   (mdk_read(b, OPTO_R_IRQ_LOW) & (lines & LOW))) {
            return ERR_DEVICE_IN_USE;
        }
    }
    // Checked: from here on the channel takes what it uses.
    c->reg_base = b;
    c->positions = positions;
    // Provisional; only read_direct uses shift, and it is replaced below when that reader is
    // chosen.
    c->shift = first;
    if (!input && (flags & FLAG_USE)) {
        mdk_write(b, OPTO_R_ENABLE_LOW, mdk_read(b, OPTO_R_ENABLE_LOW) | drive_low);
        mdk_write(b, OPTO_R_HIGH, mdk_read(b, OPTO_R_HIGH) | drive_high);
        c->drives = 1;
    }
    if (events && o->variant != 1) {
        c->lines = lines;
        // One edge per channel: if the rising bit is among the requested events it wins, and
        // otherwise the edge bits are cleared.
        const bool rising = events & EVENT_RISING;
        const u16 pairs[2][3] = {
            {OPTO_R_IRQ_LOW, OPTO_R_EDGE_LOW, static_cast<u16>(lines & LOW)},
            {OPTO_R_IRQ_HIGH, OPTO_R_EDGE_HIGH, static_cast<u16>(lines >> 16)}};
        for (const auto& p : pairs) {
            // A half without lines is skipped, leaving its registers untouched.
            if (!p[2]) continue;
            mdk_write(b, p[0], mdk_read(b, p[0]) | p[2]);
            const u16 e = mdk_read(b, p[1]);
            mdk_write(b, p[1], rising ? e | p[2] : e & ~p[2]);
        }
    }
    if (events && o->variant == 1) {
        for (u32 i = 0; i < count; ++i) {
            const opto_unit_place& u = OPTO_UNITS[units[i]];
            const u16 field =
                static_cast<u16>(opto_unit_field(first + i, events & EVENT_RISING) << u.in_use);
            // own covers the unit's whole field, so leftovers of an earlier setting are cleared
            // before the new field goes in.
            const u16 own = static_cast<u16>(OPTO_UNIT_FIELD << u.in_use);
            mdk_write(b, u.reg, (mdk_read(b, u.reg) & ~own) | field);
            // Bit i stands for line first + i; isr_units builds the notification word from these
            // values.
            c->unit_line[units[i]] = static_cast<u16>(1u << i);
            c->unit_status = static_cast<u16>(c->unit_status | u.status);
            // Stores the field masks for close_lines, which expects OPTO_R_IRQ_HIGH in the lower
            // half and OPTO_R_IRQ_LOW in the upper.
            c->lines |= u.reg == OPTO_R_IRQ_HIGH ? own : u32{own} << 16;
        }
    }
    // The read handler by the number of lines.
    const bool in_low = !(positions >> 16), in_high = !(positions & LOW);
    if (count > 16) {
        mdd_chan_set_reader(n, DT_LONG, mdk_fn(read_long), 0);
        if (!input) mdd_chan_set_writer(n, DT_LONG, mdk_fn(write_lines), 0);
    } else if (count > 8) {
        mdd_chan_set_reader(n, DT_USHORT, mdk_fn(read_short), 0);
        if (!input) mdd_chan_set_writer(n, DT_USHORT, mdk_fn(write_short), 0);
    } else {
        if (count && (in_low || in_high)) {
            // The shift becomes the place within the register: position 18 is bit 2 of
            // OPTO_R_HIGH.
            c->shift = in_low ? opto_position(first) : static_cast<u16>(opto_position(first) - 16);
            mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(read_byte_direct), 0);
        } else {
            mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(read_byte), 0);
        }
        if (!input) mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(write_byte), 0);
    }
    // Counted per line, since several inputs may share one; opto_query_value reports the counters
    // and close_lines takes them back.
    for (u32 l = first; l <= last && l < OPTO_LINES; ++l) ++o->use[l];
    // Without events the channel gets neither the access bit nor control_port, so the event codes
    // are not served by it.
    if (events) {
        n->access |= CHANNEL_ACCESS_EVENTS;
        mdd_chan_set_control(n, control_port);
    }
    mdd_chan_set_closer(n, close_lines);
    return 0;
}

u32 opto_query_value(void* object, void* request, void* answer) {
    const opto_object* o = opto_obj(object);
    const u8* q = static_cast<const u8*>(request);
    // The request holds two 32-bit words, kind and index. Inputs and outputs share one counter per
    // line, so both kinds give the same answer for a line; CHK_BIT ignores the index.
    const u32 kind = mdd_get32(q), index = mdd_get32(q + 4);
    if ((kind == CHK_DIGITAL_IN || kind == CHK_DIGITAL_OUT) && index < OPTO_LINES) {
        mdd_put16(answer, o->use[index]);
        return 0;
    }
    if (kind == CHK_BIT) {
        mdd_put16(answer, o->enable_count);
        return 0;
    }
    return ERR_DEVICE_NOT_AVAILABLE;
}

// ---- what the framework asks of the module code -----------------------------------------------

class_descriptor mdd_class = {.version_digit = '1',
                              .version_letter = 'F',
                              .release_letter = 'B',
                              .build = 1,
                              .day = 1,
                              .month = 6,
                              .year = 2015,
                              .module_id = OPTO_TYPE,
                              .key = opto_key_of(OPTO_TYPE),
                              .object_size = sizeof(opto_object),
                              .models = OPTO_ROW.model,
                              .maker = "Opto-isolated I/O module",
                              .authors = "PK"};

// Repeats the version digit, letter and build from mdd_class, so change them together.
const char mdd_version_text[] = "1.F.001";

// Pairs of number and letter, closed by the MDD_REVISION_END pair; new entries go before it.
const revision_entry mdd_revisions[] = {{0, 'A'},
                                        {1, 'A'},
                                        {2, 'A'},
                                        {0, 'B'},
                                        {1, 'B'},
                                        {2, 'B'},
                                        {0, 'C'},
                                        {1, 'C'},
                                        {2, 'C'},
                                        {0, 'D'},
                                        {1, 'D'},
                                        {2, 'D'},
                                        {MDD_REVISION_END, MDD_REVISION_END}};

// The size must match object_size in mdd_class; both use sizeof(opto_object).
void* mdd_construct(void* object) { return mdk_construct(object, sizeof(opto_object)); }

void mdd_fill_methods() {
    mdk_fill_methods({.isr = opto_isr,
                      .start = opto_start,
                      .open = opto_open_channel,
                      .query = opto_query_value});
}
