// Option lookups on the kernel command line, read from real mode through a segment: the line at
// linear address a is read as segment a / 16, offsets a % 16 up to 0xFFFF, so a line is cut at
// its start rounded down to 16 plus 64 KiB.
#include "machine.h"
#include "setup.h"

namespace {

// Reads the command line byte by byte; at() returns -1 at the window's end.
struct cmdline_reader {
    u16 seg;
    u32 off;
    explicit cmdline_reader(u32 linear) : seg(static_cast<u16>(linear >> 4)), off(linear & 15) {}
    int next()
    {
        if (off >= 0x10000)
            return -1;
        return far_read8(seg, static_cast<u16>(off++));
    }
};

bool is_separator(int c) { return c <= ' '; }

} // namespace

extern "C" int cmdline_find_option(u32 cmdline, const char *option, char *buffer, int size)
{
    if (!cmdline)
        return -1;
    enum { WORD_START, COMPARE, SKIP, COPY } state = WORD_START;
    cmdline_reader line(cmdline);
    const char *opptr = nullptr;
    char *bufptr = buffer;
    int len = -1;
    for (int c; (c = line.next()) > 0;) {
        switch (state) {
        case WORD_START:
            if (is_separator(c))
                break;
            state = COMPARE;
            opptr = option;
            [[fallthrough]];
        case COMPARE:
            if (c == '=' && !*opptr) {
                len = 0;
                bufptr = buffer;
                state = COPY;
            } else if (is_separator(c)) {
                state = WORD_START;
            } else if (c != *opptr++) {
                state = SKIP;
            }
            break;
        case SKIP:
            if (is_separator(c))
                state = WORD_START;
            break;
        case COPY:
            if (is_separator(c)) {
                state = WORD_START;
            } else {
                if (len < size - 1)
                    *bufptr++ = static_cast<char>(c);
                len++;
            }
            break;
        }
    }
    if (size)
        *bufptr = '\0';
    return len;
}

extern "C" int cmdline_find_option_bool(u32 cmdline, const char *option)
{
    if (!cmdline)
        return -1;
    enum { WORD_START, COMPARE, SKIP } state = WORD_START;
    cmdline_reader line(cmdline);
    const char *opptr = nullptr;
    int pos = 0;
    for (u32 i = 0;; i++) {
        int c = line.next();
        if (c < 0)
            return 0; // the window's end: the last word's terminator is never read
        switch (state) {
        case WORD_START:
            if (!c)
                return 0;
            if (is_separator(c))
                break;
            state = COMPARE;
            opptr = option;
            pos = static_cast<int>(i) + 1;
            [[fallthrough]];
        case COMPARE:
            if (!*opptr) {
                if (is_separator(c))
                    return pos;
                state = SKIP;
            } else if (!c) {
                return 0;
            } else if (c != *opptr++) {
                state = SKIP;
            }
            break;
        case SKIP:
            if (!c)
                return 0;
            if (is_separator(c))
                state = WORD_START;
            break;
        }
    }
}

extern "C" bool setup_cmdline_reachable()
{
    return setup_boot_params.hdr.cmd_line_ptr < REAL_MODE_LIMIT;
}

extern "C" int setup_find_option(const char *option, char *buffer, int size)
{
    if (!setup_cmdline_reachable()) {
        if (size)
            buffer[0] = '\0';
        return -1;
    }
    return cmdline_find_option(setup_boot_params.hdr.cmd_line_ptr, option, buffer, size);
}

extern "C" int setup_find_option_bool(const char *option)
{
    if (!setup_cmdline_reachable())
        return -1;
    return cmdline_find_option_bool(setup_boot_params.hdr.cmd_line_ptr, option);
}
