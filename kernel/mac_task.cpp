// Macro handlers of tasks: run-time statistics and header reads, lookups,
// the area semaphores, waking and sleeping, task functions and procedures
// (with the kernel's own master list), and the parameter and data areas.
#include "board/access.h"
#include "board/addrmap.h"
#include "bus.h"
#include "console.h"
#include "macro.h"
#include "task.h"
#include "tick.h"

// Task 0 function 14, served by the kernel: sub-function 1 lists the
// carrier's eight master registers and claims the CPU module's own one;
// sub-function 2 answers one master's bits 8 and 9.
u32 k_master_list(u16* par_count, const u8* par, u16* reply_count, u8* out) {
    constexpr u32 MASTER_BITS = 0x300;
    if (*par_count < 1) return ERR_IN_PARAM_COUNT;
    const u32 masters = board::CARRIER_BASE + CARRIER_MASTERS;
    switch (par[0]) {
        case 1: {
            constexpr u16 LIST_SIZE = 2 + 4 * CARRIER_MASTER_COUNT;
            if (*reply_count < LIST_SIZE) return ERR_OUT_PARAM_COUNT;
            out[0] = 1;
            out[1] = CARRIER_MASTER_COUNT;
            for (u32 i = 0; i < CARRIER_MASTER_COUNT; ++i) {
                const u32 v = board::reg_read32(masters + 4 * i);
                u8* e = out + 2 + 4 * i;
                e[0] = static_cast<u8>(i);
                e[1] = static_cast<u8>(v);
                e[2] = static_cast<u8>((v & MASTER_BITS) >> 8);
                e[3] = 0;
            }
            *reply_count = LIST_SIZE;
            const u32 own = board::reg_read32(board::CARRIER_BASE + CARRIER_OWN_MASTER);
            if (own < CARRIER_MASTER_COUNT) {
                const u32 reg = masters + 4 * own;
                board::reg_write32(reg, board::reg_read32(reg) | MASTER_BITS);
            }
            return 0;
        }
        case 2: {
            if (*par_count < 2) return ERR_IN_PARAM_COUNT;
            if (*reply_count < 2) return ERR_OUT_PARAM_COUNT;
            const u8 n = par[1];
            if (n >= CARRIER_MASTER_COUNT) return ERR_LIB_DRIVER_PARAM;
            out[0] = n;
            out[1] = static_cast<u8>((board::reg_read32(masters + 4 * n) & MASTER_BITS) >> 8);
            *reply_count = 2;
            return 0;
        }
        default: return K_ERR_FUNCTION_INDEX;
    }
}

namespace {

constexpr u16 K_MASTER_LIST_FUNCTION = 14;

// ---- task information ------------------------------------------------------------

// 0x04: the statistics command (mode << 16 | task) at 2, without output.
void stats_command(macro_call& m) {
    if (m.service_ok(os_task_stats(m.par32(2), nullptr))) m.ok();
}
// 0x44: four bytes of a task's header or status record.
void read_task_header(macro_call& m) {
    u8 v[4] = {};
    if (m.service_ok(os_read_task_header(m.par16(2), m.par16(4), v)))
        std::memcpy(m.reply_short(6), v, 4);
}
// 0xF6: the 16-byte statistics record, when the announced capacity holds
// it; the reply is 20 bytes either way.
void stats_record(macro_call& m) {
    constexpr u32 RECORD = 16;
    u8* area = m.reply_space(RECORD + 4);
    if (!area) return;
    std::memset(area + 4, 0, RECORD);
    if (m.service_ok(os_task_stats(m.par32(4), m.par16(2) >= RECORD ? area + 4 : nullptr)))
        m.reply_long(RECORD + 4);
}
constexpr macro_form task_info_forms[] = {
    {0x04, 6, 2, stats_command}, {0x44, 6, 6, read_task_header}, {0xF6, 8, 20, stats_record}};

void task_by_irq(macro_call& m) {
    u8 task[2] = {}, found[2] = {};
    if (!m.service_ok(os_get_task_by_irq(m.par8(2), task, found))) return;
    u8* d = m.reply_short(5);
    std::memcpy(d, task, 2);
    d[2] = found[0];
}
constexpr macro_form task_by_irq_forms[] = {{0x31, 3, 5, task_by_irq}};

void task_by_prog(macro_call& m) {
    u8 task[2] = {}, count[2] = {};
    if (!m.service_ok(os_find_task_by_prog(m.par16(4), m.par16(2), task, count))) return;
    u8* d = m.reply_short(6);
    std::memcpy(d, count, 2);
    std::memcpy(d + 2, task, 2);
}
constexpr macro_form task_by_prog_forms[] = {{0x44, 6, 6, task_by_prog}};

void installed_tasks(macro_call& m) {
    constexpr u32 BITMAP = K_TASK_COUNT / 8;
    u8* area = m.reply_space(BITMAP + 4);
    if (area && m.service_ok(os_get_installed_tasks(area + 4))) m.reply_long(BITMAP + 4);
}
constexpr macro_form installed_tasks_forms[] = {{0xF2, 2, 4, installed_tasks}};

// ---- semaphores ----------------------------------------------------------------

// Taking answers 0x0000 when the semaphore was free and is now set, 0xFFFF
// when it was set already; every other failure is an error reply.
template <u32 (*get)(u32), error_code held>
void get_sema(macro_call& m) {
    const error_code e = static_cast<error_code>(get(m.par16(2)));
    if (e != 0 && e != held) {
        m.error(e);
        return;
    }
    k_put16(m.reply_short(4), e == held ? 0xFFFF : 0x0000);
}
template <u32 (*release)(u32)>
void release_sema(macro_call& m) {
    if (m.service_ok(release(m.par16(2)))) m.ok();
}
constexpr macro_form get_par_sema_forms[] = {
    {0x22, 4, 4, get_sema<os_get_par_sema, K_ERR_PAR_SEMA>}};
constexpr macro_form release_par_sema_forms[] = {{0x02, 4, 2, release_sema<os_release_par_sema>}};
constexpr macro_form get_data_sema_forms[] = {
    {0x22, 4, 4, get_sema<os_get_data_sema, K_ERR_DATA_SEMA>}};
constexpr macro_form release_data_sema_forms[] = {{0x02, 4, 2, release_sema<os_release_data_sema>}};

// ---- running tasks ---------------------------------------------------------------

void wakeup(macro_call& m) {
    if (m.service_ok(os_wakeup_task(m.par16(2), 0))) m.ok();
}
void wakeup_mode(macro_call& m) {
    if (m.service_ok(os_wakeup_task(m.par16(2), m.par8(4)))) m.ok();
}
// 0x0F: task at 4, the timer_start_record at 6.
void start_timer(macro_call& m) {
    if (m.service_ok(os_start_timer_task(m.par16(4), m.data(6)))) m.ok();
}
constexpr macro_form wakeup_forms[] = {{0x02, 4, 2, wakeup},
                                       {0x03, 5, 2, wakeup_mode},
                                       {0x0F, 6 + sizeof(timer_start_record), 2, start_timer}};

// A TI task leaves the timer queue; every other kind goes to sleep.
void sleep_task(macro_call& m) {
    const u16 task = m.par16(2);
    const bool ti =
        task < K_TASK_COUNT && g_tasks[task].main != 0 && g_tasks[task].kind == KOB_TI_TASK;
    if (m.service_ok(ti ? k_dequeue_timer_task(task) : os_sleep_task(task))) m.ok();
}
constexpr macro_form sleep_forms[] = {{0x02, 4, 2, sleep_task}};

void task_status(macro_call& m) {
    u8 state[2] = {};
    if (m.service_ok(os_get_task_state(m.par16(2), state))) m.reply_short(3)[0] = state[0];
}
constexpr macro_form task_status_forms[] = {{0x12, 4, 3, task_status}};

// 0xEE: L at 2, reply capacity at 4, task at 6, function index at 8, the
// parameters from 10. The function writes its reply data behind the 6-byte
// reply head, so the capacity it is given must fit there.
void call_func(macro_call& m) {
    const u32 l = m.long_length();
    const u16 capacity = m.par16(4);
    const u16 task = m.par16(6), index = m.par16(8);
    u8* area = m.reply_space(capacity + 6u);
    if (!area) return;
    u16 par_count = static_cast<u16>(m.data_length(10));
    u16 reply_count = capacity;
    u8* par = const_cast<u8*>(m.data(10));
    const u32 status = task == 0 && index == K_MASTER_LIST_FUNCTION
                           ? k_master_list(&par_count, par, &reply_count, area + 6)
                           : os_call_task_func(task, index, addr_of(&par_count), addr_of(par),
                                               addr_of(&reply_count), addr_of(area + 6));
    if (!m.service_ok(status)) return;
    // A function that claims more than it was given has no data to show.
    if (reply_count > capacity || par_count > l) {
        m.refuse();
        return;
    }
    k_put16(m.reply_long(reply_count + 6u), static_cast<u16>(l - par_count));
}
constexpr macro_form call_func_forms[] = {{0xEE, 10, 4, call_func}};

void call_proc(macro_call& m) {
    if (m.service_ok(os_call_task_proc(m.par16(2), m.par16(4)))) m.ok();
}
constexpr macro_form call_proc_forms[] = {{0x04, 6, 2, call_proc}};

// ---- parameter and data areas --------------------------------------------------

// 0xF6: u16 count at 2, task at 4, u16 offset at 6.
void read_par_block(macro_call& m) {
    const u16 count = m.par16(2);
    u8* area = m.reply_space(count + 4u);
    if (!area) return;
    u8 length[2];
    k_put16(length, count);
    if (m.service_ok(os_read_par_block(m.par16(4), m.par16(6), length, area + 4)))
        m.reply_long(k_get16(length) + 4u);
}
constexpr macro_form read_par_block_forms[] = {{0xF6, 8, 4, read_par_block}};

// 0x0F: task at 4, u16 offset at 6, the data from 8.
void write_par_block(macro_call& m) {
    u8 length[2];
    k_put16(length, static_cast<u16>(m.data_length(8)));
    if (m.service_ok(os_write_par_block(m.par16(4), m.par16(6), length, m.data(8)))) m.ok();
}
constexpr macro_form write_par_block_forms[] = {{0x0F, 8, 2, write_par_block}};

// Scalar reads: task at 2, offset at 4 (u16 for the parameter area, u32 for
// the data area).
template <u32 (*read)(u32, u32, u8*), u32 size, bool wide_offset>
void read_scalar(macro_call& m) {
    u8 v[4] = {};
    const u32 offset = wide_offset ? m.par32(4) : m.par16(4);
    if (m.service_ok(read(m.par16(2), offset, v))) std::memcpy(m.reply_short(2 + size), v, size);
}
// Scalar writes: the value follows the offset.
template <u32 (*write)(u32, u32, u32), u32 size, bool wide_offset>
void write_scalar(macro_call& m) {
    const u32 at = wide_offset ? 8 : 6;
    const u32 offset = wide_offset ? m.par32(4) : m.par16(4);
    const u32 value = size == 1 ? m.par8(at) : size == 2 ? m.par16(at) : m.par32(at);
    if (m.service_ok(write(m.par16(2), offset, value))) m.ok();
}

constexpr macro_form read_data_byte_forms[] = {
    {0x16, 8, 3, read_scalar<os_read_data_byte, 1, true>}};
constexpr macro_form read_data_word_forms[] = {
    {0x26, 8, 4, read_scalar<os_read_data_word, 2, true>}};
constexpr macro_form read_data_dword_forms[] = {
    {0x46, 8, 6, read_scalar<os_read_data_dword, 4, true>}};
constexpr macro_form write_data_byte_forms[] = {
    {0x07, 9, 2, write_scalar<os_write_data_byte, 1, true>}};
constexpr macro_form write_data_word_forms[] = {
    {0x08, 10, 2, write_scalar<os_write_data_word, 2, true>}};
constexpr macro_form write_data_dword_forms[] = {
    {0x0A, 12, 2, write_scalar<os_write_data_dword, 4, true>}};
constexpr macro_form read_par_uchar_forms[] = {
    {0x14, 6, 3, read_scalar<os_read_par_uchar, 1, false>}};
constexpr macro_form read_par_ushort_forms[] = {
    {0x24, 6, 4, read_scalar<os_read_par_ushort, 2, false>}};
constexpr macro_form read_par_ulong_forms[] = {
    {0x44, 6, 6, read_scalar<os_read_par_ulong, 4, false>}};
constexpr macro_form write_par_uchar_forms[] = {
    {0x05, 7, 2, write_scalar<os_write_par_uchar, 1, false>}};
constexpr macro_form write_par_ushort_forms[] = {
    {0x06, 8, 2, write_scalar<os_write_par_ushort, 2, false>}};
constexpr macro_form write_par_ulong_forms[] = {
    {0x08, 10, 2, write_scalar<os_write_par_ulong, 4, false>}};

// 0xF8: u16 count at 2, task at 4, u32 offset at 6; the service cuts the
// count to the area.
void get_data(macro_call& m) {
    const u16 count = m.par16(2);
    u8* area = m.reply_space(count + 4u);
    if (!area) return;
    u8 length[4];
    k_put32(length, count);
    if (m.service_ok(os_read_data_block(m.par16(4), m.par32(6), length, area + 4)))
        m.reply_long(k_get32(length) + 4u);
}
constexpr macro_form get_data_forms[] = {{0xF8, 10, 4, get_data}};

// 0x0F: task at 4, u32 offset at 6, the data from 10.
void set_data(macro_call& m) {
    u8 length[4];
    k_put32(length, m.data_length(10));
    if (m.service_ok(os_write_data_block(m.par16(4), m.par32(6), length, m.data(10)))) m.ok();
}
constexpr macro_form set_data_forms[] = {{0x0F, 10, 2, set_data}};

}  // namespace

K_MACRO_HANDLER(MAC_TASK_INFO, mac_task_info, task_info_forms);
K_MACRO_HANDLER(MAC_TASK_BY_IRQ, mac_task_by_irq, task_by_irq_forms);
K_MACRO_HANDLER(MAC_TASK_BY_PROG, mac_task_by_prog, task_by_prog_forms);
K_MACRO_HANDLER(MAC_INSTALLED_TASKS, mac_installed_tasks, installed_tasks_forms);
K_MACRO_HANDLER(MAC_GET_PAR_SEMA, mac_get_par_sema, get_par_sema_forms);
K_MACRO_HANDLER(MAC_RELEASE_PAR_SEMA, mac_release_par_sema, release_par_sema_forms);
K_MACRO_HANDLER(MAC_GET_DATA_SEMA, mac_get_data_sema, get_data_sema_forms);
K_MACRO_HANDLER(MAC_RELEASE_DATA_SEMA, mac_release_data_sema, release_data_sema_forms);
K_MACRO_HANDLER(MAC_WAKEUP_TASK, mac_wakeup_task, wakeup_forms);
K_MACRO_HANDLER(MAC_SLEEP_TASK, mac_sleep_task, sleep_forms);
K_MACRO_HANDLER(MAC_TASK_STATUS, mac_task_status, task_status_forms);
K_MACRO_HANDLER(MAC_CALL_FUNC, mac_call_func, call_func_forms);
K_MACRO_HANDLER(MAC_CALL_PROC, mac_call_proc, call_proc_forms);
K_MACRO_HANDLER(MAC_READ_PAR_BLOCK, mac_read_par_block, read_par_block_forms);
K_MACRO_HANDLER(MAC_WRITE_PAR_BLOCK, mac_write_par_block, write_par_block_forms);
K_MACRO_HANDLER(MAC_READ_DATA_BYTE, mac_read_data_byte, read_data_byte_forms);
K_MACRO_HANDLER(MAC_READ_DATA_WORD, mac_read_data_word, read_data_word_forms);
K_MACRO_HANDLER(MAC_READ_DATA_DWORD, mac_read_data_dword, read_data_dword_forms);
K_MACRO_HANDLER(MAC_GET_DATA, mac_get_data, get_data_forms);
K_MACRO_HANDLER(MAC_WRITE_DATA_BYTE, mac_write_data_byte, write_data_byte_forms);
K_MACRO_HANDLER(MAC_WRITE_DATA_WORD, mac_write_data_word, write_data_word_forms);
K_MACRO_HANDLER(MAC_WRITE_DATA_DWORD, mac_write_data_dword, write_data_dword_forms);
K_MACRO_HANDLER(MAC_SET_DATA, mac_set_data, set_data_forms);
K_MACRO_HANDLER(MAC_READ_PAR_UCHAR, mac_read_par_uchar, read_par_uchar_forms);
K_MACRO_HANDLER(MAC_READ_PAR_USHORT, mac_read_par_ushort, read_par_ushort_forms);
K_MACRO_HANDLER(MAC_READ_PAR_ULONG, mac_read_par_ulong, read_par_ulong_forms);
K_MACRO_HANDLER(MAC_WRITE_PAR_UCHAR, mac_write_par_uchar, write_par_uchar_forms);
K_MACRO_HANDLER(MAC_WRITE_PAR_USHORT, mac_write_par_ushort, write_par_ushort_forms);
K_MACRO_HANDLER(MAC_WRITE_PAR_ULONG, mac_write_par_ulong, write_par_ulong_forms);
