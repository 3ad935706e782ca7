// The processor peripheral models as a whole.
#pragma once

namespace sim {

// Puts every processor peripheral model (interrupt controller, OS timer,
// GPIO, RTC, DMA controller, clock registers, UARTs) back to its power-on
// state; UART ends stay attached. The models are mapped when the platform
// loads.
void reset_peripherals();

}  // namespace sim
