// The setup program's string routines: small copies kept inside the 16-bit program so that it
// links on its own.
#include "setup.h"

namespace setup {

// Copies forward in four-byte steps, then up to three single bytes. The fixed-size builtin makes
// no demand on the alignment of either pointer.
void *memcpy(void *dst, const void *src, u32 n)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    for (; n >= 4; n -= 4, d += 4, s += 4)
        __builtin_memcpy(d, s, 4);
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memset(void *dst, int c, u32 n)
{
    u8 *d = static_cast<u8 *>(dst);
    // The cast drops all but the low byte before it is repeated: 0x20 gives 0x20202020, and -1
    // gives 0xFFFFFFFF.
    u32 word = static_cast<u8>(c) * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4)
        __builtin_memcpy(d, &word, 4);
    while (n--)
        *d++ = static_cast<u8>(c);
    return dst;
}

// Compares as unsigned bytes, so characters from 0x80 up sort after ASCII.
int strcmp(const char *a, const char *b)
{
    const u8 *x = reinterpret_cast<const u8 *>(a);
    const u8 *y = reinterpret_cast<const u8 *>(b);
    while (*x == *y && *x) {
        x++;
        y++;
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

int strncmp(const char *a, const char *b, u32 n)
{
    const u8 *x = reinterpret_cast<const u8 *>(a);
    const u8 *y = reinterpret_cast<const u8 *>(b);
    for (; n; n--, x++, y++) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (!*x)
            break;
    }
    return 0;
}

// The bound is tested before the read, so s[maxlen] is never touched.
u32 strnlen(const char *s, u32 maxlen)
{
    u32 n = 0;
    while (n < maxlen && s[n])
        n++;
    return n;
}

u32 strlen(const char *s) { return strnlen(s, 0xFFFFFFFFu); }

static bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than the supported bases, so it ends the number.
    return 0xFF;
}

// Takes no sign or leading blanks, and a value too large wraps modulo 2^64. With base 0, "0x1F"
// gives 1 * 16 + 15 = 31, while "0x" without a hex digit after it reads as octal 0 and leaves endp
// at the 'x'.
u64 simple_strtoull(const char *s, char **endp, unsigned base)
{
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2])) {
            base = 16;
            s += 2;
        } else if (s[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    u64 value = 0;
    for (;;) {
        // Digits stop at 'f', so a base above 16 gains no further letters.
        unsigned d = is_hex_digit(*s) ? digit_value(*s) : 0xFF;
        if (d >= base)
            break;
        value = value * base + d;
        s++;
    }
    if (endp)
        *endp = const_cast<char *>(s);
    return value;
}

} // namespace setup

#if KAVON_FREESTANDING
// The compiler emits calls to these for structure copies and clears.
extern "C" void *memcpy(void *dst, const void *src, size_t n) { return setup::memcpy(dst, src, n); }
extern "C" void *memset(void *dst, int c, size_t n) { return setup::memset(dst, c, n); }
#endif
