// The test module model.

#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/test_module.h"

namespace sim {

// A temperature sensor on the module's I2C bus: a pointer byte, then two
// bytes of temperature, high byte first.
class TestModule::Sensor : public I2cSlave {
  public:
    // Counts in 1/256 degree: 25 * 256 is 0x1900, sent as 0x19 and then 0x00.
    int value = 25 * 256;
    u8 address() const override { return 0x92; }
    bool select(bool read) override {
        // Each read transfer starts again at the high byte; without this a second read would
        // return only low bytes.
        if (read) index_ = 0;
        return true;
    }
    // Written bytes are acknowledged and dropped, so the pointer byte selects nothing.
    bool write_byte(u8) override { return true; }
    u8 read_byte() override {
        u16 v = static_cast<u16>(value);
        return index_++ == 0 ? static_cast<u8>(v >> 8) : static_cast<u8>(v);
    }

  private:
    int index_ = 0;
};

TestModule::TestModule(const module_identity& id, unsigned fifo_depth, bool sensor, int temperature)
    : ModuleModel(id), depth_(fifo_depth) {
    add_window({window_layout::kind::relocatable, 0x100, 0, false, -1});
    if (sensor) {
        sensor_ = std::make_unique<Sensor>();
        sensor_->value = temperature * 256;
        // The bus gets a plain pointer while sensor_ keeps ownership.
        add_i2c_slave(sensor_.get());
    }
}

TestModule::~TestModule() = default;

void TestModule::set_temperature(int t) {
    BusLock lock;
    // The value is stored as given, in 1/256 degree; without a sensor the call does nothing.
    if (sensor_) sensor_->value = t;
}

void TestModule::raise() {
    BusLock lock;
    status_ |= 1;
    ++events_;
    update();
}

// Must follow each change of status_ or control_. An event raised while control bit 0 is clear
// stays latched and interrupts once that bit is set.
void TestModule::update() {
    ModuleModel::set_irq((status_ & 1) && (control_ & 1));
    set_dma_request((control_ & 2) != 0);
}

u16 TestModule::word_read(u32 n) {
    switch (n) {
        case 0x00: return data_;
        // Bit 1, data waiting, is worked out from the FIFO on each read and never stored.
        case 0x02: return static_cast<u16>(status_ | (fifo_.empty() ? 0 : 2));
        case 0x04: return control_;
        case 0x06: {
            if (fifo_.empty()) return 0;
            u16 v = fifo_.front();
            fifo_.pop_front();
            return v;
        }
        // Reading the event count also resets it to zero.
        case 0x08: {
            u16 v = events_;
            events_ = 0;
            return v;
        }
        case 0x0A: return index_;
        // Reads and writes share the index and both advance it. The mask wraps it within 256
        // words: after 0xFF comes word 0.
        case 0x0C: return memory_[index_++ & 0xFF];
        // Reading the low half latches the high half, so 0x10 must be read before 0x12. At 0x12345
        // microseconds they give 0x2345 and 1.
        case 0x10: {
            u64 us = now_ns() / 1000;
            time_hi_ = static_cast<u16>(us >> 16);
            return static_cast<u16>(us);
        }
        case 0x12: return time_hi_;
        default: unknown_access(n, 2, false); return 0;
    }
}

void TestModule::word_write(u32 n, u16 v) {
    switch (n) {
        case 0x00: data_ = v; break;
        // Writing 1 clears the event and overflow bits, 0 and 2.
        case 0x02: status_ = static_cast<u16>(status_ & ~(v & 5)); break;
        case 0x04:
            control_ = v & 3;
            // Bit 8 raises an event as raise() does, and is not kept in control_.
            if (v & 0x100) {
                status_ |= 1;
                ++events_;
            }
            break;
        case 0x06:
            // A word written to a full FIFO is lost and sets status bit 2.
            if (fifo_.size() < depth_)
                fifo_.push_back(v);
            else
                status_ |= 4;
            break;
        case 0x0A: index_ = v; break;
        case 0x0C: memory_[index_++ & 0xFF] = v; break;
        case 0x08:
        case 0x10:
        case 0x12: return;  // read-only
        default: unknown_access(n, 2, true); return;
    }
    update();
}

u32 TestModule::io_read(u32 n, unsigned width) {
    // Side effects happen for the whole word, so a byte read at 0x06 still removes a full entry.
    u16 w = word_read(n & ~1u);
    if (width == 1) return (n & 1) ? w >> 8 : w & 0xFF;
    // The low word is read first, so a 32-bit read at 0x10 returns one consistent time.
    if (width == 4) return w | (u32(word_read((n & ~1u) + 2)) << 16);
    return w;
}

void TestModule::io_write(u32 n, unsigned width, u32 value) {
    // Counts accesses, not words: a 32-bit write adds one.
    ++writes_;
    if (width == 4) {
        word_write(n & ~1u, static_cast<u16>(value));
        word_write((n & ~1u) + 2, static_cast<u16>(value >> 16));
    } else if (width == 1 && (n & 1)) {
        // The other byte is written as zero, not merged: 0xAB at an odd offset writes 0xAB00.
        word_write(n & ~1u, static_cast<u16>(value << 8));
    } else {
        word_write(n & ~1u, static_cast<u16>(value));
    }
}

namespace {

struct test_settings {
    i64 fifo_depth = 16;
    bool temperature_sensor = false;
    i64 temperature = 25;
};
constexpr setting<test_settings> TEST_SETTINGS[] = {
    {"fifo_depth", 1, 1024, field<&test_settings::fifo_depth>},
    {"temperature_sensor", 0, 1, field<&test_settings::temperature_sensor>},
    {"temperature", -55, 125, field<&test_settings::temperature>},
};

// Registers the "test" model during static initialisation; settings that cannot be read yield a
// null model.
struct Registration {
    Registration() {
        register_module_model(
            "test", [](const module_entry& m, std::string* error) -> std::unique_ptr<ModuleModel> {
                test_settings s;
                if (!read_settings(m, "test", TEST_SETTINGS, &s, error)) return nullptr;
                return std::make_unique<TestModule>(m.id, unsigned(s.fifo_depth),
                                                    s.temperature_sensor, int(s.temperature));
            });
    }
} g_registration;

}  // namespace

}  // namespace sim
