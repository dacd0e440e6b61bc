// memset, memmove and memcpy: what the compiler and zstd call for every block copy of the boot path.
//
// This file must never be compiled into calls to itself: GCC's loop-distribution pass recognises a
// fill or copy loop and replaces it with a call to memset or memcpy, which here is the very routine
// being defined. Every profile that builds it passes -fno-tree-loop-distribute-patterns, and the
// functions carry the same switch as an attribute so that no build can lose it. A build check
// (tests/unit/bootlib/check_no_self_calls) disassembles the freestanding archives to make sure.
#include <kavon/bootlib/string.h>

#define BOOTLIB_NO_LOOP_PATTERNS __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace {

// Eight-byte words at any alignment, without strict-aliasing assumptions: a plain load or store.
using unaligned_u64 = u64 __attribute__((may_alias, aligned(1)));

// The destination overlaps the source from above: a forward copy would read bytes it already wrote.
inline bool overlaps_from_above(const void *dst, const void *src, size_t n)
{
    uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < n;
}

BOOTLIB_NO_LOOP_PATTERNS inline void copy_forward(u8 *d, const u8 *s, size_t n)
{
    for (size_t words = n / 8; words != 0; words--) {
        *reinterpret_cast<unaligned_u64 *>(d) = *reinterpret_cast<const unaligned_u64 *>(s);
        d += 8;
        s += 8;
    }
    for (size_t rest = n % 8; rest != 0; rest--)
        *d++ = *s++;
}

BOOTLIB_NO_LOOP_PATTERNS inline void copy_backward(u8 *d, const u8 *s, size_t n)
{
    while (n != 0) {
        n--;
        d[n] = s[n];
    }
}

} // namespace

BOOTLIB_EXTERN_C_BEGIN

BOOTLIB_NO_LOOP_PATTERNS void *memset(void *s, int c, size_t n)
{
    u8 *p = static_cast<u8 *>(s);
    const u8 byte = u8(c);
    for (size_t i = 0; i < n; i++)
        p[i] = byte;
    return s;
}

BOOTLIB_NO_LOOP_PATTERNS void *memmove(void *dst, const void *src, size_t n)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    if (overlaps_from_above(dst, src, n))
        copy_backward(d, s, n);
    else
        copy_forward(d, s, n);
    return dst;
}

BOOTLIB_NO_LOOP_PATTERNS void *memcpy(void *dst, const void *src, size_t n)
{
    if (overlaps_from_above(dst, src, n)) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backward(static_cast<u8 *>(dst), static_cast<const u8 *>(src), n);
        return dst;
    }
    copy_forward(static_cast<u8 *>(dst), static_cast<const u8 *>(src), n);
    return dst;
}

BOOTLIB_EXTERN_C_END
