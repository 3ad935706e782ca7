// The DMA controller: descriptor chains from a device model into RAM,
// no-descriptor blocks, request pacing, bus errors, and its interrupt.

#include <cstring>
#include <vector>

#include "board_fixture.h"
#include "sim/dma.h"

using namespace fixture;

namespace {

// Each test programs a DMA channel through its registers, sets the run bit, advances board time
// and then checks the status bits, DINT and the memory or model at the far end. Device-side units
// arrive at serve, which works on the fixture's Model through g_model, while RAM is read and
// written directly at its board address. When the interrupt hook is installed, it acknowledges the
// channels and leaves what it saw in globals for the test to compare.
constexpr u32 BURST32 = 3u << DCMD_SIZE_SHIFT;

constexpr u32 FIFO_PORT = 0x1234 + 0x20;  // a module's FIFO register as the DMA view reaches it
constexpr u32 DESC = 0xA0100000, BUF = 0xA0200000;

// A test device model: a FIFO port that answers 16-bit counts, and a sink
// port that takes bytes while its request line is up.
struct Model {
    // Goes up by one per FIFO read, so a lost, repeated or reordered unit shows up as a wrong
    // count in RAM.
    u16 next = 0;
    std::vector<u32> sunk;
    // Set it before raising the request line, to a multiple of the unit width: serve drops the
    // line only when the count reaches exactly 0.
    unsigned want = 0;  // sink: bytes it asks for
    // Counts refused accesses too, so 0 proves that the controller never reached a port.
    u32 cycles = 0;
};
Model* g_model;

bool serve(u32 port, unsigned width, bool write, u32* value) {
    ++g_model->cycles;
    if (port == FIFO_PORT && !write && width == 2) {
        *value = g_model->next++;
        return true;
    }
    if (port == 0x40 && write) {
        g_model->sunk.push_back(*value);
        g_model->want -= width;
        // Dropping the request inside the access ends the pacing with the last wanted unit: 64
        // bytes in 4-byte units end on the 16th call.
        if (g_model->want == 0) sim::dma_request(13, false);
        return true;
    }
    // Refusing the access is what the controller reports as a bus error; port 0x500 in
    // BusErrorsAreReported ends here.
    return false;
}

void put_descriptor(u32 at, u32 next, u32 src, u32 trg, u32 cmd) {
    u32 d[4] = {next, src, trg, cmd};
    std::memcpy(reinterpret_cast<void*>(at), d, 16);
}

// Stays 0 until the hook runs, which the tests use to tell whether the interrupt came.
u64 g_hook_time;
u32 g_hook_dint;
u32 dma_hook(u32*) {
    g_hook_time = sim::board_time_ns();
    g_hook_dint = reg_read32(DINT);
    // Writing the status back with the low three bits set clears those bits and keeps the rest of
    // the register. Source 25 stays pending while DINT has a bit set, so this must happen before
    // the hook returns.
    for (unsigned n = 0; n < 16; ++n)
        if (g_hook_dint & (1u << n)) reg_write32(DCSR(n), reg_read32(DCSR(n)) | 7);  // acknowledge
    // A clear bit 25 marks the source as served; set bits hand the other sources back.
    return ~((1u << 25) | 1u) | 0x400u;
}

class Dma : public Board {
  protected:
    Model model;
    void SetUp() override {
        Board::SetUp();
        // Must precede installing the handler, since serve dereferences the pointer without a
        // check.
        g_model = &model;
        sim::set_dma_port_handler(&serve);
        g_hook_time = 0;
        g_hook_dint = 0;
    }
    void TearDown() override {
        sim::set_dma_port_handler(nullptr);
        Board::TearDown();
    }
};

}  // namespace

TEST_F(Dma, DescriptorChainMovesModelDataIntoRamAndRaisesSource25AfterTheTransfer) {
    set_irq_hook(&dma_hook);
    reg_write32(ICMR, 1u << 25);
    u32 src = sim::DMA_MODULE_VIEW + FIFO_PORT;
    // The first 64 bytes are counts 0 to 31, the next 32 bytes counts 32 to 47. Only the last
    // descriptor enables the end interrupt, so the chain reports once. The source does not
    // increment because a FIFO is read at one address.
    put_descriptor(DESC, DESC + 16, src, BUF, DCMD_INCTRGADDR | BURST32 | 64);
    put_descriptor(DESC + 16, 1 /* stop */, src, BUF + 64,
                   DCMD_INCTRGADDR | BURST32 | DCMD_ENDIRQEN | 32);
    EXPECT_EQ(reg_read32(DCSR(3)), DCSR_STOPSTATE);
    reg_write32(DDADR(3), DESC);
    u64 t0 = sim::board_time_ns();
    reg_write32(DCSR(3), DCSR_RUN);
    EXPECT_EQ(reg_read32(DCSR(3)) & (DCSR_ENDINTR | DCSR_STOPSTATE),
              0u);  // running, nothing reported yet
    EXPECT_EQ(g_hook_time, 0u);
    sim::clock_advance_ns(1'000'000);
    ASSERT_NE(g_hook_time, 0u);
    // 96 bytes at 2 bytes per read make 48 cycles, so at least 48,000 ns must pass before the hook
    // runs.
    EXPECT_GE(g_hook_time - t0, 48u * 1000);  // 48 module-bus cycles first
    EXPECT_EQ(g_hook_dint, 1u << 3);
    const u16* ram = reinterpret_cast<const u16*>(BUF);
    for (u16 i = 0; i < 48; ++i) ASSERT_EQ(ram[i], i) << i;
    EXPECT_EQ(reg_read32(DCSR(3)), DCSR_STOPSTATE);  // acknowledged by the hook, stopped
    EXPECT_EQ(reg_read32(DCMD(3)) & 0x1FFF, 0u);
    EXPECT_EQ(reg_read32(DTADR(3)), BUF + 96);
    EXPECT_EQ(reg_read32(DINT), 0u);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 25), 0u);
}

TEST_F(Dma, DintDropsAsSoonAsStatusBitsAreCleared) {
    std::memset(reinterpret_cast<void*>(BUF), 0xAB, 256);
    reg_write32(DCSR(0), DCSR_NODESC);
    reg_write32(DSADR(0), BUF);
    reg_write32(DTADR(0), BUF + 0x1000);
    reg_write32(DCMD(0), DCMD_INCSRCADDR | DCMD_INCTRGADDR | DCMD_ENDIRQEN | BURST32 | 256);
    reg_write32(DCSR(0), DCSR_NODESC | DCSR_RUN);
    sim::clock_advance_ns(100'000);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(BUF), reinterpret_cast<void*>(BUF + 0x1000), 256),
              0);
    EXPECT_EQ(reg_read32(DINT), 1u);
    EXPECT_NE(reg_read32(ICPR) & (1u << 25), 0u);
    // Writing ENDINTR as 1 clears it; DINT and the pending bit follow without board time being
    // advanced.
    reg_write32(DCSR(0), DCSR_NODESC | DCSR_ENDINTR);
    EXPECT_EQ(reg_read32(DINT), 0u);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 25), 0u);
    // With the stop interrupt enabled the stopped state itself interrupts.
    reg_write32(DCSR(0), DCSR_NODESC | (1u << 29));
    EXPECT_EQ(reg_read32(DINT), 1u);
    reg_write32(DCSR(0), 0);
}

TEST_F(Dma, BusErrorsAreReported) {
    struct Case {
        const char* what;
        u32 src;
        bool inject;
    };
    for (Case c : {Case{"injected", BUF, true},
                   Case{"no module answers", sim::DMA_MODULE_VIEW + 0x500, false},
                   Case{"nothing at the address", 0x30000000, false}}) {
        // The cases share channel 5, so the previous case's status bits are cleared first.
        reg_write32(DCSR(5), DCSR_NODESC | 7);
        reg_write32(DSADR(5), c.src);
        reg_write32(DTADR(5), BUF + 0x2000);
        reg_write32(DCMD(5), DCMD_INCTRGADDR | DCMD_ENDIRQEN | 16);
        if (c.inject) sim::dma_inject_bus_error(5);
        reg_write32(DCSR(5), DCSR_NODESC | DCSR_RUN);
        sim::clock_advance_ns(100'000);
        // A failed transfer stops without ENDINTR, even though the end interrupt is enabled.
        EXPECT_EQ(
            reg_read32(DCSR(5)) & (DCSR_BUSERRINTR | DCSR_ENDINTR | DCSR_STOPSTATE | DCSR_RUN),
            DCSR_BUSERRINTR | DCSR_STOPSTATE)
            << c.what;
        EXPECT_EQ(reg_read32(DINT), 1u << 5) << c.what;
    }
    // A descriptor outside RAM is a bus error too.
    reg_write32(DCSR(6), 0);
    reg_write32(DDADR(6), 0x30000000);
    reg_write32(DCSR(6), DCSR_RUN);
    sim::clock_advance_ns(10'000);
    EXPECT_EQ(reg_read32(DCSR(6)) & DCSR_BUSERRINTR, DCSR_BUSERRINTR);
    reg_write32(DCSR(5), 7);
    reg_write32(DCSR(6), 7);
}

TEST_F(Dma, FlowControlledTransferFollowsTheRequestLine) {
    for (u32 i = 0; i < 64; ++i) reinterpret_cast<u8*>(BUF)[i] = static_cast<u8>(i);
    model.want = 64;
    reg_write32(DRCMR(13), 0x80 | 2);
    reg_write32(DCSR(2), DCSR_NODESC);
    reg_write32(DSADR(2), BUF);
    reg_write32(DTADR(2), sim::DMA_MODULE_VIEW + 0x40);
    reg_write32(DCMD(2), DCMD_INCSRCADDR | DCMD_FLOWTRG | DCMD_ENDIRQEN |
                             (1u << 16) /* 8-byte bursts */ | (3u << 14) | 64);
    reg_write32(DCSR(2), DCSR_NODESC | DCSR_RUN);
    sim::clock_advance_ns(1'000'000);
    EXPECT_TRUE(model.sunk.empty());  // no request: nothing moves
    sim::dma_request(13, true);
    sim::clock_advance_ns(1'000'000);
    ASSERT_EQ(model.sunk.size(), 16u);  // 4-byte units until the device dropped its request
    // The second unit holds bytes 4 to 7, lowest address in the lowest byte.
    EXPECT_EQ(model.sunk[1], 0x07060504u);
    EXPECT_EQ(reg_read32(DCSR(2)) & (DCSR_ENDINTR | DCSR_STOPSTATE), DCSR_ENDINTR | DCSR_STOPSTATE);
    reg_write32(DCSR(2), 7);
    reg_write32(DRCMR(13), 0);
}

TEST_F(Dma, StoppingAChannelAbandonsItsTransfer) {
    reg_write32(DCSR(1), DCSR_NODESC);
    reg_write32(DSADR(1), sim::DMA_MODULE_VIEW + FIFO_PORT);
    reg_write32(DTADR(1), BUF);
    reg_write32(DCMD(1), DCMD_INCTRGADDR | DCMD_ENDIRQEN | 1000);
    reg_write32(DCSR(1), DCSR_NODESC | DCSR_RUN);
    // Clearing the run bit before board time is advanced must leave no queued work: the 10 ms that
    // follow bring neither a port access nor an end interrupt.
    reg_write32(DCSR(1), DCSR_NODESC);
    EXPECT_EQ(reg_read32(DCSR(1)), DCSR_NODESC | DCSR_STOPSTATE);
    sim::clock_advance_ns(10'000'000);
    EXPECT_EQ(model.cycles, 0u);
    EXPECT_EQ(reg_read32(DINT), 0u);
}
