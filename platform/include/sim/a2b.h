// The Y-A2B programmable-logic module's model ("a2b"): 256 bytes of
// registers with no meaning of their own (peku/a2b.h), read and written
// through the byte window (one byte at a) and the word window (the word at
// even a: bytes a and a + 1). Register 16-17 is the interrupt register:
// raise() sets its bits, a read of it clears what it returns, and the
// module line is set while it is not 0.
// Settings: none. Not modelled: any loaded logic, bus timing; a word access
// at an odd address is a driver error.
#pragma once

#include <vector>

#include "peku/a2b.h"
#include "sim/module.h"

namespace sim {

class A2BModule : public ModuleModel {
  public:
    explicit A2BModule(const module_identity& id);

    // Hooks for tests: interrupt bits raised; a byte's stored value.
    void raise(u16 bits);
    u8 peek(u16 a);
    void poke(u16 a, u8 v);

    struct write_entry {
        u16 address;
        unsigned width;
        u16 value;
    };
    std::vector<write_entry> write_log() const;
    u32 writes() const;
    u32 irq_reads() const;

    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;

  private:
    u8 bytes_[256] = {};
    std::vector<write_entry> log_;
    u32 irq_reads_ = 0;
};

}  // namespace sim
