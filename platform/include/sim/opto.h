// The opto-isolated I/O family's model ("opto", every type of the family:
// the board's type code says which): twenty lines on one register set
// (peku/opto.h), the variant from configuration register 8 bits 3-7 (the
// module revision), line events, the module watchdog and the enable line.
//
// Lines by register position. A position whose drive enable is set (register
// 4 for 0-15, register 2 bits 4-7 for 16-19) shows the inverse of its output
// bit (register 6, register 2 bits 0-3); any other position shows its
// external level (hooks, the input_levels setting). Reads of the level
// registers give the inverse of what each line shows. The output bits are 1
// at power-up (lines off).
// Events. Variants 2 and up: per line (registers 8/10 status, write 1 to
// clear; 12/14 enables; 16/18 edge select, set = rising), by line number.
// Variant 1: three edge units in registers 12 and 14 (in use, line, edge
// bit set = rising); an edge sets the unit's upper status bit in register
// 10, a further edge before it was cleared also the lower one; register 10
// is write-0-to-clear, bit 15 the watchdog.
// Register 0. Bit 15 busy: a read that finds it clear returns it clear and
// takes it (it then reads set), a write stores it as written; hold_busy is
// another party holding it. The watchdog bits (11, 8-4, 3-0) are writable
// only when the module has a watchdog (setting watchdog, 1 by default).
// Bit 11 enables the watchdog; a trigger (variant 1: a change of bit 8;
// others: a write with bit 8) while it is enabled starts the period again
// and sets bit 7 (running); bit 7 is also written as given. When a period
// passes without a trigger: bit 14 (expired) and, on variants 2 and up, bit
// 5 (event; write 1 to clear), on variant 1 register 10 bit 15. Bit 14 is
// write-1-to-clear. Period: variant 1 200 ms, or 1600 ms with bit 6; others
// (code + 1) x 3 x 2^20 cycles of 33 MHz. Bits 9 and 10 (enable line claim
// and state) store what is written; enable_line() tells what bit 10 drives.
// The module line is any pending event (unit or line status, watchdog).
// Register 20 bits 0-1 store; registers 8-20 beyond these bits read 0.
// Settings: watchdog (0/1), config8_high (configuration register 8's high
// byte, 0-255), type_zero (configuration register 4 reads 0, 0/1),
// input_levels (external levels of lines 0-19, bit = line).
// Not modelled: bus timing, the line filters, the module clock other than 33
// MHz, and registers above 20 (logged once per offset, as writes to the read-
// only bits are counted).
#pragma once

#include <vector>

#include "peku/opto.h"
#include "sim/clock.h"
#include "sim/module.h"

namespace sim {

struct opto_settings {
    bool watchdog = true;
    u8 config8_high = 0;
    bool type_zero = false;
    u32 input_levels = 0;
};

class OptoModule : public ModuleModel {
  public:
    OptoModule(const module_identity& id, const opto_settings& s);
    ~OptoModule() override;

    u16 variant() const { return variant_; }

    // Hooks for tests: an external level now or at a board time; what a line
    // shows; the enable line (true: on); another party holding bit 15.
    void drive(unsigned line, bool level);
    void drive_at(unsigned line, bool level, u64 t_ns);
    bool line(unsigned line);
    bool enable_line();
    void hold_busy(bool held);

    struct write_entry {
        u64 t_ns;
        u16 reg;
        u16 value;
    };
    std::vector<write_entry> write_log() const;
    u32 writes() const;
    // A register's stored value, without a read's side effects.
    u16 peek(u16 reg);

    u16 config_read(u8 r) override;
    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;

  private:
    u16 read16(u16 r);
    void write16(u16 r, u16 v);
    u32 shown() const;  // line bits
    void lines_changed(u32 before);
    void edge(u16 line, bool rising);
    void trigger(u64 now);
    void expire_due(u64 now);
    void schedule();
    void update_irq();

    u16 variant_;
    opto_settings s_;
    u32 external_;
    u16 reg_[OPTO_R_LAST / 2 + 1] = {};
    bool running_period_ = false;
    u64 deadline_ = 0;
    std::vector<write_entry> log_;
    struct change {
        u64 t;
        unsigned line;
        bool level;
    };
    std::vector<change> pending_;
    clock_event* timer_;
    clock_event* driver_;
};

}  // namespace sim
