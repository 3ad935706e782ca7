// Lays out the board's kernel address map in this process as soon as the
// platform library loads, before any board library: the shared RAM at both
// of its views over one backing store, the board image's areas in it, and
// every device window reserved without access so that a raw pointer into one
// faults at once.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/addrmap.h"
#include "sim/board_memory.h"

namespace {

void* map_fixed(u32 addr, u32 size, int prot, int flags, int fd) {
    void* want = reinterpret_cast<void*>(addr);
    void* got = mmap(want, size, prot, flags | MAP_FIXED_NOREPLACE, fd, 0);
    if (got != want) {
        std::fprintf(stderr, "board: cannot map 0x%08X-0x%08X: %s\n", addr, addr + size - 1,
                     got == MAP_FAILED ? std::strerror(errno) : "address taken");
        std::_Exit(70);
    }
    return got;
}

int g_ram_fd = -1;

__attribute__((constructor(101))) void lay_out_address_map() {
    g_ram_fd = memfd_create("board-ram", MFD_CLOEXEC);
    if (g_ram_fd < 0 || ftruncate(g_ram_fd, board::RAM_SIZE) != 0) {
        std::fprintf(stderr, "board: cannot create the shared RAM: %s\n", std::strerror(errno));
        std::_Exit(70);
    }
    map_fixed(board::RAM_UNCACHED, board::RAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_ram_fd);
    map_fixed(board::RAM_CACHED, board::RAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_ram_fd);
    for (const board::window& w : board::DEVICE_WINDOWS) {
        map_fixed(w.base, w.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
        map_fixed(w.base - board::CACHED_ALIAS_DELTA, w.size, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
    }
    sim::reset_board_memory();
}

}  // namespace

namespace sim {

void reset_board_memory() {
    // Zero by handing the pages back: both views read zeros, and a board
    // keeps only the RAM it touches.
    if (fallocate(g_ram_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, board::RAM_SIZE) != 0)
        std::memset(reinterpret_cast<void*>(board::RAM_UNCACHED), 0, board::RAM_SIZE);
    *reinterpret_cast<volatile u32*>(board::SHARED_AREA + board::SHARED_AREA_POOL_OFFSET_WORD) =
        board::SHARED_AREA_POOL_OFFSET;
}

int ram_fd() { return g_ram_fd; }

}  // namespace sim
