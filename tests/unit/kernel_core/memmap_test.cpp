/*
 * Checks how memmap_usable turns firmware memory entries and reservations into a sorted list of
 * free, page-aligned ranges. Firmware entries are given as start, size and type, but reservations
 * and results as start and end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mm/memmap.h"

namespace {
using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

ranges usable(std::vector<boot_e820_entry> e820, std::vector<mem_range> reserved = {})
{
    // Calls share this object, so each must start its result afresh; the ranges are copied out
    // before the next call.
    static mem_ranges out; // large; one per process is enough
    memmap_usable(e820.data(), static_cast<uint32_t>(e820.size()), reserved.data(),
                  static_cast<uint32_t>(reserved.size()), out);
    ranges r;
    for (uint32_t i = 0; i < out.count; i++)
        r.push_back({out.r[i].start, out.r[i].end});
    return r;
}

constexpr uint32_t RAM = E820_TYPE_RAM, RES = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI;

TEST(memmap, RamIsRoundedInwardsSortedAndMerged)
{
    EXPECT_EQ((ranges{{0x1000, 0x9f000}, {0x100000, 0x800000}}),
              usable({{0x100000, 0x300000, RAM}, {0x400000, 0x400000, RAM}, {0x800, 0x9f000, RAM}}));
}

TEST(memmap, NonRamEntriesWinWhereTheyOverlap)
{
    // The ACPI entry covers 0x200800 to 0x202800 and grows to whole pages, 0x200000 to 0x203000.
    EXPECT_EQ((ranges{{0x100000, 0x200000}, {0x203000, 0x400000}}),
              usable({{0x100000, 0x300000, RAM}, {0x200800, 0x2000, ACPI}}));
}

TEST(memmap, ReservationsSplitRoundOutwardsAndCanRemoveWholeRanges)
{
    EXPECT_EQ((ranges{{0x100000, 0x1000000}, {0x1400000, 0x2000000}}),
              usable({{0, 0xa0000, RAM}, {0x100000, 0x1f00000, RAM}},
                     {{0, 0x100000}, {0x1000000, 0x13ff001}}));
    // A single reserved byte takes its whole page, which here is all the RAM there is.
    EXPECT_EQ(ranges{}, usable({{0x100000, 0x1000, RAM}}, {{0x100800, 0x100801}}));
}

TEST(memmap, HandOverRegionsInsideOneRamEntryAllStayOut)
{
    // kernel image, boot_params, command line, RAM disk, setup_data record
    auto r = usable({{0x100000, 0x7ee0000, RAM}},
                    {{0x1000000, 0x1400000}, {0x7000, 0x8000}, {0x20000, 0x20800},
                     {0x7f00000, 0x7fd0000}, {0x30010, 0x30040}});
    EXPECT_EQ((ranges{{0x100000, 0x1000000}, {0x1400000, 0x7f00000}, {0x7fd0000, 0x7fe0000}}), r);
}

TEST(memmap, ZeroSizesAndWrappingEntriesAreSafe)
{
    EXPECT_EQ(ranges{}, usable({{0x100000, 0, RAM}}));
    // Start plus size wraps past 64 bits, so the range is held to the last page boundary instead.
    EXPECT_EQ((ranges{{0xfffffffffff00000, 0xfffffffffffff000}}),
              usable({{0xfffffffffff00000, 0x200000, RAM}}));
    EXPECT_EQ(ranges{}, usable({{0x100000, 0x100000, RAM}, {0x80000, ~uint64_t{0}, RES}}));
}

TEST(memmap, TooManyPiecesAreReportedNotOverrun)
{
    std::vector<boot_e820_entry> e820;
    // One-page gaps keep the 300 pages from merging, which makes more ranges than the list can
    // hold.
    for (uint64_t i = 0; i < 300; i++)
        e820.push_back({i * 0x2000, 0x1000, RAM});
    static mem_ranges out;
    memmap_usable(e820.data(), static_cast<uint32_t>(e820.size()), nullptr, 0, out);
    EXPECT_EQ(MEM_RANGES_MAX, out.count);
    EXPECT_TRUE(out.overflow);
}
} // namespace
