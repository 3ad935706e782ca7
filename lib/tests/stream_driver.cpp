// A module driver as a Windows CE stream device, for the library's device
// road: it registers under the prefixes TMD (the test driver's row) and B15
// (a module row), answers IOCTL_MDS_IDENT with its revision rows and
// IOCTL_MDS_INIT_SLOT with task 0x300 + slot, and tells the test, by
// STREAM_LAST, the context it was registered with and the last init request.
#include <windows.h>

#include <cstring>

#include "stream_driver.h"

namespace {

// Module id 0x15 with key 0x8015: variant 2, revision letter 'A'.
const mdd_revision_answer REVISIONS[] = {
    {0x15, 0x8015, 2, 'A'}, {0x15, 0x8015, 7, 'A'}, {0x15, 0x8015, 0xFFFF, 0xFFFF}};
constexpr u32 REVISION_COUNT = sizeof REVISIONS / sizeof REVISIONS[0];

DWORD g_context;
mds_init_slot_request g_last{};

BOOL ioctl(DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size, PDWORD returned) {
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
        case STREAM_LAST: {
            if (out_size < sizeof(stream_last)) return FALSE;
            const stream_last last{g_context, g_last};
            std::memcpy(out, &last, sizeof last);
            return TRUE;
        }
        default: return FALSE;
    }
}

}  // namespace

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
