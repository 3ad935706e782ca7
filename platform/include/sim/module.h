// The base of every I/O module's model on the module bus: the configuration
// registers every module has (identity, EEPROM busy byte, the bit-banged
// I2C port with the EEPROM and further slaves on it, the host-link pair,
// the window pairs, the interrupt configuration and, on controllers, the
// line enable mask), its I/O registers behind its windows, its interrupt
// request as a level on its configured line, its DMA request and its use of
// the board clock. A module type's model derives from it and implements its
// I/O registers with their side effects.
//
// Not modelled: bus cycle timing, module resets other than the board's, and
// registers a derived model does not implement (they hold what was written).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "peku/module_bus.h"
#include "peku/types.h"
#include "sim/i2c.h"

namespace sim {

class Carrier;

struct window_layout {
    enum class kind {
        fixed,        // always enabled, base cannot be written
        switchable,   // enable bit writable, base cannot be written
        relocatable,  // enable bit writable, base bits ~(size - 1) writable
    };
    kind k = kind::relocatable;
    u16 size = 0x100;  // ports; a power of two
    u16 base = 0;
    bool enabled = false;
    int size_code = -1;  // bits 2-7 of the control word; -1: log2(size)
};

struct module_identity {
    u16 type_code = 0;  // module id; register 4 holds it (6 for 0x600)
    u16 variant = 0;    // register 6
    u16 revision = 0;   // register 8 bits 3-7
};

// Module ids of controllers, which hand out interrupt lines.
bool is_controller_id(u16 id);

// Configuration register numbers and bits: peku/module_bus.h.

struct module_entry;  // sim/board.h

// ---- a model's settings ------------------------------------------------------------

// One integer setting a model takes from its entry's settings table: its
// name, the values it takes (min to max) and where it goes in the model's
// settings record. A per-channel row (channels above 1) takes "name" for
// every channel and "name_N" (N below channels) for one.
template <class S>
struct setting {
    const char* name;
    i64 min, max;
    void (*store)(S& settings, unsigned channel, i64 value);
    unsigned channels = 1;
};

template <class M>
struct member_of;
template <class S, class T>
struct member_of<T S::*> {
    using record = S;
    using type = T;
};
// The store of a row that sets one field of the record (of an array field,
// the channel's element): sim::field<&a28_settings::logic_level>.
template <auto Field>
void field(typename member_of<decltype(Field)>::record& s, unsigned channel, i64 v) {
    using T = typename member_of<decltype(Field)>::type;
    if constexpr (std::is_array_v<T>)
        (s.*Field)[channel] = static_cast<std::remove_extent_t<T>>(v);
    else
        s.*Field = static_cast<T>(v);
}

// What the one reading of settings needs of a row.
struct setting_rule {
    const char* name;
    i64 min, max;
    unsigned channels;
};
// Reads the entry's settings by count rules: each integer setting goes to
// store(row, channel or -1 for every channel, value); a setting no rule
// names, a value out of its rule's range or a text setting: false with
// *error "module model 'M' takes no setting 'K' = V" ('K' alone for a
// text).
bool read_settings(const module_entry& m, const char* model, size_t count,
                   const std::function<setting_rule(size_t)>& rule,
                   const std::function<void(size_t, int, i64)>& store, std::string* error);
// The same over a model's table into *out.
template <class S, size_t N>
bool read_settings(const module_entry& m, const char* model, const setting<S> (&rows)[N], S* out,
                   std::string* error) {
    return read_settings(
        m, model, N,
        [&](size_t i) {
            return setting_rule{rows[i].name, rows[i].min, rows[i].max, rows[i].channels};
        },
        [&](size_t i, int channel, i64 v) {
            for (unsigned c = 0; c < rows[i].channels; ++c)
                if (channel < 0 || static_cast<unsigned>(channel) == c) rows[i].store(*out, c, v);
        },
        error);
}

class ModuleModel {
  public:
    explicit ModuleModel(const module_identity& id);
    virtual ~ModuleModel();
    ModuleModel(const ModuleModel&) = delete;
    ModuleModel& operator=(const ModuleModel&) = delete;

    // Set-up, before the module goes on the bus.
    void add_window(const window_layout& w);
    void set_windows(const std::vector<window_layout>& ws);
    // The EEPROM and its type code (bits 0-2 of register 24: 2 or 3 for
    // device 0xA0, 4 for 0xAE; 0 no EEPROM).
    void set_eeprom(std::unique_ptr<I2cEeprom> e, u8 type);
    void add_i2c_slave(I2cSlave* s);  // owned by the derived model
    void set_usable_lines(u16 mask) { usable_lines_ = mask; }
    void set_irq_config(u16 raw);
    void set_dma_line(int request) { dma_line_ = request; }

    const module_identity& identity() const { return id_; }
    bool is_controller() const { return is_controller_id(id_.type_code); }
    u8 bus_address() const { return address_; }
    Carrier* carrier() const { return carrier_; }

    // Configuration space, under the bus lock. mask selects the bits the
    // access writes (0x00FF through the 8-bit view).
    virtual u16 config_read(u8 r);
    virtual void config_write(u8 r, u16 value, u16 mask);
    // I/O registers: n is the port less the window base.
    // What logs name the model by: "module 0x" and its type code.
    std::string model_name() const;
    virtual u32 io_read(u32 n, unsigned width);
    virtual void io_write(u32 n, unsigned width, u32 value);
    // Adds what the factory leaves in a fresh EEPROM image (one built from
    // the identity, before its first use); the base adds nothing.
    virtual void seed_eeprom(std::vector<u8>& image);

    // The window that holds a port, as n from its base.
    bool claims_port(u32 port, u32* n) const;
    const std::vector<window_layout>& windows() const { return windows_; }

    // The interrupt request: a level on the configured line.
    void set_irq(bool level);
    bool irq_level() const { return irq_; }
    // The line the module's register 128 configures, or -1.
    int configured_line() const;
    u16 line_enable_mask() const { return regs_[MREG_LINE_ENABLE]; }
    // The DMA request on the line the board routes for the module.
    void set_dma_request(bool active);
    bool dma_request_active() const { return dma_; }

    I2cEeprom* eeprom() { return eeprom_.get(); }
    I2cBus& i2c() { return i2c_; }

  protected:
    // Board time in ns, for models whose registers follow time.
    static u64 now_ns();
    // The one path of an access the model does not implement (n from the
    // window base): counted every time and logged once per model and
    // offset (sim/device.h); a read of it answers 0, a write is dropped.
    void unknown_access(u32 n, unsigned width, bool write) const;
    // A driver's error, counted and logged apart: a write to a register the
    // module only reads out, or a read of one it only takes. The access
    // changes nothing.
    void driver_error(u32 n, unsigned width, bool write) const;

    u16 regs_[256] = {};

  private:
    friend class Carrier;
    module_identity id_;
    Carrier* carrier_ = nullptr;
    u8 address_ = 0;
    std::vector<window_layout> windows_;
    std::unique_ptr<I2cEeprom> eeprom_;
    u8 eeprom_type_ = 0;
    I2cBus i2c_;
    u8 i2c_reg_ = I2C_SDA_OUT | I2C_SCL;
    u16 usable_lines_ = 0xFFFF;
    bool irq_ = false, dma_ = false;
    int dma_line_ = -1;
};

}  // namespace sim
