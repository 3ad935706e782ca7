// Small register fakes for the kernel's tests: the carrier logic with its
// module register window, and, where the platform maps no model of its own,
// the interrupt controller, the GPIO block and the OS-timer counter. Tests
// read those registers through the access layer, so they see whichever
// model answers.
#pragma once

#include <cstring>
#include <map>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/types.h"
#include "entry.h"
#include "kernel.h"
#include "sim/board_memory.h"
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

// The OS timer: the counter (0x10) advances by one on every read.
class OsTimer : public Registers {
public:
    u32 counter = 1000;
    u32 read(u32 o, unsigned w) override { return o == 0x10 ? counter++ : Registers::read(o, w); }
};

// True when a model answers reads at a.
inline bool claimed(u32 a) {
    u32 before = sim::unclaimed_count();
    (void)board::reg_read32(a);
    return sim::unclaimed_count() == before;
}

struct Board {
    Carrier carrier;
    ModuleRegisters modules{carrier};
    Registers intc;
    Registers gpio;
    OsTimer ost;
    bool fake_ost = false;
    Board() {
        sim::map_device(board::CARRIER_BASE, 0x1000, &carrier);
        sim::map_device(board::MODULE_REG16_BASE, 0x100000, &modules);
        if (!claimed(board::INTC_BASE)) sim::map_device(board::INTC_BASE, 0x1000, &intc);
        if (!claimed(board::GPIO_BASE)) sim::map_device(board::GPIO_BASE, 0x1000, &gpio);
        if (!claimed(board::OST_BASE)) {
            sim::map_device(board::OST_BASE, 0x1000, &ost);
            fake_ost = true;
        }
    }
    ~Board() {
        for (sim::Device* d : {static_cast<sim::Device*>(&carrier), static_cast<sim::Device*>(&modules),
                               static_cast<sim::Device*>(&intc), static_cast<sim::Device*>(&gpio),
                               static_cast<sim::Device*>(&ost)})
            sim::unmap_device(d);
    }
};

// Interrupt mask register and rising-edge detect register 0.
constexpr u32 ICMR = board::INTC_BASE + 0x04;
constexpr u32 GRER0 = board::GPIO_BASE + 0x30;

// A freshly loaded and attached kernel on a cleared board memory.
inline void load_kernel() {
    sim::reset_board_memory();
    sim::set_unclaimed_logging(false);
    k_forget_attach();
    DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr);
}

}  // namespace fake
