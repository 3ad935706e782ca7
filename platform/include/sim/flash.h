// The onboard NOR flash: 32 MB, 16 bits wide, 256 blocks of 128 KB, with the
// CFI query and the Intel-style command set: read array, read identifier and
// query, read and clear status, block erase, word program, buffered program
// (64-byte write buffer), block lock and unlock (at once, without a busy
// time). Erase and program take board time, during which the status says busy. Locked blocks refuse erase and
// program. Its contents persist in a file when it has one.
//
// Not modelled: suspend and resume, lock-down, protection registers, burst
// and page reads, the supply voltage, program and erase wear. The block-lock
// bits are non-volatile: with a file, they persist beside it in
// flash.locks (one byte per block, 1 locked), which a lock or unlock
// command replaces whole; a new flash takes them from its configuration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/flash.h"
#include "peku/types.h"
#include "sim/device.h"

namespace sim {

constexpr u32 FLASH_BLOCKS = 256;
constexpr u32 FLASH_BUFFER_BYTES = board::flash::BUFFER_BYTES;
constexpr u16 FLASH_MANUFACTURER = 0x00A5;
constexpr u16 FLASH_DEVICE = 0x7A19;

// Status register bits.
using board::flash::FSR_ERASE_ERROR;
using board::flash::FSR_LOCKED;
using board::flash::FSR_PROGRAM_ERROR;
using board::flash::FSR_READY;

struct flash_timing {
    u64 word_program_ns = 2'000;
    u64 buffer_program_ns = 8'000;
    u64 block_erase_ns = 1'000'000;
    u64 lock_ns = 1'000;  // an erase or program that a locked block refuses
};

class Flash : public Device {
  public:
    // file: where the contents persist ("" keeps them in memory only). A
    // missing file is made erased; *created says whether it was new. A file
    // of another size than the flash's is refused (the process ends).
    explicit Flash(const std::string& file, bool* created = nullptr);
    // As above, but a fault is an answer: null with *error ("flash.bin is N
    // bytes, expected M ..."). A new flash gets its first contents from
    // fresh before it takes the file's name.
    // locked: the lock bits of a flash without its lock file (empty: none);
    // a lock file of another size or with other bytes than 0 and 1 is
    // refused.
    static std::unique_ptr<Flash> open(const std::string& file, bool* created,
                                       const std::function<void(u8*)>& fresh, std::string* error,
                                       const std::vector<bool>& locked = {});
    ~Flash() override;

    u32 read(u32 offset, unsigned width) override;
    void write(u32 offset, unsigned width, u32 value) override;

    void map();  // at FLASH_BASE
    void unmap();

    // Test access.
    void set_timing(const flash_timing& t) { timing_ = t; }
    void inject_erase_error(bool on) { erase_fault_ = on; }
    // The next count block erases fail (status erase error), later ones work.
    void inject_erase_errors(u32 count) { erase_faults_left_ = count; }
    void inject_program_error(bool on) { program_fault_ = on; }
    void set_never_ready(bool on) { never_ready_ = on; }
    bool locked(u32 block) const { return locked_[block]; }
    // A power cut after the n-th erase or program operation from now on
    // (1: the next one): that operation is left half done (the first half
    // of the block erased, the first half of the words programmed), then
    // the flash takes no command and reads as it stands. on_cut runs once,
    // at the cut (null: the board program's power fails, see
    // request_power_cut); n = 0 clears a pending cut.
    void set_power_cut(u32 n, std::function<void()> on_cut);
    bool power_cut() const { return cut_; }
    // Power comes back (as at a board start): read array, status clear, no
    // command pending, and no cut.
    void power_up();
    struct command {
        u32 offset;
        u16 value;
    };
    // Every write the flash saw, oldest first (the last 65536).
    std::vector<command> command_log() const;
    void clear_command_log();
    // The contents, read and written past the command set.
    u8* contents() { return mem_; }
    void flush();

  private:
    Flash() = default;
    bool open_file(const std::string& file, bool* created, const std::function<void(u8*)>& fresh,
                   std::string* error);
    bool open_locks(const std::string& file, const std::vector<bool>& locked, std::string* error);
    void save_locks();
    enum class mode { array, status, query, buffer_status };
    enum class expect {
        command,
        erase_confirm,
        program_data,
        lock_confirm,
        buffer_count,
        buffer_data,
        buffer_confirm
    };
    u16 read_word(u32 offset);
    void write_word(u32 offset, u16 v);
    bool busy();
    void start(u64 ns, u16 error_bits);
    u16 query_word(u32 offset) const;
    void log(u32 offset, u16 v);

    mutable std::mutex lock_;
    u8* mem_ = nullptr;
    std::vector<u8> memory_;  // backing store without a file
    int fd_ = -1;
    std::string locks_file_;  // "" without a file
    flash_timing timing_;
    mode mode_ = mode::array;
    expect expect_ = expect::command;
    u16 status_ = FSR_READY;
    u64 busy_until_ = 0;
    u16 pending_error_ = 0;
    bool locked_[FLASH_BLOCKS] = {};
    bool erase_fault_ = false, program_fault_ = false, never_ready_ = false;
    u32 erase_faults_left_ = 0;
    u32 buffer_left_ = 0, buffer_window_ = 0;
    std::vector<std::pair<u32, u16>> buffer_;
    u32 cut_after_ = 0;  // operations left before the cut; 0: none pending
    bool cut_ = false;
    std::function<void()> on_cut_;
    // Counts an erase or program; true when it is the one the power fails in.
    bool cutting();
    std::vector<command> log_;
    std::size_t log_next_ = 0;
};

}  // namespace sim
