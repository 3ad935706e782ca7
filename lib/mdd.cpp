// Kernel and module-driver loading: kob_load_vyk makes sure the kernel
// answers (registering the host driver when there is none); kob_load_mdd
// loads the driver for one slot and keeps an mdd_record for it, on the
// kernel road (link kind 6: the host driver loads the file into the
// interrupt chain, the library checks, initialises, registers and starts
// it) or on the device road (link kind 5: a Windows CE stream device named
// after the module code).
#include <pkfuncs.h>

#include <cstddef>
#include <cstring>

#include "errors.h"
#include "kobwce.h"
#include "library.h"
#include "peku/driver_search.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/module_bus.h"
#include "peku/module_types.h"

namespace {

constexpr char KERNEL_NAME_PREFIX[] = "ROM";
constexpr u32 KERNEL_NAME_MAX = 256;
constexpr char16_t HOST_DRIVER_FILE[] = u"pekuist.dll";

// The interrupt manager older kernels need before any driver.
constexpr u32 IRQ_MANAGER_KERNEL = 0x01440000;  // kernels below 1.D
constexpr char16_t IRQ_MANAGER_FILE[] = u"intserv_peku.dll";
constexpr u16 PROG_IRQ_MANAGER = 0xA00F;
constexpr u16 IRQ_MANAGER_TASK = 101;
constexpr u16 IRQ_MANAGER_SOURCE = 44;
constexpr u16 IRQ_MANAGER_FLAGS = 0x3E00;

// The start of a driver task: its parameter words of the loaders.
constexpr u16 PAR_SLOT_ADDRESS = offsetof(mdd_parameter_area, slot);
constexpr u16 PAR_INSTANCE = offsetof(mdd_parameter_area, instance);
constexpr DWORD OS_ERROR_NO_DEVICE = 55;

constexpr bool usable(u32 handle) { return handle != 0 && handle != LIB_NO_KERNEL; }

bool identify_kernel(u32 kernel) {
    kernel_identity_record id{};
    return KernelLibIoControl(lib_as_handle(kernel), IOCTL_K_IDENTIFY, nullptr, 0, &id, sizeof id,
                              nullptr);
}

// The row of the connection's road for the key; for key 0x8015 the module
// at the slot address decides between A15 and B15 (its error is returned,
// not stored). 0x0707 (stored) when the key has no row.
error_code find_module_type(connection_record* c, u16 key, u16 address,
                            const module_type_entry** row) {
    *row = nullptr;
    const peku::module_type_tables& table =
        c->link_kind == LINK_KERNEL ? peku::MODULE_TYPES_KERNEL : peku::MODULE_TYPES_DEVICE;
    u16 variant = 0;
    if (peku::module_type_needs_variant(key)) {
        module_ident_record ident{};
        if (error_code r = op_module_ident(c->board, address, &ident)) return r;
        variant = ident.variant;
    }
    *row = peku::find_module_type(table, key, variant);
    return *row ? ERR_OK : lib_fail(ERR_PROGRAM_MISSING);
}

// Appends a new record to the connection's list; null when the heap fails.
mdd_record* add_record(connection_record* c, u16 address, u16 instance, u16 key, u16 task,
                       u32 instance_handle) {
    auto* m = static_cast<mdd_record*>(lib_alloc(sizeof(mdd_record)));
    if (!m) return nullptr;
    m->magic = LIB_MAGIC;
    m->slot_address = address;
    m->instance = instance;
    m->key = key;
    m->task = task;
    m->connection = addr_of(c);
    m->instance_handle = instance_handle;
    if (!c->first_mdd) {
        c->first_mdd = addr_of(m);
        return m;
    }
    mdd_record* last = ptr_at<mdd_record>(c->first_mdd);
    while (last->next) last = ptr_at<mdd_record>(last->next);
    last->next = addr_of(m);
    return m;
}

// The message driver brings the board's service thread with it.
error_code adopt_message_driver(connection_record* c, mdd_record* m) {
    if (error_code r = lib_start_srq_thread(c->board)) return r;
    c->message_driver = addr_of(m);
    c->message_channel = 0;
    c->first_callback_block = 0;
    c->message_callback_count = 0;
    return ERR_OK;
}

struct module_identity {
    u16 variant = 0;
    u16 letter = 0;
};

bool revision_matches(const mdd_revision_answer& a, const module_type_entry& row,
                      const module_identity& id) {
    return a.module_id == row.module_id && a.key == row.key && a.variant == id.variant &&
           a.letter == id.letter;
}

// Reads the driver's revision rows by ask(index, answer) until one fits the
// module: 0, the failure ask gives, or 0x1A03 (stored) at the end row or
// after MDD_REVISION_ROWS_MAX rows.
template <class Ask>
error_code check_revision(const module_type_entry& row, const module_identity& id, Ask ask) {
    for (u32 index = 0; index < MDD_REVISION_ROWS_MAX; ++index) {
        mdd_revision_answer a{};
        if (error_code r = ask(index, &a)) return lib_fail(r);
        if (revision_matches(a, row, id)) return ERR_OK;
        if (a.variant == MDD_REVISION_END && a.letter == MDD_REVISION_END) break;
    }
    return lib_fail(ERR_MDD_VARIANT);
}

// An old kernel gets the interrupt manager first; its install's own result
// is not looked at.
error_code install_irq_manager(connection_record* c) {
    u16 index = 0, task = 0;
    error_code r =
        static_cast<error_code>(kob_get_task_number_prog(c, PROG_IRQ_MANAGER, &index, &task));
    if (r == ERR_OK) return ERR_OK;
    lib_set_pending_error(ERR_OK);
    if (r != ERR_TASK_NOT_INSTALLED) return r;
    char16_t path[peku::DRIVER_PATH_CHARS];
    if (lib_find_driver_file(path, IRQ_MANAGER_FILE)) return lib_fail(ERR_PROGRAM_MISSING);
    char name[peku::DRIVER_PATH_CHARS];
    u32 n = 0;
    for (; path[n] && n + 1 < sizeof name; ++n) name[n] = static_cast<char>(path[n]);
    name[n] = 0;
    task_install_record rec{};
    rec.file_name = addr_of(name);
    rec.program = PROG_IRQ_MANAGER;
    rec.task_number = IRQ_MANAGER_TASK;
    rec.task_kind = KOB_II_TASK;
    rec.interrupt = IRQ_MANAGER_SOURCE;
    rec.flags = IRQ_MANAGER_FLAGS;
    kob_install_task(c, &rec, 0, &task);
    lib_set_pending_error(ERR_OK);
    return ERR_OK;
}

// Whether task runs the program: a registration refused with 0x1607 for a
// task that already runs this driver (loaded by another connection or the
// host driver) goes on with that task.
bool task_runs_program(connection_record* c, u16 task, u16 program) {
    u8 header[4] = {};
    if (kob_task_info(c, task, 4, header) != ERR_OK) {
        lib_set_pending_error(ERR_OK);
        return false;
    }
    return lib_get16(header) == program;
}

void ensure_base_address(connection_record* c, u16 address) {
    const u16 slot = lib_bus_address_slot(address), layer = lib_bus_address_layer(address);
    u16 window = 0;
    kob_read_config_reg(c->board->number, slot, layer, MREG_WINDOW, &window);
    if (!(window & WINDOW_ENABLE)) kob_set_base_address(c->board->number, slot, layer);
}

error_code kernel_road(connection_record* c, const module_type_entry& row, u16 address,
                       u16 instance, const module_identity& id, mdd_record** handle) {
    const u16 key = row.key;
    const bool module = mdd_key_has_module(key);
    if (c->os_version < IRQ_MANAGER_KERNEL)
        if (error_code r = install_irq_manager(c)) return r;
    char16_t path[peku::DRIVER_PATH_CHARS];
    if (lib_find_driver_file(path, row.file)) return lib_fail(ERR_PROGRAM_MISSING);
    u16 index = 0, found = 0;
    error_code r = static_cast<error_code>(kob_get_task_number_prog(c, key, &index, &found));
    if (r != ERR_OK && r != ERR_TASK_NOT_INSTALLED) return lib_fail(r);
    lib_set_pending_error(ERR_OK);
    if (!lib_open_host_driver(c)) return ERR_NOT_INSTALLED;

    // The host driver hands back the instance it holds for the task or the
    // key, and loads the file only when it holds neither.
    const u16 task = mdd_task_number(key, address);
    pkd_load_request load{};
    load.key_a = task;
    load.key_b = key;
    for (u32 i = 0; i + 1 < PKD_LOAD_PATH_CHARS && path[i]; ++i) load.path[i] = path[i];
    u32 instance_handle = 0;
    DWORD got = 0;
    if (!DeviceIoControl(lib_as_handle(c->device_handle), IOCTL_PKD_LOAD_SHARED, &load, sizeof load,
                         &instance_handle, sizeof instance_handle, &got, nullptr))
        return lib_fail(ERR_NOT_INSTALLED);
    if (instance_handle == 0) return lib_fail(ERR_PROGRAM_MISSING);
    HANDLE driver = lib_as_handle(instance_handle);

    if (module) {
        r = check_revision(row, id, [&](u32 i, mdd_revision_answer* a) {
            return KernelLibIoControl(driver, IOCTL_MDD_GET_REVISION, &i, sizeof i, a, sizeof *a,
                                      nullptr)
                       ? ERR_OK
                       : ERR_NOT_INSTALLED;
        });
        if (r) return r;
    }
    u32 init = 0, descriptor = 0;
    u16 task_in = task;
    if (!KernelLibIoControl(driver, IOCTL_MDD_GET_INIT, nullptr, 0, &init, sizeof init, nullptr) ||
        !KernelLibIoControl(driver, IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, nullptr) ||
        !KernelLibIoControl(driver, IOCTL_MDD_GET_DESCRIPTOR, &task_in, sizeof task_in, &descriptor,
                            sizeof descriptor, nullptr))
        return lib_fail(ERR_NOT_INSTALLED);
    if (descriptor == MDD_NO_DESCRIPTOR) return lib_fail(ERR_NOT_ENOUGH_MEMORY);
    if (!(ptr_at<const u8>(descriptor)[offsetof(task_header, flags)] & MDD_DESCRIPTOR_CURRENT))
        return lib_fail(ERR_MDD_VERSION);

    task_registration_record reg{};
    reg.value = init;
    reg.header = descriptor;
    reg.program = key;
    reg.task = task;
    reg.kind = KOB_NI_TASK;
    reg.flags = MDD_TASK_FLAGS;
    task_registration_reply answer{};
    if (!KernelLibIoControl(lib_as_handle(c->board->kernel_handle), IOCTL_K_INSTALL_TASK, &reg,
                            sizeof reg, &answer, sizeof answer, nullptr))
        return lib_fail(ERR_NOT_INSTALLED);
    // A refusal is the answer, unless the task number already runs this
    // driver: then the start check below decides.
    const error_code status = static_cast<error_code>(answer.status);
    if (status != ERR_OK && !(status == ERR_TASK_IN_USE && task_runs_program(c, task, key)))
        return lib_fail(status);

    if (module) ensure_base_address(c, address);
    kob_write_par_ushort(c, task, PAR_SLOT_ADDRESS, address);
    kob_write_par_ushort(c, task, PAR_INSTANCE, instance);
    kob_call_proc(c, task, SVC_START);
    u8 state = 0;
    kob_read_par_uchar(c, task, 0, &state);
    if (state != MDD_STATE_STARTED) return lib_fail(ERR_MDD_NOT_STARTED);

    mdd_record* m = add_record(c, address, instance, key, task, instance_handle);
    if (!m) return lib_fail(ERR_NO_MEMORY);
    if (key == MDD_KEY_MESSAGE)
        if (error_code e = adopt_message_driver(c, m)) return e;
    *handle = m;
    return ERR_OK;
}

error_code mapped_os_error() { return lib_fail(lib_map_os_error(GetLastError())); }

HANDLE open_device(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

error_code device_road(connection_record* c, const module_type_entry& row, u16 slot, u16 layer,
                       u16 address, u16 instance, const module_identity& id, mdd_record** handle) {
    // The device is the module code followed by "1:" (A241:, SMM1:).
    char16_t name[MODULE_CODE_CHARS + 3] = {};
    u32 n = 0;
    while (n < MODULE_CODE_CHARS && row.code[n]) {
        name[n] = row.code[n];
        ++n;
    }
    name[n] = u'1';
    name[n + 1] = u':';
    HANDLE dev = open_device(name);
    if (dev == INVALID_HANDLE_VALUE) {
        if (GetLastError() != OS_ERROR_NO_DEVICE) return mapped_os_error();
        char16_t path[peku::DRIVER_PATH_CHARS];
        if (lib_find_driver_file(path, row.file)) return lib_fail(ERR_PROGRAM_MISSING);
        HANDLE reg = RegisterDevice(row.code, 1, path, address);
        if (!reg || reg == INVALID_HANDLE_VALUE) return lib_fail(ERR_DRIVER_NOT_OPEN);
        dev = open_device(name);
        if (dev == INVALID_HANDLE_VALUE) return mapped_os_error();
    }
    if (mdd_key_has_module(row.key)) {
        error_code r = check_revision(row, id, [&](u32 i, mdd_revision_answer* a) {
            DWORD got = 0;
            return DeviceIoControl(dev, IOCTL_MDS_IDENT, &i, sizeof i, a, sizeof *a, &got, nullptr)
                       ? ERR_OK
                       : lib_map_os_error(GetLastError());
        });
        if (r) return r;
    }
    mds_init_slot_request init{};
    init.process_id = static_cast<u16>(c->board->process_id);
    init.slot = slot;
    init.layer = layer;
    init.instance = instance;
    init.key = row.key;
    mds_init_slot_answer answer{};
    DWORD got = 0;
    if (!DeviceIoControl(dev, IOCTL_MDS_INIT_SLOT, &init, sizeof init, &answer, sizeof answer, &got,
                         nullptr))
        return mapped_os_error();
    mdd_record* m = add_record(c, address, instance, row.key, answer.task, addr_of(dev));
    if (!m) return lib_fail(ERR_NO_MEMORY);
    if (row.key == MDD_KEY_MESSAGE)
        if (error_code e = adopt_message_driver(c, m)) return e;
    *handle = m;
    return ERR_OK;
}

error_code load_mdd(connection_record* c, u16 slot, u16 layer, u16 instance, u16 key,
                    mdd_record** handle) {
    const u16 address = lib_encode_bus_address(slot, layer);
    if (mdd_record* m = lib_find_mdd_record(c, address, instance)) {
        if (lib_check_handle(m)) return ERR_HANDLE_INVALID;
        if (c->link_kind == LINK_KERNEL && m->key != key) return lib_fail(ERR_MDD_TYPE);
        *handle = m;
        return ERR_OK;
    }
    const module_type_entry* row;
    if (error_code r = find_module_type(c, key, address, &row)) return r;
    if (key == MDD_KEY_MESSAGE && c->message_driver) {
        *handle = ptr_at<mdd_record>(c->message_driver);
        return ERR_OK;
    }
    module_identity id;
    if (mdd_key_has_module(key)) {
        u16 window = 0;
        kob_read_config_reg(c->board->number, slot, layer, MREG_WINDOW, &window);
        if (window == 0)
            if (error_code r =
                    static_cast<error_code>(kob_set_base_address(c->board->number, slot, layer)))
                return lib_fail(r);
        module_ident_record ident{};
        if (error_code r = op_module_ident(c->board, address, &ident)) return r;
        id.variant = ident.variant;
        id.letter = static_cast<u16>(ident.revision & 0xFF);
        if (ident.type != row->module_id) return lib_fail(ERR_MDD_TYPE);
    }
    if (c->link_kind == LINK_KERNEL) return kernel_road(c, *row, address, instance, id, handle);
    return device_road(c, *row, slot, layer, address, instance, id, handle);
}

}  // namespace

mdd_record* lib_find_mdd_record(connection_record* c, u16 address, u16 instance) {
    for (u32 at = c->first_mdd; at; at = ptr_at<mdd_record>(at)->next) {
        mdd_record* m = ptr_at<mdd_record>(at);
        if (m->slot_address == address && m->instance == instance) return m;
    }
    return nullptr;
}

void lib_free_mdd_list(u32 first) {
    while (first) {
        auto* m = ptr_at<mdd_record>(first);
        first = m->next;
        lib_free_channel_list(m->first_channel);
        m->magic = 0;
        lib_free(m);
    }
}

error_code lib_find_driver_file(char16_t* path, const char16_t* name) {
    return peku::find_driver_file(path, name);
}

CE_EXPORT u32 kob_load_vyk(connection_record* c, const char* name) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (name && strnlen(name, KERNEL_NAME_MAX + 1) > KERNEL_NAME_MAX) return ERR_PATH_TOO_LONG;
    if (!name || std::strncmp(name, KERNEL_NAME_PREFIX, sizeof KERNEL_NAME_PREFIX - 1) != 0)
        return ERR_KERNEL_FILE;
    board_record* b = c->board;
    if (!usable(b->kernel_handle)) b->kernel_handle = c->kernel_handle;
    if (!usable(b->kernel_handle)) {
        b->kernel_handle = lib_read_kernel_handle(&c->device_handle);
        c->kernel_handle = b->kernel_handle;
    }
    if (!usable(b->kernel_handle)) {
        // The host driver is not running: register it, which starts the
        // kernel, and read the kernel's handle from it.
        char16_t path[peku::DRIVER_PATH_CHARS];
        if (lib_find_driver_file(path, HOST_DRIVER_FILE)) return ERR_KERNEL_FILE;
        HANDLE reg = RegisterDevice(PKD_PREFIX, PKD_INDEX, path, 0);
        if (!reg || reg == INVALID_HANDLE_VALUE) return ERR_KERNEL_FILE;
        b->kernel_handle = lib_read_kernel_handle(&c->device_handle);
        if (!usable(b->kernel_handle)) return ERR_KERNEL_FILE;
        c->kernel_handle = b->kernel_handle;
    }
    if (!usable(b->device_handle)) b->device_handle = c->device_handle;
    if (!identify_kernel(b->kernel_handle)) return ERR_KERNEL_FILE;
    // The connection may have been made while no kernel ran: from now on
    // its macros and drivers take the kernel road.
    if (c->link_kind != LINK_KERNEL) lib_refresh_kernel_link(c);
    return ERR_OK;
}

CE_EXPORT u32 kob_load_mdd(connection_record* c, u16 slot, u16 layer, u16 instance, u16 key, u32,
                           mdd_record** handle) {
    mdd_record* found = nullptr;
    if (handle) *handle = nullptr;
    if (error_code r = lib_check_handle(c)) return r;
    if (c->link_kind != LINK_LOCAL && c->link_kind != LINK_KERNEL) return ERR_NO_OS_KIND;
    EnterCriticalSection(&c->mdd_lock);
    error_code r = load_mdd(c, slot, layer, instance, key, &found);
    LeaveCriticalSection(&c->mdd_lock);
    if (handle) *handle = found;
    return r;
}
