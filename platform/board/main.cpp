// The board program: boots one simulated CPU module from a device folder.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "board/access.h"
#include "board/addrmap.h"
#include "sim/board.h"
#include "sim/device_folder.h"

namespace {

void usage() {
    std::printf(
        "usage: cpumodule [--device DIR] [--rom DIR]\n"
        "  --device DIR  the device folder: file system, registry, board configuration, flash\n"
        "  --rom DIR     the board image's ROM directory (the files of \\Windows)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "device", rom = PEKU_ROM_DIR;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage();
            return 0;
        } else if (!std::strcmp(argv[i], "--device") && i + 1 < argc) {
            device = argv[++i];
        } else if (!std::strcmp(argv[i], "--rom") && i + 1 < argc) {
            rom = argv[++i];
        } else {
            std::fprintf(stderr, "cpumodule: unknown argument '%s'\n", argv[i]);
            usage();
            return 2;
        }
    }
    std::printf("cpumodule: device folder %s, ROM %s\n", device.c_str(), rom.c_str());
    sim::set_device_folder(device);
    sim::set_rom_folder(rom);
    std::string error;
    auto config = sim::load_board_config(device + "/board.toml", &error);
    std::unique_ptr<sim::Board> rack = config ? sim::build_board(*config, device, &error) : nullptr;
    if (!rack) {
        std::fprintf(stderr, "cpumodule: %s\n", error.c_str());
        return 1;
    }
    std::printf("cpumodule: carrier at bus address 0x%02X, %zu I/O module(s) on the module bus\n",
                rack->carrier().own_address(), config->modules.size());
    std::printf("cpumodule: shared RAM at 0x%08X and 0x%08X, page pool at 0x%08X\n", board::RAM_UNCACHED,
                board::RAM_CACHED, board::reg_read32(board::SHARED_AREA + board::SHARED_AREA_POOL_OFFSET_WORD) +
                                       board::SHARED_AREA);
    std::printf("cpumodule: the address map, the carrier, the module bus and the flash are ready; Windows CE\n"
                "           and the system programs are not built yet, so the board does not boot further\n"
                "           and serves no macro protocol yet.\n");
    return 0;
}
