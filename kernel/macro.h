// The macro interpreter: the 256-slot macro_table, the frame and reply forms,
// and the form table through which every handler is written.
//
// A handler is a list of forms, one per length code it implements. For each
// form the list says how many frame bytes its fixed part needs and how many
// reply bytes it writes at most; the interpreter checks both before the form
// runs, so a form only reads inside the received frame and only writes inside
// the reply area:
//
//   static void type_check(macro_call& m) { k_put16(m.reply_short(4), 0x0016); }
//   static constexpr macro_form type_check_forms[] = {{0x20, 2, 4, type_check}};
//   K_MACRO_HANDLER(MAC_TYPE_CHECK, mac_type_check, type_check_forms);
//
// A form whose reply size depends on the frame (a long reply of a count that
// the request gives) declares the error reply's 4 bytes and asks for its
// reply with reply_long(total) or reply_space(bytes), which refuse when the
// reply area is too small; only after that may it write.
#pragma once

#include <iterator>

#include "kernel.h"
#include "peku/macro.h"

// A macro_table entry: (request frame, request length, reply buffer, reply
// capacity, reply length out) -> 0, the outcome being in the reply.
using macro_handler = u32 (*)(const u8* frame, u32 length, u8* reply, u32 capacity,
                              u32* reply_length);

extern macro_handler g_macro_table[MACRO_TABLE_SIZE];

u32 mac_not_implemented(const u8* frame, u32 length, u8* reply, u32 capacity, u32* reply_length);

// Fills the table at attach (every entry mac_not_implemented, then the bound
// handlers) and publishes its address in the parameter block.
void k_fill_macro_table();

void k_bind_macro(u8 code, macro_handler h);
u32 k_macro_conflicts();

// Runs one frame through the table with the IOCTL_K_MACRO rules; returns the
// reply length.
u32 k_macro_dispatch(const u8* frame, u32 length, u8* reply, u32 capacity);

// OS-call slot 99.
u32 os_execute_macro(u32 code, const u8* frame, u32 length, u8* reply, u32 capacity,
                     u32* reply_length);

// The error reply of a frame that is shorter than its form, or whose reply
// would not fit: class ERRC_MACRO_INVALID with the command as its number.
constexpr error_code k_macro_refusal(u8 command) { return make_error(command, ERRC_MACRO_INVALID); }

// One frame being interpreted, seen by a form.
class macro_call {
  public:
    macro_call(const u8* frame, u32 frame_length, u32 fixed, u8* reply, u32 capacity,
               u32 received = 0)
        : in_(frame),
          frame_length_(frame_length),
          received_(received > frame_length ? received : frame_length),
          fixed_(fixed),
          out_(reply),
          capacity_(capacity) {}

    u8 code() const { return in_[0]; }
    u8 length_code() const { return in_[1]; }
    // The frame's length as its head announces it (never more than received).
    u32 frame_length() const { return frame_length_; }
    // L of a long request: the bytes after the two-byte head.
    u32 long_length() const { return frame_length_ - 2; }
    // The bytes received, which may run past the announced frame; for the
    // one command whose clients count its data apart from the head.
    u32 received_length() const { return received_; }

    // Parameters at fixed offsets of the form's fixed part; a read outside it
    // (a fault of the form) gives 0.
    u8 par8(u32 off) const { return off + 1 <= fixed_ ? in_[off] : 0; }
    u16 par16(u32 off) const { return off + 2 <= fixed_ ? k_get16(in_ + off) : 0; }
    u32 par32(u32 off) const { return off + 4 <= fixed_ ? k_get32(in_ + off) : 0; }
    // The frame's bytes from off to its end, and their count.
    const u8* data(u32 off) const { return in_ + (off <= frame_length_ ? off : frame_length_); }
    u32 data_length(u32 off) const { return off <= frame_length_ ? frame_length_ - off : 0; }
    const u8* frame() const { return in_; }

    u32 capacity() const { return capacity_; }

    // A short reply of total bytes (head included, 2-255): writes the head
    // and returns where its data goes, or refuses and returns nullptr.
    u8* reply_short(u32 total);
    // A long reply of total bytes (head included): code, 1, u16 total; data
    // from byte 4. Refuses and returns nullptr when it does not fit.
    u8* reply_long(u32 total);
    // The reply area itself, when it holds at least bytes; else a refusal and
    // nullptr. For forms that let a service write in place before the head.
    u8* reply_space(u32 bytes);
    // A reply of total bytes whose every byte, head included, the form
    // writes itself; nullptr after the refusal when it does not fit.
    u8* reply_raw(u32 total);
    // The two-byte success reply.
    void ok() { reply_short(2); }
    // The error reply with an error_code (4 bytes).
    void error(error_code e);
    // True for a service's success (low 16 bits 0); otherwise writes the
    // error reply with the service's error_code and returns false.
    bool service_ok(u32 status) {
        const error_code e = static_cast<error_code>(status);
        if (e != 0) error(e);
        return e == 0;
    }
    // The refusal (frame shorter than its form, or reply too large).
    void refuse() { error(k_macro_refusal(code())); }

    u32 reply_length() const { return reply_length_; }
    bool replied() const { return replied_; }

  private:
    const u8* in_;
    u32 frame_length_;
    u32 received_;
    u32 fixed_;
    u8* out_;
    u32 capacity_;
    u32 reply_length_ = 0;
    bool replied_ = false;
};

// The 8-byte request record of os_alloc_memory and os_create_buffer as the
// 0x8A forms carry it: u16 kind = byte 2, u16 second half-word = byte 3,
// then the u32 at bytes 4 to 7.
inline void k_macro_alloc_request(const macro_call& m, u8* request) {
    k_put16(request, m.par8(2));
    k_put16(request + 2, m.par8(3));
    k_put32(request + 4, m.par32(4));
}

// A form: the exact length code, the bytes its fixed part needs (for a short
// form at least the length code's parameter bytes + 2 are always needed), the
// largest reply it writes without asking, and the code that runs it.
struct macro_form {
    u16 length_code;  // 0x00-0xFF, or K_FORM_ANY
    u16 request_size;
    u16 reply_size;
    void (*run)(macro_call&);
};
// A form that accepts every length code (the frame need only be consistent).
constexpr u16 K_FORM_ANY = 0x100;

// The interpreter's part of every handler: echo, form match, bounds checks,
// then the form. Handlers made by K_MACRO_HANDLER call it.
u32 k_macro_run_forms(const macro_form* forms, u32 count, const u8* frame, u32 length, u8* reply,
                      u32 capacity, u32* reply_length);

namespace kdetail {
struct macro_binder {
    macro_binder(u8 code, macro_handler h) { k_bind_macro(code, h); }
};
}  // namespace kdetail

// Defines handler `name` for command `code` from a form table and enters it
// into the macro_table.
#define K_MACRO_HANDLER(code, name, forms)                                                        \
    u32 name(const u8* frame, u32 length, u8* reply, u32 capacity, u32* reply_length) {           \
        return k_macro_run_forms(forms, static_cast<u32>(std::size(forms)), frame, length, reply, \
                                 capacity, reply_length);                                         \
    }                                                                                             \
    static const ::kdetail::macro_binder K_CAT(k_macro_binding_, __COUNTER__)(code, &name)

// True when address is a channel node: it lies inside kernel RAM (at or
// above the start, at most the end minus the node's 76 bytes) and its tag is
// 'U'.
bool k_is_channel_object(u32 address);

// Task 0 function 14, which MAC_CALL_FUNC serves in the kernel: the
// carrier's master list (sub-function 1) and one master's bits (2).
u32 k_master_list(u16* par_count, const u8* par, u16* reply_count, u8* out);
