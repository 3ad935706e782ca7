// The registry: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT
// in memory, key and value names matched without regard to case.
//
// The live registry is a hive file in the flash file system,
// "\OnboardFlash\" + the SYSTEMHIVE text of HKLM\init\BootVars (system.hv
// when there is none), written through after every change. The board
// image's default registry is registry.reg in the device folder: it names
// the hive, and it is the registry the board comes up with while the hive
// file is missing (a fresh device, or after the hive was released and
// deleted). Both files hold the registry export text format; the hive
// begins with the format's header line and ends with its end mark, so a
// hive that is empty or cut short is told from a whole one. A change that
// cannot be written out fails with the Windows error and is undone, so
// memory and file agree; a file that does not parse is refused and kept.
// A group of changes (sim::wince::begin_registry_group) reaches the file in
// one save or not at all. While the board runs the hive is held: no program
// opens, replaces or deletes it. Once the hive is released
// (CeRegReleaseHive), changes stay in memory until the board restarts, so
// the hive file can be deleted.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include "ce.h"
#include "sim/device_folder.h"

namespace ce {

namespace {

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<u8> data;
};

struct Key {
    std::u16string name;
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name
    std::vector<Value> values;                               // in the order set
    Key* parent = nullptr;
    bool deleted = false;
    Value* find(std::u16string_view n) {
        std::u16string f = fold(n);
        for (auto& v : values)
            if (fold(v.name) == f) return &v;
        return nullptr;
    }
};

// How to undo one change of a group when the group's save fails, and what
// to do with what it removed once the save is done.
struct Undo {
    std::function<void()> undo, done;
};

struct Registry {
    // Recursive: a group holds it from its start to its end, through the
    // registry calls of its thread.
    std::recursive_mutex lock;
    bool loaded = false;
    std::unique_ptr<Key> roots[4];
    std::map<u32, Key*> open;                     // handle -> key
    std::vector<std::unique_ptr<Key>> graveyard;  // deleted keys that handles may still name
    u32 next = 0x52000010;
    std::string load_error;   // "file:line: what" when the file did not load cleanly
    std::string hive;         // the hive file's host path
    bool released = false;    // the hive is released: nothing is written until the restart
    int group_depth = 0;      // inside a group: changes are saved when it ends
    std::vector<Undo> group;  // the group's changes, to undo in reverse order
};

Registry& reg() {
    static auto* r = new Registry;
    return *r;
}

const char HEADER[] = "Windows Registry Editor Version 5.00";

const char* const ROOT_NAMES[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                   "HKEY_USERS"};

std::string default_path() { return sim::device_folder() + "/registry.reg"; }

Key* child(Key* k, std::u16string_view name, bool create) {
    std::u16string f = fold(name);
    auto it = k->subkeys.find(f);
    if (it != k->subkeys.end()) return it->second.get();
    if (!create) return nullptr;
    auto n = std::make_unique<Key>();
    n->name = std::u16string(name);
    n->parent = k;
    Key* raw = n.get();
    k->subkeys[f] = std::move(n);
    return raw;
}

// Walks a backslash path below k; null when a key is missing and not made.
// *created: the first key the walk made, if any.
Key* walk(Key* k, std::u16string_view path, bool create, Key** created = nullptr) {
    size_t i = 0;
    while (k && i < path.size()) {
        size_t j = path.find(u'\\', i);
        if (j == std::u16string_view::npos) j = path.size();
        if (j > i) {
            bool had = child(k, path.substr(i, j - i), false) != nullptr;
            k = child(k, path.substr(i, j - i), create);
            if (created && !had && k && !*created) *created = k;
        }
        i = j + 1;
    }
    return k;
}

// --- The text form ---------------------------------------------------------

std::string escape(std::u16string_view s) {
    std::string u = peku::to_utf8(s), out;
    for (char c : u) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

void write_hex(std::ostringstream& o, const std::vector<u8>& d) {
    for (size_t i = 0; i < d.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", d[i]);
        if (i) o << ',';
        o << b;
    }
}

void write_key(std::ostringstream& o, const Key* k, const std::string& path) {
    o << "\n[" << path << "]\n";
    for (const Value& v : k->values) {
        o << (v.name.empty() ? std::string("@") : "\"" + escape(v.name) + "\"") << '=';
        bool sz_ok = v.type == REG_SZ && v.data.size() % 2 == 0 && v.data.size() >= 2 &&
                     v.data[v.data.size() - 1] == 0 && v.data[v.data.size() - 2] == 0;
        if (sz_ok) {
            std::u16string s(reinterpret_cast<const char16_t*>(v.data.data()),
                             v.data.size() / 2 - 1);
            if (s.find(u'\0') != std::u16string::npos || s.find(u'\n') != std::u16string::npos)
                sz_ok = false;
            else
                o << '"' << escape(s) << '"';
        }
        if (sz_ok) {
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            char b[16];
            u32 x;
            std::memcpy(&x, v.data.data(), 4);
            std::snprintf(b, sizeof b, "dword:%08x", x);
            o << b;
        } else {
            if (v.type == REG_BINARY)
                o << "hex:";
            else
                o << "hex(" << std::hex << v.type << std::dec << "):";
            write_hex(o, v.data);
        }
        o << '\n';
    }
    for (auto& [f, sub] : k->subkeys)
        write_key(o, sub.get(), path + "\\" + peku::to_utf8(sub->name));
}

// The export text of the whole registry: each root's own values in the
// root's section, then every key below it.
std::string export_text(const Registry& r) {
    std::ostringstream o;
    o << HEADER << '\n';
    for (int i = 0; i < 4; ++i) {
        const Key* root = r.roots[i].get();
        if (!root) continue;
        if (!root->values.empty()) {
            write_key(o, root, ROOT_NAMES[i]);
            continue;
        }
        for (auto& [f, sub] : root->subkeys)
            write_key(o, sub.get(), std::string(ROOT_NAMES[i]) + "\\" + peku::to_utf8(sub->name));
    }
    o << '\n' << sim::wince::HIVE_END_MARK << '\n';
    return o.str();
}

// The Windows error for a failed write of the file.
LONG save_error(int e) {
    switch (e) {
        case ENOSPC: return ERROR_DISK_FULL;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_WRITE_FAULT;
    }
}

// Writes the registry out. A file that did not load cleanly is never
// rewritten: the change it would carry is refused instead.
LONG save_locked(Registry& r) {
    const std::string& path = r.hive;
    if (!r.load_error.empty()) {
        std::fprintf(stderr, "registry: nothing is saved: the registry did not load (%s)\n",
                     r.load_error.c_str());
        return ERROR_WRITE_FAULT;
    }
    // Released, or inside a group, whose end saves.
    if (r.released || r.group_depth) return ERROR_SUCCESS;
    std::string text = export_text(r);
    int e = 0;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (sim::replace_file(path, text.data(), text.size(), &e)) return ERROR_SUCCESS;
    std::fprintf(stderr, "registry: cannot save %s: %s\n", path.c_str(), std::strerror(e));
    return save_error(e);
}

// Saves a change at once, or inside a group keeps how to undo it until the
// group ends. A save that fails undoes the change and answers the error.
LONG commit(Registry& r, Undo u) {
    if (r.group_depth) {
        r.group.push_back(std::move(u));
        return ERROR_SUCCESS;
    }
    LONG e = save_locked(r);
    if (e)
        u.undo();
    else if (u.done)
        u.done();
    return e;
}

constexpr size_t NO_VALUE = size_t(-1);

// Takes the value of that name out of k: its place, or NO_VALUE.
size_t take_value(Key* k, std::u16string_view name, Value* out = nullptr) {
    const std::u16string f = fold(name);
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (fold(it->name) == f) {
            const size_t at = size_t(it - k->values.begin());
            if (out) *out = std::move(*it);
            k->values.erase(it);
            return at;
        }
    return NO_VALUE;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A quoted text from s[*pos] (the opening quote); false when it does not
// close. *pos ends behind the closing quote.
bool unquote(const std::string& s, size_t* pos, std::string* out) {
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
        if (s[i] == '"') {
            *pos = i + 1;
            return true;
        }
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out->push_back(s[i]);
    }
    return false;
}

int hex_digit(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// A number of 1 to 8 hex digits and nothing else.
bool parse_number(const std::string& s, u32* out) {
    if (s.empty() || s.size() > 8) return false;
    u32 v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return false;
        v = v << 4 | u32(d);
    }
    *out = v;
    return true;
}

// Bytes as comma-separated pairs of hex digits; *bad names a faulty item.
bool parse_hex(const std::string& s, std::vector<u8>* d, std::string* bad) {
    d->clear();
    if (trim(s).empty()) return true;
    size_t i = 0;
    for (;;) {
        size_t comma = s.find(',', i);
        std::string item = trim(s.substr(i, comma == std::string::npos ? comma : comma - i));
        u32 v = 0;
        if (item.size() > 2 || !parse_number(item, &v)) {
            *bad = item;
            return false;
        }
        d->push_back(u8(v));
        if (comma == std::string::npos) return true;
        i = comma + 1;
    }
}

std::vector<u8> wide_bytes(const std::string& utf8) {
    std::u16string w = peku::to_wide(utf8);
    std::vector<u8> d((w.size() + 1) * 2, 0);
    std::memcpy(d.data(), w.data(), w.size() * 2);
    return d;
}

// Reads the export text (UTF-8, or UTF-16 with its byte-order mark); false
// when the file exists but cannot be read.
bool read_text(const std::string& path, std::string* text, std::string* error) {
    text->clear();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    if (raw.size() >= 2 && u8(raw[0]) == 0xFF && u8(raw[1]) == 0xFE) {
        std::u16string w((raw.size() - 2) / 2, u'\0');
        std::memcpy(w.data(), raw.data() + 2, w.size() * 2);
        *text = peku::to_utf8(w);
        return true;
    }
    if (raw.size() >= 3 && u8(raw[0]) == 0xEF && u8(raw[1]) == 0xBB && u8(raw[2]) == 0xBF)
        raw.erase(0, 3);
    *text = std::move(raw);
    return true;
}

void mark_deleted(Key* k, bool deleted) {
    k->deleted = deleted;
    for (auto& [f, s] : k->subkeys) mark_deleted(s.get(), deleted);
}

// Parses the export text into roots; on a fault false with *line (from 1)
// and *what.
bool parse_export(const std::string& text, std::unique_ptr<Key> (&roots)[4],
                  std::vector<std::unique_ptr<Key>>& removed, int* line_no, std::string* what) {
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines.push_back(std::move(l));
        }
    }
    Key* cur = nullptr;
    bool skipping = false;  // inside the section of a key being removed
    bool started = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        *line_no = int(n + 1);
        std::string line = trim(lines[n]);
        if (line.empty() || line[0] == ';') continue;
        if (!started && (line == HEADER || line == "REGEDIT4")) {
            started = true;
            continue;
        }
        started = true;
        if (line[0] == '[') {
            if (line.back() != ']') {
                *what = "key line without ']'";
                return false;
            }
            std::string path = line.substr(1, line.size() - 2);
            bool remove = !path.empty() && path[0] == '-';
            if (remove) path.erase(0, 1);
            size_t bs = path.find('\\');
            std::u16string root = fold(peku::to_wide(path.substr(0, bs)));
            int index = -1;
            for (int i = 0; i < 4; ++i)
                if (root == fold(peku::to_wide(ROOT_NAMES[i]))) index = i;
            if (index < 0) {
                *what = "unknown root key '" + path.substr(0, bs) + "'";
                return false;
            }
            std::u16string below = bs == std::string::npos ? u"" : peku::to_wide(path.substr(bs));
            cur = nullptr;
            skipping = remove;
            if (!remove) {
                cur = walk(roots[index].get(), below, true);
            } else if (Key* k = walk(roots[index].get(), below, false); k && k->parent) {
                auto it = k->parent->subkeys.find(fold(k->name));
                mark_deleted(k, true);
                removed.push_back(std::move(it->second));
                k->parent->subkeys.erase(it);
            }
            continue;
        }
        if (line[0] != '@' && line[0] != '"') {
            *what = "neither a key nor a value: '" + line + "'";
            return false;
        }
        size_t pos = 1;
        std::string name;
        if (line[0] == '"' && (pos = 0, !unquote(line, &pos, &name))) {
            *what = "the value name does not end with '\"'";
            return false;
        }
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != '=') {
            *what = "'=' expected after the value name";
            return false;
        }
        std::string data = trim(line.substr(pos + 1));
        // Binary data may go on over lines that end with a backslash.
        while (data.rfind("hex", 0) == 0 && !data.empty() && data.back() == '\\' &&
               n + 1 < lines.size()) {
            data.pop_back();
            data += trim(lines[++n]);
        }
        if (skipping) continue;
        if (!cur) {
            *what = "a value before the first key";
            return false;
        }
        Value v;
        v.name = peku::to_wide(name);
        std::string bad;
        if (data == "-") {
            std::u16string f = fold(v.name);
            for (auto it = cur->values.begin(); it != cur->values.end(); ++it)
                if (fold(it->name) == f) {
                    cur->values.erase(it);
                    break;
                }
            continue;
        } else if (!data.empty() && data[0] == '"') {
            size_t p = 0;
            std::string s;
            if (!unquote(data, &p, &s)) {
                *what = "the text does not end with '\"'";
                return false;
            }
            if (p != data.size()) {
                *what = "text after the closing '\"'";
                return false;
            }
            v.type = REG_SZ;
            v.data = wide_bytes(s);
        } else if (data.rfind("dword:", 0) == 0) {
            u32 x = 0;
            if (!parse_number(data.substr(6), &x)) {
                *what = "bad dword '" + data.substr(6) + "'";
                return false;
            }
            v.type = REG_DWORD;
            v.data.resize(4);
            std::memcpy(v.data.data(), &x, 4);
        } else if (data.rfind("hex:", 0) == 0) {
            v.type = REG_BINARY;
            if (!parse_hex(data.substr(4), &v.data, &bad)) {
                *what = "bad hex byte '" + bad + "'";
                return false;
            }
        } else if (data.rfind("hex(", 0) == 0) {
            size_t close = data.find("):");
            u32 type = 0;
            if (close == std::string::npos || !parse_number(data.substr(4, close - 4), &type)) {
                *what = "bad value type '" + data.substr(0, data.find(':')) + "'";
                return false;
            }
            v.type = type;
            if (!parse_hex(data.substr(close + 2), &v.data, &bad)) {
                *what = "bad hex byte '" + bad + "'";
                return false;
            }
        } else {
            *what = "unknown value type '" + data.substr(0, data.find(':')) + "'";
            return false;
        }
        if (Value* old = cur->find(v.name))
            *old = std::move(v);
        else
            cur->values.push_back(std::move(v));
    }
    return true;
}

// The hive's name below \OnboardFlash: HKLM\init\BootVars SYSTEMHIVE, a
// text of at most 520 bytes with its terminator, else system.hv.
std::u16string hive_name(const Key* hklm) {
    const Key* boot = nullptr;
    if (auto it = hklm->subkeys.find(u"init"); it != hklm->subkeys.end())
        if (auto b = it->second->subkeys.find(u"bootvars"); b != it->second->subkeys.end())
            boot = b->second.get();
    if (boot)
        for (const Value& v : boot->values)
            if (fold(v.name) == u"systemhive" && v.type == REG_SZ && v.data.size() >= 2 &&
                v.data.size() <= 520) {
                std::u16string n(reinterpret_cast<const char16_t*>(v.data.data()),
                                 v.data.size() / 2);
                n.resize(std::char_traits<char16_t>::length(n.c_str()));
                if (!n.empty()) return n;
            }
    return u"system.hv";
}

void clear_roots(Registry& r) {
    for (auto& root : r.roots) {
        if (root) {
            mark_deleted(root.get(), true);
            r.graveyard.push_back(std::move(root));
        }
        root = std::make_unique<Key>();
    }
}

// A refusal quotes the file's text: bytes that are no printable ASCII (a
// damaged or foreign file) are shown escaped, never sent raw to a terminal.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            char e[5];
            std::snprintf(e, sizeof e, "\\x%02X", unsigned(c));
            out += e;
        }
    }
    return out;
}

// A hive's own frame around the export text: the header as its first line
// and the end mark as its last, which every save writes, so that an empty,
// a header-only or a cut hive is refused rather than taken for a registry
// that lost its keys. "" when whole, else "line: what".
std::string hive_frame_fault(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(trim(l));
    }
    size_t last = lines.size();
    while (last > 0 && lines[last - 1].empty()) --last;
    if (last == 0) return "1: the hive is empty";
    if (lines[0] != HEADER) return std::string("1: the hive does not begin with '") + HEADER + "'";
    if (lines[last - 1] != sim::wince::HIVE_END_MARK)
        return std::to_string(last + 1) + ": the hive ends without its end mark '" +
               sim::wince::HIVE_END_MARK + "' (cut short)";
    return {};
}

// Parses one registry file into the roots; false with r.load_error set and
// the roots empty when it exists and does not load cleanly. A hive must
// also be whole (hive_frame_fault).
bool load_file(Registry& r, const std::string& path, bool hive) {
    std::string text, what;
    int line = 0;
    if (!read_text(path, &text, &r.load_error)) return false;
    if (parse_export(text, r.roots, r.graveyard, &line, &what)) {
        if (!hive) return true;
        what = hive_frame_fault(text);
        if (what.empty()) return true;
        r.load_error = path + ":" + what;
    } else {
        r.load_error = path + ":" + std::to_string(line) + ": " + printable(what);
    }
    clear_roots(r);
    return false;
}

// Loads the registry: the default, then the hive over it when the hive file
// is there. A damaged file leaves the registry empty and refuses every
// save, so that the file is kept as it is.
void load_locked(Registry& r) {
    clear_roots(r);
    r.loaded = true;
    r.released = false;
    r.load_error.clear();
    r.hive.clear();
    const std::string defaults = default_path();
    if (!load_file(r, defaults, false)) return;
    const std::u16string name = hive_name(r.roots[2].get());
    r.hive = sim::wince::host_path(u"\\OnboardFlash\\" + name);
    if (r.hive.empty()) {
        r.load_error = defaults + ": the hive '" + peku::to_utf8(name) +
                       "' of init\\BootVars SYSTEMHIVE is no file of \\OnboardFlash";
        clear_roots(r);
        return;
    }
    struct stat st;
    if (::stat(r.hive.c_str(), &st) != 0) return;  // no hive yet: the default is live
    clear_roots(r);
    load_file(r, r.hive, true);
}

// The key of a handle (a root or an opened key); null when unknown or deleted.
Key* key_of(Registry& r, HKEY h) {
    u32 v = hval(h);
    if (v >= 0x80000000u && v <= 0x80000003u) return r.roots[v - 0x80000000u].get();
    auto it = r.open.find(v);
    if (it == r.open.end() || it->second->deleted) return nullptr;
    return it->second;
}

HKEY new_handle(Registry& r, Key* k) {
    u32 v = r.next;
    r.next += 4;
    r.open[v] = k;
    return static_cast<HKEY>(hmake(v));
}

// The registry locked and loaded, for one call.
struct Session {
    Registry& r;
    BasicGuard<std::recursive_mutex> g;
    Session() : r(reg()), g(r.lock) {
        if (!r.loaded) load_locked(r);
    }
    Key* key(HKEY h) { return key_of(r, h); }
};

// Hands a value's type and bytes to a caller's buffers as the query calls do.
LONG copy_value(const Value& v, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (type) *type = v.type;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (size) {
        DWORD have = *size;
        *size = DWORD(v.data.size());
        if (data) {
            if (have < v.data.size()) return ERROR_MORE_DATA;
            if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
        }
    }
    return ERROR_SUCCESS;
}

// Hands a name to a caller's buffer of *chars characters; *chars becomes its
// length.
LONG copy_name(const std::u16string& n, LPWSTR name, LPDWORD chars) {
    if (*chars <= n.size()) {
        *chars = DWORD(n.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, n.data(), n.size() * 2);
    name[n.size()] = 0;
    *chars = DWORD(n.size());
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace ce

using namespace ce;

extern "C" {

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    k = walk(k, sub_key ? sub_key : u"", false);
    if (!k) return ERROR_FILE_NOT_FOUND;
    *result = new_handle(s.r, k);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    Key* created = nullptr;
    k = walk(k, sub_key ? sub_key : u"", true, &created);
    if (created) {
        Key* parent = created->parent;
        const std::u16string f = fold(created->name);
        if (LONG e = commit(s.r, {[parent, f] { parent->subkeys.erase(f); }, nullptr})) return e;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new_handle(s.r, k);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    Value* v = k->find(name ? name : u"");
    if (!v) return ERROR_FILE_NOT_FOUND;
    return copy_value(*v, type, data, size);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (size && !data) return ERROR_INVALID_PARAMETER;
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (type == REG_DWORD && size != 4) return ERROR_INVALID_PARAMETER;
    Value nv;
    nv.name = name ? name : u"";
    nv.type = type;
    nv.data.assign(data, data + size);
    // The value as it was comes back when the registry cannot be saved.
    const std::u16string n = nv.name;
    if (Value* v = k->find(n)) {
        auto old = std::make_shared<Value>(std::exchange(*v, std::move(nv)));
        return commit(s.r, {[k, n, old] { *k->find(n) = std::move(*old); }, nullptr});
    }
    k->values.push_back(std::move(nv));
    return commit(s.r, {[k, n] { take_value(k, n); }, nullptr});
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    auto old = std::make_shared<Value>();
    const size_t at = take_value(k, name ? name : u"", old.get());
    if (at == NO_VALUE) return ERROR_FILE_NOT_FOUND;
    return commit(
        s.r, {[k, at, old] { k->values.insert(k->values.begin() + long(at), std::move(*old)); },
              nullptr});
}

// Deletes a key with everything below it, as Windows CE does.
LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
    if (!sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    Key* target = walk(k, sub_key, false);
    if (!target) return ERROR_FILE_NOT_FOUND;
    Key* parent = target->parent;
    if (!parent) return ERROR_ACCESS_DENIED;
    auto it = parent->subkeys.find(fold(target->name));
    auto gone = std::make_shared<std::unique_ptr<Key>>(std::move(it->second));
    parent->subkeys.erase(it);
    Registry& r = s.r;
    return commit(r, {[parent, gone] { parent->subkeys[fold((*gone)->name)] = std::move(*gone); },
                      [&r, gone] {
                          mark_deleted(gone->get(), true);
                          r.graveyard.push_back(std::move(*gone));
                      }});
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD size) {
    if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    Value& v = k->values[index];
    if (LONG e = copy_name(v.name, name, name_chars)) return e;
    return copy_value(v, type, data, size);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD, LPWSTR, LPDWORD,
                   PFILETIME) {
    if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, index);
    return copy_name(it->second->name, name, name_chars);
}

LONG RegFlushKey(HKEY key) {
    Session s;
    if (!s.key(key)) return ERROR_INVALID_HANDLE;
    return save_locked(s.r);
}

LONG RegCloseKey(HKEY key) {
    Registry& r = reg();
    BasicGuard g(r.lock);
    u32 v = hval(key);
    if (v >= 0x80000000u && v <= 0x80000003u) return ERROR_SUCCESS;
    if (!r.open.erase(v)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// Saves the system hive a last time and lets go of its file: later changes
// stay in memory until the board restarts, and the file may be deleted.
LONG CeRegReleaseHive(HKEY key, DWORD, DWORD, DWORD) {
    {
        BasicGuard g(g_records_lock);
        records_locked().hive_releases++;
    }
    if (key != HKEY_LOCAL_MACHINE) return ERROR_INVALID_PARAMETER;
    Session s;
    if (LONG e = save_locked(s.r)) return e;
    s.r.released = true;
    return ERROR_SUCCESS;
}

}  // extern "C"

namespace sim::wince {

bool reload_registry(std::string* error) {
    Registry& r = reg();
    BasicGuard g(r.lock);
    r.open.clear();
    load_locked(r);
    if (error) *error = r.load_error;
    return r.load_error.empty();
}

std::string registry_hive_path() {
    Session s;
    return s.r.hive;
}

void begin_registry_group() {
    Registry& r = reg();
    ++ce::t_kernel_depth;
    r.lock.lock();
    if (!r.loaded) load_locked(r);
    ++r.group_depth;
}

i32 end_registry_group(bool keep) {
    Registry& r = reg();
    LONG e = ERROR_SUCCESS;
    if (--r.group_depth == 0) {
        std::vector<Undo> changes = std::move(r.group);
        r.group.clear();
        if (keep && !changes.empty()) e = save_locked(r);
        if (!keep || e) {
            for (auto it = changes.rbegin(); it != changes.rend(); ++it) it->undo();
        } else {
            for (Undo& u : changes)
                if (u.done) u.done();
        }
    }
    r.lock.unlock();
    ce::leave_kernel();
    return e;
}

}  // namespace sim::wince

namespace ce {

bool registry_holds(const std::string& host_path) {
    Registry& r = reg();
    BasicGuard g(r.lock);
    if (!r.loaded || r.released || r.hive.empty()) return false;
    // The hive itself, or a folder above it (a move would take it along).
    const std::u16string hive = fold(peku::to_wide(r.hive)), path = fold(peku::to_wide(host_path));
    return hive == path || (hive.size() > path.size() && hive.compare(0, path.size(), path) == 0 &&
                            hive[path.size()] == u'/');
}

}  // namespace ce
