// Records shared by the module driver framework, the kernel, the host driver
// and the library: the channel vocabulary and node head, the drivers'
// I/O-control codes and their buffers, the service entries of the driver
// descriptor, and the records that cross (descriptor, the driver task's
// parameter area, code list, version answers). Little-endian; addresses
// are u32 words holding real pointers; nodes and requests may lie unaligned
// and are read byte by byte where they do.
#pragma once

#include "peku/record.h"
#include "peku/task.h"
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

// ---- I/O-control codes of a driver's IOControl ----------------------------------

constexpr u32 IOCTL_MDD_GET_INIT = 259;         // out u32 address of the driver init
constexpr u32 IOCTL_MDD_INIT = 260;             // runs the driver init
constexpr u32 IOCTL_MDD_GET_DESCRIPTOR = 261;   // in u16 task number, out u32 descriptor
constexpr u32 IOCTL_MDD_GET_REVISION = 276;     // in u32 row, out mdd_revision_answer
constexpr u32 IOCTL_MDD_CHANNEL_COMMAND = 277;  // in channel_command_request, out u16
constexpr u32 IOCTL_MDD_READ = 278;             // in channel_access_request, out u16
constexpr u32 IOCTL_MDD_WRITE = 279;            // in channel_access_request, out u16

// The descriptor answer of IOCTL_MDD_GET_DESCRIPTOR when no object could be made.
constexpr u32 MDD_NO_DESCRIPTOR = 0xFFFFFFFF;

// What the loaders (host driver and library) ask of a driver they load: its
// descriptor's flags (task_header::flags) carry MDD_DESCRIPTOR_CURRENT, the
// driver of this kernel generation; its revision list is read at most
// MDD_REVISION_ROWS_MAX rows when it has no end row; its task is registered
// with MDD_TASK_FLAGS.
constexpr u8 MDD_DESCRIPTOR_CURRENT = 0x80;
constexpr u32 MDD_REVISION_ROWS_MAX = 1024;
constexpr u16 MDD_TASK_FLAGS = 0x0600;

// ---- service entries of the driver descriptor --------------------------------------

enum mdd_service : u32 {
    SVC_INTERRUPT = 0,  // the task's main function
    SVC_START = 1,      // the task's init function
    SVC_ENTRY2 = 2,
    SVC_RESET = 3,
    SVC_PASS4 = 4,
    SVC_PASS5 = 5,
    SVC_VERSION = 6,
    SVC_UNUSED7 = 7,
    SVC_OPEN_CHANNEL = 8,
    SVC_INFO_TEXT = 9,
    SVC_UNUSED10 = 10,
    SVC_UNUSED11 = 11,
    SVC_DEVICE_STATUS = 12,
    SVC_CHANNEL_QUERY = 13,
    SVC_SPARE = 14,  // 14 to 23
};
constexpr u32 MDD_SERVICE_ENTRIES = 24;

// SVC_INFO_TEXT selectors.
constexpr u16 INFO_MODELS = 0;
constexpr u16 INFO_MAKER = 1;
constexpr u16 INFO_VERSION = 256;
constexpr u16 INFO_AUTHORS = 257;

// SVC_CHANNEL_QUERY operations.
constexpr u16 CHQ_CODES = 1;   // CHC_LIST_CODES
constexpr u16 CHQ_NODE = 2;    // CHC_READ_NODE
constexpr u16 CHQ_LIST = 3;    // the instance's channel handles
constexpr u16 CHQ_RECORD = 4;  // CHC_READ_RECORD
constexpr u16 CHQ_DATA = 5;    // CHC_READ_DATA

// ---- channel vocabulary ---------------------------------------------------------------

// Access codes of the code list: readable 0x30 + type, writable 0x20 + type.
constexpr u16 CHAN_READ_ACCESS_CODE = 0x30;
constexpr u16 CHAN_WRITE_ACCESS_CODE = 0x20;

// The framework's channel control codes.
constexpr u16 CHC_GET_FLAGS = 0x40;
constexpr u16 CHC_GET_TYPE = 0x42;
constexpr u16 CHC_GET_ACCESS = 0x43;
constexpr u16 CHC_GET_SIZE = 0x44;
constexpr u16 CHC_GET_LARGEST_SIZE = 0x45;
constexpr u16 CHC_GET_COUNT = 0x46;
constexpr u16 CHC_GET_COUNT_HI = 0x47;
constexpr u16 CHC_GET_REQ_TYPE = 0x49;
constexpr u16 CHC_GET_CAPTION_SIZE = 0x53;
constexpr u16 CHC_GET_RECORD_SIZE = 0x54;
constexpr u16 CHC_GET_NODE_SIZE = 0x55;
constexpr u16 CHC_GET_DATA_SIZE = 0x56;
constexpr u16 CHC_READ_CAPTION = 0x80;
constexpr u16 CHC_READ_RECORD = 0x81;
constexpr u16 CHC_READ_NODE = 0x82;
constexpr u16 CHC_READ_DATA = 0x83;
constexpr u16 CHC_LIST_CODES = 0x84;
constexpr u16 CHC_WRITE_CAPTION = 0x90;
constexpr u16 CHC_CLOSE = 0xA0;
constexpr u16 CHC_DISABLE_WRITE = 0xA1;
constexpr u16 CHC_ENABLE_WRITE = 0xA2;
constexpr u16 CHC_DISABLE_READ = 0xA3;
constexpr u16 CHC_ENABLE_READ = 0xA4;

// The 23 framework codes in the order of the code list.
constexpr u16 CHC_FRAMEWORK_CODES[23] = {
    CHC_GET_FLAGS,        CHC_GET_TYPE,         CHC_GET_REQ_TYPE,  CHC_GET_ACCESS,
    CHC_GET_SIZE,         CHC_GET_LARGEST_SIZE, CHC_GET_COUNT,     CHC_GET_COUNT_HI,
    CHC_GET_CAPTION_SIZE, CHC_GET_RECORD_SIZE,  CHC_GET_NODE_SIZE, CHC_GET_DATA_SIZE,
    CHC_READ_CAPTION,     CHC_READ_RECORD,      CHC_READ_NODE,     CHC_READ_DATA,
    CHC_LIST_CODES,       CHC_WRITE_CAPTION,    CHC_CLOSE,         CHC_DISABLE_WRITE,
    CHC_ENABLE_WRITE,     CHC_DISABLE_READ,     CHC_ENABLE_READ,
};

// Handler options of mdd_chan_set_reader / mdd_chan_set_writer.
constexpr u32 CHAN_OPT_BLOCK = 0x4000;
constexpr u32 CHAN_OPT_HANDLER_ONLY = 0x8000;

// ---- records ------------------------------------------------------------------------

// The driver's record for the kernel: a task header whose 24 function
// entries are the service entries.
struct PEKU_RECORD driver_descriptor {
    task_header head;
    u32 entries[MDD_SERVICE_ENTRIES];
};
PEKU_CHECK_SIZE(driver_descriptor, 144);
PEKU_CHECK_OFFSET(driver_descriptor, entries, 48);

// The descriptor's constant bytes.
constexpr u8 MDD_DESCRIPTOR_BUILD[4] = {6, 0, 10, 1};
constexpr u8 MDD_DESCRIPTOR_FLAGS = 0x87;

// The driver task's parameter area: bytes 40-87 of every driver object.
struct PEKU_RECORD mdd_parameter_area {
    u8 state;             // 0 after construction, 16 once started
    u8 caption_capacity;  // given to new channels: 16
    u16 channel_count;
    u16 magic_5555;
    u16 module_id;
    u32 zero_8;
    u32 zero_12;
    u32 magic_334f;
    u16 busy;  // cleared at every service call and channel command
    u16 magic_256;
    u32 channel_list;  // first channel_node
    u16 slot;          // slot address of the instance
    u16 instance;      // written by the loaders
    u16 magic_2;
    u16 magic_12;
    u16 module_size;      // object size - 88
    u8 signature[4];      // 0x21, 0x43, 0x65, 0x87
    u8 class_address[4];  // class_descriptor address, unaligned
    u8 reserved_46[2];
};
PEKU_CHECK_SIZE(mdd_parameter_area, 48);
PEKU_CHECK_OFFSET(mdd_parameter_area, channel_count, 2);
PEKU_CHECK_OFFSET(mdd_parameter_area, magic_334f, 16);
PEKU_CHECK_OFFSET(mdd_parameter_area, busy, 20);
PEKU_CHECK_OFFSET(mdd_parameter_area, channel_list, 24);
PEKU_CHECK_OFFSET(mdd_parameter_area, slot, 28);
PEKU_CHECK_OFFSET(mdd_parameter_area, instance, 30);
PEKU_CHECK_OFFSET(mdd_parameter_area, module_size, 36);
PEKU_CHECK_OFFSET(mdd_parameter_area, signature, 38);
PEKU_CHECK_OFFSET(mdd_parameter_area, class_address, 42);

constexpr u8 MDD_STATE_STARTED = 16;
constexpr u32 MDD_PARAMETER_OFFSET = 40;  // object offset of the parameter area

// IOCTL_MDD_CHANNEL_COMMAND's input.
struct PEKU_RECORD channel_command_request {
    u32 channel;
    u16 command;
    u16 length;  // in and out
    u32 data;    // pointer, or the value for commands 0xA0-0xBF
};
PEKU_CHECK_SIZE(channel_command_request, 12);
PEKU_CHECK_OFFSET(channel_command_request, length, 6);
PEKU_CHECK_OFFSET(channel_command_request, data, 8);

// IOCTL_MDD_READ and IOCTL_MDD_WRITE's input.
struct PEKU_RECORD channel_access_request {
    u32 channel;
    u16 data_type;
    u16 length;  // DT_BLOCK: in and out
    u32 data;    // pointer to the value or block
};
PEKU_CHECK_SIZE(channel_access_request, 12);
PEKU_CHECK_OFFSET(channel_access_request, data_type, 4);
PEKU_CHECK_OFFSET(channel_access_request, data, 8);

// The answer of CHC_LIST_CODES: this head, then the module's own codes.
struct PEKU_RECORD code_list_record {
    u16 count;  // words that follow: 25 + module codes
    u16 read_access;
    u16 write_access;
    u16 codes[23];
};
PEKU_CHECK_SIZE(code_list_record, 52);
PEKU_CHECK_OFFSET(code_list_record, codes, 6);

// SVC_VERSION's reply.
struct PEKU_RECORD module_version_record {
    u16 build;
    u8 letter;
    u8 number;  // digit character - '0'
    u8 day;
    u8 month;
    u16 year;
};
PEKU_CHECK_SIZE(module_version_record, 8);
PEKU_CHECK_OFFSET(module_version_record, year, 6);

// IOCTL_MDD_GET_REVISION's answer; variant and letter MDD_REVISION_END after
// the list.
constexpr u16 MDD_REVISION_END = 0xFFFF;
struct PEKU_RECORD mdd_revision_answer {
    u16 module_id;
    u16 key;
    u16 variant;
    u16 letter;
};
PEKU_CHECK_SIZE(mdd_revision_answer, 8);
PEKU_CHECK_OFFSET(mdd_revision_answer, letter, 6);

// SVC_CHANNEL_QUERY's input.
struct PEKU_RECORD channel_query_request {
    u32 channel;
    u16 op;  // CHQ_*
};
PEKU_CHECK_SIZE(channel_query_request, 6);
PEKU_CHECK_OFFSET(channel_query_request, op, 4);

// SVC_DEVICE_STATUS's input; the module code gives the words their meaning.
struct PEKU_RECORD device_status_request {
    u16 words[6];
};
PEKU_CHECK_SIZE(device_status_request, 12);

constexpr u32 MDD_OPEN_RECORD_MAX = 256;

// ---- the module drivers' vocabulary ------------------------------------------------------

// Channel kinds of the open records: (class << 8) | variant.
constexpr u16 CHK_AUX = 0x000;
constexpr u16 CHK_DIGITAL_IN = 0x101;
constexpr u16 CHK_DIGITAL_OUT = 0x102;
constexpr u16 CHK_DIGITAL_IO = 0x103;
constexpr u16 CHK_AI_SINGLE = 0x201;
constexpr u16 CHK_AI = 0x202;
constexpr u16 CHK_AO = 0x203;
constexpr u16 CHK_TRIGGER = 0x301;
constexpr u16 CHK_SPECIAL = 0x401;
constexpr u16 CHK_BIT = 0x402;

constexpr u16 CHK_COUNTER = 0x501;
constexpr u16 CHK_WATCHDOG = 0x503;
constexpr u16 CHK_COUNTER_MODE2 = 0x602;  // to CHK_COUNTER_MODE9, 0x609
constexpr u16 CHK_COUNTER_MODE9 = 0x609;
constexpr u16 CHK_TIMEBASE = 0x60A;
constexpr u16 CHK_SERIAL = 0x802;
constexpr u16 CHK_REGISTER = 0xA02;
constexpr u16 CHK_INTERRUPT_LINES = 0xB01;
constexpr u16 CHK_CAN_OBJECT = 0xD01;
constexpr u16 CHK_CAN_MESSAGE = 0xD02;
constexpr u16 CHK_MSG_RECEIVE = 0xD03;
constexpr u16 CHK_MSG_SEND = 0xD04;
constexpr u16 CHK_SYNC_SERIAL = 0xD07;
constexpr u16 CHK_TEMPERATURE = 0xD08;
constexpr u16 CHK_SERIAL_NUMBER = 0xD0E;

// Range codes of analog channels (open records, correction slots).
constexpr u16 RNG_UNI_2V5 = 36;
constexpr u16 RNG_UNI_5V = 37;
constexpr u16 RNG_UNI_10V = 38;
constexpr u16 RNG_BIP_2V5 = 100;
constexpr u16 RNG_BIP_5V = 101;
constexpr u16 RNG_BIP_10V = 102;
constexpr u16 RNG_CURRENT_20MA = 129;
constexpr u16 RNG_CURRENT_NEG_20MA = 131;  // -20 mA..0
constexpr u16 RNG_165 = 165;

// Control codes that module code answers (the framework's are above).
constexpr u16 CHC_CAL_SAMPLE_COUNT = 65;
constexpr u16 CHC_STATUS = 72;
constexpr u16 CHC_LINE_STATE = 87;
constexpr u16 CHC_EVENTS_ENABLED = 88;
constexpr u16 CHC_SET_EVENT_HANDLE = 100;
constexpr u16 CHC_CAL_POINT1 = 101;
constexpr u16 CHC_CAL_POINT2 = 102;
constexpr u16 CHC_CAL_POINT3 = 103;  // the measured value of point 1 (outputs)
constexpr u16 CHC_CAL_POINT4 = 104;  // the measured value of point 2 (outputs)
constexpr u16 CHC_CAL_RESET = 105;
constexpr u16 CHC_SET_113 = 113;
constexpr u16 CHC_SET_CONTROL = 122;
constexpr u16 CHC_SET_123 = 123;
constexpr u16 CHC_READ_CAL_RECORDS = 133;
constexpr u16 CHC_READ_CORRECTION = 135;
constexpr u16 CHC_READ_EXTENDED = 138;
constexpr u16 CHC_ATTACH_EVENT = 145;
constexpr u16 CHC_WRITE_CAL_RECORD = 148;
constexpr u16 CHC_SET_PERIOD = 154;
constexpr u16 CHC_START = 166;
constexpr u16 CHC_STOP = 167;
constexpr u16 CHC_SET_BITS = 171;
constexpr u16 CHC_CLEAR_BITS = 172;
constexpr u16 CHC_COMMAND_191 = 191;

// CHC_READ_CORRECTION's answer, one per channel of the range.
struct PEKU_RECORD correction_report {
    u8 two;   // 2
    u8 zero;  // 0
    i32 value1;
    i32 raw1;
    i32 value2;
    i32 raw2;
};
PEKU_CHECK_SIZE(correction_report, 18);
PEKU_CHECK_OFFSET(correction_report, value1, 2);
PEKU_CHECK_OFFSET(correction_report, raw2, 14);

// Module drivers that run as Windows CE stream devices (the device road of
// the library, a connection without kernel), reached with DeviceIoControl.
// IOCTL_MDS_IDENT: in u32 row index, out the same 8 bytes as
// IOCTL_MDD_GET_REVISION (mdd_revision_answer).
constexpr u32 IOCTL_MDS_IDENT = 0x9C422934;
constexpr u32 IOCTL_MDS_INIT_SLOT = 0x9C4228E0;
// Driver services: VERSION in u16 task, out two u32 words; RESET in u16
// task, out u32 status; INFOTEXT in u16 task, u16 selector, out status and
// the text; DEVICE_STATUS in u16 task and the 12 request bytes, out u16
// status, u16, u16 value; SCAN in u16 task, u16 operation, u32 handle, out
// status and the data.
constexpr u32 IOCTL_MDS_VERSION = 0x9C4228E4;
constexpr u32 IOCTL_MDS_INFOTEXT = 0x9C4228E8;
constexpr u32 IOCTL_MDS_SCAN = 0x9C4228EC;
constexpr u32 IOCTL_MDS_RESET = 0x9C4228F8;
constexpr u32 IOCTL_MDS_DEVICE_STATUS = 0x9C4228FC;
// Channels: OPEN_CHANNEL in u16 task and the open record, out u32 status and
// u32 channel handle; the reads in u32 handle, out status and the value;
// the trigger and the writes in u32 handle and the value, out status; INFO
// in u32 handle, u16 command, out status and the answer; CONTROL in u32
// handle, u16 command and the data, out status. A status is a u32 whose low
// half is the error_code.
constexpr u32 IOCTL_MDS_OPEN_CHANNEL = 0x9C4228F0;
constexpr u32 IOCTL_MDS_READ_UCHAR = 0x9C422900;
constexpr u32 IOCTL_MDS_READ_SHORT = 0x9C422904;
constexpr u32 IOCTL_MDS_READ_USHORT = 0x9C422908;
constexpr u32 IOCTL_MDS_READ_LONG = 0x9C42290C;
constexpr u32 IOCTL_MDS_READ_ULONG = 0x9C422910;
constexpr u32 IOCTL_MDS_READ_BLOCK = 0x9C422914;
constexpr u32 IOCTL_MDS_TRIGGER = 0x9C422918;
constexpr u32 IOCTL_MDS_WRITE_UCHAR = 0x9C42291C;
constexpr u32 IOCTL_MDS_WRITE_SHORT = 0x9C422920;
constexpr u32 IOCTL_MDS_WRITE_USHORT = 0x9C422924;
constexpr u32 IOCTL_MDS_WRITE_LONG = 0x9C422928;
constexpr u32 IOCTL_MDS_WRITE_ULONG = 0x9C42292C;
constexpr u32 IOCTL_MDS_WRITE_BLOCK = 0x9C422930;
constexpr u32 IOCTL_MDS_CHANNEL_INFO = 0x9C422940;
constexpr u32 IOCTL_MDS_CHANNEL_CONTROL = 0x9C422944;
struct PEKU_RECORD mds_init_slot_request {
    u16 process_id;  // low half of the board's process id
    u16 slot;
    u16 layer;
    u16 instance;
    u16 key;
};
PEKU_CHECK_SIZE(mds_init_slot_request, 10);
PEKU_CHECK_OFFSET(mds_init_slot_request, key, 8);
struct PEKU_RECORD mds_init_slot_answer {
    u16 word_0;
    u16 word_2;
    u16 task;  // the library's task number for the slot
};
PEKU_CHECK_SIZE(mds_init_slot_answer, 6);
PEKU_CHECK_OFFSET(mds_init_slot_answer, task, 4);
