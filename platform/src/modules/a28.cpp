// The Y-A28 digital I/O module's model: lines, semaphores, the claim table,
// counters in board time, edge units and the module interrupt, in both
// register maps (what it does and does not model: sim/a28.h).
#include "sim/a28.h"

#include <algorithm>
#include <string>

#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/device.h"

namespace sim {

namespace {
// Keeps the state of an emulated digital I/O module and answers register accesses in one of two
// register maps, picked from the module's revision. A counter on a board clock is not ticked: its
// clocks are worked out from board time when it is looked at, and one timer event is armed for the
// next terminal count or watchdog expiry. A register write or a driven line first brings the
// counters up to date, makes its change, then compares the shown lines before and after, so that
// edge units, external clocks and gates see the difference. Latched events finally decide the
// interrupt level.
constexpr u64 NS = 1000000000ull;
constexpr u64 MS = 1000000ull;

// The registers of each map that hold what was written and read it back:
// enables, edge-unit selects, claims, outputs and directions.
bool plain_a(u16 r) {
    // These registers bypass the side-effect switches in read_a and write_a. Their effect comes
    // afterwards in io_write, which compares the shown lines and recomputes the interrupt after
    // the write, so an output, direction or enable needs no code of its own.
    switch (r) {
        case A28_A_ENABLE_A:
        case A28_A_ENABLE_B:
        case a28_select_reg(A28_MAP_A, 0):
        case a28_select_reg(A28_MAP_A, 1):
        case a28_select_reg(A28_MAP_A, 2):
        case A28_A_CLAIM_LOW:
        case A28_A_CLAIM_HIGH:
        case A28_A_CLAIM:
        case A28_A_OUT_LOW:
        case A28_A_OUT_HIGH:
        case A28_A_OUT_DIRECT:
        case A28_A_DIRECTION: return true;
        default: return false;
    }
}
bool plain_b(u16 r) {
    switch (r) {
        case A28_B_OUT_DIRECT:
        case A28_B_OUT_HIGH:
        case A28_B_OUT_LOW:
        // The index is kept as written and reduced modulo the table size where it is used.
        case A28_B_CLAIM_INDEX:
        case A28_B_DIR_DIRECT:
        case A28_B_DIR_HIGH:
        case A28_B_DIR_LOW:
        case A28_B_ENABLE_A:
        case A28_B_ENABLE_B:
        case a28_select_reg(A28_MAP_B, 0):
        case a28_select_reg(A28_MAP_B, 1):
        case a28_select_reg(A28_MAP_B, 2): return true;
        default: return false;
    }
}
}  // namespace

// One counter unit: the counting of the 8254's modes, clocked by board time
// at its rate or by line edges.
struct A28Module::Unit {
    unsigned index = 0;
    u8 mode = 0;
    bool bcd = false;
    u8 rw = 3;  // 1 low byte, 2 high byte, 3 low then high
    // The count as written: packed decimal digits when bcd is set, and 0 stands for the full
    // modulus (see count_n).
    u16 cr = 0;
    bool loaded = false;
    bool triggered = false;
    // Level of the gate. Modes 1 and 5 ignore the level and need an edge, which sets triggered.
    bool gate = false;
    bool external = false;  // clocked by a line
    bool enabled = true;    // map B: control bit 11
    u64 rate = A28_A_CLOCK_HZ;
    // n is the clocks counted since the last restart, and n_ref is what n was at board time t_ref.
    u64 n = 0, n_ref = 0, t_ref = 0;
    // Terminal counts already reported. advance() compares it with terminal_counts() so that none
    // is latched twice.
    u64 events = 0;
    // Which byte comes next when rw is 3. Writes and reads keep separate places.
    bool write_high = false, read_high = false;
    u8 low = 0;
    // Bytes held by a latch or read-back command, oldest first. Data reads empty this before they
    // see the live count.
    std::vector<u8> latched;
    u16 control = 0;
    u16 read_latch = 0;
    // The map B watchdog.
    bool wd_ready = false, wd_expired = false;
    // Board time in nanoseconds, or UINT64_MAX once the watchdog has expired.
    u64 wd_deadline = 0;

    u32 modulus() const { return bcd ? 10000 : 65536; }
    // Turns cr into a number of clocks: 0x1234 is 1234 in BCD and 4660 in binary, and 0 gives
    // 10000 or 65536. The result is never 0 for valid digits, so it can be divided by.
    u32 count_n() const {
        u32 v = cr;
        if (bcd)
            v = ((cr >> 12) & 15) * 1000 + ((cr >> 8) & 15) * 100 + ((cr >> 4) & 15) * 10 +
                (cr & 15);
        return v ? v : modulus();
    }
    // Modes 1 and 5 run on after a trigger whatever the gate level does; the other modes stop
    // while the gate is low.
    bool counts() const {
        if (!loaded || !enabled) return false;
        if (mode == 1 || mode == 5) return triggered;
        return gate;
    }
    bool timed() const { return counts() && !external; }
    void sync(u64 now) {
        if (timed() && now > t_ref) {
            const u64 d = now - t_ref;
            // Whole seconds and the rest are scaled apart so that the product does not overflow on
            // long runs. At 1000000 Hz, 2.5 s gives 2000000 + 500000 clocks. Working from n_ref
            // each time keeps repeated calls from adding up rounding loss.
            n = n_ref + (d / NS) * rate + (d % NS) * rate / NS;
        }
    }
    // Call around any change of what counts(): n keeps what was counted.
    void rebase(u64 now) {
        // Syncing must come before the caller's change. If a gate were opened first, sync() would
        // also count the time it was closed, back to t_ref.
        sync(now);
        n_ref = n;
        t_ref = now;
    }
    void restart(u64 now) {
        n = n_ref = 0;
        t_ref = now;
        // Clearing events along with n lets the next terminal count be reported again.
        events = 0;
    }
    bool out() const {
        const u32 N = count_n();
        switch (mode) {
            case 0: return loaded && n >= N;
            case 1: return !triggered || n >= N;
            // A square wave: with N = 6 the output is high for clocks 0 to 2 and low for 3 to 5.
            case 3: return !loaded || (n % N) < N / 2 || N < 2;
            default: return true;
        }
    }
    u32 count() const {
        if (!loaded) return 0;
        const u32 N = count_n(), M = modulus();
        u32 c = 0;
        switch (mode) {
            case 0:
            // Counts down past zero and wraps at the modulus. With N = 5 in binary, n = 5 reads 0
            // and n = 7 reads 65534.
            case 4: c = static_cast<u32>((N + M - n % M) % M); break;
            case 1:
            case 5: c = triggered ? static_cast<u32>((N + M - n % M) % M) : N; break;
            // Reloads instead of reaching zero: N = 4 reads 4, 3, 2, 1, 4.
            case 2: c = static_cast<u32>(N - n % N); break;
            default: {
                const u32 h = N / 2 ? N / 2 : 1;
                const u32 p = static_cast<u32>(n % N);
                // Steps down by two and runs through the count twice per period: N = 6 reads 6, 4,
                // 2, 6, 4, 2.
                c = p < h ? N - 2 * p : N - 2 * (p - h);
                break;
            }
        }
        // A full count of 65536 or 10000 does not fit the register and reads as 0, just as it was
        // written.
        if (c == M) c = 0;
        if (!bcd) return c;
        return (c / 1000 % 10) << 12 | (c / 100 % 10) << 8 | (c / 10 % 10) << 4 | c % 10;
    }
    // Modes 2 and 3 repeat, so they reach a terminal count every N clocks; the others reach one
    // per restart, and the result stays at 1 after that.
    u64 terminal_counts() const {
        if (!loaded) return 0;
        const u32 N = count_n();
        switch (mode) {
            case 2:
            case 3: return n / N;
            case 1:
            case 5: return triggered && n >= N ? 1 : 0;
            default: return n >= N ? 1 : 0;
        }
    }
    // The clock count of the next terminal count, 0 when none comes.
    u64 next_terminal() const {
        if (!loaded) return 0;
        const u32 N = count_n();
        // With N = 100 and three events reported, the next is at clock 400.
        if (mode == 2 || mode == 3) return (events + 1) * N;
        return events ? 0 : N;
    }
    u8 status() const {
        // Packs the 8254 status byte. Bit 0x40 stays set until a count has been loaded after the
        // control word.
        return static_cast<u8>((out() ? A28_A_STATUS_OUT : 0) | (loaded ? 0 : 0x40) | rw << 4 |
                               mode << 1 | (bcd ? 1 : 0));
    }
    // Acts on a rising gate. Modes 1 and 5 start from a trigger and modes 2 and 3 start their
    // period again, while modes 0 and 4 carry on from where the gate stopped them.
    void gate_edge(u64 now) {
        rebase(now);
        if (mode == 1 || mode == 5) {
            triggered = true;
            restart(now);
        } else if (mode == 2 || mode == 3) {
            restart(now);
        }
    }
};

A28Module::A28Module(const module_identity& id, const a28_settings& s)
    : ModuleModel(id),
      map_(a28_map_of(id.revision)),
      variant_(id.variant & 0xFF),
      logic_level_(s.logic_level),
      external_(s.input_levels),
      units_(A28_UNITS) {
    add_window({window_layout::kind::relocatable, 0x40, 0, false, -1});
    for (unsigned u = 0; u < A28_UNITS; ++u) units_[u].index = u;
    if (map_.b) {
        if (s.table_reset) control_ |= A28_B_TABLE_RESET;
    } else {
        // Map A starts with its outputs disabled, so output lines show low until a write clears
        // this bit.
        io_[A28_A_OUT_DIRECT] = A28_A_OUTPUTS_OFF;
        // The 8254 after power-up: every counter waits for a control word.
    }
    timer_ = new clock_event([this](u64 due) {
        BusLock lock;
        // reschedule() does nothing when the next time equals timer_due_, so a stale value could
        // leave the timer unarmed.
        timer_due_ = UINT64_MAX;  // firing disarmed it
        advance(due);
        reschedule();
    });
    driver_ = new clock_event([this](u64 due) {
        BusLock lock;
        fire_pending(due);
    });
}

A28Module::~A28Module() {
    delete timer_;
    delete driver_;
}

u16 A28Module::config_read(u8 r) {
    const u16 v = ModuleModel::config_read(r);
    // The logic level fills the high byte: a level of 2 adds 0x0200 to the revision.
    if (r == MREG_REVISION) return static_cast<u16>(v | logic_level_ << 8);
    return v;
}

// ---- lines ---------------------------------------------------------------------------------

bool A28Module::exists(unsigned l) const {
    if (l >= A28_LINES || l == A28_LINE_NONE) return false;
    return !(a28_direct_line(l) && variant_ == A28_VARIANT_NO_DIRECT);
}

bool A28Module::direction_bit(unsigned l) const {
    // A set bit means the line is an output, in both maps.
    if (map_.b) return (io_[a28_b_direction_reg(l)] >> a28_line_shift(map_, l)) & 1;
    return (io_[A28_A_DIRECTION] >> a28_a_direction_shift(l)) & 1;
}

// Finds which lines a unit's control register connects to it, with -1 for none. In map B a unit
// may use another unit's clock or gate line, but its output goes to its own line.
void A28Module::unit_lines(unsigned u, int* clock, int* gate, int* out) const {
    const u16 c = units_[u].control;
    *clock = *gate = *out = -1;
    if (map_.b) {
        // The clock and gate fields name unit 0's and unit 1's lines.
        const u16 ck = c & A28_B_CTL_CLOCK, g = c & A28_B_CTL_GATE;
        if (ck == A28_B_CTL_CLOCK_16) *clock = a28_clock_line(0);
        if (ck == A28_B_CTL_CLOCK_36) *clock = a28_clock_line(1);
        if (g == A28_B_CTL_GATE_17) *gate = a28_gate_line(0);
        if (g == A28_B_CTL_GATE_37) *gate = a28_gate_line(1);
        if (c & A28_B_CTL_OUTPUT) *out = a28_out_line(u);
        return;
    }
    if (u == 2) return;  // the chip's third counter has no lines
    if (c & A28_A_CTL_EXT_CLOCK) *clock = a28_clock_line(u);
    // The whole field is compared because the open setting includes the line bit and must not
    // connect the line.
    if ((c & A28_A_CTL_GATE_OPEN) == A28_A_CTL_GATE_LINE) *gate = a28_gate_line(u);
    if (c & A28_A_CTL_OUTPUT) *out = a28_out_line(u);
}

bool A28Module::output_bit(unsigned l) const {
    for (unsigned u = 0; u < A28_UNITS; ++u) {
        int c, g, o;
        unit_lines(u, &c, &g, &o);
        // A unit routed to the line overrides the output register's bit.
        if (o == static_cast<int>(l)) return units_[u].out();
    }
    return (io_[a28_out_reg(map_, l)] >> a28_line_shift(map_, l)) & 1;
}

bool A28Module::outputs_enabled() const {
    // The two maps have opposite senses: map B needs a bit set to enable the outputs, map A needs
    // one clear.
    return map_.b ? (control_ & A28_B_OUTPUTS_ON) != 0
                  : !(io_[A28_A_OUT_DIRECT] & A28_A_OUTPUTS_OFF);
}

bool A28Module::shown(unsigned l) const {
    if (!exists(l)) return false;
    // An output line with the outputs disabled shows low, not the level driven from outside.
    if (direction_bit(l)) return output_bit(l) && outputs_enabled();
    return external(l);
}

u64 A28Module::shown_mask() const {
    u64 m = 0;
    for (unsigned l = 0; l < A28_LINES; ++l)
        if (shown(l)) m |= 1ull << l;
    return m;
}

// Records an event only if it is enabled at that moment; enabling later does not bring it back.
// Line edges pass rising as kind A and falling as kind B, while counters pass both, so either
// enable will do. An event enabled in B sets both status registers, one enabled only in A sets
// status A alone.
void A28Module::latch(u16 bit, bool kind_a, bool kind_b) {
    const u16 en_a = io_[map_.enable_a], en_b = io_[map_.enable_b];
    const bool a = kind_a && (en_a & bit), b = kind_b && (en_b & bit);
    if (a || b) status_a_ |= bit;
    if (b) status_b_ |= bit;
}

void A28Module::update_irq() {
    const u16 en = io_[map_.enable_a] | io_[map_.enable_b];
    // Status A is enough here because latch() sets it for events of both kinds. Clearing only
    // status B therefore leaves the interrupt up.
    set_irq((status_a_ & en) != 0);
}

// What follows a change of the lines shown: edge units, direct lines,
// external clocks and gates.
void A28Module::lines_changed(u64 before) {
    // The caller takes the mask before its change and passes it in. A change that alters no shown
    // line, such as driving a line that is now an output, ends here without an edge.
    const u64 now = board_time_ns();
    const u64 after = shown_mask(), diff = before ^ after;
    if (!diff) return;
    for (unsigned l = 0; l < A28_LINES; ++l) {
        if (!((diff >> l) & 1)) continue;
        const bool rising = (after >> l) & 1;
        for (unsigned e = 0; e < A28_UNITS; ++e)
            if (a28_selected_line(map_, io_[a28_select_reg(map_, e)]) == l)
                latch(a28_edge_bit(map_, e), rising, !rising);
        if (a28_direct_line(l)) latch(a28_direct_bit(l), rising, !rising);
        for (unsigned u = 0; u < A28_UNITS; ++u) {
            Unit& x = units_[u];
            int c, g, o;
            unit_lines(u, &c, &g, &o);
            // Externally clocked units count rising edges straight into n, which sync() leaves
            // alone.
            if (c == static_cast<int>(l) && rising && x.counts()) ++x.n;
            if (g == static_cast<int>(l)) {
                // Banks the clocks counted under the old gate level before the level changes.
                x.rebase(now);
                x.gate = rising;
                if (rising) x.gate_edge(now);
                x.rebase(now);
            }
        }
    }
    // Reports a terminal count that an external clock edge has just reached, since the timer is
    // not armed for such units.
    advance(now);
    reschedule();
}

void A28Module::drive(unsigned l, bool level) {
    BusLock lock;
    const u64 now = board_time_ns();
    // Counters must be brought to now under the old levels before a gate or clock line moves.
    advance(now);
    if (l >= A28_LINES) return;
    const u64 before = shown_mask();
    if (level)
        external_ |= 1ull << l;
    else
        external_ &= ~(1ull << l);
    lines_changed(before);
    update_irq();
}

void A28Module::drive_at(unsigned l, bool level, u64 t) {
    {
        BusLock lock;
        pending_.push_back({t, l, level});
        // A stable sort keeps changes set for the same time in the order they were queued.
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const change& a, const change& b) { return a.t < b.t; });
        // Only the earliest change is armed; fire_pending() arms the next one.
        driver_->schedule(pending_.front().t);
    }
    if (t <= board_time_ns()) fire_pending(board_time_ns());
}

void A28Module::fire_pending(u64 due) {
    // io_read and io_write call this with the lock already held, so the lock has to nest.
    BusLock lock;
    while (!pending_.empty() && pending_.front().t <= due) {
        // Copied because the erase below removes the entry it came from.
        const change c = pending_.front();
        pending_.erase(pending_.begin());
        advance(c.t);
        const u64 before = shown_mask();
        if (c.level)
            external_ |= 1ull << c.line;
        else
            external_ &= ~(1ull << c.line);
        lines_changed(before);
    }
    if (!pending_.empty()) driver_->schedule(pending_.front().t);
    update_irq();
}

bool A28Module::line(unsigned l) {
    BusLock lock;
    // A line may carry a counter's output, so the counters are brought up to date before looking.
    advance(board_time_ns());
    return shown(l);
}

u64 A28Module::lines() {
    BusLock lock;
    advance(board_time_ns());
    return shown_mask();
}

// Plays another holder of the semaphore. Map A keeps this apart from sem_, so a register write of
// 0 does not release it; in map B both share the control bit, and a control write can clear it.
void A28Module::hold_semaphore(bool held) {
    BusLock lock;
    if (map_.b) {
        control_ =
            static_cast<u16>(held ? control_ | A28_B_SEMAPHORE : control_ & ~A28_B_SEMAPHORE);
    } else {
        held_ = held;
    }
}

bool A28Module::semaphore_taken() const {
    return map_.b ? (control_ & A28_B_SEMAPHORE) != 0 : sem_ || held_;
}

std::vector<A28Module::write_entry> A28Module::write_log() const {
    BusLock lock;
    return log_;
}
u32 A28Module::writes() const {
    BusLock lock;
    return static_cast<u32>(log_.size());
}

// ---- time ------------------------------------------------------------------------------------

void A28Module::advance(u64 now) {
    bool changed = false;
    for (unsigned u = 0; u < A28_UNITS; ++u) {
        Unit& x = units_[u];
        const bool watchdog =
            map_.b && u == 2 && (x.control & A28_B_CTL_WATCHDOG) == A28_B_CTL_WATCHDOG;
        if (watchdog) {
            if ((x.control & A28_B_CTL_SOFT_GATE) && x.wd_ready && !x.wd_expired &&
                now >= x.wd_deadline) {
                x.wd_expired = true;
                // Clearing the expired flag alone does not start it again: a new deadline is
                // needed too, from a load or a rising soft gate.
                x.wd_deadline = UINT64_MAX;  // once per load
                latch(A28_B_IRQ_WATCHDOG, true, true);
                changed = true;
            }
            continue;
        }
        x.sync(now);
        const u64 k = x.terminal_counts();
        // Several terminal counts passed since the last look give one latch: with N = 100, going
        // from n = 250 to 470 moves events from 2 to 4 and latches once.
        if (k > x.events) {
            x.events = k;
            latch(a28_counter_bit(map_, u), true, true);
            changed = true;
        }
    }
    if (changed) update_irq();
}

// Arms the timer for the earliest event among the units that run on board time. Call it after
// anything that starts, stops or reloads a unit.
void A28Module::reschedule() {
    u64 next = UINT64_MAX;
    for (unsigned u = 0; u < A28_UNITS; ++u) {
        const Unit& x = units_[u];
        const bool watchdog =
            map_.b && u == 2 && (x.control & A28_B_CTL_WATCHDOG) == A28_B_CTL_WATCHDOG;
        if (watchdog) {
            if ((x.control & A28_B_CTL_SOFT_GATE) && x.wd_ready && !x.wd_expired)
                next = std::min(next, x.wd_deadline);
            continue;
        }
        if (!x.timed()) continue;
        const u64 target = x.next_terminal();
        if (!target || target <= x.n_ref) continue;
        const u64 d = target - x.n_ref;
        // Rounded up so that sync() at this time really reaches the target. At 3 Hz one clock is
        // due after 333333334 ns; at 333333333 ns the count would still be 0.
        const u64 t = x.t_ref + (d / x.rate) * NS + ((d % x.rate) * NS + x.rate - 1) / x.rate;
        next = std::min(next, t);
    }
    if (next == timer_due_) return;
    timer_due_ = next;
    if (next == UINT64_MAX)
        timer_->cancel();
    else
        timer_->schedule(next);
}

// ---- registers ---------------------------------------------------------------------------------

u32 A28Module::io_read(u32 n, unsigned width) {
    clock_service(false);
    BusLock lock;
    // Queued line changes that are already due must show in what is read.
    if (!pending_.empty()) fire_pending(board_time_ns());
    advance(board_time_ns());
    const u16 r = static_cast<u16>(n & ~1u);
    const u16 w = read16(r);
    reschedule();
    // A byte read still reads the whole register with its side effects, so either half of the
    // semaphore register takes the semaphore.
    if (width == 1) return (n & 1) ? w >> 8 : w & 0xFF;
    return w;
}

void A28Module::io_write(u32 n, unsigned width, u32 value) {
    clock_service(false);
    BusLock lock;
    if (!pending_.empty()) fire_pending(board_time_ns());
    const u64 now = board_time_ns();
    advance(now);
    const u16 r = static_cast<u16>(n & ~1u);
    u16 v = static_cast<u16>(value);
    // The other byte is filled in through peek() because a real read could take the semaphore or
    // move a byte toggle. Writing 0x12 to the high half of 0x3456 gives 0x1256.
    if (width == 1)
        v = static_cast<u16>((n & 1) ? (peek(r) & 0x00FF) | (value << 8)
                                     : (peek(r) & 0xFF00) | (value & 0xFF));
    // Logged before it takes effect, with the even address and the merged value, so refused writes
    // appear as well.
    log_.push_back({now, r, v});
    const u64 before = shown_mask();
    write16(r, v);
    lines_changed(before);
    reschedule();
    update_irq();
}

// Returns a register's stored value without the side effects of read16().
u16 A28Module::peek(u16 r) {
    if (map_.b) {
        if (r == A28_B_CONTROL || r == A28_B_CONTROL_PLAIN) return control_;
        if (r >= A28_B_UNIT0 && r <= A28_B_LAST) {
            const Unit& x = units_[(r - A28_B_UNIT0) / A28_B_UNIT_STRIDE];
            switch ((r - A28_B_UNIT0) % A28_B_UNIT_STRIDE) {
                case A28_B_UNIT_CONTROL: return x.control;
                case A28_B_UNIT_LOAD: return x.cr;
                default: return x.read_latch;
            }
        }
        if (r == A28_B_STATUS_A) return status_a_;
        if (r == A28_B_STATUS_B) return status_b_;
    } else {
        if (r == A28_A_STATUS_A) return status_a_;
        if (r == A28_A_STATUS_B) return status_b_;
        if (r >= a28_a_control(0) && r < a28_a_control(A28_UNITS))
            return units_[(r - A28_A_CONTROL0) / 2].control;
    }
    return r < 64 ? io_[r] : 0;
}

u16 A28Module::read16(u16 r) { return map_.b ? read_b(r) : read_a(r); }
void A28Module::write16(u16 r, u16 v) { map_.b ? write_b(r, v) : write_a(r, v); }

// Built from the lines as shown, so a line set as an output reads back its own level.
u16 A28Module::inputs(u16 reg) const {
    u16 w = 0;
    for (unsigned l = 0; l < A28_LINES; ++l)
        if (a28_in_reg(map_, l) == reg && shown(l))
            w = static_cast<u16>(w | 1u << a28_line_shift(map_, l));
    return w;
}

u16 A28Module::read_a(u16 r) {
    if (r >= a28_a_data(0) && r < a28_a_data(A28_UNITS)) {
        Unit& x = units_[(r - A28_A_DATA0) / 2];
        if (!x.latched.empty()) {
            const u8 b = x.latched.front();
            x.latched.erase(x.latched.begin());
            return b;
        }
        const u32 c = x.count();
        if (x.rw == 2) return static_cast<u8>(c >> 8);
        if (x.rw == 1) return static_cast<u8>(c);
        // Two reads of 0x1234 give 0x34, then 0x12. Each takes the live count, so a running
        // counter can move in between unless it was latched first.
        const bool high = x.read_high;
        x.read_high = !x.read_high;
        return static_cast<u8>(high ? c >> 8 : c);
    }
    if (plain_a(r)) return io_[r];
    switch (r) {
        case A28_A_STATUS_A: return status_a_;
        case A28_A_STATUS_B: return status_b_;
        case a28_a_control(0):
        case a28_a_control(1):
        case a28_a_control(2): return units_[(r - A28_A_CONTROL0) / 2].control;
        case A28_A_SEMAPHORE:
            // Reading tests and takes in one step: 0 means the reader now holds the semaphore, 1
            // that it was already taken.
            if (sem_ || held_) return 1;
            sem_ = true;
            return 0;
        case A28_A_IN_LOW:
        case A28_A_IN_HIGH:
        case A28_A_IN_DIRECT: return inputs(r);
        case A28_A_COMMAND: driver_error(r, 2, false); return 0;  // the chip only takes commands
        default: unknown_access(r, 2, false); return 0;
    }
}

void A28Module::command_a(u8 v) {
    const unsigned sc = v >> 6;
    // Read-back command: bits 1 to 3 select counters 0 to 2, and the two option bits suppress a
    // part when set. Status is queued ahead of the count, so it is read first.
    if (sc == 3) {
        for (unsigned u = 0; u < A28_UNITS; ++u) {
            if (!(v & (2u << u))) continue;
            Unit& x = units_[u];
            x.latched.clear();
            if (!(v & A28_A_CMD_NO_STATUS)) x.latched.push_back(x.status());
            if (!(v & A28_A_CMD_NO_COUNT)) {
                const u32 c = x.count();
                x.latched.push_back(static_cast<u8>(c));
                x.latched.push_back(static_cast<u8>(c >> 8));
            }
            x.read_high = false;
        }
        return;
    }
    Unit& x = units_[sc];
    const u8 rw = (v >> 4) & 3;
    if (rw == 0) {  // counter latch
        // A second latch before the first is read out is ignored, so the earlier count stays.
        if (x.latched.empty()) {
            const u32 c = x.count();
            x.latched = {static_cast<u8>(c), static_cast<u8>(c >> 8)};
        }
        return;
    }
    const u64 now = board_time_ns();
    x.rebase(now);
    x.rw = rw;
    x.mode = (v >> 1) & 7;
    if (x.mode > 5) x.mode -= 4;  // 6 and 7 are modes 2 and 3
    x.bcd = v & 1;
    // A new control word stops the counter until a count is written, and a trigger from before no
    // longer holds.
    x.loaded = x.triggered = false;
    x.write_high = x.read_high = false;
    x.latched.clear();
    x.restart(now);
}

namespace {
// The gate level of a map A counter from its control register and lines.
bool gate_a(unsigned u, u16 c, bool line_level) {
    if (c & A28_A_CTL_SOFT_GATE) return true;
    if ((c & A28_A_CTL_GATE_OPEN) == A28_A_CTL_GATE_OPEN) return true;
    if (c & A28_A_CTL_GATE_LINE) return u == 2 || line_level;
    return false;
}
}  // namespace

void A28Module::write_a(u16 r, u16 v) {
    const u64 now = board_time_ns();
    if (r >= a28_a_data(0) && r < a28_a_data(A28_UNITS)) {
        Unit& x = units_[(r - A28_A_DATA0) / 2];
        const u8 b = static_cast<u8>(v);
        // The low byte waits in low and cr stays as it was until the high byte arrives: 0x34 then
        // 0x12 loads 0x1234.
        if (x.rw == 3 && !x.write_high) {
            x.low = b;
            x.write_high = true;
            return;
        }
        x.rebase(now);
        if (x.rw == 3)
            x.cr = static_cast<u16>(x.low | b << 8);
        else if (x.rw == 1)
            x.cr = b;
        else
            x.cr = static_cast<u16>(b << 8);
        x.write_high = false;
        const bool was = x.loaded;
        x.loaded = true;
        // Modes 0 and 4 start again with every count written. In the others only the first count
        // after a control word does so, and later ones leave n running.
        if (x.mode == 0 || x.mode == 4 || !was) x.restart(now);
        x.rebase(now);
        return;
    }
    if (plain_a(r)) {
        io_[r] = v;
        return;
    }
    switch (r) {
        case A28_A_COMMAND: command_a(static_cast<u8>(v)); return;
        // Writing a 1 clears that bit: 0x0011 written with 0x0001 leaves 0x0010. The other status
        // register is untouched.
        case A28_A_STATUS_A: status_a_ = static_cast<u16>(status_a_ & ~v); return;
        case A28_A_STATUS_B: status_b_ = static_cast<u16>(status_b_ & ~v); return;
        case a28_a_control(0):
        case a28_a_control(1):
        case a28_a_control(2): {
            const unsigned u = (r - A28_A_CONTROL0) / 2;
            Unit& x = units_[u];
            x.rebase(now);
            x.control = v;
            x.external = u < 2 && (v & A28_A_CTL_EXT_CLOCK);
            x.rate = A28_A_CLOCK_HZ;
            const bool before = x.gate;
            x.gate = gate_a(u, v, u < 2 && external(a28_gate_line(u)));
            // With no line to give it an edge, unit 2 takes every write with the line bit set as
            // one, even if its gate was already open. Units 0 and 1 need the gate to go from
            // closed to open.
            if ((u == 2 && (v & A28_A_CTL_GATE_LINE)) || (!before && x.gate)) x.gate_edge(now);
            x.rebase(now);
            return;
        }
        case A28_A_SEMAPHORE:
            // Only 0 releases the semaphore; other values are ignored.
            if (v == 0) sem_ = false;
            return;
        case A28_A_IN_LOW:
        case A28_A_IN_HIGH:
        case A28_A_IN_DIRECT: driver_error(r, 2, true); return;  // inputs only read out
        default: unknown_access(r, 2, true); return;
    }
}

u16 A28Module::read_b(u16 r) {
    if (r >= A28_B_UNIT0 && r <= A28_B_LAST) {
        const unsigned u = (r - A28_B_UNIT0) / A28_B_UNIT_STRIDE;
        Unit& x = units_[u];
        switch ((r - A28_B_UNIT0) % A28_B_UNIT_STRIDE) {
            case A28_B_UNIT_CONTROL: {
                const bool watchdog =
                    u == 2 && (x.control & A28_B_CTL_WATCHDOG) == A28_B_CTL_WATCHDOG;
                const bool top = watchdog ? x.wd_ready : x.out();
                // These two bits are stripped from control when it is written, so on reading they
                // show only the current state.
                return static_cast<u16>(x.control | (top ? A28_B_CTL_LATCH : 0) |
                                        (x.wd_expired ? A28_B_CTL_EXPIRED : 0));
            }
            case A28_B_UNIT_LOAD:
                // In mode 3 a loaded unit reads its live count here; otherwise the last value
                // loaded comes back.
                return x.mode == 3 && x.loaded ? static_cast<u16>(x.count()) : x.cr;
            default: return x.read_latch;
        }
    }
    if (plain_b(r)) return io_[r];
    switch (r) {
        case A28_B_CONTROL: {
            const u16 v = control_;
            // The old value is returned and the semaphore bit set after it, so a reader who sees
            // the bit clear now holds it. The plain address reads without taking.
            if (!(v & A28_B_SEMAPHORE)) control_ |= A28_B_SEMAPHORE;
            return v;
        }
        case A28_B_CONTROL_PLAIN: return control_;
        case A28_B_IN_DIRECT:
        case A28_B_IN_HIGH:
        case A28_B_IN_LOW: return inputs(r);
        case A28_B_CLAIM_READ:
        case A28_B_CLAIM_UPDATE: return table_[io_[A28_B_CLAIM_INDEX] % A28_B_CLAIM_ENTRIES];
        case A28_B_STATUS_A: return status_a_;
        case A28_B_STATUS_B: return status_b_;
        default: unknown_access(r, 2, false); return 0;
    }
}

void A28Module::configure_unit(unsigned u) {
    Unit& x = units_[u];
    const u16 c = x.control;
    x.mode = (c >> A28_B_CTL_MODE_SHIFT) & 7;
    // Modes 6 and 7 both become 5 here, unlike in map A.
    if (x.mode > 5) x.mode = 5;
    x.bcd = false;  // the driver converts
    x.enabled = (c & A28_B_CTL_RUN) != 0;
    const u16 ck = c & A28_B_CTL_CLOCK;
    x.external = ck == A28_B_CTL_CLOCK_16 || ck == A28_B_CTL_CLOCK_36;
    x.rate = ck == A28_B_CTL_CLOCK_SLOW ? A28_B_SLOW_CLOCK_HZ : A28_B_CLOCK_HZ;
    switch (c & A28_B_CTL_GATE) {
        // The soft gate bit counts only when the gate field is 0.
        case 0: x.gate = (c & A28_B_CTL_SOFT_GATE) != 0; break;
        case A28_B_CTL_GATE_17: x.gate = external(a28_gate_line(0)); break;
        case A28_B_CTL_GATE_37: x.gate = external(a28_gate_line(1)); break;
        default: x.gate = true; break;
    }
}

void A28Module::write_unit_control(unsigned u, u16 v, u64 now) {
    Unit& x = units_[u];
    // On writing, this bit is a command: it captures the count under the old settings, before
    // anything below changes them.
    if (v & A28_B_CTL_LATCH) x.read_latch = static_cast<u16>(x.count());
    if (v & A28_B_CTL_EXPIRED) x.wd_expired = false;
    const u16 old = x.control;
    x.rebase(now);
    x.control = static_cast<u16>(v & ~(A28_B_CTL_LATCH | A28_B_CTL_EXPIRED));
    if (u == 2 && (x.control & A28_B_CTL_WATCHDOG) == A28_B_CTL_WATCHDOG) {
        // Entering watchdog mode forgets any earlier load, so it cannot expire until a nonzero
        // value is loaded.
        if ((old & A28_B_CTL_WATCHDOG) != A28_B_CTL_WATCHDOG) x.wd_ready = false;
        // Raising the soft gate starts the time from now: a load of 500 sets the deadline
        // 500000000 ns ahead.
        if ((x.control & A28_B_CTL_SOFT_GATE) && !(old & A28_B_CTL_SOFT_GATE))
            x.wd_deadline = now + x.cr * MS;
        return;
    }
    x.wd_ready = false;
    const bool gate_before = x.gate, run_before = x.enabled;
    configure_unit(u);
    // Switching a unit on drops its loaded count, so the load must be written after the run bit.
    if (x.enabled && !run_before) {
        x.loaded = false;
        x.triggered = false;
        x.restart(now);
    } else if (!gate_before && x.gate) {
        x.gate_edge(now);
    }
    x.rebase(now);
}

void A28Module::write_unit_load(unsigned u, u16 v, u64 now) {
    Unit& x = units_[u];
    x.rebase(now);
    x.cr = v;
    if (u == 2 && (x.control & A28_B_CTL_WATCHDOG) == A28_B_CTL_WATCHDOG) {
        // Each load moves the deadline on by that many milliseconds, and a load of 0 stops the
        // watchdog.
        x.wd_ready = v != 0;
        x.wd_deadline = now + v * MS;
        return;
    }
    x.loaded = true;
    // In modes 1 and 5 a new load waits for the next gate edge.
    x.triggered = false;
    x.restart(now);
}

void A28Module::write_b(u16 r, u16 v) {
    if (r >= A28_B_UNIT0 && r <= A28_B_LAST) {
        const unsigned u = (r - A28_B_UNIT0) / A28_B_UNIT_STRIDE;
        switch ((r - A28_B_UNIT0) % A28_B_UNIT_STRIDE) {
            case A28_B_UNIT_CONTROL: write_unit_control(u, v, board_time_ns()); return;
            case A28_B_UNIT_LOAD: write_unit_load(u, v, board_time_ns()); return;
            default: driver_error(r, 2, true); return;  // the read register only reads out
        }
    }
    if (plain_b(r)) {
        io_[r] = v;
        return;
    }
    switch (r) {
        case A28_B_CONTROL:
        // The whole register is replaced, so a write with the semaphore bit clear releases it.
        case A28_B_CONTROL_PLAIN: control_ = v; return;
        case A28_B_CLAIM_READ:
            table_[io_[A28_B_CLAIM_INDEX] % A28_B_CLAIM_ENTRIES] = v;
            // Writing here steps the index and wraps at the end, so a table can be filled with
            // repeated writes; the update address leaves the index in place.
            io_[A28_B_CLAIM_INDEX] =
                static_cast<u16>((io_[A28_B_CLAIM_INDEX] + 1) % A28_B_CLAIM_ENTRIES);
            return;
        case A28_B_CLAIM_UPDATE: table_[io_[A28_B_CLAIM_INDEX] % A28_B_CLAIM_ENTRIES] = v; return;
        case A28_B_STATUS_A: status_a_ = static_cast<u16>(status_a_ & ~v); return;
        case A28_B_STATUS_B: status_b_ = static_cast<u16>(status_b_ & ~v); return;
        case A28_B_IN_DIRECT:
        case A28_B_IN_HIGH:
        case A28_B_IN_LOW: driver_error(r, 2, true); return;  // inputs only read out
        default: unknown_access(r, 2, true); return;
    }
}

namespace {

constexpr setting<a28_settings> A28_SETTINGS[] = {
    {"logic_level", 0, 255, field<&a28_settings::logic_level>},
    {"table_reset", 0, 1, field<&a28_settings::table_reset>},
    {"input_levels", 0, (1ll << A28_LINES) - 1, field<&a28_settings::input_levels>},
};

// The static object below registers the factory during static initialization. Settings that do not
// read make the factory return null.
struct Registration {
    Registration() {
        register_module_model(
            "a28", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                a28_settings s;
                if (!read_settings(m, "a28", A28_SETTINGS, &s, error)) return nullptr;
                return std::make_unique<A28Module>(m.id, s);
            });
    }
} g_registration;

}  // namespace

}  // namespace sim
