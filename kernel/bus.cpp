// Module bus access: registers, I/O, I2C and EEPROMs, identification,
// interrupt lines and windows.
#include "bus.h"

#include <algorithm>

#include "board/access.h"
#include "board/addrmap.h"
#include "console.h"
#include "irq.h"
#include "peku/slot_address.h"

namespace {

constexpr u32 SEMAPHORE_READS = 1000;
constexpr u32 ACK_ATTEMPTS = 1000;
constexpr u32 I2C_DELAY_US = 5;
constexpr u32 EEPROM_PAGE = 32;
constexpr u32 AE_WRITE_CHUNK = 30;
constexpr u32 AE_READ_CHUNK = 200;
// The longest EEPROM transfer and the longest I2C length word.
constexpr u32 K_EEPROM_LENGTH_MAX = 0xFFFF;

// A module position that ends its slot's layers, as a bus time-out does.
constexpr error_code K_ERR_POSITION_EMPTY = ERR_NO_MODULE;

constexpr u32 WINDOW_FIRST_BASE = 1024;
constexpr u32 WINDOW_LAST_BASE = 0x7FFF;

u32 reg16_address(u8 a, u8 r) {
    return board::MODULE_REG16_BASE + ((static_cast<u32>(a) << 8) | r) * 2;
}
u32 reg8_address(u8 a, u8 r) {
    return board::MODULE_REG8_BASE + ((static_cast<u32>(a) << 8) | r) * 4;
}

// After every module access: a set time-out flag is cleared (three writes)
// and reported.
error_code check_timeout() {
    const u32 status = board::CARRIER_BASE + CARRIER_STATUS;
    if (!(board::reg_read32(status) & CARRIER_STATUS_TIMEOUT)) return 0;
    for (int i = 0; i < 3; ++i) board::reg_write32(status, CARRIER_STATUS_TIMEOUT);
    return K_ERR_BUS_TIMEOUT;
}

// The bit-banged master on a module's I2C port. It keeps a shadow of the
// byte it last wrote and changes one line at a time, each change followed
// by the I2C delay.
class i2c_master {
  public:
    explicit i2c_master(u8 a) : a_(a) {}

    // The module's bus semaphore: register 16 must read 0 within 1000 reads.
    error_code take() {
        u8 v = 0xFF;
        for (u32 i = 0; i < SEMAPHORE_READS; ++i) {
            if (error_code e = k_read_module_reg8(a_, MREG_SEMAPHORE, &v)) return e;
            if (v == 0) break;
        }
        if (v != 0) return K_ERR_BUS_SEMAPHORE;
        shadow_ = I2C_IDLE;
        k_write_module_reg8(a_, MREG_I2C, shadow_);
        stopped_ = true;
        return 0;
    }
    // Every exit after take: the bus stopped and the semaphore given back.
    error_code give(error_code result) {
        if (!stopped_) stop();
        k_write_module_reg8(a_, MREG_SEMAPHORE, 0);
        return result;
    }

    void start() {
        sda(true);
        scl(true);
        sda(false);
        scl(false);
        stopped_ = false;
    }
    void stop() {
        sda(false);
        scl(true);
        sda(true);
        stopped_ = true;
    }
    // True when the byte was acknowledged.
    bool write(u8 b) {
        for (int i = 7; i >= 0; --i) {
            sda((b >> i) & 1);
            scl(true);
            scl(false);
        }
        sda(true);
        k_delay_us(I2C_DELAY_US);
        k_delay_us(I2C_DELAY_US);
        scl(true);
        const bool ack = !sda_in();
        scl(false);
        sda(false);
        return ack;
    }
    u8 read(bool ack) {
        sda(true);
        u8 v = 0;
        for (int i = 7; i >= 0; --i) {
            scl(true);
            v = static_cast<u8>((v << 1) | (sda_in() ? 1 : 0));
            scl(false);
        }
        if (ack) sda(false);
        scl(true);
        scl(false);
        sda(false);
        return v;
    }
    // Addresses a device after a start; a device that does not answer (an
    // EEPROM inside its write cycle) is asked again, up to 1000 times.
    bool address(u8 device) {
        for (u32 attempt = 1;; ++attempt) {
            if (write(device)) return true;
            if (attempt >= ACK_ATTEMPTS) return false;
            stop();
            start();
        }
    }

  private:
    void set(u8 bit, bool on) {
        shadow_ = on ? static_cast<u8>(shadow_ | bit) : static_cast<u8>(shadow_ & ~bit);
        k_write_module_reg8(a_, MREG_I2C, shadow_);
        k_delay_us(I2C_DELAY_US);
    }
    void sda(bool on) { set(I2C_SDA_OUT, on); }
    void scl(bool on) { set(I2C_SCL, on); }
    bool sda_in() {
        u8 v = 0;
        k_read_module_reg8(a_, MREG_I2C, &v);
        return (v & I2C_SDA_IN) != 0;
    }

    u8 a_;
    u8 shadow_ = I2C_IDLE;
    bool stopped_ = true;
};

// The sending of an EEPROM address, high byte first.
bool send_address(i2c_master& m, u32 address) {
    return m.write(static_cast<u8>(address >> 8)) && m.write(static_cast<u8>(address));
}

// The usable lines of the extended form's selector (bits 1-2).
u16 extended_lines(u16 raw) {
    switch ((raw >> 1) & 3) {
        case 1: return 0xFFFF;
        case 2: return 0x00FF;
        case 3: return 0xFF00;
        default: return 0;
    }
}

u16 group_of_id(u16 id) {
    switch (id) {
        case 11:
        case 12: return 2;
        case 14: return 3;
        case 0x600: return 4;
        default: return 0;
    }
}

// Module positions in the window scan order of the bus mode. f(slot code,
// layer) returns false when the probe failed; in linear mode that ends the
// slot code's layers.
template <typename F>
void for_each_window_position(F f) {
    if (g_bus_mode == K_BUS_MODE_BOX) {
        for (u8 group = 1; group <= 4; ++group) {
            for (u8 position = 1; position <= 6; ++position)
                for (u8 layer = 0; layer <= 4; ++layer)
                    f(static_cast<u8>((group << 4) | position), layer);
            f(static_cast<u8>((group << 4) | 0x0F), 0);
        }
        return;
    }
    for (u8 slot = 0; slot < 16; ++slot)
        for (u8 layer = 0; layer < 16; ++layer)
            if (!f(slot, layer)) break;
}

void put16(u8* out, u16 v) {
    if (out) k_put16(out, v);
}

}  // namespace

bool k_is_controller_id(u16 id) { return id == 11 || id == 12 || id == 14 || id == 0x600; }

u8 k_bus_address(u16 slot_code, u16 layer) {
    return static_cast<u8>(peku::slot_address(g_bus_mode, slot_code, layer));
}
u16 k_bus_address_slot(u16 address) { return peku::slot_of_address(g_bus_mode, address); }
u16 k_bus_address_layer(u16 address) { return peku::layer_of_address(g_bus_mode, address); }

// ---- registers and I/O -------------------------------------------------------

error_code k_read_module_reg(u8 a, u8 r, u16* out) {
    *out = board::reg_read16(reg16_address(a, r));
    return check_timeout();
}

error_code k_write_module_reg(u8 a, u8 r, u16 value) {
    board::reg_write16(reg16_address(a, r), value);
    return check_timeout();
}

error_code k_read_module_reg8(u8 a, u8 r, u8* out) {
    *out = board::reg_read8(reg8_address(a, r));
    return check_timeout();
}

error_code k_write_module_reg8(u8 a, u8 r, u8 value) {
    board::reg_write8(reg8_address(a, r), value);
    return check_timeout();
}

error_code k_read_io_byte(u32 p, u8* out) {
    *out = board::reg_read8(board::MODULE_IO8_BASE + p * 4);
    return check_timeout();
}
error_code k_read_io_word(u32 p, u16* out) {
    *out = board::reg_read16(board::MODULE_IO16_BASE + p * 2);
    return check_timeout();
}
error_code k_read_io_dword(u32 p, u32* out) {
    *out = board::reg_read32(board::MODULE_IO32_BASE + p * 4);
    return check_timeout();
}
error_code k_write_io_byte(u32 p, u8 value) {
    board::reg_write8(board::MODULE_IO8_BASE + p * 4, value);
    return check_timeout();
}
error_code k_write_io_word(u32 p, u16 value) {
    board::reg_write16(board::MODULE_IO16_BASE + p * 2, value);
    return check_timeout();
}
error_code k_write_io_dword(u32 p, u32 value) {
    board::reg_write32(board::MODULE_IO32_BASE + p * 4, value);
    return check_timeout();
}

void k_delay_us(u32 n) {
    const u32 ticks = (n * 3775u) >> 10;
    if (ticks == 0) return;
    const u32 start = k_ost_counter();
    while (k_ost_counter() - start < ticks) {}
}

// ---- I2C and EEPROMs ---------------------------------------------------------

error_code k_i2c_transfer(u8 a, u8 device, u32 wlen, const u8* data, u32 rlen, u8* buffer) {
    if (rlen >= K_I2C_LIMIT) return K_ERR_READ_TOO_LONG;
    if (wlen >= K_I2C_LIMIT) return K_ERR_WRITE_TOO_LONG;
    i2c_master m(a);
    if (error_code e = m.take()) return e;
    m.start();
    if (!m.address(static_cast<u8>(device & 0xFE))) return m.give(K_ERR_NO_ACK);
    for (u32 i = 0; i < wlen; ++i)
        if (!m.write(data[i])) return m.give(K_ERR_NO_ACK);
    if (rlen) {
        m.start();
        if (!m.write(static_cast<u8>(device | 1))) return m.give(K_ERR_NO_ACK);
        for (u32 i = 0; i < rlen; ++i) buffer[i] = m.read(i + 1 < rlen);
    }
    return m.give(0);
}

error_code k_eeprom_read(u8 a, u32 address, u32 length, u8* buffer) {
    i2c_master m(a);
    if (error_code e = m.take()) return e;
    m.start();
    if (!m.address(K_EEPROM_A0)) return m.give(K_ERR_NO_ACK);
    if (length == 0) return m.give(0);
    if (!send_address(m, address)) return m.give(K_ERR_NO_ACK);
    m.start();
    if (!m.write(K_EEPROM_A0 | 1)) return m.give(K_ERR_NO_ACK);
    for (u32 i = 0; i < length; ++i) buffer[i] = m.read(i + 1 < length);
    return m.give(0);
}

error_code k_eeprom_write(u8 a, u32 address, u32 length, const u8* data) {
    i2c_master m(a);
    if (error_code e = m.take()) return e;
    for (u32 done = 0; done < length;) {
        const u32 at = address + done;
        const u32 n = std::min(EEPROM_PAGE - at % EEPROM_PAGE, length - done);
        m.start();
        // Polling the device also waits out the previous page's write cycle.
        if (!m.address(K_EEPROM_A0)) return m.give(K_ERR_NO_ACK);
        if (!send_address(m, at)) return m.give(K_ERR_NO_ACK);
        for (u32 i = 0; i < n; ++i)
            if (!m.write(data[done + i])) return m.give(K_ERR_NO_ACK);
        m.stop();
        done += n;
    }
    return m.give(0);
}

error_code k_eeprom_read_ae(u8 a, u8 device, u32 address, u32 length, u8* buffer) {
    for (u32 done = 0; done < length;) {
        const u32 n = std::min(AE_READ_CHUNK, length - done);
        const u32 at = address + done;
        const u8 head[2] = {static_cast<u8>(at >> 8), static_cast<u8>(at)};
        if (error_code e = k_i2c_transfer(a, device, 2, head, n, buffer + done)) return e;
        done += n;
    }
    return 0;
}

error_code k_eeprom_write_ae(u8 a, u8 device, u32 address, u32 length, const u8* data) {
    for (u32 done = 0; done < length;) {
        const u32 at = address + done;
        // A chunk stays inside one 32-byte page: the device wraps a page
        // write at the page's end, which would overwrite the page's start.
        const u32 n = std::min({AE_WRITE_CHUNK, EEPROM_PAGE - at % EEPROM_PAGE, length - done});
        u8 frame[2 + AE_WRITE_CHUNK];
        frame[0] = static_cast<u8>(at >> 8);
        frame[1] = static_cast<u8>(at);
        std::memcpy(frame + 2, data + done, n);
        if (error_code e = k_i2c_transfer(a, device, 2 + n, frame, 0, nullptr)) return e;
        done += n;
    }
    return 0;
}

namespace {
// The EEPROM routine the module's port register selects.
error_code module_eeprom(u32 slot_code, u32 layer, bool write, u32 address, u32 length,
                         u8* buffer) {
    // The routines move at most a 16-bit length: a longer one is refused,
    // not cut.
    if (length > K_EEPROM_LENGTH_MAX) return K_ERR_PARAM;
    const u8 a = k_bus_address(static_cast<u16>(slot_code), static_cast<u16>(layer));
    u16 port = 0;
    if (error_code e = k_read_module_reg(a, MREG_I2C, &port)) return e;
    address &= 0xFFFF;
    if (port & I2C_DEVICE_AE)
        return write ? k_eeprom_write_ae(a, K_EEPROM_AE, address, length, buffer)
                     : k_eeprom_read_ae(a, K_EEPROM_AE, address, length, buffer);
    return write ? k_eeprom_write(a, address, length, buffer)
                 : k_eeprom_read(a, address, length, buffer);
}
}  // namespace

u32 os_read_module_eeprom(u32 slot_code, u32 layer, u32 address, u32 length, u8* buffer) {
    return module_eeprom(slot_code, layer, false, address, length, buffer);
}

u32 os_write_module_eeprom(u32 slot_code, u32 layer, u32 address, u32 length, const u8* data) {
    return module_eeprom(slot_code, layer, true, address, length, const_cast<u8*>(data));
}

u32 os_module_i2c(u32 slot_code, u32 layer, u32 device, u32 wlen, const u8* data, u32 rlen,
                  u8* buffer) {
    // The lengths are 16-bit words: one above is refused, not cut.
    if (wlen > K_EEPROM_LENGTH_MAX || rlen > K_EEPROM_LENGTH_MAX) return K_ERR_PARAM;
    const u8 a = k_bus_address(static_cast<u16>(slot_code), static_cast<u16>(layer));
    return k_i2c_transfer(a, static_cast<u8>(device), wlen, data, rlen, buffer);
}

// ---- identification and interrupt lines -------------------------------------

error_code k_read_module_id(u8 a, u16* id) {
    u8 sem = 0;
    if (error_code e = k_read_module_reg8(a, MREG_SEMAPHORE, &sem)) return e;
    if (sem == 0) k_write_module_reg8(a, MREG_SEMAPHORE, 0);
    u8 word[2];
    if (error_code e = k_eeprom_read(a, K_EEPROM_ID_ADDRESS, 2, word)) return e;
    const u16 v = k_get16(word);
    if (v != 0 && v != 0xFFFF) {
        *id = v;
        return 0;
    }
    u16 type = 0;
    if (error_code e = k_read_module_reg(a, MREG_TYPE, &type)) return e;
    if (type == 0) return K_ERR_NO_MODULE_ID;
    *id = type == 6 ? 0x600 : type;
    return 0;
}

error_code k_read_irq_config(u8 a, irq_config* out) {
    irq_config c{};
    c.address = a;
    c.reg = MREG_IRQ_CONFIG;
    if (error_code e = k_read_module_reg(a, MREG_IRQ_CONFIG, &c.raw)) return e;
    if (error_code e = k_read_module_id(a, &c.id)) return e;
    c.configured = c.raw & IRQ_CONFIGURED;
    if (c.raw & IRQ_EXTENDED) {
        c.group = (c.raw >> 4) & 15;
        c.line = extended_lines(c.raw);
    } else {
        c.line = (c.raw >> 4) & 15;
        c.group = (c.raw >> 8) & 15;
    }
    if (!c.configured) {
        c.group = group_of_id(c.id);
        c.line = (c.raw & IRQ_EXTENDED) ? extended_lines(c.raw) : 0;
    }
    // The carrier hands out only these lines, configured or not.
    if (c.id == 0x600 && (c.raw & IRQ_EXTENDED)) c.line &= 0x3F3F;
    *out = c;
    return 0;
}

error_code k_write_irq_config(const irq_config& c) {
    const u8 a = static_cast<u8>(c.address);
    const u16 value = static_cast<u16>((c.group << 8) | ((c.line & 15) << 4) | IRQ_CONFIGURED);
    u16 old = 0, back = 0;
    if (error_code e = k_read_module_reg(a, MREG_IRQ_CONFIG, &old)) return e;
    if (error_code e = k_write_module_reg(a, MREG_IRQ_CONFIG, value)) return e;
    if (error_code e = k_read_module_reg(a, MREG_IRQ_CONFIG, &back)) return e;
    if ((back ^ value) & ~IRQ_UNCOMPARED) {
        k_write_module_reg(a, MREG_IRQ_CONFIG, old);
        return K_ERR_IRQ_LINE;
    }
    return 0;
}

error_code k_scan_modules(controller_list* out) {
    out->count = 0;
    for (u16 slot = 0; slot < 16; ++slot) {
        for (u16 layer = 0; layer < 16; ++layer) {
            const u8 a = k_bus_address(slot, layer);
            u16 id = 0;
            const error_code e = k_read_module_id(a, &id);
            if (e == K_ERR_BUS_TIMEOUT || e == K_ERR_POSITION_EMPTY) break;
            if (e == K_ERR_NO_MODULE_ID) continue;
            if (e) return e;
            if (k_is_controller_id(id) && out->count < 256) out->address[out->count++] = a;
        }
    }
    return 0;
}

error_code k_collect_irq_lines(const controller_list& list, u16* group, u16* mask) {
    *group = 3;
    *mask = 0xFFFF;
    for (u32 i = 0; i + 1 < list.count; ++i) {
        irq_config c;
        if (error_code e = k_read_irq_config(list.address[i], &c)) return e;
        if (c.id == 14) continue;
        if (!(c.id == 0x600 && *group == 2)) *group = c.group;
        *mask &= c.line;
    }
    return 0;
}

namespace {
// A controller that was not configured takes the group, keeps the lines the
// kernel has enabled in its line mask, and is marked configured.
error_code configure_controller(const irq_config& ctl, u16 group) {
    const u8 a = static_cast<u8>(ctl.address);
    if (error_code e = k_write_module_reg(a, MREG_LINE_ENABLE, g_line_mask)) return e;
    return k_write_module_reg(a, MREG_IRQ_CONFIG,
                              static_cast<u16>((group << 4) | ctl.raw | IRQ_CONFIGURED));
}

// The lines of mask in the order they are tried.
u32 candidate_lines(u16 mask, u8* order) {
    u32 n = 0;
    const u16 in_use = mask & g_line_mask;
    if (mask & ~in_use) {
        for (u8 l = 0; l < K_SLOT_LINES; ++l)
            if ((mask & ~in_use) & (1u << l)) order[n++] = l;
        for (u8 l = 0; l < K_SLOT_LINES; ++l)
            if (in_use & (1u << l)) order[n++] = l;
        return n;
    }
    // Every line in use: the least used first, lower lines first among equals.
    for (u8 l = 0; l < K_SLOT_LINES; ++l)
        if (mask & (1u << l)) order[n++] = l;
    std::stable_sort(order, order + n,
                     [](u8 x, u8 y) { return g_slot_lines[x].count < g_slot_lines[y].count; });
    return n;
}

error_code assign_irq(u16 module, u16 controller, u16* line) {
    const u8 carrier = spb_get8(SPB_CARRIER_BUS_ADDRESS);
    if (controller != 0xFFFF && controller != carrier) return K_ERR_FOREIGN_CONTROLLER;
    irq_config c, m;
    if (error_code e = k_read_irq_config(carrier, &c)) return e;
    if (error_code e = k_read_irq_config(static_cast<u8>(module), &m)) return e;
    if (k_is_controller_id(m.id) || (m.raw & IRQ_CONTROLLER) || !(c.raw & IRQ_CONTROLLER))
        return K_ERR_IRQ_LINE;
    if (m.configured) {
        if (c.configured) {
            if (c.group != m.group) return K_ERR_IRQ_LINE;
            *line = m.line;
            return 0;
        }
        *line = m.line;
        return configure_controller(c, m.group);
    }
    controller_list list;
    if (error_code e = k_scan_modules(&list)) return e;
    u16 group = 0, mask = 0;
    if (error_code e = k_collect_irq_lines(list, &group, &mask)) return e;
    u8 order[K_SLOT_LINES];
    const u32 n = candidate_lines(mask, order);
    m.group = group;
    for (u32 i = 0; i < n; ++i) {
        m.line = order[i];
        const error_code e = k_write_irq_config(m);
        if (e == K_ERR_IRQ_LINE) continue;
        if (e) return e;
        *line = order[i];
        if (!c.configured) return configure_controller(c, group);
        return 0;
    }
    return K_ERR_IRQ_LINE;
}
}  // namespace

u32 os_assign_module_irq(u32 module, u32 controller, u8* line) {
    u16 chosen = K_NO_LINE;
    const error_code e =
        assign_irq(static_cast<u16>(module), static_cast<u16>(controller), &chosen);
    if (e == K_ERR_FOREIGN_CONTROLLER) return e;
    put16(line, chosen);
    return e;
}

// ---- windows -----------------------------------------------------------------

error_code k_probe_module_window(u8 slot_code, u8 layer, window_probe* out) {
    const u8 a = k_bus_address(slot_code, layer);
    *out = {};
    u16 control = 0, control_back = 0;
    if (error_code e = k_read_module_reg(a, MREG_WINDOW, &control)) return e;
    if (error_code e = k_write_module_reg(a, MREG_WINDOW, static_cast<u16>(~control))) return e;
    if (error_code e = k_read_module_reg(a, MREG_WINDOW, &control_back)) return e;
    if (!((control ^ control_back) & 1)) return K_ERR_NO_WINDOW;
    u16 base = 0, base_back = 0;
    if (error_code e = k_read_module_reg(a, MREG_WINDOW_BASE, &base)) return e;
    if (error_code e = k_write_module_reg(a, MREG_WINDOW_BASE, static_cast<u16>(~base))) return e;
    if (error_code e = k_read_module_reg(a, MREG_WINDOW_BASE, &base_back)) return e;
    if (error_code e = k_write_module_reg(a, MREG_WINDOW, static_cast<u16>(control & ~1u)))
        return e;
    const u16 enabled = static_cast<u16>(control | 1);
    if (base_back == base) {  // a fixed base
        out->present = true;
        out->size_mask = (control >> 2) & 0x3F;
        out->base = base;
        return k_write_module_reg(a, MREG_WINDOW, enabled);
    }
    if (!(control & 1)) return 0;  // relocatable and disabled: to be placed
    u16 ones = 0;
    if (error_code e = k_write_module_reg(a, MREG_WINDOW_BASE, 0xFFFF)) return e;
    if (error_code e = k_read_module_reg(a, MREG_WINDOW_BASE, &ones)) return e;
    out->present = true;
    out->size_mask = static_cast<u16>(~ones);
    out->base = base;
    if (error_code e = k_write_module_reg(a, MREG_WINDOW_BASE, base)) return e;
    return k_write_module_reg(a, MREG_WINDOW, enabled);
}

error_code k_assign_module_window(u8 slot_code, u8 layer) {
    window_probe own;
    if (error_code e = k_probe_module_window(slot_code, layer, &own)) return e;
    if (own.present) return 0;
    u32 next = WINDOW_FIRST_BASE;
    for_each_window_position([&](u8 s, u8 l) {
        window_probe p;
        if (k_probe_module_window(s, l, &p)) return false;
        if (p.present) {
            next += p.size_mask;
            if (next % 256) next = (next + 255) & ~255u;
        }
        return true;
    });
    if (next > WINDOW_LAST_BASE) return K_ERR_NO_WINDOW;
    const u8 a = k_bus_address(slot_code, layer);
    if (error_code e = k_write_module_reg(a, MREG_WINDOW_BASE, static_cast<u16>(next))) return e;
    return k_write_module_reg(a, MREG_WINDOW, 1);
}

// ---- register services --------------------------------------------------------

u32 os_read_module_reg(u32 slot_code, u32 layer, u32 r, u8* out) {
    u16 v = 0;
    const error_code e =
        k_read_module_reg(k_bus_address(static_cast<u16>(slot_code), static_cast<u16>(layer)),
                          static_cast<u8>(r), &v);
    put16(out, v);
    return e;
}

u32 os_write_module_reg(u32 slot_code, u32 layer, u32 r, u32 value) {
    return k_write_module_reg(k_bus_address(static_cast<u16>(slot_code), static_cast<u16>(layer)),
                              static_cast<u8>(r), static_cast<u16>(value));
}

namespace {
// Slot 87 takes seven words; callers call it through the seven-word form.
u32 os_module_i2c_entry(u32 slot_code, u32 layer, u32 device, u32 wlen, u32 data, u32 rlen,
                        u32 buffer) {
    return os_module_i2c(slot_code, layer, device, wlen, ptr_at<const u8>(data), rlen,
                         ptr_at<u8>(buffer));
}
}  // namespace

K_OS_CALL(OS_READ_MODULE_REG, os_read_module_reg);
K_OS_CALL(OS_WRITE_MODULE_REG, os_write_module_reg);
K_OS_CALL(OS_READ_MODULE_EEPROM, os_read_module_eeprom);
K_OS_CALL(OS_WRITE_MODULE_EEPROM, os_write_module_eeprom);
K_OS_CALL(OS_ASSIGN_MODULE_IRQ, os_assign_module_irq);
static const ::kdetail::os_call_binder k_os_module_i2c_binding(
    OS_MODULE_I2C,
    reinterpret_cast<os_call_fn>(reinterpret_cast<void (*)()>(&os_module_i2c_entry)));
