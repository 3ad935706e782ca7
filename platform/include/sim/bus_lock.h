// The carrier, the module bus and its modules run one cycle at a time: every
// access and every change a test or a model thread makes holds this lock.
// Signals for other models (GPIO levels, DMA requests) raised under it are
// delivered in order when the outermost holder lets go, so that a model that
// reacts at once (an interrupt taken on the spot) never finds the bus held.
#pragma once

#include <functional>

namespace sim {

class BusLock {
  public:
    BusLock();
    ~BusLock();
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;
};

// Queues a signal for delivery when the bus lock is let go (at once when the
// calling thread does not hold it).
void after_bus_cycle(std::function<void()> signal);

}  // namespace sim
