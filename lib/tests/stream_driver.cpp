// A module driver as a Windows CE stream device, for the library's device
// road: it registers under the prefixes TMD (the test driver's row), B15 (a
// module row) and SMM (the message driver's row), answers IOCTL_MDS_IDENT
// with its revision rows and IOCTL_MDS_INIT_SLOT with task 0x300 + slot, and
// serves channels: a channel of kind 3 offers events (access 7), one of kind
// 5 has the data type at record offset 6, every other one DT_USHORT; a
// write keeps its first four bytes as the value, a read gives them back (a
// block read its bytes 0, 1, 2, ...); CHC_EVENTS_ENABLED answers the open
// record's u16 at offset 8. STREAM_LAST tells the test the context
// it was registered with and the last init request, STREAM_STATE its
// channels and requests, STREAM_FAULT makes requests fail.
#include <windows.h>

#include <cstring>

#include "peku/error_code.h"
#include "stream_driver.h"

namespace {

// Module id 0x15 with key 0x8015: variant 2, revision letter 'A'.
const mdd_revision_answer REVISIONS[] = {
    {0x15, 0x8015, 2, 'A'}, {0x15, 0x8015, 7, 'A'}, {0x15, 0x8015, 0xFFFF, 0xFFFF}};
// The count includes the closing row with 0xFFFF in its last two fields, which IOCTL_MDS_IDENT
// also hands out for row numbers past the end.
constexpr u32 REVISION_COUNT = sizeof REVISIONS / sizeof REVISIONS[0];
constexpr u32 VERSION_WORDS[2] = {0x01530001, 0x20260719};
constexpr char VERSION_TEXT[] = "1.S.001";
constexpr char OTHER_TEXT[] = "Stream test driver";
constexpr u32 FAULTS = 8;

// One set of globals serves all three prefixes, so this holds the context of whichever Init ran
// last.
DWORD g_context;
mds_init_slot_request g_last{};
stream_state g_state{};
stream_fault g_faults[FAULTS]{};
// Added to the byte count by answer() alone; the revision, slot and injected-status replies set
// their count themselves and stay exact.
u32 g_extra = 0;

u32 get32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void put32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// The range test relies on the numeric order of the control codes; IOCTL_MDS_IDENT is taken out
// because its input starts with a row number, not a channel handle.
bool is_channel_code(DWORD code) {
    return code >= IOCTL_MDS_READ_UCHAR && code <= IOCTL_MDS_CHANNEL_CONTROL &&
           code != IOCTL_MDS_IDENT;
}

// Turns a handle back into its table slot: 0x1020 gives slot 2, while 0x1024 is refused because it
// is no multiple of 16 from the base. A closed channel's handle is refused too, until its slot is
// opened again.
stream_channel* channel_of(u32 handle) {
    // A handle below the base wraps to a huge number here, which is harmless because i is used
    // only after the checks that follow.
    const u32 i = (handle - STREAM_HANDLE_BASE) / 16;
    if (handle < STREAM_HANDLE_BASE || (handle - STREAM_HANDLE_BASE) % 16 || i >= STREAM_CHANNELS)
        return nullptr;
    stream_channel* c = &g_state.channel[i];
    return c->open ? c : nullptr;
}

// Runs before faults and size checks, so the log also shows requests that were refused or made to
// fail. Sizes are tested before each field is read because the input may be short.
void note(DWORD code, const u8* in, DWORD in_size, DWORD out_size) {
    stream_request r{};
    r.code = code;
    r.in_size = static_cast<u16>(in_size);
    r.out_size = out_size;
    if (code == IOCTL_MDS_OPEN_CHANNEL && in_size >= 4) r.command = get16(in + 2);
    if (is_channel_code(code) && in_size >= 4) r.handle = get32(in);
    if ((code == IOCTL_MDS_CHANNEL_INFO || code == IOCTL_MDS_CHANNEL_CONTROL) && in_size >= 6)
        r.command = get16(in + 4);
    // Once the log is full, requests are still counted but no longer stored, so logged can exceed
    // STREAM_LOG and must not be used unchecked as an index.
    if (g_state.logged < STREAM_LOG) g_state.log[g_state.logged] = r;
    ++g_state.logged;
}

// The fault that takes this request, if any.
stream_fault* fault_for(DWORD code, u16 command) {
    for (stream_fault& f : g_faults)
        if (f.count && f.code == code && (f.command == STREAM_ANY || f.command == command)) {
            // A slot whose count reaches 0 is free for a new fault, but its contents stay, so the
            // returned pointer can still be read for this request.
            --f.count;
            return &f;
        }
    return nullptr;
}

BOOL answer(PDWORD returned, DWORD n) {
    if (returned) *returned = n + g_extra;
    return TRUE;
}

// A buffer that is too small makes the call itself fail with FALSE. Errors of the driver come back
// with TRUE and a status in the first four output bytes.
BOOL channel_request(DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size,
                     PDWORD returned) {
    if (code == IOCTL_MDS_OPEN_CHANNEL) {
        if (in_size < 4 || out_size < 8) return FALSE;
        // The lowest closed slot is taken, so a handle value comes back after its channel was
        // closed.
        u32 i = 0;
        while (i < STREAM_CHANNELS && g_state.channel[i].open) ++i;
        if (i == STREAM_CHANNELS) {
            put32(out, ERR_NOT_ENOUGH_MEMORY);
            return answer(returned, 4);
        }
        stream_channel& c = g_state.channel[i];
        // Wipes the value, event target and record that the slot's previous channel left behind.
        c = stream_channel{};
        c.handle = STREAM_HANDLE_BASE + 16 * i;
        c.open = 1;
        c.kind = get16(in + 2);
        c.access = c.kind == 3 ? 7 : 3;
        // The open record starts at in + 2, so its offset 6 is in + 8 and needs ten input bytes; a
        // shorter request of kind 5 gets DT_USHORT.
        c.type = c.kind == 5 && in_size >= 10 ? static_cast<u8>(get16(in + 8)) : DT_USHORT;
        // The size check above guarantees at least two bytes, so the subtraction cannot wrap. What
        // a short record leaves out stays zero.
        std::memcpy(c.record, in + 2,
                    in_size - 2 < sizeof c.record ? in_size - 2 : sizeof c.record);
        ++g_state.open;
        put32(out, 0);
        put32(out + 4, c.handle);
        return answer(returned, 8);
    }
    // Both subtractions of 4 further down depend on this check; without it they would wrap to huge
    // lengths.
    if (in_size < 4 || out_size < 4) return FALSE;
    stream_channel* c = channel_of(get32(in));
    if (!c) {
        put32(out, ERR_HANDLE_INVALID);
        return answer(returned, 4);
    }
    // Success is written first, and reply data follows from out + 4.
    put32(out, 0);
    const u8* data = in + 4;
    const u32 n = in_size - 4;
    switch (code) {
        case IOCTL_MDS_CHANNEL_INFO: {
            const u16 command = get16(in + 4);
            // Commands not named below answer the channel's stored value.
            u32 value = c->value;
            if (command == CHC_GET_ACCESS) value = c->access;
            if (command == CHC_GET_TYPE) value = c->type;
            if (command == CHC_EVENTS_ENABLED) value = get16(c->record + 8);
            // A small buffer gets only the low bytes: with out_size 6, m is 2 and the count
            // returned is 6.
            const u32 m = out_size - 4 < 4 ? out_size - 4 : 4;
            std::memcpy(out + 4, &value, m);
            return answer(returned, 4 + m);
        }
        case IOCTL_MDS_CHANNEL_CONTROL: {
            const u16 command = get16(in + 4);
            if (command == CHC_CLOSE) {
                // Only the open flag is cleared, so STREAM_STATE still shows the channel's last
                // value and target.
                c->open = 0;
                --g_state.open;
            } else if (command == CHC_SET_EVENT_HANDLE && in_size >= 10) {
                c->target = get32(in + 6);
            } else if (in_size >= 10) {
                // Other control commands store their operand as the value, which a later read
                // returns. One with fewer than ten input bytes is acknowledged and changes
                // nothing.
                c->value = get32(in + 6);
            }
            return answer(returned, 4);
        }
        case IOCTL_MDS_READ_BLOCK: {
            const u32 m = out_size - 4;
            for (u32 i = 0; i < m; ++i) out[4 + i] = static_cast<u8>(i);
            return answer(returned, 4 + m);
        }
        default:
            // Codes up to IOCTL_MDS_READ_BLOCK are the reads; the remaining ones are taken as
            // writes.
            if (code <= IOCTL_MDS_READ_BLOCK) {
                const u32 m = out_size - 4 < 4 ? out_size - 4 : 4;
                std::memcpy(out + 4, &c->value, m);
                return answer(returned, 4 + m);
            }
            // Zeroed first so that a short write leaves no old bytes: one byte 0xAB over
            // 0x12345678 gives 0xAB.
            c->value = 0;
            std::memcpy(&c->value, data, n < 4 ? n : 4);
            return answer(returned, 4 + n);
    }
}

// The order matters: a request is logged, then offered to the faults, and only then served. A
// failed open therefore takes no channel, and a failed close leaves its channel open.
BOOL ioctl(DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size, PDWORD returned) {
    // The test's own codes stay out of the log, so reading the state does not change what is being
    // read.
    if (code != STREAM_STATE && code != STREAM_FAULT && code != STREAM_LAST)
        note(code, in, in_size, out_size);
    u16 command = 0;
    if (code == IOCTL_MDS_OPEN_CHANNEL && in_size >= 4) command = get16(in + 2);
    if ((code == IOCTL_MDS_CHANNEL_INFO || code == IOCTL_MDS_CHANNEL_CONTROL) && in_size >= 6)
        command = get16(in + 4);
    if (stream_fault* f = fault_for(code, command)) {
        if (f->os_error) {
            SetLastError(f->os_error);
            return FALSE;
        }
        if (out_size >= 4) put32(out, f->status);
        if (returned) *returned = 4;
        return TRUE;
    }
    switch (code) {
        case IOCTL_MDS_IDENT: {
            u32 row = 0;
            if (in_size < 4 || out_size < sizeof(mdd_revision_answer)) return FALSE;
            std::memcpy(&row, in, 4);
            const mdd_revision_answer& a =
                REVISIONS[row < REVISION_COUNT ? row : REVISION_COUNT - 1];
            std::memcpy(out, &a, sizeof a);
            if (returned) *returned = sizeof a;
            return TRUE;
        }
        case IOCTL_MDS_INIT_SLOT: {
            if (in_size < sizeof g_last || out_size < sizeof(mds_init_slot_answer)) return FALSE;
            std::memcpy(&g_last, in, sizeof g_last);
            mds_init_slot_answer a{};
            a.task = static_cast<u16>(0x300 + g_last.slot);
            std::memcpy(out, &a, sizeof a);
            if (returned) *returned = sizeof a;
            return TRUE;
        }
        case IOCTL_MDS_VERSION:
            if (in_size < 2 || out_size < 8) return FALSE;
            std::memcpy(out, VERSION_WORDS, 8);
            return answer(returned, 8);
        case IOCTL_MDS_RESET:
            if (in_size < 2 || out_size < 4) return FALSE;
            // Handles given out earlier now answer ERR_HANDLE_INVALID. The log and the armed
            // faults are kept.
            for (stream_channel& c : g_state.channel) c.open = 0;
            g_state.open = 0;
            put32(out, 0);
            return answer(returned, 4);
        case IOCTL_MDS_INFOTEXT: {
            if (in_size < 4 || out_size < 4) return FALSE;
            const char* text = get16(in + 2) == INFO_VERSION ? VERSION_TEXT : OTHER_TEXT;
            const u32 length = static_cast<u32>(std::strlen(text)) + 1;
            // The length counts the terminating zero, so "1.S.001" needs 8 bytes and returns 12; a
            // smaller buffer gets the text cut off without a terminator.
            const u32 m = length < out_size - 4 ? length : out_size - 4;
            put32(out, 0);
            std::memcpy(out + 4, text, m);
            return answer(returned, 4 + m);
        }
        case IOCTL_MDS_DEVICE_STATUS: {
            if (in_size < 14 || out_size < 6) return FALSE;
            // The value is the word sent plus one, cut to 16 bits, so 0xFFFF gives 0. It goes to
            // offset 4, and bytes 2 and 3 are left unwritten.
            const u16 status = 0, value = static_cast<u16>(get16(in + 2) + 1);
            std::memcpy(out, &status, 2);
            std::memcpy(out + 4, &value, 2);
            return answer(returned, 6);
        }
        case IOCTL_MDS_SCAN: {
            if (in_size < 8 || out_size < 4) return FALSE;
            put32(out, 0);
            const u32 start = get32(in + 4);
            u32 m = 0;
            // Start 0 lists from the first open channel. Otherwise the list begins behind the
            // start handle: with 0x1000, 0x1010 and 0x1020 open, start 0x1010 gives only 0x1020.
            bool after = start == 0;
            for (const stream_channel& c : g_state.channel) {
                if (!c.open) continue;
                // Status, handles so far and one more must fit: 12 bytes hold two handles. The
                // rest are dropped, and a caller can go on from the last one received.
                if (after && m + 8 <= out_size) {
                    put32(out + 4 + m, c.handle);
                    m += 4;
                }
                // Tested after the handle could be listed, so the start handle itself is left out.
                if (c.handle == start) after = true;
            }
            // Queries other than CHQ_LIST overwrite the list with the query word they sent, at
            // most two bytes.
            if (get16(in + 2) != CHQ_LIST) {
                std::memcpy(out + 4, in + 2, out_size - 4 < 2 ? out_size - 4 : 2);
                m = out_size - 4 < 2 ? out_size - 4 : 2;
            }
            return answer(returned, 4 + m);
        }
        case STREAM_LAST: {
            if (out_size < sizeof(stream_last)) return FALSE;
            const stream_last last{g_context, g_last};
            std::memcpy(out, &last, sizeof last);
            return TRUE;
        }
        case STREAM_FAULT: {
            if (in_size < sizeof(stream_fault)) return FALSE;
            stream_fault f;
            std::memcpy(&f, in, sizeof f);
            // This form takes no slot; the extra count holds until another such request replaces
            // it, and 0 turns it off.
            if (f.count == 0 && f.status == 0) {
                g_extra = f.extra_returned;
                return TRUE;
            }
            // A slot with count 0 is free; when all eight are armed, the request answers FALSE.
            for (stream_fault& slot : g_faults)
                if (slot.count == 0) {
                    slot = f;
                    return TRUE;
                }
            return FALSE;
        }
        case STREAM_STATE:
            if (out_size < sizeof g_state) return FALSE;
            std::memcpy(out, &g_state, sizeof g_state);
            // Cleared after the copy, so the caller still receives the entries it discards. Only
            // the count is reset; old entries remain until overwritten.
            if (in_size >= 1 && in[0] == 1) g_state.logged = 0;
            return TRUE;
        default:
            if (is_channel_code(code) || code == IOCTL_MDS_OPEN_CHANNEL)
                return channel_request(code, in, in_size, out, out_size, returned);
            return FALSE;
    }
}

}  // namespace

// The three devices share one state, so a channel opened through one prefix is visible through the
// others. Init and Open return 1 because the device manager takes 0 as failure.
#define STREAM_DEVICE(P)                                                                \
    CE_EXPORT DWORD P##_Init(DWORD context) {                                           \
        g_context = context;                                                            \
        return 1;                                                                       \
    }                                                                                   \
    CE_EXPORT BOOL P##_Deinit(DWORD) { return TRUE; }                                   \
    CE_EXPORT DWORD P##_Open(DWORD, DWORD, DWORD) { return 1; }                         \
    CE_EXPORT BOOL P##_Close(DWORD) { return TRUE; }                                    \
    CE_EXPORT BOOL P##_IOControl(DWORD, DWORD code, PBYTE in, DWORD in_size, PBYTE out, \
                                 DWORD out_size, PDWORD returned) {                     \
        return ioctl(code, in, in_size, out, out_size, returned);                       \
    }

STREAM_DEVICE(TMD)
STREAM_DEVICE(B15)
STREAM_DEVICE(SMM)
