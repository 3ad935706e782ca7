// The base of every I/O module's model: the configuration registers with a
// fixed role, the I2C port, the windows, the interrupt and DMA requests.

#include <bit>
#include <cstdio>
#include <string>

#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/carrier.h"
#include "sim/clock.h"
#include "sim/dma.h"
#include "sim/module.h"

namespace sim {

bool is_controller_id(u16 id) { return id == 11 || id == 12 || id == 14 || id == 0x600; }

ModuleModel::ModuleModel(const module_identity& id) : id_(id) {
    if (is_controller())
        regs_[MREG_IRQ_CONFIG] = IRQ_CONTROLLER | IRQ_EXTENDED | 0x0002;  // hands out all 16 lines
}

ModuleModel::~ModuleModel() = default;

void ModuleModel::add_window(const window_layout& w) {
    if (windows_.size() >= MREG_WINDOWS) return;
    window_layout s = w;
    // The size is settled first because the size code and the base mask depend on it: 100 becomes
    // 128 with code 7, and a relocatable base of 0x1234 is cut to 0x1200. A size of 0 becomes 1.
    if (s.size == 0 || !std::has_single_bit(s.size))
        s.size = std::bit_ceil(s.size ? s.size : u16(1));
    if (s.size_code < 0) s.size_code = std::countr_zero(s.size);
    if (s.k == window_layout::kind::fixed) s.enabled = true;
    if (s.k == window_layout::kind::relocatable) s.base &= static_cast<u16>(~(s.size - 1));
    windows_.push_back(s);
}

void ModuleModel::set_windows(const std::vector<window_layout>& ws) {
    windows_.clear();
    for (const window_layout& w : ws) add_window(w);
}

void ModuleModel::set_eeprom(std::unique_ptr<I2cEeprom> e, u8 type) {
    eeprom_ = std::move(e);
    eeprom_type_ = type & I2C_EEPROM_TYPE;
    // The bus gets a bare pointer while eeprom_ keeps ownership.
    if (eeprom_) i2c_.add(eeprom_.get());
}

void ModuleModel::add_i2c_slave(I2cSlave* s) { i2c_.add(s); }

// Sets the register directly: unlike config_write, it neither checks usable_lines_ nor tells the
// carrier. The controller bit follows the module's kind and not raw.
void ModuleModel::set_irq_config(u16 raw) {
    u16 fixed = is_controller() ? IRQ_CONTROLLER : 0;
    regs_[MREG_IRQ_CONFIG] = static_cast<u16>((raw & ~(IRQ_CONTROLLER | IRQ_UNCOMPARED)) | fixed);
}

u64 ModuleModel::now_ns() { return board_time_ns(); }

u16 ModuleModel::config_read(u8 r) {
    switch (r) {
        case MREG_TYPE: return id_.type_code == 0x600 ? 6 : id_.type_code;
        case MREG_VARIANT: return id_.variant;
        case MREG_REVISION: return static_cast<u16>((id_.revision & 0x1F) << 3);
        case MREG_I2C: {
            // The driver reads the line as it stands, so a slave's acknowledge or data shows here
            // beside the master's own output bit.
            bool sda = i2c_.sda();
            return static_cast<u16>((i2c_reg_ & (I2C_ENABLE | I2C_SDA_OUT | I2C_SCL)) |
                                    eeprom_type_ | (sda ? I2C_SDA_IN : 0));
        }
        default: break;
    }
    // Bit 1 of the offset chooses between the size code with the enable bit and the base. Odd
    // offsets and windows the module lacks read as 0.
    if (r >= MREG_WINDOW && r < MREG_WINDOW + MREG_WINDOW_STRIDE * MREG_WINDOWS) {
        unsigned n = (r - MREG_WINDOW) / MREG_WINDOW_STRIDE;
        if (n >= windows_.size() || (r & 1)) return 0;
        const window_layout& w = windows_[n];
        if ((r & 2) == 0)
            return static_cast<u16>(((w.size_code << WINDOW_SIZE_SHIFT) & WINDOW_SIZE_MASK) |
                                    (w.enabled ? WINDOW_ENABLE : 0));
        return w.base;
    }
    if (r == MREG_LINE_ENABLE && !is_controller()) return 0;
    return regs_[r];
}

void ModuleModel::config_write(u8 r, u16 value, u16 mask) {
    // Merging with the current value lets a narrow write keep the rest: 0x1234 with value 0x00AB
    // and mask 0x00FF gives 0x12AB.
    u16 old = config_read(r);
    u16 v = static_cast<u16>((old & ~mask) | (value & mask));
    switch (r) {
        case MREG_TYPE:
        case MREG_VARIANT:
        case MREG_REVISION: return;  // read-only identity
        case MREG_SEMAPHORE: regs_[r] = v & 0xFF; return;
        case MREG_I2C: {
            i2c_reg_ = static_cast<u8>(v & (I2C_ENABLE | I2C_SDA_OUT | I2C_SCL));
            bool on = (i2c_reg_ & I2C_ENABLE) != 0;
            // With the port disabled both lines are released high, whatever the other bits say.
            i2c_.drive(!on || (i2c_reg_ & I2C_SCL), !on || (i2c_reg_ & I2C_SDA_OUT));
            return;
        }
        case MREG_IRQ_CONFIG: {
            u16 fixed = is_controller() ? IRQ_CONTROLLER : 0;
            u16 nv = static_cast<u16>((v & ~(IRQ_CONTROLLER | IRQ_UNCOMPARED)) | fixed);
            bool takes_line = !is_controller() && (nv & IRQ_CONFIGURED) && !(nv & IRQ_EXTENDED);
            if (takes_line && !(usable_lines_ & (1u << ((nv >> 4) & 15))))
                return;  // a line it cannot take
            regs_[r] = nv;
            if (carrier_) carrier_->lines_changed();
            return;
        }
        case MREG_LINE_ENABLE:
            if (!is_controller()) return;
            regs_[r] = v;
            if (carrier_) carrier_->lines_changed();
            return;
        default: break;
    }
    if (r >= MREG_WINDOW && r < MREG_WINDOW + MREG_WINDOW_STRIDE * MREG_WINDOWS) {
        unsigned n = (r - MREG_WINDOW) / MREG_WINDOW_STRIDE;
        if (n >= windows_.size() || (r & 1)) return;
        window_layout& w = windows_[n];
        // A fixed window ignores both words. Others take the enable bit, and only a relocatable
        // one takes a base, aligned to its size. Written size bits have no effect.
        if ((r & 2) == 0) {
            if (w.k != window_layout::kind::fixed) w.enabled = (v & WINDOW_ENABLE) != 0;
        } else if (w.k == window_layout::kind::relocatable) {
            w.base = static_cast<u16>(v & ~(w.size - 1));
        }
        return;
    }
    regs_[r] = v;
}

std::string ModuleModel::model_name() const {
    char name[32];
    std::snprintf(name, sizeof name, "module 0x%04X", id_.type_code);
    return name;
}

void ModuleModel::unknown_access(u32 n, unsigned width, bool write) const {
    unimplemented_access(model_name().c_str(), n, width, write);
}

void ModuleModel::driver_error(u32 n, unsigned width, bool write) const {
    driver_error_access(model_name().c_str(), n, width, write);
}

// A model without I/O registers implements none of them.
u32 ModuleModel::io_read(u32 n, unsigned width) {
    unknown_access(n, width, false);
    return 0;
}
void ModuleModel::io_write(u32 n, unsigned width, u32) { unknown_access(n, width, true); }

namespace {
// The channel a key names under a rule: -1 for every channel, N for
// "name_N", -2 when it is not this rule's.
int rule_channel(const std::string& key, const setting_rule& r) {
    const std::string n = r.name;
    if (key == n) return -1;
    // The channel is a single digit, hence the limit of 10. With eight channels gain_ppm_3 gives 3
    // and gain_ppm_9 gives -2.
    if (r.channels > 1 && r.channels <= 10 && key.size() == n.size() + 2 &&
        key.compare(0, n.size(), n) == 0 && key[n.size()] == '_' && key[n.size() + 1] >= '0' &&
        static_cast<unsigned>(key[n.size() + 1] - '0') < r.channels)
        return key[n.size() + 1] - '0';
    return -2;
}
}  // namespace

bool read_settings(const module_entry& m, const char* model, size_t count,
                   const std::function<setting_rule(size_t)>& rule,
                   const std::function<void(size_t, int, i64)>& store, std::string* error) {
    const std::string refusal = std::string("module model '") + model + "' takes no setting '";
    // Each value goes to the first rule whose name and range both fit, so one out of range is
    // refused just like an unknown key. Settings before a refusal are already stored, so on false
    // the caller has to discard its object, as the a4a factory does.
    for (const auto& [key, value] : m.ints) {
        bool taken = false;
        for (size_t i = 0; i < count && !taken; ++i) {
            const setting_rule r = rule(i);
            const int channel = rule_channel(key, r);
            if (channel == -2 || value < r.min || value > r.max) continue;
            store(i, channel, value);
            taken = true;
        }
        if (!taken) {
            *error = refusal + key + "' = " + std::to_string(value);
            return false;
        }
    }
    if (!m.texts.empty()) {
        *error = refusal + m.texts.begin()->first + "'";
        return false;
    }
    return true;
}

void ModuleModel::seed_eeprom(std::vector<u8>&) {}

bool ModuleModel::claims_port(u32 port, u32* n) const {
    for (const window_layout& w : windows_) {
        // The base is tested first so that the difference cannot wrap. Base 0x300 with size 0x80
        // covers 0x300 to 0x37F. If windows overlap the earlier one wins, and *n is written only
        // on a match.
        if (w.enabled && port >= w.base && port - w.base < w.size) {
            *n = port - w.base;
            return true;
        }
    }
    return false;
}

int ModuleModel::configured_line() const {
    u16 c = regs_[MREG_IRQ_CONFIG];
    if (is_controller() || !(c & IRQ_CONFIGURED) || (c & IRQ_EXTENDED)) return -1;
    return (c >> 4) & 15;
}

void ModuleModel::set_irq(bool level) {
    // Callers such as io_read already hold the lock, so BusLock has to nest.
    BusLock lock;
    if (irq_ == level) return;
    irq_ = level;
    if (carrier_) carrier_->lines_changed();
}

void ModuleModel::set_dma_request(bool active) {
    BusLock lock;
    if (dma_ == active) return;
    dma_ = active;
    if (dma_line_ >= 0) {
        unsigned line = static_cast<unsigned>(dma_line_);
        // The request waits until the bus cycle is over. Line and level are captured by value, so
        // the call does not touch the module later.
        after_bus_cycle([line, active] { dma_request(line, active); });
    }
}

}  // namespace sim
