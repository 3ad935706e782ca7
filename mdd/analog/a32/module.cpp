// The Y-A32 driver's module methods: start (revision, variant, calibration
// block), stop, the module interrupt of the trigger unit, the channel open
// and the query method; the class values and revision list.
#include "a32_driver.h"

// ---- class values --------------------------------------------------------------------

class_descriptor mdd_class = {
    '1',     'M',      'B', 1, 4, 2, 2014, A32_MODULE_ID, A32_KEY, sizeof(a32_object),
#if MDD_OLD_HELPERS
    0,
#endif
    "Y-A32", "TARNEK", "",  {}};

const char mdd_version_text[] = "1.M.002";

const revision_entry mdd_revisions[] = {
    {0, 'A'}, {0, 'B'}, {0, 'C'}, {0, 'D'}, {1, 'B'}, {1, 'C'},
    {1, 'D'}, {0, 'E'}, {1, 'E'}, {2, 'E'}, {3, 'E'}, {MDD_REVISION_END, MDD_REVISION_END}};

void* mdd_construct(void* object) {
    mdd_object_construct(object);
    mdd_zero(static_cast<u8*>(object) + MDD_OBJECT_BASE_SIZE,
             sizeof(a32_object) - MDD_OBJECT_BASE_SIZE);
    return object;
}

void mdd_fill_methods() { a32_fill_methods(); }

void a32_fill_methods() {
    const void* m[6] = {
        reinterpret_cast<void*>(a32_isr),          reinterpret_cast<void*>(a32_start),
        reinterpret_cast<void*>(a32_entry2_stub),  reinterpret_cast<void*>(a32_stop),
        reinterpret_cast<void*>(a32_open_channel), reinterpret_cast<void*>(a32_query_value)};
    for (u32 i = 0; i < 6; ++i) mdd_class.methods[i] = {addr_of(m[i]), 0, 0, 0};
}

bool a32_wait_clear(u32 base, u32 r, u16 bits, u16* last) {
    u16 v = 0;
    for (u32 n = 0; n < A32_WAIT_READS; ++n) {
        v = a32_rd(base, r);
        if (!(v & bits)) {
            if (last) *last = v;
            return true;
        }
    }
    if (last) *last = v;
    return false;
}

// ---- method 1: start ------------------------------------------------------------------

u32 a32_start(void* object, const class_descriptor*) {
    a32_object* o = a32_obj(object);
    const u16 slot = a32_slot(o);
    if (!(mdd_cfg_read16(slot, MREG_WINDOW) & WINDOW_ENABLE)) return A32_ERR_NO_MODULE;
    o->reg_base = mdd_cfg_read16(slot, MREG_WINDOW_BASE);
    o->revision = a32_revision_from_cfg8(mdd_cfg_read16(slot, MREG_REVISION));
    o->variant = mdd_cfg_read16(slot, MREG_VARIANT);
    if (o->revision < 3) a32_wr(o->reg_base, A32_REG_CONTROL, A32_IDLE_COMMAND);
    o->base.par.state = MDD_STATE_STARTED;
    o->event_callback = 0;
    o->event_target = 0;
    o->trigger_channel = 0;
    if (!a32_load_calibration(o)) o->cal_area = 0;
    return 0;
}

// The calibration block: found or created in the module EEPROM, initialised
// on the module's first start, and copied into kernel RAM once.
u32 a32_load_calibration(a32_object* o) {
    if (o->revision < A32_FIRST_CAL_REVISION || o->variant >= A32_VARIANTS) return 0;
    const u16 slot = a32_slot(o);
    const u32 length = a32_cal_length(o->variant);
    u16 id = o->cal_area;
    u32 e = mdd_eeprom_area_create(slot, length, A32_KEY, 0, &id);
    o->cal_area = id;
    if (e == ERR_AREA_TOO_SHORT) {
        // A block of an older layout (header word 1) is made anew; any
        // other block is used as it is.
        if (o->cal_area == 0) return 0;
        u8 head[6];
        if (mdd_eeprom_read(slot, o->cal_area * 2u, A32_CAL_HEADER_OFFSET, head, sizeof head))
            return 0;
        if (mdd_get16(head) == 1) {
            mdd_eeprom_area_delete(slot, A32_KEY);
            id = 0;
            if (mdd_eeprom_area_create(slot, length, A32_KEY, 0, &id)) return 0;
            o->cal_area = id;
        }
    } else if (e) {
        return 0;
    }
    const u32 area = o->cal_area * 2u;
    u8 key[sizeof(eeprom_area_key_record)];
    if (mdd_eeprom_read(slot, area, 0, key, sizeof key)) return 0;
    if (!(key[4] & A32_CAL_INITIALISED)) {
        u8 head[6];
        for (u32 i = 0; i < 3; ++i) mdd_put16(head + 2 * i, A32_CAL_HEADER_WORDS[i]);
        if (mdd_eeprom_write(slot, area, A32_CAL_HEADER_OFFSET, head, sizeof head)) return 0;
        // Every record slot zeroed, a page at a time.
        const u8 zero[EEPROM_PAGE_SIZE] = {};
        for (u32 at = A32_CAL_RECORDS_OFFSET, end = A32_CAL_HEADER_OFFSET + length; at < end;) {
            const u32 n = end - at < sizeof zero ? end - at : sizeof zero;
            if (mdd_eeprom_write(slot, area, at, zero, n)) return 0;
            at += n;
        }
        key[4] |= A32_CAL_INITIALISED;
        if (mdd_eeprom_write(slot, area, 0, key, sizeof key)) return 0;
    }
    if (o->cal_copy) return 1;
    const u32 total = length + sizeof(eeprom_area_key_record);
    u8* copy = static_cast<u8*>(mdd_kernel_alloc(total));
    if (!copy) return 1;  // the records are then read from the EEPROM each time
    // A shorter block kept from before is copied as far as it goes; the
    // slots behind it read as empty.
    const u16 pointer = mdd_eeprom_read_word(slot, area);
    u32 present = mdd_eeprom_read_word(slot, pointer + 2u);
    if (present > total) present = total;
    mdd_zero(copy, total);
    if (mdd_eeprom_read(slot, area, 0, copy, present)) return 0;
    o->cal_copy = addr_of(copy);
    return 1;
}

u32 a32_entry2_stub(void*, const class_descriptor*) { return 0; }

// ---- method 3: stop --------------------------------------------------------------------

void a32_stop(void* object, const class_descriptor*) {
    a32_object* o = a32_obj(object);
    if (o->revision >= A32_FIRST_CAL_REVISION) {
        a32_wr(o->reg_base, A32_REG_CONTROL, 0);
        a32_wr(o->reg_base, A32_REG_LOAD, A32_LOAD_STOP);
        a32_wr(o->reg_base, A32_REG_DIGITAL,
               a32_rd(o->reg_base, A32_REG_DIGITAL) & ~A32_DIGITAL_IN_USE);
        o->trigger_channel = 0;
        a32_disconnect_irq(o);
    }
    o->event_callback = 0;
    o->event_target = 0;
}

// ---- the module interrupt ---------------------------------------------------------------

u32 a32_connect_irq(a32_object* o) {
    if (o->irq_connected) return 0;
    const u32 e = mdd_connect_module_irq(o, nullptr, 0, 0, 0xFFFFFFFF, 128, 0);
    o->irq_connected = e == 0;
    return e;
}

void a32_disconnect_irq(a32_object* o) {
    if (!o->irq_connected) return;
    mdd_disconnect_module_irq(o, 128);
    mdd_cfg_write16(a32_slot(o), MREG_IRQ_CONFIG, 0);
    o->irq_connected = 0;
}

// The trigger unit's events; bounded, so that a unit that keeps its event
// bit set cannot hold the interrupt for ever.
constexpr u32 A32_ISR_PASSES = 64;

void a32_isr(void* object, const class_descriptor*) {
    a32_object* o = a32_obj(object);
    if (!o->reg_base) return;
    u16 s = a32_rd(o->reg_base, A32_REG_PORT);
    if (!(s & A32_IRQ_PENDING)) return;
    for (u32 pass = 0; pass < A32_ISR_PASSES; ++pass) {
        if (!o->trigger_channel) {
            a32_wr(o->reg_base, A32_REG_PORT, s & ~A32_IRQ_ENABLE);
            return;
        }
        u16 t = a32_rd(o->reg_base, A32_REG_TRIGGER);
        const bool event = t & A32_TRIGGER_EVENT;
        if (event) {
            a32_wr(o->reg_base, A32_REG_PORT, s);
            t |= A32_TRIGGER_ARMED;
            a32_wr(o->reg_base, A32_REG_TRIGGER, t);
        } else {
            a32_wr(o->reg_base, A32_REG_PORT, s & ~A32_IRQ_ENABLE);
        }
        u8 value[2];
        mdd_put16(value, t);
        if (o->event_callback) {
            ptr_at<void(u32, u32, u32, void*)>(o->event_callback)(o->event_user, o->event_id, 2,
                                                                  value);
        } else if (o->event_target) {
            u16 length = 2;
            mdd_chan_write_block_old(ptr_at<channel_node>(o->event_target), &length, value);
        }
        if (!event) return;
        s = a32_rd(o->reg_base, A32_REG_PORT);
        if (!(s & A32_IRQ_PENDING)) return;
    }
}

// ---- method 4: open --------------------------------------------------------------------

u32 a32_open_channel(void* object, u32 length, void* request, u32* handle) {
    a32_object* o = a32_obj(object);
    if (length < A32_RECORD_LENGTH) return ERR_IN_PARAM_COUNT;
    a32_record rec;
    mdd_copy(&rec, request, sizeof rec);
    u32 e = 0;
    switch (rec.kind) {
        case A32_KIND_AO: e = a32_check_output(o, &rec); break;
        case A32_KIND_READBACK:
        case A32_KIND_TRIGGER:
        case A32_KIND_BIT: e = a32_check_other(o, &rec); break;
        default: return A32_ERR_UNKNOWN_KIND;
    }
    if (e) return e;
    channel_node* n = mdd_chan_alloc(A32_NODE_SIZE, o->base.par.caption_capacity);
    if (!n) return ERR_NOT_ENOUGH_MEMORY;
    mdd_chan_init(n, o, A32_NODE_SIZE, A32_RECORD_LENGTH, &rec);
    a32_channel* c = a32_chan(n);
    const u32 status = rec.kind == A32_KIND_AO ? a32_create_output(c, o) : a32_create_other(c, o);
    n->creation_status = static_cast<u16>(status);
    if (o->revision <= 2) a32_wr(o->reg_base, A32_REG_LOAD, 0);
    if (status) {
        mdd_chan_close(n);
        return status;
    }
    *handle = addr_of(n);
    return 0;
}

// ---- method 5 --------------------------------------------------------------------------

u32 a32_query_value(void* object, void* request, void* answer) {
    a32_object* o = a32_obj(object);
    const u32 kind = mdd_get32(request), index = mdd_get32(static_cast<u8*>(request) + 4);
    if (kind != A32_KIND_AO || index > 3) return A32_ERR_UNKNOWN_KIND;
    mdd_put16(answer, o->query[index]);
    return 0;
}
