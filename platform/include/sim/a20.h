// The Y-A20 analog input module's model ("a20"): four inputs on one 16-bit
// converter behind registers 0, 4, 6 and 8 (peku/a20.h), in board time.
//
// What it settles:
// - Register 0, write: channel c (bits 0-1) alone selects c, register 0
//   bit 15 (ready) clear for SETTLE_NS; c + 0x20 starts one conversion of c
//   (bit 7 clear until it is done, CONVERT_NS later; below revision 4 bit 15
//   also clear until a finish c + 0x8000 has taken FINISH_NS); c + 0x30
//   runs the converter free on c: a result every CONTINUOUS_NS, bit 7 set
//   while one is there that register 6 has not given yet. Any other command
//   stops the free run. Read: bit 15 ready, bit 7 done, bit 6 busy (another
//   bus master, a hook), bits 0-1 the selected channel.
// - Register 6: the last result, unsigned. Register 4: a read ends an access
//   sequence (counted). Register 8: the jumpers of the four channels in
//   bits 8-15 (setting), from revision 5 a user count in bits 0-5 that
//   writes store (the jumper bits are not written); below revision 5 a
//   write of register 8 is a driver's error, as a write of 4 or 6 is.
// - A result is round((V' - low) x 65535 / (high - low)) clamped to
//   0..0xFFFF over the channel's jumper range, V' = V x (1 + gain error) +
//   offset error, V the input's voltage (setting or hook).
// - Configuration register 8 is the setting cfg8 (the revision in its high
//   byte). factory_calibration seeds the correction area with records
//   measured on the errors at 10 % and 90 % of each range.
// Not modelled: converter noise and non-linearity, the input multiplexer's
// settling beyond the ready bit, the use of a finish command on modules from
// revision 4 (written and ignored), and any register not named above
// (logged once and read as 0).
#pragma once

#include <vector>

#include "peku/a20.h"
#include "sim/module.h"

namespace sim {

struct a20_errors {
    i32 gain_ppm[A20_CHANNELS];
    i32 offset_uv[A20_CHANNELS];
};
a20_errors a20_default_errors();

// The converter code of a voltage on a range, without errors.
u16 a20_ideal_code(const a20_range& r, double uv);
// The correction area's data (from its header words on) that the factory
// leaves in a module with these errors.
std::vector<u8> a20_factory_area(const a20_errors& e);
// The record of a correction slot and channel in an EEPROM image; false
// when the image has no correction area.
bool a20_stored_record(const std::vector<u8>& image, u32 slot, u32 channel,
                       a20_correction_record* record);

class A20Module : public ModuleModel {
  public:
    static constexpr u64 SETTLE_NS = 5000, CONVERT_NS = 10000, FINISH_NS = 2000,
                         CONTINUOUS_NS = 20000;
    struct settings {
        a20_errors errors = a20_default_errors();
        int cfg8 = -1;  // -1: revision << 8
        u16 jumpers[A20_CHANNELS] = {};
        i32 input_uv[A20_CHANNELS] = {};
        bool factory_calibration = false;
    };
    A20Module(const module_identity& id, const settings& s);

    // Test hooks.
    void set_input_uv(u32 channel, i32 uv);
    void set_busy(bool held);  // another bus master holds register 0 bit 6
    void stall(bool stalled);  // the converter never gets ready or done
    void set_jumper(u32 channel, u16 hw);
    const a20_errors& errors() const { return s_.errors; }
    // The code a conversion of a channel gives now.
    u16 code_of(u32 channel) const;
    u16 revision() const { return revision_; }
    u16 user_count() const;
    u32 conversions() const;         // single conversions started
    u32 release_reads() const;       // reads of register 4
    u32 continuous_results() const;  // results register 6 gave in the free run
    struct write_entry {
        u64 t_ns;
        u16 reg;
        u16 value;
    };
    std::vector<write_entry> writes() const;
    void clear_writes();

    u16 config_read(u8 r) override;
    u32 io_read(u32 n, unsigned width) override;
    void io_write(u32 n, unsigned width, u32 value) override;
    void seed_eeprom(std::vector<u8>& image) override;

  private:
    u16 read_control(u64 now) const;
    u16 read_result(u64 now);
    void command(u16 v, u64 now);
    u16 jumper_bits() const;

    settings s_;
    u16 revision_;
    u16 selected_ = 0;
    u64 ready_at_ = 0;          // bit 15 from then on
    bool finish_due_ = false;   // below revision 4: waits for a finish
    u64 done_at_ = UINT64_MAX;  // bit 7 from then on
    u16 result_ = 0;            // what register 6 shows
    u16 pending_ = 0;           // the sample of the running conversion
    bool running_ = false;      // free run
    u64 run_start_ = 0;
    u64 run_taken_ = 0;  // results given in the free run
    u16 users_ = 0;
    bool busy_ = false, stalled_ = false;
    u32 conversions_ = 0, releases_ = 0, continuous_ = 0;
    std::vector<write_entry> log_;
};

}  // namespace sim
