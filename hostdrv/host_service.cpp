// The host-service thread: executes the host commands (HOST_*) that the
// kernel forwards through the host mailbox when it raises
// KCAUSE_HOST_REQUEST, and leaves each reply in the mailbox for the
// sender's MAC_HOST_REPLY: files, driver and task library loads, settings.
//
// The request comes from outside the board; every offset and length in it
// is checked against the request before it is used: a long request's end
// word E lies between the command's fixed part and the request length
// (below the request area's size), a read's count and a settings read's
// capacity fit the reply area, texts end inside their data, and only file
// handles this service opened (at most PKD_HOST_FILES at a time) are used.
#include <cstring>

#include "../lib/settings_bridge.h"
#include "peku/host_mailbox.h"
#include "peku/macro.h"
#include "peku/macro_server.h"
#include "peku/settings.h"
#include "pkd.h"

namespace {

// Request words (command | length code << 8).
constexpr u16 W_FILE_CLOSE = 0x0471, W_LOAD_MDD = 0x0675, W_FILE_SEEK = 0x0C76,
              W_FILE_WRITE = 0x0F73, W_LOAD_TASK = 0x0F74, W_FILE_OPEN = 0x4F70,
              W_SETTINGS_WRITE = 0x8F7E, W_SETTINGS_READ = 0xF47E, W_FILE_READ = 0xFA72;
// Fixed parts of the long requests: where their data or name begins.
constexpr u32 OPEN_PATH = 6, WRITE_DATA = 12, TASK_NAME = 22, SETTINGS_DATA = 8;
// Open modes.
constexpr u8 OPEN_READ = 1, OPEN_CREATE = 2, OPEN_APPEND = 4, OPEN_UPDATE = 8, OPEN_REPLACE = 16;
// Heads of the long replies and the data each may carry in the reply area.
constexpr u32 READ_HEAD = 4, SETTINGS_HEAD = 12;
constexpr u32 READ_MAX = HOST_MAILBOX_REPLY_SIZE - READ_HEAD;          // 14312
constexpr u32 SETTINGS_MAX = HOST_MAILBOX_REPLY_SIZE - SETTINGS_HEAD;  // 14304
// Characters of a widened path, its terminator included.
constexpr u32 PATH_CHARS = MAX_PATH;
// Files this service holds open at a time.
constexpr u32 PKD_HOST_FILES = 64;
constexpr u32 SUB_NONE_WORD = SRV_SUB_NONE_MARK;

// The handles HOST_FILE_OPEN gave out; only the host-service thread uses
// them.
HANDLE g_files[PKD_HOST_FILES];

bool issued(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return false;
    for (HANDLE f : g_files)
        if (f == h) return true;
    return false;
}
bool remember(HANDLE h) {
    for (HANDLE& f : g_files)
        if (!f) {
            f = h;
            return true;
        }
    return false;
}
void forget(HANDLE h) {
    for (HANDLE& f : g_files)
        if (f == h) f = nullptr;
}

// One request and where its reply goes.
struct job {
    const u8* req;
    u32 length;  // request length
    u8* out;     // the mailbox's reply area
    u32 reply_length = 0;

    void error(error_code e) {
        out[0] = req[0];
        out[1] = MLEN_REPLY_ERROR;
        pkd_put16(out + 2, e);
        reply_length = 4;
    }
    void ok() {
        out[0] = req[0];
        out[1] = 2;
        reply_length = 2;
    }
    // E, the end word of a long request, checked: fixed <= E <= length.
    bool end_word(u32 fixed, u32* end) {
        if (length < 4 || length >= HOST_MAILBOX_REQUEST_SIZE) return false;
        *end = pkd_get16(req + 2);
        return *end >= fixed && *end <= length;
    }
};

// ---- Files ---------------------------------------------------------------------------------

void file_open(job& j, u8* request) {
    u32 end = 0;
    if (!j.end_word(OPEN_PATH, &end)) return j.error(ERR_IN_PARAM_COUNT);
    const u8 mode = request[4];
    DWORD access = 0, share = 0, creation = 0, attributes = 0;
    switch (mode) {
        case OPEN_READ:
            access = GENERIC_READ;
            share = FILE_SHARE_READ;
            creation = OPEN_EXISTING;
            break;
        case OPEN_CREATE:
            access = GENERIC_WRITE;
            creation = CREATE_ALWAYS;
            attributes = FILE_ATTRIBUTE_NORMAL;
            break;
        case OPEN_APPEND:
            access = GENERIC_WRITE;
            creation = OPEN_EXISTING;
            attributes = FILE_ATTRIBUTE_NORMAL;
            break;
        case OPEN_UPDATE:
            access = GENERIC_READ | GENERIC_WRITE;
            share = FILE_SHARE_READ;
            creation = OPEN_EXISTING;
            attributes = FILE_ATTRIBUTE_NORMAL;
            break;
        case OPEN_REPLACE:
            access = GENERIC_READ | GENERIC_WRITE;
            creation = CREATE_ALWAYS;
            attributes = FILE_ATTRIBUTE_NORMAL;
            break;
        default: return j.error(ERR_LIB_DRIVER_PARAM);
    }
    request[end] = 0;
    // Widened as "%hs" does, byte by byte; a path too long for the buffer
    // is not found, never opened cut.
    WCHAR path[PATH_CHARS];
    u32 n = 0;
    for (const u8* p = request + OPEN_PATH; *p; ++p) {
        if (n + 1 >= PATH_CHARS) return j.error(ERR_FILE_NOT_FOUND);
        path[n++] = *p;
    }
    path[n] = 0;
    bool room = false;
    for (HANDLE f : g_files) room = room || !f;
    if (!room) return j.error(ERR_FILE_NOT_FOUND);
    HANDLE h = CreateFileW(path, access, share, nullptr, creation, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return j.error(ERR_FILE_NOT_FOUND);
    if (mode == OPEN_APPEND && SetFilePointer(h, 0, nullptr, FILE_END) == 0xFFFFFFFFu) {
        CloseHandle(h);
        return j.error(ERR_FILE_NOT_FOUND);
    }
    remember(h);
    j.out[0] = j.req[0];
    j.out[1] = 6;
    pkd_put32(j.out + 2, addr_of(h));
    j.reply_length = 6;
}

HANDLE handle_at(const job& j, u32 offset) {
    if (j.length < offset + 4) return nullptr;
    HANDLE h = ptr_at<void>(pkd_get32(j.req + offset));
    return issued(h) ? h : nullptr;
}

void file_close(job& j) {
    HANDLE h = handle_at(j, 2);
    if (!h) return j.error(ERR_WRITE_FILE);
    forget(h);
    if (!CloseHandle(h)) return j.error(ERR_WRITE_FILE);
    j.ok();
}

void file_read(job& j) {
    if (j.length < 8) return j.error(ERR_IN_PARAM_COUNT);
    const u16 count = pkd_get16(j.req + 2);
    if (count > READ_MAX) return j.error(ERR_OUT_PARAM_COUNT);
    HANDLE h = handle_at(j, 4);
    if (!h) return j.error(ERR_READ_FILE);
    DWORD got = 0;
    if (!ReadFile(h, j.out + READ_HEAD, count, &got, nullptr)) return j.error(ERR_READ_FILE);
    j.out[0] = j.req[0];
    j.out[1] = MLEN_REPLY_LONG;
    pkd_put16(j.out + 2, static_cast<u16>(got + READ_HEAD));
    j.reply_length = got + READ_HEAD;
}

void file_write(job& j) {
    u32 end = 0;
    if (!j.end_word(WRITE_DATA, &end)) return j.error(ERR_IN_PARAM_COUNT);
    HANDLE h = handle_at(j, 4);
    if (!h) return j.error(ERR_WRITE_FILE);
    const DWORD count = end - WRITE_DATA;
    DWORD written = 0;
    if (!WriteFile(h, j.req + WRITE_DATA, count, &written, nullptr) || written != count)
        return j.error(ERR_WRITE_FILE);
    j.ok();
}

void file_seek(job& j) {
    if (j.length < 14) return j.error(ERR_IN_PARAM_COUNT);
    HANDLE h = handle_at(j, 6);
    if (!h) return j.error(ERR_WRITE_FILE);
    const DWORD method = pkd_get32(j.req + 2);
    const LONG distance = static_cast<LONG>(pkd_get32(j.req + 10));
    if (SetFilePointer(h, distance, nullptr, method) == 0xFFFFFFFFu) return j.error(ERR_WRITE_FILE);
    j.ok();
}

// ---- Loads ---------------------------------------------------------------------------------

void load_mdd(job& j) {
    if (j.length < 8) return j.error(ERR_IN_PARAM_COUNT);
    const u16 bus = pkd_get16(j.req + 2), slot = pkd_get16(j.req + 4), key = pkd_get16(j.req + 6);
    const u16 key_a = mdd_task_number(key, pkd_slot_address(bus, slot));
    if (pkd_handler_loaded(key_a, key)) return j.ok();
    if (error_code e = pkd_load_slot_mdd(bus, slot, 0, key)) return j.error(e);
    j.ok();
}

void load_task(job& j, u8* request) {
    u32 end = 0;
    if (!j.end_word(TASK_NAME, &end)) return j.error(ERR_IN_PARAM_COUNT);
    request[end] = 0;
    task_install_record r{};
    r.file_name = addr_of(request + TASK_NAME);
    r.program = pkd_get16(j.req + 4);
    r.data_size = pkd_get32(j.req + 6);
    r.flags = pkd_get16(j.req + 10);
    r.interrupt = pkd_get16(j.req + 12);
    r.level = pkd_get16(j.req + 14);
    r.task_number = pkd_get16(j.req + 16);
    r.task_kind = pkd_get16(j.req + 18);
    r.program_high = pkd_get16(j.req + 20);
    // No NI task runs while the new task is registered.
    pkd_park_ni_runner(NI_PARK_ASKED);
    u16 task = 0;
    const error_code e = pkd_install_from_record(&r, &task);
    pkd_resume_ni_runner(NI_PARK_ASKED);
    if (e) return j.error(e);
    j.ok();
}

// ---- Settings ------------------------------------------------------------------------------

// A write's reply: the sub-code and 0, or the settings library's last
// Windows error for its own failure; any other failure an error reply.
void settings_written(job& j, u16 sub, error_code e) {
    if (e != ERR_OK && e != ERR_SETTINGS) return j.error(e);
    j.out[0] = j.req[0];
    j.out[1] = 8;
    pkd_put16(j.out + 2, sub);
    pkd_put32(j.out + 4, e == ERR_SETTINGS ? lib_take_settings_error() : 0);
    j.reply_length = 8;
}

bool has_zero(const u8* data, u32 length) { return std::memchr(data, 0, length) != nullptr; }

void settings_write(job& j) {
    if (j.length < SETTINGS_DATA || j.length >= HOST_MAILBOX_REQUEST_SIZE)
        return j.error(ERR_IN_PARAM_COUNT);
    const u32 l = pkd_get16(j.req + 2);
    // The data runs from byte 8 for L - 6 bytes, inside the request.
    if (l < SETTINGS_DATA - 2 || l + 2 > j.length) return j.error(ERR_IN_PARAM_COUNT);
    const u16 sub = pkd_get16(j.req + 4);
    const u32 size = l - 6;
    u8* data = const_cast<u8*>(j.req) + SETTINGS_DATA;
    switch (sub) {
        case HOST_SUB_LAN:
            if (size < LAN_SETTINGS_V1_SIZE) return j.error(ERR_IN_PARAM_COUNT);
            return settings_written(j, sub, lib_settings_set_lan(data, size));
        case HOST_SUB_WLAN: {
            if (size < WLAN_SETTINGS_SIZE) return j.error(ERR_IN_PARAM_COUNT);
            wlan_settings w;
            std::memcpy(&w, data, sizeof w);
            return settings_written(j, sub, lib_settings_set_wlan(&w));
        }
        case HOST_SUB_HOSTNAME:
            if (!has_zero(data, size)) return j.error(ERR_IN_PARAM_COUNT);
            return settings_written(j, sub,
                                    lib_settings_set_hostname(reinterpret_cast<char*>(data)));
        case HOST_SUB_TIMEZONE: {
            if (size < sizeof(settings_time_zone)) return j.error(ERR_IN_PARAM_COUNT);
            settings_time_zone z;
            std::memcpy(&z, data, sizeof z);
            return settings_written(j, sub, lib_settings_set_timezone(&z));
        }
        case HOST_SUB_NTP: {
            constexpr u32 words = sizeof(settings_ntp::word);
            if (size < words + 1 || !has_zero(data + words, size - words))
                return j.error(ERR_IN_PARAM_COUNT);
            wchar16 text[SETTINGS_NTP_TEXT_CAPACITY];
            if (!lib_settings_widen(reinterpret_cast<char*>(data + words), text,
                                    SETTINGS_NTP_TEXT_MAX))
                return j.error(ERR_IN_PARAM_COUNT);
            settings_ntp s{};
            std::memcpy(s.word, data, words);
            s.text = text;
            // The host service hands over the length without the terminator.
            s.count = static_cast<u32>(peku::wlen(text));
            return settings_written(j, sub, lib_settings_set_ntp(&s));
        }
        case HOST_SUB_TIME: {
            if (size < sizeof(FILETIME)) return j.error(ERR_IN_PARAM_COUNT);
            FILETIME t;
            std::memcpy(&t, data, sizeof t);
            return settings_written(j, sub, lib_settings_set_time(&t));
        }
        case HOST_SUB_FLASH_OPTION: {
            if (size < 2) return j.error(ERR_IN_PARAM_COUNT);
            u16 progress = 0;
            if (error_code e = pkd_set_flash_option(pkd_get16(data), &progress)) return j.error(e);
            j.out[0] = j.req[0];
            j.out[1] = MLEN_REPLY_LONG;
            pkd_put16(j.out + 2, 12);
            pkd_put16(j.out + 4, sub);
            pkd_put16(j.out + 6, 0);
            pkd_put16(j.out + 8, 0);
            pkd_put16(j.out + 10, progress);
            j.reply_length = 12;
            return;
        }
        default: return j.error(ERR_NOT_IMPLEMENTED);
    }
}

void settings_read(job& j) {
    if (j.length < 6) return j.error(ERR_IN_PARAM_COUNT);
    const u16 sub = pkd_get16(j.req + 2);
    const u32 capacity = pkd_get16(j.req + 4);
    u8* data = j.out + SETTINGS_HEAD;
    u32 n = 0;
    error_code e = ERR_OK;
    switch (sub) {
        case HOST_SUB_NONE:
            if (capacity < 4 || capacity > SETTINGS_MAX) return j.error(ERR_OUT_PARAM_COUNT);
            std::memset(data, 0, capacity);
            pkd_put32(data, SUB_NONE_WORD);
            n = capacity;
            break;
        case HOST_SUB_LAN:
            if (capacity > SETTINGS_MAX) return j.error(ERR_OUT_PARAM_COUNT);
            e = lib_settings_get_lan(data, capacity);
            n = capacity;
            break;
        case HOST_SUB_WLAN: {
            if (capacity < WLAN_SETTINGS_SIZE) return j.error(ERR_OUT_PARAM_COUNT);
            wlan_settings w{};
            e = lib_settings_get_wlan(&w);
            // The keys never leave the board; the flag still tells whether
            // keys are in force.
            std::memset(w.key, 0, sizeof w.key);
            std::memcpy(data, &w, sizeof w);
            n = sizeof w;
            break;
        }
        case HOST_SUB_HOSTNAME: {
            if (capacity > SETTINGS_MAX) return j.error(ERR_OUT_PARAM_COUNT);
            if (capacity == 0) return j.error(ERR_OUT_PARAM_COUNT);
            char* text = reinterpret_cast<char*>(data);
            e = lib_settings_get_hostname(text, capacity);
            if (e == ERR_OK) n = static_cast<u32>(strnlen(text, capacity - 1)) + 1;
            if (e == ERR_OK) text[n - 1] = 0;
            break;
        }
        case HOST_SUB_TIMEZONE: {
            settings_time_zone z{};
            e = lib_settings_get_timezone(&z);
            std::memcpy(data, &z, sizeof z);
            n = sizeof z;
            break;
        }
        case HOST_SUB_NTP: {
            constexpr u32 words = sizeof(settings_ntp::word);
            if (capacity < words + 1 || capacity > SETTINGS_MAX)
                return j.error(ERR_OUT_PARAM_COUNT);
            wchar16 text[SETTINGS_NTP_TEXT_CAPACITY + 1] = {};
            settings_ntp s{};
            s.text = text;
            s.count = SETTINGS_NTP_TEXT_CAPACITY;
            e = lib_settings_get_ntp(&s);
            if (e == ERR_OK) {
                std::memcpy(data, s.word, words);
                // At most capacity - 25 characters and the terminator.
                char* name = reinterpret_cast<char*>(data + words);
                lib_settings_narrow(text, name, capacity - words);
                n = words + static_cast<u32>(strnlen(name, capacity - words - 1)) + 1;
            }
            break;
        }
        case HOST_SUB_TIME: {
            FILETIME t{};
            e = lib_settings_get_time(&t);
            std::memcpy(data, &t, sizeof t);
            n = sizeof t;
            break;
        }
        case HOST_SUB_IMAGE_VERSION: {
            u32 first = 0, value = 0, last = 0;
            e = lib_settings_image_version(&first, &value, &last);
            pkd_put32(data, first);
            pkd_put32(data + 4, value);
            pkd_put32(data + 8, last);
            n = 12;
            break;
        }
        case HOST_SUB_FLASH_OPTION: {
            u32 version = 0;
            u16 option = 0;
            e = pkd_get_flash_option(&version, &option);
            pkd_put32(data, version);
            pkd_put16(data + 4, option);
            n = 6;
            break;
        }
        default: return j.error(ERR_NOT_IMPLEMENTED);
    }
    if (e == ERR_SETTINGS) {
        j.out[0] = j.req[0];
        j.out[1] = MLEN_REPLY_LONG;
        pkd_put16(j.out + 2, 10);
        pkd_put32(j.out + 4, lib_take_settings_error());
        pkd_put16(j.out + 8, sub);
        j.reply_length = 10;
        return;
    }
    if (e) return j.error(e);
    j.out[0] = j.req[0];
    j.out[1] = MLEN_REPLY_LONG;
    pkd_put16(j.out + 2, static_cast<u16>(n + SETTINGS_HEAD));
    pkd_put32(j.out + 4, 0);
    pkd_put16(j.out + 8, sub);
    pkd_put16(j.out + 10, 0);
    j.reply_length = n + SETTINGS_HEAD;
}

}  // namespace

void pkd_serve_host_request(host_mailbox* mb) {
    job j{mb->request, mb->request_length, mb->reply};
    if (j.length > HOST_MAILBOX_REQUEST_SIZE) j.length = HOST_MAILBOX_REQUEST_SIZE;
    if (j.length < 2) {
        j.error(ERR_NOT_IMPLEMENTED);
    } else {
        switch (pkd_get16(j.req)) {
            case W_FILE_CLOSE: file_close(j); break;
            case W_LOAD_MDD: load_mdd(j); break;
            case W_FILE_SEEK: file_seek(j); break;
            case W_FILE_WRITE: file_write(j); break;
            case W_LOAD_TASK: load_task(j, mb->request); break;
            case W_FILE_OPEN: file_open(j, mb->request); break;
            case W_SETTINGS_WRITE: settings_write(j); break;
            case W_SETTINGS_READ: settings_read(j); break;
            case W_FILE_READ: file_read(j); break;
            default: j.error(ERR_NOT_IMPLEMENTED); break;
        }
    }
    mb->reply_length = j.reply_length;
}

DWORD pkd_host_service_thread(LPVOID) {
    auto* mb = ptr_at<host_mailbox>(g_pkd.host_mailbox);
    volatile LONG* state = ptr_at<volatile LONG>(g_pkd.host_mailbox);  // the first word
    for (;;) {
        WaitForSingleObject(g_pkd.host_request_event, INFINITE);
        // The mailbox is this thread's from the exchange to HSB_TAKEN until
        // the exchange to HSB_REPLY_READY.
        if (InterlockedCompareExchange(state, HSB_TAKEN, HSB_REQUEST) != HSB_REQUEST) continue;
        pkd_serve_host_request(mb);
        InterlockedExchange(state, HSB_REPLY_READY);
    }
}
