// DMA controller (PXA25x layout): DCSR0-15 +0x000, DINT +0x0F0, DRCMR0-39
// +0x100, and per channel n DDADR/DSADR/DTADR/DCMD at +0x200 + 16n.
// A channel runs when DCSR RUN is set: in descriptor mode it first fetches
// the four words at DDADR from board RAM, then moves DCMD's length from
// DSADR to DTADR (each incremented by DCMD) and, when the descriptor's next
// address has its stop bit clear, fetches the next one; in no-descriptor
// mode it moves the one block. Bus addresses: board RAM at its uncached
// address (the cached view works too), the module registers' DMA view
// (0x05800000 + port, served by the registered port handler), processor
// peripherals and other windows by physical address or kernel address
// through the access layer; anything else is a bus error. Transfers without
// flow control take board time (10 ns per unit to or from RAM, 100 ns to a
// peripheral, 1 us per module-bus cycle) and their data moves when that time
// has passed, so completion is always reported after the transfer, never
// from inside the register write that started it. Flow-controlled
// transfers (DCMD FLOWSRC/FLOWTRG) move one burst per step while a request
// line mapped to the channel by DRCMR is active. DINT and source 25 follow
// the channels' BUSERRINTR, STARTINTR, ENDINTR and STOPSTATE with STOPIRQEN,
// so DINT drops as soon as the status bits are cleared. Transfer width 0
// moves 16-bit units on the module view and 32-bit units elsewhere. Not
// modelled: byte-order swapping (DCMD ENDIAN), channel priorities, the
// descriptor-fetch timing beyond one fixed cost.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/dma.h"
#include "board/intc.h"
#include "periph.h"
#include "sim/clock.h"
#include "sim/dma.h"
#include "sim/interrupts.h"

namespace sim::periph {

namespace {

using namespace board;
using dma::CHANNELS, dma::REQUESTS;
// DCSR bits that software writes 1 to clear.
constexpr u32 DCSR_WRITE_CLEAR = DCSR_ENDINTR | DCSR_STARTINTR | DCSR_BUSERRINTR;
constexpr u32 DCSR_END = dma::DCSR(CHANNELS), DRCMR_END = dma::DRCMR(REQUESTS),
              CHANNEL_REGS_END = dma::DDADR(CHANNELS);
constexpr u64 FETCH_NS = 1000;
constexpr u64 RAM_UNIT_NS = 10, PERIPH_UNIT_NS = 100, MODULE_UNIT_NS = 1000;

std::mutex g_port_lock;
dma_port_handler& port_handler() {
    static auto* h = new dma_port_handler;  // never destroyed: events may run during exit
    return *h;
}

bool in_module_view(u32 a) { return a - DMA_MODULE_VIEW < DMA_MODULE_VIEW_SIZE; }

// The kernel address of a bus address outside RAM and the module view.
u32 device_address(u32 a, unsigned w) {
    if (u32 k = board::physical_to_kernel(a, w)) return k;
    if (board::device_window_of(a)) return a;
    return 0;
}

bool bus_cycle(u32 a, unsigned w, bool write, u32* v) {
    if (in_module_view(a)) {
        dma_port_handler h;
        {
            std::lock_guard<std::mutex> g(g_port_lock);
            h = port_handler();
        }
        return h && h(a - DMA_MODULE_VIEW, w, write, v);
    }
    if (board::in_ram(a) && board::in_ram(a + w - 1)) {
        if (write)
            std::memcpy(reinterpret_cast<void*>(a), v, w);
        else {
            *v = 0;
            std::memcpy(v, reinterpret_cast<const void*>(a), w);
        }
        return true;
    }
    u32 k = device_address(a, w);
    if (!k || board::in_ram(k)) {
        if (k && board::in_ram(k + w - 1)) return bus_cycle(k, w, write, v);
        return false;
    }
    if (write) {
        if (w == 1)
            board::reg_write8(k, static_cast<u8>(*v));
        else if (w == 2)
            board::reg_write16(k, static_cast<u16>(*v));
        else
            board::reg_write32(k, *v);
    } else {
        *v = w == 1 ? board::reg_read8(k) : w == 2 ? board::reg_read16(k) : board::reg_read32(k);
    }
    return true;
}

u64 unit_cost(u32 a) {
    if (in_module_view(a)) return MODULE_UNIT_NS;
    if (board::in_ram(a)) return RAM_UNIT_NS;
    return PERIPH_UNIT_NS;
}

unsigned unit_width(u32 dcmd, u32 src, u32 trg) {
    switch ((dcmd & DCMD_WIDTH_MASK) >> DCMD_WIDTH_SHIFT) {
        case 1: return 1;
        case 2: return 2;
        case 3: return 4;
        default: return (in_module_view(src) || in_module_view(trg)) ? 2 : 4;
    }
}

struct Channel {
    u32 dcsr = DCSR_STOPSTATE, ddadr = 0, dsadr = 0, dtadr = 0, dcmd = 0;
    bool loaded = false;               // the block to move is in DSADR/DTADR/DCMD
    bool scheduled = false;            // the unpaced block's completion is scheduled
    u32 generation = 0;                // changes when software starts or stops the channel
    std::atomic<bool> waiting{false};  // paced, waiting for a request
    std::atomic<bool> inject_error{false};
    clock_event* step = nullptr;
};

class Dma : public RegisterBlock {
  public:
    Dma() : RegisterBlock("DMA controller") {
        for (unsigned n = 0; n < CHANNELS; ++n)
            ch_[n].step = new clock_event([this, n](u64 due) { step(n, due); });
    }

    u32 rd(u32 off) override {
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        if (off < DCSR_END) {
            Channel& c = ch_[off / 4];
            return c.dcsr | (request_for(off / 4) ? DCSR_REQPEND : 0);
        }
        if (off == dma::DINT) return dint();
        if (off >= dma::DRCMR0 && off < DRCMR_END) return drcmr_[(off - dma::DRCMR0) / 4].load();
        if (off >= dma::DDADR0 && off < CHANNEL_REGS_END) {
            Channel& c = ch_[(off - dma::DDADR0) / dma::CHANNEL_STRIDE];
            switch (off % dma::CHANNEL_STRIDE) {
                case dma::DDADR0 % dma::CHANNEL_STRIDE: return c.ddadr;
                case dma::DSADR0 % dma::CHANNEL_STRIDE: return c.dsadr;
                case dma::DTADR0 % dma::CHANNEL_STRIDE: return c.dtadr;
                default: return c.dcmd;
            }
        }
        return unimplemented_read(off);
    }

    void wr(u32 off, u32 v, u32 mask) override {
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        if (off < DCSR_END) {
            write_dcsr(off / 4, v, mask);
        } else if (off >= dma::DRCMR0 && off < DRCMR_END) {
            auto& map = drcmr_[(off - dma::DRCMR0) / 4];
            map.store(merge(map.load(), v, mask) & (DRCMR_MAPVLD | DRCMR_CHLNUM));
            for (unsigned n = 0; n < CHANNELS; ++n) wake_if_requested(n);
        } else if (off >= dma::DDADR0 && off < CHANNEL_REGS_END) {
            Channel& c = ch_[(off - dma::DDADR0) / dma::CHANNEL_STRIDE];
            switch (off % dma::CHANNEL_STRIDE) {
                case dma::DDADR0 % dma::CHANNEL_STRIDE: c.ddadr = merge(c.ddadr, v, mask); break;
                case dma::DSADR0 % dma::CHANNEL_STRIDE: c.dsadr = merge(c.dsadr, v, mask); break;
                case dma::DTADR0 % dma::CHANNEL_STRIDE: c.dtadr = merge(c.dtadr, v, mask); break;
                default: c.dcmd = merge(c.dcmd, v, mask); break;
            }
        } else if (off != dma::DINT) {  // DINT is read-only
            unimplemented_write(off);
        }
        levels();
    }

    void reset() override {
        std::lock_guard<std::mutex> g(lock_);
        for (Channel& c : ch_) {
            c.step->cancel();
            c.dcsr = DCSR_STOPSTATE;
            c.ddadr = c.dsadr = c.dtadr = c.dcmd = 0;
            c.loaded = c.scheduled = false;
            c.waiting.store(false);
            c.inject_error.store(false);
            ++c.generation;
        }
        for (auto& d : drcmr_) d.store(0);
        levels();
    }

    void request(unsigned r, bool active) {
        if (r >= REQUESTS) return;
        u64 bit = u64(1) << r;
        if (active)
            requests_.fetch_or(bit);
        else
            requests_.fetch_and(~bit);
        u32 map = drcmr_[r].load();
        if (active && (map & DRCMR_MAPVLD)) {
            Channel& c = ch_[map & DRCMR_CHLNUM];
            if (c.waiting.exchange(false)) c.step->schedule(board_time_ns());
        }
    }

    void inject(unsigned n) {
        if (n < CHANNELS) ch_[n].inject_error.store(true);
    }

  private:
    std::mutex lock_;
    Channel ch_[CHANNELS];
    std::atomic<u32> drcmr_[REQUESTS] = {};
    std::atomic<u64> requests_{0};

    bool request_for(unsigned n) const {
        u64 req = requests_.load();
        for (unsigned r = 0; r < REQUESTS; ++r)
            if ((req >> r & 1) && drcmr_[r].load() == (DRCMR_MAPVLD | n)) return true;
        return false;
    }

    void wake_if_requested(unsigned n) {
        if (request_for(n) && ch_[n].waiting.exchange(false))
            ch_[n].step->schedule(board_time_ns());
    }

    u32 dint() const {
        u32 d = 0;
        for (unsigned n = 0; n < CHANNELS; ++n) {
            u32 s = ch_[n].dcsr;
            if ((s & (DCSR_BUSERRINTR | DCSR_STARTINTR | DCSR_ENDINTR)) ||
                ((s & DCSR_STOPSTATE) && (s & DCSR_STOPIRQEN)))
                d |= 1u << n;
        }
        return d;
    }

    void levels() { set_interrupt_level(IRQ_DMA, dint() != 0); }

    void write_dcsr(unsigned n, u32 v, u32 mask) {
        Channel& c = ch_[n];
        bool was_running = c.dcsr & DCSR_RUN;
        u32 keep = c.dcsr & (DCSR_STOPSTATE | DCSR_ENDINTR | DCSR_STARTINTR | DCSR_BUSERRINTR) &
                   ~(v & mask & DCSR_WRITE_CLEAR);
        u32 ctl = merge(c.dcsr, v, mask) & (DCSR_RUN | DCSR_NODESC | DCSR_STOPIRQEN);
        c.dcsr = keep | ctl;
        if (!was_running && (ctl & DCSR_RUN)) {
            c.dcsr &= ~DCSR_STOPSTATE;
            c.loaded = (ctl & DCSR_NODESC) != 0;
            c.scheduled = false;
            c.waiting.store(false);
            ++c.generation;
            c.step->schedule(board_time_ns() + (c.loaded ? 0 : FETCH_NS));
        } else if (was_running && !(ctl & DCSR_RUN)) {
            stop(c);
        }
    }

    void stop(Channel& c) {
        c.step->cancel();
        c.waiting.store(false);
        c.scheduled = false;
        c.dcsr = (c.dcsr & ~DCSR_RUN) | DCSR_STOPSTATE;
        ++c.generation;
    }

    void bus_error(Channel& c) {
        c.dcsr |= DCSR_BUSERRINTR;
        stop(c);
    }

    // Moves up to max bytes of the loaded block; returns the bytes moved, or
    // -1 on a bus error. Runs without the lock.
    static long move(u32 src, u32 trg, u32 dcmd, u32 max) {
        unsigned w = unit_width(dcmd, src, trg);
        u32 done = 0;
        while (done < max) {
            unsigned n = (max - done) >= w ? w : 1;
            u32 v = 0;
            if (!bus_cycle(src, n, false, &v) || !bus_cycle(trg, n, true, &v)) return -1;
            if (dcmd & DCMD_INCSRCADDR) src += n;
            if (dcmd & DCMD_INCTRGADDR) trg += n;
            done += n;
        }
        return done;
    }

    void step(unsigned n, u64 due) {
        std::unique_lock<std::mutex> lk(lock_);
        Channel& c = ch_[n];
        if (!(c.dcsr & DCSR_RUN)) return;
        if (c.inject_error.exchange(false)) {
            bus_error(c);
            levels();
            return;
        }
        if (!c.loaded) {
            u32 a = c.ddadr & ~0xFu;
            if (!board::in_ram(a) || !board::in_ram(a + 15)) {
                bus_error(c);
                levels();
                return;
            }
            u32 d[4];
            std::memcpy(d, reinterpret_cast<const void*>(a), 16);
            c.ddadr = d[0];
            c.dsadr = d[1];
            c.dtadr = d[2];
            c.dcmd = d[3];
            c.loaded = true;
            c.scheduled = false;
            if (c.dcmd & DCMD_STARTIRQEN) c.dcsr |= DCSR_STARTINTR;
        }
        u32 len = c.dcmd & DCMD_LENGTH;
        bool paced = c.dcmd & (DCMD_FLOWSRC | DCMD_FLOWTRG);
        u32 chunk = len;
        if (len && paced) {
            if (!request_for(n)) {
                c.waiting.store(true);
                levels();
                // A request that came between the test and the flag wakes it.
                if (request_for(n) && c.waiting.exchange(false)) c.step->schedule(due);
                return;
            }
            u32 burst = 8u << (((c.dcmd >> 16) & 3) ? ((c.dcmd >> 16) & 3) - 1 : 0);
            chunk = len < burst ? len : burst;
        } else if (len && !c.scheduled) {
            // Unpaced: the block moves when its time has passed.
            unsigned w = unit_width(c.dcmd, c.dsadr, c.dtadr);
            u64 cost = ((len + w - 1) / w) * std::max(unit_cost(c.dsadr), unit_cost(c.dtadr));
            c.scheduled = true;
            c.step->schedule(due + cost);
            levels();
            return;
        }
        u32 gen = c.generation, src = c.dsadr, trg = c.dtadr, dcmd = c.dcmd;
        lk.unlock();
        long moved = chunk ? move(src, trg, dcmd, chunk) : 0;
        lk.lock();
        if (c.generation != gen || !(c.dcsr & DCSR_RUN)) return;  // stopped or restarted meanwhile
        if (moved < 0) {
            bus_error(c);
            levels();
            return;
        }
        if (dcmd & DCMD_INCSRCADDR) c.dsadr += static_cast<u32>(moved);
        if (dcmd & DCMD_INCTRGADDR) c.dtadr += static_cast<u32>(moved);
        c.dcmd = (c.dcmd & ~DCMD_LENGTH) | ((len - static_cast<u32>(moved)) & DCMD_LENGTH);
        c.scheduled = false;
        if (len - static_cast<u32>(moved) != 0) {
            u64 cost =
                std::max(unit_cost(src), unit_cost(trg)) * (moved ? static_cast<u64>(moved) : 1);
            c.step->schedule(due + cost);
        } else {
            if (dcmd & DCMD_ENDIRQEN) c.dcsr |= DCSR_ENDINTR;
            if ((c.dcsr & DCSR_NODESC) || (c.ddadr & DDADR_STOP)) {
                stop(c);
            } else {
                c.loaded = false;
                c.step->schedule(due + FETCH_NS);
            }
        }
        levels();
    }
};

Dma& dma() {
    static Dma* m = install_model(board::DMA_BASE, new Dma);
    return *m;
}

__attribute__((constructor(120))) void install() { dma(); }

}  // namespace

void dma_request_line(unsigned request, bool active) { dma().request(request, active); }

}  // namespace sim::periph

namespace sim {

void set_dma_port_handler(dma_port_handler h) {
    std::lock_guard<std::mutex> g(periph::g_port_lock);
    periph::port_handler() = std::move(h);
}

void dma_inject_bus_error(unsigned channel) { periph::dma().inject(channel); }

}  // namespace sim
