// The Y-A32 driver's module code: its driver object, its channel node and the
// routines its sources share. Registers, range codes and the calibration
// block are in peku/a32.h.
#pragma once

#include "mdd_framework.h"
#include "mdd_kit.h"
#include "peku/a32.h"

constexpr u32 A32_RECORD_LENGTH = 14;  // the open record's kept length (and minimum)
constexpr u32 A32_NODE_SIZE = 368;
constexpr u32 A32_OBJECT_SIZE = 184;
constexpr i32 A32_UNSET = 0xBADF00D;  // last value before the first output

constexpr u16 A32_UPDATE_RELEASE = 1;  // hold released before the last channel of a block
constexpr u16 A32_UPDATE_HOLD = 4;     // hold flag during single writes
constexpr u16 A32_READBACK_CONTINUOUS = 4;
constexpr u16 A32_TRIGGER_NONE = 16;  // trigger mode without hardware

struct PEKU_RECORD a32_object {
    driver_object base;
    u32 reg_base;  // configuration register 66
    u16 query[4];  // answered by method 5, never written
    u16 revision;
    u16 variant;
    u16 cal_area;  // pointer-word index of the calibration block, 0 = none
    u16 spare_106;
    u32 cal_copy;       // RAM copy of the block, 0 = read the EEPROM each time
    u32 irq_connected;  // the kit's connect pair
    // The trigger channel's event target: callback with user value and id,
    // or a DT_BLOCK channel.
    u8 event[MDD_EVENT_OFFSET + sizeof(event_record)];
    u32 trigger_channel;  // the channel that owns the trigger unit
    u8 spare[A32_OBJECT_SIZE - 148];
};
PEKU_CHECK_SIZE(a32_object, 184);
PEKU_CHECK_OFFSET(a32_object, reg_base, 88);
PEKU_CHECK_OFFSET(a32_object, cal_area, 104);
PEKU_CHECK_OFFSET(a32_object, irq_connected, 112);
PEKU_CHECK_OFFSET(a32_object, trigger_channel, 144);

// The kept open record (plain head).
struct PEKU_RECORD a32_record {
    u16 kind;
    u16 first;
    u16 last;
    u16 flags;   // outputs: bit 1 raw, bit 2 uncorrected; trigger: bit 15 events
    u16 mode;    // read-back: 4 = continuous
    u16 update;  // outputs (group D): update mode; trigger: trigger mode
    u16 range;
};
PEKU_CHECK_SIZE(a32_record, A32_RECORD_LENGTH);
// Where param_error points for each field.
constexpr u32 A32_REC_FIRST = offsetof(a32_record, first),
              A32_REC_LAST = offsetof(a32_record, last),
              A32_REC_FLAGS = offsetof(a32_record, flags),
              A32_REC_UPDATE = offsetof(a32_record, update),
              A32_REC_RANGE = offsetof(a32_record, range);

struct PEKU_RECORD a32_channel {
    channel_node node;
    a32_record rec;
    u32 reg_base;
    u16 command[4];  // group A command words
    i32 last[4];     // last values, per channel
    u16 block_size;
    u16 count;
    scale_record active[4];
    scale_record nominal[4];
    u16 set_a[4];  // set-point register numbers
    u16 set_b[4];
    u16 polarity[4];  // 1 unipolar, 2 bipolar (groups B, C: index 0 for the object)
    i32 lower[4];
    i32 upper[4];
    u16 lo_code[4];
    u16 hi_code[4];
    u16 variant;
    u16 revision;
    u16 range[4];
    a32_cal_record pending;
    u8 spare[A32_NODE_SIZE - 342];
};
PEKU_CHECK_SIZE(a32_channel, 368);
PEKU_CHECK_OFFSET(a32_channel, rec, 76);
PEKU_CHECK_OFFSET(a32_channel, pending, 302);

inline a32_object* a32_obj(void* o) { return static_cast<a32_object*>(o); }
inline a32_object* a32_owner(channel_node* n) { return ptr_at<a32_object>(n->owner); }
inline a32_channel* a32_chan(channel_node* n) { return reinterpret_cast<a32_channel*>(n); }
inline u16 a32_slot(const a32_object* o) { return mdk_slot(o); }

// The channel's module registers.
inline u16 a32_rd(const a32_channel* c, u32 r) { return mdk_read(c->reg_base, r); }
inline void a32_wr(const a32_channel* c, u32 r, u32 v) { mdk_write(c->reg_base, r, v); }
// Polls register r until the bits are clear, at most A32_WAIT_READS reads;
// true when they cleared. *last gets the value last read.
inline bool a32_wait_clear(u32 base, u32 r, u16 bits, u16* last = nullptr) {
    return mdk_poll(base, r, bits, 0, A32_WAIT_READS, last) == 0;
}
// Waits for the module to take a range load; true when it did.
inline bool a32_range_loaded(const a32_channel* c) {
    return a32_wait_clear(c->reg_base, A32_REG_LOAD, A32_RANGE_LOAD);
}

// ---- module methods and calibration (module.cpp, calibration.cpp) -------------------

void a32_isr(void* object, const class_descriptor*);
// The passes of one interrupt over the trigger unit's events; bounded, so
// that a unit that keeps raising events cannot hold the interrupt for ever.
constexpr u32 A32_ISR_PASSES = 64;
u32 a32_start(void* object, const class_descriptor*);
void a32_stop(void* object, const class_descriptor*);
u32 a32_open_channel(void* object, u32 length, void* request, u32* handle);
u32 a32_query_value(void* object, void* request, void* answer);
u32 a32_load_calibration(a32_object* o);
inline u32 a32_connect_irq(a32_object* o) { return mdk_irq_connect(o, &o->irq_connected); }
inline void a32_disconnect_irq(a32_object* o) { mdk_irq_disconnect(o, &o->irq_connected); }

u32 a32_cal_position(a32_channel* c, u32 channel, u16* offset);
u32 a32_read_cal_record(a32_channel* c, u32 channel, a32_cal_record* out);
u32 a32_set_cal_point(a32_channel* c, u32 code, i32 value);
u32 a32_calibrated_scale(a32_channel* c);
u32 a32_cal_control(a32_channel* c, u32 code, u16* length, u8* data);

// ---- outputs (outputs.cpp, outputs_abc.cpp) ----------------------------------------

u32 a32_check_output(const void* object, const u8* record);
u32 a32_create_output(channel_node* n, void* object, const u8* record);
u32 a32_build_scaling(a32_channel* c);
u32 a32_setup_ranges(a32_channel* c);
u32 a32_control_ao(channel_node* n, u32 code, u16* length, void* data);
// What the register maps' outputs do apart, one record per group: the
// creation after the common set-up, the handlers it attaches, and the raw
// single write of a code (the calibration points write through it; the
// caller applies group D's complement of raw codes).
struct a32_group_ops {
    u32 (*create)(a32_channel* c);
    channel_write_fn write_raw, write_scaled;
    channel_block_fn write_block;
    channel_close_fn close;
    u32 (*write_code)(a32_channel* c, u32 i, u16 code, i32 last_value);
};
extern const a32_group_ops A32_OPS_A, A32_OPS_B, A32_OPS_C, A32_OPS_D;
inline const a32_group_ops& a32_ops(const a32_channel* c) {
    static constexpr const a32_group_ops* ops[] = {&A32_OPS_A, &A32_OPS_B, &A32_OPS_C, &A32_OPS_D};
    return *ops[static_cast<u32>(a32_group_of(c->revision))];
}
// The code of a scaled value: the active scale, clamped to the channel's
// code limits unless the open was uncorrected.
u16 a32_scaled_code(const a32_channel* c, u32 i, i32 value);
u16 a32_nominal_code(const a32_channel* c, u32 i, i32 value);
bool a32_bipolar_16bit(const a32_channel* c, u32 i);

// Waits for the module to be free for a close: at most A32_WAIT_READS reads.
bool a32_wait_free(a32_channel* c);
// Whether the open asked for raw codes rather than scaled values.
inline bool a32_raw(const a32_channel* c) { return c->rec.flags & A32_FLAG_RAW; }
// A scaled value against channel i's limits, with the module's codes:
// 0x9AE0 below the lower limit, 0x99E0 above the upper (the reverse of the
// message table's texts; callers rely on the codes).
u32 a32_check_limits(const a32_channel* c, u32 i, i32 v);
// Attaches an output's handlers for its mode and count: the shared reads,
// the group's raw or scaled single write, its block write and its close.
void a32_attach_outputs(a32_channel* c, const a32_group_ops& ops);
u32 a32_read_single(channel_node* n, void* value);
u32 a32_read_block(channel_node* n, u16* length, void* data);
// The channel bits of the object in register 0 (0x10 << i).
u16 a32_object_bits(const a32_channel* c, u32 shift);

// ---- trigger, read-back and digital bit (channels.cpp) ------------------------------

bool a32_has_group_d(const void* object);
u32 a32_check_trigger(const void* object, const u8* record);
u32 a32_check_readback(const void* object, const u8* record);
u32 a32_check_bit(const void* object, const u8* record);
// What the trigger and read-back checks claimed (the module interrupt, the
// continuous conversion), given back when the node's allocation fails.
void a32_undo_trigger(void* object, const u8* record);
void a32_undo_readback(void* object, const u8* record);
u32 a32_create_trigger(channel_node* n, void* object, const u8* record);
u32 a32_create_readback(channel_node* n, void* object, const u8* record);
u32 a32_create_bit(channel_node* n, void* object, const u8* record);
u32 a32_trigger_control(a32_channel* c, u32 code, u16* length, u8* data);
