// A battery-backed 1-Wire clock chip: a 64-bit ROM code (family, serial,
// CRC-8), a device control byte and a 32-bit seconds counter that runs from
// the board clock with a settable drift while both oscillator-enable bits of
// the control byte (bits 2 and 3) are set, and stands still otherwise. It
// answers a reset with its presence, Read ROM (0x33), Skip ROM (0xCC),
// Match ROM (0x55: the 64 bits of the ROM code follow; another code
// deselects the chip until the next reset), Search ROM (0xF0: per ROM bit,
// least significant first, the chip sends the bit and its complement, then
// follows the master's bit and drops out when it differs; after all 64 it
// is selected), read clock (0x66: control byte, then the seconds) and write
// clock (0x99: control byte, then the seconds), bytes least significant bit
// first. Not modelled: the interval and alarm features, line timing.
//
// The chip's battery keeps its count while the board is off: kept in a file
// of the device folder, the count is written whenever it is set and when
// the board goes, and read when the board is built again; a running chip
// has counted on meanwhile by the host's time that passed.
#pragma once

#include <array>
#include <deque>
#include <string>

#include "peku/module_bus.h"
#include "peku/types.h"

namespace sim {

class OneWireClock {
  public:
    // serial: the six serial bytes of the ROM code; the family code is 0x27.
    explicit OneWireClock(const std::array<u8, 6>& serial = {0x51, 0x7A, 0x33, 0x01, 0x00, 0x00});
    ~OneWireClock();

    // Keeps the count and control byte in file from now on; a file there
    // already sets them. False with *error when it cannot be read.
    bool keep_in(const std::string& file, std::string* error);

    const std::array<u8, 8>& rom() const { return rom_; }
    void set_time(u32 seconds);
    u32 time() const;
    // Parts per million the chip runs fast (positive) or slow.
    void set_drift_ppm(double ppm);
    u8 control() const { return control_; }

    // The bus side: a reset answers presence; then bit slots.
    bool reset();
    void write_bit(bool b);
    bool read_bit();

  private:
    enum class state {
        idle,
        rom_command,
        function_command,
        send,
        receive_write,
        receive_match,
        search
    };
    bool running() const { return (control_ & ONEWIRE_CONTROL_OSC) == ONEWIRE_CONTROL_OSC; }
    u64 rom_code() const;
    void send_bits(u64 v, int n);
    void take_byte(u8 b);
    void save() const;

    std::array<u8, 8> rom_;
    u8 control_ = ONEWIRE_CLOCK_CONTROL;
    u32 base_seconds_ = 0;
    u64 base_ns_ = 0;
    double drift_ = 0;
    std::string file_;  // where the battery keeps the count; empty: nowhere
    state state_ = state::idle;
    std::deque<bool> out_;
    u64 in_ = 0;
    int in_bits_ = 0, want_bits_ = 8;
    int search_bit_ = 0, search_step_ = 0;  // ROM bit, and 0 bit, 1 complement, 2 master
};

}  // namespace sim
