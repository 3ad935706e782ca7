// Interrupt dispatch and the hooks the board image calls.
#include "irq.h"

#include "task.h"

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

void k_update_irq_masks(u32 chain_index) {
    if (chain_index >= K_II_SOURCES) return;
    const u32 source = chain_index + 7;
    bool enabled = g_ii_heads[chain_index] != 0;
    if (source <= 31) {
        enabled = enabled || g_irq_nodes[source].callback != 0;
        if (enabled) g_cpu_source_mask |= 1u << source;
        else g_cpu_source_mask &= ~(1u << source);
    } else {
        u32& word = g_gpio_masks[(source >> 5) - 1];
        if (enabled) word |= 1u << (source & 31);
        else word &= ~(1u << (source & 31));
    }
    g_cpu_source_mask |= 1u << 10;
}

void k_chain_ii_task(u16 task) {
    ii_link& link = g_ii_links[task];
    if (link.chain < 0 || static_cast<u32>(link.chain) >= K_II_SOURCES) return;
    u32 s = k_irq_off();
    if (link.next == 0xFFFF) {
        link.next = g_ii_heads[link.chain];  // 0 = end of chain
        g_ii_heads[link.chain] = task;
        if (task_status_record* st = k_task_status(task)) st->kind |= TASK_STATUS_ACTIVE;
        k_update_irq_masks(static_cast<u32>(link.chain));
    }
    k_irq_restore(s);
}
