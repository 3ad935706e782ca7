// The Y-A32 driver's module methods: start (revision, variant, calibration
// block), stop, the module interrupt of the trigger unit, the channel open
// and the query method; the class values and revision list.
#include "a32.h"

// ---- class values --------------------------------------------------------------------

class_descriptor mdd_class = {.version_digit = '1',
                              .version_letter = 'M',
                              .release_letter = 'B',
                              .build = 1,
                              .day = 4,
                              .month = 2,
                              .year = 2014,
                              .module_id = A32_MODULE_ID,
                              .key = A32_KEY,
                              .object_size = sizeof(a32_object),
                              .models = "Y-A32",
                              .maker = "TARNEK",
                              .authors = ""};

const char mdd_version_text[] = "1.M.002";

// Ends with the entry whose two fields are both MDD_REVISION_END, so a new revision goes in front
// of it.
const revision_entry mdd_revisions[] = {
    {0, 'A'}, {0, 'B'}, {0, 'C'}, {0, 'D'}, {1, 'B'}, {1, 'C'},
    {1, 'D'}, {0, 'E'}, {1, 'E'}, {2, 'E'}, {3, 'E'}, {MDD_REVISION_END, MDD_REVISION_END}};

// The size given here must agree with object_size in mdd_class; both are taken from
// sizeof(a32_object), so a new member needs no change in either place.
void* mdd_construct(void* object) { return mdk_construct(object, sizeof(a32_object)); }

void mdd_fill_methods() {
    mdk_fill_methods({.isr = a32_isr,
                      .start = a32_start,
                      .stop = a32_stop,
                      .open = a32_open_channel,
                      .query = a32_query_value});
}

// ---- method 1: start ------------------------------------------------------------------

namespace {

// Revision from configuration register 8, variant from register 6: both
// read by the driver's own start step.
constexpr mdk_start_table START = {true, MDK_SRC_NONE, MDK_SRC_NONE};

// Passed by a32_start to mdk_start. The register base has to be stored before the idle command is
// written, and revision and variant before the calibration is loaded, since a32_load_calibration
// tests both. The result is 0 even when no calibration block could be set up; cal_area is then 0,
// which marks the module as having none.
u32 start_module(void* object, const mdk_identity& id) {
    a32_object* o = a32_obj(object);
    const u16 slot = a32_slot(o);
    o->reg_base = id.base;
    o->revision = a32_revision_from_cfg8(mdd_cfg_read16(slot, MREG_REVISION));
    o->variant = mdd_cfg_read16(slot, MREG_VARIANT);
    if (o->revision < 3) mdk_write(o->reg_base, A32_REG_CONTROL, A32_IDLE_COMMAND);
    mdd_event_reset(o->event);
    o->trigger_channel = 0;
    if (!a32_load_calibration(o)) o->cal_area = 0;
    return 0;
}

}  // namespace

u32 a32_start(void* object, const class_descriptor*) {
    return mdk_start(object, START, start_module);
}

// The calibration block: found or created in the module EEPROM, initialised
// on the module's first start, and copied into kernel RAM once.
u32 a32_load_calibration(a32_object* o) {
    // The variant is tested before it is used to work out the block length. Returning 0 makes
    // start_module clear cal_area.
    if (o->revision < A32_FIRST_CAL_REVISION || o->variant >= A32_VARIANTS) return 0;
    const u16 slot = a32_slot(o);
    const u32 length = a32_cal_length(o->variant);
    u16 id = o->cal_area;
    u32 e = mdd_eeprom_area_create(slot, length, A32_KEY, 0, &id);
    // Stored before the result is examined, because the too-short case below needs the area number
    // to read the existing block's header.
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
            // Creation starts again from area number 0, as the number held so far belonged to the
            // deleted block.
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
    // The flag is written last, after the header words and the zeroed records. If a write fails on
    // the way, the flag stays clear and the next start repeats the whole initialisation.
    if (!(key[4] & A32_CAL_INITIALISED)) {
        u8 head[6];
        for (u32 i = 0; i < 3; ++i) mdd_put16(head + 2 * i, A32_CAL_HEADER_WORDS[i]);
        if (mdd_eeprom_write(slot, area, A32_CAL_HEADER_OFFSET, head, sizeof head)) return 0;
        // Every record slot zeroed, a page at a time.
        const u8 zero[EEPROM_PAGE_SIZE] = {};
        for (u32 at = A32_CAL_RECORDS_OFFSET, end = A32_CAL_HEADER_OFFSET + length; at < end;) {
            // The last piece is cut to what is left: with two and a half pages to clear, two full
            // pages and then half a page are written.
            const u32 n = end - at < sizeof zero ? end - at : sizeof zero;
            if (mdd_eeprom_write(slot, area, at, zero, n)) return 0;
            at += n;
        }
        key[4] |= A32_CAL_INITIALISED;
        if (mdd_eeprom_write(slot, area, 0, key, sizeof key)) return 0;
    }
    // A copy made by an earlier start is kept as it is and not read again from the EEPROM.
    if (o->cal_copy) return 1;
    const u32 total = length + sizeof(eeprom_area_key_record);
    u8* copy = static_cast<u8*>(mdd_kernel_alloc(total));
    if (!copy) return 1;  // the records are then read from the EEPROM each time
    // A shorter block kept from before is copied as far as it goes; the
    // slots behind it read as empty.
    const u16 pointer = mdd_eeprom_read_word(slot, area);
    u32 present = mdd_eeprom_read_word(slot, pointer + 2u);
    // The stored length may exceed the layout expected for this variant; the limit keeps the read
    // within the allocated buffer.
    if (present > total) present = total;
    mdd_zero(copy, total);
    if (mdd_eeprom_read(slot, area, 0, copy, present)) return 0;
    o->cal_copy = addr_of(copy);
    return 1;
}

// ---- method 3: stop --------------------------------------------------------------------

void a32_stop(void* object, const class_descriptor*) {
    // The registers are touched only from A32_FIRST_CAL_REVISION on; the event is reset for every
    // revision. The trigger channel is cleared before the interrupt is disconnected, so an
    // interrupt arriving in between finds no channel in a32_isr and just has its enable bit taken
    // away.
    a32_object* o = a32_obj(object);
    if (o->revision >= A32_FIRST_CAL_REVISION) {
        mdk_write(o->reg_base, A32_REG_CONTROL, 0);
        mdk_write(o->reg_base, A32_REG_LOAD, A32_LOAD_STOP);
        mdk_write(o->reg_base, A32_REG_DIGITAL,
                  mdk_read(o->reg_base, A32_REG_DIGITAL) & ~A32_DIGITAL_IN_USE);
        o->trigger_channel = 0;
        a32_disconnect_irq(o);
    }
    mdd_event_reset(o->event);
}

// Serves the trigger channel's interrupt. Each pass reads the trigger register and notifies the
// event with its 16-bit value. After a trigger event the unit is armed again and the interrupt
// stays enabled; on any other cause the interrupt is disabled and the routine ends. It returns at
// once when no register base is set or the pending bit is clear, leaving the registers unchanged.
void a32_isr(void* object, const class_descriptor*) {
    a32_object* o = a32_obj(object);
    if (!o->reg_base) return;
    u16 s = mdk_read(o->reg_base, A32_REG_PORT);
    if (!(s & A32_IRQ_PENDING)) return;
    // Another event may come in while one is served, so the port register is read again after each
    // pass. The pass limit keeps a source that never goes quiet from holding the routine for ever.
    for (u32 pass = 0; pass < A32_ISR_PASSES; ++pass) {
        if (!o->trigger_channel) {
            // With no trigger channel nobody can take the event, so the interrupt is switched off
            // instead of being left to fire again.
            mdk_write(o->reg_base, A32_REG_PORT, s & ~A32_IRQ_ENABLE);
            return;
        }
        u16 t = mdk_read(o->reg_base, A32_REG_TRIGGER);
        const bool event = t & A32_TRIGGER_EVENT;
        if (event) {
            // The value goes back as it was read, with the pending bit still set, and before the
            // trigger is armed again.
            mdk_write(o->reg_base, A32_REG_PORT, s);
            t |= A32_TRIGGER_ARMED;
            mdk_write(o->reg_base, A32_REG_TRIGGER, t);
        } else {
            mdk_write(o->reg_base, A32_REG_PORT, s & ~A32_IRQ_ENABLE);
        }
        u8 value[2];
        // After an event the reported word already includes the armed bit set above; otherwise it
        // is the register as read.
        mdd_put16(value, t);
        mdd_event_notify(o->event, 2, value);
        if (!event) return;
        s = mdk_read(o->reg_base, A32_REG_PORT);
        if (!(s & A32_IRQ_PENDING)) return;
    }
}

// ---- method 4: open --------------------------------------------------------------------

namespace {

// The analog output row has nullptr where the others name a32_has_group_d, so it alone carries no
// revision condition. The trigger and readback rows also name an undo function.
constexpr mdk_kind KINDS[] = {
    {CHK_AO, A32_NODE_SIZE, a32_create_output, nullptr, a32_check_output},
    {CHK_TRIGGER, A32_NODE_SIZE, a32_create_trigger, a32_has_group_d, a32_check_trigger,
     a32_undo_trigger},
    {CHK_AI_SINGLE, A32_NODE_SIZE, a32_create_readback, a32_has_group_d, a32_check_readback,
     a32_undo_readback},
    {CHK_BIT, A32_NODE_SIZE, a32_create_bit, a32_has_group_d, a32_check_bit},
};
// The number of kinds is computed from KINDS, so a row can be added there without a change here.
constexpr mdk_open_table OPEN = {A32_RECORD_LENGTH,
                                 A32_RECORD_LENGTH,
                                 ERR_DEVICE_NOT_AVAILABLE,
                                 0,
                                 KINDS,
                                 sizeof KINDS / sizeof KINDS[0],
                                 nullptr,
                                 nullptr};

}  // namespace

u32 a32_open_channel(void* object, u32 length, void* request, u32* handle) {
    return mdk_open(object, length, request, handle, OPEN);
}

// Uses the same revision limit that decides whether a calibration block is loaded and whether
// a32_stop touches the registers.
bool a32_has_group_d(const void* object) {
    return static_cast<const a32_object*>(object)->revision >= A32_FIRST_CAL_REVISION;
}

// ---- method 5 --------------------------------------------------------------------------

u32 a32_query_value(void* object, void* request, void* answer) {
    a32_object* o = a32_obj(object);
    // The request holds two 32-bit words: the channel kind at byte 0 and the output index at byte
    // 4. The index is unsigned, so the one comparison below confines it to 0 to 3.
    const u32 kind = mdd_get32(request), index = mdd_get32(static_cast<u8*>(request) + 4);
    if (kind != CHK_AO || index > 3) return ERR_DEVICE_NOT_AVAILABLE;
    mdd_put16(answer, o->query[index]);
    return 0;
}
