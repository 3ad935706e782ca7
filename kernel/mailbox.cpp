// Host command forwarding and the carrier mailbox.
#include "mailbox.h"

u32 g_host_mailbox;

void k_host_mailbox_reset() { g_host_mailbox = 0; }

void k_mbox_reset() {}

// The mailbox receiver comes with the host forwarding services; until then
// the words stay in the carrier's FIFO.
void k_mbox_poll() {}
