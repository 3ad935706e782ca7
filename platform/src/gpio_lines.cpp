// GPIO input levels driven by device models and tests.

#include <atomic>

#include "sim/gpio.h"

namespace sim {

namespace {
std::atomic<bool> g_levels[85];
}

void gpio_drive(unsigned line, bool level) {
    if (line < 85) g_levels[line].store(level);
}

}  // namespace sim

#include "sim/dma.h"

namespace sim {

namespace {
std::atomic<bool> g_dma_requests[64];
}

void dma_request(unsigned request, bool active) {
    if (request < 64) g_dma_requests[request].store(active);
}

}  // namespace sim
