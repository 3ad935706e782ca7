// The Y-A4A simultaneous-sampling input module's model ("a4a"): eight
// inputs converted at one instant into 16-bit codes, the single
// measurement, the scan clock and the 0x6000-word FIFO in board time, the
// interrupt causes and the temperature sensor on the module's I2C bus
// (peku/a4a.h).
//
// What it settles:
// - Register 0 bit 15 is the semaphore: a read that finds it clear takes it
//   (and reads it clear); writing bit 15 clear releases it; a hook makes it
//   held by another party.
// - Set-up registers 24 + 2i store bits 0-7; bit 15 reads 1 for
//   `setup_busy_ns` of board time after a write.
// - Register 46: 0x8100 | mask starts a conversion of the masked inputs;
//   bit 8 reads 1 for `single_ns` (setting), then 48 + 2j hold the codes.
// - Acquisition: register 10 with bit 0 runs a scan every divider x 10 ns;
//   bit 1 continuous, else registers 42/44 are counted down and cause 0x40
//   ends the run (register 10 := 0). A start with bit 0 clear waits for
//   the trigger hook. A scan is a 32-bit scan number (two words, low
//   first) when register 22 has bit 15, then one word per bit of register
//   40 (or one word, the lowest input, with bit 15). Scans are made in bulk
//   when a register is read or a level is due, not one clock event each.
// - FIFO: 0x6000 words; 14 and 18 count modulo 0x6000, 12 bit 0 full;
//   writing 0x8000 to 12 empties it, writing 18 discards data. A full FIFO
//   drops words (counted: dropped()); a pop of an empty FIFO is an underrun
//   (counted: underruns()).
// - Codes: 32767 + V x 26214 / S of the input's range (clamped), V the
//   input's voltage with its gain (ppm) and offset (uV) errors; a signal is
//   a constant (setting `signal_uv`) or a ramp (hook) a test predicts scan
//   by scan. `factory_calibration` writes every block from the errors.
// - Causes latch in 6 and 8 (the same latch), cleared by written bits at
//   once: 0x01 at 1024 waiting words, 0x02 past 3072, 0x40 at the count's
//   end, 0x04/0x20 by hook, 0x08/0x10 by the trigger hook (the FIFO write
//   position goes into 64/66). The line is latched & (register 4 & 0xFF);
//   register 4's bits 14 and 15 are stored and raise nothing.
// - Sensor at 0x92: a pointer byte, then register 0 (temperature, two
//   bytes, T x 4 << 6), 1 configuration, 2 and 3 limits (one byte each, in
//   degrees); a temperature set past a limit latches cause 0x80; a hook
//   makes the sensor refuse (NACK).
// Not modelled: bus timing beyond the register cost, the input code's
// effect (stored only), trigger conditions (the hook is the trigger),
// the sensor's configuration bits beyond storage; unknown registers are
// logged once per offset.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "peku/a4a.h"
#include "sim/clock.h"
#include "sim/i2c.h"
#include "sim/module.h"

namespace sim {

struct a4a_settings {
    i64 signal_uv[A4A_INPUTS] = {};
    i64 gain_ppm[A4A_INPUTS] = {120, -80, 200, -150, 60, -40, 90, -110};
    i64 offset_uv[A4A_INPUTS] = {1500, -900, 700, -1200, 400, -300, 1100, -600};
    i64 single_ns = 20000;
    i64 setup_busy_ns = 2000;
    i64 temperature_q = 100;  // quarter degrees
    i64 factory_calibration = 0;
};

class A4ASensor;

class A4AModule : public ModuleModel {
  public:
    A4AModule(const module_identity& id, const a4a_settings& s);
    ~A4AModule() override;

    // Hooks for tests.
    void hold_semaphore(bool held);
    void set_signal(unsigned input, i64 uv);
    // Input voltage of scan k = first + k x step (scan 0 the first of a run).
    void set_ramp(unsigned input, i64 first_uv, i64 step_uv);
    void raise_causes(u16 bits);  // 0x04, 0x20
    // Trigger 1 or 2 now: latches 0x08/0x10, stores the write position and
    // starts an acquisition that waits for it.
    void trigger(unsigned which);
    void set_temperature(i64 quarter_degrees);
    void sensor_refuses(bool refuse);
    // The sensor as the module's I2C bus sees it.
    I2cSlave& sensor();
    // The code input i would give at range r now (no ramp).
    u16 code_now(unsigned input, u16 range) const;
    u16 code_at(unsigned input, u16 range, u64 scan) const;

    struct write_entry {
        u64 t_ns;
        u16 reg;
        u16 value;
    };
    std::vector<write_entry> write_log() const;
    u64 dropped() const;
    u64 underruns() const;
    // The FIFO's fill level now.
    u32 fifo_level();

    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;
    void seed_eeprom(std::vector<u8>& image) override;

  private:
    friend class A4ASensor;
    u16 read16(u16 r, u64 now);
    void write16(u16 r, u16 v, u64 now);
    void start_run(u64 now);
    void advance(u64 now);
    void make_scans(u64 n);
    void push(u16 w);
    u16 pop();
    void levels();
    u32 level_now() const;
    void reschedule();
    void update_irq();
    void latch_alert();

    a4a_settings s_;
    u16 io_[A4A_REG_LAST + 2] = {};
    u16 causes_ = 0;
    bool held_ = false, taken_ = false;
    u64 setup_ready_[A4A_INPUTS] = {};
    u64 single_done_ = 0;
    bool running_ = false, waiting_trigger_ = false;
    u64 t_next_ = 0;     // board time of the next scan
    u64 scan_no_ = 0;    // scans made in this run
    u32 remaining_ = 0;  // counted runs: scans left
    std::array<i64, A4A_INPUTS> ramp_step_ = {};
    std::vector<u16> fifo_;  // A4A_FIFO_WORDS
    u32 wr_ = 0, rd_ = 0;
    bool full_ = false;
    u64 dropped_ = 0, underruns_ = 0;
    std::vector<write_entry> log_;
    std::unique_ptr<A4ASensor> sensor_;
    clock_event* timer_;
};

}  // namespace sim
