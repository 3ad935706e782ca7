// Board configuration texts for the tests: the CPU at slot 0 and a list of
// modules, each on layer 0 of its slot, written as a board.toml would hold
// them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "peku/types.h"

namespace testsupport {

// One module of a rack; what is left unset is left out of the text, so
// that the model's default holds.
struct rack_module {
    u32 slot = 0;
    const char* model = "test";
    u32 type = 0;
    std::optional<u32> variant{};
    std::optional<u32> revision{};
    u32 window_base = 0;     // a fixed window at this base ...
    u32 window_size = 0;     // ... of this size; none when 0
    u32 eeprom_size = 0;     // a type 2 EEPROM of this size; none when 0
    std::string settings{};  // the body of the module's settings table
};

// The configuration text of a linear-numbered board with a CPU of type
// 0x0600 at slot 0 and the modules in the order given.
std::string rack_text(std::initializer_list<rack_module> modules);

// An A32 at slot: its 32-byte fixed window at 0x0900 + 0x20 for each slot
// above 2, and an EEPROM of 8 KiB.
rack_module a32_module(u32 slot, u32 variant, u32 revision, std::string settings = "");

// An A28 at slot with its 64-byte fixed window at base.
rack_module a28_module(u32 slot, u32 variant, u32 revision, u32 base, std::string settings = "");

// A module of the opto-isolated family (type 0x18-0x1D) at slot with its
// 32-byte fixed window at base; the variant is the module revision, and the
// EEPROM rows carry variant word 0.
rack_module opto_module(u32 slot, u32 type, u32 variant, u32 base, std::string settings = "");

// A Y-A10 relay module at slot with its 16-byte fixed window at base.
rack_module a10_module(u32 slot, u32 variant, u32 revision, u32 base);

// A Y-A2B programmable-logic module at slot with its 256-byte fixed window at
// base (revision 'B').
rack_module a2b_module(u32 slot, u32 base);

// An A36 at slot with its 128-byte fixed window at base and an EEPROM of
// 8 KiB holding its identity; ident is register 0 (0x0401 older, 0x0501
// newer).
rack_module a36_module(u32 slot, u32 variant, u32 revision, u32 base, u16 ident,
                       std::string settings = "");

// An A20 at slot with its 16-byte fixed window at base, an EEPROM of 8 KiB
// and configuration register 8 of module revision revision (high byte).
rack_module a20_module(u32 slot, u32 revision, u32 base, std::string settings = "");

}  // namespace testsupport
