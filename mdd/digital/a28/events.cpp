// The Y-A28 driver's events: the pool of interrupt nodes, the module
// interrupt's connection, the registration of port events on the edge
// units and direct lines, and the interrupt dispatch of both maps.
#include "a28.h"

namespace {
a28_irq_node* node_at(u32 a) { return ptr_at<a28_irq_node>(a); }
u16 bit_count(u16 v) { return static_cast<u16>(__builtin_popcount(v)); }
}  // namespace

// ---- the node pool ---------------------------------------------------------------------------

a28_irq_node* a28_node_take(a28_object* o) {
    a28_irq_node* n = nullptr;
    u32 m = mdd_irq_save_disable();
    if (o->free) {
        n = node_at(o->free);
        o->free = n->next;
    }
    mdd_irq_restore(m);
    // Nodes are never given back to the kernel: once the pool has held as
    // many as are registered at once, registration allocates nothing.
    if (!n) n = static_cast<a28_irq_node*>(mdd_kernel_alloc(sizeof(a28_irq_node)));
    if (!n) return nullptr;
    mdd_zero(n, sizeof *n);
    m = mdd_irq_save_disable();
    n->prev = o->last;
    if (o->last)
        node_at(o->last)->next = addr_of(n);
    else
        o->first = addr_of(n);
    o->last = addr_of(n);
    mdd_irq_restore(m);
    return n;
}

void a28_node_give(a28_object* o, a28_irq_node* n) {
    u32 m = mdd_irq_save_disable();
    if (n->prev)
        node_at(n->prev)->next = n->next;
    else
        o->first = n->next;
    if (n->next)
        node_at(n->next)->prev = n->prev;
    else
        o->last = n->prev;
    mdd_zero(n, sizeof *n);
    n->next = o->free;
    o->free = addr_of(n);
    const bool empty = o->first == 0;
    mdd_irq_restore(m);
    if (empty) mdk_irq_disconnect(o, &o->connected);
}

u32 a28_connect(a28_object* o) { return mdk_irq_connect(o, &o->connected); }

u32 a28_node_delivery(a28_irq_node* n, u32 code, u16 length, const void* data) {
    const u8* d = static_cast<const u8*>(data);
    if (code == CHC_SET_EVENT_HANDLE) {
        // The interrupt service writes into the target: only a live block
        // channel is taken.
        const u32 target = mdd_get32(d);
        if (u32 e = mdk_check_target(target)) return e;
        n->target = target;
        n->function = n->arg1 = n->arg2 = 0;
        return 0;
    }
    if (length < MDK_ATTACH_LENGTH) return ERR_IN_PARAM_COUNT;
    n->arg1 = mdd_get32(d);
    n->arg2 = mdd_get32(d + 4);
    n->function = mdd_get32(d + 12);
    n->target = 0;
    return 0;
}

// ---- port registration ---------------------------------------------------------------------------

namespace {

// The lines of a port registration: its first line, how many, and the
// masks of those that report kind A and kind B events.
struct port_lines {
    u16 first, count, mask_a, mask_b;
    u16 any() const { return mask_a | mask_b; }
    bool wanted(u16 j) const { return (any() >> j) & 1; }
};

constexpr u16 ALL_UNITS = (1u << A28_UNITS) - 1;

// The edge units claimed on the module, as bits 0-2.
u16 edge_claims(const a28_object* o) {
    const u16 b = o->reg_base;
    return a28_map_b(o) ? (mdk_read(b, A28_B_CONTROL_PLAIN) >> A28_B_CLAIM_EDGE0) & ALL_UNITS
                        : (mdk_read(b, A28_A_CLAIM) >> A28_A_CLAIM_EDGE0) & ALL_UNITS;
}

// Step 1: enough edge units for the lines that want events (or, on map B,
// their direct bits free).
u32 check_room(const a28_object* o, const port_lines& l) {
    const a28_map& m = a28_regs(o);
    if (!a28_direct_line(l.first))
        return bit_count(l.any()) > bit_count(static_cast<u16>(~edge_claims(o) & ALL_UNITS))
                   ? ERR_DEVICE_IN_USE
                   : 0;
    if (!m.b) return 0;
    const u16 used = mdk_read(o->reg_base, m.enable_a) | mdk_read(o->reg_base, m.enable_b);
    for (u16 j = 0; j < l.count; ++j)
        if (l.wanted(j) && (used & a28_direct_bit(l.first + j))) return ERR_DEVICE_IN_USE;
    return 0;
}

// Step 3 for direct lines: their own bits (map A: the first line's bit
// for the whole port).
void take_direct(const a28_object* o, const port_lines& l, a28_port* p) {
    if (!a28_map_b(o)) {
        if (l.mask_a) p->en_a |= a28_direct_bit(l.first);
        if (l.mask_b) p->en_b |= a28_direct_bit(l.first);
        return;
    }
    for (u16 j = 0; j < l.count; ++j) {
        const u16 bit = a28_direct_bit(l.first + j);
        if (l.mask_a >> j & 1) p->en_a |= bit;
        if (l.mask_b >> j & 1) p->en_b |= bit;
        if (l.wanted(j)) {
            p->unit_status[j] = bit;
            p->line_bits[j] = static_cast<u16>(1u << j);
        }
    }
}

// Step 3 for the other lines: a free edge unit each, set to watch it.
void take_units(a28_object* o, const port_lines& l, a28_port* p) {
    const a28_map& m = a28_regs(o);
    const u16 b = o->reg_base;
    u16 claimed = edge_claims(o);
    for (u16 j = 0; j < l.count; ++j) {
        if (!l.wanted(j)) continue;
        u16 unit = 0;
        while (unit < A28_UNITS && (claimed >> unit & 1)) ++unit;
        if (unit == A28_UNITS) continue;  // none left for this line
        mdk_write(b, a28_select_reg(m, unit), a28_select_value(m, l.first + j));
        const u16 status = a28_edge_bit(m, unit);
        p->unit_status[unit] = status;
        p->line_bits[unit] = static_cast<u16>(1u << j);
        claimed = static_cast<u16>(claimed | 1u << unit);
        if (l.mask_a >> j & 1) p->en_a |= status;
        if (l.mask_b >> j & 1) p->en_b |= status;
        if (!m.b)
            mdk_write(
                b, A28_A_CLAIM,
                mdk_read(b, A28_A_CLAIM) | static_cast<u16>(1u << (A28_A_CLAIM_EDGE0 + unit)));
    }
    if (m.b) a28_control_update(o, static_cast<u16>(claimed << A28_B_CLAIM_EDGE0), 0);
}

}  // namespace

u32 a28_port_events(channel_node* ch, u32 code, u16 length, const void* data) {
    a28_object* o = a28_owner(ch);
    a28_port* p = a28_data<a28_port>(ch);
    const a28_map& m = a28_regs(o);
    const u16 b = o->reg_base;
    if (code == CHC_SET_EVENT_HANDLE) {
        if (u32 e = mdk_check_target(mdd_get32(data))) return e;
    } else if (length < MDK_ATTACH_LENGTH) {
        return ERR_IN_PARAM_COUNT;
    }
    // A channel registers once: a further code 100 or 145 replaces where
    // its events go and takes no further node or unit.
    if (p->node) return a28_node_delivery(node_at(p->node), code, length, data);

    const u16 first = a28_rec16(ch, REC_FIRST), last = a28_rec16(ch, REC_LAST);
    const u16 count = static_cast<u16>(last - first + 1);
    const u16 span = count >= 16 ? 0xFFFF : static_cast<u16>((1u << count) - 1);
    const port_lines l = {first, count, static_cast<u16>(a28_rec16(ch, REC_MASK_A) & span),
                          static_cast<u16>(a28_rec16(ch, REC_MASK_B) & span)};
    // 1. Enough units (or free direct bits), 2. the node.
    if (u32 e = check_room(o, l)) return e;
    a28_irq_node* n = a28_node_take(o);
    if (!n) return ERR_NOT_ENOUGH_MEMORY;
    p->node = addr_of(n);
    // 3. The lines.
    if (l.any()) {
        if (a28_direct_line(first))
            take_direct(o, l, p);
        else
            take_units(o, l, p);
        mdk_write(b, m.enable_a, mdk_read(b, m.enable_a) | p->en_a);
        mdk_write(b, m.enable_b, mdk_read(b, m.enable_b) | p->en_b);
    }
    // 4. The node's record of it.
    for (u32 i = 0; i < A28_UNITS; ++i) {
        n->unit_status[i] = p->unit_status[i];
        n->line_bits[i] = p->line_bits[i];
    }
    a28_node_delivery(n, code, length, data);
    n->bits = p->en_a | p->en_b;
    n->kind = a28_rec16(ch, 0);
    // 5. Acknowledge what is pending on these bits, 6. connect.
    mdk_write(b, m.status_a, n->bits);
    mdk_write(b, m.status_b, n->bits);
    if (u32 e = a28_connect(o)) {
        a28_node_give(o, n);
        p->node = 0;
        return e;
    }
    return 0;
}

// ---- dispatch --------------------------------------------------------------------------------------

namespace {
constexpr u32 MAX_PASSES = 65535;
constexpr u16 A_EDGE_BITS = 7u << A28_A_IRQ_EDGE0;

void deliver(const a28_irq_node* n, u16 length, const void* data) {
    if (n->function) {
        ptr_at<void(u32, u32, u32, const void*)>(n->function)(n->arg1, n->arg2, length, data);
    } else if (n->target) {
        u16 l = length;
        mdd_chan_write_block_old(ptr_at<channel_node>(n->target), &l, data);
    }
}

void dispatch(a28_object* o, const a28_map& m) {
    const bool map_b = m.b;
    const u16 b = o->reg_base;
    const u16 sa = m.status_a, sb = m.status_b;
    if (!o->first) {
        mdk_write(b, sa, 0xFFFF);
        mdk_write(b, sb, 0xFFFF);
        return;
    }
    for (u32 pass = 0; pass < MAX_PASSES; ++pass) {
        const u16 a = mdk_read(b, sa), bb = mdk_read(b, sb);
        if (!a && !bb) return;
        const a28_irq_node* n = nullptr;
        for (u32 x = o->first; x; x = node_at(x)->next)
            if (node_at(x)->bits & a) {
                n = node_at(x);
                break;
            }
        if (!n) {
            // Causes that no channel claims: acknowledged, not delivered.
            mdk_write(b, sa, a);
            mdk_write(b, sb, bb);
            continue;
        }
        const bool met_b = (n->bits & bb) != 0;
        u8 data[12] = {};
        u16 length = 0;
        if (n->kind == CHK_COUNTER) {
            mdd_put32(data, met_b ? 3 : 1);
            length = 4;
        } else if (n->kind != CHK_WATCHDOG) {
            u16 wa = 0, wb = 0;
            if (!map_b && !(n->bits & A_EDGE_BITS)) {
                wa = 1;
                wb = met_b ? 1 : 0;
            } else {
                for (u32 i = 0; i < A28_UNITS; ++i) {
                    if (n->unit_status[i] & a) wa |= n->line_bits[i];
                    if (met_b && (n->unit_status[i] & bb)) wb |= n->line_bits[i];
                }
            }
            mdd_put16(data, wa);
            mdd_put16(data + 6, wb);
            length = 12;
        }
        deliver(n, length, data);
        if (map_b) {
            if (met_b) mdk_write(b, sb, n->bits);
            mdk_write(b, sa, n->bits);
        } else {
            mdk_write(b, sa, n->bits);
            if (met_b) mdk_write(b, sb, n->bits);
        }
    }
}
}  // namespace

void a28_dispatch_irq(a28_object* o) { dispatch(o, A28_MAP_A); }
void a28_dispatch_irq_r4(a28_object* o) { dispatch(o, A28_MAP_B); }

void a28_isr(void* object, const class_descriptor*) {
    a28_object* o = a28_obj(object);
    // Before the start there is no register base to read.
    if (o->base.par.state != MDD_STATE_STARTED) return;
    if (a28_map_b(o))
        a28_dispatch_irq_r4(o);
    else
        a28_dispatch_irq(o);
}
