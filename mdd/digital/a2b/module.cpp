// The Y-A2B programmable-logic module driver: register channels of 8 or 16
// bits and interrupt-line channels on the interrupt register's bits.
#include "a2b.h"

namespace {

a2b_object* obj(void* o) { return static_cast<a2b_object*>(o); }
// The node keeps its owner as a 32-bit address, which is turned back into a pointer here.
a2b_object* owner(channel_node* n) { return ptr_at<a2b_object>(n->owner); }
a2b_channel* data(channel_node* n) { return reinterpret_cast<a2b_channel*>(mdd_chan_data(n)); }
// Reads a field of the open record kept with the node, which is why A2B_NODE reserves
// A2B_RECORD_USED bytes for it. The control handler still needs the flags after the open.
u16 rec16(channel_node* n, u32 at) { return mdd_get16(mdd_chan_record(n) + at); }

// Passed to mdk_start by a2b_start. The base kept here is copied into each channel at its open, so
// channels opened earlier would not follow a later change.
u32 a2b_init(void* object, const mdk_identity& id) {
    obj(object)->reg_base = id.base;
    return 0;
}
constexpr mdk_start_table START = {true, MDK_SRC_NONE, MDK_SRC_NONE};
u32 a2b_start(void* object, const class_descriptor*) {
    // The list is emptied before mdk_start runs, so a walk of it from then on ends at once.
    obj(object)->first = 0;
    return mdk_start(object, START, a2b_init);
}

// ---- the interrupt list ------------------------------------------------------------------------

// Joins at the tail (once: a listed channel is updated in place), connects
// the interrupt for the first and reads the interrupt register once.
u32 join(a2b_object* o, channel_node* n) {
    a2b_channel* c = data(n);
    // The interrupt routine walks the same links, so it must not run while they are half changed.
    const u32 m = mdd_irq_save_disable();
    // Adding a listed node again would break the chain: clearing its next link drops the nodes
    // after it, and a node that is already the tail would be linked to itself, so the walk would
    // never end.
    if (!c->listed) {
        c->next = 0;
        if (!o->first) {
            o->first = addr_of(n);
        } else {
            u32 a = o->first;
            while (data(ptr_at<channel_node>(a))->next) a = data(ptr_at<channel_node>(a))->next;
            data(ptr_at<channel_node>(a))->next = addr_of(n);
        }
        c->listed = 1;
    }
    // Runs at each join, not just the first; o->connected is the state that leave tests before it
    // disconnects.
    const u32 e = mdk_irq_connect(o, &o->connected);
    mdk_read(o->reg_base, A2B_R_IRQ);
    mdd_irq_restore(m);
    return e;
}

// Leaves the list; the last one out disconnects (register 128 := 0) and
// reads the interrupt register once.
void leave(a2b_object* o, channel_node* n) {
    a2b_channel* c = data(n);
    const u32 m = mdd_irq_save_disable();
    // A channel that never joined passes through untouched, so closing can call this without a
    // test.
    if (c->listed) {
        if (o->first == addr_of(n)) {
            o->first = c->next;
        } else {
            // With a list A, B, C, removing B finds A as the node whose next is B and points it at
            // C. The links run one way, so the predecessor has to be searched for.
            for (u32 a = o->first; a; a = data(ptr_at<channel_node>(a))->next) {
                a2b_channel* p = data(ptr_at<channel_node>(a));
                if (p->next == addr_of(n)) {
                    p->next = c->next;
                    break;
                }
            }
        }
        // Lets the channel join again later; join clears the stale next link itself.
        c->listed = 0;
        // Other channels may still depend on the interrupt, so it is disconnected only when the
        // list has become empty.
        if (!o->first && o->connected) {
            mdk_irq_disconnect(o, &o->connected);
            mdk_read(o->reg_base, A2B_R_IRQ);
        }
    }
    mdd_irq_restore(m);
}

// Reads the interrupt register once and serves each listed channel from that one value, so
// channels with overlapping masks see the same bits.
void a2b_isr(void* object, const class_descriptor*) {
    a2b_object* o = obj(object);
    const u16 v = mdk_read(o->reg_base, A2B_R_IRQ);
    for (u32 a = o->first; a;) {
        channel_node* n = ptr_at<channel_node>(a);
        a2b_channel* c = data(n);
        // The next link is taken before the event goes out, so the walk does not touch this node
        // again after the notification.
        a = c->next;
        // A channel gets only its own bits: a register value of 0x0015 with mask 0x0006 delivers
        // 0x0004, as two bytes.
        const u16 bits = v & c->mask;
        if (!bits) continue;
        u8 b[2];
        mdd_put16(b, bits);
        mdd_event_notify(c->event, sizeof b, b);
    }
}

// ---- channels -------------------------------------------------------------------------------------

constexpr u16 IRQ_CODES[] = {CHC_SET_EVENT_HANDLE, CHC_ATTACH_EVENT, CHC_EVENTS_ENABLED,
                             CHC_STATUS};

// Serves both channel kinds. Attaching a callback needs flag 0x8000, which a register channel
// cannot have because its open demands zero flags; setting an event handle has no such condition.
u32 control_irq(channel_node* n, u32 code, u16* length, void* d) {
    a2b_channel* c = data(n);
    const bool events = rec16(n, REC_FLAGS) & 0x8000;
    switch (code) {
        case CHC_EVENTS_ENABLED: return mdk_events_enabled(rec16(n, REC_FLAGS), length, d);
        case CHC_LIST_CODES: return mdk_list_codes(IRQ_CODES, sizeof IRQ_CODES / 2, length, d);
        case CHC_SET_EVENT_HANDLE:
            // The target is checked before the reset, so a refused one leaves the present event as
            // it was. The attach below tests its flag and length first for the same reason.
            if (u32 e = mdk_check_target(mdd_get32(d))) return e;
            mdd_event_reset(c->event);
            mdk_event_set_target(c->event, mdd_get32(d));
            return join(owner(n), n);
        case CHC_ATTACH_EVENT:
            if (!events) return ERR_NO_ACCESS_SERVICE;
            if (mdd_get16(length) < MDK_ATTACH_LENGTH) return ERR_IN_PARAM_COUNT;
            mdd_event_reset(c->event);
            mdk_event_attach(c->event, mdd_get16(length), d);
            return join(owner(n), n);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

// Every channel that joined the list leaves it at its close, register
// channels too (code 100 lists them with an empty mask).
u32 close_channel(channel_node* n) {
    leave(owner(n), n);
    return 0;
}

// The four register handlers make no checks of their own: open_register has already fixed the
// address range and, for 16-bit access, the even address.
u32 read8(channel_node* n, void* v) {
    *static_cast<u8*>(v) = mdk_read8(data(n)->reg_base, data(n)->address);
    return 0;
}
u32 write8(channel_node* n, u32 v) {
    mdk_write8(data(n)->reg_base, data(n)->address, v);
    return 0;
}
u32 read16(channel_node* n, void* v) {
    mdd_put16(v, mdk_read(data(n)->reg_base, data(n)->address));
    return 0;
}
u32 write16(channel_node* n, u32 v) {
    mdk_write(data(n)->reg_base, data(n)->address, v);
    return 0;
}

// Checks the record field by field, and the first bad field decides the error. The channel data is
// not written until all checks have passed.
u32 open_register(channel_node* n, void* object, const u8* r) {
    const u16 a = mdd_get16(r + REC_FIRST), width = mdd_get16(r + REC_WIDTH);
    if (a < A2B_R_FIRST || a > A2B_R_LAST || mdd_get16(r + REC_LAST) != a)
        return param_error(REC_FIRST);
    // A 16-bit register must start at an even address; an odd address is accepted only with width
    // 1.
    if ((width != 1 && width != 2) || (width == 2 && (a & 1))) return param_error(REC_WIDTH);
    if (mdd_get16(r + REC_FLAGS) != 0) return param_error(REC_FLAGS);
    if (mdd_get16(r + REC_ZERO) != 0) return param_error(REC_ZERO);
    if (mdd_get16(r + REC_ONE_A) != 1) return param_error(REC_ONE_A);
    if (mdd_get16(r + REC_ONE_B) != 1) return param_error(REC_ONE_B);
    a2b_channel* c = data(n);
    c->reg_base = obj(object)->reg_base;
    c->address = a;
    mdd_event_reset(c->event);
    if (width == 1) {
        mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(read8), 0);
        mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(write8), 0);
    } else {
        mdd_chan_set_reader(n, DT_USHORT, mdk_fn(read16), 0);
        mdd_chan_set_writer(n, DT_USHORT, mdk_fn(write16), 0);
    }
    mdd_chan_set_control(n, control_irq);
    mdd_chan_set_closer(n, close_channel);
    return 0;
}

// Opens a channel that delivers interrupt bits as events. It sets no reader or writer, so its data
// comes only through a2b_isr.
u32 open_lines(channel_node* n, void* object, const u8* r) {
    const u16 first = mdd_get16(r + REC_FIRST), last = mdd_get16(r + REC_LAST);
    if (first >= A2B_IRQ_BITS) return param_error(REC_FIRST);
    if (last >= A2B_IRQ_BITS) return param_error(REC_LAST);
    if (mdd_get16(r + REC_WIDTH) != 0) return param_error(REC_WIDTH);
    if (mdd_get16(r + REC_ZERO) != 0) return param_error(REC_ZERO);
    a2b_channel* c = data(n);
    c->reg_base = obj(object)->reg_base;
    // One bit per line: first 1 and last 2 give 0x0006. The bits are added to the field, so it
    // must be zero beforehand.
    for (u32 b = first; b <= last; ++b) c->mask = static_cast<u16>(c->mask | 1u << b);
    mdd_event_reset(c->event);
    n->access |= CHANNEL_ACCESS_EVENTS;
    mdd_chan_set_control(n, control_irq);
    mdd_chan_set_closer(n, close_channel);
    return 0;
}

constexpr mdk_kind KINDS[] = {
    {CHK_REGISTER, A2B_NODE, open_register},
    {CHK_INTERRUPT_LINES, A2B_NODE, open_lines},
};
// Both record lengths are 16 because the last field checked, REC_ONE_B, occupies bytes 14 and 15.
constexpr mdk_open_table OPEN = {A2B_RECORD_MIN,
                                 A2B_RECORD_USED,
                                 ERR_DEVICE_NOT_AVAILABLE,
                                 0,
                                 KINDS,
                                 sizeof KINDS / sizeof KINDS[0],
                                 nullptr,
                                 nullptr};
u32 a2b_open_channel(void* object, u32 length, void* request, u32* handle) {
    return mdk_open(object, length, request, handle, OPEN);
}
u32 a2b_query_value(void*, void*, void*) { return ERR_DEVICE_NOT_AVAILABLE; }

}  // namespace

// The object size here and the one given to mdd_construct must stay the same, and mdd_version_text
// repeats the version by hand.
class_descriptor mdd_class = {.version_digit = '1',
                              .version_letter = 'B',
                              .release_letter = 'B',
                              .build = 1,
                              .day = 1,
                              .month = 9,
                              .year = 2014,
                              .module_id = A2B_MODULE_ID,
                              .key = A2B_KEY,
                              .object_size = sizeof(a2b_object),
                              .models = "Y-A2B",
                              .maker = "Programmable-logic module",
                              .authors = "PK"};

const char mdd_version_text[] = "1.B.001";

// The last entry is the end mark and has to stay last when rows are added.
const revision_entry mdd_revisions[] = {{0, 'B'}, {MDD_REVISION_END, MDD_REVISION_END}};

void* mdd_construct(void* object) { return mdk_construct(object, sizeof(a2b_object)); }

void mdd_fill_methods() {
    mdk_fill_methods(
        {.isr = a2b_isr, .start = a2b_start, .open = a2b_open_channel, .query = a2b_query_value});
}
