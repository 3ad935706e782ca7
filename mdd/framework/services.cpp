// Kernel memory and buffers, processor interrupts and masked sections, the
// module interrupt on both kernel roads, DMA channels and transfers, shared
// pages and OS-timer time-outs. Registers go through the access layer at
// the board image's fixed addresses (or, in the builds with settable bases,
// at the bases the driver set).
#include <atomic>

#include "board/access.h"
#include "board/dma.h"
#include "board/intc.h"
#include "board/ost.h"
#include "internal.h"

using board::reg_read32;
using board::reg_write32;

namespace {

// Gives drivers kernel memory, interrupt masking, the module interrupt, DMA and shared pages,
// either by kernel calls through mdd_os or by direct access to board registers and a shared memory
// area. For pages, the kernel version picks the road on each call; for the module interrupt, the
// kernel's task header does. The shared area holds a flag byte per DMA channel, an owner byte per
// page and a lock word; an allocation there takes the lock word, masks interrupts, marks its bytes
// and undoes both in reverse. Each save must be matched by a restore on the same thread, because
// the nesting count is thread local.
constexpr u32 AREA_LOCK_WORD = 0xBC;
constexpr u32 AREA_PAGE_OWNERS = 16;
constexpr u32 PAGES = board::PAGE_POOL_PAGES;
constexpr u32 PAGE_SIZE = board::PAGE_POOL_PAGE_SIZE;
// Owners 0 to 15 are stored as owner + 1, so a page byte of 0 means free and 1 to 16 name the
// holder.
constexpr u32 MAX_OWNER = 15;

// Masked sections of this thread: the board's interrupt lock is held once
// per level, given back by the matching restore.
thread_local u32 tl_masked = 0;

// Takes the interrupt lock before touching the mask register, so the read and the clearing write
// belong together. A nested call finds the register already 0 and returns 0; its restore then adds
// nothing, and interrupts stay masked until the outermost restore puts the real mask back.
u32 save_disable(u32 icmr) {
    board::cpu_interrupts_off();
    ++tl_masked;
    const u32 mask = reg_read32(icmr);
    reg_write32(icmr, 0);
    return mask;
}

// The saved bits are ORed in, so a source enabled during the section stays enabled: with 0x400
// saved and 0x100 set meanwhile, the register ends at 0x500. The lock is released only after this
// write.
void restore(u32 icmr, u32 mask) {
    reg_write32(icmr, reg_read32(icmr) | mask);
    // A restore without a matching save on this thread changes the mask but leaves the lock alone,
    // so the count cannot run below 0.
    if (tl_masked) {
        --tl_masked;
        board::cpu_interrupts_restore(0);
    }
}

u32 test_zero(u32 icmr, const volatile u32* word) {
    const u32 m = save_disable(icmr);
    const bool zero = *word == 0;
    restore(icmr, m);
    return zero ? 1 : 0;
}

// The shared area's try-lock.
bool area_lock() {
    auto* w = ptr_at<std::atomic<u32>>(mdd_shared_area() + AREA_LOCK_WORD);
    u32 expected = 0;
    // One attempt without waiting: the exchange succeeds only while the word is 0, and callers
    // answer ERR_BUS_SEMAPHORE at once when it is held.
    return w->compare_exchange_strong(expected, 1);
}
void area_unlock() { ptr_at<std::atomic<u32>>(mdd_shared_area() + AREA_LOCK_WORD)->exchange(0); }

volatile u8* dma_flags() { return ptr_at<volatile u8>(mdd_shared_area()); }
volatile u8* page_owners() { return ptr_at<volatile u8>(mdd_shared_area() + AREA_PAGE_OWNERS); }

#if !MDD_OLD_HELPERS
u32 dma_alloc_shared(u8* channel) {
    if (!area_lock()) return ERR_BUS_SEMAPHORE;
    // Scan and mark with interrupts masked: the kernel takes channels
    // without the lock word, under the interrupt lock.
    const u32 m = mdd_irq_save_disable();
    u32 c = 0;
    while (c < board::dma::CHANNELS && dma_flags()[c]) ++c;
    // c equal to CHANNELS means that the scan met no free channel; *channel is then left
    // unwritten.
    if (c < board::dma::CHANNELS) {
        dma_flags()[c] = 1;
        *channel = static_cast<u8>(c);
    }
    mdd_irq_restore(m);
    area_unlock();
    return c < board::dma::CHANNELS ? 0 : ERR_DEVICE_IN_USE;
}
#endif

// Allocation and release share one kernel service, told apart by the last argument: 1 takes a
// channel, 0 gives it back. The channel is passed by address in both cases, which is why the
// release paths hand over a local copy.
u32 dma_kernel(u8* channel, u32 allocate) {
    return mdd_os(OS_ALLOC_DMA_CHANNEL, addr_of(channel), allocate) & 0xFFFF;
}

// The channel's registers at the build's DMA base.
u32 dcsr(u32 ch) { return mdd_dma_base() + board::dma::DCSR(ch); }

u32 dma_start_at(u32 ch, u32 target, u32 source, u32 length, u32 inc, u32 dir, u32 width) {
    if (ch > 15) return ERR_HANDLE_INVALID;
    // The command's length field has 13 bits: a longer block is refused
    // rather than shortened.
    if (length > board::DCMD_LENGTH) return ERR_INVALID_VALUE;
    // The order matters: the first write leaves RUN off while the addresses and the command
    // change, and the last one sets RUN when all three are in place.
    reg_write32(dcsr(ch), board::DCSR_NODESC);
    reg_write32(mdd_dma_base() + board::dma::DSADR(ch), source);
    reg_write32(mdd_dma_base() + board::dma::DTADR(ch), target);
    // Width in bits 14-15, 32-byte bursts, the end interrupt enabled.
    u32 cmd = (length & board::DCMD_LENGTH) | (((width & 3) | 0x8C) << board::DCMD_WIDTH_SHIFT);
    // At most one side counts up: the source when dir is 1, otherwise the target. An inc other
    // than 1 leaves both addresses fixed.
    if (inc == 1) cmd |= dir == 1 ? board::DCMD_INCSRCADDR : board::DCMD_INCTRGADDR;
    reg_write32(mdd_dma_base() + board::dma::DCMD(ch), cmd);
    reg_write32(dcsr(ch), board::DCSR_NODESC | board::DCSR_RUN);
    return 0;
}

// The control register bits that may be written back as read. Status bits are cleared by writing
// ones, so copying them back too would acknowledge interrupts that have not been handled.
constexpr u32 DCSR_CONTROL = board::DCSR_RUN | board::DCSR_NODESC | board::DCSR_STOPIRQEN;

u32 dma_stop_at(u32 ch) {
    if (ch > 15) return ERR_HANDLE_INVALID;
    reg_write32(dcsr(ch), reg_read32(dcsr(ch)) & DCSR_CONTROL & ~board::DCSR_RUN);
    return 0;
}

u32 dma_ack_at(u32 ch) {
    if (ch > 15) return ERR_HANDLE_INVALID;
    reg_write32(dcsr(ch), (reg_read32(dcsr(ch)) & DCSR_CONTROL) | board::DCSR_BUSERRINTR |
                              board::DCSR_ENDINTR);
    return 0;
}

// The answer is a yes or no, not an error code: 0 stands for no pending interrupt and also for a
// channel above 15. The status word is stored only with the answer 1, and polling clears nothing,
// so dma_ack_at has to follow.
u32 dma_poll_at(u32 ch, u32* control_status) {
    if (ch > 15) return 0;
    if (!((reg_read32(mdd_dma_base() + board::dma::DINT) >> ch) & 1)) return 0;
    if (control_status) mdd_put32(control_status, reg_read32(dcsr(ch)));
    return 1;
}

// 3775 / 1024 is about 3.6865 timer ticks for each microsecond, rounded down: 1000 microseconds
// give 3775000 >> 10 = 3686 ticks, and 1 gives 3. From about 1165 million microseconds on, the
// result stays at 0xFFFFFFFF.
u32 ticks_of(u32 us) {
    // The product in 64 bits, clamped: a long time-out never wraps short.
    const u64 t = (u64{us} * 3775) >> 10;
    return t > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(t);
}

// Compares header bytes 2 and 3 as a digit and a letter: 1D and 2A choose the kernel's own
// interrupt services, 1C the interrupt manager task. A header that cannot be read also means the
// manager.
bool irq_services_road() {
    u8 h[4] = {};
    if (mdd_os(OS_READ_TASK_HEADER, 0, 4, addr_of(h)) & 0xFFFF) return false;
    return h[2] >= '2' || (h[2] == '1' && h[3] >= 'D');
}

u32 key_of(const driver_object* o) { return (mdd_get16(&o->par.slot) & 0xFF) | MDD_SLOT_KEY; }

// Exactly one task must carry the manager's program number; none or several give the same error.
// *task is written only on success.
u32 find_irq_manager(u16* task) {
    u8 t[4] = {}, count[4] = {};
    if ((mdd_os(OS_FIND_TASK_BY_PROG, PROG_IRQ_MANAGER, 0, addr_of(t), addr_of(count)) & 0xFFFF) ||
        mdd_get16(count) != 1)
        return ERR_IRQ_MANAGER_MISSING;
    *task = mdd_get16(t);
    return 0;
}

u32 call_manager(u16 task, u32 function, void* request, u32 length, void* reply, u32 reply_length) {
    u16 in = static_cast<u16>(length), out = static_cast<u16>(reply_length);
    return mdd_os(OS_CALL_TASK_FUNC, task, function, addr_of(&in), addr_of(request), addr_of(&out),
                  addr_of(reply)) &
           0xFFFF;
}

}  // namespace

// ---- hardware addresses -------------------------------------------------------------

#if MDD_OLD_HELPERS
namespace {
mdd_hw_bases g_hw;
}
mdd_hw_bases* mdd_hw() { return &g_hw; }
// Fills only bases that are still 0, so values a driver stored through mdd_hw beforehand survive
// and a second call changes nothing.
void mdd_init_hw_bases() {
    if (!g_hw.shared_area) g_hw.shared_area = board::SHARED_AREA;
    if (!g_hw.dma) g_hw.dma = board::DMA_BASE;
    if (!g_hw.intc) g_hw.intc = board::INTC_BASE;
    if (!g_hw.ost) g_hw.ost = board::OST_BASE;
}
// The area's address is settled first, because the offset of page 0 is read from a word inside
// that area. With the area at 0x1000 and 0x4000 in the word, page0 becomes 0x5000.
void mdd_shared_area_init_old() {
    if (!g_hw.shared_area) g_hw.shared_area = board::SHARED_AREA;
    if (!g_hw.page0)
        g_hw.page0 =
            g_hw.shared_area + reg_read32(g_hw.shared_area + board::SHARED_AREA_POOL_OFFSET_WORD);
}
u32 mdd_intc_icmr() { return (g_hw.intc ? g_hw.intc : board::INTC_BASE) + board::intc::ICMR; }
u32 mdd_oscr() { return (g_hw.ost ? g_hw.ost : board::OST_BASE) + board::ost::OSCR; }
u32 mdd_dma_base() { return g_hw.dma ? g_hw.dma : board::DMA_BASE; }
u32 mdd_shared_area() { return g_hw.shared_area ? g_hw.shared_area : board::SHARED_AREA; }
u32 mdd_page0() {
    if (g_hw.page0) return g_hw.page0;
    return mdd_shared_area() + reg_read32(mdd_shared_area() + board::SHARED_AREA_POOL_OFFSET_WORD);
}
#else
u32 mdd_intc_icmr() { return board::ICMR; }
u32 mdd_oscr() { return board::OSCR; }
u32 mdd_dma_base() { return board::DMA_BASE; }
u32 mdd_shared_area() { return board::SHARED_AREA; }
u32 mdd_page0() {
    return board::SHARED_AREA +
           reg_read32(board::SHARED_AREA + board::SHARED_AREA_POOL_OFFSET_WORD);
}
#endif

// ---- kernel memory --------------------------------------------------------------------

void* mdd_kernel_alloc(u32 size) {
    u8 request[4], n[4], a[4] = {};
    mdd_put32(request, 0x20005);
    mdd_put32(n, size);
    if (mdd_os(OS_ALLOC_MEMORY, addr_of(request), addr_of(n), addr_of(a)) & 0xFFFF) return nullptr;
    return ptr_at<void>(mdd_get32(a));
}

u32 mdd_kernel_create_buffer(u32 size, u32* index) {
    u8 request[4], n[4], i[4] = {};
    mdd_put32(request, 0x20003);
    mdd_put32(n, size);
    const u32 e = mdd_os(OS_CREATE_BUFFER, addr_of(request), addr_of(n), addr_of(i)) & 0xFFFF;
    if (e == 0 && index) mdd_put32(index, mdd_get32(i));
    return e;
}

// ---- processor interrupts ----------------------------------------------------------------

u32 mdd_irq_register(void* user, mdd_irq_callback callback, u32 type) {
    return mdd_os(OS_ATTACH_IRQ, addr_of(user), addr_of(reinterpret_cast<void*>(callback)),
                  type & 0xFFFF) &
           0xFFFF;
}

u32 mdd_irq_unregister(void* user, mdd_irq_callback callback, u32 type) {
    return mdd_os(OS_DETACH_IRQ, addr_of(user), addr_of(reinterpret_cast<void*>(callback)),
                  type & 0xFFFF) &
           0xFFFF;
}

u32 mdd_irq_save_disable() { return save_disable(mdd_intc_icmr()); }
void mdd_irq_restore(u32 mask) { restore(mdd_intc_icmr(), mask); }

// Turns off the GPIO_X source alone and tells whether it was on. The answer belongs to
// mdd_bus_irq_restore: an inner pair gets 0 and restores nothing, so the source comes back only
// with the outer pair.
u32 mdd_bus_irq_disable() {
    // Under the interrupt lock: a hook in progress ends first, and none
    // starts between the read and the write.
    const u32 s = mdd_lock();
    const u32 m = reg_read32(mdd_intc_icmr());
    const bool was = m & board::irq_bit(board::IRQ_GPIO_X);
    if (was) reg_write32(mdd_intc_icmr(), m & ~board::irq_bit(board::IRQ_GPIO_X));
    mdd_unlock(s);
    return was ? 1 : 0;
}

void mdd_bus_irq_restore(u32 was) {
    if (!was) return;
    const u32 s = mdd_lock();
    reg_write32(mdd_intc_icmr(), reg_read32(mdd_intc_icmr()) | board::irq_bit(board::IRQ_GPIO_X));
    mdd_unlock(s);
}

// An empty masked section. Entering it takes the interrupt lock, so a handler that was running
// under that lock has finished when the call returns.
void mdd_irq_sync_a() { mdd_irq_restore(mdd_irq_save_disable()); }
void mdd_irq_sync_b() { mdd_irq_restore(mdd_irq_save_disable()); }
u32 mdd_test_zero_masked(const volatile u32* word) { return test_zero(mdd_intc_icmr(), word); }

#if MDD_OLD_HELPERS
u32 mdd_irq_save_disable_old() { return save_disable(mdd_intc_icmr()); }
void mdd_irq_restore_old(u32 mask) { restore(mdd_intc_icmr(), mask); }
void mdd_bus_irq_restore_old(u32 was) { mdd_bus_irq_restore(was); }
void mdd_irq_sync_old_a() { mdd_irq_sync_a(); }
void mdd_irq_sync_old_b() { mdd_irq_sync_b(); }
u32 mdd_test_zero_masked_old(const volatile u32* word) { return test_zero(mdd_intc_icmr(), word); }
#endif

// ---- the module interrupt ----------------------------------------------------------------

u32 mdd_connect_module_irq(void* object, mdd_irq_callback callback, u32 a, u32 b, u32 c, u32,
                           u32 d) {
    driver_object* o = mdd_obj(object);
    const u32 slot = mdd_get16(&o->par.slot) & 0xFF;
    const method_entry& isr = mdd_class.methods[METHOD_ISR];
    // This road takes two calls, one to assign a line to the slot and one to attach the handler to
    // it. The arguments a, b, c and d play no part here; they reach only the interrupt manager
    // below.
    if (irq_services_road()) {
        u8 line[4] = {};
        if (u32 e = mdd_os(OS_ASSIGN_MODULE_IRQ, slot, 0xFFFF, addr_of(line)) & 0xFFFF) return e;
        g_mdd.irq_lines[slot] = mdd_get16(line);
        const u32 handler = callback ? addr_of(reinterpret_cast<void*>(callback)) : isr.function;
        return mdd_os(OS_ATTACH_SLOT_IRQ, g_mdd.irq_lines[slot], key_of(o), 0, addr_of(o), handler,
                      1) &
               0xFFFF;
    }
    u16 task = 0;
    if (u32 e = find_irq_manager(&task)) return e;
    irq_manager_line_request lr{};
    // The carrier is the slot's upper four bits and travels in the upper half of its word: slot
    // 0x25 gives carrier 2, stored as 0x00020000.
    const u32 carrier = (slot >> 4) & 0xF;
    lr.carrier = carrier << 16;
    lr.position = 0xFFFF0000 | mdd_relative_position(slot);
    lr.word_8 = 0x0001FFFF;
    lr.d = static_cast<u16>(d);
    u8 reply[8] = {};
    if (u32 e = call_manager(task, 3, &lr, sizeof lr, reply, sizeof reply)) return e;
    g_mdd.irq_lines[slot] = mdd_get16(reply);
    irq_manager_connect_request cr{};
    cr.line = g_mdd.irq_lines[slot];
    cr.on = 1;
    cr.key = key_of(o);
    cr.object = addr_of(o);
    // The manager receives four words for a handler: the caller's callback with a, b and c, or the
    // four fields of the class's own ISR entry.
    if (callback) {
        cr.callback[0] = addr_of(reinterpret_cast<void*>(callback));
        cr.callback[1] = a;
        cr.callback[2] = b;
        cr.callback[3] = c;
    } else {
        cr.callback[0] = isr.function;
        cr.callback[1] = isr.adjustment;
        cr.callback[2] = isr.zero_8;
        cr.callback[3] = isr.zero_12;
    }
    return call_manager(task, 2, &cr, sizeof cr, nullptr, 0);
}

u32 mdd_disconnect_module_irq(void* object, u32) {
    driver_object* o = mdd_obj(object);
    const u32 slot = mdd_get16(&o->par.slot) & 0xFF;
    // Read before the table entry is cleared, since the detach request has to name the line.
    const u16 line = g_mdd.irq_lines[slot];
    if (irq_services_road()) {
        g_mdd.irq_lines[slot] = 0;
        return mdd_os(OS_ATTACH_SLOT_IRQ, line, key_of(o), 0, addr_of(o), 0, 0) & 0xFFFF;
    }
    u16 task = 0;
    if (u32 e = find_irq_manager(&task)) return e;
    g_mdd.irq_lines[slot] = 0;
    irq_manager_connect_request cr{};
    cr.line = line;
    cr.on = 0;
    cr.key = key_of(o);
    cr.object = addr_of(o);
    cr.callback[3] = 0xFFFFFFFF;
    return call_manager(task, 2, &cr, sizeof cr, nullptr, 0);
}

// ---- DMA --------------------------------------------------------------------------------

u32 mdd_dma_channel_alloc(u8* channel) {
#if MDD_OLD_HELPERS
    return mdd_dma_channel_alloc_old(channel);
#else
    if (g_mdd.kernel_version > KVER_DMA_SERVICE) return dma_kernel(channel, 1);
    return dma_alloc_shared(channel);
#endif
}

u32 mdd_dma_channel_free(u32 channel) {
#if MDD_OLD_HELPERS
    return mdd_dma_channel_free_old(channel);
#else
    if (g_mdd.kernel_version > KVER_DMA_SERVICE) {
        u8 c = static_cast<u8>(channel);
        return dma_kernel(&c, 0);
    }
    const u32 c = channel & 0xFF;
    // Checked before the write, because byte 16 of the area is already the first page's owner
    // byte.
    if (c > 15) return ERR_HANDLE_INVALID;
    dma_flags()[c] = 0;
    return 0;
#endif
}

#if MDD_OLD_HELPERS
u32 mdd_dma_channel_alloc_old(u8* channel) { return dma_kernel(channel, 1); }
u32 mdd_dma_channel_free_old(u32 channel) {
    u8 c = static_cast<u8>(channel);
    return dma_kernel(&c, 0);
}
u32 mdd_dma_start_old(u32 ch, u32 t, u32 s, u32 n, u32 inc, u32 dir, u32 w) {
    return dma_start_at(ch, t, s, n, inc, dir, w);
}
u32 mdd_dma_stop_old(u32 ch) { return dma_stop_at(ch); }
u32 mdd_dma_ack_old(u32 ch) { return dma_ack_at(ch); }
u32 mdd_dma_poll_old(u32 ch, u32* cs) { return dma_poll_at(ch, cs); }
#endif

u32 mdd_dma_start(u32 ch, u32 target, u32 source, u32 length, u32 inc, u32 dir, u32 width) {
    return dma_start_at(ch, target, source, length, inc, dir, width);
}
u32 mdd_dma_stop(u32 ch) { return dma_stop_at(ch); }
u32 mdd_dma_ack(u32 ch) { return dma_ack_at(ch); }
u32 mdd_dma_poll(u32 ch, u32* control_status) { return dma_poll_at(ch, control_status); }

u32 mdd_dma_channels_in_use() {
    for (u32 c = 0; c < board::dma::CHANNELS; ++c)
        if (dma_flags()[c]) return 1;
    return 0;
}

// ---- shared pages --------------------------------------------------------------------------

u32 mdd_pages_alloc(u32* address, u32* address2, u32 owner, u32 count) {
    if (g_mdd.kernel_version > KVER_PAGE_SERVICE)
        return mdd_os(OS_ALLOC_PAGES, addr_of(address), addr_of(address2), owner, count) & 0xFFFF;
    if ((owner & 0xFF) > MAX_OWNER) return ERR_HANDLE_INVALID;
    if (!area_lock()) return ERR_BUS_SEMAPHORE;
    const u32 m = mdd_irq_save_disable();
    volatile u8* owners = page_owners();
    i32 found = -1;
    // A count of 0, or of PAGES and more, skips the search; found stays -1 and the caller gets
    // ERR_NO_MEMORY.
    if (count > 0 && count < PAGES) {
        // A run starts below 128 - count; the search goes on after a used byte.
        for (u32 start = 0; start < PAGES - count && found < 0;) {
            // When four pages are wanted and byte 2 is used, k stops at 2 and start moves from 0
            // to 3, because a run from 0, 1 or 2 would contain the used page.
            u32 k = 0;
            while (k < count && owners[start + k] == 0) ++k;
            if (k == count)
                found = static_cast<i32>(start);
            else
                start += k + 1;
        }
    }
    if (found >= 0)
        for (u32 k = 0; k < count; ++k) owners[found + k] = static_cast<u8>((owner & 0xFF) + 1);
    mdd_irq_restore(m);
    area_unlock();
    if (found < 0) return ERR_NO_MEMORY;
    const u32 a = mdd_page0() + static_cast<u32>(found) * PAGE_SIZE;
    mdd_put32(address, a);
    mdd_put32(address2, a);
    return 0;
}

u32 mdd_pages_free(u32 address, u32 owner) {
    if (g_mdd.kernel_version > KVER_PAGE_SERVICE)
        return mdd_os(OS_FREE_PAGES, address, owner) & 0xFFFF;
    owner &= 0xFF;
    if (owner > MAX_OWNER) return ERR_HANDLE_INVALID;
    const u32 p0 = mdd_page0();
    if (address < p0 || address > board::PAGE_POOL_END - 1) return 0;
    // The shift divides by 8192 and has to agree with PAGE_SIZE. Any address within a page finds
    // that page: 0x5000 beyond page 0 gives index 2.
    const u32 index = (address - p0) >> 13;
    if (index >= PAGES) return ERR_LIB_DRIVER_PARAM;
    const u8 mark = static_cast<u8>(owner + 1);
    const u32 m = mdd_irq_save_disable();
    volatile u8* owners = page_owners();
    u32 status = 0;
    // The first page must carry this owner's mark. Clearing then goes on until a byte holds
    // something else, so the caller passes no page count.
    if (owners[index] != mark)
        status = ERR_HANDLE_INVALID;
    else
        for (u32 i = index; i < PAGES && owners[i] == mark; ++i) owners[i] = 0;
    mdd_irq_restore(m);
    return status;
}

#if MDD_OLD_HELPERS
u32 mdd_page_alloc_old(u32* address, u32* address2, u32 owner) {
    // Page 0 must already be stored, by the driver or by mdd_shared_area_init_old; this function
    // does not work it out as mdd_page0 does.
    if (!g_hw.page0) return ERR_NO_MEMORY;
    if ((owner & 0xFF) > MAX_OWNER) return ERR_HANDLE_INVALID;
    if (!area_lock()) return ERR_BUS_SEMAPHORE;
    const u32 m = mdd_irq_save_disable();
    volatile u8* owners = page_owners();
    u32 p = 0;
    while (p < PAGES && owners[p]) ++p;
    if (p < PAGES) owners[p] = static_cast<u8>((owner & 0xFF) + 1);
    mdd_irq_restore(m);
    area_unlock();
    if (p == PAGES) return ERR_NO_MEMORY;
    const u32 a = g_hw.page0 + p * PAGE_SIZE;
    mdd_put32(address, a);
    mdd_put32(address2, a);
    return 0;
}

// Releases exactly one page, and treats an address outside the pool as an error where
// mdd_pages_free returns 0.
u32 mdd_page_free_old(u32 address, u32 owner) {
    owner &= 0xFF;
    if (owner > MAX_OWNER) return ERR_HANDLE_INVALID;
    const u32 p0 = mdd_page0();
    if (address < p0 || address > board::PAGE_POOL_END || address - p0 > 0x100000)
        return ERR_LIB_DRIVER_PARAM;
    const u32 index = (address - p0) >> 13;
    if (index >= PAGES) return ERR_LIB_DRIVER_PARAM;
    const u32 m = mdd_irq_save_disable();
    u32 status = 0;
    if (page_owners()[index] != owner + 1)
        status = ERR_HANDLE_INVALID;
    else
        page_owners()[index] = 0;
    mdd_irq_restore(m);
    return status;
}
#endif

// ---- time -----------------------------------------------------------------------------------

u32 mdd_os_timer() { return reg_read32(mdd_oscr()); }
u32 mdd_us_to_ticks(u32 us) { return ticks_of(us); }

u32 mdd_timeout_start(timeout_record* r, u32 us) {
    mdd_put32(&r->start, mdd_os_timer());
    mdd_put32(&r->ticks, ticks_of(us));
    return 0;
}
#if MDD_OLD_HELPERS
u32 mdd_timeout_start_old(timeout_record* r, u32 us) { return mdd_timeout_start(r, us); }
#endif

u32 mdd_timeout_expired(const timeout_record* r) {
    // Unsigned subtraction carries the check across the timer's wrap: a start of 0xFFFFFFF0 and a
    // present value of 0x10 give 0x20 elapsed ticks. A record with 0 ticks has expired at once.
    return mdd_os_timer() - mdd_get32(&r->start) >= mdd_get32(&r->ticks) ? 1 : 0;
}
