// The opto-isolated family's model: lines, line events or edge units,
// register 0 with the watchdog in board time (what it does and does not
// model: sim/opto.h).
#include "sim/opto.h"

#include <algorithm>
#include <string>

#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/device.h"

namespace sim {

namespace {
constexpr u64 MS = 1000000ull;
constexpr u32 ALL_LINES = (1u << OPTO_LINES) - 1;
}  // namespace

// The low five bits of the revision pick the register layout: variant 1 differs from the others in
// its events, watchdog and edge handling. The two clock events are owned here as raw pointers and
// deleted in the destructor.
OptoModule::OptoModule(const module_identity& id, const opto_settings& s)
    : ModuleModel(id), variant_(id.revision & 0x1F), s_(s), external_(s.input_levels & ALL_LINES) {
    add_window({window_layout::kind::relocatable, 0x20, 0, false, -1});
    // Output bits are 1 at power-up: every line off.
    reg_[OPTO_R_LEVELS_LOW / 2] = 0xFFFF;
    reg_[OPTO_R_HIGH / 2] = OPTO_HIGH_LEVELS;
    // expire_due checks the deadline again, so an event that comes after a retrigger or a disable
    // changes nothing.
    timer_ = new clock_event([this](u64 due) {
        BusLock lock;
        expire_due(due);
        update_irq();
    });
    driver_ = new clock_event([this](u64 due) {
        BusLock lock;
        while (!pending_.empty() && pending_.front().t <= due) {
            const change c = pending_.front();
            pending_.erase(pending_.begin());
            const u32 before = shown();
            external_ = c.level ? external_ | 1u << c.line : external_ & ~(1u << c.line);
            lines_changed(before);
        }
        if (!pending_.empty()) driver_->schedule(pending_.front().t);
        update_irq();
    });
}

OptoModule::~OptoModule() {
    delete timer_;
    delete driver_;
}

// The config8_high setting fills the upper byte of the revision word: 0x12 ORs in 0x1200. With
// type_zero set, the type word reads 0 whatever the identity holds.
u16 OptoModule::config_read(u8 r) {
    if (r == MREG_TYPE && s_.type_zero) return 0;
    const u16 v = ModuleModel::config_read(r);
    if (r == MREG_REVISION) return static_cast<u16>(v | s_.config8_high << 8);
    return v;
}

// ---- lines --------------------------------------------------------------------------------------

u32 OptoModule::shown() const {
    // Enable bits in the high register sit four places above the level bits, so they move down 4
    // and then up 16. One at bit 4 becomes position 16, in step with the level at bit 0.
    const u32 enables =
        reg_[OPTO_R_ENABLE_LOW / 2] | ((reg_[OPTO_R_HIGH / 2] & OPTO_HIGH_ENABLES) >> 4) << 16;
    const u32 outputs = reg_[OPTO_R_LEVELS_LOW / 2] | (reg_[OPTO_R_HIGH / 2] & OPTO_HIGH_LEVELS)
                                                          << 16;
    // A driven opto_position shows the inverse of its bit.
    const u32 driven = (~outputs & enables) & ALL_LINES;
    // The registers count in positions and external_ counts in lines, so the outside levels are
    // converted to positions, merged and converted back. An enabled position ignores its outside
    // level.
    return opto_to_lines(driven | (opto_to_positions(external_) & ~enables));
}

void OptoModule::lines_changed(u32 before) {
    const u32 now = shown(), diff = before ^ now;
    for (u16 l = 0; l < OPTO_LINES; ++l)
        if (diff >> l & 1) edge(l, now >> l & 1);
}

// Only latches event bits; the caller must run update_irq afterwards to bring the interrupt up to
// date.
void OptoModule::edge(u16 l, bool rising) {
    if (variant_ == 1) {
        for (const opto_unit_place& u : OPTO_UNITS) {
            const u16 f = static_cast<u16>(reg_[u.reg / 2] >> u.in_use & OPTO_UNIT_FIELD);
            if (!(f & 1) || ((f >> 1) & 0x1F) != l || ((f >> 6) & 1) != rising) continue;
            u16& st = reg_[OPTO_R_EVENTS_LOW / 2];
            // For a status mask of two adjacent bits this leaves the upper one: 0x0C & 0x18 is
            // 0x08. The first event sets 0x08, and another before it is cleared sets both, 0x0C.
            const u16 upper = static_cast<u16>(u.status & (u.status << 1));
            st = static_cast<u16>((st & upper) ? (st | u.status) : (st | upper));
        }
        return;
    }
    const u16 high = l >= 16, bit = static_cast<u16>(1u << (l & 15));
    const u16 enable = reg_[(high ? OPTO_R_IRQ_HIGH : OPTO_R_IRQ_LOW) / 2];
    const u16 select = reg_[(high ? OPTO_R_EDGE_HIGH : OPTO_R_EDGE_LOW) / 2];
    // A set select bit latches rising edges and a clear one falling edges, so a line reports one
    // direction at a time.
    if ((enable & bit) && (((select & bit) != 0) == rising))
        reg_[(high ? OPTO_R_EVENTS_HIGH : OPTO_R_EVENTS_LOW) / 2] |= bit;
}

void OptoModule::drive(unsigned l, bool level) {
    BusLock lock;
    if (l >= OPTO_LINES) return;
    const u32 before = shown();
    // The level is remembered even while the output at that position is enabled. It then causes no
    // edge until the enable is dropped.
    external_ = level ? external_ | 1u << l : external_ & ~(1u << l);
    lines_changed(before);
    update_irq();
}

void OptoModule::drive_at(unsigned l, bool level, u64 t) {
    BusLock lock;
    pending_.push_back({t, l, level});
    // The stable sort keeps changes with equal times in the order of the calls, and the front
    // entry is always the next one due.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const change& a, const change& b) { return a.t < b.t; });
    driver_->schedule(pending_.front().t);
}

bool OptoModule::line(unsigned l) {
    BusLock lock;
    return l < OPTO_LINES && (shown() >> l & 1);
}

bool OptoModule::enable_line() {
    BusLock lock;
    return !(reg_[OPTO_R_CONTROL / 2] & OPTO_C_ENABLE_OFF);
}

// Sets or clears the bit that read16 tests: while it is held, readers find the control register
// busy, and after release the next read takes it.
void OptoModule::hold_busy(bool held) {
    BusLock lock;
    u16& c = reg_[OPTO_R_CONTROL / 2];
    c = static_cast<u16>(held ? c | OPTO_C_BUSY : c & ~OPTO_C_BUSY);
}

std::vector<OptoModule::write_entry> OptoModule::write_log() const {
    BusLock lock;
    return log_;
}
u32 OptoModule::writes() const {
    BusLock lock;
    return static_cast<u32>(log_.size());
}

// ---- the watchdog ---------------------------------------------------------------------------------

void OptoModule::trigger(u64 now) {
    u16& c = reg_[OPTO_R_CONTROL / 2];
    c |= OPTO_C_RUNNING;
    // Variant 1 has two fixed periods chosen by one control bit; the others derive theirs from the
    // code bits.
    const u64 period = variant_ == 1 ? ((c & OPTO_C_LONG) ? OPTO_V1_LONG_MS : OPTO_V1_SHORT_MS) * MS
                                     : opto_period_ns(c & OPTO_C_CODE, OPTO_CLOCK_HZ);
    // A retrigger replaces the deadline, so the full period starts again from now.
    deadline_ = now + period;
    running_period_ = true;
    schedule();
}

// Clearing running_period_ makes each trigger expire at most once. The caller updates the
// interrupt.
void OptoModule::expire_due(u64 now) {
    u16& c = reg_[OPTO_R_CONTROL / 2];
    if (!running_period_ || now < deadline_ || !(c & OPTO_C_WD_ENABLE)) return;
    running_period_ = false;
    c |= OPTO_C_EXPIRED;
    if (variant_ == 1)
        reg_[OPTO_R_EVENTS_LOW / 2] |= OPTO_V1_WATCHDOG;
    else
        c |= OPTO_C_WD_EVENT;
}

void OptoModule::schedule() {
    if (running_period_)
        timer_->schedule(deadline_);
    else
        timer_->cancel();
}

// The interrupt is a level worked out from the latched bits, so it drops once the last pending one
// is cleared. The watchdog counts through the events register on variant 1 and through the control
// register on the others.
void OptoModule::update_irq() {
    bool pending = variant_ == 1 ? (reg_[OPTO_R_EVENTS_LOW / 2] & ~OPTO_V1_IGNORED) != 0
                                 : reg_[OPTO_R_EVENTS_LOW / 2] || reg_[OPTO_R_EVENTS_HIGH / 2] ||
                                       (reg_[OPTO_R_CONTROL / 2] & OPTO_C_WD_EVENT);
    set_irq(pending);
}

// ---- registers --------------------------------------------------------------------------------------

u16 OptoModule::peek(u16 r) {
    BusLock lock;
    if (r > OPTO_R_LAST || (r & 1)) return 0;
    if (r == OPTO_R_LEVELS_LOW || r == OPTO_R_HIGH) {
        const u32 p = opto_to_positions(shown());
        // Level bits read back from the actual lines, not from the stored outputs, and inverted: a
        // position that is on reads 0.
        if (r == OPTO_R_LEVELS_LOW) return static_cast<u16>(~p & 0xFFFF);
        return static_cast<u16>((reg_[OPTO_R_HIGH / 2] & OPTO_HIGH_ENABLES) |
                                (~(p >> 16) & OPTO_HIGH_LEVELS));
    }
    return reg_[r / 2];
}

u16 OptoModule::read16(u16 r) {
    const u16 v = peek(r);
    // Works as a test-and-set: v was taken before the bit is set, so one reader sees it clear and
    // later ones see it set. peek has no such effect.
    if (r == OPTO_R_CONTROL && !(v & OPTO_C_BUSY)) reg_[0] |= OPTO_C_BUSY;  // taken by this read
    return v;
}

void OptoModule::write16(u16 r, u16 v) {
    const u64 now = board_time_ns();
    u16& c = reg_[OPTO_R_CONTROL / 2];
    switch (r) {
        case OPTO_R_CONTROL: {
            const u16 old = c;
            // The mask selects which bits the write may store. Without the watchdog setting its
            // bits keep their old values, and the expired flag is never stored directly, only
            // cleared by writing 1.
            u16 mask = s_.watchdog ? 0xFFFF : static_cast<u16>(~OPTO_C_WATCHDOG_BITS);
            if (variant_ != 1) mask = static_cast<u16>(mask & ~OPTO_C_WD_EVENT);
            mask = static_cast<u16>(mask & ~OPTO_C_EXPIRED);
            c = static_cast<u16>((old & ~mask) | (v & mask));
            if (v & OPTO_C_EXPIRED) c = static_cast<u16>(c & ~OPTO_C_EXPIRED);
            if (variant_ != 1 && (v & OPTO_C_WD_EVENT) && s_.watchdog)
                c = static_cast<u16>(c & ~OPTO_C_WD_EVENT);
            if (!s_.watchdog) return;
            if (!(c & OPTO_C_WD_ENABLE)) {
                running_period_ = false;
                schedule();
                return;
            }
            // Variant 1 triggers when the bit changes from its old value, so software must toggle
            // it. The others trigger on each written 1 and do not keep the bit.
            const bool triggered =
                variant_ == 1 ? ((old ^ c) & OPTO_C_TRIGGER) != 0 : (v & OPTO_C_TRIGGER) != 0;
            if (variant_ != 1) c = static_cast<u16>(c & ~OPTO_C_TRIGGER);
            if (triggered) trigger(now);
            return;
        }
        case OPTO_R_HIGH:
            reg_[r / 2] = static_cast<u16>(v & (OPTO_HIGH_LEVELS | OPTO_HIGH_ENABLES));
            return;
        case OPTO_R_ENABLE_LOW:
        case OPTO_R_LEVELS_LOW: reg_[r / 2] = v; return;
        case OPTO_R_EVENTS_HIGH:
        case OPTO_R_EVENTS_LOW:
            // To clear bit 0 of 0x0F, variant 1 software writes 0xFFFE and the others write
            // 0x0001; both leave 0x0E.
            if (variant_ == 1 && r == OPTO_R_EVENTS_LOW)
                reg_[r / 2] &= v;  // write 0 to clear
            else
                reg_[r / 2] = static_cast<u16>(reg_[r / 2] & ~v);
            return;
        case OPTO_R_IRQ_HIGH:
        case OPTO_R_IRQ_LOW: reg_[r / 2] = v; return;
        case OPTO_R_EDGE_HIGH:
        case OPTO_R_EDGE_LOW:
            // Variant 1 has no edge registers, so the write is reported as an unknown access
            // below.
            if (variant_ == 1) break;
            reg_[r / 2] = v;
            return;
        case OPTO_R_SPECIAL: reg_[r / 2] = static_cast<u16>(v & OPTO_SPECIAL_MASK); return;
        default: break;
    }
    unknown_access(r, 2, true);
}

u32 OptoModule::io_read(u32 n, unsigned width) {
    clock_service(false);
    BusLock lock;
    const u16 r = static_cast<u16>(n & ~1u);
    if (r > OPTO_R_LAST || (variant_ == 1 && (r == OPTO_R_EDGE_HIGH || r == OPTO_R_EDGE_LOW))) {
        unknown_access(n, width, false);
        return 0;
    }
    // A byte read still reads the whole word, so reading either half of the control register can
    // take the busy bit.
    const u16 w = read16(r);
    if (width == 1) return (n & 1) ? w >> 8 : w & 0xFF;
    return w;
}

void OptoModule::io_write(u32 n, unsigned width, u32 value) {
    clock_service(false);
    BusLock lock;
    const u16 r = static_cast<u16>(n & ~1u);
    if (r > OPTO_R_LAST) {
        unknown_access(n, width, true);
        return;
    }
    u16 v = static_cast<u16>(value);
    // The missing half comes from the stored word: 0xAB written to the odd byte over 0x1234 gives
    // 0xAB34.
    if (width == 1)
        v = static_cast<u16>((n & 1) ? (reg_[r / 2] & 0x00FF) | (value << 8)
                                     : (reg_[r / 2] & 0xFF00) | (value & 0xFF));
    // The log holds the merged word, and an entry is made even if write16 then rejects the
    // register.
    log_.push_back({board_time_ns(), r, v});
    // Taken before the write so that lines moved by outputs latch edges just as driven inputs do.
    const u32 before = shown();
    write16(r, v);
    lines_changed(before);
    update_irq();
}

namespace {
constexpr setting<opto_settings> OPTO_SETTINGS[] = {
    {"watchdog", 0, 1, field<&opto_settings::watchdog>},
    {"config8_high", 0, 255, field<&opto_settings::config8_high>},
    {"type_zero", 0, 1, field<&opto_settings::type_zero>},
    {"input_levels", 0, (1ll << OPTO_LINES) - 1, field<&opto_settings::input_levels>},
};

struct Registration {
    // Runs during static initialisation, so the model registers itself by name. The factory
    // returns null when the type code or a setting is refused.
    Registration() {
        register_module_model(
            "opto", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                if (!opto_is_type(m.id.type_code)) {
                    *error = "module model 'opto' takes no type " + std::to_string(m.id.type_code);
                    return nullptr;
                }
                opto_settings s;
                if (!read_settings(m, "opto", OPTO_SETTINGS, &s, error)) return nullptr;
                return std::make_unique<OptoModule>(m.id, s);
            });
    }
} g_registration;
}  // namespace

}  // namespace sim
