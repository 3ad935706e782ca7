// Channel nodes: allocation and reuse, handlers, close, the channel
// command dispatcher with the framework's own codes, the block write, the
// event records, and the three channel codes of IOControl.
#include <cstddef>

#include <windows.h>

#include "internal.h"

namespace {

// Size in bytes of the aligned stack buffer that stands between a module's control handler and
// caller data. It bounds the module part of a code list and the transfers that pass through the
// buffer.
constexpr u32 LOCAL_BUFFER = 1024;

u8* bytes(channel_node* n) { return reinterpret_cast<u8*>(n); }

driver_object* owner_of(const channel_node* n) { return ptr_at<driver_object>(n->owner); }

// Gives the transfer size in bytes and the type the channel will report. Types 11 and 12 are
// carried as DT_LONG; a type outside the listed ones has size 0 and keeps its number.
u32 element_size(u32 type, u32* mapped) {
    *mapped = type;
    if (type >= 2 && type <= 4) return 1;
    if (type == 5 || type == 6) return 2;
    if (type == 7 || type == 8) return 4;
    if (type == 11 || type == 12) {
        *mapped = DT_LONG;
        return 4;
    }
    return 0;
}

// Attaches a read (read = true) or write handler.
channel_node* attach(channel_node* n, u32 type, u32 handler, u32 options, bool read) {
    if (!n) return n;
    const u8 access = read ? CHANNEL_ACCESS_READ : CHANNEL_ACCESS_WRITE;
    // With CHAN_OPT_HANDLER_ONLY the type and sizes stay as they are, which the enable commands
    // need when they put a registered handler back.
    if (!(options & CHAN_OPT_HANDLER_ONLY)) {
        n->requested_type = static_cast<u8>(type);
        u32 mapped = type;
        const u32 size = element_size(type, &mapped);
        // A handler whose type is smaller than the largest attached so far turns the channel into
        // a block channel. A 4-byte reader followed by a 1-byte writer gives DT_BLOCK, with the
        // transfer size still 4. Attaching the smaller one first ends with the larger type
        // instead.
        if (n->largest_size > size) {
            n->data_type = DT_BLOCK;
        } else {
            n->transfer_size = static_cast<u16>(size);
            n->largest_size = static_cast<u16>(size);
            if (options & CHAN_OPT_BLOCK) {
                n->data_type = DT_BLOCK;
                n->flags |= CHANNEL_FLAG_BLOCK;
            } else {
                n->data_type = static_cast<u8>(mapped);
            }
        }
    }
    if (read) {
        // Two copies are kept: disabling clears the active handler, and enabling restores it from
        // the registered one.
        n->registered_read = handler;
        n->read_handler = handler;
    } else {
        n->registered_write = handler;
        n->write_handler = handler;
    }
    n->flags |= CHANNEL_FLAG_ATTACHED;
    n->access |= access;
    return n;
}

// The module data's length from the node's own size: the byte at offset
// 50 keeps only the low 8 bits of it.
u32 data_length(const channel_node* n) {
    // A node of 600 bytes with its data at 200 has 400 bytes of data, where a single byte would
    // hold 144. An offset at or past the end counts as no data.
    return n->node_size > n->data_offset ? n->node_size - n->data_offset : 0;
}

// The caller must have checked that a control handler is set. The status is cut to 16 bits here,
// so comparisons with the error codes work on the low word.
u32 call_control(channel_node* n, u32 command, u16* length, void* data) {
    return ptr_at<u32(channel_node*, u32, u16*, void*)>(n->control_handler)(n, command, length,
                                                                            data) &
           0xFFFF;
}

// Answers from the node's fields alone. An unknown command returns false and leaves the value
// untouched.
bool framework_query(const channel_node* n, u32 command, u32* value) {
    switch (command) {
        case CHC_GET_FLAGS: *value = n->flags; return true;
        case CHC_GET_TYPE: *value = n->data_type; return true;
        case CHC_GET_ACCESS: *value = n->access; return true;
        case CHC_GET_SIZE: *value = n->transfer_size; return true;
        case CHC_GET_LARGEST_SIZE: *value = n->largest_size; return true;
        case CHC_GET_COUNT: *value = n->count; return true;
        case CHC_GET_COUNT_HI: *value = n->count_hi; return true;
        case CHC_GET_REQ_TYPE: *value = n->requested_type; return true;
        case CHC_GET_CAPTION_SIZE: *value = n->caption_capacity; return true;
        case CHC_GET_RECORD_SIZE: *value = n->record_length; return true;
        case CHC_GET_NODE_SIZE: *value = n->node_size; return true;
        case CHC_GET_DATA_SIZE: *value = data_length(n); return true;
        default: return false;
    }
}

// The answer starts with a count, the read access code and the write access code, followed by the
// 23 framework codes and then the module's own. A channel without a control handler gets no list,
// not even the framework's part.
u32 list_codes(channel_node* n, u8* data, u16* length) {
    if (!n->control_handler) return ERR_NO_ACCESS_SERVICE;
    alignas(4) u8 local[LOCAL_BUFFER];
    u16 l = LOCAL_BUFFER;
    const u32 st = call_control(n, CHC_LIST_CODES, &l, local);
    u32 module_bytes = 0;
    // An odd trailing byte is dropped and a reported length beyond the buffer is capped. A module
    // that does not know the command adds no codes, while any other error ends the listing.
    if (st == 0)
        module_bytes = l < LOCAL_BUFFER ? l & ~1u : LOCAL_BUFFER;
    else if (st != ERR_NO_ACCESS_SERVICE)
        return st;
    // The room is checked before the first write, so a short buffer is left unchanged.
    if (*length < module_bytes + sizeof(code_list_record)) return ERR_OUT_PARAM_COUNT;
    for (u32 i = 0; i < 23; ++i) mdd_put16(data + 6 + 2 * i, CHC_FRAMEWORK_CODES[i]);
    mdd_copy(data + sizeof(code_list_record), local, module_bytes);
    // The count covers the two access codes, the 23 framework codes and the module's: five module
    // codes take 10 bytes and give 30.
    mdd_put16(data, 25 + module_bytes / 2);
    // The access codes carry the current data type, and 0 stands for a direction the channel does
    // not have.
    mdd_put16(data + 2,
              (n->access & CHANNEL_ACCESS_READ) ? CHAN_READ_ACCESS_CODE + n->data_type : 0);
    mdd_put16(data + 4,
              (n->access & CHANNEL_ACCESS_WRITE) ? CHAN_WRITE_ACCESS_CODE + n->data_type : 0);
    *length = static_cast<u16>(module_bytes + sizeof(code_list_record));
    return 0;
}

// The framework's reads 0x80-0x84 (the control handler is not asked).
u32 framework_read(channel_node* n, u32 command, u8* data, u16* length) {
    switch (command) {
        case CHC_READ_CAPTION:
            if (n->caption_capacity == 0) {
                *length = 0;
                return ERR_NO_CAPTION;
            }
            if (*length < n->caption_capacity) return ERR_OUT_PARAM_COUNT;
            // The caption lies directly behind the node, at node_size, in the same allocation.
            mdd_copy(data, bytes(n) + n->node_size, n->caption_capacity);
            *length = n->caption_capacity;
            return 0;
        case CHC_READ_RECORD:
            if (*length < n->record_length) return ERR_OUT_PARAM_COUNT;
            mdd_copy(data, bytes(n) + n->record_offset, n->record_length);
            *length = n->record_length;
            return 0;
        case CHC_READ_NODE: {
            if (*length == 0) return ERR_OUT_PARAM_COUNT;
            // Unlike the record and the data, the node is cut to the caller's length instead of
            // being refused; a length of zero alone is an error.
            const u32 m = *length < n->node_size ? *length : n->node_size;
            mdd_copy(data, n, m);
            *length = static_cast<u16>(m);
            return 0;
        }
        case CHC_READ_DATA: {
            const u32 dl = data_length(n);
            if (*length < dl) return ERR_OUT_PARAM_COUNT;
            mdd_copy(data, bytes(n) + n->data_offset, dl);
            *length = static_cast<u16>(dl);
            return 0;
        }
        // The dispatcher passes no command beyond 0x84 here, so what remains is the code list.
        default: return list_codes(n, data, length);
    }
}

// A query of 0x40-0x5F: the control handler first, then the framework.
u32 query(channel_node* n, u32 command, u8* data, u16* length) {
    // The handler fills this local word, not the caller's memory, so the caller's pointer needs no
    // alignment.
    u32 value = 0, status = ERR_NO_ACCESS_SERVICE;
    if (n->control_handler) status = call_control(n, command, length, &value);
    // ERR_NO_ACCESS_SERVICE from the module means it leaves the query to the framework. The length
    // is set again because the handler may have changed it.
    if (!n->control_handler || status == ERR_NO_ACCESS_SERVICE) {
        *length = 4;
        status = framework_query(n, command, &value) ? 0 : ERR_NO_ACCESS_SERVICE;
    }
    // On an error the caller's data stays as it was.
    if (status == 0) mdd_put32(data, value);
    return status;
}

u32 framework_command(channel_node* n, u32 command);

// A command of 0xA0-0xBF: the handler gets the value itself in a word.
u32 command_word(channel_node* n, u32 command, void* data, u16* length) {
    *length = 0;
    // For these commands the data pointer is the value itself and is never followed. The handler
    // gets the address of a local copy, so it reads the value as it would any setting.
    u32 word = addr_of(data), status = ERR_NO_ACCESS_SERVICE;
    if (n->control_handler) status = call_control(n, command, length, &word);
    if (!n->control_handler || status == ERR_NO_ACCESS_SERVICE)
        status = framework_command(n, command);
    return status;
}

u32 framework_command(channel_node* n, u32 command) {
    switch (command) {
        // After this the node is on the released list and may be reused, so the dispatchers touch
        // nothing but the status and the length word on the way back.
        case CHC_CLOSE: return mdd_chan_close(n);
        case CHC_DISABLE_WRITE:
            // The registered handler stays in the node, so enabling can bring it back without the
            // module's help.
            n->write_handler = 0;
            n->flags |= CHANNEL_FLAG_WRITE_DISABLED;
            return 0;
        case CHC_ENABLE_WRITE:
            // Passing the current data type together with the handler-only option leaves type and
            // sizes alone.
            mdd_chan_set_writer(n, n->data_type, n->registered_write, CHAN_OPT_HANDLER_ONLY);
            n->flags &= ~CHANNEL_FLAG_WRITE_DISABLED;
            return 0;
        case CHC_DISABLE_READ:
            n->read_handler = 0;
            n->flags |= CHANNEL_FLAG_READ_DISABLED;
            return 0;
        case CHC_ENABLE_READ:
            mdd_chan_set_reader(n, n->data_type, n->registered_read, CHAN_OPT_HANDLER_ONLY);
            n->flags &= ~CHANNEL_FLAG_READ_DISABLED;
            return 0;
        default: return ERR_NO_ACCESS_SERVICE;
    }
}

// Where a command comes from. The kernel's channel-control macro hands the
// dispatcher data out of a frame, and a frame carries no address the board
// may follow: its caption is the text itself. An application on the board
// calls through the driver's IOControl with its own memory: its caption
// command names the text's address, followed only where the caller can
// read.
enum class road { frame, local };

u32 write_caption(channel_node* n, const u8* data, u16 length, road r) {
    // On the frame road the data is the text and is copied from where it stands.
    if (r == road::frame) return mdd_chan_write_caption(n, data, length);
    if (n->caption_capacity == 0) return ERR_NO_CAPTION;
    // The word that holds the text's address is probed before it is read.
    if (length >= 4 && IsBadReadPtr(data, 4)) return ERR_IN_PARAM_COUNT;
    const void* text = ptr_at<const void>(length >= 4 ? mdd_get32(data) : 0);
    // The probe below covers just the bytes that will be copied: a length of 20 on a 16-byte
    // caption checks 16.
    const u32 m = length < n->caption_capacity ? length : n->caption_capacity;
    // The length serves twice, for the address word and for the text, so 1 to 3 bytes cannot name
    // a text and are refused. A length of 0 passes and copies nothing.
    if (m && (length < 4 || IsBadReadPtr(text, m))) return ERR_IN_PARAM_COUNT;
    return mdd_chan_write_caption(n, text, length);
}

#if MDD_BUILD != 2013
bool aligned4(const void* p) { return (addr_of(p) & 3) == 0; }

// The dispatcher of the 2014 and 2015 builds.
u32 dispatch(channel_node* n, u32 command, void* data_arg, u16* length_word, road r) {
    u8* data = static_cast<u8*>(data_arg);
    // The owner's busy word is cleared before anything else, even for commands that are refused
    // afterwards.
    if (owner_of(n)) mdd_put16(&owner_of(n)->par.busy, 0);
    // The work is done on a copy. It goes back at the end on success alone, so a refused command
    // leaves the caller's length word unchanged.
    u16 length = mdd_get16(length_word);
    u32 status = ERR_NO_ACCESS_SERVICE;
    const bool handler = n->control_handler != 0;
    if (command < 0x40 || command > 0xBF) {
        status = ERR_NO_ACCESS_SERVICE;
    } else if (command <= 0x5F) {
        if (length != 4) return ERR_OUT_PARAM_COUNT;
        status = query(n, command, data, &length);
    } else if (command <= 0x7F) {
        // Command 0x69 carries no value, so its length is forced to 0 and the data pointer is not
        // read here.
        if (command == 0x69)
            length = 0;
        else if (length != 4)
            return ERR_IN_PARAM_COUNT;
        if (!handler) return ERR_NO_ACCESS_SERVICE;
        // A misaligned setting goes through a local word in both directions, so a value the
        // handler changes reaches the caller even when the status is an error.
        if (!aligned4(data) && length != 0) {
            u32 word = mdd_get32(data);
            status = call_control(n, command, &length, &word);
            mdd_put32(data, word);
        } else {
            status = call_control(n, command, &length, data);
        }
    } else if (command <= 0x84) {
        status = framework_read(n, command, data, &length);
    } else if (command <= 0x8F) {
        // The size limit holds for misaligned data alone, because aligned data is handed to the
        // handler directly without the local buffer.
        if (length == 0 || (!aligned4(data) && length > LOCAL_BUFFER)) return ERR_OUT_PARAM_COUNT;
        if (!handler) return ERR_NO_ACCESS_SERVICE;
        if (aligned4(data)) {
            status = call_control(n, command, &length, data);
        } else {
            alignas(4) u8 local[LOCAL_BUFFER];
            const u16 capacity = length;
            status = call_control(n, command, &length, local);
            if (status == 0) {
                // The handler may report more than was asked for; the copy never exceeds the
                // caller's own length.
                if (length > capacity) length = capacity;
                mdd_copy(data, local, length);
            }
        }
    } else if (command == CHC_WRITE_CAPTION) {
        // This code is taken out before the branch for the rest of 0x90 to 0x9F, which would hand
        // the caption to the module's handler.
        status = write_caption(n, data, length, r);
    } else if (command <= 0x9F) {
        if (length == 0 || (!aligned4(data) && length > LOCAL_BUFFER)) return ERR_IN_PARAM_COUNT;
        if (!handler) return ERR_NO_ACCESS_SERVICE;
        if (aligned4(data)) {
            status = call_control(n, command, &length, data);
        } else {
            alignas(4) u8 local[LOCAL_BUFFER];
            // The data is copied in before the call and not copied back, since this range carries
            // data towards the module.
            mdd_copy(local, data, length);
            status = call_control(n, command, &length, local);
        }
    } else {
        status = command_word(n, command, data, &length);
    }
    if (status == 0) mdd_put16(length_word, length);
    return status;
}
#endif

#if MDD_BUILD == 2013
// The 2013 dispatcher: the length word goes back after every command;
// queries do not check the length; settings always pass through a local
// word; module reads and writes always through the local buffer.
u32 dispatch_old(channel_node* n, u32 command, void* data_arg, u16* length_word, road r) {
    u8* data = static_cast<u8*>(data_arg);
    if (owner_of(n)) mdd_put16(&owner_of(n)->par.busy, 0);
    u16 length = mdd_get16(length_word);
    u32 status = ERR_NO_ACCESS_SERVICE;
    const bool handler = n->control_handler != 0;
    if (command < 0x40 || command > 0xBF) {
        status = ERR_NO_ACCESS_SERVICE;
    } else if (command <= 0x5F) {
        // The length is forced to 4 instead of being compared, so any length the caller gives is
        // accepted.
        length = 4;
        status = query(n, command, data, &length);
    } else if (command <= 0x7F) {
        length = 4;
        // Without a handler the status keeps its initial ERR_NO_ACCESS_SERVICE. The local word is
        // not copied back, so changes the handler makes to it do not reach the caller.
        if (handler) {
            u32 word = mdd_get32(data);
            status = call_control(n, command, &length, &word);
        }
    } else if (command <= 0x84) {
        status = framework_read(n, command, data, &length);
    } else if (command <= 0x8F || (command >= 0x91 && command <= 0x9F)) {
        const bool write = command >= 0x91;
        // The limit applies to every module transfer in this build, whatever the alignment, and
        // has its own error code.
        if (length > LOCAL_BUFFER) {
            status = ERR_WRONG_TYPE;
        } else if (handler) {
            alignas(4) u8 local[LOCAL_BUFFER];
            const u16 capacity = length;
            if (write) mdd_copy(local, data, length);
            status = call_control(n, command, &length, local);
            // A write reports length 0 whatever its status, while a read reports the handler's
            // length, cut to the caller's buffer on success.
            if (write) {
                length = 0;
            } else if (status == 0) {
                if (length > capacity) length = capacity;
                mdd_copy(data, local, length);
            }
        }
    } else if (command == CHC_WRITE_CAPTION) {
        status = write_caption(n, data, length, r);
    } else {
        status = command_word(n, command, data, &length);
    }
    mdd_put16(length_word, length);
    return status;
}
#endif

}  // namespace

// ---- node life ---------------------------------------------------------------------------

bool mdd_list_unlink(void* head, channel_node* node) {
    // The link is the address of the word that names the next node, first the head and then a
    // node's next field. Removing the first node therefore needs no special case. Both callers in
    // this file hold the lock during the walk.
    u8* link = static_cast<u8*>(head);
    while (mdd_get32(link)) {
        channel_node* n = ptr_at<channel_node>(mdd_get32(link));
        if (n == node) {
            mdd_put32(link, n->next);
            n->next = 0;
            return true;
        }
        link = bytes(n) + offsetof(channel_node, next);
    }
    return false;
}

channel_node* mdd_chan_find_free(u32 size, u32 caption_capacity) {
    for (u32 a = g_mdd.released; a; a = ptr_at<channel_node>(a)->next) {
        channel_node* n = ptr_at<channel_node>(a);
        // Both sizes must match exactly, because a reused block keeps the extent it was allocated
        // with. The caller holds the lock.
        if (n->node_size == size && n->caption_capacity == caption_capacity) return n;
    }
    return nullptr;
}

channel_node* mdd_chan_get_block(u32 size, u32 caption_capacity) {
    // The upper bounds are those of the fields that store the sizes, 16 bits for the node and 8
    // for the caption. The lower bound leaves room for the fixed part of the node.
    if (size < CHANNEL_NODE_SIZE || size > 0xFFFF || caption_capacity > 0xFF) return nullptr;
    // Search and removal happen under one lock, or two opens could pick the same released node.
    // The allocation comes after the unlock.
    const u32 s = mdd_lock();
    channel_node* n = mdd_chan_find_free(size, caption_capacity);
    if (n) mdd_list_unlink(&g_mdd.released, n);
    mdd_unlock(s);
    if (!n) n = static_cast<channel_node*>(mdd_kernel_alloc(size + caption_capacity));
    if (!n) return nullptr;
    // A reused node still carries its former handlers, flags and record, so it is cleared together
    // with its caption. That also wipes the two size fields, which are set again below.
    mdd_zero(n, size + caption_capacity);
    n->node_size = static_cast<u16>(size);
    n->caption_capacity = static_cast<u8>(caption_capacity);
    return n;
}

channel_node* mdd_chan_alloc(u32 size, u32 caption_capacity) {
    return mdd_chan_get_block(size, caption_capacity);
}
channel_node* mdd_chan_alloc16(u32 size) { return mdd_chan_get_block(size, 16); }

channel_node* mdd_chan_init(channel_node* n, void* object, u32 size, u32 record_length,
                            const void* record) {
    if (!n) return n;
    // A record that does not fit is shortened to the room behind the fixed part. The size must be
    // at least CHANNEL_NODE_SIZE, as mdd_chan_get_block ensures, or the subtraction would wrap.
    if (CHANNEL_NODE_SIZE + record_length > size) record_length = size - CHANNEL_NODE_SIZE;
    n->count = 1;
    n->kind_18 = 2;
    n->node_size = static_cast<u16>(size);
    n->record_offset = CHANNEL_NODE_SIZE;
    n->caption_offset = static_cast<u16>(size);
    n->data_offset = static_cast<u16>(CHANNEL_NODE_SIZE + record_length);
    n->record_length = static_cast<u8>(record_length);
    // These two byte fields keep the low 8 bits; data_length works from the offsets instead.
    n->data_length = static_cast<u8>(size - record_length - CHANNEL_NODE_SIZE);
    n->owner = addr_of(object);
    n->creation_status = 0;
    if (record_length) mdd_copy(bytes(n) + CHANNEL_NODE_SIZE, record, record_length);
    // A zero first byte makes the caption an empty string.
    if (n->caption_capacity) bytes(n)[size] = 0;
    driver_object* o = mdd_obj(object);
    // The node goes to the head of the owner's list and is counted under the same lock. The tag is
    // written last, so mdd_chan_is_own does not accept the handle before the fields are filled in.
    const u32 s = mdd_lock();
    n->next = mdd_get32(&o->par.channel_list);
    mdd_put32(&o->par.channel_list, addr_of(n));
    mdd_put16(&o->par.channel_count, mdd_get16(&o->par.channel_count) + 1);
    n->tag = CHANNEL_NODE_TAG;
    mdd_unlock(s);
    return n;
}

channel_node* mdd_chan_set_reader(channel_node* n, u32 type, u32 handler, u32 options) {
    return attach(n, type, handler, options, true);
}
channel_node* mdd_chan_set_writer(channel_node* n, u32 type, u32 handler, u32 options) {
    return attach(n, type, handler, options, false);
}
// A null node passes through here as in the other setters, so a failed allocation can run along a
// chain of calls.
channel_node* mdd_chan_set_control(channel_node* n, channel_control_fn handler) {
    if (n) n->control_handler = addr_of(reinterpret_cast<void*>(handler));
    return n;
}
channel_node* mdd_chan_set_closer(channel_node* n, channel_close_fn handler) {
    if (n) n->close_handler = addr_of(reinterpret_cast<void*>(handler));
    return n;
}

// Takes the node out of the owner's count, not out of its list; mdd_chan_release does the
// unlinking. The test keeps the count from wrapping below zero.
void mdd_chan_detach(channel_node* n) {
    n->tag = 0;
    driver_object* o = owner_of(n);
    if (o) {
        const u16 c = mdd_get16(&o->par.channel_count);
        if (c) mdd_put16(&o->par.channel_count, c - 1);
    }
}

void mdd_chan_release(channel_node* n) {
    n->tag = 0;
    const u32 s = mdd_lock();
    driver_object* o = owner_of(n);
    // The node must leave the owner's list before its next field is reused for the released list,
    // or the owner's list would run on into released nodes.
    if (o) mdd_list_unlink(&o->par.channel_list, n);
    n->next = g_mdd.released;
    // The memory is kept for a later open of the same sizes and is not returned to the kernel
    // here.
    g_mdd.released = addr_of(n);
    mdd_unlock(s);
}

u32 mdd_chan_close(channel_node* n) {
    if (!n) return ERR_HANDLE_INVALID;
    // One close per open: the tag is taken atomically, so a second close of
    // the same node (from another context too) never pushes it twice onto
    // the released list.
    if (__atomic_exchange_n(&n->tag, u8{0}, __ATOMIC_ACQ_REL) != CHANNEL_NODE_TAG)
        return ERR_HANDLE_INVALID;
    u32 status = 0;
    // The module's closer runs while the node is still linked and its record and data are intact.
    // Its error is returned to the caller but does not stop the node from being released.
    if (n->close_handler) status = ptr_at<u32(channel_node*)>(n->close_handler)(n) & 0xFFFF;
    mdd_chan_detach(n);
    mdd_chan_release(n);
    return status;
}

bool mdd_chan_is_own(u32 h) {
    // Alignment and RAM range are checked before the first read through the handle, since the
    // caller may pass any number.
    if ((h & 3) || !mdd_in_ram(h, CHANNEL_NODE_SIZE)) return false;
    const channel_node* n = ptr_at<const channel_node>(h);
    if (n->tag != CHANNEL_NODE_TAG) return false;
    const u32 o = n->owner;
    // The owner's address gets the same checks before its slot is read.
    if ((o & 3) || !mdd_in_ram(o, MDD_OBJECT_BASE_SIZE)) return false;
    const driver_object* obj = ptr_at<const driver_object>(o);
    // The slot is masked to 0 to 255 for the table, and the entry there must be this very object,
    // so a stale owner address fails.
    return g_mdd.instances[mdd_get16(&obj->par.slot) & 0xFF] == obj;
}

u8* mdd_chan_record(channel_node* n) { return bytes(n) + n->record_offset; }
u8* mdd_chan_data(channel_node* n) { return bytes(n) + n->data_offset; }

u32 mdd_chan_write_block(channel_node* n, u16* length, const void* data) {
    // The tag is 0 once a node is closed, so a write through an old pointer stops here until the
    // node is reused.
    if (!n || n->tag != CHANNEL_NODE_TAG) return ERR_HANDLE_INVALID;
    if (!n->write_handler) return ERR_NO_ACCESS_SERVICE;
    if (n->data_type != DT_BLOCK) return ERR_WRONG_TYPE;
    // The flag is tested besides the handler, so both signs of a disabled write are respected.
    if (n->flags & CHANNEL_FLAG_WRITE_DISABLED) return ERR_NO_ACCESS_SERVICE;
    return ptr_at<u32(channel_node*, u16*, const void*)>(n->write_handler)(n, length, data) &
           0xFFFF;
}
#if MDD_OLDER
u32 mdd_chan_write_block_old(channel_node* n, u16* length, const void* data) {
    return mdd_chan_write_block(n, length, data);
}
#endif

u32 mdd_chan_write_caption(channel_node* n, const void* text, u32 length) {
    if (n->caption_capacity == 0) return ERR_NO_CAPTION;
    const u32 m = length < n->caption_capacity ? length : n->caption_capacity;
    // Text longer than the caption is cut, and no terminator is added. Shorter text leaves the
    // bytes behind it as they were.
    mdd_copy(bytes(n) + n->node_size, text, m);
    return 0;
}

u32 mdd_chan_read_caption(channel_node* n, void* out, u16* length) {
    if (n->caption_capacity == 0) {
        mdd_put16(length, 0);
        return ERR_NO_CAPTION;
    }
    // The whole capacity is returned, not the length of the text, so a 16-byte caption needs room
    // for 16 bytes.
    if (mdd_get16(length) < n->caption_capacity) return ERR_OUT_PARAM_COUNT;
    mdd_copy(out, bytes(n) + n->node_size, n->caption_capacity);
    mdd_put16(length, n->caption_capacity);
    return 0;
}

namespace {
// The single point where the build's dispatcher is chosen. The command is cut to 16 bits here, and
// the road decides how caption data is read.
u32 command_on(road r, channel_node* n, u32 command, void* data, u16* length) {
#if MDD_BUILD == 2013
    return dispatch_old(n, command & 0xFFFF, data, length, r);
#else
    return dispatch(n, command & 0xFFFF, data, length, r);
#endif
}
}  // namespace

// The command entries the kernel's channel macros call: the frame road.
u32 mdd_chan_command(channel_node* n, u32 command, void* data, u16* length) {
    return command_on(road::frame, n, command, data, length);
}
#if MDD_BUILD == 2013
u32 mdd_chan_command_old(channel_node* n, u32 command, void* data, u16* length) {
    return command_on(road::frame, n, command, data, length);
}
#else
u32 mdd_chan_command_mid(channel_node* n, u32 command, void* data, u16* length) {
    return command_on(road::frame, n, command, data, length);
}
#endif

// ---- events -----------------------------------------------------------------------------

namespace {
// The event record lies at a fixed offset inside its container, so the event functions take the
// container's address.
event_record* event_of(void* container) {
    return reinterpret_cast<event_record*>(static_cast<u8*>(container) + MDD_EVENT_OFFSET);
}
}  // namespace

// With callback and target both zero, a notification finds no receiver and returns 0.
void mdd_event_reset(void* container) {
    event_record* e = event_of(container);
    mdd_put32(&e->spare, 0);
    mdd_put32(&e->target, 0);
    mdd_put32(&e->user, 0);
    mdd_put32(&e->id, 0);
    mdd_put32(&e->callback, 0);
}

// The target is left alone, but a callback set here takes precedence over it when an event is
// notified.
void mdd_event_set(void* container, u32 user, u32 id, mdd_event_callback callback) {
    event_record* e = event_of(container);
    mdd_put32(&e->user, user);
    mdd_put32(&e->id, id);
    mdd_put32(&e->callback, addr_of(reinterpret_cast<void*>(callback)));
}

void mdd_event_from_request(void* container, const void* request) {
    const u8* r = static_cast<const u8*>(request);
    event_record* e = event_of(container);
    // The request holds user, id and callback at offsets 0, 4 and 12; the word at 8 is not used.
    mdd_put32(&e->user, mdd_get32(r));
    mdd_put32(&e->id, mdd_get32(r + 4));
    mdd_put32(&e->callback, mdd_get32(r + 12));
}

u32 mdd_event_notify(void* container, u32 length, const void* data) {
    event_record* e = event_of(container);
    const u32 callback = mdd_get32(&e->callback);
    // A callback wins over a target channel. The return value is 1 when a receiver was called and
    // 0 when there is none.
    if (callback) {
        ptr_at<void(u32, u32, u32, const void*)>(callback)(mdd_get32(&e->user), mdd_get32(&e->id),
                                                           length & 0xFFFF, data);
        return 1;
    }
    const u32 target = mdd_get32(&e->target);
    // The target is read only inside kernel RAM: a handle the driver took
    // unchecked may name any address.
    if (target && !(target & 3) && mdd_in_ram(target, CHANNEL_NODE_SIZE)) {
        // The block write takes its length by address, so it gets a local copy cut to 16 bits.
        u16 l = static_cast<u16>(length);
        // The status is dropped: the result is 1 even if the target refuses the block.
        mdd_chan_write_block(ptr_at<channel_node>(target), &l, data);
        return 1;
    }
    return 0;
}

#if MDD_BUILD == 2013
void mdd_event_init_can(void* container) { mdd_event_reset(container); }
#endif

// ---- the channel codes of IOControl ---------------------------------------------------------

u32 mdd_ioctl_channel(u32 code, const void* in_arg, u32, void*, u32) {
    // The request holds the handle at 0, the type or command at 4, the length at 6 and the data
    // address at 8. The const is cast away because the length is written back into the request
    // itself.
    u8* in = const_cast<u8*>(static_cast<const u8*>(in_arg));
    const u32 handle = mdd_get32(in);
    // The handle check reads only the node and its owner: no list walk.
    if (!mdd_chan_is_own(handle)) return ERR_HANDLE_INVALID;
    channel_node* n = ptr_at<channel_node>(handle);
    const u32 type = mdd_get16(in + 4);
    u8* data = ptr_at<u8>(mdd_get32(in + 8));
    // For this code the word at offset 4 is a command, not a data type, and the dispatcher updates
    // the length in place.
    if (code == IOCTL_MDD_CHANNEL_COMMAND)
        return command_on(road::local, n, type, data, reinterpret_cast<u16*>(in + 6)) & 0xFFFF;
    const bool read = code == IOCTL_MDD_READ;
    const u32 handler = read ? n->read_handler : n->write_handler;
    if (!handler) return ERR_NO_ACCESS_SERVICE;
    // The type must equal the channel's current one, without conversion between types of the same
    // size.
    if (type != n->data_type) return ERR_WRONG_TYPE;
    if (type == DT_BLOCK) {
        u16 length = mdd_get16(in + 6);
        const u32 st = ptr_at<u32(channel_node*, u16*, void*)>(handler)(n, &length, data) & 0xFFFF;
        // The length goes back whatever the status, unlike in the newer dispatcher.
        mdd_put16(in + 6, length);
        return st;
    }
    if (read) {
        // Readers of these types get the caller's pointer directly. A trigger channel falls
        // through to the type error, as it has no value to read.
        if (type == DT_UCHAR || type == DT_USHORT || type == DT_SHORT || type == DT_ULONG ||
            type == DT_LONG)
            return ptr_at<u32(channel_node*, void*)>(handler)(n, data) & 0xFFFF;
        return ERR_WRONG_TYPE;
    }
    u32 value = 0;
    switch (type) {
        // A trigger needs no data, so the pointer is not followed and may be null.
        case DT_TRIGGER: value = 0; break;
        case DT_UCHAR: value = data[0]; break;
        case DT_USHORT: value = mdd_get16(data); break;
        case DT_SHORT:
            // The value is extended with its sign, so 0xFFFE reaches the handler as 0xFFFFFFFE.
            value = static_cast<u32>(static_cast<i32>(static_cast<i16>(mdd_get16(data))));
            break;
        case DT_ULONG:
        case DT_LONG: value = mdd_get32(data); break;
        default: return ERR_WRONG_TYPE;
    }
    // Writers of single values get the value itself and not a pointer, which is why it was widened
    // to 32 bits above.
    return ptr_at<u32(channel_node*, u32)>(handler)(n, value) & 0xFFFF;
}
