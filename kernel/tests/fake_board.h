// Small register fakes for the kernel's tests: the carrier logic with its
// module register window, mapped for the life of the test program. The
// interrupt controller, the GPIO block and the OS timer are the platform's
// own models, reached through the access layer.
#pragma once

#include <cstring>
#include <map>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/types.h"
#include "sim/device.h"

namespace fake {

// 4 KB of plain 32-bit registers.
class Registers : public sim::Device {
public:
    u8 mem[0x1000] = {};
    u32 word(u32 off) const { u32 v; std::memcpy(&v, mem + off, 4); return v; }
    void set_word(u32 off, u32 v) { std::memcpy(mem + off, &v, 4); }
    u32 read(u32 o, unsigned w) override {
        u32 v = 0;
        if (o + w <= sizeof mem) std::memcpy(&v, mem + o, w);
        return v;
    }
    void write(u32 o, unsigned w, u32 v) override {
        if (o + w <= sizeof mem) std::memcpy(mem + o, &v, w);
    }
};

// The carrier logic: status register 0x60 with the bus time-out flag
// (bit 16, cleared by writing it), everything else plain.
class Carrier : public Registers {
public:
    u32 timeout_clears = 0;
    void write(u32 o, unsigned w, u32 v) override {
        if (o == 0x60) {
            if (v & 0x10000) ++timeout_clears;
            set_word(0x60, word(0x60) & ~(v & 0x10000));
            return;
        }
        Registers::write(o, w, v);
    }
};

// The 16-bit module register window: modules present by bus address; an
// access to an absent module reads all ones and sets the carrier's time-out.
class ModuleRegisters : public sim::Device {
public:
    explicit ModuleRegisters(Carrier& c) : carrier_(c) {}
    std::map<u8, std::map<u8, u16>> modules;
    u32 read(u32 o, unsigned) override {
        u8 a = static_cast<u8>(o >> 9), r = static_cast<u8>(o >> 1);
        auto m = modules.find(a);
        if (m == modules.end()) return timeout();
        return m->second[r];
    }
    void write(u32 o, unsigned, u32 v) override {
        u8 a = static_cast<u8>(o >> 9), r = static_cast<u8>(o >> 1);
        auto m = modules.find(a);
        if (m == modules.end()) {
            timeout();
            return;
        }
        m->second[r] = static_cast<u16>(v);
    }

private:
    u32 timeout() {
        carrier_.set_word(0x60, carrier_.word(0x60) | 0x10000);
        return 0xFFFF;
    }
    Carrier& carrier_;
};

// A block of the platform's processor registers, read and written as words.
class Peripheral {
public:
    explicit Peripheral(u32 base) : base_(base) {}
    u32 word(u32 off) const { return board::reg_read32(base_ + off); }
    void set_word(u32 off, u32 v) { board::reg_write32(base_ + off, v); }

private:
    u32 base_;
};

struct Board {
    Carrier carrier;
    ModuleRegisters modules{carrier};
    Peripheral intc{board::INTC_BASE};
    Peripheral gpio{board::GPIO_BASE};
    Board() {
        sim::map_device(board::CARRIER_BASE, 0x1000, &carrier);
        sim::map_device(board::MODULE_REG16_BASE, 0x100000, &modules);
    }
    ~Board() {
        sim::unmap_device(&carrier);
        sim::unmap_device(&modules);
    }
};

}  // namespace fake
