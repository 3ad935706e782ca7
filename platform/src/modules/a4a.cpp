// The Y-A4A simultaneous-sampling input module's model: the semaphore, the
// set-ups, the single measurement, scans into the FIFO in board time, the
// causes and the temperature sensor (what it does and does not model:
// sim/a4a.h).
#include "sim/a4a.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/device.h"

namespace sim {

// ---- the temperature sensor -------------------------------------------------------------------

class A4ASensor : public I2cSlave {
  public:
    explicit A4ASensor(A4AModule* m) : m_(m) {}
    u8 address() const override { return A4A_SENSOR_ADDRESS; }
    bool select(bool read) override {
        if (refuse) return false;
        (void)read;
        // The byte count restarts for either direction while pointer_ survives, so a read after a
        // pointer-only write starts with the high byte of the temperature.
        index_ = 0;
        return true;
    }
    bool write_byte(u8 b) override {
        if (refuse) return false;
        if (index_++ == 0) {
            pointer_ = b & 3;
            return true;
        }
        if (pointer_ != A4A_SENSOR_TEMPERATURE) regs[pointer_] = b;
        if (pointer_ == A4A_SENSOR_LOW || pointer_ == A4A_SENSOR_HIGH) check();
        return true;
    }
    u8 read_byte() override {
        const unsigned i = index_++;
        if (pointer_ == A4A_SENSOR_TEMPERATURE) {
            const u16 w = a4a_sensor_word(static_cast<i32>(quarter));
            return static_cast<u8>(i % 2 == 0 ? w >> 8 : w & 0xFF);
        }
        return regs[pointer_];
    }
    // Past a limit (whole degrees, signed bytes) the alert latches.
    void check() {
        // quarter counts quarter degrees and the division drops the fraction: 283 gives 70, not
        // past a limit of 70, while 284 gives 71, which is. Coming back inside the limits clears
        // nothing; the alert goes only by a write to a status register.
        const i64 deg = quarter / 4;
        if (deg < static_cast<i8>(regs[A4A_SENSOR_LOW]) ||
            deg > static_cast<i8>(regs[A4A_SENSOR_HIGH]))
            m_->latch_alert();
    }
    i64 quarter = 0;
    bool refuse = false;
    u8 regs[4] = {0, 0, 10, 70};

  private:
    A4AModule* m_;
    unsigned index_ = 0;
    u8 pointer_ = 0;
};

A4AModule::A4AModule(const module_identity& id, const a4a_settings& s)
    : ModuleModel(id), s_(s), fifo_(A4A_FIFO_WORDS), sensor_(std::make_unique<A4ASensor>(this)) {
    add_window({window_layout::kind::relocatable, 0x80, 0, false, -1});
    sensor_->quarter = s.temperature_q;
    add_i2c_slave(sensor_.get());
    // The timer lets a cause interrupt without a register access: it makes the scans up to its due
    // time, plans the next event and sets the line.
    timer_ = new clock_event([this](u64 due) {
        BusLock lock;
        advance(due);
        reschedule();
        update_irq();
    });
}

// The callback uses this, so the event must go before the members do; the destructor body runs
// ahead of theirs.
A4AModule::~A4AModule() { delete timer_; }

// ---- codes -------------------------------------------------------------------------------------

u16 A4AModule::code_at(unsigned i, u16 range, u64 scan) const {
    const i64 v = s_.signal_uv[i] + static_cast<i64>(scan) * ramp_step_[i];
    // Gain acts first and the offset is added unscaled: 5000000 uV with 100 ppm and 50 uV becomes
    // 5000000 + 500 + 50 = 5000550 uV.
    const i64 seen = v + v * s_.gain_ppm[i] / 1000000 + s_.offset_uv[i];
    return a4a_code_of(seen, A4A_SPANS_UV[range & 0xF]);
}

// A single measurement sees the ramp at its first value, whatever scan a run has reached.
u16 A4AModule::code_now(unsigned i, u16 range) const { return code_at(i, range, 0); }

// ---- FIFO ----------------------------------------------------------------------------------------

u32 A4AModule::level_now() const {
    // Equal pointers mean either empty or full, and full_ tells which. Adding the size first keeps
    // the unsigned difference from wrapping: a write pointer of 2 and a read pointer 3 short of
    // the end give 5 words.
    return full_ ? A4A_FIFO_WORDS : (wr_ + A4A_FIFO_WORDS - rd_) % A4A_FIFO_WORDS;
}

void A4AModule::push(u16 w) {
    // A full FIFO keeps its oldest words and refuses the new one.
    if (full_) {
        ++dropped_;
        return;
    }
    fifo_[wr_] = w;
    wr_ = (wr_ + 1) % A4A_FIFO_WORDS;
    if (wr_ == rd_) full_ = true;
}

u16 A4AModule::pop() {
    if (level_now() == 0) {
        ++underruns_;
        return 0;
    }
    const u16 w = fifo_[rd_];
    rd_ = (rd_ + 1) % A4A_FIFO_WORDS;
    full_ = false;
    return w;
}

// ---- scans ---------------------------------------------------------------------------------------

static u32 words_per_scan(u16 mask_reg, u16 counter_reg) {
    // Three inputs with the counter on make 3 + 2 = 5 words. reschedule predicts the FIFO level
    // from this figure, and make_scans counts lost words with it.
    u32 n = (mask_reg & A4A_MASK_SINGLE_WORD)
                ? 1
                : static_cast<u32>(__builtin_popcount(mask_reg & A4A_MASK_BITS));
    if (counter_reg & A4A_COUNTER_WORDS) n += 2;
    return n;
}

void A4AModule::make_scans(u64 n) {
    const u16 mask = io_[A4A_REG_MASK], counter = io_[A4A_REG_SCAN_COUNTER];
    const u32 wps = words_per_scan(mask, counter);
    for (u64 k = 0; k < n; ++k, ++scan_no_) {
        // If 10 scans of 3 words are due and the FIFO is full at k = 4, 6 * 3 = 18 words are
        // dropped in one step.
        if (full_) {
            // The rest of the batch is lost word for word.
            dropped_ += (n - k) * wps;
            // break skips the loop's own increment, so the lost scans are added to the number here
            // and show as a gap in the counter words.
            scan_no_ += n - k;
            break;
        }
        if (counter & A4A_COUNTER_WORDS) {
            push(static_cast<u16>(scan_no_));
            push(static_cast<u16>(scan_no_ >> 16));
        }
        for (unsigned i = 0; i < A4A_INPUTS; ++i) {
            if (!((mask >> i) & 1)) continue;
            push(code_at(i, a4a_setup_range(io_[a4a_setup_reg(i)]), scan_no_));
            if (mask & A4A_MASK_SINGLE_WORD) break;
        }
    }
    levels();
}

void A4AModule::levels() {
    const u32 l = level_now();
    // Level 1 is reached at equality, level 2 only when exceeded, and the formulas in reschedule
    // mirror this. Draining the FIFO clears neither cause, and one the driver clears returns with
    // the next scans while the level holds.
    if (l >= A4A_FIFO_LEVEL_1) causes_ |= A4A_CAUSE_FIFO1;
    if (l > A4A_FIFO_LEVEL_2) causes_ |= A4A_CAUSE_FIFO2;
}

// Brings the module up to board time now by making the scans that fell due since the last call. It
// has to run before a mask, a set-up or a signal changes, or scans already due would take the new
// values.
void A4AModule::advance(u64 now) {
    if (!running_) return;
    const u64 period = a4a_divider(io_[A4A_REG_ACQ]) * A4A_TICK_NS;
    if (!period || now < t_next_) return;
    const bool counted = !(io_[A4A_REG_ACQ] & A4A_ACQ_CONTINUOUS);
    // The scan at t_next_ itself is due, hence the + 1: with t_next_ = 1000, period 400 and now =
    // 1900, scans are made for 1000, 1400 and 1800, and t_next_ becomes 2200.
    u64 n = (now - t_next_) / period + 1;
    if (counted) n = std::min<u64>(n, remaining_);
    make_scans(n);
    t_next_ += n * period;
    if (counted) {
        remaining_ -= static_cast<u32>(n);
        // The register is cleared so the driver reads the run as over. A counted run begun with a
        // count of zero also ends here, at its first due time and without a scan.
        if (!remaining_) {
            running_ = false;
            io_[A4A_REG_ACQ] = 0;
            causes_ |= A4A_CAUSE_COUNT;
        }
    }
}

// The next board time a cause is due: a FIFO level or the count's end.
void A4AModule::reschedule() {
    if (!running_) {
        timer_->cancel();
        return;
    }
    const u64 period = a4a_divider(io_[A4A_REG_ACQ]) * A4A_TICK_NS;
    const u32 wps = words_per_scan(io_[A4A_REG_MASK], io_[A4A_REG_SCAN_COUNTER]);
    if (!period || !wps) return;
    const u32 l = level_now();
    u64 scans = UINT64_MAX;
    // Level 1 needs rounding up: 10 words short at 4 a scan is (10 + 3) / 4 = 3 scans. Level 2
    // must be exceeded: 8 words below it takes 8 / 4 + 1 = 3, as two scans would only equal it.
    // Above both, a continuous run has no cause left to wait for.
    if (l < A4A_FIFO_LEVEL_1)
        scans = (A4A_FIFO_LEVEL_1 - l + wps - 1) / wps;
    else if (l <= A4A_FIFO_LEVEL_2)
        scans = (A4A_FIFO_LEVEL_2 - l) / wps + 1;
    if (!(io_[A4A_REG_ACQ] & A4A_ACQ_CONTINUOUS)) scans = std::min<u64>(scans, remaining_);
    if (scans == UINT64_MAX) {
        timer_->cancel();
        return;
    }
    // The first of these scans falls on t_next_ itself, so only scans - 1 periods are added.
    timer_->schedule(t_next_ + (scans ? scans - 1 : 0) * period);
}

// The line is a level, so a change to causes_ or to the enable register has to be followed by this
// call. Disabled causes still latch and show in the status registers.
void A4AModule::update_irq() { set_irq((causes_ & io_[A4A_REG_ENABLE] & A4A_CAUSE_BITS) != 0); }

void A4AModule::latch_alert() {
    causes_ |= A4A_CAUSE_ALERT;
    update_irq();
}

// The first scan comes one full period after the start. remaining_ is left alone, so a counted run
// needs its count written beforehand; a finished one leaves it at zero.
void A4AModule::start_run(u64 now) {
    running_ = true;
    waiting_trigger_ = false;
    scan_no_ = 0;
    t_next_ = now + a4a_divider(io_[A4A_REG_ACQ]) * A4A_TICK_NS;
}

// ---- registers ---------------------------------------------------------------------------------

u16 A4AModule::read16(u16 r, u64 now) {
    if (r >= A4A_REG_SETUP0 && r < A4A_REG_MASK)
        return static_cast<u16>(
            io_[r] | (now < setup_ready_[(r - A4A_REG_SETUP0) / 2] ? A4A_SETUP_BUSY : 0));
    if (r >= A4A_REG_RESULT0 && r < a4a_result_reg(A4A_INPUTS)) return io_[r];
    switch (r) {
        case A4A_REG_CONTROL: {
            // The read is a test and set: a free semaphore reads as clear and is taken by that
            // same read, so the next one shows it busy. While held_ is set, a read takes nothing.
            const bool busy = held_ || taken_;
            if (!busy) taken_ = true;
            return static_cast<u16>(io_[r] | (busy ? A4A_SEMAPHORE : 0));
        }
        case A4A_REG_ENABLE:
        case A4A_REG_ACQ:
        case A4A_REG_TRIGGER:
        case A4A_REG_SCAN_COUNTER:
        case A4A_REG_MASK:
        case A4A_REG_TRIG_POS1:
        case A4A_REG_TRIG_POS2: return io_[r];
        case A4A_REG_STATUS_A:
        case A4A_REG_STATUS_B: return causes_;
        case A4A_REG_FIFO_STATUS: return full_ ? A4A_FIFO_FULL : 0;
        case A4A_REG_FIFO_WRITE: return static_cast<u16>(wr_);
        case A4A_REG_FIFO_READ: return static_cast<u16>(rd_);
        case A4A_REG_FIFO_DATA: return pop();
        // The count reads back as the scans still to go, not as the value written.
        case A4A_REG_COUNT_LOW: return static_cast<u16>(remaining_);
        case A4A_REG_COUNT_HIGH: return static_cast<u16>(remaining_ >> 16);
        case A4A_REG_SINGLE: return now < single_done_ ? A4A_SINGLE_BUSY : 0;
        default: unknown_access(r, 2, false); return 0;
    }
}

void A4AModule::write16(u16 r, u16 v, u64 now) {
    if (r >= A4A_REG_SETUP0 && r < A4A_REG_MASK) {
        io_[r] = v & 0xFF;
        setup_ready_[(r - A4A_REG_SETUP0) / 2] = now + static_cast<u64>(s_.setup_busy_ns);
        return;
    }
    switch (r) {
        case A4A_REG_CONTROL:
            taken_ = (v & A4A_SEMAPHORE) != 0;
            io_[r] = v & ~A4A_SEMAPHORE;
            return;
        case A4A_REG_ENABLE:
        case A4A_REG_TRIGGER:
        case A4A_REG_SCAN_COUNTER:
        case A4A_REG_MASK: io_[r] = v; return;
        case A4A_REG_STATUS_A:
        // A one clears its cause and a zero leaves it, so writing back the value read loses no
        // cause that came in between.
        case A4A_REG_STATUS_B: causes_ = static_cast<u16>(causes_ & ~v); return;
        case A4A_REG_ACQ:
            io_[r] = v;
            if (!v) {
                running_ = waiting_trigger_ = false;
            } else if (v & A4A_ACQ_RUN) {
                // A write during a run does not restart it: scan_no_ and t_next_ stay, and a new
                // divider counts from the scan at t_next_.
                if (!running_) start_run(now);
            } else if (!running_) {
                waiting_trigger_ = true;
            }
            return;
        case A4A_REG_FIFO_STATUS:
            if (v & A4A_FIFO_CLEAR) {
                rd_ = wr_ = 0;
                full_ = false;
            }
            return;
        case A4A_REG_FIFO_READ:
            rd_ = v % A4A_FIFO_WORDS;
            full_ = false;
            return;
        case A4A_REG_COUNT_LOW:
            io_[r] = v;
            remaining_ = (remaining_ & 0xFFFF0000u) | v;
            return;
        case A4A_REG_COUNT_HIGH:
            io_[r] = v;
            remaining_ = (remaining_ & 0xFFFFu) | static_cast<u32>(v) << 16;
            return;
        case A4A_REG_SINGLE:
            // The results are stored at once; only the busy bit follows the clock.
            if ((v & A4A_SINGLE_START) != A4A_SINGLE_START) return;
            single_done_ = now + static_cast<u64>(s_.single_ns);
            for (unsigned j = 0; j < A4A_INPUTS; ++j)
                if ((v >> j) & 1)
                    io_[a4a_result_reg(j)] = code_now(j, a4a_setup_range(io_[a4a_setup_reg(j)]));
            return;
        case A4A_REG_FIFO_WRITE:
        case A4A_REG_FIFO_DATA:
        case A4A_REG_TRIG_POS1:
        case A4A_REG_TRIG_POS2: driver_error(r, 2, true); return;
        default:
            if (r >= A4A_REG_RESULT0 && r < a4a_result_reg(A4A_INPUTS)) {
                driver_error(r, 2, true);
                return;
            }
            unknown_access(r, 2, true);
            return;
    }
}

u32 A4AModule::io_read(u32 n, unsigned width) {
    clock_service(false);
    BusLock lock;
    const u64 now = board_time_ns();
    // Due scans come first so that the register shows them. The timer and the line are redone
    // after the read, which may have popped a word.
    advance(now);
    const u16 w = read16(static_cast<u16>(n & ~1u), now);
    reschedule();
    update_irq();
    // The whole register has been read, side effects included, so a byte read of the FIFO data
    // register also pops a full word.
    if (width == 1) return (n & 1) ? w >> 8 : w & 0xFF;
    return w;
}

void A4AModule::io_write(u32 n, unsigned width, u32 value) {
    clock_service(false);
    BusLock lock;
    const u64 now = board_time_ns();
    advance(now);
    const u16 r = static_cast<u16>(n & ~1u);
    u16 v = static_cast<u16>(value);
    if (width == 1) {
        // The other half comes from io_, since read16 could pop a word or take the semaphore. A
        // stored 0x1234 with byte 0xAB becomes 0xAB34 at an odd offset and 0x12AB at an even one.
        const u16 old = r <= A4A_REG_LAST ? io_[r] : 0;
        v = static_cast<u16>((n & 1) ? (old & 0x00FF) | (value << 8)
                                     : (old & 0xFF00) | (value & 0xFF));
    }
    log_.push_back({now, r, v});
    write16(r, v, now);
    reschedule();
    update_irq();
}

// ---- hooks ---------------------------------------------------------------------------------------

void A4AModule::hold_semaphore(bool held) {
    BusLock lock;
    held_ = held;
}

void A4AModule::set_signal(unsigned input, i64 uv) {
    BusLock lock;
    // Scans already due still take the old signal.
    advance(board_time_ns());
    if (input < A4A_INPUTS) s_.signal_uv[input] = uv;
}

void A4AModule::set_ramp(unsigned input, i64 first_uv, i64 step_uv) {
    BusLock lock;
    advance(board_time_ns());
    if (input >= A4A_INPUTS) return;
    // Scan k of a run sees first_uv + k * step_uv, so 0 and 1000 give 5000 uV at scan 5.
    s_.signal_uv[input] = first_uv;
    ramp_step_[input] = step_uv;
}

void A4AModule::raise_causes(u16 bits) {
    BusLock lock;
    causes_ |= bits & (A4A_CAUSE_ACQ | A4A_CAUSE_AUX);
    update_irq();
}

void A4AModule::trigger(unsigned which) {
    BusLock lock;
    const u64 now = board_time_ns();
    advance(now);
    const bool second = which == 2;
    // After advance, wr_ is where the next word goes, so the position marks the first word after
    // the trigger. A number other than 2 counts as trigger 1, and either one starts a waiting run.
    io_[second ? A4A_REG_TRIG_POS2 : A4A_REG_TRIG_POS1] = static_cast<u16>(wr_);
    causes_ |= second ? A4A_CAUSE_TRIGGER2 : A4A_CAUSE_TRIGGER1;
    if (waiting_trigger_) start_run(now);
    reschedule();
    update_irq();
}

void A4AModule::set_temperature(i64 q) {
    BusLock lock;
    sensor_->quarter = q;
    sensor_->check();
}

void A4AModule::sensor_refuses(bool refuse) {
    BusLock lock;
    sensor_->refuse = refuse;
}

I2cSlave& A4AModule::sensor() { return *sensor_; }

std::vector<A4AModule::write_entry> A4AModule::write_log() const {
    BusLock lock;
    return log_;
}
u64 A4AModule::dropped() const {
    BusLock lock;
    return dropped_;
}
u32 A4AModule::fifo_level() {
    BusLock lock;
    advance(board_time_ns());
    return level_now();
}
u64 A4AModule::underruns() const {
    BusLock lock;
    return underruns_;
}

// Factory calibration: per block, the codes of -S/2 and +S/2 as the
// module's errors turn them.
void A4AModule::seed_eeprom(std::vector<u8>& image) {
    if (!s_.factory_calibration) return;
    std::vector<u8> data(A4A_CAL_AREA_LENGTH - 8, 0);
    const u16 head[3] = {1, 6, 1};
    std::memcpy(&data[0], head, sizeof head);
    // Inputs 0-7 at range codes 0-7 (blocks 0-63), input 7 at 8-15 (64-71):
    // the blocks the other codes share.
    for (u32 n = 0; n < 72; ++n) {
        // Block 13 is input 1 at range 5; block 70 is input 7 at range 70 - 56 = 14.
        const unsigned i = n < 64 ? n / 8 : 7, range = n < 64 ? n % 8 : n - 56;
        a4a_cal_block b{};
        const i64 span = A4A_SPANS_UV[range];
        b.value1 = static_cast<i32>(-span / 2);
        b.value2 = static_cast<i32>(span / 2);
        // This is the error formula of code_at, and the two must change together or the
        // calibration no longer describes the codes the module gives.
        const i64 e1 = b.value1 + b.value1 * s_.gain_ppm[i] / 1000000 + s_.offset_uv[i];
        const i64 e2 = b.value2 + b.value2 * s_.gain_ppm[i] / 1000000 + s_.offset_uv[i];
        b.raw1 = a4a_code_of(e1, span);
        b.raw2 = a4a_code_of(e2, span);
        std::memcpy(&data[a4a_block_offset(n) - 8], &b, sizeof b);
    }
    add_keyed_area(image, A4A_KEY, data, A4A_CAL_INITIALISED);
}

namespace {
// A row holds the key, its lowest and highest value, the field and, for fields kept per input, the
// channel count. The temperature is in quarter degrees, so -512 to 511 spans -128 to 127.75.
constexpr setting<a4a_settings> A4A_SETTINGS[] = {
    {"signal_uv", -20000000, 20000000, field<&a4a_settings::signal_uv>, A4A_INPUTS},
    {"gain_ppm", -100000, 100000, field<&a4a_settings::gain_ppm>, A4A_INPUTS},
    {"offset_uv", -1000000, 1000000, field<&a4a_settings::offset_uv>, A4A_INPUTS},
    {"single_ns", 0, 100000000, field<&a4a_settings::single_ns>},
    {"setup_busy_ns", 0, 100000000, field<&a4a_settings::setup_busy_ns>},
    {"temperature_q", -512, 511, field<&a4a_settings::temperature_q>},
    {"factory_calibration", 0, 1, field<&a4a_settings::factory_calibration>},
};

struct Registration {
    Registration() {
        register_module_model(
            "a4a", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                a4a_settings s;
                if (!read_settings(m, "a4a", A4A_SETTINGS, &s, error)) return nullptr;
                return std::make_unique<A4AModule>(m.id, s);
            });
    }
} g_registration;
}  // namespace

}  // namespace sim
