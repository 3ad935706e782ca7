// The command dispatcher: the busy rule, the local command words (files,
// board control, driver load, task install; the settings words are in
// settings.cpp), forwarding to the kernel, and the post-reply actions.
#include <cstring>

#include "peku/driver_search.h"
#include "peku/hostdrv.h"
#include "peku/host_mailbox.h"
#include "peku/macro.h"
#include "peku/wtext.h"
#include "server.h"

namespace {

// Serves one request frame at a time: srv_dispatch_command applies the busy rule and the length
// check, picks a handler by the command word, and the handler leaves a reply and its length in the
// caller's buffers. The file commands share one handle table in the global state and use it under
// g.lock; words without a case go to the kernel with the NI runner parked. A return value of 1
// asks the caller to send the reply first and then call srv_post_reply_action with the same frame,
// since no reply could go out after a reset or power-down.
srv_globals& g = srv();

// ---- Streams ----

// The entry of an issued, still open handle; null for 0 and every other
// value. Called under the lock.
srv_stream* find_stream(u32 handle) {
    // Free slots hold handle 0, so without this test a request for handle 0 would match a free
    // slot and its null file.
    if (handle == 0) return nullptr;
    for (u32 i = 0; i < g.stream_limit && i < SRV_STREAM_LIMIT; ++i)
        if (g.streams[i].handle == handle) return &g.streams[i];
    return nullptr;
}

// Handles are a counter that skips 0, so a closed handle is never issued
// again (and a stale one never reaches a newer stream).
u32 issue_stream(FILE* f) {
    for (u32 i = 0; i < g.stream_limit && i < SRV_STREAM_LIMIT; ++i)
        if (!g.streams[i].handle) {
            // The counter starts at 0, so the first handle is 1. After 0xFFFFFFFF the first
            // increment wraps to 0 and the second gives 1, which keeps 0 as the mark of a free
            // slot.
            if (++g.next_stream_handle == 0) ++g.next_stream_handle;
            g.streams[i] = {g.next_stream_handle, f};
            return g.next_stream_handle;
        }
    // The table is full and f is still open and the caller's. file_open avoids this case by
    // looking for a free slot under the same lock before it opens the file.
    return 0;
}

// The bits are tested in a fixed order and the first one set wins: read and write together give
// "rb". With none of them set the result is null, which file_open refuses.
const char* open_mode(u8 bits) {
    if (bits & SRV_OPEN_READ) return "rb";
    if (bits & SRV_OPEN_WRITE) return "wb";
    if (bits & SRV_OPEN_APPEND) return "ab";
    if (bits & SRV_OPEN_READ_UPDATE) return "r+b";
    if (bits & SRV_OPEN_REPLACE) return "w+b";
    return nullptr;
}

// ---- Local commands ----

void file_open(u8* frame, u8* reply, u32* len) {
    // The length field serves as the offset just behind the name. The serial assembler takes a
    // long frame as this field plus 2 bytes, so frame[end] still lies inside the frame and can
    // take the terminator.
    const u16 end = srv_get16(frame + 2);
    if (end < SRV_FILE_OPEN_NAME) return srv_error_reply(reply, len, frame[0], ERR_IN_PARAM_COUNT);
    frame[end] = 0;
    const char* name = reinterpret_cast<const char*>(frame + SRV_FILE_OPEN_NAME);
    const char* mode = open_mode(frame[4]);
    if (!mode) return srv_error_reply(reply, len, frame[0], ERR_WRITE_FILE);
    // Every mode but "rb" writes. The name is taken as the file system
    // takes it, converted as the C run time's open converts it.
    if (!g.remote_code && std::strcmp(mode, "rb") != 0 && peku::is_code_path(peku::to_wide(name)))
        return srv_error_reply(reply, len, frame[0], ERR_LOCKED);
    // Held from the search for a free slot to issue_stream, so that no other thread takes the slot
    // while the file is being opened.
    EnterCriticalSection(&g.lock);
    u32 handle = 0;
    bool room = false;
    for (u32 i = 0; i < g.stream_limit && i < SRV_STREAM_LIMIT; ++i)
        room = room || !g.streams[i].handle;
    // A full table opens nothing, so no stream is left without a handle.
    if (room)
        if (FILE* f = std::fopen(name, mode)) {
            // Unbuffered: a frame's read or write is one call on the file,
            // straight between the file and the frame, and what a client
            // wrote is in the file before a reset that may follow.
            std::setvbuf(f, nullptr, _IONBF, 0);
            handle = issue_stream(f);
        }
    LeaveCriticalSection(&g.lock);
    // A full table and a failed fopen both leave handle 0 and give the client the same code.
    if (!handle) return srv_error_reply(reply, len, frame[0], ERR_WRITE_FILE);
    srv_short_reply(reply, len, frame[0], 6);
    srv_put32(reply + 2, handle);
}

void file_close(const u8* frame, u8* reply, u32* len) {
    EnterCriticalSection(&g.lock);
    srv_stream* s = find_stream(srv_get32(frame + 2));
    // Stays the answer when no slot matches, whether the handle was closed earlier or never
    // issued.
    error_code r = ERR_HANDLE_INVALID;
    if (s) {
        // The slot is freed even when fclose fails, since the C library gives up the stream in
        // either case; a second close then gets ERR_HANDLE_INVALID.
        r = std::fclose(s->file) == 0 ? ERR_OK : ERR_WRITE_FILE;
        *s = {0, nullptr};
    }
    LeaveCriticalSection(&g.lock);
    if (r) return srv_error_reply(reply, len, frame[0], r);
    srv_short_reply(reply, len, frame[0], 2);
}

// The origin at offset 2 goes to fseek as it is, and the distance at offset 10 is signed:
// 0xFFFFFFF6 with SEEK_END means 10 bytes before the end. A failing fseek is reported as
// ERR_FILE_NOT_FOUND.
void file_seek(const u8* frame, u8* reply, u32* len) {
    EnterCriticalSection(&g.lock);
    srv_stream* s = find_stream(srv_get32(frame + 6));
    error_code r = ERR_HANDLE_INVALID;
    if (s)
        r = std::fseek(s->file, static_cast<i32>(srv_get32(frame + 10)),
                       static_cast<int>(srv_get32(frame + 2))) == 0
                ? ERR_OK
                : ERR_FILE_NOT_FOUND;
    LeaveCriticalSection(&g.lock);
    if (r) return srv_error_reply(reply, len, frame[0], r);
    srv_short_reply(reply, len, frame[0], 2);
}

void file_write(const u8* frame, u8* reply, u32* len) {
    const u16 end = srv_get16(frame + 2);
    if (end < SRV_FILE_WRITE_DATA) return srv_error_reply(reply, len, frame[0], ERR_IN_PARAM_COUNT);
    // The check above keeps this subtraction from wrapping; end equal to SRV_FILE_WRITE_DATA gives
    // a count of 0.
    const u32 count = end - SRV_FILE_WRITE_DATA;
    EnterCriticalSection(&g.lock);
    srv_stream* s = find_stream(srv_get32(frame + 4));
    error_code r = ERR_HANDLE_INVALID;
    // An empty write succeeds without a call on the file, but still needs an open handle. After a
    // short write the client gets the error and not the number of bytes written.
    if (s)
        r = (count == 0 || std::fwrite(frame + SRV_FILE_WRITE_DATA, 1, count, s->file) == count)
                ? ERR_OK
                : ERR_WRITE_FILE;
    LeaveCriticalSection(&g.lock);
    if (r) return srv_error_reply(reply, len, frame[0], r);
    srv_short_reply(reply, len, frame[0], 2);
}

void file_read(const u8* frame, u8* reply, u32* len) {
    const u16 count = srv_get16(frame + 2);
    if (count > SRV_FILE_READ_MAX)
        return srv_error_reply(reply, len, frame[0], ERR_OUT_PARAM_COUNT);
    EnterCriticalSection(&g.lock);
    srv_stream* s = find_stream(srv_get32(frame + 4));
    error_code r = ERR_HANDLE_INVALID;
    // The data goes straight to its final place behind the reply head. Anything short of count is
    // an error: with 40 bytes left, a request for 100 gives ERR_READ_FILE and no data.
    if (s)
        r = std::fread(reply + SRV_LONG_REPLY_HEAD, 1, count, s->file) == count ? ERR_OK
                                                                                : ERR_READ_FILE;
    LeaveCriticalSection(&g.lock);
    if (r) return srv_error_reply(reply, len, frame[0], r);
    reply[0] = frame[0];
    reply[1] = MLEN_REPLY_LONG;
    // The length field counts the head as well as the data.
    srv_put16(reply + 2, static_cast<u16>(count + SRV_LONG_REPLY_HEAD));
    *len = count + SRV_LONG_REPLY_HEAD;
}

// A failing library call: the thread's pending error is cleared so that its
// next call is not refused, and the client gets the code unchanged.
void library_error(u8* reply, u32* len, u8 letter, error_code code) {
    srv_lib().clear_error();
    srv_error_reply(reply, len, letter, code);
}

// Returns 1 when the action itself must wait until the reply is sent, and 0 when the command is
// finished here.
int board_control(const u8* frame, u8* reply, u32* len) {
    const u32 op = srv_get32(frame + 2);
    // A wrong guard word and an unknown operation get the same code, and neither changes anything
    // on the board.
    if (srv_get16(frame + 6) != g.board_guard ||
        (op != BOARD_OP_RESET && op != BOARD_OP_ACTIVITY_DOWN && op != BOARD_OP_FS_OFF &&
         op != BOARD_OP_FS_ON)) {
        library_error(reply, len, frame[0], ERR_NOT_IMPLEMENTED);
        return 0;
    }
    // Success is written first; a failure further down overwrites it with the 4-byte error.
    srv_short_reply(reply, len, frame[0], 2);
    // Leaves before srv_connect0, because reset_board takes no connection.
    if (op == BOARD_OP_RESET) return 1;
    if (error_code r = srv_connect0()) {
        library_error(reply, len, frame[0], r);
        return 0;
    }
    // Only the connection is made ready here; srv_post_reply_action uses g.conn0 for the
    // power-down itself.
    if (op == BOARD_OP_ACTIVITY_DOWN) return 1;
    // These two run at once, so their result can still go into the reply.
    error_code r = static_cast<error_code>(op == BOARD_OP_FS_OFF ? srv_lib().fs_off(g.conn0)
                                                                 : srv_lib().fs_on(g.conn0));
    if (r) library_error(reply, len, frame[0], r);
    return 0;
}

void load_mdd(const u8* frame, u8* reply, u32* len) {
    if (!g.remote_code) return srv_error_reply(reply, len, frame[0], ERR_LOCKED);
    const u16 slot = srv_get16(frame + 2), layer = srv_get16(frame + 4), key = srv_get16(frame + 6);
    srv_connect6();
    // No early return may come between this and srv_resume_ni, or the park count would stay raised
    // and the runner would not resume.
    srv_park_ni();
    u16 index = 0, task = 0;
    // The lookup matters only for its result code: the load goes ahead when the task is found or
    // is merely not installed, and any other error ends the command.
    error_code r =
        static_cast<error_code>(srv_lib().get_task_number_prog(g.conn6, key, &index, &task));
    // Cleared for ERR_TASK_NOT_INSTALLED too, since a pending error would make the library refuse
    // the load that follows.
    if (r) srv_lib().clear_error();
    if (r == ERR_OK || r == ERR_TASK_NOT_INSTALLED) {
        mdd_record* driver = nullptr;
        r = static_cast<error_code>(srv_lib().load_mdd(g.conn6, slot, layer, 0, key, 0, &driver));
        if (r) srv_lib().clear_error();
    }
    srv_resume_ni();
    if (r) return srv_error_reply(reply, len, frame[0], r);
    srv_short_reply(reply, len, frame[0], 2);
}

void install_task(u8* frame, u8* reply, u32* len) {
    const u16 end = srv_get16(frame + 2);
    if (end < SRV_INSTALL_TASK_NAME)
        return srv_error_reply(reply, len, frame[0], ERR_IN_PARAM_COUNT);
    if (!g.remote_code) return srv_error_reply(reply, len, frame[0], ERR_LOCKED);
    frame[end] = 0;
    task_install_record rec{};
    // The record holds the address of the name inside the frame, so the frame must stay untouched
    // until transfer_and_install returns.
    rec.file_name = addr_of(frame + SRV_INSTALL_TASK_NAME);
    rec.program = srv_get16(frame + 4);
    rec.data_size = srv_get32(frame + 6);
    rec.flags = srv_get16(frame + 10);
    rec.interrupt = srv_get16(frame + 12);
    rec.level = srv_get16(frame + 14);
    rec.task_number = srv_get16(frame + 16);
    rec.task_kind = srv_get16(frame + 18);
    rec.program_high = srv_get16(frame + 20);
    srv_park_ni();
    error_code r = srv_connect6();
    if (r == ERR_OK) {
        u16 task = 0;
        r = static_cast<error_code>(srv_lib().transfer_and_install(g.conn6, &rec, &task));
    }
    srv_resume_ni();
    // The code may come from the connection or from the install; the pending error is cleared for
    // both.
    if (r) return library_error(reply, len, frame[0], r);
    srv_short_reply(reply, len, frame[0], 2);
}

// length is the announced one, so bytes received behind the frame do not reach the kernel. Success
// is judged by the number of bytes written, not by the return value of the call.
void forward_to_kernel(const u8* frame, u32 length, u8* reply, u32* len) {
    srv_park_ni();
    u32 written = 0;
    srv_lib().kernel_macro(frame, length, reply, SRV_REPLY_CAPACITY, &written);
    srv_resume_ni();
    // With no bytes there is no reply to pass on, so an error is made here; a count above the
    // buffer size is cut to it.
    if (written == 0) return srv_error_reply(reply, len, frame[0], ERR_OUT_PARAM_COUNT);
    *len = written > SRV_REPLY_CAPACITY ? SRV_REPLY_CAPACITY : written;
}

}  // namespace

void srv_error_reply(u8* reply, u32* reply_length, u8 letter, error_code code) {
    reply[0] = letter;
    reply[1] = MLEN_REPLY_ERROR;
    srv_put16(reply + 2, code);
    *reply_length = 4;
}

// total is both the length byte and the number of bytes to send. With more than 2 the caller fills
// the rest, as file_open does with its handle.
void srv_short_reply(u8* reply, u32* reply_length, u8 letter, u8 total) {
    reply[0] = letter;
    reply[1] = total;
    *reply_length = total;
}

int srv_dispatch_command(u8* frame, u32 length, u8* reply, u32* reply_length, settings_job* job) {
    *reply_length = 0;
    // Too short for a command word; the reply length of 0 leaves the caller nothing to send.
    if (length < 2) return 0;
    const u16 word = srv_command_word(frame);
    // While the job is busy, every word but 0 gets HOST_BUSY, SRV_GET_RESULT included. A null job
    // means that the busy rule does not apply.
    if (job && srv_state(&job->state) == SRV_JOB_BUSY) {
        if (word == 0)
            srv_short_reply(reply, reply_length, 0, 2);
        else
            srv_error_reply(reply, reply_length, frame[0], HOST_BUSY);
        return 0;
    }
    // A frame shorter than its head announces (only a caller that does not
    // frame by the head can hand one in) is not served.
    const u32 announced = macro_frame_length(frame, length);
    if (announced == 0 || length < announced) {
        srv_error_reply(reply, reply_length, frame[0], ERR_IN_PARAM_COUNT);
        return 0;
    }
    switch (word) {
        case SRV_FILE_CLOSE: file_close(frame, reply, reply_length); return 0;
        case SRV_BOARD_CONTROL: return board_control(frame, reply, reply_length);
        case SRV_LOAD_MDD: load_mdd(frame, reply, reply_length); return 0;
        case SRV_FILE_SEEK: file_seek(frame, reply, reply_length); return 0;
        case SRV_FILE_WRITE: file_write(frame, reply, reply_length); return 0;
        case SRV_INSTALL_TASK: install_task(frame, reply, reply_length); return 0;
        case SRV_WRITE_LAN: srv_write_lan(frame, length, reply, reply_length, job); return 0;
        case SRV_FILE_OPEN: file_open(frame, reply, reply_length); return 0;
        case SRV_SET_SETTINGS: srv_set_settings(frame, length, reply, reply_length, job); return 0;
        case SRV_READ_LAN: srv_read_lan(frame, length, reply, reply_length); return 0;
        case SRV_GET_RESULT: srv_get_result(frame, length, reply, reply_length, job); return 0;
        case SRV_GET_SETTINGS: srv_get_settings(frame, length, reply, reply_length); return 0;
        case SRV_FILE_READ: file_read(frame, reply, reply_length); return 0;
        default: forward_to_kernel(frame, announced, reply, reply_length); return 0;
    }
}

// The operation is read from the frame again, so the frame must not be reused between the dispatch
// and this call.
void srv_post_reply_action(const u8* frame) {
    const u16 op = srv_get16(frame + 2);
    if (op == BOARD_OP_RESET) {
        if (srv_lib().reset_board(0, 500)) srv_lib().clear_error();
    } else if (op == BOARD_OP_ACTIVITY_DOWN) {
        // board_control has connected g.conn0 before it returned 1 for this operation. If the call
        // fails, the function returns and service goes on.
        if (srv_lib().activity_down(g.conn0) == ERR_OK)
            for (;;) Sleep(0);  // the board is powering down: serve nothing more
    }
}

int srv_dispatch_aligned(srv_channel_buffers* b, u8* frame, u32 length, u8** reply,
                         u32* reply_length, settings_job* job) {
    const u16 word = length >= 2 ? srv_command_word(frame) : 0;
    u8* f = frame;
    u8* r = b->reply;
    // Two bytes into the buffer, a field at frame offset 2 lies at buffer offset 4 and one at 6
    // lies at 8, so 32-bit fields behind the 2-byte head fall on multiples of four. The buffer
    // needs room for length + 2 bytes.
    if (word == SRV_WORD_CALL_FUNC_BLOCK || word == SRV_WORD_CHANNEL_CONTROL_WORD) {
        f = b->frame + 2;
        std::memmove(f, frame, length);
        // Only this command has its reply shifted as well, so a caller must send from *reply and
        // not from b->reply.
        if (word == SRV_WORD_CALL_FUNC_BLOCK) r = b->reply + 2;
    }
    *reply = r;
    return srv_dispatch_command(f, length, r, reply_length, job);
}
