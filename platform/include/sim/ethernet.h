// The model of the board's Ethernet controller (registers in
// board/ethernet.h): the bank select register and the bank registers, which
// hold what was written; bank 2 offset 0x0C has the interrupt status in its
// low byte (0: nothing pending) and the interrupt mask in its high byte.
// Every write is recorded. Not modelled: the network side, the packet
// memory and the controller's own interrupt output.
#pragma once

#include <vector>

#include "peku/types.h"

namespace sim {

struct ethernet_write {
    u16 bank;    // the bank selected when the write came (the select itself: the new one)
    u32 offset;  // from the window's base
    unsigned width;
    u32 value;
};

std::vector<ethernet_write> ethernet_writes();
void clear_ethernet_writes();
// The interrupt mask byte of bank 2.
u8 ethernet_interrupt_mask();

}  // namespace sim
