// The message driver SMM (key 0x8FFF, module id 0x2B67): a module driver
// without hardware, one instance at pseudo slot 0x200, that passes byte
// messages between the parties opening its channels.
//
// Every ring operation, and every change of a queue's counts, flags and
// references and of the deferred closes, runs inside one masked section
// (the board's interrupt lock), so the senders' threads, the service
// thread's reads and the NI runner's dispatch step never see half of one.
// Service requests are posted, and callbacks called, outside it.
#include "smm.h"

#include "peku/module_types.h"
#include "peku/os_call.h"

namespace {

smm_queue* g_active = nullptr;
smm_queue* g_free = nullptr;
smm_close_entry* g_spare_closes = nullptr;  // finished close entries, for reuse

// The queue's masked section; the saved mask is kept in its guard word.
void enter(smm_queue* q) { q->guard = mdd_irq_save_disable(); }
void leave(smm_queue* q) { mdd_irq_restore(q->guard); }

// A section for the lists themselves (opens, closes, the dispatch step).
struct lists_section {
    u32 mask = mdd_irq_save_disable();
    ~lists_section() { mdd_irq_restore(mask); }
};

smm_object* smm(void* o) { return static_cast<smm_object*>(o); }
smm_object* owner(channel_node* n) { return ptr_at<smm_object>(n->owner); }
smm_queue* queue_of(channel_node* n) { return ptr_at<smm_queue>(smm_of(n)->queue); }
u16 flags_of(channel_node* n) { return mdd_get16(mdd_chan_record(n) + 2); }

u32 post(u32 channel, u32 word) {
    return os_call_table()[OS_POST_SRQ_WORD](channel, word, 0, 0, 0, 0) & 0xFFFF;
}

// The byte at the pointer, which then moves on, ring last wrapping to start.
void put_byte(smm_queue* q, u8 v) {
    *ptr_at<u8>(q->write) = v;
    q->write = q->write == q->ring_last ? q->ring_start : q->write + 1;
}
u8 take_byte(smm_queue* q) {
    const u8 v = *ptr_at<u8>(q->read);
    q->read = q->read == q->ring_last ? q->ring_start : q->read + 1;
    return v;
}
// The message length at a read position, without moving it.
u16 length_at(const smm_queue* q, u32 at) {
    const u32 next = at == q->ring_last ? q->ring_start : at + 1;
    return static_cast<u16>(*ptr_at<u8>(at) | (*ptr_at<u8>(next) << 8));
}
u32 advance(const smm_queue* q, u32 at, u32 n) {
    const u32 offset = (at - q->ring_start + n) % SMM_RING_SIZE;
    return q->ring_start + offset;
}

void unlink_active(smm_queue* q) {
    if (g_active == q) {
        g_active = ptr_at<smm_queue>(q->next);
        return;
    }
    for (smm_queue* p = g_active; p; p = ptr_at<smm_queue>(p->next))
        if (p->next == addr_of(q)) {
            p->next = q->next;
            return;
        }
}

// One reference less; the last releases the queue.
void drop_reference(smm_queue* q) {
    if (q->refs && --q->refs == 0) smm_release_queue(q);
}

// The messages of the bound queue that carry the channel's tag.
u32 messages_of(const smm_queue* q, u32 channel) {
    u32 n = 0, at = q->read;
    for (u32 i = 0; i < q->count; ++i) {
        const u16 length = length_at(q, at);
        u32 tag = 0;
        for (u32 b = 0; b < 4; ++b) tag |= u32{*ptr_at<u8>(advance(q, at, 4 + b))} << (8 * b);
        if (tag == channel) ++n;
        at = advance(q, at, sizeof(smm_message_head) + length);
    }
    return n;
}

// A close entry for the channel, on the driver's pending list (at its end,
// so closes complete in their order).
bool defer_close(smm_object* o, channel_node* n) {
    smm_close_entry* e = g_spare_closes;
    if (e)
        g_spare_closes = ptr_at<smm_close_entry>(e->next);
    else if (!(e = static_cast<smm_close_entry*>(mdd_kernel_alloc(sizeof(smm_close_entry)))))
        return false;
    smm_queue* q = queue_of(n);
    e->next = 0;
    e->channel = addr_of(n);
    e->queue = addr_of(q);
    e->remaining = addr_of(q) == o->bound ? messages_of(q, addr_of(n)) : 0;
    if (!o->pending_close) {
        o->pending_close = addr_of(e);
        return true;
    }
    smm_close_entry* last = ptr_at<smm_close_entry>(o->pending_close);
    while (last->next) last = ptr_at<smm_close_entry>(last->next);
    last->next = addr_of(e);
    return true;
}

// Completes the closes whose messages are gone (or whose queue is empty,
// when another reader took them).
void complete_closes(smm_object* o) {
    smm_close_entry* before = nullptr;
    for (u32 at = o->pending_close; at;) {
        smm_close_entry* e = ptr_at<smm_close_entry>(at);
        smm_queue* q = ptr_at<smm_queue>(e->queue);
        at = e->next;
        if (e->remaining && q->count) {
            before = e;
            continue;
        }
        if (before)
            before->next = e->next;
        else
            o->pending_close = e->next;
        channel_node* n = ptr_at<channel_node>(e->channel);
        if (n->tag != CHANNEL_NODE_TAG) smm_of(n)->close_pending = 0;
        drop_reference(q);
        e->next = addr_of(g_spare_closes);
        g_spare_closes = e;
    }
}

// The entry of a deferred close that still expects a message of this tag.
smm_close_entry* close_expecting(smm_object* o, const smm_queue* q, u32 tag) {
    for (u32 a = o->pending_close; a; a = ptr_at<smm_close_entry>(a)->next) {
        smm_close_entry* e = ptr_at<smm_close_entry>(a);
        if (e->channel == tag && e->queue == addr_of(q) && e->remaining) return e;
    }
    return nullptr;
}

}  // namespace

smm_queue* smm_active_list() { return g_active; }
smm_queue* smm_free_list() { return g_free; }

// ---- queues -----------------------------------------------------------------------------

smm_queue* smm_find_queue(const smm_open_record& r, bool* set_up) {
    *set_up = false;
    for (smm_queue* q = g_active; q; q = ptr_at<smm_queue>(q->next))
        if (q->queue_id == r.queue_id && q->notify_word == r.notify_word &&
            q->queue_key == r.queue_key)
            return q;
    smm_queue* q = g_free;
    if (q) {
        g_free = ptr_at<smm_queue>(q->next);
    } else {
        q = static_cast<smm_queue*>(mdd_kernel_alloc(sizeof(smm_queue)));
        if (!q) return nullptr;
        mdd_zero(q, sizeof *q);
        q->ring = SMM_NO_RING;
    }
    *set_up = true;
    q->status = 0;
    q->next = addr_of(g_active);
    g_active = q;
    q->refs = 0;
    q->queue_id = r.queue_id;
    q->notify_word = r.notify_word;
    q->queue_key = r.queue_key;
    if (q->ring == SMM_NO_RING) {
        void* ring = mdd_kernel_alloc(SMM_RING_SIZE);
        if (ring) q->ring = addr_of(ring);
    }
    if (q->ring == SMM_NO_RING) {
        q->status = ERR_NO_MEMORY;
        q->free = 0;
    } else {
        q->free = SMM_RING_SIZE;
    }
    q->flags = SMM_QUEUE_SPACE_POSTED;
    if (q->status == 0) {
        q->ring_start = q->read = q->write = q->ring;
        q->ring_last = q->ring + SMM_RING_SIZE - 1;
    }
    q->pending = 0;
    return q;
}

void smm_release_queue(smm_queue* q) {
    unlink_active(q);
    q->next = addr_of(g_free);
    g_free = q;
}

// ---- the ring ---------------------------------------------------------------------------

u32 smm_ring_write(smm_queue* q, u32 tag, u32 n, const void* data) {
    if (q->status) return q->status;
    if (q->free < n + sizeof(smm_message_head)) return ERR_BUFFER_FULL;
    q->free -= n + sizeof(smm_message_head);
    put_byte(q, static_cast<u8>(n));
    put_byte(q, static_cast<u8>(n >> 8));
    put_byte(q, 0);
    put_byte(q, 0);
    for (u32 i = 0; i < 4; ++i) put_byte(q, static_cast<u8>(tag >> (8 * i)));
    const u8* d = static_cast<const u8*>(data);
    for (u32 i = 0; i < n; ++i) put_byte(q, d[i]);
    ++q->count;
    return 0;
}

u32 smm_ring_read(smm_queue* q, u16* length, void* buffer) {
    const u32 capacity = mdd_get16(length);
    mdd_put16(length, 0);
    if (q->status) return q->status;
    if (q->count == 0) return ERR_NO_DATA;
    const u32 total = length_at(q, q->read) + sizeof(smm_message_head);
    // A buffer shorter than the record takes nothing from the queue.
    if (capacity < total) return ERR_OUT_PARAM_COUNT;
    u8* out = static_cast<u8*>(buffer);
    for (u32 i = 0; i < total; ++i) out[i] = take_byte(q);
    mdd_put16(length, total);
    q->free += total;
    --q->count;
    return 0;
}

// ---- channel handlers -----------------------------------------------------------------

u32 smm_receive(channel_node* n, u16* length, void* buffer) {
    smm_queue* q = queue_of(n);
    enter(q);
    const u32 status = smm_ring_read(q, length, buffer);
    const u32 total = mdd_get16(length);
    const bool space =
        status == 0 && q->queue_id != SMM_LOCAL_QUEUE && !(q->flags & SMM_QUEUE_SPACE_POSTED) &&
        q->free >= SMM_SPACE_AVAILABLE_FROM && q->free - total < SMM_SPACE_AVAILABLE_FROM;
    if (space) q->flags = (q->flags | SMM_QUEUE_SPACE_POSTED) & ~SMM_QUEUE_FULL_POSTED;
    const u16 id = q->queue_id;
    leave(q);
    return space ? post(id, SMM_EV_SPACE_AVAILABLE) : status;
}

u32 smm_send(channel_node* n, u16* length, const void* data) {
    const u32 size = mdd_get16(length);
    if (size > SMM_BLOCK_MAX) return ERR_IN_PARAM_COUNT;
    smm_queue* q = queue_of(n);
    enter(q);
    const u32 status = smm_ring_write(q, smm_of(n)->callback, size, data);
    // Signalled once when this write took the free space below the mark.
    const bool nearly_full = status == 0 && !(q->flags & SMM_QUEUE_FULL_POSTED) &&
                             q->free < SMM_NEARLY_FULL_BELOW &&
                             q->free + size + sizeof(smm_message_head) >= SMM_NEARLY_FULL_BELOW;
    if (nearly_full) q->flags = (q->flags | SMM_QUEUE_FULL_POSTED) & ~SMM_QUEUE_SPACE_POSTED;
    const u16 id = q->queue_id, word = q->notify_word;
    leave(q);
    if (status == ERR_BUFFER_FULL) {
        post(id, SMM_EV_WRITE_FAILED);
        return status;
    }
    if (status) return status;
    if (nearly_full) post(id, SMM_EV_NEARLY_FULL);
    return post(id, word);
}

u32 smm_send_callback(channel_node* n, u16* length, const void* data) {
    const smm_channel* c = smm_of(n);
    if (c->callback)
        ptr_at<u32(u32, u32, u32, const void*)>(c->callback)(c->user, c->id, mdd_get16(length),
                                                             data);
    return 0;
}

u32 smm_send_direct(channel_node* n, u16* length, const void* data) {
    const u32 size = mdd_get16(length);
    if (size > SMM_DATA_MAX) return ERR_IN_PARAM_COUNT;
    smm_queue* q = queue_of(n);
    enter(q);
    const u32 status = smm_ring_write(q, addr_of(n), size, data);
    if (status == 0) ++q->pending;
    leave(q);
    return status;
}

u32 smm_control(channel_node* n, u32 code, u16* length, void* data) {
    static constexpr u16 CODES[] = {CHC_ATTACH_EVENT, CHC_STATUS};
    switch (code) {
        case CHC_LIST_CODES: return mdk_list_codes(CODES, sizeof CODES / 2, length, data);
        case CHC_ATTACH_EVENT: {
            const u8* r = static_cast<const u8*>(data);
            smm_channel* c = smm_of(n);
            c->user = mdd_get32(r);
            c->id = mdd_get32(r + 4);
            return 0;
        }
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

u32 smm_close(channel_node* n) {
    smm_object* o = owner(n);
    smm_channel* c = smm_of(n);
    smm_queue* q = queue_of(n);
    lists_section s;
    if (q->queue_id != SMM_LOCAL_QUEUE || (flags_of(n) & SMM_CALLBACK_FLAG)) {
        drop_reference(q);
        return 0;
    }
    // Messages the channel left in the bound queue still name it: the task
    // drops them before the queue loses the channel's reference.
    c->close_pending = 1;
    if (!defer_close(o, n)) {
        c->close_pending = 0;
        drop_reference(q);
    }
    return 0;
}

// ---- module methods ---------------------------------------------------------------------

void smm_isr(void* object, const class_descriptor*) {
    smm_object* o = smm(object);
    smm_queue* q = ptr_at<smm_queue>(o->bound);
    if (q && q->pending) {
        u8* buffer = ptr_at<u8>(o->work_block);
        u16 length = SMM_BLOCK_MAX;
        smm_callback_fn callback = nullptr;
        u32 user = 0, id = 0;
        enter(q);
        const u32 status = smm_ring_read(q, &length, buffer);
        if (status == 0) {
            --q->pending;
            const u32 tag = mdd_get32(buffer + 4);
            if (smm_close_entry* e = close_expecting(o, q, tag)) {
                --e->remaining;
            } else {
                const smm_channel* c = smm_of(ptr_at<channel_node>(tag));
                callback = ptr_at<u32(u32, u32, u32, const void*)>(c->callback);
                user = c->user;
                id = c->id;
            }
        } else if (status == ERR_NO_DATA) {
            // Another reader of the queue took them.
            q->pending = 0;
        }
        leave(q);
        if (status) return;
        if (callback) callback(user, id, mdd_get16(buffer), buffer + sizeof(smm_message_head));
    }
    lists_section s;
    complete_closes(o);
}

namespace {

u32 smm_start(void* object, const class_descriptor*) {
    smm(object)->base.par.state = MDD_STATE_STARTED;
    return 0;
}
u32 smm_query_value(void*, void*, void*) { return ERR_NOT_IMPLEMENTED; }

u32 bind_local(smm_object* o, smm_queue* q) {
    void* work = mdd_kernel_alloc(SMM_RING_SIZE);
    if (!work) return ERR_NO_MEMORY;
    o->work_block = addr_of(work);
    o->bound = addr_of(q);
    // The binding keeps the queue: it is never released and set up anew
    // under the task's feet.
    ++q->refs;
    os_call_table()[OS_WAKEUP_TASK](mdd_get16(&o->base.status.task), 1, 0, 0, 0, 0);
    return 0;
}

u32 handler_of(const smm_open_record& r) {
    if (r.kind == CHK_MSG_RECEIVE) return mdk_fn(smm_receive);
    if (r.queue_id != SMM_LOCAL_QUEUE) return mdk_fn(smm_send);
    return (r.flags & SMM_CALLBACK_FLAG) ? mdk_fn(smm_send_callback) : mdk_fn(smm_send_direct);
}

}  // namespace

u32 smm_open_channel(void* object, u32 length, void* request, u32* handle) {
    if (length < sizeof(smm_open_record)) return ERR_IN_PARAM_COUNT;
    smm_open_record r;
    mdd_copy(&r, request, sizeof r);
    if (r.kind != CHK_MSG_RECEIVE && r.kind != CHK_MSG_SEND) return param_error(0);
    smm_object* o = smm(object);
    lists_section s;
    bool set_up = false;
    smm_queue* q = smm_find_queue(r, &set_up);
    if (!q) return ERR_NO_MEMORY;
    // Only a queue set up now starts its count anew: the others hold
    // messages that their readers still count on.
    if (set_up) {
        q->count = 0;
        q->guard = 0;
    }
    if (q->status) return q->status;
    if (r.queue_id == SMM_LOCAL_QUEUE && !(r.flags & SMM_CALLBACK_FLAG) && !o->work_block)
        if (u32 e = bind_local(o, q)) {
            if (q->refs == 0) smm_release_queue(q);
            return e;
        }
    channel_node* n = mdd_chan_alloc(SMM_NODE_SIZE, 0);
    if (!n) {
        if (q->refs == 0) smm_release_queue(q);
        return ERR_NOT_ENOUGH_MEMORY;
    }
    mdd_chan_init(n, object, SMM_NODE_SIZE, sizeof r, &r);
    smm_channel* c = smm_of(n);
    c->queue = addr_of(q);
    c->user = 0;
    c->id = 0;
    c->callback = r.tag;
    c->close_pending = 0;
    ++q->refs;
    n->transfer_size = SMM_TRANSFER_SIZE;
    n->largest_size = SMM_BLOCK_MAX;
    const u32 h = handler_of(r);
    if (r.kind == CHK_MSG_RECEIVE)
        mdd_chan_set_reader(n, DT_USHORT, h, 0);
    else
        mdd_chan_set_writer(n, DT_USHORT, h, 0);
    mdd_chan_set_closer(n, smm_close);
    mdd_chan_set_control(n, smm_control);
    if (const u32 status = n->creation_status) {
        mdd_chan_close(n);
        return status;
    }
    *handle = addr_of(n);
    return 0;
}

// ---- what the framework asks of the module code ------------------------------------------

class_descriptor mdd_class = {.version_digit = '1',
                              .version_letter = 'F',
                              .release_letter = 'A',
                              .build = 1,
                              .day = 1,
                              .month = 1,
                              .year = 2014,
                              .module_id = SMM_MODULE_ID,
                              .key = MDD_KEY_MESSAGE,
                              .object_size = sizeof(smm_object),
                              .models = "Message MDD",
                              .maker = "Message driver",
                              .authors = "PK"};

const char mdd_version_text[] = "1.F.001";

const revision_entry mdd_revisions[] = {{0xFFFF, 'A'}, {MDD_REVISION_END, MDD_REVISION_END}};

void* smm_construct(void* object) {
    mdd_object_construct(object);
    smm_object* o = smm(object);
    o->base.par.caption_capacity = 0;  // message channels carry no caption
    g_active = nullptr;
    g_free = nullptr;
    g_spare_closes = nullptr;
    o->work_block = 0;
    o->bound = 0;
    o->pending_close = 0;
    return object;
}

void* mdd_construct(void* object) { return smm_construct(object); }

void mdd_fill_methods() {
    mdk_fill_methods(
        {.isr = smm_isr, .start = smm_start, .open = smm_open_channel, .query = smm_query_value});
}
