// The C run time as board images see it. Images are linked with --wrap for
// the stdio calls below (cmake/ce.cmake): fopen takes device paths, and what
// a program writes to stdout goes to its process's output. Text mode (no
// 'b' in the mode) reads "\r\n" as "\n" and writes "\n" as "\r\n", as on
// the device; positions are those of the file's bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ce.h"

namespace {

// Gives programs the device's view of stdio: files open through open_device_file, and text for
// stdout goes to ce::process_write. Both fopen entries end in open_device_file, which returns a
// plain stream for binary mode or, for text mode, a cookie stream whose callbacks translate line
// ends and share a heap-allocated TextFile. The printf family formats in vout, wprintf builds its
// text in wide_format, and both end in out(). Wrappers that take a stream compare it with stdout
// or stdin first and pass other streams to the host's C library.
struct TextFile {
    int fd;
    bool held_cr = false;  // a '\r' read at the end of a chunk, not yet known to start "\r\n"
};

ssize_t text_read(void* c, char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(c);
    size_t out = 0;
    char raw[4096];
    // Returning 0 tells stdio that the file has ended, so a chunk that yields no byte, such as a
    // lone '\r', leads to another read instead.
    while (out == 0) {
        size_t want = std::min(sizeof raw, size);
        ssize_t n = ::read(t->fd, raw, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            // At the end of the file a held '\r' has no '\n' after it, so it is data and goes out
            // now; the next call reads 0 again and reports the end.
            if (t->held_cr) {
                t->held_cr = false;
                buf[out++] = '\r';
            }
            return ssize_t(out);
        }
        for (ssize_t i = 0; i < n; ++i) {
            char ch = raw[i];
            // The '\r' held from the byte before is settled here: dropped before '\n', written out
            // before anything else. So "a\r\nb" gives "a\nb", while "a\rb" stays as it is.
            if (t->held_cr) {
                t->held_cr = false;
                if (ch != '\n') buf[out++] = '\r';
            }
            if (ch == '\r')
                t->held_cr = true;
            else
                buf[out++] = ch;
        }
        // out never exceeds size: each raw byte gives at most one byte, plus
        // a held '\r' that replaces the byte it precedes.
    }
    return ssize_t(out);
}

ssize_t text_write(void* c, const char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(c);
    std::string out;
    out.reserve(size + size / 8);
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n') out.push_back('\r');
        out.push_back(buf[i]);
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(t->fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? ssize_t(size) : -1;
        done += size_t(n);
    }
    // Counts the caller's bytes, not the expanded ones, because stdio compares the result with
    // what it passed in: "a\n" goes out as three bytes and returns 2.
    return ssize_t(size);
}

int text_seek(void* c, off64_t* pos, int whence) {
    auto* t = static_cast<TextFile*>(c);
    off64_t r = ::lseek64(t->fd, *pos, whence);
    if (r < 0) return -1;
    // A '\r' held from the old position must not be put before the bytes at the new one.
    t->held_cr = false;
    *pos = r;
    return 0;
}

// Runs when stdio closes the stream, and frees the TextFile that open_device_file allocated.
int text_close(void* c) {
    auto* t = static_cast<TextFile*>(c);
    int r = ::close(t->fd);
    delete t;
    return r;
}

FILE* open_device_file(std::u16string_view path, const char* mode) {
    if (!mode || !*mode) {
        errno = EINVAL;
        return nullptr;
    }
    int flags;
    switch (mode[0]) {
        case 'r': flags = O_RDONLY; break;
        case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
        default: errno = EINVAL; return nullptr;
    }
    bool binary = false;
    for (const char* m = mode + 1; *m; ++m) {
        // A '+' after the first letter widens the access but keeps the other flags: "w+b" becomes
        // O_RDWR | O_CREAT | O_TRUNC.
        if (*m == '+')
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        else if (*m == 'b')
            binary = true;
    }
    int fd = ce::open_for_crt(path, flags);
    if (fd < 0) return nullptr;
    // The stream gets a mode rebuilt from the first letter and '+'. Creating and truncating were
    // done by open_for_crt, as fdopen and fopencookie do neither.
    char m[4] = {mode[0], 0, 0, 0};
    if (flags & O_RDWR) m[1] = '+';
    if (binary) {
        FILE* f = fdopen(fd, m);
        if (!f) ::close(fd);
        return f;
    }
    auto* t = new TextFile{fd};
    cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
    FILE* f = fopencookie(t, m, io);
    // Without a stream nothing will call text_close, so the descriptor and the TextFile are
    // released here.
    if (!f) {
        ::close(fd);
        delete t;
    }
    return f;
}

void out(const char* s, size_t n) {
    ce::KernelScope scope;
    ce::process_write(s, n);
}

int vout(const char* fmt, va_list ap) {
    ce::KernelScope scope;
    char small[512];
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass over long text needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return n;
    }
    // vsnprintf returns the full length without the ending zero: 511 fits in small, while 512 was
    // cut short and is formatted again into 513 bytes.
    if (size_t(n) < sizeof small) {
        out(small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, ap2);
        out(big.data(), size_t(n));
    }
    va_end(ap2);
    return n;
}

// A wide format as Windows CE's wide printf reads it: %s and %c take wide
// strings and characters, %S and %C narrow ones; the rest as printf.
std::string wide_format(const char16_t* fmt, va_list ap) {
    std::string out;
    if (!fmt) return out;
    char piece[512];
    for (const char16_t* p = fmt; *p;) {
        if (*p != u'%') {
            const char16_t* q = p;
            while (*q && *q != u'%') ++q;
            out += peku::to_utf8(std::u16string_view(p, size_t(q - p)));
            p = q;
            continue;
        }
        // One conversion: flags, width, precision, length, then its letter.
        std::string spec = "%";
        const char16_t* q = p + 1;
        // digits() runs at most twice for a conversion, for width and then precision, so two slots
        // are enough. The range test in the flag loop is needed because the cast to char would
        // turn a wide character such as 0x12B into '+'.
        int stars[2], nstars = 0;
        while (*q && std::strchr("-+ #0", char(*q)) && *q < 0x80) spec += char(*q++);
        auto digits = [&] {
            if (*q == u'*') {
                stars[nstars++] = va_arg(ap, int);
                spec += '*';
                ++q;
                return;
            }
            while (*q >= u'0' && *q <= u'9') spec += char(*q++);
        };
        digits();
        if (*q == u'.') {
            spec += '.';
            ++q;
            digits();
        }
        // 'h' is skipped and 'w' counts as one 'l'. One 'l' changes nothing for integers, since a
        // Windows long has 32 bits like int; two select a 64-bit argument.
        int longs = 0;
        while (*q == u'l' || *q == u'h' || *q == u'w') {
            if (*q == u'l') ++longs;
            if (*q == u'w') longs = 1;
            ++q;
        }
        const char16_t conv = *q;
        // A format that ends inside a conversion, such as "50%", prints nothing for the unfinished
        // part.
        if (!conv) break;
        p = q + 1;
        // Formats one value with the narrow spec gathered so far. Star values go before it in the
        // order they were read: "%*.*f" passes width, precision, then the number. One conversion
        // adds at most 511 bytes.
        auto emit = [&](auto value, char letter) {
            std::string s = spec + letter;
            int n = nstars == 2
                        ? std::snprintf(piece, sizeof piece, s.c_str(), stars[0], stars[1], value)
                    : nstars == 1 ? std::snprintf(piece, sizeof piece, s.c_str(), stars[0], value)
                                  : std::snprintf(piece, sizeof piece, s.c_str(), value);
            if (n > 0) out.append(piece, std::min<size_t>(size_t(n), sizeof piece - 1));
        };
        switch (conv) {
            case u'%': out += '%'; break;
            case u's': {
                const char16_t* w = va_arg(ap, const char16_t*);
                std::string text = w ? peku::to_utf8(w) : std::string("(null)");
                emit(text.c_str(), 's');
                break;
            }
            case u'S': {
                const char* n = va_arg(ap, const char*);
                emit(n ? n : "(null)", 's');
                break;
            }
            case u'c': {
                // A wide character arrives promoted to int. It is printed as a string because its
                // UTF-8 form may take several bytes.
                char16_t w[2] = {char16_t(va_arg(ap, int)), 0};
                emit(peku::to_utf8(w).c_str(), 's');
                break;
            }
            case u'C': emit(va_arg(ap, int), 'c'); break;
            case u'd':
            case u'i':
                // The length put in the spec must agree with the type taken by va_arg, or snprintf
                // would misread the value and later arguments would be taken from the wrong place.
                if (longs >= 2) {
                    spec += "ll";
                    emit(va_arg(ap, long long), 'd');
                } else {
                    emit(va_arg(ap, int), 'd');
                }
                break;
            case u'u':
            case u'x':
            case u'X':
            case u'o':
                if (longs >= 2) {
                    spec += "ll";
                    emit(va_arg(ap, unsigned long long), char(conv));
                } else {
                    emit(va_arg(ap, unsigned), char(conv));
                }
                break;
            case u'e':
            case u'E':
            case u'f':
            case u'g':
            case u'G': emit(va_arg(ap, double), char(conv)); break;
            case u'p': emit(va_arg(ap, void*), 'p'); break;
            // An unknown letter is copied without its '%' and takes no argument.
            default: out += peku::to_utf8(std::u16string_view(q, 1)); break;
        }
    }
    return out;
}

}  // namespace

int wprintf(const WCHAR* format, ...) {
    ce::KernelScope scope;
    va_list ap;
    va_start(ap, format);
    std::string text = wide_format(format, ap);
    va_end(ap);
    out(text.data(), text.size());
    return int(text.size());
}

extern "C" {

// Console input: the process's own (cmake/ce.cmake wraps these for images).
int __wrap_getchar(void) { return ce::process_read_char(); }
int __wrap_fgetc(FILE* f) {
    if (f == stdin) return ce::process_read_char();
    return std::fgetc(f);
}
int __wrap_getc(FILE* f) { return __wrap_fgetc(f); }

FILE* __wrap_fopen(const char* name, const char* mode) {
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    return open_device_file(peku::to_wide(name), mode);
}

struct _IO_FILE* _wfopen(const WCHAR* name, const WCHAR* mode) {
    if (!name || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    return open_device_file(name, peku::to_utf8(mode).c_str());
}

int __wrap_vprintf(const char* fmt, va_list ap) { return vout(fmt, ap); }
int __wrap_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vout(fmt, ap);
    va_end(ap);
    return n;
}
// Fortified builds call the _chk forms in place of the plain ones, so these are wrapped too; their
// flag argument is not used.
int __wrap___printf_chk(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vout(fmt, ap);
    va_end(ap);
    return n;
}
int __wrap___vprintf_chk(int, const char* fmt, va_list ap) { return vout(fmt, ap); }

// The fprintf forms meet here, which keeps the test for stdout in one place.
int __wrap_vfprintf(FILE* f, const char* fmt, va_list ap) {
    if (f == stdout) return vout(fmt, ap);
    return std::vfprintf(f, fmt, ap);
}
int __wrap_fprintf(FILE* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = __wrap_vfprintf(f, fmt, ap);
    va_end(ap);
    return n;
}
int __wrap___fprintf_chk(FILE* f, int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = __wrap_vfprintf(f, fmt, ap);
    va_end(ap);
    return n;
}
int __wrap___vfprintf_chk(FILE* f, int, const char* fmt, va_list ap) {
    return __wrap_vfprintf(f, fmt, ap);
}

int __wrap_puts(const char* s) {
    // The line and its end in one write.
    std::string line(s);
    line += '\n';
    out(line.data(), line.size());
    return 1;
}
int __wrap_putchar(int c) {
    char ch = char(c);
    out(&ch, 1);
    // The cast makes byte 0xFF return 255 and not -1, which would read as EOF.
    return static_cast<unsigned char>(c);
}
int __wrap_fputs(const char* s, FILE* f) {
    if (f != stdout) return std::fputs(s, f);
    out(s, std::strlen(s));
    return 1;
}
int __wrap_fputc(int c, FILE* f) {
    if (f != stdout) return std::fputc(c, f);
    return __wrap_putchar(c);
}
int __wrap_putc(int c, FILE* f) { return __wrap_fputc(c, f); }
size_t __wrap_fwrite(const void* p, size_t size, size_t n, FILE* f) {
    if (f != stdout) return std::fwrite(p, size, n, f);
    out(static_cast<const char*>(p), size * n);
    return n;
}
int __wrap_fflush(FILE* f) {
    // Text for stdout is handed to ce::process_write at each call, so stdio holds none of it here.
    // A null f still reaches the library, which flushes its own streams.
    if (f == stdout) return 0;
    return std::fflush(f);
}

}  // extern "C"
