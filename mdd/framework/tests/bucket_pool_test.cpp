// The bucket pool: eight free lists by size class, a request served from
// its own class, the lists emptied by the first request after loading.
#include "mdd_test.h"

using namespace mtest;

TEST_F(Framework, BucketPoolServesFromTheRequestsClass) {
    // The first request after loading finds nothing and empties the lists.
    EXPECT_EQ(mdd_bucket_take(16), nullptr);
    void* small = mdd_pool_alloc(100);   // class 0
    void* small2 = mdd_pool_alloc(200);  // class 0
    void* mid = mdd_pool_alloc(300);     // class 1
    void* big = mdd_pool_alloc(5000);    // class 7
    ASSERT_TRUE(small && small2 && mid && big);
    mdd_pool_free(small2);
    mdd_pool_free(small);
    mdd_pool_free(mid);
    mdd_pool_free(big);
    EXPECT_EQ(mdd_bucket_take(150), small2);  // the smallest that fits in class 0
    EXPECT_EQ(mdd_bucket_take(150), nullptr);
    EXPECT_EQ(mdd_bucket_take(90), small);
    EXPECT_EQ(mdd_bucket_take(260), mid);
    EXPECT_EQ(mdd_bucket_take(400), nullptr);  // class 1 is empty now
    EXPECT_EQ(mdd_bucket_take(2100), big);     // sizes of 2048 and above: the last class
    // A request that its class cannot serve comes from kernel RAM.
    void* fresh = mdd_pool_alloc(260);
    EXPECT_NE(fresh, nullptr);
    EXPECT_NE(fresh, mid);
}
