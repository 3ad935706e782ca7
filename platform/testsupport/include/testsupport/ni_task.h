// An NI task built in the caller's memory: its header, a function table
// whose main function the caller gives, and the parameter area with the 36
// bytes in front of it that receive the kernel's status record. Install it
// with install() (or IOCTL_K_INSTALL_TASK and record()), wake it with
// os_wakeup_task.
#pragma once

#include <pkfuncs.h>

#include "peku/error_code.h"
#include "peku/kernel.h"
#include "peku/task.h"

namespace testsupport {

struct PEKU_RECORD NiTask {
    task_header h;
    u32 functions[4];
    u8 status[36];
    u8 par[16];

    NiTask(u16 program, task_function main) : h{}, functions{}, status{}, par{} {
        h.tag = 1;
        h.length = sizeof h;
        h.highest_function = 3;
        h.program = program;
        h.kind = KOB_NI_TASK | TASK_KIND_VALID;
        h.flags = TASK_FLAGS_REQUIRED;
        h.par_area = addr_of(par);
        h.par_size = sizeof par;
        functions[0] = addr_of(reinterpret_cast<void*>(main));
    }
    task_registration_record record() const {
        task_registration_record r{};
        r.header = addr_of(this);
        r.program = h.program;
        r.kind = KOB_NI_TASK;
        return r;
    }
    // Registers the task with the kernel under number task (0: a free one):
    // the kernel's status (ERR_TRANSPORT when the call fails), the number
    // in *assigned.
    u32 install(HANDLE kernel, u16 task = 0, u16* assigned = nullptr) const {
        task_registration_record r = record();
        r.task = task;
        task_registration_reply reply{};
        DWORD got = 0;
        if (!KernelLibIoControl(kernel, IOCTL_K_INSTALL_TASK, &r, sizeof r, &reply, sizeof reply,
                                &got))
            return ERR_TRANSPORT;
        if (assigned) *assigned = reply.task;
        return reply.status;
    }
};

// What a loader finds under a slot's task number when another program holds
// it: an NI task whose procedure 1, where a driver has its start, counts its
// calls.
struct StartCountingTask : NiTask {
    static inline volatile LONG starts = 0;
    explicit StartCountingTask(u16 program) : NiTask(program, &idle) {
        functions[1] = addr_of(reinterpret_cast<void*>(&count_start));
    }
    static u32 idle(u32, u32, u32, u32) { return 0; }
    static u32 count_start(u32, u32, u32, u32) {
        InterlockedIncrement(&starts);
        return 0;
    }
};

}  // namespace testsupport
