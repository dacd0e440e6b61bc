/*
 * Checks how I/O regions are reserved and released under a root resource that covers 0 to 0xffff,
 * both ends included. Requests give a start and a length while records hold a start and an
 * inclusive end. Teardown releases whatever a test left behind, then expects no live records.
 */
#include <gtest/gtest.h>

#include "seams.h"

namespace {
struct ResourceTest : ::testing::Test {
    seam_reset reset;
    resource root{0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    ~ResourceTest() override
    {
        // The end is inclusive, hence the + 1: 0x300 to 0x303 is a length of 4. A wrong length
        // would be refused, leave the child in place and keep this loop running.
        while (root.child)
            __release_region(&root, root.child->start, root.child->end - root.child->start + 1);
        EXPECT_EQ(seam_live_allocs, 0);
    }
};

TEST_F(ResourceTest, OverlapIsRefusedAndReleaseFreesTheExactRegion)
{
    resource *a = __request_region(&root, 0x300, 4, "8255", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->start, 0x300u);
    EXPECT_EQ(a->end, 0x303u);
    EXPECT_TRUE(a->flags & IORESOURCE_BUSY);
    EXPECT_TRUE(a->flags & IORESOURCE_IO);
    // 0x302 to 0x305 overlaps the upper end of the region, and the next request, 0x2fd to 0x300,
    // shares just its first port.
    EXPECT_EQ(__request_region(&root, 0x302, 4, "other", 0), nullptr);
    EXPECT_EQ(__request_region(&root, 0x2fd, 4, "other", 0), nullptr);
    resource *b = __request_region(&root, 0x2fc, 4, "below", 0);
    ASSERT_NE(b, nullptr);
    resource *c = __request_region(&root, 0x304, 4, "above", 0);
    ASSERT_NE(c, nullptr);
    // Children stay sorted by start.
    EXPECT_EQ(root.child, b);
    EXPECT_EQ(b->sibling, a);
    EXPECT_EQ(a->sibling, c);

    __release_region(&root, 0x300, 2); // not the reserved length
    EXPECT_EQ(seam_reports, 1);
    EXPECT_EQ(root.child->sibling, a);
    __release_region(&root, 0x300, 4);
    EXPECT_EQ(seam_reports, 1);
    EXPECT_EQ(b->sibling, c);
    EXPECT_NE(__request_region(&root, 0x300, 4, "again", 0), nullptr);
}

TEST_F(ResourceTest, OutsideTheRootOrEmptyIsRefused)
{
    EXPECT_EQ(__request_region(&root, 0xfffe, 4, "edge", 0), nullptr);
    EXPECT_EQ(__request_region(&root, 0x10000, 1, "beyond", 0), nullptr);
    EXPECT_EQ(__request_region(&root, 0x100, 0, "empty", 0), nullptr);
    // 0xfffc + 4 - 1 is 0xffff, so the region ends exactly on the root's last port.
    EXPECT_NE(__request_region(&root, 0xfffc, 4, "last", 0), nullptr);
    seam_fail_allocs_after = 0;
    EXPECT_EQ(__request_region(&root, 0x100, 1, "no memory", 0), nullptr);
}
} // namespace
