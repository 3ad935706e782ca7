// A module driver library that fails the loaders' checks, one way per build,
// for the refusals of a slot load that the framework's drivers never give:
//   FAULTY_ENDLESS_REVISIONS: its revision list never fits the module and
//     has no end row;
//   FAULTY_NO_DESCRIPTOR: its descriptor answer is MDD_NO_DESCRIPTOR, as a
//     driver that could not make its object answers;
//   FAULTY_OLD_DESCRIPTOR: its descriptor lacks MDD_DESCRIPTOR_CURRENT, as
//     a driver built for an older kernel.
// Its key and module id are its row of FAULTY_DRIVERS; the builds other
// than the endless one list variant 0, revision 'A'.
#include "faulty_driver.h"

#include <cstring>

#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/task.h"

#define FAULTY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#if defined(FAULTY_ENDLESS_REVISIONS)
constexpr faulty_driver SELF = FAULTY_DRIVERS[0];
#elif defined(FAULTY_NO_DESCRIPTOR)
constexpr faulty_driver SELF = FAULTY_DRIVERS[1];
#else
constexpr faulty_driver SELF = FAULTY_DRIVERS[2];
#endif

u32 g_revisions_asked;

u32 faulty_init(u32, u32, u32, u32) { return 0; }

void put32(void* out, u32 v) {
    u8* p = static_cast<u8*>(out);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

mdd_revision_answer revision_row(u32 index) {
    mdd_revision_answer a{SELF.module_id, SELF.key, MDD_REVISION_END, MDD_REVISION_END};
#ifdef FAULTY_ENDLESS_REVISIONS
    // Variants the module never has, row after row.
    a.variant = static_cast<u16>(0x1000 + index);
    a.letter = 'A';
#else
    if (index == 0) {
        a.variant = 0;
        a.letter = 'A';
    }
#endif
    return a;
}

#ifdef FAULTY_NO_DESCRIPTOR
u32 descriptor() { return MDD_NO_DESCRIPTOR; }
#else
task_header g_descriptor;
u32 descriptor() {
    g_descriptor.tag = 1;
    g_descriptor.length = sizeof g_descriptor;
    g_descriptor.program = SELF.key;
    g_descriptor.kind = KOB_NI_TASK | TASK_KIND_VALID;
    g_descriptor.flags = TASK_FLAGS_REQUIRED;
#ifndef FAULTY_OLD_DESCRIPTOR
    g_descriptor.flags |= MDD_DESCRIPTOR_CURRENT;
#endif
    return addr_of(&g_descriptor);
}
#endif

}  // namespace

FAULTY_EXPORT int DllMain(void*, u32, void*) { return 1; }

FAULTY_EXPORT int IOControl(u32, u32 code, void* in, u32 in_size, void* out, u32 out_size,
                            u32* returned) {
    if (returned) *returned = 0;
    if (!out || out_size < 4) return code == IOCTL_MDD_INIT;
    switch (code) {
        case IOCTL_MDD_GET_INIT: put32(out, addr_of(reinterpret_cast<void*>(faulty_init))); break;
        case IOCTL_MDD_GET_DESCRIPTOR: put32(out, descriptor()); break;
        case IOCTL_MDD_GET_REVISION: {
            if (!in || in_size < 4 || out_size < sizeof(mdd_revision_answer)) return 0;
            u32 index = 0;
            std::memcpy(&index, in, 4);
            const mdd_revision_answer a = revision_row(index);
            std::memcpy(out, &a, sizeof a);
            ++g_revisions_asked;
            if (returned) *returned = sizeof a;
            return 1;
        }
        case FAULTY_REVISIONS_ASKED: put32(out, g_revisions_asked); break;
        default: return 0;
    }
    if (returned) *returned = 4;
    return 1;
}

FAULTY_EXPORT u32 ISRHandler() { return 3; }
