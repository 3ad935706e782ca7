// An event callback for the tests whose events the board delivers itself:
// what the last call got, and how many calls came, so that a test can wait
// for the event rather than for a time.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstring>

namespace testsupport {

struct caught_events {
    std::atomic<u32> count{0}, user{0}, id{0}, length{0};
    std::atomic<u32> first{0};  // the data's first bytes, up to 4
};
inline caught_events g_caught;

// The callback form of an event target: (user value, id, length, data).
inline void catch_event(u32 user, u32 id, u32 length, void* data) {
    u32 first = 0;
    if (data) std::memcpy(&first, data, length < 4 ? length : 4);
    g_caught.user = user;
    g_caught.id = id;
    g_caught.length = length;
    g_caught.first = first;
    ++g_caught.count;
}

inline void reset_caught() {
    g_caught.count = 0;
    g_caught.user = 0;
    g_caught.id = 0;
    g_caught.length = 0;
    g_caught.first = 0;
}

// Waits until n events have come; the bound (about a minute of host time)
// only ends a hang.
inline bool wait_caught(u32 n = 1) {
    for (int i = 0; i < 60000 && g_caught.count < n; ++i) Sleep(1);
    return g_caught.count >= n;
}

}  // namespace testsupport
