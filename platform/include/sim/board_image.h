// Where Windows CE meets the board image: system interrupts, the image's
// KernelIoControl codes, and board reset and power.
#pragma once

#include <functional>
#include <string>

#include <array>

#include "peku/types.h"

namespace sim {

// The board image raises a system interrupt; Windows CE signals the event
// that InterruptInitialize bound to it. The Windows CE services install the
// handler.
using sysintr_handler = std::function<void(u32 sysintr)>;
void set_sysintr_handler(sysintr_handler h);
void raise_sysintr(u32 sysintr);

// The board image answers KernelIoControl. Returns the call's BOOL result.
using kernel_io_control_handler =
    std::function<bool(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* returned)>;
void set_kernel_io_control_handler(kernel_io_control_handler h);
bool image_kernel_io_control(u32 code, void* in, u32 in_size, void* out, u32 out_size,
                             u32* returned);

// The board's network adapters as its configuration describes them; the
// image hands them out with IOCTL_HAL_BOARD_NETWORK.
struct board_network {
    std::array<u8, 6> mac{0x02, 0x50, 0x45, 0x4B, 0x55, 0x01};  // the Ethernet adapter's
    bool wireless = false;                                      // a wireless adapter is fitted
};
void set_board_network(const board_network& n);
board_network current_board_network();

// A board reset (carrier reset, watchdog) or power-off. The board program
// installs a handler that restarts or ends the board; tests install one that
// records the request. Without a handler the process ends.
enum class power_event { reset, power_off };
using power_handler = std::function<void(power_event, const std::string& why)>;
void set_power_handler(power_handler h);
void request_power_event(power_event e, const std::string& why);

}  // namespace sim
