// The module driver framework: the contract between the framework that
// every module driver carries and the module's own code. The framework owns
// the driver's exports, its descriptor for the kernel, the per-slot driver
// objects, channels and their dispatcher, the module EEPROM areas and
// registers, the kernel services, interrupts, DMA, shared pages, time-outs
// and the utilities. The module code supplies, by these names:
//
//   class_descriptor mdd_class;            its constants and six methods
//   const char mdd_version_text[];         "2.E.003"
//   const revision_entry mdd_revisions[];  ended by {0xFFFF, 0xFFFF}
//   void* mdd_construct(void* object);     derived constructor
//   void mdd_fill_methods();               stores the six methods
//
// The descriptor is written with designated initialisers, so that the word
// the older builds keep between the ten u16 fields and the texts stays the
// framework's business:
//
//   class_descriptor mdd_class = {.version_digit = '2', ..., .object_size =
//       sizeof(a28_object), .models = "Y-A28", .maker = ..., .authors = ...};
//
// and the methods through the kit's typed record (mdk_fill_methods).
//
// One body of sources makes four builds, chosen per driver by MDD_BUILD
// (2013, 2014 or 2015) and MDD_HYBRID (the 2013 init and helpers with the
// 2014 dispatcher); mdd_add_driver sets both.
#pragma once

#include "peku/eeprom_layout.h"
#include "peku/error_code.h"
#include "peku/mdd.h"
#include "peku/record.h"
#include "peku/task.h"
#include "peku/types.h"

#ifndef MDD_BUILD
#define MDD_BUILD 2015
#endif
#ifndef MDD_HYBRID
#define MDD_HYBRID 0
#endif

// The 2013 initialisation and helpers: the 2013 build and the hybrid.
#define MDD_OLD_HELPERS (MDD_BUILD == 2013 || MDD_HYBRID)
// Everything older than 2015.
#define MDD_OLDER (MDD_BUILD != 2015)

// ---- records between the framework and the module code ------------------------------

struct PEKU_RECORD method_entry {
    u32 function;
    u32 adjustment;  // added to the object address before the call
    u32 zero_8;
    u32 zero_12;
};
PEKU_CHECK_SIZE(method_entry, 16);

enum mdd_method_slot : u32 {
    METHOD_ISR = 0,
    METHOD_START = 1,
    METHOD_ENTRY2 = 2,
    METHOD_STOP = 3,
    METHOD_OPEN_CHANNEL = 4,
    METHOD_QUERY_VALUE = 5,
};

struct PEKU_RECORD class_descriptor {
    u16 version_digit;   // character, '2'
    u16 version_letter;  // 'E'
    u16 release_letter;
    u16 build;
    u16 day;
    u16 month;
    u16 year;
    u16 module_id;
    u16 key;          // 0x8000 + module id
    u16 object_size;  // driver object bytes
#if MDD_OLD_HELPERS
    u32 zero_20 = 0;  // the older builds' extra word; never named by a driver
#endif
    const char* models;  // "Y-A24, Y-A24B"
    const char* maker;
    const char* authors;
    method_entry methods[6] = {};  // filled by mdd_fill_methods
};
#if MDD_OLD_HELPERS
PEKU_CHECK_SIZE(class_descriptor, 132);
PEKU_CHECK_OFFSET(class_descriptor, methods, 36);
#else
PEKU_CHECK_SIZE(class_descriptor, 128);
PEKU_CHECK_OFFSET(class_descriptor, methods, 32);
#endif
PEKU_CHECK_OFFSET(class_descriptor, object_size, 18);

struct PEKU_RECORD revision_entry {
    u16 variant;
    u16 letter;
};
PEKU_CHECK_SIZE(revision_entry, 4);

// The framework's base part of every driver object; the module's fields
// follow at byte 88.
struct PEKU_RECORD driver_object {
    u32 started;
    task_status_record status;
    mdd_parameter_area par;
};
PEKU_CHECK_SIZE(driver_object, 88);
PEKU_CHECK_OFFSET(driver_object, par, 40);
constexpr u32 MDD_OBJECT_BASE_SIZE = sizeof(driver_object);

// A notification target kept inside module objects; the functions take the
// address 8 bytes before the record.
struct PEKU_RECORD event_record {
    u32 spare;
    u32 target;  // DT_BLOCK channel_node, or 0
    u32 user;
    u32 id;
    u32 callback;  // mdd_event_callback, or 0
};
PEKU_CHECK_SIZE(event_record, 20);
constexpr u32 MDD_EVENT_OFFSET = 8;

struct PEKU_RECORD scale_record {
    u16 tag;
    u16 shift;  // 0 to 32
    i32 factor;
    i32 offset;
};
PEKU_CHECK_SIZE(scale_record, 12);
PEKU_CHECK_OFFSET(scale_record, factor, 4);

struct PEKU_RECORD timeout_record {
    u32 start;  // OS timer count
    u32 ticks;
};
PEKU_CHECK_SIZE(timeout_record, 8);

// Requests to the interrupt manager task of older kernels.
struct PEKU_RECORD irq_manager_line_request {  // task function 3
    u32 carrier;                               // carrier << 16
    u32 position;                              // 0xFFFF0000 | relative position
    u32 word_8;                                // 0x0001FFFF
    u16 d;
};
PEKU_CHECK_SIZE(irq_manager_line_request, 14);

struct PEKU_RECORD irq_manager_connect_request {  // task function 2
    u16 line;
    u16 on;
    u32 key;  // slot address | 0x200
    u32 object;
    u32 callback[4];  // {callback, a, b, c}, or the method_entry of slot 0
};
PEKU_CHECK_SIZE(irq_manager_connect_request, 28);
PEKU_CHECK_OFFSET(irq_manager_connect_request, callback, 12);

// ---- handler and method forms (all statuses are error_code values) -------------------

using mdd_event_callback = void (*)(u32 user, u32 id, u32 length, void* data);
using mdd_irq_callback = void (*)(u32 user);

using method_isr_fn = void (*)(void* object, const class_descriptor* cls);
using method_start_fn = u32 (*)(void* object, const class_descriptor* cls);
using method_entry2_fn = u32 (*)(void* object, const class_descriptor* cls);
using method_stop_fn = void (*)(void* object, const class_descriptor* cls);
using method_open_fn = u32 (*)(void* object, u32 length, void* request, u32* handle);
using method_query_fn = u32 (*)(void* object, void* request, void* answer);

// ---- what the module code supplies -----------------------------------------------------

extern class_descriptor mdd_class;
extern const char mdd_version_text[];
extern const revision_entry mdd_revisions[];
void* mdd_construct(void* object);
void mdd_fill_methods();

// ---- driver shell, descriptor and objects ----------------------------------------------

constexpr u32 MDD_SLOTS = 256;
constexpr u32 MDD_REQUEST_BUFFER = 256;
constexpr u32 MDD_LOG_BUFFER = 512;
constexpr u8 MDD_DEFAULT_CAPTION = 16;

u32 mdd_driver_init();
#if MDD_OLD_HELPERS
u32 mdd_driver_init_old();
#elif MDD_BUILD == 2014
u32 mdd_driver_init_mid();
#endif
driver_descriptor* mdd_descriptor();
u32 mdd_kernel_version();
void* mdd_object_alloc(u32 size);
void* mdd_object_construct(void* object);
void* mdd_get_instance(u32 slot);
void mdd_set_instance(void* object, u32 slot);
u32 mdd_stub_zero_a();
u32 mdd_stub_zero_b();
u32 mdd_stub_zero_c();
u32 mdd_stub_one();
u32 mdd_stub_identity(u32 v);
u32 mdd_stub_identity_b(u32 v);
u32 mdd_stub_identity_c(u32 v);
u32 mdd_stub_no_handle(u32 unused, u32* out);
#if MDD_OLDER
u32 mdd_stub_one_b();
u32 mdd_stub_identity_d(u32 v);
#endif

// The service entries, in the kernel's task-function form.
u32 mdd_svc_interrupt(u32, u32, u32, u32);
u32 mdd_svc_start(u16* in_length, void* in, u16* out_length, void* out);
u32 mdd_svc_reset(u16* in_length, void* in, u16* out_length, void* out);
u32 mdd_svc_version(u16* in_length, void* in, u16* out_length, void* out);
u32 mdd_svc_open_channel(u16* in_length, void* in, u16* out_length, void* out);
u32 mdd_svc_info_text(u16* in_length, void* in, u16* out_length, void* out);
u32 mdd_svc_device_status(u16* in_length, void* in, u16* out_length, void* out);
u32 mdd_svc_channel_query(u16* in_length, void* in, u16* out_length, void* out);
#if MDD_OLDER
u32 mdd_svc_start_old(u16* in_length, void* in, u16* out_length, void* out);
#endif
#if MDD_BUILD == 2013
u32 mdd_svc_reset_old(u16* in_length, void* in, u16* out_length, void* out);
u32 mdd_svc_device_status_old(u16* in_length, void* in, u16* out_length, void* out);
#endif
#if MDD_OLD_HELPERS
u32 mdd_svc_version_old(u16* in_length, void* in, u16* out_length, void* out);
#elif MDD_BUILD == 2014
u32 mdd_svc_version_mid(u16* in_length, void* in, u16* out_length, void* out);
#endif

// ---- channels ------------------------------------------------------------------------

channel_node* mdd_chan_alloc(u32 size, u32 caption_capacity);
channel_node* mdd_chan_alloc16(u32 size);
channel_node* mdd_chan_get_block(u32 size, u32 caption_capacity);
channel_node* mdd_chan_find_free(u32 size, u32 caption_capacity);
channel_node* mdd_chan_init(channel_node* node, void* object, u32 size, u32 record_length,
                            const void* record);
channel_node* mdd_chan_set_reader(channel_node* node, u32 type, u32 handler, u32 options);
channel_node* mdd_chan_set_writer(channel_node* node, u32 type, u32 handler, u32 options);
channel_node* mdd_chan_set_control(channel_node* node, channel_control_fn handler);
channel_node* mdd_chan_set_closer(channel_node* node, channel_close_fn handler);
u32 mdd_chan_close(channel_node* node);
void mdd_chan_detach(channel_node* node);
void mdd_chan_release(channel_node* node);
// Unlinks a node from the list whose head word (possibly unaligned) is at head.
bool mdd_list_unlink(void* head, channel_node* node);
u32 mdd_chan_write_block(channel_node* node, u16* length, const void* data);
#if MDD_OLDER
u32 mdd_chan_write_block_old(channel_node* node, u16* length, const void* data);
#endif
u32 mdd_chan_write_caption(channel_node* node, const void* text, u32 length);
u32 mdd_chan_read_caption(channel_node* node, void* out, u16* length);
// The dispatcher: (node, command, data, length word) as the kernel's
// channel-control macro calls it (channel_command_fn); the length word may
// lie unaligned and is read and written byte by byte.
u32 mdd_chan_command(channel_node* node, u32 command, void* data, u16* length);
#if MDD_BUILD == 2013
u32 mdd_chan_command_old(channel_node* node, u32 command, void* data, u16* length);
#else
u32 mdd_chan_command_mid(channel_node* node, u32 command, void* data, u16* length);
#endif
// True when the handle is an open node of this driver.
bool mdd_chan_is_own(u32 handle);
u8* mdd_chan_record(channel_node* node);
u8* mdd_chan_data(channel_node* node);

void mdd_event_reset(void* container);
void mdd_event_set(void* container, u32 user, u32 id, mdd_event_callback callback);
void mdd_event_from_request(void* container, const void* request);
u32 mdd_event_notify(void* container, u32 length, const void* data);
#if MDD_BUILD == 2013
void mdd_event_init_can(void* container);
#endif

// ---- module EEPROM areas and registers ----------------------------------------------

constexpr u32 MDD_AREA_ABSOLUTE = 0xFFFFFFFF;  // "area" -1
constexpr u32 MDD_FIRST_OWN_AREA = EEPROM_FIRST_KEYED_AREA,
              MDD_LAST_OWN_AREA = EEPROM_LAST_KEYED_AREA;

u16 mdd_slot_from_relative(u32 carrier, u32 relative);
u16 mdd_relative_position(u32 slot);
u32 mdd_eeprom_locate(u32 slot, u32 area, u16* address, u32 length);
u32 mdd_eeprom_read(u32 slot, u32 area, u32 offset, void* buffer, u32 length);
u32 mdd_eeprom_write(u32 slot, u32 area, u32 offset, const void* data, u32 length);
u16 mdd_eeprom_read_word(u32 slot, u32 address);
u32 mdd_eeprom_write_area(u32 slot, u32 pointer, u32 block, u32 length, u32 key);
u32 mdd_eeprom_area_create(u32 slot, u32 length, u32 key, u32 unused, u16* area_id);
u32 mdd_eeprom_area_delete(u32 slot, u32 key);
u32 mdd_module_i2c(u32 slot, u32 device, u32 write_length, const void* data, u32 read_length,
                   void* buffer);
u8 mdd_cfg_read8(u32 slot, u32 reg);
u16 mdd_cfg_read16(u32 slot, u32 reg);
u32 mdd_cfg_write8(u32 slot, u32 reg, u32 value);
u32 mdd_cfg_write16(u32 slot, u32 reg, u32 value);

// ---- kernel services, interrupts, DMA, pages, time ----------------------------------

constexpr u32 KVER_DMA_SERVICE = 0x01040000;
constexpr u32 KVER_PAGE_SERVICE = 0x01050000;
constexpr u16 PROG_IRQ_MANAGER = 0xA00F;
constexpr u32 MDD_TIMEOUT_MAX_US = 1137739;
constexpr u32 MDD_SLOT_KEY = 0x200;

void* mdd_kernel_alloc(u32 size);
u32 mdd_kernel_create_buffer(u32 size, u32* index);

u32 mdd_irq_register(void* user, mdd_irq_callback callback, u32 type);
u32 mdd_irq_unregister(void* user, mdd_irq_callback callback, u32 type);
// Masked sections: all processor interrupts masked at the controller and
// the board's interrupt lock held, so that no interrupt hook and no other
// thread's masked section runs until the matching restore.
u32 mdd_irq_save_disable();
void mdd_irq_restore(u32 mask);
u32 mdd_bus_irq_disable();
void mdd_bus_irq_restore(u32 was);
void mdd_irq_sync_a();
void mdd_irq_sync_b();
u32 mdd_test_zero_masked(const volatile u32* word);
#if MDD_OLD_HELPERS
u32 mdd_irq_save_disable_old();
void mdd_irq_restore_old(u32 mask);
void mdd_bus_irq_restore_old(u32 was);
void mdd_irq_sync_old_a();
void mdd_irq_sync_old_b();
u32 mdd_test_zero_masked_old(const volatile u32* word);
#endif

u32 mdd_connect_module_irq(void* object, mdd_irq_callback callback, u32 a, u32 b, u32 c, u32 unused,
                           u32 d);
u32 mdd_disconnect_module_irq(void* object, u32 selector = 0);

u32 mdd_dma_channel_alloc(u8* channel);
u32 mdd_dma_channel_free(u32 channel);
u32 mdd_dma_start(u32 channel, u32 target, u32 source, u32 length, u32 increment, u32 direction,
                  u32 width);
u32 mdd_dma_stop(u32 channel);
u32 mdd_dma_ack(u32 channel);
u32 mdd_dma_poll(u32 channel, u32* control_status);
u32 mdd_dma_channels_in_use();
#if MDD_OLD_HELPERS
u32 mdd_dma_channel_alloc_old(u8* channel);
u32 mdd_dma_channel_free_old(u32 channel);
u32 mdd_dma_start_old(u32 channel, u32 target, u32 source, u32 length, u32 increment, u32 direction,
                      u32 width);
u32 mdd_dma_stop_old(u32 channel);
u32 mdd_dma_ack_old(u32 channel);
u32 mdd_dma_poll_old(u32 channel, u32* control_status);
#endif

u32 mdd_pages_alloc(u32* address, u32* address2, u32 owner, u32 count);
u32 mdd_pages_free(u32 address, u32 owner);
#if MDD_OLD_HELPERS
u32 mdd_page_alloc_old(u32* address, u32* address2, u32 owner);
u32 mdd_page_free_old(u32 address, u32 owner);
void mdd_init_hw_bases();
void mdd_shared_area_init_old();
// The settable hardware bases (0 = the default at the next use).
struct mdd_hw_bases {
    u32 shared_area, dma, intc, ost, page0;
};
mdd_hw_bases* mdd_hw();
#endif

u32 mdd_timeout_start(timeout_record* record, u32 microseconds);
u32 mdd_timeout_expired(const timeout_record* record);
#if MDD_OLD_HELPERS
u32 mdd_timeout_start_old(timeout_record* record, u32 microseconds);
#endif
u32 mdd_os_timer();
u32 mdd_us_to_ticks(u32 microseconds);

// ---- utilities -------------------------------------------------------------------------

void* mdd_pool_alloc(u32 size);
void* mdd_pool_take(u32 size);
void* mdd_pool_push(void* block);
void mdd_pool_free(void* block);
void* mdd_pool_alloc_split(u32 header_size, u32 payload_size);
void mdd_pool_free_split(void* block);
// The bucket pool of drivers built with it: eight free lists by size class.
void* mdd_bucket_take(u32 size);
void mdd_bucket_free(void* block);

void mdd_zero(void* p, u32 n);
void mdd_copy(void* target, const void* source, u32 n);
void mdd_delay_us(u32 microseconds);
u32 mdd_scale_make(i32 raw1, i32 value1, i32 raw2, i32 value2, u32 tag, scale_record* out);
#if MDD_BUILD == 2013
u32 mdd_scale_make_old(i32 raw1, i32 value1, i32 raw2, i32 value2, u32 tag, scale_record* out);
u32 mdd_div_norm(u32 n, u32 d, u32* k);
u64 mdd_mul_norm(u32 a, u32 b, u32 shift);
u32 mdd_bit_length(u32 v);
#endif
i32 mdd_scale_apply(i32 raw, const scale_record* record);
u32 mdd_log_text(const char* text);
u32 mdd_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
u32 mdd_vformat(char* out, u32 size, const char* format, __builtin_va_list args);
char* mdd_format_number(char* buffer, char fill, u32 width, char conversion, u32 value);

// ---- byte access to fields that may lie unaligned ----------------------------------------

inline u16 mdd_get16(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return static_cast<u16>(b[0] | (b[1] << 8));
}
inline u32 mdd_get32(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<u32>(b[3]) << 24);
}
inline void mdd_put16(void* p, u32 v) {
    u8* b = static_cast<u8*>(p);
    b[0] = static_cast<u8>(v);
    b[1] = static_cast<u8>(v >> 8);
}
inline void mdd_put32(void* p, u32 v) {
    u8* b = static_cast<u8*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<u8>(v >> (8 * i));
}
inline driver_object* mdd_obj(void* object) { return static_cast<driver_object*>(object); }
