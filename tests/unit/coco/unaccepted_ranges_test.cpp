// The unaccepted-memory table's bookkeeping against recorded acceptances: what is recorded, what
// is accepted at once, and what a later acceptance finds. Tables are allocated to their exact
// size, so a bit written outside the bitmap trips AddressSanitizer.
#include "coco/unaccepted_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

using range = std::pair<u64, u64>;
// Every acceptance lands in this list, and the tests compare it and the table's bitmap with what
// they expect. unaccepted_range_record() sets bits for whole units and accepts the rest at once;
// unaccepted_range_accept() later turns runs of set bits into acceptances and clears them. Bit i
// stands for the unit at phys_base + i * unit_size. Both functions find the table through
// unaccepted_bitmap_table, so a test must point that at its table before calling them.
std::vector<range> accepted;

constexpr u64 KiB4 = 0x1000;
constexpr u64 MiB = 0x100000;

} // namespace

// Stands in for the real acceptance and only notes the range, whose end is exclusive. It sits
// outside the unnamed namespace so that the code under test can link to it.
extern "C" void accept_memory_range(u64 start, u64 end) { accepted.push_back({start, end}); }

namespace {

// A table whose bitmap holds exactly `bytes` (a multiple of 8) bytes.
struct table {
    // The three extra words hold the header: version and unit size share one, then base and bitmap
    // size take one each. new u64[...]() zeroes the storage, so a fresh table has no unit
    // recorded.
    table(u64 base, u64 bytes, u32 unit = 2 * MiB) : words(bytes / 8), storage(new u64[3 + words]())
    {
        t()->version = 1;
        t()->unit_size = unit;
        t()->phys_base = base;
        t()->size = bytes;
    }
    efi_unaccepted_memory *t() { return reinterpret_cast<efi_unaccepted_memory *>(storage.get()); }
    std::set<u64> bits()
    {
        std::set<u64> s;
        for (u64 i = 0; i < words * 64; i++)
            if (t()->bitmap[i / 64] >> (i % 64) & 1)
                s.insert(i);
        return s;
    }
    void set(std::initializer_list<u64> bits)
    {
        for (u64 b : bits)
            t()->bitmap[b / 64] |= u64{1} << (b % 64);
    }
    // Must stay declared before storage: members are initialised in this order, and the allocation
    // uses words.
    u64 words;
    std::unique_ptr<u64[]> storage;
};

// The last bit is excluded: bit_span(58, 64) holds 58 to 63.
std::set<u64> bit_span(u64 first, u64 last)
{
    std::set<u64> s;
    for (u64 i = first; i < last; i++)
        s.insert(i);
    return s;
}

class UnacceptedRanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        accepted.clear();
        unaccepted_bitmap_table = nullptr;
    }
    // The tables are locals of the tests and are gone by now, so the global pointer must not
    // outlive them.
    void TearDown() override { unaccepted_bitmap_table = nullptr; }
};

// A range to record, what must be accepted during the call, and the bits that must be set
// afterwards.
struct RecordCase {
    const char *what;
    u64 base, bytes;
    u32 unit;
    range recorded;
    std::vector<range> accepted_at_once;
    std::set<u64> bits;
};

TEST_F(UnacceptedRanges, RecordKeepsWholeUnitsInsideTheWindowAndAcceptsTheRest)
{
    constexpr u64 base = 64 * MiB; // with 8 bytes: the window [64 MiB, 192 MiB)
    // Recording rounds inwards. In the second case 2 MiB + 4 KiB rounds up to 4 MiB and 10 MiB + 4
    // KiB down to 10 MiB, which leaves bits 2 to 4 and two edges to accept. Bits count from the
    // base: 180 MiB in a window at 64 MiB is bit (180 - 64) / 2 = 58. The first case holds a whole
    // unit but is still too short to be recorded.
    const RecordCase cases[] = {
        {"shorter than two units: accepted at once", base, 8, 2 * MiB, {base, base + 3 * MiB},
         {{base, base + 3 * MiB}}, {}},
        {"partial units at both ends", 0, 8, 2 * MiB, {2 * MiB + KiB4, 10 * MiB + KiB4},
         {{2 * MiB + KiB4, 4 * MiB}, {10 * MiB, 10 * MiB + KiB4}}, {2, 3, 4}},
        {"starting below the window", base, 8, 2 * MiB, {32 * MiB, 80 * MiB}, {{32 * MiB, base}}, bit_span(0, 8)},
        {"wholly below the window", base, 8, 2 * MiB, {0, 32 * MiB}, {{0, 32 * MiB}}, {}},
        {"ending at the window's base", base, 8, 2 * MiB, {32 * MiB, base}, {{32 * MiB, base}}, {}},
        {"reaching past the window", base, 8, 2 * MiB, {180 * MiB, 200 * MiB}, {{192 * MiB, 200 * MiB}},
         bit_span(58, 64)},
        {"wholly above the window", base, 8, 2 * MiB, {200 * MiB, 300 * MiB}, {{200 * MiB, 300 * MiB}}, {}},
        {"starting at the window's end", base, 8, 2 * MiB, {192 * MiB, 200 * MiB}, {{192 * MiB, 200 * MiB}}, {}},
        {"a firmware table of 1 MiB units", 0, 8, MiB, {3 * MiB + KiB4, 9 * MiB}, {{3 * MiB + KiB4, 4 * MiB}},
         bit_span(4, 9)},
        {"the whole window", base, 8, 2 * MiB, {base, 192 * MiB}, {}, bit_span(0, 64)},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.what);
        table tb(c.base, c.bytes, c.unit);
        // Set anew in each round, because the table of the round before has been destroyed.
        unaccepted_bitmap_table = tb.t();
        accepted.clear();
        unaccepted_range_record(c.recorded.first, c.recorded.second);
        EXPECT_EQ(accepted, c.accepted_at_once);
        EXPECT_EQ(tb.bits(), c.bits);
    }
}

TEST_F(UnacceptedRanges, RecordWithoutATableAcceptsAtOnce)
{
    // With nowhere to note the range, accepting it now is the only way not to lose track of it.
    unaccepted_range_record(0, 64 * MiB);
    EXPECT_EQ(accepted, (std::vector<range>{{0, 64 * MiB}}));
}

TEST_F(UnacceptedRanges, AcceptWithoutATableDoesNothing)
{
    unaccepted_range_accept(0, 64 * MiB);
    EXPECT_TRUE(accepted.empty());
}

// Accepting takes a start and a size, whereas recording takes a start and an end. left lists the
// bits that must survive the call.
struct AcceptCase {
    const char *what;
    u64 base;
    std::initializer_list<u64> set;
    u64 start, size;
    std::vector<range> accepted;
    std::set<u64> left;
};

TEST_F(UnacceptedRanges, AcceptTakesEachRunOfRecordedUnitsOnce)
{
    constexpr u64 base = 64 * MiB; // with 8 bytes: the window [64 MiB, 192 MiB)
    // Accepting rounds outwards, the opposite of recording: 5 to 7 MiB above the base becomes 4 to
    // 8 MiB, bits 2 and 3. The part outside the window is dropped without an acceptance. A run is
    // cut where the range ends, so bits 4 and 5 stay set in the third case.
    const AcceptCase cases[] = {
        {"two runs: two acceptances, every bit cleared", base, {2, 3, 6}, base, 16 * MiB,
         {{base + 4 * MiB, base + 8 * MiB}, {base + 12 * MiB, base + 14 * MiB}}, {}},
        {"partial units are accepted whole", base, {2, 3}, base + 5 * MiB, 2 * MiB,
         {{base + 4 * MiB, base + 8 * MiB}}, {}},
        {"a run cut at the range's end", base, {2, 3, 4, 5}, base + 4 * MiB, 4 * MiB,
         {{base + 4 * MiB, base + 8 * MiB}}, {4, 5}},
        {"only the part inside the window", base, {62, 63}, 184 * MiB, 100 * MiB, {{188 * MiB, 192 * MiB}}, {}},
        {"straddling the base", base, {0, 1, 9}, 0, base + 3 * MiB, {{base, base + 4 * MiB}}, {9}},
        {"ending below the base", base, {0}, 0, 32 * MiB, {}, {0}},
        {"ending at the base", base, {0}, 32 * MiB, 32 * MiB, {}, {0}},
        {"starting past the window", base, {63}, 200 * MiB, 64 * MiB, {}, {63}},
        {"nothing recorded", base, {}, base, 128 * MiB, {}, {}},
    };
    for (const AcceptCase &c : cases) {
        SCOPED_TRACE(c.what);
        table tb(c.base, 8);
        tb.set(c.set);
        unaccepted_bitmap_table = tb.t();
        accepted.clear();
        unaccepted_range_accept(c.start, c.size);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(tb.bits(), c.left);
    }
}

TEST_F(UnacceptedRanges, RecordedMemoryIsAcceptedExactlyOnce)
{
    // A map's unaccepted ranges recorded, then the destination accepted twice: the second pass
    // finds nothing left.
    table tb(0, 16);
    // 16 bytes are 128 bits, which at 2 MiB each cover 0 to 256 MiB.
    unaccepted_bitmap_table = tb.t();
    unaccepted_range_record(16 * MiB, 64 * MiB);
    unaccepted_range_record(100 * MiB + KiB4, 200 * MiB);
    // The second range starts inside a unit, so its piece up to 102 MiB was accepted while
    // recording. Clearing the list keeps that out of the next comparison.
    accepted.clear();
    // The second argument is a size, so this covers 32 to 128 MiB and crosses the gap between the
    // two recorded ranges.
    unaccepted_range_accept(32 * MiB, 96 * MiB);
    EXPECT_EQ(accepted, (std::vector<range>{{32 * MiB, 64 * MiB}, {102 * MiB, 128 * MiB}}));
    accepted.clear();
    unaccepted_range_accept(32 * MiB, 96 * MiB);
    EXPECT_TRUE(accepted.empty());
    // What lies outside the accepted range stays recorded: 16 to 32 MiB is 8 units and 128 to 200
    // MiB is 36, together 44.
    EXPECT_EQ(tb.bits().size(), (32u - 16u) / 2 + (200u - 128u) / 2);
}

} // namespace
