#include <gtest/gtest.h>

#include "entry.h"
#include "kernel.h"
#include "macro.h"

TEST(KernelEntry, AttachPublishesTablesAndIdentifies) {
    k_forget_attach();
    ASSERT_EQ(DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(*ptr_at<u32>(OS_CALL_TABLE_WORD), addr_of(g_os_call_table));
    u8 id[20] = {};
    u32 n = 99;
    ASSERT_EQ(IOControl(0, IOCTL_K_IDENTIFY, nullptr, 0, id, sizeof id, &n), 1);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(k_get32(id + 8), K_VERSION_WORD);
    EXPECT_EQ(ISRHandler(0), 3u);
}
