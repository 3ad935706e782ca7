// peku_ms.exe with RemoteCode set to 0: no client writes a file that the
// board or its programs load or run, loads a driver or installs a task;
// every other file stays writable and code stays readable. (With the switch
// on, tcp_test writes the same files.)
#include <filesystem>

#include "server_board.h"

namespace {

using namespace srv_test;

const std::string ADDRESS = own_address();
constexpr int HANG_MS = 30000;

class LockedBoard : public Board {
  public:
    LockedBoard() : Board(ADDRESS) {}
    void SetUp() override {
        Board::SetUp();
        set_reg(SRV_REG_REMOTE_CODE, 0);
        ASSERT_TRUE(start_server(ADDRESS));
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new LockedBoard), true);

TEST(RemoteCodeOff, NoClientWritesAFileTheBoardLoadsOrRuns) {
    auto c = serving_macro_client(ADDRESS, HANG_MS);
    for (const code_path_case& k : code_path_cases()) {
        const std::string host = host_file_in_made_folder(k.path);
        for (u8 mode : {SRV_OPEN_WRITE, SRV_OPEN_APPEND, SRV_OPEN_READ_UPDATE, SRV_OPEN_REPLACE}) {
            bytes r = c->call(open_frame(mode, k.path), HANG_MS);
            if (k.code) {
                EXPECT_EQ(r, error_reply(0x70, ERR_LOCKED)) << k.path << " mode " << int(mode);
                continue;
            }
            ASSERT_EQ(r.size(), 6u) << k.path << " mode " << int(mode) << ": " << to_hex(r);
            EXPECT_EQ(c->call(handle_frame(SRV_FILE_CLOSE, get32(r, 2)), HANG_MS), hex("71 02"));
        }
        EXPECT_EQ(std::filesystem::exists(host), !k.code) << k.path;
        if (!host.empty()) std::filesystem::remove(host);
    }
    // Code stays readable.
    bytes r = c->call(open_frame(SRV_OPEN_READ, "\\Windows\\pekuiisr.dll"), HANG_MS);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(c->call(handle_frame(SRV_FILE_CLOSE, get32(r, 2)), HANG_MS), hex("71 02"));
    // Neither a driver load nor a task install.
    EXPECT_EQ(c->call(hex("75 06 02 00 01 00 0E 80"), HANG_MS), error_reply(0x75, ERR_LOCKED));
    bytes install = long_frame(SRV_INSTALL_TASK, bytes(SRV_INSTALL_TASK_NAME - 4));
    const std::string task = "pekuTask1.dll";
    install.insert(install.end(), task.begin(), task.end());
    install.resize(install.size() + 2);
    put16(install, 2, static_cast<u16>(install.size() - 2));
    EXPECT_EQ(c->call(install, HANG_MS), error_reply(0x74, ERR_LOCKED));
}

TEST(RemoteCodeOff, TheRegistryHiveIsOpenedByNoClient) {
    // The board holds its hive while it runs: a client can neither write the
    // switch back on nor read what the registry keeps.
    auto c = serving_macro_client(ADDRESS, HANG_MS);
    const std::string hive = sim::wince::registry_hive_path();
    ASSERT_TRUE(std::filesystem::exists(hive));
    const auto size = std::filesystem::file_size(hive);
    for (const char* name : {"\\OnboardFlash\\system.hv", "/onboardflash/SYSTEM.HV"})
        for (u8 mode : {SRV_OPEN_READ, SRV_OPEN_WRITE, SRV_OPEN_APPEND, SRV_OPEN_READ_UPDATE,
                        SRV_OPEN_REPLACE})
            EXPECT_EQ(c->call(open_frame(mode, name), HANG_MS), error_reply(0x70, ERR_WRITE_FILE))
                << name << " mode " << int(mode);
    EXPECT_EQ(std::filesystem::file_size(hive), size) << "the hive is as it was";
}

}  // namespace
