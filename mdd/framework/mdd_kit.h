// The conventions every module driver follows, as shared code that
// mdd_add_driver links into each driver beside its framework build: the
// start steps, the open routine driven by the driver's kind table, module
// register access and bounded polls, the module semaphore, the notification
// list and the module interrupt's connect/disconnect pair, and the control
// codes that every driver answers alike. A driver's own directory then holds
// only what its module does differently.
//
// The channel kinds (CHK_*) and the module control codes are in
// peku/mdd.h, the error codes in peku/error_code.h (param_error for a field
// at its byte offset), the method slots in mdd_framework.h.
#pragma once

#include "board/access.h"
#include "board/addrmap.h"
#include "mdd_framework.h"
#include "peku/module_bus.h"

// ---- the module methods ------------------------------------------------------------------

// The six methods of the class descriptor, by name and each of its slot's
// type, so that a method of another signature does not compile:
//
//   void mdd_fill_methods() {
//       mdk_fill_methods({.isr = a28_isr, .start = a28_start, .stop = a28_stop,
//                         .open = a28_open_channel, .query = a28_query_value});
//   }
//
// entry2 and stop may be left out: entry2 then answers 0, stop does nothing.
struct mdk_methods {
    method_isr_fn isr = nullptr;
    method_start_fn start = nullptr;
    method_entry2_fn entry2 = nullptr;
    method_stop_fn stop = nullptr;
    method_open_fn open = nullptr;
    method_query_fn query = nullptr;
};
// Stores the six as {function, 0, 0, 0} into mdd_class's method slots.
void mdk_fill_methods(const mdk_methods& methods);

// The framework's constructor of the object, then the module's own fields
// (object_size bytes in all) zeroed: mdd_construct of most drivers.
void* mdk_construct(void* object, u32 object_size);

// ---- configuration sources and the start ---------------------------------------------

// The configuration registers module code reads are the MREG_* of
// peku/module_bus.h: MREG_VARIANT (the variant when the EEPROM variant word
// reads 0xFFFF), MREG_REVISION (the revision in bits 3-7, or a variant byte
// in bits 8-15), MREG_WINDOW (bit 0: a module is in the slot),
// MREG_WINDOW_BASE (the module's register base) and MREG_IRQ_CONFIG (the
// module interrupt line; 0 after a disconnect).
// EEPROM words (absolute byte addresses).
constexpr u32 MDK_EEPROM_VARIANT = 14;
constexpr u32 MDK_EEPROM_REVISION = 16;

// Where a driver takes its variant or revision word from.
enum mdk_source : u8 {
    MDK_SRC_NONE = 0,          // not read: 0
    MDK_SRC_EEPROM14_LOW,      // low byte of EEPROM word 14
    MDK_SRC_EEPROM16_LOW,      // low byte of EEPROM word 16
    MDK_SRC_EEPROM14_OR_CFG6,  // EEPROM word 14; configuration register 6 when it reads 0xFFFF
    MDK_SRC_CFG8_BITS3_7,      // configuration register 8, bits 3-7
    MDK_SRC_CFG8_HIGH,         // configuration register 8, bits 8-15
};

struct mdk_start_table {
    bool test_presence;  // false: the message and CPU-module drivers
    mdk_source variant;
    mdk_source revision;
};

// What the start steps found; the driver stores it in its module fields.
struct mdk_identity {
    u16 base;
    u16 variant;
    u16 revision;
};

// The slot address of an instance.
inline u16 mdk_slot(const void* object) {
    return mdd_get16(&mdd_obj(const_cast<void*>(object))->par.slot) & 0xFF;
}
u16 mdk_read_source(u16 slot, mdk_source source);
// The start steps: configuration register 64 bit 0 (clear, or a failed
// read: ERR_BUS_INIT and the instance stays unstarted), the base from
// register 66, variant and revision by the table; then the driver's own
// initialisation (may be null) with the identity found; the state byte
// becomes 16 only when all of it succeeds.
using mdk_init_fn = u32 (*)(void* object, const mdk_identity& id);
u32 mdk_start(void* object, const mdk_start_table& table, mdk_init_fn init);

// ---- the open routine ----------------------------------------------------------------

// One row of a driver's kind table. The constructor runs on the node that
// mdd_chan_init has already set up with the driver's record copy; it
// attaches the handlers, fills the module data and answers the open status.
// The condition (null: always) says whether this instance serves the kind;
// check (null: none) runs the field checks before anything is allocated. A
// check that claims hardware (connects the interrupt, starts a conversion)
// names undo, which gives the claim back when the node's allocation after
// a successful check fails.
using mdk_construct_fn = u32 (*)(channel_node* node, void* object, const u8* record);
using mdk_condition_fn = bool (*)(const void* object);
using mdk_check_fn = u32 (*)(const void* object, const u8* record);
using mdk_undo_fn = void (*)(void* object, const u8* record);
struct mdk_kind {
    u16 kind;
    u16 node_size;
    mdk_construct_fn construct;
    mdk_condition_fn condition = nullptr;
    mdk_check_fn check = nullptr;
    mdk_undo_fn undo = nullptr;
};

// A driver's open rule. enter (null: none) runs after the length check and
// before the copy, and its error is the result; leave runs after the
// constructor (and on every way out once enter succeeded) before a failed
// node is closed: the A28 holds its semaphore this way.
struct mdk_open_table {
    u16 min_length;
    u16 record_length;  // the copy: zero-filled past the caller's bytes, longer cut
    u16 unknown_kind;   // the driver's code for a kind it does not serve
    u16 kind_offset;    // where the kind lies in the record (0 in the plain form)
    const mdk_kind* kinds;
    u32 kind_count;
    u32 (*enter)(void* object);
    void (*leave)(void* object);
};
constexpr u32 MDK_RECORD_MAX = 256;

// Steps 1-6: minimum length (ERR_IN_PARAM_COUNT) before anything; the
// zero-filled copy; the kind (unknown or unserved: the table's code, never
// ERR_NOT_ENOUGH_MEMORY); the checks; mdd_chan_alloc with the object's
// caption capacity (none: the kind's undo, then ERR_NOT_ENOUGH_MEMORY); mdd_chan_init and the
// constructor; a status not 0 closes the node and is the result.
u32 mdk_open(void* object, u32 length, const void* request, u32* handle,
             const mdk_open_table& table);

// A handler's address, as the channel and class words hold it.
template <class F>
inline u32 mdk_fn(F f) {
    return addr_of(reinterpret_cast<void*>(f));
}

// ---- module registers ------------------------------------------------------------------

// Module register r of a module with register base base: the 16-bit word at
// 0xAA900000 + 2 x (base + r); the 8-bit view at 0xAAA00000 + 4 x (base + r).
inline u32 mdk_reg_address(u32 base, u32 r) { return board::MODULE_IO16_BASE + 2 * (base + r); }
inline u32 mdk_reg8_address(u32 base, u32 r) { return board::MODULE_IO8_BASE + 4 * (base + r); }
inline u16 mdk_read(u32 base, u32 r) { return board::reg_read16(mdk_reg_address(base, r)); }
inline void mdk_write(u32 base, u32 r, u32 v) {
    board::reg_write16(mdk_reg_address(base, r), static_cast<u16>(v));
}
inline u8 mdk_read8(u32 base, u32 r) { return board::reg_read8(mdk_reg8_address(base, r)); }
inline void mdk_write8(u32 base, u32 r, u32 v) {
    board::reg_write8(mdk_reg8_address(base, r), static_cast<u8>(v));
}
// Reads register r up to tries times until (value & mask) == want; 0 and
// *value the last read, else ERR_HARDWARE.
u32 mdk_poll(u32 base, u32 r, u16 mask, u16 want, u32 tries, u16* value = nullptr);
// The same for at most the given time (mdd_timeout_start/expired).
u32 mdk_poll_us(u32 base, u32 r, u16 mask, u16 want, u32 microseconds, u16* value = nullptr);

// ---- the module semaphore --------------------------------------------------------------

// A module semaphore or busy bit: a read of reg takes it when free; busy is
// the bit that says another party holds it (0: any non-zero value is busy).
// Releasing writes release_reg: 0 when release_zero, else the value given
// with the busy bit cleared.
struct mdk_semaphore {
    u16 reg;
    u16 busy;
    u16 release_reg;
    bool release_zero;
};
constexpr mdk_semaphore MDK_SEM_REG0 = {0, 0x8000, 0, false};  // bit 15 of register 0

inline bool mdk_sem_busy(const mdk_semaphore& s, u16 v) { return s.busy ? (v & s.busy) : v != 0; }
// Up to tries reads; 0 with *value the value read (the semaphore is then
// held), else ERR_BUS_SEMAPHORE and nothing written.
u32 mdk_sem_take(u32 base, const mdk_semaphore& s, u32 tries, u16* value = nullptr);
inline u32 mdk_sem_try(u32 base, const mdk_semaphore& s, u16* value = nullptr) {
    return mdk_sem_take(base, s, 1, value);
}
// Gives back a semaphore this caller took (never one it found busy).
void mdk_sem_release(u32 base, const mdk_semaphore& s, u16 value = 0);

// ---- notification lists and the module interrupt ---------------------------------------

// Connects the module interrupt with the driver's method_isr when the u32
// connected word is clear (CPU interrupts masked), setting it to 1 on
// success; the error of the connection otherwise. The word may lie
// unaligned inside packed module data: it is read and written byte by byte.
u32 mdk_irq_connect(void* object, void* connected);
// Disconnects it when the word is set, writes 0 into MREG_IRQ_CONFIG and
// clears the word.
u32 mdk_irq_disconnect(void* object, void* connected);

// A channel's place in a notification list: its mask of interrupt causes
// and its event record (mdd_event_* work on &link->event).
struct PEKU_RECORD mdk_link {
    u32 next;  // next link, 0 at the end
    u32 mask;
    u32 linked;
    u8 event[MDD_EVENT_OFFSET + sizeof(event_record)];
};
struct PEKU_RECORD mdk_list {
    u32 first;
    u32 connected;
};

// Links the channel first (once), then connects the module interrupt when
// it is not connected; a failed connection unlinks it again.
u32 mdk_list_add(void* object, mdk_list* list, mdk_link* link);
// Unlinks; after the last link disconnects (mdk_irq_disconnect).
u32 mdk_list_remove(void* object, mdk_list* list, mdk_link* link);
// The OR of the masks of the listed channels.
u32 mdk_list_mask(const mdk_list* list);
// Fires mdd_event_notify for every listed channel whose mask meets status;
// the number fired.
u32 mdk_list_notify(const mdk_list* list, u32 status, u32 length, const void* data);

// Code 100's value: a live DT_BLOCK channel in kernel RAM, since the
// interrupt service writes into it; else ERR_HANDLE_INVALID.
u32 mdk_check_target(u32 handle);
// Code 100 and 145 on an event record: 0 or the target check's error.
u32 mdk_event_set_target(void* event, u32 handle);
u32 mdk_event_attach(void* event, u16 length, const void* request);
constexpr u16 MDK_ATTACH_LENGTH = 16;  // u32 user, u32 id, u32 spare, u32 function

// ---- control codes every driver answers alike -----------------------------------------

// Code 88: 1 when bit 15 of the flag word is set, else 0 (4-byte answer).
u32 mdk_events_enabled(u16 flag_word, u16* length, void* data);
// Code 132: copies the kind's code list; less room than the list:
// ERR_OUT_PARAM_COUNT.
u32 mdk_list_codes(const u16* codes, u32 count, u16* length, void* data);
// A 4-byte answer.
u32 mdk_answer32(u32 value, u16* length, void* data);

// ---- calibration conventions of analog drivers ----------------------------------------

// One correction_report (18 bytes) into out.
void mdk_correction_report(void* out, i32 value1, i32 raw1, i32 value2, i32 raw2);
// Code 135: reports for count channels from a table of correction
// records; a buffer shorter than 18 x count: ERR_OUT_PARAM_COUNT.
u32 mdk_read_corrections(const correction_record* records, u32 count, u16* length, void* data);
// The two-point correction: the scale from raw code to value through
// (raw 1, value 1) and (raw 2, value 2); equal raw means: ERR_PLAUSIBILITY,
// nothing written.
u32 mdk_two_point(const correction_record& c, u32 tag, scale_record* out);
// The mean of n raw samples, rounded toward zero.
i32 mdk_mean(const i32* samples, u32 n);
