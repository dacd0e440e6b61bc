// FIXME: temporary formatting routines, used only while the boot library has no vsnprintf and
// snprintf (kernel_core/CMakeLists.txt adds this file then). Delete once they land.
#include "lib/klib.h"

extern "C" {

namespace {
// Counts every character but stores only those that leave room for the terminator. With size 4,
// "hello" stores "hel" and len ends at 5; with size 0 nothing is stored.
struct out_buf {
    char *buf;
    size_t size;
    size_t len;
    void put(char c)
    {
        if (len + 1 < size)
            buf[len] = c;
        len++;
    }
};

// Collects the digits lowest first, then emits them in reverse. The sign goes before zero padding
// but after space padding: -42 in width 6 gives "-00042" or "   -42".
void put_number(out_buf &o, u64 v, unsigned base, bool neg, int width, char pad, bool upper)
{
    // The longest number is a 64-bit value in octal, which takes 22 digits.
    char tmp[24];
    int n = 0;
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The test comes last so that zero still yields one digit.
    do {
        tmp[n++] = digits[v % base];
        v /= base;
    } while (v);
    int total = n + (neg ? 1 : 0);
    if (neg && pad == '0')
        o.put('-');
    for (; total < width; total++)
        o.put(pad);
    if (neg && pad != '0')
        o.put('-');
    while (n)
        o.put(tmp[--n]);
}
} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    out_buf o{buf, size, 0};
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        fmt++;
        char pad = ' ';
        bool left = false;
        while (*fmt == '0' || *fmt == '-') {
            if (*fmt == '0')
                pad = '0';
            else
                left = true;
            fmt++;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        // -1 means that no precision was given. A lone '.' means 0, so "%.s" prints nothing.
        int prec = -1;
        if (*fmt == '.') {
            fmt++;
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                fmt++;
            }
            while (*fmt >= '0' && *fmt <= '9')
                prec = prec * 10 + (*fmt++ - '0');
        }
        // Both 'l' and 'z' select a 64-bit argument, and "ll" means the same as "l".
        int lng = 0;
        while (*fmt == 'l' || *fmt == 'z') {
            lng++;
            fmt++;
        }
        switch (*fmt) {
        case 'd':
        case 'i': {
            s64 v = lng ? va_arg(ap, s64) : va_arg(ap, int);
            // Negating as unsigned keeps the smallest s64 well defined: its magnitude, 2^63, does
            // not fit in an s64.
            put_number(o, v < 0 ? -static_cast<u64>(v) : v, 10, v < 0, width, pad, false);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            u64 v = lng ? va_arg(ap, u64) : va_arg(ap, unsigned);
            unsigned base = *fmt == 'u' ? 10 : *fmt == 'o' ? 8 : 16;
            put_number(o, v, base, false, width, pad, *fmt == 'X');
            break;
        }
        // Pointers have a fixed form, "0x" and 16 digits, whatever width was parsed.
        case 'p': {
            u64 v = reinterpret_cast<u64>(va_arg(ap, void *));
            o.put('0');
            o.put('x');
            put_number(o, v, 16, false, 16, '0', false);
            break;
        }
        case 'c':
            o.put(static_cast<char>(va_arg(ap, int)));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            // With a precision the scan stops at that many characters, so the text need not be
            // terminated. "%5.3s" of "abcdef" takes n = 3 and prints two spaces and "abc".
            size_t n = prec >= 0 ? strnlen(s, prec) : strlen(s);
            if (!left)
                for (size_t i = n; static_cast<int>(i) < width; i++)
                    o.put(' ');
            for (size_t i = 0; i < n; i++)
                o.put(s[i]);
            if (left)
                for (size_t i = n; static_cast<int>(i) < width; i++)
                    o.put(' ');
            break;
        }
        case '%':
            o.put('%');
            break;
        // An unknown conversion is echoed with its '%'. If the format ends right after '%',
        // stepping back lets the loop's increment land on the terminator instead of running past
        // it.
        default:
            o.put('%');
            if (*fmt)
                o.put(*fmt);
            else
                fmt--;
            break;
        }
    }
    // Cut output is terminated in the last byte: size 4 and len 5 put the zero at index 3.
    if (size)
        buf[o.len < size ? o.len : size - 1] = 0;
    // This is the full length, not the stored one, so a result of size or more tells the caller
    // that the text was cut.
    return static_cast<int>(o.len);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
}
