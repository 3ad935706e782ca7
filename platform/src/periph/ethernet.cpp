// The Ethernet controller's register window: four banks of eight 16-bit
// registers behind a bank select register at 0x0E, whose high byte reads
// 0x33. Byte accesses reach the halves of a register.

#include <mutex>

#include "board/addrmap.h"
#include "sim/device.h"
#include "sim/ethernet.h"

namespace sim {

namespace {

// Keeps the register values and a log of writes, so that callers can examine what software
// programmed. A bus write is split into bytes, stored one by one in the selected bank, then logged
// whole; a read is assembled from 16-bit words. One mutex guards bank, registers and log.
constexpr unsigned BANKS = 4, REGISTERS = 7;  // 0x00 to 0x0C; 0x0E is the select

class Ethernet : public Device {
  public:
    u32 read(u32 offset, unsigned width) override {
        std::lock_guard<std::mutex> g(lock_);
        // Two neighbouring registers make 32 bits, shifted down for an odd address: a byte read at
        // 0x0F takes the select word, shifts it by 8 and yields 0x33. Width 4 skips the mask,
        // since shifting a 32-bit one by 32 is undefined.
        u32 v = word(offset & ~1u) | (u32(word((offset & ~1u) + 2)) << 16);
        v >>= 8 * (offset & 1);
        return width == 4 ? v : v & ((1u << (8 * width)) - 1);
    }
    void write(u32 offset, unsigned width, u32 value) override {
        std::lock_guard<std::mutex> g(lock_);
        for (unsigned i = 0; i < width; ++i)
            put_byte(offset + i, static_cast<u8>(value >> (8 * i)));
        // The bank is taken after the bytes are stored, so a write to the select register is
        // logged under the bank it selects.
        log_.push_back({bank_, offset, width, value});
    }

    std::vector<ethernet_write> writes() {
        std::lock_guard<std::mutex> g(lock_);
        return log_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        log_.clear();
    }
    u8 mask() {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<u8>(regs_[board::ETH_INTERRUPT_BANK][board::ETH_INTERRUPT / 2] >> 8);
    }

  private:
    u16 word(u32 offset) const {
        if (offset == board::ETH_BANK_SELECT) return board::ETH_BANK_SIGNATURE | bank_;
        if (offset / 2 < REGISTERS) return regs_[bank_][offset / 2];
        return 0;
    }
    void put_byte(u32 offset, u8 b) {
        if ((offset & ~1u) == board::ETH_BANK_SELECT) {
            // Only the low byte selects; masking with BANKS - 1 keeps bank_ a valid index into
            // regs_.
            if (!(offset & 1)) bank_ = static_cast<u16>(b & board::ETH_BANK_MASK & (BANKS - 1));
            return;
        }
        if (offset / 2 >= REGISTERS) return;
        u16& r = regs_[bank_][offset / 2];
        r = (offset & 1) ? static_cast<u16>((r & 0x00FF) | (b << 8))
                         : static_cast<u16>((r & 0xFF00) | b);
        if (bank_ == board::ETH_INTERRUPT_BANK && (offset & ~1u) == board::ETH_INTERRUPT)
            r &= 0xFF00;  // nothing is ever pending in the status byte
    }

    std::mutex lock_;
    u16 bank_ = 0;
    u16 regs_[BANKS][REGISTERS] = {};
    std::vector<ethernet_write> log_;
};

Ethernet& ethernet() {
    // Built and mapped on the first call, once even if several threads call together, and never
    // deleted.
    static Ethernet* m = [] {
        auto* d = new Ethernet;
        map_device(board::ETHERNET_BASE, board::ETH_WINDOW, d);
        return d;
    }();
    return *m;
}

__attribute__((constructor(120))) void install() { ethernet(); }

}  // namespace

std::vector<ethernet_write> ethernet_writes() { return ethernet().writes(); }
void clear_ethernet_writes() { ethernet().clear(); }
u8 ethernet_interrupt_mask() { return ethernet().mask(); }

}  // namespace sim
