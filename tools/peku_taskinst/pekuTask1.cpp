// pekuTask1: the example task library that peku_taskinst installs, loaded
// into the interrupt chain like every task library. Program 101, an NI
// task: its init entry writes a start line to the kernel console, its main
// counts its runs in the u32 at parameter offset 0. It reaches the kernel
// only through the os_call_table and answers the loader's control codes
// (259 init entry, 260 init, 261 header address).
#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/os_call.h"
#include "peku/record.h"
#include "peku/task.h"

#define TASK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr u16 TASK1_PROGRAM = 101;
constexpr char TASK1_START_LINE[] = "pekuTask1 started\r\n";

struct PEKU_RECORD library_header {
    task_header h;
    u32 functions[2];  // main, init
};
library_header g_header;
struct PEKU_RECORD {
    u8 status[36];  // the kernel's status record of the task goes here
    u32 runs;       // parameter offset 0
} g_par;

u32 task1_main(u32, u32, u32, u32) {
    ++g_par.runs;
    return 0;
}

u32 task1_init(u32, u32, u32, u32) {
    return os_call_table()[OS_DEBUG_PRINT](addr_of(TASK1_START_LINE), 0, 0, 0, 0, 0);
}

u32 fn(task_function f) { return addr_of(reinterpret_cast<void*>(f)); }

void build_header() {
    task_header& h = g_header.h;
    h.tag = 1;
    h.length = sizeof(task_header);
    h.highest_function = 1;
    h.program = TASK1_PROGRAM;
    h.version_major = '1';
    h.version_letter = 'A';
    h.kind = KOB_NI_TASK | TASK_KIND_VALID;
    h.flags = TASK_FLAGS_REQUIRED;
    h.par_area = addr_of(&g_par.runs);
    h.par_size = sizeof g_par.runs;
    g_header.functions[0] = fn(task1_main);
    g_header.functions[1] = fn(task1_init);
}

void put32(void* out, u32 v) {
    u8* p = static_cast<u8*>(out);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

TASK_EXPORT int DllMain(void*, u32 reason, void*) {
    if (reason == 1) build_header();
    return 1;
}

TASK_EXPORT int IOControl(u32, u32 code, void*, u32, void* out, u32 out_size, u32* returned) {
    if (returned) *returned = 0;
    switch (code) {
        case IOCTL_MDD_GET_INIT:
            if (!out || out_size < 4) return 0;
            put32(out, fn(task1_init));
            return 1;
        case IOCTL_MDD_INIT: return 1;
        case IOCTL_MDD_GET_DESCRIPTOR:
            if (!out || out_size < 4) return 0;
            put32(out, addr_of(&g_header));
            return 1;
        default: return 0;
    }
}

TASK_EXPORT u32 ISRHandler() { return 3; }
