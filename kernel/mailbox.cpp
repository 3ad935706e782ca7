// Host command forwarding through the host mailbox, and the carrier mailbox.
#include "mailbox.h"

#include "board/access.h"
#include "board/addrmap.h"
#include "bus.h"
#include "console.h"
#include "irq.h"
#include "macro.h"

u32 g_host_mailbox;

namespace {

// ---- the host mailbox ----------------------------------------------------

// Senders run in any context (threads, drivers, the carrier mailbox in
// interrupt context). Only one of them at a time works on the mailbox's
// kernel side; another is answered "busy" at once instead of waiting.
std::atomic<u32> g_host_claim;

struct host_claim {
    bool held = false;
    host_claim() {
        u32 expected = 0;
        held = g_host_claim.compare_exchange_strong(expected, 1);
    }
    ~host_claim() {
        if (held) g_host_claim.exchange(0);
    }
};

// The mailbox, when the host driver handed over one that lies in shared RAM.
host_mailbox* mailbox() {
    const u32 a = g_host_mailbox;
    if (a == 0 || !board::in_ram(a) || !board::in_ram(a + HOST_MAILBOX_SIZE - 1)) return nullptr;
    return ptr_at<host_mailbox>(a);
}

// The state word is shared with the host driver's thread: read atomically,
// changed only by exchange.
std::atomic_ref<u32> state_of(host_mailbox* mb) {
    return std::atomic_ref<u32>(*ptr_at<u32>(addr_of(mb)));
}

// ---- the carrier mailbox -------------------------------------------------

constexpr u32 CARRIER_PARTNER_REG = board::CARRIER_BASE + CARRIER_PARTNER;
constexpr u32 CARRIER_FIFO_REG = board::CARRIER_BASE + CARRIER_FIFO;

// The two long frames whose data the handlers want on a 4-byte boundary:
// they are kept two bytes into the receive buffer.
constexpr u16 FRAME_CHANNEL_CONTROL_LONG = 0x2E78;
constexpr u16 FRAME_CALL_FUNC = 0xEE44;

constexpr u32 BUFFER_WORDS = K_MBOX_BUFFER / 2;

struct mbox_state {
    alignas(4) u16 words[BUFFER_WORDS];
    u32 received;      // buffer words written (or skipped)
    u32 frame_length;  // bytes; 0 until known
    u32 needed;        // buffer words the frame takes
    u32 frame_offset;  // bytes from the buffer start to the frame
    u32 reply_offset;  // bytes from the reply buffer start to the reply
    u32 reply_next;    // byte offset of the next reply word
    u32 reply_words_left;
    u8 partner;
    alignas(4) u8 reply[K_MBOX_BUFFER + 4];
};
mbox_state g_mbox;

u8* frame_bytes() { return reinterpret_cast<u8*>(g_mbox.words) + g_mbox.frame_offset; }

void clear_receive() {
    g_mbox.received = 0;
    g_mbox.frame_length = 0;
    g_mbox.needed = 0;
    g_mbox.reply_words_left = 0;
}

// Takes one FIFO word into the frame; true when the frame is complete.
bool take_word(u16 w) {
    if (g_mbox.received < BUFFER_WORDS) g_mbox.words[g_mbox.received] = w;
    ++g_mbox.received;
    if (g_mbox.received == 1) {
        g_mbox.frame_offset = 0;
        g_mbox.reply_offset = 0;
        const u8 nibble = macro_request_nibble(static_cast<u8>(w >> 8));
        if (!macro_is_long(nibble)) {
            g_mbox.frame_length = 2u + nibble;
            g_mbox.needed = (g_mbox.frame_length + 1) / 2;
        }
    } else if (g_mbox.received == 2 && g_mbox.frame_length == 0) {
        g_mbox.frame_length = 2u + w;
        g_mbox.needed = (g_mbox.frame_length + 1) / 2;
        const u16 first = g_mbox.words[0];
        if (first == FRAME_CHANNEL_CONTROL_LONG || first == FRAME_CALL_FUNC) {
            g_mbox.words[2] = g_mbox.words[1];
            g_mbox.words[1] = g_mbox.words[0];
            g_mbox.received = 3;
            g_mbox.frame_offset = 2;
            ++g_mbox.needed;
            if (first == FRAME_CALL_FUNC) g_mbox.reply_offset = 2;
        }
    }
    return g_mbox.frame_length != 0 && g_mbox.received >= g_mbox.needed;
}

// The reply capacity of a carrier frame: a short reply's own size (at least
// the 4 bytes of an error reply), and for a long reply the reply buffer.
u32 carrier_capacity(const u8* frame) {
    const u32 room = K_MBOX_BUFFER - g_mbox.reply_offset;
    const u8 nibble = macro_reply_nibble(frame[1]);
    if (macro_is_long(nibble)) return room;
    const u32 c = nibble + 2u < 4 ? 4 : nibble + 2u;
    return c < room ? c : room;
}

// Runs a complete frame and prepares its reply words.
void run_frame() {
    u8* reply = g_mbox.reply + g_mbox.reply_offset;
    const u8* frame = frame_bytes();
    g_mbox.partner = board::reg_read8(CARRIER_PARTNER_REG);
    u32 n;
    if (g_mbox.frame_offset + g_mbox.frame_length > K_MBOX_BUFFER) {
        // More than the buffer holds: its words were taken and dropped so
        // that the partner's next frame starts clean; the frame is refused.
        reply[0] = frame[0];
        reply[1] = MLEN_REPLY_ERROR;
        k_put16(reply + 2, k_macro_refusal(frame[0]));
        n = 4;
    } else {
        n = k_macro_dispatch(frame, g_mbox.frame_length, reply, carrier_capacity(frame));
    }
    if (n & 1) reply[n] = 0;
    g_mbox.reply_next = g_mbox.reply_offset;
    g_mbox.reply_words_left = (n + 1) / 2;
}

void send_reply() {
    u32 tries = K_MBOX_SEND_TRIES;
    while (g_mbox.reply_words_left != 0 && tries != 0) {
        const u32 r = k_mbox_send_word();
        if (r == K_MBOX_PROGRESS)
            tries = K_MBOX_SEND_TRIES;
        else if (r == K_MBOX_BUS_ERROR)
            break;  // the partner does not answer: retrying cannot help
        else
            --tries;
    }
    clear_receive();
}

}  // namespace

// ---- host command forwarding ---------------------------------------------

void k_host_mailbox_reset() {
    g_host_mailbox = 0;
    g_host_claim.exchange(0);
}

error_code k_host_queue(const u8* frame, u32 length, u32 capacity) {
    host_mailbox* mb = mailbox();
    if (!mb) return ERR_NOT_IMPLEMENTED;
    host_claim claim;
    if (!claim.held) return HOST_BUSY;
    auto state = state_of(mb);
    if (state.load() != HSB_IDLE) return HOST_BUSY;
    if (length > HOST_MAILBOX_REQUEST_SIZE) length = HOST_MAILBOX_REQUEST_SIZE;
    std::memcpy(mb->request, frame, length);
    mb->request_length = length;
    mb->reply[0] = frame[0];
    mb->reply[1] = MLEN_REPLY_ERROR;
    k_put16(mb->reply + 2, HOST_QUEUED);
    mb->reply_length = 4;
    mb->reply_capacity = capacity;
    state.exchange(HSB_REQUEST);
    mb->queued_at = k_ost_counter();
    // The request's flag before the wake: a poll that the wake brings must
    // find it, or the wake is spent and the request waits for ever.
    g_host_request.exchange(1);
    g_wake_host.exchange(1);
    return K_OK;
}

error_code k_host_take_reply(u8* out, u32 room, u32* length) {
    *length = 0;
    host_mailbox* mb = mailbox();
    if (!mb) return ERR_NOT_IMPLEMENTED;
    host_claim claim;
    if (!claim.held) return HOST_BUSY;
    auto state = state_of(mb);
    switch (state.load()) {
        case HSB_IDLE: return ERR_PLAUSIBILITY;
        case HSB_REQUEST:
        case HSB_TAKEN: return HOST_BUSY;
        case HSB_REPLY_READY: break;
        default: state.exchange(HSB_IDLE); return ERR_PLAUSIBILITY;
    }
    // The length is the host driver's word: never past its reply area.
    u32 n = mb->reply_length;
    if (n > HOST_MAILBOX_REPLY_SIZE) n = HOST_MAILBOX_REPLY_SIZE;
    if (n > room) n = room;
    std::memcpy(out, mb->reply, n);
    *length = n;
    state.exchange(HSB_IDLE);
    return K_OK;
}

// ---- the carrier mailbox -------------------------------------------------

void k_mbox_reset() {
    clear_receive();
    g_mbox.frame_offset = 0;
    g_mbox.reply_offset = 0;
    g_mbox.reply_next = 0;
    g_mbox.partner = 0;
}

u32 k_mbox_send_word() {
    u16 status = 0;
    if (k_read_module_reg(g_mbox.partner, MREG_LINK, &status) != K_OK) return K_MBOX_BUS_ERROR;
    if (status & LINK_BUSY) return K_MBOX_PARTNER_BUSY;
    if (g_mbox.reply_words_left == 0) return K_MBOX_PROGRESS;
    if (k_write_module_reg(g_mbox.partner, MREG_LINK_DATA,
                           k_get16(g_mbox.reply + g_mbox.reply_next)) != K_OK)
        return K_MBOX_BUS_ERROR;
    g_mbox.reply_next += 2;
    --g_mbox.reply_words_left;
    return K_MBOX_PROGRESS;
}

void k_mbox_poll() {
    u32 polls = K_MBOX_POLLS;
    while (polls != 0) {
        --polls;
        if (!k_gpio_high(K_GPIO_MAILBOX)) {
            // Nothing begun: nothing to wait for. A frame begun waits for its
            // words within the budget.
            if (g_mbox.received == 0) break;
            continue;
        }
        if (take_word(board::reg_read16(CARRIER_FIFO_REG))) {
            run_frame();
            send_reply();
            break;
        }
    }
    // A frame still incomplete keeps its words for a later interrupt.
    if (polls == 0) g_mbox.reply_words_left = 0;
    if (!k_gpio_high(K_GPIO_MAILBOX)) k_clear_gpio_edge(K_GPIO_MAILBOX);
}
