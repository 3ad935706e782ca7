// The driver's outer shell: its exports, the one-time driver init, the
// driver descriptor through which the kernel runs one task per slot, the
// service entries and the per-slot driver objects.
#include <windows.h>

#include "internal.h"
#include "peku/kernel.h"

// Connects the kernel to the driver's module through one global state, which holds the descriptor,
// the table of objects by slot and the request buffer. The loader's control codes first run the
// init, which builds the descriptor and its entry table, and then ask for the descriptor slot by
// slot, which creates the slot's object when there is none. Later the kernel calls the entries;
// each finds its object by the task number in the descriptor, and most pass the work to a class
// method. Init has to come before the first descriptor request, because it empties the object
// table.
mdd_state g_mdd;

namespace {

u32 fn(const void* f) { return addr_of(f); }

driver_descriptor& desc() { return g_mdd.descriptor.d; }
// A byte view of the descriptor, for the words reached by offset: 32 and 36 for the parameter
// area, 42 for the status, 44 for the current task.
u8* desc_bytes() { return reinterpret_cast<u8*>(&g_mdd.descriptor.d); }

u32 missing(u32, u32, u32, u32) { return ERR_SUBROUTINE_MISSING; }
u32 pass(u32 a, u32, u32, u32) { return a; }

void put_out_length(u16* out_length, u32 n) {
    if (out_length) mdd_put16(out_length, n);
}
u32 get_length(const u16* length) { return length ? mdd_get16(length) : 0; }

// Packs digit, letter and three build digits into one number that compares in release order. The
// characters 4, B, 1, 2, 3 give (4 << 8 | 1) << 16 plus 123, which is 0x0401007B; the letter
// outweighs any build number.
u32 version_of(u8 c15, u8 c17, u8 c19, u8 c20, u8 c21) {
    return ((((c15 - '0') & 0xFF) << 8 | ((c17 - 'A') & 0xFF)) << 16) + (c19 - '0') * 100 +
           (c20 - '0') * 10 + (c21 - '0');
}

// Reads the kernel's version from task 0's identification characters.
void read_kernel_version() {
    if (!mdd_os_present(OS_READ_PAR_UCHAR)) return;
    u8 c[5] = {};
    const u32 offsets[5] = {SPB_IDENT_MAJOR, SPB_IDENT_LETTER, SPB_IDENT_BUILD, SPB_IDENT_BUILD + 1,
                            SPB_IDENT_BUILD + 2};
    // The version is stored only after all five characters have been read; a failure on the way
    // leaves the old value instead of a mixed one.
    for (u32 i = 0; i < 5; ++i) {
        u8 out[4] = {};
        if (mdd_os(OS_READ_PAR_UCHAR, 0, offsets[i], addr_of(out)) & 0xFFFF) return;
        c[i] = out[0];
    }
    g_mdd.kernel_version = version_of(c[0], c[1], c[2], c[3], c[4]);
}

// Works once only. Later calls return before anything is touched, since a second pass would empty
// the object table and wipe the descriptor that running slots depend on.
u32 init_body(bool read_version) {
    if (g_mdd.init_done) return 0;
    if (read_version) read_kernel_version();
    mdd_read_ram_bounds();
    for (driver_object*& o : g_mdd.instances) o = nullptr;
    mdd_fill_methods();
    driver_descriptor& d = desc();
    u8* b = desc_bytes();
    for (u32 i = 0; i < sizeof(driver_descriptor); ++i) b[i] = 0;
    d.head.tag = 1;
    d.head.length = sizeof(task_header);
    d.head.highest_function = MDD_SERVICE_ENTRIES;
    d.head.program = mdd_class.key;
    d.head.version_major = static_cast<u8>(mdd_class.version_digit);
    d.head.version_letter = static_cast<u8>(mdd_class.version_letter);
    for (u32 i = 0; i < 4; ++i) d.head.build[i] = MDD_DESCRIPTOR_BUILD[i];
    d.head.kind = 0;
    d.head.flags = MDD_DESCRIPTOR_FLAGS;
    // The size counts from the parameter area to the end of the object, so it excludes the part in
    // front. It matches the address that get_descriptor stores at byte 32.
    mdd_put16(b + 36, mdd_class.object_size - MDD_PARAMETER_OFFSET);
    // Every entry gets a valid target first, so a service number that is not assigned below
    // answers ERR_SUBROUTINE_MISSING rather than jumping to address 0.
    for (u32 i = 0; i < MDD_SERVICE_ENTRIES; ++i)
        d.entries[i] = fn(reinterpret_cast<void*>(missing));
    d.entries[SVC_INTERRUPT] = fn(reinterpret_cast<void*>(mdd_svc_interrupt));
#if MDD_OLDER
    d.entries[SVC_START] = fn(reinterpret_cast<void*>(mdd_svc_start_old));
#else
    d.entries[SVC_START] = fn(reinterpret_cast<void*>(mdd_svc_start));
#endif
    // The plus sign turns the lambda into a plain function pointer, which the cast needs. Without
    // an object for the task the entry answers 0.
    d.entries[SVC_ENTRY2] = fn(reinterpret_cast<void*>(+[](u32, u32, u32, u32) -> u32 {
        driver_object* o = mdd_current();
        return o ? mdd_call_method(o, METHOD_ENTRY2, addr_of(mdd_class_of(o))) : 0;
    }));
#if MDD_BUILD == 2013
    d.entries[SVC_RESET] = fn(reinterpret_cast<void*>(mdd_svc_reset_old));
    d.entries[SVC_DEVICE_STATUS] = fn(reinterpret_cast<void*>(mdd_svc_device_status_old));
#else
    d.entries[SVC_RESET] = fn(reinterpret_cast<void*>(mdd_svc_reset));
    d.entries[SVC_DEVICE_STATUS] = fn(reinterpret_cast<void*>(mdd_svc_device_status));
#endif
    d.entries[SVC_PASS4] = fn(reinterpret_cast<void*>(pass));
    d.entries[SVC_PASS5] = fn(reinterpret_cast<void*>(pass));
#if MDD_OLD_HELPERS
    d.entries[SVC_VERSION] = fn(reinterpret_cast<void*>(mdd_svc_version_old));
#elif MDD_BUILD == 2014
    d.entries[SVC_VERSION] = fn(reinterpret_cast<void*>(mdd_svc_version_mid));
#else
    d.entries[SVC_VERSION] = fn(reinterpret_cast<void*>(mdd_svc_version));
#endif
    d.entries[SVC_OPEN_CHANNEL] = fn(reinterpret_cast<void*>(mdd_svc_open_channel));
    d.entries[SVC_INFO_TEXT] = fn(reinterpret_cast<void*>(mdd_svc_info_text));
    d.entries[SVC_CHANNEL_QUERY] = fn(reinterpret_cast<void*>(mdd_svc_channel_query));
    g_mdd.descriptor.after_last = 0;
    g_mdd.init_done = 1;
    return 0;
}

// The address of the build's init, as IOCTL_MDD_GET_INIT hands it out.
u32 init_address() {
#if MDD_OLD_HELPERS
    return fn(reinterpret_cast<void*>(mdd_driver_init_old));
#elif MDD_BUILD == 2014
    return fn(reinterpret_cast<void*>(mdd_driver_init_mid));
#else
    return fn(reinterpret_cast<void*>(mdd_driver_init));
#endif
}

// Must choose the same function as init_address, so that a loader gets the same init whether it
// asks for the address or for the call.
u32 run_init() {
#if MDD_OLD_HELPERS
    return mdd_driver_init_old();
#elif MDD_BUILD == 2014
    return mdd_driver_init_mid();
#else
    return mdd_driver_init();
#endif
}

// Fills the module_version_record from the class.
u32 version_reply(u16* out_length, void* out) {
    // On entry the length word holds the caller's capacity. A null pointer counts as 0 and is
    // refused, and nothing is written to the buffer.
    if (get_length(out_length) < sizeof(module_version_record)) return ERR_OUT_PARAM_COUNT;
    module_version_record r{};
    r.build = mdd_class.build;
    r.letter = static_cast<u8>(mdd_class.version_letter);
    // The class keeps the digit as a character and the record wants its value, so '3' becomes 3;
    // the descriptor above takes the character itself.
    r.number = static_cast<u8>(mdd_class.version_digit - 0x30);
    r.day = static_cast<u8>(mdd_class.day);
    r.month = static_cast<u8>(mdd_class.month);
    r.year = mdd_class.year;
    mdd_copy(out, &r, sizeof r);
    put_out_length(out_length, sizeof r);
    return 0;
}

u32 version_entry(u16* out_length, void* out) {
    if (!mdd_current()) {
        put_out_length(out_length, 0);
        return ERR_NOT_ENOUGH_MEMORY;
    }
    return version_reply(out_length, out);
}

// SVC_START: start_result chooses what the entry returns (the started flag,
// or 0 in the older builds).
u32 start_body(bool return_flag) {
    driver_object* o = mdd_current();
    if (!o) {
        mdd_set_status(ERR_NOT_ENOUGH_MEMORY);
        return ERR_NOT_ENOUGH_MEMORY;
    }
    // A repeated start does not call the module again; it reports status 0 and returns 0.
    if (o->started) {
        mdd_set_status(0);
        return 0;
    }
    const u16 task = mdd_current_task();
    u8* b = reinterpret_cast<u8*>(o);
    // The task number goes into bytes 6 and 7 of the object, low byte first.
    b[6] = static_cast<u8>(task);
    b[7] = static_cast<u8>(task >> 8);
    mdd_put32(o->par.class_address, addr_of(&mdd_class));
    mdd_put16(&o->par.module_size, mdd_class.object_size - MDD_OBJECT_BASE_SIZE);
    // The low 16 bits decide, with 0 as success. Since mdd_call_method answers 0 for an empty
    // method slot, a module without a start method counts as started.
    const u16 status = static_cast<u16>(mdd_call_method(o, METHOD_START, addr_of(mdd_class_of(o))));
    mdd_set_status(status);
    o->started = status == 0 ? 1 : 0;
    // A refused start leaves the object unstarted for the loaders' check,
    // whatever the module wrote into the state byte before it refused.
    if (status != 0) o->par.state = 0;
    return return_flag ? o->started : 0;
}

// Closes the open channels, then stops and restarts the module in the same call. The result is
// that of METHOD_START, or 0 when the task has no object.
u32 reset_body(bool clear_started) {
    driver_object* o = mdd_current();
    if (!o) return 0;
    mdd_put16(&o->par.busy, 0);
    // Close by the list, not by the count: a count that went wrong never
    // makes the loop run past the list or stop before its end.
    for (;;) {
        // Each pass begins at the head again, so no next pointer is carried over from a node whose
        // close may have released it.
        const u32 first = mdd_get32(&o->par.channel_list);
        if (!first) break;
        channel_node* n = ptr_at<channel_node>(first);
        if (mdd_chan_close(n) == ERR_HANDLE_INVALID) {
            // A node no longer open that is still linked: unlink it.
            const u32 s = mdd_lock();
            mdd_list_unlink(&o->par.channel_list, n);
            mdd_unlock(s);
        }
    }
    mdd_put16(&o->par.channel_count, 0);
    const class_descriptor* cls = mdd_class_of(o);
    mdd_call_method(o, METHOD_STOP, addr_of(cls));
    // With the flag cleared, a later SVC_START calls METHOD_START again instead of returning
    // early.
    if (clear_started) o->started = 0;
    return mdd_call_method(o, METHOD_START, addr_of(cls)) & 0xFFFF;
}

// The instance of the call when it exists and has started its module;
// else the entry's answer, with an out length of 0.
u32 usable_instance(driver_object** object, u16* out_length) {
    driver_object* o = mdd_current();
    u32 e = 0;
    if (!o)
        e = ERR_NOT_ENOUGH_MEMORY;
    else if (o->par.state == 0)
        e = ERR_LOCKED;
    if (e) put_out_length(out_length, 0);
    *object = o;
    return e;
}

// This road hands out no data: the out length is 0 in every case, and the input length only
// selects which of the two errors is returned.
u32 device_status_body(u16* in_length, u16* out_length) {
    driver_object* o = nullptr;
    if (u32 e = usable_instance(&o, out_length)) return e;
    put_out_length(out_length, 0);
    return get_length(in_length) == sizeof(device_status_request) ? ERR_OUT_PARAM_COUNT
                                                                  : ERR_IN_PARAM_COUNT;
}

}  // namespace

// ---- framework state access --------------------------------------------------------

u32 mdd_os(u32 slot, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    os_call_fn* t = os_call_table();
    // With no call table, or an empty place in it, the caller gets an ordinary error code, so the
    // usual test of the low 16 bits covers this case too.
    if (!t || !t[slot]) return ERR_SUBROUTINE_MISSING;
    return t[slot](a, b, c, d, e, f);
}

bool mdd_os_present(u32 slot) {
    os_call_fn* t = os_call_table();
    return t && t[slot];
}

u16 mdd_current_task() { return mdd_get16(desc_bytes() + 44); }
// Only the low byte of the task number selects the object. The result is null for a slot whose
// descriptor was never requested, so callers have to test it.
driver_object* mdd_current() { return g_mdd.instances[mdd_current_task() & 0xFF]; }
void mdd_set_status(u32 status) { mdd_put16(desc_bytes() + 42, status); }
driver_descriptor* mdd_descriptor() { return &g_mdd.descriptor.d; }
u32 mdd_kernel_version() { return g_mdd.kernel_version; }

const class_descriptor* mdd_class_of(const driver_object* o) {
    const u32 a = mdd_get32(o->par.class_address);
    return a ? ptr_at<const class_descriptor>(a) : &mdd_class;
}

// The function comes from the built-in class, whichever class address the object holds. The
// entry's adjustment is added to the object's address to form the first argument, and a, b and c
// follow. An empty slot returns 0, which callers read as success.
u32 mdd_call_method(driver_object* o, u32 slot, u32 a, u32 b, u32 c) {
    const method_entry& m = mdd_class.methods[slot];
    if (!m.function) return 0;
    return ptr_at<u32(u32, u32, u32, u32)>(m.function)(addr_of(o) + m.adjustment, a, b, c);
}

void mdd_read_ram_bounds() {
    u8 start[4] = {}, end[4] = {};
    // Both bounds are read before either is stored, so a failed read cannot leave a start and an
    // end that do not belong together.
    if ((mdd_os(OS_READ_PAR_ULONG, 0, SPB_RAM_START, addr_of(start)) & 0xFFFF) == 0 &&
        (mdd_os(OS_READ_PAR_ULONG, 0, SPB_RAM_END, addr_of(end)) & 0xFFFF) == 0) {
        g_mdd.ram_start = mdd_get32(start);
        g_mdd.ram_end = mdd_get32(end);
    }
}

bool mdd_in_ram(u32 address, u32 size) {
    // Without bounds from a kernel, anything the driver allocated counts.
    if (g_mdd.ram_end <= g_mdd.ram_start) return address != 0;
    // With RAM from 0xA0000000 to 0xA0010000 and a size of 0x100, the last accepted address is
    // 0xA000FF00. A size above the whole range could wrap the subtraction and let the address
    // pass; the final comparison refuses it.
    return address >= g_mdd.ram_start && address <= g_mdd.ram_end - size &&
           g_mdd.ram_end - g_mdd.ram_start >= size;
}

// ---- driver init ------------------------------------------------------------------------

u32 mdd_driver_init() { return init_body(true); }
#if MDD_OLD_HELPERS
// The register bases are filled before the common init. This build does not read the kernel
// version, so g_mdd.kernel_version keeps its value.
u32 mdd_driver_init_old() {
    mdd_init_hw_bases();
    return init_body(false);
}
#elif MDD_BUILD == 2014
u32 mdd_driver_init_mid() { return init_body(true); }
#endif

// ---- objects ------------------------------------------------------------------------------

void* mdd_object_alloc(u32 size) { return mdd_kernel_alloc(size); }

void* mdd_object_construct(void* object) {
    driver_object* o = mdd_obj(object);
    u8* b = static_cast<u8*>(object);
    // Clears the framework's part only; bytes from MDD_OBJECT_BASE_SIZE on belong to the module
    // and keep whatever the allocation held.
    for (u32 i = 0; i < MDD_OBJECT_BASE_SIZE; ++i) b[i] = 0;
    mdd_parameter_area& p = o->par;
    p.state = 0;
    p.caption_capacity = MDD_DEFAULT_CAPTION;
    p.magic_5555 = 0x5555;
    p.module_id = mdd_class.module_id;
    p.magic_334f = 0x334F;
    p.magic_256 = 256;
    p.magic_2 = 2;
    p.magic_12 = 12;
    p.signature[0] = 0x21;
    p.signature[1] = 0x43;
    p.signature[2] = 0x65;
    p.signature[3] = 0x87;
    mdd_put32(p.class_address, addr_of(&mdd_class));
    return object;
}

void* mdd_get_instance(u32 slot) { return g_mdd.instances[slot & 0xFF]; }
void mdd_set_instance(void* object, u32 slot) { g_mdd.instances[slot & 0xFF] = mdd_obj(object); }

u32 mdd_stub_zero_a() { return 0; }
u32 mdd_stub_zero_b() { return 0; }
u32 mdd_stub_zero_c() { return 0; }
u32 mdd_stub_one() { return 1; }
u32 mdd_stub_identity(u32 v) { return v; }
u32 mdd_stub_identity_b(u32 v) { return v; }
u32 mdd_stub_identity_c(u32 v) { return v; }
// Reports success together with a handle of all ones; a null out pointer is allowed.
u32 mdd_stub_no_handle(u32, u32* out) {
    if (out) mdd_put32(out, 0xFFFFFFFF);
    return 0;
}
#if MDD_OLDER
u32 mdd_stub_one_b() { return 1; }
u32 mdd_stub_identity_d(u32 v) { return v; }
#endif

// ---- service entries ---------------------------------------------------------------------

u32 mdd_svc_interrupt(u32, u32, u32, u32) {
    driver_object* o = mdd_current();
    if (o) mdd_call_method(o, METHOD_ISR, addr_of(mdd_class_of(o)));
    return 0;
}

u32 mdd_svc_start(u16*, void*, u16*, void*) { return start_body(true); }
#if MDD_OLDER
u32 mdd_svc_start_old(u16*, void*, u16*, void*) { return start_body(false); }
#endif

u32 mdd_svc_reset(u16*, void*, u16*, void*) { return reset_body(true); }
#if MDD_BUILD == 2013
u32 mdd_svc_reset_old(u16*, void*, u16*, void*) { return reset_body(false); }
#endif

u32 mdd_svc_version(u16*, void*, u16* out_length, void* out) {
    return version_entry(out_length, out);
}
#if MDD_OLD_HELPERS
u32 mdd_svc_version_old(u16*, void*, u16* out_length, void* out) {
    return version_entry(out_length, out);
}
#elif MDD_BUILD == 2014
u32 mdd_svc_version_mid(u16*, void*, u16* out_length, void* out) {
    return version_entry(out_length, out);
}
#endif

u32 mdd_svc_open_channel(u16* in_length, void* in, u16* out_length, void* out) {
    // The capacity is taken first because the same word is then set to 0, so that every refusal
    // below reports an empty answer.
    const u32 out_capacity = get_length(out_length);
    put_out_length(out_length, 0);
    driver_object* o = mdd_current();
    if (!o) {
        mdd_set_status(ERR_NOT_ENOUGH_MEMORY);
        return ERR_NOT_ENOUGH_MEMORY;
    }
    // Each exit from here on goes through this helper, which keeps the status in the descriptor
    // and the returned value the same.
    auto finish = [](u32 status) {
        mdd_set_status(status);
        return status;
    };
    if (o->par.state == 0) return finish(ERR_LOCKED);
    const u32 n = get_length(in_length);
    if (n > MDD_OPEN_RECORD_MAX) return finish(ERR_REQUEST_TOO_LONG);
    // The handle needs four bytes: nothing is opened that could not be
    // handed back.
    if (out_capacity < 4) return finish(ERR_OUT_PARAM_COUNT);
    // The buffer belongs to the global state and is shared by all slots, so the copied request
    // lasts only until the next open. The length check above keeps the copy inside it.
    mdd_copy(g_mdd.request_buffer, in, n);
    mdd_put16(&o->par.busy, 0);
    u32 handle = 0;
    const u16 status = static_cast<u16>(mdd_call_method(
        o, METHOD_OPEN_CHANNEL, n, addr_of(g_mdd.request_buffer), addr_of(&handle)));
    if (status == 0) {
        mdd_put32(out, handle);
        // The handle is the address of the channel's node. The command entry is filled in here,
        // after the module's open method has succeeded, and a handle of 0 is passed on without it.
        channel_node* node = ptr_at<channel_node>(handle);
        if (node)
            mdd_put32(&node->command_entry,
#if MDD_BUILD == 2013
                      fn(reinterpret_cast<void*>(mdd_chan_command_old))
#else
                      fn(reinterpret_cast<void*>(mdd_chan_command))
#endif
            );
        put_out_length(out_length, 4);
    }
    return finish(status);
}

u32 mdd_svc_info_text(u16* in_length, void* in, u16* out_length, void* out) {
    const u32 capacity = get_length(out_length);
    put_out_length(out_length, 0);
    driver_object* o = nullptr;
    if (u32 e = usable_instance(&o, out_length)) return e;
    if (get_length(in_length) != 2) return ERR_IN_PARAM_COUNT;
    const char* text = "";
    u32 status = 0;
    switch (mdd_get16(in)) {
        case INFO_MODELS: text = mdd_class.models; break;
        case INFO_MAKER: text = mdd_class.maker; break;
        case INFO_VERSION: text = mdd_version_text; break;
        case INFO_AUTHORS: text = mdd_class.authors; break;
        // An unknown code still goes through the copy below: the caller gets the error together
        // with an empty text.
        default: status = ERR_NO_INFOTEXT; break;
    }
    // At most 79 characters and the zero, whatever the text's length.
    char local[80];
    u32 length = 0;
    if (text)
        while (length < sizeof local - 1 && text[length]) ++length;
    mdd_copy(local, text ? text : "", length);
    local[length] = 0;
    // The zero is counted in the length: five characters into a large buffer give 6 bytes. With a
    // capacity of 4 the answer is the first four characters and no zero, so the reader must go by
    // the length.
    const u32 n = length + 1 < capacity ? length + 1 : capacity;
    mdd_copy(out, local, n);
    put_out_length(out_length, n);
    return status;
}

u32 mdd_svc_device_status(u16* in_length, void*, u16* out_length, void*) {
    return device_status_body(in_length, out_length);
}

#if MDD_BUILD == 2013
u32 mdd_svc_device_status_old(u16* in_length, void* in, u16* out_length, void* out) {
    const u32 capacity = get_length(out_length);
    driver_object* o = nullptr;
    if (u32 e = usable_instance(&o, out_length)) return e;
    mdd_put16(&o->par.busy, 0);
    // The request is 12 bytes; a shorter input is copied as far as it goes.
    u8 request[sizeof(device_status_request)] = {};
    const u32 n = get_length(in_length);
    mdd_copy(request, in, n < sizeof request ? n : sizeof request);
    u8 answer[8] = {};
    const u32 status =
        mdd_call_method(o, METHOD_QUERY_VALUE, addr_of(request), addr_of(answer)) & 0xFFFF;
    // The answer is cut to the caller's capacity, and its length is reported even when the method
    // returned an error.
    const u32 m = capacity < sizeof answer ? capacity : sizeof answer;
    mdd_copy(out, answer, m);
    put_out_length(out_length, m);
    return status;
}
#endif

u32 mdd_svc_channel_query(u16* in_length, void* in, u16* out_length, void* out) {
    const u32 capacity = get_length(out_length);
    driver_object* o = nullptr;
    if (u32 e = usable_instance(&o, out_length)) return e;
    if (get_length(in_length) != sizeof(channel_query_request)) {
        put_out_length(out_length, 0);
        return ERR_IN_PARAM_COUNT;
    }
    mdd_put16(&o->par.busy, 0);
    const u32 handle = mdd_get32(in);
    const u16 op = mdd_get16(static_cast<u8*>(in) + 4);
    // The first test decides whether the handle may be followed at all, so it must stay in front
    // of the owner test. The second keeps one slot from reaching the channels of another.
    auto own = [o](u32 h) {
        return mdd_chan_is_own(h) && ptr_at<channel_node>(h)->owner == addr_of(o);
    };
    if (op == CHQ_LIST) {
        if (handle && !own(handle)) {
            put_out_length(out_length, 0);
            return ERR_HANDLE_INVALID;
        }
        u8* w = static_cast<u8*>(out);
        u32 written = 0, status = 0;
        const u32 s = mdd_lock();
        // The list can be fetched in parts. With room for 8 bytes and three channels, the first
        // call returns two handles and ERR_OUT_PARAM_COUNT; a second call with the last of them as
        // its handle starts behind it and returns the third. The lock keeps the links still during
        // the walk.
        u32 n = handle ? ptr_at<channel_node>(handle)->next : mdd_get32(&o->par.channel_list);
        for (; n; n = ptr_at<channel_node>(n)->next) {
            if (ptr_at<channel_node>(n)->tag != CHANNEL_NODE_TAG) continue;
            if (written + 4 > capacity) {
                status = ERR_OUT_PARAM_COUNT;
                break;
            }
            mdd_put32(w + written, n);
            written += 4;
        }
        mdd_unlock(s);
        put_out_length(out_length, written);
        return status;
    }
    u32 command = 0;
    switch (op) {
        case CHQ_CODES: command = CHC_LIST_CODES; break;
        case CHQ_NODE: command = CHC_READ_NODE; break;
        case CHQ_RECORD: command = CHC_READ_RECORD; break;
        case CHQ_DATA: command = CHC_READ_DATA; break;
        default: break;
    }
    // Tested before the command, so a foreign handle gives ERR_HANDLE_INVALID even when the
    // operation is unknown too.
    if (!own(handle)) {
        put_out_length(out_length, 0);
        return ERR_HANDLE_INVALID;
    }
    if (!command) {
        put_out_length(out_length, 0);
        return ERR_NO_ACCESS_SERVICE;
    }
    // Carries the capacity into the command and the length of the answer back; after a failure the
    // caller is told 0.
    u16 length = static_cast<u16>(capacity);
    const u32 status = mdd_chan_command(ptr_at<channel_node>(handle), command, out, &length);
    put_out_length(out_length, status == 0 ? length : 0);
    return status;
}

// ---- exports -------------------------------------------------------------------------------

u32 mdd_ioctl_channel(u32 code, const void* in, u32 in_size, void* out, u32 out_size);

namespace {

BOOL get_descriptor(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    if (!in || in_size < 2 || !out || out_size < 4) return FALSE;
    const u16 task = mdd_get16(in);
    const u32 slot = task & 0xFF;
    driver_object* o = g_mdd.instances[slot];
    if (!o) {
        void* m = mdd_object_alloc(mdd_class.object_size);
        if (!m) {
            // Running out of memory is reported inside the answer: the request itself succeeds,
            // and the loader has to compare the value with MDD_NO_DESCRIPTOR.
            mdd_put32(out, MDD_NO_DESCRIPTOR);
            if (returned) *returned = 4;
            return TRUE;
        }
        o = mdd_obj(mdd_construct(m));
        // Written after construction, because mdd_object_construct clears the base part of the
        // object. The table gets the object only once its slot number is in place.
        mdd_put16(&o->par.slot, slot);
        g_mdd.instances[slot] = o;
    }
    // All slots share one descriptor, so this word names the parameter area of the slot asked for
    // last. It is therefore set on each request, also when the object already exists.
    mdd_put32(desc_bytes() + 32, addr_of(o) + MDD_PARAMETER_OFFSET);
    mdd_put32(out, addr_of(&g_mdd.descriptor.d));
    if (returned) *returned = 4;
    return TRUE;
}

BOOL get_revision(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    if (!in || in_size < 4 || !out || out_size < sizeof(mdd_revision_answer)) return FALSE;
    const u32 index = mdd_get32(in);
    u32 rows = 0;
    // The table has no stored length; its last row must hold the end mark in both fields, as one
    // mark alone does not stop the count.
    while (mdd_revisions[rows].variant != MDD_REVISION_END ||
           mdd_revisions[rows].letter != MDD_REVISION_END)
        ++rows;
    // An index beyond the table is not refused. The answer then keeps both end marks, so a caller
    // can count up from 0 until it meets them.
    mdd_revision_answer a{mdd_class.module_id, mdd_class.key, MDD_REVISION_END, MDD_REVISION_END};
    if (index < rows) {
        a.variant = mdd_revisions[index].variant;
        a.letter = mdd_revisions[index].letter;
    }
    mdd_copy(out, &a, sizeof a);
    if (returned) *returned = sizeof a;
    return TRUE;
}

}  // namespace

u32 mdd_io_control(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
    // Cleared at once, so the early exits below report 0 bytes.
    if (returned) mdd_put32(returned, 0);
    DWORD n = 0;
    BOOL r = FALSE;
    switch (code) {
        case IOCTL_MDD_GET_INIT:
            if (!out || out_size < 4) return FALSE;
            mdd_put32(out, init_address());
            n = 4;
            r = TRUE;
            break;
        case IOCTL_MDD_INIT:
            run_init();
            r = TRUE;
            break;
        case IOCTL_MDD_GET_DESCRIPTOR: r = get_descriptor(in, in_size, out, out_size, &n); break;
        case IOCTL_MDD_GET_REVISION: r = get_revision(in, in_size, out, out_size, &n); break;
        case IOCTL_MDD_CHANNEL_COMMAND:
        case IOCTL_MDD_READ:
        case IOCTL_MDD_WRITE:
            if (!in || in_size < 12 || !out || out_size < 2) return FALSE;
            // The channel's status goes into the first two bytes of the output, and TRUE says only
            // that the request was well formed. The returned byte count stays 0 for these three
            // codes.
            mdd_put16(out, mdd_ioctl_channel(code, in, in_size, out, out_size));
            r = TRUE;
            break;
        default: return FALSE;
    }
    if (returned) mdd_put32(returned, n);
    return r;
}
