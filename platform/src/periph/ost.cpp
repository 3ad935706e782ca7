// OS timer (PXA25x layout): OSMR0-3 +0x00-0x0C, OSCR +0x10, OSSR +0x14,
// OWER +0x18, OIER +0x1C. The counter runs at 3.6864 MHz of board time and
// wraps at 2^32. A match fires when the counter crosses it (moves from c0 to
// c1 with the match in (c0, c1], modulo 2^32), never because the counter is
// merely at or past it. As the processor's manual gives it, a match sets its
// OSSR bit only while its OIER bit is set (a match passed while the enable
// was clear leaves no status), and clearing OIER leaves a set OSSR bit as it
// is; OSSR & OIER is the interrupt (sources 26-29). A match 3 with OWER set
// resets the board (a watchdog reset, whatever OIER says). Not modelled: the
// processor's sleep modes (the counter never stops).

#include <atomic>

#include "board/intc.h"
#include "board/ost.h"
#include "board/power.h"
#include "periph.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/interrupts.h"

namespace sim::periph {

namespace {

namespace ost = board::ost;

class Ost : public RegisterBlock {
  public:
    Ost() : RegisterBlock("OS timer") {
        for (unsigned n = 0; n < 4; ++n)
            match_[n] = new clock_event([this, n](u64 due) { fire(n, due); });
    }

    // A word read of the counter (every time stamp of the kernel) goes
    // straight to it; other reads take the block's path.
    u32 read(u32 offset, unsigned width) override {
        if (offset == ost::OSCR && width == 4) return count_at(board_time_ns());
        return RegisterBlock::read(offset, width);
    }

    // Test mode: a busy wait on the counter moves board time to the tick it
    // waits for at once (firing the events on the way, as the reads would),
    // so that the wait costs the host no reads. Real-time mode: the reads
    // run, in host time that is board time.
    void wait_count(u32 offset, u32 start, u32 ticks) override {
        if (offset != ost::OSCR || current_clock_mode() != clock_mode::test) return;
        const u64 now = board_time_ns();
        const u32 passed = count_at(now) - start;
        if (passed >= ticks) return;
        clock_advance_to(ost_ticks_to_ns(ns_to_ost_ticks(now) + (ticks - passed)));
    }

    u32 rd(u32 off) override {
        // The counter is read without the lock or the event service: it
        // depends only on board time and the offset, which a write replaces
        // whole, so a read sees the count before or after a concurrent write,
        // as on the device. Matches that come due fire at the next service.
        if (off == ost::OSCR) return count_at(board_time_ns());
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        switch (off) {
            case ost::OSMR0:
            case ost::OSMR1:
            case ost::OSMR2:
            case ost::OSMR3: return osmr_[off / 4];
            case ost::OSSR: return ossr_;
            case ost::OWER: return ower_;
            case ost::OIER: return oier_;
            default: return unimplemented_read(off);
        }
    }

    void wr(u32 off, u32 v, u32 mask) override {
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        u64 now = board_time_ns();
        switch (off) {
            case ost::OSMR0:
            case ost::OSMR1:
            case ost::OSMR2:
            case ost::OSMR3:
                osmr_[off / 4] = merge(osmr_[off / 4], v, mask);
                arm(off / 4, now);
                break;
            case ost::OSCR:
                offset_.store(merge(count_at(now), v, mask) -
                              static_cast<u32>(ns_to_ost_ticks(now)));
                for (unsigned n = 0; n < 4; ++n) arm(n, now);
                break;
            case ost::OSSR: ossr_ &= ~(v & board::OSSR_ALL); break;
            case ost::OWER:
                ower_ |= v & board::OWER_WME;
                break;  // once set, only a reset clears it
            case ost::OIER: oier_ = merge(oier_, v, mask) & board::OIER_ALL; break;
            default: unimplemented_write(off); return;
        }
        levels();
    }

    void reset() override {
        std::lock_guard<std::mutex> g(lock_);
        u64 now = board_time_ns();
        offset_.store(0 - static_cast<u32>(ns_to_ost_ticks(now)));
        for (u32& m : osmr_) m = 0;
        ossr_ = ower_ = oier_ = 0;
        for (unsigned n = 0; n < 4; ++n) arm(n, now);
        levels();
    }

  private:
    std::mutex lock_;
    std::atomic<u32> offset_{0};  // OSCR = offset + ticks since power-on
    u32 osmr_[4] = {};
    u32 ossr_ = 0, ower_ = 0, oier_ = 0;
    clock_event* match_[4];

    u32 count_at(u64 t) const {
        return offset_.load(std::memory_order_acquire) + ticks_since_power_on(t);
    }

    // The low 32 bits of ns_to_ost_ticks(t). A thread's reads mostly fall in
    // the 10 ms block of its previous one: the block's 64-bit division runs
    // once per block and thread (block 0 starts at tick 0).
    static u32 ticks_since_power_on(u64 t) {
        static __attribute__((tls_model("initial-exec"))) thread_local u64 block_ns = 0;
        static __attribute__((tls_model("initial-exec"))) thread_local u32 block_ticks = 0;
        u64 into = t - block_ns;
        if (into >= 10000000u) {
            into = t % 10000000u;
            block_ns = t - into;
            block_ticks = static_cast<u32>(ns_to_ost_ticks(block_ns));
        }
        return block_ticks + ost_ticks_within_10ms(static_cast<u32>(into));
    }

    // Schedules match n at the next crossing after time t.
    void arm(unsigned n, u64 t) {
        u64 ticks = ns_to_ost_ticks(t);
        u32 delta = osmr_[n] - (offset_.load() + static_cast<u32>(ticks));
        u64 due_ticks = ticks + (delta == 0 ? (u64(1) << 32) : delta);
        match_[n]->schedule(ost_ticks_to_ns(due_ticks));
    }

    void levels() {
        for (unsigned n = 0; n < 4; ++n)
            set_interrupt_level(board::IRQ_OST0 + n, (ossr_ & oier_ & (1u << n)) != 0);
    }

    void fire(unsigned n, u64 due) {
        bool watchdog;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (oier_ & (1u << n)) ossr_ |= 1u << n;
            arm(n, due);
            levels();
            watchdog = n == 3 && (ower_ & board::OWER_WME);
        }
        if (watchdog) {
            note_reset_cause(board::RCSR_WDR);
            request_power_event(power_event::reset, "watchdog (OS-timer match 3)");
        }
    }
};

__attribute__((constructor(120))) void install() {
    install_model(board::OST_BASE, new Ost)->reset();
}

}  // namespace

}  // namespace sim::periph
