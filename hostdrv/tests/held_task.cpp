// A task library (an NI task of program HELD_TASK_PROGRAM with an empty
// main) whose install waits, inside its answer to the init-entry code, for
// the test's release event: the test sees the host driver inside an install
// for as long as it likes.
#include <windows.h>

#include "held_task.h"
#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/record.h"
#include "peku/task.h"

#define HELD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Ends only a hang of a test that never releases.
constexpr DWORD HELD_AT_MOST_MS = 120000;

struct PEKU_RECORD library_header {
    task_header h;
    u32 functions[1];
};
library_header g_header;
struct PEKU_RECORD {
    u8 status[36];  // the kernel's status record of the task goes here
    u8 par[4];
} g_par;

u32 held_main(u32, u32, u32, u32) { return 0; }

u32 fn(task_function f) { return addr_of(reinterpret_cast<void*>(f)); }

void build_header() {
    task_header& h = g_header.h;
    h.tag = 1;
    h.length = sizeof(task_header);
    h.program = HELD_TASK_PROGRAM;
    h.version_major = '1';
    h.version_letter = 'A';
    h.kind = KOB_NI_TASK | TASK_KIND_VALID;
    h.flags = TASK_FLAGS_REQUIRED;
    h.par_area = addr_of(g_par.par);
    h.par_size = sizeof g_par.par;
    g_header.functions[0] = fn(held_main);
}

void put32(void* out, u32 v) {
    u8* p = static_cast<u8*>(out);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

HELD_EXPORT int DllMain(void*, u32 reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) build_header();
    return 1;
}

HELD_EXPORT int IOControl(u32, u32 code, void*, u32, void* out, u32 out_size, u32* returned) {
    if (returned) *returned = 0;
    switch (code) {
        case IOCTL_MDD_GET_INIT: {
            if (!out || out_size < 4) return 0;
            HANDLE release = CreateEventW(nullptr, TRUE, FALSE, HELD_TASK_RELEASE);
            if (!release) return 0;
            WaitForSingleObject(release, HELD_AT_MOST_MS);
            CloseHandle(release);
            put32(out, 0);  // no init routine
            return 1;
        }
        case IOCTL_MDD_INIT: return 1;
        case IOCTL_MDD_GET_DESCRIPTOR:
            if (!out || out_size < 4) return 0;
            put32(out, addr_of(&g_header));
            return 1;
        default: return 0;
    }
}

HELD_EXPORT u32 ISRHandler() { return 3; }
