// The kit's method record takes each method only in its slot's type. This
// source builds as it stands; with KIT_WRONG_STOP its stop method answers a
// status, as a method_start does, and the build must refuse it (the test
// mdd_kit_wrong_method_does_not_compile).
#include "mdd_kit.h"

namespace {
void check_isr(void*, const class_descriptor*) {}
u32 check_start(void*, const class_descriptor*) { return 0; }
#ifdef KIT_WRONG_STOP
u32 check_stop(void*, const class_descriptor*) { return 0; }
#else
void check_stop(void*, const class_descriptor*) {}
#endif
u32 check_open(void*, u32, void*, u32*) { return 0; }
u32 check_query(void*, void*, void*) { return 0; }
}  // namespace

void mdd_kit_methods_check() {
    const mdk_methods methods = {.isr = check_isr,
                                 .start = check_start,
                                 .stop = check_stop,
                                 .open = check_open,
                                 .query = check_query};
    mdk_fill_methods(methods);
}
