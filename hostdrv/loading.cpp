// Loading module drivers and task libraries into the interrupt chain: the
// handler table and its two loads, the slot driver load of HOST_LOAD_MDD and
// the task library install of HOST_LOAD_TASK.
#include <cstddef>
#include <cstring>

#include "peku/driver_search.h"
#include "peku/eeprom_layout.h"
#include "peku/mdd.h"
#include "peku/module_bus.h"
#include "pkd.h"

namespace {

constexpr char16_t ISR_ENTRY[] = u"ISRHandler";
// The EEPROM bytes the slot load reads: the identification of the main header.
constexpr u32 IDENT_BYTES = 32;
constexpr u32 EE_MODULE_ID = offsetof(eeprom_main_header, module_type);
constexpr u32 EE_VARIANT = offsetof(eeprom_main_header, variant);
constexpr u32 EE_REVISION = offsetof(eeprom_main_header, revision);
constexpr u16 MODULE_ID_CPU_ALIAS = 6, MODULE_ID_CPU = 0x0600;
constexpr u16 PAR_SLOT = offsetof(mdd_parameter_area, slot);
constexpr u16 PAR_INSTANCE = offsetof(mdd_parameter_area, instance);

struct handler_lock {
    handler_lock() { EnterCriticalSection(&g_pkd.handler_lock); }
    ~handler_lock() { LeaveCriticalSection(&g_pkd.handler_lock); }
    handler_lock(const handler_lock&) = delete;
    handler_lock& operator=(const handler_lock&) = delete;
};

// The entry of the library loaded under key-a and key-b, the lock held.
// Key-a 0 is an install that lets the kernel choose the task number: it names
// no loaded instance, so each such install loads its own file.
const pkd_handler_entry* find_loaded(u32 key_a, u32 key_b) {
    if (key_a == 0) return nullptr;
    for (const pkd_handler_entry& e : g_pkd.handler_table)
        if (e.key_b != 0 && e.key_b == key_b && e.key_a == key_a) return &e;
    return nullptr;
}

pkd_handler_entry* find_free() {
    for (pkd_handler_entry& e : g_pkd.handler_table)
        if (e.key_b == 0) return &e;
    return nullptr;
}

// FNV-1a of the case-folded last component of a path.
u32 file_hash(const char16_t* path) {
    const char16_t* name = path;
    for (const char16_t* p = path; *p; ++p)
        if (*p == u'\\' || *p == u'/') name = p + 1;
    u32 h = 2166136261u;
    for (const char16_t* p = name; *p; ++p) {
        const char16_t c = (*p >= u'A' && *p <= u'Z') ? static_cast<char16_t>(*p + 32) : *p;
        h = (h ^ c) * 16777619u;
    }
    return h;
}

void store(pkd_handler_entry* e, u32 key_b, u32 key_a, u32 instance, u32 file) {
    *e = {key_b, key_a, instance};
    g_pkd.handler_file[e - g_pkd.handler_table] = file;
}

bool file_missing(DWORD error) {
    return error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ||
           error == ERROR_PATH_NOT_FOUND;
}

// LoadIntChainHandler of the path, then of "\" + path; *missing tells
// whether both failed because there was no such file.
HANDLE load_with_retry(const char16_t* path, bool* missing) {
    *missing = false;
    HANDLE h = LoadIntChainHandler(path, ISR_ENTRY, 0);
    if (h) return h;
    const bool first_missing = file_missing(GetLastError());
    // The retry's path: a backslash, up to 256 characters and the terminator.
    char16_t retry[PKD_LOAD_PATH_CHARS + 2];
    retry[0] = u'\\';
    u32 n = 0;
    while (n < PKD_LOAD_PATH_CHARS && path[n]) {
        retry[n + 1] = path[n];
        ++n;
    }
    retry[n + 1] = 0;
    h = LoadIntChainHandler(retry, ISR_ENTRY, 0);
    if (h) return h;
    *missing = first_missing && file_missing(GetLastError());
    return nullptr;
}

}  // namespace

namespace {
// The request's keys and its path, terminated, in an aligned buffer.
struct load_request_copy {
    u16 key_a, key_b;
    char16_t path[PKD_LOAD_PATH_CHARS];
    explicit load_request_copy(const pkd_load_request* request) {
        pkd_load_request r;
        std::memcpy(&r, request, sizeof r);
        key_a = r.key_a;
        key_b = r.key_b;
        std::memcpy(path, reinterpret_cast<const u8*>(request) + offsetof(pkd_load_request, path),
                    sizeof path);
        path[PKD_LOAD_PATH_CHARS - 1] = 0;
    }
};
}  // namespace

BOOL pkd_load_handler_ex(const pkd_load_request* request, pkd_load_result* result) {
    *result = {};
    const load_request_copy r(request);
    handler_lock lock;
    // A program under its task number: the same library, loaded before.
    if (const pkd_handler_entry* e = find_loaded(r.key_a, r.key_b)) {
        result->instance = e->instance;
        return TRUE;
    }
    // Key-b 0 would store a free entry.
    if (r.key_b == 0) return FALSE;
    pkd_handler_entry* free_entry = find_free();
    if (!free_entry) return FALSE;
    bool missing = false;
    HANDLE h = load_with_retry(r.path, &missing);
    if (!h) return missing ? TRUE : FALSE;  // a missing file: TRUE with instance 0
    store(free_entry, r.key_b, r.key_a, addr_of(h), file_hash(r.path));
    result->instance = addr_of(h);
    result->loaded = true;
    return TRUE;
}

BOOL pkd_load_handler(const pkd_load_request* request, u32* instance) {
    pkd_load_result r;
    const BOOL ok = pkd_load_handler_ex(request, &r);
    *instance = r.instance;
    return ok;
}

BOOL pkd_load_shared_handler(const pkd_load_request* request, u32* instance) {
    *instance = 0;
    const load_request_copy r(request);
    handler_lock lock;
    for (const pkd_handler_entry& e : g_pkd.handler_table)
        if (e.key_b != 0 && e.key_a == r.key_a) {
            *instance = e.instance;
            return TRUE;
        }
    if (r.key_b == 0) return FALSE;
    pkd_handler_entry* free_entry = find_free();
    if (!free_entry) return FALSE;
    // The library loaded for another slot serves this one too: the same
    // key-b and, with a path, the same file.
    const u32 file = file_hash(r.path);
    for (u32 i = 0; i < PKD_HANDLER_ENTRIES; ++i) {
        const pkd_handler_entry& e = g_pkd.handler_table[i];
        if (e.key_b == r.key_b && e.instance != 0 &&
            (r.path[0] == 0 || g_pkd.handler_file[i] == file)) {
            store(free_entry, r.key_b, r.key_a, e.instance, g_pkd.handler_file[i]);
            *instance = e.instance;
            return TRUE;
        }
    }
    if (r.path[0] == 0) return FALSE;
    HANDLE h = LoadIntChainHandler(r.path, ISR_ENTRY, 0);
    if (!h) return FALSE;
    store(free_entry, r.key_b, r.key_a, addr_of(h), file);
    *instance = addr_of(h);
    return TRUE;
}

bool pkd_handler_loaded(u16 key_a, u16 key_b) {
    handler_lock lock;
    return find_loaded(key_a, key_b) != nullptr;
}

void pkd_forget_handler(u32 key_a, u32 instance) {
    handler_lock lock;
    for (pkd_handler_entry& e : g_pkd.handler_table)
        if (e.key_b != 0 && e.key_a == key_a && e.instance == instance) {
            store(&e, 0, 0, 0, 0);
            FreeIntChainHandler(ptr_at<void>(instance));
            return;
        }
}

const module_type_entry* pkd_find_module_type(u16 key, u16 variant) {
    return peku::find_module_type(peku::MODULE_TYPES_KERNEL, key, variant);
}

namespace {

struct module_identity_read {
    u16 id = MODULE_ID_NONE;
    u16 variant = 0;
    u16 letter = 0;
};

// Step 2 of the slot load: the module's window, then its identity from the
// EEPROM or, for a blank one, from its registers.
error_code identify_module(u16 e, module_identity_read* m) {
    u16 window = 0;
    if (error_code err = pkd_read_module_word(e, MREG_WINDOW, &window)) return err;
    if (!(window & 1)) return ERR_BASE_ADDRESS;
    u8 ee[IDENT_BYTES];
    if (error_code err = pkd_read_module_bytes(e, 0, IDENT_BYTES, ee)) return err;
    const u16 ee_id = pkd_get16(ee + EE_MODULE_ID), ee_variant = pkd_get16(ee + EE_VARIANT);
    if (ee_id != 0 && ee_id != 0xFFFF && ee_variant != 0xFFFF) {
        m->id = ee_id;
        m->variant = ee_variant;
        m->letter = static_cast<u16>((pkd_get16(ee + EE_REVISION) + 0x40) & 0xFF);
        return ERR_OK;
    }
    u16 id = 0, variant = 0, revision = 0;
    if (error_code err = pkd_read_module_word(e, MREG_TYPE, &id)) return err;
    if (id == 0) return ERR_MODULE_UNKNOWN;
    if (id == MODULE_ID_CPU_ALIAS) id = MODULE_ID_CPU;
    if (error_code err = pkd_read_module_word(e, MREG_VARIANT, &variant)) return err;
    u8 variant_high = 0;
    if (error_code err = pkd_read_module_bytes(e, EE_VARIANT + 1, 1, &variant_high)) return err;
    if (error_code err = pkd_read_module_word(e, MREG_REVISION, &revision)) return err;
    m->id = id;
    m->variant = static_cast<u16>(variant + 256 * variant_high);
    m->letter = static_cast<u16>(0x40 + ((revision >> 3) & 0x1F));
    return ERR_OK;
}

// Step 6: the driver's revision list must hold the module.
error_code check_revision(HANDLE instance, const module_type_entry* row,
                          const module_identity_read& m) {
    for (u32 index = 0; index < MDD_REVISION_ROWS_MAX; ++index) {
        mdd_revision_answer a{};
        DWORD got = 0;
        if (!KernelLibIoControl(instance, IOCTL_MDD_GET_REVISION, &index, sizeof index, &a,
                                sizeof a, &got))
            return ERR_NOT_INSTALLED;
        if (a.letter == m.letter && a.variant == m.variant && a.module_id == m.id &&
            a.key == row->key)
            return ERR_OK;
        if (a.letter == MDD_REVISION_END && a.variant == MDD_REVISION_END) return ERR_MDD_VARIANT;
    }
    return ERR_MDD_VARIANT;
}

// Whether task runs program (a registration refused with ERR_TASK_IN_USE that found
// the slot's driver already registered). Occurrence 0 answers the program's
// task count and its last task, occurrence n its n-th task (and n as the
// count, which therefore is not taken from those answers).
bool task_runs_program(u16 task, u16 program) {
    u16 count = 0, found = 0;
    if (pkd_find_task_by_prog(0, program, &count, &found)) return false;
    for (u16 n = 1; n <= count && found != task; ++n) {
        u16 counted = 0;
        if (pkd_find_task_by_prog(n, program, &counted, &found)) return false;
    }
    return count != 0 && found == task;
}

}  // namespace

error_code pkd_load_slot_mdd(u16 bus, u16 slot, u16 par30, u16 key) {
    const u16 e = pkd_slot_address(bus, slot);
    module_identity_read m;
    if (mdd_key_has_module(key)) {
        if (error_code err = identify_module(e, &m)) return err;
    }
    const module_type_entry* row = pkd_find_module_type(key, m.variant);
    if (!row) return ERR_PROGRAM_MISSING;
    if (row->module_id != m.id) return ERR_MDD_TYPE;

    char16_t path[peku::DRIVER_PATH_CHARS];
    if (peku::find_driver_file(path, row->file) != ERR_OK) return ERR_PROGRAM_MISSING;
    const std::size_t path_chars = peku::wlen(path) + 1;
    if (path_chars > PKD_LOAD_PATH_CHARS) return ERR_PROGRAM_MISSING;
    const u16 key_a = mdd_task_number(key, e);
    pkd_load_request request{};
    request.key_a = key_a;
    request.key_b = key;
    std::memcpy(reinterpret_cast<u8*>(&request) + offsetof(pkd_load_request, path), path,
                path_chars * 2);
    u32 instance_word = 0;
    if (!pkd_load_shared_handler(&request, &instance_word) || instance_word == 0)
        return ERR_NOT_INSTALLED;
    HANDLE instance = ptr_at<void>(instance_word);

    if (mdd_key_has_module(key)) {
        if (error_code err = check_revision(instance, row, m)) return err;
    }

    u32 init = 0, descriptor = 0;
    DWORD got = 0;
    if (!KernelLibIoControl(instance, IOCTL_MDD_GET_INIT, nullptr, 0, &init, sizeof init, &got) ||
        !KernelLibIoControl(instance, IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, &got) ||
        !KernelLibIoControl(instance, IOCTL_MDD_GET_DESCRIPTOR, const_cast<u16*>(&key_a),
                            sizeof key_a, &descriptor, sizeof descriptor, &got))
        return ERR_NOT_INSTALLED;
    if (descriptor == MDD_NO_DESCRIPTOR) return ERR_NOT_ENOUGH_MEMORY;
    if (!(*ptr_at<u8>(descriptor + offsetof(task_header, flags)) & MDD_DESCRIPTOR_CURRENT))
        return ERR_MDD_VERSION;

    task_registration_record reg{};
    reg.value = init;
    reg.header = descriptor;
    reg.program = key;
    reg.task = key_a;
    reg.flags = MDD_TASK_FLAGS;
    task_registration_reply reply{};
    if (!pkd_kernel_call(IOCTL_K_INSTALL_TASK, &reg, sizeof reg, &reply, sizeof reply, &got))
        return ERR_NOT_INSTALLED;
    // A task number already taken is the slot's driver only when that task
    // runs this driver's program; any other refusal is the answer.
    const error_code status = static_cast<error_code>(reply.status);
    if (status == ERR_TASK_IN_USE) {
        if (!task_runs_program(key_a, key)) return status;
    } else if (status != ERR_OK) {
        return status;
    }

    if (error_code err = pkd_write_par_ushort(key_a, PAR_SLOT, e)) return err;
    if (error_code err = pkd_write_par_ushort(key_a, PAR_INSTANCE, par30)) return err;
    if (error_code err = pkd_call_proc(key_a, SVC_START)) return err;
    u8 state = 0;
    pkd_read_par_uchar(key_a, 0, &state);
    return state == MDD_STATE_STARTED ? ERR_OK : ERR_MDD_NOT_STARTED;
}

error_code pkd_install_from_record(const task_install_record* record, u16* task) {
    task_install_record r;
    std::memcpy(&r, record, sizeof r);
    const char* name = ptr_at<const char>(r.file_name);
    u32 length = 0;
    while (name && length <= TASK_FILE_NAME_MAX && name[length]) ++length;
    if (!name || length > TASK_FILE_NAME_MAX) return ERR_PATH_TOO_LONG;
    if (r.task_kind != KOB_NI_TASK && r.task_kind != KOB_II_TASK && r.task_kind != KOB_TI_TASK)
        return ERR_TASK_TYPE;

    pkd_load_request request{};
    request.key_a = r.task_number;
    request.key_b = r.program;
    for (u32 i = 0; i < length; ++i) request.path[i] = static_cast<u8>(name[i]);
    pkd_load_result loaded;
    if (!pkd_load_handler_ex(&request, &loaded)) return ERR_NOT_INSTALLED;
    if (loaded.instance == 0) return ERR_FILE_NOT_FOUND;
    HANDLE instance = ptr_at<void>(loaded.instance);

    // A load of this call that does not end installed is undone: the entry
    // freed and the library dropped, so that a later try loads afresh.
    auto fail = [&]() {
        if (loaded.loaded) pkd_forget_handler(request.key_a, loaded.instance);
        return ERR_TASK_NOT_INSTALLED;
    };
    u32 zero = 0, word0 = 0, word1 = 0;
    DWORD got = 0;
    if (!KernelLibIoControl(instance, IOCTL_MDD_GET_INIT, &zero, sizeof zero, &word0, sizeof word0,
                            &got) ||
        !KernelLibIoControl(instance, IOCTL_MDD_INIT, &zero, sizeof zero, &word0, sizeof word0,
                            &got) ||
        !KernelLibIoControl(instance, IOCTL_MDD_GET_DESCRIPTOR, &zero, sizeof zero, &word1,
                            sizeof word1, &got))
        return fail();

    task_registration_record reg{};
    reg.value = word0;
    reg.header = word1;
    reg.program = r.program;
    reg.stored_10 = r.program_high;
    reg.task = r.task_number;
    reg.kind = r.task_kind;
    reg.level = r.level;
    reg.irq_source = r.interrupt;
    reg.flags = r.flags;
    reg.data_size = r.data_size;
    task_registration_reply reply{};
    if (!pkd_kernel_call(IOCTL_K_INSTALL_TASK, &reg, sizeof reg, &reply, sizeof reply, &got))
        return fail();
    // A refusal of the kernel is the answer; the library stays loaded for a
    // later try, as a driver does after a later step fails.
    if (const error_code status = static_cast<error_code>(reply.status)) return status;
    if (task) *task = reply.task;
    return ERR_OK;
}
