// The Y-A32 analog outputs on the older register maps: creation, writes and
// close of group A (revisions 0-2: command words and one value port),
// group B (revision 3: two set-point registers a channel) and group C
// (revision 4: one set-point register, a load strobe).
#include "a32.h"

namespace {

constexpr u32 A = static_cast<u32>(a32_group::A), B = static_cast<u32>(a32_group::B),
              C = static_cast<u32>(a32_group::C);

// Group A's hardware code of a range: by the table, else a raw-only range.
u16 a_hw(u32 range) {
    const a32_output_range* r = a32_output_range_of(range);
    return r ? r->hw[A] : a32_raw_range_hw(range);
}
u16 bc_hw(u32 range, u32 group) {
    const a32_output_range* r = a32_output_range_of(range);
    return r ? r->hw[group] : 0;
}
u16 polarity_of(u32 range, u32 group) {
    const a32_output_range* r = a32_output_range_of(range);
    return r ? r->polarity[group] : 0;
}

// One single write of group B or C under the module's busy bit: put
// writes channel i, then register 0 goes back as it was read.
template <typename Put>
u32 bc_write_one(a32_channel* c, Put put) {
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    put();
    a32_wr(c, A32_REG_CONTROL, r0);
    return 0;
}

// A block write of group B or C under the module's busy bit, with the hold
// bit set until the last channel, whose write releases it so that all
// outputs change together; put(i, k) writes channel i from value k.
template <typename Put>
u32 bc_write_held(a32_channel* c, Put put) {
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    if (r0 & A32_BUSY) return ERR_BUS_SEMAPHORE;
    a32_wr(c, A32_REG_CONTROL, r0 | A32_BUSY | A32_HOLD);
    for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k) {
        if (i == c->rec.last) a32_wr(c, A32_REG_CONTROL, (r0 | A32_BUSY) & ~A32_HOLD);
        put(i, k);
    }
    a32_wr(c, A32_REG_CONTROL, r0 & ~(A32_BUSY | A32_HOLD));
    return 0;
}

// The close of group B or C: each channel's range cleared, then on group B
// its set point, on group C a range load; the outputs' bits released.
u32 bc_close(channel_node* n, bool group_c) {
    a32_channel* c = a32_chan(n);
    const bool free = a32_wait_free(c);
    const u16 r0 = a32_rd(c, A32_REG_CONTROL);
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        a32_wr(c, a32_reg_range_bc(i), 0);
        if (group_c)
            a32_wr(c, A32_REG_LOAD, A32_RANGE_LOAD);
        else
            a32_wr(c, a32_reg_setpoint_a(i), 0);
    }
    a32_wr(c, A32_REG_CONTROL, r0 & ~(a32_object_bits(c, 4) | A32_BUSY));
    return free ? 0 : ERR_BUS_SEMAPHORE;
}

// ---- group A ------------------------------------------------------------------------------

u32 a_write_one(a32_channel* c, u32 i, u16 code) {
    a32_wr(c, A32_REG_CONTROL, c->command[i]);
    a32_wr(c, A32_REG_PORT, code);
    return 0;
}

u32 a_write_single(a32_channel* c, u32 value, bool scaled) {
    const u32 i = c->rec.first;
    if (a32_rd(c, A32_REG_CONTROL) & A32_BUSY) return ERR_BUS_SEMAPHORE;
    const i32 v = static_cast<i32>(value);
    c->last[i] = scaled ? v : static_cast<u16>(value);
    return a_write_one(c, i, scaled ? a32_scaled_code(c, i, v) : static_cast<u16>(value));
}
u32 a_write_raw(channel_node* n, u32 value) { return a_write_single(a32_chan(n), value, false); }
u32 a_write_scaled(channel_node* n, u32 value) { return a_write_single(a32_chan(n), value, true); }

u32 a_write_block(channel_node* n, u16* length, void* data) {
    a32_channel* c = a32_chan(n);
    if (mdd_get16(length) < c->block_size) return ERR_IN_PARAM_COUNT;
    const u8* d = static_cast<const u8*>(data);
    const bool scaled = !a32_raw(c);
    u16 codes[4] = {};
    for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k)
        codes[i] = scaled ? a32_scaled_code(c, i, static_cast<i32>(mdd_get32(d + 4 * k)))
                          : mdd_get16(d + 2 * k);
    for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k) {
        if (a32_rd(c, A32_REG_CONTROL) & A32_BUSY) return ERR_BUS_SEMAPHORE;
        c->last[i] = scaled ? static_cast<i32>(mdd_get32(d + 4 * k)) : codes[i];
        a_write_one(c, i, codes[i]);
    }
    mdd_put16(length, (scaled ? 4 : 2) * c->count);
    return 0;
}

u32 a_close(channel_node* n) {
    a32_channel* c = a32_chan(n);
    const bool free = a32_wait_free(c);
    const u16 enabled = (a32_rd(c, A32_REG_CONTROL) & A32_ENABLE_BITS) >> A32_ENABLE_SHIFT;
    a32_wr(c, A32_REG_RANGES, enabled & ~a32_object_bits(c, 0));
    a32_wr(c, A32_REG_LOAD, 0);
    return free ? 0 : ERR_BUS_SEMAPHORE;
}

// ---- group B -------------------------------------------------------------------------------

// Where a raw code goes: register B for range 129 and the positive half of
// a bipolar range, register A for unipolar ranges and the negative half.
void b_destination(a32_channel* c, u32 i, u16 code) {
    if (c->range[i] == RNG_CURRENT_20MA) {
        a32_wr(c, a32_reg_setpoint_b(i), code);
    } else if (c->polarity[0] != A32_BIPOLAR) {
        a32_wr(c, a32_reg_setpoint_a(i), code);
    } else if (code == 0x8000) {
        a32_wr(c, a32_reg_setpoint_b(i), 0);
    } else if (code > 0x8000) {
        a32_wr(c, a32_reg_setpoint_b(i), (2u * code) & 0xFFFF);
    } else {
        a32_wr(c, a32_reg_setpoint_a(i), 0xFFFF - 2u * code);
    }
}

// A scaled value goes by the raw rule after its nominal code, so that a
// scaled value and the raw code of the same value give one output.
void b_put(a32_channel* c, u32 i, u32 value, bool scaled) {
    const i32 v = static_cast<i32>(value);
    c->last[i] = scaled ? v : static_cast<u16>(value);
    b_destination(c, i, scaled ? a32_scaled_code(c, i, v) : static_cast<u16>(value));
}

u32 b_write_single(a32_channel* c, u32 value, bool scaled) {
    return bc_write_one(c, [&] { b_put(c, c->rec.first, value, scaled); });
}
u32 b_write_raw(channel_node* n, u32 value) { return b_write_single(a32_chan(n), value, false); }
u32 b_write_scaled(channel_node* n, u32 value) { return b_write_single(a32_chan(n), value, true); }

u32 b_write_block(channel_node* n, u16* length, void* data) {
    a32_channel* c = a32_chan(n);
    if (mdd_get16(length) < c->block_size) return ERR_IN_PARAM_COUNT;
    const u8* d = static_cast<const u8*>(data);
    const bool scaled = !a32_raw(c);
    if (u32 e = bc_write_held(c, [&](u32 i, u32 k) {
            b_put(c, i, scaled ? mdd_get32(d + 4 * k) : mdd_get16(d + 2 * k), scaled);
            for (u32 r = 0; r < 3; ++r) a32_rd(c, A32_REG_CONTROL);
        }))
        return e;
    mdd_put16(length, (scaled ? 4 : 2) * c->count);
    return 0;
}

u32 b_close(channel_node* n) { return bc_close(n, false); }

// ---- group C -------------------------------------------------------------------------------

u16 c_raw_register(const a32_channel* c, u16 code) {
    return c->polarity[0] == A32_BIPOLAR ? code : static_cast<u16>(0x8000 - code / 2);
}

// A value into channel i's set point: a scaled value by its code, a raw
// code as the register takes it.
void c_put(a32_channel* c, u32 i, u32 value, bool scaled) {
    const i32 v = static_cast<i32>(value);
    c->last[i] = scaled ? v : static_cast<u16>(value);
    a32_wr(c, a32_reg_setpoint_a(i),
           scaled ? a32_scaled_code(c, i, v) : c_raw_register(c, static_cast<u16>(value)));
}

u32 c_write_single(a32_channel* c, u32 value, bool scaled) {
    const u32 i = c->rec.first;
    if (scaled)
        if (u32 e = a32_check_limits(c, i, static_cast<i32>(value))) return e;
    return bc_write_one(c, [&] { c_put(c, i, value, scaled); });
}
u32 c_write_raw(channel_node* n, u32 value) { return c_write_single(a32_chan(n), value, false); }
u32 c_write_scaled(channel_node* n, u32 value) { return c_write_single(a32_chan(n), value, true); }

u32 c_write_block(channel_node* n, u16* length, void* data) {
    a32_channel* c = a32_chan(n);
    if (mdd_get16(length) < c->block_size) return ERR_IN_PARAM_COUNT;
    const u8* d = static_cast<const u8*>(data);
    const bool scaled = !a32_raw(c);
    if (scaled)
        for (u32 i = c->rec.first, k = 0; i <= c->rec.last; ++i, ++k)
            if (u32 e = a32_check_limits(c, i, static_cast<i32>(mdd_get32(d + 4 * k)))) return e;
    if (u32 e = bc_write_held(c, [&](u32 i, u32 k) {
            c_put(c, i, scaled ? mdd_get32(d + 4 * k) : mdd_get16(d + 2 * k), scaled);
        }))
        return e;
    mdd_put16(length, (scaled ? 4 : 2) * c->count);
    return 0;
}

u32 c_close(channel_node* n) { return bc_close(n, true); }

void set_ranges(a32_channel* c) {
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) c->range[i] = c->rec.range;
}

// Releases the module, as register 0 read at the start had it, and answers e.
u32 bc_release(a32_channel* c, u16 w, u32 e) {
    a32_wr(c, A32_REG_PORT, w & ~A32_BUSY);
    return e;
}

// The ranges and, for a scaled channel, the scaling of a group B or C open.
u32 bc_begin(a32_channel* c, u16 w) {
    set_ranges(c);
    if (!a32_raw(c))
        if (u32 e = a32_build_scaling(c)) return bc_release(c, w, e);
    return 0;
}

// The handlers of a group B or C open, then the outputs opened in register 0.
u32 bc_finish(a32_channel* c, u16 w, const a32_group_ops& ops) {
    c->block_size = static_cast<u16>((a32_raw(c) ? 2 : 4) * c->count);
    a32_attach_outputs(c, ops);
    a32_wr(c, A32_REG_PORT, w & ~(A32_BUSY | A32_HOLD));
    return 0;
}

u32 create_a(a32_channel* c) {
    for (u32 i = c->rec.first; i <= c->rec.last; ++i)
        c->command[i] = static_cast<u16>((i + 1) | A32_COMMAND_BASE |
                                         (i == c->rec.last ? A32_COMMAND_LAST : 0));
    set_ranges(c);
    if (!a32_raw(c))
        if (u32 e = a32_build_scaling(c)) return e;
    const u16 hw = a_hw(c->rec.range);
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        a32_wr(c, A32_REG_CONTROL, A32_IDLE_COMMAND);
        a32_wr(c, A32_REG_PORT, hw | (i << A32_RANGE_SELECT_SHIFT));
        a32_wr(c, A32_REG_RANGES,
               ((a32_rd(c, A32_REG_CONTROL) & A32_ENABLE_BITS) >> A32_ENABLE_SHIFT) | (1u << i));
    }
    c->block_size = static_cast<u16>(4 * c->count);
    a32_attach_outputs(c, A32_OPS_A);
    return 0;
}

u32 create_b(a32_channel* c) {
    u16 w = a32_rd(c, A32_REG_CONTROL);
    if (u32 e = bc_begin(c, w)) return e;
    c->polarity[0] = polarity_of(c->rec.range, B);
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        a32_wr(c, a32_reg_setpoint_a(i), 0);
        a32_wr(c, a32_reg_range_bc(i), bc_hw(c->rec.range, B));
        w |= a32_open_bit(i);
    }
    a32_wr(c, A32_REG_LOAD, A32_RANGE_LOAD);
    return bc_finish(c, w, A32_OPS_B);
}

u32 create_c(a32_channel* c) {
    // A load that never ends gives the control word back as it was read,
    // so that the refused open leaves none of its outputs claimed.
    const u16 before = a32_rd(c, A32_REG_CONTROL);
    u16 w = before;
    if (u32 e = bc_begin(c, w)) return e;
    c->polarity[0] = polarity_of(c->rec.range, C);
    const u16 hw = bc_hw(c->rec.range, C);
    // Limits for the ranges group C has; none for the others.
    const a32_output_range* row = a32_output_range_of(c->rec.range);
    const bool limited = row && row->hw[C];
    for (u32 i = c->rec.first; i <= c->rec.last; ++i) {
        c->lower[i] = limited ? row->lower : 0;
        c->upper[i] = limited ? row->upper : 0;
        c->polarity[i] = c->polarity[0];
        a32_wr(c, a32_reg_setpoint_a(i), 0x8000);
        if (a32_stepped_range(c->rec.range)) {
            // Stepped loads; the module's load waits are bounded here.
            a32_wr(c, a32_reg_range_bc(i), A32_HW_STEP_2V5);
            a32_wr(c, A32_REG_LOAD, A32_RANGE_LOAD);
            if (!a32_range_loaded(c)) return bc_release(c, before, ERR_TIMEOUT);
            a32_wr(c, a32_reg_range_bc(i), A32_HW_STEP_5V);
            a32_wr(c, A32_REG_LOAD, A32_RANGE_LOAD);
        }
        a32_wr(c, a32_reg_range_bc(i), hw);
        c->last[i] = a32_raw(c) && c->polarity[0] != A32_UNIPOLAR ? 0x8000 : 0;
        w |= a32_open_bit(i);
    }
    if (!a32_range_loaded(c)) return bc_release(c, before, ERR_TIMEOUT);
    a32_wr(c, A32_REG_LOAD, A32_RANGE_LOAD);
    return bc_finish(c, w, A32_OPS_C);
}

// The raw single writes of a code.
u32 a_write_code(a32_channel* c, u32 i, u16 code, i32 last_value) {
    if (a32_rd(c, A32_REG_CONTROL) & A32_BUSY) return ERR_BUS_SEMAPHORE;
    c->last[i] = last_value;
    return a_write_one(c, i, code);
}
u32 b_write_code(a32_channel* c, u32 i, u16 code, i32 last_value) {
    return bc_write_one(c, [&] {
        c->last[i] = last_value;
        b_destination(c, i, code);
    });
}
u32 c_write_code(a32_channel* c, u32 i, u16 code, i32 last_value) {
    return bc_write_one(c, [&] {
        c->last[i] = last_value;
        a32_wr(c, a32_reg_setpoint_a(i), c_raw_register(c, code));
    });
}

}  // namespace

// A close finds the module busy only while another party holds it briefly:
// it waits for it rather than leave the outputs claimed after the framework
// has released the channel.
bool a32_wait_free(a32_channel* c) {
    return a32_wait_clear(c->reg_base, A32_REG_CONTROL, A32_BUSY);
}

const a32_group_ops A32_OPS_A = {create_a,      a_write_raw, a_write_scaled,
                                 a_write_block, a_close,     a_write_code};
const a32_group_ops A32_OPS_B = {create_b,      b_write_raw, b_write_scaled,
                                 b_write_block, b_close,     b_write_code};
const a32_group_ops A32_OPS_C = {create_c,      c_write_raw, c_write_scaled,
                                 c_write_block, c_close,     c_write_code};
