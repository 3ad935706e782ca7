// Records shared by the module driver framework, the kernel and the library.
// Little-endian; addresses are u32 words holding real pointers.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// ---- channel nodes ------------------------------------------------------------

// The head of a channel object, allocated from kernel RAM; its address is the
// channel handle. The copy of the open record follows at byte 76, then the
// module data area, then the caption. The kernel recognises a node by its tag
// and calls the command entry and the registered write and read handlers.
struct PEKU_RECORD channel_node {
    u32 write_handler;  // active write handler; 0 while writing is disabled or not offered
    u32 read_handler;   // active read handler; 0 while reading is disabled or not offered
    u32 command_entry;  // channel command dispatcher; the channel-control macro calls it
    u32 reserved_12;
    u8 tag;        // CHANNEL_NODE_TAG while open, 0 after close
    u8 data_type;  // DT_*
    u8 kind_18;    // 2
    u8 reserved_19;
    u16 transfer_size;  // element size in bytes
    u16 largest_size;   // largest element size attached so far
    u8 count;           // 1 (the module may change it)
    u8 count_hi;        // 0 (the module may set it)
    u8 access;          // CHANNEL_ACCESS_* bits
    u8 reserved_27;
    u32 flags;             // CHANNEL_FLAG_* bits
    u32 next;              // next node in the owner's list or in the released list
    u32 registered_write;  // kept while writing is disabled; the write-channel macros call it
    u32 registered_read;   // kept while reading is disabled; the read-channel macros call it
    u32 control_handler;   // (node, u16 command, u16 *length, data)
    u16 node_size;         // caption not included
    u8 data_length;        // node size - record length - 76
    u8 record_length;      // length of the stored open record
    u8 caption_capacity;   // 0 = no caption
    u8 requested_type;     // data type asked for when a handler was last attached
    u16 record_offset;     // 76
    u16 caption_offset;    // the node size
    u16 data_offset;       // 76 + record length
    u32 owner;             // owning driver object
    u16 creation_status;   // 0 after initialisation; the module's set-up error otherwise
    u8 reserved_66[6];
    u32 close_handler;  // (node)
};
PEKU_CHECK_SIZE(channel_node, 76);
PEKU_CHECK_OFFSET(channel_node, command_entry, 8);
PEKU_CHECK_OFFSET(channel_node, tag, 16);
PEKU_CHECK_OFFSET(channel_node, data_type, 17);
PEKU_CHECK_OFFSET(channel_node, transfer_size, 20);
PEKU_CHECK_OFFSET(channel_node, access, 26);
PEKU_CHECK_OFFSET(channel_node, flags, 28);
PEKU_CHECK_OFFSET(channel_node, next, 32);
PEKU_CHECK_OFFSET(channel_node, registered_write, 36);
PEKU_CHECK_OFFSET(channel_node, registered_read, 40);
PEKU_CHECK_OFFSET(channel_node, control_handler, 44);
PEKU_CHECK_OFFSET(channel_node, node_size, 48);
PEKU_CHECK_OFFSET(channel_node, record_offset, 54);
PEKU_CHECK_OFFSET(channel_node, owner, 60);
PEKU_CHECK_OFFSET(channel_node, creation_status, 64);
PEKU_CHECK_OFFSET(channel_node, close_handler, 72);

constexpr u32 CHANNEL_NODE_SIZE = sizeof(channel_node);  // 76; the record copy starts here
constexpr u8 CHANNEL_NODE_TAG = 'U';

// Access bits (byte 26).
constexpr u8 CHANNEL_ACCESS_READ = 0x01;
constexpr u8 CHANNEL_ACCESS_WRITE = 0x02;
constexpr u8 CHANNEL_ACCESS_EVENTS = 0x04;

// Flags (word 28).
constexpr u32 CHANNEL_FLAG_BLOCK = 0x4000;
constexpr u32 CHANNEL_FLAG_WRITE_DISABLED = 0x10000;
constexpr u32 CHANNEL_FLAG_READ_DISABLED = 0x20000;
constexpr u32 CHANNEL_FLAG_ATTACHED = 0x80000;

// Channel data types (DT_*).
constexpr u8 DT_TRIGGER = 1;
constexpr u8 DT_UCHAR = 3;
constexpr u8 DT_USHORT = 5;
constexpr u8 DT_SHORT = 6;
constexpr u8 DT_ULONG = 7;
constexpr u8 DT_LONG = 8;
constexpr u8 DT_BLOCK = 9;
constexpr u8 DT_SCALED = 11;

// The handler forms a node's words hold; every handler answers a u16 status.
// Scalar write (node, value): the value in a 32-bit word, 0 for a trigger.
using channel_write_fn = u32 (*)(channel_node* node, u32 value);
// Scalar read (node, where the value goes).
using channel_read_fn = u32 (*)(channel_node* node, void* value);
// Block write and read (node, u16 *length in/out, data).
using channel_block_fn = u32 (*)(channel_node* node, u16* length, void* data);
// The command entry (node, u16 command, data, u16 *length-or-type in/out).
using channel_command_fn = u32 (*)(channel_node* node, u32 command, void* data, u16* type);
// The control handler (node, u16 command, u16 *length in/out, data).
using channel_control_fn = u32 (*)(channel_node* node, u32 command, u16* length, void* data);
// The close handler (node).
using channel_close_fn = u32 (*)(channel_node* node);
