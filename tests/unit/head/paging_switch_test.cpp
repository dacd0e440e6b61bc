// The trampoline block's placement and the paging-level switch, on the fakes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <kavon/boot_params.h>

#include "boot_env.h"
#include "bootlib/cpu_ops_fake.h"
#include "fakes.h"
#include "paging/ident_map.h"
#include "paging/paging_switch.h"
#include "phys_mem.h"

namespace {

// A page-aligned block that the code reaches both directly (the clean-up) and through the seam.
struct host_block {
    boot_params *bp;
    // The fixture below holds this as a member, so the page is adopted before SetUp runs and has
    // to be adopted again after a reset there.
    host_block()
    {
        bp = static_cast<boot_params *>(std::aligned_alloc(4096, 4096));
        std::memset(bp, 0, 4096);
        fake::mem.adopt(bp, 4096);
    }
    ~host_block() { std::free(bp); }
    u64 addr() const { return reinterpret_cast<u64>(bp); }
    // Appends at the current count and raises it without a bounds check, so a case must stay
    // within the 128 entries of the table.
    void add_e820(u64 start, u64 size, u32 type)
    {
        bp->e820_table[bp->e820_entries++] = {start, size, type};
    }
};

struct e820_range {
    u64 start, size;
    u32 type;
};

// One row of the table: what the firmware reports, and in block the address find_trampoline_block
// must return for it.
struct placement_case {
    const char *name;
    const char *signature; // efi_loader_signature, or null
    int base_kib;          // BIOS data area word at 0x413, -1: not readable
    u16 ebda_segment;
    std::vector<e820_range> map;
    u64 block;
};

class TrampolinePlacement : public ::testing::TestWithParam<placement_case> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(TrampolinePlacement, Table)
{
    const placement_case &c = GetParam();
    host_block hb;
    if (c.signature)
        std::memcpy(&hb.bp->efi_info.efi_loader_signature, c.signature, 4);
    if (c.base_kib >= 0) {
        // The BIOS data area is only primed when the case allows reading it.
        fake::mem.add_ram(0, 4096);
        phys_write32(0x413, u32(c.base_kib) & 0xffff);
        // The segment sits in a 32-bit write that covers 0x40e to 0x411, so it leaves the base
        // memory word at 0x413 alone.
        phys_write32(0x40e, c.ebda_segment);
    }
    for (const auto &r : c.map)
        hb.add_e820(r.start, r.size, r.type);
    EXPECT_EQ(find_trampoline_block(hb.addr()), c.block);
}

constexpr u64 KiB = 1024;

// Each expected value is a page-aligned ceiling less the block's two pages. 600 KiB is 0x96000,
// but segment 0x9400 means 0x94000, which is lower and wins, giving 0x92000; segment 0x2000 means
// 0x20000 and is ignored. 601 KiB is 0x96400 and rounds down to 0x96000. The map is walked from
// its last entry: one ending at 0x50800 is cut to 0x50000 and gives 0x4e000. If no entry fits, the
// ceiling from the BIOS words stands, as in the 0x9d000 rows.
INSTANTIATE_TEST_SUITE_P(
    Table, TrampolinePlacement,
    ::testing::Values(
        placement_case{"efi64_never_reads_the_bda", "EL64", -1, 0, {}, 0x9f000 - 0x2000},
        placement_case{"efi32_never_reads_the_bda", "EL32", -1, 0, {}, 0x9f000 - 0x2000},
        placement_case{"base_0k", nullptr, 0, 0, {}, 0x9f000 - 0x2000},
        placement_case{"base_639k", nullptr, 639, 0, {}, 0x9f000 - 0x2000},
        placement_case{"base_640k", nullptr, 640, 0, {}, 0x9f000 - 0x2000},
        placement_case{"base_600k_ebda_below", nullptr, 600, 0x9400, {}, 0x94000 - 0x2000},
        placement_case{"ebda_at_lowest_ignored", nullptr, 600, 0x2000, {}, 0x96000 - 0x2000},
        placement_case{"unaligned_ceiling_rounds_down", nullptr, 601, 0, {}, 0x96000 - 0x2000},
        placement_case{"ram_0_to_639k", nullptr, 639, 0, {{0, 639 * KiB, 1}}, 0x9f000 - 0x2000},
        placement_case{"too_small_entry_skipped", nullptr, 639, 0, {{0x1000, 0x1800, 1}}, 0x9d000},
        placement_case{"unaligned_end_uses_last_page", nullptr, 639, 0, {{0x10000, 0x40800, 1}},
                       0x4e000},
        placement_case{"last_entry_first", nullptr, 639, 0,
                       {{0x10000, 0x10000, 1}, {0x30000, 0x10000, 1}}, 0x3e000},
        placement_case{"reserved_and_high_skipped", nullptr, 639, 0,
                       {{0x10000, 0x10000, 1}, {0x30000, 0x10000, 2}, {0x100000, 0x100000, 1}},
                       0x1e000},
        placement_case{"tiny_entry_at_zero_stops_the_walk", nullptr, 639, 0,
                       {{0x10000, 0x10000, 1}, {0, 0x1000, 1}}, 0x9d000},
        placement_case{"entry_reaching_past_the_ceiling", nullptr, 600, 0x9400,
                       {{0x80000, ~0ull - 0x80000, 1}}, 0x92000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TrampolinePlacementBounds, EntryCountIsClampedToTheTable)
{
    fake::reset();
    host_block hb;
    fake::mem.add_ram(0, 4096);
    phys_write32(0x413, 639);
    hb.bp->e820_entries = 200; // a corrupt count; only 128 entries exist
    // Index 127 is the last real slot, so a walk from a clamped count meets it first: 0x40000 +
    // 0x10000 - 0x2000 is 0x4e000. The other entries are zero.
    hb.bp->e820_table[127] = {0x40000, 0x10000, 1};
    EXPECT_EQ(find_trampoline_block(hb.addr()), 0x4e000u);
}

// --- switch_paging_levels ---

constexpr u64 old_top = 0x300000;
constexpr u64 old_p4d_child = 0x301000;
constexpr u64 top_table_page = 0x400000;
// The address the placement code picks for 639 KiB of base memory and an empty map, which is what
// SetUp arranges.
constexpr u64 block = 0x9d000;

// Starts the fakes in four-level mode on a CPU that has LA57, with a recognisable pattern in the
// low block. The fake trampoline stands in for the mode change and records what it was handed.
class SwitchPagingLevels : public ::testing::Test {
protected:
    host_block hb;
    std::vector<u8> lowmem_before;
    bool called = false;
    u64 called_code = 0, called_top = 0;
    // Copies taken during the call: the block gets its old contents back before
    // switch_paging_levels returns, so a later look would show nothing.
    std::vector<u8> code_at_call, table_at_call;

    void SetUp() override
    {
        fake::reset();
        // The reset above comes after hb's constructor, so the page is registered a second time.
        fake::mem.adopt(hb.bp, 4096);
        fake::mem.add_ram(0, 0xa0000);
        phys_write32(0x413, 639);
        // A varying pattern (3, 10, 17 and so on) makes a block left zeroed or half restored
        // differ from the snapshot, which must be taken after this fill.
        for (u64 i = 0; i < 0x2000; i++)
            *fake::mem.byte(block + i) = u8(i * 7 + 3);
        lowmem_before = fake::mem.snapshot(block, 0x2000);
        fake::mem.add_ram(old_top, 0x2000);
        fake::mem.add_ram(top_table_page, 4096);
        fake::processor.cr3 = old_top;
        // An answer of 0 lets five levels be chosen; the tests below use a positive answer and -1
        // to keep four.
        fake::boot.option_bool["no5lvl"] = 0;
        cpu_with(7, true);
        fake::processor.trampoline = [this](u64 code, u64 top) {
            called = true;
            called_code = code;
            called_top = top;
            code_at_call = fake::mem.snapshot(code, 160);
            table_at_call = fake::mem.snapshot(top, 4096);
            // Bit 12 of CR4 is LA57. Toggling it lets the same fake serve the switch up and the
            // switch down.
            fake::processor.cr4 ^= 1ull << 12;
            fake::processor.cr3 = top;
        };
    }
    // The reset drops earlier answers, so a test can call this again after SetUp and no old leaf 7
    // remains primed.
    void cpu_with(u32 max_leaf, bool la57)
    {
        // Leaf 7 is primed only when the maximum leaf allows reading it.
        cpu_ops_fake::reset();
        cpu_ops_fake::prime_cpuid(0, 0, {max_leaf, 0, 0, 0});
        if (max_leaf >= 7)
            cpu_ops_fake::prime_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
    }
    // With four levels the P4D level is folded into a single entry and a top entry covers 2^39
    // bytes; with five it covers 2^48.
    void expect_levels(int levels)
    {
        EXPECT_EQ(five_level_paging, levels == 5 ? 1u : 0u);
        EXPECT_EQ(top_level_shift, levels == 5 ? 48u : 39u);
        EXPECT_EQ(p4d_entry_count, levels == 5 ? 512u : 1u);
    }
};

TEST_F(SwitchPagingLevels, UpToFiveLevelsThroughTheBorrowedBlock)
{
    switch_paging_levels(hb.bp, top_table_page);
    ASSERT_TRUE(called);
    // The borrowed block holds the new top table in its first page and the code in its second.
    EXPECT_EQ(called_code, block + 0x1000);
    EXPECT_EQ(called_top, block);
    // The copy is the trampoline with the copy's address added to its jump field.
    std::vector<u8> want(paging_mode_trampoline, paging_mode_trampoline + 160);
    // The field at 0x4e holds 0x54 before the copy is adjusted; with the code at 0x9e000 it
    // becomes 0x9e054.
    u32 field = 0x54 + u32(block + 0x1000);
    std::memcpy(&want[0x4e], &field, 4);
    EXPECT_EQ(code_at_call, want);
    // The old top table is the only P4D table.
    u64 e0;
    std::memcpy(&e0, table_at_call.data(), 8);
    EXPECT_EQ(e0, old_top | 0x67);
    EXPECT_TRUE(std::all_of(table_at_call.begin() + 8, table_at_call.end(), [](u8 b) { return b == 0; }));
    // The table has to move out of the block to its final page, since the block is handed back
    // with its old contents.
    EXPECT_EQ(fake::mem.snapshot(top_table_page, 4096), table_at_call);
    EXPECT_EQ(fake::processor.cr3, top_table_page);
    EXPECT_EQ(fake::mem.snapshot(block, 0x2000), lowmem_before) << "low memory is restored";
    expect_levels(5);
    EXPECT_EQ(current_boot_params, hb.bp);
}

TEST_F(SwitchPagingLevels, No5lvlDropsToFourLevelsWithACopyOfTheFirstLowerTable)
{
    // Starts in five-level mode, so the wanted four levels need a real switch.
    fake::processor.cr4 = 1ull << 12;
    fake::boot.option_bool["no5lvl"] = 4;
    phys_write64(old_top, old_p4d_child | 0x67);
    // Fills all 512 entries with different values, up to 0x1ff063, so a short or shifted copy is
    // noticed.
    for (u64 i = 0; i < 512; i++)
        phys_write64(old_p4d_child + i * 8, (i << 12) | 0x63);
    switch_paging_levels(hb.bp, top_table_page);
    ASSERT_TRUE(called);
    // The flag bits 0x67 in the old top entry must be masked off to find this table.
    EXPECT_EQ(table_at_call, fake::mem.snapshot(old_p4d_child, 4096));
    EXPECT_EQ(fake::mem.snapshot(top_table_page, 4096), table_at_call);
    EXPECT_EQ(fake::processor.cr4 & (1ull << 12), 0u);
    EXPECT_EQ(fake::mem.snapshot(block, 0x2000), lowmem_before);
    expect_levels(4);
}

// la57_cpu is what CPUID reports, while la57_now is the state of the CR4 bit before the call.
struct no_switch_case {
    const char *name;
    int no5lvl_answer;
    u32 max_leaf;
    bool la57_cpu;
    bool la57_now;
    int levels;
};

class SwitchPagingLevelsNoSwitch : public SwitchPagingLevels,
                                   public ::testing::WithParamInterface<no_switch_case> {};

// Only the paging-level variables change when the wanted level is already in force.
TEST_P(SwitchPagingLevelsNoSwitch, LevelAlreadyInForce)
{
    const auto &c = GetParam();
    fake::boot.option_bool["no5lvl"] = c.no5lvl_answer;
    // Replaces the CPU that SetUp primed; with a maximum leaf of 6, leaf 7 stays unprimed even
    // though la57_cpu is true.
    cpu_with(c.max_leaf, c.la57_cpu);
    fake::processor.cr4 = c.la57_now ? 1ull << 12 : 0;
    switch_paging_levels(hb.bp, top_table_page);
    EXPECT_FALSE(called);
    EXPECT_TRUE(fake::processor.cr3_writes.empty());
    EXPECT_EQ(fake::mem.snapshot(block, 0x2000), lowmem_before);
    expect_levels(c.levels);
}

// The first three rows stay at four levels for different reasons: the option's answer, the maximum
// CPUID leaf, and the missing feature bit. The last wants five and already has it.
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchPagingLevelsNoSwitch,
    ::testing::Values(no_switch_case{"no_command_line_stays_four", -1, 7, true, false, 4},
                      no_switch_case{"max_leaf_below_7", 0, 6, true, false, 4},
                      no_switch_case{"cpu_without_la57", 0, 0xd, false, false, 4},
                      no_switch_case{"already_five", 0, 7, true, true, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SwitchPagingLevels, SentinelCleansTheBlockFirst)
{
    hb.bp->sentinel = 0xff;
    hb.bp->acpi_rsdp_addr = 0x1234;
    hb.bp->hdr.kernel_alignment = 0x200000;
    // Keeps four levels in force, so the test sees the clean-up without a switch.
    fake::boot.option_bool["no5lvl"] = -1;
    switch_paging_levels(hb.bp, top_table_page);
    EXPECT_EQ(hb.bp->sentinel, 0);
    EXPECT_EQ(hb.bp->acpi_rsdp_addr, 0u);
    // The clean-up wipes fields around the setup header but must keep the header's own values.
    EXPECT_EQ(hb.bp->hdr.kernel_alignment, 0x200000u);
}

} // namespace
