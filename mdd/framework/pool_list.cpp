// The block pool of most drivers: one free list over kernel RAM, from which
// a request takes the smallest block that fits.
#include "internal.h"

namespace {
struct pool_block {
    u32 link;
    u32 size;
};
pool_block* at(u32 a) { return ptr_at<pool_block>(a); }
}  // namespace

void* mdd_pool_take(u32 n) {
    u32 best = 0, best_link = 0;
    u32* link = &g_mdd.pool;
    for (u32 b = *link; b; link = &at(b)->link, b = *link) {
        if (at(b)->size >= n && (!best || at(b)->size < at(best)->size)) {
            best = b;
            best_link = addr_of(link);
        }
    }
    if (!best) return nullptr;
    *ptr_at<u32>(best_link) = at(best)->link;
    at(best)->link = 0;
    return ptr_at<void>(best);
}

void* mdd_pool_push(void* block) {
    const u32 old = g_mdd.pool;
    static_cast<pool_block*>(block)->link = old;
    g_mdd.pool = addr_of(block);
    return ptr_at<void>(old);
}

void mdd_pool_free(void* block) {
    if (block) mdd_pool_push(block);
}
