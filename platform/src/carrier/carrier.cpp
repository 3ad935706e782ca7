// The carrier logic and the module bus: the carrier's register block, the
// configuration space and I/O windows of the modules, the interrupt lines,
// the mailbox FIFO and the 1-Wire port.

#include <atomic>

#include "board/addrmap.h"
#include "sim/board_image.h"
#include "sim/bus_lock.h"
#include "sim/carrier.h"
#include "sim/clock.h"
#include "sim/dma.h"
#include "sim/gpio.h"

namespace sim {

namespace {
// Turns memory accesses to the carrier's windows into register, configuration and I/O cycles on
// the fitted modules. Each window is a View that takes the bus lock, works out module and register
// or port from the offset, and calls the carrier; DMA port cycles come in through dma_cycle and
// reach the same modules. A cycle that no module answers sets a sticky timeout flag. Changes to
// interrupt lines, event or control meet in update_output, which decides the level of one GPIO.
// GPIO changes and resets are queued with after_bus_cycle, so they run once the outermost bus lock
// is released.
constexpr u64 ONEWIRE_SLOT_NS = 2'000;
constexpr u64 ONEWIRE_RESET_NS = 10'000;
constexpr int ONEWIRE_BUSY_READS = 2;        // a slot never outlasts this many polls
std::atomic<Carrier*> g_dma_owner{nullptr};  // the carrier whose port handler is set

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 1 gives 0xFF,
// width 2 gives 0xFFFF.
u32 width_mask(unsigned w) { return w >= 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1; }
}  // namespace

// One window of the carrier as the access layer sees it.
class Carrier::View : public Device {
  public:
    enum class kind { regs, reg16, reg8, io8, io16, io32 };
    View(Carrier* c, kind k) : c_(c), k_(k) {}

    u32 read(u32 off, unsigned width) override {
        BusLock lock;
        switch (k_) {
            case kind::regs: return c_->reg_read(off, width);
            case kind::reg16: {
                // Registers lie two bytes apart, with the module address in the index's high byte:
                // offset 0x0A06 gives index 0x0503, module 5, register 3. The window is larger
                // than the 0x10000 indices, and the rest of it answers as absent.
                u32 i = off >> 1;
                if (i > 0xFFFF) return c_->absent();
                u32 v = c_->config_read(u8(i >> 8), u8(i));
                // A 4-byte read is two cycles, low half first. The second takes the next index,
                // which can belong to the next module: after 0x05FF comes module 6, register 0.
                if (width == 4)
                    v |= u32(c_->config_read(u8((i + 1) >> 8), u8(i + 1))) << 16;
                else if (width == 1 && (off & 1))
                    v >>= 8;
                return v;
            }
            case kind::reg8: {
                // Here registers lie four bytes apart and only the low byte of each is seen:
                // offset 0x140C gives index 0x0503.
                u32 i = off >> 2;
                if (i > 0xFFFF) return c_->absent();
                return c_->config_read(u8(i >> 8), u8(i)) & 0xFF;
            }
            // In the I/O windows the window sets the width of the module's cycle, whatever width
            // the access had. Ports lie four bytes apart in the 8-bit and 32-bit windows and two
            // bytes apart in the 16-bit one.
            case kind::io8: return c_->io_read(off >> 2, 1);
            case kind::io16: return c_->io_read(off >> 1, 2);
            case kind::io32: return c_->io_read(off >> 2, 4);
        }
        return 0xFFFFFFFFu;
    }

    void write(u32 off, unsigned width, u32 v) override {
        BusLock lock;
        switch (k_) {
            case kind::regs: c_->reg_write(off, width, v); return;
            case kind::reg16: {
                u32 i = off >> 1;
                if (i > 0xFFFF) {
                    c_->absent();
                    return;
                }
                if (width == 1) {
                    // A byte write passes a mask so that the model can tell which half is meant:
                    // 0x12 written to an odd offset arrives as value 0x1200 with mask 0xFF00.
                    u16 mask = (off & 1) ? 0xFF00 : 0x00FF;
                    c_->config_write(u8(i >> 8), u8(i), u16((off & 1) ? v << 8 : v), mask);
                    return;
                }
                c_->config_write(u8(i >> 8), u8(i), u16(v), 0xFFFF);
                if (width == 4) c_->config_write(u8((i + 1) >> 8), u8(i + 1), u16(v >> 16), 0xFFFF);
                return;
            }
            case kind::reg8: {
                u32 i = off >> 2;
                if (i > 0xFFFF) {
                    c_->absent();
                    return;
                }
                c_->config_write(u8(i >> 8), u8(i), u16(v & 0xFF), 0x00FF);
                return;
            }
            case kind::io8: c_->io_write(off >> 2, 1, v); return;
            case kind::io16: c_->io_write(off >> 1, 2, v); return;
            case kind::io32: c_->io_write(off >> 2, 4, v); return;
        }
    }

  private:
    Carrier* c_;
    kind k_;
};

Carrier::Carrier(u8 own_address) : own_(own_address) {}

Carrier::~Carrier() { unmap(); }

void Carrier::map() {
    // Views exist only while mapped, so a second call does nothing.
    if (!views_.empty()) return;
    struct range {
        u32 base, size;
        View::kind k;
    };
    const range ranges[] = {
        {board::CARRIER_BASE, 0x10000, View::kind::regs},
        {board::MODULE_REG16_BASE, 0x100000, View::kind::reg16},
        {board::MODULE_REG8_BASE, 0x100000, View::kind::reg8},
        {board::MODULE_IO32_BASE, 0x80000, View::kind::io32},
        {board::MODULE_IO16_BASE, 0x100000, View::kind::io16},
        {board::MODULE_IO8_BASE, 0x100000, View::kind::io8},
    };
    for (const range& r : ranges) {
        // The device map gets the raw pointer. The View is on the heap, so growing the vector does
        // not move it.
        views_.push_back(std::make_unique<View>(this, r.k));
        map_device(r.base, r.size, views_.back().get());
    }
    set_dma_port_handler([this](u32 port, unsigned width, bool write, u32* value) {
        return dma_cycle(port, width, write, value);
    });
    // The handler is shared by the whole program: the carrier mapped last gets the DMA port
    // cycles.
    g_dma_owner.store(this);
}

void Carrier::unmap() {
    Carrier* self = this;
    // Clears the handler only if it is still this carrier's; one mapped later keeps its own.
    if (g_dma_owner.compare_exchange_strong(self, nullptr)) set_dma_port_handler(nullptr);
    // The views leave the device map before they are destroyed, or the map would hold dangling
    // pointers.
    for (auto& v : views_) unmap_device(v.get());
    views_.clear();
}

void Carrier::attach(u8 address, ModuleModel* m) {
    BusLock lock;
    // The old model is let go before the new one is set, so attaching the same model again at its
    // address leaves it connected. A null m just empties the place.
    if (ModuleModel* old = modules_[address]) old->carrier_ = nullptr;
    modules_[address] = m;
    if (m) {
        m->carrier_ = this;
        m->address_ = address;
    }
    // Rebuilt in address order, which also settles port conflicts: the module at the lowest
    // address that claims a port gets the cycle.
    fitted_.clear();
    for (ModuleModel* f : modules_)
        if (f) fitted_.push_back(f);
    // The change of modules can add or remove pending lines as well as the enable mask.
    update_output();
}

u32 Carrier::absent() {
    // Stays set until a write to CARRIER_STATUS with the timeout bit clears it; later good cycles
    // do not.
    timeout_ = true;
    return 0xFFFFFFFFu;
}

u16 Carrier::config_read(u8 a, u8 r) {
    ModuleModel* m = modules_[a];
    if (!m) return static_cast<u16>(absent());
    return m->config_read(r);
}

void Carrier::config_write(u8 a, u8 r, u16 value, u16 mask) {
    ModuleModel* m = modules_[a];
    if (!m) {
        absent();
        return;
    }
    m->config_write(r, value, mask);
}

u32 Carrier::io_read(u32 port, unsigned width) {
    u32 n;
    if (port <= 0xFFFF)
        for (ModuleModel* m : fitted_)
            if (m->claims_port(port, &n)) return m->io_read(n, width) & width_mask(width);
    return absent() & width_mask(width);
}

void Carrier::io_write(u32 port, unsigned width, u32 value) {
    u32 n;
    if (port <= 0xFFFF)
        for (ModuleModel* m : fitted_)
            if (m->claims_port(port, &n)) {
                m->io_write(n, width, value & width_mask(width));
                return;
            }
    absent();
}

u16 Carrier::pending_lines() const {
    u16 lines = 0;
    for (ModuleModel* m : fitted_) {
        if (!m->irq_level()) continue;
        int l = m->configured_line();
        // Modules may share a line, their requests being joined by OR. A negative line means that
        // the module's request reaches none.
        if (l >= 0) lines = static_cast<u16>(lines | (1u << l));
    }
    return lines;
}

u16 Carrier::enable_mask() const {
    // The enable mask is held by the module at the carrier's own address. With none fitted there,
    // no line is enabled.
    ModuleModel* own = modules_[own_];
    return own ? own->line_enable_mask() : 0;
}

void Carrier::lines_changed() { update_output(); }

void Carrier::update_output() {
    u16 enabled = pending_lines() & enable_mask();
    bool event_on = event_ && (control_ & CARRIER_CONTROL_EVENT_IRQ);
    bool fresh = (enabled & ~enabled_pending_) != 0 || (event_on && !event_output_);
    bool out = enabled != 0 || event_on;
    enabled_pending_ = enabled;
    event_output_ = event_on;
    if (fresh) {
        ++edges_;
        // Captured now, as output_ is overwritten below before the queued signal runs. If the
        // output was already high, it must go low first, or the new cause would give no rising
        // edge.
        bool was_high = output_;
        after_bus_cycle([was_high] {
            if (was_high) gpio_drive(board::GPIO_YBUS, false);
            gpio_drive(board::GPIO_YBUS, true);
        });
    } else if (!out && output_) {
        after_bus_cycle([] { gpio_drive(board::GPIO_YBUS, false); });
    }
    output_ = out;
}

u32 Carrier::status() {
    BusLock lock;
    return reg_read(CARRIER_STATUS, 4);
}

void Carrier::raise_event() {
    BusLock lock;
    event_ = true;
    update_output();
}

void Carrier::push_mailbox(u8 partner, const std::vector<u16>& words) {
    BusLock lock;
    if (words.empty()) return;
    bool was_empty = fifo_.empty();
    for (u16 w : words) fifo_.emplace_back(w, partner);
    // The mailbox line rises only when the FIFO goes from empty to filled; further words join the
    // queue without a new edge. Each word carries its partner, so frames of several partners can
    // wait together.
    if (was_empty) {
        partner_ = partner;
        after_bus_cycle([] { gpio_drive(GPIO_MAILBOX, true); });
    }
}

std::size_t Carrier::mailbox_words() const {
    BusLock lock;
    return fifo_.size();
}

u32 Carrier::reg_read(u32 off, unsigned width) {
    u32 v = 0;
    // Picks the register by its aligned offset; the last line then cuts out the bytes asked for.
    switch (off & ~3u) {
        case CARRIER_ID: v = u32(own_) << 16; break;
        case CARRIER_OWN_MASTER: v = own_master_; break;
        case CARRIER_PARTNER: v = partner_; break;
        case CARRIER_FIFO:
            if (fifo_.empty()) {
                v = 0xFFFF;
            } else {
                // Reading has an effect: an access of any width takes a whole word, so a word must
                // be fetched in one access. CARRIER_PARTNER then names the sender of that word.
                v = fifo_.front().first;
                partner_ = fifo_.front().second;
                fifo_.pop_front();
                if (fifo_.empty()) after_bus_cycle([] { gpio_drive(GPIO_MAILBOX, false); });
            }
            break;
        case CARRIER_STATUS:
            // The line bits show pending requests before the enable mask, so a disabled line is
            // still visible here. CARRIER_STATUS_IRQ shows the output after it.
            v = pending_lines() | (timeout_ ? CARRIER_STATUS_TIMEOUT : 0) |
                (event_ ? CARRIER_STATUS_EVENT : 0) | (output_ ? CARRIER_STATUS_IRQ : 0);
            break;
        case CARRIER_CONTROL: v = control_; break;
        case CARRIER_LED: v = led_ ? CARRIER_LED_LIT : 0; break;
        case CARRIER_CONTROL2: v = control2_; break;
        case CARRIER_ONEWIRE: v = onewire_read(); break;
        default:
            if (off >= CARRIER_MASTERS && off < CARRIER_MASTERS + 4 * CARRIER_MASTER_COUNT)
                v = masters_[(off - CARRIER_MASTERS) / 4];
            else
                unimplemented_access("carrier", off, width, false);
            break;
    }
    // For example, a byte read at offset 2 of a register holding 0x12345678 shifts by 16 and gives
    // 0x34.
    return (v >> (8 * (off & 3))) & width_mask(width);
}

void Carrier::reg_write(u32 off, unsigned width, u32 v) {
    // Unlike reads, writes match the exact offset and store v as it comes.
    switch (off) {
        case CARRIER_ID:
            if (v & CARRIER_RESET)
                after_bus_cycle([] { request_power_event(power_event::reset, "carrier reset"); });
            return;
        case CARRIER_OWN_MASTER: own_master_ = v; return;
        case CARRIER_STATUS:
            // Writing a 1 clears the flag and a 0 leaves it. Clearing the event can end the
            // interrupt, hence the update after it.
            if (v & CARRIER_STATUS_TIMEOUT) timeout_ = false;
            if (v & CARRIER_STATUS_EVENT) event_ = false;
            update_output();
            return;
        case CARRIER_CONTROL:
            control_ = v;
            update_output();
            return;
        case CARRIER_LED:
            // Without the write bit the LED keeps its state, whatever the lit bit says.
            if (v & CARRIER_LED_WRITE) led_ = (v & CARRIER_LED_LIT) != 0;
            return;
        case CARRIER_CONTROL2: control2_ = v; return;
        case CARRIER_ONEWIRE: onewire_write(v); return;
        default:
            if (off >= CARRIER_MASTERS && off < CARRIER_MASTERS + 4 * CARRIER_MASTER_COUNT &&
                (off & 3) == 0)
                masters_[(off - CARRIER_MASTERS) / 4] = v;
            else
                unimplemented_access("carrier", off, width, true);
            return;
    }
}

// 1-Wire port: 1 a write-0 slot, 9 a write-1 slot, 0 a read slot, 2 a reset;
// bit 2 reads 1 while a slot runs, bit 3 is the line as sampled (after a
// reset: low when a chip answered with its presence).
void Carrier::onewire_write(u32 v) {
    u64 ns = ONEWIRE_SLOT_NS;
    switch (v) {
        case ONEWIRE_WRITE_0:
            if (chip_) chip_->write_bit(false);
            break;
        case ONEWIRE_WRITE_1:
            if (chip_) chip_->write_bit(true);
            break;
        // With no chip on the line it reads high. Write slots leave the last sampled bit as it
        // was.
        case ONEWIRE_READ: ow_bit_ = chip_ ? chip_->read_bit() : true; break;
        case ONEWIRE_RESET:
            ow_bit_ = !(chip_ && chip_->reset());
            ns = ONEWIRE_RESET_NS;
            break;
        // Other values start no slot, so a running slot's end time is left alone.
        default: return;
    }
    ow_busy_until_ = board_time_ns() + ns;
    ow_busy_reads_ = 0;
}

u32 Carrier::onewire_read() {
    // Busy ends at the time limit or after two busy polls, whichever is first. With a slot ending
    // at 3000 ns, polls at 1100 and 1200 read busy and one at 1300 reads free, so a polling loop
    // ends even if board time hardly moves.
    bool busy = ow_busy_reads_ < ONEWIRE_BUSY_READS && board_time_ns() < ow_busy_until_;
    if (busy) ++ow_busy_reads_;
    return (busy ? ONEWIRE_BUSY : 0u) | (ow_bit_ ? ONEWIRE_BIT : 0u);
}

// Comes in past the views, so it takes the bus lock itself. An unclaimed port gives false, leaves
// *value alone and, unlike io_read, sets no timeout.
bool Carrier::dma_cycle(u32 port, unsigned width, bool write, u32* value) {
    BusLock lock;
    u32 n;
    if (port <= 0xFFFF)
        for (ModuleModel* m : fitted_)
            if (m->claims_port(port, &n)) {
                if (write)
                    m->io_write(n, width, *value & width_mask(width));
                else
                    *value = m->io_read(n, width) & width_mask(width);
                return true;
            }
    return false;
}

// The mailbox partner.

MailboxPartner::MailboxPartner(const module_identity& id) : ModuleModel(id) {}

void MailboxPartner::send(const std::vector<u8>& frame) {
    std::vector<u16> words;
    // Packs two bytes to a word, low byte first, and fills an odd end with 0: 11 22 33 (hex)
    // becomes 0x2211, 0x0033. Without a carrier the frame is dropped.
    for (std::size_t i = 0; i < frame.size(); i += 2)
        words.push_back(
            static_cast<u16>(frame[i] | (i + 1 < frame.size() ? frame[i + 1] << 8 : 0)));
    if (carrier()) carrier()->push_mailbox(bus_address(), words);
}

void MailboxPartner::set_busy(bool busy, int reads) {
    BusLock lock;
    busy_ = busy;
    // A positive count makes busy end by itself after that many reads of the link register. Zero
    // or less keeps it until the next set_busy.
    busy_reads_ = busy ? reads : -1;
}

std::vector<u8> MailboxPartner::reply() const {
    BusLock lock;
    std::vector<u8> b;
    for (u16 w : received_) {
        b.push_back(static_cast<u8>(w));
        b.push_back(static_cast<u8>(w >> 8));
    }
    return b;
}

void MailboxPartner::clear() {
    BusLock lock;
    received_.clear();
}

bool MailboxPartner::reply_complete() const {
    std::vector<u8> b = reply();
    if (b.size() < 2) return false;
    // Byte 1 is the length of the whole reply. 0 stands for 4 bytes, and 1 says that bytes 2 and 3
    // hold a 16-bit length: 2C 01 (hex) there means 300. Until those two have arrived, 4 is asked
    // for, which keeps the answer false.
    std::size_t need = b[1];
    if (b[1] == 0)
        need = 4;
    else if (b[1] == 1)
        need = b.size() >= 4 ? std::size_t(b[2] | (b[3] << 8)) : 4;
    return b.size() >= need;
}

u16 MailboxPartner::config_read(u8 r) {
    if (r != MREG_LINK) return ModuleModel::config_read(r);
    // Taken before the countdown, so the read that uses up the count still sees busy: after
    // set_busy(true, 2) two reads are busy and the third is free.
    bool busy = busy_;
    if (busy && busy_reads_ > 0 && --busy_reads_ == 0) busy_ = false;
    return static_cast<u16>((regs_[r] & ~LINK_BUSY) | (busy ? LINK_BUSY : 0));
}

void MailboxPartner::config_write(u8 r, u16 value, u16 mask) {
    // Collected here for reply(); the base class still gets the write as for other registers.
    if (r == MREG_LINK_DATA) received_.push_back(static_cast<u16>(value & mask));
    ModuleModel::config_write(r, value, mask);
}

}  // namespace sim
