// The board image's interrupt handling. One pass: on images above
// 0x014B0000 the FIQ handler calls the kernel's FIQ hook (word 0xA0000050)
// while an FIQ-routed source is pending; then the IRQ handler calls the IRQ
// hook (word 0xA0000028) with the address of a request word while an IRQ
// source is pending. The hook answers the sources it hands back; the image
// acknowledges them (OS-timer matches, RTC status, GPIO edges are cleared at
// their source, which covers the image's own OS-timer match 0) and masks
// any that is still pending afterwards, since nobody serves it, so that a
// level that stays high never makes the image re-enter endlessly. A request
// word set to 1 raises system interrupt 37 once the interrupt lock is given
// back. Each pass holds the CPU interrupt lock for the whole hook call.
//
// Real-time mode: a delivery thread with a large stack fires the clock's
// events at their host time and delivers; an interrupt pending while another
// thread holds the interrupt lock waits for that lock's release (which
// kicks the thread), never spinning on it. Test mode: delivery runs in the
// thread that reaches an idle or access point with interrupts allowed, or in
// deliver_interrupts.
//
// From Windows CE's boot on (start_system_tick) the image keeps its
// scheduler tick on OS-timer match 0: each millisecond an IRQ that passes
// through the hook like any other (the kernel hands source 26 back) and that
// the image then serves (status cleared, match moved on by one period; ticks
// missed while interrupts were excluded are skipped). So the kernel's
// dispatcher runs at least once a tick, as on the device: it polls the
// carrier mailbox and raises system interrupt 37 for work that arose
// outside an interrupt (console text, NI wake-ups, host requests).
//
// The image also answers KernelIoControl for the codes the library uses.
// Not modelled: the image's own Windows CE interrupt chain (what the image
// serves beyond its tick is only acknowledged), the FIQ hook's GPIO word at
// 0xA0000054.

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/cpu.h"
#include "board/gpio.h"
#include "board/image.h"
#include "board/intc.h"
#include "board/ost.h"
#include "board/rtc.h"
#include "pkfuncs.h"
#include "periph.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/interrupts.h"
#include "sim/scheduling.h"
#include "sim/wince.h"

namespace sim {
namespace detail {
bool try_interrupts_off();
}
}  // namespace sim

namespace sim::periph {

namespace {

using board::GEDR0, board::ICFP, board::ICIP, board::ICMR, board::OIER, board::OSCR, board::OSMR0,
    board::OSSR, board::RTSR;
using board::IRQ_GPIO0, board::IRQ_GPIO1, board::IRQ_GPIO_X, board::IRQ_OST0, board::IRQ_RTC_HZ;

using irq_hook_fn = u32 (*)(u32* request);
using fiq_hook_fn = void (*)();

std::atomic<u32> g_version{0};
std::atomic<bool> g_soft_request{false};
std::atomic<u64> g_irq_calls{0}, g_fiq_calls{0}, g_sysintr{0};
std::atomic<u32> g_masked{0};
std::atomic<u32> g_masked_logged{0};

// Initial-exec: looked at on every access point.
__attribute__((tls_model("initial-exec"))) thread_local bool tl_in_hook = false;
__attribute__((tls_model("initial-exec"))) thread_local bool tl_delivering = false;
// True in the delivery thread: it never kicks itself (a match it re-arms, a
// level it raises while it serves the clock), since it looks at the next
// due time and at what is pending before every sleep.
__attribute__((tls_model("initial-exec"))) thread_local bool tl_delivery_thread = false;

// The delivery thread's wake-up: a kick sets the word, and wakes the thread
// from its futex wait on it only when the thread sleeps (or is about to:
// both sides store first and look at the other's word after, so that one
// of them always sees the other). A sleep that ends at its time leaves no
// lock to take again and no wake-up to make afterwards: one system call a
// timer period, as for a host thread that sleeps to an absolute time.
std::atomic<u32> g_kick{0};
std::atomic<bool> g_sleeping{false};

void futex_wait_until(std::atomic<u32>* word, u32 value, u64 host_ns) {
    timespec at{static_cast<time_t>(host_ns / 1'000'000'000u),
                static_cast<long>(host_ns % 1'000'000'000u)};
    const long call = sizeof(time_t) == 8 ? SYS_futex_time64 : SYS_futex;
    (void)syscall(call, reinterpret_cast<u32*>(word), FUTEX_WAIT_BITSET_PRIVATE, value, &at,
                  nullptr, FUTEX_BITSET_MATCH_ANY);
}
void futex_wake(std::atomic<u32>* word) {
    (void)syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                  0);
}
std::atomic<bool> g_running{false};
pthread_t g_thread;

std::mutex g_kio_lock;
std::vector<kernel_io_call>& kio_log() {
    static auto* v = new std::vector<kernel_io_call>;
    return *v;
}

bool test_mode() { return current_clock_mode() == clock_mode::test; }
bool fiq_image() { return g_version.load() > board::IMAGE_FIQ_VERSION; }

bool anything_pending() {
    return intc_irq_pending() != 0 || (fiq_image() && intc_fiq_pending() != 0) ||
           g_soft_request.load();
}

// Acknowledges handed-back sources at their source; masks those that stay
// pending (read back from pending_reg).
void acknowledge(u32 sources, u32 pending_reg) {
    if (!sources) return;
    if (u32 m = (sources >> IRQ_OST0) & board::OSSR_ALL) board::reg_write32(OSSR, m);
    if (u32 r = (sources >> IRQ_RTC_HZ) & 3) {  // bit 0 the 1-Hz source, bit 1 the alarm
        u32 st = board::reg_read32(RTSR);
        board::reg_write32(RTSR, (st & board::RTSR_ENABLES) | ((r & 1) ? board::RTSR_HZ : 0) |
                                     ((r & 2) ? board::RTSR_AL : 0));
    }
    u32 clear0 = ((sources >> IRQ_GPIO0) & 1) | (((sources >> IRQ_GPIO1) & 1) << 1);
    if (sources & board::irq_bit(IRQ_GPIO_X)) clear0 |= ~3u;
    if (clear0) board::reg_write32(GEDR0, board::reg_read32(GEDR0) & clear0);
    if (sources & board::irq_bit(IRQ_GPIO_X)) {
        board::reg_write32(GEDR0 + 4, board::reg_read32(GEDR0 + 4));
        board::reg_write32(GEDR0 + 8, board::reg_read32(GEDR0 + 8));
    }
    u32 still = board::reg_read32(pending_reg) & sources;
    if (still) {
        board::reg_write32(ICMR, board::reg_read32(ICMR) & ~still);
        g_masked.fetch_add(static_cast<u32>(__builtin_popcount(still)));
        u32 fresh = still & ~g_masked_logged.fetch_or(still);
        if (fresh)
            std::fprintf(
                stderr, "board image: masked interrupt sources 0x%08X that nobody serves\n", fresh);
    }
}

// Sets match 0 to next, or one period from now when next has passed. A
// write that comes after the counter passed its value (the thread was held
// up between its reads and the write) would match only after the counter
// wraps: such a match is set again, a period further each time.
void arm_system_tick(u32 next) {
    u32 lead = board::SYSTEM_TICK_OST;
    for (;;) {
        const u32 now = board::reg_read32(OSCR);
        if (static_cast<i32>(next - now) <= 0) next = now + lead;
        board::reg_write32(OSMR0, next);
        if (static_cast<i32>(next - board::reg_read32(OSCR)) > 0 ||
            (board::reg_read32(OSSR) & board::OSSR_M0))
            return;
        lead += board::SYSTEM_TICK_OST;
    }
}

// The scheduler tick's own service (match 0 is the image's alone): status
// cleared, the match one period on (periods already passed are skipped).
void serve_system_tick() {
    board::reg_write32(OSSR, board::OSSR_M0);
    arm_system_tick(board::reg_read32(OSMR0) + board::SYSTEM_TICK_OST);
}

// One pass of the FIQ and IRQ handlers, with the interrupt lock held.
// Returns whether a hook ran; *sysintr counts requests for system
// interrupt 37.
bool one_pass(unsigned* sysintr) {
    bool ran = false;
    if (fiq_image()) {
        u32 fp = board::reg_read32(ICFP);
        if (fp) {
            u32 hook = board::reg_read32(board::HOOK_FIQ);
            if (hook) {
                tl_in_hook = true;
                reinterpret_cast<fiq_hook_fn>(static_cast<uintptr_t>(hook))();
                tl_in_hook = false;
                g_fiq_calls.fetch_add(1);
                ran = true;
            }
            acknowledge(board::reg_read32(ICFP) & fp, ICFP);
        }
    }
    u32 ip = board::reg_read32(ICIP);
    bool soft = g_soft_request.exchange(false);
    if (ip || soft) {
        u32 hook = board::reg_read32(board::HOOK_IRQ);
        u32 back = 0xFFFFFFFFu;
        u32 request = 0;
        if (hook) {
            tl_in_hook = true;
            back = reinterpret_cast<irq_hook_fn>(static_cast<uintptr_t>(hook))(&request);
            tl_in_hook = false;
            g_irq_calls.fetch_add(1);
            ran = true;
        }
        u32 handed_back = back & ip;
        // The image's own tick is served here, never masked as unserved: a
        // pass that outlasts a period finds it pending again at once.
        if (ip & board::irq_bit(board::IRQ_OST0)) {
            serve_system_tick();
            handed_back &= ~board::irq_bit(board::IRQ_OST0);
        }
        acknowledge(handed_back & board::reg_read32(ICIP), ICIP);
        if (request == 1) ++*sysintr;
    }
    return ran;
}

// *contended: the lock was held by another thread (its restore kicks the
// delivery thread while a source is pending).
unsigned deliver(unsigned max_passes, bool* contended = nullptr) {
    if (tl_delivering || tl_in_hook || interrupts_off_in_this_thread()) return 0;
    if (!detail::try_interrupts_off()) {
        if (contended) *contended = true;
        return 0;
    }
    tl_delivering = true;
    unsigned calls = 0, sysintr = 0;
    {
        // The delivery thread's models look for due events once, at the
        // pass's start; what comes due during it fires after it.
        std::optional<clock_pass_scope> pass;
        if (tl_delivery_thread) pass.emplace();
        for (unsigned i = 0; i < max_passes && anything_pending(); ++i)
            if (one_pass(&sysintr)) ++calls;
    }
    board::cpu_interrupts_restore(0);
    tl_delivering = false;
    for (unsigned i = 0; i < sysintr; ++i) {
        g_sysintr.fetch_add(1);
        raise_sysintr(board::SYSINTR_HOST);
    }
    return calls;
}

// Test mode: an idle or access point in this thread.
void at_point() {
    if (!test_mode() || interrupts_off_in_this_thread() || tl_in_hook || tl_delivering ||
        clock_in_event())
        return;
    if (anything_pending()) deliver(64);
}

void kick() {
    // In test mode the delivery thread has nothing to do (interrupts are
    // delivered at access and idle points), so waking it would only cost a
    // host wake-up per timer match. A switch to real time kicks after the
    // mode has changed.
    if (test_mode() || tl_delivery_thread) return;
    if (g_kick.exchange(1) == 0 && g_sleeping.load()) futex_wake(&g_kick);
}

void* delivery_thread(void*) {
    // An interrupt preempts every thread.
    enter_interrupt_priority();
    tl_delivery_thread = true;
    while (g_running.load()) {
        // A holder of the interrupt lock kicks this thread when it lets go
        // with a source pending, so a delivery that found the lock taken
        // waits for that kick rather than trying again at once: on one
        // processor the holder may be the thread this one has preempted,
        // between taking the lock and counting itself a holder (or between
        // the two when it lets go).
        bool contended = false;
        if (!test_mode()) {
            clock_service();
            if (anything_pending() && !interrupts_excluded()) deliver(64, &contended);
        }
        if (g_kick.exchange(0)) continue;
        // At most a second; a due event or a kick ends it sooner. The event's
        // host time is its board time's, so the thread wakes at the match
        // itself, as a host timer on an absolute grid does.
        u64 until = host_now_ns() + 1'000'000'000;
        if (!test_mode()) {
            const u64 due = clock_next_due();
            if (due != UINT64_MAX) until = std::min(until, host_time_of_board_time(due));
            if (anything_pending() && !interrupts_excluded() && !contended) continue;
        }
        g_sleeping.store(true);
        if (g_kick.load() == 0) futex_wait_until(&g_kick, 0, until);
        g_sleeping.store(false);
    }
    return nullptr;
}

bool kernel_io_control(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
    if (returned) *returned = 0;
    u32 word = 0;
    if (in && in_size >= 4) std::memcpy(&word, in, 4);
    bool ok = false;
    switch (code) {
        case 0x010100F4: ok = in_size == 0 && out_size == 0; break;  // before a reset or power-off
        case 0x01013E8C:
            ok = in && in_size == 4 && word == 2;
            break;  // processor clock change, step 1
        case 0x01013E98: ok = in && in_size == 4 && (word == 1 || word == 2); break;  // step 2
        case IOCTL_HAL_BOARD_NETWORK: {
            ok = out && out_size >= sizeof(CE_BOARD_NETWORK);
            if (!ok) break;
            board_network n = current_board_network();
            CE_BOARD_NETWORK r{};
            std::memcpy(r.mac, n.mac.data(), 6);
            r.wireless = n.wireless ? 1 : 0;
            std::memcpy(out, &r, sizeof r);
            if (returned) *returned = sizeof r;
            break;
        }
        case IOCTL_HAL_REGISTRY_GROUP:
            if (!in || in_size != 4) break;
            if (word == CE_REGISTRY_GROUP_BEGIN) {
                sim::wince::begin_registry_group();
                ok = true;
            } else if (word == CE_REGISTRY_GROUP_SAVE || word == CE_REGISTRY_GROUP_DROP) {
                const u32 e = u32(sim::wince::end_registry_group(word == CE_REGISTRY_GROUP_SAVE));
                if (out && out_size >= 4) {
                    std::memcpy(out, &e, 4);
                    if (returned) *returned = 4;
                }
                ok = true;
            }
            break;
        default: break;
    }
    (void)out;
    std::lock_guard<std::mutex> g(g_kio_lock);
    kio_log().push_back({code, in_size, word, ok});
    return ok;
}

__attribute__((constructor(130))) void install() {
    set_clock_delivery_hooks(&at_point, &kick);
    set_kernel_io_control_handler(&kernel_io_control);
}

}  // namespace

void interrupt_state_changed() {
    if (!test_mode() && g_running.load()) kick();
}

}  // namespace sim::periph

namespace sim {

namespace detail {
void interrupts_restored() {
    if (current_clock_mode() == clock_mode::test)
        periph::at_point();
    else if (periph::g_running.load() && periph::anything_pending())
        // Only a source that became pending while interrupts were excluded
        // waits for the restore; one that comes later wakes the delivery
        // itself, so an ordinary lock and unlock costs no wake-up.
        periph::kick();
}
}  // namespace detail

void set_image_version(u32 version) {
    periph::g_version.store(version);
    periph::interrupt_state_changed();
}
u32 image_version() { return periph::g_version.load(); }

void start_interrupt_delivery() {
    if (periph::g_running.exchange(true)) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    if (pthread_create(&periph::g_thread, &attr, &periph::delivery_thread, nullptr) != 0) {
        std::fprintf(stderr, "board image: cannot start the interrupt delivery thread\n");
        periph::g_running.store(false);
    }
    pthread_attr_destroy(&attr);
}

void stop_interrupt_delivery() {
    if (!periph::g_running.exchange(false)) return;
    // Woken in either mode, so that it sees the end at once.
    periph::g_kick.store(1);
    periph::futex_wake(&periph::g_kick);
    pthread_join(periph::g_thread, nullptr);
}

unsigned deliver_interrupts(unsigned max_passes) { return periph::deliver(max_passes); }

void start_system_tick() {
    const u32 s = board::cpu_interrupts_off();
    board::reg_write32(board::OSSR, board::OSSR_M0);
    board::reg_write32(board::OIER, board::reg_read32(board::OIER) | board::OIER_E0);
    periph::arm_system_tick(board::reg_read32(board::OSCR) + board::SYSTEM_TICK_OST);
    board::reg_write32(board::ICMR,
                       board::reg_read32(board::ICMR) | board::irq_bit(board::IRQ_OST0));
    board::cpu_interrupts_restore(s);
}

void raise_soft_module_line(unsigned line) {
    if (line > 15) return;
    u32 s = board::cpu_interrupts_off();
    board::reg_write32(board::HOOK_SOFT_LINES,
                       board::reg_read32(board::HOOK_SOFT_LINES) | (1u << line));
    periph::g_soft_request.store(true);
    board::cpu_interrupts_restore(s);
    periph::kick();
}

bool in_interrupt_context() { return periph::tl_in_hook; }

delivery_stats interrupt_delivery_stats() {
    return {periph::g_irq_calls.load(), periph::g_fiq_calls.load(), periph::g_sysintr.load(),
            periph::g_masked.load()};
}

std::vector<kernel_io_call> kernel_io_calls() {
    std::lock_guard<std::mutex> g(periph::g_kio_lock);
    return periph::kio_log();
}
void clear_kernel_io_calls() {
    std::lock_guard<std::mutex> g(periph::g_kio_lock);
    periph::kio_log().clear();
}

}  // namespace sim
