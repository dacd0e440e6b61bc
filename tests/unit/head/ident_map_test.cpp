// The identity-map builder, its set-up and the attribute changer, on fake physical memory.
#include <gtest/gtest.h>

#include "boot_env.h"
#include "fakes.h"
#include "paging/ident_map.h"
#include "phys_mem.h"

namespace {

constexpr u64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB, TiB = 1024 * GiB;
// Expected on links in the top and P4D tables, and absent from PUD entries.
constexpr u64 bit58 = 1ull << 58;

u64 entry(u64 table, u64 index) { return phys_read64(table + index * 8); }
// physical_address_mask drops the high flag bits such as bit 58, and the encryption bit too once
// that has been taken out of the mask; the second mask drops the low twelve flag bits.
u64 table_of(u64 e) { return e & physical_address_mask & ~0xfffull; }

void use_levels(int levels)
{
    // These three globals describe one paging mode and must change together. With four levels the
    // top index starts at bit 39 and the P4D level has a single entry; with five it starts at bit
    // 48 and P4D tables have 512.
    five_level_paging = levels == 5;
    top_level_shift = levels == 5 ? 48 : 39;
    p4d_entry_count = levels == 5 ? 512 : 1;
}

// A builder record like the boot path's, over a pool of the given number of pages.
void use_pool(u64 base, u64 pages)
{
    fake::mem.add_ram(base, pages * 4096);
    page_table_pool = {base, pages * 4096, 0};
    ident_map_info = {};
    ident_map_info.alloc_pgt_page = alloc_table_page;
    ident_map_info.context = &page_table_pool;
    // The flags copy encryption_mask at this moment, so a test that wants encrypted entries must
    // set the mask before calling use_pool. 0x1e3 goes on the 2 MiB leaves and 0x63 on links to
    // lower tables.
    ident_map_info.page_flag = encryption_mask | 0x1e3;
    ident_map_info.kernpg_flag = encryption_mask | 0x63;
}

constexpr u64 top = 0x100000;
constexpr u64 pool = 0x200000;

class IdentMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first: it replaces the fake memory, so a top table added earlier would
        // vanish. It also sets four-level paging, so use_levels belongs after it.
        fake::reset();
        fake::mem.add_ram(top, 4096);
    }
};

class IdentMapLevels : public IdentMap, public ::testing::WithParamInterface<int> {};

TEST_P(IdentMapLevels, BuildsEveryLevelAndIsIdempotent)
{
    use_levels(GetParam());
    use_pool(pool, 16);
    // The range straddles 1 GiB, so its two 2 MiB leaves fall under different PUD entries: index
    // 511 of the first PMD page and index 0 of the second.
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, GiB - 2 * MiB, GiB + 2 * MiB), 0);

    u64 t = entry(top, 0);
    EXPECT_EQ(t & 0xfff, 0x63u);
    EXPECT_TRUE(t & bit58);
    u64 pud_table = table_of(t);
    if (GetParam() == 5) {
        u64 p4d = entry(pud_table, 0);
        EXPECT_EQ(p4d & 0xfff, 0x63u);
        EXPECT_TRUE(p4d & bit58);
        pud_table = table_of(p4d);
    }
    u64 pud0 = entry(pud_table, 0), pud1 = entry(pud_table, 1);
    EXPECT_EQ(pud0 & ~0x000ffffffffff000ull, 0x63u) << "PUD entries carry no bit 58";
    EXPECT_EQ(pud1 & ~0x000ffffffffff000ull, 0x63u);
    EXPECT_EQ(entry(table_of(pud0), 511), (GiB - 2 * MiB) | 0x1e3);
    EXPECT_EQ(entry(table_of(pud0), 510), 0u);
    EXPECT_EQ(entry(table_of(pud1), 0), GiB | 0x1e3);
    EXPECT_EQ(entry(table_of(pud1), 1), 0u);
    // One PUD page and two PMD pages make three; five levels add a P4D page. The top table isn't
    // from the pool and doesn't count.
    u64 pages = GetParam() == 5 ? 4 : 3;
    EXPECT_EQ(page_table_pool.used, pages * 4096);

    // Mapping the same range again must take no page and change no byte, in the pool or in the top
    // table.
    auto before = fake::mem.snapshot(pool, 16 * 4096);
    auto top_before = fake::mem.snapshot(top, 4096);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, GiB - 2 * MiB, GiB + 2 * MiB), 0);
    EXPECT_EQ(page_table_pool.used, pages * 4096);
    EXPECT_EQ(fake::mem.snapshot(pool, 16 * 4096), before);
    EXPECT_EQ(fake::mem.snapshot(top, 4096), top_before);
}

INSTANTIATE_TEST_SUITE_P(Levels, IdentMapLevels, ::testing::Values(4, 5));

struct exhaustion_case {
    int levels;
    u64 start, end;
    u64 pages; // table pages the range needs under an empty top table
    u64 top_index_of_end;
};

class IdentMapExhaustion : public IdentMap, public ::testing::WithParamInterface<exhaustion_case> {};

// A pool of exactly the pages a range needs maps it; one page less fails with -12 having used
// the whole pool.
TEST_P(IdentMapExhaustion, FailsExactlyWhenThePoolIsOnePageShort)
{
    const auto c = GetParam();
    use_levels(c.levels);
    use_pool(pool, c.pages);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, c.start, c.end), 0);
    EXPECT_EQ(page_table_pool.used, c.pages * 4096);
    EXPECT_TRUE(ident_map_covers(top, c.start));
    EXPECT_TRUE(ident_map_covers(top, c.end - 1));
    // The end is exclusive: the first byte past the range stays unmapped.
    EXPECT_FALSE(ident_map_covers(top, c.end));
    EXPECT_TRUE(entry(top, c.top_index_of_end) & 1) << "the end lies under its own top entry";

    // The second run needs an empty top table. On the tables from the first run the range would
    // already be mapped, and the short pool would never be noticed.
    fake::reset();
    fake::mem.add_ram(top, 4096);
    use_levels(c.levels);
    use_pool(pool, c.pages - 1);
    EXPECT_EQ(kernel_ident_mapping_init(&ident_map_info, top, c.start, c.end), -12);
    EXPECT_EQ(page_table_pool.used, page_table_pool.size);
}

// The page counts follow from the boundaries a range crosses. Around 512 GiB, four levels need two
// top entries with a PUD and a PMD page each, so 4; five levels keep both halves under one P4D
// page, so 1 + 2 + 2 = 5. Around 256 TiB, five levels need two full chains of P4D, PUD and PMD, so
// 6.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentMapExhaustion,
    ::testing::Values(exhaustion_case{4, 0, 2 * MiB, 2, 0},
                      exhaustion_case{4, GiB - 2 * MiB, GiB + 2 * MiB, 3, 0},
                      exhaustion_case{4, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 4, 1},
                      exhaustion_case{4, 0, 1 * GiB + 2 * MiB, 3, 0},
                      exhaustion_case{5, 0, 2 * MiB, 3, 0},
                      exhaustion_case{5, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 5, 0},
                      exhaustion_case{5, 256 * TiB - 2 * MiB, 256 * TiB + 2 * MiB, 6, 1}));

// The head's 4 GiB map (2 MiB leaves with flags 0x183) is extended, never rewritten; an entry
// with only the global bit is left alone as well.
TEST_F(IdentMap, ExistingEntriesAreNeverReplaced)
{
    use_levels(4);
    use_pool(pool, 4);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, 0, 2 * MiB), 0);
    u64 pmd = table_of(entry(table_of(entry(top, 0)), 0));
    // Overwrites the leaf the builder just made with different flags, so that a rewrite by the
    // next call would show.
    phys_write64(pmd + 0 * 8, 0 | 0x183);
    phys_write64(pmd + 1 * 8, 2 * MiB | 0x183);
    phys_write64(pmd + 2 * 8, 0x100);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, 0, 8 * MiB), 0);
    EXPECT_EQ(entry(pmd, 0), 0x183u);
    EXPECT_EQ(entry(pmd, 1), 2 * MiB | 0x183);
    EXPECT_EQ(entry(pmd, 2), 0x100u);
    // Index 3 was empty, so it alone gets the builder's own flags.
    EXPECT_EQ(entry(pmd, 3), 6 * MiB | 0x1e3);
}

TEST_F(IdentMap, FreeHandsBackEveryPageBelowTheTopThenTheTop)
{
    use_levels(5);
    use_pool(pool, 16);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, GiB - 2 * MiB, GiB + 2 * MiB), 0);
    // Static, so that the captureless lambda below can reach it; cleared because a static keeps
    // its contents if the test runs again in the same process.
    static std::vector<u64> freed;
    freed.clear();
    ident_map_info.free_pgt_page = [](u64 page, void *) { freed.push_back(page); };
    kernel_ident_mapping_free(&ident_map_info, top);
    ASSERT_EQ(freed.size(), 5u);
    EXPECT_EQ(freed.back(), top);
    // Sorted before comparing, since the order among the lower tables doesn't matter; only the top
    // table's place at the end does.
    std::vector<u64> tables(freed.begin(), freed.end() - 1);
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, (std::vector<u64>{pool, pool + 4096, pool + 2 * 4096, pool + 3 * 4096}));
}

// --- setup_identity_maps ---

constexpr u64 head = 0x10000000;
// The pretend image starts at 0x10000000, has its table area of 32 pages at 0x10200000, then one
// page for the five-level switch at 0x10220000, and ends at 0x10221000. It crosses a 2 MiB
// boundary, so covering it takes more than one leaf.
constexpr u64 area = head + 0x200000;
constexpr u64 area_size = 0x20000;
constexpr u64 switch_page = area + area_size;
constexpr u64 image_end = switch_page + 0x1000;

// Adds a boot block, a command line above 4 GiB and an image layout to the base fixture. CR3
// starts at a table outside the image; a test that wants the head's own tables live changes it.
class SetupIdentityMaps : public IdentMap {
protected:
    u64 bp = 0x1ff800; // crosses a 2 MiB boundary
    void SetUp() override
    {
        IdentMap::SetUp();
        fake::boot.layout = {head, area, area_size, image_end};
        fake::mem.add_ram(area, area_size + 0x1000);
        fake::mem.add_ram(bp, 4096);
        fake::boot.cmdline_address = 6 * GiB + 0x1234;
        fake::processor.cr3 = 0x50000; // a loader's table
    }
    // Writes the link at offset 0 and the length at offset 12 of a record header; a link of 0 ends
    // the chain.
    void add_setup_data(u64 at, u64 next, u32 len)
    {
        fake::mem.add_ram(at, 16);
        phys_write64(at, next);
        phys_write32(at + 12, len);
    }
    // The result is a fake physical address in pointer form, good for passing on and comparing but
    // not for dereferencing in a test.
    auto *block() { return reinterpret_cast<boot_params *>(bp); }
};

TEST_F(SetupIdentityMaps, FreshTableGoesLiveRightAfterTheImageIsMapped)
{
    use_levels(4);
    // Puts a zeroed page behind the loader's CR3, so that a look into that table isn't reported as
    // an unprimed access.
    fake::mem.add_ram(0x50000, 4096);
    add_setup_data(9 * GiB, 0, 0x300000); // 16 + len crosses into a second 2 MiB page
    phys_write64(bp + bp_offset::setup_data, 9 * GiB);
    u64 cr3_at_lookup = 0;
    // Samples CR3 during the lookup, since the value at the end can't tell when the new table went
    // live.
    fake::boot.on_cmdline_lookup = [&] { cr3_at_lookup = fake::processor.cr3; };

    // An empty string means setup returned by itself. Without the wrapper, a boot_error would
    // abort the whole test program.
    EXPECT_EQ(FAKE_EXPECT_FATAL(setup_identity_maps(block())), "");

    EXPECT_EQ(ident_top_table, area);
    EXPECT_EQ(page_table_pool.base, area);
    EXPECT_EQ(page_table_pool.size, area_size);
    EXPECT_EQ(current_boot_params, block());
    EXPECT_EQ(cr3_at_lookup, area) << "faults on the block must land in the live table";
    ASSERT_FALSE(fake::processor.cr3_writes.empty());
    EXPECT_EQ(fake::processor.cr3_writes.front(), area);
    EXPECT_EQ(fake::processor.cr3, area);
    for (u64 a : {head, image_end - 1, bp, bp + 4095, 6 * GiB, 9 * GiB, 9 * GiB + 2 * MiB})
        EXPECT_TRUE(ident_map_covers(area, a)) << std::hex << a;
    // The record ends at 9 GiB + 0x300010, and rounding up to whole 2 MiB leaves puts the first
    // unmapped address at 9 GiB + 4 MiB.
    EXPECT_FALSE(ident_map_covers(area, 9 * GiB + 4 * MiB));
    EXPECT_EQ(fake::boot.sev_calls, (std::vector<std::string>{"map_cc_blob", "snp_features"}));
}

TEST_F(SetupIdentityMaps, HeadTablesAreKeptAndExtended)
{
    use_levels(4);
    // The head's map: top -> PUD -> four PMD pages of 2 MiB leaves with flags 0x183.
    phys_write64(area, (area + 0x1000) | 7);
    // Four PMD pages of 512 leaves cover 2048 * 2 MiB = 4 GiB; the last leaf, i = 3 and j = 511,
    // maps 4 GiB - 2 MiB.
    for (u64 i = 0; i < 4; i++) {
        phys_write64(area + 0x1000 + i * 8, (area + 0x2000 + i * 0x1000) | 7);
        for (u64 j = 0; j < 512; j++)
            phys_write64(area + 0x2000 + i * 0x1000 + j * 8, ((i * 512 + j) * 2 * MiB) | 0x183);
    }
    fake::processor.cr3 = area | 0x18; // flag bits in CR3 are not part of the address

    EXPECT_EQ(FAKE_EXPECT_FATAL(setup_identity_maps(block())), "");

    EXPECT_EQ(ident_top_table, area);
    // The head's tables fill six pages, one top, one PUD and four PMD, so the pool may only start
    // 0x6000 into the area; starting lower would hand out live tables as free pages.
    EXPECT_EQ(page_table_pool.base, area + 0x6000);
    EXPECT_EQ(page_table_pool.size, area_size - 0x6000);
    EXPECT_EQ(entry(area + 0x2000, 0), 0x183u) << "the head's leaves keep their flags";
    // The command line at 6 GiB needed one PMD page from the pool.
    EXPECT_EQ(page_table_pool.used, 4096u);
    // 6 GiB has PUD index 6, and the new PMD page is the first one of the pool.
    EXPECT_EQ(entry(area + 0x1000, 6), (area + 0x6000) | 0x63);
}

TEST_F(SetupIdentityMaps, HeadTablesBelowTheFiveLevelSwitchAreRecognised)
{
    use_levels(5);
    // With five levels the live top table is the switch page, outside the area, and its entry 0
    // leads to the old top table at area. The pool must still skip six pages, although only the
    // first few are linked here.
    phys_write64(switch_page, area | 0x67);
    phys_write64(area, (area + 0x1000) | 7);
    phys_write64(area + 0x1000, (area + 0x2000) | 7);
    fake::processor.cr3 = switch_page;

    EXPECT_EQ(FAKE_EXPECT_FATAL(setup_identity_maps(block())), "");
    EXPECT_EQ(ident_top_table, switch_page);
    EXPECT_EQ(page_table_pool.base, area + 0x6000);
}

TEST_F(SetupIdentityMaps, NoCommandLineMapsTheFirstTwoMiB)
{
    use_levels(4);
    fake::mem.add_ram(0x50000, 4096);
    fake::boot.cmdline_address = 0;
    EXPECT_EQ(FAKE_EXPECT_FATAL(setup_identity_maps(block())), "");
    EXPECT_TRUE(ident_map_covers(area, 0));
    EXPECT_TRUE(ident_map_covers(area, 2 * MiB - 1));
}

TEST_F(SetupIdentityMaps, CyclicSetupDataChainEnds)
{
    use_levels(4);
    fake::mem.add_ram(0x50000, 4096);
    // The two records point at each other. A walk that stopped only at a zero link would hang the
    // test here instead of failing it.
    add_setup_data(0x3000000, 0x5000000, 8);
    add_setup_data(0x5000000, 0x3000000, 8);
    phys_write64(bp + bp_offset::setup_data, 0x3000000);
    EXPECT_EQ(FAKE_EXPECT_FATAL(setup_identity_maps(block())), "");
    EXPECT_TRUE(ident_map_covers(area, 0x3000000));
    EXPECT_TRUE(ident_map_covers(area, 0x5000000));
}

TEST_F(SetupIdentityMaps, ExhaustedPoolStopsTheBoot)
{
    use_levels(4);
    fake::mem.add_ram(0x50000, 4096);
    // One record in each of 40 distinct GiB: each needs a PMD page, the pool has 32 pages.
    for (u64 i = 0; i < 40; i++)
        add_setup_data((20 + i) * GiB, i + 1 < 40 ? (21 + i) * GiB : 0, 8);
    // The records run from 20 GiB to 59 GiB, all below 512 GiB, so they share one PUD page and it
    // is the PMD pages that drain the pool.
    phys_write64(bp + bp_offset::setup_data, 20 * GiB);
    EXPECT_EQ(FAKE_EXPECT_FATAL(setup_identity_maps(block())),
              "Error: kernel_ident_mapping_init() failed\n");
}

TEST_F(SetupIdentityMaps, EncryptionBitLeavesTheAddressMaskAndJoinsTheFlags)
{
    use_levels(4);
    fake::mem.add_ram(0x50000, 4096);
    // Set before the call, because setup_identity_maps works out both the address mask and the
    // entry flags from it.
    encryption_mask = 1ull << 47;
    EXPECT_EQ(FAKE_EXPECT_FATAL(setup_identity_maps(block())), "");
    EXPECT_EQ(physical_address_mask, 0x000fffffffffffffull & ~(1ull << 47));
    EXPECT_EQ(ident_map_info.page_flag, (1ull << 47) | 0x1e3);
    EXPECT_EQ(ident_map_info.kernpg_flag, (1ull << 47) | 0x63);
    EXPECT_EQ(entry(area, 0) & (1ull << 47), 1ull << 47);
}

// --- change_page_flags ---

class ChangePageFlags : public IdentMap {
protected:
    // Maps the one 2 MiB leaf around addr and puts RAM behind only the 4 KiB page that holds it:
    // 0x205000 maps 0x200000 to 0x400000 and adds RAM at 0x205000.
    void map(u64 addr)
    {
        ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, addr & ~(2 * MiB - 1),
                                            (addr & ~(2 * MiB - 1)) + 2 * MiB),
                  0);
        fake::mem.add_ram(addr & ~0xfffull, 4096);
    }
    // Walks down to the address of the PTE for addr. It reads the PMD entry as a link to a PTE
    // table, so it is valid only after a change has split the 2 MiB leaf. For 0x205000 the indexes
    // are 0, 0, 1 and 5, which gives the PTE table plus 40.
    u64 pte_of(u64 addr)
    {
        u64 pud = table_of(entry(top, (addr >> top_level_shift) & 511));
        if (five_level_paging)
            pud = table_of(entry(pud, (addr >> 39) & 511));
        u64 pmd = table_of(entry(pud, (addr >> 30) & 511));
        return table_of(entry(pmd, (addr >> 21) & 511)) + ((addr >> 12) & 511) * 8;
    }
    void SetUp() override
    {
        IdentMap::SetUp();
        use_levels(4);
        ident_top_table = top;
    }
};

TEST_F(ChangePageFlags, WithoutSevOnlyThePresentBitMovesAndCr3IsReloaded)
{
    use_pool(pool, 8);
    const u64 page = 2 * MiB + 5 * 4096;
    map(page);
    fake::processor.cr3_writes.clear();

    EXPECT_EQ(mark_page_not_present(page), 0);
    // Steps back from PTE 5 to the start of its table, so the loop can check that the split kept
    // the mapping of all 512 pages.
    u64 pte_table = pte_of(page) - 5 * 8;
    for (u64 i = 0; i < 512; i++) {
        u64 want = (2 * MiB + i * 4096) | 0x163; // the builder's flags without the size bit
        if (i == 5)
            want &= ~1ull;
        ASSERT_EQ(phys_read64(pte_table + i * 8), want) << i;
    }
    EXPECT_EQ(mark_page_decrypted(page), 0);
    EXPECT_EQ(mark_page_encrypted(page), 0);
    // With no encryption mask the last two calls leave the entry alone; neither brings back the
    // present bit cleared before.
    EXPECT_EQ(phys_read64(pte_of(page)), page | 0x162);
    EXPECT_TRUE(fake::processor.flushed_lines.empty());
    EXPECT_EQ(fake::processor.fences, 0u);
    EXPECT_TRUE(fake::boot.sev_calls.empty());
    EXPECT_EQ(fake::processor.cr3_writes.back(), top);
    // Three calls have to give at least four writes, so one reload per call isn't enough.
    EXPECT_GE(fake::processor.cr3_writes.size(), 4u);
}

TEST_F(ChangePageFlags, SecondChangeInASplitRegionReusesItsPteTable)
{
    use_pool(pool, 8);
    map(2 * MiB);
    fake::mem.add_ram(2 * MiB + 0x9000, 4096);
    ASSERT_EQ(mark_page_not_present(2 * MiB), 0);
    // Taken after the first call, which has already paid for the PTE table. The second page is in
    // the same 2 MiB region, so the count must not move.
    u64 used = page_table_pool.used;
    ASSERT_EQ(mark_page_not_present(2 * MiB + 0x9000), 0);
    EXPECT_EQ(page_table_pool.used, used);
    EXPECT_EQ(phys_read64(pte_of(2 * MiB + 0x9000)), (2 * MiB + 0x9000) | 0x162);
}

TEST_F(ChangePageFlags, SplitWithoutAPageChangesNothing)
{
    // The PUD and PMD pages use up both, which leaves nothing for the PTE table a split needs.
    use_pool(pool, 2);
    map(2 * MiB);
    u64 pmd = table_of(entry(table_of(entry(top, 0)), 0));
    u64 before = entry(pmd, 1);
    EXPECT_EQ(mark_page_not_present(2 * MiB), -12);
    EXPECT_EQ(entry(pmd, 1), before);
}

TEST_F(ChangePageFlags, EncryptionChangesFlushThePageAndConvertAroundTheEntry)
{
    encryption_mask = 1ull << 51;
    // The mask and the encryption bit must not overlap, or table_of would return addresses with
    // that bit still in them.
    physical_address_mask &= ~encryption_mask;
    use_pool(pool, 8);
    const u64 page = 4 * MiB + 0x3000;
    // The offset 0x10 checks that the change works on the whole page: the flush has to start at
    // 0x403000, and the hooks have to receive that address.
    map(page + 0x10);

    u64 pte_during_shared = 0;
    fake::boot.on_sev_call = [&](const std::string &call) {
        // Reads the entry from inside the hook. This works because the leaf is already split by
        // then, as pte_of requires.
        if (call.rfind("shared", 0) == 0)
            pte_during_shared = phys_read64(pte_of(page));
    };
    EXPECT_EQ(mark_page_decrypted(page + 0x10), 0);
    EXPECT_EQ(pte_during_shared & encryption_mask, encryption_mask) << "converted before the change";
    EXPECT_EQ(phys_read64(pte_of(page)) & encryption_mask, 0u);
    // 4096 bytes in lines of 64 make 64 flushes, followed up to the last line of the page and not
    // beyond it.
    ASSERT_EQ(fake::processor.flushed_lines.size(), 64u);
    EXPECT_EQ(fake::processor.flushed_lines.front(), page);
    EXPECT_EQ(fake::processor.flushed_lines.back(), page + 4096 - 64);
    EXPECT_EQ(fake::processor.fences, 1u);

    u64 pte_during_private = 0;
    fake::boot.on_sev_call = [&](const std::string &call) {
        if (call.rfind("private", 0) == 0)
            pte_during_private = phys_read64(pte_of(page));
    };
    EXPECT_EQ(mark_page_encrypted(page), 0);
    // In both directions the conversion sees the encryption bit set: going shared it runs before
    // the bit is cleared, going private after it is set.
    EXPECT_EQ(pte_during_private & encryption_mask, encryption_mask) << "converted after the change";
    EXPECT_EQ(fake::boot.sev_calls,
              (std::vector<std::string>{"shared 403000", "private 403000"}));
}

TEST_F(ChangePageFlags, AddressUnderAnotherTopEntryChangesInItsOwnTree)
{
    use_pool(pool, 8);
    // 600 GiB has top index 1 and, 88 GiB further on, PUD index 88. Top entry 0 stays empty, so a
    // walk that assumed the first entry would find no table.
    const u64 page = 600 * GiB;
    map(page);
    EXPECT_EQ(entry(top, 0), 0u);
    EXPECT_EQ(mark_page_not_present(page), 0);
    EXPECT_EQ(phys_read64(pte_of(page)), page | 0x162);
}

} // namespace
