// The bit-banged I2C bus of a module (its configuration byte 24) and the
// slaves on it: the module's EEPROM and whatever further devices a module
// model adds. The bus follows the master's SCL and SDA levels one write at a
// time and turns them into start, stop, address, data and acknowledge
// events for the slaves; it does not model clock stretching, arbitration
// between masters or bus timing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peku/types.h"

namespace sim {

class I2cSlave {
  public:
    virtual ~I2cSlave() = default;
    // The slave's write address (bit 0 clear).
    virtual u8 address() const = 0;
    // The master addressed this slave, for reading or writing: true to
    // acknowledge.
    virtual bool select(bool read) = 0;
    // A byte the master wrote after the address: true to acknowledge.
    virtual bool write_byte(u8 b) = 0;
    // The next byte the master reads.
    virtual u8 read_byte() = 0;
    // A stop condition.
    virtual void stop() {}
    // A repeated start that ends the slave's transfer without a stop.
    virtual void repeated_start() { stop(); }
};

class I2cBus {
  public:
    void add(I2cSlave* slave);  // not owned
    // The master's levels (true = released, high).
    void drive(bool scl, bool sda);
    // The data line as the master reads it: its own level AND the slave's.
    bool sda() const { return sda_master_ && !slave_low_; }

  private:
    enum class phase { idle, receive, ack_out, transmit, ack_in, ignore };
    void on_rise();
    void on_fall();
    void end_transfer();

    std::vector<I2cSlave*> slaves_;
    bool scl_ = true, sda_master_ = true, slave_low_ = false;
    phase phase_ = phase::idle;
    bool addressed_ = false;  // the first byte after a start was taken
    bool reading_ = false;
    bool ack_ = false;
    I2cSlave* active_ = nullptr;
    u8 shift_ = 0, out_ = 0;
    int bits_ = 0;
};

// A serial EEPROM with two-byte addresses (high byte first), sequential
// reads across the whole device, 32-byte page writes that wrap inside the
// page, and a write cycle after the stop during which it acknowledges
// nothing. As on the 24Cxx parts, only a stop commits the bytes latched for a
// page: a repeated start after data bytes ends the transfer without writing
// (after the two address bytes alone it keeps the address, for a random
// read). Its contents persist in a file when it has one.
class I2cEeprom : public I2cSlave {
  public:
    I2cEeprom(u8 address, std::vector<u8> contents, std::string file,
              u64 write_cycle_ns = 2'000'000);
    u8 address() const override { return address_; }
    bool select(bool read) override;
    bool write_byte(u8 b) override;
    u8 read_byte() override;
    void stop() override;
    void repeated_start() override;

    const std::vector<u8>& contents() const { return mem_; }
    u32 size() const { return static_cast<u32>(mem_.size()); }
    bool writing() const;  // inside a write cycle
    u32 page_writes() const { return page_writes_; }
    // Every page write so far: its first address and its byte count.
    struct page_write {
        u32 address;
        u32 length;
    };
    const std::vector<page_write>& page_log() const { return page_log_; }
    void clear_page_log() { page_log_.clear(); }
    void set_write_cycle_ns(u64 ns) { cycle_ns_ = ns; }
    // Replaces the contents at once (and in the file), outside any cycle.
    void load(const std::vector<u8>& contents);
    void save() const;

  private:
    u8 address_;
    std::vector<u8> mem_;
    std::string file_;
    u64 cycle_ns_, busy_until_ = 0;
    u32 pointer_ = 0;
    int address_bytes_ = 0;  // address bytes received in this transfer
    bool writing_ = false;
    std::vector<std::pair<u32, u8>> page_;  // bytes latched for the write cycle
    u32 page_writes_ = 0;
    std::vector<page_write> page_log_;
};

}  // namespace sim
