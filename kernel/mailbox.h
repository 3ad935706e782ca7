// Host command forwarding and the carrier mailbox.
#pragma once

#include "kernel.h"

// Kernel address of the host mailbox (0 = none).
extern u32 g_host_mailbox;

// Attach: no host mailbox.
void k_host_mailbox_reset();
// Attach: clears the carrier mailbox's receive state.
void k_mbox_reset();
// The dispatcher, while GPIO 21 reads high: takes the words the carrier's
// mailbox holds.
void k_mbox_poll();
