// Exports whose library part is not built yet. Each answers 0x09E0
// (ERR_NOT_IMPLEMENTED) without storing it, so that callers see a plain
// failure; whoever builds one of these parts deletes its stubs here.
#include "kobwce.h"
#include "library.h"

// Channels.
CE_EXPORT u32 kob_open_channel(mdd_record*, u16, const void*, kob_channel_callback, u32,
                               channel_record** channel) {
    if (channel) *channel = nullptr;
    return ERR_NOT_IMPLEMENTED;
}
CE_EXPORT u32 kob_close_channel(channel_record** channel) {
    if (channel) *channel = nullptr;
    return ERR_NOT_IMPLEMENTED;
}
CE_EXPORT u32 kob_read_channel_block(channel_record*, u32* length, void*) {
    if (length) *length = 0;
    return ERR_NOT_IMPLEMENTED;
}
CE_EXPORT u32 kob_write_channel_block(channel_record*, u32* length, const void*) {
    if (length) *length = 0;
    return ERR_NOT_IMPLEMENTED;
}
