// The host's own timer, for the benchmarks that time the board's interrupts
// in real-time mode: absolute sleeps to a 1 ms grid and how late each one
// wakes, in a thread of a chosen policy and priority on the calling
// thread's processors; and the summary both sides are reported with.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "peku/types.h"

namespace benchhost {

inline u64 mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1'000'000'000u + u64(ts.tv_nsec);
}

// Wake-up times of samples absolute sleeps to a grid of period_ns, and the
// grid points they were meant for.
struct wakeups {
    std::vector<u64> due, woke;
};

// Sleeps on the grid in a thread of its own under policy (SCHED_OTHER: the
// default, priority ignored); it inherits the caller's processors.
inline wakeups timer_wakeups(unsigned samples, int policy = SCHED_OTHER, int priority = 0,
                             u64 period_ns = 1'000'000) {
    wakeups w;
    w.due.reserve(samples);
    w.woke.reserve(samples);
    std::thread t([&] {
        if (policy != SCHED_OTHER) {
            sched_param p{};
            p.sched_priority = priority;
            pthread_setschedparam(pthread_self(), policy, &p);
        }
        u64 next = mono_ns() + period_ns;
        for (unsigned i = 0; i < samples; ++i, next += period_ns) {
            timespec ts{static_cast<time_t>(next / 1'000'000'000u),
                        static_cast<long>(next % 1'000'000'000u)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            w.due.push_back(next);
            w.woke.push_back(mono_ns());
        }
    });
    t.join();
    return w;
}

// Wake-up lateness in ns of samples absolute sleeps to a grid of period_ns.
inline std::vector<u64> timer_latency(unsigned samples, u64 period_ns = 1'000'000) {
    wakeups w = timer_wakeups(samples, SCHED_OTHER, 0, period_ns);
    std::vector<u64> v;
    for (size_t i = 0; i < w.due.size(); ++i) v.push_back(w.woke[i] - w.due[i]);
    return v;
}

// Lateness percentiles, skipped periods and the mean period of one run.
struct summary {
    double min, p50, p99, p999, max;  // lateness, us
    u64 skipped;                      // periods without a wake-up of their own
    double mean_period_us;            // first to last wake-up over the periods between
    unsigned samples;
};

// late: lateness per wake-up (ns); first/last: the first and last wake-up
// times (ns); periods: the grid periods between them.
inline summary summarize(std::vector<u64> late, u64 skipped, u64 first, u64 last, u64 periods) {
    summary s{};
    std::sort(late.begin(), late.end());
    auto at = [&](double q) {
        return late[std::min(late.size() - 1, static_cast<size_t>(q * double(late.size())))] /
               1000.0;
    };
    s.min = late.front() / 1000.0;
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.p999 = at(0.999);
    s.max = late.back() / 1000.0;
    s.skipped = skipped;
    s.mean_period_us = periods ? double(last - first) / 1000.0 / double(periods) : 0;
    s.samples = static_cast<unsigned>(late.size());
    return s;
}

inline summary summarize(const wakeups& w, u64 period_ns = 1'000'000) {
    std::vector<u64> late;
    u64 skipped = 0;
    for (size_t i = 0; i < w.due.size(); ++i) {
        late.push_back(w.woke[i] - w.due[i]);
        // A sleep that woke after the next grid point has passed it by.
        if (w.woke[i] > w.due[i] + period_ns) skipped += (w.woke[i] - w.due[i]) / period_ns;
    }
    return summarize(late, skipped, w.woke.front(), w.woke.back(), w.due.size() - 1);
}

inline void print(const char* what, const summary& s) {
    std::printf(
        "  %-26s %6u  min %7.1f  p50 %7.1f  p99 %7.1f  p99.9 %7.1f  max %8.1f us  skipped %llu  "
        "mean period %.3f us\n",
        what, s.samples, s.min, s.p50, s.p99, s.p999, s.max,
        static_cast<unsigned long long>(s.skipped), s.mean_period_us);
}

// The board's figures as ratios to the host timer's of the same run.
inline void print_ratios(const summary& board, const summary& host) {
    std::printf("  ratio board/host            p50 %.2fx (target 1.2x)  p99 %.2fx (target 1.5x)\n",
                host.p50 > 0 ? board.p50 / host.p50 : 0.0,
                host.p99 > 0 ? board.p99 / host.p99 : 0.0);
}

}  // namespace benchhost
