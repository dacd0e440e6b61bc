// Bit-map routines: a partial first word, whole words in the middle, a partial last word.
#include <kavon/bootlib/bitmap.h>

namespace {

constexpr u32 word_bits = 64;
constexpr u64 all_ones = ~u64{0};

// Bits from position `from` of a word upwards.
constexpr u64 mask_from(u32 from) { return all_ones << (from % word_bits); }
// Bits below position `to` of a word; a whole word for to = 64.
constexpr u64 mask_below(u32 to) { return to >= word_bits ? all_ones : (u64{1} << to) - 1; }

template <bool set> void bitmap_change(u64 *map, u32 start, u32 len)
{
    if (len == 0)
        return;
    u64 *p = map + start / word_bits;
    u32 first = start % word_bits;
    u64 remaining = u64{len};
    while (remaining) {
        u32 take = word_bits - first;
        if (remaining < take)
            take = u32(remaining);
        const u64 mask = mask_below(first + take) & mask_from(first);
        if constexpr (set)
            *p |= mask;
        else
            *p &= ~mask;
        remaining -= take;
        first = 0;
        ++p;
    }
}

// invert = all_ones looks for clear bits, 0 for set ones.
u32 find_next(const u64 *map, u32 nbits, u32 start, u64 invert)
{
    if (start >= nbits)
        return nbits;
    u32 index = start / word_bits;
    u64 word = (map[index] ^ invert) & mask_from(start);
    const u32 last_index = (nbits - 1) / word_bits;
    while (!word) {
        if (index == last_index)
            return nbits;
        word = map[++index] ^ invert;
    }
    const u32 found = index * word_bits + u32(__builtin_ctzll(word));
    return found < nbits ? found : nbits;
}

} // namespace

BOOTLIB_EXTERN_C_BEGIN

void __bitmap_set(u64 *map, u32 start, u32 len) { bitmap_change<true>(map, start, len); }
void __bitmap_clear(u64 *map, u32 start, u32 len) { bitmap_change<false>(map, start, len); }
u32 _find_next_bit(const u64 *map, u32 nbits, u32 start) { return find_next(map, nbits, start, 0); }
u32 _find_next_zero_bit(const u64 *map, u32 nbits, u32 start)
{
    return find_next(map, nbits, start, all_ones);
}

BOOTLIB_EXTERN_C_END
