// The scripted kernel of testsupport/scripted_kernel.h.
#include <pkfuncs.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "testsupport/scripted_kernel.h"

namespace {

// Guards all the state below; IOControl holds it for the whole call, so the helpers must not lock
// it again.
std::mutex g_lock;
fake_state g_state;
u32 g_ni_step_ns = 0;  // how long each NI step computes
// The raw count is taken as nanoseconds, which relies on a performance counter running at 1 GHz.
u64 board_ns() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<u64>(c.QuadPart);
}
std::deque<u32> g_causes;
std::string g_text;

// Copies rather than casts, so p may be unaligned; four bytes must be readable there.
u32 word(const void* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// A macro frame that says what to answer.
BOOL scripted_macro(const u8* f, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned) {
    // Seven bytes are the frame's fixed head (1 + 1 + 4 + 1); a frame of just that length answers
    // with no data.
    if (in_size < 7 || !out) return FALSE;
    if (f[0] == 0xFE) {
        if (out_size < 4) return FALSE;
        // The size goes low byte first: 10240 (0x2800) is sent as 0x00, 0x28.
        u8 r[4] = {0xFE, 0, static_cast<u8>(out_size), static_cast<u8>(out_size >> 8)};
        std::memcpy(out, r, 4);
        *returned = 4;
        return TRUE;
    }
    // The claim is not compared with the bytes copied, so a test can script a lying reply: a
    // 10-byte frame claiming 100 copies at most 3 bytes and reports 100.
    u32 claimed = word(f + 2);
    if (f[6]) return FALSE;
    u32 n = in_size - 7;
    std::memcpy(out, f + 7, n < out_size ? n : out_size);
    *returned = claimed;
    return TRUE;
}

}  // namespace

CE_EXPORT BOOL DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }
CE_EXPORT DWORD ISRHandler(void) { return K_ISR_PASS_ON; }

CE_EXPORT BOOL IOControl(DWORD, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                         LPDWORD returned) {
    DWORD dummy;
    // The cases below write the count unconditionally, so a null pointer is redirected here; the
    // zero then stands for failures and for answers without data.
    if (!returned) returned = &dummy;
    *returned = 0;
    std::lock_guard<std::mutex> g(g_lock);
    switch (code) {
        case IOCTL_K_IDENTIFY: {
            if (out_size < sizeof(kernel_identity_record)) return FALSE;
            kernel_identity_record id{};
            id.init_count = g_state.init_count;
            id.version = K_VERSION_WORD;
            std::memcpy(out, &id, sizeof id);
            *returned = sizeof id;
            return TRUE;
        }
        case IOCTL_K_INIT:
            if (in_size < sizeof(kernel_init_record)) return FALSE;
            ++g_state.init_calls;
            // Only the first initialisation's record is kept; later calls just raise init_calls. A
            // nonzero count set by FAKE_SET_INIT beforehand also keeps the record from being
            // taken.
            if (!g_state.init_count) std::memcpy(&g_state.record, in, sizeof g_state.record);
            g_state.init_count = 1;
            return TRUE;
        case IOCTL_K_POLL_STATUS:
            if (out_size < 4) return FALSE;
            ++g_state.polls;
            // One cause leaves per poll, oldest first. An empty queue still succeeds, with out
            // untouched and a count of 0 to tell the difference.
            if (!g_causes.empty()) {
                u32 c = g_causes.front();
                g_causes.pop_front();
                std::memcpy(out, &c, 4);
                *returned = 4;
            }
            return TRUE;
        case IOCTL_K_READ_DEBUG: {
            if (out_size < 4) return FALSE;
            // The text goes into the in buffer and out gets only its length. What doesn't fit
            // waits: 10 bytes read with in_size 4 come as 4, 4 and 2.
            u32 n = std::min<u32>(in_size, static_cast<u32>(g_text.size()));
            std::memcpy(in, g_text.data(), n);
            g_text.erase(0, n);
            std::memcpy(out, &n, 4);
            *returned = 4;
            return TRUE;
        }
        case IOCTL_K_ATTACH_TRACE:
            if (in_size != 4) return FALSE;
            g_state.trace_header = addr_of(in);
            if (in && out_size >= 4) {
                u32 cost = 123;
                std::memcpy(out, &cost, 4);
            }
            return TRUE;
        case IOCTL_K_RUN_NI: {
            if (out_size != 4) return FALSE;
            ++g_state.ni_runs;
            // Spins instead of sleeping, so the step occupies its thread, and the lock keeps other
            // control calls waiting until it ends.
            if (g_ni_step_ns) {
                const u64 end = board_ns() + g_ni_step_ns;
                while (board_ns() < end) {}
            }
            // Counts down before answering: work of 3 answers 1, 1, 0, and further runs stay at 0
            // without wrapping.
            if (g_state.ni_work) --g_state.ni_work;
            u32 more = g_state.ni_work ? 1 : 0;
            std::memcpy(out, &more, 4);
            *returned = 4;
            return TRUE;
        }
        case IOCTL_K_NI_BUSY:
            if (in_size != 4) return FALSE;
            g_state.ni_busy = word(in);
            ++g_state.ni_busy_calls;
            return TRUE;
        case IOCTL_K_MACRO:
            return scripted_macro(static_cast<const u8*>(in), in_size, out, out_size, returned);
        case FAKE_PUSH_CAUSE: g_causes.push_back(word(in)); return TRUE;
        case FAKE_SET_TEXT: g_text.append(static_cast<const char*>(in), in_size); return TRUE;
        case FAKE_GET_STATE:
            // The queue's length is copied into the state only here, just before the snapshot is
            // taken.
            g_state.queued = static_cast<u32>(g_causes.size());
            std::memcpy(out, &g_state, sizeof g_state);
            return TRUE;
        case FAKE_SET_INIT: g_state.init_count = word(in); return TRUE;
        case FAKE_ADD_NI_WORK: g_state.ni_work += word(in); return TRUE;
        case FAKE_SET_NI_STEP: g_ni_step_ns = word(in); return TRUE;
        default: return FALSE;
    }
}
