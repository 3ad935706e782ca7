// Interrupt dispatch and the hooks the board image calls.
#include "irq.h"

#include "board/access.h"
#include "board/addrmap.h"
#include "board/dma.h"
#include "board/gpio.h"
#include "board/intc.h"
#include "board/rtc.h"
#include "buffer.h"
#include "bus.h"
#include "clock.h"
#include "console.h"
#include "mailbox.h"
#include "task.h"
#include "tick.h"

// Decides on each interrupt who gets served: II tasks chained to a source, registered driver
// callbacks, module lines behind the carrier, the tick and the hardware timers. k_irq_hook enters
// k_irq_dispatch, which takes the pending sources once, walks them in fixed steps and returns the
// sources left to the board image. The attach and chain routines edit, with interrupts off, the
// same tables and enable masks that the dispatcher reads. The reset routines must run before
// anything is attached, because a zeroed ii_link does not read as unchained.
ii_link g_ii_links[K_TASK_COUNT];
// Head 0 means an empty chain, so task 0 can never be chained and is refused by k_chain_ii_task
// and k_ii_unchain.
u16 g_ii_heads[K_II_SOURCES];
// Index 0 is both the list head of pseudo-source 0 and the end mark of every list. That works
// because a next field only ever holds a pool index, 32 or above, or 0.
irq_callback_node g_irq_nodes[K_IRQ_NODES];
// A software mask: the dispatcher tests it as a whole against the pending word before it walks the
// processor sources.
u32 g_cpu_source_mask;
// Word i covers sources 32 x (i + 1) upwards. Source 44 (GPIO 12) is bit 12 of word 0, and source
// 67 (GPIO 35) is bit 3 of word 1.
u32 g_gpio_masks[3];
slot_line g_slot_lines[K_SLOT_LINES];
// The enable mask for the carrier's MREG_LINE_ENABLE register; os_attach_slot_irq changes both
// together.
u16 g_line_mask;
// Channels handed out by os_alloc_dma_channel. dispatch_source uses it to tell whether a pending
// DMA interrupt also concerns somebody else.
u32 g_kernel_dma_mask;
u32 g_fiq_stack_top;

namespace {

using namespace board;

constexpr u32 CARRIER_STATUS_REG = CARRIER_BASE + CARRIER_STATUS;
constexpr u32 CARRIER_CONTROL_REG = CARRIER_BASE + CARRIER_CONTROL;

constexpr u32 bit(u32 n) { return 1u << n; }

}  // namespace

bool k_gpio_high(u32 gpio) { return (reg_read32(gpio_reg(GPLR0, gpio)) & gpio_bit(gpio)) != 0; }
// The edge register clears the bits written as 1, so a plain write of one bit leaves the other
// edges latched and needs no read first.
void k_clear_gpio_edge(u32 gpio) { reg_write32(gpio_reg(GEDR0, gpio), gpio_bit(gpio)); }

namespace {

// Poll the mailbox while its line is high; otherwise drop a stale edge.
void serve_mailbox_line() {
    // The dispatcher calls this in its GPIO step and again near its end, so a line that rose in
    // between is served in the same interrupt.
    if (k_gpio_high(K_GPIO_MAILBOX))
        k_mbox_poll();
    else
        k_clear_gpio_edge(K_GPIO_MAILBOX);
}

bool tracing() { return g_stats_on || g_trace; }

// ---- callback lists ----------------------------------------------------------

bool run_irq_callbacks(u32 source) {
    bool ran = false;
    // Index 0 is a valid start but ends the list as a successor, so it is tested after the step
    // and not in the loop condition. The guard bounds the walk should the links ever form a ring.
    for (u32 n = source, guard = 0; n < K_IRQ_NODES && guard < K_IRQ_NODES; ++guard) {
        const irq_callback_node& node = g_irq_nodes[n];
        if (node.callback) {
            ptr_at<void(u32)>(node.callback)(node.user);
            ran = true;
        }
        n = node.next;
        if (n == 0) break;
    }
    return ran;
}

// Source handling: true when the kernel consumed the source.
bool dispatch_source(u32 source) {
    switch (source) {
        case K_IRQ_GPIO_X: {
            const u32 status = reg_read32(CARRIER_STATUS_REG);
            if (status & CARRIER_STATUS_IRQ) {
                // Lists 0 and 1 are the carrier's pseudo-sources: 0 for the module lines, 1 for
                // the carrier event.
                if (g_irq_nodes[0].callback && (status & CARRIER_STATUS_LINES))
                    run_irq_callbacks(0);
                if (g_irq_nodes[1].callback && (status & CARRIER_STATUS_EVENT)) {
                    // The event interrupt stays disabled while its callbacks run, and the event is
                    // acknowledged before them, so one raised meanwhile is not wiped afterwards.
                    // Control is read afresh when enabling again, which keeps changes the
                    // callbacks made to other bits.
                    const u32 control = reg_read32(CARRIER_CONTROL_REG);
                    reg_write32(CARRIER_CONTROL_REG, control & ~CARRIER_CONTROL_EVENT_IRQ);
                    reg_write32(CARRIER_STATUS_REG, CARRIER_STATUS_EVENT);
                    run_irq_callbacks(1);
                    reg_write32(CARRIER_CONTROL_REG,
                                reg_read32(CARRIER_CONTROL_REG) | CARRIER_CONTROL_EVENT_IRQ);
                }
            }
            // Only source 10's own list decides the result; callbacks run from lists 0 and 1 do
            // not make the source count as consumed here.
            return run_irq_callbacks(K_IRQ_GPIO_X);
        }
        case K_IRQ_DMA: {
            run_irq_callbacks(K_IRQ_DMA);
            // Read after the callbacks, so channels they have acknowledged no longer show. With a
            // kernel mask of 0x0006, pending 0x0002 is consumed, while 0x0012 leaves 0x0010 and
            // the source stays with the board image.
            const u32 pending = reg_read32(g_dma_base + dma::DINT) & 0xFFFF;
            return (pending & ~g_kernel_dma_mask) == 0;
        }
        case 27:
        case 28: return g_irq_nodes[source].callback && run_irq_callbacks(source);
        case K_IRQ_TICK:
            if (k_tick_running()) return false;
            return g_irq_nodes[source].callback && run_irq_callbacks(source);
        default: return run_irq_callbacks(source);
    }
}

// ---- module interrupt lines --------------------------------------------------

void run_slot_callbacks(u32 line) {
    slot_line& l = g_slot_lines[line];
    for (u32 i = 0; i < l.count && i < K_SLOT_LINE_ENTRIES; ++i) {
        // Working on a copy keeps the key of the closing trace event right even when the callback
        // detaches its own entry and the later ones move down.
        const slot_callback e = l.entries[i];
        // A direct call needs both a callback and a user word; otherwise the entry names a task
        // procedure by its two keys, and a key outside the task table is skipped.
        const bool direct = e.callback && e.user;
        if (!direct && e.key >= K_TASK_COUNT) continue;
        // Sampled once, so begin and end events stay paired when the callback switches tracing on
        // or off.
        const bool traced = tracing();
        if (traced) os_trace_event(TRACE_BEGIN | TRACE_II | e.key);
        if (direct)
            ptr_at<void(u32)>(e.callback)(e.user);
        else
            os_call_task_proc(e.key, e.key2);
        if (traced) os_trace_event(TRACE_II | e.key);
    }
}

// Lines pending at the carrier are served in a bounded number of passes: a
// module that never drops its request must not hold the board in IRQ mode.
void scan_slot_irqs() {
    for (u32 pass = 0; pass < K_SLOT_SCAN_PASSES; ++pass) {
        // The status is read again in each pass, so a line raised while others were served is
        // picked up. g_line_mask is tested once more per line because an earlier callback may have
        // detached that line.
        u32 pending = reg_read32(CARRIER_STATUS_REG) & CARRIER_STATUS_LINES & g_line_mask;
        if (!pending) break;
        for (u32 line = 0; line < K_SLOT_LINES; ++line)
            if ((pending & bit(line)) && (g_line_mask & bit(line))) run_slot_callbacks(line);
    }
    // Lines requested by software get one pass. Each bit is removed after its callbacks through a
    // fresh read, so requests for other lines survive; bits of lines that are not enabled stay
    // set.
    const u32 soft = reg_read32(HOOK_SOFT_LINES) & CARRIER_STATUS_LINES & g_line_mask;
    for (u32 line = 0; line < K_SLOT_LINES; ++line) {
        if (!(soft & bit(line)) || !(g_line_mask & bit(line))) continue;
        run_slot_callbacks(line);
        reg_write32(HOOK_SOFT_LINES, reg_read32(HOOK_SOFT_LINES) & ~bit(line));
    }
}

// Runs on every dispatch, whether or not its GPIO edge is pending. Clearing the edge first lets a
// new one latch while the lines are served.
void ybus_irq() {
    k_clear_gpio_edge(K_GPIO_YBUS);
    // Both words are sampled before the scan, since the scan clears soft bits and makes modules
    // drop their lines. The II chain below must still run for what was pending on entry.
    const u32 status = reg_read32(CARRIER_STATUS_REG);
    const u32 soft = reg_read32(HOOK_SOFT_LINES);
    scan_slot_irqs();
    if ((status & CARRIER_STATUS_LINES) || (soft & CARRIER_STATUS_LINES))
        k_run_ii_chain(K_SOURCE_YBUS - K_FIRST_II_SOURCE);
    if (status & CARRIER_STATUS_IRQ) {
        dispatch_source(K_IRQ_GPIO_X);
        k_run_ii_chain(K_IRQ_GPIO_X - K_FIRST_II_SOURCE);
    }
}

// GPIO edges of one mask word: word 0 without GPIO 0 and 1, word 1 without
// GPIO 38, word 2 only GPIO 64-80 (the sources that can carry II tasks).
constexpr u32 GPIO_WORD_SERVED[3] = {~3u, ~bit(6), 0x0001FFFF};

void serve_gpio_word(u32 w) {
    const u32 edges = reg_read32(GEDR0 + 4 * w) & g_gpio_masks[w] & GPIO_WORD_SERVED[w];
    for (u32 b = 0; b < 32; ++b) {
        if (!(edges & bit(b))) continue;
        // Word 1, bit 3 gives source 67 and chain index 60. The highest bit served, bit 16 of word
        // 2, gives source 112 and index 105, the last chain.
        const u32 source = 32 * (w + 1) + b;
        // An edge whose chain is empty is not cleared here.
        if (k_run_ii_chain(source - K_FIRST_II_SOURCE)) reg_write32(GEDR0 + 4 * w, bit(b));
    }
}

// Indexed by g_alarm_mode: a day, twelve hours, an hour, a minute, a second. Entry 0 is never
// used, as the dispatcher accepts only modes 1 to 5.
constexpr u32 ALARM_REPEAT_SECONDS[6] = {0, 86400, 43200, 3600, 60, 1};

}  // namespace

void k_ii_reset() {
    for (ii_link& l : g_ii_links) l = {-1, K_NOT_CHAINED};
    for (u16& h : g_ii_heads) h = 0;
}

void k_irq_nodes_reset() {
    for (irq_callback_node& n : g_irq_nodes) n = {};
}

void k_irq_masks_reset() {
    g_cpu_source_mask = bit(K_IRQ_GPIO_X);
    for (u32& m : g_gpio_masks) m = 0;
    g_irq_stack_top = 0;
    // Clearing the count is enough, because entries at or beyond it are never read.
    for (slot_line& l : g_slot_lines) l.count = 0;
    g_line_mask = 0;
}

// ---- enable masks ------------------------------------------------------------

void k_enable_source(u32 source) {
    if (source < 32)
        g_cpu_source_mask |= bit(source);
    else if (source < 128)
        g_gpio_masks[(source >> 5) - 1] |= bit(source & 31);
    g_cpu_source_mask |= bit(K_IRQ_GPIO_X);
}

void k_update_irq_masks(u32 chain) {
    if (chain >= K_II_SOURCES) return;
    const u32 s = chain + K_FIRST_II_SOURCE;
    // Callback lists count only for processor sources; a GPIO source is enabled by its II chain
    // alone.
    const bool enabled = g_ii_heads[chain] != 0 || (s < 32 && g_irq_nodes[s].callback != 0);
    if (s < 32) {
        if (enabled)
            g_cpu_source_mask |= bit(s);
        else
            g_cpu_source_mask &= ~bit(s);
    } else {
        u32& word = g_gpio_masks[(s >> 5) - 1];
        if (enabled)
            word |= bit(s & 31);
        else
            word &= ~bit(s & 31);
    }
    // GPIO edges and the carrier arrive through source 10, so its bit is set again even when chain
    // 3, its own chain, has just become empty.
    g_cpu_source_mask |= bit(K_IRQ_GPIO_X);
}

// ---- II chains ---------------------------------------------------------------

void k_chain_ii_task(u16 task) {
    if (task == 0 || task >= K_TASK_COUNT) return;
    u32 s = k_irq_off();
    ii_link& l = g_ii_links[task];
    if (l.next == K_NOT_CHAINED && l.chain >= 0 && static_cast<u32>(l.chain) < K_II_SOURCES) {
        // New tasks go to the front: chaining 5 and then 9 gives 9, 5, end, and 9 runs first.
        l.next = g_ii_heads[l.chain];
        g_ii_heads[l.chain] = task;
        k_set_task_active(task, true);
        k_enable_source(static_cast<u32>(l.chain) + K_FIRST_II_SOURCE);
    }
    k_irq_restore(s);
}

error_code k_ii_unchain(u16 task) {
    if (task == 0 || task >= K_TASK_COUNT) return K_ERR_PARAM;
    u32 s = k_irq_off();
    ii_link& l = g_ii_links[task];
    if (l.next == K_NOT_CHAINED || l.chain < 0 || static_cast<u32>(l.chain) >= K_II_SOURCES) {
        k_irq_restore(s);
        return K_ERR_NOT_QUEUED;
    }
    // The pointer addresses the link to change, either the head or a predecessor's next, so the
    // first task needs no special case. In the chain 9, 5, end, removing 5 writes 0 into the link
    // of 9.
    u16* at = &g_ii_heads[l.chain];
    for (u32 guard = 0; *at && *at != task && guard < K_TASK_COUNT; ++guard)
        at = &g_ii_links[*at].next;
    if (*at == task) *at = l.next;
    // Only the link is reset; the recorded source stays, so k_chain_ii_task can chain the task
    // again. The masks are updated last because they depend on the new head.
    l.next = K_NOT_CHAINED;
    k_set_task_active(task, false);
    k_update_irq_masks(static_cast<u32>(l.chain));
    k_irq_restore(s);
    return K_OK;
}

bool k_run_ii_chain(u32 chain) {
    if (chain >= K_II_SOURCES) return false;
    u16 t = g_ii_heads[chain];
    if (t == 0) return false;
    for (u32 guard = 0; t != 0 && t < K_TASK_COUNT && guard < K_TASK_COUNT; ++guard) {
        // Kept because k_ii_unchain overwrites the link. If 9 unchains itself in the chain 9, 5,
        // end, its link reads 0xFFFF and the walk goes on with 5.
        const u16 following = g_ii_links[t].next;
        const task_table_entry& e = g_tasks[t];
        // A task without a main routine or header is passed over, and the chain still counts as
        // run.
        if (e.main && e.header) k_run_in_task(t, e.main, TRACE_II);
        // A task that unlinked itself hands on to the successor it had,
        // provided that one is still chained.
        if (g_ii_links[t].next != K_NOT_CHAINED)
            t = g_ii_links[t].next;
        else
            t = (following != K_NOT_CHAINED && following < K_TASK_COUNT && k_ii_chained(following))
                    ? following
                    : 0;
    }
    return true;
}

// ---- the dispatcher ----------------------------------------------------------

u32 k_irq_dispatch(u32* request) {
    if (g_trace) os_trace_event(TRACE_BEGIN | TRACE_IRQ);
    // Collects the sources the kernel has dealt with. The return value is its inverse with bit 0
    // cleared and bit 10 forced on: consumed 0x08000400 returns 0xF7FFFFFE, so source 27 is
    // withheld but source 10 is still reported.
    u32 consumed = 0;
    // 2
    u32 pending = reg_read32(ICIP) & ~K_CE_SOURCES;
    reg_write32(ICCR, reg_read32(ICCR) | 0xFFFF);
    // 3: the tick
    if ((pending & bit(K_IRQ_TICK)) && k_tick_running()) {
        k_acknowledge_match(3);
        k_tick();
        consumed |= bit(K_IRQ_TICK);
        // Removed from pending too, so the later steps do not serve the tick a second time.
        pending &= ~bit(K_IRQ_TICK);
    }
    // 4: processor sources in ascending order
    if (pending & g_cpu_source_mask) {
        // Starts at 7 because K_CE_SOURCES covers sources 0 to 6. Each pending source is offered
        // to both its II chain and its callbacks, and either one can consume it.
        for (u32 s = K_FIRST_II_SOURCE; s < 32; ++s) {
            if (!(pending & bit(s))) continue;
            if (k_run_ii_chain(s - K_FIRST_II_SOURCE)) consumed |= bit(s);
            if (dispatch_source(s)) consumed |= bit(s);
        }
    }
    // 5
    ybus_irq();
    // 6: GPIO edges
    if (pending & bit(K_IRQ_GPIO_X)) {
        if (g_gpio_masks[0]) serve_gpio_word(0);
        serve_mailbox_line();
        if (g_gpio_masks[1]) serve_gpio_word(1);
        if (g_gpio_masks[2]) serve_gpio_word(2);
    }
    // 7: the repeating alarm
    if ((pending & bit(K_IRQ_RTC_ALARM)) && g_alarm_mode >= 1 && g_alarm_mode <= 5) {
        // The next alarm counts from the present time, not from the old alarm, so delays add up
        // instead of causing a burst. Mode 4 sets it 60 seconds ahead.
        reg_write32(RTAR, reg_read32(RCNR) + ALARM_REPEAT_SECONDS[g_alarm_mode]);
        // Status bits are cleared by writing 1, so they are masked out first and only the alarm
        // bit is written back.
        reg_write32(RTSR, (reg_read32(RTSR) & ~RTSR_PENDING) | RTSR_AL);
    }
    // 8: hardware timer channels
    for (u32 ch = 0; ch < K_HW_TIMERS; ++ch) {
        const u32 s = 27 + ch;
        if (!(pending & bit(s)) || g_hw_timer_period[ch] == 0) continue;
        // Channel 2 is source 29, which is left alone while the tick runs.
        if (ch == 2 && k_tick_running()) continue;
        k_hw_timer_match(ch);
        consumed |= bit(s);
    }
    // 9: system interrupt 37, at most once until the host driver polls. The
    // word is 1 exactly while a request is outstanding; the wake-host flag
    // stays set while it is.
    if (g_signal_outstanding.load() == 0) {
        const bool srq = k_srq_signal_due();
        // The exchange takes and clears the flag in one step, so a request made at that moment is
        // not lost. Both conditions are evaluated before the test, so one signal answers both.
        const bool wake = g_wake_host.exchange(0) != 0;
        if (srq || wake) {
            *request = 1;
            g_signal_outstanding.exchange(1);
        }
    }
    // 10
    serve_mailbox_line();
    // 11
    if (g_trace) os_trace_event(TRACE_IRQ);
    // 12
    return ~(consumed | 1u) | bit(K_IRQ_GPIO_X);
}

u32 k_irq_hook(u32* request) {
    // The board image's handler provides the interrupt context; the kernel's
    // IRQ stack (g_irq_stack_top) is where the dispatcher runs on the board.
    return k_irq_dispatch(request);
}

void k_fiq_hook() {
    if (reg_read32(ICFP) & bit(K_IRQ_TICK)) k_fiq_tick();
}

u32 k_set_fiq_stack(u32 top) {
    u32 previous = g_fiq_stack_top;
    g_fiq_stack_top = top;
    return previous;
}

// ---- services ----------------------------------------------------------------

u32 k_map_irq_type(u32 type) {
    // Types 1 and 2 give the carrier's pseudo-sources 0 and 1, and type 3 gives source 10. Type 0
    // yields 32, like an unknown type, which the callers reject.
    static constexpr u8 SOURCES[15] = {32, 0, 1, 10, 8, 9, 21, 22, 20, 7, 24, 16, 27, 29, 25};
    return type < 15 ? SOURCES[type] : 32;
}

error_code os_mask_cpu_irq(u32 source) {
    if (source > 31 || (K_CE_SOURCES & bit(source))) return K_ERR_PARAM;
    // The mask register is read, changed and written back; an interrupt in between that changed it
    // would have its change undone.
    u32 s = k_irq_off();
    reg_write32(ICMR, reg_read32(ICMR) & ~bit(source));
    k_irq_restore(s);
    return K_OK;
}

error_code os_unmask_cpu_irq(u32 source) {
    if (source > 31 || (K_CE_SOURCES & bit(source))) return K_ERR_PARAM;
    u32 s = k_irq_off();
    reg_write32(ICMR, reg_read32(ICMR) | bit(source));
    k_irq_restore(s);
    return K_OK;
}

error_code os_clear_irq_pending(u32 source) {
    if (source < 32) {
        if (K_CE_SOURCES & bit(source)) return K_ERR_PARAM;
        reg_write32(ICPR, bit(source));
    } else if (source < 64) {
        // Sources 32 and 33 are GPIO 0 and 1, and 70 below is GPIO 38: the same lines
        // GPIO_WORD_SERVED leaves out.
        if (source == 32 || source == 33) return K_ERR_PARAM;
        reg_write32(GEDR0, bit(source & 31));
    } else if (source < 96) {
        if (source == 70) return K_ERR_PARAM;
        reg_write32(GEDR0 + 4, bit(source & 31));
    } else if (source <= 112) {
        reg_write32(GEDR0 + 8, bit(source & 31));
    } else {
        return K_ERR_PARAM;
    }
    return K_OK;
}

error_code os_attach_irq(u32 user, u32 callback, u32 type) {
    const u32 source = k_map_irq_type(type);
    // A node without a callback counts as free: linking one would let the
    // pool hand it out a second time.
    if (source > 31 || callback == 0) return K_ERR_NO_NODE;
    u32 s = k_irq_off();
    irq_callback_node& head = g_irq_nodes[source];
    if (head.callback == 0) {
        head = {user, callback, 0};
    } else {
        // The walk looks for the same callback and user pair, which is accepted without a second
        // entry, and leaves last at the tail. New nodes are appended there, so callbacks run in
        // the order they were attached.
        u32 last = source;
        for (u32 n = source, guard = 0; guard < K_IRQ_NODES; ++guard) {
            const irq_callback_node& node = g_irq_nodes[n];
            if (node.callback == callback && node.user == user) {
                k_irq_restore(s);
                return K_OK;
            }
            last = n;
            n = node.next;
            if (n == 0) break;
        }
        u32 free = K_IRQ_POOL_FIRST;
        while (free < K_IRQ_NODES && g_irq_nodes[free].callback) ++free;
        if (free == K_IRQ_NODES) {
            k_irq_restore(s);
            return K_ERR_NO_NODE;
        }
        g_irq_nodes[free] = {user, callback, 0};
        g_irq_nodes[last].next = free;
    }
    // Pseudo-sources 0 and 1 have no interrupt of their own and are enabled through source 10.
    k_enable_source(source < 2 ? K_IRQ_GPIO_X : source);
    k_irq_restore(s);
    return K_OK;
}

error_code os_detach_irq(u32 user, u32 callback, u32 type) {
    const u32 source = k_map_irq_type(type);
    if (source > 31) return K_ERR_NO_NODE;
    u32 s = k_irq_off();
    irq_callback_node& head = g_irq_nodes[source];
    if (head.callback && head.callback == callback && head.user == user) {
        if (head.next) {
            // The head has a fixed place in the array, so removing it copies the second node over
            // it and frees that pool node. An empty head therefore always means an empty list.
            irq_callback_node& next = g_irq_nodes[head.next];
            head = next;
            next = {};
        } else {
            head = {};
        }
    } else {
        // A pair that is not found changes nothing, and the call still returns K_OK.
        for (u32 prev = source, n = head.next; n != 0; prev = n, n = g_irq_nodes[n].next) {
            irq_callback_node& node = g_irq_nodes[n];
            if (node.callback == callback && node.user == user) {
                g_irq_nodes[prev].next = node.next;
                node = {};
                break;
            }
        }
    }
    // Only real sources have a chain; the pseudo-sources 0 and 1 live on
    // source 10, whose bit stays set.
    if (source >= K_FIRST_II_SOURCE) k_update_irq_masks(source - K_FIRST_II_SOURCE);
    k_irq_restore(s);
    return K_OK;
}

error_code os_attach_slot_irq(u32 line, u32 key32, u32 key2_32, u32 user, u32 callback, u32 on) {
    if (line >= K_SLOT_LINES) return K_ERR_LINE;
    const u16 key = static_cast<u16>(key32), key2 = static_cast<u16>(key2_32);
    const u8 carrier = spb_get8(SPB_CARRIER_BUS_ADDRESS);
    error_code result = K_OK;
    u32 s = k_irq_off();
    slot_line& l = g_slot_lines[line];
    if (on) {
        if (l.count >= K_SLOT_LINE_ENTRIES) {
            result = K_ERR_LINE_FULL;
        } else {
            u32 i = 0;
            while (i < l.count && !(l.entries[i].key == key && l.entries[i].key2 == key2)) ++i;
            // A known key pair gets its callback and user replaced in place; only a new pair
            // raises the count.
            l.entries[i] = {key, key2, callback, user};
            if (i == l.count) ++l.count;
            if (!(g_line_mask & bit(line))) {
                g_line_mask = static_cast<u16>(g_line_mask | bit(line));
                // The register takes the whole mask, so the bit is set before the write. If the
                // write fails the bit is taken back, and the next attach to this line tries again.
                result = k_write_module_reg(carrier, MREG_LINE_ENABLE, g_line_mask);
                if (result) g_line_mask = static_cast<u16>(g_line_mask & ~bit(line));
            }
        }
    } else {
        u32 i = 0;
        while (i < l.count && !(l.entries[i].key == key && l.entries[i].key2 == key2)) ++i;
        if (i < l.count) {
            // Moving the later entries down keeps their calling order. With three entries,
            // removing the first moves 1 and 2 to 0 and 1 and clears entry 2. The line is disabled
            // once its last entry has gone.
            for (; i + 1 < l.count; ++i) l.entries[i] = l.entries[i + 1];
            l.entries[--l.count] = {};
            if (l.count == 0 && (g_line_mask & bit(line))) {
                g_line_mask = static_cast<u16>(g_line_mask & ~bit(line));
                k_write_module_reg(carrier, MREG_LINE_ENABLE, g_line_mask);
            }
        }
    }
    k_irq_restore(s);
    return result;
}

error_code os_alloc_dma_channel(u8* channel, u32 allocate) {
    // One byte per channel at the start of the shared area marks it as taken. These bytes and
    // g_kernel_dma_mask must change together.
    u8* in_use = ptr_at<u8>(g_shared_area);
    error_code result = K_OK;
    u32 s = k_irq_off();
    // Allocation takes the lowest free channel and writes it to *channel, which stays untouched
    // when none is free. Releasing reads the number from *channel instead.
    if (allocate) {
        u32 c = 0;
        while (c < DMA_CHANNEL_COUNT && in_use[c]) ++c;
        if (c == DMA_CHANNEL_COUNT) {
            result = K_ERR_DMA_NONE;
        } else {
            in_use[c] = 1;
            *channel = static_cast<u8>(c);
            g_kernel_dma_mask |= bit(c);
        }
    } else if (*channel >= DMA_CHANNEL_COUNT) {
        result = K_ERR_DMA_CHANNEL;
    } else {
        in_use[*channel] = 0;
        g_kernel_dma_mask &= ~bit(*channel);
    }
    k_irq_restore(s);
    return result;
}

K_OS_CALL(OS_MASK_CPU_IRQ, os_mask_cpu_irq);
K_OS_CALL(OS_UNMASK_CPU_IRQ, os_unmask_cpu_irq);
K_OS_CALL(OS_CLEAR_IRQ_PENDING, os_clear_irq_pending);
K_OS_CALL(OS_ATTACH_IRQ, os_attach_irq);
K_OS_CALL(OS_DETACH_IRQ, os_detach_irq);
K_OS_CALL(OS_ALLOC_DMA_CHANNEL, os_alloc_dma_channel);
K_OS_CALL(OS_ATTACH_SLOT_IRQ, os_attach_slot_irq);
