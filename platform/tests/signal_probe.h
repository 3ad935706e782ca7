// Records the GPIO levels and DMA requests the models drive, for tests that
// observe the carrier's and the modules' outputs. The test program's own
// definitions of the two hand-over functions take the calls first and pass
// each on to the platform's.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "sim/dma.h"
#include "sim/gpio.h"

namespace probe {

struct signal {
    unsigned line;
    bool level;
};

inline std::mutex g_lock;
inline std::vector<signal> g_gpio, g_dma;

inline void clear() {
    std::lock_guard<std::mutex> g(g_lock);
    g_gpio.clear();
    g_dma.clear();
}

// Rising edges seen on a GPIO line, and its last level.
inline int rising_edges(unsigned line) {
    std::lock_guard<std::mutex> g(g_lock);
    int n = 0;
    bool level = false;
    for (const signal& s : g_gpio)
        if (s.line == line) {
            if (s.level && !level) ++n;
            level = s.level;
        }
    return n;
}
inline bool level(unsigned line) {
    std::lock_guard<std::mutex> g(g_lock);
    bool l = false;
    for (const signal& s : g_gpio)
        if (s.line == line) l = s.level;
    return l;
}
inline std::vector<signal> dma() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_dma;
}

}  // namespace probe

namespace sim {

void gpio_drive(unsigned line, bool level) {
    {
        std::lock_guard<std::mutex> g(probe::g_lock);
        probe::g_gpio.push_back({line, level});
    }
    using fn = void (*)(unsigned, bool);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "_ZN3sim10gpio_driveEjb"));
    if (next) next(line, level);
}

void dma_request(unsigned request, bool active) {
    {
        std::lock_guard<std::mutex> g(probe::g_lock);
        probe::g_dma.push_back({request, active});
    }
    using fn = void (*)(unsigned, bool);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "_ZN3sim11dma_requestEjb"));
    if (next) next(request, active);
}

}  // namespace sim
