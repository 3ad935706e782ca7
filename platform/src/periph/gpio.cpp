// GPIO (PXA25x layout, 85 lines in three words): GPLR +0x00, GPDR +0x0C,
// GPSR +0x18, GPCR +0x24, GRER +0x30, GFER +0x3C, GEDR +0x48 (write 1 to
// clear), GAFR0_L-GAFR2_U +0x54-0x68. A pin's level is its output latch
// while it is an output, else the level its driver (a device model or a
// test) puts on it; GPIO 15 reads high unless driven. Edges of the pin level
// enabled in GRER or GFER set GEDR; GEDR bit 0 is source 8, bit 1 source 9,
// the others source 10. Not modelled: the alternate functions themselves
// (GAFR is kept), pull resistors, sleep-mode registers.

#include "board/gpio.h"
#include "board/intc.h"
#include "periph.h"
#include "sim/gpio.h"
#include "sim/interrupts.h"

namespace sim::periph {

namespace {

namespace reg = board::gpio;
constexpr u32 GAFR_END = reg::GAFR2_U + 4;

constexpr u32 WORD_MASK[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0x001FFFFFu};  // lines 0-84

class Gpio : public RegisterBlock {
  public:
    Gpio() : RegisterBlock("GPIO") {}
    u32 rd(u32 off) override {
        std::lock_guard<std::mutex> g(lock_);
        unsigned w = (off % 12) / 4;
        if (off < reg::GPDR0) return level(w);
        if (off < reg::GPSR0) return gpdr_[w];
        if (off < reg::GRER0) return 0;  // GPSR and GPCR are write-only
        if (off < reg::GFER0) return grer_[w];
        if (off < reg::GEDR0) return gfer_[w];
        if (off < reg::GAFR0_L) return gedr_[w];
        if (off < GAFR_END) return gafr_[(off - reg::GAFR0_L) / 4];
        return unimplemented_read(off);
    }

    void wr(u32 off, u32 v, u32 mask) override {
        std::lock_guard<std::mutex> g(lock_);
        unsigned w = (off % 12) / 4;
        u32 before[3] = {level(0), level(1), level(2)};
        if (off < reg::GPDR0) return;  // GPLR is read-only
        if (off < reg::GPSR0)
            gpdr_[w] = merge(gpdr_[w], v, mask) & WORD_MASK[w];
        else if (off < reg::GPCR0)
            out_[w] |= v & WORD_MASK[w];
        else if (off < reg::GRER0)
            out_[w] &= ~v;
        else if (off < reg::GFER0)
            grer_[w] = merge(grer_[w], v, mask) & WORD_MASK[w];
        else if (off < reg::GEDR0)
            gfer_[w] = merge(gfer_[w], v, mask) & WORD_MASK[w];
        else if (off < reg::GAFR0_L)
            gedr_[w] &= ~v;
        else if (off < GAFR_END)
            gafr_[(off - reg::GAFR0_L) / 4] = merge(gafr_[(off - reg::GAFR0_L) / 4], v, mask);
        else
            return unimplemented_write(off);
        detect(before);
    }

    void reset() override {
        std::lock_guard<std::mutex> g(lock_);
        for (unsigned w = 0; w < 3; ++w) gpdr_[w] = out_[w] = grer_[w] = gfer_[w] = gedr_[w] = 0;
        for (u32& a : gafr_) a = 0;
        levels();
    }

    void drive(unsigned line, bool high) {
        std::lock_guard<std::mutex> g(lock_);
        u32 before[3] = {level(0), level(1), level(2)};
        unsigned w = line / 32;
        u32 bit = 1u << (line % 32);
        driven_[w] = high ? (driven_[w] | bit) : (driven_[w] & ~bit);
        detect(before);
    }

    bool line_level(unsigned line) {
        std::lock_guard<std::mutex> g(lock_);
        return (level(line / 32) >> (line % 32)) & 1;
    }

  private:
    std::mutex lock_;
    u32 driven_[3] = {board::gpio_bit(board::GPIO_FIQ_READY), 0, 0};  // input levels; GPIO 15 high
    u32 out_[3] = {}, gpdr_[3] = {}, grer_[3] = {}, gfer_[3] = {}, gedr_[3] = {};
    u32 gafr_[6] = {};

    u32 level(unsigned w) const {
        return ((gpdr_[w] & out_[w]) | (~gpdr_[w] & driven_[w])) & WORD_MASK[w];
    }

    void detect(const u32* before) {
        for (unsigned w = 0; w < 3; ++w) {
            u32 now = level(w);
            u32 rise = ~before[w] & now, fall = before[w] & ~now;
            gedr_[w] |= (rise & grer_[w]) | (fall & gfer_[w]);
        }
        levels();
    }

    void levels() {
        set_interrupt_level(board::IRQ_GPIO0, gedr_[0] & 1);
        set_interrupt_level(board::IRQ_GPIO1, gedr_[0] & 2);
        set_interrupt_level(board::IRQ_GPIO_X, (gedr_[0] & ~3u) | gedr_[1] | gedr_[2]);
    }
};

Gpio& gpio() {
    static Gpio* m = install_model(board::GPIO_BASE, new Gpio);
    return *m;
}

__attribute__((constructor(120))) void install() { gpio(); }

}  // namespace

void gpio_drive_line(unsigned line, bool level) {
    if (line < reg::LINES) gpio().drive(line, level);
}
bool gpio_line_level(unsigned line) { return line < reg::LINES && gpio().line_level(line); }

}  // namespace sim::periph
