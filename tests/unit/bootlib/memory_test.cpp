// memset, memmove and memcpy against a reference model, over every relative placement of source
// and destination in a small arena (all overlaps in both directions, all alignments).
#include <gtest/gtest.h>

#include <kavon/bootlib/string.h>

#include <array>
#include <vector>

#include "bootlib/boot_warn_fake.h"

namespace {

// The furthest copy ends at 39 + 48 = 87, which leaves at least nine arena bytes behind each
// destination to reveal a write past its end. Raising the offset or length limit needs a larger
// arena.
constexpr size_t arena_size = 96;
constexpr size_t max_offset = 40;
constexpr size_t max_len = 48;
const char overlap_warning[] = "Avoiding potentially unsafe overlapping memcpy()!";

// The fixed 64-byte alignment makes an offset decide the real alignment of a pointer, so each run
// tests the same cases.
struct alignas(64) Arena {
    std::array<u8, arena_size> bytes;
};

Arena patterned()
{
    Arena a;
    // 7 is odd, so the 96 values are all different modulo 256 and a byte copied from the wrong
    // place cannot match by chance.
    for (size_t i = 0; i < arena_size; i++)
        a.bytes[i] = u8(i * 7 + 1);
    return a;
}

// What a copy of n bytes from src to dst must leave behind: the source's bytes as they were before
// the copy, and every byte outside the destination untouched.
Arena reference_copy(const Arena &before, size_t dst, size_t src, size_t n)
{
    Arena after = before;
    // The source is saved in full first, so the order of the loop below does not matter when the
    // ranges overlap.
    std::vector<u8> taken(before.bytes.begin() + src, before.bytes.begin() + src + n);
    for (size_t i = 0; i < n; i++)
        after.bytes[dst + i] = taken[i];
    return after;
}

using copy_fn = void *(*)(void *, const void *, size_t);

void check_every_placement(copy_fn copy, bool warns_on_overlap_from_above)
{
    const Arena before = patterned();
    size_t mismatches = 0;
    for (size_t src = 0; src < max_offset; src++) {
        for (size_t dst = 0; dst < max_offset; dst++) {
            for (size_t n = 0; n <= max_len; n++) {
                // Each placement starts from a fresh pattern and an empty warning list; otherwise
                // one wrong copy would make the following ones fail too.
                Arena a = before;
                boot_warn_fake::clear();
                void *ret = copy(a.bytes.data() + dst, a.bytes.data() + src, n);
                const Arena want = reference_copy(before, dst, src, n);
                // Testing src < dst first keeps the unsigned subtraction from wrapping. For src 0
                // and n 16, dst 1 to 15 overlap from above, while dst 16 only touches the end and
                // expects no warning. Equal pointers and n 0 expect none either.
                const bool from_above = src < dst && dst - src < n;
                const size_t want_warnings = (warns_on_overlap_from_above && from_above) ? 1 : 0;
                if (ret != a.bytes.data() + dst || a.bytes != want.bytes ||
                    boot_warn_fake::messages().size() != want_warnings) {
                    // Only the first five mismatches are described, since a broken copy could fail
                    // at thousands of placements; the total is checked at the end.
                    if (++mismatches <= 5) {
                        ADD_FAILURE() << "src " << src << " dst " << dst << " n " << n;
                    }
                }
                // The list may be empty here after a mismatch, so it is checked before element 0
                // is read.
                if (want_warnings == 1 && !boot_warn_fake::messages().empty()) {
                    EXPECT_EQ(boot_warn_fake::messages()[0], overlap_warning);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(BootlibMemmove, EveryOverlapMatchesTheReference)
{
    // With false, a warning from memmove counts as a mismatch.
    check_every_placement(memmove, false);
}

TEST(BootlibMemcpy, EveryOverlapMatchesTheReferenceAndWarnsOnlyFromAbove)
{
    check_every_placement(memcpy, true);
}

TEST(BootlibMemcpy, OneByteAboveASixteenByteSourceWarnsOnceAndShifts)
{
    u8 buf[17];
    for (u8 i = 0; i < 17; i++)
        buf[i] = i;
    boot_warn_fake::clear();
    // A plain forward byte loop would spread buf[0] over the whole destination; the expected
    // result is the old bytes 0 to 15, moved up by one.
    memcpy(buf + 1, buf, 16);
    ASSERT_EQ(boot_warn_fake::messages().size(), 1u);
    EXPECT_EQ(boot_warn_fake::messages()[0], overlap_warning);
    for (u8 i = 0; i < 16; i++)
        EXPECT_EQ(buf[i + 1], i);

    for (u8 i = 0; i < 17; i++)
        buf[i] = i;
    boot_warn_fake::clear();
    memcpy(buf, buf + 1, 16); // destination below: silent
    EXPECT_TRUE(boot_warn_fake::messages().empty());
    for (u8 i = 0; i < 16; i++)
        EXPECT_EQ(buf[i], i + 1);
}

TEST(BootlibMemmove, ZeroLengthChangesNothing)
{
    Arena a = patterned();
    const Arena before = a;
    EXPECT_EQ(memmove(a.bytes.data() + 3, a.bytes.data(), 0), a.bytes.data() + 3);
    EXPECT_EQ(a.bytes, before.bytes);
}

TEST(BootlibMemset, FillsTheLowByteOnly)
{
    Arena a = patterned();
    const Arena before = a;
    // 0x1ab is cut to 0xab, and 11 bytes from offset 5 cover indexes 5 to 15.
    EXPECT_EQ(memset(a.bytes.data() + 5, 0x1ab, 11), a.bytes.data() + 5);
    for (size_t i = 0; i < arena_size; i++)
        EXPECT_EQ(a.bytes[i], (i >= 5 && i < 16) ? 0xab : before.bytes[i]) << i;
    memset(a.bytes.data(), 0, 0);
    EXPECT_EQ(a.bytes[0], before.bytes[0]);
}

} // namespace
