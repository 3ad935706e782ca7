// The conventions' test driver KTD (key 0xA013): module code built only
// from the conventions kit, on the small test module. Its start reads the
// presence bit, the base, the variant (EEPROM word 14) and the revision
// (EEPROM word 16); its open holds the module semaphore (bit 15 of register
// 0, the test module's DATA register) for up to 100 tries across the open
// steps. Open record (plain form, at least 14 bytes, 34 used): kind, first
// and last line, flags (bit 0 exclusive, bit 15 events), then 0 words.
//   CHK_DIGITAL_IO  lines first..last (0-15) of the module's word 0 (INDEX,
//                   PORT); DT_UCHAR up to 8 lines, else DT_USHORT; a write
//                   makes one semaphore attempt; codes 88, 100, 145, 132;
//                   events from the test module's interrupt (STATUS bit 0,
//                   enabled by CONTROL bit 0 while a channel listens).
//   CHK_BIT         variant 1 only: the module's word 1, DT_UCHAR.
#include "mdd_kit.h"

namespace {

constexpr u32 KTD_KEY = 0xA013;
constexpr u32 DATA = 0x00, STATUS = 0x02, CONTROL = 0x04, EVENTS = 0x08, INDEX = 0x0A, PORT = 0x0C;
constexpr u16 STATUS_IRQ = 1;
constexpr u16 RECORD_MIN = 14, RECORD_USED = 34;
constexpr u16 PORT_CODES[] = {CHC_SET_EVENT_HANDLE, CHC_ATTACH_EVENT, CHC_EVENTS_ENABLED};
constexpr u32 OPEN_TRIES = 100;

struct PEKU_RECORD ktd_object {
    driver_object base;
    u16 port;  // register base
    u16 variant;
    u16 revision;
    u16 spare;
    mdk_list list;
};

struct PEKU_RECORD ktd_port {  // module data of a CHK_DIGITAL_IO channel
    u16 shift;
    u16 mask;
    mdk_link link;
};

ktd_object* ktd(void* o) { return static_cast<ktd_object*>(o); }
ktd_object* owner(channel_node* n) { return ptr_at<ktd_object>(n->owner); }
ktd_port* port_of(channel_node* n) { return reinterpret_cast<ktd_port*>(mdd_chan_data(n)); }

u16 word(const ktd_object* o, u32 index) {
    mdk_write(o->port, INDEX, index);
    return mdk_read(o->port, PORT);
}

// ---- module methods ---------------------------------------------------------------------

void ktd_isr(void* object, const class_descriptor*) {
    ktd_object* o = ktd(object);
    while (o->port && (mdk_read(o->port, STATUS) & mdk_list_mask(&o->list))) {
        mdk_write(o->port, STATUS, STATUS_IRQ);
        const u32 events = mdk_read(o->port, EVENTS);
        mdk_list_notify(&o->list, STATUS_IRQ, 4, &events);
    }
}

u32 ktd_init(void* object, const mdk_identity& id) {
    ktd_object* o = ktd(object);
    o->port = id.base;
    o->variant = id.variant;
    o->revision = id.revision;
    mdk_write(o->port, CONTROL, 0);
    return 0;
}

constexpr mdk_start_table START = {true, MDK_SRC_EEPROM14_LOW, MDK_SRC_EEPROM16_LOW};

u32 ktd_start(void* object, const class_descriptor*) { return mdk_start(object, START, ktd_init); }
u32 ktd_query_value(void*, void*, void*) { return ERR_DEVICE_NOT_AVAILABLE; }

// ---- CHK_DIGITAL_IO -------------------------------------------------------------------------

u32 port_read(channel_node* n, void* value) {
    const ktd_port* p = port_of(n);
    const u16 v = static_cast<u16>((word(owner(n), 0) & p->mask) >> p->shift);
    if (n->data_type == DT_UCHAR)
        *static_cast<u8*>(value) = static_cast<u8>(v);
    else
        mdd_put16(value, v);
    return 0;
}

u32 port_write(channel_node* n, u32 value) {
    ktd_object* o = owner(n);
    const ktd_port* p = port_of(n);
    u16 held = 0;
    if (u32 e = mdk_sem_try(o->port, MDK_SEM_REG0, &held)) return e;
    const u16 w = static_cast<u16>((word(o, 0) & ~p->mask) | ((value << p->shift) & p->mask));
    mdk_write(o->port, INDEX, 0);
    mdk_write(o->port, PORT, w);
    mdk_sem_release(o->port, MDK_SEM_REG0, held);
    return 0;
}

void update_enable(ktd_object* o) {
    mdk_write(o->port, CONTROL, mdk_list_mask(&o->list) & STATUS_IRQ);
}

u32 port_control(channel_node* n, u32 code, u16* length, void* data) {
    ktd_object* o = owner(n);
    ktd_port* p = port_of(n);
    switch (code) {
        case CHC_EVENTS_ENABLED:
            return mdk_events_enabled(mdd_get16(mdd_chan_record(n) + 6), length, data);
        case CHC_LIST_CODES: return mdk_list_codes(PORT_CODES, sizeof PORT_CODES / 2, length, data);
        case CHC_SET_EVENT_HANDLE:
        case CHC_ATTACH_EVENT: {
            const u32 e = code == CHC_ATTACH_EVENT
                              ? mdk_event_attach(p->link.event, mdd_get16(length), data)
                              : mdk_event_set_target(p->link.event, mdd_get32(data));
            if (e) return e;
            p->link.mask = STATUS_IRQ;
            // A cause newly enabled is acknowledged first.
            mdk_write(o->port, STATUS, STATUS_IRQ);
            if (u32 c = mdk_list_add(o, &o->list, &p->link)) return c;
            update_enable(o);
            return 0;
        }
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

u32 port_close(channel_node* n) {
    ktd_object* o = owner(n);
    ktd_port* p = port_of(n);
    if (!p->link.linked) return 0;
    const u32 e = mdk_list_remove(o, &o->list, &p->link);
    update_enable(o);
    return e;
}

u32 port_check(const void*, const u8* r) {
    const u16 first = mdd_get16(r + 2), last = mdd_get16(r + 4);
    if (first > 15) return param_error(2);
    if (last > 15 || last < first) return param_error(4);
    return 0;
}

u32 port_construct(channel_node* n, void*, const u8* r) {
    const u16 first = mdd_get16(r + 2), last = mdd_get16(r + 4);
    ktd_port* p = port_of(n);
    p->shift = first;
    p->mask = static_cast<u16>(((2u << (last - first)) - 1) << first);
    mdd_event_reset(p->link.event);
    const u8 type = last - first > 7 ? DT_USHORT : DT_UCHAR;
    mdd_chan_set_reader(n, type, addr_of(reinterpret_cast<void*>(port_read)), 0);
    mdd_chan_set_writer(n, type, addr_of(reinterpret_cast<void*>(port_write)), 0);
    mdd_chan_set_control(n, port_control);
    mdd_chan_set_closer(n, port_close);
    n->access |= CHANNEL_ACCESS_EVENTS;
    return 0;
}

// ---- CHK_BIT ----------------------------------------------------------------------------------

u32 bit_read(channel_node* n, void* value) {
    *static_cast<u8*>(value) = static_cast<u8>(word(owner(n), 1) & 1);
    return 0;
}
bool variant1(const void* o) { return static_cast<const ktd_object*>(o)->variant == 1; }
u32 bit_construct(channel_node* n, void*, const u8*) {
    mdd_chan_set_reader(n, DT_UCHAR, addr_of(reinterpret_cast<void*>(bit_read)), 0);
    return 0;
}

// ---- opening -----------------------------------------------------------------------------------

u32 open_enter(void* object) { return mdk_sem_take(ktd(object)->port, MDK_SEM_REG0, OPEN_TRIES); }
void open_leave(void* object) { mdk_sem_release(ktd(object)->port, MDK_SEM_REG0, 0); }

constexpr mdk_kind KINDS[] = {
    {CHK_DIGITAL_IO, CHANNEL_NODE_SIZE + RECORD_USED + sizeof(ktd_port), port_construct, nullptr,
     port_check},
    {CHK_BIT, CHANNEL_NODE_SIZE + RECORD_USED + 4, bit_construct, variant1, nullptr},
};
constexpr mdk_open_table OPEN = {RECORD_MIN, RECORD_USED, ERR_DEVICE_NOT_AVAILABLE,
                                 0,          KINDS,       sizeof KINDS / sizeof KINDS[0],
                                 open_enter, open_leave};

u32 ktd_open(void* object, u32 length, void* request, u32* handle) {
    return mdk_open(object, length, request, handle, OPEN);
}

}  // namespace

// ---- what the framework asks of the module code --------------------------------------------------

class_descriptor mdd_class = {.version_digit = '1',
                              .version_letter = 'A',
                              .release_letter = 'A',
                              .build = 1,
                              .day = 19,
                              .month = 12,
                              .year = 2026,
                              .module_id = 0xFFFE,
                              .key = KTD_KEY,
                              .object_size = sizeof(ktd_object),
                              .models = "Y-KTD",
                              .maker = "Conventions test driver",
                              .authors = "PK"};

const char mdd_version_text[] = "1.A.001";

const revision_entry mdd_revisions[] = {{0, 'A'}, {1, 'A'}, {MDD_REVISION_END, MDD_REVISION_END}};

void* mdd_construct(void* object) { return mdk_construct(object, sizeof(ktd_object)); }

void mdd_fill_methods() {
    mdk_fill_methods(
        {.isr = ktd_isr, .start = ktd_start, .open = ktd_open, .query = ktd_query_value});
}
