// Real-time clock (PXA25x layout): RCNR +0x00 (seconds, counting on board
// time), RTAR +0x04, RTSR +0x08 (bit 0 AL, bit 1 HZ, both write 1 to clear;
// bit 2 ALE, bit 3 HZE), RTTR +0x0C. Each second HZ is set while HZE is set,
// and AL when the new count equals RTAR while ALE is set; HZ is source 30,
// AL source 31. Writing RCNR keeps the phase of the seconds. Only a
// power-on (hardware) reset resets the RTC: across a watchdog reset it keeps
// its count, alarm, interrupt enables and trim (sim::reset_peripherals with
// the kept state). Not modelled: the trim value does not change the rate (it
// is kept), the RTTR lock bit.

#include "board/intc.h"
#include "board/rtc.h"
#include "periph.h"
#include "sim/clock.h"
#include "sim/interrupts.h"

namespace sim::periph {

namespace {

namespace rtc = board::rtc;
using board::RTSR_AL, board::RTSR_HZ, board::RTSR_ALE, board::RTSR_HZE;

constexpr u64 SECOND = 1'000'000'000;

class Rtc : public RegisterBlock {
  public:
    Rtc() : RegisterBlock("RTC"), tick_([this](u64 due) { fire(due); }) {}

    u32 rd(u32 off) override {
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        switch (off) {
            case rtc::RCNR: return count_at(board_time_ns());
            case rtc::RTAR: return rtar_;
            case rtc::RTSR: return rtsr_;
            case rtc::RTTR: return rttr_;
            default: return unimplemented_read(off);
        }
    }

    void wr(u32 off, u32 v, u32 mask) override {
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        switch (off) {
            case rtc::RCNR:
                base_ = merge(count_at(board_time_ns()), v, mask) - elapsed(board_time_ns());
                break;
            case rtc::RTAR: rtar_ = merge(rtar_, v, mask); break;
            case rtc::RTSR:
                rtsr_ = (rtsr_ & board::RTSR_PENDING & ~(v & board::RTSR_PENDING)) |
                        (merge(rtsr_, v, mask) & board::RTSR_ENABLES);
                break;
            case rtc::RTTR: rttr_ = merge(rttr_, v, mask); break;
            default: unimplemented_write(off); return;
        }
        levels();
    }

    void reset() override {
        std::lock_guard<std::mutex> g(lock_);
        epoch_ = board_time_ns();
        base_ = 0;
        rtar_ = 0;
        rtsr_ = 0;
        rttr_ = board::RTTR_DEFAULT;
        tick_.schedule(epoch_ + SECOND);
        levels();
    }

    // The registers a reset other than power-on keeps.
    rtc_state kept() {
        clock_service(false);
        std::lock_guard<std::mutex> g(lock_);
        return {count_at(board_time_ns()), rtar_, rtsr_ & board::RTSR_ENABLES, rttr_};
    }
    void restore(const rtc_state& k) {
        std::lock_guard<std::mutex> g(lock_);
        base_ = k.rcnr - elapsed(board_time_ns());
        rtar_ = k.rtar;
        rtsr_ = k.rtsr & board::RTSR_ENABLES;
        rttr_ = k.rttr;
        levels();
    }

  private:
    std::mutex lock_;
    u64 epoch_ = 0;  // the seconds advance at epoch + k seconds
    u32 base_ = 0, rtar_ = 0, rtsr_ = 0, rttr_ = board::RTTR_DEFAULT;
    clock_event tick_;

    u32 elapsed(u64 t) const { return static_cast<u32>((t - epoch_) / SECOND); }
    u32 count_at(u64 t) const { return base_ + elapsed(t); }

    void levels() {
        set_interrupt_level(board::IRQ_RTC_HZ, rtsr_ & RTSR_HZ);
        set_interrupt_level(board::IRQ_RTC_ALARM, rtsr_ & RTSR_AL);
    }

    void fire(u64 due) {
        std::lock_guard<std::mutex> g(lock_);
        if (rtsr_ & RTSR_HZE) rtsr_ |= RTSR_HZ;
        if ((rtsr_ & RTSR_ALE) && count_at(due) == rtar_) rtsr_ |= RTSR_AL;
        tick_.schedule(due + SECOND);
        levels();
    }
};

Rtc* g_rtc;

__attribute__((constructor(120))) void install() {
    g_rtc = install_model(board::RTC_BASE, new Rtc);
    g_rtc->reset();
}

}  // namespace

rtc_state rtc_kept() { return g_rtc->kept(); }
void rtc_restore(const rtc_state& k) { g_rtc->restore(k); }

}  // namespace sim::periph
