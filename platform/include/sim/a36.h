// The Y-A36 counter/timer module's model ("a36"): three 16-bit counters
// driven through one command register, twelve inputs, eight outputs, the
// bit line, four event lines, two time-base outputs and the module
// interrupt, in both generations (peku/a36.h), in board time.
//
// What it settles:
// - Register 0 is the identification word of the setting `ident` (0x0401
//   older, 0x0501 newer by default). Inputs: levels from the setting
//   `input_levels` and the tests' hooks (now or at a board time); registers
//   6 and 10 both read them inverted (bit i clear: input i high, bits 12-15
//   read 1).
// - An input edge (rising when register 26 has its bit, else falling) sets
//   its cause bit in register 22, unless register 16 gives its pair to a
//   counter. Registers 22 and 24 are write-1-to-clear (24 set by a hook;
//   a hook makes causes of 22 stick).
//   The module line is (22 & 20) != 0.
// - Register 14: a write changes output i where bit 2i + 1 is set, to bit
//   2i; a read gives output i in bit i, outputs 1 and 2 as their time bases
//   drive them.
// - Register 124: a read that finds bit 0 clear sets it (the reader holds
//   the module); a write stores it; a hook is another holder.
// - Registers 2, 4, 8, 12, 16, 20, 26, 28, 30, 46, 48, 50, 52 and the
//   counters' mode, line, auxiliary, select and preset registers store what
//   is written (so 28, 30, 46, 48 outlive a driver's restart).
// - Counters: register 94 runs stop, load (count := preset), latch (copy
//   into the latch, status bit 3) and start, in that order, for the counters
//   of bits 5-7. Status 34 + 4k: bit 0 running, bit 3 a latched value not
//   yet read; 36 + 4k reads the latched value once (clearing bit 3), else
//   the live count. Select n (70 + 10k, 1..20) counts one per step of row
//   n; select 0 counts the selected edges of input k. Functions (mode bits
//   0-3): 2 and 4 count down (cause B at the wrap below 0), 5 is a timer
//   (down from the preset; cause B at each period end, then reloaded when
//   the auxiliary register's bits 4-5 hold k + 1, stopped when bits 2-3
//   do); bit 0 of the auxiliary register restarts the timer at each period
//   end of counter 0; every other function counts up (cause A at the wrap);
//   9 to 0xC also copy the count into the latch on an edge of the event
//   line of function 0 (register 66 + 10k), raising cause C.
// - Causes: counter 0 A 0x1000, B 0x2000, C 0x2000 (0x4000 in function
//   0xC); counters 1 and 2 the input pair that register 16 gives them (A the
//   first, B and C the second), none without.
// - Time bases: output n (1, 2) follows register 12's mode bits: 3 static
//   at level bit 6/7, 2 pulse, else register 14. Pulse, newer module: active
//   while the elapsed steps of counter n's period reach the compare register
//   50/52; older module: active while counter n's timer runs (restarted by
//   counter 0's period ends, for its preset). The inversion bits 8/9 invert
//   both (newer modules).
// Not modelled: bus timing, counter chaining (mode bits 13-15) and the mode
// bits above bit 3 other than as stored, the five counter functions beyond
// function 0's latch line, the line options of registers 46/48 beyond the
// event-line inputs, registers 2, 4 and 8 beyond storage, and anything not
// named above; unknown registers are logged once per offset.
#pragma once

#include <vector>

#include "peku/a36.h"
#include "sim/clock.h"
#include "sim/module.h"

namespace sim {

struct a36_settings {
    u16 ident = A36_IDENT_NEWER;
    u16 input_levels = 0;
};

class A36Module : public ModuleModel {
  public:
    A36Module(const module_identity& id, const a36_settings& s);
    ~A36Module() override;

    // Hooks for tests: an input's level now or at a board time; an output's
    // level now; invalid-value causes; another holder of register 124;
    // counter 0 held running with no period end.
    void drive(unsigned input, bool level);
    void drive_at(unsigned input, bool level, u64 t_ns);
    bool output(unsigned i);
    void raise_invalid(u16 bits);
    void hold_semaphore(bool held);
    bool semaphore_taken() const;
    void hold_counter0(bool held);
    // Causes of register 22 that an acknowledge does not clear (a source
    // that keeps firing).
    void stick_causes(u16 bits);

    // The register writes taken, in order.
    struct write_entry {
        u64 t_ns;
        u16 reg;
        u16 value;
    };
    std::vector<write_entry> write_log() const;
    u32 writes() const;
    // A register's stored value, without a read's side effects.
    u16 peek(u16 reg);

    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;

    struct Counter;

  private:
    u16 read16(u16 r);
    void write16(u16 r, u16 v);
    void command(u16 v, u64 now);
    bool stores(u16 r) const;
    u16 inputs_inverted() const { return static_cast<u16>(~levels_); }
    void causes(u16 k, u16* a, u16* b, u16* c) const;
    void raise(u16 bits);
    void update_irq();
    void advance(u64 now);
    void advance_counter(u16 k, u64 now);
    void steps(u16 k, u64 count, u64 t_first, u64 step);
    void restart_followers(u64 t);
    void reschedule();
    void input_changed(unsigned i, bool level, u64 now);
    void fire_pending(u64 due);
    bool tb_active(u16 n);
    bool output_now(unsigned i);

    u16 ident_;
    u16 levels_;
    u16 io_[A36_R_LAST + 2] = {};
    u16 causes_ = 0, invalid_ = 0, outputs_ = 0, stuck_ = 0;
    bool held_ = false, held0_ = false;
    std::vector<Counter> counters_;
    std::vector<write_entry> log_;
    struct change {
        u64 t;
        unsigned input;
        bool level;
    };
    std::vector<change> pending_;
    clock_event* timer_;
    u64 timer_due_ = UINT64_MAX;
    clock_event* driver_;
};

}  // namespace sim
