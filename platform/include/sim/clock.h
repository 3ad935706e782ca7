// The board clock: one time base for the OS timer, the RTC, the Windows CE
// clock and every device model that needs time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "peku/types.h"

namespace sim {

// Board time since power-on, in nanoseconds.
u64 board_time_ns();

// Blocks the calling thread until pred() holds (checked whenever cv is
// notified) or board time reaches deadline_ns; returns pred() at the end.
// lk holds the mutex that guards pred and that cv is used with. A deadline
// of UINT64_MAX never expires.
bool board_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, u64 deadline_ns,
                      const std::function<bool()>& pred);

// Sleeps for ns of board time (0 yields).
void board_sleep_ns(u64 ns);

}  // namespace sim
