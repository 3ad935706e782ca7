// DMA request lines of device models, as the DMA controller sees them. The
// index is the DRCMR number of the request (the PXA25x's request map; module
// request lines are numbered as the board routes them).
#pragma once

#include "peku/types.h"

namespace sim {

void dma_request(unsigned request, bool active);

}  // namespace sim
