// Module driver services beside the channels: the driver's version, a reset
// of the instance, its information texts, its device status, and the scans
// of a channel and of the driver's channel handles. The kernel link calls
// the driver's service entries as task functions and procedures; the device
// link sends the IOCTL_MDS_* requests to its stream device (the scans take
// only that road). The EEPROM-area service is not provided.
#include <cstring>

#include "channel_roads.h"
#include "errors.h"
#include "kobwce.h"
#include "library.h"
#include "peku/mdd.h"

namespace {

void put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

connection_record* connection_of(const mdd_record* m) {
    return ptr_at<connection_record>(m->connection);
}
HANDLE device_of(const mdd_record* m) { return lib_as_handle(m->instance_handle); }
error_code mapped_os_error() { return lib_map_os_error(GetLastError()); }

// The bytes a device says it returned beyond its status word, never more
// than the capacity the request gave it.
u32 returned_data(DWORD returned, u32 capacity) {
    const u32 n = returned > 4 ? returned - 4 : 0;
    return n < capacity ? n : capacity;
}

// IOCTL_MDS_SCAN with a reply area of capacity + 4 bytes: the status's low
// half, or the mapped error; on 0, *got data bytes (at most capacity) copied.
error_code scan(const mdd_record* m, u16 operation, u32 handle, u32 capacity, void* data,
                u32* got) {
    *got = 0;
    auto* reply = static_cast<u8*>(lib_alloc_retry(capacity + 4));
    if (!reply) return ERR_NO_MEMORY;
    u8 request[8];
    put16(request, m->task);
    put16(request + 2, operation);
    std::memcpy(request + 4, &handle, 4);
    DWORD returned = 0;
    error_code r;
    if (!DeviceIoControl(device_of(m), IOCTL_MDS_SCAN, request, sizeof request, reply, capacity + 4,
                         &returned, nullptr)) {
        r = mapped_os_error();
    } else if ((r = lib_get16(reply)) == ERR_OK) {
        *got = returned_data(returned, capacity);
        if (*got) std::memcpy(data, reply + 4, *got);
    }
    lib_free(reply);
    return r;
}

}  // namespace

CE_EXPORT u32 kob_get_mdd_version(mdd_record* m, u32* first, u32* second) {
    if (error_code r = lib_check_handle(m)) return r;
    connection_record* c = connection_of(m);
    u8 answer[8] = {};
    switch (c->link_kind) {
        case LINK_KERNEL: {
            u16 in = 0, out = sizeof answer;
            // A task call's error is returned as it stands: its own checks
            // store theirs.
            if (error_code r = static_cast<error_code>(
                    kob_call_func(c, m->task, SVC_VERSION, &in, nullptr, &out, answer)))
                return r;
            break;
        }
        case LINK_LOCAL: {
            u8 request[2];
            put16(request, m->task);
            DWORD returned = 0;
            if (!DeviceIoControl(device_of(m), IOCTL_MDS_VERSION, request, sizeof request, answer,
                                 sizeof answer, &returned, nullptr))
                return lib_fail(mapped_os_error());
            break;
        }
        default: return ERR_NO_OS_KIND;
    }
    if (first) *first = lib_get32(answer);
    if (second) *second = lib_get32(answer + 4);
    return ERR_OK;
}

CE_EXPORT u32 kob_reset_mdd(mdd_record* m) {
    if (error_code r = lib_check_handle(m)) return r;
    connection_record* c = connection_of(m);
    error_code r;
    switch (c->link_kind) {
        case LINK_KERNEL: r = static_cast<error_code>(kob_call_proc(c, m->task, SVC_RESET)); break;
        case LINK_LOCAL: {
            u8 request[2];
            put16(request, m->task);
            u8 status[4] = {};
            DWORD returned = 0;
            r = DeviceIoControl(device_of(m), IOCTL_MDS_RESET, request, sizeof request, status,
                                sizeof status, &returned, nullptr)
                    ? lib_get16(status)
                    : mapped_os_error();
            break;
        }
        default: r = ERR_NO_OS_KIND; break;
    }
    if (r) return lib_fail(r);
    // The driver closed every channel of the instance; what the library set
    // up for them (message callbacks, linked channels) goes with the records.
    lib_release_driver_records(m);
    return ERR_OK;
}

CE_EXPORT u32 kob_read_infotext(mdd_record* m, u16 high, u16 low, u16* length, char* text) {
    if (error_code r = lib_check_handle(m)) {
        *length = 0;
        return r;
    }
    // One byte of the caller's buffer stays for the terminating zero.
    if (*length == 0) return lib_fail(ERR_OUT_PARAM_COUNT);
    const u16 capacity = static_cast<u16>(*length - 1);
    *length = 0;
    auto* scratch = static_cast<u8*>(lib_alloc_retry(capacity + 4u));
    if (!scratch) return lib_fail(ERR_NO_MEMORY);
    const u16 selector = static_cast<u16>((high << 8) + low);
    connection_record* c = connection_of(m);
    error_code r;
    u32 n = 0;
    switch (c->link_kind) {
        case LINK_KERNEL: {
            u8 in[2];
            put16(in, selector);
            u16 in_length = sizeof in, out = capacity;
            r = static_cast<error_code>(
                kob_call_func(c, m->task, SVC_INFO_TEXT, &in_length, in, &out, scratch));
            n = out < capacity ? out : capacity;
            std::memcpy(text, scratch, n);
            break;
        }
        case LINK_LOCAL: {
            u8 request[4];
            put16(request, m->task);
            put16(request + 2, selector);
            DWORD returned = 0;
            if (!DeviceIoControl(device_of(m), IOCTL_MDS_INFOTEXT, request, sizeof request, scratch,
                                 capacity + 4u, &returned, nullptr)) {
                r = mapped_os_error();
            } else {
                n = returned_data(returned, capacity);
                std::memcpy(text, scratch + 4, n);
                r = lib_get16(scratch);
            }
            break;
        }
        default: r = ERR_NO_OS_KIND; break;
    }
    lib_free(scratch);
    if (r) return lib_fail(r);
    text[n] = 0;
    *length = static_cast<u16>(n);
    return ERR_OK;
}

CE_EXPORT u32 kob_device_status(mdd_record* m, const void* request, u16* value) {
    *value = 0;
    if (error_code r = lib_check_handle(m)) return r;
    connection_record* c = connection_of(m);
    error_code r;
    u16 answer = 0;
    switch (c->link_kind) {
        case LINK_KERNEL: {
            u16 in = sizeof(device_status_request), out = sizeof answer;
            u8 reply[2] = {};
            r = static_cast<error_code>(kob_call_func(
                c, m->task, SVC_DEVICE_STATUS, &in, static_cast<const u8*>(request), &out, reply));
            answer = lib_get16(reply);
            break;
        }
        case LINK_LOCAL: {
            auto* reply = static_cast<u8*>(lib_alloc_retry(6));
            auto* in = reply ? static_cast<u8*>(lib_alloc_retry(14)) : nullptr;
            if (!in) {
                lib_free(reply);
                return lib_fail(ERR_NO_MEMORY);
            }
            put16(in, m->task);
            std::memcpy(in + 2, request, sizeof(device_status_request));
            DWORD returned = 0;
            if (DeviceIoControl(device_of(m), IOCTL_MDS_DEVICE_STATUS, in, 14, reply, 6, &returned,
                                nullptr)) {
                r = lib_get16(reply);
                answer = lib_get16(reply + 4);
            } else {
                r = mapped_os_error();
            }
            lib_free(in);
            lib_free(reply);
            break;
        }
        default: r = ERR_NO_OS_KIND; break;
    }
    if (r) return lib_fail(r);
    *value = answer;
    return ERR_OK;
}

CE_EXPORT u32 kob_scan_channel(channel_record* ch, u16 operation, u16* length, void* data) {
    if (error_code r = lib_check_channel(ch, 0)) return r;
    u32 got = 0;
    if (error_code r =
            scan(ptr_at<const mdd_record>(ch->driver), operation, ch->node, *length, data, &got))
        return lib_fail(r);
    return ERR_OK;
}

CE_EXPORT u32 kob_scan_handles(mdd_record* m, u32 start, u16* length, u32* handles) {
    if (error_code r = lib_check_handle(m)) return r;
    u32 got = 0;
    if (error_code r = scan(m, CHQ_LIST, start, *length, handles, &got)) return lib_fail(r);
    auto* bytes = reinterpret_cast<u8*>(handles);
    for (u32 at = 0; at + 4 <= got; at += 4) {
        const u32 node = lib_get32(bytes + at);
        u32 record = 0;
        for (u32 p = m->first_channel; p && !record; p = ptr_at<channel_record>(p)->next)
            if (ptr_at<channel_record>(p)->node == node) record = p;
        if (!record) record = addr_of(lib_add_channel_record(m, node));
        std::memcpy(bytes + at, &record, 4);
    }
    return ERR_OK;
}

CE_EXPORT u32 kob_mdd_eeprom_area() { return lib_fail(ERR_NOT_IMPLEMENTED); }
