/*
 * Boots one simulated board for a whole test program, as a googletest environment, and builds
 * further boards from config text. boot_once registers the environment; googletest later calls
 * SetUp, which sets the folders, boots the system and may start collecting output. The device
 * folder's path and the collected output live in file-level variables, so tests reach them without
 * the environment object.
 */
#include "testsupport/board.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "sim/device.h"
#include "sim/wince.h"

namespace testsupport {

namespace {

std::string g_folder;
std::mutex g_output_lock;
std::string g_output;

}  // namespace

std::string default_board_text() {
    std::ifstream in(std::string(PEKU_SOURCE_DIR) + "/device/board.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<sim::Board> board_from_text(const std::string& text, const std::string& folder) {
    std::string err;
    auto cfg = sim::parse_board_config(text, "board.toml", &err);
    EXPECT_TRUE(cfg) << err;
    if (!cfg) return nullptr;
    auto b = sim::build_board(*cfg, folder, &err);
    EXPECT_TRUE(b) << err;
    return b;
}

// The counterpart of board_from_text for configs that must parse but not build: an empty result
// means the board was built. Text that does not parse is a test failure of its own.
std::string board_refusal(const std::string& text, const std::string& folder) {
    std::string err;
    auto cfg = sim::parse_board_config(text, "board.toml", &err);
    EXPECT_TRUE(cfg) << err;
    if (!cfg) return err;
    return sim::build_board(*cfg, folder, &err) ? std::string() : err;
}

BootedBoard::BootedBoard(BootOptions options) : options_(std::move(options)) {}

void BootedBoard::SetUp() {
    // The clock mode, the folders and the board come before boot, so that boot already finds them
    // in place.
    if (options_.test_clock) {
        sim::set_clock_mode(sim::clock_mode::test);
        known_ = std::make_unique<sim::known_thread_scope>();
    }
    folder_ = std::make_unique<DeviceFolder>("ce-device", options_.rom);
    g_folder = folder_->path();
    if (!options_.config.empty()) {
        board_ = board_from_text(options_.config);
        ASSERT_TRUE(board_);
    }
    if (options_.quiet_unclaimed) sim::set_unclaimed_logging(false);
    std::string err;
    sim::wince::boot(&err);
    ASSERT_EQ(err, "");
    if (options_.capture_output) {
        // The lambda captures nothing and writes to file-level state, so it does not depend on
        // this object's lifetime. The lock keeps it apart from take_output.
        sim::wince::set_output(sim::wince::default_process_id(), [](std::string_view text) {
            std::lock_guard<std::mutex> g(g_output_lock);
            g_output.append(text);
        });
    }
}

void BootedBoard::TearDown() {
    folder_.reset();
    known_.reset();
}

BootedBoard* boot_once(BootOptions options) {
    // googletest takes ownership and deletes the object, so callers must not. Nothing is booted
    // yet when this returns.
    auto* b = new BootedBoard(std::move(options));
    ::testing::AddGlobalTestEnvironment(b);
    return b;
}

const std::string& device_folder() { return g_folder; }

std::string take_output() {
    std::lock_guard<std::mutex> g(g_output_lock);
    std::string o;
    // Swapping empties the buffer under the lock, so each call returns just the text since the
    // last one.
    o.swap(g_output);
    return o;
}

}  // namespace testsupport
