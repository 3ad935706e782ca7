// GPIO input lines as device models and tests drive them.
#pragma once

#include "peku/types.h"

namespace sim {

// Drives GPIO input line (0-84) to a level; edges are detected by the GPIO
// model as the processor would.
void gpio_drive(unsigned line, bool level);

}  // namespace sim
