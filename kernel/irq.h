// Interrupt dispatch: II chains, callback lists, module interrupt lines,
// enable masks, DMA channels and the board image's hooks.
#pragma once

#include "kernel.h"

constexpr u32 K_II_SOURCES = 106;  // chain index = source - 7, sources 7-112
constexpr u32 K_IRQ_NODES = 256;   // 0-31 list heads, 32-255 pool
constexpr u32 K_SLOT_LINES = 16;
constexpr u32 K_SLOT_LINE_ENTRIES = 16;

struct ii_link {
    i16 chain;  // -1 = none
    u16 next;   // 0xFFFF = not chained, 0 = end of chain
};

struct irq_callback_node {
    u32 user;
    u32 callback;  // 0 = empty list / free node
    u32 next;
};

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
void k_ii_reset();             // every link (-1, -1), every head 0
void k_irq_nodes_reset();      // all 256 callback nodes cleared
void k_irq_masks_reset();      // CPU mask = bit 10, GPIO masks 0, line counts and mask 0, IRQ stack top 0

// Called by the board image in IRQ mode with the address of its request
// word; returns the sources the image still serves.
u32 k_irq_hook(u32* request);
// Called by the board image's FIQ handler (images above 0x014B0000).
void k_fiq_hook();
// Sets the FIQ-mode stack pointer; returns the previous one.
u32 k_set_fiq_stack(u32 top);

// Puts an installed II task at the front of its recorded source's chain,
// marks it active (status bit 6) and enables the source.
void k_chain_ii_task(u16 task);
// Recomputes whether the source of a chain index has work: its II chain is
// not empty or, for sources up to 31, its callback list has a callback.
void k_update_irq_masks(u32 chain_index);
