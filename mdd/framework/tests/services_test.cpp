// Kernel services, masked sections, the module interrupt on both roads,
// DMA, shared pages and time-outs.
#include <atomic>
#include <chrono>
#include <thread>

#include "mdd_test.h"
#include "sim/interrupts.h"

using namespace mtest;

namespace {

// Exercises the framework's kernel-facing calls on a simulated board and checks return codes,
// registers and ownership bytes. A test sets the scene by writing registers, the shared area's
// lock word, g_mdd.kernel_version or task 0's version characters, because these decide which road
// a call takes. The DMA and interrupt tests then move the simulated clock or deliver interrupts
// themselves, in bounded loops that end even if nothing arrives. Hooks and manager functions are
// plain function pointers, so they hand their results back through variables with static storage.
constexpr u32 DMA_TYPE = 14;
// While this word holds 1 the shared-area road refuses with ERR_BUS_SEMAPHORE, so a test that sets
// it must write 0 again before it uses that road.
constexpr u32 LOCK_WORD = board::SHARED_AREA + 0xBC;

// Task 0's version characters, as the interrupt road reads them.
void set_task0_version(char major, char letter) {
    g_task0.header.version_major = static_cast<u8>(major);
    g_task0.header.version_letter = static_cast<u8>(letter);
}

// Handshake between slow_hook on the delivery thread and the test's thread. The hook raises
// g_running, the test raises g_tried just before it calls the exclusion, and g_done ends the
// delivery loop.
std::atomic<int> g_running{0}, g_tried{0}, g_done{0};
// Not atomic: it is written before the hook is registered and before the delivery thread starts,
// so the hook sees the finished value.
u32 g_channel = 0;

// A DMA completion hook that takes its time: it holds on until the test's
// thread has tried to exclude it, then a little longer.
void slow_hook(u32) {
    g_running = 1;
    // The bound of 400 passes lets the hook end even if the test's thread never gets as far as
    // setting g_tried.
    for (int i = 0; i < 400 && !g_tried; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Keeps the hook busy while the other thread enters its call. An exclusion that did not wait
    // would then read g_running as 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    mdd_dma_ack(g_channel);
    // Cleared before g_done is set, so whoever sees g_done also sees the hook as finished.
    g_running = 0;
    g_done = 1;
}

}  // namespace

TEST_F(Framework, KernelMemoryAndBuffers) {
    void* a = mdd_kernel_alloc(10);
    void* b = mdd_kernel_alloc(10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(addr_of(a) % 4, 0u);
    EXPECT_GE(addr_of(b), addr_of(a) + 10);
    EXPECT_TRUE(mdd_in_ram(addr_of(a), 10));
    // Seeded with a value that the check below rules out, so a call that returned 0 without
    // storing an index would fail.
    u32 index = 0xFFFF;
    EXPECT_EQ(mdd_kernel_create_buffer(64, &index), 0u);
    EXPECT_NE(index, 0xFFFFu);
}

TEST_F(Framework, MaskedSectionsExcludeEachOther) {
    // Without the board's interrupt lock two threads' sections overlap.
    std::atomic<int> inside{0}, overlaps{0};
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) {
            const u32 m = mdd_irq_save_disable();
            // fetch_add returns the count before the addition, so anything but 0 means that
            // another thread was inside its section at that moment.
            if (inside.fetch_add(1) != 0) ++overlaps;
            // The empty volatile asm keeps the compiler from dropping the loop, which stretches
            // the section so that a missing lock has time to show as an overlap.
            for (int k = 0; k < 2000; ++k) asm volatile("");
            inside.fetch_sub(1);
            mdd_irq_restore(m);
        }
    };
    std::thread t1(worker), t2(worker), t3(worker);
    t1.join(), t2.join(), t3.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Masked: the controller mask reads 0 and comes back ORed.
    board::reg_write32(board::ICMR, 0x400);
    const u32 m = mdd_irq_save_disable();
    EXPECT_EQ(board::reg_read32(board::ICMR), 0u);
    EXPECT_TRUE(sim::interrupts_off_in_this_thread());
    // One bit is added to the saved mask. The expected 0x02000400 is that bit together with the
    // 0x400 written before masking.
    mdd_irq_restore(m | 0x02000000);
    EXPECT_EQ(board::reg_read32(board::ICMR), 0x02000400u);
    EXPECT_FALSE(sim::interrupts_off_in_this_thread());
    mdd_irq_restore(0);  // unbalanced: nothing to give back
    // This call takes away just the 0x400 bit, 0x02000400 becoming 0x02000000, and reports whether
    // it was set. The second call therefore returns 0, and restoring with 1 puts the bit back.
    EXPECT_EQ(mdd_bus_irq_disable(), 1u);
    EXPECT_EQ(board::reg_read32(board::ICMR), 0x02000000u);
    EXPECT_EQ(mdd_bus_irq_disable(), 0u);
    mdd_bus_irq_restore(1);
    EXPECT_EQ(board::reg_read32(board::ICMR), 0x02000400u);
    static volatile u32 word = 0;
    EXPECT_EQ(mdd_test_zero_masked(&word), 1u);
    word = 3;
    EXPECT_EQ(mdd_test_zero_masked(&word), 0u);
}

// Each step starts a DMA whose completion hook is slow, waits until the hook runs on a second
// thread, then calls one of three exclusions. The exclusion passes if the hook has ended by the
// time the call lets the test's thread go on.
TEST_F(Framework, MaskingWaitsOutAHookInProgress) {
    ASSERT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
    u32 page_a = 0, page_b = 0, view = 0;
    ASSERT_EQ(mdd_pages_alloc(&page_a, &view, 1, 1), 0u);
    ASSERT_EQ(mdd_pages_alloc(&page_b, &view, 1, 1), 0u);
    struct step {
        const char* name;
        std::function<void()> call;  // the exclusion under test; sets seen
    };
    int seen = -1;
    const step steps[] = {
        {"save_disable",
         [&] {
             const u32 m = mdd_irq_save_disable();
             // Sampled before the restore, while the section is still masked.
             seen = g_running;
             mdd_irq_restore(m);
         }},
        {"bus_irq_disable",
         [&] {
             const u32 was = mdd_bus_irq_disable();
             seen = g_running;
             mdd_bus_irq_restore(was);
         }},
        {"sync", [&] { mdd_irq_sync_a(), seen = g_running; }},
    };
    for (const step& s : steps) {
        // The previous step leaves g_tried and g_done at 1. Without this reset the delivery loop
        // would stop at once and the hook would not wait.
        g_running = g_tried = g_done = 0;
        u8 ch = 0xFF;
        ASSERT_EQ(mdd_dma_channel_alloc(&ch), 0u);
        g_channel = ch;
        ASSERT_EQ(mdd_irq_register(nullptr, slow_hook, DMA_TYPE), 0u);
        ASSERT_EQ(os(OS_UNMASK_CPU_IRQ, board::IRQ_DMA), 0u);
        ASSERT_EQ(mdd_dma_start(ch, page_b, page_a, 256, 1, 1, 0), 0u);
        // Delivery needs a thread of its own, because the hook runs inside deliver_interrupts and
        // the test's thread must be free to call the exclusion meanwhile.
        std::thread delivery([] {
            // At most 5000 passes of 10 us, or 50 ms of simulated time.
            for (int i = 0; i < 5000 && !g_done; ++i) {
                sim::clock_advance_ns(10000);
                sim::deliver_interrupts();
            }
        });
        // The exclusion must meet a hook that is already running; called earlier, it would have
        // nothing to wait for.
        for (int i = 0; i < 2000 && !g_running; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(g_running.load(), 1) << s.name;
        // Set before the call, since the call is expected to block until the hook ends and the
        // hook waits for this flag.
        g_tried = 1;
        s.call();
        // Joined before the hook is unregistered and the channel freed, so the delivery thread no
        // longer uses either.
        delivery.join();
        EXPECT_EQ(seen, 0) << s.name << ": the hook was still running";
        EXPECT_EQ(mdd_irq_unregister(nullptr, slow_hook, DMA_TYPE), 0u);
        EXPECT_EQ(mdd_dma_channel_free(ch), 0u);
    }
}

TEST_F(Framework, DmaPageToPageCompletesOnItsInterrupt) {
    ASSERT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
    u32 source = 0, target = 0, view = 0;
    ASSERT_EQ(mdd_pages_alloc(&source, &view, 2, 1), 0u);
    ASSERT_EQ(mdd_pages_alloc(&target, &view, 2, 1), 0u);
    // 64 words of 4 bytes fill the 256 bytes of the transfer with 0x1000 to 0x103F.
    for (u32 i = 0; i < 64; ++i) board::reg_write32(source + 4 * i, 0x1000 + i);
    u8 ch = 0xFF;
    ASSERT_EQ(mdd_dma_channel_alloc(&ch), 0u);
    // Static because the hook is passed as a plain function pointer: a lambda that captured locals
    // would not convert to one.
    static std::atomic<u32> completions{0}, status{0};
    static u32 channel;
    channel = ch;
    auto hook = [](u32) {
        u32 cs = 0;
        if (mdd_dma_poll(channel, &cs)) {
            // Status and acknowledgement come before the count, so the waiting loop ends with both
            // already done.
            status = cs;
            mdd_dma_ack(channel);
            ++completions;
        }
    };
    ASSERT_EQ(mdd_irq_register(nullptr, hook, DMA_TYPE), 0u);
    ASSERT_EQ(os(OS_UNMASK_CPU_IRQ, board::IRQ_DMA), 0u);
    // Source incremented, target fixed: the target word ends with the last.
    ASSERT_EQ(mdd_dma_start(ch, target, source, 256, 1, 1, 0), 0u);
    for (int i = 0; i < 100 && !completions; ++i) {
        sim::clock_advance_ns(100000);
        sim::deliver_interrupts();
    }
    EXPECT_EQ(completions.load(), 1u);
    EXPECT_TRUE(status & board::DCSR_ENDINTR);
    // With a fixed target each word overwrites the one before, which leaves word 63, 0x103F.
    EXPECT_EQ(board::reg_read32(target), 0x1000u + 63);
    EXPECT_EQ(board::reg_read32(board::DCSR(ch)) & board::DCSR_ENDINTR, 0u);
    EXPECT_EQ(mdd_irq_unregister(nullptr, hook, DMA_TYPE), 0u);
    // Refusals: channel 16 writes no register; 8192 bytes are not shortened.
    const u32 cmd = board::reg_read32(board::DCMD(ch));
    EXPECT_EQ(mdd_dma_start(16, target, source, 16, 1, 1, 0), ERR_HANDLE_INVALID);
    EXPECT_EQ(mdd_dma_start(ch, target, source, 8192, 1, 1, 0), ERR_INVALID_VALUE);
    // The unchanged command register shows that neither refused start touched the channel.
    EXPECT_EQ(board::reg_read32(board::DCMD(ch)), cmd);
    EXPECT_EQ(mdd_dma_stop(16), ERR_HANDLE_INVALID);
    EXPECT_EQ(mdd_dma_ack(16), ERR_HANDLE_INVALID);
    // The poll returns a completion flag, not an error code, so a channel out of range reads as
    // not complete.
    EXPECT_EQ(mdd_dma_poll(16, nullptr), 0u);
    EXPECT_EQ(mdd_dma_channels_in_use(), 1u);
    EXPECT_EQ(mdd_dma_channel_free(ch), 0u);
}

TEST_F(Framework, DmaChannelRoadByKernelVersion) {
    // The shared area's lock word taken: its road answers 0xA4E0, the
    // kernel's service does not look at the word.
    board::reg_write32(LOCK_WORD, 1);
    struct {
        u32 version;
        bool kernel;
    } cases[] = {{0, false}, {0x01040000, false}, {0x01040001, true}, {0x01060003, true}};
    for (const auto& c : cases) {
        g_mdd.kernel_version = c.version;
        u8 ch = 0xFF;
        // The roads part between 0x01040000 and 0x01040001, unless the build takes the kernel's
        // service for every version.
        const bool kernel = c.kernel || BUILD.dma_always_kernel;
        EXPECT_EQ(mdd_dma_channel_alloc(&ch), kernel ? 0u : ERR_BUS_SEMAPHORE)
            << std::hex << c.version;
        if (kernel) {
            EXPECT_EQ(mdd_dma_channel_free(ch), 0u);
        }
    }
    board::reg_write32(LOCK_WORD, 0);
    g_mdd.kernel_version = 0;
    if (!BUILD.dma_always_kernel) {
        // Sixteen channels, then none.
        u8 ch = 0;
        for (int i = 0; i < 16; ++i) ASSERT_EQ(mdd_dma_channel_alloc(&ch), 0u);
        EXPECT_EQ(ch, 15);
        EXPECT_EQ(mdd_dma_channel_alloc(&ch), ERR_DEVICE_IN_USE);
        EXPECT_EQ(mdd_dma_channel_free(16), ERR_HANDLE_INVALID);
        // The refused calls, too, must leave the lock word released.
        EXPECT_EQ(board::reg_read32(LOCK_WORD), 0u);
    }
}

TEST_F(Framework, SharedPagesByKernelVersion) {
    struct {
        u32 version;
        bool kernel;
    } cases[] = {{0x01050000, false}, {0x01050001, true}, {0x01060003, true}};
    for (const auto& c : cases) {
        g_mdd.kernel_version = c.version;
        u32 a = 0, b = 0;
        // 128 pages: the shared area has no such run; the kernel serves it
        // from its RAM.
        EXPECT_EQ(mdd_pages_alloc(&a, &b, 3, 128), c.kernel ? 0u : ERR_NO_MEMORY) << c.version;
        if (c.kernel) {
            EXPECT_EQ(mdd_pages_free(a, 3), 0u);
        }
    }
    g_mdd.kernel_version = 0;
    const u32 p0 = board::PAGE_POOL;
    // One byte per page: 0 is free, otherwise the owner plus 1, so owner 4 is stored as 5.
    volatile u8* owners = ptr_at<volatile u8>(board::SHARED_AREA + 16);
    // With pages 0 and 2 taken, page 1 is too short a run for three pages, and the first fit
    // starts at page 3.
    owners[0] = 9;
    owners[2] = 9;
    u32 a = 0, b = 0;
    ASSERT_EQ(mdd_pages_alloc(&a, &b, 4, 3), 0u);
    EXPECT_EQ(a, p0 + 3 * 8192);
    EXPECT_EQ(b, a);
    EXPECT_EQ(owners[3], 5);
    EXPECT_EQ(owners[5], 5);
    EXPECT_EQ(owners[6], 0);
    EXPECT_EQ(mdd_pages_alloc(&a, &b, 16, 1), ERR_HANDLE_INVALID);
    board::reg_write32(LOCK_WORD, 1);
    EXPECT_EQ(mdd_pages_alloc(&a, &b, 4, 1), ERR_BUS_SEMAPHORE);
    board::reg_write32(LOCK_WORD, 0);
    // The pages belong to owner 4, so owner 5 may not free them.
    EXPECT_EQ(mdd_pages_free(p0 + 3 * 8192, 5), ERR_HANDLE_INVALID);
    EXPECT_EQ(mdd_pages_free(p0 - 4, 4), 0u);  // outside the pool: ignored
    EXPECT_EQ(mdd_pages_free(p0 + 3 * 8192, 4), 0u);
    EXPECT_EQ(owners[3] | owners[4] | owners[5], 0);
    // The last page is never handed out on this road.
    for (u32 i = 0; i < 127; ++i) owners[i] = 1;
    EXPECT_EQ(mdd_pages_alloc(&a, &b, 4, 1), ERR_NO_MEMORY);
    for (u32 i = 0; i < 128; ++i) owners[i] = 0;
#if MDD_OLD_HELPERS
    // With page0 at 0 the old allocator finds no memory until mdd_shared_area_init_old has run.
    mdd_hw()->page0 = 0;
    EXPECT_EQ(mdd_page_alloc_old(&a, &b, 1), ERR_NO_MEMORY);
    mdd_shared_area_init_old();
    owners[0] = 7;
    ASSERT_EQ(mdd_page_alloc_old(&a, &b, 1), 0u);
    EXPECT_EQ(a, p0 + 8192);
    EXPECT_EQ(mdd_page_free_old(a, 2), ERR_HANDLE_INVALID);
    // Unlike mdd_pages_free, the old helper reports an address below the pool as an error.
    EXPECT_EQ(mdd_page_free_old(p0 - 8192, 1), ERR_LIB_DRIVER_PARAM);
    EXPECT_EQ(mdd_page_free_old(a, 1), 0u);
    EXPECT_EQ(owners[1], 0);
#endif
}

TEST_F(Framework, TimeoutsAcrossTheCounterWrap) {
    // The counter set 1024 ticks before it wraps; 1000 us are 3686 ticks.
    board::reg_write32(board::OSCR, 0xFFFFFC00);
    timeout_record r{};
    mdd_timeout_start(&r, 1000);
    // 1000 * 3775 >> 10 is 3686, the fraction being dropped.
    EXPECT_EQ(r.ticks, 3686u);
    sim::clock_advance_ns(500000);  // about 1843 ticks: wrapped, not yet due
    // 1843 ticks less the 1024 before the wrap leave the counter near 819.
    EXPECT_LT(board::reg_read32(board::OSCR), 0x1000u);
    EXPECT_EQ(mdd_timeout_expired(&r), 0u);
    // 900 us in all, about 3317 ticks of the 3686. The next step reaches 1010 us, about 3723, and
    // is due.
    sim::clock_advance_ns(400000);
    EXPECT_EQ(mdd_timeout_expired(&r), 0u);
    sim::clock_advance_ns(110000);
    EXPECT_EQ(mdd_timeout_expired(&r), 1u);
    // Over the 32-bit product: clamped, never short.
    mdd_timeout_start(&r, 2000000);
    // The product, 7550000000, does not fit in 32 bits, so the expected 7373046 is worked out in
    // 64. For 0xFFFFFFFF even the shifted result is too large, and the ticks stop at the maximum.
    EXPECT_EQ(r.ticks, static_cast<u32>(2000000ull * 3775 >> 10));
    mdd_timeout_start(&r, 0xFFFFFFFF);
    EXPECT_EQ(r.ticks, 0xFFFFFFFFu);
}

TEST_F(Framework, ModuleInterruptOnTheKernelRoad) {
    struct {
        char major, letter;
    } versions[] = {{'1', 'D'}, {'2', 'A'}};
    install(SLOT_A);
    tmd_object* o = object(SLOT_A);
    for (const auto& v : versions) {
        set_task0_version(v.major, v.letter);
        o->isr_count = 0;
        // 26 bytes is the least that kind 3 accepts, as it reads a handle at offset 22.
        std::vector<u8> r = rec(3, 0, 0, 26);
        const u32 h = open(SLOT_A, r);
        ASSERT_NE(h, 0u) << v.major << v.letter;
        EXPECT_EQ(o->irq_connected, 1);
        module(2)->raise();
        for (int i = 0; i < 20 && !o->isr_count; ++i) sim::deliver_interrupts();
        EXPECT_EQ(o->isr_count, 1u);
        EXPECT_EQ(close(h), 0);
        EXPECT_EQ(o->irq_connected, 0);
        // Closing disconnected the interrupt, so a further raise must not reach the ISR.
        module(2)->raise();
        sim::deliver_interrupts();
        EXPECT_EQ(o->isr_count, 1u);
    }
}

namespace {
// The interrupt manager of older kernels, as a test task: it records the
// requests of its functions 3 and 2 and answers line 5.
std::vector<u8> g_manager_requests[4];
// The lengths and buffers arrive as addresses. Each call replaces the stored request of its index,
// so the vector holds the latest one.
u32 manager_function(u32 in_length, u32 in, u32 out_length, u32 out, u32 index) {
    const u16 n = mdd_get16(ptr_at<u8>(in_length));
    g_manager_requests[index].assign(ptr_at<u8>(in), ptr_at<u8>(in) + n);
    if (index == 3 && mdd_get16(ptr_at<u8>(out_length)) >= 2) mdd_put16(ptr_at<u8>(out), 5);
    return 0;
}
u32 manager_f2(u32 a, u32 b, u32 c, u32 d) { return manager_function(a, b, c, d, 2); }
u32 manager_f3(u32 a, u32 b, u32 c, u32 d) { return manager_function(a, b, c, d, 3); }
}  // namespace

TEST_F(Framework, ModuleInterruptOnTheManagerRoad) {
    // 'C' selects the manager road, where 'D' already takes the kernel's.
    set_task0_version('1', 'C');
    install(SLOT_A);
    tmd_object* o = object(SLOT_A);
    std::vector<u8> r = rec(3, 0, 0, 26);
    u32 status = 0;
    // The refused open must leave nothing behind: tmd_open closes the node before it sets
    // event_node, so the later open does not meet ERR_DEVICE_IN_USE.
    EXPECT_EQ(open(SLOT_A, r, &status), 0u);
    EXPECT_EQ(status, ERR_IRQ_MANAGER_MISSING);
    ktest::TestTask manager(PROG_IRQ_MANAGER);
    manager.set_function(0, ktest::idle_main);
    manager.set_function(2, manager_f2);
    manager.set_function(3, manager_f3);
    task_registration_record reg = manager.record();
    task_registration_reply reply{};
    ASSERT_EQ(os(OS_INSTALL_TASK, addr_of(&reg), addr_of(&reply)), 0u);
    const u32 h = open(SLOT_A, r);
    ASSERT_NE(h, 0u);
    const std::vector<u8>& lr = g_manager_requests[3];
    ASSERT_EQ(lr.size(), 14u);
    EXPECT_EQ(mdd_get32(&lr[0]), 2u << 16);
    EXPECT_EQ(mdd_get32(&lr[4]), 0xFFFF0000u);  // relative position 0
    EXPECT_EQ(mdd_get32(&lr[8]), 0x0001FFFFu);
    const std::vector<u8>& cr = g_manager_requests[2];
    ASSERT_EQ(cr.size(), 28u);
    EXPECT_EQ(mdd_get16(&cr[0]), 5);
    EXPECT_EQ(mdd_get16(&cr[2]), 1);
    EXPECT_EQ(mdd_get32(&cr[4]), 0x222u);
    EXPECT_EQ(mdd_get32(&cr[8]), addr_of(o));
    // The event channel connects without a callback, so the request carries the address of the ISR
    // method itself.
    EXPECT_EQ(mdd_get32(&cr[12]), mdd_class.methods[METHOD_ISR].function);
    EXPECT_EQ(g_mdd.irq_lines[SLOT_A], 5);
    EXPECT_EQ(close(h), 0);
    // The close sent function 2 a new request over the old one; its 0 at offset 2 stands where the
    // connect had 1.
    EXPECT_EQ(mdd_get16(&g_manager_requests[2][2]), 0);
    EXPECT_EQ(mdd_get32(&g_manager_requests[2][24]), 0xFFFFFFFFu);
    EXPECT_EQ(g_mdd.irq_lines[SLOT_A], 0);
}
