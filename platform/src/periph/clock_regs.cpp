// Clock registers (PXA25x layout): CCCR +0x00 (core clock configuration,
// kept as written), CKEN +0x04 (clock enables, kept), OSCC +0x08 (bit 0 OOK
// the 32.768 kHz oscillator is stable, bit 1 OON it is on; the board runs
// it, so the word reads non-zero and the RTC trim choice takes 0x7FFF). Not
// modelled: a clock change does not change any rate of the simulation.

#include "board/clock_regs.h"
#include "periph.h"

namespace sim::periph {

namespace {

namespace regs = board::clock_regs;

class ClockRegs : public RegisterBlock {
  public:
    ClockRegs() : RegisterBlock("clock registers") {}
    u32 rd(u32 off) override {
        std::lock_guard<std::mutex> g(lock_);
        switch (off) {
            case regs::CCCR: return cccr_;
            case regs::CKEN: return cken_;
            case regs::OSCC: return oscc_;
            default: return unimplemented_read(off);
        }
    }
    void wr(u32 off, u32 v, u32 mask) override {
        std::lock_guard<std::mutex> g(lock_);
        switch (off) {
            case regs::CCCR: cccr_ = merge(cccr_, v, mask) & 0x3FF; break;
            case regs::CKEN: cken_ = merge(cken_, v, mask) & 0x1FFFF; break;
            case regs::OSCC: oscc_ |= v & board::OSCC_OON; break;  // OON can only be set
            default: unimplemented_write(off); break;
        }
    }
    void reset() override {
        std::lock_guard<std::mutex> g(lock_);
        cccr_ = 0x121;
        cken_ = 0x17DEF;
        oscc_ = board::OSCC_OOK | board::OSCC_OON;
    }

  private:
    std::mutex lock_;
    u32 cccr_ = 0x121, cken_ = 0x17DEF, oscc_ = board::OSCC_OOK | board::OSCC_OON;
};

__attribute__((constructor(120))) void install() {
    install_model(board::CLOCK_BASE, new ClockRegs);
}

}  // namespace

}  // namespace sim::periph
