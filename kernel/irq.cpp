// Interrupt dispatch and the hooks the board image calls.
#include "irq.h"

ii_link g_ii_links[K_TASK_COUNT];
u16 g_ii_heads[K_II_SOURCES];
irq_callback_node g_irq_nodes[K_IRQ_NODES];
u32 g_cpu_source_mask;
u32 g_gpio_masks[3];
slot_line g_slot_lines[K_SLOT_LINES];
u16 g_line_mask;
u32 g_kernel_dma_mask;
u32 g_fiq_stack_top;

void k_ii_reset() {
    for (ii_link& l : g_ii_links) l = {-1, 0xFFFF};
    for (u16& h : g_ii_heads) h = 0;
}

void k_irq_nodes_reset() {
    for (irq_callback_node& n : g_irq_nodes) n = {};
}

void k_irq_masks_reset() {
    g_cpu_source_mask = 1u << 10;
    for (u32& m : g_gpio_masks) m = 0;
    g_irq_stack_top = 0;
    for (slot_line& l : g_slot_lines) l.count = 0;
    g_line_mask = 0;
}

u32 k_irq_hook(u32* request) {
    // The dispatcher comes with the interrupt services; until then the kernel
    // consumes nothing and hands every source back to the image.
    (void)request;
    const u32 consumed = 0;
    return ~(consumed | 1u) | 0x400u;
}

void k_fiq_hook() {}

u32 k_set_fiq_stack(u32 top) {
    u32 previous = g_fiq_stack_top;
    g_fiq_stack_top = top;
    return previous;
}
