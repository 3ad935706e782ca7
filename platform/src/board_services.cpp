// The small shared services of the simulated board: the device folder, the
// hand-over points between Windows CE and the board image, and power events.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sim/board_image.h"
#include "sim/device_folder.h"

namespace sim {

namespace {
// Built on first use, so that handlers installed by other parts of the
// platform while it loads (before this file's globals would be constructed)
// are kept.
struct Services {
    std::string device_folder = "device";
    std::string rom_folder = PEKU_ROM_DIR;
    sysintr_handler sysintr;
    kernel_io_control_handler kioctl;
    board_network network;
    power_handler power;
};
Services& services() {
    static Services* s = new Services;
    return *s;
}
std::mutex g_lock;
}  // namespace

void set_device_folder(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    services().device_folder = path;
}
const std::string& device_folder() { return services().device_folder; }
void set_rom_folder(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    services().rom_folder = path;
}
const std::string& rom_folder() { return services().rom_folder; }

void set_sysintr_handler(sysintr_handler h) {
    std::lock_guard<std::mutex> g(g_lock);
    services().sysintr = std::move(h);
}
void raise_sysintr(u32 sysintr) {
    sysintr_handler h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        h = services().sysintr;
    }
    if (h) h(sysintr);
}

void set_kernel_io_control_handler(kernel_io_control_handler h) {
    std::lock_guard<std::mutex> g(g_lock);
    services().kioctl = std::move(h);
}
bool image_kernel_io_control(u32 code, void* in, u32 in_size, void* out, u32 out_size,
                             u32* returned) {
    kernel_io_control_handler h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        h = services().kioctl;
    }
    return h ? h(code, in, in_size, out, out_size, returned) : false;
}

void set_board_network(const board_network& n) {
    std::lock_guard<std::mutex> g(g_lock);
    services().network = n;
}
board_network current_board_network() {
    std::lock_guard<std::mutex> g(g_lock);
    return services().network;
}

void set_power_handler(power_handler h) {
    std::lock_guard<std::mutex> g(g_lock);
    services().power = std::move(h);
}
void request_power_event(power_event e, const std::string& why) {
    power_handler h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        h = services().power;
    }
    if (h) {
        h(e, why);
        return;
    }
    std::fprintf(stderr, "board: %s (%s)\n", e == power_event::reset ? "reset" : "power off",
                 why.c_str());
    std::fflush(nullptr);
    std::_Exit(e == power_event::reset ? 3 : 0);
}

}  // namespace sim
