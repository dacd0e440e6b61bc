#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "mm/page_alloc.h"

namespace {
struct arena {
    static constexpr size_t SIZE = 16 << 20;
    uint8_t *base = static_cast<uint8_t *>(std::aligned_alloc(4 << 20, SIZE));
    ~arena() { std::free(base); }
    uint64_t at(size_t off) const { return reinterpret_cast<uint64_t>(base) + off; }
};

TEST(page_allocator, BlocksAreAlignedDisjointAndInside)
{
    arena a;
    auto pa = std::make_unique<page_allocator>();
    // An odd start: the first blocks of higher order must skip ahead to their alignment.
    ASSERT_TRUE(pa->add_range(a.at(0x3000), a.at(arena::SIZE)));
    std::set<std::pair<uint64_t, uint64_t>> taken;
    for (uint32_t order : {0u, 3u, 1u, 5u, 0u, 2u, 4u}) {
        auto p = reinterpret_cast<uint64_t>(pa->alloc(order));
        ASSERT_NE(0u, p);
        uint64_t size = PAGE_SIZE << order;
        EXPECT_EQ(0u, p % size) << order;
        EXPECT_GE(p, a.at(0x3000));
        EXPECT_LE(p + size, a.at(arena::SIZE));
        for (auto &[s, e] : taken)
            EXPECT_TRUE(p + size <= s || p >= e);
        taken.insert({p, p + size});
        std::memset(reinterpret_cast<void *>(p), 0xcc, size);
    }
}

TEST(page_allocator, SkippedPagesAndFreedBlocksAreNotLost)
{
    arena a;
    auto pa = std::make_unique<page_allocator>();
    ASSERT_TRUE(pa->add_range(a.at(0x1000), a.at(0x1000 + 64 * PAGE_SIZE)));
    const uint64_t total = pa->free_bytes();
    EXPECT_EQ(64 * PAGE_SIZE, total);
    void *big = pa->alloc(4); // skips to a 64 KiB boundary
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(total - (PAGE_SIZE << 4), pa->free_bytes());
    pa->free(big, 4);
    EXPECT_EQ(total, pa->free_bytes());
    EXPECT_EQ(big, pa->alloc(4)); // reused
    // Smaller requests come from splitting once the ranges are used up.
    uint64_t pages = 0;
    pa->free(big, 4);
    while (pa->alloc(0))
        pages++;
    EXPECT_EQ(64u, pages);
    EXPECT_EQ(0u, pa->free_bytes());
}

TEST(page_allocator, ExhaustionAndBadOrdersGiveNull)
{
    arena a;
    auto pa = std::make_unique<page_allocator>();
    ASSERT_TRUE(pa->add_range(a.at(0), a.at(8 * PAGE_SIZE)));
    EXPECT_EQ(nullptr, pa->alloc(4));
    EXPECT_EQ(nullptr, pa->alloc(MAX_PAGE_ORDER + 1));
    EXPECT_NE(nullptr, pa->alloc(3));
    EXPECT_EQ(nullptr, pa->alloc(0));
}

TEST(page_allocator, RangesAreTrimmedToPagesAndBounded)
{
    arena a;
    auto pa = std::make_unique<page_allocator>();
    EXPECT_TRUE(pa->add_range(a.at(0x10), a.at(0xfff))); // no whole page: nothing added
    EXPECT_EQ(0u, pa->free_bytes());
    for (uint32_t i = 0; i < page_allocator::RANGES_MAX; i++)
        ASSERT_TRUE(pa->add_range(a.at(i * 2 * PAGE_SIZE), a.at(i * 2 * PAGE_SIZE + PAGE_SIZE)));
    EXPECT_FALSE(pa->add_range(a.at(arena::SIZE - PAGE_SIZE), a.at(arena::SIZE)));
}
} // namespace

namespace {
std::vector<uint64_t> by_order(const page_allocator &pa)
{
    std::vector<uint64_t> v;
    for (uint32_t o = 0; o <= MAX_PAGE_ORDER; o++)
        v.push_back(pa.free_blocks(o));
    return v;
}

// Freed blocks merge with their buddies: after any mix of requests is given back, in any order,
// the free blocks are exactly those of the start, the largest among them.
TEST(page_allocator, FreeingEverythingMergesBackToTheStart)
{
    arena a;
    auto pa = std::make_unique<page_allocator>();
    // A range larger than the inline maps (its map takes its first pages), with an odd start.
    ASSERT_TRUE(pa->add_range(a.at(0x5000), a.at(arena::SIZE - 0x3000)));
    const auto start = by_order(*pa);
    const uint64_t start_bytes = pa->free_bytes();
    ASSERT_EQ(MAX_PAGE_ORDER, uint32_t(pa->largest_free_order()));
    std::mt19937 rng(16);
    for (int round = 0; round < 4; round++) {
        std::vector<std::pair<void *, uint32_t>> taken;
        for (;;) {
            uint32_t order = rng() % 4 == 0 ? rng() % (MAX_PAGE_ORDER + 1) : rng() % 3;
            void *p = pa->alloc(order);
            if (!p && order == 0)
                break; // everything is taken
            if (p)
                taken.push_back({p, order});
        }
        EXPECT_EQ(0u, pa->free_bytes());
        EXPECT_EQ(-1, pa->largest_free_order());
        std::shuffle(taken.begin(), taken.end(), rng);
        // Half back, a few taken again, then the rest back.
        size_t half = taken.size() / 2;
        for (size_t i = 0; i < half; i++)
            pa->free(taken[i].first, taken[i].second);
        for (size_t i = 0; i < half / 4; i++) {
            void *p = pa->alloc(taken[i].second);
            ASSERT_NE(nullptr, p);
            taken[i].first = p;
        }
        for (size_t i = 0; i < half / 4; i++)
            pa->free(taken[i].first, taken[i].second);
        for (size_t i = half; i < taken.size(); i++)
            pa->free(taken[i].first, taken[i].second);
        EXPECT_EQ(start_bytes, pa->free_bytes()) << round;
        EXPECT_EQ(start, by_order(*pa)) << round;
    }
}

// What is plainly not a block handed out is ignored, so the free lists stay sound.
TEST(page_allocator, BadFreesAreIgnored)
{
    arena a;
    auto pa = std::make_unique<page_allocator>();
    ASSERT_TRUE(pa->add_range(a.at(0), a.at(64 * PAGE_SIZE)));
    const auto start = by_order(*pa);
    void *p = pa->alloc(2);
    ASSERT_NE(nullptr, p);
    const auto taken = by_order(*pa);
    struct Case {
        const char *what;
        void *block;
        uint32_t order;
    };
    uint64_t outside = 0;
    const Case cases[] = {
        {"null", nullptr, 0},
        {"outside every range", &outside, 0},
        {"misaligned for its order", static_cast<uint8_t *>(p) + PAGE_SIZE, 2},
        {"past the range's end", reinterpret_cast<void *>(a.at(64 * PAGE_SIZE)), 0},
        {"order too large", p, MAX_PAGE_ORDER + 1},
        {"a block that is free already", reinterpret_cast<void *>(a.at(32 * PAGE_SIZE)), 5},
    };
    for (const Case &c : cases) {
        pa->free(c.block, c.order);
        EXPECT_EQ(taken, by_order(*pa)) << c.what;
    }
    pa->free(p, 2);
    EXPECT_EQ(start, by_order(*pa));
}
} // namespace
