// The road to the modules without the kernel: the register helpers on the
// carrier's windows, the modules' configuration registers and bytes with the
// bus check after every access, the carrier ports, the software I2C master
// on configuration byte 24 with the EEPROM and I2C transfers on it, module
// identification, the map of occupied bus addresses and the board
// information.
#include <board/access.h>

#include <cstring>

#include "library.h"
#include "peku/eeprom_layout.h"

namespace {

constexpr u32 BUSY_READS = 1000;        // reads of the busy byte before 0xA4E0
constexpr u32 ADDRESS_ATTEMPTS = 1000;  // addressings before 0x0D0D
constexpr u8 TRANSFER_BITS = I2C_ENABLE | I2C_SDA_OUT | I2C_SCL;
constexpr u8 DEVICE_LOW = I2C_EEPROM_A0, DEVICE_HIGH = I2C_EEPROM_AE;
constexpr u16 I2C_COUNT_LIMIT = 255;
constexpr u16 IDENT_BYTES = 32;
constexpr u16 EEPROM_TYPE_WORD = offsetof(eeprom_main_header, module_type);
constexpr u16 EEPROM_REVISION = 16;
constexpr u16 OLD_TYPE_WORD = 0x0500, NEW_TYPE_WORD = 0x00EE;
constexpr u16 PRODUCTION_AREA = 27;
constexpr u16 PRODUCTION_SIZE = 22;
constexpr u16 PRODUCTION_VARIANT_FORMAT = 4;  // area format from which byte 21 holds the variant
constexpr u16 PROBE_REGISTER = MREG_REVISION;
// op_board_info probes these slots in this order and stops at the first that answers, so the order
// decides which CPU is reported. The last entry, 12, is also the slot it falls back on when none
// answers.
constexpr u16 CPU_SLOTS[] = {0, 9, 13, 12};
constexpr u16 BOX_CPU_SLOT = 13;
constexpr u16 BOX_CPU_TYPE = 0x0300;
constexpr u16 CPU_TYPE_IN_REGISTER = 6, CPU_TYPE = 0x0600;

u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 get32(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

// The module address fills the high byte and the register the low byte, so reg must stay below 256
// or it would spill into the address. Address 0x12 with register 24 gives 0x1218.
u16 config_index(u16 address, u16 reg) { return static_cast<u16>((address << 8) | reg); }
// The 16-bit window holds one register every 2 bytes: index 0x1218 lies at byte offset 0x2430.
u32 reg16_at(board_record* b, u16 address, u16 reg) {
    return b->window[LIB_WINDOW_CONFIG16] + 2u * config_index(address, reg);
}
// The 8-bit window spaces its registers 4 bytes apart, so the same index 0x1218 lies at byte
// offset 0x4860 here.
u32 byte_at(board_record* b, u16 address, u16 reg) {
    return b->window[LIB_WINDOW_CONFIG8] + 4u * config_index(address, reg);
}

// The configuration windows and the bus status exist only on a board whose
// load-time windows were all mapped.
bool config_mapped(board_record* b) {
    return b->window[LIB_WINDOW_CARRIER] && b->window[LIB_WINDOW_CONFIG16] &&
           b->window[LIB_WINDOW_CONFIG8];
}

// After a configuration access: a failed bus cycle is cleared and reported.
error_code bus_check(board_record* b) {
    // Without the timeout bit the access counts as good. With it, lib_fail also leaves the error
    // pending, and every later transfer returns that error from its prologue until someone clears
    // it.
    if (!(lib_read_reg32(b, CARRIER_STATUS) & CARRIER_STATUS_TIMEOUT)) return ERR_OK;
    for (int i = 0; i < 3; ++i) lib_write_reg32(b, CARRIER_STATUS, CARRIER_STATUS_TIMEOUT);
    return lib_fail(ERR_NO_MODULE);
}

// The bit-banged master on one module's configuration byte 24. Every step
// writes the whole byte from the shadow copy.
class i2c_master {
  public:
    // The constructor does not touch the bus. The shadow must equal the byte the prologue last
    // wrote to the port, because each step changes one bit of it and writes the rest back as they
    // stand.
    i2c_master(board_record* b, u16 address, u8 shadow)
        : port_(byte_at(b, address, MREG_I2C)), shadow_(shadow) {}

    void start() {
        // SDA goes high before SCL does, and its fall while SCL is high is the start condition.
        // Because SCL is still low on entry after a byte, the same sequence also serves as a
        // repeated start without a stop.
        sda(true);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        scl(true);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        sda(false);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        scl(false);
    }
    void stop() {
        // SDA is pulled low first so that its later rise, with SCL high, is seen as the stop
        // condition. Both lines end high, which is the idle bus.
        sda(false);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        scl(true);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        sda(true);
    }
    // True when the slave acknowledged.
    bool write(u8 byte) {
        // The highest bit goes first. SDA changes only while SCL is low, since a change during the
        // high phase would read as a start or stop condition.
        for (int bit = 7; bit >= 0; --bit) {
            sda((byte >> bit) & 1);
            lib_delay_us(LIB_I2C_HALF_BIT_US);
            scl(true);
            lib_delay_us(LIB_I2C_HALF_BIT_US);
            scl(false);
            lib_delay_us(LIB_I2C_HALF_BIT_US);
        }
        // A high SDA releases the line for the ninth clock, in which the slave pulls it low to
        // acknowledge. It must be sampled before SCL falls again; a low input gives true.
        sda(true);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        scl(true);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        bool ack = !data_in();
        scl(false);
        sda(false);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        return ack;
    }
    u8 read(bool ack) {
        // SDA is released for the whole byte so that the slave can drive it. Each bit is sampled
        // while SCL is high and shifted in from the right, highest bit first.
        sda(true);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        u8 v = 0;
        for (int i = 0; i < 8; ++i) {
            scl(true);
            lib_delay_us(LIB_I2C_HALF_BIT_US);
            v = static_cast<u8>((v << 1) | (data_in() ? 1 : 0));
            scl(false);
            lib_delay_us(LIB_I2C_HALF_BIT_US);
        }
        // Acknowledging means pulling SDA low, so read(true) puts out 0 and asks for another byte.
        // read(false) leaves the line high, which tells the slave to stop sending and frees SDA
        // for the stop condition.
        sda(!ack);
        scl(true);
        lib_delay_us(LIB_I2C_HALF_BIT_US);
        scl(false);
        sda(false);
        return v;
    }
    // Start and the device's write address, retried with stop and start while
    // the device does not answer (an EEPROM inside its write cycle).
    bool address(u8 device) {
        start();
        // On success the transfer stays open with SCL low, ready for the next byte. On failure the
        // stop has already been sent after the last attempt, so the caller must not send another.
        for (u32 attempt = 1;; ++attempt) {
            if (write(device)) return true;
            stop();
            if (attempt == ADDRESS_ATTEMPTS) return false;
            start();
        }
    }

  private:
    void sda(bool level) { put(I2C_SDA_OUT, level); }
    void scl(bool level) { put(I2C_SCL, level); }
    void put(u8 bit, bool level) {
        shadow_ = static_cast<u8>(level ? shadow_ | bit : shadow_ & ~bit);
        board::reg_write8(port_, shadow_);
    }
    bool data_in() { return (board::reg_read8(port_) & I2C_SDA_IN) != 0; }

    u32 port_;
    u8 shadow_;
};

// Holds the board's transfer lock for one transfer.
class transfer_guard {
  public:
    // The destructor leaves the critical section on every return path of a transfer. The guard is
    // taken before the prologue, so the busy byte, the shadow copy and the bit sequence of one
    // thread are not mixed with those of another.
    explicit transfer_guard(board_record* b) : b_(b) { EnterCriticalSection(&b_->transfer_lock); }
    ~transfer_guard() { LeaveCriticalSection(&b_->transfer_lock); }
    transfer_guard(const transfer_guard&) = delete;
    transfer_guard& operator=(const transfer_guard&) = delete;

  private:
    board_record* b_;
};

enum class transfer_kind { eeprom_read, eeprom_write, i2c };

// The prologue every transfer shares up to the addressing: the pending
// error, the EEPROM's device address from its type (EEPROM transfers), the
// busy byte and the transfer bits, whose value *shadow returns.
error_code prologue(board_record* b, u16 a, transfer_kind kind, u8* device, u8* shadow) {
    // An error still pending from an earlier call is returned before the module is touched.
    // Callers that tolerate a failure therefore have to clear it before the next transfer.
    if (error_code pending = lib_get_pending_error()) return pending;
    u8 port = 0;
    if (kind != transfer_kind::i2c) {
        if (error_code r = lib_config_read_byte(b, a, MREG_I2C, &port)) return r;
        // The type bits of the port byte choose the EEPROM's address: 2 and 3 give the low one, 4
        // the high one. Any other value means there is no EEPROM to talk to, and the busy byte has
        // not been read yet.
        switch (port & I2C_EEPROM_TYPE) {
            case 2:
            case 3: *device = DEVICE_LOW; break;
            case 4: *device = DEVICE_HIGH; break;
            default: return lib_fail(ERR_NO_EEPROM);
        }
    }
    // Starting at 1 makes the loop read at least once. It ends at the first 0; if all 1000 reads
    // are nonzero, the transfer is given up before anything is written to the port.
    u8 busy = 1;
    for (u32 i = 0; i < BUSY_READS && busy; ++i)
        if (error_code r = lib_config_read_byte(b, a, MREG_SEMAPHORE, &busy)) return r;
    if (busy) return lib_fail(ERR_BUS_SEMAPHORE);
    // An I2C transfer needs no EEPROM type, so it reads the port byte only here, to keep its other
    // bits when the transfer bits are set.
    if (kind == transfer_kind::i2c)
        if (error_code r = lib_config_read_byte(b, a, MREG_I2C, &port)) return r;
    *shadow =
        kind == transfer_kind::eeprom_write ? TRANSFER_BITS : static_cast<u8>(port | TRANSFER_BITS);
    // The byte goes out with SDA and SCL both high, an idle bus, and the caller builds its
    // i2c_master from exactly this value.
    if (error_code r = lib_config_write_byte(b, a, MREG_I2C, *shadow)) return r;
    return ERR_OK;
}

// Addressing with the failure path of the prologue: stop, busy byte freed,
// 0x0D0D stored.
error_code address_device(board_record* b, u16 a, i2c_master& bus, u8 device) {
    // A failed addressing has already ended with a stop, so only the busy byte is left to free;
    // finish would send a second stop.
    if (bus.address(device)) return ERR_OK;
    lib_config_write_byte(b, a, MREG_SEMAPHORE, 0);
    return lib_fail(ERR_EEPROM_ACCESS);
}

// The end of a transfer: stop condition and the busy byte written 0.
error_code finish(board_record* b, u16 a, i2c_master& bus, error_code result) {
    // Callers pass lib_fail(...) as the result, which is evaluated before this body runs, so the
    // error is stored before the closing accesses. A failure of the busy byte write does not
    // replace the result.
    bus.stop();
    lib_config_write_byte(b, a, MREG_SEMAPHORE, 0);
    return result;
}

// A raw EEPROM access reaches one 16-bit address space: a range that passes
// its end would wrap onto the header.
bool beyond_address_space(u32 offset, u32 count) {
    // Subtracting keeps the test free of overflow: offset 0xFFFFFFF0 plus count 0x20 would wrap to
    // 0x10 and look valid, while here the offset alone refuses it. An empty range exactly at the
    // end is accepted.
    return offset > LIB_EEPROM_ADDRESS_SPACE || count > LIB_EEPROM_ADDRESS_SPACE - offset;
}

// Goes through the board's operation table instead of calling op_eeprom_read, so that
// identification uses whichever EEPROM read is installed for this board.
error_code read_eeprom(board_record* b, u16 a, u32 offset, u16 count, u8* buffer) {
    return b->ops.eeprom_read(b, a, offset, count, buffer);
}

}  // namespace

// ---- Register helpers ----

u32 lib_read_reg32(const board_record* board, u32 offset) {
    // A null board is tolerated by all four helpers: this read gives a fixed value, the 16-bit
    // read gives 0 and the writes do nothing.
    if (!board) return LIB_NO_BOARD_REG32;
    return board::reg_read32(board->window[LIB_WINDOW_CARRIER] + offset);
}

void lib_write_reg32(const board_record* board, u32 offset, u32 value) {
    if (board) board::reg_write32(board->window[LIB_WINDOW_CARRIER] + offset, value);
}

u16 lib_read_reg16(const board_record* board, u32 port) {
    if (!board) return 0;
    // Ports are numbered in 16-bit words, so port 5 lies at byte offset 10 of the window.
    return board::reg_read16(board->window[LIB_WINDOW_PORTS] + 2 * port);
}

void lib_write_reg16(const board_record* board, u32 port, u16 value) {
    if (board) board::reg_write16(board->window[LIB_WINDOW_PORTS] + 2 * port, value);
}

void lib_delay_us(u32 us) {
    u32 counter = lib_state().os_timer_counter;
    // Converts to timer ticks at about 3.69 per microsecond, rounding down: 1 us gives 3 ticks, 10
    // us gives 36. The product fits 32 bits up to 1138041 us; longer waits would wrap to a shorter
    // one.
    u32 ticks = (us * 3774) / 1024;
    if (!counter || ticks == 0) return;
    u32 start = board::reg_read32(counter);
    // The unsigned difference stays right when the counter wraps past zero during the wait. This
    // is a busy loop that never yields the processor by itself.
    while (board::reg_read32(counter) - start < ticks) {}
}

// ---- Configuration space ----

error_code op_config_read(board_record* board, u16 address, u16 reg, u16* value) {
    if (!config_mapped(board)) return ERR_DRIVER_NOT_OPEN;
    *value = board::reg_read16(reg16_at(board, address, reg));
    // The value is stored before the check, so on an error the caller's variable holds whatever
    // the failed cycle returned and must not be used.
    return bus_check(board);
}

error_code op_config_write(board_record* board, u16 address, u16 reg, u16 value) {
    if (!config_mapped(board)) return ERR_DRIVER_NOT_OPEN;
    board::reg_write16(reg16_at(board, address, reg), value);
    return bus_check(board);
}

error_code lib_config_read_byte(board_record* board, u16 address, u16 reg, u8* value) {
    if (!config_mapped(board)) return ERR_DRIVER_NOT_OPEN;
    lib_read_reg32(board, 0);
    *value = board::reg_read8(byte_at(board, address, reg));
    return bus_check(board);
}

error_code lib_config_write_byte(board_record* board, u16 address, u16 reg, u8 value) {
    if (!config_mapped(board)) return ERR_DRIVER_NOT_OPEN;
    board::reg_write8(byte_at(board, address, reg), value);
    // Reading the module back makes sure the write has reached it.
    board::reg_read8(byte_at(board, address, LIB_BYTE_READ_BACK));
    return bus_check(board);
}

error_code op_port1_read(board_record* board, u32 port, u32 size, u16* data) {
    // Alignment is tested before the size, so size 4 on an address that is only 2-aligned gives
    // ERR_NO_OS_KIND and on a 4-aligned one ERR_NOT_IMPLEMENTED. The test for 0 avoids a division
    // by zero; size 0 then ends as not implemented.
    if (size != 0 && addr_of(data) % size != 0) return ERR_NO_OS_KIND;
    if (size != 2) return ERR_NOT_IMPLEMENTED;
    *data = lib_read_reg16(board, static_cast<u16>(port));
    return ERR_OK;
}

error_code op_port1_write(board_record* board, u32 port, u32 size, const u16* data) {
    if (size != 0 && addr_of(data) % size != 0) return ERR_NO_OS_KIND;
    if (size != 2) return ERR_NOT_IMPLEMENTED;
    lib_write_reg16(board, static_cast<u16>(port), *data);
    return ERR_OK;
}

// ---- Transfers ----

error_code op_eeprom_read(board_record* board, u16 address, u32 offset, u16 count, u8* buffer) {
    if (beyond_address_space(offset, count)) return lib_fail(ERR_PARAM_4);
    transfer_guard lock(board);
    u8 device = 0, shadow = 0;
    if (error_code r = prologue(board, address, transfer_kind::eeprom_read, &device, &shadow))
        return r;
    i2c_master bus(board, address, shadow);
    if (error_code r = address_device(board, address, bus, device)) return r;
    // A zero count still addresses the device, so it tells whether the EEPROM answers and waits
    // out a running write cycle.
    if (count == 0) return finish(board, address, bus, ERR_OK);
    bus.write(static_cast<u8>(offset >> 8));
    if (!bus.write(static_cast<u8>(offset)))
        return finish(board, address, bus, lib_fail(ERR_EEPROM_ACCESS));
    // The two offset bytes have set the EEPROM's address counter. The repeated start then turns
    // the direction round, with bit 0 of the device address set for reading, and the data comes
    // from that offset on.
    bus.start();
    if (!bus.write(static_cast<u8>(device | 1)))
        return finish(board, address, bus, lib_fail(ERR_EEPROM_ACCESS));
    // Each byte but the last is acknowledged: a count of 3 calls read(true), read(true),
    // read(false).
    for (u16 i = 0; i < count; ++i) buffer[i] = bus.read(i + 1 < count);
    return finish(board, address, bus, ERR_OK);
}

error_code op_eeprom_write(board_record* board, u16 address, u32 offset, u16 count,
                           const u8* buffer) {
    if (beyond_address_space(offset, count)) return lib_fail(ERR_PARAM_4);
    transfer_guard lock(board);
    u8 device = 0, shadow = 0;
    if (error_code r = prologue(board, address, transfer_kind::eeprom_write, &device, &shadow))
        return r;
    i2c_master bus(board, address, shadow);
    if (error_code r = address_device(board, address, bus, device)) return r;
    if (count == 0) return finish(board, address, bus, ERR_OK);
    u32 done = 0;
    while (done < count) {
        u32 at = offset + done;
        u32 chunk = count - done;
        if (chunk > EEPROM_PAGE_SIZE) chunk = EEPROM_PAGE_SIZE;
        // A write running past a page end would wrap to the start of that page, so each chunk
        // stops there. With pages of P bytes, P at least 10, offset P-6 and count 10 write 6 bytes
        // up to the page end, then 4 at offset P.
        u32 page_end = (at / EEPROM_PAGE_SIZE + 1) * EEPROM_PAGE_SIZE;
        if (at + chunk > page_end) chunk = page_end - at;
        // The first page was addressed by the prologue; each later one waits
        // here for the write cycle of the page before it.
        if (done > 0)
            if (error_code r = address_device(board, address, bus, device)) return r;
        bus.write(static_cast<u8>(at >> 8));
        if (!bus.write(static_cast<u8>(at))) return lib_fail(ERR_EEPROM_ACCESS);
        for (u32 i = 0; i < chunk; ++i)
            if (!bus.write(buffer[done + i]))
                return finish(board, address, bus, lib_fail(ERR_EEPROM_ACCESS));
        bus.stop();  // starts the EEPROM's write cycle
        done += chunk;
    }
    // The last chunk has already sent its stop, so only the busy byte is freed. The last write
    // cycle may still be running on return; the next transfer waits for it in its addressing loop.
    lib_config_write_byte(board, address, MREG_SEMAPHORE, 0);
    return ERR_OK;
}

error_code op_i2c_access(board_record* board, u16 address, u8 device, u16 write_count,
                         const u8* write_data, u16 read_count, u8* read_buffer) {
    if (error_code pending = lib_get_pending_error()) return pending;
    if (read_count > I2C_COUNT_LIMIT) return lib_fail(ERR_IN_PARAM_COUNT);
    if (write_count > I2C_COUNT_LIMIT) return lib_fail(ERR_OUT_PARAM_COUNT);
    transfer_guard lock(board);
    u8 unused = 0, shadow = 0;
    if (error_code r = prologue(board, address, transfer_kind::i2c, &unused, &shadow)) return r;
    i2c_master bus(board, address, shadow);
    // Bit 0 is the direction, so callers may pass either form: 0xA0 and 0xA1 both write with 0xA0
    // and read with 0xA1.
    u8 write_address = static_cast<u8>(device & 0xFE);
    if (error_code r = address_device(board, address, bus, write_address)) return r;
    for (u16 i = 0; i < write_count; ++i)
        if (!bus.write(write_data[i]))
            return finish(board, address, bus, lib_fail(ERR_EEPROM_ACCESS));
    error_code result = ERR_OK;
    // The device has been addressed for writing even when write_count is 0. Reading needs a
    // repeated start, which keeps a register number just written in force for the read.
    if (read_count > 0) {
        bus.start();
        if (!bus.write(static_cast<u8>(write_address | 1)))
            result = ERR_EEPROM_ACCESS;
        else
            for (u16 i = 0; i < read_count; ++i) read_buffer[i] = bus.read(i + 1 < read_count);
    }
    return finish(board, address, bus, result);
}

// ---- Identification ----

error_code op_module_ident(board_record* board, u16 address, module_ident_record* ident) {
    u8 busy = 0;
    // This read also tests for presence: at an empty position bus_check reports ERR_NO_MODULE
    // here, before a whole EEPROM transfer is tried.
    if (error_code r = lib_config_read_byte(board, address, MREG_SEMAPHORE, &busy)) return r;
    ident->type = 0xF00D;
    ident->variant = 0xBAAD;
    ident->word4 = 0xBAAD;
    lib_config_write_byte(board, address, MREG_SEMAPHORE, 0);
    u8 e[IDENT_BYTES];
    if (error_code r = read_eeprom(board, address, 0, IDENT_BYTES, e)) return r;
    u16 type = get16(e + 12), variant = get16(e + 14);
    // The EEPROM header is believed only if its type is neither 0 nor erased (0xFFFF) and its
    // variant is not erased. Otherwise the configuration registers below supply the identity.
    if (type != 0 && type != 0xFFFF && variant != 0xFFFF) {
        ident->type = type;
        ident->variant = variant;
        ident->word4 = get16(e + 10);
        // The low byte becomes a letter by adding 0x40: a stored 0x0102 gives 0x0142, letter B
        // with high byte 1.
        ident->revision = static_cast<u16>(get16(e + 16) + 0x40);
        ident->zero = 0;
        ident->flags = 0;
        return ERR_OK;
    }
    u16 v = 0;
    if (error_code r = op_config_read(board, address, MREG_TYPE, &v)) return r;
    // This result is not stored as pending. op_module_map counts such a position as occupied,
    // since something answered there.
    if (v == 0) return ERR_MODULE_UNKNOWN;
    ident->type = v == CPU_TYPE_IN_REGISTER ? CPU_TYPE : v;
    if (error_code r = op_config_read(board, address, MREG_VARIANT, &v)) return r;
    u8 byte = 0;
    if (error_code r = read_eeprom(board, address, 15, 1, &byte)) return r;
    // The register gives the low part and EEPROM byte 15 the high byte: 2 and 1 make 0x0102.
    ident->variant = static_cast<u16>(v + byte * 256);
    if (error_code r = op_config_read(board, address, MREG_REVISION, &v)) return r;
    // Bits 3 to 7 of the register hold the number of the letter: 0x0010 gives 2 and so 0x42. With
    // 3 in EEPROM byte 17 the revision becomes 0x0342, while an erased 0xFF there leaves the high
    // byte 0.
    ident->revision = static_cast<u16>(0x40 + ((v >> 3) & 0x1F));
    if (error_code r = read_eeprom(board, address, 17, 1, &byte)) return r;
    if (byte != 0xFF) ident->revision = static_cast<u16>(ident->revision | (byte << 8));
    ident->zero = 0;
    ident->word4 = 0;
    ident->flags = 0;
    return ERR_OK;
}

// An empty position is a clear bit: its 0x0502 is cleared and the scan goes
// on, so that a board with gaps gives the map of the modules it holds.
error_code op_module_map(board_record* board, u16* map) {
    // One word per 16 addresses, one bit per address: 0x23 sets bit 3 of word 2. The caller's map
    // must hold 16 words and is written only after the full scan, so an aborted scan leaves it as
    // it was.
    u16 found[16] = {};
    for (u32 a = 0; a < 256; ++a) {
        module_ident_record ident{};
        error_code r = op_module_ident(board, static_cast<u16>(a), &ident);
        if (r == ERR_OK || r == ERR_MODULE_UNKNOWN) {
            found[a >> 4] = static_cast<u16>(found[a >> 4] | (1u << (a & 15)));
        } else if (r == ERR_NO_MODULE) {
            // The stored error has to go, or the EEPROM read at the next address would return it
            // at once instead of reading.
            lib_set_pending_error(ERR_OK);
        } else {
            return r;
        }
    }
    std::memcpy(map, found, sizeof found);
    return ERR_OK;
}

u16 lib_read_module_type(u16 board, u16 slot, u16 layer) {
    u8 type[2];
    if (kob_read_eeprom(board, slot, layer, EEPROM_TYPE_WORD, 2, type) != ERR_OK) {
        // The failure is reported only through 0xFFFF, which is also what an erased type word
        // reads as, so callers cannot tell the two apart.
        lib_set_pending_error(ERR_OK);
        return 0xFFFF;
    }
    return get16(type);
}

error_code op_board_info(board_record* board, board_info* info) {
    u16 type = 0xFFFF, variant = 0, slot = CPU_SLOTS[3];
    for (u16 s : CPU_SLOTS) {
        u16 v = 0;
        if (kob_read_config_reg(board->number, s, 0, PROBE_REGISTER, &v) != ERR_OK) {
            lib_set_pending_error(ERR_OK);
            continue;
        }
        slot = s;
        // Slot 13 gets its fixed type without an EEPROM read. When no slot answers, this line is
        // never reached and the type stays 0xFFFF.
        type = s == BOX_CPU_SLOT ? BOX_CPU_TYPE : lib_read_module_type(board->number, s, 0);
        break;
    }
    u8 area[PRODUCTION_SIZE];
    u32 production = 0;
    // The production area is optional: if it cannot be read, production and variant stay 0 and the
    // call still succeeds, with the pending error cleared at the end.
    if (kob_read_eeprom_area(board->number, slot, 0, PRODUCTION_AREA, 0, PRODUCTION_SIZE, area) ==
        ERR_OK) {
        production = get32(area + 2);
        if (get16(area) >= PRODUCTION_VARIANT_FORMAT) variant = area[21];
    }
    info->cpu_type = type;
    info->variant = variant;
    info->zero = 0;
    info->production = production;
    lib_set_pending_error(ERR_OK);
    return ERR_OK;
}

// ---- Exports ----

namespace {

// The board lookup and driver-open check of the module exports.
error_code module_board(u16 number, board_record** out) {
    board_record* b = lib_find_board(number);
    if (!b) return lib_fail(ERR_NO_BOARD);
    if (error_code r = lib_check_driver_open()) return r;
    *out = b;
    return ERR_OK;
}

}  // namespace

CE_EXPORT u32 kob_get_board_info(u16 board, board_info* info) {
    board_record* b = nullptr;
    if (error_code r = module_board(board, &b)) return r;
    return b->ops.board_info(b, info);
}

CE_EXPORT u32 kob_find_modules(u16 board, u16* map) {
    if (error_code r = lib_driver_open_status()) return r;
    board_record* b = lib_find_board(board);
    if (!b) return ERR_NO_BOARD;
    if (error_code r = lib_check_driver_open()) return r;
    return b->ops.module_map(b, map);
}

CE_EXPORT u32 kob_get_module_info(u16 board, u16 slot, u16 layer, module_info* info) {
    board_record* b = nullptr;
    if (error_code r = module_board(board, &b)) return r;
    u8 word[2];
    // Asking for module information can write to the EEPROM: a type word of 0x0500 is replaced by
    // 0x00EE. This has to come before the identification below, which then reports the new type.
    if (kob_read_eeprom(board, slot, layer, EEPROM_TYPE_WORD, 2, word) == ERR_OK &&
        get16(word) == OLD_TYPE_WORD) {
        // The header CRC follows the rewrite when it was valid before it, so
        // that the EEPROM still validates afterwards.
        bool sealed = kob_validate_eeprom(board, slot, layer) == ERR_OK;
        const u8 updated[2] = {static_cast<u8>(NEW_TYPE_WORD), static_cast<u8>(NEW_TYPE_WORD >> 8)};
        if (kob_write_eeprom(board, slot, layer, EEPROM_TYPE_WORD, 2, updated) == ERR_OK && sealed)
            kob_checksum_eeprom(board, slot, layer);
    }
    module_ident_record ident{};
    if (error_code r = b->ops.module_ident(b, lib_encode_bus_address(slot, layer), &ident))
        return r;
    // An empty high byte may come from the register fallback, which skips an erased byte 17. It is
    // then taken from the EEPROM as it stands, and the letter in the low byte is kept.
    if (!(ident.revision & 0xFF00)) {
        u8 rev[2];
        if (error_code r = static_cast<error_code>(
                kob_read_eeprom(board, slot, layer, EEPROM_REVISION, 2, rev)))
            return r;
        ident.revision = static_cast<u16>((ident.revision & 0x00FF) | (rev[1] << 8));
    }
    info->type = ident.type;
    // Only the low byte of the variant fits here: 0x0102 is reported as 2.
    info->variant = static_cast<u8>(ident.variant);
    info->zero3 = 0;
    info->zero4 = ident.zero;
    info->revision = ident.revision;
    info->word4 = ident.word4;
    info->flags = ident.flags;
    return ERR_OK;
}

CE_EXPORT u32 kob_get_module_info_ex(u16 board, u16 slot, u16 layer, module_info* info,
                                     u32* production1, u32* production2, char* name) {
    // On this failure the production numbers and the name are left unwritten, so the caller may
    // read them only after a result of 0.
    if (u32 r = kob_get_module_info(board, slot, layer, info)) return r;
    kob_open_eeprom(board, slot, layer, 0);
    u8 area[PRODUCTION_SIZE];
    if (kob_read_eeprom_area(board, slot, layer, PRODUCTION_AREA, 0, PRODUCTION_SIZE, area) !=
        ERR_OK) {
        *production1 = 0xFFFFFFFF;
        *production2 = 0;
        name[0] = 0;
    } else {
        *production1 = get32(area + 2);
        *production2 = get32(area + 6);
        u8 c = area[10];
        name[0] = 0;
        // The name counts only if it begins with an ASCII letter; otherwise it stays empty. It
        // takes at most 11 bytes, 10 to 20, so it stops short of the variant in byte 21, and the
        // caller's buffer needs 12 with the terminator.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            u32 n = 0;
            while (n < 11 && area[10 + n]) {
                name[n] = static_cast<char>(area[10 + n]);
                ++n;
            }
            name[n] = 0;
        }
        if (get16(area) >= PRODUCTION_VARIANT_FORMAT) info->zero4 = area[21];
    }
    kob_close_eeprom(board, slot, layer, 0);
    // A module without a readable production area is no failure, so its error must not stay behind
    // to block the next transfer.
    lib_set_pending_error(ERR_OK);
    return ERR_OK;
}

CE_EXPORT u32 kob_access_i2c_device(u16 board, u16 slot, u16 layer, u8 device, u16 write_count,
                                    const u8* write_data, u16 read_count, u8* read_buffer) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    // op_i2c_access refuses to start while an error is pending, so an old one is dropped here;
    // this call then depends only on its own result.
    lib_set_pending_error(ERR_OK);
    if (error_code r = lib_check_driver_open()) return r;
    return b->ops.i2c_access(b, lib_encode_bus_address(slot, layer), device, write_count,
                             write_data, read_count, read_buffer);
}
