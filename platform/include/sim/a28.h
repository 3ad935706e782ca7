// The Y-A28 digital I/O module's model ("a28"): 38 lines (0-38, no 19),
// the output enable, three counter units, three edge units and its
// interrupt, in both register maps (peku/a28.h): map A for module revisions
// below 4, map B from 4 on, chosen by the module's revision.
//
// Lines. A line shows (direction & output & enabled) | (~direction &
// external level); outputs are off at power-up (map A register 58 bit 13
// set, map B control bit 0 clear). Variant 2 has no lines 16-18 and 36-38
// (they read 0). External levels come from the tests' hooks (drive, at a
// board time too) and the input_levels setting; a counter that drives its
// output line (18, 38; map B unit 2: 35) replaces the output bit.
// Semaphores: map A register 46 reads 0 and is taken when free (a further
// read answers 1), a write of 0 releases it; map B register 0 reads the
// control register and sets bit 15 when it read 0; writes of register 0 or
// 2 store the whole control register, bit 15 included. hold_semaphore is
// another party holding it.
// Map B line-claim table: 256 entries, index register 16, entry read 18 (a
// write of 18 stores and advances the index), update register 20; control
// bit 11 (table reset request) is set at power-up by the table_reset
// setting.
// Counters, in board-clock time. Map A: an 8254 after its data sheet: the
// command register (control words, counter latch, read-back with status bit
// 7 = OUT), low-then-high data ports, modes 0-5, BCD counting, gate by the
// unit's control register (bit 3 software gate open, bits 1-2 held open,
// bit 2 alone the gate line 17/37; on unit 2, which has no lines, a write
// with bit 2 is a gate edge, so mode 1 retriggers), clock 250 kHz or, with
// bit 0 on units 0 and 1, rising edges of lines 16/36. Map B: unit counters
// with control, load and read registers: the same counting in the mode of
// control bits 8-10 while bit 11 (run) is set, clock by bits 3-4 (250 kHz,
// line 16, line 36, or 1 kHz), gate by bits 0-2 (software, line 17, line
// 37, open), bit 5 drives the output line, a write of bit 15 latches the
// count into the read register; a read shows bit 15 = OUT; in mode 3 the
// load register reads the running count. The map B watchdog is unit 2 with
// control bits 6-7: set up (0x0CC0), loaded (ready: bit 15 reads 1), started
// by bit 0; it expires limit milliseconds after the last load (bit 14,
// write 1 to clear). On map A the watchdog is counter 2 in mode 1 at 250
// counts per millisecond.
// Interrupts. Kind A events are rising edges, kind B falling edges; a
// counter's terminal count (the watchdog's expiry) is of kind A when enable
// A has its bit and also of kind B when enable B has it. Status A latches
// every enabled event, status B the kind-B ones; both are write-1-to-clear.
// Edge units watch the line their select register names (map A: 0-15, or
// 16-31 for lines 20-35); lines 16-18 and 36-38 have direct bits. The
// module line is (status A & (enable A | enable B)) != 0.
// Settings: logic_level (configuration register 8's high byte, 0-255),
// table_reset (0/1), input_levels (external levels of lines 0-38 as a bit
// mask; the rest low).
// Not modelled: bus timing, the 8254's one-clock load delay and its
// odd-count asymmetry in mode 3, the strobe pulses of modes 4 and 5 (OUT
// stays high), counting past one wrap in the one-shot modes, BCD in map B
// (the driver converts), and anything not named above; unknown registers
// are logged once per offset.
#pragma once

#include <mutex>
#include <vector>

#include "peku/a28.h"
#include "sim/clock.h"
#include "sim/module.h"

namespace sim {

struct a28_settings {
    u8 logic_level = 0;
    bool table_reset = false;
    u64 input_levels = 0;
};

class A28Module : public ModuleModel {
  public:
    A28Module(const module_identity& id, const a28_settings& s);
    ~A28Module() override;

    bool map_b() const { return map_.b; }
    u16 variant() const { return variant_; }

    // Hooks for tests: an external level now or at a board time; what a
    // line shows; all lines as a mask (bit n line n).
    void drive(unsigned line, bool level);
    void drive_at(unsigned line, bool level, u64 t_ns);
    bool line(unsigned line);
    u64 lines();
    // Another party takes (true) or gives back the module semaphore.
    void hold_semaphore(bool held);
    bool semaphore_taken() const;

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
    u16 claim_entry(u16 line) const { return table_[line % A28_B_CLAIM_ENTRIES]; }

    u16 config_read(u8 r) override;
    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;

    struct Unit;

  private:
    u16 read16(u16 r);
    void write16(u16 r, u16 v);
    u16 read_a(u16 r);
    void write_a(u16 r, u16 v);
    u16 read_b(u16 r);
    void write_b(u16 r, u16 v);
    void write_unit_control(unsigned u, u16 v, u64 now);
    void write_unit_load(unsigned u, u16 v, u64 now);
    void command_a(u8 v);

    void advance(u64 now);
    void reschedule();
    void latch(u16 bit, bool kind_a, bool kind_b);
    void update_irq();
    bool external(unsigned line) const { return (external_ >> line) & 1; }
    bool output_bit(unsigned line) const;
    bool direction_bit(unsigned line) const;
    bool outputs_enabled() const;
    bool exists(unsigned line) const;
    bool shown(unsigned line) const;
    void lines_changed(u64 before);
    void unit_lines(unsigned u, int* clock, int* gate, int* out) const;
    void configure_unit(unsigned u);
    u64 shown_mask() const;
    u16 inputs(u16 reg) const;
    void fire_pending(u64 due);

    const a28_map& map_;
    u16 variant_;
    u8 logic_level_;
    u64 external_ = 0;
    u16 io_[64] = {};    // the registers that only store (by number)
    u16 control_ = 0;    // map B control register
    bool sem_ = false;   // map A semaphore taken
    bool held_ = false;  // another party holds it
    u16 table_[A28_B_CLAIM_ENTRIES] = {};
    u16 status_a_ = 0, status_b_ = 0;
    std::vector<Unit> units_;
    std::vector<write_entry> log_;
    struct change {
        u64 t;
        unsigned line;
        bool level;
    };
    std::vector<change> pending_;
    clock_event* timer_;
    // When timer_ is armed for (UINT64_MAX: not armed), so that a register
    // access that leaves the next terminal count where it was does not queue
    // the timer again.
    u64 timer_due_ = UINT64_MAX;
    clock_event* driver_;
};

}  // namespace sim
