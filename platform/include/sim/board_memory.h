// The board's RAM as the simulation sees it.
#pragma once

#include "peku/types.h"

namespace sim {

// Clears the whole shared RAM and sets the areas up as the board image
// leaves them at power-on: the hook page zero, the shared area zero with the
// page-pool offset in its word at +0xB8.
void reset_board_memory();

// The file descriptor behind the RAM, for mapping it at further addresses.
int ram_fd();

}  // namespace sim
