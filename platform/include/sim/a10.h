// The Y-A10 relay module's model ("a10"): eight relays and the module
// watchdog (peku/a10.h).
//
// Control register: bit 0 busy (read only; busy() sets it as another
// party); bits 2 (time 1600 ms, else 200 ms), 3 (trigger), 7 (in use) and
// 8-15 (relay output enables) store what is written; any change of bit 3
// retriggers a running watchdog; bits 1 (arm: the watchdog starts), 4
// (clear the pending interrupt), 5 and 6 (clear the state) act when written
// as 1 and read 0, bit 6 reading the state. Armed and in use, the watchdog
// expires its time after the last arm or trigger: state bit 6, status bit 4
// (pending) and the module line, once, until it is armed again. Writing bit
// 7 as 0 stops it.
// Relays: register 4 bits 0-7; a relay's contact is closed while its bit and
// its output enable are both set.
// Settings: none. Not modelled: contact bounce and switching times, bus
// timing; other registers are unknown accesses.
#pragma once

#include <vector>

#include "peku/a10.h"
#include "sim/clock.h"
#include "sim/module.h"

namespace sim {

class A10Module : public ModuleModel {
  public:
    explicit A10Module(const module_identity& id);
    ~A10Module() override;

    // Hooks for tests: another party's busy bit; a relay's contact.
    void busy(bool held);
    bool contact(unsigned relay);

    struct write_entry {
        u64 t_ns;
        u16 reg;
        u16 value;
    };
    std::vector<write_entry> write_log() const;
    u32 writes() const;
    u16 peek(u16 reg);

    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;

  private:
    void arm(u64 now);
    void expire(u64 now);

    u16 control_ = 0, status_ = 0, relays_ = 0;
    bool busy_ = false, armed_ = false;
    u64 deadline_ = 0;
    std::vector<write_entry> log_;
    clock_event* timer_;
};

}  // namespace sim
