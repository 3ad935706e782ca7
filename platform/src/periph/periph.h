// Shared pieces of the processor peripheral models.
#pragma once

#include <mutex>

#include "peku/types.h"
#include "sim/device.h"
#include "sim/periph.h"

namespace sim::periph {

// A block of 32-bit registers. Narrower accesses read the containing word
// shifted down and write the containing word with the lanes outside the
// access masked off (so write-1-to-clear and set/clear registers take only
// the bytes written, and plain registers merge them).
class RegisterBlock : public Device {
  public:
    explicit RegisterBlock(const char* name) : name_(name) {}
    u32 read(u32 offset, unsigned) override {
        u32 shift = (offset & 3) * 8;
        return rd(offset & ~3u) >> shift;
    }
    void write(u32 offset, unsigned width, u32 value) override {
        u32 shift = (offset & 3) * 8;
        u32 mask = width == 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1) << shift;
        wr(offset & ~3u, (value << shift) & mask, mask);
    }
    virtual u32 rd(u32 off) = 0;
    virtual void wr(u32 off, u32 value, u32 mask) = 0;
    // Back to the power-on state.
    virtual void reset() = 0;

    const char* name() const { return name_; }

  protected:
    static u32 merge(u32 old, u32 value, u32 mask) { return (old & ~mask) | (value & mask); }
    // A word the block does not implement: reported, read as 0.
    u32 unimplemented_read(u32 off) const {
        unimplemented_access(name_, off, 4, false);
        return 0;
    }
    void unimplemented_write(u32 off) const { unimplemented_access(name_, off, 4, true); }

  private:
    const char* name_;
};

// Registers a model for reset_peripherals.
void add_model(RegisterBlock* model);

// The window every processor block's model claims from its base.
constexpr u32 BLOCK_WINDOW = 0x100000;

// Makes model the block at base: maps its window and puts it on the reset
// list. Returns the model.
template <class Model>
Model* install_model(u32 base, Model* model) {
    map_device(base, BLOCK_WINDOW, model);
    add_model(model);
    return model;
}

// Model entry points used by other parts of the platform.
void gpio_drive_line(unsigned line, bool level);
bool gpio_line_level(unsigned line);
void dma_request_line(unsigned request, bool active);

// The RTC's registers that a reset other than power-on keeps.
rtc_state rtc_kept();
void rtc_restore(const rtc_state& k);

// The power manager: the cause of a reset on its way (a model that resets
// the board notes it first), and RCSR's cause after a reset.
void note_reset_cause(u32 rcsr_bits);
u32 noted_reset_cause();
void set_reset_cause(u32 rcsr_bits);

// The board image's delivery: the interrupt state changed (a level, the
// mask or the routing), the delivery should look again.
void interrupt_state_changed();

}  // namespace sim::periph

namespace sim::periph {
// The interrupt controller's outputs, read without the access layer.
u32 intc_irq_pending();
u32 intc_fiq_pending();
}  // namespace sim::periph
