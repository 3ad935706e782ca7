// The processor's real-time clock at board::RTC_BASE: offsets for its
// model, addresses and status bits for the system's code.
#pragma once

#include "board/addrmap.h"

namespace board {

namespace rtc {
constexpr u32 RCNR = 0x00;  // seconds counter
constexpr u32 RTAR = 0x04;  // alarm
constexpr u32 RTSR = 0x08;  // status
constexpr u32 RTTR = 0x0C;  // trim
}  // namespace rtc

constexpr u32 RCNR = RTC_BASE + rtc::RCNR;
constexpr u32 RTAR = RTC_BASE + rtc::RTAR;
constexpr u32 RTSR = RTC_BASE + rtc::RTSR;
constexpr u32 RTTR = RTC_BASE + rtc::RTTR;

constexpr u32 RTSR_AL = 1u << 0;   // alarm pending (write 1 to clear)
constexpr u32 RTSR_HZ = 1u << 1;   // 1-Hz pending (write 1 to clear)
constexpr u32 RTSR_ALE = 1u << 2;  // alarm interrupt enable
constexpr u32 RTSR_HZE = 1u << 3;  // 1-Hz interrupt enable
constexpr u32 RTSR_PENDING = RTSR_AL | RTSR_HZ;
constexpr u32 RTSR_ENABLES = RTSR_ALE | RTSR_HZE;

// RTTR at power-on: 32768 cycles of the 32.768 kHz clock per second.
constexpr u32 RTTR_DEFAULT = 0x7FFF;

}  // namespace board
