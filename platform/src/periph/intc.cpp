// Interrupt controller (PXA25x layout): ICIP +0x00, ICMR +0x04, ICLR +0x08,
// ICFP +0x0C, ICPR +0x10, ICCR +0x14. The raw pending state is the OR of the
// models' level outputs; ICIP and ICFP are pending & mask, split by ICLR.
// Not modelled: the idle-mode effect of ICCR DIM (the bit is kept), and
// writes to the read-only registers (ignored).

#include <atomic>

#include "board/intc.h"
#include "periph.h"
#include "sim/clock.h"
#include "sim/interrupts.h"

namespace sim::periph {

namespace {

namespace reg = board::intc;

class Intc : public RegisterBlock {
  public:
    Intc() : RegisterBlock("interrupt controller") {}
    std::atomic<u32> levels{0}, icmr{0}, iclr{0}, iccr{0};

    u32 rd(u32 off) override {
        clock_service(false);
        u32 p = levels.load(), m = icmr.load(), l = iclr.load();
        switch (off) {
            case reg::ICIP: return p & m & ~l;
            case reg::ICMR: return m;
            case reg::ICLR: return l;
            case reg::ICFP: return p & m & l;
            case reg::ICPR: return p;
            case reg::ICCR: return iccr.load();
            default: return unimplemented_read(off);
        }
    }
    void wr(u32 off, u32 v, u32 mask) override {
        switch (off) {
            case reg::ICMR: icmr.store(merge(icmr.load(), v, mask)); break;
            case reg::ICLR: iclr.store(merge(iclr.load(), v, mask)); break;
            case reg::ICCR: iccr.store(merge(iccr.load(), v, mask) & reg::ICCR_DIM); break;
            case reg::ICIP:
            case reg::ICFP:
            case reg::ICPR: return;  // read-only
            default: unimplemented_write(off); return;
        }
        interrupt_state_changed();
    }
    void reset() override {
        icmr.store(0);
        iclr.store(0);
        iccr.store(0);
    }
};

Intc& intc() {
    static Intc* m = install_model(board::INTC_BASE, new Intc);
    return *m;
}

__attribute__((constructor(120))) void install() { intc(); }

}  // namespace

u32 intc_irq_pending() {
    auto& m = intc();
    return m.levels.load() & m.icmr.load() & ~m.iclr.load();
}
u32 intc_fiq_pending() {
    auto& m = intc();
    return m.levels.load() & m.icmr.load() & m.iclr.load();
}

}  // namespace sim::periph

namespace sim {

void set_interrupt_level(unsigned source, bool level) {
    if (source > 31) return;
    auto& m = periph::intc();
    u32 bit = 1u << source;
    // A level that stays as it is (a model re-stating its outputs) costs no
    // locked update; a change that races with this look is seen by its own
    // update.
    if (((m.levels.load(std::memory_order_relaxed) & bit) != 0) == level) return;
    u32 old = level ? m.levels.fetch_or(bit) : m.levels.fetch_and(~bit);
    if (((old & bit) != 0) != level) periph::interrupt_state_changed();
}

u32 interrupt_levels() { return periph::intc().levels.load(); }

}  // namespace sim
