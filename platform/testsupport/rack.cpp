/*
 * Turns rack_module records into configuration text. The per-model helpers fill in a record's
 * fixed type, window size and EEPROM size and pass the caller's values through; rack_text then
 * prints the records in list order. Slot, model and type are printed for every module, while an
 * unset optional, a zero size or an empty settings string leaves its line out.
 */
#include "testsupport/rack.h"

#include <cstdio>

namespace testsupport {

namespace {

// Pads to at least four digits, so 0x32 becomes 0x0032; larger values simply widen, and a full
// 32-bit value still fits the buffer.
std::string hex(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04X", static_cast<unsigned>(v));
    return b;
}

}  // namespace

std::string rack_text(std::initializer_list<rack_module> modules) {
    // The numbering key has to stand before [cpu], because in TOML a key belongs to the last table
    // header above it.
    std::string t = "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\n";
    for (const rack_module& m : modules) {
        // Each [[module]] header starts a new array element that owns the keys up to the next
        // header. The model name and the settings body go in unescaped, so they must already be
        // valid TOML.
        t += "[[module]]\nslot = " + std::to_string(m.slot) + "\nlayer = 0\nmodel = \"" + m.model +
             "\"\ntype = " + hex(m.type) + "\n";
        // Presence is tested, not value: a variant of 0, as opto_module sets, is still written as
        // 0x0000.
        if (m.variant) t += "variant = " + hex(*m.variant) + "\n";
        if (m.revision) t += "revision = " + std::to_string(*m.revision) + "\n";
        if (m.window_size)
            t += "windows = [{ kind = \"fixed\", base = " + hex(m.window_base) +
                 ", size = " + std::to_string(m.window_size) + " }]\n";
        if (m.eeprom_size)
            t += "eeprom = { type = 2, size = " + std::to_string(m.eeprom_size) + " }\n";
        if (!m.settings.empty()) t += "settings = { " + m.settings + " }\n";
    }
    return t;
}

// Slot 5 gives the window base 0x0900 + 0x20 * 3 = 0x0960. The slot must be at least 2, or the
// unsigned subtraction wraps.
rack_module a32_module(u32 slot, u32 variant, u32 revision, std::string settings) {
    return {.slot = slot,
            .model = "a32",
            .type = 0x32,
            .variant = variant,
            .revision = revision,
            .window_base = 0x0900 + 0x20 * (slot - 2),
            .window_size = 32,
            .eeprom_size = 8192,
            .settings = std::move(settings)};
}

rack_module a28_module(u32 slot, u32 variant, u32 revision, u32 base, std::string settings) {
    return {.slot = slot,
            .model = "a28",
            .type = 0x28,
            .variant = variant,
            .revision = revision,
            .window_base = base,
            .window_size = 64,
            .settings = std::move(settings)};
}

rack_module opto_module(u32 slot, u32 type, u32 variant, u32 base, std::string settings) {
    return {.slot = slot,
            .model = "opto",
            .type = type,
            .variant = 0,
            .revision = variant,
            .window_base = base,
            .window_size = 32,
            .eeprom_size = 8192,
            .settings = std::move(settings)};
}

rack_module a10_module(u32 slot, u32 variant, u32 revision, u32 base) {
    return {.slot = slot,
            .model = "a10",
            .type = 0x10,
            .variant = variant,
            .revision = revision,
            .window_base = base,
            .window_size = 16,
            .eeprom_size = 8192};
}

rack_module a2b_module(u32 slot, u32 base) {
    return {.slot = slot,
            .model = "a2b",
            .type = 0x2B,
            .variant = 0,
            .revision = 2,
            .window_base = base,
            .window_size = 256,
            .eeprom_size = 8192};
}

rack_module a36_module(u32 slot, u32 variant, u32 revision, u32 base, u16 ident,
                       std::string settings) {
    // The identity travels as a settings key in decimal: 0x0401 becomes "ident = 1025". The
    // caller's settings must not repeat the key, since TOML refuses duplicates.
    std::string body = "ident = " + std::to_string(ident);
    if (!settings.empty()) body += ", " + settings;
    return {.slot = slot,
            .model = "a36",
            .type = 0x36,
            .variant = variant,
            .revision = revision,
            .window_base = base,
            .window_size = 128,
            .eeprom_size = 8192,
            .settings = std::move(body)};
}

rack_module a20_module(u32 slot, u32 revision, u32 base, std::string settings) {
    // Revision 2 gives "cfg8 = 512", the low byte zero. The record's own revision and variant stay
    // unset, so neither line is printed.
    std::string body = "cfg8 = " + std::to_string(revision << 8);
    if (!settings.empty()) body += ", " + settings;
    return {.slot = slot,
            .model = "a20",
            .type = 0x20,
            .window_base = base,
            .window_size = 16,
            .eeprom_size = 8192,
            .settings = std::move(body)};
}

}  // namespace testsupport
