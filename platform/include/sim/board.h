// The board configuration and the whole simulated board built from it: the
// carrier with its module bus, the CPU module, the I/O modules with their
// EEPROMs, the 1-Wire clock, the onboard flash, and optionally a scripted
// mailbox partner.
//
// The configuration is a TOML file, board.toml in the device folder. State
// that persists lives beside it: flash.bin (the onboard flash, 32 MB), its
// block-lock bits in flash.locks (one byte per block, 1 = locked) and
// eeprom/slotSS-layerLL.bin (each module's EEPROM; SS and LL decimal). An
// EEPROM file, once written, wins over the contents the configuration gives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peku/types.h"
#include "sim/board_image.h"
#include "sim/carrier.h"
#include "sim/flash.h"
#include "sim/module.h"
#include "sim/onewire.h"

namespace sim {

struct eeprom_setup {
    u8 type = 2;            // bits 0-2 of register 24: 2 or 3 device 0xA0, 4 device 0xAE, 0 none
    u32 size = 8192;        // bytes
    std::string image;      // an image file (relative to the device folder), or
    std::vector<u8> bytes;  // explicit bytes from offset 0, or else a main header from the identity
    u16 ident_word = 0;
};

struct module_entry {
    int line = 0;  // where it stands in the configuration file
    u16 slot = 0, layer = 0;
    std::string model = "plain";
    module_identity id;
    eeprom_setup eeprom;
    std::vector<window_layout> windows;
    u16 usable_lines = 0xFFFF;
    std::optional<u16> irq_config;
    int dma_request = -1;
    // Model-specific settings: integers and texts by name.
    std::map<std::string, i64> ints;
    std::map<std::string, std::string> texts;
};

struct board_config {
    std::string source = "board.toml";  // the file it came from, for messages
    u16 numbering = 0;                  // peku::SLOT_FORMAT_LINEAR or SLOT_FORMAT_BOX
    module_entry cpu;                   // the CPU module (carrier's own registers)
    std::vector<module_entry> modules;
    bool onewire_present = true;
    std::optional<u32> onewire_time;  // seconds since 1980; else the host's time
    double onewire_drift_ppm = 0;
    std::optional<module_entry> partner;  // a scripted mailbox partner
    // [flash] locked: the block-lock bits a new flash comes up with (empty:
    // all unlocked); once the flash has its lock file, that file wins.
    std::vector<bool> flash_locked;
    board_network network;  // [network] mac, wireless
    // [flash] power_cut_after (a test setting): the power fails after that
    // many erase and program operations (see Flash::set_power_cut); 0 never.
    u32 flash_power_cut = 0;
};

// Reads a configuration; on a fault, nothing and *error = "file:line: fault".
std::optional<board_config> parse_board_config(std::string_view text, const std::string& name,
                                               std::string* error);
std::optional<board_config> load_board_config(const std::string& path, std::string* error);

// A module type's model, made from its configuration entry; a refused
// setting returns null with *error set.
using module_factory =
    std::function<std::unique_ptr<ModuleModel>(const module_entry&, std::string* error)>;
void register_module_model(const std::string& name, module_factory f);
bool module_model_known(const std::string& name);

// A valid EEPROM image of size bytes: erased (0xFF) with a main header that
// carries the identity, the size code for the size and its CRC-32.
std::vector<u8> build_eeprom_image(const module_identity& id, u32 size, u16 ident_word = 0);
// Rewrites the CRC-32 of the main header of an image (at least 128 bytes).
void seal_eeprom_header(std::vector<u8>& image);
// Adds a keyed area as a module driver creates one: the area header, the
// key record (its flags byte key_flags) and the data, placed behind every
// block in use, its address in the first free pointer word 40-48, the
// header's CRC resealed. False (the image unchanged) when there is no free
// pointer word or no room.
bool add_keyed_area(std::vector<u8>& image, u16 key, const std::vector<u8>& data, u8 key_flags = 0);
// Where the keyed area of a key sits in an image (pointer words 40-48): its
// pointer word, the offset of its area header and the area's data length
// (key record included); all 0 when there is none.
struct keyed_area {
    u16 id = 0;
    u32 offset = 0;
    u16 length = 0;
};
keyed_area find_keyed_area(const std::vector<u8>& image, u16 key);

class Board {
  public:
    ~Board();
    Carrier& carrier() { return *carrier_; }
    Flash& flash() { return *flash_; }
    // True when this build made the flash fresh (no flash.bin before).
    bool flash_created() const { return flash_created_; }
    OneWireClock* onewire() { return clock_.get(); }
    MailboxPartner* partner() { return partner_; }
    ModuleModel& cpu() { return *cpu_; }
    // The module at (slot, layer) in the board's numbering, or null.
    ModuleModel* module(u16 slot, u16 layer);
    u8 bus_address(u16 slot, u16 layer) const;
    u16 numbering() const { return numbering_; }

  private:
    friend std::unique_ptr<Board> build_board(const board_config&, const std::string&,
                                              std::string*);
    Board() = default;
    u16 numbering_ = 0;
    std::unique_ptr<Carrier> carrier_;
    std::unique_ptr<Flash> flash_;
    bool flash_created_ = false;
    std::unique_ptr<OneWireClock> clock_;
    std::vector<std::unique_ptr<ModuleModel>> models_;
    ModuleModel* cpu_ = nullptr;
    MailboxPartner* partner_ = nullptr;
};

// Builds and maps the whole board (one board is mapped at a time; destroying
// it releases the windows). folder: the device folder for the
// persistent state ("" keeps everything in memory). On a fault (a model that
// refuses its settings, an unreadable image file, a clash of positions),
// null and *error names the configuration line.
std::unique_ptr<Board> build_board(const board_config& config, const std::string& folder,
                                   std::string* error);

}  // namespace sim
