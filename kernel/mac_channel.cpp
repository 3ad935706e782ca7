// Macro handlers of the channel objects: the u32 in each frame is the
// address of a channel node that a module driver built in kernel RAM; the
// handlers check it and call the node's command entry or its registered
// write and read handlers.
#include "board/addrmap.h"
#include "macro.h"
#include "peku/mdd.h"

bool k_is_channel_object(u32 address) {
    const u32 start = spb_get32(SPB_RAM_START);
    const u32 end = spb_get32(SPB_RAM_END);
    if (end < start + CHANNEL_NODE_SIZE) return false;
    if (address < start || address > end - CHANNEL_NODE_SIZE) return false;
    // The bounds are words of the parameter block, which a host's memory
    // macros can overwrite: the node is read only inside shared RAM.
    if (!board::in_ram(address) || !board::in_ram(address + CHANNEL_NODE_SIZE - 1)) return false;
    return ptr_at<channel_node>(address)->tag == CHANNEL_NODE_TAG;
}

namespace {

// The node of the frame's object word, or nullptr after the refusal 0x14E0.
channel_node* node_at(macro_call& m, u32 off) {
    const u32 a = m.par32(off);
    if (!k_is_channel_object(a)) {
        m.error(ERR_HANDLE_INVALID);
        return nullptr;
    }
    return ptr_at<channel_node>(a);
}

// A handler word of the node as a function, or nullptr after the error reply
// 0x96E0: a node may pass the check and still hold no handler.
template <typename F>
F handler(macro_call& m, u32 word) {
    if (word == 0) {
        m.error(ERR_NO_ACCESS_SERVICE);
        return nullptr;
    }
    return ptr_at<std::remove_pointer_t<F>>(word);
}

// The node's handlers take a value when its data type is a scalar's and a
// count and a buffer when it is DT_BLOCK: a macro of the other shape would
// call a handler with the wrong arguments (a value taken as a pointer), so
// it is refused with 0x98E0.
bool shape_fits(macro_call& m, const channel_node* n, bool block) {
    if ((n->data_type == DT_BLOCK) == block) return true;
    m.error(ERR_WRONG_TYPE);
    return false;
}

// ---- MAC_CHANNEL_CONTROL ---------------------------------------------------------

channel_command_fn command_of(macro_call& m, channel_node** node, u32 object_off) {
    *node = node_at(m, object_off);
    if (!*node) return nullptr;
    return handler<channel_command_fn>(m, (*node)->command_entry);
}

// Short forms with a value after the command (or none, the trigger): the
// type word is the value's size.
template <u16 type>
void control_write(macro_call& m) {
    channel_node* n;
    auto f = command_of(m, &n, 2);
    if (!f) return;
    u8 value[4];
    std::memcpy(value, m.data(8), type);
    u16 t = type;
    void* data = type == 0 ? const_cast<u8*>(m.frame()) : static_cast<void*>(value);
    if (m.service_ok(f(n, m.par16(6), data, &t))) m.ok();
}

// Short forms that read a value of the type word's size.
template <u16 type>
void control_read(macro_call& m) {
    channel_node* n;
    auto f = command_of(m, &n, 2);
    if (!f) return;
    u8 value[4] = {};
    u16 t = type;
    if (!m.service_ok(f(n, m.par16(6), value, &t))) return;
    std::memcpy(m.reply_short(2 + type), value, type);
}

// 0x2E: data from byte 10 (L - 8 bytes), which the entry works on in place;
// the type word after the call is the reply. Data shorter than a word goes
// to the entry as a zero-filled word, since command ranges that move a
// word take one whatever the type word says.
void control_long_write(macro_call& m) {
    channel_node* n;
    auto f = command_of(m, &n, 4);
    if (!f) return;
    const u32 count = m.data_length(10);
    u16 t = static_cast<u16>(count);
    u8 word[4] = {};
    u8* data = const_cast<u8*>(m.data(10));
    if (count < sizeof word) {
        std::memcpy(word, data, count);
        data = word;
    }
    if (m.service_ok(f(n, m.par16(8), data, &t))) k_put16(m.reply_short(4), t);
}

// 0xE8: a long reply of the type word's bytes, data from byte 4.
void control_long_read(macro_call& m) {
    channel_node* n;
    auto f = command_of(m, &n, 4);
    if (!f) return;
    const u32 count = m.par16(2);
    u8* area = m.reply_space(count + 4);
    if (!area) return;
    u16 t = static_cast<u16>(count);
    if (!m.service_ok(f(n, m.par16(8), area + 4, &t))) return;
    // The entry may only shrink the count: its data is in the area already.
    if (t > count) {
        m.refuse();
        return;
    }
    m.reply_long(t + 4u);
}

// 0xEE: the entry works in place on the data from request byte 12 (L - 10
// bytes). The request is copied behind the reply's 6-byte head and the entry
// works there, so that the copy back is bounded by both the frame and the
// reply area.
void control_in_place(macro_call& m) {
    channel_node* n;
    auto f = command_of(m, &n, 6);
    if (!f) return;
    const u32 count = m.data_length(12);
    u8* area = m.reply_space(count + 6);
    if (!area) return;
    std::memmove(area + 6, m.data(12), count);
    u16 t = static_cast<u16>(count);
    if (!m.service_ok(f(n, m.par16(10), area + 6, &t))) return;
    if (t > count) {
        m.refuse();
        return;
    }
    u8* d = m.reply_long(t + 6u);
    k_put16(d, 0);
}

constexpr macro_form control_forms[] = {
    {0x06, 8, 2, control_write<0>},   {0x07, 9, 2, control_write<1>},
    {0x08, 10, 2, control_write<2>},  {0x0A, 12, 2, control_write<4>},
    {0x16, 8, 3, control_read<1>},    {0x26, 8, 4, control_read<2>},
    {0x46, 8, 6, control_read<4>},    {0x2E, 10, 4, control_long_write},
    {0xE8, 10, 4, control_long_read}, {0xEE, 12, 4, control_in_place},
};

// ---- reads and writes ------------------------------------------------------------

template <u32 size>
void read_channel(macro_call& m) {
    channel_node* n = node_at(m, 2);
    if (!n) return;
    auto f = handler<channel_read_fn>(m, n->registered_read);
    if (!f || !shape_fits(m, n, false)) return;
    u8 value[4] = {};
    if (m.service_ok(f(n, value))) std::memcpy(m.reply_short(2 + size), value, size);
}
constexpr macro_form read_forms[] = {
    {0x14, 6, 3, read_channel<1>},
    {0x24, 6, 4, read_channel<2>},
    {0x44, 6, 6, read_channel<4>},
};

template <u32 size>
void write_channel(macro_call& m) {
    channel_node* n = node_at(m, 2);
    if (!n) return;
    auto f = handler<channel_write_fn>(m, n->registered_write);
    if (!f || !shape_fits(m, n, false)) return;
    u32 value = 0;
    if (size == 1) value = m.par8(6);
    if (size == 2) value = m.par16(6);
    if (size == 4) value = m.par32(6);
    if (m.service_ok(f(n, value))) m.ok();
}
constexpr macro_form write_forms[] = {
    {0x04, 6, 2, write_channel<0>},
    {0x05, 7, 2, write_channel<1>},
    {0x06, 8, 2, write_channel<2>},
    {0x08, 10, 2, write_channel<4>},
};

// 0xE6: u16 count at 2, object at 4; a long reply of the bytes read.
void read_block(macro_call& m) {
    channel_node* n = node_at(m, 4);
    if (!n) return;
    auto f = handler<channel_block_fn>(m, n->registered_read);
    if (!f || !shape_fits(m, n, true)) return;
    const u32 count = m.par16(2);
    u8* area = m.reply_space(count + 4);
    if (!area) return;
    u16 left = static_cast<u16>(count);
    if (!m.service_ok(f(n, &left, area + 4))) return;
    if (left > count) {
        m.refuse();
        return;
    }
    m.reply_long(left + 4u);
}
constexpr macro_form read_block_forms[] = {{0xE6, 8, 4, read_block}};

// 0x2E: object at 4, data from 8 (L - 6 bytes); answers the bytes not taken.
void write_block(macro_call& m) {
    channel_node* n = node_at(m, 4);
    if (!n) return;
    auto f = handler<channel_block_fn>(m, n->registered_write);
    if (!f || !shape_fits(m, n, true)) return;
    const u16 count = static_cast<u16>(m.data_length(8));
    u16 left = count;
    if (!m.service_ok(f(n, &left, const_cast<u8*>(m.data(8))))) return;
    k_put16(m.reply_short(4), static_cast<u16>(count - (left < count ? left : count)));
}
constexpr macro_form write_block_forms[] = {{0x2E, 8, 4, write_block}};

}  // namespace

K_MACRO_HANDLER(MAC_CHANNEL_CONTROL, mac_channel_control, control_forms);
K_MACRO_HANDLER(MAC_READ_CHANNEL, mac_read_channel, read_forms);
K_MACRO_HANDLER(MAC_WRITE_CHANNEL, mac_write_channel, write_forms);
K_MACRO_HANDLER(MAC_READ_CHANNEL_BLOCK, mac_read_channel_block, read_block_forms);
K_MACRO_HANDLER(MAC_WRITE_CHANNEL_BLOCK, mac_write_channel_block, write_block_forms);
