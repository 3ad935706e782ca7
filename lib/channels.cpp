// Channels of loaded module drivers: the channel record the application
// holds, the handle check, the typed read and write family, channel commands
// and queries, open, close and hand-over to a task, and the message callback
// a channel can deliver through the message driver. Every operation takes
// the road of the link kind of the connection that owns the driver record:
// the kernel link calls the driver's IOControl on its instance handle (and,
// when that call does not reach the driver, the node's handlers directly);
// the device link sends the IOCTL_MDS_* requests to the driver's stream
// device.
#include <pkfuncs.h>

#include <atomic>
#include <cstring>
#include <new>

#include "channel_roads.h"
#include "errors.h"
#include "kobwce.h"
#include "library.h"
#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/module_types.h"

namespace {

// The message driver's open records.
constexpr u16 MESSAGE_RECORD_LENGTH = 18;
constexpr u16 MESSAGE_RECEIVER = 1, MESSAGE_SENDER = 0;
constexpr u16 NOTIFY_CLASS_KERNEL = 5, NOTIFY_CLASS_DEVICE = 1;
constexpr u16 SRQ_CODE_NOTIFY = 0xCB;

void put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

mdd_record* driver_of(const channel_record* ch) { return ptr_at<mdd_record>(ch->driver); }

// The process's live channel records. A handle is looked up here before
// anything of it is read, so a record of another process, a freed one or a
// wild pointer is refused in constant time without touching its memory.
// Records start on 8-byte boundaries (the heap's alignment) and are longer
// than 8 bytes, so one bit for each 8-byte unit of the address space tells a
// live record's start. The bits lie in pages of one MB of addresses each,
// made when a record first lands in their MB and kept as long as the set,
// so a lookup is two loads without a lock: a record's bit is set (release)
// once its fields are written and cleared before it is freed.
class record_set {
  public:
    record_set() = default;
    ~record_set() {
        for (auto& p : pages_) delete[] p.load(std::memory_order_relaxed);
    }
    record_set(const record_set&) = delete;
    record_set& operator=(const record_set&) = delete;
    bool contains(u32 record) const {
        if (record & GRAIN_MASK) return false;
        const std::atomic<u32>* page = pages_[record >> PAGE_SHIFT].load(std::memory_order_acquire);
        return page && (word_of(page, record).load(std::memory_order_acquire) & bit_of(record));
    }
    // False when the record is not aligned or its page cannot be made.
    bool insert(u32 record) {
        if (record & GRAIN_MASK) return false;
        std::atomic<u32>* page = page_for(record);
        if (!page) return false;
        word_of(page, record).fetch_or(bit_of(record), std::memory_order_release);
        return true;
    }
    void remove(u32 record) {
        if (record & GRAIN_MASK) return;
        if (std::atomic<u32>* page = pages_[record >> PAGE_SHIFT].load(std::memory_order_acquire))
            word_of(page, record).fetch_and(~bit_of(record), std::memory_order_release);
    }

  private:
    static constexpr u32 GRAIN_SHIFT = 3, GRAIN_MASK = (1u << GRAIN_SHIFT) - 1;
    static constexpr u32 PAGE_SHIFT = 20, PAGES = 1u << (32 - PAGE_SHIFT);
    static constexpr u32 PAGE_WORDS = (1u << (PAGE_SHIFT - GRAIN_SHIFT)) / 32;
    static u32 unit_of(u32 record) { return (record & ((1u << PAGE_SHIFT) - 1)) >> GRAIN_SHIFT; }
    static u32 bit_of(u32 record) { return 1u << (unit_of(record) & 31); }
    template <class Word>
    static Word& word_of(Word* page, u32 record) {
        return page[unit_of(record) / 32];
    }
    // The record's page, made (zeroed) and published when it is the first
    // record of its MB; null when the heap cannot give one.
    std::atomic<u32>* page_for(u32 record) {
        std::atomic<std::atomic<u32>*>& slot = pages_[record >> PAGE_SHIFT];
        std::atomic<u32>* page = slot.load(std::memory_order_acquire);
        if (page) return page;
        std::atomic<u32>* made = new (std::nothrow) std::atomic<u32>[PAGE_WORDS]();
        if (!made) return nullptr;
        if (slot.compare_exchange_strong(page, made, std::memory_order_acq_rel)) return made;
        delete[] made;  // another thread made it first
        return page;
    }
    std::atomic<std::atomic<u32>*> pages_[PAGES] = {};
};
static_assert(sizeof(channel_record) > 8, "one record to an 8-byte unit");
record_set g_records;

// Opens, closes and hand-overs change a driver's channel list and a
// connection's callback blocks and message channel: one at a time in the
// process, so that two threads opening or closing channels of one driver
// never lose a record or link a freed one. The reads and writes of an open
// channel take no lock. Made at the first use, kept until the process lets
// the library go.
class channel_list_lock {
  public:
    static void release() {
        if (InterlockedCompareExchange(&state_, 0, 2) == 2) DeleteCriticalSection(&lock_);
    }

    channel_list_lock() {
        // 0: not made; 1: being made; 2: made.
        if (state_ != 2) {
            if (InterlockedCompareExchange(&state_, 1, 0) == 0) {
                InitializeCriticalSection(&lock_);
                InterlockedExchange(&state_, 2);
            }
            while (InterlockedCompareExchange(&state_, 2, 2) != 2) Sleep(0);
        }
        EnterCriticalSection(&lock_);
    }
    ~channel_list_lock() { LeaveCriticalSection(&lock_); }
    channel_list_lock(const channel_list_lock&) = delete;
    channel_list_lock& operator=(const channel_list_lock&) = delete;

  private:
    static inline volatile LONG state_ = 0;
    static inline CRITICAL_SECTION lock_;
};

// ---- the kernel link -------------------------------------------------------------------

// The driver's access dispatch, run in the calling thread on the node when
// the call did not reach the driver: the same rules as the framework's.
error_code direct_access(channel_record* ch, bool read, u16* length, void* data, u8 type) {
    channel_node* n = ptr_at<channel_node>(ch->node);
    const u32 handler = read ? n->read_handler : n->write_handler;
    if (!handler) return ERR_NO_ACCESS_SERVICE;
    if (n->data_type != type) return ERR_WRONG_TYPE;
    const u8* d = static_cast<const u8*>(data);
    if (type == DT_BLOCK)
        return static_cast<error_code>(
            ptr_at<u32(channel_node*, u16*, void*)>(handler)(n, length, data));
    if (read) {
        switch (type) {
            case DT_UCHAR:
            case DT_USHORT:
            case DT_SHORT:
            case DT_ULONG:
            case DT_LONG:
                return static_cast<error_code>(ptr_at<u32(channel_node*, void*)>(handler)(n, data));
            default: return ERR_WRONG_TYPE;
        }
    }
    u32 value = 0;
    switch (type) {
        case DT_TRIGGER: value = 0; break;
        case DT_UCHAR: value = d[0]; break;
        case DT_USHORT: value = lib_get16(d); break;
        case DT_SHORT:
            value = static_cast<u32>(static_cast<i32>(static_cast<i16>(lib_get16(d))));
            break;
        case DT_ULONG:
        case DT_LONG: value = lib_get32(d); break;
        default: return ERR_WRONG_TYPE;
    }
    return static_cast<error_code>(ptr_at<u32(channel_node*, u32)>(handler)(n, value));
}

// The 12-byte request on the channel's driver; false when the call did not
// reach the driver.
template <class Request>
bool call_driver(const channel_record* ch, u32 code, Request& q, u16* status) {
    DWORD returned = 0;
    return KernelLibIoControl(lib_as_handle(driver_of(ch)->instance_handle), code, &q, sizeof q,
                              status, sizeof *status, &returned);
}

[[gnu::always_inline]] inline error_code kernel_access(channel_record* ch, bool read, u16* length,
                                                       void* data, u8 type) {
    channel_access_request q{ch->node, type, *length, addr_of(data)};
    u16 status = 0;
    if (call_driver(ch, read ? IOCTL_MDD_READ : IOCTL_MDD_WRITE, q, &status)) {
        if (status) {
            *length = 0;
            return status;
        }
        *length = q.length;
        return ERR_OK;
    }
    return direct_access(ch, read, length, data, type);
}

// A channel command on the kernel link; *length in: the data's length or the
// capacity, out: what the driver wrote back.
error_code kernel_command(channel_record* ch, u16 command, u16* length, void* data) {
    channel_command_request q{ch->node, command, *length, addr_of(data)};
    u16 status = 0;
    if (call_driver(ch, IOCTL_MDD_CHANNEL_COMMAND, q, &status)) {
        if (status == ERR_OK) *length = q.length;
        return status;
    }
    channel_node* n = ptr_at<channel_node>(ch->node);
    if (n->tag != CHANNEL_NODE_TAG) return ERR_HANDLE_INVALID;
    if (!n->command_entry) return ERR_NO_ACCESS_SERVICE;
    u16 local = *length;
    const error_code r = static_cast<error_code>(
        ptr_at<u32(channel_node*, u32, void*, u16*)>(n->command_entry)(n, command, data, &local));
    if (r == ERR_OK) *length = local;
    return r;
}

// ---- the device link ---------------------------------------------------------------------

HANDLE device_of(const mdd_record* m) { return lib_as_handle(m->instance_handle); }

// The low 16 bits of a device's status word.
error_code status_of(const u8* reply) { return static_cast<error_code>(lib_get16(reply)); }

// The bytes a device says it returned beyond its status word, never more
// than the capacity the request gave it.
u32 returned_data(DWORD returned, u32 capacity) {
    const u32 n = returned > 4 ? returned - 4 : 0;
    return n < capacity ? n : capacity;
}

error_code stream_read(channel_record* ch, u16* length, void* buffer, u32 code) {
    const u32 n = *length;
    *length = 0;
    lib_scratch area(n + 4, CHANNEL_READ_AREA);
    if (!area.data) return ERR_NO_MEMORY;
    u8 request[4];
    put32(request, ch->node);
    DWORD returned = 0;
    if (!DeviceIoControl(device_of(driver_of(ch)), code, request, sizeof request, area.data, n + 4,
                         &returned, nullptr))
        return lib_map_os_error(GetLastError());
    if (error_code r = status_of(area.data)) return r;
    const u32 got = returned_data(returned, n);
    if (got) std::memcpy(buffer, area.data + 4, got);
    *length = static_cast<u16>(got);
    return ERR_OK;
}

error_code stream_write(channel_record* ch, u16* length, const void* data, u32 code) {
    const u32 n = *length;
    *length = 0;
    lib_scratch request(n + 4, CHANNEL_SMALL_AREA);
    if (!request.data) return ERR_NO_MEMORY;
    put32(request.data, ch->node);
    if (n) std::memcpy(request.data + 4, data, n);
    u8 status[4] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(device_of(driver_of(ch)), code, request.data, n + 4, status, sizeof status,
                         &returned, nullptr))
        return lib_map_os_error(GetLastError());
    if (error_code r = status_of(status)) return r;
    *length = static_cast<u16>(returned_data(returned, n));
    return ERR_OK;
}

// ---- the typed family ---------------------------------------------------------------------

struct typed_access {
    u8 type;
    u32 device_code;
    bool read;
};

constexpr typed_access READ_UCHAR{DT_UCHAR, IOCTL_MDS_READ_UCHAR, true};
constexpr typed_access READ_USHORT{DT_USHORT, IOCTL_MDS_READ_USHORT, true};
constexpr typed_access READ_SHORT{DT_SHORT, IOCTL_MDS_READ_SHORT, true};
constexpr typed_access READ_ULONG{DT_ULONG, IOCTL_MDS_READ_ULONG, true};
constexpr typed_access READ_LONG{DT_LONG, IOCTL_MDS_READ_LONG, true};
constexpr typed_access READ_BLOCK{DT_BLOCK, IOCTL_MDS_READ_BLOCK, true};
constexpr typed_access TRIGGER{DT_TRIGGER, IOCTL_MDS_TRIGGER, false};
constexpr typed_access WRITE_UCHAR{DT_UCHAR, IOCTL_MDS_WRITE_UCHAR, false};
constexpr typed_access WRITE_USHORT{DT_USHORT, IOCTL_MDS_WRITE_USHORT, false};
constexpr typed_access WRITE_SHORT{DT_SHORT, IOCTL_MDS_WRITE_SHORT, false};
constexpr typed_access WRITE_ULONG{DT_ULONG, IOCTL_MDS_WRITE_ULONG, false};
constexpr typed_access WRITE_LONG{DT_LONG, IOCTL_MDS_WRITE_LONG, false};
constexpr typed_access WRITE_BLOCK{DT_BLOCK, IOCTL_MDS_WRITE_BLOCK, false};

// The handle check of a channel operation (lib_check_channel), handing out
// the record's connection so that the operation takes its road without
// reading it again.
[[gnu::always_inline]] inline error_code check_channel(channel_record* ch, u8 type,
                                                       const connection_record** connection) {
    if (error_code pending = lib_get_pending_error()) return pending;
    // A live record of this process; its driver and connection live as long.
    if (!g_records.contains(addr_of(ch))) return lib_fail(ERR_HANDLE_INVALID);
    const connection_record* c = ptr_at<const connection_record>(driver_of(ch)->connection);
    *connection = c;
    const u32 node = ch->node;
    if (c->link_kind == LINK_KERNEL) {
        // The node is read only inside the kernel's RAM.
        if (node < c->kernel_ram_start || node >= c->kernel_ram_end ||
            c->kernel_ram_end - node < CHANNEL_NODE_SIZE)
            return lib_fail(ERR_HANDLE_INVALID);
        const channel_node* n = ptr_at<const channel_node>(node);
        if (n->tag != CHANNEL_NODE_TAG) return lib_fail(ERR_HANDLE_INVALID);
        if (type && n->data_type != type) return lib_fail(ERR_WRONG_TYPE);
        return ERR_OK;
    }
    if (!node) return lib_fail(ERR_HANDLE_INVALID);
    return ERR_OK;
}

// One access of the family after its check: the road's result, stored when
// it is not 0. Inlined with the check and the kernel road into each export,
// so that a kernel-link access is one call before the driver's.
[[gnu::always_inline]] inline error_code typed(channel_record* ch, const typed_access& a,
                                               u16* length, void* data) {
    const connection_record* c = nullptr;
    if (error_code r = check_channel(ch, a.type, &c)) {
        *length = 0;
        return r;
    }
    error_code r;
    switch (c->link_kind) {
        case LINK_KERNEL: r = kernel_access(ch, a.read, length, data, a.type); break;
        case LINK_LOCAL:
            r = a.read ? stream_read(ch, length, data, a.device_code)
                       : stream_write(ch, length, data, a.device_code);
            break;
        default: r = ERR_NO_OS_KIND; break;
    }
    if (r) {
        *length = 0;
        return lib_fail(r);
    }
    return ERR_OK;
}

template <class T>
[[gnu::always_inline]] inline u32 read_scalar(channel_record* ch, const typed_access& a, T* value) {
    u16 length = sizeof(T);
    return typed(ch, a, &length, value);
}

template <class T>
[[gnu::always_inline]] inline u32 write_scalar(channel_record* ch, const typed_access& a, T value) {
    u16 length = sizeof(T);
    return typed(ch, a, &length, &value);
}

u32 block(channel_record* ch, const typed_access& a, u32* length, void* data) {
    u16 n = static_cast<u16>(*length);
    *length = 0;
    const error_code r = typed(ch, a, &n, data);
    if (r == ERR_OK) *length = n;
    return r;
}

// ---- records ---------------------------------------------------------------------------

void append_record(mdd_record* m, channel_record* ch) {
    if (!m->first_channel) {
        m->first_channel = addr_of(ch);
        return;
    }
    channel_record* last = ptr_at<channel_record>(m->first_channel);
    while (last->next) last = ptr_at<channel_record>(last->next);
    last->next = addr_of(ch);
}

// Takes the record out of its driver's list; false when it is not there.
bool unlink_record(channel_record* ch) {
    mdd_record* m = driver_of(ch);
    const u32 self = addr_of(ch);
    if (m->first_channel == self) {
        m->first_channel = ch->next;
        ch->next = 0;
        return true;
    }
    for (u32 at = m->first_channel; at; at = ptr_at<channel_record>(at)->next) {
        channel_record* prev = ptr_at<channel_record>(at);
        if (prev->next == self) {
            prev->next = ch->next;
            ch->next = 0;
            return true;
        }
    }
    return false;
}

void free_record(channel_record* ch) {
    g_records.remove(addr_of(ch));
    ch->magic = 0;
    lib_free(ch);
}

// Closes a channel the library made for itself, the error cleared.
void close_quietly(u32 record) {
    if (!record) return;
    auto* ch = ptr_at<channel_record>(record);
    kob_clear_error();
    kob_close_channel(&ch);
    kob_clear_error();
}

// ---- message delivery --------------------------------------------------------------------

// The connection's message record for the process; block is the sending
// channel's callback block (0 for the receiving channel).
void message_record(u8* r, const connection_record* c, u16 kind, u32 block) {
    std::memset(r, 0, MESSAGE_RECORD_LENGTH);
    const u32 pid = c->board->process_id;
    const bool kernel = c->link_kind == LINK_KERNEL;
    put16(r, kind);
    put16(r + 2, kind == CHK_MSG_RECEIVE ? MESSAGE_RECEIVER : MESSAGE_SENDER);
    // The process's own queue on both links: the low half of its id.
    put16(r + 4, pid & 0xFFFF);
    put16(r + 6, kernel ? NOTIFY_CLASS_KERNEL : NOTIFY_CLASS_DEVICE);
    put16(r + 12, kernel ? ((pid & 0xFF) << 8) | SRQ_CODE_NOTIFY : pid >> 16);
    put32(r + 14, block);
}

// Releases the channel's message callback, as its close does: the module
// is told to stop sending first (skipped when it is already gone), then
// the sending channel is closed, the block freed and the count taken down;
// the last one closes the connection's base message channel.
void release_callback(channel_record* ch, bool tell_module) {
    if (!ch->linked[0]) return;
    connection_record* c = ptr_at<connection_record>(driver_of(ch)->connection);
    if (tell_module && ch->callback_block) {
        u32 none = 0;
        kob_channel_control(ch, CHC_SET_EVENT_HANDLE, sizeof none, &none);
        kob_clear_error();
    }
    close_quietly(ch->linked[0]);
    ch->linked[0] = 0;
    if (ch->callback_block) {
        lib_remove_callback_block(c, ch->callback_block);
        ch->callback_block = 0;
    }
    if (c->message_callback_count) --c->message_callback_count;
    if (c->message_callback_count == 0 && c->message_channel) {
        const u32 base = c->message_channel;
        c->message_channel = 0;
        close_quietly(base);
    }
}

void release_links(channel_record* ch, bool tell_module) {
    release_callback(ch, tell_module);
    for (u32 i = 1; i < 3; ++i) {
        const u32 other = ch->linked[i];
        ch->linked[i] = 0;
        close_quietly(other);
    }
}

// Steps a to h of an open with a callback; every failure has undone what
// the open set up (the new channel included) and answers its code, stored.
error_code setup_messages(channel_record* ch, kob_channel_callback callback, u32 user) {
    mdd_record* m = driver_of(ch);
    connection_record* c = ptr_at<connection_record>(m->connection);
    auto fail = [](error_code r) {
        kob_clear_error();
        return r;
    };
    auto close_new = [&] {
        channel_record* p = ch;
        kob_clear_error();
        kob_close_channel(&p);
    };
    u32 value = 0;
    u16 length = sizeof value;
    if (error_code r =
            fail(static_cast<error_code>(kob_channel_info(ch, CHC_GET_ACCESS, &length, &value)))) {
        close_new();
        return lib_fail(r);
    }
    if (!(value & CHANNEL_ACCESS_EVENTS)) {
        close_new();
        return lib_fail(ERR_NO_CALLBACKS);
    }
    value = 0;
    length = sizeof value;
    error_code r =
        fail(static_cast<error_code>(kob_channel_info(ch, CHC_EVENTS_ENABLED, &length, &value)));
    if (r == ERR_NO_ACCESS_SERVICE) {
        value = 0;
    } else if (r) {
        close_new();
        return lib_fail(r);
    }
    if (value) {
        close_new();
        return lib_fail(ERR_SYNC_CALLBACKS);
    }
    if (!c->message_driver) {
        mdd_record* md = nullptr;
        if (error_code e =
                fail(static_cast<error_code>(kob_load_mdd(c, 0, 0, 0, MDD_KEY_MESSAGE, 0, &md)))) {
            close_new();
            return lib_fail(e);
        }
        c->message_driver = addr_of(md);
    }
    mdd_record* md = ptr_at<mdd_record>(c->message_driver);
    u8 record[MESSAGE_RECORD_LENGTH];
    bool opened_base = false;
    if (!c->message_channel) {
        message_record(record, c, CHK_MSG_RECEIVE, 0);
        channel_record* base = nullptr;
        if (error_code e = fail(static_cast<error_code>(
                kob_open_channel(md, MESSAGE_RECORD_LENGTH, record, nullptr, 0, &base)))) {
            close_new();
            return lib_fail(e);
        }
        c->message_channel = addr_of(base);
        opened_base = true;
    }
    auto close_base = [&] {
        if (!opened_base) return;
        const u32 base = c->message_channel;
        c->message_channel = 0;
        close_quietly(base);
    };
    auto* block = static_cast<callback_block*>(lib_alloc(sizeof(callback_block)));
    if (!block) {
        close_new();
        close_base();
        return lib_fail(ERR_NO_MEMORY);
    }
    block->channel = addr_of(ch);
    block->user_value = user;
    std::memcpy(block->tag, LIB_CALLBACK_TAG, sizeof block->tag);
    block->callback = addr_of(reinterpret_cast<void*>(callback));
    block->message_channel = 0;
    block->next = c->first_callback_block;
    c->first_callback_block = addr_of(block);
    ++c->message_callback_count;

    message_record(record, c, CHK_MSG_SEND, addr_of(block));
    channel_record* sender = nullptr;
    r = fail(static_cast<error_code>(
        kob_open_channel(md, MESSAGE_RECORD_LENGTH, record, nullptr, 0, &sender)));
    if (r == ERR_OK) {
        block->message_channel = addr_of(sender);
        u32 node = sender->node;
        r = fail(static_cast<error_code>(
            kob_channel_control(ch, CHC_SET_EVENT_HANDLE, sizeof node, &node)));
    }
    if (r) {
        close_quietly(addr_of(sender));
        close_new();
        close_base();
        lib_remove_callback_block(c, addr_of(block));
        --c->message_callback_count;
        return lib_fail(r);
    }
    ch->linked[0] = addr_of(sender);
    ch->callback_block = addr_of(block);
    return ERR_OK;
}

// The kernel RAM of the connection's kernel, read once.
error_code know_kernel_ram(connection_record* c) {
    if (c->kernel_ram_end) return ERR_OK;
    u32 start = 0, end = 0;
    if (error_code r = static_cast<error_code>(kob_read_par_ulong(c, 0, SPB_RAM_START, &start)))
        return r;
    if (error_code r = static_cast<error_code>(kob_read_par_ulong(c, 0, SPB_RAM_END, &end)))
        return r;
    c->kernel_ram_start = start;
    c->kernel_ram_end = end;
    return ERR_OK;
}

// The driver's open: its channel handle into *node.
error_code open_node(mdd_record* m, u16 length, const void* record, u32* node) {
    *node = 0;
    connection_record* c = ptr_at<connection_record>(m->connection);
    switch (c->link_kind) {
        case LINK_KERNEL: {
            if (error_code r = know_kernel_ram(c)) return r;
            u16 in = length, out = sizeof *node;
            u8 answer[4] = {};
            if (error_code r = static_cast<error_code>(
                    kob_call_func(c, m->task, SVC_OPEN_CHANNEL, &in, static_cast<const u8*>(record),
                                  &out, answer)))
                return lib_fail(r);
            if (out != sizeof answer) return lib_fail(ERR_OUT_PARAM_COUNT);
            *node = lib_get32(answer);
            return ERR_OK;
        }
        case LINK_LOCAL: {
            lib_scratch request(u32(length) + 2, CHANNEL_SMALL_AREA);
            if (!request.data) return lib_fail(ERR_NO_MEMORY);
            put16(request.data, m->task);
            if (length) std::memcpy(request.data + 2, record, length);
            u8 reply[8] = {};
            DWORD returned = 0;
            if (!DeviceIoControl(device_of(m), IOCTL_MDS_OPEN_CHANNEL, request.data, length + 2u,
                                 reply, sizeof reply, &returned, nullptr))
                return lib_fail(lib_map_os_error(GetLastError()));
            if (error_code r = status_of(reply)) return lib_fail(r);
            if (returned < sizeof reply) return lib_fail(ERR_OUT_PARAM_COUNT);
            *node = lib_get32(reply + 4);
            return ERR_OK;
        }
        default: return lib_fail(ERR_NO_OS_KIND);
    }
}

error_code check_record(channel_record* const* channel) {
    if (!channel) return lib_fail(ERR_HANDLE_INVALID);
    if (error_code pending = lib_get_pending_error()) return pending;
    if (!g_records.contains(addr_of(*channel))) return lib_fail(ERR_HANDLE_INVALID);
    return ERR_OK;
}

}  // namespace

// ---- shared with the driver services ----------------------------------------------------

u16 driver_link_kind(const mdd_record* m) {
    return ptr_at<const connection_record>(m->connection)->link_kind;
}

lib_scratch::lib_scratch(u32 bytes, u32 local_size) {
    if (bytes <= local_size) {
        data = local;
        return;
    }
    heap = static_cast<u8*>(lib_alloc_retry(bytes));
    data = heap;
}
lib_scratch::~lib_scratch() { lib_free(heap); }

void* lib_alloc_retry(u32 bytes) {
    if (void* p = lib_alloc(bytes)) return p;
    CompactAllHeaps();
    return lib_alloc(bytes);
}

channel_record* lib_add_channel_record(mdd_record* m, u32 node) {
    auto* ch = static_cast<channel_record*>(lib_alloc(sizeof(channel_record)));
    if (!ch) return nullptr;
    ch->magic = LIB_MAGIC;
    ch->node = node;
    ch->driver = addr_of(m);
    if (!g_records.insert(addr_of(ch))) {
        ch->magic = 0;
        lib_free(ch);
        return nullptr;
    }
    append_record(m, ch);
    return ch;
}

void lib_release_channel_lock() { channel_list_lock::release(); }

void lib_release_driver_records(mdd_record* m) {
    channel_list_lock held;
    while (m->first_channel) {
        auto* ch = ptr_at<channel_record>(m->first_channel);
        m->first_channel = ch->next;
        ch->next = 0;
        release_links(ch, false);
        free_record(ch);
    }
}

// ---- the library's other parts ------------------------------------------------------------

error_code lib_check_channel(channel_record* ch, u8 type) {
    const connection_record* c = nullptr;
    return check_channel(ch, type, &c);
}

void lib_close_driver_channels(mdd_record* m) {
    channel_list_lock held;
    while (m->first_channel) {
        auto* ch = ptr_at<channel_record>(m->first_channel);
        channel_record* p = ch;
        lib_set_pending_error(ERR_OK);
        if (kob_close_channel(&p) != ERR_OK) {
            // Refused by the driver: the record goes all the same.
            lib_set_pending_error(ERR_OK);
            if (m->first_channel == addr_of(ch))
                m->first_channel = ch->next;
            else
                unlink_record(ch);
            release_links(ch, false);
            free_record(ch);
        }
    }
    lib_set_pending_error(ERR_OK);
}

void lib_free_channel_list(u32 first) {
    while (first) {
        auto* ch = ptr_at<channel_record>(first);
        first = ch->next;
        free_record(ch);
    }
}

void lib_free_callback_blocks(u32 first) {
    while (first) {
        auto* b = ptr_at<callback_block>(first);
        first = b->next;
        std::memset(b->tag, 0, sizeof b->tag);
        lib_free(b);
    }
}

void lib_unlink_callback_block(connection_record* c, u32 block) {
    auto* b = ptr_at<callback_block>(block);
    bool found = false;
    if (c->first_callback_block == block) {
        c->first_callback_block = b->next;
        found = true;
    }
    for (u32 at = c->first_callback_block; at && !found; at = ptr_at<callback_block>(at)->next) {
        callback_block* prev = ptr_at<callback_block>(at);
        if (prev->next == block) {
            prev->next = b->next;
            found = true;
        }
    }
    if (!found) return;
    // A delivery that still holds the block finds no tag.
    std::memset(b->tag, 0, sizeof b->tag);
    lib_free(b);
}

// ---- exports ------------------------------------------------------------------------------

CE_EXPORT u32 kob_read_channel_uchar(channel_record* ch, u8* value) {
    return read_scalar(ch, READ_UCHAR, value);
}
CE_EXPORT u32 kob_read_channel_ushort(channel_record* ch, u16* value) {
    return read_scalar(ch, READ_USHORT, value);
}
CE_EXPORT u32 kob_read_channel_short(channel_record* ch, i16* value) {
    return read_scalar(ch, READ_SHORT, value);
}
CE_EXPORT u32 kob_read_channel_ulong(channel_record* ch, u32* value) {
    return read_scalar(ch, READ_ULONG, value);
}
CE_EXPORT u32 kob_read_channel_long(channel_record* ch, i32* value) {
    return read_scalar(ch, READ_LONG, value);
}
CE_EXPORT u32 kob_read_channel_block(channel_record* ch, u32* length, void* buffer) {
    return block(ch, READ_BLOCK, length, buffer);
}
CE_EXPORT u32 kob_trigger_channel(channel_record* ch) {
    u16 length = 0;
    return typed(ch, TRIGGER, &length, nullptr);
}
CE_EXPORT u32 kob_write_channel_uchar(channel_record* ch, u8 value) {
    return write_scalar(ch, WRITE_UCHAR, value);
}
CE_EXPORT u32 kob_write_channel_ushort(channel_record* ch, u16 value) {
    return write_scalar(ch, WRITE_USHORT, value);
}
CE_EXPORT u32 kob_write_channel_short(channel_record* ch, i16 value) {
    return write_scalar(ch, WRITE_SHORT, value);
}
CE_EXPORT u32 kob_write_channel_ulong(channel_record* ch, u32 value) {
    return write_scalar(ch, WRITE_ULONG, value);
}
CE_EXPORT u32 kob_write_channel_long(channel_record* ch, i32 value) {
    return write_scalar(ch, WRITE_LONG, value);
}
CE_EXPORT u32 kob_write_channel_block(channel_record* ch, u32* length, const void* data) {
    return block(ch, WRITE_BLOCK, length, const_cast<void*>(data));
}

CE_EXPORT u32 kob_channel_control(channel_record* ch, u16 command, u16 length, void* data) {
    if (error_code r = lib_check_channel(ch, 0)) return r;
    error_code r;
    switch (driver_link_kind(driver_of(ch))) {
        case LINK_KERNEL: r = kernel_command(ch, command, &length, data); break;
        case LINK_LOCAL: {
            lib_scratch request(u32(length) + 6, CHANNEL_SMALL_AREA);
            if (!request.data) return lib_fail(ERR_NO_MEMORY);
            put32(request.data, ch->node);
            put16(request.data + 4, command);
            if (length) std::memcpy(request.data + 6, data, length);
            u8 status[4] = {};
            DWORD returned = 0;
            if (!DeviceIoControl(device_of(driver_of(ch)), IOCTL_MDS_CHANNEL_CONTROL, request.data,
                                 length + 6u, status, sizeof status, &returned, nullptr))
                r = lib_map_os_error(GetLastError());
            else
                r = status_of(status);
            break;
        }
        default: r = ERR_NO_OS_KIND; break;
    }
    return r ? lib_fail(r) : ERR_OK;
}

CE_EXPORT u32 kob_channel_info(channel_record* ch, u16 command, u16* length, void* data) {
    if (error_code r = lib_check_channel(ch, 0)) {
        *length = 0;
        return r;
    }
    const u16 capacity = *length;
    *length = 0;
    error_code r;
    switch (driver_link_kind(driver_of(ch))) {
        case LINK_KERNEL: {
            u16 answer = capacity;
            r = kernel_command(ch, command, &answer, data);
            if (r == ERR_OK) *length = answer < capacity ? answer : capacity;
            break;
        }
        case LINK_LOCAL: {
            lib_scratch reply(u32(capacity) + 4, CHANNEL_SMALL_AREA);
            if (!reply.data) return lib_fail(ERR_NO_MEMORY);
            u8 request[6];
            put32(request, ch->node);
            put16(request + 4, command);
            DWORD returned = 0;
            if (!DeviceIoControl(device_of(driver_of(ch)), IOCTL_MDS_CHANNEL_INFO, request,
                                 sizeof request, reply.data, capacity + 4u, &returned, nullptr)) {
                r = lib_map_os_error(GetLastError());
            } else if ((r = status_of(reply.data)) == ERR_OK) {
                const u32 n = returned_data(returned, capacity);
                if (n) std::memcpy(data, reply.data + 4, n);
                *length = static_cast<u16>(n);
            }
            break;
        }
        default: r = ERR_NO_OS_KIND; break;
    }
    return r ? lib_fail(r) : ERR_OK;
}

CE_EXPORT u32 kob_open_channel(mdd_record* m, u16 record_length, const void* record,
                               kob_channel_callback callback, u32 user, channel_record** channel) {
    if (!channel) return lib_fail(ERR_HANDLE_INVALID);
    *channel = nullptr;
    channel_list_lock held;
    if (error_code r = lib_check_handle(m)) return r;
    if (lib_check_magic(ptr_at<const void>(m->connection))) return ERR_HANDLE_INVALID;
    u32 node = 0;
    if (error_code r = open_node(m, record_length, record, &node)) return r;
    channel_record* ch = lib_add_channel_record(m, node);
    if (!ch) {
        // The driver's channel would stay open with no record to close it.
        alignas(8) channel_record orphan{};  // the record set's alignment
        orphan.magic = LIB_MAGIC;
        orphan.node = node;
        orphan.driver = addr_of(m);
        if (g_records.insert(addr_of(&orphan))) {
            kob_channel_control(&orphan, CHC_CLOSE, 0, nullptr);
            g_records.remove(addr_of(&orphan));
        }
        return lib_fail(ERR_NO_MEMORY);
    }
    if (!callback) {
        *channel = ch;
        return ERR_OK;
    }
    if (error_code r = setup_messages(ch, callback, user)) return r;
    *channel = ch;
    return ERR_OK;
}

CE_EXPORT u32 kob_close_channel(channel_record** channel) {
    channel_list_lock held;
    if (error_code r = check_record(channel)) return r;
    channel_record* ch = *channel;
    release_links(ch, true);
    if (error_code r = static_cast<error_code>(kob_channel_control(ch, CHC_CLOSE, 0, nullptr)))
        return r;
    unlink_record(ch);
    free_record(ch);
    *channel = nullptr;
    return ERR_OK;
}

CE_EXPORT u32 kob_export_channel_handle(connection_record* c, u16 task, u16 function,
                                        channel_record** channel) {
    channel_list_lock held;
    if (error_code r = check_record(channel)) return r;
    channel_record* ch = *channel;
    mdd_record* m = driver_of(ch);
    const auto* owner = ptr_at<const connection_record>(m->connection);
    for (u32 b = owner->first_callback_block; b; b = ptr_at<callback_block>(b)->next)
        if (ptr_at<callback_block>(b)->channel == addr_of(ch)) return lib_fail(ERR_NO_CALLBACKS);
    u8 in[10];
    put16(in, m->slot_address);
    put16(in + 2, m->instance);
    put16(in + 4, m->task);
    put32(in + 6, ch->node);
    u16 in_length = sizeof in, out_length = 0;
    u8 discarded[4];
    if (error_code r = static_cast<error_code>(
            kob_call_func(c, task, function, &in_length, in, &out_length, discarded)))
        return lib_fail(r);
    if (!unlink_record(ch)) return lib_fail(ERR_HANDLE_INVALID);
    free_record(ch);
    *channel = nullptr;
    return ERR_OK;
}

CE_EXPORT u32 kob_check_handle_valid() { return lib_fail(ERR_NOT_IMPLEMENTED); }
CE_EXPORT u32 kob_get_channel_id() { return lib_fail(ERR_NOT_IMPLEMENTED); }
