/*
 * Both lookups walk the string once, skipping blanks and measuring each word in place, so the
 * command line is not modified; quotes have no special meaning, and a value ends at the first
 * blank.
 */
#include "init/cmdline.h"
#include "lib/klib.h"

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
} // namespace

bool kcmdline_has_word(const char *s, const char *word)
{
    size_t wl = strlen(word);
    while (*s) {
        while (blank(*s))
            s++;
        const char *start = s;
        while (*s && !blank(*s))
            s++;
        if (static_cast<size_t>(s - start) == wl && memcmp(start, word, wl) == 0)
            return true;
    }
    return false;
}

int kcmdline_get(const char *s, const char *name, char *buf, size_t size)
{
    size_t nl = strlen(name);
    int found = -1;
    while (*s) {
        while (blank(*s))
            s++;
        const char *start = s;
        while (*s && !blank(*s))
            s++;
        size_t len = s - start;
        if (len > nl && memcmp(start, name, nl) == 0 && start[nl] == '=') {
            size_t vl = len - nl - 1;
            size_t n = size ? (vl < size - 1 ? vl : size - 1) : 0;
            if (size) {
                memcpy(buf, start + nl + 1, n);
                buf[n] = 0;
            }
            // The full length, not the n bytes copied: a result of size or more means the value
            // was cut. With size 0 nothing is written, yet the length still comes back.
            found = static_cast<int>(vl);
        }
    }
    return found;
}
