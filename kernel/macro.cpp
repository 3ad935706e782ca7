// The macro interpreter: the macro_table, the dispatch by IOCTL_K_MACRO and
// by os_execute_macro, and the checks every handler's forms go through.
#include "macro.h"

macro_handler g_macro_table[MACRO_TABLE_SIZE];

namespace {
// Handlers entered when the library loads; copied into the table at attach.
macro_handler g_macro_bindings[MACRO_TABLE_SIZE];
u32 g_macro_conflicts;

void write_error(u8* reply, u8 command, error_code e) {
    reply[0] = command;
    reply[1] = MLEN_REPLY_ERROR;
    k_put16(reply + 2, e);
}
}  // namespace

void k_bind_macro(u8 code, macro_handler h) {
    if (g_macro_bindings[code] && g_macro_bindings[code] != h) ++g_macro_conflicts;
    g_macro_bindings[code] = h;
}

u32 k_macro_conflicts() { return g_macro_conflicts; }

void k_fill_macro_table() {
    for (auto& e : g_macro_table) e = mac_not_implemented;
    for (u32 c = 0; c < MACRO_TABLE_SIZE; ++c)
        if (g_macro_bindings[c]) g_macro_table[c] = g_macro_bindings[c];
    u32 a = addr_of(g_macro_table);
    u8* spb = k_spb();
    spb[SPB_MACRO_TABLE] = static_cast<u8>(a);
    spb[SPB_MACRO_TABLE + 1] = static_cast<u8>(a >> 8);
    spb[SPB_MACRO_TABLE + 2] = static_cast<u8>(a >> 16);
    spb[SPB_MACRO_TABLE + 3] = static_cast<u8>(a >> 24);
}

u32 mac_not_implemented(const u8* frame, u32 length, u8* reply, u32 capacity, u32* reply_length) {
    if (capacity < 4 || !reply) {
        *reply_length = 0;
        return ERR_NOT_IMPLEMENTED;
    }
    write_error(reply, length ? frame[0] : 0, ERR_NOT_IMPLEMENTED);
    *reply_length = 4;
    return 0;
}

u32 k_macro_dispatch(const u8* frame, u32 length, u8* reply, u32 capacity) {
    if (!reply || capacity < 4) return 0;
    if (!frame || length < 2) {
        // Without even a length code there is no command to run; the echo is
        // the first byte when one came.
        write_error(reply, (frame && length) ? frame[0] : 0, K_ERR_MACRO_INVALID);
        return 4;
    }
    macro_handler h = g_macro_table[frame[0]];
    if (!h) h = mac_not_implemented;
    u32 n = 0;
    h(frame, length, reply, capacity, &n);
    return n <= capacity ? n : capacity;
}

u32 os_execute_macro(u32 code, const u8* frame, u32 length, u8* reply, u32 capacity,
                     u32* reply_length) {
    u32 local = 0;
    if (!reply_length) reply_length = &local;
    macro_handler h = g_macro_table[code & 0xFF];
    if (!h || h == mac_not_implemented) return ERR_NOT_IMPLEMENTED;
    if (!frame) length = 0;
    if (!reply) capacity = 0;
    return h(frame, length, reply, capacity, reply_length) & 0xFFFF;
}
K_OS_CALL(OS_EXECUTE_MACRO, os_execute_macro);

u8* macro_call::reply_short(u32 total) {
    if (total < 2 || total > 255 || total > capacity_) {
        refuse();
        return nullptr;
    }
    out_[0] = code();
    out_[1] = static_cast<u8>(total);
    reply_length_ = total;
    replied_ = true;
    return out_ + 2;
}

u8* macro_call::reply_long(u32 total) {
    if (total < 4 || total > 0xFFFF || total > capacity_) {
        refuse();
        return nullptr;
    }
    out_[0] = code();
    out_[1] = MLEN_REPLY_LONG;
    k_put16(out_ + 2, static_cast<u16>(total));
    reply_length_ = total;
    replied_ = true;
    return out_ + 4;
}

u8* macro_call::reply_raw(u32 total) {
    if (total < 2 || total > capacity_) {
        refuse();
        return nullptr;
    }
    reply_length_ = total;
    replied_ = true;
    return out_;
}

u8* macro_call::reply_space(u32 bytes) {
    if (bytes > capacity_) {
        refuse();
        return nullptr;
    }
    return out_;
}

void macro_call::error(error_code e) {
    // Every road gives at least 4 bytes before a form runs; a smaller area
    // (a driver's os_execute_macro) gets no reply at all.
    if (capacity_ < 4) {
        reply_length_ = 0;
    } else {
        write_error(out_, code(), e);
        reply_length_ = 4;
    }
    replied_ = true;
}

u32 k_macro_run_forms(const macro_form* forms, u32 count, const u8* frame, u32 length, u8* reply,
                      u32 capacity, u32* reply_length) {
    u32 local = 0;
    if (!reply_length) reply_length = &local;
    *reply_length = 0;
    if (!reply) capacity = 0;
    const u8 command = (frame && length) ? frame[0] : 0;
    // An error reply needs 4 bytes; a smaller area (possible only on a
    // driver's os_execute_macro) gets none and the code is returned instead.
    auto fail = [&](error_code e) -> u32 {
        if (capacity < 4) return e;
        write_error(reply, command, e);
        *reply_length = 4;
        return 0;
    };
    if (!frame || length < 2) return fail(K_ERR_MACRO_INVALID);
    const u8 lc = frame[1];

    const macro_form* f = nullptr;
    for (u32 i = 0; i < count; ++i)
        if (forms[i].length_code == lc || forms[i].length_code == K_FORM_ANY) {
            f = &forms[i];
            break;
        }
    if (!f) return fail(ERR_NOT_IMPLEMENTED);

    // The frame's length as announced must have been received and must hold
    // the form's fixed part; the reply the form writes must fit.
    const u32 announced = macro_frame_length(frame, length);
    if (announced == 0 || announced > length || announced < f->request_size ||
        f->reply_size > capacity)
        return fail(k_macro_refusal(command));
    const u32 fixed = macro_is_long(macro_request_nibble(lc)) ? f->request_size : announced;
    macro_call m(frame, announced, fixed, reply, capacity, length);
    f->run(m);
    if (!m.replied()) m.refuse();
    *reply_length = m.reply_length();
    return capacity < 4 && *reply_length == 0 ? k_macro_refusal(command) : 0;
}
