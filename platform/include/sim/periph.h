// The processor peripheral models as a whole.
#pragma once

#include <string>

#include "peku/types.h"

namespace sim {

// Puts every processor peripheral model (interrupt controller, OS timer,
// GPIO, RTC, DMA controller, clock registers, power manager, UARTs) back to
// its power-on state (RCSR says hardware reset); UART ends stay attached.
// The models are mapped when the platform loads.
void reset_peripherals();

// What a board reset keeps of the processor: the RTC, which only a power-on
// resets (count, alarm, interrupt enables, trim), and the reset's cause for
// the power manager's RCSR.
struct rtc_state {
    u32 rcnr = 0, rtar = 0, rtsr = 0, rttr = 0;
};
struct kept_state {
    rtc_state rtc;
    u32 rcsr = 0;  // board::RCSR_WDR after a watchdog reset, RCSR_HWR otherwise
};
// The state the reset now under way keeps (its cause as the model that
// asked for it noted: the watchdog; any other board reset is a hardware
// reset, which resets the RTC as well).
kept_state state_kept_by_reset();
// A reset of the processor that keeps k: the power-on state of every model,
// then the RTC's kept registers and RCSR = k.rcsr.
void reset_peripherals(const kept_state& k);

// The kept state in the device folder between the board program's runs
// (the RTC's saved state, written as the board restarts). take_kept_state
// reads it and removes it, so that only the run after the reset sees it;
// without a file, *found is false. A damaged file is refused and kept:
// false with *error "file:line: what".
bool save_kept_state(const std::string& file, const kept_state& k, std::string* error);
bool take_kept_state(const std::string& file, kept_state* k, bool* found, std::string* error);

}  // namespace sim
