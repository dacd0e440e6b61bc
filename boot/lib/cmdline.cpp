// The two command-line lookups: the value of an option, and the presence of a bare word.
//
// Both follow the same scan: from the line's address up to its NUL, but never reaching the line's
// address rounded down to 16 plus 64 KiB. The setup program addresses the line as a real-mode
// segment (address / 16) with 16-bit offsets, so that is the most of it any stage can see; the
// boot path applies the same window so that every stage reads the same line.
#include <kavon/bootlib/cmdline.h>

namespace {

constexpr u64 window_size = 0x10000;

inline bool is_separator(u8 c) { return c <= 0x20; }

// The command line, read byte by byte within its window. The address is physical; the boot path
// runs identity-mapped (and host tests hand in ordinary pointers), so it is used as it is.
class cmdline_reader {
public:
    explicit cmdline_reader(u64 address)
        : next_(address), limit_((address & ~u64{15}) + window_size)
    {
    }

    // The next byte, or false at the window's limit (the byte there is not read).
    bool read(u8 &c)
    {
        if (next_ >= limit_)
            return false;
        c = *reinterpret_cast<const u8 *>(static_cast<uintptr_t>(next_));
        next_++;
        return true;
    }
    u64 position() const { return next_; }

private:
    u64 next_;
    u64 limit_;
};

} // namespace

BOOTLIB_EXTERN_C_BEGIN

int cmdline_find_option(u64 cmdline, const char *option, char *buffer, int bufsize)
{
    if (cmdline == 0)
        return -1;

    enum { word_start, compare, skip, copy } state = word_start;
    const char *opt = option;
    char *out = buffer;
    int len = -1;
    cmdline_reader line(cmdline);
    u8 c;
    while (line.read(c) && c != 0) {
        if (state == word_start) {
            if (is_separator(c))
                continue;
            state = compare;
            opt = option;
        }
        switch (state) {
        case compare:
            if (c == '=' && *opt == 0) {
                out = buffer;
                len = 0;
                state = copy;
            } else if (is_separator(c)) {
                state = word_start;
            } else if (c == u8(*opt)) {
                opt++;
            } else {
                state = skip;
            }
            break;
        case skip:
            if (is_separator(c))
                state = word_start;
            break;
        case copy:
            if (is_separator(c)) {
                state = word_start;
            } else {
                if (len < bufsize - 1)
                    *out++ = char(c);
                len++;
            }
            break;
        case word_start:
            break;
        }
    }
    if (bufsize != 0)
        *out = 0;
    return len;
}

int cmdline_find_option_bool(u64 cmdline, const char *option)
{
    if (cmdline == 0)
        return -1;

    enum { word_start, compare, skip } state = word_start;
    const char *opt = option;
    int pos = 0;
    cmdline_reader line(cmdline);
    u8 c;
    while (line.read(c)) {
        if (state == word_start) {
            if (c == 0)
                return 0;
            if (is_separator(c))
                continue;
            // Position of c, 1-based: the reader has already moved past it.
            pos = int(line.position() - cmdline);
            state = compare;
            opt = option;
        }
        if (state == compare) {
            if (*opt == 0) {
                if (is_separator(c)) // the NUL ends a matching word too
                    return pos;
                state = skip;
            } else if (c == 0) {
                return 0;
            } else if (c == u8(*opt)) {
                opt++;
            } else {
                state = skip;
            }
        } else { // skip
            if (c == 0)
                return 0;
            if (is_separator(c))
                state = word_start;
        }
    }
    return 0;
}

BOOTLIB_EXTERN_C_END
