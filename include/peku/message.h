// The message driver's records and words, shared by the driver, the
// library's message channels and their service thread: the 18-byte open
// record of a message channel, the 8-byte head of a message as it lies in a
// queue and as a read hands it out, and the flow-control words the driver
// posts on a host queue's service-request channel.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// The driver's single instance sits at this pseudo slot address.
constexpr u16 SMM_SLOT_ADDRESS = 0x200;

// Open record of CHK_MSG_RECEIVE and CHK_MSG_SEND channels.
struct PEKU_RECORD smm_open_record {
    u16 kind;         // CHK_MSG_RECEIVE or CHK_MSG_SEND
    u16 flags;        // SMM_CALLBACK_FLAG
    u16 queue_key;    // the process id's low half on the kernel link
    u16 queue_id;     // 0: the driver's local queue; 1-15: the SRQ channel of a host queue
    u8 unread_8[4];   // not read
    u16 notify_word;  // posted on the SRQ channel after every message of a host queue
    u32 tag;          // host queue: the tag of every message sent; local queue: the callback
};
PEKU_CHECK_SIZE(smm_open_record, 18);
PEKU_CHECK_OFFSET(smm_open_record, queue_key, 4);
PEKU_CHECK_OFFSET(smm_open_record, queue_id, 6);
PEKU_CHECK_OFFSET(smm_open_record, notify_word, 12);
PEKU_CHECK_OFFSET(smm_open_record, tag, 14);

// A send channel of the local queue with this flag calls its callback at
// once; no channel with it binds the local queue.
constexpr u16 SMM_CALLBACK_FLAG = 0x8000;
constexpr u16 SMM_LOCAL_QUEUE = 0;
constexpr u16 SMM_HOST_QUEUE_LAST = 15;

// One message: this head, then length data bytes.
struct PEKU_RECORD smm_message_head {
    u16 length;  // data bytes n
    u16 zero;
    u32 tag;  // host queue: the open record's tag; local queue: the sending channel
};
PEKU_CHECK_SIZE(smm_message_head, 8);

constexpr u32 SMM_RING_SIZE = 10240;
// The largest block a channel moves: the largest message data a host queue
// send takes (its reader takes the head and the data apart). A local queue
// message is delivered from a buffer of one block, its head included, so its
// data is SMM_DATA_MAX at most.
constexpr u32 SMM_BLOCK_MAX = 512;
constexpr u32 SMM_DATA_MAX = SMM_BLOCK_MAX - sizeof(smm_message_head);

// Flow-control words on a host queue's SRQ channel.
constexpr u16 SMM_EV_SPACE_AVAILABLE = 0x40CF;
constexpr u16 SMM_EV_NEARLY_FULL = 0x41CF;
constexpr u16 SMM_EV_WRITE_FAILED = 0x42CF;
// The free space below which a write signals nearly full, and the free
// space from which a read signals space available.
constexpr u32 SMM_NEARLY_FULL_BELOW = 2048;
constexpr u32 SMM_SPACE_AVAILABLE_FROM = 8192;
