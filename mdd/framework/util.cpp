// Zeroing and copying, the microsecond busy-wait, two-point scaling in
// fixed point, the formatter and log output into the kernel's console ring.
#include "peku/scale.h"
#include <cstdarg>

#include "internal.h"

// ---- zero and copy -------------------------------------------------------------------

void mdd_zero(void* p, u32 n) {
    // The volatile access keeps each store: the compiler may neither drop the zeroing of memory
    // that is not read again nor turn the loop into a library call.
    volatile u8* b = static_cast<volatile u8*>(p);
    for (u32 i = 0; i < n; ++i) b[i] = 0;
}

// Picks the widest access both pointers can share, then copies upwards from the lowest address.
// With both addresses at 1 mod 4 and n = 8 it moves a byte, a halfword, a word and a last byte.
void mdd_copy(void* target, const void* source, u32 n) {
    u8* t = static_cast<u8*>(target);
    const u8* s = static_cast<const u8*>(source);
    const u32 ta = addr_of(t), sa = addr_of(s);
    if (n == 0) return;
    // Equal low two bits mean that both pointers reach a word boundary after the same number of
    // head bytes. Otherwise word access would be unaligned on one side.
    if (((ta ^ sa) & 3) == 0) {
        if ((addr_of(t) & 1) && n) {
            *t++ = *s++;
            --n;
        }
        if ((addr_of(t) & 2) && n >= 2) {
            *reinterpret_cast<u16*>(t) = *reinterpret_cast<const u16*>(s);
            t += 2, s += 2, n -= 2;
        }
        if ((addr_of(t) & 3) == 0)
            for (; n >= 4; t += 4, s += 4, n -= 4)
                *reinterpret_cast<u32*>(t) = *reinterpret_cast<const u32*>(s);
        // At most three bytes are left after the words: a halfword here, and the byte loop at the
        // end takes the odd one.
        if (n >= 2 && (addr_of(t) & 1) == 0) {
            *reinterpret_cast<u16*>(t) = *reinterpret_cast<const u16*>(s);
            t += 2, s += 2, n -= 2;
        }
    } else if (((ta ^ sa) & 1) == 0) {
        if ((addr_of(t) & 1) && n) {
            *t++ = *s++;
            --n;
        }
        // The addresses differ by 2 mod 4, so they are never word-aligned together and halfwords
        // are the widest step. An odd difference skips both branches and goes byte by byte.
        for (; n >= 2; t += 2, s += 2, n -= 2)
            *reinterpret_cast<u16*>(t) = *reinterpret_cast<const u16*>(s);
    }
    while (n--) *t++ = *s++;
}

// ---- block pool: what both pools share ---------------------------------------------

namespace {
// These words lie at the start of the block that the caller gets, not in front of it: a caller
// that writes bytes 4 to 7 replaces the recorded size.
struct PEKU_RECORD pool_block {
    u32 link;
    u32 size;
};
}  // namespace

void* mdd_pool_alloc(u32 n) {
    if (void* b = mdd_pool_take(n)) return b;
    // The kernel block must hold the two words written below, even for a request of 0 to 7 bytes.
    const u32 size = n < sizeof(pool_block) ? sizeof(pool_block) : n;
    pool_block* b = static_cast<pool_block*>(mdd_kernel_alloc(size));
    if (!b) return nullptr;
    b->link = 0;
    // Records the size asked for, not the raised one: a request for 5 bytes gets 8 but is noted as
    // 5.
    b->size = n;
    return b;
}

void* mdd_pool_alloc_split(u32 header_size, u32 payload_size) {
    // Rounds up to a multiple of 4 so that the payload starts on a word boundary: 5 becomes 8, and
    // 8 stays 8.
    const u32 rounded = (header_size + 3) & ~3u;
    const u32 total = rounded + payload_size;
    // The block holds at least the three header words.
    u8* b = static_cast<u8*>(mdd_pool_alloc(total < 12 ? 12 : total));
    // The third word of the block points at the payload. A failed allocation skips this and
    // returns null.
    if (b) mdd_put32(b + 8, addr_of(b) + rounded);
    return b;
}

// Header and payload are one allocation, so a single free gives back both.
void mdd_pool_free_split(void* block) { mdd_pool_free(block); }

// ---- delay ------------------------------------------------------------------------------

void mdd_delay_us(u32 n) {
    u32 start = mdd_os_timer();
    if (n > MDD_TIMEOUT_MAX_US) {
        // Leaves a rest of 1 to MDD_TIMEOUT_MAX_US for the final wait. A delay of exactly twice
        // the limit runs one chunk here and the second half below.
        const u32 chunks = (n - (MDD_TIMEOUT_MAX_US + 1)) / MDD_TIMEOUT_MAX_US + 1;
        const u32 chunk_ticks = static_cast<u32>((u64{MDD_TIMEOUT_MAX_US} * 3775) / 1024);
        for (u32 i = 0; i < chunks; ++i) {
            // The unsigned difference counts correctly across a wrap of the timer, as long as the
            // wait is shorter than one full turn. The chunks keep it so.
            while (mdd_os_timer() - start < chunk_ticks) {}
            start = mdd_os_timer();
            n -= MDD_TIMEOUT_MAX_US;
        }
    }
    // 3775 / 1024 is about 3.6865 ticks per microsecond. The product is formed in 64 bits, then
    // cut down to whole ticks.
    const u32 ticks = static_cast<u32>((u64{n} * 3775) >> 10);
    if (ticks)
        while (mdd_os_timer() - start < ticks) {}
}

// ---- scaling -----------------------------------------------------------------------------

namespace {

// The record's parts, in its unaligned words.
void put_parts(scale_record* out, u32 shift, i32 factor, i64 offset) {
    mdd_put16(&out->shift, shift);
    mdd_put32(&out->factor, static_cast<u32>(factor));
    // Only the low 32 bits are stored, so a caller has to make sure beforehand that the offset
    // fits an i32.
    mdd_put32(&out->offset, static_cast<u32>(offset));
}

}  // namespace

// Equal raws are refused before anything is written. After ERR_ARITHMETIC the tag is already new
// while shift, factor and offset keep their old contents.
u32 mdd_scale_make(i32 raw1, i32 value1, i32 raw2, i32 value2, u32 tag, scale_record* out) {
    if (raw1 == raw2) return ERR_PLAUSIBILITY;
    mdd_put16(&out->tag, tag);
    if (value1 == value2) {
        put_parts(out, 0, 0, value1);
        return 0;
    }
    // The slope of any two i32 points fits: |dv| < 2^32 and |dr| >= 1 give
    // a quotient below 2^64 and a shift of at most 33, which only a slope
    // of 2^32 or more reaches.
    const peku::scale_parts p = peku::scale_through(raw1, value1, raw2, value2);
    if (!p.fits) return ERR_ARITHMETIC;
    put_parts(out, p.shift, p.factor, p.offset);
    return 0;
}

#if MDD_BUILD == 2013
u32 mdd_bit_length(u32 v) {
    u32 n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

// floor(n x 2^k / d) for the largest k of 0 to 32 whose quotient stays
// below 2^31, by 32-bit long division; *k = k. 0 with *k = 0xFFFFFFFF when
// even k = 0 does not fit.
u32 mdd_div_norm(u32 n, u32 d, u32* k) {
    // The loop keeps q = floor(n x 2^bits / d) with rest as the remainder below d. d must not be
    // 0. For 10000000 / 4096 it starts with q = 2441, rest = 1664.
    u32 q = n / d, rest = n % d, bits = 0;
    if (q >> 31) {
        *k = 0xFFFFFFFF;
        return 0;
    }
    while (bits < 32) {
        // The next quotient bit: rest x 2 compared with d, without overflow.
        const u32 bit = rest >= d - rest ? 1 : 0;
        const u32 next = (q << 1) | bit;
        // Leaves before q takes the 32nd bit, so that the quotient fits an i32 with either sign.
        if (next >> 31) break;
        rest = bit ? rest - (d - rest) : rest + rest;
        q = next;
        ++bits;
    }
    *k = bits;
    return q;
}

// floor(a x b / 2^shift) of two magnitudes, as the products of the
// offset need it.
u64 mdd_mul_norm(u32 a, u32 b, u32 shift) { return (u64{a} * b) >> shift; }

// Divides magnitudes and puts the sign back afterwards. Through (100, 5000) and (900, -3000) the
// quotient is 10 x 2^27 with k = 27, so the shift is 5, the factor -1342177280 and the offset 5000
// + 1000 = 6000.
u32 mdd_scale_make_old(i32 raw1, i32 value1, i32 raw2, i32 value2, u32 tag, scale_record* out) {
    mdd_put16(&out->tag, tag);
    if (raw1 == raw2) return ERR_PLAUSIBILITY;
    if (value1 == value2) {
        put_parts(out, 0, 0, value1);
        return 0;
    }
    i64 r1 = raw1, v1 = value1, r2 = raw2, v2 = value2;
    // A difference that leaves 32 bits: all four inputs halved first.
    auto fits = [](i64 d) { return d >= -0x80000000ll && d <= 0x7FFFFFFF; };
    if (!fits(v2 - v1) || !fits(r2 - r1)) {
        r1 >>= 1, v1 >>= 1, r2 >>= 1, v2 >>= 1;
        // Neighbouring raws such as 0 and 1 both halve to 0, which would make the divisor below
        // zero.
        if (r1 == r2) return ERR_ARITHMETIC;
    }
    const i64 dv = v2 - v1, dr = r2 - r1;
    const bool negative = (dv < 0) != (dr < 0);
    u32 k = 0;
    const u32 q =
        mdd_div_norm(static_cast<u32>(dv < 0 ? -dv : dv), static_cast<u32>(dr < 0 ? -dr : dr), &k);
    // Catches the 0xFFFFFFFF mark of a quotient of 2^31 or more, as from a value difference of
    // -2^31 over a raw difference of 1.
    if (k > 32) return ERR_ARITHMETIC;
    const u32 shift = 32 - k;
    const i32 factor = negative ? -static_cast<i32>(q) : static_cast<i32>(q);
    // raw1 x factor >> k, from the magnitudes, rounded towards minus infinity.
    const u32 ra = static_cast<u32>(r1 < 0 ? -r1 : r1);
    const bool product_negative = (r1 < 0) != negative;
    const u64 magnitude = mdd_mul_norm(ra, q, k);
    // Tells whether the shift by k dropped any set bits. If so, a negative product needs one more
    // taken off: -3.5 has the magnitude 3 and must become -4.
    const bool exact = k == 0 || ((u64{ra} * q) & ((u64{1} << k) - 1)) == 0;
    const i64 mapped = product_negative ? -static_cast<i64>(magnitude) - (exact ? 0 : 1)
                                        : static_cast<i64>(magnitude);
    const i64 offset = v1 - mapped;
    if (offset > 0x7FFFFFFF || offset < -0x7FFFFFFFll - 1) return ERR_ARITHMETIC;
    put_parts(out, shift, factor, offset);
    return 0;
}
#endif

i32 mdd_scale_apply(i32 raw, const scale_record* r) {
    // The words are read as unsigned, and the casts give negative slopes and offsets their sign
    // back.
    return peku::scale_at(static_cast<i32>(mdd_get32(&r->factor)), mdd_get16(&r->shift),
                          static_cast<i32>(mdd_get32(&r->offset)), raw);
}

// ---- formatter and log --------------------------------------------------------------------

char* mdd_format_number(char* buffer, char fill, u32 width, char conversion, u32 value) {
    // buffer holds at least 36 bytes: a 34-character field or 32 binary
    // digits with a sign, and the zero.
    if (width > 34) width = 34;
    u32 base = 10;
    bool upper = false, negative = false;
    switch (conversion) {
        case 'x': base = 16; break;
        case 'X': base = 16, upper = true; break;
        case 'o': base = 8; break;
        case 'b': base = 2; break;
        case 'd':
            if (static_cast<i32>(value) < 0) {
                negative = true;
                // Negating in unsigned arithmetic also gives the right magnitude for the lowest
                // i32, 2147483648.
                value = 0u - value;
            }
            break;
        default: break;
    }
    // Room for the 32 digits of a full binary number. The digits come lowest first and are copied
    // out backwards.
    char digits[33];
    u32 n = 0;
    // Runs at least once, so the value 0 prints as "0".
    do {
        const u32 d = value % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
        value /= base;
    } while (value);
    const u32 body = n + (negative ? 1 : 0);
    const u32 pad = width > body ? width - body : 0;
    char* p = buffer;
    // With zero fill the sign goes before the padding, with blanks right before the digits: -5 in
    // width 5 is "-0005" or "   -5".
    if (negative && fill == '0') *p++ = '-';
    for (u32 i = 0; i < pad; ++i) *p++ = fill;
    if (negative && fill != '0') *p++ = '-';
    while (n) *p++ = digits[--n];
    *p = 0;
    return buffer;
}

// Returns the number of characters written without the end zero. Text that doesn't fit is dropped,
// and for any size above 0 the output is terminated.
u32 mdd_vformat(char* out, u32 size, const char* format, va_list args) {
    if (!out || size == 0) return 0;
    u32 at = 0;
    auto put = [&](char c) {
        // The last byte is kept for the end zero: a size of 4 takes "abc" of "abcdef".
        if (at + 1 < size) out[at++] = c;
    };
    for (const char* f = format; *f && at + 1 < size; ++f) {
        if (*f != '%') {
            put(*f);
            continue;
        }
        ++f;
        if (!*f) break;
        char fill = ' ';
        if (*f == '0' || *f == '.') fill = *f++ == '0' ? '0' : ' ';
        u32 width = 0;
        while (*f >= '0' && *f <= '9') {
            // Further digits are still consumed but no longer counted, so a long run of them can't
            // overflow the width.
            if (width < 1000) width = width * 10 + static_cast<u32>(*f - '0');
            ++f;
        }
        if (width > 34) width = 34;
        if (!*f) break;
        switch (*f) {
            case 'd':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'b': {
                char buffer[40];
                mdd_format_number(buffer, fill, width, *f, va_arg(args, u32));
                for (const char* p = buffer; *p; ++p) put(*p);
                break;
            }
            case 'c': put(static_cast<char>(va_arg(args, u32))); break;
            case 's': {
                const char* s = va_arg(args, const char*);
                u32 n = 0;
                // The width is a minimum, so longer strings are not shortened by it. A null
                // pointer prints as blanks of that width.
                for (; s && s[n]; ++n) put(s[n]);
                for (; n < width; ++n) put(' ');
                break;
            }
            // Prints the character itself and takes no argument, which is also how "%%" becomes
            // "%".
            default: put(*f); break;
        }
    }
    out[at] = 0;
    return at;
}

u32 mdd_log_text(const char* text) { return mdd_os(OS_DEBUG_PRINT, addr_of(text)) & 0xFFFF; }

// The text is built in the one log buffer in g_mdd, so each call overwrites the previous line, and
// a line longer than the buffer is cut.
u32 mdd_log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    mdd_vformat(g_mdd.log_buffer, sizeof g_mdd.log_buffer, format, args);
    va_end(args);
    return mdd_log_text(g_mdd.log_buffer);
}
