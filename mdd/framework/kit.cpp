// The module-driver conventions shared by every driver: start steps, the
// open routine, registers and polls, the semaphore, notification lists and
// the module interrupt, the common control codes and the calibration
// helpers.
#include "internal.h"
#include "mdd_kit.h"

// ---- the module methods ------------------------------------------------------------------

namespace {
// Takes the place of an entry2 that a driver leaves null, so that the method table still holds a
// callable address, one that answers 0.
u32 entry2_zero(void*, const class_descriptor*) { return 0; }
void stop_nothing(void*, const class_descriptor*) {}
u32 method_address(const void* f) { return addr_of(f); }
}  // namespace

void mdk_fill_methods(const mdk_methods& m) {
    const u32 slots[6] = {
        method_address(reinterpret_cast<const void*>(m.isr)),
        method_address(reinterpret_cast<const void*>(m.start)),
        method_address(reinterpret_cast<const void*>(m.entry2 ? m.entry2 : entry2_zero)),
        method_address(reinterpret_cast<const void*>(m.stop ? m.stop : stop_nothing)),
        method_address(reinterpret_cast<const void*>(m.open)),
        method_address(reinterpret_cast<const void*>(m.query))};
    // Ties the order of the array above to the method indices: if one of them moves, the build
    // stops instead of a call landing in the wrong method.
    static_assert(METHOD_ISR == 0 && METHOD_START == 1 && METHOD_ENTRY2 == 2 && METHOD_STOP == 3 &&
                  METHOD_OPEN_CHANNEL == 4 && METHOD_QUERY_VALUE == 5);
    for (u32 i = 0; i < 6; ++i) mdd_class.methods[i] = {slots[i], 0, 0, 0};
}

// object_size counts the base as well and must not be smaller than it, as the unsigned difference
// would wrap to a huge length. Only the driver's own part is zeroed here, after the base has been
// constructed.
void* mdk_construct(void* object, u32 object_size) {
    mdd_object_construct(object);
    mdd_zero(static_cast<u8*>(object) + MDD_OBJECT_BASE_SIZE, object_size - MDD_OBJECT_BASE_SIZE);
    return object;
}

// ---- the start ---------------------------------------------------------------------------

u16 mdk_read_source(u16 slot, mdk_source source) {
    switch (source) {
        case MDK_SRC_EEPROM14_LOW: return mdd_eeprom_read_word(slot, MDK_EEPROM_VARIANT) & 0xFF;
        case MDK_SRC_EEPROM16_LOW: return mdd_eeprom_read_word(slot, MDK_EEPROM_REVISION) & 0xFF;
        // 0xFFFF stands for an erased word and for a failed EEPROM read alike, so both fall back
        // to the configuration register.
        case MDK_SRC_EEPROM14_OR_CFG6: {
            const u16 v = mdd_eeprom_read_word(slot, MDK_EEPROM_VARIANT);
            return v == 0xFFFF ? mdd_cfg_read16(slot, MREG_VARIANT) : v;
        }
        // With a register value of 0x12A8 the shift gives 0x255 and the mask leaves 0x15; the
        // high-byte source below would give 0x12.
        case MDK_SRC_CFG8_BITS3_7: return (mdd_cfg_read16(slot, MREG_REVISION) >> 3) & 0x1F;
        case MDK_SRC_CFG8_HIGH: return mdd_cfg_read16(slot, MREG_REVISION) >> 8;
        case MDK_SRC_NONE: break;
    }
    return 0;
}

// The identity is gathered before init runs, so init can rely on it. The state becomes started
// only after init succeeded; an error leaves it as it was.
u32 mdk_start(void* object, const mdk_start_table& t, mdk_init_fn init) {
    const u16 slot = mdk_slot(object);
    // A failed configuration read answers 0, so an empty slot is absent.
    if (t.test_presence && !(mdd_cfg_read16(slot, MREG_WINDOW) & 1)) return ERR_BUS_INIT;
    mdk_identity id{};
    id.base = mdd_cfg_read16(slot, MREG_WINDOW_BASE);
    id.variant = mdk_read_source(slot, t.variant);
    id.revision = mdk_read_source(slot, t.revision);
    if (init) {
        if (u32 e = init(object, id) & 0xFFFF) return e;
    }
    mdd_obj(object)->par.state = MDD_STATE_STARTED;
    return 0;
}

// ---- the open routine ----------------------------------------------------------------------

namespace {
// The first entry with the kind wins; null means the table has none.
const mdk_kind* find_kind(const mdk_open_table& t, u16 kind) {
    for (u32 i = 0; i < t.kind_count; ++i)
        if (t.kinds[i].kind == kind) return &t.kinds[i];
    return nullptr;
}
}  // namespace

// Once enter has succeeded, every path runs through leave. The handle is written only on success,
// so a caller must not use it after an error.
u32 mdk_open(void* object, u32 length, const void* request, u32* handle, const mdk_open_table& t) {
    if (length < t.min_length) return ERR_IN_PARAM_COUNT;
    if (t.enter) {
        if (u32 e = t.enter(object) & 0xFFFF) return e;
    }
    // The zeroed record gives defaults to a short request: with a size of 16 and a request of 10
    // bytes, bytes 10 to 15 stay 0. A longer request is cut off at the size.
    u8 record[MDK_RECORD_MAX] = {};
    const u32 size = t.record_length < MDK_RECORD_MAX ? t.record_length : MDK_RECORD_MAX;
    mdd_copy(record, request, length < size ? length : size);
    const mdk_kind* k = find_kind(t, mdd_get16(record + t.kind_offset));
    u32 status = 0;
    channel_node* n = nullptr;
    // A kind without a condition is always available. unknown_kind must be nonzero, or the path
    // without a node would count as success. A failing check ends with its own status and no undo,
    // so it has to give back whatever it claimed itself.
    if (!k || (k->condition && !k->condition(object))) {
        status = t.unknown_kind;
    } else if (k->check && (status = k->check(object, record) & 0xFFFF) != 0) {
    } else if (!(n = mdd_chan_alloc(k->node_size, mdd_obj(object)->par.caption_capacity))) {
        // What the check claimed has no node to give it back at the close.
        if (k->undo) k->undo(object, record);
        status = ERR_NOT_ENOUGH_MEMORY;
    } else {
        mdd_chan_init(n, object, k->node_size, size, record);
        // From here on the node exists, so a failed construct is cleaned up by the close below and
        // not by undo.
        status = k->construct(n, object, record) & 0xFFFF;
        n->creation_status = static_cast<u16>(status);
    }
    if (t.leave) t.leave(object);
    if (status) {
        if (n) mdd_chan_close(n);
        return status;
    }
    *handle = addr_of(n);
    return 0;
}

// ---- registers -------------------------------------------------------------------------------

u32 mdk_poll(u32 base, u32 r, u16 mask, u16 want, u32 tries, u16* value) {
    // The value receives each word read, so after a failure it holds the last one. Zero tries fail
    // without a read. Bits of want outside the mask can never match: mask 3 and want 1 accept
    // 0x0005, since 5 & 3 is 1.
    for (u32 i = 0; i < tries; ++i) {
        const u16 v = mdk_read(base, r);
        if (value) *value = v;
        if ((v & mask) == want) return 0;
    }
    return ERR_HARDWARE;
}

u32 mdk_poll_us(u32 base, u32 r, u16 mask, u16 want, u32 microseconds, u16* value) {
    timeout_record t{};
    mdd_timeout_start(&t, microseconds);
    for (;;) {
        // The time-out is tested before the read, so the last read comes
        // after the time has passed and a module that answered in time
        // is never missed.
        const bool late = mdd_timeout_expired(&t);
        const u16 v = mdk_read(base, r);
        if (value) *value = v;
        if ((v & mask) == want) return 0;
        if (late) return ERR_HARDWARE;
    }
}

// ---- the semaphore ---------------------------------------------------------------------------

u32 mdk_sem_take(u32 base, const mdk_semaphore& s, u32 tries, u16* value) {
    // Nothing is written to take the semaphore: the first read that is not busy counts as success.
    // Its word goes to the caller, who hands it to mdk_sem_release; on failure the value stays
    // untouched.
    for (u32 i = 0; i < tries; ++i) {
        const u16 v = mdk_read(base, s.reg);
        if (!mdk_sem_busy(s, v)) {
            if (value) *value = v;
            return 0;
        }
    }
    return ERR_BUS_SEMAPHORE;
}

void mdk_sem_release(u32 base, const mdk_semaphore& s, u16 value) {
    // Either 0 or the given word without its busy bits is written: with busy 0x8000, a value of
    // 0x8005 releases as 0x0005.
    mdk_write(base, s.release_reg, s.release_zero ? 0 : value & ~s.busy);
}

// ---- the module interrupt and notification lists --------------------------------------------

u32 mdk_irq_connect(void* object, void* connected) {
    // The flag is tested and set with interrupts off, so repeated calls connect just once. It
    // stays 0 after an error, and the next call tries again.
    const u32 m = mdd_irq_save_disable();
    u32 e = 0;
    if (!mdd_get32(connected)) {
        // No callback of its own: the framework registers method_isr.
        e = mdd_connect_module_irq(object, nullptr, 0, 0, 0xFFFFFFFF, MREG_IRQ_CONFIG, 0) & 0xFFFF;
        if (!e) mdd_put32(connected, 1);
    }
    mdd_irq_restore(m);
    return e;
}

u32 mdk_irq_disconnect(void* object, void* connected) {
    const u32 m = mdd_irq_save_disable();
    u32 e = 0;
    if (mdd_get32(connected)) {
        e = mdd_disconnect_module_irq(object, MREG_IRQ_CONFIG) & 0xFFFF;
        // The register and the flag are cleared even when the disconnect reports an error, so a
        // later connect starts afresh.
        mdd_cfg_write16(mdk_slot(object), MREG_IRQ_CONFIG, 0);
        mdd_put32(connected, 0);
    }
    mdd_irq_restore(m);
    return e;
}

// Links may lie unaligned inside a node's module data: their words are
// read and written byte by byte.
namespace {
// Callers hold interrupts off. The cursor points to the word that refers to the current link, so
// the head needs no special case: removing B from A, B, C stores C in A's next. Clearing linked
// lets the link be added again; a link not found is left alone.
bool unlink(mdk_list* list, mdk_link* link) {
    void* at = &list->first;
    while (u32 a = mdd_get32(at)) {
        mdk_link* l = ptr_at<mdk_link>(a);
        if (l == link) {
            mdd_put32(at, mdd_get32(&link->next));
            mdd_put32(&link->next, 0);
            mdd_put32(&link->linked, 0);
            return true;
        }
        at = &l->next;
    }
    return false;
}
}  // namespace

u32 mdk_list_add(void* object, mdk_list* list, mdk_link* link) {
    u32 m = mdd_irq_save_disable();
    // Adding a link twice would make the chain loop, hence the test. New links go to the front.
    if (!mdd_get32(&link->linked)) {
        mdd_put32(&link->next, mdd_get32(&list->first));
        mdd_put32(&list->first, addr_of(link));
        mdd_put32(&link->linked, 1);
    }
    mdd_irq_restore(m);
    // The link is in the list before the interrupt is connected, so an interrupt that comes at
    // once already finds it.
    const u32 e = mdk_irq_connect(object, &list->connected);
    if (e) {
        m = mdd_irq_save_disable();
        unlink(list, link);
        mdd_irq_restore(m);
    }
    return e;
}

u32 mdk_list_remove(void* object, mdk_list* list, mdk_link* link) {
    const u32 m = mdd_irq_save_disable();
    unlink(list, link);
    // The interrupt stays connected while other links remain. Removing an absent link from an
    // empty list still gets to the disconnect, which does nothing when the flag is 0.
    const bool empty = mdd_get32(&list->first) == 0;
    mdd_irq_restore(m);
    if (!empty) return 0;
    return mdk_irq_disconnect(object, &list->connected);
}

// Masks 0x1 and 0x4 give 0x5; an empty list gives 0.
u32 mdk_list_mask(const mdk_list* list) {
    u32 mask = 0;
    for (u32 a = mdd_get32(&list->first); a; a = mdd_get32(&ptr_at<mdk_link>(a)->next))
        mask |= mdd_get32(&ptr_at<mdk_link>(a)->mask);
    return mask;
}

u32 mdk_list_notify(const mdk_list* list, u32 status, u32 length, const void* data) {
    u32 fired = 0;
    // The next word is read after the notification, and unlink clears it: a notification that
    // removed its own link would end the walk early.
    for (u32 a = mdd_get32(&list->first); a; a = mdd_get32(&ptr_at<mdk_link>(a)->next)) {
        mdk_link* l = ptr_at<mdk_link>(a);
        if (mdd_get32(&l->mask) & status) fired += mdd_event_notify(l->event, length, data);
    }
    return fired;
}

u32 mdk_check_target(u32 h) {
    // Alignment and RAM bounds come first, because the tag can be read only from an address that
    // holds a whole node.
    if ((h & 3) || !mdd_in_ram(h, CHANNEL_NODE_SIZE)) return ERR_HANDLE_INVALID;
    const channel_node* n = ptr_at<const channel_node>(h);
    if (n->tag != CHANNEL_NODE_TAG || n->data_type != DT_BLOCK) return ERR_HANDLE_INVALID;
    return 0;
}

u32 mdk_event_set_target(void* event, u32 handle) {
    if (u32 e = mdk_check_target(handle)) return e;
    event_record* r = reinterpret_cast<event_record*>(static_cast<u8*>(event) + MDD_EVENT_OFFSET);
    mdd_put32(&r->target, handle);
    return 0;
}

u32 mdk_event_attach(void* event, u16 length, const void* request) {
    // The length goes no further than this, so the request must be proven long enough here.
    if (length < MDK_ATTACH_LENGTH) return ERR_IN_PARAM_COUNT;
    mdd_event_from_request(event, request);
    return 0;
}

// ---- common control codes ------------------------------------------------------------------

u32 mdk_answer32(u32 value, u16* length, void* data) {
    // The length word is the buffer's capacity on entry and the bytes written on return. On an
    // error it and the data stay unchanged.
    if (mdd_get16(length) < 4) return ERR_OUT_PARAM_COUNT;
    mdd_put32(data, value);
    mdd_put16(length, 4);
    return 0;
}

u32 mdk_events_enabled(u16 flag_word, u16* length, void* data) {
    // Bit 15 becomes the answer: 0x8000 gives 1 and 0x7FFF gives 0.
    return mdk_answer32((flag_word >> 15) & 1, length, data);
}

u32 mdk_list_codes(const u16* codes, u32 count, u16* length, void* data) {
    if (mdd_get16(length) < 2 * count) return ERR_OUT_PARAM_COUNT;
    u8* out = static_cast<u8*>(data);
    for (u32 i = 0; i < count; ++i) mdd_put16(out + 2 * i, codes[i]);
    mdd_put16(length, 2 * count);
    return 0;
}

// ---- calibration -------------------------------------------------------------------------------

void mdk_correction_report(void* out, i32 value1, i32 raw1, i32 value2, i32 raw2) {
    u8* o = static_cast<u8*>(out);
    o[0] = 2;
    o[1] = 0;
    // The four words start at offsets 2, 6, 10 and 14, off the 4-byte grid, so they go out through
    // the byte helper; the report ends at byte 18.
    mdd_put32(o + 2, static_cast<u32>(value1));
    mdd_put32(o + 6, static_cast<u32>(raw1));
    mdd_put32(o + 10, static_cast<u32>(value2));
    mdd_put32(o + 14, static_cast<u32>(raw2));
}

u32 mdk_read_corrections(const correction_record* records, u32 count, u16* length, void* data) {
    const u32 need = sizeof(correction_report) * count;
    if (mdd_get16(length) < need) return ERR_OUT_PARAM_COUNT;
    u8* out = static_cast<u8*>(data);
    for (u32 i = 0; i < count; ++i) {
        // Each point is a 32-bit value followed by a signed 16-bit raw reading, at offsets 0 and
        // 6. The raw part is sign-extended for the report: 0xFFFE goes out as -2, not 65534.
        const u8* c = reinterpret_cast<const u8*>(&records[i]);
        mdk_correction_report(
            out + sizeof(correction_report) * i, static_cast<i32>(mdd_get32(c + 0)),
            static_cast<i16>(mdd_get16(c + 4)), static_cast<i32>(mdd_get32(c + 6)),
            static_cast<i16>(mdd_get16(c + 10)));
    }
    mdd_put16(length, need);
    return 0;
}

u32 mdk_two_point(const correction_record& c, u32 tag, scale_record* out) {
    const u8* b = reinterpret_cast<const u8*>(&c);
    // The raw reading comes before its value in these arguments, the reverse of their order in the
    // record.
    return mdd_scale_make(static_cast<i16>(mdd_get16(b + 4)), static_cast<i32>(mdd_get32(b + 0)),
                          static_cast<i16>(mdd_get16(b + 10)), static_cast<i32>(mdd_get32(b + 6)),
                          tag, out);
}

i32 mdk_mean(const i32* samples, u32 n) {
    if (!n) return 0;
    // The sum needs 64 bits: two samples of 2000000000 already exceed 32. The division rounds
    // toward zero, so -3 and -4 give -3.
    i64 sum = 0;
    for (u32 i = 0; i < n; ++i) sum += samples[i];
    return static_cast<i32>(sum / static_cast<i64>(n));
}
