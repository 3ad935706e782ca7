// The Y-A28 driver: module methods, the open dispatcher, the line claims,
// the port kinds 0x101-0x103, the enable switch 0x402 and the value query.
// Every handler exists for both register maps; a channel keeps the
// handlers of its module's map from its open on.
#include "a28.h"

namespace {

// ---- start ----------------------------------------------------------------------------------

u32 a28_init(void* object, const mdk_identity& id) {
    // The identity is copied before anything else, because the register accesses below go through
    // reg_base and the later opens test variant to decide which lines and kinds the module offers.
    a28_object* o = a28_obj(object);
    o->reg_base = id.base;
    o->variant = id.variant;
    o->revision = id.revision;
    o->logic_level = mdk_read_source(mdk_slot(object), MDK_SRC_CFG8_HIGH);
    if (a28_map_b(o) && (mdk_read(o->reg_base, A28_B_CONTROL_PLAIN) & A28_B_TABLE_RESET)) {
        // The module asks for its claim table to be cleared.
        mdk_write(o->reg_base, A28_B_CLAIM_INDEX, 0);
        // The index is written once, before the loop, so the clearing depends on the table's data
        // register moving on to the next entry by itself at each write.
        for (u32 i = 0; i < A28_B_CLAIM_ENTRIES; ++i) mdk_write(o->reg_base, A28_B_CLAIM_READ, 0);
        // The second argument holds the control bits to set, the third those to clear. The request
        // bit goes last, after the whole table has been written.
        a28_control_update(o, 0, A28_B_TABLE_RESET);
    }
    return 0;
}

constexpr mdk_start_table START = {true, MDK_SRC_EEPROM14_LOW, MDK_SRC_EEPROM16_LOW};

u32 a28_start(void* object, const class_descriptor*) { return mdk_start(object, START, a28_init); }
// Stopping leaves the registers as they are; claims, directions and event enables are given back
// by the channels' closers.
void a28_stop(void*, const class_descriptor*) {}

// ---- opening --------------------------------------------------------------------------------------

u32 open_enter(void* object) {
    // The constructors read and change claim registers without taking the semaphore themselves, so
    // they rely on this being held around them. An open makes up to A28_SEM_TRIES attempts, while
    // the handlers of an open channel make one and report the failure.
    return a28_sem_take(a28_obj(object), A28_SEM_TRIES) ? 0 : ERR_BUS_SEMAPHORE;
}
void open_leave(void* object) { a28_sem_release(a28_obj(object)); }
bool variant_counters(const void* object) {
    return static_cast<const a28_object*>(object)->variant == A28_VARIANT_COUNTERS;
}

// Counters and the watchdog carry variant_counters as their condition, so they exist only on that
// variant; ports and the switch carry none. A new kind needs its own node size here, as its
// constructor writes its data into that node.
constexpr mdk_kind KINDS[] = {
    {CHK_DIGITAL_IN, A28_PORT_NODE, a28_open_port, nullptr, nullptr},
    {CHK_DIGITAL_OUT, A28_PORT_NODE, a28_open_port, nullptr, nullptr},
    {CHK_DIGITAL_IO, A28_PORT_NODE, a28_open_port, nullptr, nullptr},
    {CHK_BIT, A28_SWITCH_NODE, a28_open_switch, nullptr, nullptr},
    {CHK_COUNTER, A28_COUNTER_NODE, a28_open_counter, variant_counters, nullptr},
    {CHK_WATCHDOG, A28_WATCHDOG_NODE, a28_open_watchdog, variant_counters, nullptr},
};
constexpr mdk_open_table OPEN = {A28_RECORD_MIN,
                                 A28_RECORD_USED,
                                 ERR_DEVICE_NOT_AVAILABLE,
                                 0,
                                 KINDS,
                                 sizeof KINDS / sizeof KINDS[0],
                                 open_enter,
                                 open_leave};

u32 a28_open_channel(void* object, u32 length, void* request, u32* handle) {
    return mdk_open(object, length, request, handle, OPEN);
}

// ---- ports ------------------------------------------------------------------------------------------

constexpr u16 PORT_CODES[] = {CHC_SET_EVENT_HANDLE, CHC_ATTACH_EVENT, CHC_EVENTS_ENABLED,
                              CHC_SET_BITS,         CHC_CLEAR_BITS,   CHC_STATUS};

// Map A claim bit of a line: register and bit (at the line's bit in its
// input register; the direct lines' bits 0-5 of A28_A_CLAIM).
void claim_place_a(u16 l, u16* reg, u16* bit) {
    // The last of the three registers also carries the claims of the edge units and of the enable
    // switch. Callers must therefore read it, change only their own bit and write it back.
    const a28_segment seg = a28_segment_of(l);
    *reg = seg == A28_SEG_LOW    ? A28_A_CLAIM_LOW
           : seg == A28_SEG_HIGH ? A28_A_CLAIM_HIGH
                                 : A28_A_CLAIM;
    *bit = static_cast<u16>(1u << a28_line_shift(A28_MAP_A, l));
}

u32 port_read(channel_node* n, void* value) {
    // The mask picks the channel's lines and the shift brings its first line to bit 0. With
    // line_mask 0x0F00 and shift 8, a register value of 0x5A3C reads as 0x0A. It is a single
    // register read, so no semaphore is taken.
    const a28_port* p = a28_data<a28_port>(n);
    const u16 v = static_cast<u16>((mdk_read(p->reg_base, p->in_reg) & p->line_mask) >> p->shift);
    if (n->data_type == DT_UCHAR)
        *static_cast<u8*>(value) = static_cast<u8>(v);
    else
        mdd_put16(value, v);
    return 0;
}

u32 port_write(channel_node* n, u32 value) {
    a28_object* o = a28_owner(n);
    const a28_port* p = a28_data<a28_port>(n);
    // A mask of 0xFFFF means that no other channel's lines share the register, so there is nothing
    // to preserve.
    if (n->data_type == DT_USHORT && p->line_mask == 0xFFFF) {
        // A whole register: one write, no semaphore needed.
        mdk_write(p->reg_base, p->out_reg, value);
        return 0;
    }
    if (n->data_type == DT_UCHAR) value &= 0xFF;
    // The register may hold lines of other ports, so reading, merging and writing back must not be
    // interleaved with another change. Without the semaphore nothing is written.
    if (!a28_sem_take(o, 1)) return ERR_BUS_SEMAPHORE;
    const u16 out = mdk_read(p->reg_base, p->out_reg);
    // Bits of the value beyond the channel's lines are cut off by the mask. With line_mask 0x0F00
    // and shift 8, writing 0x5 over 0x1234 gives 0x1034 | 0x0500 = 0x1534.
    mdk_write(p->reg_base, p->out_reg,
              (out & ~p->line_mask) | ((value << p->shift) & p->line_mask));
    a28_sem_release(o);
    return 0;
}

// Codes 171 and 172: the channel's lines become outputs or inputs.
u32 port_direction(channel_node* n, bool outputs) {
    a28_object* o = a28_owner(n);
    // dir_mask is kept apart from line_mask because map A places direction bits by
    // a28_a_direction_shift, while map B uses the line positions themselves.
    const a28_port* p = a28_data<a28_port>(n);
    const u32 m = mdd_irq_save_disable();
    // The error is preset and cleared only after the write, so both outcomes leave through the
    // same mdd_irq_restore.
    u32 e = ERR_BUS_SEMAPHORE;
    if (a28_sem_take(o, 1)) {
        const u16 d = mdk_read(p->reg_base, p->dir_reg);
        mdk_write(p->reg_base, p->dir_reg, outputs ? d | p->dir_mask : d & ~p->dir_mask);
        a28_sem_release(o);
        e = 0;
    }
    mdd_irq_restore(m);
    return e;
}

u32 a28_control_port(channel_node* n, u32 code, u16* length, void* data) {
    const a28_port* p = a28_data<a28_port>(n);
    // The channel's kind is the first word of its open record. It decides whether the direction
    // codes below are allowed: a pure input refuses both.
    const bool input = a28_rec16(n, 0) == CHK_DIGITAL_IN;
    switch (code) {
        case CHC_STATUS: return mdk_answer32(p->reg_base, length, data);
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(a28_rec16(n, REC_FLAGS), length, data);
        case CHC_LIST_CODES: return mdk_list_codes(PORT_CODES, sizeof PORT_CODES / 2, length, data);
        case CHC_SET_EVENT_HANDLE:
        // The length is passed by value, so a28_port_events can check it but cannot report one
        // back.
        case CHC_ATTACH_EVENT: return a28_port_events(n, code, mdd_get16(length), data);
        case CHC_SET_BITS:
        case CHC_CLEAR_BITS:
            if (input) return ERR_NO_ACCESS_SERVICE;
            return port_direction(n, code == CHC_SET_BITS);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}
constexpr channel_control_fn a28_control_port_r4 = a28_map_b_entry<a28_control_port>;

u32 port_close(channel_node* n) {
    // Closing undoes the open and any event registration in reverse: event enables off, node
    // returned, lines back to inputs, then the line claims and the edge units. The units come last
    // because they are found from the port's own unit_status.
    a28_object* o = a28_owner(n);
    a28_port* p = a28_data<a28_port>(n);
    const a28_map& m = a28_regs(o);
    const bool map_b = m.b;
    // A close is not refused when the semaphore is busy. took records the result, so that only a
    // semaphore obtained here is released at the end.
    const bool took = a28_sem_take(o, 1);
    const u16 b = p->reg_base;
    // The enables go off before the node is given back, so these bits raise no new events while
    // their node leaves the list. Without a registration en_a and en_b add nothing to clear.
    mdk_write(b, m.enable_a, mdk_read(b, m.enable_a) & ~p->en_a);
    mdk_write(b, m.enable_b, mdk_read(b, m.enable_b) & ~p->en_b);
    // Giving back the last node on the module also disconnects its interrupt.
    if (p->node) a28_node_give(o, ptr_at<a28_irq_node>(p->node));
    p->node = 0;
    mdk_write(b, p->dir_reg, mdk_read(b, p->dir_reg) & ~p->dir_mask);
    const u16 first = a28_rec16(n, REC_FIRST), last = a28_rec16(n, REC_LAST);
    const bool exclusive = a28_rec16(n, REC_FLAGS) & FLAG_EXCLUSIVE;
    for (u16 l = first; l <= last; ++l) {
        // The test keeps the count from dropping below zero.
        if (o->use[l]) --o->use[l];
        if (map_b) {
            a28_unclaim(o, l, exclusive);
        } else {
            u16 reg, bit;
            claim_place_a(l, &reg, &bit);
            mdk_write(b, reg, mdk_read(b, reg) & ~bit);
        }
    }
    // Edge units are recognised by the value in unit_status, not by its index, because direct
    // lines on map B store their own status bits in the same array. If an entry equals the edge
    // bit of unit 1, units becomes 2, which is then shifted to that unit's claim bit.
    u16 units = 0;
    for (u32 i = 0; i < A28_UNITS; ++i)
        for (u16 u = 0; u < A28_UNITS; ++u)
            if (p->unit_status[i] == a28_edge_bit(m, u)) units = static_cast<u16>(units | 1u << u);
    if (units) {
        if (map_b)
            a28_control_update(o, 0, static_cast<u16>(units << A28_B_CLAIM_EDGE0));
        else
            mdk_write(b, A28_A_CLAIM, mdk_read(b, A28_A_CLAIM) & ~(units << A28_A_CLAIM_EDGE0));
    }
    if (took) a28_sem_release(o);
    return 0;
}

// Map A: lines 0-15 and 20-35 by whole nibbles, 16-18 and 36-38 one at a
// time, every port exclusive.
u32 open_port_a(channel_node* n, a28_object* o, const u8* r, a28_port* p) {
    const u16 kind = mdd_get16(r), first = mdd_get16(r + REC_FIRST), last = mdd_get16(r + REC_LAST);
    const u16 b = o->reg_base;
    // Direct lines must be tested first: 16 and 36 are divisible by 4 too and would otherwise pass
    // as nibble starts.
    if (a28_direct_line(first)) {
        if (o->variant == A28_VARIANT_NO_DIRECT) return param_error(REC_FIRST);
        if (last != first) return param_error(REC_LAST);
    } else if (first % 4 == 0) {
        if (last > a28_segment_last(a28_segment_of(first)) || (last - first + 1) % 4)
            return param_error(REC_LAST);
    } else {
        return param_error(REC_FIRST);
    }
    if (!(mdd_get16(r + REC_FLAGS) & FLAG_EXCLUSIVE)) return param_error(REC_FLAGS);
    for (u16 l = first; l <= last; ++l) {
        u16 reg, bit;
        claim_place_a(l, &reg, &bit);
        // All lines are tested before the first is claimed, so an open refused here leaves no
        // claim behind.
        if (mdk_read(b, reg) & bit) return ERR_DEVICE_IN_USE;
    }
    for (u16 l = first; l <= last; ++l) {
        u16 reg, bit;
        claim_place_a(l, &reg, &bit);
        mdk_write(b, reg, mdk_read(b, reg) | bit);
    }
    u16 dir = 0;
    for (u16 l = first; l <= last; ++l)
        dir = static_cast<u16>(dir | 1u << a28_a_direction_shift(l));
    p->dir_reg = A28_A_DIRECTION;
    p->dir_mask = dir;
    const u16 d = mdk_read(b, A28_A_DIRECTION);
    // Only a pure output starts driving its lines. An input/output port starts as input, like an
    // input port, until code 171 turns it.
    mdk_write(b, A28_A_DIRECTION, kind == CHK_DIGITAL_OUT ? d | dir : d & ~dir);
    p->out_reg = a28_out_reg(A28_MAP_A, first);
    p->in_reg = a28_in_reg(A28_MAP_A, first);
    p->shift = a28_line_shift(A28_MAP_A, first);
    const u16 count = static_cast<u16>(last - first + 1);
    // Four lines at shift 8 give ((1 << 4) - 1) << 8 = 0x0F00.
    p->line_mask = count == 16 ? 0xFFFF : static_cast<u16>(((1u << count) - 1) << p->shift);
    (void)n;
    return 0;
}

// Map B: any range inside one segment; inputs may be shared.
u32 open_port_b(channel_node* n, a28_object* o, const u8* r, a28_port* p) {
    const u16 kind = mdd_get16(r), first = mdd_get16(r + REC_FIRST), last = mdd_get16(r + REC_LAST);
    const u16 b = o->reg_base;
    // A port uses one input, one output and one direction register, all chosen from its first
    // line, so it cannot cross into another segment.
    if (last > a28_segment_last(a28_segment_of(first))) return param_error(REC_FIRST);
    if (a28_direct_line(first) && o->variant == A28_VARIANT_NO_DIRECT)
        return param_error(REC_FIRST);
    const bool exclusive = mdd_get16(r + REC_FLAGS) & FLAG_EXCLUSIVE;
    if (kind != CHK_DIGITAL_IN && !exclusive) return param_error(REC_FLAGS);
    // Only an exclusive open looks for an exclusive claim. The check covers the whole range before
    // any line is claimed, so a refusal changes no entry.
    if (exclusive)
        for (u16 l = first; l <= last; ++l)
            if (a28_claimed_exclusive(o, l)) return ERR_DEVICE_IN_USE;
    for (u16 l = first; l <= last; ++l) a28_claim(o, l, exclusive);
    p->dir_reg = a28_b_direction_reg(first);
    p->out_reg = a28_out_reg(A28_MAP_B, first);
    p->in_reg = a28_in_reg(A28_MAP_B, first);
    p->shift = a28_line_shift(A28_MAP_B, first);
    const u16 count = static_cast<u16>(last - first + 1);
    // The shift is done in 32 bits, so 16 lines give 0x10000 - 1 = 0xFFFF without a special case.
    p->line_mask = static_cast<u16>(((1u << count) - 1) << p->shift);
    p->dir_mask = p->line_mask;
    const u16 d = mdk_read(b, p->dir_reg);
    mdk_write(b, p->dir_reg, kind == CHK_DIGITAL_OUT ? d | p->dir_mask : d & ~p->dir_mask);
    (void)n;
    return 0;
}

// ---- the enable switch ----------------------------------------------------------------------------

u32 switch_read(channel_node* n, void* value) {
    a28_object* o = a28_owner(n);
    // The two maps have opposite senses: on map B a set bit means outputs on, on map A a set bit
    // means outputs off.
    const u16 b = a28_data<a28_switch>(n)->reg_base;
    const bool on = a28_map_b(o) ? (mdk_read(b, A28_B_CONTROL_PLAIN) & A28_B_OUTPUTS_ON)
                                 : !(mdk_read(b, A28_A_OUT_DIRECT) & A28_A_OUTPUTS_OFF);
    *static_cast<u8*>(value) = on ? 1 : 0;
    return 0;
}

u32 switch_write(channel_node* n, u32 value) {
    a28_object* o = a28_owner(n);
    const u16 b = a28_data<a28_switch>(n)->reg_base;
    // Only the low byte counts, so a value of 0x100 switches the outputs off.
    const bool on = (value & 0xFF) != 0;
    if (!a28_sem_take(o, 1)) return ERR_BUS_SEMAPHORE;
    if (a28_map_b(o)) {
        const u16 c = mdk_read(b, A28_B_CONTROL_PLAIN);
        // The value written has the semaphore bit clear, so one write both sets the switch and
        // gives up the semaphore. That is why this path returns without a28_sem_release.
        mdk_write(b, A28_B_CONTROL_PLAIN,
                  ((c & ~A28_B_OUTPUTS_ON) | (on ? A28_B_OUTPUTS_ON : 0)) & ~A28_B_SEMAPHORE);
        return 0;
    }
    const u16 v = mdk_read(b, A28_A_OUT_DIRECT);
    mdk_write(b, A28_A_OUT_DIRECT, on ? v & ~A28_A_OUTPUTS_OFF : v | A28_A_OUTPUTS_OFF);
    a28_sem_release(o);
    return 0;
}

u32 switch_close(channel_node* n) {
    a28_object* o = a28_owner(n);
    const u16 b = a28_data<a28_switch>(n)->reg_base;
    // Only an exclusive open set the claim bit, so only its close may clear it. The outputs keep
    // the state last written.
    if (a28_rec16(n, REC_FLAGS) & FLAG_EXCLUSIVE) {
        const u32 m = mdd_irq_save_disable();
        if (a28_map_b(o))
            a28_control_update(o, 0, A28_B_SWITCH_CLAIMED);
        else
            mdk_write(b, A28_A_CLAIM, mdk_read(b, A28_A_CLAIM) & ~A28_A_CLAIM_SWITCH);
        mdd_irq_restore(m);
    }
    if (o->switch_count) --o->switch_count;
    return 0;
}

}  // namespace

// ---- claims on map B ------------------------------------------------------------------------

bool a28_claimed_exclusive(const a28_object* o, u16 line) {
    // Each table access first selects the line through the shared index register, so the object is
    // const but the module's state changes. Nothing else may move the index between the two
    // accesses.
    mdk_write(o->reg_base, A28_B_CLAIM_INDEX, line);
    return mdk_read(o->reg_base, A28_B_CLAIM_READ) & A28_B_CLAIM_EXCLUSIVE;
}

u16 a28_claim_users(const a28_object* o, u16 line) {
    mdk_write(o->reg_base, A28_B_CLAIM_INDEX, line);
    return mdk_read(o->reg_base, A28_B_CLAIM_UPDATE) & A28_B_CLAIM_USERS;
}

void a28_claim(const a28_object* o, u16 line, bool exclusive) {
    mdk_write(o->reg_base, A28_B_CLAIM_INDEX, line);
    // The entry is read and written back after a single index write. The exclusive mark is sticky:
    // a shared claim on a line already marked keeps it.
    const u16 e = mdk_read(o->reg_base, A28_B_CLAIM_UPDATE);
    const u16 users = static_cast<u16>(((e & A28_B_CLAIM_USERS) + 1) & A28_B_CLAIM_USERS);
    const bool x = (e & A28_B_CLAIM_EXCLUSIVE) || exclusive;
    mdk_write(o->reg_base, A28_B_CLAIM_UPDATE, users | (x ? A28_B_CLAIM_EXCLUSIVE : 0));
}

void a28_unclaim(const a28_object* o, u16 line, bool exclusive) {
    mdk_write(o->reg_base, A28_B_CLAIM_INDEX, line);
    const u16 e = mdk_read(o->reg_base, A28_B_CLAIM_UPDATE);
    const u16 users = static_cast<u16>(e & A28_B_CLAIM_USERS ? (e & A28_B_CLAIM_USERS) - 1 : 0);
    // The mark survives only while users remain and the one leaving did not hold it. With two
    // users, one of them exclusive, a shared close leaves one user and the mark; an exclusive
    // close leaves one user without it.
    const bool keep = (e & A28_B_CLAIM_EXCLUSIVE) && !exclusive && users;
    mdk_write(o->reg_base, A28_B_CLAIM_UPDATE, users | (keep ? A28_B_CLAIM_EXCLUSIVE : 0));
}

// ---- the kinds' constructors ------------------------------------------------------------------

u32 a28_open_port(channel_node* n, void* object, const u8* r) {
    a28_object* o = a28_obj(object);
    const u16 kind = mdd_get16(r), first = mdd_get16(r + REC_FIRST), last = mdd_get16(r + REC_LAST);
    if (first == A28_LINE_NONE || first >= A28_LINES) return param_error(REC_FIRST);
    // This also rejects an empty or reversed range, so the line loops here and in port_close run
    // at least once and stay within the use array.
    if (last == A28_LINE_NONE || last >= A28_LINES || last < first) return param_error(REC_LAST);
    if (mdd_get16(r + REC_READ) != 1) return param_error(REC_READ);
    if (kind != CHK_DIGITAL_IN && mdd_get16(r + REC_WRITE) != 1) return param_error(REC_WRITE);
    a28_port* p = a28_data<a28_port>(n);
    p->reg_base = o->reg_base;
    const u32 e = a28_map_b(o) ? open_port_b(n, o, r, p) : open_port_a(n, o, r, p);
    // Both map variants make their checks before their first claim, so this return needs no
    // undoing, and the use counts are raised only for ports that did open.
    if (e) return e;
    const u8 type = last - first > 7 ? DT_USHORT : DT_UCHAR;
    mdd_chan_set_reader(n, type, mdk_fn(port_read), 0);
    if (kind != CHK_DIGITAL_IN) mdd_chan_set_writer(n, type, mdk_fn(port_write), 0);
    mdd_chan_set_control(n, a28_map_b(o) ? a28_control_port_r4 : a28_control_port);
    mdd_chan_set_closer(n, port_close);
    if (o->variant == A28_VARIANT_COUNTERS) n->access |= CHANNEL_ACCESS_EVENTS;
    // port_close lowers the same counts over the same range; a28_query_value reports them.
    for (u16 l = first; l <= last; ++l) ++o->use[l];
    return 0;
}

u32 a28_open_switch(channel_node* n, void* object, const u8* r) {
    a28_object* o = a28_obj(object);
    if (mdd_get16(r + REC_FIRST)) return param_error(REC_FIRST);
    if (mdd_get16(r + REC_LAST)) return param_error(REC_LAST);
    if (mdd_get16(r + REC_READ) != 1) return param_error(REC_READ);
    if (mdd_get16(r + REC_WRITE) != 1) return param_error(REC_WRITE);
    const u16 b = o->reg_base;
    // A switch opened without the flag still fails on a claimed switch but leaves no claim itself,
    // so several such channels can be open together.
    const bool claim = mdd_get16(r + REC_FLAGS) & FLAG_EXCLUSIVE;
    if (a28_map_b(o)) {
        if (mdk_read(b, A28_B_CONTROL_PLAIN) & A28_B_SWITCH_CLAIMED) return ERR_DEVICE_IN_USE;
        if (claim) a28_control_update(o, A28_B_SWITCH_CLAIMED, 0);
    } else {
        const u16 c = mdk_read(b, A28_A_CLAIM);
        if (c & A28_A_CLAIM_SWITCH) return ERR_DEVICE_IN_USE;
        if (claim) mdk_write(b, A28_A_CLAIM, c | A28_A_CLAIM_SWITCH);
    }
    a28_data<a28_switch>(n)->reg_base = b;
    mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(switch_read), 0);
    mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(switch_write), 0);
    mdd_chan_set_closer(n, switch_close);
    ++o->switch_count;
    return 0;
}

u32 a28_query_value(void* object, void* request, void* answer) {
    const a28_object* o = a28_obj(object);
    const u8* q = static_cast<const u8*>(request);
    const u32 kind = mdd_get32(q), index = mdd_get32(q + 4);
    // This range test relies on the three port kinds having consecutive codes. For them the index
    // is a line number; for the switch it is ignored.
    if (kind >= CHK_DIGITAL_IN && kind <= CHK_DIGITAL_IO) {
        // Only lines 0-38 have counters.
        if (index >= A28_LINES) return ERR_DEVICE_NOT_AVAILABLE;
        mdd_put16(answer, o->use[index]);
        return 0;
    }
    if (kind == CHK_BIT) {
        mdd_put16(answer, o->switch_count);
        return 0;
    }
    return ERR_DEVICE_NOT_AVAILABLE;
}

// ---- what the framework asks of the module code -----------------------------------------------

class_descriptor mdd_class = {.version_digit = '2',
                              .version_letter = 'A',
                              .release_letter = 'B',
                              .build = 1,
                              .day = 9,
                              .month = 1,
                              .year = 2014,
                              .module_id = A28_MODULE_ID,
                              .key = A28_KEY,
                              .object_size = sizeof(a28_object),
                              .models = "Y-A28",
                              .maker = "Digital I/O module",
                              .authors = "PK"};

const char mdd_version_text[] = "2.A.001";

const revision_entry mdd_revisions[] = {
    {0x0000, 'A'}, {0x0100, 'B'}, {0x0101, 'B'}, {0x0102, 'B'},
    {0x0100, 'D'}, {0x0101, 'D'}, {0x0102, 'D'}, {MDD_REVISION_END, MDD_REVISION_END}};

// The size must match object_size in mdd_class, so both are taken from a28_object.
void* mdd_construct(void* object) { return mdk_construct(object, sizeof(a28_object)); }

void mdd_fill_methods() {
    mdk_fill_methods({.isr = a28_isr,
                      .start = a28_start,
                      .stop = a28_stop,
                      .open = a28_open_channel,
                      .query = a28_query_value});
}
