// The Y-A36 counter/timer module's model: inputs and their causes, outputs,
// the semaphore, counters and time bases in board time and the module
// interrupt (what it does and does not model: sim/a36.h).
#include "sim/a36.h"

#include <algorithm>
#include <string>

#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/device.h"

namespace sim {

namespace {
// Simulates a counter/timer module without ticking it: a counter stores its value at a reference
// time, and an access first brings the counters up to board time in one calculation. Register
// accesses and input edges then change the state, raise cause flags, and end by recomputing the
// interrupt line and arming one clock event for the nearest enabled cause. Input changes planned
// for a later time wait in a sorted queue with its own event. State is touched under the bus lock,
// and advancing has to come before any change, because past steps are counted with the present
// register contents.
constexpr u32 WRAP = 0x10000;
u16 function_of(u16 mode) { return mode & A36_MODE_FUNCTION; }
}  // namespace

// One counter: its value as it stood at board time t_ref (a running counter
// takes its next step at t_ref + step).
struct A36Module::Counter {
    bool running = false;
    // Wider than the 16-bit register, because a timer with preset 0 starts from 0x10000.
    u32 value = 0;
    u64 t_ref = 0;
    u16 latch = 0;
    // Set while a latched value waits to be read; the count register gives that value first.
    bool fresh = false;
};

A36Module::A36Module(const module_identity& id, const a36_settings& s)
    : ModuleModel(id), ident_(s.ident), levels_(s.input_levels), counters_(A36_COUNTERS) {
    add_window({window_layout::kind::relocatable, 0x80, 0, false, -1});
    timer_ = new clock_event([this](u64 due) {
        BusLock lock;
        // Without this, reschedule could find the same time already noted and leave the event
        // unarmed.
        timer_due_ = UINT64_MAX;  // firing disarmed it
        // Counts up to the time the event was due, so a late callback does not shift the result.
        advance(due);
        reschedule();
    });
    driver_ = new clock_event([this](u64 due) {
        BusLock lock;
        fire_pending(due);
    });
}

A36Module::~A36Module() {
    delete timer_;
    delete driver_;
}

// ---- causes and the line ---------------------------------------------------------------------

void A36Module::causes(u16 k, u16* a, u16* b, u16* c) const {
    *a = *b = *c = 0;
    // Counter 0 has causes of its own. Its latch cause is the same as its second cause, except in
    // the latch-last function.
    if (k == 0) {
        *a = A36_CAUSE_C0_A;
        *b = A36_CAUSE_C0_B;
        *c = function_of(io_[a36_mode_reg(0)]) == A36_MODE_LATCH_LAST ? A36_CAUSE_C0_C12
                                                                      : A36_CAUSE_C0_B;
        return;
    }
    for (u16 n = 0; n < 4; ++n) {
        // The other counters borrow the cause bits of an input pair while its switch is on, and
        // the first switch that fits wins. Without one the three causes stay 0, and the counter
        // runs without raising anything. A first input of 4 would give 0x10 for a and 0x20 for b
        // and c.
        if (A36_PAIR_SWITCHES[n].counter != k || !((io_[A36_R_PAIRS] >> n) & 1)) continue;
        *a = static_cast<u16>(1u << A36_PAIR_SWITCHES[n].first_input);
        *b = *c = static_cast<u16>(*a << 1);
        return;
    }
}

// Sets flags only; the line follows when the caller reaches update_irq.
void A36Module::raise(u16 bits) { causes_ = static_cast<u16>(causes_ | bits); }

void A36Module::update_irq() { set_irq((causes_ & io_[A36_R_ENABLE]) != 0); }

// ---- counters in board time ----------------------------------------------------------------

// count steps of counter k, the first at t_first, step ns apart.
void A36Module::steps(u16 k, u64 count, u64 t_first, u64 step) {
    Counter& c = counters_[k];
    const u16 mode = io_[a36_mode_reg(k)], aux = io_[a36_aux_reg(k)];
    u16 a, b, cc;
    causes(k, &a, &b, &cc);
    u64 t = t_first - step;  // the time of the last step taken
    if (function_of(mode) != A36_MODE_TIMER) {
        if (a36_mode_counts_down(mode)) {
            // Counting down raises its cause on the step below 0: value 3 with 4 steps ends at
            // 0xFFFF. Several wraps in one call leave the same single flag.
            if (count > c.value) raise(b);
            c.value = static_cast<u32>((c.value + WRAP - count % WRAP) % WRAP);
        } else {
            // Counting up raises its cause on reaching 0x10000: 0xFFFE with 2 steps ends at 0.
            if (c.value + count >= WRAP) raise(a);
            c.value = static_cast<u32>((c.value + count) % WRAP);
        }
        c.t_ref = t + count * step;
        return;
    }
    // A preset of 0 stands for the full 65536 steps.
    const u32 period = io_[a36_preset_reg(k)] ? io_[a36_preset_reg(k)] : WRAP;
    const bool followers = k == 0 && ((io_[a36_aux_reg(1)] | io_[a36_aux_reg(2)]) & 1);
    while (count) {
        if (!c.value) c.value = period;
        if (count < c.value) {
            c.value -= static_cast<u32>(count);
            t += count * step;
            count = 0;
            break;
        }
        t += c.value * step;
        count -= c.value;
        raise(b);
        // Followers restart at the exact end of the period, not at the time of the access that
        // discovered it.
        if (k == 0) restart_followers(t);
        // A one-shot timer stops at 0 and drops the steps that are left over.
        if (!a36_aux_periodic(k, aux)) {
            c.value = 0;
            c.running = false;
            break;
        }
        c.value = period;
        // Followers need a restart at each period end, so the shortcut is for a timer without
        // them. With period 100, value 30 and 1050 steps, 30 end the first period, 10 whole
        // periods are skipped and 20 steps leave the value at 80.
        if (!followers && count >= period) {
            // Whole periods in between change nothing but time.
            const u64 whole = count / period;
            t += whole * period * step;
            count -= whole * period;
        }
    }
    c.t_ref = t;
}

void A36Module::advance_counter(u16 k, u64 now) {
    Counter& c = counters_[k];
    if (!c.running || (k == 0 && held0_)) return;
    // A step of 0 means that the counter is not clocked by time but by its input, in
    // input_changed.
    const u64 step = a36_step_ns(io_[a36_tb_select_reg(k)]);
    if (!step || now <= c.t_ref) return;
    // Only whole steps are taken and t_ref moves by those: 250 ns at 100 ns a step gives 2 steps,
    // and the other 50 ns count towards the next.
    const u64 n = (now - c.t_ref) / step;
    if (n) steps(k, n, c.t_ref + step, step);
}

// Counter 0's period ended at t: its followers start their timers again.
void A36Module::restart_followers(u64 t) {
    for (u16 k = 1; k < A36_COUNTERS; ++k) {
        if (!(io_[a36_aux_reg(k)] & 1) || function_of(io_[a36_mode_reg(k)]) != A36_MODE_TIMER)
            continue;
        // Brings the follower up to t first, so a period of its own that ended earlier still
        // raises its cause before the restart wipes the count.
        advance_counter(k, t);
        Counter& c = counters_[k];
        c.value = io_[a36_preset_reg(k)];
        c.running = c.value != 0;
        c.t_ref = t;
    }
}

void A36Module::advance(u64 now) {
    // Counter 0 has to come first: its period ends move the followers' reference times, from which
    // their own steps are then counted.
    for (u16 k = 0; k < A36_COUNTERS; ++k) advance_counter(k, now);
    update_irq();
}

// Arms the event for the earliest enabled cause. Causes that are not enabled need no event, as the
// next advance finds them. The counters must be up to date when this is called.
void A36Module::reschedule() {
    u64 next = UINT64_MAX;
    for (u16 k = 0; k < A36_COUNTERS; ++k) {
        const Counter& c = counters_[k];
        const u64 step = a36_step_ns(io_[a36_tb_select_reg(k)]);
        if (!c.running || !step || (k == 0 && held0_)) continue;
        u16 a, b, cc;
        causes(k, &a, &b, &cc);
        const u16 mode = io_[a36_mode_reg(k)];
        u64 to = 0;
        if (function_of(mode) == A36_MODE_TIMER) {
            // A running timer at 0 takes its period on the next step, so it is looked at again
            // after one.
            if (b & io_[A36_R_ENABLE]) to = c.value ? c.value : 1;
        } else if (a36_mode_counts_down(mode)) {
            // One step more than the value, since the cause comes on passing 0: value 3 needs 4
            // steps.
            if (b & io_[A36_R_ENABLE]) to = c.value + 1u;
        } else if (a & io_[A36_R_ENABLE]) {
            to = WRAP - c.value;
        }
        if (to) next = std::min(next, c.t_ref + to * step);
    }
    if (next == timer_due_) return;
    timer_due_ = next;
    if (next == UINT64_MAX)
        timer_->cancel();
    else
        timer_->schedule(next);
}

// Carries out one command for each counter whose bit is set. The order is stop, load, latch,
// start, so a combined load and latch latches the new value, and a combined stop and start begins
// a new step.
void A36Module::command(u16 v, u64 now) {
    const u16 cmd = v & A36_CMD_MASK;
    for (u16 k = 0; k < A36_COUNTERS; ++k) {
        if (!(v & a36_counter_bit(k))) continue;
        Counter& c = counters_[k];
        const u16 preset = io_[a36_preset_reg(k)];
        if (cmd & A36_CMD_STOP) c.running = false;
        if (cmd & A36_CMD_LOAD) {
            c.value = preset;
            c.t_ref = now;
        }
        if (cmd & A36_CMD_LATCH) {
            c.latch = static_cast<u16>(c.value);
            c.fresh = true;
        }
        // Starting a running counter changes nothing, so its step timing is not disturbed.
        if ((cmd & A36_CMD_START) && !c.running) {
            c.running = true;
            c.t_ref = now;
            if (function_of(io_[a36_mode_reg(k)]) == A36_MODE_TIMER && !c.value)
                c.value = preset ? preset : WRAP;
        }
    }
}

// ---- time bases and outputs ----------------------------------------------------------------

bool A36Module::tb_active(u16 n) {
    const Counter& c = counters_[n];
    if (!c.running || function_of(io_[a36_mode_reg(n)]) != A36_MODE_TIMER) return false;
    // Without the newer revision's compare register the output is active for as long as the timer
    // runs.
    if (!a36_newer(a36_revision_word(ident_))) return c.value != 0;
    const u32 period = io_[a36_preset_reg(n)] ? io_[a36_preset_reg(n)] : WRAP;
    const u32 elapsed = c.value <= period ? period - c.value : 0;
    // The output becomes active once the compare count has elapsed: with period 1000 and compare
    // 400, from value 600 downwards. Compare 0 makes it active from the start.
    return elapsed >= io_[a36_tb_compare_reg(n)];
}

bool A36Module::output_now(unsigned i) {
    // The time base control can take over outputs 1 and 2; in its other modes, and for the other
    // outputs, the written switch counts.
    if (i == 1 || i == 2) {
        const u16 n = static_cast<u16>(i), control = io_[A36_R_TB_CONTROL];
        const bool invert =
            a36_newer(a36_revision_word(ident_)) && (control & a36_tb_invert_bit(n));
        switch ((control >> a36_tb_mode_shift(n)) & 3) {
            case A36_TB_MODE_STATIC: return ((control & a36_tb_level_bit(n)) != 0) != invert;
            case A36_TB_MODE_PULSE: return tb_active(n) != invert;
            default: break;
        }
    }
    return (outputs_ >> i) & 1;
}

// ---- inputs ------------------------------------------------------------------------------------

void A36Module::input_changed(unsigned i, bool level, u64 now) {
    const bool was = (levels_ >> i) & 1;
    if (was == level) return;
    levels_ = static_cast<u16>(level ? levels_ | 1u << i : levels_ & ~(1u << i));
    // A set bit in the edge register selects the rising edge, a clear one the falling edge. The
    // level is stored either way.
    const bool selected = ((io_[A36_R_EDGE] >> i) & 1) ? level : !level;
    if (!selected) return;
    bool given = false;
    for (u16 n = 0; n < 4; ++n)
        if (((io_[A36_R_PAIRS] >> n) & 1) && (i >> 1) == (A36_PAIR_SWITCHES[n].first_input >> 1))
            given = true;
    // Inputs whose pair is switched to the counters raise no cause themselves, since their bits
    // then carry the counter's causes.
    if (!given) raise(static_cast<u16>(1u << i));
    for (u16 k = 0; k < A36_COUNTERS; ++k) {
        Counter& c = counters_[k];
        const u16 mode = io_[a36_mode_reg(k)];
        // An edge on input k steps counter k if no time base drives it. This comes before the
        // latch below, so a latch on the same edge includes the step.
        if (k == i && c.running && !a36_step_ns(io_[a36_tb_select_reg(k)])) steps(k, 1, now, 0);
        const u16 line = a36_function_line(io_[a36_line_select_reg(k)], 0);
        if (a36_mode_latches(mode) && line &&
            a36_event_line_input(line - 1, io_[A36_R_LINES_B]) == i) {
            u16 a, b, cc;
            causes(k, &a, &b, &cc);
            c.latch = static_cast<u16>(c.value);
            c.fresh = true;
            raise(cc);
        }
    }
}

void A36Module::drive(unsigned input, bool level) {
    BusLock lock;
    const u64 now = board_time_ns();
    advance(now);
    if (input >= A36_INPUTS) return;
    input_changed(input, level, now);
    reschedule();
    update_irq();
}

void A36Module::drive_at(unsigned input, bool level, u64 t) {
    {
        BusLock lock;
        pending_.push_back({t, input, level});
        // The sort is stable, so changes planned for the same time take effect in the order of the
        // calls.
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const change& a, const change& b) { return a.t < b.t; });
        driver_->schedule(pending_.front().t);
    }
    // A time already reached is applied at once instead of waiting for the event.
    if (t <= board_time_ns()) fire_pending(board_time_ns());
}

void A36Module::fire_pending(u64 due) {
    BusLock lock;
    while (!pending_.empty() && pending_.front().t <= due) {
        const change c = pending_.front();
        pending_.erase(pending_.begin());
        // Counts up to the change's own time first, so a change found late still acts on the count
        // as it stood then.
        advance(c.t);
        if (c.input < A36_INPUTS) input_changed(c.input, c.level, c.t);
    }
    if (!pending_.empty()) driver_->schedule(pending_.front().t);
    reschedule();
    update_irq();
}

bool A36Module::output(unsigned i) {
    BusLock lock;
    // A pulse output depends on the timer's present value, so the counters are brought up to date
    // first.
    advance(board_time_ns());
    return i < A36_OUTPUTS && output_now(i);
}

void A36Module::raise_invalid(u16 bits) {
    BusLock lock;
    invalid_ = static_cast<u16>(invalid_ | bits);
}

void A36Module::stick_causes(u16 bits) {
    BusLock lock;
    // Stuck bits survive the driver's clearing. Passing 0 ends that, but flags already raised stay
    // until they are cleared by a write.
    stuck_ = bits;
    causes_ = static_cast<u16>(causes_ | bits);
    update_irq();
}

void A36Module::hold_semaphore(bool held) {
    BusLock lock;
    held_ = held;
}

bool A36Module::semaphore_taken() const {
    return held_ || (io_[A36_R_SEMAPHORE] & A36_SEMAPHORE_BIT);
}

void A36Module::hold_counter0(bool held) {
    BusLock lock;
    const u64 now = board_time_ns();
    advance(now);
    held0_ = held;
    // The steps up to now were counted above; moving the reference time keeps the held interval
    // from being counted after release.
    counters_[0].t_ref = now;
    reschedule();
}

std::vector<A36Module::write_entry> A36Module::write_log() const {
    BusLock lock;
    return log_;
}
u32 A36Module::writes() const {
    BusLock lock;
    return static_cast<u32>(log_.size());
}

// ---- registers ---------------------------------------------------------------------------------

bool A36Module::stores(u16 r) const {
    // These registers simply keep what is written. read16, write16 and peek test for them first,
    // so a register with side effects must not be added here.
    switch (r) {
        case A36_R_BIT_LINE:
        case A36_R_SETTING:
        case A36_R_TRIGGER:
        case A36_R_TB_CONTROL:
        case A36_R_PAIRS:
        case A36_R_ENABLE:
        case A36_R_EDGE:
        case A36_R_ALLOC:
        case A36_R_OWNER:
        case A36_R_LINES_A:
        case A36_R_LINES_B:
        case A36_R_COMPARE1:
        case A36_R_COMPARE1 + 2: return true;
        default: break;
    }
    // The counters' mode, line selection, auxiliary, select and preset.
    return r >= a36_mode_reg(0) && r <= a36_preset_reg(A36_COUNTERS - 1) && !(r & 1);
}

u16 A36Module::read16(u16 r) {
    if (stores(r)) return io_[r];
    for (u16 k = 0; k < A36_COUNTERS; ++k) {
        Counter& c = counters_[k];
        if (r == a36_status_reg(k))
            return static_cast<u16>((c.running || (k == 0 && held0_) ? A36_ST_RUNNING : 0) |
                                    (c.fresh ? A36_ST_FLAG : 0));
        if (r == a36_count_reg(k)) {
            // A latched value is delivered once; the next read gives the running count again.
            if (c.fresh) {
                c.fresh = false;
                return c.latch;
            }
            return static_cast<u16>(c.value);
        }
    }
    switch (r) {
        case A36_R_IDENT: return ident_;
        case A36_R_INPUTS_A:
        case A36_R_INPUTS_B: return inputs_inverted();
        case A36_R_OUTPUTS: {
            u16 v = 0;
            for (unsigned i = 0; i < A36_OUTPUTS; ++i)
                if (output_now(i)) v = static_cast<u16>(v | 1u << i);
            return v;
        }
        case A36_R_CAUSES: return causes_;
        case A36_R_INVALID: return invalid_;
        case A36_R_SEMAPHORE: {
            const u16 v = static_cast<u16>(io_[A36_R_SEMAPHORE] | (held_ ? A36_SEMAPHORE_BIT : 0));
            // Reading takes the semaphore: the reader that sees the bit clear has it, and later
            // reads see it set until a write clears it.
            if (!(v & A36_SEMAPHORE_BIT)) io_[A36_R_SEMAPHORE] |= A36_SEMAPHORE_BIT;
            return v;
        }
        case A36_R_COMMAND: driver_error(r, 2, false); return 0;
        default: unknown_access(r, 2, false); return 0;
    }
}

void A36Module::write16(u16 r, u16 v) {
    if (stores(r)) {
        io_[r] = v;
        return;
    }
    switch (r) {
        case A36_R_OUTPUTS:
            // Two bits per output, the upper one enabling the change and the lower one giving the
            // level: 0xB switches output 0 on, output 1 off and leaves the rest.
            for (unsigned i = 0; i < A36_OUTPUTS; ++i)
                if ((v >> (2 * i + 1)) & 1)
                    outputs_ =
                        static_cast<u16>((outputs_ & ~(1u << i)) | ((v >> (2 * i)) & 1) << i);
            return;
        // Writing a 1 clears a flag, and stuck bits come straight back.
        case A36_R_CAUSES: causes_ = static_cast<u16>((causes_ & ~v) | stuck_); return;
        case A36_R_INVALID: invalid_ = static_cast<u16>(invalid_ & ~v); return;
        case A36_R_COMMAND: command(v, board_time_ns()); return;
        case A36_R_SEMAPHORE: io_[A36_R_SEMAPHORE] = v; return;
        case A36_R_IDENT:
        case A36_R_INPUTS_A:
        case A36_R_INPUTS_B: driver_error(r, 2, true); return;
        default:
            for (u16 k = 0; k < A36_COUNTERS; ++k)
                if (r == a36_status_reg(k) || r == a36_count_reg(k)) {
                    driver_error(r, 2, true);
                    return;
                }
            unknown_access(r, 2, true);
            return;
    }
}

// Reads without the side effects of read16: a latched value stays unread and the semaphore is not
// taken. For the outputs it gives the written switches, not what the time bases make of them.
u16 A36Module::peek(u16 r) {
    BusLock lock;
    advance(board_time_ns());
    if (stores(r) || r == A36_R_SEMAPHORE) return io_[r];
    for (u16 k = 0; k < A36_COUNTERS; ++k) {
        const Counter& c = counters_[k];
        if (r == a36_status_reg(k))
            return static_cast<u16>((c.running ? A36_ST_RUNNING : 0) | (c.fresh ? A36_ST_FLAG : 0));
        if (r == a36_count_reg(k)) return static_cast<u16>(c.fresh ? c.latch : c.value);
    }
    switch (r) {
        case A36_R_IDENT: return ident_;
        case A36_R_INPUTS_A:
        case A36_R_INPUTS_B: return inputs_inverted();
        case A36_R_OUTPUTS: return outputs_;
        case A36_R_CAUSES: return causes_;
        case A36_R_INVALID: return invalid_;
        default: return 0;
    }
}

u32 A36Module::io_read(u32 n, unsigned width) {
    clock_service(false);
    BusLock lock;
    // Planned input changes that are due go in before the register is read, each at its own time.
    if (!pending_.empty()) fire_pending(board_time_ns());
    advance(board_time_ns());
    const u16 r = static_cast<u16>(n & ~1u);
    const u16 w = read16(r);
    reschedule();
    update_irq();
    // A byte read picks half of a full register read, so it has the same side effects as reading
    // the whole word.
    if (width == 1) return (n & 1) ? w >> 8 : w & 0xFF;
    return w;
}

void A36Module::io_write(u32 n, unsigned width, u32 value) {
    clock_service(false);
    BusLock lock;
    if (!pending_.empty()) fire_pending(board_time_ns());
    const u64 now = board_time_ns();
    advance(now);
    const u16 r = static_cast<u16>(n & ~1u);
    u16 v = static_cast<u16>(value);
    if (width == 1) {
        // A byte write is merged with the stored word: 0x12 to the upper half of 0x3456 gives
        // 0x1256. The flag registers are not kept in io_, so their other half is written as 0 and
        // clears nothing.
        const u16 old = r <= A36_R_LAST ? io_[r] : 0;
        v = static_cast<u16>((n & 1) ? (old & 0x00FF) | (value << 8)
                                     : (old & 0xFF00) | (value & 0xFF));
    }
    // The log holds the merged word and its even address, for unknown registers as well.
    log_.push_back({now, r, v});
    write16(r, v);
    reschedule();
    update_irq();
}

namespace {
constexpr setting<a36_settings> A36_SETTINGS[] = {
    {"ident", 0, 0xFFFF, field<&a36_settings::ident>},
    {"input_levels", 0, (1 << A36_INPUTS) - 1, field<&a36_settings::input_levels>},
};

// As the object below is global, the model is known by name before main runs.
struct Registration {
    Registration() {
        register_module_model(
            "a36", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                a36_settings s;
                if (!read_settings(m, "a36", A36_SETTINGS, &s, error)) return nullptr;
                return std::make_unique<A36Module>(m.id, s);
            });
    }
} g_registration;
}  // namespace

}  // namespace sim
