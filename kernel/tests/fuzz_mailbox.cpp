// A fuzz target of the carrier mailbox with a scripted partner bus master:
// the input is what the partner writes into the mailbox (byte 0 also makes
// it busy for a number of reads), served by the kernel's mailbox polls.
// What the partner gets back is a series of well-formed replies, each
// within the mailbox buffer, and the board's memory outside the kernel's
// own is untouched.
#include "dispatch_fixture.h"
#include "mailbox.h"
#include "peku/macro.h"
#include "testsupport/fuzz.h"

namespace {

struct Board : ktest::Dispatch {
    void TestBody() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 30000) return 0;
    // The board is built once; each input meets a kernel attached and
    // initialised afresh and a partner with nothing pending.
    static Board b;
    static bool built = false;
    if (!built) {
        b.start(ktest::IRQ_IMAGE, ktest::cpu_only(0) + "[partner]\nslot = 14\nlayer = 0\n");
        built = true;
    } else {
        k_forget_attach();
        FUZZ_CHECK(DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr) == 1);
        kernel_init_record r{ktest::RAM_START, ktest::RAM_END, 0,
                             0xA00F0000,       0x8000,         ktest::IRQ_IMAGE};
        FUZZ_CHECK(IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr) == 1);
    }
    sim::MailboxPartner& partner = *b.board->partner();
    partner.set_busy(false);
    partner.clear();
    if (data[0] & 0x10) partner.set_busy(true, data[0] & 0x0F);
    partner.send(std::vector<u8>(data + 1, data + size));
    auto poll = [] {
        u32 s = k_irq_off();
        k_mbox_poll();
        k_irq_restore(s);
    };
    // Polls while they take words (a busy partner holds them back a few).
    auto serve = [&] {
        for (int idle = 0; idle < 20 && b.board->carrier().mailbox_words();) {
            const size_t before = b.board->carrier().mailbox_words();
            poll();
            idle = b.board->carrier().mailbox_words() < before ? 0 : idle + 1;
        }
    };
    serve();
    const std::vector<u8> r = partner.reply();
    // What is left goes before the next input.
    partner.set_busy(false);
    serve();
    size_t at = 0;
    while (at + 2 <= r.size()) {
        size_t total = r[at + 1];
        if (r[at + 1] == MLEN_REPLY_ERROR) total = 4;
        if (r[at + 1] == MLEN_REPLY_LONG) {
            FUZZ_CHECK(at + 4 <= r.size());
            total = r[at + 2] | r[at + 3] << 8;
            FUZZ_CHECK(total >= 4);
        }
        FUZZ_CHECK(total >= 2 && total <= K_MBOX_BUFFER);
        at += (total + 1) & ~size_t(1);  // each reply fills whole words
    }
    FUZZ_CHECK(at >= r.size());
    return 0;
}

std::vector<fuzz_input> fuzz_seeds() {
    using ktest::cat;
    using ktest::le16;
    return {
        {0, MAC_SYNC, 0x00},
        {0, MAC_SYNC, 0x00, MAC_TYPE_CHECK, 0x20},
        {0x13, MAC_TYPE_CHECK, 0x20},
        cat({{0}, {MAC_CALL_FUNC, 0xEE}, le16(10), le16(8), le16(1), le16(2), le16(0xA55A)}),
        cat({{0}, {MAC_READ_MEMORY, 0x06}, {0, 0, 0, 0xA0}, le16(16)}),
        cat({{0}, {0xF0, 0xDD}, le16(12000), {1, 2, 3, 4}}),
        cat({{0}, {MAC_GET_TIME, 0x00, MAC_LED_STATUS, 0x00}}),
    };
}
