// The bucket pool that drivers with many short-lived blocks are built
// with: eight free lists by size class (size / 256, 2048 and above in the
// last), a request served from its own class only.
#include "internal.h"

namespace {
struct pool_block {
    u32 link;
    u32 size;
};
pool_block* at(u32 a) { return ptr_at<pool_block>(a); }

constexpr u32 CLASSES = 8;
u32 g_lists[CLASSES];
bool g_started = false;

u32 class_of(u32 size) { return size / 256 < CLASSES ? size / 256 : CLASSES - 1; }
}  // namespace

void* mdd_bucket_take(u32 n) {
    // The first request after loading empties every list.
    if (!g_started) {
        for (u32& l : g_lists) l = 0;
        g_started = true;
        return nullptr;
    }
    u32* head = &g_lists[class_of(n)];
    u32 best = 0;
    u32* best_link = nullptr;
    for (u32* link = head; *link; link = &at(*link)->link) {
        const u32 b = *link;
        if (at(b)->size >= n && (!best || at(b)->size < at(best)->size)) {
            best = b;
            best_link = link;
        }
    }
    if (!best) return nullptr;
    *best_link = at(best)->link;
    at(best)->link = 0;
    return ptr_at<void>(best);
}

void mdd_bucket_free(void* block) {
    if (!block) return;
    pool_block* b = static_cast<pool_block*>(block);
    u32* head = &g_lists[class_of(b->size)];
    b->link = *head;
    *head = addr_of(b);
}

void* mdd_pool_take(u32 n) { return mdd_bucket_take(n); }

void* mdd_pool_push(void* block) {
    pool_block* b = static_cast<pool_block*>(block);
    u32* head = &g_lists[class_of(b->size)];
    const u32 old = *head;
    b->link = old;
    *head = addr_of(b);
    return ptr_at<void>(old);
}

void mdd_pool_free(void* block) { mdd_bucket_free(block); }
