// The test driver TMD (key 0xA012): a module driver on the framework for
// the small test module, built once per framework build. Its start checks
// that the module's window is enabled (register 64) and takes its base
// (register 66); its channels are
//   kind 1  DT_USHORT on the DATA register, with a control handler (which
//           notes each command and its length in data bytes 4-7): its own
//           code list, a setting (0x60, kept in the node's data), a query of
//           it (0x41), module reads and writes of the word memory (0x88,
//           0x98), reads and writes of its EEPROM area (0x89, 0x99), and the
//           area's creation (0xB0, the value is the length) and deletion
//           (0xB2);
//   kind 2  DT_BLOCK on the word memory from the record's first channel on
//           (INDEX, then PORT);
//   kind 3  an event channel: it connects the module interrupt with no
//           callback, so that method_isr runs, and notifies the callback of
//           its record (user at 6, id at 10, callback at 18) or the DT_BLOCK
//           channel whose handle is at 22, with the EVENTS count as a u16.
//           Its control handler takes CHC_SET_EVENT_HANDLE (the DT_BLOCK
//           channel that gets the blocks from then on, 0 for none).
//   kind 4  DT_ULONG whose read handler touches no device: it counts its
//           reads in the node's data (for the channel benchmark).
//   kind 5  a value of the data type at record offset 6 kept in the node's
//           data: a write stores it, a read gives it back; a trigger
//           (DT_TRIGGER) counts in the data instead.
// The start writes a line to the console through mdd_log_printf.
//
// Built with TMD_MODULE_KEY it is a driver of a module on the bus (the
// loaders' tests copy it under a module type's file name): that key, module
// id TMD_MODULE_ID and revision letter 'A' for the variants 0 to 3 and 7.
// TMD_START_REFUSED makes its start fail, so that it never reports started.
#include "board/access.h"
#include "board/addrmap.h"
#include "mdd_framework.h"
#include "tmd_object.h"

namespace {

#ifdef TMD_MODULE_KEY
constexpr u32 TMD_KEY = TMD_MODULE_KEY;
constexpr u16 TMD_ID = TMD_MODULE_ID;
#else
constexpr u32 TMD_KEY = 0xA012;
constexpr u16 TMD_ID = 0xFFFF;
#endif
constexpr u16 REG_WINDOW = 64, REG_WINDOW_BASE = 66;
constexpr u32 DATA = 0x00, STATUS = 0x02, CONTROL = 0x04, EVENTS = 0x08, INDEX = 0x0A, PORT = 0x0C;
constexpr u16 STATUS_IRQ = 1, CONTROL_IRQ_ENABLE = 1;
constexpr u16 CODE_QUERY = 0x41, CODE_SETTING = 0x60, CODE_READ_WORDS = 0x88, CODE_READ_AREA = 0x89,
              CODE_WRITE_WORDS = 0x98, CODE_WRITE_AREA = 0x99, CODE_AREA_CREATE = 0xB0,
              CODE_AREA_DELETE = 0xB2;
constexpr u16 MODULE_CODES[] = {CODE_QUERY,       CODE_SETTING,     CODE_READ_WORDS,
                                CODE_READ_AREA,   CODE_WRITE_WORDS, CODE_WRITE_AREA,
                                CODE_AREA_CREATE, CODE_AREA_DELETE};

tmd_object* tmd(void* o) { return static_cast<tmd_object*>(o); }
tmd_object* owner(channel_node* n) { return ptr_at<tmd_object>(n->owner); }
u16 slot_of(const tmd_object* o) { return o->base.par.slot & 0xFF; }

u32 io(const tmd_object* o, u32 n) { return board::MODULE_IO16_BASE + 2 * (o->port + n); }
u16 io_read(const tmd_object* o, u32 n) { return board::reg_read16(io(o, n)); }
void io_write(const tmd_object* o, u32 n, u16 v) { board::reg_write16(io(o, n), v); }

// ---- module methods -------------------------------------------------------------------

void tmd_isr(void* object, const class_descriptor*) {
    tmd_object* o = tmd(object);
    // Before the start there is no window to read.
    if (!o->port || !(io_read(o, STATUS) & STATUS_IRQ)) return;
    io_write(o, STATUS, STATUS_IRQ);
    ++o->isr_count;
    u16 events = io_read(o, EVENTS);
    mdd_event_notify(o->event, 2, &events);
}

u32 tmd_start(void* object, const class_descriptor*) {
    tmd_object* o = tmd(object);
    ++o->start_count;
    // The state byte first, as module code does: the framework clears it
    // again when the start is refused.
    o->base.par.state = MDD_STATE_STARTED;
#ifdef TMD_START_REFUSED
    return ERR_NOT_INSTALLED;
#endif
    const u16 slot = slot_of(o);
    if (!(mdd_cfg_read16(slot, REG_WINDOW) & 1)) return ERR_BASE_ADDRESS;
    o->port = mdd_cfg_read16(slot, REG_WINDOW_BASE);
    io_write(o, CONTROL, 0);
    mdd_log_printf("TMD %s slot %02x port %04x\n", mdd_version_text, slot, o->port);
    return 0;
}

u32 tmd_entry2(void*, const class_descriptor*) { return 0; }

void tmd_stop(void* object, const class_descriptor*) {
    tmd_object* o = tmd(object);
    io_write(o, CONTROL, 0);
    ++o->stop_count;
}

u32 tmd_query_value(void* object, void*, void* answer) {
    mdd_put16(answer, io_read(tmd(object), DATA));
    return 0;
}

// ---- kind 1: the DATA register and the control codes ---------------------------------------

u32 data_read(channel_node* n, void* value) {
    mdd_put16(value, io_read(owner(n), DATA));
    return 0;
}
u32 data_write(channel_node* n, u32 value) {
    io_write(owner(n), DATA, static_cast<u16>(value));
    return 0;
}

void words_read(tmd_object* o, u32 first, u8* out, u32 bytes) {
    io_write(o, INDEX, static_cast<u16>(first));
    for (u32 i = 0; i + 1 < bytes; i += 2) mdd_put16(out + i, io_read(o, PORT));
}
void words_write(tmd_object* o, u32 first, const u8* in, u32 bytes) {
    io_write(o, INDEX, static_cast<u16>(first));
    for (u32 i = 0; i + 1 < bytes; i += 2) io_write(o, PORT, mdd_get16(in + i));
}

u32 control(channel_node* n, u32 command, u16* length, void* data) {
    tmd_object* o = owner(n);
    u8* d = static_cast<u8*>(data);
    // The last command and the length it came with, for the tests.
    mdd_put16(mdd_chan_data(n) + 4, command);
    mdd_put16(mdd_chan_data(n) + 6, *length);
    switch (command) {
        case CHC_LIST_CODES:
            if (*length < sizeof MODULE_CODES) return ERR_OUT_PARAM_COUNT;
            mdd_copy(data, MODULE_CODES, sizeof MODULE_CODES);
            *length = sizeof MODULE_CODES;
            return 0;
        case CODE_QUERY: mdd_put32(d, mdd_get32(mdd_chan_data(n))); return 0;
        case CODE_SETTING: mdd_put32(mdd_chan_data(n), mdd_get32(d)); return 0;
        case CODE_READ_WORDS: words_read(o, 0, d, *length); return 0;
        case CODE_WRITE_WORDS: words_write(o, 0, d, *length); return 0;
        case CODE_READ_AREA:
        case CODE_WRITE_AREA: {
            u16 id = 0;
            if (u32 e = mdd_eeprom_area_create(slot_of(o), 0, TMD_KEY, 0, &id)) return e;
            return command == CODE_READ_AREA ? mdd_eeprom_read(slot_of(o), id * 2u, 8, d, *length)
                                             : mdd_eeprom_write(slot_of(o), id * 2u, 8, d, *length);
        }
        case CODE_AREA_CREATE: {
            u16 id = 0;
            return mdd_eeprom_area_create(slot_of(o), mdd_get32(d), TMD_KEY, 0, &id);
        }
        case CODE_AREA_DELETE: return mdd_eeprom_area_delete(slot_of(o), TMD_KEY);
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

// ---- kind 2: the word memory as a block ---------------------------------------------------

u32 first_word(channel_node* n) { return mdd_get16(mdd_chan_record(n) + 2); }

u32 block_read(channel_node* n, u16* length, void* data) {
    words_read(owner(n), first_word(n), static_cast<u8*>(data), *length);
    return 0;
}
u32 block_write(channel_node* n, u16* length, void* data) {
    words_write(owner(n), first_word(n), static_cast<const u8*>(data), *length);
    return 0;
}

// ---- kind 4: a counter ---------------------------------------------------------------------

u32 counter_read(channel_node* n, void* value) {
    const u32 c = mdd_get32(mdd_chan_data(n)) + 1;
    mdd_put32(mdd_chan_data(n), c);
    mdd_put32(value, c);
    return 0;
}

// ---- kind 3: the event channel -------------------------------------------------------------

u32 event_close(channel_node* n) {
    tmd_object* o = owner(n);
    io_write(o, CONTROL, 0);
    mdd_event_reset(o->event);
    o->event_node = 0;
    u32 e = 0;
    if (o->irq_connected) e = mdd_disconnect_module_irq(o, 128);
    o->irq_connected = 0;
    return e;
}

u32 event_control(channel_node* n, u32 command, u16*, void* data) {
    if (command != CHC_SET_EVENT_HANDLE) return ERR_NO_ACCESS_SERVICE;
    event_record* e = reinterpret_cast<event_record*>(owner(n)->event + MDD_EVENT_OFFSET);
    mdd_put32(&e->target, mdd_get32(data));
    return 0;
}

// ---- kind 5: a kept value of any data type ----------------------------------------------------

u32 kept_read(channel_node* n, void* value) {
    mdd_copy(value, mdd_chan_data(n), n->transfer_size);
    return 0;
}
u32 kept_write(channel_node* n, u32 value) {
    if (n->data_type == DT_TRIGGER) value = mdd_get32(mdd_chan_data(n)) + 1;
    mdd_put32(mdd_chan_data(n), value);
    return 0;
}

// ---- opening ---------------------------------------------------------------------------------

u32 tmd_open(void* object, u32 length, void* request, u32* handle) {
    tmd_object* o = tmd(object);
    const u8* r = static_cast<const u8*>(request);
    if (length < 6) return ERR_IN_PARAM_COUNT;
    const u16 kind = mdd_get16(r);
    channel_node* n = nullptr;
    switch (kind) {
        case 1:
            n = mdd_chan_init(mdd_chan_alloc16(CHANNEL_NODE_SIZE + length + 8), o,
                              CHANNEL_NODE_SIZE + length + 8, length, r);
            if (!n) return ERR_NOT_ENOUGH_MEMORY;
            mdd_chan_set_reader(n, DT_USHORT, addr_of(reinterpret_cast<void*>(data_read)), 0);
            mdd_chan_set_writer(n, DT_USHORT, addr_of(reinterpret_cast<void*>(data_write)), 0);
            mdd_chan_set_control(n, control);
            break;
        case 2:
            if (mdd_get16(r + 2) > 255) return param_error(2);
            n = mdd_chan_init(mdd_chan_alloc(CHANNEL_NODE_SIZE + length, 0), o,
                              CHANNEL_NODE_SIZE + length, length, r);
            if (!n) return ERR_NOT_ENOUGH_MEMORY;
            n->largest_size = 512;
            mdd_chan_set_reader(n, DT_USHORT, addr_of(reinterpret_cast<void*>(block_read)), 0);
            mdd_chan_set_writer(n, DT_USHORT, addr_of(reinterpret_cast<void*>(block_write)), 0);
            break;
        case 3: {
            if (length < 26) return ERR_IN_PARAM_COUNT;
            if (o->event_node) return ERR_DEVICE_IN_USE;
            n = mdd_chan_init(mdd_chan_alloc16(CHANNEL_NODE_SIZE + length), o,
                              CHANNEL_NODE_SIZE + length, length, r);
            if (!n) return ERR_NOT_ENOUGH_MEMORY;
            mdd_event_reset(o->event);
            mdd_event_from_request(o->event, r + 6);
            event_record* e = reinterpret_cast<event_record*>(o->event + MDD_EVENT_OFFSET);
            mdd_put32(&e->target, mdd_get32(r + 22));
            n->access |= CHANNEL_ACCESS_EVENTS;
            mdd_chan_set_closer(n, event_close);
            mdd_chan_set_control(n, event_control);
            const u32 st = mdd_connect_module_irq(o, nullptr, 0, 0, 0xFFFFFFFF, 128, 0);
            if (st) {
                mdd_chan_close(n);
                return st;
            }
            o->irq_connected = 1;
            o->event_node = addr_of(n);
            io_write(o, CONTROL, CONTROL_IRQ_ENABLE);
            break;
        }
        case 4:
            n = mdd_chan_init(mdd_chan_alloc16(CHANNEL_NODE_SIZE + length + 4), o,
                              CHANNEL_NODE_SIZE + length + 4, length, r);
            if (!n) return ERR_NOT_ENOUGH_MEMORY;
            mdd_chan_set_reader(n, DT_ULONG, addr_of(reinterpret_cast<void*>(counter_read)), 0);
            break;
        case 5: {
            if (length < 8) return ERR_IN_PARAM_COUNT;
            const u16 type = mdd_get16(r + 6);
            n = mdd_chan_init(mdd_chan_alloc16(CHANNEL_NODE_SIZE + length + 4), o,
                              CHANNEL_NODE_SIZE + length + 4, length, r);
            if (!n) return ERR_NOT_ENOUGH_MEMORY;
            if (type != DT_TRIGGER)
                mdd_chan_set_reader(n, type, addr_of(reinterpret_cast<void*>(kept_read)), 0);
            mdd_chan_set_writer(n, type, addr_of(reinterpret_cast<void*>(kept_write)), 0);
            break;
        }
        default: return make_error(0x15, ERRC_DRIVER);
    }
    *handle = addr_of(n);
    return 0;
}

u32 fn(const void* f) { return addr_of(f); }

}  // namespace

// ---- what the framework asks of the module code -----------------------------------------------

class_descriptor mdd_class = {.version_digit = '1',
                              .version_letter = 'A',
                              .release_letter = 'A',
                              .build = 3,
                              .day = 19,
                              .month = 12,
                              .year = 2026,
                              .module_id = TMD_ID,
                              .key = TMD_KEY,
                              .object_size = sizeof(tmd_object),
                              .models = "Y-TMD",
                              .maker = "Test module driver",
                              .authors = "PK"};

const char mdd_version_text[] = "1.A.003";

#ifdef TMD_MODULE_KEY
const revision_entry mdd_revisions[] = {{0, 'A'}, {1, 'A'}, {2, 'A'},
                                        {3, 'A'}, {7, 'A'}, {MDD_REVISION_END, MDD_REVISION_END}};
#else
const revision_entry mdd_revisions[] = {{0, 'A'}, {1, 'B'}, {MDD_REVISION_END, MDD_REVISION_END}};
#endif

void* mdd_construct(void* object) {
    mdd_object_construct(object);
    mdd_zero(static_cast<u8*>(object) + MDD_OBJECT_BASE_SIZE,
             sizeof(tmd_object) - MDD_OBJECT_BASE_SIZE);
    mdd_event_reset(tmd(object)->event);
    return object;
}

void mdd_fill_methods() {
    const void* methods[6] = {
        reinterpret_cast<void*>(tmd_isr),    reinterpret_cast<void*>(tmd_start),
        reinterpret_cast<void*>(tmd_entry2), reinterpret_cast<void*>(tmd_stop),
        reinterpret_cast<void*>(tmd_open),   reinterpret_cast<void*>(tmd_query_value)};
    for (u32 i = 0; i < 6; ++i) mdd_class.methods[i] = {fn(methods[i]), 0, 0, 0};
}
