// The bit-map routines against a plain model (one bool per bit) over random ranges and starts.
// Maps are allocated to exactly the words their bits need, so a word touched past the end trips
// AddressSanitizer.
#include <gtest/gtest.h>

#include <kavon/bootlib/bitmap.h>

#include <memory>
#include <random>
#include <vector>

namespace {

struct maps {
    explicit maps(u32 nbits) : nbits(nbits), words(new u64[(nbits + 63) / 64]()), model(nbits) {}
    bool bit(u32 i) const { return words[i / 64] >> (i % 64) & 1; }
    u32 model_next(u32 start, bool value) const
    {
        for (u32 i = start; i < nbits; i++)
            if (model[i] == value)
                return i;
        return nbits;
    }
    u32 nbits;
    std::unique_ptr<u64[]> words;
    std::vector<bool> model;
};

TEST(Bitmap, SetAndClearMatchTheModelOverRandomRanges)
{
    std::mt19937 rng(20261219);
    for (u32 nbits : {1u, 63u, 64u, 65u, 127u, 128u, 1000u, 4096u}) {
        SCOPED_TRACE(nbits);
        maps m(nbits);
        for (int step = 0; step < 400; step++) {
            const u32 start = rng() % nbits;
            const u32 len = rng() % (nbits - start + 1);
            const bool set = rng() & 1;
            (set ? __bitmap_set : __bitmap_clear)(m.words.get(), start, len);
            for (u32 i = start; i < start + len; i++)
                m.model[i] = set;
            for (u32 i = 0; i < nbits; i++)
                ASSERT_EQ(m.bit(i), m.model[i]) << "bit " << i << " after " << (set ? "set " : "clear ") << start
                                                << "+" << len;
            for (int probe = 0; probe < 8; probe++) {
                const u32 from = rng() % (nbits + 2);
                ASSERT_EQ(_find_next_bit(m.words.get(), nbits, from), m.model_next(from, true)) << "from " << from;
                ASSERT_EQ(_find_next_zero_bit(m.words.get(), nbits, from), m.model_next(from, false))
                    << "from " << from;
            }
        }
    }
}

TEST(Bitmap, FindsClampToTheBitCount)
{
    // Bits set past nbits in the last word are not reported; starts at or past nbits give nbits.
    maps m(70);
    m.words[1] = ~u64{0} << 10; // bits 74 and up, outside the map's 70 bits
    EXPECT_EQ(_find_next_bit(m.words.get(), 70, 0), 70u);
    EXPECT_EQ(_find_next_bit(m.words.get(), 70, 70), 70u);
    EXPECT_EQ(_find_next_zero_bit(m.words.get(), 70, 70), 70u);
    EXPECT_EQ(_find_next_zero_bit(m.words.get(), 70, 1000), 70u);
    m.words[0] = ~u64{0};
    m.words[1] = ~u64{0};
    EXPECT_EQ(_find_next_zero_bit(m.words.get(), 70, 3), 70u); // all ones: none clear below 70
    EXPECT_EQ(_find_next_bit(m.words.get(), 70, 69), 69u);
}

TEST(Bitmap, ZeroLengthChangesNothing)
{
    maps m(64);
    __bitmap_set(m.words.get(), 64, 0); // at the end: nothing touched
    __bitmap_set(m.words.get(), 5, 0);
    EXPECT_EQ(m.words[0], 0u);
}

} // namespace
