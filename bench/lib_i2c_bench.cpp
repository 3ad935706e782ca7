// The library's bit-banged I2C master on the simulated module in real time:
// kob_read_eeprom of 200 bytes and op_eeprom_read of one 32-byte page. Each
// run prints the measured time beside the sum of the half-bit delays the
// transfer asks for (22 OS-timer ticks at 3.6864 MHz each), measured in the
// same run: a ratio near 1 means the access layer neither shortens nor
// stretches the delays; us_per_byte is the cost of one byte.
#include <benchmark/benchmark.h>

#include "host_timer.h"
#include "kobwce.h"
#include "board/ost.h"
#include "library.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/folders.h"

namespace {

// Half-bit delays of the master's steps.
constexpr u32 START = 3, STOP = 2, WRITE_BYTE = 28, READ_BYTE = 18;
// An EEPROM read: start and the write address, two address bytes, the
// repeated start and the read address, the bytes, the stop.
constexpr u32 read_delays(u32 bytes) {
    return START + 3 * WRITE_BYTE + START + WRITE_BYTE + bytes * READ_BYTE + STOP;
}
constexpr double DELAY_US = 22 * 1e6 / board::OST_HZ;

struct Rack {
    testsupport::DeviceFolder folder{"i2c-bench"};
    std::unique_ptr<sim::Board> board = testsupport::board_from_text(
        "numbering = \"linear\"\n[cpu]\nslot = 0\ntype = 0x0600\n"
        "[[module]]\nslot = 1\nmodel = \"test\"\ntype = 0x0F01\n"
        "eeprom = { type = 2, size = 8192 }\n");
    Rack() {
        sim::set_unclaimed_logging(false);
        sim::wince::boot(nullptr);
        lib_process_attach();
    }
    ~Rack() { lib_process_detach(); }
};

void run(benchmark::State& st, u32 bytes, bool whole_export) {
    Rack rack;
    u8 buf[256];
    u64 measured = 0, runs = 0;
    board_record* b = lib_find_board(0);
    const u16 address = lib_encode_bus_address(1, 0);
    for (auto _ : st) {
        u64 t0 = benchhost::mono_ns();
        u32 r = whole_export ? kob_read_eeprom(0, 1, 0, 0, bytes, buf)
                             : op_eeprom_read(b, address, 0, static_cast<u16>(bytes), buf);
        measured += benchhost::mono_ns() - t0;
        ++runs;
        if (r != 0) st.SkipWithError("the transfer failed");
    }
    double us = runs ? measured / 1000.0 / double(runs) : 0;
    double delays_us = read_delays(bytes) * DELAY_US;
    st.counters["measured_us"] = us;
    st.counters["delays_us"] = delays_us;
    st.counters["ratio"] = delays_us > 0 ? us / delays_us : 0;
    st.counters["us_per_byte"] = us / bytes;
}

void BM_ReadEeprom200(benchmark::State& st) { run(st, 200, true); }
BENCHMARK(BM_ReadEeprom200)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ReadPage32(benchmark::State& st) { run(st, 32, false); }
BENCHMARK(BM_ReadPage32)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
