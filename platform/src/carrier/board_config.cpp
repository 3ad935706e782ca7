// Reads the board configuration (TOML) into a board_config. Every fault is
// reported as "file:line: fault": syntax errors by the parser, and unknown
// keys, values of the wrong kind or out of range, and two modules at one
// bus address by the line of the offending entry.

#define TOML_HEADER_ONLY 1
// Has to stand before toml.h is included to have an effect. The code here only parses TOML and
// never writes it.
#define TOML_ENABLE_FORMATTERS 0
#include "toml.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "peku/slot_address.h"
#include "sim/board.h"

namespace sim {

namespace {

// Thrown by the readers below and caught in parse_board_config, which puts the configuration's
// name in front. The first fault ends the reading.
struct fault {
    int line;
    std::string what;
};

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Does not return, so callers can use a converted pointer right after the null test without an
// else branch.
[[noreturn]] void fail(const toml::node& n, std::string what) {
    throw fault{line_of(n), std::move(what)};
}

// Both bounds are inclusive. The check is made on 64 bits before callers narrow the value, so a
// slot of -1 is refused and does not turn into 65535, and a limit of 0xFFFFFFFF can be tested.
i64 integer(const toml::node& n, const std::string& key, i64 lo, i64 hi) {
    const auto* v = n.as_integer();
    if (!v) fail(n, "'" + key + "' must be an integer");
    i64 x = v->get();
    if (x < lo || x > hi) {
        std::ostringstream s;
        s << "'" << key << "' is " << x << ", outside " << lo << " to " << hi;
        fail(n, s.str());
    }
    return x;
}

std::string text(const toml::node& n, const std::string& key) {
    const auto* v = n.as_string();
    if (!v) fail(n, "'" + key + "' must be a text");
    return v->get();
}

// Takes only TOML's true and false; the integers 0 and 1 are refused.
bool boolean(const toml::node& n, const std::string& key) {
    const auto* v = n.as_boolean();
    if (!v) fail(n, "'" + key + "' must be true or false");
    return v->get();
}

// The reference points into the parsed tree, which parse_board_config keeps alive while
// read_config runs.
const toml::table& table(const toml::node& n, const std::string& key) {
    const auto* t = n.as_table();
    if (!t) fail(n, "'" + key + "' must be a table");
    return *t;
}

// Uses the position of the key itself rather than of its value, which may begin on a later line
// inside a nested table.
[[noreturn]] void unknown(const toml::key& k, const std::string& where) {
    throw fault{static_cast<int>(k.source().begin.line),
                "unknown key '" + std::string(k.str()) + "' in " + where};
}

// A key that is absent leaves the default of eeprom_setup in place.
eeprom_setup read_eeprom(const toml::table& t) {
    eeprom_setup e;
    for (auto&& [k, v] : t) {
        std::string key(k.str());
        if (key == "type")
            e.type = static_cast<u8>(integer(v, key, 0, 7));
        else if (key == "size") {
            e.size = static_cast<u32>(integer(v, key, 1024, 65536));
            // A power of two shares no bit with the number below it: 2048 & 2047 is 0, while 3000
            // & 2999 is 2992. Zero would pass this test as well, but the range check has already
            // excluded it.
            if (e.size & (e.size - 1)) fail(v, "'size' must be a power of two");
        } else if (key == "image")
            e.image = text(v, key);
        else if (key == "ident_word")
            e.ident_word = static_cast<u16>(integer(v, key, 0, 0xFFFF));
        else if (key == "bytes") {
            const auto* a = v.as_array();
            if (!a) fail(v, "'bytes' must be an array of integers");
            for (const toml::node& b : *a)
                e.bytes.push_back(static_cast<u8>(integer(b, "bytes", 0, 255)));
        } else
            unknown(k, "eeprom");
    }
    // Compared after the loop, because 'size' may be read after 'bytes'. make_eeprom relies on it
    // when it copies the bytes into a buffer of the EEPROM's size.
    if (e.bytes.size() > e.size) fail(t, "'bytes' is longer than the EEPROM");
    return e;
}

window_layout read_window(const toml::table& t) {
    window_layout w;
    for (auto&& [k, v] : t) {
        std::string key(k.str());
        if (key == "kind") {
            std::string s = text(v, key);
            if (s == "fixed")
                w.k = window_layout::kind::fixed;
            else if (s == "switchable")
                w.k = window_layout::kind::switchable;
            else if (s == "relocatable")
                w.k = window_layout::kind::relocatable;
            else
                fail(v, "window kind '" + s + "' is not fixed, switchable or relocatable");
        } else if (key == "size") {
            // The upper limit is the largest power of two that fits the 16-bit field.
            w.size = static_cast<u16>(integer(v, key, 1, 0x8000));
            if (w.size & (w.size - 1)) fail(v, "window 'size' must be a power of two");
        } else if (key == "base")
            w.base = static_cast<u16>(integer(v, key, 0, 0xFFFF));
        else if (key == "enabled")
            w.enabled = boolean(v, key);
        else if (key == "size_code")
            w.size_code = static_cast<int>(integer(v, key, 0, 63));
        else
            unknown(k, "window");
    }
    return w;
}

// Key names are not judged here, because only the model knows which it takes; the plain model, for
// one, refuses them all. Booleans go into ints as 1 or 0, so a model cannot tell true from 1.
void read_settings(const toml::table& t, module_entry& m) {
    for (auto&& [k, v] : t) {
        std::string key(k.str());
        if (const auto* i = v.as_integer())
            m.ints[key] = i->get();
        else if (const auto* b = v.as_boolean())
            m.ints[key] = b->get() ? 1 : 0;
        else if (const auto* s = v.as_string())
            m.texts[key] = s->get();
        else
            fail(v, "setting '" + key + "' must be an integer, true/false or a text");
    }
}

// needs_model is true for [[module]] entries. For cpu and partner it is false, and 'model' and
// 'settings' are then reported as unknown keys.
module_entry read_module(const toml::table& t, const std::string& where, bool needs_model) {
    module_entry m;
    // Kept for faults found later, when the TOML tree is no longer at hand: check_position and
    // build_board report this line.
    m.line = line_of(t);
    bool has_slot = false;
    for (auto&& [k, v] : t) {
        std::string key(k.str());
        if (key == "slot") {
            // The widest range for either numbering. The limit of linear numbering is applied by
            // check_position, because 'numbering' may not have been read yet.
            m.slot = static_cast<u16>(integer(v, key, 0, 0x7F));
            has_slot = true;
        } else if (key == "layer")
            m.layer = static_cast<u16>(integer(v, key, 0, 15));
        else if (key == "model" && needs_model) {
            // Checked here as well as in build_board, so that the fault carries the line of the
            // name itself and not just that of the module's table.
            m.model = text(v, key);
            if (!module_model_known(m.model)) fail(v, "no module model '" + m.model + "'");
        } else if (key == "type")
            m.id.type_code = static_cast<u16>(integer(v, key, 0, 0xFFFF));
        else if (key == "variant")
            m.id.variant = static_cast<u16>(integer(v, key, 0, 0xFFFF));
        else if (key == "revision")
            m.id.revision = static_cast<u16>(integer(v, key, 0, 31));
        else if (key == "usable_lines")
            m.usable_lines = static_cast<u16>(integer(v, key, 0, 0xFFFF));
        else if (key == "irq_config")
            m.irq_config = static_cast<u16>(integer(v, key, 0, 0xFFFF));
        else if (key == "dma_request")
            m.dma_request = static_cast<int>(integer(v, key, 0, 39));
        else if (key == "eeprom")
            m.eeprom = read_eeprom(table(v, key));
        else if (key == "windows") {
            const auto* a = v.as_array();
            if (!a) fail(v, "'windows' must be an array of tables");
            for (const toml::node& w : *a) m.windows.push_back(read_window(table(w, "windows")));
            if (m.windows.size() > MREG_WINDOWS) fail(v, "a module has at most 8 windows");
        } else if (key == "settings" && needs_model)
            read_settings(table(v, key), m);
        else
            unknown(k, where);
    }
    // A missing slot must not pass as slot 0, which is a valid position. A missing layer simply
    // keeps its default.
    if (!has_slot) fail(t, where + " needs a 'slot'");
    return m;
}

// The entries share one set of taken addresses, so of two at the same address the one checked
// later is reported. The order is the CPU, the modules, then the partner.
void check_position(const module_entry& m, u16 numbering, std::set<u8>& taken,
                    const std::string& what) {
    if (numbering == peku::SLOT_FORMAT_LINEAR && m.slot > 15)
        throw fault{m.line, what + ": slot " + std::to_string(m.slot) +
                                " is outside 0 to 15 in linear numbering"};
    if (numbering == peku::SLOT_FORMAT_BOX && m.layer > 3)
        throw fault{m.line, what + ": layer " + std::to_string(m.layer) +
                                " is outside 0 to 3 in box numbering"};
    // Formed only after the range checks, so slot_address is given numbers that fit the numbering.
    u8 a = static_cast<u8>(peku::slot_address(numbering, m.slot, m.layer));
    if (numbering == peku::SLOT_FORMAT_BOX && a == BOX_CONTROLLER_ADDRESS)
        throw fault{m.line, what + ": the position of the box controller is taken"};
    // insert reports false when the address was already in the set, so one call does both the test
    // and the entry.
    if (!taken.insert(a).second) {
        std::ostringstream s;
        // std::hex stays in force until it is changed, so std::dec has to come before the slot and
        // the layer.
        s << what << ": bus address 0x" << std::hex << unsigned(a) << " (slot " << std::dec
          << m.slot << ", layer " << m.layer << ") is taken by another module";
        throw fault{m.line, s.str()};
    }
}

// Builds the configuration in two steps: the loop reads the tables in whatever order they come,
// and the checks that compare entries with each other follow it.
board_config read_config(const toml::table& root) {
    board_config c;
    bool has_cpu = false;
    for (auto&& [k, v] : root) {
        std::string key(k.str());
        if (key == "numbering") {
            std::string s = text(v, key);
            if (s == "linear")
                c.numbering = peku::SLOT_FORMAT_LINEAR;
            else if (s == "box")
                c.numbering = peku::SLOT_FORMAT_BOX;
            else
                fail(v, "numbering '" + s + "' is not linear or box");
        } else if (key == "cpu") {
            c.cpu = read_module(table(v, key), "cpu", false);
            has_cpu = true;
        } else if (key == "partner") {
            c.partner = read_module(table(v, key), "partner", false);
        } else if (key == "flash") {
            for (auto&& [fk, fv] : table(v, key)) {
                std::string f(fk.str());
                if (f == "power_cut_after") {
                    // Zero is refused because build_board takes 0 as no power cut.
                    c.flash_power_cut = u32(integer(fv, f, 1, 0xFFFFFFFFll));
                    continue;
                }
                if (f != "locked") unknown(fk, "flash");
                // "all", "none", or the numbers of the locked blocks.
                if (const auto* t = fv.as_string()) {
                    if (t->get() != "all" && t->get() != "none")
                        fail(fv, "'locked' must be \"all\", \"none\" or a list of blocks");
                    // The list gets one flag per flash block, all set for "all" and all clear for
                    // "none".
                    c.flash_locked.assign(FLASH_BLOCKS, t->get() == "all");
                } else if (const auto* a = fv.as_array()) {
                    // Blocks start unlocked and the listed ones are then set, so a repeated number
                    // does no harm and an empty list equals "none". The range check keeps the
                    // index inside the list.
                    c.flash_locked.assign(FLASH_BLOCKS, false);
                    for (auto&& b : *a)
                        c.flash_locked[size_t(integer(b, "locked", 0, FLASH_BLOCKS - 1))] = true;
                } else {
                    fail(fv, "'locked' must be \"all\", \"none\" or a list of blocks");
                }
            }
        } else if (key == "network") {
            for (auto&& [nk, nv] : table(v, key)) {
                std::string n(nk.str());
                if (n == "mac") {
                    std::string t = text(nv, n);
                    unsigned b[6];
                    char end;
                    // The last conversion succeeds only if text follows the sixth byte; the count
                    // is then 7 and the address is refused. The length of 17 (twelve digits and
                    // five colons) refuses shortened bytes, as in 2:50:45:4B:55:01 with 16
                    // characters.
                    if (std::sscanf(t.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2],
                                    &b[3], &b[4], &b[5], &end) != 6 ||
                        t.size() != 17)
                        fail(nv, "'mac' must be six hex bytes as \"02:50:45:4B:55:01\"");
                    for (int i = 0; i < 6; ++i) c.network.mac[i] = static_cast<u8>(b[i]);
                } else if (n == "wireless") {
                    c.network.wireless = boolean(nv, n);
                } else
                    unknown(nk, "network");
            }
        } else if (key == "onewire") {
            for (auto&& [ok, ov] : table(v, key)) {
                std::string o(ok.str());
                if (o == "present")
                    c.onewire_present = boolean(ov, o);
                else if (o == "time")
                    c.onewire_time = static_cast<u32>(integer(ov, o, 0, 0xFFFFFFFFll));
                else if (o == "drift_ppm") {
                    // TOML keeps integers and floating-point numbers apart, so 20 has to be
                    // accepted separately from 20.0.
                    if (const auto* f = ov.as_floating_point())
                        c.onewire_drift_ppm = f->get();
                    else
                        c.onewire_drift_ppm =
                            static_cast<double>(integer(ov, o, -1000000, 1000000));
                } else
                    unknown(ok, "onewire");
            }
        } else if (key == "module") {
            // A single [module] table arrives as a table and not as an array, and is refused with
            // a hint at the right form.
            const auto* a = v.as_array();
            if (!a) fail(v, "'module' must be an array of tables ([[module]])");
            for (const toml::node& m : *a)
                c.modules.push_back(read_module(table(m, "module"), "module", true));
        } else {
            unknown(k, "the board configuration");
        }
    }
    // There is no entry to point at, so the fault names the first line.
    if (!has_cpu) throw fault{1, "no [cpu] table: the CPU module's position is missing"};
    // A type of 0 counts as not given, whether the key is absent or written as 0.
    if (c.cpu.id.type_code == 0) c.cpu.id.type_code = 0x600;
    // Done after the loop, because an address depends on the numbering, which may be read after
    // the tables it applies to.
    std::set<u8> taken;
    check_position(c.cpu, c.numbering, taken, "cpu");
    for (const module_entry& m : c.modules) check_position(m, c.numbering, taken, "module");
    if (c.partner) check_position(*c.partner, c.numbering, taken, "partner");
    return c;
}

}  // namespace

namespace {

// The code point of the UTF-8 sequence at s[*i] (moving *i past it), or -1
// for bytes that are not valid UTF-8 (overlong, a surrogate, beyond
// U+10FFFF, cut short).
long next_code_point(std::string_view s, size_t* i) {
    // The caller makes sure that *i is inside the text. The high bits of the first byte tell how
    // many bytes follow; a continuation byte in first place matches none of the patterns and gives
    // -1.
    unsigned char b = static_cast<unsigned char>(s[*i]);
    int more = b < 0x80             ? 0
               : (b & 0xE0) == 0xC0 ? 1
               : (b & 0xF0) == 0xE0 ? 2
               : (b & 0xF8) == 0xF0 ? 3
                                    : -1;
    // Tests that the last byte of the sequence is still inside the text before any of them is
    // read. On failure *i keeps its value.
    if (more < 0 || *i + size_t(more) >= s.size()) return -1;
    long cp = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= more; ++k) {
        unsigned char c = static_cast<unsigned char>(s[*i + size_t(k)]);
        if ((c & 0xC0) != 0x80) return -1;
        // Each following byte adds six bits: E2 82 AC starts with 0x02, becomes 0x82 and ends as
        // 0x20AC.
        cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs each length. C0 AF decodes to 0x2F, which is below 0x80
    // and therefore overlong.
    static const long least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *i += size_t(more) + 1;
    return cp;
}

// Checks what the TOML parser must never see: text that is not UTF-8, and
// outside strings and comments any character TOML does not allow there
// (only printable ASCII, tab and line ends). Returns "" or "line: what".
// A quote opens a string only where TOML has one (a key at the start of a
// line or after '.', '[', '{' or ',', a value after '=', '[' or ','); a
// quote elsewhere, as in `a = 9"`, is a stray character and what follows
// it is still checked. A bare value (a number, date or boolean) runs to a
// blank, ',', ']', '}' or '#', as the parser reads it: an '=' or a quote
// inside it, as in `a = 3/='x'`, opens nothing.
std::string check_toml_text(std::string_view s) {
    // Exactly one state holds at a time. The ml_ states are the strings in triple quotes, which
    // may run over several lines; basic strings know backslash escapes and literal strings do not.
    enum class in { code, comment, basic, literal, ml_basic, ml_literal } state = in::code;
    char before = 0;  // the last character in code on this line other than blanks (0: none)
    // Nesting in code: the line itself (0), a table header ('h'), an array
    // ('[') or an inline table ('{'); value is set where a value comes next.
    struct level {
        char open;
        bool value;
    };
    // The bottom level is never popped, so nest.back() can be used at any time.
    std::vector<level> nest{{0, false}};
    bool bare = false;  // inside a bare value
    int line = 1;
    size_t i = s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // past a byte-order mark
    auto three = [&](size_t at, char q) {
        return at + 2 < s.size() && s[at] == q && s[at + 1] == q && s[at + 2] == q;
    };
    while (i < s.size()) {
        // Keeps the position of the character, since next_code_point moves i past it and three()
        // has to look from the first quote.
        size_t at = i;
        long cp = next_code_point(s, &i);
        if (cp < 0) return std::to_string(line) + ": the text is not valid UTF-8";
        if (cp == '\n') {
            ++line;
            // A line end closes a comment and also a one-line string left open, so checking goes
            // on in code and the missing quote is left to the parser.
            if (state != in::ml_basic && state != in::ml_literal) state = in::code;
            // A table header or a finished key and value do not reach into the next line. An open
            // array or inline table can, so its levels are kept.
            if (nest.size() == 1 || nest.back().open == 'h') nest.assign(1, level{0, false});
            before = 0;
            bare = false;
            continue;
        }
        bool ml = state == in::ml_basic || state == in::ml_literal;
        // The quote that would end the current string; it has no meaning in code or in a comment.
        char q = state == in::ml_basic || state == in::basic ? '"' : '\'';
        switch (state) {
            case in::code:
                // In `a = 3/='x'` the value starts at 3 and takes in the '=' and both quotes. A
                // control or non-ASCII character does not continue the value but falls through to
                // the checks below, where it is judged.
                if (bare && cp >= 0x20 && cp < 0x7F && !std::strchr(" ,]}#", int(cp))) {
                    before = char(cp);
                    continue;
                }
                bare = false;
                // For `a = [1, 2]` the '=' marks a value as due, '[' opens an array level, 1
                // starts a bare value, the comma ends it, and ']' returns to the line's level. A
                // second '=' changes nothing.
                if (cp == '=' && !nest.back().value) {
                    nest.back().value = true;
                } else if (cp == '[' && nest.back().value) {
                    // The elements of an array are values themselves, so a value is due at once
                    // and remains so after each comma.
                    nest.push_back({'[', true});
                } else if (cp == '[' &&
                           (nest.back().open == 'h' || (nest.size() == 1 && before == 0))) {
                    // The first '[' on a line opens a header and a second one directly inside it
                    // another level, so in [[module]] each ']' closes one of the two.
                    nest.push_back({'h', false});
                } else if (cp == '{' && nest.back().value) {
                    // An inline table begins with a key, so no value is due until its '='.
                    nest.push_back({'{', false});
                } else if ((cp == ']' || cp == '}') && nest.size() > 1) {
                    nest.pop_back();
                } else if (cp == ',' && nest.back().open == '{') {
                    // After a comma an inline table expects the next key.
                    nest.back().value = false;
                }
                if (cp == '#') {
                    state = in::comment;
                } else if ((cp == '"' || cp == '\'') &&
                           (before == 0 || std::strchr("=[{,.", before))) {
                    bool opens_ml = three(at, char(cp));
                    // Steps over all three opening quotes; otherwise the second would be taken as
                    // the end of the string.
                    if (opens_ml) i = at + 3;
                    state = cp == '"' ? (opens_ml ? in::ml_basic : in::basic)
                                      : (opens_ml ? in::ml_literal : in::literal);
                } else if (!(cp == '\t' || (cp >= 0x20 && cp < 0x7F) ||
                             (cp == '\r' && i < s.size() && s[i] == '\n'))) {
                    char u[16];
                    std::snprintf(u, sizeof u, "U+%04lX", cp);
                    return std::to_string(line) + ": character " + u +
                           " is not allowed outside strings and comments";
                } else if (cp != ' ' && cp != '\t') {
                    // The first character in a value's place that is not punctuation starts a bare
                    // value. Quotes that open a string have been dealt with above and do not get
                    // here.
                    if (nest.back().value && !std::strchr("=[]{},", int(cp))) bare = true;
                    before = char(cp);
                }
                break;
            case in::comment: break;
            default:
                // The character behind a backslash is skipped, so \" does not end the string. A
                // line end there is not skipped, because the loop has to see it to count the line.
                if (q == '"' && cp == '\\' && i < s.size() && s[i] > ' ' && s[i] < 0x7F) {
                    ++i;  // an escaped character (the parser judges the escape)
                } else if (q == '"' && cp == '\\' && i < s.size() &&
                           static_cast<unsigned char>(s[i]) >= 0x80) {
                    // Every escape is ASCII: the parser must not judge this one.
                    return std::to_string(line) + ": an escape in a string is not valid";
                } else if (cp == q && !ml) {
                    state = in::code;
                    // A closed string leaves its quote as the last character, which is not among
                    // those a string may follow, so another quote right behind it is a stray one.
                    before = q;
                } else if (cp == q && three(at, q)) {
                    // Up to two more quotes before the closing three are content.
                    i = at + 3;
                    for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; ++extra) ++i;
                    state = in::code;
                    before = q;
                }
                break;
        }
    }
    // Empty means that the text may go to the parser. A string still open at the end of the text
    // is the parser's to report.
    return {};
}

}  // namespace

// Returns nothing on failure and, if error is not null, the fault as "name:line: what". The text
// check has to come before toml::parse, and read_config after it, since it works on the parsed
// tree.
std::optional<board_config> parse_board_config(std::string_view text_in, const std::string& name,
                                               std::string* error) {
    // The result already begins with the line number, so only the name goes in front.
    if (std::string bad = check_toml_text(text_in); !bad.empty()) {
        if (error) *error = name + ":" + bad;
        return std::nullopt;
    }
    try {
        toml::table root = toml::parse(text_in, name);
        board_config c = read_config(root);
        // build_board uses the source in its own messages, so it has to be set before the
        // configuration is handed out.
        c.source = name;
        return c;
    } catch (const toml::parse_error& e) {
        if (error)
            *error = name + ":" + std::to_string(e.source().begin.line) + ": " +
                     std::string(e.description());
    } catch (const fault& f) {
        if (error) *error = name + ":" + std::to_string(f.line) + ": " + f.what;
    }
    return std::nullopt;
}

// The path doubles as the name in messages. A file that cannot be opened is reported without a
// line number.
std::optional<board_config> load_board_config(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot be read";
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return parse_board_config(s.str(), path, error);
}

}  // namespace sim
