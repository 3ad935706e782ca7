// The DMA controller's side of the board: request lines of device models,
// the DMA-only view of module registers, and bus-error injection for tests.
#pragma once

#include <functional>

#include "peku/types.h"

namespace sim {

// DMA request lines of device models, as the DMA controller sees them. The
// index is the DRCMR number of the request (the PXA25x's request map,
// 0-39). A flow-controlled channel mapped to the request moves one burst
// per step while the line is active.
void dma_request(unsigned request, bool active);

// Module registers as only the DMA controller reaches them: bus address
// DMA_MODULE_VIEW + port, where port is the module register address the
// drivers use (register base + register); no processor mapping reaches this
// view.
constexpr u32 DMA_MODULE_VIEW = 0x05800000;
constexpr u32 DMA_MODULE_VIEW_SIZE = 0x00080000;

// Serves one DMA bus cycle of width 1, 2 or 4 bytes at a port: a read stores
// the value in *value, a write takes it from *value. Returns false when no
// module answers (the channel reports a bus error). It runs in the clock's
// event context with no lock of the DMA controller held; it may drive
// request lines, interrupt levels and GPIO lines. Without a handler every
// cycle of the view is a bus error.
using dma_port_handler = std::function<bool(u32 port, unsigned width, bool write, u32* value)>;
void set_dma_port_handler(dma_port_handler h);

// Tests: the next transfer of channel 0-15 ends with a bus error.
void dma_inject_bus_error(unsigned channel);

}  // namespace sim
