// The Y-A32 analog output module's model (what it models: sim/a32.h).

#include "sim/a32.h"

#include <cmath>
#include <cstring>

#include "peku/a32.h"
#include "peku/scale.h"
#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/device.h"

namespace sim {

namespace {

// Simulates a four-channel analog output module down to its 16-bit registers. A register access
// first completes a software trigger whose time has run out, then goes by the revision's group, A
// to D, to that group's read or write function, which keeps the stored words, output codes and
// range codes. Terminal voltages and currents are worked out from that state when asked for, with
// the channel's gain and offset errors applied last. The EEPROM calibration block is computed from
// the same ideal scales and errors, so a change to either shows up in both.
constexpr u64 SETPOINT_NS = 3000, RANGE_LOAD_NS = 20000, READBACK_NS = 10000, TRIGGER_NS = 5000;

// The current terminal's two ranges over converter codes 0..f: 0 to 20 mA,
// and 0 to -(20 mA + 20 mA / f) (integer division) for the negative range.
double positive_na(double c, u32 f) { return double(A32_CURRENT_SPAN_NA) * c / f; }
double negative_na(double c, u32 f) {
    // The extra part is divided as integers before the conversion to double: with f = 65535 it is
    // 20000000 / 65535 = 305 nA, so code f gives -20000305 nA.
    return -double(A32_CURRENT_SPAN_NA + A32_CURRENT_SPAN_NA / f) * c / f;
}

// The voltage range of a hardware code of groups B to D; none past the table.
a32_hw_range hw_range(u32 hw) { return hw < A32_HW_CODES ? A32_HW_RANGES[hw] : a32_hw_range{}; }

// The current terminal of a group's hardware code: 0 to 20 mA or the
// negative range, by the code's current range; 0 when it has none.
double terminal_na(a32_group g, u32 hw, double c, u32 f) {
    const a32_output_range* r = a32_current_range_of(g, hw);
    if (!r) return 0;
    // The sign of the range's lower limit picks the scale, so a range that starts at 0 counts
    // upwards and one that starts below 0 counts downwards from 0.
    return r->lower < 0 ? negative_na(c, f) : positive_na(c, f);
}

}  // namespace

a32_errors a32_default_errors() {
    a32_errors e{};
    for (int i = 0; i < 4; ++i) {
        // The errors differ by channel, from 1000 ppm on channel 0 to 1600 ppm on channel 3, so a
        // value corrected with another channel's calibration comes out wrong.
        e.gain_ppm[i] = 1000 + 200 * i;
        e.offset_uv[i] = 1000 + 100 * i;
        e.offset_na[i] = 1000 + 100 * i;
    }
    return e;
}

double a32_d_ideal_uv(u32 variant, u32 hw, u32 code) {
    const a32_hw_range r = hw_range(hw);
    const double span = r.span_uv;
    const double f = a32_full_scale(variant);
    // A bipolar range puts code 0 at -span and code f at +span. With a 10 V span and f = 65535,
    // code 0x8000 gives about +153 uV, not 0, because f is odd and no code lies exactly in the
    // middle. The code is not clamped to f here.
    return r.bipolar ? -span + 2 * span * code / f : span * code / f;
}

double a32_d_ideal_na(u32 variant, u32 hw, u32 code) {
    if (!a32_has_current(variant)) return 0;
    return terminal_na(a32_group::D, hw, code, a32_full_scale(variant));
}

// Builds one record per range slot and channel, each with two set values and what the terminal
// would measure for them under the errors in e. An empty result means that the variant has no
// calibration data.
std::vector<u8> a32_factory_block(u32 variant, const a32_errors& e) {
    const u32 length = a32_cal_length(variant);
    if (!length) return {};
    // From the header words on: the framework's key record comes first and
    // is written by the area builder.
    std::vector<u8> data(length, 0);
    std::memcpy(data.data(), A32_CAL_HEADER_WORDS, sizeof A32_CAL_HEADER_WORDS);
    // Slots are numbered from 1, and a32_cal_offset takes the same numbering, here and in
    // a32_stored_record.
    for (u32 slot = 1; slot <= a32_cal_slots(variant); ++slot) {
        const u16 range = a32_slot_range(slot);
        // The points lie in the group D hardware range the driver loads
        // for the range; a current one on 0 to 20 mA.
        const a32_output_range& row = *a32_output_range_of(range);
        const u32 hw = row.hw[static_cast<u32>(a32_group::D)];
        const bool current = row.current;
        const a32_hw_range r = hw_range(hw);
        const double hi = current ? row.upper : r.span_uv;
        // The limits are in nA for a current range and in uV for a voltage range. A unipolar
        // voltage range starts at 0, a bipolar one at -hi.
        const double lo = current ? row.lower : r.bipolar ? -hi : 0;
        const double f = a32_full_scale(variant);
        for (u32 ch = 0; ch < A32_CHANNELS; ++ch) {
            // This r hides the hardware range r of the slot loop, so whatever depends on the range
            // has to be read before this point.
            a32_cal_record r{};
            r.ff[0] = r.ff[1] = 0xFF;
            // Seven bytes are copied, without the terminating zero; the rest of the record is zero
            // from its initialisation.
            std::memcpy(r.ident, "FACTORY", 7);
            r.stamp_word = 1;
            r.stamp_letter = 'M';
            r.stamp_major = 1;
            // Each point as the factory takes it: the code the driver's
            // nominal scale gives the set value written, the terminal
            // measured.
            const peku::scale_parts nominal = peku::scale_through(
                static_cast<i64>(lo), 0, static_cast<i64>(hi), static_cast<i64>(f));
            auto measure = [&](i32 set) {
                // The scaled value is cut to 16 bits, as a set-point register would hold it.
                const u32 code = static_cast<u16>(peku::scale_at(
                    nominal.factor, nominal.shift, static_cast<i32>(nominal.offset), set));
                const double ideal =
                    current ? a32_d_ideal_na(variant, hw, code) : a32_d_ideal_uv(variant, hw, code);
                const double off = current ? e.offset_na[ch] : e.offset_uv[ch];
                // Gain applies to the ideal value and the offset is added after it, the same order
                // as in voltage_uv and current_na. An ideal 5000000 uV with 1000 ppm and 1000 uV
                // is measured as 5006000 uV.
                return static_cast<i32>(std::lround(ideal * (1 + e.gain_ppm[ch] * 1e-6) + off));
            };
            // The two points lie at 10 % and 90 % of the range: -8 V and +8 V for a range of -10
            // to +10 V, 1 V and 9 V for 0 to 10 V.
            r.set1 = static_cast<i32>(std::lround(lo + 0.1 * (hi - lo)));
            r.set2 = static_cast<i32>(std::lround(lo + 0.9 * (hi - lo)));
            r.measured1 = measure(r.set1);
            r.measured2 = measure(r.set2);
            // a32_cal_offset counts from the key record, while data starts behind it, so the key
            // record's size is taken off again.
            std::memcpy(data.data() + a32_cal_offset(slot, ch) - sizeof(eeprom_area_key_record), &r,
                        sizeof r);
        }
    }
    return data;
}

// Looks up the module's keyed area and copies one calibration record out of it. On false the
// caller's record is left as it was.
bool a32_stored_record(const std::vector<u8>& image, u32 range_slot, u32 channel,
                       a32_cal_record* record) {
    const keyed_area a = find_keyed_area(image, A32_KEY);
    const u32 at = a.offset + sizeof(eeprom_area_header) + a32_cal_offset(range_slot, channel);
    // Offset 0 stands for an area that was not found. The size test keeps the copy inside the
    // image when the area is cut short.
    if (!a.offset || at + sizeof *record > image.size()) return false;
    std::memcpy(record, image.data() + at, sizeof *record);
    return true;
}

// The revision is fixed here for the life of the model, and with it the register layout. A cfg8
// setting of 0 or more wins; otherwise the low five bits of the identity's revision move up by
// three, so revision 5 becomes 0x28.
A32Module::A32Module(const module_identity& id, const settings& s)
    : ModuleModel(id),
      s_(s),
      revision_(a32_revision_from_cfg8(
          static_cast<u16>(s.cfg8 >= 0 ? s.cfg8 : (id.revision & 0x1F) << 3))),
      variant_(id.variant),
      trigger_done_([this](u64) {
          // The event goes through settle_trigger instead of firing directly, so a held busy bit
          // still delays the trigger, and one already completed by a register access does not fire
          // twice.
          BusLock lock;
          settle_trigger();
      }) {
    // The fixed window is added only if the base class has set up none.
    if (windows().empty())
        add_window({window_layout::kind::fixed, A32_WINDOW_PORTS, 0x0900, true, -1});
}

// The event's callback uses this object, so it is cancelled before the members go.
A32Module::~A32Module() { trigger_done_.cancel(); }

u16 A32Module::config_read(u8 r) {
    // A cfg8 setting must also show in the configuration space; otherwise a driver would read
    // another revision than the one the model's registers follow.
    if (r == MREG_REVISION && s_.cfg8 >= 0) return static_cast<u16>(s_.cfg8);
    return ModuleModel::config_read(r);
}

void A32Module::seed_eeprom(std::vector<u8>& image) {
    // Revisions before the first one with calibration get no area, nor does a module with factory
    // calibration switched off.
    if (!s_.factory_calibration || revision_ < A32_FIRST_CAL_REVISION) return;
    add_keyed_area(image, A32_KEY, a32_factory_block(variant_, s_.errors), A32_CAL_INITIALISED);
}

// Tells which offsets are registers in the present group. io_read, io_write and peek ask it first,
// so a register added to a read or write function has to be admitted here too.
bool A32Module::known(u32 r) const {
    if (r & 1) return false;
    switch (a32_group_of(revision_)) {
        case a32_group::A: return r <= A32_REG_RANGES;
        case a32_group::B:
            return r <= A32_REG_LOAD || (r >= a32_reg_range_bc(0) && r <= a32_reg_range_bc(3)) ||
                   (r >= a32_reg_setpoint_a(0) && r <= a32_reg_setpoint_b(3));
        case a32_group::C:
            // Group C has just the first set-point register of a channel, four bytes apart; the
            // words between them, which group B accepts, are unknown here.
            return r <= A32_REG_LOAD || (r >= a32_reg_range_bc(0) && r <= a32_reg_range_bc(3)) ||
                   (r >= a32_reg_setpoint_a(0) && r <= a32_reg_setpoint_a(3) &&
                    (r - a32_reg_setpoint_a(0)) % 4 == 0);
        // Group D accepts every even offset up to the last preset; those without a case in read_d
        // read as 0.
        case a32_group::D: return r <= a32_reg_preset_d(3);
    }
    return false;
}

bool A32Module::timed_set(timed t) const {
    const auto k = static_cast<unsigned>(t);
    // The end time itself no longer counts as busy. A hold keeps the bit set beyond it, for as
    // long as the hold lasts.
    return held_[k] || now_ns() < until_[k];
}
void A32Module::set_timed(timed t, u64 ns) { until_[static_cast<unsigned>(t)] = now_ns() + ns; }

// Completes a started software trigger once its busy time is over. Register accesses and terminal
// readings call this first, so they see the new outputs even if the clock event has not run yet.
void A32Module::settle_trigger() {
    if (!trigger_pending_ || timed_set(timed::trigger_busy)) return;
    trigger_pending_ = false;
    // The event has nothing left to do when an access got here first.
    trigger_done_.cancel();
    trigger();
}

u32 A32Module::io_read(u32 n, unsigned width) {
    settle_trigger();
    // Registers answer to 16-bit accesses only; other widths and unknown offsets are reported and
    // read as 0.
    if (width != 2 || !known(n)) {
        unknown_access(n, width, false);
        return 0;
    }
    return read_reg(n, true);
}

void A32Module::io_write(u32 n, unsigned width, u32 value) {
    settle_trigger();
    if (width != 2 || !known(n)) {
        unknown_access(n, width, true);
        return;
    }
    // Logged before it takes effect, and only for known registers, with the value cut to the 16
    // bits that are used.
    log_.push_back({n, static_cast<u16>(value)});
    write_reg(n, static_cast<u16>(value));
}

u16 A32Module::readback_code() {
    // The converter sees the terminal with its errors, not the ideal value. voltage_uv takes the
    // bus lock again, also when peek already holds it, so the lock has to allow nesting.
    const double v = voltage_uv(s_.readback_channel & 3);
    const double fs = s_.readback_full_scale_uv;
    // Twelve bits in offset binary: with a full scale of 10 V, -10 V gives 0, 0 V gives 2048 and 5
    // V gives 3072. At +10 V the result is 4096, which the next line limits to 4095.
    const long c = std::lround(std::floor((v + fs) * 2048 / fs));
    return static_cast<u16>(c < 0 ? 0 : c > 4095 ? 4095 : c);
}

// Busy shows if it was written into register 0 or if set_busy holds it from outside; the stored
// word does not change for the latter.
u16 A32Module::busy_bit() const { return (r0_ & A32_BUSY) || other_busy_ ? A32_BUSY : 0; }

u16 A32Module::read_reg(u32 r, bool) {
    switch (a32_group_of(revision_)) {
        case a32_group::A: return read_a(r);
        case a32_group::B:
        case a32_group::C: return read_bc(r);
        case a32_group::D: return read_d(r);
    }
    return 0;
}

u16 A32Module::read_a(u32 r) const {
    switch (r) {
        case A32_REG_CONTROL:
            // The enable mask of register 6 shows in bits 8-11.
            return static_cast<u16>((r0_ & ~(A32_BUSY | A32_ENABLE_BITS)) | busy_bit() |
                                    ((r6_ << A32_ENABLE_SHIFT) & A32_ENABLE_BITS));
        case A32_REG_PORT: return r2_;
        case A32_REG_LOAD: return r4_ & ~A32_RANGE_LOAD;
        case A32_REG_RANGES: return r6_;
        default: return 0;
    }
}

u16 A32Module::read_bc(u32 r) const {
    switch (r) {
        case A32_REG_CONTROL: return static_cast<u16>((r0_ & ~A32_BUSY) | busy_bit());
        case A32_REG_PORT: return r2_;
        case A32_REG_LOAD:
            // The load bit comes from the running time, not from the stored word, which is kept
            // without it.
            return static_cast<u16>((r4_ & ~A32_RANGE_LOAD) |
                                    (timed_set(timed::range_load) ? A32_RANGE_LOAD : 0));
        case A32_REG_RANGES: return r6_;
        default: break;
    }
    const bool b = a32_group_of(revision_) == a32_group::B;
    for (u32 i = 0; i < A32_CHANNELS; ++i) {
        if (r == a32_reg_range_bc(i)) return range_reg_[i];
        if (r == a32_reg_setpoint_a(i)) return set_a_[i];
        if (b && r == a32_reg_setpoint_b(i)) return set_b_[i];
    }
    return 0;
}

u16 A32Module::read_d(u32 r) {
    switch (r) {
        case A32_REG_CONTROL:
            return static_cast<u16>((r0_ & ~(A32_BUSY | A32_D_STATUS_BITS)) | busy_bit() | r2_);
        case A32_REG_PORT:
            // Both addresses show the same control and status word, but the set-point busy bit
            // appears at this one only.
            return static_cast<u16>((r0_ & ~(A32_BUSY | A32_D_STATUS_BITS | A32_SETPOINT_BUSY)) |
                                    busy_bit() | r2_ |
                                    (timed_set(timed::setpoint_busy) ? A32_SETPOINT_BUSY : 0));
        case A32_REG_LOAD: {
            // In continuous mode the reading of this register is itself the conversion, so the
            // value follows the output without a start bit.
            if (r4_ & A32_READBACK_CONT) readback_ = readback_code();
            // A single conversion took its value at the start, so the new value can already be
            // read while the busy bit is set.
            const bool converting = timed_set(timed::readback_busy);
            return static_cast<u16>((r4_ & (A32_LOAD_STOP | A32_READBACK_CONT)) |
                                    (timed_set(timed::range_load) ? A32_RANGE_LOAD : 0) |
                                    (converting ? A32_READBACK_START : 0) |
                                    (readback_ & A32_READBACK_VALUE));
        }
        case A32_REG_RANGES: return r6_;
        case A32_REG_DIGITAL: return r8_;
        case A32_REG_TRIGGER:
            return static_cast<u16>(trig_code_ | (event_ ? A32_TRIGGER_EVENT : 0) |
                                    (timed_set(timed::trigger_busy) ? A32_TRIGGER_BUSY : 0) |
                                    (trig_armed_ << A32_PRESET_ARMED_SHIFT));
        default: break;
    }
    for (u32 i = 0; i < A32_CHANNELS; ++i) {
        // A held set-point reads back as last written, although the output still runs on the older
        // code.
        if (r == a32_reg_setpoint_d(i)) return has_waiting_[i] ? waiting_[i] : code_[i];
        if (r == a32_reg_preset_d(i)) return preset_[i];
    }
    return 0;
}

// Moves held set-points to the outputs. With all false, a channel whose preset hold bit is set
// keeps waiting; a trigger passes true and overrides that.
void A32Module::apply_waiting(bool all) {
    for (u32 i = 0; i < A32_CHANNELS; ++i) {
        if (!has_waiting_[i]) continue;
        if (!all && (r2_ & a32_preset_hold_bit(i))) continue;
        code_[i] = waiting_[i];
        has_waiting_[i] = false;
    }
}

void A32Module::trigger() {
    for (u32 i = 0; i < A32_CHANNELS; ++i)
        if (trig_armed_ & (1u << i)) {
            code_[i] = preset_[i];
            // Without this, apply_waiting below would replace the preset just loaded with an older
            // waiting set-point.
            has_waiting_[i] = false;
        }
    apply_waiting(true);
    event_ = true;
    // The request is noted even while the interrupt is disabled, so enabling it later raises the
    // line at once.
    r2_ |= A32_IRQ_PENDING;
    update_irq();
}

void A32Module::update_irq() {
    set_irq(a32_group_of(revision_) == a32_group::D && (r2_ & A32_IRQ_PENDING) &&
            (r2_ & A32_IRQ_ENABLE));
}

void A32Module::write_reg(u32 r, u16 v) {
    switch (a32_group_of(revision_)) {
        case a32_group::A: write_a(r, v); return;
        case a32_group::B:
        case a32_group::C: write_bc(r, v); return;
        case a32_group::D: write_d(r, v); return;
    }
}

// Makes the written range codes effective; in groups B to D, writing a range register alone leaves
// the outputs as they are. The new ranges count immediately, while the load bit goes on reading as
// set for 20 us.
void A32Module::load_ranges() {
    set_timed(timed::range_load, RANGE_LOAD_NS);
    // Group D packs the four codes into one register, groups B and C have a register per channel.
    const bool d = a32_group_of(revision_) == a32_group::D;
    for (u32 i = 0; i < A32_CHANNELS; ++i)
        range_[i] =
            static_cast<u16>((d ? r6_ >> a32_range_shift(i) : range_reg_[i]) & A32_RANGE_FIELD);
}

void A32Module::write_a(u32 r, u16 v) {
    switch (r) {
        case A32_REG_CONTROL:
            // The enable bits are dropped because read_a shows them from register 6. The low byte
            // is remembered as the command that decides what the next port write means.
            r0_ = static_cast<u16>(v & ~A32_ENABLE_BITS);
            command_ = v & 0xFF;
            return;
        case A32_REG_PORT: {
            // After the idle command a range code for the channel it
            // selects, after a channel's command the channel's code.
            r2_ = v;
            // The command numbers channels from 1, so 1 addresses code_[0]; 0 or a number above
            // the last channel changes no code.
            const u16 channel = command_ & A32_COMMAND_CHANNEL;
            if (command_ == A32_IDLE_COMMAND)
                range_[(v >> A32_RANGE_SELECT_SHIFT) & 3] = v & A32_RANGE_FIELD;
            else if ((command_ & A32_COMMAND_BASE) && channel >= 1 && channel <= A32_CHANNELS)
                code_[channel - 1] = v;
            return;
        }
        case A32_REG_LOAD: r4_ = v; return;
        case A32_REG_RANGES: r6_ = v; return;
        default: return;
    }
}

void A32Module::write_bc(u32 r, u16 v) {
    switch (r) {
        case A32_REG_CONTROL: r0_ = v; return;
        case A32_REG_PORT: {
            // The control word: channel bits, hold and busy into register 0.
            constexpr u16 control = A32_OPEN_BITS | A32_HOLD | A32_BUSY;
            // Only the control bits reach register 0, the others there survive. The full word is
            // kept separately for reading back.
            r0_ = static_cast<u16>((r0_ & ~control) | (v & control));
            r2_ = v;
            return;
        }
        case A32_REG_LOAD:
            if (v & A32_RANGE_LOAD) load_ranges();
            r4_ = v & ~A32_RANGE_LOAD;
            return;
        case A32_REG_RANGES: r6_ = v; return;
        default: break;
    }
    const bool b = a32_group_of(revision_) == a32_group::B;
    for (u32 i = 0; i < A32_CHANNELS; ++i) {
        if (r == a32_reg_range_bc(i)) {
            range_reg_[i] = v;
        } else if (r == a32_reg_setpoint_a(i)) {
            // In group B the register last written also sets the polarity: this one drives the
            // negative side, the second one the positive side.
            set_a_[i] = code_[i] = v;
            negative_[i] = true;
        } else if (b && r == a32_reg_setpoint_b(i)) {
            set_b_[i] = code_[i] = v;
            negative_[i] = false;
        }
    }
}

void A32Module::write_d(u32 r, u16 v) {
    switch (r) {
        case A32_REG_CONTROL:
        case A32_REG_PORT:
            // One control and status word behind both registers: a 1 in
            // bit 3 acknowledges the pending interrupt, bit 2 enables it,
            // bits 8-11 hold presets, bit 12 holds the set-points.
            if (v & A32_IRQ_PENDING) r2_ &= ~A32_IRQ_PENDING;
            // The pending flag is carried over from the old word, so a write that does not
            // acknowledge it cannot lose it, and a write cannot set it either.
            r2_ = static_cast<u16>((r2_ & A32_IRQ_PENDING) | (v & A32_D_STATUS_WRITTEN));
            r0_ = static_cast<u16>(v & ~(A32_D_STATUS_BITS | A32_SETPOINT_BUSY));
            // Releasing the hold moves waiting set-points to the outputs, except for channels
            // still held by their preset bit.
            if (!(r0_ & A32_HOLD)) apply_waiting(false);
            update_irq();
            return;
        case A32_REG_LOAD:
            if (v & A32_RANGE_LOAD) load_ranges();
            r4_ = v & (A32_LOAD_STOP | A32_READBACK_CONT);
            // A start during a running conversion is ignored, so neither the value nor the end
            // time changes.
            if ((v & A32_READBACK_START) && !timed_set(timed::readback_busy)) {
                readback_ = readback_code();
                set_timed(timed::readback_busy, READBACK_NS);
            }
            return;
        case A32_REG_RANGES: r6_ = v; return;
        case A32_REG_DIGITAL: r8_ = v & (A32_DIGITAL_OUT | A32_DIGITAL_IN_USE); return;
        case A32_REG_TRIGGER: write_trigger(v); return;
        default: break;
    }
    for (u32 i = 0; i < A32_CHANNELS; ++i) {
        if (r == a32_reg_setpoint_d(i)) {
            set_timed(timed::setpoint_busy, SETPOINT_NS);
            const bool held = (r0_ & A32_HOLD) || (r2_ & a32_preset_hold_bit(i));
            (held ? waiting_[i] : code_[i]) = v;
            // A direct write also discards an older waiting value, which would otherwise overwrite
            // the new code at the next release or trigger.
            has_waiting_[i] = held;
        } else if (r == a32_reg_preset_d(i)) {
            preset_[i] = v;
        }
    }
}

// Sets the trigger's mode and the presets that take part, and may start a software trigger that
// completes 5 us later.
void A32Module::write_trigger(u16 v) {
    trig_code_ = v & A32_TRIGGER_CODE;
    trig_armed_ = (v >> A32_PRESET_ARMED_SHIFT) & 0xF;
    if (v & A32_TRIGGER_ARMED) event_ = false;
    if ((v & A32_TRIGGER_BUSY) && !timed_set(timed::trigger_busy)) {
        set_timed(timed::trigger_busy, TRIGGER_NS);
        trigger_pending_ = true;
        // The event covers the case where no access follows: the outputs still change and the
        // interrupt still comes on time.
        trigger_done_.schedule(now_ns() + TRIGGER_NS);
    }
}

double A32Module::ideal_uv(u32 i) const {
    const u32 hw = range_[i];
    const double c = code_[i];
    switch (a32_group_of(revision_)) {
        case a32_group::A: {
            // A group A channel needs its enable bit in register 6 and a range code other than 0
            // before it gives a voltage.
            if (!(r6_ & (1u << i)) || hw == 0) return 0;
            const double span = a32_a_span_uv(hw);
            const double f = revision_ == 0 ? a32_full_scale(variant_) : 0xFFFF;
            if (s_.unipolar_mask & (1u << i)) return span * c / f;
            // Revision 0 rises from -span to +span with the code; the later revisions of the group
            // fall, with code 0 at +span and 0xFFFF at -span.
            return revision_ == 0 ? -span + 2 * span * c / f : span - 2 * span * c / f;
        }
        case a32_group::B: {
            const a32_hw_range r = hw_range(hw);
            const double span = r.span_uv;
            if (span == 0) return 0;
            // A unipolar range follows the first set-point register alone, so a write to the
            // second leaves the output where it is.
            if (!r.bipolar) return span * set_a_[i] / 0xFFFF;
            return negative_[i] ? -span * c / 0xFFFF : span * c / 0xFFFF;
        }
        case a32_group::C: {
            const double span = hw_range(hw).span_uv;
            if (span == 0) return 0;
            // Falling offset binary: 0x8000 is 0 V and 0 is +span. With a 10 V span, 0xFFFF gives
            // about -9.9997 V, one step short of -span.
            return span * (0x8000 - double(set_a_[i])) / 0x8000;
        }
        case a32_group::D: return a32_d_ideal_uv(variant_, hw, code_[i]);
    }
    return 0;
}

bool A32Module::current_range(u32 i) const {
    const a32_group g = a32_group_of(revision_);
    if (g == a32_group::A && !(r6_ & (1u << i))) return false;
    return a32_current_range_of(g, range_[i]) != nullptr;
}

double A32Module::ideal_na(u32 i) const {
    if (!current_range(i)) return 0;
    const u32 hw = range_[i];
    const double c = code_[i];
    switch (a32_group_of(revision_)) {
        case a32_group::A:
            return terminal_na(a32_group::A, hw, c,
                               revision_ == 0 ? a32_full_scale(variant_) : 0xFFFF);
        // The sign comes from the register written last, as for the voltage.
        case a32_group::B: return negative_[i] ? -positive_na(c, 0xFFFF) : positive_na(c, 0xFFFF);
        case a32_group::C: return A32_CURRENT_SPAN_NA * (0x8000 - double(set_a_[i])) / 0x8000;
        case a32_group::D: break;
    }
    return a32_d_ideal_na(variant_, hw, code_[i]);
}

i32 A32Module::voltage_uv(u32 i) {
    BusLock lock;
    settle_trigger();
    // Channel numbers wrap, so 5 reads channel 1.
    i &= 3;
    if (range_[i] == 0) return 0;
    const double v = ideal_uv(i);
    // A disabled channel reads exactly 0, while an enabled one set to 0 V still shows its offset
    // error.
    if (v == 0 && a32_group_of(revision_) == a32_group::A && !(r6_ & (1u << i))) return 0;
    // With the default errors, an ideal 1 V on channel 1 gives 1000000 * 1.0012 + 1100 = 1002300
    // uV.
    return static_cast<i32>(
        std::lround(v * (1 + s_.errors.gain_ppm[i] * 1e-6) + s_.errors.offset_uv[i]));
}

i32 A32Module::current_na(u32 i) {
    BusLock lock;
    settle_trigger();
    i &= 3;
    if (!a32_has_current(variant_) || !current_range(i)) return 0;
    return static_cast<i32>(
        std::lround(ideal_na(i) * (1 + s_.errors.gain_ppm[i] * 1e-6) + s_.errors.offset_na[i]));
}

void A32Module::set_busy(bool held) {
    BusLock lock;
    other_busy_ = held;
}

void A32Module::hold_timed(timed t, bool held) {
    BusLock lock;
    held_[static_cast<unsigned>(t)] = held;
    // Letting go of the busy bit after its time has passed completes the trigger here.
    settle_trigger();
}

void A32Module::fire_hardware_trigger() {
    BusLock lock;
    // Works at once, without the busy time. The trigger stays armed afterwards, so a further pulse
    // fires again.
    if (a32_group_of(revision_) == a32_group::D && (trig_code_ & A32_TRIGGER_ARMED)) trigger();
}

// Changes the terminals from now on but not an EEPROM image already seeded, whose calibration then
// no longer matches the outputs.
void A32Module::set_errors(const a32_errors& e) {
    BusLock lock;
    s_.errors = e;
}

// Reads as a driver would, but returns 0 for unknown registers without reporting them.
u16 A32Module::peek(u32 r) {
    BusLock lock;
    settle_trigger();
    return known(r) ? read_reg(r, false) : 0;
}

bool A32Module::digital_level() {
    BusLock lock;
    return r8_ & A32_DIGITAL_OUT;
}

std::vector<A32Module::write_entry> A32Module::writes() {
    // The log is copied under the lock, so the caller's list does not change with later writes.
    BusLock lock;
    return log_;
}

void A32Module::clear_writes() {
    BusLock lock;
    log_.clear();
}

namespace {

using a32_settings = A32Module::settings;
// Each row gives a name, the limits, a setter and, for the error settings, the number of channels.
// The lower limit of 0 for cfg8 keeps the negative value, which stands for not set, out of reach
// of a configuration.
constexpr setting<a32_settings> A32_SETTINGS[] = {
    {"gain_error_ppm", -100000, 100000,
     [](a32_settings& s, unsigned c, i64 v) { s.errors.gain_ppm[c] = static_cast<i32>(v); },
     A32_CHANNELS},
    {"offset_error_uv", -1000000, 1000000,
     [](a32_settings& s, unsigned c, i64 v) { s.errors.offset_uv[c] = static_cast<i32>(v); },
     A32_CHANNELS},
    {"offset_error_na", -1000000, 1000000,
     [](a32_settings& s, unsigned c, i64 v) { s.errors.offset_na[c] = static_cast<i32>(v); },
     A32_CHANNELS},
    {"cfg8", 0, 0xFFFF, field<&a32_settings::cfg8>},
    {"factory_calibration", 0, 1, field<&a32_settings::factory_calibration>},
    {"unipolar_mask", 0, 15, field<&a32_settings::unipolar_mask>},
    {"readback_channel", 0, 3, field<&a32_settings::readback_channel>},
    {"readback_full_scale_uv", 1000, 100000000, field<&a32_settings::readback_full_scale_uv>},
};

// The global object below registers the model while the program starts, before main runs.
struct Registration {
    Registration() {
        register_module_model(
            "a32", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                a32_settings s;
                if (!read_settings(m, "a32", A32_SETTINGS, &s, error)) return nullptr;
                // Derives cfg8 the same way as the constructor; the two must stay alike, or the
                // check here would judge another revision than the model uses.
                const u16 cfg8 =
                    static_cast<u16>(s.cfg8 >= 0 ? s.cfg8 : (m.id.revision & 0x1F) << 3);
                if (a32_revision_from_cfg8(cfg8) == 0 && m.id.revision != 1) {
                    *error =
                        "module model 'a32': revision 0 (cfg8 bits 3-15 clear) needs the "
                        "EEPROM's revision 1";
                    return nullptr;
                }
                if (m.id.variant >= A32_VARIANTS) {
                    *error = "module model 'a32' has variants 0 to 3, not " +
                             std::to_string(m.id.variant);
                    return nullptr;
                }
                return std::make_unique<A32Module>(m.id, s);
            });
    }
} g_registration;

}  // namespace

}  // namespace sim
