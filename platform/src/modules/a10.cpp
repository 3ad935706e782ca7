// The Y-A10 relay module's model: relays, output enables and the watchdog
// in board time (what it does and does not model: sim/a10.h).
#include "sim/a10.h"

#include <string>

#include "sim/board.h"
#include "sim/bus_lock.h"

namespace sim {

namespace {
constexpr u64 MS = 1000000ull;
// The control bits that a write replaces in control_. Clear, acknowledge and arm are acted on once
// in io_write(), from the written value.
constexpr u16 STORED = A10_C_LONG | A10_C_TRIGGER | A10_C_IN_USE | 0xFF00;
}  // namespace

A10Module::A10Module(const module_identity& id) : ModuleModel(id) {
    add_window({window_layout::kind::relocatable, 0x10, 0, false, -1});
    // The callback takes the bus lock itself, since expire() changes registers that the accessors
    // read under it.
    timer_ = new clock_event([this](u64 due) {
        BusLock lock;
        expire(due);
    });
}

A10Module::~A10Module() { delete timer_; }

void A10Module::busy(bool held) {
    BusLock lock;
    busy_ = held;
}

// A contact closes only with both bits set: relay 2 needs bit 2 of relays_ and bit A10_C_ENABLE0 +
// 2 of control_. The range test comes first, so a number out of range gives false before it
// reaches a shift.
bool A10Module::contact(unsigned r) {
    BusLock lock;
    return r < A10_RELAYS && (relays_ >> r & 1) && (control_ >> (A10_C_ENABLE0 + r) & 1);
}

std::vector<A10Module::write_entry> A10Module::write_log() const {
    BusLock lock;
    return log_;
}
u32 A10Module::writes() const {
    BusLock lock;
    return static_cast<u32>(log_.size());
}

// io_read() and io_write() call this with the bus lock already held, so the lock has to nest. Busy
// is merged in here and is not kept in control_.
u16 A10Module::peek(u16 r) {
    BusLock lock;
    switch (r) {
        case A10_R_CONTROL: return static_cast<u16>(control_ | (busy_ ? A10_C_BUSY : 0));
        case A10_R_STATUS: return status_;
        case A10_R_RELAYS: return relays_;
        default: return 0;
    }
}

// Starts a full period from now. The length comes from control_, so a write must store its new
// bits before it calls this.
void A10Module::arm(u64 now) {
    armed_ = true;
    deadline_ = now + ((control_ & A10_C_LONG) ? A10_LONG_MS : A10_SHORT_MS) * MS;
    timer_->schedule(deadline_);
}

void A10Module::expire(u64 now) {
    // A call ahead of the current deadline changes nothing, so a period that was restarted cannot
    // expire on its old time.
    if (!armed_ || !(control_ & A10_C_IN_USE) || now < deadline_) return;
    armed_ = false;
    control_ |= A10_C_STATE;
    status_ |= A10_S_PENDING;
    set_irq(true);
}

u32 A10Module::io_read(u32 n, unsigned width) {
    clock_service(false);
    BusLock lock;
    const u16 r = static_cast<u16>(n & ~1u);
    if (r > A10_R_LAST) {
        unknown_access(n, width, false);
        return 0;
    }
    const u16 w = peek(r);
    if (width == 1) return (n & 1) ? w >> 8 : w & 0xFF;
    return w;
}

void A10Module::io_write(u32 n, unsigned width, u32 value) {
    clock_service(false);
    BusLock lock;
    const u16 r = static_cast<u16>(n & ~1u);
    if (r > A10_R_LAST) {
        unknown_access(n, width, true);
        return;
    }
    u16 v = static_cast<u16>(value);
    // A byte write keeps the other half of the register: 0x12 written to the odd address of a
    // register that reads 0x3456 gives 0x1256.
    if (width == 1)
        v = static_cast<u16>((n & 1) ? (peek(r) & 0x00FF) | (value << 8)
                                     : (peek(r) & 0xFF00) | (value & 0xFF));
    const u64 now = board_time_ns();
    log_.push_back({now, r, v});
    switch (r) {
        case A10_R_CONTROL: {
            const u16 old = control_;
            control_ = static_cast<u16>((control_ & ~STORED & ~A10_C_BUSY) | (v & STORED));
            if (v & (A10_C_CLEAR | A10_C_STATE))
                control_ = static_cast<u16>(control_ & ~A10_C_STATE);
            if (v & A10_C_ACK) status_ = static_cast<u16>(status_ & ~A10_S_PENDING);
            // Taking the module out of use wins over an arm bit in the same write. A changed
            // trigger bit, in either direction, restarts the period only while armed; writing the
            // same level again does not.
            if (!(control_ & A10_C_IN_USE)) {
                armed_ = false;
                timer_->cancel();
            } else if (v & A10_C_ARM) {
                arm(now);
            } else if (armed_ && ((old ^ control_) & A10_C_TRIGGER)) {
                arm(now);
            }
            // The interrupt follows the pending bit, so an acknowledge lowers it within the same
            // write.
            set_irq(status_ & A10_S_PENDING);
            return;
        }
        case A10_R_STATUS: driver_error(n, width, true); return;
        case A10_R_RELAYS: relays_ = v & 0xFF; return;
        default: return;
    }
}

namespace {
struct Registration {
    Registration() {
        register_module_model(
            "a10", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                // It takes no settings.
                if (!read_settings(
                        m, "a10", 0, [](size_t) { return setting_rule{}; }, [](size_t, int, i64) {},
                        error))
                    return nullptr;
                return std::make_unique<A10Module>(m.id);
            });
    }
} g_registration;
}  // namespace

}  // namespace sim
