// Host command forwarding through the host mailbox, and the carrier mailbox
// through which another bus master sends macro frames.
#pragma once

#include "kernel.h"
#include "peku/module_bus.h"
#include "peku/host_mailbox.h"

// Kernel address of the host mailbox (0 = none), from IOCTL_K_INIT.
extern u32 g_host_mailbox;

// Attach: no host mailbox.
void k_host_mailbox_reset();

// Queues a host command frame of length bytes for the host driver, with the
// sender's reply capacity: K_OK (the mailbox holds the frame and the queued
// answer, the host is asked for), HOST_BUSY (a request is outstanding or
// another sender is queuing), ERR_NOT_IMPLEMENTED (no mailbox). A frame
// longer than the mailbox's request area is the caller's to refuse.
error_code k_host_queue(const u8* frame, u32 length, u32 capacity);

// Hands out the host driver's reply frame: copies at most room bytes of it to
// out, sets *length to the bytes copied and frees the mailbox (K_OK); or
// ERR_PLAUSIBILITY (nothing queued), HOST_BUSY (not yet served),
// ERR_NOT_IMPLEMENTED (no mailbox).
error_code k_host_take_reply(u8* out, u32 room, u32* length);

// The carrier mailbox's receive and reply buffers.
constexpr u32 K_MBOX_BUFFER = 10240;
// GPIO 21 reads one call of k_mbox_poll makes at most.
constexpr u32 K_MBOX_POLLS = 10245;
// Tries k_mbox_send_word gets for each word of a reply.
constexpr u32 K_MBOX_SEND_TRIES = 400000;

// The partner's registers are the module registers MREG_LINK (LINK_BUSY) and
// MREG_LINK_DATA of its bus address (peku/module_bus.h).

// Results of k_mbox_send_word.
constexpr u32 K_MBOX_PARTNER_BUSY = 0;
constexpr u32 K_MBOX_PROGRESS = 1;
constexpr u32 K_MBOX_BUS_ERROR = 2;

// Attach: clears the carrier mailbox's receive state.
void k_mbox_reset();
// The dispatcher, while GPIO 21 reads high: takes the words the carrier's
// mailbox holds, and when a frame is complete runs it through the
// macro_table and sends the reply to the partner.
void k_mbox_poll();
// Sends the next reply word to the partner: K_MBOX_PROGRESS (a word was
// written, or none was left), K_MBOX_PARTNER_BUSY, K_MBOX_BUS_ERROR.
u32 k_mbox_send_word();
