// Channels and their message callbacks. Not built yet: no callback block is
// ever made, so a connection's list stays empty.
#include "library.h"

void lib_free_callback_blocks(u32) {}
void lib_unlink_callback_block(connection_record*, u32) {}
