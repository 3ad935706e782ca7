// Interrupt dispatch: II chains, callback lists, module interrupt lines,
// enable masks, DMA channels and the board image's hooks.
#pragma once

#include "board/dma.h"
#include "board/gpio.h"
#include "board/intc.h"
#include "kernel.h"
#include "task.h"

constexpr u32 K_II_SOURCES = 106;  // chain index = source - 7, sources 7-112
constexpr u32 K_IRQ_NODES = 256;   // 0-31 list heads, 32-255 pool
constexpr u32 K_IRQ_POOL_FIRST = 32;
constexpr u32 K_SLOT_LINES = 16;
constexpr u32 K_SLOT_LINE_ENTRIES = 16;
constexpr u32 DMA_CHANNEL_COUNT = board::dma::CHANNELS;

// Sources that belong to Windows CE: never served, masked or registered.
constexpr u32 K_CE_SOURCES = 0x0400907F;
constexpr u32 K_IRQ_GPIO_X = board::IRQ_GPIO_X;  // GPIO 2-84, and the carrier's pseudo-sources 0, 1
constexpr u32 K_IRQ_DMA = board::IRQ_DMA;
constexpr u32 K_IRQ_RTC_ALARM = board::IRQ_RTC_ALARM;
constexpr u32 K_SOURCE_YBUS = 44;  // GPIO 12 rising: the module-bus controller
constexpr u32 K_GPIO_YBUS = board::GPIO_YBUS;
constexpr u32 K_GPIO_MAILBOX = board::GPIO_MAILBOX;
constexpr u32 K_GPIO_FIQ_READY = board::GPIO_FIQ_READY;

// The level of a GPIO line, and the clearing of its edge status.
bool k_gpio_high(u32 gpio);
void k_clear_gpio_edge(u32 gpio);
// Passes over the carrier's pending lines per interrupt; lines still
// pending after them wait for the next interrupt.
constexpr u32 K_SLOT_SCAN_PASSES = 4;
// Reads of GPIO 15 the FIQ path waits at most.
constexpr u32 K_FIQ_READY_POLLS = 1000;

constexpr error_code K_ERR_NO_NODE =
    ERR_DEVICE_NOT_AVAILABLE;                            // bad interrupt type or no free node
constexpr error_code K_ERR_LINE = ERR_LIB_DRIVER_PARAM;  // line above 15
constexpr error_code K_ERR_LINE_FULL = ERR_BELOW_RANGE;
constexpr error_code K_ERR_DMA_NONE = ERR_DEVICE_IN_USE;
constexpr error_code K_ERR_DMA_CHANNEL = ERR_HANDLE_INVALID;

struct ii_link {
    i16 chain;  // -1 = none
    u16 next;   // 0xFFFF = not chained, 0 = end of chain
};
constexpr u16 K_NOT_CHAINED = 0xFFFF;

struct irq_callback_node {
    u32 user;
    u32 callback;  // 0 = empty list / free node
    u32 next;      // node index; 0 = end of list
};

// What drivers register: called as callback(user) in interrupt context.
using irq_callback_fn = void (*)(u32 user);

struct slot_callback {
    u16 key;
    u16 key2;
    u32 callback;
    u32 user;
};

struct slot_line {
    u32 count;
    slot_callback entries[K_SLOT_LINE_ENTRIES];
};

extern ii_link g_ii_links[K_TASK_COUNT];
extern u16 g_ii_heads[K_II_SOURCES];
extern irq_callback_node g_irq_nodes[K_IRQ_NODES];
extern u32 g_cpu_source_mask;
extern u32 g_gpio_masks[3];
extern slot_line g_slot_lines[K_SLOT_LINES];
extern u16 g_line_mask;
extern u32 g_kernel_dma_mask;
extern u32 g_fiq_stack_top;

// Attach steps.
void k_ii_reset();         // every link (-1, -1), every head 0
void k_irq_nodes_reset();  // all 256 callback nodes cleared
void k_irq_masks_reset();  // CPU mask = bit 10, GPIO masks 0, line counts and mask 0, IRQ stack top 0

// Called by the board image in IRQ mode with the address of its request
// word; returns the sources the image still serves.
u32 k_irq_hook(u32* request);
// One pass of the dispatcher (k_irq_hook runs it).
u32 k_irq_dispatch(u32* request);
// Called by the board image's FIQ handler (images above 0x014B0000).
void k_fiq_hook();
// Sets the FIQ-mode stack pointer; returns the previous one.
u32 k_set_fiq_stack(u32 top);

// The interrupt source of an os_attach_irq type, 32 for an unknown type.
u32 k_map_irq_type(u32 type);

// Recomputes whether source chain + 7 has work, in the CPU-source mask or
// its GPIO mask word.
void k_update_irq_masks(u32 chain);
// Marks a source as having work (chaining a task).
void k_enable_source(u32 source);

// II chains, edited with interrupts off. k_chain_ii_task puts an installed
// II task at the front of its recorded source's chain (g_ii_links[].chain,
// set at registration), marks it active and enables the source; nothing
// when it is chained already. k_ii_unchain takes it out (0x0CE0 when not
// chained).
void k_chain_ii_task(u16 task);
error_code k_ii_unchain(u16 task);
inline bool k_ii_chained(u16 task) {
    return task < K_TASK_COUNT && g_ii_links[task].next != K_NOT_CHAINED;
}
// Runs the II chain of a chain index; true when the chain was not empty.
bool k_run_ii_chain(u32 chain);

// Services.
error_code os_mask_cpu_irq(u32 source);
error_code os_unmask_cpu_irq(u32 source);
error_code os_clear_irq_pending(u32 source);
error_code os_attach_irq(u32 user, u32 callback, u32 type);
error_code os_detach_irq(u32 user, u32 callback, u32 type);
error_code os_attach_slot_irq(u32 line, u32 key, u32 key2, u32 user, u32 callback, u32 on);
error_code os_alloc_dma_channel(u8* channel, u32 allocate);
