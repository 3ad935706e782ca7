// The list of processor peripheral models, for a board reset.

#include <vector>

#include "periph.h"
#include "sim/periph.h"

namespace sim::periph {

namespace {
std::mutex g_lock;
std::vector<RegisterBlock*>& models() {
    static auto* v = new std::vector<RegisterBlock*>;
    return *v;
}
}  // namespace

void add_model(RegisterBlock* model) {
    std::lock_guard<std::mutex> g(g_lock);
    models().push_back(model);
}

}  // namespace sim::periph

namespace sim {

void reset_peripherals() {
    std::vector<periph::RegisterBlock*> all;
    {
        std::lock_guard<std::mutex> g(periph::g_lock);
        all = periph::models();
    }
    for (auto* m : all) m->reset();
}

}  // namespace sim
