// A small I/O module model for the tests of the module bus and of code that
// drives modules: its I/O registers show the usual kinds of side effects.
// Registers (16-bit, n from the window base):
//   0x00 DATA     read and write
//   0x02 STATUS   bit 0 interrupt pending, bit 2 FIFO overflow (both write 1
//                 to clear), bit 1 FIFO not empty (read-only)
//   0x04 CONTROL  bit 0 interrupt enable, bit 1 DMA request; writing bit 8
//                 raises the interrupt (reads 0)
//   0x06 FIFO     a write pushes a word, a read takes the oldest (0 when empty)
//   0x08 EVENTS   the number of interrupts raised since the last read, which
//                 clears it
//   0x0A INDEX    the index of the word memory (256 words)
//   0x0C PORT     reads and writes the memory word at INDEX, then INDEX + 1
//   0x10 TIME     board time in microseconds, low half; reading it latches
//   0x12          the high half here
// The interrupt request is STATUS bit 0 AND CONTROL bit 0. Settings:
// fifo_depth (16), temperature_sensor (0; 1 puts a sensor at I2C 0x92 whose
// two bytes read the temperature in 1/256 degrees Celsius, high byte first),
// temperature (25). It counts the I/O writes it takes, so that tests can
// tell that nothing was written. Not modelled: anything beyond these registers.
#pragma once

#include <deque>

#include "sim/module.h"

namespace sim {

class TestModule : public ModuleModel {
  public:
    TestModule(const module_identity& id, unsigned fifo_depth, bool sensor, int temperature);
    ~TestModule() override;

    // Raises the interrupt as the module's hardware would.
    void raise();
    u16 status() const { return status_; }
    std::deque<u16> fifo() const { return fifo_; }
    // I/O register writes since power-up.
    u32 writes() const { return writes_; }
    void set_temperature(int celsius_256ths);

    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;

  private:
    class Sensor;
    u16 word_read(u32 n);
    void word_write(u32 n, u16 v);
    void update();

    u32 writes_ = 0;
    u16 data_ = 0, status_ = 0, control_ = 0, events_ = 0, index_ = 0, time_hi_ = 0;
    u16 memory_[256] = {};
    std::deque<u16> fifo_;
    unsigned depth_;
    std::unique_ptr<Sensor> sensor_;
};

}  // namespace sim
