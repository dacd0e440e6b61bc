/* Bit maps stored as 64-bit little-endian words: bit n is bit n % 64 of word n / 64. */
#pragma once
#include <kavon/bootlib/linkage.h>
#include <kavon/ktl/types.h>

BOOTLIB_EXTERN_C_BEGIN

/* Set (clear) bits [start, start + len). */
void __bitmap_set(u64 *map, u32 start, u32 len);
void __bitmap_clear(u64 *map, u32 start, u32 len);
/* The first set (clear) bit at or after start and below nbits; nbits when there is none or
 * start >= nbits. Words past the one holding bit nbits - 1 are never read. */
u32 _find_next_bit(const u64 *map, u32 nbits, u32 start);
u32 _find_next_zero_bit(const u64 *map, u32 nbits, u32 start);

BOOTLIB_EXTERN_C_END
