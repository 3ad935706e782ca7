// FIFO buffers and SRQ channels.
#pragma once

#include "kernel.h"

constexpr error_code K_ERR_BUFFER_WRITE_LOCK =
    0x22D7;  // also: index above 255 or buffer not in use
constexpr error_code K_ERR_BUFFER_READ_LOCK = 0x23D7;
constexpr error_code K_ERR_BUFFER_FULL = 0x24D7;
constexpr error_code K_ERR_BUFFER_EMPTY = 0x25D7;  // empty or too few bytes
constexpr error_code K_ERR_SRQ_OPEN = 0x90E0;
constexpr error_code K_ERR_SRQ_NOT_OPEN = 0x91E0;
constexpr error_code K_ERR_NO_BUFFER = ERR_NOT_ENOUGH_MEMORY;  // no buffer slot or memory

// A ring in kernel RAM. The ring holds at most requested_size bytes: full is
// the write pointer one byte behind the read pointer, so the storage in use
// (end - start) is one byte more than the capacity.
struct buffer_descriptor {
    u32 in_use;
    u32 read_lock;  // 0 free, 1 taken
    u32 write_lock;
    u16 id;
    u32 start;
    u32 storage_size;    // bytes allocated
    u32 requested_size;  // usable capacity; 0 after deletion
    u32 end;             // start + the size in use
    u32 read;
    u32 write;
};

constexpr u32 K_NO_BUFFER = 256;

struct srq_channel {
    i16 channel;  // -1 = closed
    u16 values[3];
    u32 buffer;  // K_NO_BUFFER = none
};

constexpr u32 K_SRQ_HOST_CHANNEL = 1;  // its words go to the carrier's host link
constexpr u32 K_SRQ_BUFFER_SIZE = 512;

extern buffer_descriptor g_buffers[K_BUFFER_COUNT];
extern srq_channel g_srq_channels[K_SRQ_CHANNELS];
extern u32 g_pending_srq;  // 0 = none, else channel 2-15

// Attach steps: all buffers free, count 0; all channels closed.
void k_buffers_reset();
void k_srq_reset();

// The sides of a buffer that an operation locks: writers take the write
// lock, readers the read lock, creation and deletion both.
constexpr u32 K_SIDE_NONE = 0;
constexpr u32 K_SIDE_WRITE = 1;
constexpr u32 K_SIDE_READ = 2;
constexpr u32 K_SIDE_BOTH = 3;
// Try-locks, the write side first; a refusal (0x22D7, 0x23D7) holds none.
error_code k_buffer_lock(buffer_descriptor& b, u32 sides);
void k_buffer_unlock(buffer_descriptor& b, u32 sides);
// The buffer of an index in use, locked: 0x22D7 for an index above 255 or a
// free buffer.
error_code k_buffer_check(u32 index, u32 sides, buffer_descriptor** out);
u32 k_buffer_fill(const buffer_descriptor& b);
bool k_buffer_is_empty(const buffer_descriptor& b);
bool k_buffer_is_full(const buffer_descriptor& b);

// Buffer services. Out words are written byte by byte.
u32 os_create_buffer(const u8* request, u8* size, u8* index);
u32 os_delete_buffer(u32 index);
u32 os_clear_buffer(u32 index);
u32 os_get_buffer_status(u32 index, u8* used, u8* free);
u32 os_write_buffer_byte(u32 index, u32 value);
u32 os_write_buffer_word(u32 index, u32 value);
u32 os_write_buffer_dword(u32 index, u32 value);
u32 os_write_buffer(u32 index, u32 length, const u8* data);
u32 os_write_buffer_part(u32 index, u8* length, const u8* data);
u32 os_read_buffer_byte(u32 index, u8* out);
u32 os_read_buffer_word(u32 index, u8* out);
u32 os_read_buffer_dword(u32 index, u8* out);
u32 os_read_buffer(u32 index, u32 length, u8* out);
u32 os_read_buffer_part(u32 index, u8* length, u8* out);
u32 os_peek_buffer(u32 index, u32 length, u8* out);
u32 os_peek_buffer_part(u32 index, u8* length, u8* out);

// SRQ services.
u32 os_open_srq_channel(u32 channel, u32 v1, u32 v2, u32 v3);
u32 os_close_srq_channel(u32 channel);
u32 os_get_srq_channel_info(u32 channel, u8* v1, u8* v2, u8* v3);
u32 os_post_srq_word(u32 channel, u32 word);

// Takes one word of a channel: 0, 0x00DE, 0x91E0 or 0x25D7.
error_code k_read_srq_word(u32 channel, u16* out);
// IOCTL_K_POLL_STATUS: takes one word of the pending channel; true with
// *cause = channel << 16 | word.
bool k_srq_take_pending(u32* cause);
// After every poll: the pending channel becomes the lowest of 2-15 that is
// open and holds words, else 0.
void k_find_srq_channel();
// Channel 1 is open and its buffer holds data.
bool k_srq_host_channel_has_data();
// Once per NI step: hands one word of channel 1 to the carrier's host link
// when the host has taken the previous one. 1 when channel 1 has nothing
// more to send.
u32 k_drain_host_channel();
// The NI step: hands one word of channel 1 to the carrier's host link; true
// while channel 1 still holds a word or the link was busy.
bool k_srq_send_host_word();
// The dispatcher's host signal: the pending channel is one the host driver
// is woken for (2, 4, 5, 7 or 8), open and holding data.
bool k_srq_signal_due();
