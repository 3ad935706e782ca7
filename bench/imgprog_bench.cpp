// The image writer against the kernel's flash service, measured in one run
// on one board in test-mode time (sleeps and flash polls pass at once, so
// the figures are the work itself): imgprog.exe writes a 5 MB image into the
// slot that does not run (erase, program and compare per block, then the
// boot record), and the kernel erases the same slot and writes the same
// bytes with os_write_flash, whose verify reads them back. Each round uses
// fresh bytes, so that no block is skipped as equal. Then the wall time of
// `imgprog --erase-fs` over a file system area whose every block holds data.
//
// usage: imgprog_bench [rounds, default 3]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "entry.h"
#include "flash.h"
#include "host_timer.h"
#include "kernel.h"
#include "peku/flash_header.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/image_file.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

using benchhost::mono_ns;

const char* const CONFIG = "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\n";
constexpr u32 IMAGE_SIZE = 5u << 20;

// Runs imgprog with args; its exit code. Its output is dropped.
int imgprog(const std::u16string& args) {
    FileSystemPowerFunction(FSNOTIFY_POWER_ON);  // as after the last run's reset
    std::string why;
    const int code = sim::wince::run_program(u"imgprog " + args, true, &why);
    const std::string out = testsupport::take_output();
    if (code != 0 && code != 1)
        std::fprintf(stderr, "imgprog %d: %s%s\n", code, why.c_str(), out.c_str());
    return code;
}

double ms(u64 ns) { return double(ns) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    testsupport::BootedBoard booted(testsupport::BootOptions().capture());
    booted.SetUp();
    sim::set_clock_mode(sim::clock_mode::test);
    sim::set_power_handler([](sim::power_event, const std::string&) {});
    auto board = testsupport::board_from_text(CONFIG);
    if (!board) return 1;
    sim::set_unclaimed_logging(false);
    k_forget_attach();
    k_flash_forget();
    DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr);
    if (k_flash_query() != 1) {
        std::fprintf(stderr, "imgprog_bench: the kernel finds no flash\n");
        return 1;
    }
    const std::string file = sim::wince::host_path(u"\\OnboardFlash\\bench.img");

    std::vector<u64> tool, kernel;
    for (int r = 0; r < rounds; ++r) {
        sim::image_spec spec;
        spec.size = IMAGE_SIZE;
        spec.seed = u32(r + 1);
        const std::vector<u8> image = sim::make_image_file(spec);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        flash_header h;
        std::memcpy(&h, board->flash().contents() + FLASH_HEADER_OFFSET, sizeof h);
        // The slot that does not run, which both sides write.
        const u32 slot = h.os_start == IMAGE_SLOT_B ? IMAGE_SLOT_A : IMAGE_SLOT_B;
        u64 t0 = mono_ns();
        if (imgprog(u"\\OnboardFlash\\bench.img") != 0) return 1;
        tool.push_back(mono_ns() - t0);
        if (std::memcmp(board->flash().contents() + slot, image.data(), image.size()) != 0) {
            std::fprintf(stderr, "imgprog_bench: imgprog did not write the slot\n");
            return 1;
        }
        t0 = mono_ns();
        u32 e = os_erase_flash(slot, slot + IMAGE_SIZE - 1);
        if (!e) e = os_write_flash(slot, IMAGE_SIZE, image.data());
        kernel.push_back(mono_ns() - t0);
        if (e) {
            std::fprintf(stderr, "imgprog_bench: os_write_flash answered 0x%X\n", e);
            return 1;
        }
    }
    std::sort(tool.begin(), tool.end());
    std::sort(kernel.begin(), kernel.end());
    const u64 t = tool[tool.size() / 2], k = kernel[kernel.size() / 2];
    std::printf("imgprog_bench: a %u-byte image, %d rounds, medians in test-mode time\n",
                IMAGE_SIZE, rounds);
    std::printf("  imgprog.exe (erase, program, compare, record) %9.1f ms\n", ms(t));
    std::printf("  kernel os_erase_flash + os_write_flash/verify  %9.1f ms\n", ms(k));
    std::printf("  kernel/imgprog %.2fx (goal at most 1.5x)\n", double(k) / double(t));

    // Every block of the file system area written: all 128 erased in pairs.
    u8* fs = board->flash().contents() + FLASH_FS_AREA;
    for (u32 b = 0; b < FLASH_FS_SIZE / FLASH_BLOCK_SIZE; ++b) fs[b * FLASH_BLOCK_SIZE + 5] = 0;
    const u64 t0 = mono_ns();
    imgprog(u"--erase-fs");
    const u64 erase = mono_ns() - t0;
    bool blank = true;
    for (u32 i = 0; i < FLASH_FS_SIZE && blank; ++i) blank = fs[i] == 0xFF;
    std::printf("  imgprog --erase-fs, 128 written blocks          %9.1f ms wall%s\n", ms(erase),
                blank ? "" : " (NOT blank afterwards)");
    board.reset();
    sim::set_power_handler({});
    booted.TearDown();
    return blank ? 0 : 1;
}
