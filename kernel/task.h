// The task table: one entry per task number, task 0 being the kernel.
#pragma once

#include "kernel.h"

struct task_table_entry {
    i16 kind;        // effective kind
    u32 main;        // main function; 0 = entry free
    u32 init;
    u32 header;
    u32 status;      // status record address
    u32 data;        // data area address
    u32 par;         // parameter area address
    task_registration_record registration;  // copy, with the header's values
    u32 run_shortest;
    u32 run_longest;
    u32 run_sum;
    u32 run_count;
    u32 run_start;
};

extern task_table_entry g_tasks[K_TASK_COUNT];
// The status-record addresses by task number (published in the parameter block).
extern u32 g_status_table[K_TASK_COUNT];

// Attach: clears the status table and every entry, resetting run statistics.
void k_tasks_reset();
// Attach: task 0's status pointer and table entry.
void k_install_task0();

// IOCTL_K_INSTALL_TASK and os_install_task: the outcome is the reply's status.
u32 k_install_task(task_registration_record* record, task_registration_reply* reply);
