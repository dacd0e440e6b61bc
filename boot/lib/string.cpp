// Byte-string routines. Bytes are compared as unsigned values throughout.
#include <kavon/bootlib/string.h>

// Freestanding scans over memory and NUL-terminated strings, one byte at a time and without shared
// state; the substring search is built on the length and block comparison routines here.
BOOTLIB_EXTERN_C_BEGIN

int memcmp(const void *s1, const void *s2, size_t n)
{
    const u8 *a = static_cast<const u8 *>(s1);
    const u8 *b = static_cast<const u8 *>(s2);
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return 1;
    }
    return 0;
}

int bcmp(const void *s1, const void *s2, size_t n)
{
    return memcmp(s1, s2, n);
}

int strcmp(const char *s1, const char *s2)
{
    const u8 *a = reinterpret_cast<const u8 *>(s1);
    const u8 *b = reinterpret_cast<const u8 *>(s2);
    // Testing only *a for NUL is enough, since both bytes are equal at that point.
    while (*a == *b && *a != 0) {
        a++;
        b++;
    }
    return int(*a) - int(*b);
}

int strncmp(const char *s1, const char *s2, size_t n)
{
    const u8 *a = reinterpret_cast<const u8 *>(s1);
    const u8 *b = reinterpret_cast<const u8 *>(s2);
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        // Equal bytes here, so a NUL ends both strings and nothing after it is read.
        if (a[i] == 0)
            return 0;
    }
    return 0;
}

size_t strnlen(const char *s, size_t maxlen)
{
    size_t n = 0;
    // The bound is tested first, so s[maxlen] is never read; vsnprintf relies on this for %s with
    // a precision.
    while (n < maxlen && s[n] != 0)
        n++;
    return n;
}

size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

char *strstr(const char *haystack, const char *needle)
{
    size_t needle_len = strlen(needle);
    if (needle_len == 0)
        return const_cast<char *>(haystack);
    size_t haystack_len = strlen(haystack);
    // Lengths 5 and 3 try starts 0 to 2; a longer needle tries none.
    for (size_t start = 0; start + needle_len <= haystack_len; start++) {
        if (memcmp(haystack + start, needle, needle_len) == 0)
            return const_cast<char *>(haystack + start);
    }
    return nullptr;
}

char *strchr(const char *s, int c)
{
    const char wanted = char(c);
    for (;; s++) {
        // Tested before the end check, so searching for 0 finds the terminator.
        if (*s == wanted)
            return const_cast<char *>(s);
        if (*s == 0)
            return nullptr;
    }
}

BOOTLIB_EXTERN_C_END
