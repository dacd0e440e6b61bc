/*
 * Exercises the boot heap's bump allocation through its global bounds, cursor and live count. An
 * allocation moves the cursor up, while a release only lowers the count until it reaches zero,
 * which sends the cursor back to the start. The tests therefore depend on the order of allocations
 * and releases, and the fixture sets the heap up anew before each of them.
 */
#include "unpack/boot_heap.h"

#include <gtest/gtest.h>

namespace {

class BootHeap : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These are globals that outlive a test, so they are cleared before setup.
        boot_heap_start = boot_heap_end = boot_heap_cursor = 0;
        boot_heap_live_count = 0;
        boot_heap_setup();
    }
};

TEST_F(BootHeap, HandsOutAlignedBlocksAndEmptiesWhenAllAreReleased)
{
    auto *a = static_cast<char *>(boot_heap_alloc(3));
    auto *b = static_cast<char *>(boot_heap_alloc(0));
    auto *c = static_cast<char *>(boot_heap_alloc(16));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a), boot_heap_start);
    EXPECT_EQ(b, a + 8);
    EXPECT_EQ(c, b); // a size of 0 is a valid, counted block that takes no room
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(boot_heap_live_count, 3u);
    boot_heap_free(c);
    boot_heap_free(b);
    // The cursor stands at start + 24, 8 for the rounded 3 bytes and 16 for c, because a is still
    // live.
    EXPECT_EQ(boot_heap_cursor, reinterpret_cast<uintptr_t>(c) + 16); // blocks are not reclaimed
    boot_heap_free(a);
    EXPECT_EQ(boot_heap_cursor, boot_heap_start);
}

TEST_F(BootHeap, NegativeSizeIsRefusedWithoutMovingTheCursor)
{
    ASSERT_NE(boot_heap_alloc(8), nullptr);
    uintptr_t cursor = boot_heap_cursor;
    EXPECT_EQ(boot_heap_alloc(-1), nullptr);
    EXPECT_EQ(boot_heap_cursor, cursor);
    EXPECT_EQ(boot_heap_live_count, 1u);
}

TEST_F(BootHeap, BlockEndingExactlyAtTheEndIsRefusedAndTheHeapStaysFullUntilEmpty)
{
    void *keep = boot_heap_alloc(8);
    // With 8 bytes taken, this block would end exactly at the end. The refused request still moves
    // the cursor.
    EXPECT_EQ(boot_heap_alloc(static_cast<int>(boot_heap_size - 8)), nullptr);
    EXPECT_EQ(boot_heap_cursor, boot_heap_end);
    EXPECT_EQ(boot_heap_alloc(1), nullptr); // the cursor stays past the end
    EXPECT_EQ(boot_heap_live_count, 1u);
    boot_heap_free(keep);
    EXPECT_NE(boot_heap_alloc(static_cast<int>(boot_heap_size - 8)), nullptr);
}

} // namespace
