// The word splitter and the small parsers of option values.
#include <kavon/bootlib/cmdline.h>
#include <kavon/bootlib/ctype.h>
#include <kavon/bootlib/string.h>

// Splits a mutable command line into names and values in place, and reads numbers, number lists,
// sizes and comma-separated words out of option values. next_arg writes NULs into the caller's
// buffer and returns where the next call starts, so its results point into that buffer.
// get_options is built on get_option and steers by its return code, while the other parsers stand
// alone.
BOOTLIB_EXTERN_C_BEGIN

char *skip_spaces(const char *s)
{
    while (ctype_is_space(u8(*s)))
        s++;
    return const_cast<char *>(s);
}

char *next_arg(char *args, char **param, char **val)
{
    bool quoted = false;
    bool in_quotes = false;
    if (*args == '"') {
        args++;
        quoted = true;
        in_quotes = true;
    }
    if (*args == 0) {
        *param = args;
        *val = nullptr;
        return args;
    }

    size_t i = 0;
    size_t equals = 0; // index of the separating '=', 0 when there is none
    for (; args[i] != 0; i++) {
        if (ctype_is_space(u8(args[i])) && !in_quotes)
            break;
        // The first '=' separates, and one at index 0 stays part of the name: a=b=c gives a and
        // b=c, while =x has no value.
        if (equals == 0 && i > 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quotes = !in_quotes;
    }

    *param = args;
    // For a="b c" d the scan stops at i = 7; the '=' at 1 and the closing quote at 6 become NULs,
    // which leaves b c as the value.
    if (equals != 0) {
        args[equals] = 0;
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = 0;
        }
    } else {
        *val = nullptr;
    }
    // A quoted argument loses its closing quote (when the value's own quote did not take it).
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = 0;

    // At the end of the line the result stays on the NUL; stepping over it would leave the buffer.
    if (args[i] == 0)
        return args + i;
    args[i] = 0;
    return skip_spaces(args + i + 1);
}

int get_option(char **str, int *pint)
{
    if (str == nullptr || *str == nullptr || **str == 0)
        return get_option_none;

    char *cur = *str;
    u64 value;
    if (*cur == '-') {
        cur++;
        value = 0 - simple_strtoull(cur, str, 0);
    } else {
        value = simple_strtoull(cur, str, 0);
    }
    if (pint)
        *pint = int(u32(value));

    if (*str == cur)
        return get_option_none;
    if (**str == ',') {
        (*str)++;
        return get_option_comma;
    }
    if (**str == '-')
        return get_option_range;
    return get_option_last;
}

char *get_options(const char *str, int nints, int *ints)
{
    const bool count_only = nints == 0;
    char *cur = const_cast<char *>(str);
    s64 count = 0; // values the list denotes so far; all of them stored unless count_only

    while (count_only || count < nints - 1) {
        int *slot = count_only ? &ints[0] : &ints[1 + count];
        const int res = get_option(&cur, slot);
        if (res == get_option_none)
            break;
        // With 1-3,7 and nints = 8 this branch stores 1 and 2, the next round reads 3 and the last
        // one 7, so ints becomes 4, 1, 2, 3, 7.
        if (res == get_option_range) {
            // Store lower .. upper - 1 here; upper is parsed again as the next number.
            const s64 lower = *slot;
            const s64 upper = int(u32(u64(simple_strtoll(cur + 1, nullptr, 0))));
            if (upper < lower)
                break;
            cur++; // past the '-'
            if (count_only) {
                count += upper - lower;
            } else {
                for (s64 v = lower; v < upper && count < nints - 1; v++)
                    ints[1 + count++] = int(v);
            }
            continue;
        }
        count++;
        if (res == get_option_last)
            break;
    }
    ints[0] = int(count);
    return cur;
}

u64 memparse(const char *ptr, char **retptr)
{
    char *end;
    u64 value = simple_strtoull(ptr, &end, 0);
    unsigned shift = 0;
    switch (*end) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    }
    if (shift != 0) {
        // 4K becomes 4 << 10 = 4096; bits shifted past the 64th are lost.
        value <<= shift;
        end++;
    }
    if (retptr)
        *retptr = end;
    return value;
}

bool parse_option_str(const char *str, const char *option)
{
    const size_t option_len = strlen(option);
    while (*str != 0) {
        if (strncmp(str, option, option_len) == 0) {
            // A matching prefix is not enough: for ab in abc,ab the first word goes on with c, so
            // the scan moves to the next comma.
            str += option_len;
            if (*str == 0 || *str == ',')
                return true;
        }
        while (*str != 0 && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}

BOOTLIB_EXTERN_C_END
