// The processor's interrupt controller as device models drive it, and the
// board image's interrupt delivery: it calls the kernel's IRQ hook (the word
// at 0xA0000028) and, on images above 0x014B0000, its FIQ hook (0xA0000050).
#pragma once

#include <vector>

#include "board/intc.h"
#include "peku/types.h"

namespace sim {

// Interrupt sources: board::irq_source (board/intc.h).

// The level output of an interrupt source's model (models and tests).
void set_interrupt_level(unsigned source, bool level);
// The raw pending state (ICPR).
u32 interrupt_levels();

// The image version the board image runs (the registry value ImageVersion
// of the device folder); above 0x014B0000 the FIQ hook is called.
void set_image_version(u32 version);
u32 image_version();

// Starts and stops the delivery thread (real-time mode; a large stack). In
// test mode the thread delivers nothing: interrupts are delivered at idle
// and access points in the thread that reaches them, and by
// deliver_interrupts.
void start_interrupt_delivery();
void stop_interrupt_delivery();

// Delivers what is pending and deliverable now, in the calling thread, as
// one pass of the image's FIQ and IRQ handlers; repeats while sources stay
// pending, at most max_passes times. Returns the number of hook calls.
// Nothing is delivered while another thread (or this one) excludes
// interrupts.
unsigned deliver_interrupts(unsigned max_passes = 64);

// Windows CE's scheduler tick (board::SYSTEM_TICK_OST on OS-timer match 0),
// started by the boot: from then on the IRQ hook runs at least once a tick.
// A board reset stops it (the OS timer's reset) until the next boot.
void start_system_tick();

// Raises module interrupt line 0-15 in software: sets its bit in the hook
// word at 0xA0000000 (under the interrupt lock, as the kernel clears the
// bits with a plain read-modify-write) and makes the image call the IRQ hook
// once even when no controller source is pending. Call it without holding a
// model's lock.
void raise_soft_module_line(unsigned line);

// True in the thread while it runs a hook of the board image.
bool in_interrupt_context();
// True while the calling thread excludes interrupts (cpu_interrupts_off).
bool interrupts_off_in_this_thread();
// True while any thread excludes interrupts.
bool interrupts_excluded();

// Counters of the delivery, for tests and the benchmark.
struct delivery_stats {
    u64 irq_calls;
    u64 fiq_calls;
    u64 sysintr37;
    u32 masked_unserved;  // sources the image masked because nobody served them
};
delivery_stats interrupt_delivery_stats();

// The KernelIoControl calls the image answered, in order.
struct kernel_io_call {
    u32 code;
    u32 in_size;
    u32 in_word;  // the first word of the input, 0 without one
    bool result;
};
std::vector<kernel_io_call> kernel_io_calls();
void clear_kernel_io_calls();

// Called from the CPU interrupt lock when the last exclusion ends.
namespace detail {
void interrupts_restored();
}

}  // namespace sim
