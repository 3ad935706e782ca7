// FIFO buffers and SRQ channels.
#include "buffer.h"

buffer_descriptor g_buffers[K_BUFFER_COUNT];
srq_channel g_srq_channels[K_SRQ_CHANNELS];
u32 g_pending_srq;

void k_buffers_reset() {
    for (buffer_descriptor& b : g_buffers) b.in_use = 0;
    spb_set16(SPB_BUFFERS_CREATED, 0);
}

void k_srq_reset() {
    for (srq_channel& c : g_srq_channels) c = {-1, {0, 0, 0}, K_NO_BUFFER};
    g_pending_srq = 0;
}

// The channels are opened by the SRQ services; until then every channel is
// closed and none has words to hand on.
bool k_srq_take_pending(u32* cause) {
    (void)cause;
    return false;
}

void k_find_srq_channel() { g_pending_srq = 0; }

bool k_srq_host_channel_has_data() { return false; }
