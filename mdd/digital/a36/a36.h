// The Y-A36 driver's own records and helpers, shared by its sources: the
// driver object with its counter states and event lines, the interrupt
// nodes, the channels' module data, the open record's fields and the
// module semaphore.
#pragma once

#include "mdd_kit.h"
#include "peku/a36.h"

// ---- the open record (24 bytes at least, 28 used) -------------------------------------------

constexpr u16 A36_RECORD_MIN = 24;
constexpr u16 A36_RECORD_USED = 28;
constexpr u32 REC_FIRST = 2, REC_LAST = 4, REC_FLAGS = 6, REC_READ = 8, REC_WRITE = 10,
              REC_OPTIONS = 12, REC_TIMEBASE = 14, REC_CASCADE = 16, REC_LINE_OPTIONS = 18,
              REC_LINES = 20, REC_EVENTS = 24;
constexpr u16 FLAG_EVENTS = 1u << 15;

// ---- records ----------------------------------------------------------------------------------

struct PEKU_RECORD a36_counter_state {
    u16 cause_a, cause_b, cause_c;
    u32 line_word[A36_EVENT_LINES];
    u32 soft_low, soft_high;
    u16 last_preset;
    u32 latched;
    u16 latched_value[A36_COUNTERS];
    u32 event_attached;
};
PEKU_CHECK_SIZE(a36_counter_state, 46);
PEKU_CHECK_OFFSET(a36_counter_state, soft_low, 22);

struct PEKU_RECORD a36_event_line {
    u16 cause;
    u16 enabled;
};
PEKU_CHECK_SIZE(a36_event_line, 4);

// The counter register numbers the start computes, one table of three per
// register kind, in this order.
enum a36_reg_table : u32 { T_MODE, T_PRESET, T_COUNT, T_SELECT, T_LINES, T_AUX, T_STATUS };

struct PEKU_RECORD a36_object {
    driver_object base;
    u32 reg_base;
    u16 revision;
    u16 regs[7][A36_COUNTERS];
    u32 active, free;  // interrupt nodes
    a36_counter_state counter[A36_COUNTERS];
    a36_event_line line[A36_EVENT_LINES];
    u32 connected;
    u32 timebase[A36_TB_COUNT];  // the open time-base channels
    u16 enable_copy;
};
PEKU_CHECK_OFFSET(a36_object, reg_base, 88);
PEKU_CHECK_OFFSET(a36_object, regs, 94);
PEKU_CHECK_OFFSET(a36_object, counter, 144);
PEKU_CHECK_SIZE(a36_object, 312);

// An interrupt node: its event record (mdd_event_* work on &event), then
// what the interrupt service needs of its channel.
constexpr u16 NODE_INPUT = 1, NODE_COUNTER = 2;
struct PEKU_RECORD a36_irq_node {
    u8 event[MDD_EVENT_OFFSET + sizeof(event_record)];
    u32 next;
    u16 cause_mask;
    u16 kind;
    u32 event_word;
    u32 command_after_latch;
    u16 first_command, second_command;
    u32 latch_overwrite;
    u16 first, last;
};
PEKU_CHECK_SIZE(a36_irq_node, 56);

// The channel data every kind starts with.
struct PEKU_RECORD a36_channel {
    u32 reg_base;
    u16 revision;
    u32 node;   // a36_irq_node, or 0
    u32 state;  // counter kinds: the first counter's a36_counter_state
};
PEKU_CHECK_SIZE(a36_channel, 14);

struct PEKU_RECORD a36_counter {
    a36_channel head;
    u32 counter_flag;
    u16 status_reg;
    u16 load, start, latch, stop;
    u16 cause_mask;
};

struct PEKU_RECORD a36_input {
    a36_channel head;
    u16 value_mask;
};

struct PEKU_RECORD a36_timebase {
    a36_channel head;
    u16 n;
    u16 unit;
    u16 idle, active;             // register 14 codes
    u16 static_low, static_high;  // register 12 codes
    u16 count, index, duty, compare;
    u32 running;
};

constexpr u16 A36_NODE_SIZE = 196;
static_assert(CHANNEL_NODE_SIZE + A36_RECORD_USED + sizeof(a36_counter) <= A36_NODE_SIZE);
static_assert(CHANNEL_NODE_SIZE + A36_RECORD_USED + sizeof(a36_timebase) <= A36_NODE_SIZE);

// ---- helpers ------------------------------------------------------------------------------------

inline a36_object* a36_obj(void* o) { return static_cast<a36_object*>(o); }
inline a36_object* a36_owner(channel_node* n) { return ptr_at<a36_object>(n->owner); }
inline bool a36_newer(const a36_object* o) { return a36_newer(o->revision); }
template <class T>
T* a36_data(channel_node* n) {
    return reinterpret_cast<T*>(mdd_chan_data(n));
}
inline a36_channel* a36_head(channel_node* n) { return a36_data<a36_channel>(n); }
inline u16 a36_rec16(const u8* r, u32 offset) { return mdd_get16(r + offset); }
inline u16 a36_rec16(channel_node* n, u32 offset) { return mdd_get16(mdd_chan_record(n) + offset); }
inline u32 a36_rec32(channel_node* n, u32 offset) { return mdd_get32(mdd_chan_record(n) + offset); }
inline a36_irq_node* a36_node_at(u32 a) { return ptr_at<a36_irq_node>(a); }
inline bool a36_counter_kind(u16 kind) {
    return kind == CHK_COUNTER || (kind >= CHK_COUNTER_MODE2 && kind <= CHK_COUNTER_MODE9);
}

inline u16 a36_rd(const a36_object* o, u32 r) { return mdk_read(o->reg_base, r); }
inline void a36_wr(const a36_object* o, u32 r, u32 v) { mdk_write(o->reg_base, r, v); }
inline void a36_set(const a36_object* o, u32 r, u32 set, u32 clear) {
    a36_wr(o, r, (a36_rd(o, r) & ~clear) | set);
}

// The module semaphore: bit 0 of register 124, one attempt, released by
// writing the register back with bit 0 clear.
constexpr mdk_semaphore A36_SEM = {A36_R_SEMAPHORE, A36_SEMAPHORE_BIT, A36_R_SEMAPHORE, true};
inline bool a36_sem_take(const a36_object* o) { return mdk_sem_try(o->reg_base, A36_SEM) == 0; }
inline void a36_sem_release(const a36_object* o) { mdk_sem_release(o->reg_base, A36_SEM); }

// The interrupt enable (register 20 and its copy) with CPU interrupts masked.
void a36_irq_mask_update(a36_object* o, u16 set, u16 clear);
// Interrupt nodes: the free list first, then kernel memory; appended at
// the tail of the active list. Release unlinks, clears and keeps the node.
a36_irq_node* a36_node_take(a36_object* o);
void a36_node_release(a36_object* o, a36_irq_node* node);
void a36_isr(void* object, const class_descriptor*);
// Codes 100 and 145 of counter and input channels.
u32 a36_events(channel_node* n, u32 code, u16* length, void* data);

// The kinds: a check validates the record and claims module resources
// (its cause mask out); create fills the channel; release gives back what
// the check claimed (also when no channel could be made).
u32 a36_check_counter(a36_object* o, const u8* r, u16* causes);
u32 a36_create_counter(channel_node* n, a36_object* o, const u8* r, u16 causes);
void a36_close_counter(channel_node* n, a36_object* o);
u32 a36_control_counter(channel_node* n, u32 code, u16* length, void* data);
u32 a36_check_timebase(a36_object* o, const u8* r, u16* causes);
u32 a36_create_timebase(channel_node* n, a36_object* o, const u8* r, u16 causes);
void a36_close_timebase(channel_node* n, a36_object* o);
u32 a36_check_inputs(a36_object* o, const u8* r, u16* causes);
u32 a36_create_inputs(channel_node* n, a36_object* o, const u8* r, u16 causes);
u32 a36_check_outputs(a36_object* o, const u8* r, u16* causes);
u32 a36_create_outputs(channel_node* n, a36_object* o, const u8* r, u16 causes);
u32 a36_check_bit(a36_object* o, const u8* r, u16* causes);
u32 a36_create_bit(channel_node* n, a36_object* o, const u8* r, u16 causes);
u32 a36_check_trigger(a36_object* o, const u8* r, u16* causes);
u32 a36_create_trigger(channel_node* n, a36_object* o, const u8* r, u16 causes);
u32 a36_check_special(a36_object* o, const u8* r, u16* causes);
u32 a36_create_special(channel_node* n, a36_object* o, const u8* r, u16 causes);
// The allocation bits a kind's check claimed (under the semaphore).
void a36_release_claims(a36_object* o, const u8* r);
