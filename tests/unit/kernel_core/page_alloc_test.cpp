#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "mm/page_alloc.h"

namespace {
struct arena {
    static constexpr size_t SIZE = 8 << 20;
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
