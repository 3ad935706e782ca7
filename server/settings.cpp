// The settings words: reads served at once through the library's settings
// exports and the host driver's flash option, writes queued to the
// channel's settings worker and fetched later with SRV_GET_RESULT.
#include <cstring>

#include "peku/hostdrv.h"
#include "peku/host_mailbox.h"
#include "peku/macro.h"
#include "server.h"

namespace {

constexpr u8 LETTER_SETTINGS = 0x7E;  // ~
constexpr u8 LETTER_LAN = 0x7D;       // }
constexpr u8 LETTER_RESULT = 0x77;    // w
constexpr u32 WRITE_LAN_MIN = 38;     // u16 at 2 of a job-less SRV_WRITE_LAN
constexpr u32 LAN_REPLY_V1 = 40, LAN_REPLY_V2 = 48;

srv_library& lib() { return srv_lib(); }

// The test on from comes first because a short frame can end before its data starts; the
// subtraction would then turn into a huge size and memchr would read far past the frame.
bool has_zero(const u8* from, const u8* end) {
    return from < end && std::memchr(from, 0, static_cast<size_t>(end - from)) != nullptr;
}

// The length rule of a settings write: ERR_OK, 0x16E0 for a frame that does
// not carry its sub-code's data, 0x09E0 for a sub-code that is not written.
error_code check_write(const u8* frame, u32 length) {
    // This u16 counts the bytes after the first two, so a TCP frame is end + 2 bytes long. The
    // sub-code occupies bytes 4 and 5, which is why an end below 4 is refused before it is read.
    const u16 end = srv_get16(frame + 2);
    if (end < 4) return ERR_IN_PARAM_COUNT;
    const u8* data = frame + SRV_SETTINGS_DATA;
    const u8* stop = frame + length;
    switch (srv_get16(frame + 4)) {
        // execute passes end - 6 bytes of this record on, so the minimum of 42 gives 36 bytes, the
        // same least record that write_lan_now accepts (38 - 2).
        case HOST_SUB_LAN: return end >= 42 ? ERR_OK : ERR_IN_PARAM_COUNT;
        case HOST_SUB_WLAN: return end == 406 ? ERR_OK : ERR_IN_PARAM_COUNT;
        // The name is used as a C string by the worker, so its NUL must lie inside the received
        // frame; copying the frame into the job adds none.
        case HOST_SUB_HOSTNAME: return has_zero(data, stop) ? ERR_OK : ERR_IN_PARAM_COUNT;
        case HOST_SUB_TIMEZONE: return end == 150 ? ERR_OK : ERR_IN_PARAM_COUNT;
        case HOST_SUB_NTP:
            return end >= 31 && has_zero(data + SRV_NTP_WORDS * 4, stop) ? ERR_OK
                                                                         : ERR_IN_PARAM_COUNT;
        case HOST_SUB_TIME: return end == 14 ? ERR_OK : ERR_IN_PARAM_COUNT;
        case HOST_SUB_FLASH_OPTION: return end == 8 ? ERR_OK : ERR_IN_PARAM_COUNT;
        default: return ERR_NOT_IMPLEMENTED;
    }
}

// Hands a frame to the worker. A TCP frame fits the request buffer because srv_recv_frame is given
// SRV_FRAME_CAPACITY as its limit. The state must become SRV_JOB_BUSY before the event is set: the
// other way round, a fast worker could store SRV_JOB_DONE first and have it overwritten, and
// srv_get_result would go on answering HOST_BUSY.
void queue(const u8* frame, u32 length, settings_job* job) {
    std::memcpy(job->request, frame, length);
    job->request_length = length;
    job->reply_length = 0;
    srv_set_state(&job->state, SRV_JOB_BUSY);
    SetEvent(job->event);
}

// A failing library call: the error reply, after the thread's pending error
// is cleared.
void library_error(u8* reply, u32* len, u8 letter, error_code code) {
    lib().clear_error();
    srv_error_reply(reply, len, letter, code);
}

// Runs on the caller's thread when the channel has no job, and otherwise on the worker with the
// job's own request and reply buffers. The record starts at byte 4, so its length is end - 2: an
// end of 38 hands 36 bytes to the library. It makes the connection itself because srv_write_lan
// queues without doing so.
void write_lan_now(const u8* frame, u8* reply, u32* len) {
    const u16 end = srv_get16(frame + 2);
    if (end < WRITE_LAN_MIN) return srv_error_reply(reply, len, frame[0], ERR_IN_PARAM_COUNT);
    if (error_code r = srv_connect6()) return library_error(reply, len, frame[0], r);
    if (error_code r = static_cast<error_code>(
            lib().write_current_lan(srv().conn6, frame + 4, static_cast<u16>(end - 2))))
        return library_error(reply, len, frame[0], r);
    srv_short_reply(reply, len, frame[0], 2);
}

// A WLAN write whose key flag is set but whose keys are all zero (as a
// client that read them sends them back) keeps the keys in force.
void keep_wlan_keys(u8* record) {
    static const u8 zero[WLAN_KEYS_SIZE] = {};
    // A cleared flag or one nonzero key byte leaves the record as the client sent it. The all-zero
    // case arises because srv_get_settings blanks the keys in what it returns; writing such a
    // record back unchanged would otherwise wipe them.
    if (!srv_get16(record + WLAN_KEY_FLAG_OFFSET) ||
        std::memcmp(record + WLAN_KEYS_OFFSET, zero, WLAN_KEYS_SIZE) != 0)
        return;
    u8 current[SRV_WLAN_SIZE] = {};
    // When the keys in force cannot be read, the record goes on with its zero keys, and the error
    // of this read is cleared so that it does not stay pending for the write that follows.
    if (lib().read_current_wlan(srv().conn6, current) == ERR_OK)
        std::memcpy(record + WLAN_KEYS_OFFSET, current + WLAN_KEYS_OFFSET, WLAN_KEYS_SIZE);
    else
        lib().clear_error();
}

// Runs a queued settings write and stores its reply in the job.
void execute(settings_job* job) {
    // The result goes into the job, not to the client. Whatever the outcome, a complete reply with
    // its length is left there, which srv_get_result later wraps in a reply of its own.
    u8* req = job->request;
    u8* out = job->reply;
    u32* len = &job->reply_length;
    const u16 word = srv_get16(req);
    if (word == SRV_WRITE_LAN) return write_lan_now(req, out, len);
    if (word != SRV_SET_SETTINGS) return srv_error_reply(out, len, req[0], ERR_NOT_IMPLEMENTED);
    const u16 sub = srv_get16(req + 4);
    u8* data = req + SRV_SETTINGS_DATA;
    // No connection is made here for SRV_SET_SETTINGS; srv_set_settings has made it before
    // queueing.
    connection_record* c = srv().conn6;
    u32 r = ERR_OK;
    u16 answer = 0;
    switch (sub) {
        case HOST_SUB_LAN:
            // The length field counts from byte 2, so 6 is taken off to leave the record alone: 42
            // gives 36 bytes.
            r = lib().write_current_lan(c, data, static_cast<u16>(srv_get16(req + 2) - 6));
            break;
        case HOST_SUB_WLAN:
            // Changes the request copy in place, so it has to run before the write that sends the
            // same bytes.
            keep_wlan_keys(data);
            r = lib().write_current_wlan(c, data);
            break;
        case HOST_SUB_HOSTNAME: r = lib().set_hostname(c, reinterpret_cast<char*>(data)); break;
        case HOST_SUB_TIMEZONE: r = lib().set_timezone(c, data); break;
        case HOST_SUB_NTP: {
            ntp_settings ntp{};
            // The words are assembled byte by byte, which needs no alignment of the frame data.
            // The name is not copied: ntp.name points into the request, which must stay unchanged
            // until set_ntp returns.
            for (u32 i = 0; i < SRV_NTP_WORDS; ++i) ntp.word[i] = srv_get32(data + 4 * i);
            ntp.name = reinterpret_cast<char*>(data + SRV_NTP_WORDS * 4);
            // The capacity given for a write is the length of the name without its NUL. strlen
            // stays inside the request because check_write has found a NUL there.
            ntp.capacity = static_cast<u32>(std::strlen(ntp.name));
            r = lib().set_ntp(c, &ntp);
            break;
        }
        case HOST_SUB_TIME: {
            FILETIME ft;
            // Copied into a local FILETIME because the frame bytes carry no alignment promise for
            // one.
            std::memcpy(&ft, data, sizeof ft);
            r = lib().set_time(c, &ft);
            break;
        }
        case HOST_SUB_FLASH_OPTION: {
            // The driver takes a u32 operation followed by the u16 option, and answers with a u32
            // status followed by a u16 value. A control call that fails outright gives
            // ERR_NOT_IMPLEMENTED; a status from a call that went through ends up in r and is
            // treated below like a library result.
            u8 in[6], result[6] = {};
            srv_put32(in, PKD_FLASH_OPTION_WRITE);
            srv_put16(in + 4, srv_get16(data));
            DWORD got = 0;
            if (!lib().pkd_control(IOCTL_PKD_FLASH_OPTION, in, sizeof in, result, sizeof result,
                                   &got))
                return srv_error_reply(out, len, req[0], ERR_NOT_IMPLEMENTED);
            r = srv_get32(result);
            answer = srv_get16(result + 4);
            break;
        }
        default: return srv_error_reply(out, len, req[0], ERR_NOT_IMPLEMENTED);
    }
    const error_code code = static_cast<error_code>(r);
    // The flash option is the one write that returns a value, so its success takes a 12-byte long
    // reply with the driver's u16 at byte 10. The other sub-codes answer with 8 bytes.
    if (code == ERR_OK && sub == HOST_SUB_FLASH_OPTION) {
        out[0] = req[0];
        out[1] = MLEN_REPLY_LONG;
        srv_put16(out + 2, 12);
        srv_put16(out + 4, sub);
        srv_put16(out + 6, 0);
        srv_put16(out + 8, 0);
        srv_put16(out + 10, answer);
        *len = 12;
    } else if (code == ERR_OK || code == ERR_SETTINGS) {
        // Success and ERR_SETTINGS share one 8-byte form, told apart by the Windows error at byte
        // 4, which stays 0 on success.
        u32 windows_error = 0;
        if (code == ERR_SETTINGS) {
            lib().clear_error();
            lib().get_windows_error(&windows_error);
        }
        srv_short_reply(out, len, req[0], 8);
        srv_put16(out + 2, sub);
        srv_put32(out + 4, windows_error);
    } else {
        // A flash status comes from the driver and not from a library call, so there is no library
        // error to clear for it.
        if (sub != HOST_SUB_FLASH_OPTION) lib().clear_error();
        srv_error_reply(out, len, req[0], code);
    }
}

// The record goes when both the channel and the worker have let go of it.
void release(settings_job* job) {
    // The decrement is atomic, so exactly one of the two holders sees 0 and frees the record.
    // Neither may touch the job after its own call.
    if (InterlockedDecrement(&job->holders) != 0) return;
    CloseHandle(job->event);
    LocalFree(job);
}

}  // namespace

// ---- Worker ----

HANDLE srv_create_settings_worker(settings_job** out) {
    *out = nullptr;
    // LPTR zeroes the memory, so the lengths start at 0.
    auto* job = static_cast<settings_job*>(LocalAlloc(LPTR, sizeof(settings_job)));
    if (!job) return nullptr;
    job->state = SRV_JOB_IDLE;
    job->thread_state = SRV_THREAD_NEW;
    // Both holds are counted before the thread exists, since the worker gives up its own hold when
    // it ends and may do that at a time the channel does not control.
    job->holders = 2;
    // Auto-reset and initially unset. A SetEvent that comes before the worker waits is remembered,
    // so a job queued early is not lost.
    job->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!job->event) {
        LocalFree(job);
        return nullptr;
    }
    HANDLE h = srv_start_thread(srv_settings_worker_thread, &job->thread_state, job);
    // Without a thread there is no second holder, so the record is freed directly; release would
    // only bring the count from 2 to 1 and leak it.
    if (!h) {
        CloseHandle(job->event);
        LocalFree(job);
        return nullptr;
    }
    *out = job;
    return h;
}

// Ends the channel's use of the job; the caller must not use the pointer afterwards. A null job
// means that no worker was made.
void srv_destroy_settings_worker(HANDLE thread, settings_job* job) {
    if (!job) return;
    if (srv_running(&job->thread_state)) {
        // The state changes before the event is set. Woken the other way round, the worker could
        // still find itself running and execute the old request again.
        srv_set_state(&job->thread_state, SRV_THREAD_STOPPING);
        SetEvent(job->event);
    }
    // The wait is bounded, so a worker held in a slow library call can outlive it. The release
    // that follows then drops just the channel's hold, and the worker frees the record when it
    // finishes.
    srv_stop_thread(&thread, &job->thread_state);
    release(job);
}

// Sleeps on the event between jobs and runs one request per wake-up, so slow settings writes do
// not hold up the channel's thread.
DWORD srv_settings_worker_thread(LPVOID arg) {
    auto* job = static_cast<settings_job*>(arg);
    srv_set_state(&job->thread_state, SRV_THREAD_RUNNING);
    while (srv_running(&job->thread_state)) {
        WaitForSingleObject(job->event, INFINITE);
        // The same event announces a job and a stop, so the state is read again after the wait;
        // without this a stop would run the last request once more.
        if (!srv_running(&job->thread_state)) break;
        execute(job);
        // Set after execute has written the reply and its length, because srv_get_result reads
        // both as soon as it sees SRV_JOB_DONE.
        srv_set_state(&job->state, SRV_JOB_DONE);
    }
    srv_set_state(&job->state, SRV_JOB_IDLE);
    // The state word lies inside the job, so it must be written before release, which may free the
    // record.
    srv_set_state(&job->thread_state, SRV_THREAD_ENDED);
    release(job);
    return 0;
}

// ---- Words ----

void srv_set_settings(const u8* frame, u32 length, u8* reply, u32* len, settings_job* job) {
    // The connection is made here because execute uses srv().conn6 as it finds it. A connection
    // failure is therefore reported ahead of a bad length.
    if (error_code r = srv_connect6()) return library_error(reply, len, frame[0], r);
    // The frame is checked before it is queued: execute relies on these lengths and on the NUL of
    // the names, and the client learns of a malformed frame at once.
    if (error_code r = check_write(frame, length)) return srv_error_reply(reply, len, frame[0], r);
    if (!job) return srv_error_reply(reply, len, frame[0], ERR_NOT_IMPLEMENTED);
    queue(frame, length, job);
    // HOST_QUEUED travels in the error-reply form but means that the write was accepted. Its real
    // outcome is fetched with SRV_GET_RESULT.
    srv_error_reply(reply, len, frame[0], HOST_QUEUED);
}

// With a job the frame is queued unchecked. write_lan_now tests the length on the worker, so a
// frame that is too short is answered with HOST_QUEUED here and shows its error in the fetched
// result.
void srv_write_lan(const u8* frame, u32 length, u8* reply, u32* len, settings_job* job) {
    if (!job) return write_lan_now(frame, reply, len);
    queue(frame, length, job);
    srv_error_reply(reply, len, frame[0], HOST_QUEUED);
}

void srv_get_result(const u8* frame, u32, u8* reply, u32* len, settings_job* job) {
    if (!job) return srv_error_reply(reply, len, frame[0], ERR_NOT_IMPLEMENTED);
    // The request carries the room the client has for the stored reply, then the command word of
    // the write it asks about.
    const u16 capacity = srv_get16(frame + 2);
    const u16 word = srv_get16(frame + 4);
    const LONG state = srv_state(&job->state);
    if (state == SRV_JOB_BUSY) return srv_error_reply(reply, len, frame[0], HOST_BUSY);
    // Refuses a result when nothing has finished or when the last queued frame began with another
    // word. Fetching leaves the state at SRV_JOB_DONE, so the same result can be fetched again
    // until the next write is queued.
    if (state != SRV_JOB_DONE || job->request_length < 2 || srv_get16(job->request) != word)
        return srv_error_reply(reply, len, frame[0], ERR_PLAUSIBILITY);
    // The client's capacity is compared with the stored reply alone, without the head added here:
    // a stored 8-byte reply needs a capacity of 8.
    if (capacity < job->reply_length ||
        job->reply_length + SRV_LONG_REPLY_HEAD > SRV_REPLY_CAPACITY)
        return srv_error_reply(reply, len, frame[0], ERR_OUT_PARAM_COUNT);
    reply[0] = LETTER_RESULT == frame[0] ? frame[0] : LETTER_RESULT;
    reply[1] = MLEN_REPLY_LONG;
    srv_put16(reply + 2, static_cast<u16>(job->reply_length + SRV_LONG_REPLY_HEAD));
    // The stored reply is embedded whole, with its own letter and length, behind the outer head.
    std::memcpy(reply + SRV_LONG_REPLY_HEAD, job->reply, job->reply_length);
    *len = job->reply_length + SRV_LONG_REPLY_HEAD;
}

// Reads on the calling thread without a job. The data is placed straight behind the room left for
// the head, and the head is filled in last, once the length is known.
void srv_get_settings(const u8* frame, u32, u8* reply, u32* len) {
    const u8 letter = frame[0];
    const u16 sub = srv_get16(frame + 2);
    // Timezone, time, image version and flash option answer with their own fixed length whatever
    // size says; the other sub-codes use it as a limit or as the length to return.
    const u16 size = srv_get16(frame + 4);
    if (error_code r = srv_connect6()) return library_error(reply, len, letter, r);
    connection_record* c = srv().conn6;
    u8* data = reply + SRV_SETTINGS_HEAD;
    // Sizes whose data would not fit behind the head in the reply buffer.
    const bool too_big = size + SRV_SETTINGS_HEAD > SRV_REPLY_CAPACITY;
    u32 r = ERR_OK;
    u32 count = 0;
    switch (sub) {
        case HOST_SUB_NONE:
            // The mark takes 4 bytes, so a smaller size cannot hold it. With a size of 16 the
            // client gets the mark and 12 zero bytes.
            if (size < 4 || too_big)
                return srv_error_reply(reply, len, letter, ERR_OUT_PARAM_COUNT);
            std::memset(data, 0, size);
            srv_put32(data, SRV_SUB_NONE_MARK);
            count = size;
            break;
        case HOST_SUB_LAN:
            if (too_big) return srv_error_reply(reply, len, letter, ERR_OUT_PARAM_COUNT);
            r = lib().read_current_lan(c, data, size);
            count = size;
            break;
        case HOST_SUB_WLAN:
            if (size < SRV_WLAN_SIZE)
                return srv_error_reply(reply, len, letter, ERR_OUT_PARAM_COUNT);
            r = lib().read_current_wlan(c, data);
            // The keys never leave the board; the flag still says whether
            // valid keys are in force.
            if (r == ERR_OK) std::memset(data + WLAN_KEYS_OFFSET, 0, WLAN_KEYS_SIZE);
            // A client that asks for more than the record still gets exactly one record.
            count = SRV_WLAN_SIZE;
            break;
        case HOST_SUB_HOSTNAME:
            // A name needs room for its terminator at least.
            if (too_big || size == 0)
                return srv_error_reply(reply, len, letter, ERR_OUT_PARAM_COUNT);
            r = lib().get_hostname(c, reinterpret_cast<char*>(data), size);
            // strnlen stops at size because a name that fills the buffer may come without a
            // terminator.
            if (r == ERR_OK) count = static_cast<u32>(strnlen(reinterpret_cast<char*>(data), size));
            // With a size of 8 and eight characters stored, count drops to 7 and the last
            // character becomes the NUL; the increment below brings it back to 8, the seven
            // characters and their terminator.
            if (r == ERR_OK && count == size) data[--count] = 0;  // a name that filled it all
            ++count;
            break;
        case HOST_SUB_TIMEZONE:
            r = lib().get_timezone(c, data);
            count = SRV_TIMEZONE_SIZE;
            break;
        case HOST_SUB_NTP: {
            if (size < SRV_NTP_FIXED || too_big)
                return srv_error_reply(reply, len, letter, ERR_OUT_PARAM_COUNT);
            ntp_settings ntp{};
            char* name = reinterpret_cast<char*>(data + SRV_NTP_WORDS * 4);
            ntp.name = name;
            // The library writes the name directly into the reply, limited to what the fixed part
            // leaves. A size of exactly SRV_NTP_FIXED leaves a capacity of 0, and the name,
            // emptied beforehand, is returned empty if the library writes nothing.
            ntp.capacity = size - SRV_NTP_FIXED;
            name[0] = 0;
            r = lib().get_ntp(c, &ntp);
            if (r == ERR_OK) {
                for (u32 i = 0; i < SRV_NTP_WORDS; ++i) srv_put32(data + 4 * i, ntp.word[i]);
                count = static_cast<u32>(strnlen(name, ntp.capacity)) + SRV_NTP_FIXED;
                // The index is the length of the name, at most ntp.capacity, so a name that used
                // its whole capacity is terminated too.
                name[count - SRV_NTP_FIXED] = 0;
            }
            break;
        }
        case HOST_SUB_TIME: {
            FILETIME ft{};
            r = lib().get_time(c, &ft);
            std::memcpy(data, &ft, sizeof ft);
            count = sizeof ft;
            break;
        }
        case HOST_SUB_IMAGE_VERSION: {
            u8 image[16] = {};
            r = lib().get_os_version_ex(c, nullptr, image);
            // The first 4 bytes of the image record are left out; the client gets the 12 behind
            // them.
            std::memcpy(data, image + 4, 12);
            count = 12;
            break;
        }
        case HOST_SUB_FLASH_OPTION: {
            // The answer is a u32 status and 6 bytes of data. A nonzero status is returned right
            // here, without clear_error, because it comes from the driver and not from the
            // library.
            u8 in[4], out[10] = {};
            srv_put32(in, PKD_FLASH_OPTION_READ);
            DWORD got = 0;
            if (!lib().pkd_control(IOCTL_PKD_FLASH_OPTION, in, sizeof in, out, sizeof out, &got))
                return srv_error_reply(reply, len, letter, ERR_NOT_IMPLEMENTED);
            if (u32 status = srv_get32(out))
                return srv_error_reply(reply, len, letter, static_cast<error_code>(status));
            std::memcpy(data, out + 4, 6);
            count = 6;
            break;
        }
        default: return srv_error_reply(reply, len, letter, ERR_NOT_IMPLEMENTED);
    }
    // This reply is a fixed 10 bytes with the Windows error at byte 4, where a successful read has
    // 0, and with 0 at byte 8 in place of the sub-code.
    if (r == ERR_SETTINGS) {
        lib().clear_error();
        u32 windows_error = 0;
        lib().get_windows_error(&windows_error);
        reply[0] = letter;
        reply[1] = MLEN_REPLY_LONG;
        srv_put16(reply + 2, 10);
        srv_put32(reply + 4, windows_error);
        srv_put16(reply + 8, 0);
        *len = 10;
        return;
    }
    if (r) return library_error(reply, len, letter, static_cast<error_code>(r));
    reply[0] = letter;
    reply[1] = MLEN_REPLY_LONG;
    // The length field holds the whole reply, head included, and so equals *len.
    srv_put16(reply + 2, static_cast<u16>(count + SRV_SETTINGS_HEAD));
    srv_put32(reply + 4, 0);
    srv_put16(reply + 8, sub);
    srv_put16(reply + 10, 0);
    *len = count + SRV_SETTINGS_HEAD;
}

void srv_read_lan(const u8* frame, u32, u8* reply, u32* len) {
    const u16 size = srv_get16(frame + 2);
    if (error_code r = srv_connect6()) return library_error(reply, len, frame[0], r);
    // Tested before the record is cleared, since the memset below covers size bytes and would run
    // past the reply buffer.
    if (size + SRV_LONG_REPLY_HEAD > SRV_REPLY_CAPACITY)
        return srv_error_reply(reply, len, frame[0], ERR_OUT_PARAM_COUNT);
    u8* record = reply + SRV_LONG_REPLY_HEAD;
    // The reply always carries a whole record of its version.
    std::memset(record, 0, size > SRV_LAN_V2_SIZE ? size : SRV_LAN_V2_SIZE);
    // The library is given the client's size, not the larger cleared area, so the part of the
    // record it does not fill goes out as zeros.
    if (error_code r = static_cast<error_code>(lib().read_current_lan(srv().conn6, record, size)))
        return library_error(reply, len, frame[0], r);
    // The reply length follows the version byte of the record, not the requested size: version 2
    // gives 48 bytes and anything else 40, even when the client asked for 20.
    const u16 total = record[1] == 2 ? LAN_REPLY_V2 : LAN_REPLY_V1;
    reply[0] = LETTER_LAN == frame[0] ? frame[0] : LETTER_LAN;
    reply[1] = MLEN_REPLY_LONG;
    srv_put16(reply + 2, total);
    *len = total;
}
