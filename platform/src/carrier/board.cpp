// Builds the whole board from its configuration: the carrier and its module
// bus, the CPU module, the I/O modules with their EEPROMs, the box
// controller in box numbering, the mailbox partner, the 1-Wire clock and the
// onboard flash; and the EEPROM images with a valid main header.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "peku/crc.h"
#include "peku/eeprom_layout.h"
#include "peku/flash_header.h"
#include "peku/slot_address.h"
#include "sim/board.h"
#include "sim/bus_lock.h"
#include "sim/device_folder.h"

namespace sim {

namespace {

// Built on first use, because register_module_model can run from the constructor of a global, as
// it does for g_plain below, and the order in which globals of different source files are
// constructed is not fixed.
std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}
// Hold registry_lock for as long as the returned reference or an iterator into the map is in use;
// the map itself does no locking.
std::map<std::string, module_factory>& registry() {
    static std::map<std::string, module_factory> r;
    return r;
}

// Its constructor runs while the platform loads, so the name "plain" is registered before a
// configuration that uses it is read.
struct PlainRegistration {
    PlainRegistration() {
        register_module_model(
            "plain", [](const module_entry& s, std::string* error) -> std::unique_ptr<ModuleModel> {
                // The plain model reads neither map, so a setting given to it would otherwise be
                // dropped without a word. build_board puts the file and line in front of the
                // message.
                if (!s.ints.empty() || !s.texts.empty()) {
                    *error = "module model 'plain' takes no settings";
                    return nullptr;
                }
                return std::make_unique<ModuleModel>(s.id);
            });
    }
} g_plain;

// Ten years of 365 days plus the leap days of 1972 and 1976 make 3652 days, times 86400 seconds.
// Taking it from the host's time turns a count from 1970 into one from 1980 for the 1-Wire clock.
constexpr u32 SECONDS_1970_TO_1980 = 315532800;

// An empty file counts as read and leaves the vector empty, so callers judge the size: make_eeprom
// compares a persisted file with the configured size and refuses an empty image.
bool read_file(const std::string& path, std::vector<u8>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string at(const board_config& c, const module_entry& m) {
    return c.source + ":" + std::to_string(m.line) + ": ";
}

// The files and folders one start of the board made, removed again (newest
// first) unless the start succeeds: a board that does not start leaves the
// device folder as it found it.
struct made_files {
    // In order of creation. The eeprom folder is entered before the files in it, so going
    // backwards empties the folder before it is removed.
    std::vector<std::string> paths;
    // Set by build_board as its last step; an early return leaves it false and so triggers the
    // removal.
    bool keep = false;
    ~made_files() {
        if (keep) return;
        for (auto p = paths.rbegin(); p != paths.rend(); ++p) std::remove(p->c_str());
    }
};

// The EEPROM of a configuration entry: its persisted file when there is one,
// else the image file, the explicit bytes or a fresh header, saved at once
// to a new file.
bool make_eeprom(const board_config& c, const module_entry& m, const std::string& folder,
                 ModuleModel& model, made_files* made, std::string* error) {
    const eeprom_setup& e = m.eeprom;
    // An entry whose type lacks the EEPROM bit succeeds with no EEPROM attached and no file made.
    if ((e.type & I2C_EEPROM_TYPE) == 0) return true;
    // Stays empty without a device folder; then no persisted file is looked for and none is
    // written here.
    std::string file;
    if (!folder.empty()) {
        char name[48];
        // The file belongs to the position and not to the model: slot 3, layer 0 gives
        // /eeprom/slot03-layer00.bin, and another model configured there later starts with the
        // same contents.
        std::snprintf(name, sizeof name, "/eeprom/slot%02u-layer%02u.bin", m.slot, m.layer);
        // Only a folder made just now is recorded for removal. On later starts mkdir fails because
        // the folder exists, which is expected and needs no report.
        if (::mkdir((folder + "/eeprom").c_str(), 0755) == 0)
            made->paths.push_back(folder + "/eeprom");
        file = folder + name;
    }
    std::vector<u8> contents;
    struct stat st {};
    // Once the file exists it wins over the entry's image, bytes and ident_word, which shape only
    // the first start.
    bool persisted = !file.empty() && ::stat(file.c_str(), &st) == 0;
    if (persisted) {
        // The kept image is the EEPROM's contents: one of another size is
        // refused, never cut or padded.
        if (!read_file(file, &contents)) {
            *error = at(c, m) + file + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (contents.size() != e.size) {
            *error = file + " is " + std::to_string(contents.size()) + " bytes, expected " +
                     std::to_string(e.size) + " (the EEPROM's size, " + at(c, m) + "eeprom)";
            return false;
        }
    } else {
        if (!e.image.empty()) {
            // A relative image path is taken from the device folder; an absolute one, or one given
            // without a device folder, is used as it stands.
            std::string path =
                e.image[0] == '/' || folder.empty() ? e.image : folder + "/" + e.image;
            if (!read_file(path, &contents) || contents.empty()) {
                *error = at(c, m) + "the EEPROM image '" + e.image + "' cannot be read";
                return false;
            }
            if (contents.size() > e.size) {
                *error = at(c, m) + "the EEPROM image '" + e.image + "' is " +
                         std::to_string(contents.size()) + " bytes, larger than the EEPROM's " +
                         std::to_string(e.size);
                return false;
            }
            // The rest is filled with 0xFF, as in erased cells: a 256-byte image in a 2048-byte
            // EEPROM is followed by 1792 such bytes.
            contents.resize(e.size, 0xFF);
        } else if (!e.bytes.empty()) {
            contents.assign(e.size, 0xFF);
            // The copy fits because read_eeprom refuses more bytes than the EEPROM's size. A
            // board_config filled in by other code has to keep the same rule.
            std::memcpy(contents.data(), e.bytes.data(), e.bytes.size());
        } else {
            contents = build_eeprom_image(m.id, e.size, e.ident_word);
            // The model is handed the contents only on this path. Contents from an image file or
            // from explicit bytes are used as given, with no header generated for them.
            model.seed_eeprom(contents);
        }
    }
    if (!persisted && !file.empty()) {
        int why = 0;
        if (!replace_file(file, contents.data(), contents.size(), &why)) {
            *error = why == ENOSPC ? no_room_line(file, contents.size())
                                   : "cannot make " + file + ": " + std::strerror(why);
            return false;
        }
        // Recorded only when the file did not exist before, so a failed start does not delete an
        // EEPROM kept from an earlier one.
        made->paths.push_back(file);
    }
    u8 device = (e.type & I2C_DEVICE_AE) ? I2C_EEPROM_AE : I2C_EEPROM_A0;
    // This moves the contents away, so the file has to be written before it.
    model.set_eeprom(std::make_unique<I2cEeprom>(device, std::move(contents), file), e.type);
    return true;
}

// Empty windows, an absent irq_config and a negative dma_request mean that the entry says nothing,
// and the model keeps its own values. Request 0 is a real line, hence the test for negative
// numbers. The usable lines are set in every case.
void apply_common(const module_entry& m, ModuleModel& model) {
    if (!m.windows.empty()) model.set_windows(m.windows);
    model.set_usable_lines(m.usable_lines);
    if (m.irq_config) model.set_irq_config(*m.irq_config);
    if (m.dma_request >= 0) model.set_dma_line(m.dma_request);
}

// A fresh flash as it leaves the factory: a boot record pointing at slot A.
void seed_flash(u8* mem) {
    flash_header h{};
    h.format = FLASH_HEADER_FORMAT;
    // Comes to 0x00014201: 1 in the upper half, then the letter B (0x42) and 1.
    h.mini_os_version = (1u << 16) | ('B' << 8) | 1;
    h.os_type = 2;
    h.flags = FLASH_FLAG_AUTOBOOT_OFF;
    h.os_start = IMAGE_SLOT_A;
    // The whole block is set to 0xFF before the header goes in, so the bytes behind the header
    // read as erased.
    std::memset(mem + FLASH_HEADER_OFFSET, 0xFF, FLASH_BLOCK_SIZE);
    std::memcpy(mem + FLASH_HEADER_OFFSET, &h, sizeof h);
}

}  // namespace

// A second registration under the same name replaces the first. Models have to be registered
// before a configuration is parsed, because read_module refuses names it does not find.
void register_module_model(const std::string& name, module_factory f) {
    std::lock_guard<std::mutex> g(registry_lock());
    registry()[name] = std::move(f);
}

bool module_model_known(const std::string& name) {
    std::lock_guard<std::mutex> g(registry_lock());
    return registry().count(name) != 0;
}

// A size below the header's is raised to it, so the copy of the header below stays inside the
// image. The header starts out zeroed, which leaves its area pointers at 0, the value
// add_keyed_area takes as free.
std::vector<u8> build_eeprom_image(const module_identity& id, u32 size, u16 ident_word) {
    if (size < EEPROM_HEADER_SIZE) size = EEPROM_HEADER_SIZE;
    std::vector<u8> image(size, 0xFF);
    eeprom_main_header h{};
    // The size as unit << shift kilobytes, with the smallest shift that fits.
    u32 kb = size / 1024, shift = 0;
    // 2048 bytes give a unit of 2 with shift 0. 128 MB are 131072 KB, which is halved to 65536 and
    // then to 32768, giving shift 2.
    while (kb > 0xFFFF && shift < 3) {
        kb >>= 1;
        ++shift;
    }
    h.format = static_cast<u16>((EEPROM_FORMAT_VALID << 12) | shift);
    h.size_unit = static_cast<u16>(kb);
    h.ident_word = ident_word;
    h.module_type = id.type_code;
    h.variant = id.variant;
    h.revision = id.revision;
    std::memcpy(image.data(), &h, sizeof h);
    // Has to come last, since the checksum covers header fields set above.
    seal_eeprom_header(image);
    return image;
}

// Call this after each change to the header, as add_keyed_area does; the checksum is stored
// directly behind the bytes it covers. An image too short for a header is left alone.
void seal_eeprom_header(std::vector<u8>& image) {
    if (image.size() < EEPROM_HEADER_SIZE) return;
    u32 crc = peku::crc32(image.data(), EEPROM_HEADER_CRC_LENGTH);
    std::memcpy(image.data() + EEPROM_HEADER_CRC_LENGTH, &crc, 4);
}

// Returns false, with the image unchanged, when it has no room for a header, no free pointer word
// or no space for the block. It does not search for the key first: if a key is added twice,
// find_keyed_area returns the area with the lower number.
bool add_keyed_area(std::vector<u8>& image, u16 key, const std::vector<u8>& data, u8 key_flags) {
    if (image.size() < EEPROM_HEADER_SIZE) return false;
    eeprom_main_header h;
    std::memcpy(&h, image.data(), sizeof h);
    // The first free pointer word of the drivers' own areas, and the first
    // byte behind every block in use.
    int free_id = -1;
    u32 end = EEPROM_HEADER_SIZE;
    // Covers all area numbers and not just the keyed ones, because blocks of the other areas take
    // up space too.
    for (u32 id = EEPROM_FIRST_AREA_ID; id <= EEPROM_LAST_AREA_ID; ++id) {
        const u16 p = h.area_pointer[id - EEPROM_FIRST_AREA_ID];
        // Both values mean no area: 0 comes from a generated header and 0xFFFF from erased bytes.
        if (p == 0 || p == 0xFFFF) {
            if (free_id < 0 && id >= EEPROM_FIRST_KEYED_AREA && id <= EEPROM_LAST_KEYED_AREA)
                free_id = static_cast<int>(id);
            continue;
        }
        // A pointer too close to the end to hold an area header is neither reused nor counted as
        // space in use.
        if (p + sizeof(eeprom_area_header) > image.size()) continue;
        eeprom_area_header a;
        std::memcpy(&a, image.data() + p, sizeof a);
        // The length leaves out the area header, so that is added: an area at 0x100 with length 32
        // ends at 0x120 plus the header's size. Taking the maximum puts the new block behind the
        // furthest one, and gaps between blocks are not filled.
        end = std::max<u32>(end, p + sizeof a + a.length);
    }
    const u32 n = static_cast<u32>(sizeof(eeprom_area_key_record) + data.size());
    // Everything is tested before the first write, including that the length fits its 16-bit
    // field.
    if (free_id < 0 || n > 0xFFFF || end + sizeof(eeprom_area_header) + n > image.size())
        return false;
    eeprom_area_header a{};
    a.marker = EEPROM_AREA_MARKER;
    a.version = 1;
    a.length = static_cast<u16>(n);
    eeprom_area_key_record k{};
    k.marker = EEPROM_KEY_MARKER;
    k.version = 1;
    k.key = key;
    k.zero4[0] = key_flags;
    std::memcpy(image.data() + end, &a, sizeof a);
    std::memcpy(image.data() + end + sizeof a, &k, sizeof k);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        std::memcpy(image.data() + end + sizeof a + sizeof k, data.data(), data.size());
    // h is a local copy, so the pointer counts only once the header is copied back and sealed
    // again. The pointer word has 16 bits, enough for images up to 65536 bytes, the largest size
    // read_eeprom accepts.
    h.area_pointer[free_id - EEPROM_FIRST_AREA_ID] = static_cast<u16>(end);
    std::memcpy(image.data(), &h, sizeof h);
    seal_eeprom_header(image);
    return true;
}

// Returns the area's number, the offset of its area header and its length, which counts the key
// record as well as the data. Without a match the result is value-initialized.
keyed_area find_keyed_area(const std::vector<u8>& image, u16 key) {
    if (image.size() < EEPROM_HEADER_SIZE) return {};
    eeprom_main_header h;
    std::memcpy(&h, image.data(), sizeof h);
    for (u32 id = EEPROM_FIRST_KEYED_AREA; id <= EEPROM_LAST_KEYED_AREA; ++id) {
        const u16 p = h.area_pointer[id - EEPROM_FIRST_AREA_ID];
        // An unused pointer, or one without room for both records, is passed over and the search
        // goes on.
        if (p == 0 || p == 0xFFFF ||
            p + sizeof(eeprom_area_header) + sizeof(eeprom_area_key_record) > image.size())
            continue;
        eeprom_area_header a;
        eeprom_area_key_record k;
        std::memcpy(&a, image.data() + p, sizeof a);
        std::memcpy(&k, image.data() + p + sizeof a, sizeof k);
        if (a.marker == EEPROM_AREA_MARKER && k.marker == EEPROM_KEY_MARKER && k.key == key)
            return {static_cast<u16>(id), p, a.length};
    }
    return {};
}

// Takes the carrier and the flash out of the address map while the models still exist, then
// detaches all 256 bus addresses, because the carrier holds plain pointers to models that models_
// owns. After a failed start flash_ can be null, and unmap can run without a map before it.
Board::~Board() {
    if (carrier_) carrier_->unmap();
    if (flash_) flash_->unmap();
    if (carrier_) {
        for (unsigned a = 0; a < 256; ++a) carrier_->attach(static_cast<u8>(a), nullptr);
    }
}

u8 Board::bus_address(u16 slot, u16 layer) const {
    return static_cast<u8>(peku::slot_address(numbering_, slot, layer));
}

ModuleModel* Board::module(u16 slot, u16 layer) {
    return carrier_->module_at(bus_address(slot, layer));
}

// On failure returns null with the reason in *error. models_ owns each model, while the carrier,
// cpu_ and partner_ keep plain pointers, which stay valid when models_ grows because the models
// themselves do not move.
std::unique_ptr<Board> build_board(const board_config& c, const std::string& folder,
                                   std::string* error) {
    // Stands in when the caller passes no error, so the code below can write to *error without
    // testing it.
    std::string scratch;
    if (!error) error = &scratch;
    // Declared first, so that it removes what this start made only after
    // the board's models, which may save their files as they go, are gone.
    made_files made;
    std::unique_ptr<Board> b(new Board);
    b->numbering_ = c.numbering;
    u8 own = static_cast<u8>(peku::slot_address(c.numbering, c.cpu.slot, c.cpu.layer));
    b->carrier_ = std::make_unique<Carrier>(own);

    // The CPU module: the carrier's own module registers.
    auto cpu = std::make_unique<ModuleModel>(c.cpu.id);
    apply_common(c.cpu, *cpu);
    if (!make_eeprom(c, c.cpu, folder, *cpu, &made, error)) return nullptr;
    b->cpu_ = cpu.get();
    b->carrier_->attach(own, cpu.get());
    b->models_.push_back(std::move(cpu));

    for (const module_entry& m : c.modules) {
        // The factory is copied under the lock and called after its release, so it may use the
        // registry itself without a deadlock.
        module_factory f;
        {
            std::lock_guard<std::mutex> g(registry_lock());
            auto it = registry().find(m.model);
            if (it != registry().end()) f = it->second;
        }
        if (!f) {
            *error = at(c, m) + "no module model '" + m.model + "'";
            return nullptr;
        }
        std::string why;
        std::unique_ptr<ModuleModel> model = f(m, &why);
        if (!model) {
            *error = at(c, m) + why;
            return nullptr;
        }
        // Applied after the factory has run, so values from the configuration replace those the
        // model set while being built.
        apply_common(m, *model);
        if (!make_eeprom(c, m, folder, *model, &made, error)) return nullptr;
        b->carrier_->attach(b->bus_address(m.slot, m.layer), model.get());
        b->models_.push_back(std::move(model));
    }

    // The box controller has no entry in the configuration. check_position refuses entries at its
    // address in box numbering, so it can be attached here without a clash.
    if (c.numbering == peku::SLOT_FORMAT_BOX) {
        module_identity id;
        id.type_code = BOX_CONTROLLER_TYPE;
        auto box = std::make_unique<ModuleModel>(id);
        // An EEPROM without identification, so that an identification by
        // EEPROM falls back to register 4.
        box->set_eeprom(
            std::make_unique<I2cEeprom>(I2C_EEPROM_A0, std::vector<u8>(2048, 0xFF), std::string()),
            2);
        b->carrier_->attach(BOX_CONTROLLER_ADDRESS, box.get());
        b->models_.push_back(std::move(box));
    }

    if (c.partner) {
        auto p = std::make_unique<MailboxPartner>(c.partner->id);
        apply_common(*c.partner, *p);
        if (!make_eeprom(c, *c.partner, folder, *p, &made, error)) return nullptr;
        b->partner_ = p.get();
        b->carrier_->attach(b->bus_address(c.partner->slot, c.partner->layer), p.get());
        b->models_.push_back(std::move(p));
    }

    set_board_network(c.network);

    if (c.onewire_present) {
        b->clock_ = std::make_unique<OneWireClock>();
        b->clock_->set_time(c.onewire_time
                                ? *c.onewire_time
                                : static_cast<u32>(std::time(nullptr)) - SECONDS_1970_TO_1980);
        b->clock_->set_drift_ppm(c.onewire_drift_ppm);
        // Its battery's count, kept in the device folder, wins over both.
        if (!folder.empty()) {
            const std::string kept = folder + "/onewire.txt";
            struct stat st {};
            // Looked up before keep_in, which may create the file: only a file new to this start
            // goes on the removal list.
            const bool had = ::stat(kept.c_str(), &st) == 0;
            if (!b->clock_->keep_in(kept, error)) return nullptr;
            if (!had) made.paths.push_back(kept);
        }
        b->carrier_->set_onewire_chip(b->clock_.get());
    }

    b->flash_ = Flash::open(folder.empty() ? std::string() : folder + "/flash.bin",
                            &b->flash_created_, seed_flash, error, c.flash_locked);
    if (!b->flash_) return nullptr;
    if (b->flash_created_ && !folder.empty()) made.paths.push_back(folder + "/flash.bin");
    // Set once the flash is open, so the seeding of a new flash is over before the power cut takes
    // effect.
    if (c.flash_power_cut) b->flash_->set_power_cut(c.flash_power_cut, {});

    // Mapping comes last, when every model is attached, so no access through the address map meets
    // a half-built board. No step from here on returns an error.
    b->carrier_->map();
    b->flash_->map();
    made.keep = true;
    return b;
}

}  // namespace sim
