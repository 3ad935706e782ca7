// The task table: one entry per task number, task 0 being the kernel; the
// registration of tasks and the services that reach a task's header,
// parameter and data areas, call its functions and find tasks.
#pragma once

#include "kernel.h"

struct task_table_entry {
    i16 kind;  // effective kind
    u32 main;  // main function; 0 = entry free
    u32 init;
    u32 header;
    u32 status;  // status record address
    u32 data;    // data area address
    u32 par;     // parameter area address
    // Copy of the registration, with the header's program number, its
    // parameter size in stored_22 and its data size; the interrupt source is
    // 0 for NI and 29 for TI tasks.
    task_registration_record registration;
    u32 run_shortest;
    u32 run_longest;
    u32 run_sum;
    u32 run_count;
    u32 run_start;
};

extern task_table_entry g_tasks[K_TASK_COUNT];
// The status-record addresses by task number (published in the parameter block).
extern u32 g_status_table[K_TASK_COUNT];

constexpr error_code K_ERR_PROGRAM_MISMATCH = 0x1C03;
constexpr error_code K_ERR_TASK_IN_USE = ERR_TASK_IN_USE;
constexpr error_code K_ERR_IRQ_SOURCE = 0x1707;
constexpr error_code K_ERR_NI_LIST_FULL = 0x0CE0;
constexpr error_code K_ERR_NO_AREA = 0x1C08;      // no header, record or area; block does not fit
constexpr error_code K_ERR_AREA_OFFSET = 0x0204;  // offset or width beyond the area
constexpr error_code K_ERR_HEADER_OFFSET = 0x19E0;
constexpr error_code K_ERR_PAR_SEMA = ERR_PAR_SEMA_LOCKED;
constexpr error_code K_ERR_DATA_SEMA = ERR_DATA_SEMA_LOCKED;

constexpr u16 K_TI_SOURCE = 29;  // the tick's interrupt source
constexpr u32 K_FIRST_II_SOURCE = 7;
constexpr u32 K_LAST_II_SOURCE = 112;

// Attach: clears the status table and every entry, resetting run statistics.
void k_tasks_reset();
// Attach: task 0's status pointer and table entry.
void k_install_task0();

// IOCTL_K_INSTALL_TASK and os_install_task: the outcome is the reply's status.
u32 k_install_task(task_registration_record* record, task_registration_reply* reply);
u32 os_install_task(task_registration_record* record, task_registration_reply* reply);

// A task number that names an installed task.
inline bool k_task_installed(u32 task) { return task < K_TASK_COUNT && g_tasks[task].main != 0; }
// The task's status record, or null.
inline task_status_record* k_task_status(u32 task) {
    return ptr_at<task_status_record>(g_tasks[task].status);
}

// Calls a function of a task in task context: header bytes 44-45 hold the
// task's number for the duration of the call and get their previous value
// back afterwards, so nested calls see their own task. Calls from threads
// into one header are serialised (interrupt context is not held up). The
// task must have a header.
u32 k_call_in_task(u16 task, u32 function, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0);

// Services (os_call_table slots 3, 4, 9-19, 24-31, 54, 58, 90, 112-115, 119).
// Task numbers count in their low 16 bits; out words are written byte by byte.
u32 os_read_task_header(u32 task, u32 offset, u8* out);
u32 os_get_task_state(u32 task, u8* out);
u32 os_call_task_proc(u32 task, u32 index);
u32 os_call_task_func(u32 task, u32 index, u32 a, u32 b, u32 c, u32 d);
u32 os_get_par_pointer(u32 task, u32 offset, u8* address);
u32 os_read_par_uchar(u32 task, u32 offset, u8* out);
u32 os_read_par_ushort(u32 task, u32 offset, u8* out);
u32 os_read_par_ulong(u32 task, u32 offset, u8* out);
u32 os_read_par_block(u32 task, u32 offset, u8* length, u8* out);  // u16 length
u32 os_write_par_uchar(u32 task, u32 offset, u32 value);
u32 os_write_par_ushort(u32 task, u32 offset, u32 value);
u32 os_write_par_ulong(u32 task, u32 offset, u32 value);
u32 os_write_par_block(u32 task, u32 offset, u8* length, const u8* data);  // u16 length, cut
// The data area's counterpart of os_get_par_pointer (u32 offset).
u32 k_get_data_pointer(u32 task, u32 offset, u8* address);
u32 os_read_data_byte(u32 task, u32 offset, u8* out);
u32 os_read_data_word(u32 task, u32 offset, u8* out);
u32 os_read_data_dword(u32 task, u32 offset, u8* out);
u32 os_read_data_block(u32 task, u32 offset, u8* length, u8* out);  // u32 length, cut
u32 os_write_data_byte(u32 task, u32 offset, u32 value);
u32 os_write_data_word(u32 task, u32 offset, u32 value);
u32 os_write_data_dword(u32 task, u32 offset, u32 value);
u32 os_write_data_block(u32 task, u32 offset, u8* length, const u8* data);  // u32 length, cut
u32 os_get_par_sema(u32 task);
u32 os_release_par_sema(u32 task);
u32 os_get_data_sema(u32 task);
u32 os_release_data_sema(u32 task);
u32 os_get_task_status_record(u32 task, u8* address);
u32 os_get_task_by_irq(u32 source, u8* task, u8* found);
u32 os_find_task_by_prog(u32 program, u32 occurrence, u8* task, u8* count);
u32 os_get_installed_tasks(u8* out);
