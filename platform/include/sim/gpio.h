// GPIO lines as device models and tests drive and see them.
#pragma once

#include "peku/types.h"

namespace sim {

// Drives GPIO input line (0-84) to a level; edges are detected by the GPIO
// model as the processor would. A line programmed as an output shows its
// output latch instead.
void gpio_drive(unsigned line, bool level);
// The pin level of a line as GPLR shows it.
bool gpio_level(unsigned line);

}  // namespace sim
