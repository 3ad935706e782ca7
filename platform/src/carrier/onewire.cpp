// The 1-Wire clock chip.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "peku/crc.h"
#include "peku/module_bus.h"
#include "sim/clock.h"
#include "sim/device_folder.h"
#include "sim/onewire.h"

namespace sim {

namespace {
// Models a 1-Wire clock chip bit by bit. After reset(), write_bit() gathers bits and passes
// complete command bytes to take_byte(), which picks the next state and queues answers that
// read_bit() then hands out. The count is not ticked: time() derives it from a base count and the
// board time at which that base was set. With a file from keep_in(), count and control byte
// outlive the object.
constexpr u8 FAMILY = 0x27;
}  // namespace

OneWireClock::OneWireClock(const std::array<u8, 6>& serial) {
    rom_[0] = FAMILY;
    for (int i = 0; i < 6; ++i) rom_[1 + i] = serial[i];
    // The CRC covers the family byte and the serial, so both must be in place first.
    rom_[7] = peku::crc8_onewire(rom_.data(), 7);
    base_ns_ = board_time_ns();
}

OneWireClock::~OneWireClock() { save(); }

// Count and board time form one base and must change together, or time() would add an interval
// that belongs to the old count.
void OneWireClock::set_time(u32 seconds) {
    base_seconds_ = seconds;
    base_ns_ = board_time_ns();
    save();
}

// The kept file: the count, the control byte and the host's time (seconds
// since 1970) when they were written, one "NAME=value" line each.
void OneWireClock::save() const {
    if (file_.empty()) return;
    char text[96];
    // At most 56 characters (17 + 13 + 26) come out, so the text fits and n is its true length.
    const int n = std::snprintf(text, sizeof text, "COUNT=0x%08X\nCONTROL=0x%02X\nHOST=%lld\n",
                                time(), control_, static_cast<long long>(std::time(nullptr)));
    replace_file(file_, text, static_cast<std::size_t>(n));
}

// A missing file is no error: the closing save() creates it. A malformed one fails before file_ is
// set, so neither the clock nor that file changes.
bool OneWireClock::keep_in(const std::string& file, std::string* error) {
    std::ifstream in(file);
    if (in) {
        long long count = -1, control = -1, host = -1;
        std::string line;
        while (std::getline(in, line)) {
            long long* into = line.rfind("COUNT=", 0) == 0     ? &count
                              : line.rfind("CONTROL=", 0) == 0 ? &control
                              : line.rfind("HOST=", 0) == 0    ? &host
                                                               : nullptr;
            if (!into) continue;
            char* end = nullptr;
            const char* v = line.c_str() + line.find('=') + 1;
            *into = std::strtoll(v, &end, 0);
            // No digits or trailing characters give -1, which the range check below refuses, as it
            // does a missing line.
            if (end == v || *end) *into = -1;
        }
        if (count < 0 || count > 0xFFFFFFFFll || control < 0 || control > 0xFF || host < 0) {
            *error = file + ": not a kept clock count";
            return false;
        }
        control_ = static_cast<u8>(control);
        const long long now = static_cast<long long>(std::time(nullptr));
        // A running clock also gains the host time that passed since the save: count 1000 kept at
        // host 5000 resumes at 5060 as 1060. A host clock that went back adds nothing.
        const long long off = running() && now > host ? now - host : 0;
        base_seconds_ = static_cast<u32>(count + off);
        base_ns_ = board_time_ns();
    } else if (errno != ENOENT) {
        *error = file + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    file_ = file;
    save();
    return true;
}

u32 OneWireClock::time() const {
    if (!running()) return base_seconds_;
    // Drift is in parts per million: at 50, 30000 s of board time count as 30001.5, and the cast
    // drops the half.
    double elapsed = double(board_time_ns() - base_ns_) * (1.0 + drift_ * 1e-6);
    return base_seconds_ + static_cast<u32>(elapsed / 1e9);
}

void OneWireClock::set_drift_ppm(double ppm) {
    // Rebases at the old rate first; otherwise the new drift would also apply to time already
    // counted.
    set_time(time());
    drift_ = ppm;
}

bool OneWireClock::reset() {
    state_ = state::rom_command;
    out_.clear();
    in_ = 0;
    in_bits_ = 0;
    // An interrupted 40-bit or 64-bit transfer may have left another width here.
    want_bits_ = 8;
    return true;
}

u64 OneWireClock::rom_code() const {
    u64 v = 0;
    // rom_[0] ends in the low byte, so the family code goes out first.
    for (int i = 7; i >= 0; --i) v = (v << 8) | rom_[i];
    return v;
}

void OneWireClock::send_bits(u64 v, int n) {
    // Lowest bit first: 0x27 is queued as 1,1,1,0,0,1,0,0.
    for (int i = 0; i < n; ++i) out_.push_back(((v >> i) & 1) != 0);
}

void OneWireClock::take_byte(u8 b) {
    if (state_ == state::rom_command) {
        if (b == ONEWIRE_READ_ROM) {
            send_bits(rom_code(), 64);
            state_ = state::send;  // the function command follows the ROM code
        } else if (b == ONEWIRE_SKIP_ROM) {
            state_ = state::function_command;
        } else if (b == ONEWIRE_MATCH_ROM) {
            state_ = state::receive_match;
            want_bits_ = 64;
        } else if (b == ONEWIRE_SEARCH_ROM) {
            state_ = state::search;
            search_bit_ = 0;
            search_step_ = 0;
        } else {
            state_ = state::idle;
        }
    } else if (state_ == state::function_command) {
        if (b == ONEWIRE_READ_CLOCK) {
            send_bits(control_, 8);
            // The count is taken once, at the command, so a second that passes during the 32 reads
            // cannot tear it.
            send_bits(time(), 32);
            state_ = state::send;
        } else if (b == ONEWIRE_WRITE_CLOCK) {
            state_ = state::receive_write;
            // 8 control bits and then 32 count bits, the split write_bit() relies on.
            want_bits_ = 40;
        } else {
            state_ = state::idle;
        }
    }
}

void OneWireClock::write_bit(bool b) {
    // Once the answer is fully read, a write starts a function command; while bits remain, writes
    // are ignored.
    if (state_ == state::send && out_.empty()) state_ = state::function_command;
    if (state_ == state::idle || state_ == state::send) return;
    if (state_ == state::search) {
        if (search_step_ != 2) return;  // the master writes only after the two reads
        if (b != (((rom_code() >> search_bit_) & 1) != 0)) {
            state_ = state::idle;  // another chip's branch
            return;
        }
        search_step_ = 0;
        if (++search_bit_ == 64) state_ = state::function_command;
        return;
    }
    in_ |= u64(b ? 1 : 0) << in_bits_;
    if (++in_bits_ < want_bits_) return;
    if (state_ == state::receive_write) {
        // The control byte's oscillator bits take effect with the new count.
        control_ = static_cast<u8>(in_);
        set_time(static_cast<u32>(in_ >> 8));  // and kept
        state_ = state::idle;
    } else if (state_ == state::receive_match) {
        // A chip that is not addressed stays idle until the next reset().
        state_ = in_ == rom_code() ? state::function_command : state::idle;
        want_bits_ = 8;
    } else {
        take_byte(static_cast<u8>(in_));
    }
    in_ = 0;
    in_bits_ = 0;
}

bool OneWireClock::read_bit() {
    if (state_ == state::search && search_step_ < 2) {
        bool bit = ((rom_code() >> search_bit_) & 1) != 0;
        // The bit comes first, then its complement: a 1 reads as 1, 0. The step then stands at 2,
        // where write_bit() accepts the master's choice.
        return search_step_++ == 0 ? bit : !bit;
    }
    if (out_.empty()) return true;  // nobody pulls the line low
    bool b = out_.front();
    out_.pop_front();
    return b;
}

}  // namespace sim
