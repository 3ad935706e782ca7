// The carrier logic: its register block at CARRIER_BASE (id and board reset,
// the mailbox FIFO that other bus masters fill, the master registers, the
// status register with the module interrupt lines, bus time-out and carrier
// event, control, LED and the 1-Wire port), and the module bus it runs: the
// configuration space of every bus address in its 16-bit and 8-bit views
// and the modules' I/O windows in byte, word and double-word views.
//
// The carrier's interrupt output is a rising edge on GPIO 12 whenever an
// enabled line (the line enable mask in the CPU module's register 132)
// becomes pending (or a pending line becomes enabled) or the carrier event
// arrives with control bit 20 set; the line stays high while any of them
// holds and falls when none does. GPIO 21 is high while the mailbox FIFO
// holds words.
//
// Not modelled: bus cycle timing, the master registers' arbitration (they
// hold what was written), the meaning of control bits other than 20, and
// mailbox traffic the partner does not script.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "board/gpio.h"
#include "peku/module_bus.h"
#include "peku/types.h"
#include "sim/device.h"
#include "sim/module.h"
#include "sim/onewire.h"

namespace sim {

// The carrier's registers and the modules' configuration registers:
// peku/module_bus.h. The carrier's interrupt output: board::GPIO_YBUS.
using board::GPIO_MAILBOX;

class Carrier {
  public:
    // own_address: the bus address of the CPU module (the carrier's own
    // module registers).
    explicit Carrier(u8 own_address);
    ~Carrier();
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;

    // Registers every window with the access layer / releases them.
    void map();
    void unmap();

    // Puts a module on the bus at a bus address (not owned); null removes.
    void attach(u8 address, ModuleModel* m);
    ModuleModel* module_at(u8 address) const { return modules_[address]; }
    u8 own_address() const { return own_; }

    // The 1-Wire clock on the port (not owned), or none.
    void set_onewire_chip(OneWireClock* chip) { chip_ = chip; }

    // Test and model access.
    u32 status();
    bool timeout() const { return timeout_; }
    bool led() const { return led_; }
    u32 control() const { return control_; }
    void raise_event();
    // Another master's frame words for the FIFO, with its bus address.
    void push_mailbox(u8 partner, const std::vector<u16>& words);
    std::size_t mailbox_words() const;
    // Rising edges driven on GPIO 12 since construction.
    u32 irq_edges() const { return edges_; }

    // Module accesses as the windows make them.
    u16 config_read(u8 a, u8 r);
    void config_write(u8 a, u8 r, u16 value, u16 mask);
    u32 io_read(u32 port, unsigned width);
    void io_write(u32 port, unsigned width, u32 value);
    // One cycle of the DMA-only view (DMA_MODULE_VIEW + port), which the
    // carrier serves as the DMA controller's port handler while it is
    // mapped: false when no module's window holds the port.
    bool dma_cycle(u32 port, unsigned width, bool write, u32* value);

    // Called by a module whose interrupt level or configuration changed.
    void lines_changed();

    // The carrier's register block.
    u32 reg_read(u32 offset, unsigned width);
    void reg_write(u32 offset, unsigned width, u32 value);

  private:
    class View;
    u32 absent();  // an access nobody answers: the bus time-out
    u16 pending_lines() const;
    u16 enable_mask() const;
    void update_output();
    u32 onewire_read();
    void onewire_write(u32 v);

    u8 own_;
    ModuleModel* modules_[256] = {};
    // The fitted modules in bus-address order, kept by attach: the scans of
    // every cycle (interrupt lines, I/O windows) look at these only.
    std::vector<ModuleModel*> fitted_;
    std::vector<std::unique_ptr<View>> views_;
    bool timeout_ = false, event_ = false, led_ = false;
    u32 control_ = 0, control2_ = 0, own_master_ = 0;
    u32 masters_[CARRIER_MASTER_COUNT] = {};
    std::deque<std::pair<u16, u8>> fifo_;
    u8 partner_ = 0;
    bool output_ = false, event_output_ = false;
    u16 enabled_pending_ = 0;
    u32 edges_ = 0;
    OneWireClock* chip_ = nullptr;
    u64 ow_busy_until_ = 0;
    int ow_busy_reads_ = 0;
    bool ow_bit_ = true;
};

// A scripted partner bus master for the carrier mailbox: it sends macro
// frames word by word into the FIFO and takes the answer words the kernel
// writes to its register 40 while its register 32 does not say busy (bit 1).
class MailboxPartner : public ModuleModel {
  public:
    explicit MailboxPartner(const module_identity& id = {});
    // Sends a frame (padded to whole words, low byte first).
    void send(const std::vector<u8>& frame);
    // Busy for the next n reads of register 32 (or until cleared).
    void set_busy(bool busy, int reads = -1);
    const std::vector<u16>& words() const { return received_; }
    // The answer bytes received so far, and whether they hold a whole reply
    // (by its head: error, long or short form).
    std::vector<u8> reply() const;
    bool reply_complete() const;
    void clear();

    u16 config_read(u8 r) override;
    void config_write(u8 r, u16 value, u16 mask) override;

  private:
    std::vector<u16> received_;
    bool busy_ = false;
    int busy_reads_ = -1;
};

}  // namespace sim
