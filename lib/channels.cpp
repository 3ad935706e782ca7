// Channels and their message callbacks. Not built yet: no callback block is
// ever made, so a connection's list stays empty, and the channel reads
// answer ERR_NOT_IMPLEMENTED without storing it (kob_read_channel_block, an
// export, is among the exports of pending.cpp).
#include "library.h"

void lib_free_callback_blocks(u32) {}
void lib_unlink_callback_block(connection_record*, u32) {}
error_code kob_channel_info(channel_record*, u16, u16*, void*) { return ERR_NOT_IMPLEMENTED; }
