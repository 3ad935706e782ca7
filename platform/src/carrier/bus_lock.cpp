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
// Initial-exec: counted on every module-bus cycle, without the dynamic TLS
// lookup of a shared library.
__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;
}  // namespace

BusLock::BusLock() {
    bus_mutex().lock();
    ++t_depth;
}

BusLock::~BusLock() {
    std::vector<std::function<void()>> run;
    if (--t_depth == 0 && !pending().empty()) run.swap(pending());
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
