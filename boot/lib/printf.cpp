// vsnprintf and snprintf: bounded formatting with UTF-16 string arguments printed as UTF-8 and a
// decimal conversion that needs no 64-bit division (the boot path links no division helpers and
// 32-bit firmware environments have none).
#include <kavon/bootlib/printf.h>
#include <kavon/bootlib/string.h>

namespace {

enum format_flag : unsigned {
    flag_zero_pad = 1u << 0,
    flag_sign = 1u << 1,
    flag_plus = 1u << 2,
    flag_space = 1u << 3,
    flag_left = 1u << 4,
    flag_lower = 1u << 5,
    flag_alternate = 1u << 6,
    flag_wide = 1u << 7,
};

enum class length_qualifier { none, h, hh, l, ll };

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr int default_string_precision = 0x7fffffff;
constexpr int pointer_precision = 16;
// 22 octal digits cover 64 bits; decimal needs 20 and hexadecimal 16.
constexpr size_t digit_area_size = 22;

// The output position advances for every character, stored or not, so that the result is the
// length of the complete text. With a sink, buf is a window that is handed to the sink whenever
// it is full (and once at the end): nothing is cut, base is where the window starts in the text.
struct output {
    char *buf;
    size_t size;
    size_t pos;
    format_sink sink = nullptr;
    void *ctx = nullptr;
    size_t base = 0;

    void drain()
    {
        if (pos > base)
            sink(ctx, buf, pos - base);
        base = pos;
    }
    void put(char c)
    {
        if (sink && pos - base == size)
            drain();
        if (pos - base < size)
            buf[pos - base] = c;
        pos++;
    }
    void repeat(char c, int count)
    {
        for (; count > 0; count--)
            put(c);
    }
    // A multi-byte character goes in whole, with room for the terminating NUL after it, or not at
    // all: a 0 marks where it would have started, so no partial sequence is ever left in buf.
    void put_sequence(const char *bytes, unsigned count)
    {
        if (sink && pos - base + count > size)
            drain();
        const size_t at = pos - base;
        if (at + count < size || (sink && at + count <= size)) {
            for (unsigned i = 0; i < count; i++)
                buf[at + i] = bytes[i];
        } else if (at < size) {
            buf[at] = 0;
        }
        pos += count;
    }
};

// A width or precision: a run of digits (32-bit, wrapping), '*' for the next int argument, or 0.
int fmt_read_width(const char *&fmt, va_list &args)
{
    if (*fmt >= '0' && *fmt <= '9') {
        u32 value = 0;
        for (; *fmt >= '0' && *fmt <= '9'; fmt++)
            value = value * 10 + u32(*fmt - '0');
        return int(value);
    }
    if (*fmt == '*') {
        fmt++;
        return va_arg(args, int);
    }
    return 0;
}

// Four decimal digits of v (below 10000), written backwards before p. v * 3277 >> 15 is v / 10
// for every v below 10000.
char *emit_dec4(char *p, u32 v)
{
    for (int i = 0; i < 4; i++) {
        const u32 q = (v * 3277) >> 15;
        *--p = char('0' + (v - q * 10));
        v = q;
    }
    return p;
}

// The low four decimal digits of sum, written backwards before p; returns sum / 10000 (by the
// multiplication with 0x346dc5d7 and a shift by 43, exact for the group sums below).
u32 emit_dec_by_10000(char *&p, u32 sum)
{
    const u32 q = u32((u64{sum} * 0x346dc5d7u) >> 43);
    p = emit_dec4(p, sum - q * 10000);
    return q;
}

// Decimal digits of value ending at end, without leading zeros (none at all for 0). The value is
// taken as four 16-bit parts; each group of four decimal digits is a sum of the parts times the
// decimal groups of 2^16 = 6'5536, 2^32 = 42'9496'7296 and 2^48 = 281'4749'7671'0656.
char *emit_decimal(char *end, u64 value)
{
    const u32 d0 = u32(value) & 0xffff;
    const u32 d1 = u32(value >> 16) & 0xffff;
    const u32 d2 = u32(value >> 32) & 0xffff;
    const u32 d3 = u32(value >> 48);
    char *p = end;
    u32 carry = emit_dec_by_10000(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    carry = emit_dec_by_10000(p, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
    carry = emit_dec_by_10000(p, carry + 42 * d2 + 4749 * d3);
    carry = emit_dec_by_10000(p, carry + 281 * d3);
    p = emit_dec4(p, carry);
    while (p < end && *p == '0')
        p++;
    return p;
}

// Octal or hexadecimal digits of value ending at end; none for 0.
char *emit_power_of_two(char *end, u64 value, unsigned shift, char lower)
{
    const u64 mask = (u64{1} << shift) - 1;
    char *p = end;
    for (; value != 0; value >>= shift)
        *--p = char(hex_digits[value & mask] | lower);
    return p;
}

// One UTF-16 character: a surrogate pair, or a single unit (an unpaired surrogate as U+FFFD).
u32 utf16_next(const u16 *&s)
{
    const u32 unit = *s++;
    if (unit >= 0xd800 && unit <= 0xdbff && *s >= 0xdc00 && *s <= 0xdfff) {
        const u32 low = *s++;
        return 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    if (unit >= 0xd800 && unit <= 0xdfff)
        return 0xfffd;
    return unit;
}

unsigned utf8_length(u32 cp)
{
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

void put_utf8(output &out, u32 cp)
{
    if (cp < 0x80) {
        out.put(char(cp));
        return;
    }
    char bytes[4];
    const unsigned n = utf8_length(cp);
    static constexpr u8 lead[] = {0, 0, 0xc0, 0xe0, 0xf0};
    for (unsigned i = n - 1; i > 0; i--) {
        bytes[i] = char(0x80 | (cp & 0x3f));
        cp >>= 6;
    }
    bytes[0] = char(lead[n] | cp);
    out.put_sequence(bytes, n);
}

// UTF-8 length of the whole characters of s that fit in limit bytes.
int utf16_measure(const u16 *s, int limit)
{
    int len = 0;
    // The precision may be all that bounds the text (load options carry no NUL), so nothing is
    // read once it is used up.
    while (len < limit && *s != 0) {
        const int n = int(utf8_length(utf16_next(s)));
        if (n > limit - len)
            break;
        len += n;
    }
    return len;
}

void put_utf16(output &out, const u16 *s, int len)
{
    for (int done = 0; done < len;) {
        const u32 cp = utf16_next(s);
        put_utf8(out, cp);
        done += int(utf8_length(cp));
    }
}

} // namespace

BOOTLIB_EXTERN_C_BEGIN

namespace {
void format_into(output &out, const char *fmt, va_list ap)
{
    va_list args;
    va_copy(args, ap);

    for (;;) {
        if (*fmt == 0)
            break;
        if (*fmt != '%') {
            out.put(*fmt++);
            continue;
        }
        fmt++;
        if (*fmt == '%') {
            out.put(*fmt++);
            continue;
        }

        unsigned flags = 0;
        for (bool more = true; more;) {
            switch (*fmt) {
            case '-': flags |= flag_left; break;
            case '+': flags |= flag_plus; break;
            case ' ': flags |= flag_space; break;
            case '#': flags |= flag_alternate; break;
            case '0': flags |= flag_zero_pad; break;
            default: more = false; continue;
            }
            fmt++;
        }

        int width = fmt_read_width(fmt, args);
        if (width < 0) {
            flags |= flag_left;
            width = int(0u - unsigned(width));
        }
        if (flags & flag_left)
            flags &= ~flag_zero_pad;

        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            precision = fmt_read_width(fmt, args);
            if (precision >= 0)
                flags &= ~flag_zero_pad;
            else
                precision = -1;
        }

        length_qualifier qualifier = length_qualifier::none;
        if (*fmt == 'h' || *fmt == 'l') {
            const char q = *fmt++;
            if (*fmt == q) {
                fmt++;
                qualifier = q == 'h' ? length_qualifier::hh : length_qualifier::ll;
            } else {
                qualifier = q == 'h' ? length_qualifier::h : length_qualifier::l;
            }
        }
        const bool wide_qualifier = qualifier == length_qualifier::l;

        // Characters and strings: only left-justify survives.
        const char conversion = *fmt++;
        if (conversion == 'c' || conversion == 's') {
            flags &= flag_left;
            char narrow_char[1];
            u16 wide_char[2] = {0, 0};
            const char *narrow = nullptr;
            const u16 *wide = nullptr;
            int len;
            if (conversion == 'c') {
                const int c = va_arg(args, int);
                // A UTF-16 unit of 0 is one NUL byte, as with %c: measuring it as text would
                // give nothing.
                if (wide_qualifier && u16(c) != 0) {
                    wide_char[0] = u16(c);
                    wide = wide_char;
                    len = utf16_measure(wide, default_string_precision);
                } else {
                    narrow_char[0] = char(c);
                    narrow = narrow_char;
                    len = 1;
                }
            } else {
                if (precision < 0)
                    precision = default_string_precision;
                const void *p = va_arg(args, const void *);
                if (p == nullptr) {
                    narrow = "(null)";
                    len = precision >= 6 ? 6 : 0;
                } else if (wide_qualifier) {
                    flags |= flag_wide;
                    wide = static_cast<const u16 *>(p);
                    len = utf16_measure(wide, precision);
                } else {
                    narrow = static_cast<const char *>(p);
                    len = int(strnlen(narrow, size_t(precision)));
                }
            }
            width -= len;
            if (!(flags & flag_left))
                out.repeat(' ', width);
            if (wide != nullptr) {
                put_utf16(out, wide, len);
            } else {
                for (int i = 0; i < len; i++)
                    out.put(narrow[i]);
            }
            if (flags & flag_left)
                out.repeat(' ', width);
            continue;
        }

        u64 value;
        unsigned base = 10;
        switch (conversion) {
        case 'd':
        case 'i':
            flags |= flag_sign;
            switch (qualifier) {
            case length_qualifier::hh: value = u64(s64(static_cast<signed char>(va_arg(args, int)))); break;
            case length_qualifier::h: value = u64(s64(static_cast<short>(va_arg(args, int)))); break;
            case length_qualifier::none: value = u64(s64(va_arg(args, int))); break;
            default: value = u64(va_arg(args, long long)); break;
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            switch (qualifier) {
            case length_qualifier::hh: value = u8(va_arg(args, unsigned)); break;
            case length_qualifier::h: value = u16(va_arg(args, unsigned)); break;
            case length_qualifier::none: value = va_arg(args, unsigned); break;
            default: value = va_arg(args, unsigned long long); break;
            }
            if (conversion == 'u')
                flags &= ~flag_alternate;
            else if (conversion == 'o')
                base = 8;
            else
                base = 16;
            if (conversion == 'x')
                flags |= flag_lower;
            break;
        case 'p':
            value = u64(reinterpret_cast<uintptr_t>(va_arg(args, void *)));
            base = 16;
            flags |= flag_lower;
            if (precision < 0)
                precision = pointer_precision;
            break;
        default:
            // Anything else, the NUL included, ends the formatting here.
            goto done;
        }

        char sign = 0;
        if (flags & flag_sign) {
            if (s64(value) < 0) {
                sign = '-';
                value = 0 - value;
            } else if (flags & flag_plus) {
                sign = '+';
            } else if (flags & flag_space) {
                sign = ' ';
            }
        }
        if (sign)
            width--;

        char area[digit_area_size];
        char *const end = area + digit_area_size;
        const char lower = (flags & flag_lower) ? 0x20 : 0;
        char *digits = base == 10 ? emit_decimal(end, value)
                                  : emit_power_of_two(end, value, base == 8 ? 3 : 4, lower);
        const int count = int(end - digits);

        if (precision < 0)
            precision = 1;
        if (count > precision)
            precision = count;

        const char *prefix = nullptr;
        if (flags & flag_alternate) {
            if (base == 8) {
                if (precision == count)
                    precision++;
            } else if (base == 16 && precision > 0) {
                prefix = lower ? "0x" : "0X";
                width -= 2;
            }
        }
        if ((flags & flag_zero_pad) && precision < width)
            precision = width;

        width -= precision;
        if (!(flags & flag_left))
            out.repeat(' ', width);
        if (sign)
            out.put(sign);
        if (prefix) {
            out.put(prefix[0]);
            out.put(prefix[1]);
        }
        out.repeat('0', precision - count);
        for (int i = 0; i < count; i++)
            out.put(digits[i]);
        if (flags & flag_left)
            out.repeat(' ', width);
    }
done:
    va_end(args);
}
} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    output out{buf, size, 0};
    format_into(out, fmt, ap);
    if (size != 0)
        buf[out.pos < size ? out.pos : size - 1] = 0;
    return int(out.pos);
}

int vsinkprintf(format_sink sink, void *ctx, char *buf, size_t size, const char *fmt, va_list ap)
{
    output out{buf, size < 4 ? 0 : size, 0, sink, ctx};
    if (out.size == 0) // too small for a whole UTF-8 character: nothing could ever go out
        return 0;
    format_into(out, fmt, ap);
    out.drain();
    return int(out.pos);
}

int vsnprintf_line(char *buf, size_t size, const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(buf, size, fmt, ap);
    if (size >= 16 && size_t(n) >= size) {
        // Only the end of the whole text says whether it closed with a newline.
        char window[16];
        char last = 0;
        vsinkprintf([](void *ctx, const char *text, size_t len) { *static_cast<char *>(ctx) = text[len - 1]; },
                    &last, window, sizeof(window), fmt, again);
        const char mark[] = " [...]";
        const bool newline = last == '\n';
        size_t end = size - 1 - (sizeof(mark) - 1) - (newline ? 1 : 0);
        while (end > 0 && (u8(buf[end]) & 0xc0) == 0x80) // never half a character
            end--;
        for (size_t i = 0; i + 1 < sizeof(mark); i++)
            buf[end++] = mark[i];
        if (newline)
            buf[end++] = '\n';
        buf[end] = 0;
        n = int(end);
    } else if (size_t(n) >= size) {
        n = size ? int(size - 1) : 0;
    }
    va_end(again);
    return n;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

BOOTLIB_EXTERN_C_END
