// The Y-A20 analog input module's model (what it models: sim/a20.h).

#include "sim/a20.h"

#include <cmath>
#include <cstring>

#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/device.h"

namespace sim {

// Each channel gets different errors, so a mixed-up channel shows in the results: channel 0 has
// 1000 ppm and 1000 uV, channel 2 has 1400 ppm and 1200 uV.
a20_errors a20_default_errors() {
    a20_errors e{};
    for (u32 i = 0; i < A20_CHANNELS; ++i) {
        e.gain_ppm[i] = static_cast<i32>(1000 + 200 * i);
        e.offset_uv[i] = static_cast<i32>(1000 + 100 * i);
    }
    return e;
}

// Maps the range linearly onto 0 to 65535. On a range of -10 V to 10 V, 0 V gives 32767.5, which
// rounds to 32768. Inputs outside the range are clamped before the cast, because converting a
// double that does not fit u16 is undefined.
u16 a20_ideal_code(const a20_range& r, double uv) {
    const double c = std::round((uv - r.low_uv) * 65535.0 / (double(r.high_uv) - r.low_uv));
    return static_cast<u16>(c < 0 ? 0 : c > 0xFFFF ? 0xFFFF : c);
}

namespace {
// Gain applies first, then offset: 5000000 uV with 1000 ppm and 1000 uV becomes 5006000 uV.
double measured_uv(const a20_errors& e, u32 channel, double uv) {
    return uv * (1 + e.gain_ppm[channel] * 1e-6) + e.offset_uv[channel];
}
}  // namespace

std::vector<u8> a20_factory_area(const a20_errors& e) {
    // From the header words on: the key record is the area builder's.
    std::vector<u8> data(A20_AREA_DATA, 0);
    std::memcpy(data.data(), A20_AREA_HEADER_WORDS, sizeof A20_AREA_HEADER_WORDS);
    for (const a20_range& r : A20_RANGES) {
        for (u32 ch = 0; ch < A20_CHANNELS; ++ch) {
            a20_correction_record rec{};
            rec.ff[0] = rec.ff[1] = 0xFF;
            rec.stamp = ('I' << 8) | 2;
            const double span = double(r.high_uv) - r.low_uv;
            // The reference points lie at 10 and 90 percent of the span, 1 V and 9 V on a 0 to 10
            // V range, which leaves room for the errors before a code clamps. The raw codes are
            // what this module would measure there, so a line through both points corrects its
            // gain and offset.
            rec.ref1 = static_cast<i32>(std::lround(r.low_uv + 0.1 * span));
            rec.ref2 = static_cast<i32>(std::lround(r.low_uv + 0.9 * span));
            rec.raw1 = a20_ideal_code(r, measured_uv(e, ch, rec.ref1));
            rec.raw2 = a20_ideal_code(r, measured_uv(e, ch, rec.ref2));
            // a20_cal_offset() counts from the key record, which is not part of this data, so its
            // size is taken off.
            std::memcpy(data.data() + a20_cal_offset(r.slot, ch) - sizeof(eeprom_area_key_record),
                        &rec, sizeof rec);
        }
    }
    return data;
}

bool a20_stored_record(const std::vector<u8>& image, u32 slot, u32 channel,
                       a20_correction_record* record) {
    const keyed_area a = find_keyed_area(image, A20_KEY);
    const u32 at = a.offset + sizeof(eeprom_area_header) + a20_cal_offset(slot, channel);
    // An offset of 0 means that the image has no such area. The record must also fit inside the
    // image; on failure *record is left untouched.
    if (!a.offset || at + sizeof *record > image.size()) return false;
    std::memcpy(record, image.data() + at, sizeof *record);
    return true;
}

// A cfg8 setting of 0 or more decides the revision. Otherwise the identity's revision is used,
// moved to the high byte where cfg8 carries it: 3 becomes 0x0300. The default window is added only
// if the base class has set up none.
A20Module::A20Module(const module_identity& id, const settings& s)
    : ModuleModel(id),
      s_(s),
      revision_(a20_revision_from_cfg8(
          static_cast<u16>(s.cfg8 >= 0 ? s.cfg8 : (id.revision & 0xFF) << 8))) {
    if (windows().empty())
        add_window({window_layout::kind::fixed, A20_WINDOW_PORTS, 0x0900, true, -1});
}

u16 A20Module::config_read(u8 r) {
    if (r == MREG_REVISION && s_.cfg8 >= 0) return static_cast<u16>(s_.cfg8);
    if (r == MREG_REVISION) return static_cast<u16>(revision_ << 8);
    return ModuleModel::config_read(r);
}

// The records are built from the same errors that code_of() applies, so the stored calibration
// matches the codes the model produces at startup.
void A20Module::seed_eeprom(std::vector<u8>& image) {
    if (s_.factory_calibration)
        add_keyed_area(image, A20_KEY, a20_factory_area(s_.errors), A20_AREA_INITIALISED);
}

u16 A20Module::code_of(u32 channel) const {
    const a20_range& r = *a20_range_of_hw(s_.jumpers[channel & 3] & 3);
    return a20_ideal_code(r, measured_uv(s_.errors, channel & 3, s_.input_uv[channel & 3]));
}

// Two bits per channel: setting 2 on channel 1 adds 2 << (A20_JUMPERS_SHIFT + 2).
u16 A20Module::jumper_bits() const {
    u16 v = 0;
    for (u16 c = 0; c < A20_CHANNELS; ++c)
        v = static_cast<u16>(v | (s_.jumpers[c] & 3) << (A20_JUMPERS_SHIFT + 2 * c));
    return v;
}

// The flags are worked out from the time of the read, with no timer behind them. A stalled module
// shows neither ready nor done, only the channel and busy.
u16 A20Module::read_control(u64 now) const {
    u16 v = selected_;
    if (busy_) v |= A20_BUSY;
    if (stalled_) return v;
    if (now >= ready_at_ && !finish_due_) v |= A20_READY;
    if (running_) {
        // The division counts the whole periods since the start. After 2.5 periods two results
        // exist, so done shows if fewer than two have been taken.
        if ((now - run_start_) / CONTINUOUS_NS > run_taken_) v |= A20_DONE;
    } else if (now >= done_at_) {
        v |= A20_DONE;
    }
    return v;
}

// Until a single conversion is done, this returns the previous result. In a continuous run a read
// takes the newest result and skips older ones: with 5 made and 2 taken, run_taken_ becomes 5 and
// continuous_ grows by one. That clears done until the next period ends. The input is sampled at
// the read.
u16 A20Module::read_result(u64 now) {
    if (!running_ && now >= done_at_) result_ = pending_;
    if (running_) {
        const u64 made = (now - run_start_) / CONTINUOUS_NS;
        if (made > run_taken_) {
            run_taken_ = made;
            result_ = code_of(selected_);
            ++continuous_;
        }
    }
    return result_;
}

void A20Module::command(u16 v, u64 now) {
    const u16 c = v & A20_CMD_CHANNEL;
    const u16 op = v & ~A20_CMD_CHANNEL;
    // Whatever the command, even an unknown one, it ends a continuous run first.
    running_ = false;
    switch (op) {
        case A20_CMD_SELECT:
            selected_ = c;
            ready_at_ = now + SETTLE_NS;
            finish_due_ = false;
            return;
        case A20_CMD_CONVERT:
            selected_ = c;
            ++conversions_;
            done_at_ = now + CONVERT_NS;
            // The input is sampled at the start; register 6 shows the
            // code once the conversion is done.
            pending_ = code_of(c);
            // Before this revision a conversion needs a finish command afterwards; ready stays off
            // until that or a new select arrives.
            if (revision_ < A20_FINISH_BELOW_REVISION) finish_due_ = true;
            return;
        case A20_CMD_CONTINUOUS:
            selected_ = c;
            running_ = true;
            run_start_ = now;
            run_taken_ = 0;
            // Keeps an earlier conversion's pending_ from replacing result_ once the run is
            // stopped, and done stays off until the next convert.
            done_at_ = UINT64_MAX;
            return;
        case A20_CMD_FINISH:
            if (revision_ >= A20_FINISH_BELOW_REVISION) return;
            finish_due_ = false;
            // A finish sent during a single conversion counts from the conversion's end: at time
            // 60 with done_at_ 100, ready returns at 100 + FINISH_NS.
            ready_at_ = (now > done_at_ ? now : done_at_) + FINISH_NS;
            return;
        default: unknown_access(A20_REG_CONTROL, 2, true); return;
    }
}

u32 A20Module::io_read(u32 n, unsigned width) {
    BusLock lock;
    const u64 now = now_ns();
    if (width != 2) {
        unknown_access(n, width, false);
        return 0;
    }
    switch (n) {
        case A20_REG_CONTROL: return read_control(now);
        // The read itself is the action here: it is counted, and the value is 0.
        case A20_REG_RELEASE: ++releases_; return 0;
        case A20_REG_RESULT: return read_result(now);
        case A20_REG_RANGES:
            return static_cast<u16>(jumper_bits() |
                                    (revision_ >= A20_USER_COUNT_REVISION ? users_ : 0));
        default: unknown_access(n, width, false); return 0;
    }
}

void A20Module::io_write(u32 n, unsigned width, u32 value) {
    BusLock lock;
    const u64 now = now_ns();
    if (width != 2) {
        unknown_access(n, width, true);
        return;
    }
    const u16 v = static_cast<u16>(value);
    switch (n) {
        case A20_REG_CONTROL:
            log_.push_back({now, static_cast<u16>(n), v});
            command(v, now);
            return;
        case A20_REG_RANGES:
            // Older revisions have no user count, so there the write is reported as a driver
            // error, like writes to the two read-only registers below. Those writes do not enter
            // the log.
            if (revision_ < A20_USER_COUNT_REVISION) break;
            log_.push_back({now, static_cast<u16>(n), v});
            users_ = v & A20_USER_COUNT;
            return;
        case A20_REG_RELEASE:
        case A20_REG_RESULT: break;
        default: unknown_access(n, width, true); return;
    }
    driver_error(n, width, true);
}

// A single conversion already started keeps the code it sampled; the next convert or continuous
// result sees the new input.
void A20Module::set_input_uv(u32 channel, i32 uv) {
    BusLock lock;
    s_.input_uv[channel & 3] = uv;
}

void A20Module::set_busy(bool held) {
    BusLock lock;
    busy_ = held;
}

void A20Module::stall(bool stalled) {
    BusLock lock;
    stalled_ = stalled;
}

void A20Module::set_jumper(u32 channel, u16 hw) {
    BusLock lock;
    s_.jumpers[channel & 3] = hw & 3;
}

u16 A20Module::user_count() const {
    BusLock lock;
    return users_;
}
u32 A20Module::conversions() const {
    BusLock lock;
    return conversions_;
}
u32 A20Module::release_reads() const {
    BusLock lock;
    return releases_;
}
u32 A20Module::continuous_results() const {
    BusLock lock;
    return continuous_;
}

std::vector<A20Module::write_entry> A20Module::writes() const {
    BusLock lock;
    return log_;
}

void A20Module::clear_writes() {
    BusLock lock;
    log_.clear();
}

namespace {

using a20_settings = A20Module::settings;
// Each row gives a name, the lowest and highest value, a setter and, for per-channel settings, the
// number of entries. The two error rows need lambdas because their arrays sit inside errors, which
// a plain member pointer cannot reach. The minimum of 0 for cfg8 leaves negative values to mean
// that none was given.
constexpr setting<a20_settings> A20_SETTINGS[] = {
    {"gain_error_ppm", -100000, 100000,
     [](a20_settings& s, unsigned c, i64 v) { s.errors.gain_ppm[c] = static_cast<i32>(v); },
     A20_CHANNELS},
    {"offset_error_uv", -1000000, 1000000,
     [](a20_settings& s, unsigned c, i64 v) { s.errors.offset_uv[c] = static_cast<i32>(v); },
     A20_CHANNELS},
    {"jumper", 0, 3, field<&a20_settings::jumpers>, A20_CHANNELS},
    {"input_uv", -20000000, 20000000, field<&a20_settings::input_uv>, A20_CHANNELS},
    {"cfg8", 0, 0xFFFF, field<&a20_settings::cfg8>},
    {"factory_calibration", 0, 1, field<&a20_settings::factory_calibration>},
};

// The constructor of the static object registers the factory during static initialisation.
// Settings that cannot be read give a null module, with the reason left to read_settings().
struct Registration {
    Registration() {
        register_module_model(
            "a20", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                a20_settings s;
                if (!read_settings(m, "a20", A20_SETTINGS, &s, error)) return nullptr;
                return std::make_unique<A20Module>(m.id, s);
            });
    }
} g_registration;

}  // namespace

}  // namespace sim
