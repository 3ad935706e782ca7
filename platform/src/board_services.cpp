// The small shared services of the simulated board: the device folder, the
// hand-over points between Windows CE and the board image, and power events.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sim/board_image.h"
#include "sim/device_folder.h"

namespace sim {

namespace {
std::mutex g_lock;
std::string g_device_folder = "device";
std::string g_rom_folder = PEKU_ROM_DIR;
sysintr_handler g_sysintr;
kernel_io_control_handler g_kioctl;
power_handler g_power;
}  // namespace

void set_device_folder(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_device_folder = path;
}
const std::string& device_folder() { return g_device_folder; }
void set_rom_folder(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_rom_folder = path;
}
const std::string& rom_folder() { return g_rom_folder; }

void set_sysintr_handler(sysintr_handler h) {
    std::lock_guard<std::mutex> g(g_lock);
    g_sysintr = std::move(h);
}
void raise_sysintr(u32 sysintr) {
    sysintr_handler h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        h = g_sysintr;
    }
    if (h) h(sysintr);
}

void set_kernel_io_control_handler(kernel_io_control_handler h) {
    std::lock_guard<std::mutex> g(g_lock);
    g_kioctl = std::move(h);
}
bool image_kernel_io_control(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
    kernel_io_control_handler h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        h = g_kioctl;
    }
    return h ? h(code, in, in_size, out, out_size, returned) : false;
}

void set_power_handler(power_handler h) {
    std::lock_guard<std::mutex> g(g_lock);
    g_power = std::move(h);
}
void request_power_event(power_event e, const std::string& why) {
    power_handler h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        h = g_power;
    }
    if (h) {
        h(e, why);
        return;
    }
    std::fprintf(stderr, "board: %s (%s)\n", e == power_event::reset ? "reset" : "power off", why.c_str());
    std::fflush(nullptr);
    std::_Exit(e == power_event::reset ? 3 : 0);
}

}  // namespace sim
