// The Y-A2B programmable-logic module's model: its bytes through both
// windows and the interrupt register (what it does and does not model:
// sim/a2b.h).
#include "sim/a2b.h"

#include <string>

#include "sim/board.h"
#include "sim/bus_lock.h"

namespace sim {

// Models a module as 256 plain bytes, two of which form an interrupt register. raise() sets bits
// there and asserts the interrupt; a bus read returns and clears them, and the interrupt drops
// once both bytes are zero. Bus writes are stored and logged, while peek and poke reach the bytes
// without those effects.
A2BModule::A2BModule(const module_identity& id) : ModuleModel(id) {
    add_window({window_layout::kind::relocatable, 0x100, 0, false, -1});
}

void A2BModule::raise(u16 bits) {
    BusLock lock;
    // Low byte first: 0x0102 puts 0x02 here and 0x01 in the next byte. Bits already pending stay
    // set.
    bytes_[A2B_R_IRQ] |= bits & 0xFF;
    bytes_[A2B_R_IRQ + 1] |= bits >> 8;
    set_irq(true);
}

u8 A2BModule::peek(u16 a) {
    BusLock lock;
    return bytes_[a & 0xFF];
}
void A2BModule::poke(u16 a, u8 v) {
    BusLock lock;
    bytes_[a & 0xFF] = v;
}

std::vector<A2BModule::write_entry> A2BModule::write_log() const {
    BusLock lock;
    return log_;
}
u32 A2BModule::writes() const {
    BusLock lock;
    return static_cast<u32>(log_.size());
}
u32 A2BModule::irq_reads() const {
    BusLock lock;
    return irq_reads_;
}

u32 A2BModule::io_read(u32 n, unsigned width) {
    BusLock lock;
    const u16 a = static_cast<u16>(n & 0xFF);
    // Refusing odd word accesses also keeps a + 1 within the 256 bytes.
    if (width == 2 && (a & 1)) {
        driver_error(n, width, false);
        return 0;
    }
    u32 v = bytes_[a];
    if (width == 2) v |= u32{bytes_[a + 1]} << 8;
    // A read of the interrupt register clears what it returns.
    for (u16 i = 0; i < width; ++i)
        if (a + i == A2B_R_IRQ || a + i == A2B_R_IRQ + 1) bytes_[a + i] = 0;
    if (a == A2B_R_IRQ || a == A2B_R_IRQ + 1) ++irq_reads_;
    // A byte read clears only its own half, so the interrupt stays up while the other half has
    // bits.
    set_irq(bytes_[A2B_R_IRQ] || bytes_[A2B_R_IRQ + 1]);
    return v;
}

void A2BModule::io_write(u32 n, unsigned width, u32 value) {
    BusLock lock;
    const u16 a = static_cast<u16>(n & 0xFF);
    if (width == 2 && (a & 1)) {
        driver_error(n, width, true);
        return;
    }
    // A refused access has already returned, so it is not logged.
    log_.push_back({a, width, static_cast<u16>(value)});
    bytes_[a] = static_cast<u8>(value);
    if (width == 2) bytes_[a + 1] = static_cast<u8>(value >> 8);
    set_irq(bytes_[A2B_R_IRQ] || bytes_[A2B_R_IRQ + 1]);
}

namespace {
struct Registration {
    Registration() {
        register_module_model(
            "a2b", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                // It takes no settings.
                if (!read_settings(
                        m, "a2b", 0, [](size_t) { return setting_rule{}; }, [](size_t, int, i64) {},
                        error))
                    return nullptr;
                return std::make_unique<A2BModule>(m.id);
            });
    }
} g_registration;
}  // namespace

}  // namespace sim
