// The registry: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT
// in memory, key and value names matched without regard to case, written
// through to registry.reg in the device folder after every change (the
// registry export text format) and read from there on first use.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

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

struct Registry {
    std::mutex lock;
    bool loaded = false;
    std::unique_ptr<Key> roots[4];
    std::map<u32, Key*> open;                     // handle -> key
    std::vector<std::unique_ptr<Key>> graveyard;  // deleted keys that handles may still name
    u32 next = 0x52000010;
};

Registry& reg() {
    static auto* r = new Registry;
    return *r;
}

const char* const ROOT_NAMES[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                   "HKEY_USERS"};

std::string file_path() { return sim::device_folder() + "/registry.reg"; }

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
Key* walk(Key* k, std::u16string_view path, bool create, bool* created = nullptr) {
    size_t i = 0;
    while (k && i < path.size()) {
        size_t j = path.find(u'\\', i);
        if (j == std::u16string_view::npos) j = path.size();
        if (j > i) {
            bool had = child(k, path.substr(i, j - i), false) != nullptr;
            k = child(k, path.substr(i, j - i), create);
            if (created && !had && k) *created = true;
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

void save_locked(Registry& r) {
    std::ostringstream o;
    o << "Windows Registry Editor Version 5.00\n";
    for (int i = 0; i < 4; ++i)
        if (r.roots[i] && (!r.roots[i]->values.empty() || !r.roots[i]->subkeys.empty()))
            for (auto& [f, sub] : r.roots[i]->subkeys)
                write_key(o, sub.get(),
                          std::string(ROOT_NAMES[i]) + "\\" + peku::to_utf8(sub->name));
    // Written beside the file and renamed: a crash never leaves half a registry.
    std::string path = file_path(), tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return;
        f << o.str();
        if (!f.flush()) return;
    }
    std::rename(tmp.c_str(), path.c_str());
}

std::string unquote(const std::string& s, size_t* pos) {
    std::string out;
    size_t i = *pos + 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    *pos = i + 1;
    return out;
}

std::vector<u8> parse_hex(const std::string& s) {
    std::vector<u8> d;
    unsigned cur = 0;
    int digits = 0;
    for (char c : s) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v >= 0) {
            cur = cur * 16 + unsigned(v);
            if (++digits == 2) {
                d.push_back(u8(cur));
                cur = 0;
                digits = 0;
            }
        } else if (c == ',') {
            if (digits) d.push_back(u8(cur));
            cur = 0;
            digits = 0;
        }
    }
    if (digits) d.push_back(u8(cur));
    return d;
}

std::vector<u8> wide_bytes(const std::string& utf8) {
    std::u16string w = peku::to_wide(utf8);
    std::vector<u8> d((w.size() + 1) * 2, 0);
    std::memcpy(d.data(), w.data(), w.size() * 2);
    return d;
}

// Reads the export text (UTF-8, or UTF-16 with its byte-order mark).
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (raw.size() >= 2 && u8(raw[0]) == 0xFF && u8(raw[1]) == 0xFE) {
        std::u16string w((raw.size() - 2) / 2, u'\0');
        std::memcpy(w.data(), raw.data() + 2, w.size() * 2);
        return peku::to_utf8(w);
    }
    if (raw.size() >= 3 && u8(raw[0]) == 0xEF && u8(raw[1]) == 0xBB && u8(raw[2]) == 0xBF)
        raw.erase(0, 3);
    return raw;
}

void load_locked(Registry& r) {
    for (auto& root : r.roots) {
        if (root) {
            root->deleted = true;
            r.graveyard.push_back(std::move(root));
        }
        root = std::make_unique<Key>();
    }
    r.loaded = true;
    std::istringstream in(read_text(file_path()));
    std::string line, pending;
    Key* cur = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A value continued on the next line ends with a backslash.
        if (!pending.empty()) {
            size_t s = line.find_first_not_of(" \t");
            line = pending + (s == std::string::npos ? "" : line.substr(s));
            pending.clear();
        }
        if (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos &&
            line.find(":") != std::string::npos && line.find("hex") != std::string::npos) {
            line.pop_back();
            pending = line;
            continue;
        }
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t e = line.rfind(']');
            std::string path = line.substr(1, e == std::string::npos ? std::string::npos : e - 1);
            bool remove = !path.empty() && path[0] == '-';
            if (remove) path.erase(0, 1);
            size_t bs = path.find('\\');
            std::string root = path.substr(0, bs);
            cur = nullptr;
            for (int i = 0; i < 4; ++i)
                if (root == ROOT_NAMES[i] && !remove)
                    cur = bs == std::string::npos
                              ? r.roots[i].get()
                              : walk(r.roots[i].get(), peku::to_wide(path.substr(bs + 1)), true);
            continue;
        }
        if (!cur) continue;
        size_t pos = 0;
        std::string name;
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            name = unquote(line, &pos);
        } else {
            continue;
        }
        if (pos >= line.size() || line[pos] != '=') continue;
        std::string rest = line.substr(pos + 1);
        Value v;
        v.name = peku::to_wide(name);
        if (!rest.empty() && rest[0] == '"') {
            size_t p = 0;
            v.type = REG_SZ;
            v.data = wide_bytes(unquote(rest, &p));
        } else if (rest.rfind("dword:", 0) == 0) {
            v.type = REG_DWORD;
            u32 x = u32(std::strtoul(rest.c_str() + 6, nullptr, 16));
            v.data.resize(4);
            std::memcpy(v.data.data(), &x, 4);
        } else if (rest.rfind("hex:", 0) == 0) {
            v.type = REG_BINARY;
            v.data = parse_hex(rest.substr(4));
        } else if (rest.rfind("hex(", 0) == 0) {
            size_t close = rest.find("):");
            if (close == std::string::npos) continue;
            v.type = DWORD(std::strtoul(rest.c_str() + 4, nullptr, 16));
            v.data = parse_hex(rest.substr(close + 2));
        } else if (rest == "-") {
            continue;
        } else {
            continue;
        }
        if (Value* old = cur->find(v.name))
            *old = std::move(v);
        else
            cur->values.push_back(std::move(v));
    }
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
    BasicGuard<std::mutex> g;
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
            std::memcpy(data, v.data.data(), v.data.size());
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

void mark_deleted(Key* k) {
    k->deleted = true;
    for (auto& [f, s] : k->subkeys) mark_deleted(s.get());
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
    bool created = false;
    k = walk(k, sub_key ? sub_key : u"", true, &created);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (created) save_locked(s.r);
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
    if (Value* v = k->find(nv.name))
        *v = std::move(nv);
    else
        k->values.push_back(std::move(nv));
    save_locked(s.r);
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    Session s;
    Key* k = s.key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    std::u16string f = fold(name ? name : u"");
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (fold(it->name) == f) {
            k->values.erase(it);
            save_locked(s.r);
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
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
    mark_deleted(target);
    s.r.graveyard.push_back(std::move(it->second));
    parent->subkeys.erase(it);
    save_locked(s.r);
    return ERROR_SUCCESS;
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
    save_locked(s.r);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    Registry& r = reg();
    BasicGuard g(r.lock);
    u32 v = hval(key);
    if (v >= 0x80000000u && v <= 0x80000003u) return ERROR_SUCCESS;
    if (!r.open.erase(v)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

LONG CeRegReleaseHive(HKEY key, DWORD, DWORD, DWORD) {
    {
        BasicGuard g(g_records_lock);
        records_locked().hive_releases++;
    }
    return RegFlushKey(key);
}

}  // extern "C"

namespace sim::wince {

void reload_registry() {
    Registry& r = reg();
    BasicGuard g(r.lock);
    r.open.clear();
    load_locked(r);
}

}  // namespace sim::wince
