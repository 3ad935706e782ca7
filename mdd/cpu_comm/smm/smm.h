// The message driver SMM: records and operations of its module code, for
// the driver's own sources and its tests.
//
// Messages travel through queues of 10240-byte rings, found by (queue id,
// notification word, queue key) from the open record. A host queue (id 1 to
// 15) posts its notification word on the SRQ channel of its id after every
// message, for the library's service thread; the local queue (id 0) is
// drained by the driver's own task, one message per NI step, each message
// going to the callback of the channel that sent it.
#pragma once

#include "mdd_kit.h"
#include "peku/message.h"

constexpr u16 SMM_MODULE_ID = 0x2B67;
constexpr u32 SMM_NO_RING = 0xFFFFFFFF;
constexpr u16 SMM_QUEUE_SPACE_POSTED = 1;  // flags bit 0: SMM_EV_SPACE_AVAILABLE posted
constexpr u16 SMM_QUEUE_FULL_POSTED = 2;   // flags bit 1: SMM_EV_NEARLY_FULL posted
constexpr u16 SMM_TRANSFER_SIZE = 8;

// A queue, in kernel RAM. Released records keep their rings for reuse.
struct PEKU_RECORD smm_queue {
    u16 queue_id;
    u16 queue_key;
    u16 notify_word;
    u32 next;     // active or free list
    u16 refs;     // channels open on the queue, and the local binding
    u16 status;   // 0, or ERR_NO_MEMORY when the ring could not be had
    u32 ring;     // SMM_NO_RING: none yet
    u16 pending;  // direct sends the task has yet to deliver
    u32 ring_start;
    u32 ring_last;  // ring start + 10239
    u32 read;
    u32 write;
    u32 count;  // messages stored
    u32 free;   // free ring bytes
    u16 flags;  // SMM_QUEUE_*_POSTED
    u32 guard;  // the interrupt mask saved by the masked section of a queue operation
};

// A deferred close of a local-queue channel: completed by the task once the
// messages that the channel left in the bound queue are dropped.
struct PEKU_RECORD smm_close_entry {
    u32 next;
    u32 channel;  // the closed node (it may be open again by then)
    u32 queue;
    u32 remaining;  // its messages still in the bound queue
};

// The module data of a channel node, after its 18-byte open record.
struct PEKU_RECORD smm_channel {
    u32 queue;
    u32 user;      // CHC_ATTACH_EVENT
    u32 id;        // CHC_ATTACH_EVENT
    u32 callback;  // the open record's u32 at 14: callback or tag
    u16 close_pending;
};
constexpr u32 SMM_NODE_SIZE = CHANNEL_NODE_SIZE + sizeof(smm_open_record) + sizeof(smm_channel);

struct PEKU_RECORD smm_object {
    driver_object base;
    u32 work_block;     // the dispatch step's buffer; non-zero marks the local binding
    u32 bound;          // the bound local queue
    u32 pending_close;  // first smm_close_entry
};

// The callback of a local-queue channel.
using smm_callback_fn = u32 (*)(u32 user, u32 id, u32 length, const void* data);

// The two queue lists that every instance of the driver file shares.
smm_queue* smm_active_list();
smm_queue* smm_free_list();

void* smm_construct(void* object);
void smm_isr(void* object, const class_descriptor* cls);
u32 smm_open_channel(void* object, u32 length, void* request, u32* handle);
smm_queue* smm_find_queue(const smm_open_record& record, bool* set_up);
void smm_release_queue(smm_queue* q);
// The ring operations; the caller holds the queue's masked section.
u32 smm_ring_write(smm_queue* q, u32 tag, u32 length, const void* data);
u32 smm_ring_read(smm_queue* q, u16* length, void* buffer);
u32 smm_receive(channel_node* node, u16* length, void* buffer);
u32 smm_send(channel_node* node, u16* length, const void* data);
u32 smm_send_callback(channel_node* node, u16* length, const void* data);
u32 smm_send_direct(channel_node* node, u16* length, const void* data);
u32 smm_control(channel_node* node, u32 code, u16* length, void* data);
u32 smm_close(channel_node* node);

inline smm_channel* smm_of(channel_node* n) {
    return reinterpret_cast<smm_channel*>(mdd_chan_data(n));
}
