// Device models behind the access layer. Models register for a range of
// kernel addresses (uncached view; the cached alias reaches them too) and see
// offsets from their base, the access width (1, 2 or 4) and the value.
#pragma once

#include <functional>

#include "peku/types.h"

namespace sim {

class Device {
  public:
    virtual ~Device() = default;
    virtual u32 read(u32 offset, unsigned width) = 0;
    virtual void write(u32 offset, unsigned width, u32 value) = 0;
    // A wait until the 32-bit count at offset has moved on by ticks from
    // start (board::reg_wait_count32): a model whose count follows board
    // time lets that time pass here, without the reads; others do nothing
    // and the reads run.
    virtual void wait_count(u32 offset, u32 start, u32 ticks) {
        (void)offset;
        (void)start;
        (void)ticks;
    }
};

// Claims [base, base + size) for a model. Ranges of two models must not
// overlap; a clash aborts with a message. Registration is thread-safe and
// does not disturb accesses running at the same time.
void map_device(u32 base, u32 size, Device* model);
// Releases every range of the model.
void unmap_device(Device* model);

// Maps [va, va + size) of user address space onto the kernel address range
// at target (a user-mode mapping of a device or RAM window). Accesses through
// the layer to va reach the target as if made there.
void map_alias(u32 va, u32 size, u32 target);
void unmap_alias(u32 va);

// Called after every device access (not RAM) with the kernel address and
// the access width; the board clock uses it to charge device time and to
// deliver interrupts at access points. Null to remove.
using access_hook = void (*)(u32 addr, unsigned width, bool write);
void set_access_hook(access_hook hook);

// Accesses that no model claimed: each is logged once per address and
// counted; a read answers all ones.
u32 unclaimed_count();
u32 last_unclaimed_address();
void reset_unclaimed();
// Silences the log line (the count still runs); for tests that expect them.
void set_unclaimed_logging(bool on);

// Accesses to an offset inside a model's range that the model does not
// implement (the model answers a read with 0 and drops a write): each is
// logged once per model and offset and counted, so that a driver's wrong
// offset shows. Models report them; tests look at the count.
void unimplemented_access(const char* model, u32 offset, unsigned width, bool write);
u32 unimplemented_count();
void reset_unimplemented();
void set_unimplemented_logging(bool on);

// A driver's errors that models see: a write to a register the module only
// reads out, a read of one it only takes. Counted and logged as above, apart
// from the unimplemented ones, so that a driver that writes an input shows.
void driver_error_access(const char* model, u32 offset, unsigned width, bool write);
u32 driver_error_count();
void reset_driver_errors();
void set_driver_error_logging(bool on);

}  // namespace sim
