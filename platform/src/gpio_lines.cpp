// The lines device models drive: GPIO inputs and DMA request lines, handed
// to the GPIO and DMA controller models.

#include "periph/periph.h"
#include "sim/dma.h"
#include "sim/gpio.h"

namespace sim {

void gpio_drive(unsigned line, bool level) { periph::gpio_drive_line(line, level); }
bool gpio_level(unsigned line) { return periph::gpio_line_level(line); }
void dma_request(unsigned request, bool active) { periph::dma_request_line(request, active); }

}  // namespace sim
