// The setup program's formatter. One core writes into a sink that stores at most cap - 1 bytes
// and a NUL (every caller gives it its buffer's size), or that hands each byte to the console.
#include "setup.h"

namespace {

// Turns a printf-style format and its arguments into bytes for a buffer or the console.
// format_into walks the format, gathers flags, width and precision for each conversion, writes
// characters and strings itself and passes numbers and pointers to format_number. Both write
// through format_sink::put, which alone decides where a byte goes, so the padding code is the same
// for either target. For a buffer, the result is the number of bytes stored, not the length the
// full text would have had.
enum : int {
    ZEROPAD = 0x01,
    SIGN = 0x02,
    PLUS = 0x04,
    SPACE = 0x08,
    LEFT = 0x10,
    // The value is also the ASCII case bit: 'A' | 0x20 is 'a', while '0' to '9' already have it
    // set and don't change. format_number relies on this.
    SMALL = 0x20,
    SPECIAL = 0x40,
};

struct format_sink {
    char *buf; // null: every byte goes to the console
    u32 cap;   // bytes the buffer holds, NUL included; never 0
    u32 count; // bytes produced so far, stored or not

    void put(char c)
    {
        if (!buf)
            setup_putchar(c);
        else if (count + 1 < cap)
            buf[count] = c;
        // Dropped bytes count too, which is how stored() notices that the buffer was too small.
        count++;
    }
    // Also the index of the NUL. With cap 4, ten bytes produced give 3 and two give 2. A cap of 0
    // would wrap around in cap - 1.
    u32 stored() const { return count < cap ? count : cap - 1; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int skip_atoi(const char **s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

} // namespace

// Writes one number; the digit rules are those of the boot protocol's setup printer.
static void format_number(format_sink &out, u32 num, int base, int width, int precision, int flags)
{
    static const char digits[] = "0123456789ABCDEF";
    // Octal needs the most room: 32 bits make 11 digits.
    char tmp[12];
    int locase = flags & SMALL;
    if (flags & LEFT)
        flags &= ~ZEROPAD;
    char pad = (flags & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (flags & SIGN) {
        if (static_cast<s32>(num) < 0) {
            sign = '-';
            // Negated as unsigned, so the lowest value, -2147483648, yields 2147483648 without
            // signed overflow.
            num = -num;
            width--;
        } else if (flags & PLUS) {
            sign = '+';
            width--;
        } else if (flags & SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (flags & SPECIAL) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }
    int i = 0;
    if (num == 0) {
        tmp[i++] = '0';
    } else {
        while (num != 0) {
            // The lowest digit comes first, so the last digit loop reads tmp backwards.
            tmp[i++] = digits[num % base] | locase;
            num /= base;
        }
    }
    // From here precision is the number of digits to print and width what is left for padding.
    // "%05d" with -42 starts at width 5, loses 1 to the sign and 2 to the digits, and pads with
    // two zeros: "-0042".
    if (i > precision)
        precision = i;
    width -= precision;
    // Spaces belong before the sign and zeros after it, hence two separate loops. This one leaves
    // width below zero, so the later ones add nothing.
    if (!(flags & (ZEROPAD | LEFT)))
        while (width-- > 0)
            out.put(' ');
    if (sign)
        out.put(sign);
    if (flags & SPECIAL) {
        if (base == 8) {
            out.put('0');
        } else if (base == 16) {
            out.put('0');
            out.put('X' | locase);
        }
    }
    if (!(flags & LEFT))
        while (width-- > 0)
            out.put(pad);
    // Fills up to the precision: with 2 digits and precision 4 it runs twice, and "%.4d" of 42
    // gives "0042".
    while (i < precision--)
        out.put('0');
    while (i-- > 0)
        out.put(tmp[i]);
    while (width-- > 0)
        out.put(' ');
}

static u32 format_into(format_sink &out, const char *fmt, va_list args)
{
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            out.put(*fmt);
            continue;
        }
        int flags = 0;
        for (;;) {
            ++fmt;
            if (*fmt == '-')
                flags |= LEFT;
            else if (*fmt == '+')
                flags |= PLUS;
            else if (*fmt == ' ')
                flags |= SPACE;
            else if (*fmt == '#')
                flags |= SPECIAL;
            else if (*fmt == '0')
                flags |= ZEROPAD;
            else
                break;
        }
        int width = -1;
        if (is_digit(*fmt)) {
            width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = va_arg(args, int);
            // A negative width passed through '*' means left-aligned in its absolute value: -6
            // acts like "%-6".
            if (width < 0) {
                width = -width;
                flags |= LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }
        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            qualifier = *fmt;
            ++fmt;
        }
        int base = 10;
        switch (*fmt) {
        case 'c':
            // Decremented before the test because the character takes one place itself: "%3c" puts
            // out two spaces.
            if (!(flags & LEFT))
                while (--width > 0)
                    out.put(' ');
            out.put(static_cast<char>(va_arg(args, int)));
            while (--width > 0)
                out.put(' ');
            continue;
        case 's': {
            const char *s = va_arg(args, const char *);
            // A precision also bounds the scan, so a string needs no NUL within that many bytes.
            // "%.3s" of "abcdef" prints "abc".
            int len = static_cast<int>(setup::strnlen(s, precision < 0 ? 0xFFFFFFFFu : precision));
            if (!(flags & LEFT))
                while (len < width--)
                    out.put(' ');
            for (int i = 0; i < len; ++i)
                out.put(*s++);
            while (len < width--)
                out.put(' ');
            continue;
        }
        case 'p':
            // Without a width, a pointer fills eight places with zeros, in capitals because SMALL
            // is not set: 0x7C00 prints as "00007C00".
            if (width == -1) {
                width = 8;
                flags |= ZEROPAD;
            }
            format_number(out, static_cast<u32>(reinterpret_cast<uintptr_t>(va_arg(args, void *))),
                          16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int *) = static_cast<int>(out.count);
            continue;
        case '%':
            out.put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            // An unknown conversion is printed as it stands. If the format ends inside a
            // conversion, fmt steps back so that the loop's ++fmt lands on the NUL again instead
            // of beyond it.
            out.put('%');
            if (*fmt)
                out.put(*fmt);
            else
                --fmt;
            continue;
        }
        // Integers are fetched as 32 bits, and h is the one qualifier that changes the value:
        // 0xFFFF prints as -1 with "%hd" and as 65535 with "%hu".
        u32 num = va_arg(args, u32);
        if (qualifier == 'h')
            num = (flags & SIGN) ? static_cast<u32>(static_cast<s32>(static_cast<s16>(num)))
                                 : static_cast<u16>(num);
        format_number(out, num, base, width, precision, flags);
    }
    if (out.buf)
        out.buf[out.stored()] = '\0';
    // "abcdef" into a buffer of 4 stores "abc" and returns 3, so a caller can't learn the missing
    // length from the result.
    return out.buf ? out.stored() : out.count;
}

extern "C" int setup_vsnprintf(char *buf, u32 size, const char *fmt, va_list args)
{
    // Without room for even the NUL, buf is left untouched; the sink needs a cap of at least 1.
    if (size == 0)
        return 0;
    format_sink out{buf, size, 0};
    return static_cast<int>(format_into(out, fmt, args));
}

int setup::snprintf(char *buf, u32 size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = setup_vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

// Straight to the console: no buffer, so no length limit and no room taken from the 1 KiB stack
// or from the zero-initialised data, which must end below the default heap end.
extern "C" int setup_printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The null buffer selects the console; cap then limits nothing, and no NUL is written at the
    // end.
    format_sink out{nullptr, 1, 0};
    int n = static_cast<int>(format_into(out, fmt, args));
    va_end(args);
    return n;
}
