/*
 * Parses text by a scanf-style format, copies strings within a bound and formats through the boot
 * library. kernel_sscanf wraps its arguments for kernel_vsscanf, which walks format and text side
 * by side and hands numbers to scan_number. The store helpers then write each result through the
 * next pointer in the argument list. That list is shared state: a suppressed conversion must not
 * take a pointer from it, or later results would land in the wrong variables.
 */
#include "services/text.h"

#include <kavon/bootlib/printf.h>

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result 99 lies above every base used here, so one comparison with the base rejects
// non-digits and digits too large for it.
int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

enum class length : u8 { hh, h, none, l, ll };

// Takes the list by reference so that the caller's position moves on by one pointer. The length
// must match the pointed-to type, as it decides how many bytes are written; a value too wide is
// cut to its low bits.
void store_signed(va_list &ap, length len, long long v)
{
    switch (len) {
    case length::hh: *va_arg(ap, signed char *) = static_cast<signed char>(v); break;
    case length::h: *va_arg(ap, short *) = static_cast<short>(v); break;
    case length::none: *va_arg(ap, int *) = static_cast<int>(v); break;
    case length::l: *va_arg(ap, long *) = static_cast<long>(v); break;
    case length::ll: *va_arg(ap, long long *) = v; break;
    }
}

void store_unsigned(va_list &ap, length len, unsigned long long v)
{
    switch (len) {
    case length::hh: *va_arg(ap, unsigned char *) = static_cast<unsigned char>(v); break;
    case length::h: *va_arg(ap, unsigned short *) = static_cast<unsigned short>(v); break;
    case length::none: *va_arg(ap, unsigned *) = static_cast<unsigned>(v); break;
    case length::l: *va_arg(ap, unsigned long *) = static_cast<unsigned long>(v); break;
    case length::ll: *va_arg(ap, unsigned long long *) = v; break;
    }
}

// Reads a number of at most `width` characters (0: no limit). Base 0 detects 0x and 0. False
// when no digit was found; values wrap like the C library's strtoull.
bool scan_number(const char *&s, unsigned base, size_t width, bool allow_sign, bool &negative,
                 unsigned long long &value)
{
    const char *p = s;
    size_t left = width ? width : ~size_t{0};
    negative = false;
    if (allow_sign && left && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        p++;
        left--;
    }
    // The prefix counts against the width and is skipped only when a hex digit follows. "0x1f"
    // gives 31, while "0xg" gives 0 and leaves "xg" unread. Testing p[2] stays within the string,
    // as p[1] is then not its terminator.
    if ((base == 0 || base == 16) && left >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit_value(p[2]) < 16) {
        p += 2;
        left -= 2;
        base = 16;
    } else if (base == 0) {
        base = (left && *p == '0') ? 8 : 10;
    }
    unsigned long long v = 0;
    size_t digits = 0;
    while (left && *p && digit_value(*p) < int(base)) {
        v = v * base + unsigned(digit_value(*p));
        p++;
        left--;
        digits++;
    }
    if (!digits)
        return false;
    // The caller's position moves only on success; a lone sign or a non-digit leaves it where it
    // was.
    s = p;
    value = v;
    return true;
}
} // namespace

int kernel_vsscanf(const char *text, const char *fmt, va_list ap_in)
{
    // Works on a copy, so the caller's list is not advanced and the caller still ends its own.
    va_list ap;
    va_copy(ap, ap_in);
    const char *s = text;
    int assigned = 0;
    while (*fmt) {
        if (is_blank(*fmt)) {
            while (is_blank(*fmt))
                fmt++;
            while (is_blank(*s))
                s++;
            continue;
        }
        // For %% the format moves to the second percent sign, which is then matched like an
        // ordinary character. At the end of the text the comparison fails, so s never passes the
        // terminator.
        if (*fmt != '%' || fmt[1] == '%') {
            if (*fmt == '%')
                fmt++;
            if (*s != *fmt)
                break;
            s++;
            fmt++;
            continue;
        }
        fmt++;
        bool suppress = false;
        if (*fmt == '*') {
            suppress = true;
            fmt++;
        }
        size_t width = 0;
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + size_t(*fmt++ - '0');
        length len = length::none;
        if (*fmt == 'h') {
            len = fmt[1] == 'h' ? length::hh : length::h;
            fmt += fmt[1] == 'h' ? 2 : 1;
        } else if (*fmt == 'l') {
            len = fmt[1] == 'l' ? length::ll : length::l;
            fmt += fmt[1] == 'l' ? 2 : 1;
        } else if (*fmt == 'z') {
            // size_t has the width of long on this target, so z shares its store.
            len = length::l;
            fmt++;
        }
        // A format that ends inside a conversion gives 0 here and leaves fmt past the terminator.
        // No branch below accepts 0, so the scan ends before fmt is read again.
        const char conv = *fmt++;
        // Handled before the end-of-text test, so "%d%n" on "12" still stores 2. It consumes no
        // text and does not add to the result.
        if (conv == 'n') {
            if (!suppress)
                store_signed(ap, len, s - text);
            continue;
        }
        if (!*s)
            break;
        // Handled before the blank skipping below, because %c takes blanks as data. It adds no
        // terminator, and a text shorter than the width may leave characters in the buffer without
        // being counted.
        if (conv == 'c') {
            size_t n = width ? width : 1;
            char *out = suppress ? nullptr : va_arg(ap, char *);
            size_t i = 0;
            for (; i < n && s[i]; i++)
                if (out)
                    out[i] = s[i];
            if (i < n)
                break;
            s += n;
            if (out)
                assigned++;
            continue;
        }
        while (is_blank(*s))
            s++;
        if (!*s)
            break;
        if (conv == 's') {
            char *out = suppress ? nullptr : va_arg(ap, char *);
            size_t left = width ? width : ~size_t{0};
            // The width bounds the characters but not the terminator: %3s needs a buffer of four
            // bytes.
            while (*s && !is_blank(*s) && left--) {
                if (out)
                    *out++ = *s;
                s++;
            }
            if (out) {
                *out = 0;
                assigned++;
            }
            continue;
        }
        unsigned base;
        bool is_signed;
        switch (conv) {
        case 'd': base = 10; is_signed = true; break;
        case 'i': base = 0; is_signed = true; break;
        case 'u': base = 10; is_signed = false; break;
        case 'x': case 'X': base = 16; is_signed = false; break;
        case 'o': base = 8; is_signed = false; break;
        default: va_end(ap); return assigned; // an unknown conversion ends the scan
        }
        bool negative;
        unsigned long long v;
        // A minus sign is accepted for the unsigned conversions too, as strtoul does.
        if (!scan_number(s, base, width, true, negative, v))
            break;
        // Negation is modulo 2^64: "-1" becomes all ones, which reads as -1 once cast to a signed
        // type.
        if (negative)
            v = 0 - v;
        if (!suppress) {
            if (is_signed)
                store_signed(ap, len, static_cast<long long>(v));
            else
                store_unsigned(ap, len, v);
            assigned++;
        }
    }
    va_end(ap);
    return assigned;
}

int kernel_sscanf(const char *text, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kernel_vsscanf(text, fmt, ap);
    va_end(ap);
    return n;
}

long kernel_strscpy(char *dest, const char *src, size_t size)
{
    if (size == 0)
        return -E2BIG_ERRNO;
    size_t i = 0;
    // Stops one short of size to keep room for the terminator. With size 4, "abc" returns 3;
    // "abcd" leaves "abc" in dest and returns -7, since src[3] is not the end.
    for (; i + 1 < size; i++) {
        dest[i] = src[i];
        if (!src[i])
            return long(i);
    }
    dest[i] = 0;
    return src[i] ? -E2BIG_ERRNO : long(i);
}

int kernel_vsprintf(char *buf, const char *fmt, va_list ap)
{
    // A size of 2^31 covers the longest length an int result can report, plus the terminator.
    return vsnprintf(buf, size_t{1} << 31, fmt, ap);
}
