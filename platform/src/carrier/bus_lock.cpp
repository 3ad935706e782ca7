// The module bus lock and the signals delivered when it is let go.

#include <mutex>
#include <vector>

#include "sim/bus_lock.h"

namespace sim {

namespace {
std::recursive_mutex& bus_mutex() {
    static std::recursive_mutex* m =
        new std::recursive_mutex;  // never destroyed: models may run during exit
    return *m;
}
std::vector<std::function<void()>>& pending() {
    static auto* p = new std::vector<std::function<void()>>;
    return *p;
}
thread_local int t_depth = 0;
}  // namespace

BusLock::BusLock() {
    bus_mutex().lock();
    ++t_depth;
}

BusLock::~BusLock() {
    std::vector<std::function<void()>> run;
    if (--t_depth == 0) run.swap(pending());
    bus_mutex().unlock();
    for (auto& f : run) f();
}

void after_bus_cycle(std::function<void()> signal) {
    if (t_depth == 0) {
        signal();
        return;
    }
    pending().push_back(std::move(signal));
}

}  // namespace sim
