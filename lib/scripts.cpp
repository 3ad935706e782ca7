// Installation scripts: kob_execute_ins_file reads an INS file from top to
// bottom and carries out each line at once through the library's exports,
// stopping at the first line that fails. Nothing of a failed script is
// undone.
#include "scripts.h"

#include <cstdio>
#include <cstring>

#include "library.h"
#include "peku/kernel.h"
#include "peku/task.h"

namespace {

struct keyword {
    const char* text;
    ins_command command;
};
// Compared in this order, each over its own length, so that a word that
// begins with a keyword (KOBINSTALL) is that keyword.
constexpr keyword KEYWORDS[] = {
    {"KOBRESET", ins_command::reset},      {"KOBCONNECTCPU", ins_command::connect_cpu},
    {"KOBLOADVYK", ins_command::load_vyk}, {"KOBLOADMDD", ins_command::load_mdd},
    {"KOBINST", ins_command::install},     {"KOBPROC", ins_command::proc},
    {"KOBFUNC", ins_command::func},        {"KOBPAR", ins_command::par},
};

// KOBINST's options, read in this order.
constexpr const char* OPT_TASK = "task";
constexpr const char* OPT_TASKTYPE = "tasktype";
constexpr const char* OPT_IRQ = "irq";
constexpr const char* OPT_LEVEL = "level";
constexpr const char* OPT_DATASIZE = "datasize";
constexpr const char OPT_AUTOINIT[] = "autoinit";
constexpr const char OPT_ACTIVATE[] = "activate";
constexpr u32 FLAG_WORD_CHARS = 8;

struct kind_word {
    const char* text;
    u16 kind;
};
constexpr kind_word KIND_WORDS[] = {
    {"KOB_NI_TASK", KOB_NI_TASK}, {"KOB_II_TASK", KOB_II_TASK}, {"KOB_TI_TASK", KOB_TI_TASK}};
constexpr u32 KIND_WORD_CHARS = 11;

// The install flags the script adds (the kernel carries them unread).
constexpr u16 INS_FLAGS_NO_DATA_SIZE = 0x0200 | 0x0400;

bool is_sep(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line with its length: every read stays before the end.
class Line {
  public:
    Line(char* text, u32 length) : s_(text), n_(length) {}

    u32 length() const { return n_; }
    char at(u32 i) const { return i < n_ ? s_[i] : 0; }
    char* text(u32 i) { return s_ + i; }
    void cut(u32 i) {
        s_[i] = 0;
        if (i < n_) n_ = i;
    }
    void terminate(u32 i) { s_[i] = 0; }

    // The first separator at or after i, or the end.
    u32 sep_from(u32 i) const {
        while (i < n_ && !is_sep(s_[i])) ++i;
        return i;
    }
    // A hexadecimal number at i (an optional 0x first); reading stops at the
    // first character that is not a digit.
    u32 hex(u32 i) const {
        if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) i += 2;
        u32 v = 0;
        for (int d; i < n_ && (d = hex_digit(s_[i])) >= 0; ++i) v = v << 4 | static_cast<u32>(d);
        return v;
    }
    // The value of the argument that begins at i: *value_at is where its
    // value begins (after the equals sign); false when the argument is
    // absent, has no equals sign or an empty name.
    bool argument(u32 i, u32* value_at) const {
        if (i >= n_ || s_[i] == '=') return false;
        for (u32 k = i; k < n_; ++k)
            if (s_[k] == '=') {
                *value_at = k + 1;
                return true;
            }
        return false;
    }
    // Reads the number argument at *i and moves *i to the next argument.
    bool number(u32* i, u32* value) const {
        u32 v;
        if (!argument(*i, &v)) return false;
        *value = hex(v);
        *i = sep_from(v) + 1;
        return true;
    }
    bool starts_with(u32 i, const char* word, u32 chars) const {
        return i + chars <= n_ && std::strncmp(s_ + i, word, chars) == 0;
    }

  private:
    char* s_;
    u32 n_;
};

bool numbers(const Line& line, u32* at, u16* out, u32 count) {
    for (u32 k = 0; k < count; ++k) {
        u32 v;
        if (!line.number(at, &v)) return false;
        out[k] = static_cast<u16>(v);
    }
    return true;
}

// A KOBINST option at *at: its name, up to its equals sign, equals the
// option's name or begins it. On a match *value is where the value begins
// and *at moves past the value.
bool option(const Line& line, u32* at, const char* name, u32* value) {
    const u32 start = *at;
    u32 k = start;
    while (k < line.length() && line.at(k) != '=' && !is_sep(line.at(k))) ++k;
    if (k >= line.length() || line.at(k) != '=' || k == start) return false;
    const u32 chars = k - start;
    if (chars > std::strlen(name) || !line.starts_with(start, name, chars)) return false;
    *value = k + 1;
    *at = line.sep_from(k + 1) + 1;
    return true;
}

error_code parse_install(Line& line, u32 at, ins_line* out) {
    task_install_record& r = out->install;
    r = task_install_record{};
    // The file: after the first equals sign and the opening quote, up to
    // the next separator, less its last character, which must be the
    // closing quote (a name without it would be looked for one character
    // short).
    u32 v;
    if (!line.argument(at, &v) || v + 1 >= line.length()) return ERR_INS_SYNTAX;
    const u32 name_at = v + 1, name_end = line.sep_from(name_at);
    if (name_end == name_at || line.at(name_end - 1) != '"') return ERR_INS_SYNTAX;
    at = name_end + 1;
    u32 value;
    if (!line.number(&at, &value)) return ERR_INS_SYNTAX;
    r.program = static_cast<u16>(value);
    line.terminate(name_end - 1);
    r.file_name = addr_of(line.text(name_at));
    if (at >= line.length()) return ERR_OK;  // no options: every other field 0

    if (option(line, &at, OPT_TASK, &v)) r.task_number = static_cast<u16>(line.hex(v));
    if (option(line, &at, OPT_TASKTYPE, &v)) {
        r.task_kind = static_cast<u16>(line.hex(v));
        for (const kind_word& w : KIND_WORDS)
            if (line.starts_with(v, w.text, KIND_WORD_CHARS)) r.task_kind = w.kind;
    } else {
        r.task_kind = KOB_NI_TASK;
        r.interrupt = 0;
        r.flags |= TASK_REG_KIND_FROM_RECORD;
    }
    if (option(line, &at, OPT_IRQ, &v)) r.interrupt = static_cast<u16>(line.hex(v));
    if (option(line, &at, OPT_LEVEL, &v)) r.level = static_cast<u16>(line.hex(v));
    if (option(line, &at, OPT_DATASIZE, &v)) {
        r.data_size = line.hex(v);
    } else {
        r.data_size = 0;
        r.flags |= INS_FLAGS_NO_DATA_SIZE;
    }
    if (line.starts_with(at, OPT_AUTOINIT, FLAG_WORD_CHARS)) {
        r.flags |= TASK_REG_CALL_INIT;
        at += FLAG_WORD_CHARS + 1;
    }
    if (line.starts_with(at, OPT_ACTIVATE, FLAG_WORD_CHARS)) r.flags |= TASK_REG_START;
    return ERR_OK;
}

// KOBFUNC and KOBPAR: two numbers, then after the third equals sign byte
// values separated by single blanks; two blanks end the list.
error_code parse_values(Line& line, u32 at, ins_line* out) {
    u32 n = line.length();
    auto junk = [](char c) { return static_cast<u8>(c) <= 0x20 || static_cast<u8>(c) >= 0x80; };
    while (n > 0 && junk(line.at(n - 1))) --n;
    if (n <= 1) return ERR_INS_SYNTAX;
    line.cut(n);
    if (!numbers(line, &at, out->value, 2)) return ERR_INS_SYNTAX;
    u32 v;
    if (!line.argument(at, &v) || v >= line.length()) return ERR_INS_SYNTAX;
    for (;;) {
        if (out->count == LIB_INS_VALUES) return ERR_INS_SYNTAX;
        out->values[out->count++] = static_cast<u8>(line.hex(v));
        const u32 sep = line.sep_from(v);
        if (sep + 1 >= line.length() || is_sep(line.at(sep + 1))) break;
        v = sep + 1;
    }
    return ERR_OK;
}

}  // namespace

error_code lib_parse_ins_line(char* text, ins_line* out) {
    out->command = ins_command::skip;
    out->count = 0;
    out->name = nullptr;
    Line line(text, static_cast<u32>(std::strlen(text)));
    for (u32 i = 0; i < line.length(); ++i)
        if (line.at(i) == ';' || line.at(i) == '\'') {
            line.cut(i);
            break;
        }
    if (line.length() == 0 || is_sep(line.at(0))) return ERR_OK;
    const u32 kw_end = line.sep_from(0);
    if (kw_end > LIB_INS_KEYWORD_CHARS) return ERR_INS_SYNTAX;
    char word[LIB_INS_KEYWORD_CHARS + 1] = {};
    std::memcpy(word, text, kw_end);
    ins_command command = ins_command::skip;
    for (const keyword& k : KEYWORDS)
        if (std::strncmp(word, k.text, std::strlen(k.text)) == 0) {
            command = k.command;
            break;
        }
    u32 at = kw_end + 1;
    switch (command) {
        case ins_command::skip:
        case ins_command::reset: break;
        case ins_command::connect_cpu:
        case ins_command::load_mdd:
            if (!numbers(line, &at, out->value, 3)) return ERR_INS_SYNTAX;
            break;
        case ins_command::proc:
            if (!numbers(line, &at, out->value, 2)) return ERR_INS_SYNTAX;
            break;
        case ins_command::load_vyk: {
            // The name runs from after the opening quote to the next quote.
            u32 v;
            if (!line.argument(at, &v) || v + 1 > line.length()) return ERR_INS_SYNTAX;
            u32 end = v + 1;
            while (end < line.length() && line.at(end) != '"') ++end;
            if (end >= line.length()) return ERR_INS_SYNTAX;
            line.terminate(end);
            out->name = line.text(v + 1);
            break;
        }
        case ins_command::install:
            if (error_code r = parse_install(line, at, out)) return r;
            break;
        case ins_command::func:
        case ins_command::par:
            if (error_code r = parse_values(line, at, out)) return r;
            break;
    }
    out->command = command;
    return ERR_OK;
}

namespace {

// Reads the next line into buffer without its line end; false at the end
// of the file. A line longer than the buffer holds is refused (*syntax).
bool read_line(std::FILE* f, char (&buffer)[LIB_INS_LINE_CHARS + 1], bool* syntax) {
    if (!std::fgets(buffer, sizeof buffer, f)) return false;
    std::size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') {
        buffer[--n] = 0;
    } else if (n == LIB_INS_LINE_CHARS) {
        // The buffer is full: the line must end right here.
        int c = std::fgetc(f);
        if (c == '\r') c = std::fgetc(f);
        if (c != '\n' && c != EOF) *syntax = true;
    }
    if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = 0;
    return true;
}

error_code run(connection_record* c, const ins_line& l, connection_record** connected) {
    switch (l.command) {
        case ins_command::skip:
        case ins_command::reset: return ERR_OK;
        case ins_command::connect_cpu:
            return static_cast<error_code>(
                kob_connect_cpu(l.value[0], l.value[1], l.value[2], nullptr, connected));
        case ins_command::load_vyk: return static_cast<error_code>(kob_load_vyk(c, l.name));
        case ins_command::load_mdd: {
            mdd_record* driver = nullptr;
            return static_cast<error_code>(
                kob_load_mdd(c, l.value[0], l.value[1], 0, l.value[2], 0, &driver));
        }
        case ins_command::install: {
            u16 task = 0;
            return static_cast<error_code>(kob_transfer_and_install(c, &l.install, &task));
        }
        case ins_command::proc:
            return static_cast<error_code>(kob_call_proc(c, l.value[0], l.value[1]));
        case ins_command::func: {
            u16 in = l.count, out = 0;
            return static_cast<error_code>(
                kob_call_func(c, l.value[0], l.value[1], &in, l.values, &out, nullptr));
        }
        case ins_command::par: {
            u16 length = l.count;
            return static_cast<error_code>(
                kob_write_par_block(c, l.value[0], l.value[1], &length, l.values));
        }
    }
    return ERR_OK;
}

}  // namespace

CE_EXPORT u32 kob_execute_ins_file(connection_record* connection, const char* path) {
    std::FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return ERR_READ_FILE;
    // The connection KOBCONNECTCPU makes is kept here, not used by the
    // later lines and not released.
    connection_record* connected = nullptr;
    char buffer[LIB_INS_LINE_CHARS + 1];
    ins_line line;
    error_code result = ERR_OK;
    bool syntax = false;
    while (result == ERR_OK && read_line(f, buffer, &syntax)) {
        if (syntax) {
            result = ERR_INS_SYNTAX;
            break;
        }
        result = lib_parse_ins_line(buffer, &line);
        if (result == ERR_OK) result = run(connection, line, &connected);
    }
    std::fclose(f);
    return result;
}
