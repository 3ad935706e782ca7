// The Y-A10 relay module driver: relay channels with their output enables
// and the module watchdog with its interrupt event.
#include "a10.h"

namespace {

a10_object* obj(void* o) { return static_cast<a10_object*>(o); }
// The node stores its owner as a 32-bit address, which ptr_at turns back into the driver object.
a10_object* owner(channel_node* n) { return ptr_at<a10_object>(n->owner); }
template <class T>
T* data(channel_node* n) {
    // The module data lies behind the node's copy of the open record, so T must be the type the
    // channel's kind was opened with: a10_relays for digital out, a10_watchdog for the watchdog.
    // The cast itself checks nothing.
    return reinterpret_cast<T*>(mdd_chan_data(n));
}
u16 rec16(const u8* r, u32 at) { return mdd_get16(r + at); }
u16 control(const a10_object* o) { return mdk_read(o->reg_base, A10_R_CONTROL); }
void set_control(const a10_object* o, u32 v) { mdk_write(o->reg_base, A10_R_CONTROL, v); }

// ---- start ----------------------------------------------------------------------------------

u32 a10_init(void* object, const mdk_identity& id) {
    // The register helpers and the relay channels take the base from here, so it must be set
    // before a channel can be opened.
    obj(object)->reg_base = id.base;
    obj(object)->watchdog = 0;
    return 0;
}
constexpr mdk_start_table START = {true, MDK_SRC_NONE, MDK_SRC_NONE};
u32 a10_start(void* object, const class_descriptor*) { return mdk_start(object, START, a10_init); }

// ---- relays -----------------------------------------------------------------------------------

u32 relays_read(channel_node* n, void* v) {
    // The result is moved down so that the channel's first relay is bit 0. For relays 2 to 4 the
    // mask is 0x1C and the shift 2, so a register value of 0x14 reads as 5.
    const a10_relays* r = data<a10_relays>(n);
    *static_cast<u8*>(v) =
        static_cast<u8>((mdk_read(r->reg_base, A10_R_RELAYS) & r->mask) >> r->shift);
    return 0;
}

u32 relays_write(channel_node* n, u32 value) {
    const a10_relays* r = data<a10_relays>(n);
    const u16 c = mdk_read(r->reg_base, A10_R_CONTROL);
    // When busy is set the call ends before any register is written.
    if (c & A10_C_BUSY) return ERR_BUS_SEMAPHORE;
    const u16 old = mdk_read(r->reg_base, A10_R_RELAYS);
    // Value bits beyond the channel's width are masked off and the other relays keep their old
    // state. On relays 2 to 4, a value of 5 becomes 0x14, and 0xFF becomes 0x1C.
    mdk_write(r->reg_base, A10_R_RELAYS, ((value << r->shift) & r->mask) | (old & ~r->mask));
    mdk_write(r->reg_base, A10_R_CONTROL, c & A10_WRITE_BACK);
    return 0;
}

// Gives back exactly the enables this channel took (another channel's
// stay), whether it was writable or not.
u32 relays_close(channel_node* n) {
    a10_object* o = owner(n);
    const a10_relays* r = data<a10_relays>(n);
    for (u32 i = 0; i < A10_RELAYS; ++i)
        if ((r->mask >> i & 1) && o->use[i]) --o->use[i];
    if (r->took_enables) {
        // a10_isr also reads and rewrites the control register, so interrupts stay off between
        // this read and its write.
        const u32 m = mdd_irq_save_disable();
        const u16 c = control(o);
        if (!(c & A10_C_BUSY)) set_control(o, c & ~a10_enables_of(r->mask) & A10_WRITE_BACK);
        mdd_irq_restore(m);
    }
    return 0;
}

// The fields are checked in the order first, last, offset 8, mode, enables, and the first bad one
// decides the error. The use counts change only once nothing can fail any more, so a refused open
// leaves them as they were.
u32 open_relays(channel_node* n, void* object, const u8* rec) {
    a10_object* o = obj(object);
    const u16 first = rec16(rec, REC_FIRST), last = rec16(rec, REC_LAST);
    if (first >= A10_RELAYS) return param_error(REC_FIRST);
    // Equal values are allowed and give a channel of one relay.
    if (last >= A10_RELAYS || last < first) return param_error(REC_LAST);
    if (rec16(rec, REC_ONE) != 1) return param_error(REC_ONE);
    const u16 mode = rec16(rec, REC_MODE), enables = rec16(rec, REC_ENABLES);
    if (mode > MODE_WRITABLE) return param_error(REC_MODE);
    if (enables > 1) return param_error(REC_ENABLES);
    // Bits first to last, both included. For 2 and 4 this is 0x1F without 0x03, so 0x1C; for 0 and
    // 7 it is 0xFF.
    const u16 mask = static_cast<u16>(((1u << (last + 1)) - 1) & ~((1u << first) - 1));
    if (enables) {
        const u16 c = control(o);
        if (c & A10_C_BUSY) return ERR_BUS_SEMAPHORE;
        // A single shared enable refuses the whole request. Channels may still overlap on relays
        // as long as the later one asks for no enables.
        if (c & a10_enables_of(mask)) {
            // The refusal still writes the control register back, with the enables held by others
            // unchanged.
            set_control(o, c & A10_WRITE_BACK);
            return ERR_DEVICE_IN_USE;
        }
        set_control(o, a10_enables_of(mask) | (c & A10_WRITE_BACK));
    }
    a10_relays* r = data<a10_relays>(n);
    r->reg_base = o->reg_base;
    r->mask = mask;
    r->shift = first;
    // relays_close relies on this flag to decide whether there are enables to give back.
    r->took_enables = enables != 0;
    mdd_chan_set_reader(n, DT_UCHAR, mdk_fn(relays_read), 0);
    // Without a writer the channel is read only, and a write to it is answered with
    // ERR_NO_ACCESS_SERVICE.
    if (mode == MODE_WRITABLE) mdd_chan_set_writer(n, DT_UCHAR, mdk_fn(relays_write), 0);
    for (u32 i = first; i <= last; ++i) ++o->use[i];
    mdd_chan_set_closer(n, relays_close);
    return 0;
}

// ---- the watchdog ----------------------------------------------------------------------------------

constexpr u16 WATCHDOG_CODES[] = {CHC_SET_EVENT_HANDLE, CHC_START, CHC_ATTACH_EVENT,
                                  CHC_EVENTS_ENABLED, CHC_STATUS};

u32 watchdog_retrigger(channel_node* n, u32) {
    const a10_object* o = owner(n);
    const u32 m = mdd_irq_save_disable();
    const u16 c = control(o);
    // The error stands until the write has been made, so both outcomes leave through the one
    // mdd_irq_restore.
    u32 e = ERR_BUS_SEMAPHORE;
    if (!(c & A10_C_BUSY)) {
        // The trigger bit is flipped, not set, so its new level depends on the one just read.
        // After an open that ended with 0xAE, this writes 0x84, with the trigger bit now clear.
        set_control(o, (c & A10_WRITE_BACK) ^ A10_C_TRIGGER);
        e = 0;
    }
    mdd_irq_restore(m);
    return e;
}

u32 watchdog_start(const a10_object* o) {
    const u32 m = mdd_irq_save_disable();
    const u16 c0 = control(o);
    u32 e = ERR_BUS_SEMAPHORE;
    if (!(c0 & A10_C_BUSY)) {
        const u16 c = static_cast<u16>((c0 & A10_START_KEEP) | A10_START_SET);
        set_control(o, c);
        // The second write is built from c, not from a fresh read. Restarting after a retrigger
        // gives 0xB6 with the trigger bit low, then 0xAE with it high.
        set_control(o, (c & A10_START_TRIGGER_KEEP) | A10_C_TRIGGER);
        e = 0;
    }
    mdd_irq_restore(m);
    return e;
}

u32 control_watchdog(channel_node* n, u32 code, u16* length, void* d) {
    a10_object* o = owner(n);
    a10_watchdog* w = data<a10_watchdog>(n);
    switch (code) {
        case CHC_STATUS: {
            const u16 c = control(o);
            if (c & A10_C_BUSY) return ERR_BUS_SEMAPHORE;
            // The answer is 0 while the watchdog runs and 1 after it has expired.
            const u32 e = mdk_answer32((c & A10_C_STATE) ? 1 : 0, length, d);
            set_control(o, c & A10_WRITE_BACK);
            return e;
        }
        case CHC_EVENTS_ENABLED:
            return mdk_events_enabled(mdd_get16(mdd_chan_record(n) + REC_MODE), length, d);
        case CHC_LIST_CODES:
            return mdk_list_codes(WATCHDOG_CODES, sizeof WATCHDOG_CODES / 2, length, d);
        case CHC_SET_EVENT_HANDLE: {
            // The target is checked before the interrupt is connected, so a bad handle leaves the
            // interrupt as it was.
            if (u32 e = mdk_check_target(mdd_get32(d))) return e;
            if (u32 e = mdk_irq_connect(o, &o->connected)) return e;
            return mdk_event_set_target(w->event, mdd_get32(d));
        }
        case CHC_ATTACH_EVENT:
            // Attaching comes first for the same reason: if the caller's block is refused, nothing
            // gets connected.
            if (u32 e = mdk_event_attach(w->event, mdd_get16(length), d)) return e;
            return mdk_irq_connect(o, &o->connected);
        case CHC_START: return watchdog_start(o);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

u32 watchdog_close(channel_node* n) {
    a10_object* o = owner(n);
    // Cleared before the interrupt is disconnected; from here on a10_isr finds 0 and no longer
    // touches this node's event.
    if (o->watchdog == addr_of(n)) o->watchdog = 0;
    set_control(o, (control(o) & A10_CLOSE_KEEP) | A10_CLOSE_SET);
    mdk_irq_disconnect(o, &o->connected);
    return 0;
}

u32 open_watchdog(channel_node* n, void* object, const u8* rec) {
    a10_object* o = obj(object);
    if (rec16(rec, REC_FIRST) != 0) return param_error(REC_FIRST);
    if (rec16(rec, REC_LAST) != 0) return param_error(REC_LAST);
    const u16 mode = rec16(rec, REC_MODE);
    if (mode != 0 && mode != WD_PLAIN && mode != WD_EVENTS) return param_error(REC_MODE);
    const u16 time = rec16(rec, REC_TIME);
    if (time != A10_SHORT_MS && time != A10_LONG_MS) return param_error(REC_TIME);
    u16 c = control(o);
    if (c & A10_C_BUSY) return ERR_BUS_SEMAPHORE;
    // The module's own in-use bit decides whether a watchdog is already open, not the object's
    // watchdog field.
    if (c & A10_C_IN_USE) {
        set_control(o, c & A10_WRITE_BACK);
        return ERR_DEVICE_IN_USE;
    }
    // The event is reset and the channel published before the trigger below starts the time, so an
    // expiry finds a valid event.
    mdd_event_reset(data<a10_watchdog>(n)->event);
    o->watchdog = addr_of(n);
    // Only the long time sets its bit. With 1600 ms the first write is 0xB6; the second drops bit
    // 4 and raises the trigger bit, giving 0xAE.
    c = static_cast<u16>(time == A10_LONG_MS ? c | A10_C_LONG : c & ~A10_C_LONG);
    c = static_cast<u16>((c & A10_OPEN_KEEP) | A10_OPEN_SET);
    set_control(o, c);
    set_control(o, (c & A10_TRIGGER_KEEP) | A10_C_TRIGGER);
    mdd_chan_set_writer(n, DT_TRIGGER, mdk_fn(watchdog_retrigger), 0);
    mdd_chan_set_control(n, control_watchdog);
    n->access |= CHANNEL_ACCESS_EVENTS;
    mdd_chan_set_closer(n, watchdog_close);
    return 0;
}

// The watchdog's interrupt: a zero-length event, and the pending bit
// acknowledged with the control register's own bits kept (relay enables,
// in use, time).
void a10_isr(void* object, const class_descriptor*) {
    a10_object* o = obj(object);
    // Without the pending bit neither the event nor the control register is touched.
    if (!(mdk_read(o->reg_base, A10_R_STATUS) & A10_S_PENDING)) return;
    // With no open watchdog the event is skipped, but the pending bit is still acknowledged below.
    if (o->watchdog)
        mdd_event_notify(data<a10_watchdog>(ptr_at<channel_node>(o->watchdog))->event, 0, nullptr);
    set_control(o, (control(o) & A10_WRITE_BACK) | A10_C_ACK);
}

// Each node size must cover the data type its open function casts to through data<T>.
constexpr mdk_kind KINDS[] = {
    {CHK_DIGITAL_OUT, A10_RELAY_NODE, open_relays},
    {CHK_WATCHDOG, A10_WATCHDOG_NODE, open_watchdog},
};
// A kind that is not in KINDS is answered with ERR_DEVICE_NOT_AVAILABLE.
constexpr mdk_open_table OPEN = {A10_RECORD_MIN,
                                 A10_RECORD_USED,
                                 ERR_DEVICE_NOT_AVAILABLE,
                                 0,
                                 KINDS,
                                 sizeof KINDS / sizeof KINDS[0],
                                 nullptr,
                                 nullptr};
u32 a10_open_channel(void* object, u32 length, void* request, u32* handle) {
    return mdk_open(object, length, request, handle, OPEN);
}

}  // namespace

// The request holds the kind at offset 0 and the relay index at offset 4, both 32 bits wide. The
// count is written as 16 bits, and only when the request is accepted.
u32 a10_query_value(void* object, void* request, void* answer) {
    const u8* q = static_cast<const u8*>(request);
    const u32 kind = mdd_get32(q), index = mdd_get32(q + 4);
    if (kind != CHK_DIGITAL_OUT || index >= A10_RELAYS) return ERR_DEVICE_NOT_AVAILABLE;
    mdd_put16(answer, obj(object)->use[index]);
    return 0;
}

// ---- what the framework asks of the module code -----------------------------------------------

class_descriptor mdd_class = {.version_digit = '2',
                              .version_letter = 'C',
                              .release_letter = 'B',
                              .build = 1,
                              .day = 1,
                              .month = 3,
                              .year = 2014,
                              .module_id = A10_MODULE_ID,
                              .key = A10_KEY,
                              .object_size = sizeof(a10_object),
                              .models = "Y-A10",
                              .maker = "Relay module",
                              .authors = "PK"};

// Must agree with the version digit, version letter and build in mdd_class.
const char mdd_version_text[] = "2.C.001";

// Queries go by index, so the order matters. The closing entry is what a query just past the last
// revision, index 7, gets.
const revision_entry mdd_revisions[] = {
    {0, 'A'}, {1, 'A'}, {0, 'B'}, {1, 'B'},
    {0, 'C'}, {1, 'C'}, {2, 'C'}, {MDD_REVISION_END, MDD_REVISION_END}};

void* mdd_construct(void* object) { return mdk_construct(object, sizeof(a10_object)); }

void mdd_fill_methods() {
    mdk_fill_methods(
        {.isr = a10_isr, .start = a10_start, .open = a10_open_channel, .query = a10_query_value});
}
