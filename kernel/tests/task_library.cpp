// A small task library for the kernel's tests, loaded into the interrupt
// chain like any user task library: its task header with four functions,
// its parameter and data areas, and the control codes a loader asks
// (259 init entry, 260 init, 261 header address). Its functions reach the
// kernel only through the os_call_table.
#include "peku/kernel.h"
#include "peku/os_call.h"
#include "peku/record.h"
#include "peku/task.h"

#define LIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr u16 PROGRAM = 0x0777;

struct PEKU_RECORD library_header {
    task_header h;
    u32 functions[4];
};
library_header g_header;
struct PEKU_RECORD {
    u8 status[36];  // the kernel's status record goes here
    u8 par[16];
} g_par;
u8 g_data[8];

u32 lib_main(u32, u32, u32, u32) { return 0; }
// Counts its calls in data byte 0.
u32 lib_init(u32, u32, u32, u32) {
    ++g_data[0];
    return 0;
}
// The running-task word the kernel wrote into the header, plus a.
u32 lib_running(u32 a, u32, u32, u32) { return g_header.h.running_task + a; }
// Reads the u32 at parameter offset a of its own task through the table.
u32 lib_read_own_par(u32 a, u32, u32, u32) {
    u8 out[4] = {};
    const u32 r =
        os_call_table()[OS_READ_PAR_ULONG](g_header.h.running_task, a, addr_of(out), 0, 0, 0);
    if (r & 0xFFFF) return r;
    return out[0] | (out[1] << 8);
}

u32 fn(task_function f) { return addr_of(reinterpret_cast<void*>(f)); }

void build_header() {
    task_header& h = g_header.h;
    h.tag = 1;
    h.length = 48;
    h.highest_function = 3;
    h.program = PROGRAM;
    h.version_major = '1';
    h.version_letter = 'A';
    h.kind = KOB_NI_TASK | TASK_KIND_VALID;
    h.flags = 0x85;  // keep results
    h.data_area = addr_of(g_data);
    h.data_size = sizeof g_data;
    h.par_area = addr_of(g_par.par);
    h.par_size = sizeof g_par.par;
    for (u32 i = 0; i < sizeof g_par.par; ++i) g_par.par[i] = static_cast<u8>(0x30 + i);
    g_header.functions[0] = fn(lib_main);
    g_header.functions[1] = fn(lib_init);
    g_header.functions[2] = fn(lib_running);
    g_header.functions[3] = fn(lib_read_own_par);
}

void put32(void* out, u32 v) {
    u8* p = static_cast<u8*>(out);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

LIB_EXPORT int DllMain(void*, u32 reason, void*) {
    if (reason == 1) build_header();
    return 1;
}

LIB_EXPORT int IOControl(u32, u32 code, void*, u32, void* out, u32 out_size, u32* returned) {
    if (returned) *returned = 0;
    switch (code) {
        case 259:
            if (!out || out_size < 4) return 0;
            put32(out, fn(lib_init));
            return 1;
        case 260: return 1;
        case 261:
            if (!out || out_size < 4) return 0;
            put32(out, addr_of(&g_header));
            return 1;
        default: return 0;
    }
}

LIB_EXPORT u32 ISRHandler() { return 3; }
