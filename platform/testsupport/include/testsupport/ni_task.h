// An NI task built in the caller's memory: its header, a function table
// whose main function the caller gives, and the parameter area with the 36
// bytes in front of it that receive the kernel's status record. Install it
// with IOCTL_K_INSTALL_TASK and record(), wake it with os_wakeup_task.
#pragma once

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
};

}  // namespace testsupport
