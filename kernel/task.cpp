// The task table and task 0's entry.
#include "task.h"

task_table_entry g_tasks[K_TASK_COUNT];
u32 g_status_table[K_TASK_COUNT];

void k_tasks_reset() {
    for (u32& s : g_status_table) s = 0;
    for (task_table_entry& e : g_tasks) {
        e.main = e.init = e.header = e.status = e.data = e.par = 0;
        e.run_shortest = 0xFFFFFFFF;
        e.run_longest = e.run_sum = e.run_count = 0;
    }
}

void k_install_task0() {
    g_status_table[0] = addr_of(&g_task0.status);
    task_table_entry& e = g_tasks[0];
    e.kind = TASK_KIND_SYSTEM;
    e.main = g_task0.functions[0];  // non-zero: task 0 counts as installed, never runs
    e.init = g_task0.functions[1];
    e.header = addr_of(&g_task0.header);
    e.status = addr_of(&g_task0.status);
    e.par = addr_of(g_task0.spb);
    e.data = 0;
    e.registration = {};
    e.registration.program = 0;
    e.registration.stored_22 = SPB_SIZE;  // parameter size in place of the stored word
    e.registration.data_size = 0;
}

u32 k_install_task(task_registration_record* record, task_registration_reply* reply) {
    // Registration comes with the task services; until then every request is
    // refused and nothing is installed.
    (void)record;
    *reply = {};
    reply->status = K_ERR_SUBROUTINE;
    return K_ERR_SUBROUTINE;
}
