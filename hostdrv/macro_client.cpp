// The host driver's macro client: kernel macros sent through IOCTL_K_MACRO
// on the kernel handle, with the reply rules of the macro protocol, and the
// wrappers the loaders and the flash option use.
#include <cstring>

#include "peku/macro.h"
#include "pkd.h"

// Sends one macro frame and sorts the answer into one error code: ERR_TRANSPORT when the kernel
// call fails, the kernel's own code from an error reply, ERR_COMMAND_FAILED for a malformed reply.
// The frame needs at least two bytes, since its first is matched against the reply and its second
// tells how the data is laid out. *copied is zeroed first and so stays 0 on every failure.
error_code pkd_send_macro(const u8* frame, u32 length, u32 capacity, u32* copied, void* data) {
    if (copied) *copied = 0;
    // The reply area lives on the heap: the host-service thread's stack is
    // not made for 10 KB.
    u8* reply = static_cast<u8*>(LocalAlloc(LMEM_FIXED, PKD_MACRO_REPLY));
    if (!reply) return ERR_NOT_ENOUGH_MEMORY;
    DWORD got = 0;
    const BOOL ok = pkd_kernel_call(IOCTL_K_MACRO, const_cast<u8*>(frame), length, reply,
                                    PKD_MACRO_REPLY, &got);
    error_code result = ERR_OK;
    if (!ok) {
        result = ERR_TRANSPORT;
    } else if (got < 2 || got > PKD_MACRO_REPLY || reply[0] != frame[0]) {
        result = ERR_COMMAND_FAILED;
    } else if (reply[1] == MLEN_REPLY_ERROR) {
        // The error code sits in bytes 2 and 3, so an error reply under four bytes carries none.
        result = got < 4 ? ERR_COMMAND_FAILED : pkd_get16(reply + 2);
    } else {
        // Head and data length; a reply shorter than its own head or a
        // length below the head is refused, never wrapped.
        u32 head = 2, total = reply[1];
        // A short reply has its total length, head included, in byte 1: 6 means 2 head bytes and 4
        // of data. The long form moves the length to a word and doubles the head. If that word did
        // not arrive, total 0 fails the check below.
        if (reply[1] == MLEN_REPLY_LONG) {
            head = 4;
            total = got >= 4 ? pkd_get16(reply + 2) : 0;
        }
        if (total < head || got < total) {
            result = ERR_COMMAND_FAILED;
        } else if (data && capacity) {
            u32 start = head, n = total - head;
            // Replies to this request form put two more bytes ahead of the data. With a 4-byte
            // head and total 38, n goes from 34 to 32 and the copy starts at byte 6.
            if (macro_request_nibble(frame[1]) == MLEN_LONG_WORD) {
                if (n < 2) {
                    LocalFree(reply);
                    return ERR_COMMAND_FAILED;
                }
                start += 2;
                n -= 2;
            }
            // Surplus data is cut off without an error; the caller sees only *copied.
            if (n > capacity) n = capacity;
            std::memcpy(data, reply + start, n);
            if (copied) *copied = n;
        }
    }
    LocalFree(reply);
    return result;
}

namespace {

// A macro whose reply data must fill out exactly.
error_code exact(const u8* frame, u32 length, void* out, u32 count) {
    // Only too little data is caught here, because the capacity equals count and a longer reply is
    // clipped to it. On a short reply, out already holds the bytes that came.
    u32 copied = 0;
    const error_code e = pkd_send_macro(frame, length, count, &copied, out);
    if (e) return e;
    return copied == count ? ERR_OK : ERR_COMMAND_FAILED;
}

}  // namespace

// The offset travels as three bytes, low byte first: 0x012345 goes out as 45 23 01, and higher
// bits are dropped.
error_code pkd_read_module_bytes(u16 slot_address, u32 offset, u16 count, void* out) {
    u8 f[8] = {MAC_READ_MODULE_EEPROM, 0xF6};
    pkd_put16(f + 2, count);
    f[4] = static_cast<u8>(slot_address);
    f[5] = static_cast<u8>(offset);
    f[6] = static_cast<u8>(offset >> 8);
    f[7] = static_cast<u8>(offset >> 16);
    return exact(f, sizeof f, out, count);
}

error_code pkd_read_module_word(u16 slot_address, u8 reg, u16* out) {
    const u8 f[4] = {MAC_READ_MODULE_REG, 0x22, static_cast<u8>(slot_address), reg};
    // Zeroed because *out is written even on failure; a reply without data then gives 0.
    u8 v[2] = {};
    const error_code e = exact(f, sizeof f, v, 2);
    *out = pkd_get16(v);
    return e;
}

error_code pkd_read_par_uchar(u16 task, u16 offset, u8* out) {
    u8 f[6] = {MAC_READ_PAR_UCHAR, 0x14};
    pkd_put16(f + 2, task);
    pkd_put16(f + 4, offset);
    return exact(f, sizeof f, out, 1);
}

error_code pkd_write_par_ushort(u16 task, u16 offset, u16 value) {
    u8 f[8] = {MAC_WRITE_PAR_USHORT, 0x06};
    pkd_put16(f + 2, task);
    pkd_put16(f + 4, offset);
    pkd_put16(f + 6, value);
    return pkd_send_macro(f, sizeof f, 0, nullptr, nullptr);
}

error_code pkd_call_proc(u16 task, u16 index) {
    u8 f[6] = {MAC_CALL_PROC, 0x04};
    pkd_put16(f + 2, task);
    pkd_put16(f + 4, index);
    return pkd_send_macro(f, sizeof f, 0, nullptr, nullptr);
}

error_code pkd_find_task_by_prog(u16 occurrence, u16 program, u16* count, u16* task) {
    u8 f[6] = {MAC_TASK_BY_PROG, 0x44};
    pkd_put16(f + 2, occurrence);
    pkd_put16(f + 4, program);
    // The reply is two words, the count and then the task. Both outputs are set even when the call
    // fails, as 0 if no data came.
    u8 v[4] = {};
    const error_code e = exact(f, sizeof f, v, 4);
    *count = pkd_get16(v);
    *task = pkd_get16(v + 2);
    return e;
}

error_code pkd_read_flash(u32 offset, u16 count, void* out) {
    u8 f[10] = {MAC_READ_FLASH, 0xF8};
    pkd_put16(f + 2, count);
    pkd_put32(f + 6, offset);
    return exact(f, sizeof f, out, count);
}

error_code pkd_flash_lock(u8 block, bool lock) {
    const u8 f[6] = {MAC_FLASH_CONTROL, 0x24, 0, 0, static_cast<u8>(lock ? 14 : 13), block};
    return pkd_send_macro(f, sizeof f, 0, nullptr, nullptr);
}

error_code pkd_erase_flash(u32 start, u32 end) {
    u8 f[12] = {MAC_ERASE_FLASH, 0x2A};
    pkd_put32(f + 4, start);
    pkd_put32(f + 8, end);
    return pkd_send_macro(f, sizeof f, 0, nullptr, nullptr);
}

error_code pkd_write_flash(u32 offset, u16 count, const void* data) {
    // Widened before adding, so that the ten head bytes cannot wrap a 16-bit count.
    const u32 length = u32{count} + 10;
    u8* f = static_cast<u8*>(LocalAlloc(LMEM_FIXED, length));
    if (!f) return ERR_NOT_ENOUGH_MEMORY;
    f[0] = MAC_WRITE_FLASH;
    f[1] = 0x0F;
    // The length word covers everything after the first two bytes: 256 data bytes make a 266-byte
    // frame and the word 264.
    pkd_put16(f + 2, static_cast<u16>(count + 8));
    f[4] = f[5] = 0;
    pkd_put32(f + 6, offset);
    std::memcpy(f + 10, data, count);
    const error_code e = pkd_send_macro(f, length, 0, nullptr, nullptr);
    LocalFree(f);
    return e;
}
