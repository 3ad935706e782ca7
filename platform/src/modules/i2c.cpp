// The bit-banged I2C bus of a module and its serial EEPROM.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sim/clock.h"
#include "sim/device_folder.h"
#include "sim/i2c.h"

namespace sim {

void I2cBus::add(I2cSlave* slave) { slaves_.push_back(slave); }

void I2cBus::end_transfer() {
    if (active_) active_->stop();
    active_ = nullptr;
    phase_ = phase::idle;
    slave_low_ = false;
}

void I2cBus::drive(bool scl, bool sda) {
    bool old_sda = this->sda(), old_scl = scl_;
    // The data line is set before the clock edge is handled, so a call that changes both samples
    // the new bit on a rise. Comparing sda() and not the argument judges the line itself, which a
    // slave may hold low.
    sda_master_ = sda;
    // A data change while the clock stays high is a start or a stop.
    if (old_scl && scl && old_sda != this->sda()) {
        if (!this->sda()) {  // start (or repeated start)
            if (active_) active_->repeated_start();
            active_ = nullptr;
            slave_low_ = false;
            phase_ = phase::receive;
            addressed_ = false;
            bits_ = 0;
            shift_ = 0;
        } else {
            end_transfer();
        }
        return;
    }
    scl_ = scl;
    if (!old_scl && scl)
        on_rise();
    else if (old_scl && !scl)
        on_fall();
}

void I2cBus::on_rise() {
    switch (phase_) {
        case phase::receive:
            // Bits are taken on the rise, most significant first; on_fall acts on the finished
            // byte.
            shift_ = static_cast<u8>((shift_ << 1) | (sda() ? 1 : 0));
            ++bits_;
            break;
        case phase::ack_in:
            ack_ = !sda();  // the master acknowledges by holding the line low
            break;
        default: break;
    }
}

void I2cBus::on_fall() {
    switch (phase_) {
        case phase::receive:
            // The fall that follows a start arrives with no bits and must not end a byte.
            if (bits_ < 8) return;
            bits_ = 0;
            if (!addressed_) {
                addressed_ = true;
                // Addresses are compared as 8-bit values with the direction bit masked off: 0xA1
                // is a read from the slave at 0xA0.
                reading_ = (shift_ & 1) != 0;
                active_ = nullptr;
                for (I2cSlave* s : slaves_)
                    if (s->address() == (shift_ & 0xFE)) active_ = s;
                ack_ = active_ && active_->select(reading_);
                if (!ack_) active_ = nullptr;
            } else {
                ack_ = active_ && active_->write_byte(shift_);
            }
            slave_low_ = ack_;
            phase_ = phase::ack_out;
            break;
        case phase::ack_out:
            // The acknowledge ends on this fall, and a read must put its first bit out on the same
            // edge, before the master's next rise.
            slave_low_ = false;
            if (!ack_) {
                phase_ = phase::ignore;
            } else if (reading_) {
                out_ = active_->read_byte();
                bits_ = 0;
                slave_low_ = (out_ & 0x80) == 0;
                phase_ = phase::transmit;
            } else {
                shift_ = 0;
                phase_ = phase::receive;
            }
            break;
        case phase::transmit:
            if (++bits_ < 8) {
                // Bit 7 went out when the byte was fetched. For 0xA5 the shift by 1 leaves bit 7
                // clear, so the second bit pulls the line low.
                slave_low_ = ((out_ << bits_) & 0x80) == 0;
            } else {
                slave_low_ = false;  // the master's acknowledge
                phase_ = phase::ack_in;
            }
            break;
        case phase::ack_in:
            if (ack_) {
                out_ = active_->read_byte();
                bits_ = 0;
                slave_low_ = (out_ & 0x80) == 0;
                phase_ = phase::transmit;
            } else {
                phase_ = phase::ignore;  // the last byte: wait for the stop
            }
            break;
        default: break;
    }
}

I2cEeprom::I2cEeprom(u8 address, std::vector<u8> contents, std::string file, u64 write_cycle_ns)
    : address_(address),
      mem_(std::move(contents)),
      file_(std::move(file)),
      cycle_ns_(write_cycle_ns) {
    // pointer_ is reduced modulo the size, which therefore must not be zero.
    if (mem_.empty()) mem_.assign(256, 0xFF);
}

bool I2cEeprom::writing() const { return busy_until_ != 0 && board_time_ns() < busy_until_; }

bool I2cEeprom::select(bool read) {
    if (writing()) return false;  // inside the write cycle it answers nothing
    writing_ = !read;
    // A read brings no address bytes, so it starts as if both had come and goes on from pointer_.
    // A random read writes the address, sends a repeated start and then selects for reading.
    address_bytes_ = read ? 2 : 0;
    page_.clear();
    return true;
}

bool I2cEeprom::write_byte(u8 b) {
    if (address_bytes_ < 2) {
        pointer_ = address_bytes_ == 0 ? u32(b) << 8 : (pointer_ | b);
        if (++address_bytes_ == 2) pointer_ %= size();
        return true;
    }
    // Data latch into the page; the address wraps inside the 32-byte page.
    page_.emplace_back(pointer_, b);
    // After 0x3F comes 0x20, so a write of more than 32 bytes overwrites its own start.
    pointer_ = (pointer_ & ~31u) | ((pointer_ + 1) & 31u);
    return true;
}

u8 I2cEeprom::read_byte() {
    u8 v = mem_[pointer_];
    pointer_ = (pointer_ + 1) % size();
    return v;
}

// Latched bytes reach memory only here, in order of arrival, so the later of two for one address
// wins. The write cycle begins now and select refuses until it is over. A transfer that brought
// only an address starts none.
void I2cEeprom::stop() {
    if (writing_ && !page_.empty()) {
        for (auto& [a, v] : page_) mem_[a] = v;
        page_log_.push_back({page_.front().first, static_cast<u32>(page_.size())});
        page_.clear();
        ++page_writes_;
        busy_until_ = board_time_ns() + cycle_ns_;
        save();
    }
    writing_ = false;
}

// The latched bytes are dropped unwritten, but pointer_ stays for the read that follows.
void I2cEeprom::repeated_start() {
    page_.clear();
    writing_ = false;
}

void I2cEeprom::load(const std::vector<u8>& contents) {
    mem_ = contents;
    if (mem_.empty()) mem_.assign(256, 0xFF);
    // The new contents may be smaller than the old.
    pointer_ %= size();
    save();
}

void I2cEeprom::save() const {
    if (file_.empty()) return;
    int e = 0;
    if (!replace_file(file_, mem_.data(), mem_.size(), &e))
        std::fprintf(stderr, "eeprom: cannot write %s: %s\n", file_.c_str(), std::strerror(e));
}

}  // namespace sim
