// Onboard flash.
#pragma once

#include "kernel.h"

// Detects the flash once; 1 when found (later calls return 1 at once).
u32 k_flash_query();
