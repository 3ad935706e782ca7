// The Y-A28 driver's own records and helpers, shared by its sources: the
// driver object, the channels' module data, the interrupt nodes, the open
// record's fields and the two register maps' semaphore and claim rules.
#pragma once

#include "mdd_kit.h"
#include "peku/a28.h"

// ---- the open record (34 bytes used) ------------------------------------------------------

constexpr u16 A28_RECORD_MIN = 14;
constexpr u16 A28_RECORD_USED = 34;
constexpr u32 REC_FIRST = 2, REC_LAST = 4, REC_FLAGS = 6, REC_MODE = 8, REC_READ = 10,
              REC_WRITE = 12, REC_LIMIT = 14, REC_IRQ = 18, REC_MASK_A = 22, REC_MASK_B = 28;
constexpr u16 FLAG_EXCLUSIVE = 1;

// ---- records ----------------------------------------------------------------------------------

// One registration of events (40 bytes), kept in the object's list.
struct PEKU_RECORD a28_irq_node {
    u32 next, prev;
    u16 kind;
    u16 bits;  // status and enable bits of the channel
    u16 unit_status[3];
    u16 line_bits[3];
    u32 target;                // code 100
    u32 arg1, arg2, function;  // code 145
};
PEKU_CHECK_SIZE(a28_irq_node, 40);
PEKU_CHECK_OFFSET(a28_irq_node, target, 24);

struct PEKU_RECORD a28_object {
    driver_object base;
    u16 reg_base;
    u16 variant;
    u16 revision;
    u16 logic_level;
    u16 switch_count;
    u16 use[A28_LINES];
    u32 connected;
    u32 first, last, free;  // interrupt nodes
    u32 spare;
};
PEKU_CHECK_SIZE(a28_object, 196);
PEKU_CHECK_OFFSET(a28_object, use, 98);
PEKU_CHECK_OFFSET(a28_object, connected, 176);

struct PEKU_RECORD a28_port {  // kinds 0x101-0x103
    u16 reg_base;
    u16 out_reg, in_reg, dir_reg;
    u16 dir_mask;
    u16 shift;
    u16 line_mask;
    u16 en_a, en_b;
    u32 node;
    u16 unit_status[3];
    u16 line_bits[3];
};
PEKU_CHECK_SIZE(a28_port, 34);

struct PEKU_RECORD a28_switch {  // kind 0x402
    u16 reg_base;
};

struct PEKU_RECORD a28_counter {  // kind 0x501
    u16 reg_base;
    u16 claimed;  // map A: register 44 bits held; map B: the unit's claim bit
    u16 lines;    // map B: bit 0-2 lines 16-18, 8-10 lines 36-38, 15 line 35
    u16 control_reg;
    u16 data_reg;  // map A data port, map B load register
    u16 read_reg;
    u16 control;
    u16 last_loaded;
    u16 en_a, en_b;
    u32 node;
    u16 mode;  // counter mode, bit 4 BCD
};
PEKU_CHECK_SIZE(a28_counter, 26);

struct PEKU_RECORD a28_watchdog {  // kind 0x503
    u16 reg_base;
    u16 claimed;
    u16 reload;
    u16 reg1, reg2;  // map A: control 36, data port 12; map B: load 56, control 54
    u32 node;
};
PEKU_CHECK_SIZE(a28_watchdog, 14);

constexpr u16 A28_PORT_NODE = 144, A28_SWITCH_NODE = 112, A28_COUNTER_NODE = 136,
              A28_WATCHDOG_NODE = 124;
static_assert(A28_PORT_NODE == CHANNEL_NODE_SIZE + A28_RECORD_USED + sizeof(a28_port));
static_assert(A28_WATCHDOG_NODE == CHANNEL_NODE_SIZE + A28_RECORD_USED + sizeof(a28_watchdog));
static_assert(A28_COUNTER_NODE >= CHANNEL_NODE_SIZE + A28_RECORD_USED + sizeof(a28_counter));

// ---- helpers ------------------------------------------------------------------------------------

inline a28_object* a28_obj(void* o) { return static_cast<a28_object*>(o); }
inline a28_object* a28_owner(channel_node* n) { return ptr_at<a28_object>(n->owner); }
inline bool a28_map_b(const a28_object* o) { return o->revision >= A28_REVISION_MAP_B; }
// The register map of the module, chosen by its revision.
inline const a28_map& a28_regs(const a28_object* o) { return a28_map_of(o->revision); }
template <class T>
T* a28_data(channel_node* n) {
    return reinterpret_cast<T*>(mdd_chan_data(n));
}
inline u16 a28_rec16(channel_node* n, u32 offset) { return mdd_get16(mdd_chan_record(n) + offset); }

// A channel kind's control entry on map B: the two maps answer the same
// codes through the same steps, under two entries so that the one a node
// holds tells its channel's map.
template <channel_control_fn MapA>
u32 a28_map_b_entry(channel_node* n, u32 code, u16* length, void* data) {
    return MapA(n, code, length, data);
}

// The semaphores: map A register 46 (any value busy, released by 0), map B
// bit 15 of register 0, released through register 2.
constexpr mdk_semaphore A28_SEM_A = {A28_A_SEMAPHORE, 0, A28_A_SEMAPHORE, true};
constexpr mdk_semaphore A28_SEM_B = {A28_B_CONTROL, A28_B_SEMAPHORE, A28_B_CONTROL_PLAIN, false};
constexpr u32 A28_SEM_TRIES = 100;
inline const mdk_semaphore& a28_sem(const a28_object* o) {
    return a28_map_b(o) ? A28_SEM_B : A28_SEM_A;
}
// Takes the semaphore (tries reads); true when taken.
inline bool a28_sem_take(const a28_object* o, u32 tries) {
    return mdk_sem_take(o->reg_base, a28_sem(o), tries) == 0;
}
// Gives back a semaphore taken: map A writes 0 to register 46, map B writes
// the control register as it now stands with bit 15 clear.
inline void a28_sem_release(const a28_object* o) {
    mdk_sem_release(o->reg_base, a28_sem(o),
                    a28_map_b(o) ? mdk_read(o->reg_base, A28_B_CONTROL_PLAIN) : 0);
}
// Map B: sets and clears bits of the control register, keeping bit 15.
inline void a28_control_update(const a28_object* o, u16 set, u16 clear) {
    const u16 v = mdk_read(o->reg_base, A28_B_CONTROL_PLAIN);
    mdk_write(o->reg_base, A28_B_CONTROL_PLAIN, static_cast<u16>((v & ~clear) | set));
}

// Map B line-claim table.
bool a28_claimed_exclusive(const a28_object* o, u16 line);
u16 a28_claim_users(const a28_object* o, u16 line);
void a28_claim(const a28_object* o, u16 line, bool exclusive);
void a28_unclaim(const a28_object* o, u16 line, bool exclusive);

// Events (interrupt nodes, registration, dispatch).
a28_irq_node* a28_node_take(a28_object* o);
void a28_node_give(a28_object* o, a28_irq_node* node);
u32 a28_connect(a28_object* o);
// Codes 100 and 145: fills the node's delivery; ERR_HANDLE_INVALID for a
// target that is not a live DT_BLOCK channel.
u32 a28_node_delivery(a28_irq_node* node, u32 code, u16 length, const void* data);
u32 a28_port_events(channel_node* n, u32 code, u16 length, const void* data);
void a28_isr(void* object, const class_descriptor*);
void a28_dispatch_irq(a28_object* o);
void a28_dispatch_irq_r4(a28_object* o);

// The kinds' constructors.
u32 a28_open_port(channel_node* n, void* object, const u8* record);
u32 a28_open_switch(channel_node* n, void* object, const u8* record);
u32 a28_open_counter(channel_node* n, void* object, const u8* record);
u32 a28_open_watchdog(channel_node* n, void* object, const u8* record);
u32 a28_query_value(void* object, void* request, void* answer);
