// The opto-isolated family's driver: one source for the six module types,
// the type chosen by OPTO_TYPE at build time. The driver object, the
// channels' module data, the open record's fields and the register 0
// helpers, shared by its sources.
#pragma once

#include "mdd_kit.h"
#include "peku/module_bus.h"
#include "peku/opto.h"

#ifndef OPTO_TYPE
#error "OPTO_TYPE names the module type of the build"
#endif

static_assert(opto_is_type(OPTO_TYPE), "OPTO_TYPE is not of the family");
inline constexpr const opto_type_row& OPTO_ROW = *opto_type_of(OPTO_TYPE);

// ---- the open record (at least 12 bytes, 20 used) ----------------------------------------

constexpr u16 OPTO_RECORD_MIN = 12;
constexpr u16 OPTO_RECORD_USED = 20;
constexpr u32 REC_FIRST = 2, REC_LAST = 4, REC_FLAGS = 6, REC_ONE = 8, REC_KIND_WORD = 10,
              REC_EVENTS = 12, REC_PERIOD = 16;
constexpr u16 FLAG_USE = 1;  // events required; outputs: drive; enable line: claim
constexpr u32 EVENT_BITS = 3, EVENT_RISING = 1;
constexpr u32 WD_OPTION_BIT = 4;  // the watchdog's option word keeps bit 2 only
constexpr u16 SUB_CLOCK = 1, SUB_REGISTER = 2;
constexpr u32 OPTO_WATCHDOG_EVENT = 4;  // the u32 a watchdog event carries

// ---- records -----------------------------------------------------------------------------------

struct PEKU_RECORD opto_object {
    driver_object base;
    u16 reg_base;
    u16 enable_count;  // enable-line channels
    u16 use[OPTO_LINES];
    u32 watchdog;       // the start found a watchdog
    u16 enable_source;  // 0, 1 or 2
    u16 variant;
    u16 keep;       // register 0 bits kept by write-backs
    u16 set;        // and the bits they set (the watchdog's period code)
    u32 clock;      // module clock in Hz
    u32 connected;  // the module interrupt
    u32 watchdog_channel;
    u32 events;  // head of the event list
};
PEKU_CHECK_SIZE(opto_object, 160);
PEKU_CHECK_OFFSET(opto_object, use, 92);
PEKU_CHECK_OFFSET(opto_object, clock, 144);

// Every kind's module data, behind the record copy.
struct PEKU_RECORD opto_channel {
    u16 reg_base;
    u8 event[MDD_EVENT_OFFSET + sizeof(event_record)];
    u32 next;       // the event list
    u16 shift;      // the first line, or its position in the one register a direct handler uses
    u32 lines;      // line bits; variant 1: the unit bits owned in registers 12 (low) and 14 (high)
    u32 positions;  // low half register 6 / 4, high half register 2
    u16 unit_line[3];  // variant 1: line bit (1 << (line - first)) of the line in units A, B, C
    u16 unit_status;   // variant 1: status bits of its units
    u8 listed;         // in the event list
    u8 drives;         // took the drive enables of its positions
    u8 claimed;        // the enable line: claimed it
};
constexpr u16 OPTO_NODE = 160;
static_assert(CHANNEL_NODE_SIZE + OPTO_RECORD_USED + sizeof(opto_channel) <= OPTO_NODE);

// ---- helpers -----------------------------------------------------------------------------------

inline opto_object* opto_obj(void* o) { return static_cast<opto_object*>(o); }
inline opto_object* opto_owner(channel_node* n) { return ptr_at<opto_object>(n->owner); }
inline opto_channel* opto_data(channel_node* n) {
    return reinterpret_cast<opto_channel*>(mdd_chan_data(n));
}
inline u16 opto_rec16(channel_node* n, u32 offset) {
    return mdd_get16(mdd_chan_record(n) + offset);
}
inline u32 opto_rec32(channel_node* n, u32 offset) {
    return mdd_get32(mdd_chan_record(n) + offset);
}

// Register 0: a read takes bit 15 when it is clear; true with *value when
// it did (the handler then owns the register until its write-back).
inline bool opto_take(const opto_object* o, u16* value) {
    *value = mdk_read(o->reg_base, OPTO_R_CONTROL);
    return !(*value & OPTO_C_BUSY);
}
// The write-back: the kept bits of v and the driver object's set bits (its
// current ones: a channel opened before the watchdog must not write an old
// period code into it).
inline u16 opto_kept(const opto_object* o, u16 v) {
    return static_cast<u16>((o->keep & v) | o->set);
}
inline void opto_control(const opto_object* o, u16 v) { mdk_write(o->reg_base, OPTO_R_CONTROL, v); }
inline void opto_write_back(const opto_object* o, u16 v) { opto_control(o, opto_kept(o, v)); }

// The module interrupt: connected while a watchdog event channel or the
// event list exists.
u32 opto_update_irq(opto_object* o);
void opto_unlink(opto_object* o, channel_node* n);
void opto_link(opto_object* o, channel_node* n);

// Kinds.
u32 opto_open_lines(channel_node* n, void* object, const u8* record);
u32 opto_open_special(channel_node* n, void* object, const u8* record);
u32 opto_open_enable(channel_node* n, void* object, const u8* record);
u32 opto_open_watchdog(channel_node* n, void* object, const u8* record);
u32 opto_query_value(void* object, void* request, void* answer);
