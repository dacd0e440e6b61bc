// What the EFI test loaders share, whatever their width: console text and byte copies.
// Freestanding; the loaders have no string library.
#pragma once

namespace efi_loader {

// ASCII widened to the UTF-16 that OutputString takes, each LF preceded by CR; text beyond the
// buffer is cut.
struct text16 {
    char16_t units[128];
};
inline text16 widen(const char *text)
{
    text16 t;
    unsigned n = 0;
    for (; *text && n + 2 < sizeof(t.units) / sizeof(t.units[0]); ++text) {
        if (*text == '\n')
            t.units[n++] = u'\r';
        t.units[n++] = static_cast<char16_t>(*text);
    }
    t.units[n] = 0;
    return t;
}

// Byte loops through volatile pointers, so that the compiler does not turn them into calls of
// library routines the loaders do not have.
inline void fill(void *p, unsigned char value, unsigned long n)
{
    auto *b = static_cast<volatile unsigned char *>(p);
    for (unsigned long i = 0; i < n; ++i)
        b[i] = value;
}

inline void copy(void *dst, const void *src, unsigned long n)
{
    auto *d = static_cast<volatile unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    for (unsigned long i = 0; i < n; ++i)
        d[i] = s[i];
}

} // namespace efi_loader
