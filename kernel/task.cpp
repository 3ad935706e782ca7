// The task table, registration and the task services.
#include "task.h"

#include <mutex>
#include <unordered_map>

#include "board/cpu.h"
#include "irq.h"
#include "memory.h"
#include "tick.h"

// Registers tasks under a number and provides the services that read, write and call them by it.
// k_install_task claims an entry of g_tasks, builds a status record from the task's header and
// initialises or starts the task according to its kind; later services find header, areas and
// functions through that entry. A main other than 0 marks an entry as taken. k_tasks_reset clears
// the whole table, so it has to run before k_install_task0 and before registrations. Services
// given a task number cut it to 16 bits and ask check_task before they use the entry.
task_table_entry g_tasks[K_TASK_COUNT];
u32 g_status_table[K_TASK_COUNT];

namespace {

// Status records of tasks whose header names no parameter area: the record
// would otherwise go into the 36 bytes in front of address 0.
task_status_record g_spare_status[K_TASK_COUNT];

// Headers are read here as raw bytes at these offsets, so a change to the layout of task_header
// has to be repeated in them.
constexpr u32 HEADER_FIXED = sizeof(task_header);
constexpr u32 OFF_HIGHEST = 2, OFF_PROGRAM = 4, OFF_KIND = 12, OFF_FLAGS = 13, OFF_SOURCE = 14,
              OFF_DATA = 16, OFF_DATA_SIZE = 20, OFF_PAR = 32, OFF_PAR_SIZE = 36,
              OFF_STATUS_VALUE = 38, OFF_RESULT = 42, OFF_RUNNING = 44;

u8* header_of(u32 task) { return ptr_at<u8>(g_tasks[task].header); }
// This is the highest index, not a count: with 2 there are three entries, and the function table
// takes 12 bytes behind the fixed part.
u16 highest_index(const u8* h) { return k_get16(h + OFF_HIGHEST); }
u32 function_entry(const u8* h, u32 index) { return k_get32(h + HEADER_FIXED + 4 * index); }

// The header's bytes as far as the kernel may read them: the fixed part and
// the function table.
u32 header_length(const u8* h) { return HEADER_FIXED + 4 * (u32{highest_index(h)} + 1); }

// Sources that cannot carry an II task.
bool ii_source_refused(u32 s) {
    return s < K_FIRST_II_SOURCE || s == 12 || s == 15 || s == 26 || s == 32 || s == 33 ||
           s == 70 || s > K_LAST_II_SOURCE;
}

// 0x00DE for a number above 1023, 0x08E0 for a free entry, else 0.
u32 check_task(u32 task) {
    // The range test must come first, because the next line uses the number as an index.
    if (task >= K_TASK_COUNT) return K_ERR_PARAM;
    if (g_tasks[task].main == 0) return K_ERR_TASK_NOT_INSTALLED;
    return 0;
}

// The lowest free task number, 0 when none is free.
u16 lowest_free_task() {
    // Starts at 1 because entry 0 belongs to the kernel, which also leaves 0 free to mean none.
    for (u16 t = 1; t < K_TASK_COUNT; ++t)
        if (g_tasks[t].main == 0) return t;
    return 0;
}

void build_status_record(task_status_record* st, u16 task, const u8* h) {
    const u32 data = k_get32(h + OFF_DATA);
    *st = {};
    st->tag = 1;
    st->length = sizeof(task_status_record);
    st->task = task;
    st->kind = h[OFF_KIND];
    // Clears bits 7 and 1 of the header's flags and keeps the rest: 0x87 becomes 0x05.
    st->flags = static_cast<u8>(h[OFF_FLAGS] & ~0x82u);
    st->irq_source = h[OFF_SOURCE];
    st->par_size = k_get16(h + OFF_PAR_SIZE);
    st->highest_function = highest_index(h);
    st->header = addr_of(h);
    st->status_value = k_get32(h + OFF_STATUS_VALUE);
    st->data_start = data;
    // The end is the first address behind the data area, so it equals the start when the size is
    // 0.
    st->data_end = data + k_get32(h + OFF_DATA_SIZE);
}

}  // namespace

// Only the two tables are cleared; run list, II links and timer queue are not touched here.
void k_tasks_reset() {
    for (u32& s : g_status_table) s = 0;
    for (task_table_entry& e : g_tasks) {
        e = {};
        e.run_shortest = 0xFFFFFFFF;
    }
}

// g_task0 must be filled first: its functions[0] becomes main, and if that were still 0,
// check_task would report task 0 as not installed.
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
    // par_area takes the size of the parameter area from this field.
    e.registration.stored_22 = SPB_SIZE;  // parameter size in place of the stored word
    e.registration.data_size = 0;
}

namespace {
// One lock per task header. A module driver's descriptor heads one task per
// slot: calls from two threads into two of its tasks must not overlap, or
// an entry would read the other call's running-task word. Interrupt context
// and code with interrupts off run as on the single processor, unlocked.
std::recursive_mutex& header_lock(u32 header) {
    // table_lock guards only the lookup; the caller locks the returned mutex afterwards. The map
    // and its mutexes are not deleted, so a returned reference stays valid. The mutexes are
    // recursive so that a task function can call into another task of its own header on the same
    // thread.
    static std::mutex table_lock;
    static auto* table = new std::unordered_map<u32, std::recursive_mutex*>;
    std::lock_guard<std::mutex> g(table_lock);
    std::recursive_mutex*& m = (*table)[header];
    if (!m) m = new std::recursive_mutex;
    return *m;
}
}  // namespace

// Runs a task function with the header's running-task word set to the task, then puts the previous
// number back. If task 5 calls into task 6 of the same header, the word goes 5, 6, 5. The task
// must already have a header, because nothing is checked here.
u32 k_call_in_task(u16 task, u32 function, u32 a, u32 b, u32 c, u32 d) {
    u8* h = header_of(task);
    std::unique_lock<std::recursive_mutex> serial;
    if (!board::cpu_interrupts_are_off())
        serial = std::unique_lock<std::recursive_mutex>(header_lock(addr_of(h)));
    const u16 previous = k_get16(h + OFF_RUNNING);
    k_put16(h + OFF_RUNNING, task);
    // A function address that maps to null is skipped, and the call counts as having returned 0.
    const u32 r = ptr_at<void>(function)
                      ? reinterpret_cast<task_function>(ptr_at<void>(function))(a, b, c, d)
                      : 0;
    k_put16(h + OFF_RUNNING, previous);
    return r;
}

// ---- registration ----------------------------------------------------------------

u32 k_install_task(task_registration_record* record, task_registration_reply* reply) {
    *reply = {};
    // Puts the code both in the reply and in the return value. The reply was cleared before, so a
    // refused registration reports task 0.
    auto refuse = [reply](u32 code) {
        reply->status = code;
        return code;
    };
    const u8* h = ptr_at<const u8>(record->header);
    if (!h) return refuse(K_ERR_PARAM);
    // 1
    if (k_get16(h + OFF_PROGRAM) != record->program) return refuse(K_ERR_PROGRAM_MISMATCH);
    // 2 to 4 and the claim of step 6 are one step: callers in several
    // threads at once never get one number.
    const u32 irq = k_irq_off();
    // Each refusal while interrupts are off has to go through this one; plain refuse would leave
    // them off.
    auto refuse_unlocked = [&](u32 code) {
        k_irq_restore(irq);
        return refuse(code);
    };
    // 2
    if (record->task == 0) record->task = lowest_free_task();
    // 3
    const u16 task = record->task;
    // A 0 here means that no number was free, since step 2 replaced a requested 0. The number
    // chosen stays in the caller's record.
    if (task == 0 || task >= K_TASK_COUNT) return refuse_unlocked(K_ERR_PARAM);
    task_table_entry& e = g_tasks[task];
    if (e.main != 0) return refuse_unlocked(K_ERR_TASK_IN_USE);
    // 4; a header whose main function is 0 is refused as well: its entry
    // would count as free and its number be given out again.
    const u8 kind_bits = h[OFF_KIND] & TASK_KIND_MASK;
    if ((kind_bits != KOB_NI_TASK && kind_bits != KOB_II_TASK && kind_bits != KOB_TI_TASK) ||
        (h[OFF_FLAGS] & TASK_FLAGS_REQUIRED) != TASK_FLAGS_REQUIRED || function_entry(h, 0) == 0)
        return refuse_unlocked(ERR_NOT_IMPLEMENTED);
    // 5: the record goes in front of the parameter area; a header without
    // one (or with one too close to address 0) gets a record of the kernel's.
    const u32 par = k_get32(h + OFF_PAR);
    // The record ends exactly where the parameter area begins, so the task must keep room in front
    // of it. With par 0x1000 the 36 bytes start at 0xFDC.
    task_status_record* st = par >= sizeof(task_status_record)
                                 ? ptr_at<task_status_record>(par - sizeof(task_status_record))
                                 : &g_spare_status[task];
    build_status_record(st, task, h);
    // 7 (the effective kind goes into the copy of step 6)
    const bool header_kind =
        (h[OFF_KIND] & TASK_KIND_VALID) && !(record->flags & TASK_REG_KIND_FROM_RECORD);
    // The header's kind applies if it is marked valid and the caller did not ask for the record's.
    // The record's kind is not limited to the three known ones, which is why the choices below
    // have a branch for others.
    const u16 kind = header_kind ? kind_bits : record->kind;
    u16 source = 0;
    // A TI task has one fixed source. An II task takes the record's source, and the header's when
    // that is 0. An NI task keeps 0, and other kinds take the record's value unchanged.
    if (kind == KOB_TI_TASK)
        source = K_TI_SOURCE;
    else if (kind == KOB_II_TASK)
        source = record->irq_source ? record->irq_source : k_get16(h + OFF_SOURCE);
    else if (kind != KOB_NI_TASK)
        source = record->irq_source;
    // 6
    e.registration = *record;
    // These header values replace what the caller's record held. par_area and data_area take their
    // bounds from them, so the caller cannot widen an area through the record.
    e.registration.program = k_get16(h + OFF_PROGRAM);
    e.registration.stored_22 = k_get16(h + OFF_PAR_SIZE);
    e.registration.data_size = k_get32(h + OFF_DATA_SIZE);
    e.registration.irq_source = source;
    e.kind = static_cast<i16>(kind);
    e.init = highest_index(h) >= 1 ? function_entry(h, 1) : 0;  // entry 1 exists only when n >= 1
    e.header = record->header;
    e.status = addr_of(st);
    e.data = k_get32(h + OFF_DATA);
    e.par = par;
    g_status_table[task] = e.status;
    e.main = function_entry(h, 0);  // last: the entry counts as taken from here on
    // Interrupts are restored before the init function is called, so it does not run inside the
    // claiming step.
    k_irq_restore(irq);
    reply->task = task;

    const bool call_init = (record->flags & TASK_REG_CALL_INIT) && e.init;
    const bool start = record->flags & TASK_REG_START;
    u32 status = 0;
    switch (kind) {
        case KOB_NI_TASK:  // 8
            // Init comes before the append, so that the run list does not name the task before its
            // init has returned.
            if (call_init) k_call_in_task(task, e.init);
            if (start) {
                // With the list full, the task stays installed and its number stays in the reply;
                // only the status reports the failure.
                if (k_ni_append(task, e.main))
                    k_ni_work_arrived();
                else
                    status = K_ERR_NI_LIST_FULL;
            }
            break;
        // The start flag has no effect for this kind: the tick is started and init called, and
        // nothing is queued.
        case KOB_TI_TASK:  // 9
            k_start_tick();
            if (call_init) k_call_in_task(task, e.init);
            break;
        case KOB_II_TASK:  // 10
            // The entry is already claimed, so a task with a refused source stays installed but is
            // neither initialised nor chained.
            if (ii_source_refused(source)) {
                status = K_ERR_IRQ_SOURCE;
                break;
            }
            // The chain number is the source counted from K_FIRST_II_SOURCE, the same value
            // os_get_task_by_irq looks for. It is set even without the start flag, so a task that
            // is not yet chained can be found by its source.
            g_ii_links[task].chain = static_cast<i16>(source - K_FIRST_II_SOURCE);
            if (call_init) k_call_in_task(task, e.init);
            if (start) k_chain_ii_task(task);
            break;
        default:  // 11
            break;
    }
    reply->status = status;
    return status;
}

u32 os_install_task(task_registration_record* record, task_registration_reply* reply) {
    // Without a reply there is nowhere to report to, so this is tested before the record.
    if (!reply) return K_ERR_PARAM;
    if (!record) {
        *reply = {};
        reply->status = K_ERR_PARAM;
        return K_ERR_PARAM;
    }
    return k_install_task(record, reply);
}

// ---- header, state and function calls ---------------------------------------------

u32 os_read_task_header(u32 task_arg, u32 offset_arg, u8* out) {
    const u32 task = task_arg & 0xFFFF;
    const u32 offset = offset_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    // The high byte of the offset picks the area and the low byte the position in it. Offset
    // 0x0104 reads bytes 4 to 7 of the status record; area 2 gives the record's address instead,
    // whatever the low byte is.
    const u32 area = offset >> 8, at = offset & 0xFF;
    if (area > 3) return K_ERR_PARAM;
    if (area == 3) return K_ERR_HEADER_OFFSET;
    const task_table_entry& e = g_tasks[task];
    if (area == 2) {
        if (!e.status) return K_ERR_NO_AREA;
        k_put32(out, e.status);
        return 0;
    }
    const u8* src = ptr_at<const u8>(area == 0 ? e.header : e.status);
    if (!src) return K_ERR_NO_AREA;
    // The four bytes must lie inside the header (fixed part and function
    // table) or the 36-byte status record.
    const u32 length = area == 0 ? header_length(src) : sizeof(task_status_record);
    // For the 36-byte status record, position 32 is the last one accepted; 33 would need a byte
    // behind it.
    if (at + 4 > length) return K_ERR_PARAM;
    for (u32 i = 0; i < 4; ++i) out[i] = src[at + i];
    return 0;
}

u32 os_get_task_state(u32 task_arg, u8* out) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    // The meaning depends on the kind: for an NI task the number of its entries in the run list,
    // for the others 1 when linked into their chain or queue and 0 when not.
    u16 state = 0;
    const i16 kind = g_tasks[task].kind;
    if (kind == KOB_NI_TASK) {
        const u16 n = spb_get16(SPB_NI_LIST_LENGTH);
        for (u32 i = 0; i < n; ++i)
            if (g_ni_run_list[i].task == task) ++state;
    } else if (kind == KOB_II_TASK) {
        state = g_ii_links[task].next != 0xFFFF ? 1 : 0;
    } else if (task != 0) {  // entry 0 of the timer queue is its sentinel
        state = g_timer_queue[task].next != K_NOT_QUEUED ? 1 : 0;
    }
    k_put16(out, state);
    return 0;
}

namespace {
// The function of an index, or 0 when the index is above the highest or the
// entry is empty.
u32 task_function_at(u32 task, u32 index) {
    // Task 0 is the kernel: its table holds markers, not functions.
    if (task == 0) return 0;
    const u8* h = header_of(task);
    if (!h || index > highest_index(h)) return 0;
    return function_entry(h, index);
}
}  // namespace

// The function's own return value is dropped; 0 only says that it was called.
u32 os_call_task_proc(u32 task_arg, u32 index_arg) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    const u32 fn = task_function_at(task, index_arg & 0xFFFF);
    if (!fn) return K_ERR_FUNCTION_INDEX;
    k_call_in_task(static_cast<u16>(task), fn);
    return 0;
}

// The 16-bit result comes back through the same return value as the error codes.
u32 os_call_task_func(u32 task_arg, u32 index_arg, u32 a, u32 b, u32 c, u32 d) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    const u32 fn = task_function_at(task, index_arg & 0xFFFF);
    if (!fn) return K_ERR_FUNCTION_INDEX;
    u8* h = header_of(task);
    // Cleared so that no result of an earlier call remains. The function may store its own result
    // in this header word; with TASK_FLAG_KEEP_RESULT its return value, cut to 16 bits, overwrites
    // that. Without the flag, the caller gets what the function stored, or 0.
    k_put16(h + OFF_RESULT, 0);
    const u16 result = static_cast<u16>(k_call_in_task(static_cast<u16>(task), fn, a, b, c, d));
    if (h[OFF_FLAGS] & TASK_FLAG_KEEP_RESULT) k_put16(h + OFF_RESULT, result);
    return k_get16(h + OFF_RESULT);
}

// ---- parameter and data areas ------------------------------------------------------

namespace {

struct area {
    u8* base;  // null = no area
    u32 size;
};
area par_area(u32 task) {
    // The size is the copy made at registration, so a later change in the header does not move the
    // bounds.
    return {ptr_at<u8>(g_tasks[task].par), g_tasks[task].registration.stored_22};
}
area data_area(u32 task) {
    return {ptr_at<u8>(g_tasks[task].data), g_tasks[task].registration.data_size};
}

// Reads or writes width bytes at offset; 0x0204 when they pass the end.
u32 area_read(area a, u32 offset, u32 width, u8* out) {
    if (!a.base) return K_ERR_NO_AREA;
    // The sum is in 64 bits, so an offset near 0xFFFFFFFF cannot wrap into the area. In an area of
    // 10 bytes a 4-byte access is accepted at offset 6 and refused at 7.
    if (u64{offset} + width > a.size) return K_ERR_AREA_OFFSET;
    for (u32 i = 0; i < width; ++i) out[i] = a.base[offset + i];
    return 0;
}
u32 area_write(area a, u32 offset, u32 width, u32 value) {
    if (!a.base) return K_ERR_NO_AREA;
    if (u64{offset} + width > a.size) return K_ERR_AREA_OFFSET;
    // Stores the low byte first and drops what exceeds the width: 0x1234 written with width 1
    // stores 0x34.
    for (u32 i = 0; i < width; ++i) a.base[offset + i] = static_cast<u8>(value >> (8 * i));
    return 0;
}
// A block cut to the end of the area; the cut length is returned.
u32 cut_length(area a, u32 offset, u32 length) {
    // With size 100, offset 90 and length 20 the result is 10. The offset is tested first, because
    // a.size - offset would wrap for an offset past the end.
    return offset >= a.size ? 0 : std::min(length, a.size - offset);
}

// The scalar services of one area: Area picks it, Mask the offset's width
// (u16 for parameters, u32 for data).
template <area (*Area)(u32), u32 Mask, u32 Width>
u32 scalar_read(u32 task_arg, u32 offset, u8* out) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    return area_read(Area(task), offset & Mask, Width, out);
}
template <area (*Area)(u32), u32 Mask, u32 Width>
u32 scalar_write(u32 task_arg, u32 offset, u32 value) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    return area_write(Area(task), offset & Mask, Width, value);
}
// Parameter offsets are cut to 16 bits before the bounds check, so 0x10004 addresses byte 4; data
// offsets keep all 32 bits.
template <u32 Width>
constexpr auto par_read = scalar_read<par_area, 0xFFFF, Width>;
template <u32 Width>
constexpr auto par_write = scalar_write<par_area, 0xFFFF, Width>;
template <u32 Width>
constexpr auto data_read = scalar_read<data_area, 0xFFFFFFFF, Width>;
template <u32 Width>
constexpr auto data_write = scalar_write<data_area, 0xFFFFFFFF, Width>;

}  // namespace

namespace {
// The address of an offset in an area, in the current view; offset = size
// is accepted.
u32 area_pointer(area a, u32 offset, u8* address) {
    if (!a.base) return K_ERR_NO_AREA;
    if (offset > a.size) return K_ERR_AREA_OFFSET;
    // The address is changed only for the uncached view; otherwise it goes out in the view in
    // which the task's header gave it.
    u32 p = addr_of(a.base) + offset;
    if (g_cache_view == K_VIEW_UNCACHED) p = k_to_uncached(p);
    k_put32(address, p);
    return 0;
}
}  // namespace

u32 os_get_par_pointer(u32 task_arg, u32 offset, u8* address) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    return area_pointer(par_area(task), offset & 0xFFFF, address);
}

u32 k_get_data_pointer(u32 task_arg, u32 offset, u8* address) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    return area_pointer(data_area(task), offset, address);
}

u32 os_read_par_uchar(u32 task, u32 offset, u8* out) { return par_read<1>(task, offset, out); }
u32 os_read_par_ushort(u32 task, u32 offset, u8* out) { return par_read<2>(task, offset, out); }
u32 os_read_par_ulong(u32 task, u32 offset, u8* out) { return par_read<4>(task, offset, out); }
u32 os_write_par_uchar(u32 task, u32 offset, u32 value) {
    return par_write<1>(task, offset, value);
}
u32 os_write_par_ushort(u32 task, u32 offset, u32 value) {
    return par_write<2>(task, offset, value);
}
u32 os_write_par_ulong(u32 task, u32 offset, u32 value) {
    return par_write<4>(task, offset, value);
}

// Unlike the block write, this does not shorten the request: the whole length must fit or nothing
// is copied. length_io is only read, and a missing area and a range past the end give the same
// code.
u32 os_read_par_block(u32 task_arg, u32 offset_arg, u8* length_io, u8* out) {
    const u32 task = task_arg & 0xFFFF;
    const u32 offset = offset_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    const area a = par_area(task);
    const u32 length = k_get16(length_io);
    if (!a.base || offset + length > a.size) return K_ERR_NO_AREA;
    std::memmove(out, a.base + offset, length);
    return 0;
}

// Writes as much as fits and returns that length through length_io. An offset at or past the end
// succeeds with length 0, so callers have to look at the length as well as the code.
u32 os_write_par_block(u32 task_arg, u32 offset_arg, u8* length_io, const u8* data) {
    const u32 task = task_arg & 0xFFFF;
    const u32 offset = offset_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    const area a = par_area(task);
    if (!a.base) {
        k_put16(length_io, 0);
        return K_ERR_NO_AREA;
    }
    const u32 n = cut_length(a, offset, k_get16(length_io));
    std::memmove(a.base + offset, data, n);
    k_put16(length_io, static_cast<u16>(n));
    return 0;
}

u32 os_read_data_byte(u32 task, u32 offset, u8* out) { return data_read<1>(task, offset, out); }
u32 os_read_data_word(u32 task, u32 offset, u8* out) { return data_read<2>(task, offset, out); }
u32 os_read_data_dword(u32 task, u32 offset, u8* out) { return data_read<4>(task, offset, out); }
u32 os_write_data_byte(u32 task, u32 offset, u32 value) {
    return data_write<1>(task, offset, value);
}
u32 os_write_data_word(u32 task, u32 offset, u32 value) {
    return data_write<2>(task, offset, value);
}
u32 os_write_data_dword(u32 task, u32 offset, u32 value) {
    return data_write<4>(task, offset, value);
}

namespace {
// One body for both directions: with out set it reads from the area, otherwise it writes from in.
// The length is cut to the end of the area and handed back as 32 bits.
u32 data_block(u32 task_arg, u32 offset, u8* length_io, u8* out, const u8* in) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    const area a = data_area(task);
    if (!a.base) {
        k_put32(length_io, 0);
        return K_ERR_NO_AREA;
    }
    const u32 n = cut_length(a, offset, k_get32(length_io));
    if (out)
        std::memmove(out, a.base + offset, n);
    else
        std::memmove(a.base + offset, in, n);
    // Tells the caller how many bytes were really moved, which may be 0 although the call
    // succeeds.
    k_put32(length_io, n);
    return 0;
}
}  // namespace

u32 os_read_data_block(u32 task, u32 offset, u8* length_io, u8* out) {
    return data_block(task, offset, length_io, out, nullptr);
}
u32 os_write_data_block(u32 task, u32 offset, u8* length_io, const u8* data) {
    return data_block(task, offset, length_io, nullptr, data);
}

// ---- lookups ------------------------------------------------------------------------

u32 os_get_task_status_record(u32 task_arg, u8* address) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    // The address goes out as stored, without a change to the current view.
    k_put32(address, g_tasks[task].status);
    return 0;
}

// Finds the lowest-numbered installed task with this source. Finding none is no error: the call
// still returns 0, with task 0xFFFF and found 0.
u32 os_get_task_by_irq(u32 source, u8* task_out, u8* found_out) {
    if (source < K_FIRST_II_SOURCE || source > 113) return K_ERR_PARAM;
    const i16 chain = static_cast<i16>(source - K_FIRST_II_SOURCE);
    // The test of main leaves out free entries, whose link may still hold a chain number.
    for (u32 t = 0; t < K_TASK_COUNT; ++t)
        if (g_ii_links[t].chain == chain && g_tasks[t].main != 0) {
            k_put16(task_out, static_cast<u16>(t));
            k_put16(found_out, 1);
            return 0;
        }
    k_put16(task_out, 0xFFFF);
    k_put16(found_out, 0);
    return 0;
}

// Occurrence 0 or 0xFFFF counts all matches and reports the last one; another value stops at that
// match. With matches at tasks 3, 7 and 9, occurrence 2 gives task 7 and count 2, and 0 gives task
// 9 and count 3. Occurrence 5 also gives 9 and 3, so the caller must compare the count.
u32 os_find_task_by_prog(u32 program_arg, u32 occurrence_arg, u8* task_out, u8* count_out) {
    const u16 program = static_cast<u16>(program_arg);
    const u16 occurrence = static_cast<u16>(occurrence_arg);
    u16 task = 0, count = 0;
    for (u32 t = 0; t < K_TASK_COUNT; ++t) {
        if (g_tasks[t].registration.program != program) continue;
        ++count;
        task = static_cast<u16>(t);
        if (occurrence != 0 && occurrence != 0xFFFF && count == occurrence) break;
    }
    k_put16(task_out, task);
    k_put16(count_out, count);
    return 0;
}

// Fills a bit map of K_TASK_COUNT / 8 bytes, for which the caller must have room. The highest bit
// comes first: task 10 is bit 0x20 of byte 1.
u32 os_get_installed_tasks(u8* out) {
    for (u32 i = 0; i < K_TASK_COUNT / 8; ++i) out[i] = 0;
    for (u32 t = 0; t < K_TASK_COUNT; ++t)
        if (t == 0 || g_tasks[t].main != 0) out[t / 8] |= static_cast<u8>(0x80 >> (t % 8));
    return 0;
}

// ---- semaphores ---------------------------------------------------------------------

namespace {
// Does not wait: if the bit is already set, the held code comes back at once and the caller has to
// try again. The bit lives in the task's status record, next to its other flags.
u32 get_sema(u32 task_arg, u8 bit, u32 held) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    task_status_record* st = k_task_status(task);
    if (st->flags & bit) return held;
    st->flags |= bit;
    return 0;
}
// Clears just the given bit, so the other semaphore of the task stays as it is. Releasing one that
// is not held also returns 0.
u32 release_sema(u32 task_arg, u8 bit) {
    const u32 task = task_arg & 0xFFFF;
    if (u32 r = check_task(task)) return r;
    k_task_status(task)->flags &= static_cast<u8>(~bit);
    return 0;
}
}  // namespace

u32 os_get_par_sema(u32 task) { return get_sema(task, TASK_STATUS_PAR_SEMA, K_ERR_PAR_SEMA); }
u32 os_release_par_sema(u32 task) { return release_sema(task, TASK_STATUS_PAR_SEMA); }
u32 os_get_data_sema(u32 task) { return get_sema(task, TASK_STATUS_DATA_SEMA, K_ERR_DATA_SEMA); }
u32 os_release_data_sema(u32 task) { return release_sema(task, TASK_STATUS_DATA_SEMA); }

K_OS_CALL(OS_INSTALL_TASK, os_install_task);
K_OS_CALL(OS_READ_TASK_HEADER, os_read_task_header);
K_OS_CALL(OS_GET_TASK_STATE, os_get_task_state);
K_OS_CALL(OS_CALL_TASK_PROC, os_call_task_proc);
K_OS_CALL(OS_CALL_TASK_FUNC, os_call_task_func);
K_OS_CALL(OS_GET_PAR_POINTER, os_get_par_pointer);
K_OS_CALL(OS_READ_PAR_UCHAR, os_read_par_uchar);
K_OS_CALL(OS_READ_PAR_USHORT, os_read_par_ushort);
K_OS_CALL(OS_READ_PAR_ULONG, os_read_par_ulong);
K_OS_CALL(OS_READ_PAR_BLOCK, os_read_par_block);
K_OS_CALL(OS_WRITE_PAR_UCHAR, os_write_par_uchar);
K_OS_CALL(OS_WRITE_PAR_USHORT, os_write_par_ushort);
K_OS_CALL(OS_WRITE_PAR_ULONG, os_write_par_ulong);
K_OS_CALL(OS_WRITE_PAR_BLOCK, os_write_par_block);
K_OS_CALL(OS_READ_DATA_BYTE, os_read_data_byte);
K_OS_CALL(OS_READ_DATA_WORD, os_read_data_word);
K_OS_CALL(OS_READ_DATA_DWORD, os_read_data_dword);
K_OS_CALL(OS_READ_DATA_BLOCK, os_read_data_block);
K_OS_CALL(OS_WRITE_DATA_BYTE, os_write_data_byte);
K_OS_CALL(OS_WRITE_DATA_WORD, os_write_data_word);
K_OS_CALL(OS_WRITE_DATA_DWORD, os_write_data_dword);
K_OS_CALL(OS_WRITE_DATA_BLOCK, os_write_data_block);
K_OS_CALL(OS_GET_TASK_STATUS_RECORD, os_get_task_status_record);
K_OS_CALL(OS_GET_TASK_BY_IRQ, os_get_task_by_irq);
K_OS_CALL(OS_FIND_TASK_BY_PROG, os_find_task_by_prog);
K_OS_CALL(OS_GET_PAR_SEMA, os_get_par_sema);
K_OS_CALL(OS_RELEASE_PAR_SEMA, os_release_par_sema);
K_OS_CALL(OS_GET_DATA_SEMA, os_get_data_sema);
K_OS_CALL(OS_RELEASE_DATA_SEMA, os_release_data_sema);
K_OS_CALL(OS_GET_INSTALLED_TASKS, os_get_installed_tasks);
