// Power manager (PXA25x layout): RCSR +0x30, the reset controller status
// (bit 0 HWR hardware reset, 1 WDR watchdog, 2 SMR sleep, 3 GPR GPIO reset;
// write 1 to clear). A power-on reset leaves HWR; a reset for another cause
// leaves that cause's bit (sim::reset_peripherals with the kept state).
// Not modelled: the sleep and wake-up registers (PMCR, PSSR, PSPR, PWER, the
// edge and GPIO sleep registers, PCFR, PGSR, PMFW), reported as unimplemented
// and read as 0.

#include "board/power.h"
#include "periph.h"

namespace sim::periph {

namespace {

class PowerManager : public RegisterBlock {
  public:
    PowerManager() : RegisterBlock("power manager") {}
    u32 rd(u32 off) override {
        if (off != board::power::RCSR) return unimplemented_read(off);
        std::lock_guard<std::mutex> g(lock_);
        return rcsr_;
    }
    void wr(u32 off, u32 v, u32) override {
        if (off != board::power::RCSR) return unimplemented_write(off);
        std::lock_guard<std::mutex> g(lock_);
        rcsr_ &= ~(v & board::RCSR_ALL);
    }
    void reset() override {
        std::lock_guard<std::mutex> g(lock_);
        rcsr_ = board::RCSR_HWR;
        pending_ = 0;
    }
    void set_cause(u32 bits) {
        std::lock_guard<std::mutex> g(lock_);
        rcsr_ = bits & board::RCSR_ALL;
    }
    void note(u32 bits) {
        std::lock_guard<std::mutex> g(lock_);
        pending_ = bits & board::RCSR_ALL;
    }
    u32 pending() {
        std::lock_guard<std::mutex> g(lock_);
        return pending_;
    }

  private:
    std::mutex lock_;
    u32 rcsr_ = board::RCSR_HWR;
    u32 pending_ = 0;  // the cause of a reset on its way
};

PowerManager* g_power;

__attribute__((constructor(120))) void install() {
    g_power = install_model(board::POWER_BASE, new PowerManager);
    g_power->reset();
}

}  // namespace

void note_reset_cause(u32 rcsr_bits) { g_power->note(rcsr_bits); }
u32 noted_reset_cause() { return g_power->pending(); }
void set_reset_cause(u32 rcsr_bits) { g_power->set_cause(rcsr_bits); }

}  // namespace sim::periph
