// The board clock in real-time mode: board time follows the host's monotonic
// clock from the moment the platform loads.

#include <chrono>
#include <thread>

#include "sim/clock.h"

namespace sim {

namespace {
using steady = std::chrono::steady_clock;
const steady::time_point g_power_on = steady::now();
}  // namespace

u64 board_time_ns() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - g_power_on).count());
}

bool board_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, u64 deadline_ns,
                      const std::function<bool()>& pred) {
    if (deadline_ns == UINT64_MAX) {
        cv.wait(lk, pred);
        return true;
    }
    return cv.wait_until(lk, g_power_on + std::chrono::nanoseconds(deadline_ns), pred);
}

void board_sleep_ns(u64 ns) {
    if (ns == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

}  // namespace sim
