// Number parsers: the lenient simple_strto* family and the strict kstrtoull.
#include <kavon/bootlib/string.h>

#include "error_numbers.h"

namespace {

// Digit value of c in any base up to 16, or 16 when c is no digit at all.
unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return unsigned(c - '0');
    if (c >= 'a' && c <= 'f')
        return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return unsigned(c - 'A' + 10);
    return 16;
}

bool is_hex_digit(char c) { return digit_value(c) < 16; }

// Base detection shared by both parsers; returns the base and moves s past a recognised prefix.
unsigned detect_base(const char *&s, unsigned base)
{
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2])) {
            s += 2;
            return 16;
        }
        return s[0] == '0' ? 8 : 10;
    }
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    return base;
}

} // namespace

BOOTLIB_EXTERN_C_BEGIN

u32 parse_decimal_uint(const char *s)
{
    u32 value = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        value = value * 10 + u32(*s - '0');
    return value;
}

u64 simple_strtoull(const char *s, char **endp, unsigned int base)
{
    base = detect_base(s, base);
    u64 value = 0;
    for (unsigned d; (d = digit_value(*s)) < base; s++)
        value = value * base + d;
    if (endp)
        *endp = const_cast<char *>(s);
    return value;
}

s64 simple_strtoll(const char *s, char **endp, unsigned int base)
{
    if (*s == '-')
        return s64(0 - simple_strtoull(s + 1, endp, base));
    return s64(simple_strtoull(s, endp, base));
}

int _kstrtoull(const char *s, unsigned int base, u64 *res)
{
    if (*s == '+')
        s++;
    base = detect_base(s, base);

    u64 value = 0;
    unsigned digits = 0;
    bool overflow = false;
    for (unsigned d; (d = digit_value(*s)) < base; s++, digits++) {
        // Below 2^60 no base up to 16 can overflow; above it, check exactly before multiplying.
        if (value > 0x0FFFFFFFFFFFFFFFull && value > (~u64{0} - d) / base)
            overflow = true;
        value = value * base + d;
    }
    if (overflow)
        return -bootlib::error_range;
    if (digits == 0)
        return -bootlib::error_invalid;
    if (*s == '\n')
        s++;
    if (*s != 0)
        return -bootlib::error_invalid;
    *res = value;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, u64 *res)
{
    return _kstrtoull(s, base, res);
}

BOOTLIB_EXTERN_C_END
