// FIFO buffers and SRQ channels.
#include "buffer.h"

#include <algorithm>

#include "bus.h"
#include "memory.h"

buffer_descriptor g_buffers[K_BUFFER_COUNT];
srq_channel g_srq_channels[K_SRQ_CHANNELS];
u32 g_pending_srq;

namespace {

// Buffers created so far and deleted buffers waiting for reuse; the
// parameter block shows both.
std::atomic<u32> g_created;
std::atomic<u32> g_deleted;

void publish_counts() {
    spb_set16(SPB_BUFFERS_CREATED, static_cast<u16>(g_created.load()));
    spb_set32(SPB_BUFFERS_DELETED, g_deleted.load());
}

constexpr u32 SIDE_NONE = K_SIDE_NONE;
constexpr u32 SIDE_WRITE = K_SIDE_WRITE;
constexpr u32 SIDE_READ = K_SIDE_READ;
constexpr u32 SIDE_BOTH = K_SIDE_BOTH;

bool try_lock(u32& word) {
    u32 expected = 0;
    return std::atomic_ref<u32>(word).compare_exchange_strong(expected, 1);
}
void unlock(u32& word) { std::atomic_ref<u32>(word).exchange(0); }

u32 load(const u32& w) {
    return std::atomic_ref<u32>(const_cast<u32&>(w)).load(std::memory_order_acquire);
}
void store(u32& w, u32 v) { std::atomic_ref<u32>(w).store(v, std::memory_order_release); }

}  // namespace

error_code k_buffer_lock(buffer_descriptor& b, u32 sides) {
    if ((sides & SIDE_WRITE) && !try_lock(b.write_lock)) return K_ERR_BUFFER_WRITE_LOCK;
    if ((sides & SIDE_READ) && !try_lock(b.read_lock)) {
        if (sides & SIDE_WRITE) unlock(b.write_lock);
        return K_ERR_BUFFER_READ_LOCK;
    }
    return 0;
}

void k_buffer_unlock(buffer_descriptor& b, u32 sides) {
    if (sides & SIDE_READ) unlock(b.read_lock);
    if (sides & SIDE_WRITE) unlock(b.write_lock);
}

error_code k_buffer_check(u32 index, u32 sides, buffer_descriptor** out) {
    if (index >= K_BUFFER_COUNT) return K_ERR_BUFFER_WRITE_LOCK;
    buffer_descriptor& b = g_buffers[index];
    if (!load(b.in_use)) return K_ERR_BUFFER_WRITE_LOCK;
    if (error_code e = k_buffer_lock(b, sides)) return e;
    if (!load(b.in_use)) {  // deleted meanwhile
        k_buffer_unlock(b, sides);
        return K_ERR_BUFFER_WRITE_LOCK;
    }
    *out = &b;
    return 0;
}

// Bytes held: 0 for an empty ring.
u32 k_buffer_fill(const buffer_descriptor& b) {
    const u32 r = load(b.read), w = load(b.write);
    return r <= w ? w - r : (b.end - b.start) - (r - w);
}
bool k_buffer_is_empty(const buffer_descriptor& b) { return load(b.read) == load(b.write); }
bool k_buffer_is_full(const buffer_descriptor& b) { return k_buffer_fill(b) >= b.requested_size; }

namespace {

u32 free_bytes(const buffer_descriptor& b) {
    const u32 used = k_buffer_fill(b);
    return used < b.requested_size ? b.requested_size - used : 0;
}

// Copies n bytes in at the write pointer (the caller checked the room).
void put_bytes(buffer_descriptor& b, const u8* data, u32 n) {
    u32 w = load(b.write);
    for (u32 i = 0; i < n; ++i) {
        *ptr_at<u8>(w) = data[i];
        if (++w == b.end) w = b.start;
    }
    store(b.write, w);
}

// Copies n bytes out from the read pointer; take moves the pointer on.
void get_bytes(buffer_descriptor& b, u8* out, u32 n, bool take) {
    u32 r = load(b.read);
    for (u32 i = 0; i < n; ++i) {
        out[i] = *ptr_at<u8>(r);
        if (++r == b.end) r = b.start;
    }
    if (take) store(b.read, r);
}

error_code write_block(u32 index, u32 length, const u8* data) {
    buffer_descriptor* b;
    if (error_code e = k_buffer_check(index, SIDE_WRITE, &b)) return e;
    error_code result = 0;
    if (free_bytes(*b) < length)
        result = K_ERR_BUFFER_FULL;
    else
        put_bytes(*b, data, length);
    k_buffer_unlock(*b, SIDE_WRITE);
    return result;
}

error_code read_block(u32 index, u32 length, u8* out, bool take) {
    buffer_descriptor* b;
    if (error_code e = k_buffer_check(index, SIDE_READ, &b)) return e;
    error_code result = 0;
    if (k_buffer_fill(*b) < length)
        result = K_ERR_BUFFER_EMPTY;
    else
        get_bytes(*b, out, length, take);
    k_buffer_unlock(*b, SIDE_READ);
    return result;
}

error_code read_part(u32 index, u8* length, u8* out, bool take) {
    buffer_descriptor* b;
    if (error_code e = k_buffer_check(index, SIDE_READ, &b)) return e;
    const u32 asked = k_get32(length);
    const u32 n = std::min(asked, k_buffer_fill(*b));
    get_bytes(*b, out, n, take);
    k_buffer_unlock(*b, SIDE_READ);
    if (n < asked) k_put32(length, n);
    return 0;
}

// Step 1 of creation: a deleted buffer of the same id with enough storage.
bool reuse(u16 id, u32 size, u8* index) {
    if (g_deleted.load() == 0) return false;
    const u32 created = std::min<u32>(g_created.load(), K_BUFFER_COUNT);
    for (u32 i = 0; i < created; ++i) {
        buffer_descriptor& b = g_buffers[i];
        if (load(b.in_use) || b.id != id || b.storage_size < size + 1) continue;
        if (k_buffer_lock(b, SIDE_BOTH)) continue;
        if (load(b.in_use)) {  // taken by another creator meanwhile
            k_buffer_unlock(b, SIDE_BOTH);
            continue;
        }
        b.read = b.write = b.start;
        b.requested_size = size;
        b.end = b.start + size + 1;
        store(b.in_use, 1);
        k_buffer_unlock(b, SIDE_BOTH);
        g_deleted.fetch_sub(1);
        publish_counts();
        k_put32(index, i);
        return true;
    }
    return false;
}

// Takes the next slot in creation order; false when all 256 are taken.
bool take_slot(u32* slot) {
    u32 n = g_created.load();
    do {
        if (n >= K_BUFFER_COUNT) return false;
    } while (!g_created.compare_exchange_weak(n, n + 1));
    *slot = n;
    publish_counts();
    return true;
}

}  // namespace

void k_buffers_reset() {
    for (buffer_descriptor& b : g_buffers) b = {};
    g_created.store(0);
    g_deleted.store(0);
    publish_counts();
}

u32 os_create_buffer(const u8* request, u8* size_io, u8* index) {
    const u16 kind = k_get16(request);
    const u16 id = k_get16(request + 2);
    // A query allocates nothing: a ring on that storage would overlap the
    // next allocation.
    if (kind == ALLOC_QUERY) return K_ERR_PARAM;
    const u32 size = k_get32(size_io);
    if (size >= 0xFFFFFFFFu) return K_ERR_NO_BUFFER;
    if (reuse(id, size, index)) return 0;
    u32 slot = 0;
    if (!take_slot(&slot)) return K_ERR_NO_BUFFER;
    buffer_descriptor& b = g_buffers[slot];
    k_buffer_lock(b, SIDE_BOTH);
    b.requested_size = size;
    // The request's second half-word doubles as the alignment exponent; an
    // id above the largest exponent is still a valid id and its storage is
    // word-aligned.
    u8 alloc_request[4], alloc_size[4], address[4];
    k_put16(alloc_request, kind);
    k_put16(alloc_request + 2, id <= K_ALIGN_EXPONENT_MAX ? id : K_BUFFER_ALIGN_WORD);
    k_put32(alloc_size, size + 1);
    const error_code e = os_alloc_memory(alloc_request, alloc_size, address);
    const u32 got = k_get32(alloc_size);
    if (e || got == 0) {
        // The slot stays free and unlocked. When no later creator took a
        // slot, it is handed back altogether.
        b.requested_size = 0;
        u32 expected = slot + 1;
        if (g_created.compare_exchange_strong(expected, slot)) publish_counts();
        k_buffer_unlock(b, SIDE_BOTH);
        return e ? e : K_ERR_NO_BUFFER;
    }
    b.id = id;
    b.start = k_get32(address);
    b.storage_size = got;
    b.end = b.start + got;
    b.read = b.write = b.start;
    if (got < size + 1) {
        // Take-what-is-left got less: the capacity is what the storage holds.
        b.requested_size = got - 1;
        k_put32(size_io, got - 1);
    }
    store(b.in_use, 1);
    k_buffer_unlock(b, SIDE_BOTH);
    k_put32(index, slot);
    return 0;
}

u32 os_delete_buffer(u32 index) {
    buffer_descriptor* b;
    if (error_code e = k_buffer_check(index, SIDE_BOTH, &b)) return e;
    store(b->in_use, 0);
    b->requested_size = 0;
    k_buffer_unlock(*b, SIDE_BOTH);
    g_deleted.fetch_add(1);
    publish_counts();
    return 0;
}

u32 os_clear_buffer(u32 index) {
    buffer_descriptor* b;
    if (error_code e = k_buffer_check(index, SIDE_WRITE, &b)) return e;
    store(b->write, load(b->read));
    k_buffer_unlock(*b, SIDE_WRITE);
    return 0;
}

u32 os_get_buffer_status(u32 index, u8* used, u8* free) {
    buffer_descriptor* b;
    if (error_code e = k_buffer_check(index, SIDE_NONE, &b)) {
        k_put32(used, 0);
        k_put32(free, 0);
        return e;
    }
    k_put32(used, k_buffer_fill(*b));
    k_put32(free, free_bytes(*b));
    return 0;
}

u32 os_write_buffer_byte(u32 index, u32 value) {
    const u8 v = static_cast<u8>(value);
    return write_block(index, 1, &v);
}

u32 os_write_buffer_word(u32 index, u32 value) {
    u8 v[2];
    k_put16(v, static_cast<u16>(value));
    return write_block(index, 2, v);
}

u32 os_write_buffer_dword(u32 index, u32 value) {
    u8 v[4];
    k_put32(v, value);
    return write_block(index, 4, v);
}

u32 os_write_buffer(u32 index, u32 length, const u8* data) {
    return write_block(index, length, data);
}

u32 os_write_buffer_part(u32 index, u8* length, const u8* data) {
    buffer_descriptor* b;
    if (error_code e = k_buffer_check(index, SIDE_WRITE, &b)) return e;
    const u32 asked = k_get32(length);
    const u32 n = std::min(asked, free_bytes(*b));
    put_bytes(*b, data, n);
    k_buffer_unlock(*b, SIDE_WRITE);
    if (n < asked) k_put32(length, n);
    return 0;
}

u32 os_read_buffer_byte(u32 index, u8* out) { return read_block(index, 1, out, true); }
u32 os_read_buffer_word(u32 index, u8* out) { return read_block(index, 2, out, true); }
u32 os_read_buffer_dword(u32 index, u8* out) { return read_block(index, 4, out, true); }
u32 os_read_buffer(u32 index, u32 length, u8* out) { return read_block(index, length, out, true); }
u32 os_read_buffer_part(u32 index, u8* length, u8* out) {
    return read_part(index, length, out, true);
}
u32 os_peek_buffer(u32 index, u32 length, u8* out) { return read_block(index, length, out, false); }
u32 os_peek_buffer_part(u32 index, u8* length, u8* out) {
    return read_part(index, length, out, false);
}

K_OS_CALL(OS_CREATE_BUFFER, os_create_buffer);
K_OS_CALL(OS_DELETE_BUFFER, os_delete_buffer);
K_OS_CALL(OS_CLEAR_BUFFER, os_clear_buffer);
K_OS_CALL(OS_GET_BUFFER_STATUS, os_get_buffer_status);
K_OS_CALL(OS_WRITE_BUFFER_BYTE, os_write_buffer_byte);
K_OS_CALL(OS_WRITE_BUFFER_WORD, os_write_buffer_word);
K_OS_CALL(OS_WRITE_BUFFER_DWORD, os_write_buffer_dword);
K_OS_CALL(OS_WRITE_BUFFER, os_write_buffer);
K_OS_CALL(OS_WRITE_BUFFER_PART, os_write_buffer_part);
K_OS_CALL(OS_READ_BUFFER_BYTE, os_read_buffer_byte);
K_OS_CALL(OS_READ_BUFFER_WORD, os_read_buffer_word);
K_OS_CALL(OS_READ_BUFFER_DWORD, os_read_buffer_dword);
K_OS_CALL(OS_READ_BUFFER, os_read_buffer);
K_OS_CALL(OS_READ_BUFFER_PART, os_read_buffer_part);
K_OS_CALL(OS_PEEK_BUFFER, os_peek_buffer);
K_OS_CALL(OS_PEEK_BUFFER_PART, os_peek_buffer_part);

// ---- SRQ channels --------------------------------------------------------------

void k_srq_reset() {
    for (srq_channel& c : g_srq_channels) c = {-1, {0, 0, 0}, K_NO_BUFFER};
    g_pending_srq = 0;
}

namespace {
bool srq_open(u32 channel) { return g_srq_channels[channel].channel >= 0; }

bool srq_has_words(u32 channel) {
    const srq_channel& c = g_srq_channels[channel];
    if (c.channel < 0 || c.buffer >= K_BUFFER_COUNT) return false;
    const buffer_descriptor& b = g_buffers[c.buffer];
    return load(b.in_use) && !k_buffer_is_empty(b);
}
}  // namespace

u32 os_open_srq_channel(u32 channel, u32 v1, u32 v2, u32 v3) {
    if (channel >= K_SRQ_CHANNELS) return K_ERR_PARAM;
    srq_channel& c = g_srq_channels[channel];
    if (srq_open(channel)) return K_ERR_SRQ_OPEN;
    c.values[0] = static_cast<u16>(v1);
    c.values[1] = static_cast<u16>(v2);
    c.values[2] = static_cast<u16>(v3);
    c.channel = static_cast<i16>(channel);
    if (c.buffer != K_NO_BUFFER) return 0;
    u8 request[4], size[4], index[4];
    k_put16(request, 3);
    k_put16(request + 2, 1);
    k_put32(size, K_SRQ_BUFFER_SIZE);
    const u32 e = os_create_buffer(request, size, index);
    if (e == 0) c.buffer = k_get32(index);
    return e;
}

u32 os_close_srq_channel(u32 channel) {
    if (channel >= K_SRQ_CHANNELS) return K_ERR_PARAM;
    srq_channel& c = g_srq_channels[channel];
    if (!srq_open(channel)) return K_ERR_SRQ_NOT_OPEN;
    c.channel = -1;
    if (c.buffer != K_NO_BUFFER) os_delete_buffer(c.buffer);
    c.buffer = K_NO_BUFFER;
    return 0;
}

u32 os_get_srq_channel_info(u32 channel, u8* v1, u8* v2, u8* v3) {
    if (channel >= K_SRQ_CHANNELS) return K_ERR_PARAM;
    if (!srq_open(channel)) return K_ERR_SRQ_NOT_OPEN;
    const srq_channel& c = g_srq_channels[channel];
    k_put16(v1, c.values[0]);
    k_put16(v2, c.values[1]);
    k_put16(v3, c.values[2]);
    return 0;
}

u32 os_post_srq_word(u32 channel, u32 word) {
    if (channel >= K_SRQ_CHANNELS) return K_ERR_PARAM;
    if (!srq_open(channel))
        if (u32 e = os_open_srq_channel(channel, 0, 0, 0)) return e;
    u8 bytes[2];
    k_put16(bytes, static_cast<u16>(word));
    if (error_code e = write_block(g_srq_channels[channel].buffer, 2, bytes)) return e;
    if (channel == K_SRQ_HOST_CHANNEL) {
        if (g_ni_busy.load() == 0) g_wake_host.exchange(1);
    } else if (channel >= 2) {
        g_pending_srq = channel;
    }
    return 0;
}

K_OS_CALL(OS_OPEN_SRQ_CHANNEL, os_open_srq_channel);
K_OS_CALL(OS_CLOSE_SRQ_CHANNEL, os_close_srq_channel);
K_OS_CALL(OS_GET_SRQ_CHANNEL_INFO, os_get_srq_channel_info);
K_OS_CALL(OS_POST_SRQ_WORD, os_post_srq_word);

error_code k_read_srq_word(u32 channel, u16* out) {
    if (channel >= K_SRQ_CHANNELS) return K_ERR_PARAM;
    if (!srq_open(channel)) return K_ERR_SRQ_NOT_OPEN;
    u8 bytes[2];
    if (error_code e = read_block(g_srq_channels[channel].buffer, 2, bytes, true)) return e;
    *out = k_get16(bytes);
    return 0;
}

bool k_srq_take_pending(u32* cause) {
    const u32 channel = g_pending_srq;
    if (channel == 0) return false;
    u16 word = 0;
    if (k_read_srq_word(channel, &word)) return false;
    *cause = (channel << 16) | word;
    return true;
}

void k_find_srq_channel() {
    for (u32 c = 2; c < K_SRQ_CHANNELS; ++c) {
        if (srq_has_words(c)) {
            g_pending_srq = c;
            return;
        }
    }
    g_pending_srq = 0;
}

bool k_srq_host_channel_has_data() { return srq_has_words(K_SRQ_HOST_CHANNEL); }

u32 k_drain_host_channel() {
    if (!srq_has_words(K_SRQ_HOST_CHANNEL)) return 1;
    const u8 link = k_bus_address(0, 0);
    u16 status = 0;
    k_read_module_reg(link, MREG_LINK, &status);
    if (status & 1) return 0;  // the host has not taken the previous word
    u16 word = 0;
    if (k_read_srq_word(K_SRQ_HOST_CHANNEL, &word) == 0)
        k_write_module_reg(link, MREG_LINK_DATA, word);
    k_write_module_reg(link, MREG_LINK, 0);
    return srq_has_words(K_SRQ_HOST_CHANNEL) ? 0 : 1;
}

bool k_srq_send_host_word() { return k_drain_host_channel() == 0; }

bool k_srq_signal_due() {
    const u32 c = g_pending_srq;
    return (c == 2 || c == 4 || c == 5 || c == 7 || c == 8) && srq_has_words(c);
}
