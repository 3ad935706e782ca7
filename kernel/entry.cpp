// The kernel's entries: the library attach, IOControl and ISRHandler.
#include "board/access.h"
#include "board/addrmap.h"
#include "buffer.h"
#include "bus.h"
#include "clock.h"
#include "console.h"
#include "entry.h"
#include "flash.h"
#include "irq.h"
#include "kernel.h"
#include "macro.h"
#include "mailbox.h"
#include "memory.h"
#include "task.h"
#include "tick.h"

// Brings the kernel up and serves the host's control calls. The first process attach resets the
// subsystems in a fixed order, and later attaches only raise the count and query the flash.
// IOCTL_K_INIT then supplies RAM bounds, stacks and mailbox and installs the interrupt hooks,
// once. After that the host learns through IOCTL_K_POLL_STATUS what needs attention and fetches it
// with the other codes. The globals here hold this state, and k_forget_attach clears part of it so
// that the next attach starts over.
u32 g_attach_count;
u32 g_init_count;
u32 g_dma_base;
u32 g_shared_area;
u16 g_bus_mode;
u32 g_image_version;
u32 g_irq_stack_top;
u32 g_stack_size;
// Set by the host through IOCTL_K_NI_BUSY; while it is nonzero, poll_status does not report
// KCAUSE_NI_READY.
std::atomic<u32> g_ni_busy;
std::atomic<u32> g_wake_host;
std::atomic<u32> g_signal_outstanding;
std::atomic<u32> g_host_request;

extern u8 g_carrier_bus_address;

namespace {

void set_bits32(u32 reg, u32 bits) { board::reg_write32(reg, board::reg_read32(reg) | bits); }

// Module windows for every position the bus mode knows; failures (missing
// modules, time-outs) are ignored.
void assign_module_windows() {
    // Depends on g_bus_mode, so attach_first looks for the box controller before calling this.
    if (g_bus_mode == K_BUS_MODE_BOX) {
        // In box mode the high nibble of an address is the group and the low nibble the position:
        // group 2, position 3 is 0x23. This loop makes 4 * 6 * 4 = 96 calls.
        for (u8 group = 1; group <= 4; ++group)
            for (u8 position = 1; position <= 6; ++position)
                for (u8 layer = 0; layer <= 3; ++layer)
                    k_assign_module_window(static_cast<u8>((group << 4) | position), layer);
        for (u8 group = 1; group <= 4; ++group)
            k_assign_module_window(static_cast<u8>((group << 4) | 0x0F), 0);
    } else {
        for (u8 slot = 0; slot < 16; ++slot)
            for (u8 layer = 0; layer < 16; ++layer) k_assign_module_window(slot, layer);
    }
}

// The order matters: the parameter block is filled before step 12 takes the carrier's address from
// it, and the bus mode is settled before the windows are assigned.
void attach_first() {
    // 1
    g_dma_base = board::DMA_BASE;
    g_shared_area = board::SHARED_AREA;
    // 2
    k_sync_rtc();
    // 3
    k_fill_task0();
    // 4
    k_tasks_reset();
    k_ni_reset();
    k_timer_queue_reset();
    k_ii_reset();
    k_hw_timers_reset();
    // 5
    g_carrier_bus_address = static_cast<u8>(board::reg_read32(board::CARRIER_BASE + CARRIER_ID) >>
                                            CARRIER_ID_ADDRESS_SHIFT);
    k_fill_parameter_block();
    // 6
    k_buffers_reset();
    k_srq_reset();
    k_cache_view_reset();
    k_rtc_reset_modes();
    k_install_task0();
    // 7
    k_trace_reset();
    k_irq_nodes_reset();
    g_ni_busy.exchange(0);
    // 8
    k_fill_os_call_table();
    // 9
    k_fill_macro_table();
    // 10
    k_debug_ring_reset();
    g_wake_host.exchange(0);
    k_stats_reset();
    g_kernel_dma_mask = 0;
    k_host_mailbox_reset();
    g_host_request.exchange(0);
    // 11
    k_irq_masks_reset();
    // 12: the carrier's interrupt configuration loses its configured bit
    const u8 carrier = spb_get8(SPB_CARRIER_BUS_ADDRESS);
    u16 v = 0;
    // Bit 0 is cleared only after a successful read that shows it set, and the other bits are
    // written back unchanged: 0x0013 becomes 0x0012.
    if (k_read_module_reg(carrier, MREG_IRQ_CONFIG, &v) == 0 && (v & 1))
        k_write_module_reg(carrier, MREG_IRQ_CONFIG, static_cast<u16>(v & ~1u));
    // 13
    k_pages_reset();
    // 14
    if (k_read_module_reg(BOX_CONTROLLER_ADDRESS, MREG_TYPE, &v) == 0 && v == BOX_CONTROLLER_TYPE)
        g_bus_mode = K_BUS_MODE_BOX;
    // 15
    assign_module_windows();
    // 16
    set_bits32(board::CARRIER_BASE + CARRIER_CONTROL, CARRIER_CONTROL_ATTACH);
    k_write_module_reg(carrier, MREG_LINK, 0);
    // 17
    set_bits32(board::ICMR, board::irq_bit(K_IRQ_GPIO_X));
    set_bits32(board::GRER0, board::gpio_bit(K_GPIO_YBUS));
    // 18
    k_mbox_reset();
}

// Parameter-block fields that other subsystems keep in step with their own
// tables. Refilling the block at IOCTL_K_INIT must not cut them loose: the
// NI run list, the one-shot call and the buffer counts always, and the tick's
// fields while the tick runs.
struct live_field {
    u32 offset;
    u32 size;
};
// Each size must match the width of its field in the block; a wrong one would cut a live value or
// carry stale neighbouring bytes over.
constexpr live_field LIVE_FIELDS[] = {
    {SPB_BUFFERS_DELETED, 4}, {SPB_BUFFERS_CREATED, 2},  {SPB_ONESHOT_PENDING, 1},
    {SPB_ONESHOT_TASK, 2},    {SPB_ONESHOT_FUNCTION, 4}, {SPB_NI_LIST_LENGTH, 2},
    {SPB_NI_LAST_TASK, 2},
};
constexpr live_field TICK_FIELDS[] = {
    {SPB_TICK_STATE_308, 2}, {SPB_TICK_STATE_310, 4}, {SPB_TICK_US, 4},
    {SPB_LATENESS_MAX, 2},   {SPB_LATENESS_TASK, 2},  {SPB_LATENESS_THRESHOLD, 2},
    {SPB_LATENESS_CODE, 2},  {SPB_TIMER_QUEUE, 4},    {SPB_TICK_OST, 4},
    {SPB_FIXED_336, 2},      {SPB_QUEUE_HEAD, 2},     {SPB_LATE_TICKS, 2},
    {SPB_SKIPPED_MATCH3, 4},
};

void refill_parameter_block() {
    u8 saved[SPB_SIZE];
    std::memcpy(saved, k_spb(), SPB_SIZE);
    // Must be read before the refill, which may overwrite the queue word that tells whether the
    // tick runs. If it does not run, the tick's fields keep their fresh values.
    const bool tick_runs = spb_get32(SPB_TIMER_QUEUE) != 0;
    k_fill_parameter_block();
    for (const live_field& f : LIVE_FIELDS)
        std::memcpy(k_spb() + f.offset, saved + f.offset, f.size);
    if (tick_runs)
        for (const live_field& f : TICK_FIELDS)
            std::memcpy(k_spb() + f.offset, saved + f.offset, f.size);
}

bool init(const kernel_init_record& r) {
    // The once-rule's test and count are one step with the whole init:
    // callers in several threads at once initialise the kernel once.
    const u32 s = k_irq_off();
    // A repeated init succeeds but ignores its record; the values of the first call stay in force.
    if (g_init_count != 0) {
        k_irq_restore(s);
        return true;
    }
    // Comes before the RAM bounds are set, because they are not among the fields restored and the
    // refill could overwrite them.
    refill_parameter_block();
    const u32 start = k_to_view_address(r.ram_start);
    const u32 end = k_to_view_address(r.ram_end);
    spb_set32(SPB_RAM_START, start);
    spb_set32(SPB_RAM_NEXT, start);
    spb_set32(SPB_RAM_END, end);
    spb_set32(SPB_RAM_ALLOC_END, end);
    g_irq_stack_top = r.irq_stack_top;
    g_stack_size = r.stack_size;
    g_image_version = r.image_version;
    g_host_mailbox = r.host_mailbox;
    // The hook goes in after the stack and mailbox words and with interrupts still off, so its
    // first entry finds them complete.
    board::reg_write32(board::HOOK_IRQ, addr_of(reinterpret_cast<void*>(&k_irq_hook)));
    board::reg_write32(board::HOOK_WORD_24, 0);
    if (k_fiq_path_on()) {
        // The FIQ stack starts where the IRQ stack's size ends: top 0x8000 and size 0x1000 give
        // 0x7000. Stack and hook are in place before the mailbox pin's edge detection is turned
        // on.
        k_set_fiq_stack(r.irq_stack_top - r.stack_size);
        board::reg_write32(board::HOOK_FIQ, addr_of(reinterpret_cast<void*>(&k_fiq_hook)));
        set_bits32(board::HOOK_FIQ_GPIO, board::gpio_bit(K_GPIO_MAILBOX));
        set_bits32(board::GRER0, board::gpio_bit(K_GPIO_MAILBOX));
    }
    ++g_init_count;
    k_irq_restore(s);
    return true;
}

// The version word from the identification text: major digit, letter, and
// the three build digits.
u32 version_word() {
    // Only positions 3, 5 and 7 to 9 are read, and the digits are not checked. With '2', 'E' and
    // "105" there, the word is 0x02450069.
    const u8* t = k_spb() + SPB_IDENT;
    u32 build = (t[7] - '0') * 100u + (t[8] - '0') * 10u + (t[9] - '0');
    return (static_cast<u32>(t[3] - '0') << 24) | (static_cast<u32>(t[5]) << 16) | (build & 0xFFFF);
}

void identify(u8* out) {
    // Bytes 6 and 7 of the record are not written and keep what the caller had there.
    k_put32(out + 0, g_init_count);
    out[4] = 6;
    out[5] = 0;
    k_put32(out + 8, version_word());
    k_put32(out + 12, 0);
    out[16] = 1;
    out[17] = 1;
    k_put16(out + 18, 2005);
}

u32 poll_status() {
    u32 cause = 0;
    u32 srq = 0;
    // Taking the service-request word consumes it, so this poll is its only report; bits outside
    // KCAUSE_SRQ_MASK are dropped. Console text and trace records are only tested, and show again
    // until they are read.
    if (k_srq_take_pending(&srq)) cause = srq & KCAUSE_SRQ_MASK;
    if (k_debug_ring_has_text()) cause |= KCAUSE_CONSOLE_TEXT;
    if (k_trace_poll()) cause |= KCAUSE_PROFILE_DATA;
    if (g_ni_busy.load() == 0 && (spb_get8(SPB_ONESHOT_PENDING) || spb_get16(SPB_NI_LIST_LENGTH) ||
                                  k_srq_host_channel_has_data()))
        cause |= KCAUSE_NI_READY;
    // Reading and clearing are one step, so a request raised just afterwards stays for the next
    // poll.
    if (g_host_request.exchange(0)) cause |= KCAUSE_HOST_REQUEST;
    return cause;
}

}  // namespace

bool k_attach() {
    if (g_attach_count == 0) attach_first();
    ++g_attach_count;
    // Runs on every attach; once the flash has been detected it returns at once, otherwise
    // detection is tried again.
    k_flash_query();
    return true;
}

// Touches no subsystem itself. With both counts at 0, the next k_attach runs the full reset and
// the next IOCTL_K_INIT is accepted again.
void k_forget_attach() {
    g_attach_count = 0;
    g_init_count = 0;
    g_bus_mode = 0;
    g_image_version = 0;
    g_irq_stack_top = 0;
    g_stack_size = 0;
    g_signal_outstanding.exchange(0);
}

bool k_io_control(u32 code, void* in_ptr, u32 in_size, void* out_ptr, u32 out_size, u32* returned) {
    u32 dummy = 0;
    if (!returned) returned = &dummy;
    *returned = 0;
    // A missing buffer counts as a buffer of no bytes.
    u8* in = static_cast<u8*>(in_ptr);
    u8* out = static_cast<u8*>(out_ptr);
    // For IOCTL_K_ATTACH_TRACE a null input means detach, so its size must survive to pass the
    // test for 4 below.
    if (!in && code != IOCTL_K_ATTACH_TRACE) in_size = 0;
    if (!out) out_size = 0;

    switch (code) {
        case IOCTL_K_NOP: return true;
        case IOCTL_K_INSTALL_TASK: {
            if (in_size < sizeof(task_registration_record) ||
                out_size < sizeof(task_registration_reply))
                return false;
            task_registration_reply reply{};
            k_install_task(reinterpret_cast<task_registration_record*>(in), &reply);
            std::memcpy(out, &reply, 6);  // the last two bytes are not written
            return true;
        }
        case IOCTL_K_MACRO: *returned = k_macro_dispatch(in, in_size, out, out_size); return true;
        case IOCTL_K_INIT: {
            if (in_size < sizeof(kernel_init_record)) return false;
            kernel_init_record r;
            // Copied to a local first, so the caller's buffer needs no particular alignment.
            std::memcpy(&r, in, sizeof r);
            return init(r);
        }
        case IOCTL_K_IDENTIFY:
            if (out_size < sizeof(kernel_identity_record)) return false;
            identify(out);
            *returned = sizeof(kernel_identity_record);
            return true;
        case IOCTL_K_POLL_STATUS: {
            // Too small a word would lose a service-request word taken for it.
            if (out_size < 4) return false;
            u32 cause = poll_status();
            // Without a cause the output word is left untouched and *returned stays 0, so a caller
            // must look at the count before the word.
            if (cause) {
                k_put32(out, cause);
                *returned = 4;
            }
            k_find_srq_channel();
            g_signal_outstanding.exchange(0);
            return true;
        }
        case IOCTL_K_GET_BUS_MODE:
            if (out_size < 2) return false;
            k_put16(out, g_bus_mode);
            return true;
        case IOCTL_K_SET_BUS_MODE:
            if (in_size < 2) return false;
            // Only stores the mode; module windows already assigned are not assigned again.
            g_bus_mode = k_get16(in);
            return true;
        case IOCTL_K_READ_DEBUG: {
            if (out_size < 4) return false;
            // The text goes into the input buffer and the output buffer receives only the byte
            // count. A missing input buffer has size 0 and gives a count of 0.
            u32 n = k_debug_read(in, in_size);
            k_put32(out, n);
            *returned = 4;
            return true;
        }
        case IOCTL_K_ATTACH_TRACE: {
            // The input pointer is itself the header's address, so the size is that of a pointer,
            // not of the header.
            if (in_size != 4) return false;
            u32 cost = 0;
            bool measure = in_ptr && out_size >= 4;
            if (!k_trace_attach(static_cast<trace_buffer_header*>(in_ptr),
                                measure ? &cost : nullptr))
                return false;
            if (measure) k_put32(out, cost);
            return true;
        }
        case IOCTL_K_RUN_NI:
            if (out_size != 4) return false;
            k_put32(out, k_run_ni_step());
            *returned = 4;
            return true;
        case IOCTL_K_NI_BUSY:
            if (in_size != 4) return false;
            g_ni_busy.exchange(k_get32(in));
            return true;
        case IOCTL_K_DEBUG_PRINT:
            // The text ends at its terminator or at the end of the buffer given.
            k_debug_write(reinterpret_cast<const char*>(in), in_size);
            return true;
        default: return false;
    }
}

BOOL DllMain(HANDLE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) k_attach();
    return TRUE;
}

BOOL IOControl(DWORD instance, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
               LPDWORD returned) {
    (void)instance;
    return k_io_control(code, in, in_size, out, out_size, returned) ? TRUE : FALSE;
}

DWORD ISRHandler(void) { return K_ISR_PASS_ON; }
