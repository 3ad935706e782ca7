// The onboard NOR flash and its command set.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/addrmap.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/device_folder.h"
#include "sim/flash.h"

namespace sim {

namespace {
using namespace board::flash;
// Models a NOR flash over a mapped file, or over plain memory when no file is named. Writes are
// commands: expect_ says what the next written word means, and mode_ says what reads return. An
// erase or program changes the contents at once, while start and busy hold back the ready bit and
// the errors until board time has passed. Lock bits have a file of their own, saved on each
// change. A power cut can be set to fall on a chosen erase or program, which is then left half
// done, and power_up brings the command logic back.
constexpr u32 BLOCK = 0x20000;
constexpr std::size_t LOG_CAPACITY = 65536;

// The CFI query table from word 0x10 on.
constexpr u8 CFI[] = {
    'Q',  'R',  'Y',  0x01, 0x00, 0x31,
    0x00, 0x00, 0x00, 0x00, 0x00,  // 0x10: command set 1, extended table at 0x31
    0x27, 0x36, 0x00, 0x00,        // 0x1B: supply voltages
    0x01, 0x03, 0x0A, 0x00,        // 0x1F: typical 2 us word, 8 us buffer, 1 ms block
    0x04, 0x04, 0x04, 0x00,        // 0x23: maximum times, 16 x typical
    0x19,                          // 0x27: 2^25 bytes
    0x01, 0x00,                    // 0x28: 16-bit interface
    0x06, 0x00,                    // 0x2A: write buffer 2^6 bytes
    0x01,                          // 0x2C: one erase block region
    0xFF, 0x00, 0x00, 0x02,        // 0x2D: 256 blocks of 512 x 256 bytes
    'P',  'R',  'I',  '1',  '1',   // 0x31: primary extended table
};
}  // namespace

// Having no way to return an error, this ends the program. It does not call open_locks, so lock
// changes made on such a flash are not saved.
Flash::Flash(const std::string& file, bool* created) {
    std::string error;
    if (!open_file(file, created, {}, &error)) {
        std::fprintf(stderr, "flash: %s\n", error.c_str());
        std::exit(70);
    }
}

// error must not be null, as failures write through it. created is set only on success.
std::unique_ptr<Flash> Flash::open(const std::string& file, bool* created,
                                   const std::function<void(u8*)>& fresh, std::string* error,
                                   const std::vector<bool>& locked) {
    std::unique_ptr<Flash> f(new Flash);
    bool made = false;
    if (!f->open_file(file, &made, fresh, error)) return nullptr;
    if (!f->open_locks(file, locked, error)) {
        // A flash made by this start goes with the start that failed.
        if (made && !file.empty()) {
            // Destroyed first, so the file is unmapped and closed before its name is removed.
            f.reset();
            ::unlink(file.c_str());
        }
        return nullptr;
    }
    if (created) *created = made;
    return f;
}

// The lock bits come from their file beside the flash's; without one, from
// the configuration, and the file is made.
bool Flash::open_locks(const std::string& file, const std::vector<bool>& locked,
                       std::string* error) {
    // The given locks are only a start: an existing lock file overrides them below. A list shorter
    // than the block count leaves the other blocks as they were.
    for (u32 b = 0; b < FLASH_BLOCKS && b < locked.size(); ++b) locked_[b] = locked[b];
    // A flash in memory has no folder, and the empty locks_file_ later makes save_locks do
    // nothing.
    if (file.empty()) return true;
    size_t slash = file.find_last_of('/');
    // For example, dev/flash.bin gives dev/flash.locks, and a bare file name gives flash.locks in
    // the working folder.
    locks_file_ =
        (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + "flash.locks";
    struct stat st {};
    if (::stat(locks_file_.c_str(), &st) != 0) {
        // Only a missing file is replaced. After any other failure the real locks are unknown, and
        // writing the configured ones could destroy them.
        if (errno != ENOENT) {
            *error = "cannot read " + locks_file_ + ": " + std::strerror(errno);
            return false;
        }
        u8 bits[FLASH_BLOCKS];
        for (u32 b = 0; b < FLASH_BLOCKS; ++b) bits[b] = locked_[b] ? 1 : 0;
        int e = 0;
        if (!replace_file(locks_file_, bits, sizeof bits, &e)) {
            *error = "cannot make " + locks_file_ + ": " + std::strerror(e);
            return false;
        }
        return true;
    }
    if (st.st_size != off_t(FLASH_BLOCKS)) {
        *error = locks_file_ + " is " + std::to_string(st.st_size) + " bytes, expected " +
                 std::to_string(FLASH_BLOCKS) + " (one per flash block)";
        return false;
    }
    u8 bits[FLASH_BLOCKS];
    int fd = ::open(locks_file_.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : ::read(fd, bits, sizeof bits);
    // Kept before close, which may change errno. A short read sets no errno at all, so the message
    // below uses EIO for it.
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (n != ssize_t(FLASH_BLOCKS)) {
        *error = "cannot read " + locks_file_ + ": " + std::strerror(n < 0 ? e : EIO);
        return false;
    }
    for (u32 b = 0; b < FLASH_BLOCKS; ++b) {
        if (bits[b] > 1) {
            *error = locks_file_ + ": byte " + std::to_string(b) + " is neither 0 nor 1";
            return false;
        }
        locked_[b] = bits[b] == 1;
    }
    return true;
}

void Flash::save_locks() {
    if (locks_file_.empty()) return;
    u8 bits[FLASH_BLOCKS];
    for (u32 b = 0; b < FLASH_BLOCKS; ++b) bits[b] = locked_[b] ? 1 : 0;
    int e = 0;
    // A failed write is only reported: the new lock state stays in force in memory, while the file
    // keeps the old one.
    if (!replace_file(locks_file_, bits, sizeof bits, &e))
        std::fprintf(stderr, "flash: cannot write %s: %s\n", locks_file_.c_str(), std::strerror(e));
}

// A file of another size is refused, never resized: it holds someone's
// flash contents. A missing file is made erased (and given its first
// contents by fresh) under a temporary name and renamed into place, so a
// crash never leaves a half-made flash.
bool Flash::open_file(const std::string& file, bool* created, const std::function<void(u8*)>& fresh,
                      std::string* error) {
    bool made = false;
    auto fail = [&](const std::string& what) {
        *error = what;
        return false;
    };
    if (file.empty()) {
        memory_.assign(board::FLASH_SIZE, 0xFF);
        mem_ = memory_.data();
        made = true;
        if (fresh) fresh(mem_);
    } else {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode) || st.st_size != off_t(board::FLASH_SIZE))
                return fail(file + " is " + std::to_string(st.st_size) + " bytes, expected " +
                            std::to_string(board::FLASH_SIZE) + " (the flash's size)");
            fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ < 0) return fail("cannot open " + file + ": " + std::strerror(errno));
        } else if (errno == ENOENT) {
            // Only a missing file leads to a new flash; other stat failures stop here, so an
            // unreadable one is not replaced.
            made = true;
        } else {
            return fail("cannot open " + file + ": " + std::strerror(errno));
        }
        const std::string tmp = file + ".new";
        // A flash not made leaves nothing behind.
        auto fail_made = [&](const std::string& what) {
            // Undoes whatever steps were reached. The caller has already put the errno text into
            // what, so these calls cannot spoil it.
            if (mem_) munmap(mem_, board::FLASH_SIZE);
            mem_ = nullptr;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            ::unlink(tmp.c_str());
            return fail(what);
        };
        if (made) {
            fd_ = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_ < 0) return fail_made("cannot make " + tmp + ": " + std::strerror(errno));
            // Every block of the file before the first store into the mapping:
            // a store into a page the disk has no room for would end the
            // program with a bus error.
            std::string why;
            if (!reserve_file(fd_, file, board::FLASH_SIZE, &why)) return fail_made(why);
        }
        // Shared, so stores into mem_ reach the file without separate writes.
        void* p = mmap(nullptr, board::FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            const std::string why = "cannot map " + file + ": " + std::strerror(errno);
            // For an existing file the descriptor is left to the destructor, and there is no
            // temporary file to remove.
            return made ? fail_made(why) : fail(why);
        }
        mem_ = static_cast<u8*>(p);
        if (made) {
            std::memset(mem_, 0xFF, board::FLASH_SIZE);
            if (fresh) fresh(mem_);
            // The order matters: each step runs only if the one before succeeded, so the file gets
            // its final name after its contents are on disk.
            if (msync(mem_, board::FLASH_SIZE, MS_SYNC) != 0 || fsync(fd_) != 0 ||
                std::rename(tmp.c_str(), file.c_str()) != 0)
                return fail_made("cannot make " + file + ": " + std::strerror(errno));
            sync_folder_of(file);
            // The erased pages are on disk now: the board keeps in memory only
            // the flash it reads or writes from here on.
            madvise(mem_, board::FLASH_SIZE, MADV_DONTNEED);
            posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        }
    }
    if (created) *created = made;
    return true;
}

Flash::~Flash() {
    // Taken off the device map first, so no access can arrive through it once the memory is gone.
    unmap();
    if (fd_ >= 0 && mem_) {
        msync(mem_, board::FLASH_SIZE, MS_SYNC);
        munmap(mem_, board::FLASH_SIZE);
    }
    if (fd_ >= 0) ::close(fd_);
}

void Flash::map() { map_device(board::FLASH_BASE, board::FLASH_SIZE, this); }
void Flash::unmap() { unmap_device(this); }

void Flash::flush() {
    if (fd_ >= 0) msync(mem_, board::FLASH_SIZE, MS_SYNC);
}

// Operations have no timer of their own: the first call after the end time finishes them and moves
// the held errors into the status.
bool Flash::busy() {
    if (never_ready_) return true;
    // 0 means that no operation runs, which is why start never uses a duration of 0.
    if (busy_until_ == 0) return false;
    if (board_time_ns() < busy_until_) return true;
    busy_until_ = 0;
    status_ = static_cast<u16>(status_ | pending_error_);
    pending_error_ = 0;
    return false;
}

// The caller has already changed the contents. This only makes the flash look occupied, and turns
// reads to the status.
void Flash::start(u64 ns, u16 error_bits) {
    busy_until_ = board_time_ns() + (ns ? ns : 1);
    pending_error_ = error_bits;
    mode_ = mode::status;
}

u16 Flash::query_word(u32 offset) const {
    // Each block repeats the table: offset 0x20004 is word 2 of block 1 and gives that block's
    // lock bit, while offset 0x20 is word 0x10, the Q that begins the CFI data.
    u32 w = (offset % BLOCK) / 2;
    if (w == 0) return FLASH_MANUFACTURER;
    if (w == 1) return FLASH_DEVICE;
    if (w == 2) return locked_[offset / BLOCK] ? 1 : 0;
    if (w >= 0x10 && w < 0x10 + sizeof(CFI)) return CFI[w - 0x10];
    return 0;
}

u16 Flash::read_word(u32 offset) {
    bool b = busy();
    // A running operation overrides the read mode: the status is returned, without its ready bit.
    if (b || mode_ == mode::status) return b ? static_cast<u16>(status_ & ~FSR_READY) : status_;
    switch (mode_) {
        case mode::array: {
            u16 v;
            std::memcpy(&v, mem_ + offset, 2);
            return v;
        }
        case mode::query: return query_word(offset);
        case mode::buffer_status: return FSR_READY;  // the write buffer is free
        default: return status_;
    }
}

u32 Flash::read(u32 offset, unsigned width) {
    std::lock_guard<std::mutex> g(lock_);
    if (offset >= board::FLASH_SIZE) return 0xFFFFFFFFu;
    u32 even = offset & ~1u;
    // Works on whole words: a byte at an odd offset is the high half of the word below it, and a
    // 4-byte read is two word reads.
    u32 v = read_word(even);
    if (width == 4 && even + 2 < board::FLASH_SIZE) v |= u32(read_word(even + 2)) << 16;
    if (width == 1) v = (offset & 1) ? (v >> 8) & 0xFF : v & 0xFF;
    return v;
}

void Flash::write(u32 offset, unsigned width, u32 value) {
    std::function<void()> on_cut;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (offset >= board::FLASH_SIZE) return;
        // The callback must run once, on the write that brings the cut, and not on later writes to
        // a flash without power.
        const bool was_cut = cut_;
        write_word(offset & ~1u, static_cast<u16>(value));
        if (width == 4 && (offset & ~1u) + 2 < board::FLASH_SIZE)
            write_word((offset & ~1u) + 2, static_cast<u16>(value >> 16));
        if (cut_ && !was_cut) {
            // Brings the half-done contents to the file before the callback, which may end the
            // program.
            flush();
            on_cut = on_cut_ ? on_cut_ : [] {
                request_power_event(power_event::power_off, "power cut during a flash operation");
            };
        }
    }
    if (on_cut) on_cut();  // outside the lock: it may end the program or read the flash
}

void Flash::set_power_cut(u32 n, std::function<void()> on_cut) {
    std::lock_guard<std::mutex> g(lock_);
    // Counts erase and program operations on unlocked blocks: with 3, two complete and the third
    // is cut. 0 sets no cut.
    cut_after_ = n;
    on_cut_ = std::move(on_cut);
}

// Resets the command logic and disarms the cut. Contents, lock bits and the command log stay.
void Flash::power_up() {
    std::lock_guard<std::mutex> g(lock_);
    cut_ = false;
    cut_after_ = 0;
    mode_ = mode::array;
    expect_ = expect::command;
    status_ = FSR_READY;
    busy_until_ = 0;
    pending_error_ = 0;
}

bool Flash::cutting() {
    // Callers ask once per operation, after the lock test. A count of 1 drops to 0 here and cuts.
    // The caller then leaves its partial result and must not call start, which would turn reads
    // back to the status.
    if (!cut_after_ || --cut_after_) return false;
    cut_ = true;
    mode_ = mode::array;  // from now on it reads as it stands
    expect_ = expect::command;
    return true;
}

void Flash::log(u32 offset, u16 v) {
    if (log_.size() < LOG_CAPACITY) {
        log_.push_back({offset, v});
    } else {
        // Once full, the oldest entry is overwritten and log_next_ points at the next oldest.
        log_[log_next_] = {offset, v};
        log_next_ = (log_next_ + 1) % LOG_CAPACITY;
    }
}

std::vector<Flash::command> Flash::command_log() const {
    std::lock_guard<std::mutex> g(lock_);
    // Gives the entries oldest first: with log_next_ at 3, entries 3 to the end come before 0 to
    // 2. Until the log is full log_next_ is 0 and the second part is empty.
    std::vector<command> out(log_.begin() + static_cast<long>(log_next_), log_.end());
    out.insert(out.end(), log_.begin(), log_.begin() + static_cast<long>(log_next_));
    return out;
}

void Flash::clear_command_log() {
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
    log_next_ = 0;
}

void Flash::write_word(u32 offset, u16 v) {
    // Logged before the tests below, so writes that are then ignored also show in the log.
    log(offset, v);
    u32 block = offset / BLOCK;
    if (cut_) return;    // no power: no command
    if (busy()) return;  // commands are not taken while an operation runs
    u8 cmd = static_cast<u8>(v);
    // A pending sequence takes the word before it can be read as a command; otherwise data equal
    // to a command code would be lost.
    switch (expect_) {
        case expect::erase_confirm:
            expect_ = expect::command;
            if (cmd != CMD_CONFIRM) {
                status_ |= FSR_ERASE_ERROR | FSR_PROGRAM_ERROR;  // command sequence error
                mode_ = mode::status;
                return;
            }
            // A locked block is left unchanged and fails after the shorter lock time, before the
            // cut counter is touched.
            if (locked_[block]) return start(timing_.lock_ns, FSR_LOCKED | FSR_ERASE_ERROR);
            if (cutting()) {
                // Power goes halfway: the first half of the block is erased and the rest keeps its
                // old data.
                std::memset(mem_ + block * BLOCK, 0xFF, BLOCK / 2);
                return;
            }
            {
                // erase_fault_ fails erases for as long as it is set, erase_faults_left_ only that
                // many. A failed erase takes the full time but leaves the block as it was.
                const bool fault = erase_fault_ || erase_faults_left_ > 0;
                if (erase_faults_left_ > 0) --erase_faults_left_;
                if (!fault) std::memset(mem_ + block * BLOCK, 0xFF, BLOCK);
                return start(timing_.block_erase_ns, fault ? FSR_ERASE_ERROR : 0);
            }
        case expect::program_data: {
            expect_ = expect::command;
            if (locked_[block]) return start(timing_.lock_ns, FSR_LOCKED | FSR_PROGRAM_ERROR);
            if (cutting()) return;  // the word not programmed
            if (!program_fault_) {
                u16 old;
                std::memcpy(&old, mem_ + offset, 2);
                // For example, 0xFF00 written over 0xF0F0 leaves 0xF000. Getting a 1 back takes an
                // erase of the block.
                old &= v;  // programming only clears bits
                std::memcpy(mem_ + offset, &old, 2);
            }
            return start(timing_.word_program_ns, program_fault_ ? FSR_PROGRAM_ERROR : 0);
        }
        case expect::lock_confirm:
            expect_ = expect::command;
            if (cmd == CMD_LOCK || cmd == CMD_CONFIRM) {
                // CMD_LOCK sets the bit and CMD_CONFIRM clears it. The file is written only when
                // the bit really changes.
                if (locked_[block] != (cmd == CMD_LOCK)) {
                    locked_[block] = cmd == CMD_LOCK;
                    save_locks();
                }
                // Lock bits change at once (instant individual block
                // locking): the next command is taken without a wait.
                mode_ = mode::status;
                return;
            }
            status_ |= FSR_ERASE_ERROR | FSR_PROGRAM_ERROR;
            mode_ = mode::status;
            return;
        case expect::buffer_count:
            // The word written is the count less one: 3 announces four words. A count above the
            // buffer's size in words ends the sequence with an error.
            if (v >= FLASH_BUFFER_BYTES / 2) {
                expect_ = expect::command;
                status_ |= FSR_ERASE_ERROR | FSR_PROGRAM_ERROR;
                mode_ = mode::status;
                return;
            }
            buffer_left_ = v + 1u;
            buffer_.clear();
            expect_ = expect::buffer_data;
            mode_ = mode::status;
            return;
        case expect::buffer_data:
            // The first word fixes the window, the aligned stretch of FLASH_BUFFER_BYTES around
            // it. The words may come in any order inside it.
            if (buffer_.empty()) buffer_window_ = offset & ~(FLASH_BUFFER_BYTES - 1);
            if ((offset & ~(FLASH_BUFFER_BYTES - 1)) != buffer_window_) {
                expect_ = expect::command;  // a word outside the write buffer's window
                status_ |= FSR_ERASE_ERROR | FSR_PROGRAM_ERROR;
                return;
            }
            // Only collected: the contents do not change before the confirm, so a sequence broken
            // off leaves the flash as it was.
            buffer_.emplace_back(offset, v);
            if (--buffer_left_ == 0) expect_ = expect::buffer_confirm;
            return;
        case expect::buffer_confirm: {
            expect_ = expect::command;
            if (cmd != CMD_CONFIRM) {
                status_ |= FSR_ERASE_ERROR | FSR_PROGRAM_ERROR;
                mode_ = mode::status;
                return;
            }
            // One lock bit is enough, as the aligned window lies within a single block. It is
            // taken from the data's address, not from the confirm's.
            u32 b = buffer_window_ / BLOCK;
            if (locked_[b]) return start(timing_.lock_ns, FSR_LOCKED | FSR_PROGRAM_ERROR);
            // Nine words leave four, and a single word leaves none.
            if (cutting()) buffer_.resize(buffer_.size() / 2);  // half the words, then no power
            if (!program_fault_) {
                for (auto& [a, d] : buffer_) {
                    u16 old;
                    std::memcpy(&old, mem_ + a, 2);
                    old &= d;
                    std::memcpy(mem_ + a, &old, 2);
                }
            }
            // start would switch reads to the status, but after a cut the flash must read as plain
            // contents.
            if (cut_) return;
            return start(timing_.buffer_program_ns, program_fault_ ? FSR_PROGRAM_ERROR : 0);
        }
        case expect::command: break;
    }
    switch (cmd) {
        case CMD_READ_ARRAY: mode_ = mode::array; break;
        case CMD_READ_STATUS: mode_ = mode::status; break;
        // Errors add up over operations, so software has to clear them before it can judge the
        // next one by the status.
        case CMD_CLEAR_STATUS: status_ = static_cast<u16>(status_ & ~0x3A); break;
        // Both codes open the same table, which holds the identifier words, the lock bit and the
        // CFI data.
        case 0x90:
        case CMD_QUERY: mode_ = mode::query; break;
        // The setup commands leave the read mode alone; it turns to the status when the sequence
        // goes on.
        case CMD_ERASE: expect_ = expect::erase_confirm; break;
        case CMD_PROGRAM:
        case 0x10: expect_ = expect::program_data; break;
        case CMD_LOCK_SETUP: expect_ = expect::lock_confirm; break;
        case CMD_BUFFER:
            expect_ = expect::buffer_count;
            // Lets software poll for a free buffer before it writes the count.
            mode_ = mode::buffer_status;
            break;
        default: break;  // not a command this flash knows: ignored
    }
}

}  // namespace sim
