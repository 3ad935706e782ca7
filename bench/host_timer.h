// The host's own timer latency, for the benchmarks that time the board's
// interrupts in real-time mode: absolute sleeps to a 1 ms grid and how late
// each one wakes.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

#include "peku/types.h"

namespace benchhost {

inline u64 mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1'000'000'000u + u64(ts.tv_nsec);
}

// Wake-up lateness in ns of samples absolute sleeps to a grid of period_ns.
inline std::vector<u64> timer_latency(unsigned samples, u64 period_ns = 1'000'000) {
    std::vector<u64> v;
    v.reserve(samples);
    u64 next = mono_ns() + period_ns;
    for (unsigned i = 0; i < samples; ++i, next += period_ns) {
        timespec ts{static_cast<time_t>(next / 1'000'000'000u),
                    static_cast<long>(next % 1'000'000'000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        u64 now = mono_ns();
        v.push_back(now - next);
        if (now > next + period_ns) next = now;  // catch up after a long stall
    }
    return v;
}

}  // namespace benchhost
