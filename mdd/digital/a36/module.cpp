// The Y-A36 driver: module methods, the open dispatcher, the interrupt
// node pool, the interrupt enable, codes 100 and 145, the interrupt service
// and the close handler that every kind shares.
#include "a36.h"

namespace {

// ---- start ----------------------------------------------------------------------------------

u32 a36_init(void* object, const mdk_identity& id) {
    a36_object* o = a36_obj(object);
    o->reg_base = id.base;
    o->revision = a36_revision_word(a36_rd(o, A36_R_IDENT));
    // Works out each counter's register numbers once, so that later code, the interrupt service
    // included, looks them up by table row and counter.
    for (u16 k = 0; k < A36_COUNTERS; ++k) {
        o->regs[T_MODE][k] = a36_mode_reg(k);
        o->regs[T_PRESET][k] = a36_preset_reg(k);
        o->regs[T_COUNT][k] = a36_count_reg(k);
        o->regs[T_SELECT][k] = a36_tb_select_reg(k);
        o->regs[T_LINES][k] = a36_line_select_reg(k);
        o->regs[T_AUX][k] = a36_aux_reg(k);
        o->regs[T_STATUS][k] = a36_status_reg(k);
    }
    o->connected = 0;
    // Nodes still on the free list are dropped: after a reset every node is
    // free, and the list starts again from kernel memory.
    o->active = o->free = 0;
    // The interrupt service masks causes with this copy, so it has to start out equal to the
    // register.
    o->enable_copy = a36_rd(o, A36_R_ENABLE);
    return 0;
}

constexpr mdk_start_table START = {true, MDK_SRC_NONE, MDK_SRC_NONE};

u32 a36_start(void* object, const class_descriptor*) { return mdk_start(object, START, a36_init); }
u32 a36_entry2_stub(void*, const class_descriptor*) { return 0; }
// Stops nothing: the close handlers of SVC_RESET do.
void a36_stop(void*, const class_descriptor*) {}
// The module itself answers no queries; every call is refused.
u32 a36_query_value(void*, void*, void*) { return ERR_DEVICE_NOT_AVAILABLE; }

// ---- open -----------------------------------------------------------------------------------

using check_fn = u32 (*)(a36_object*, const u8*, u16*);
using create_fn = u32 (*)(channel_node*, a36_object*, const u8*, u16);
// a36_open_channel calls check before a channel node exists. It validates the record, may claim
// hardware and reports the claimed causes through its last argument; create then fills the new
// node.
struct kind_entry {
    u16 kind;
    check_fn check;
    create_fn create;
};
constexpr kind_entry KINDS[] = {
    {CHK_DIGITAL_IN, a36_check_inputs, a36_create_inputs},
    {CHK_DIGITAL_OUT, a36_check_outputs, a36_create_outputs},
    {CHK_TRIGGER, a36_check_trigger, a36_create_trigger},
    {CHK_SPECIAL, a36_check_special, a36_create_special},
    {CHK_BIT, a36_check_bit, a36_create_bit},
    {CHK_TIMEBASE, a36_check_timebase, a36_create_timebase},
};

const kind_entry* find_kind(u16 kind) {
    // Several kinds count as counters, so they share this entry instead of each having a row in
    // KINDS.
    static constexpr kind_entry COUNTER = {CHK_COUNTER, a36_check_counter, a36_create_counter};
    if (a36_counter_kind(kind)) return &COUNTER;
    for (const kind_entry& k : KINDS)
        if (k.kind == kind) return &k;
    return nullptr;
}

u32 a36_close(channel_node* n);

// Step 6: the interrupt node of an input channel with events or a counter
// channel.
u32 give_node(channel_node* n, a36_object* o, const u8* r, u16 causes) {
    const u16 kind = a36_rec16(r, 0);
    const u32 events = mdd_get32(r + REC_EVENTS);
    const bool counter = a36_counter_kind(kind);
    // Other kinds succeed without an interrupt node, and a36_events refuses them later.
    if (!counter && !(kind == CHK_DIGITAL_IN && events)) return 0;
    a36_irq_node* x = a36_node_take(o);
    if (!x) return ERR_NOT_ENOUGH_MEMORY;
    // Linked at once, so that a close after a later failure finds the node and gives it back.
    a36_head(n)->node = addr_of(x);
    x->event_word = events;
    x->first = a36_rec16(r, REC_FIRST);
    x->last = a36_rec16(r, REC_LAST);
    if (counter) {
        const a36_counter* c = a36_data<a36_counter>(n);
        const u16 o12 = a36_rec16(r, REC_OPTIONS);
        ptr_at<a36_counter_state>(c->head.state)->event_attached = 0;
        x->kind = NODE_COUNTER;
        // Needs kind 0x607 with option bits 12 and 2 both set, as in 0x1004. The two commands are
        // copied into the node so that the interrupt service does not have to reach the channel.
        x->command_after_latch = kind == 0x607 && (o12 & (1u << 12)) && (o12 & (1u << 2));
        x->first_command = c->load;
        x->second_command = c->start;
        x->latch_overwrite = (o12 >> 13) & 1;
    } else {
        x->kind = NODE_INPUT;
    }
    // Filled before codes 100 and 145 can enable its causes.
    x->cause_mask = causes;
    return 0;
}

u32 a36_open_channel(void* object, u32 length, void* request, u32* handle) {
    a36_object* o = a36_obj(object);
    if (length < A36_RECORD_MIN) return ERR_IN_PARAM_COUNT;
    // Zeroed first, so fields beyond the end of a short request read as 0. A request longer than
    // the record is cut off.
    u8 r[A36_RECORD_USED] = {};
    mdd_copy(r, request, length < sizeof r ? length : sizeof r);
    const u16 kind = a36_rec16(r, 0);
    // A special channel stores its sub-channel as first and last.
    if (kind == CHK_SPECIAL) mdd_put16(r + REC_LAST, a36_rec16(r, REC_FIRST));
    const kind_entry* k = find_kind(kind);
    if (!k) return ERR_DEVICE_NOT_AVAILABLE;
    u16 causes = 0;
    // Only the low 16 bits count as an error. A refusal here returns without any cleanup, so a
    // check must not fail while holding a claim.
    if (u32 e = k->check(o, r, &causes) & 0xFFFF) return e;
    channel_node* n = mdd_chan_alloc(A36_NODE_SIZE, o->base.par.caption_capacity);
    if (!n) {
        // The check's claims would otherwise outlive the refused open.
        if (a36_sem_take(o)) {
            a36_release_claims(o, r);
            // Owned inputs are kept apart from the claims released above, so they need their own
            // step. Outside this branch, give_node's node carries them to the close.
            a36_set(o, A36_R_OWNER, 0, causes);
            a36_sem_release(o);
        }
        return ERR_NOT_ENOUGH_MEMORY;
    }
    mdd_chan_init(n, object, A36_NODE_SIZE, sizeof r, r);
    // Set before create runs, so that each failure from here on can be undone through
    // mdd_chan_close.
    mdd_chan_set_closer(n, a36_close);
    a36_channel* h = a36_head(n);
    h->reg_base = o->reg_base;
    h->revision = o->revision;
    u32 status = k->create(n, o, r, causes) & 0xFFFF;
    // Causes left over from an earlier user of the counters.
    a36_wr(o, A36_R_CAUSES, a36_counter_kind(kind) ? a36_data<a36_counter>(n)->cause_mask : 0);
    // Records the result of create alone; a later failure of give_node or of the interrupt
    // connection is returned but not stored here.
    n->creation_status = static_cast<u16>(status);
    // The order of the tests matters: give_node runs only if create succeeded, its error stays in
    // status for the check below, and the semaphore is taken only when there are inputs to give
    // back.
    if (!status && (status = give_node(n, o, r, causes)) != 0 && causes && a36_sem_take(o)) {
        // No interrupt node to give them back through at the close.
        a36_set(o, A36_R_OWNER, 0, causes);
        a36_sem_release(o);
    }
    // Only a channel with an interrupt node needs the interrupt. The flag in the object is shared
    // by all channels.
    if (!status && h->node) status = mdk_irq_connect(o, &o->connected);
    if (status) {
        mdd_chan_close(n);
        return status;
    }
    *handle = addr_of(n);
    return 0;
}

// ---- close ----------------------------------------------------------------------------------

// Takes the node's causes away from the interrupt service and gives the
// node back; no semaphore needed (register 20 is changed with interrupts
// masked).
void drop_node(a36_object* o, a36_channel* h) {
    if (!h->node) return;
    a36_irq_node* x = a36_node_at(h->node);
    // The causes must be disabled first, because a36_node_release wipes the mask they are read
    // from.
    a36_irq_mask_update(o, 0, x->cause_mask);
    a36_node_release(o, x);
    // Makes a second call return at the top instead of releasing the node twice.
    h->node = 0;
}

u32 a36_close(channel_node* n) {
    a36_object* o = a36_owner(n);
    a36_channel* h = a36_head(n);
    const u16 kind = a36_rec16(n, 0);
    if (!a36_sem_take(o)) {
        // Held elsewhere: the claims stay, but the framework frees the node,
        // so nothing may point at it any longer.
        if (a36_counter_kind(kind)) ptr_at<a36_counter_state>(h->state)->event_attached = 0;
        // Time bases are numbered from 1 in the record, so number 1 clears slot 0.
        if (kind == CHK_TIMEBASE) o->timebase[a36_rec16(n, REC_FIRST) - 1] = 0;
        drop_node(o, h);
        return ERR_BUS_SEMAPHORE;
    }
    if (kind == CHK_TIMEBASE)
        a36_close_timebase(n, o);
    else if (a36_counter_kind(kind))
        a36_close_counter(n, o);
    else
        a36_release_claims(o, mdd_chan_record(n));
    if (h->node) {
        // Saved before drop_node, which wipes the node. The inputs are given back only once the
        // interrupt service can no longer find their old owner.
        const u16 mask = a36_node_at(h->node)->cause_mask;
        drop_node(o, h);
        a36_set(o, A36_R_OWNER, 0, mask);
    }
    a36_sem_release(o);
    return 0;
}

}  // namespace

// ---- interrupt enable and nodes -----------------------------------------------------------------

void a36_irq_mask_update(a36_object* o, u16 set, u16 clear) {
    // The interrupt service reads enable_copy, and other callers change the same register, so the
    // read, the copy and the write must not be interrupted.
    const u32 m = mdd_irq_save_disable();
    // A bit named in both masks ends up set. With 0x0C enabled, set 0x10 and clear 0x04 give 0x18.
    const u16 v = static_cast<u16>((a36_rd(o, A36_R_ENABLE) & ~clear) | set);
    o->enable_copy = v;
    a36_wr(o, A36_R_ENABLE, v);
    mdd_irq_restore(m);
}

a36_irq_node* a36_node_take(a36_object* o) {
    a36_irq_node* x = nullptr;
    // Released nodes are reused first, and kernel memory is asked for only when the free list is
    // empty.
    if (o->free) {
        x = a36_node_at(o->free);
        o->free = x->next;
    } else {
        x = static_cast<a36_irq_node*>(mdd_kernel_alloc(sizeof(a36_irq_node)));
        if (!x) return nullptr;
    }
    // A reused node still holds its free-list link, which has to go because a zero link marks the
    // end of the active list.
    mdd_zero(x, sizeof *x);
    // Appended with an empty cause mask: the interrupt service skips it.
    if (!o->active) {
        o->active = addr_of(x);
    } else {
        a36_irq_node* t = a36_node_at(o->active);
        while (t->next) t = a36_node_at(t->next);
        // The link is written last, so a walk by the interrupt service meets only a node that is
        // already zeroed and ends the list.
        t->next = addr_of(x);
    }
    return x;
}

void a36_node_release(a36_object* o, a36_irq_node* x) {
    const u32 a = addr_of(x);
    // The interrupt service walks this list, so the unlinking runs with interrupts masked. Wiping
    // the node can wait until afterwards, when no walk can reach it.
    const u32 m = mdd_irq_save_disable();
    if (o->active == a) {
        o->active = x->next;
    } else {
        // Searches for the predecessor; if the node is not in the list, the list stays as it is.
        for (a36_irq_node* t = o->active ? a36_node_at(o->active) : nullptr; t;
             t = t->next ? a36_node_at(t->next) : nullptr)
            if (t->next == a) {
                t->next = x->next;
                break;
            }
    }
    mdd_irq_restore(m);
    mdd_zero(x, sizeof *x);
    x->next = o->free;
    o->free = a;
}

// ---- codes 100 and 145 --------------------------------------------------------------------------

u32 a36_events(channel_node* n, u32 code, u16* length, void* data) {
    a36_object* o = a36_owner(n);
    a36_channel* h = a36_head(n);
    if (!h->node) return ERR_NO_ACCESS_SERVICE;
    a36_irq_node* x = a36_node_at(h->node);
    // A counter always gets a node, even when its record asked for no events, so the node alone is
    // not enough.
    if (!x->event_word) return ERR_NO_ACCESS_SERVICE;
    event_record* e = reinterpret_cast<event_record*>(x->event + MDD_EVENT_OFFSET);
    // A channel delivers either to a target or to a callback. Setting one clears the other, and
    // only after the new one was accepted, so a refused call keeps the old delivery.
    if (code == CHC_SET_EVENT_HANDLE) {
        // The interrupt service writes into the target: only a live block
        // channel is taken.
        if (u32 err = mdk_event_set_target(x->event, mdd_get32(data))) return err;
        mdd_put32(&e->callback, 0);
    } else {
        if (u32 err = mdk_event_attach(x->event, mdd_get16(length), data)) return err;
        mdd_put32(&e->target, 0);
    }
    if (a36_counter_kind(a36_rec16(n, 0))) ptr_at<a36_counter_state>(h->state)->event_attached = 1;
    // Comes last: the causes are enabled only once there is somewhere to deliver them.
    a36_irq_mask_update(o, x->cause_mask, 0);
    return 0;
}

// ---- the interrupt service ----------------------------------------------------------------------

namespace {
// Bounds the time spent in one interrupt when causes keep arriving.
constexpr u32 MAX_PASSES = 65535;

bool has_delivery(a36_irq_node* x) {
    const event_record* e = reinterpret_cast<const event_record*>(x->event + MDD_EVENT_OFFSET);
    return mdd_get32(&e->target) || mdd_get32(&e->callback);
}

void notify32(a36_irq_node* x, u32 v) {
    u8 d[4];
    mdd_put32(d, v);
    mdd_event_notify(x->event, sizeof d, d);
}

void serve_counter(a36_object* o, a36_irq_node* x, u16 pending) {
    a36_counter_state* s = &o->counter[x->first];
    u32 flags = 0;
    // Extends the counter in software to 64 bits, kept as two halves. Cause a adds 0x10000 and
    // cause b takes it away, with the carry passing between the halves: 0xFFFF0000 plus 0x10000
    // leaves low 0 and high 1. If both are pending the count is unchanged, but both flags are
    // reported.
    u64 soft = static_cast<u64>(s->soft_high) << 32 | s->soft_low;
    if (s->cause_a & pending) {
        flags |= 4;
        soft += 0x10000;
    }
    if (s->cause_b & pending) {
        flags |= 8;
        soft -= 0x10000;
    }
    s->soft_low = static_cast<u32>(soft);
    s->soft_high = static_cast<u32>(soft >> 32);
    if (s->cause_c & pending) {
        // Without overwrite, a latched value is kept until both the status flag and the latched
        // mark are clear.
        const bool take = x->latch_overwrite ||
                          (!(a36_rd(o, o->regs[T_STATUS][x->first]) & A36_ST_FLAG) && !s->latched);
        if (take) {
            // Slots start at 0 whatever the first counter is: counters 2 and 3 fill slots 0 and 1.
            for (u16 k = x->first; k <= x->last; ++k)
                s->latched_value[k - x->first] = a36_rd(o, o->regs[T_COUNT][k]);
            s->latched = 1;
        }
        // Reported even when the older latched value was kept.
        flags |= 0x10;
        if (x->command_after_latch) {
            a36_wr(o, A36_R_COMMAND, x->first_command);
            a36_wr(o, A36_R_COMMAND, x->second_command);
        }
    }
    // Placed after the counting, latching and commands, which must happen whether or not anyone
    // listens.
    if (!has_delivery(x)) return;
    // Only flags that were asked for are sent, in one notification. Each matching event line below
    // sends a further one of its own.
    if (flags & x->event_word) notify32(x, flags & x->event_word);
    for (u16 j = 0; j < A36_EVENT_LINES; ++j)
        if ((o->line[j].cause & pending) && (x->event_word & s->line_word[j]))
            notify32(x, s->line_word[j]);
}

void serve_input(a36_irq_node* x, u16 pending) {
    if (!has_delivery(x)) return;
    // Numbers the bits from the channel's first input: pending 0x30 with first 4 gives 3.
    const u32 bits = static_cast<u32>(pending & x->cause_mask) >> x->first;
    if (!bits) return;
    u8 d[8];
    mdd_put32(d, x->event_word);
    // Falling edges, event word 2, are reported in the upper half: bits of 3 are sent as 0x30000.
    mdd_put32(d + 4, x->event_word & 2 ? bits << 16 : bits);
    mdd_event_notify(x->event, sizeof d, d);
}
}  // namespace

void a36_isr(void* object, const class_descriptor*) {
    a36_object* o = a36_obj(object);
    // Before the start there is no register base to read.
    if (o->base.par.state != MDD_STATE_STARTED) return;
    // Causes that are recorded but not enabled are left alone.
    u16 pending = a36_rd(o, A36_R_CAUSES) & o->enable_copy;
    for (u32 pass = 0; pending && pass < MAX_PASSES; ++pass) {
        for (u32 a = o->active; a; a = a36_node_at(a)->next) {
            a36_irq_node* x = a36_node_at(a);
            // One cause may concern several nodes, so the walk goes on after a match. A node just
            // taken has an empty mask and is passed over.
            if (!(x->cause_mask & pending)) continue;
            if (x->kind == NODE_INPUT)
                serve_input(x, pending);
            else if (x->kind == NODE_COUNTER)
                serve_counter(o, x, pending);
        }
        // Acknowledged only after every node was served. Reading again then picks up causes that
        // came in during the pass.
        a36_wr(o, A36_R_CAUSES, pending);
        pending = a36_rd(o, A36_R_CAUSES) & o->enable_copy;
    }
}

// ---- what the framework asks of the module code -----------------------------------------------

class_descriptor mdd_class = {.version_digit = '1',
                              .version_letter = 'K',
                              .release_letter = 'A',
                              .build = 1,
                              .day = 1,
                              .month = 6,
                              .year = 2015,
                              .module_id = A36_MODULE_ID,
                              .key = A36_KEY,
                              .object_size = sizeof(a36_object),
                              .models = "Y-A36",
                              .maker = "Counter/timer module",
                              .authors = "PK"};

// Spells out the digit, letter and build number of mdd_class, so the two must be changed together.
const char mdd_version_text[] = "1.K.001";

// The pair of MDD_REVISION_END values closes the table and has to stay last.
const revision_entry mdd_revisions[] = {
    {0, 'A'}, {1, 'A'}, {2, 'A'}, {0, 'B'},
    {1, 'B'}, {2, 'B'}, {3, 'B'}, {0, 'C'},
    {1, 'C'}, {2, 'C'}, {3, 'C'}, {0, 'D'},
    {1, 'D'}, {2, 'D'}, {3, 'D'}, {MDD_REVISION_END, MDD_REVISION_END}};

void* mdd_construct(void* object) { return mdk_construct(object, sizeof(a36_object)); }

void mdd_fill_methods() {
    mdk_fill_methods({.isr = a36_isr,
                      .start = a36_start,
                      .entry2 = a36_entry2_stub,
                      .stop = a36_stop,
                      .open = a36_open_channel,
                      .query = a36_query_value});
}
