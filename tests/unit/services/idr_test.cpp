/*
 * Checks the id allocator with ids and error codes spelled out and with memory supplied by the
 * seams, so a test can make allocation fail at a chosen moment. Each test starts from an empty
 * tree in the fixture. The spare-node reserve sits in seam globals that outlast a test, so
 * teardown empties both it and the tree before expecting the live allocation count to be zero.
 */
#include <gtest/gtest.h>

#include "seams.h"

namespace {
struct IdrTest : ::testing::Test {
    seam_reset reset;
    idr tree{};
    int a = 1, b = 2, c = 3;
    ~IdrTest() override
    {
        idr_destroy(&tree);
        // The reserve functions take the list head as a void pointer by reference, so the typed
        // global goes through a local, while the count is updated in place.
        void *nodes = seam_reserve;
        idr_reserve_drain(seam_reserve_nr, nodes);
        seam_reserve = nullptr;
        EXPECT_EQ(seam_live_allocs, 0);
    }
};

TEST_F(IdrTest, LowestFreeAfterRemove)
{
    EXPECT_EQ(idr_alloc(&tree, &a, 0, 0, GFP_NOWAIT_NOWARN), 0);
    EXPECT_EQ(idr_alloc(&tree, &b, 0, 0, GFP_NOWAIT_NOWARN), 1);
    EXPECT_EQ(idr_alloc(&tree, &c, 0, 0, GFP_NOWAIT_NOWARN), 2);
    EXPECT_EQ(idr_remove(&tree, 0), &a);
    EXPECT_EQ(idr_alloc(&tree, &a, 0, 0, GFP_NOWAIT_NOWARN), 0);
    EXPECT_EQ(idr_remove(&tree, 1), &b);
    EXPECT_EQ(idr_alloc(&tree, &b, 0, 0, GFP_NOWAIT_NOWARN), 1);
    // Ids 0 to 2 are taken again by now, so &c gets a second id, 3: one pointer may be stored
    // under several ids.
    EXPECT_EQ(idr_alloc(&tree, &c, 0, 0, GFP_NOWAIT_NOWARN), 3);
    EXPECT_EQ(idr_find(&tree, 1), &b);
    EXPECT_EQ(idr_find(&tree, 7), nullptr);
}

TEST_F(IdrTest, StartAndEndBounds)
{
    EXPECT_EQ(idr_alloc(&tree, &a, 5, 7, GFP_KERNEL), 5);
    EXPECT_EQ(idr_alloc(&tree, &a, 5, 7, GFP_KERNEL), 6);
    EXPECT_EQ(idr_alloc(&tree, &a, 5, 7, GFP_KERNEL), -28); // -ENOSPC: [5, 7) is full
    EXPECT_EQ(idr_alloc(&tree, &a, 0, 0, GFP_KERNEL), 0);   // below the start is still free
    EXPECT_EQ(idr_alloc(&tree, &a, -1, 0, GFP_KERNEL), -22);
}

TEST_F(IdrTest, RemovingAnUnknownIdGivesNull)
{
    EXPECT_EQ(idr_remove(&tree, 3), nullptr);
    EXPECT_EQ(idr_alloc(&tree, &a, 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_remove(&tree, 3), nullptr);
    EXPECT_EQ(idr_remove(&tree, 0), &a);
    EXPECT_EQ(idr_remove(&tree, 0), nullptr);
}

// An allocation that may not sleep falls back on the reserve the preload filled; an empty
// reserve and a failing allocator give -ENOMEM with the tree unchanged.
TEST_F(IdrTest, PreloadedReserveServesFailedAllocation)
{
    void *nodes = seam_reserve;
    ASSERT_TRUE(idr_reserve_fill(seam_reserve_nr, nodes, GFP_KERNEL));
    seam_reserve = static_cast<idr_entry *>(nodes);
    EXPECT_EQ(seam_reserve_nr, IDR_PRELOAD_NODES);
    // From here only the reserve can supply nodes, and the ids of the loop below use it up
    // exactly.
    seam_fail_allocs_after = 0;
    for (unsigned i = 0; i < IDR_PRELOAD_NODES; i++)
        EXPECT_EQ(idr_alloc(&tree, &a, 0, 0, GFP_NOWAIT_NOWARN), int(i));
    EXPECT_EQ(seam_reserve_nr, 0u);
    EXPECT_EQ(idr_alloc(&tree, &a, 0, 0, GFP_NOWAIT_NOWARN), -12);
    EXPECT_EQ(idr_find(&tree, IDR_PRELOAD_NODES), nullptr);
}

TEST_F(IdrTest, FillStopsWhenTheAllocatorRunsDry)
{
    // Two nodes are obtained before the failure. The fill keeps them and returns false, so the
    // caller still owns them and has to drain them.
    seam_fail_allocs_after = 2;
    void *nodes = nullptr;
    unsigned nr = 0;
    EXPECT_FALSE(idr_reserve_fill(nr, nodes, GFP_KERNEL));
    EXPECT_EQ(nr, 2u);
    idr_reserve_drain(nr, nodes);
    EXPECT_EQ(nr, 0u);
    EXPECT_EQ(nodes, nullptr);
}
} // namespace
