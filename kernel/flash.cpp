// Onboard flash.
#include "flash.h"

u32 k_flash_query() {
    // Detection comes with the flash services; until then no flash is found.
    return 0;
}
