// choose_load_addresses against fake memory maps: which slots it finds, what it avoids, what the
// options change, and what it prints.
#include <gtest/gtest.h>

#include <kavon/setup_data.h>

#include <set>

#include "unpack/boot_heap.h"
#include "decompressor/fakes.h"
#include "paging/ident_map.h"
#include "placement/kaslr.h"
#include "machine.h"

namespace {

using placement_test::e820_range;
using placement_test::efi_range;
using placement_test::machine;

constexpr u64 MiB = 0x100000, GiB = 0x40000000;
constexpr u32 efi_conventional = 7, efi_loader_data = 2, efi_unaccepted = 15;
constexpr u64 reliable = 1ull << 16, specific_purpose = 1ull << 18;

// Compared as whole strings, so the blank lines around each message are part of what is checked.
const std::string disabled_message = "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";
const std::string invalid_message = "\n\nInvalid physical address chosen!\n\n\n";

using areas = std::vector<std::pair<u64, u64>>;

// The running image and its buffer lie at [16 MiB, 64 MiB) in every case (input and output at
// 16 MiB, init_size 48 MiB); the minimum is 16 MiB.
struct slot_case {
    const char *name;
    std::string cmdline;
    std::vector<e820_range> ram;
    u64 image_size;
    // Areas are {first load address, slot count}. Slots lie 2 MiB apart and the whole image must
    // fit behind each, so a free stretch of 6 MiB holds (6 - 4) / 2 + 1 = 2 slots for a 4 MiB
    // image.
    areas want;
    u64 initrd_addr = 0, initrd_size = 0;
};

class slot_table : public ::testing::TestWithParam<slot_case> {};

TEST_P(slot_table, holds_the_slots_of_usable_memory_clear_of_every_obstacle)
{
    const slot_case &c = GetParam();
    machine m(c.cmdline);
    m.e820(c.ram);
    m.image_size = c.image_size;
    m.ramdisk(c.initrd_addr, c.initrd_size);
    m.choose();
    EXPECT_EQ(m.slot_areas(), c.want);
    u64 total = 0;
    for (auto &[addr, n] : c.want)
        total += n;
    // The running total must agree with the areas, since it is the number of slots there are to
    // choose from.
    EXPECT_EQ(kaslr_slot_total, total);
    if (total) {
        // The address chosen depends on the random draw, so it is only required to be one of the
        // expected slots: inside an area and a whole number of 2 MiB steps from its start.
        bool in_an_area = false;
        for (auto &[addr, n] : c.want)
            in_an_area |= m.output >= addr && m.output < addr + n * 2 * MiB && (m.output - addr) % (2 * MiB) == 0;
        EXPECT_TRUE(in_an_area) << std::hex << "chose 0x" << m.output;
    }
}

// Expected counts follow from the free stretches. With the initrd at [700, 701) MiB, the part
// below gives (188 - 64) / 2 + 1 = 63 slots, and the part above starts at the next 2 MiB boundary,
// 702 MiB, giving (322 - 64) / 2 + 1 = 130. Two withheld 1 GiB pages take [1, 3) GiB, the first
// aligned ones above the minimum, leaving 449 slots below and 2529 above. The result 1985 is all
// of [64 MiB, 4 GiB), so it marks the cases where an option had no effect.
INSTANTIATE_TEST_SUITE_P(
    cases, slot_table,
    ::testing::Values(
        slot_case{"six_mib_range_two_slots", "quiet", {{0x40000000, 6 * MiB}}, 4 * MiB, {{0x40000000, 2}}},
        slot_case{"running_image_avoided", "quiet", {{MiB, 127 * MiB}}, 4 * MiB, {{64 * MiB, 31}}},
        slot_case{"initrd_in_the_middle", "quiet", {{512 * MiB, 512 * MiB}}, 64 * MiB,
                  {{512 * MiB, 63}, {702 * MiB, 130}}, 700 * MiB, MiB},
        slot_case{"initrd_leaves_no_room_below", "quiet", {{512 * MiB, 512 * MiB}}, 64 * MiB,
                  {{562 * MiB, 200}}, 512 * MiB, 50 * MiB},
        slot_case{"memmap_avoid_region", "memmap=4G$0x100000000", {{0, 12 * GiB}}, 64 * MiB,
                  {{64 * MiB, 1985}, {8 * GiB, 2017}}},
        slot_case{"memmap_other_marks", "memmap=1G#0x40000000,1G!0x80000000", {{0, 4 * GiB}}, 64 * MiB,
                  {{64 * MiB, 449}, {3 * GiB, 481}}},
        slot_case{"memmap_bare_size_is_a_ceiling", "memmap=1G", {{0, 4 * GiB}}, 64 * MiB, {{64 * MiB, 449}}},
        slot_case{"memmap_zero_start_is_a_bare_size", "memmap=1G$0", {{0, 4 * GiB}}, 64 * MiB, {{64 * MiB, 449}}},
        slot_case{"memmap_usable_range_changes_nothing", "memmap=64M@0x1000000", {{0, 256 * MiB}}, 64 * MiB,
                  {{64 * MiB, 65}}},
        slot_case{"memmap_exactmap_ends_its_list", "memmap=exactmap,1G", {{0, 4 * GiB}}, 64 * MiB,
                  {{64 * MiB, 1985}}},
        slot_case{"mem_is_a_ceiling", "mem=512M", {{0, 4 * GiB}}, 64 * MiB, {{64 * MiB, 193}}},
        slot_case{"mem_nopentium_ignored", "mem=nopentium", {{0, 256 * MiB}}, 64 * MiB, {{64 * MiB, 65}}},
        slot_case{"mem_0_ends_the_pass", "mem=0 mem=512M memmap=1G", {{0, 4 * GiB}}, 64 * MiB,
                  {{64 * MiB, 1985}}},
        slot_case{"double_dash_ends_the_pass", "quiet -- mem=512M", {{0, 4 * GiB}}, 64 * MiB,
                  {{64 * MiB, 1985}}},
        slot_case{"one_gib_pages_withheld", "hugepagesz=1G hugepages=2", {{0, 8 * GiB}}, 64 * MiB,
                  {{64 * MiB, 449}, {3 * GiB, 2529}}},
        slot_case{"withholding_spans_ranges", "hugepagesz=1G hugepages=2", {{0, 2560 * MiB}, {4 * GiB, 2 * GiB}},
                  64 * MiB, {{64 * MiB, 449}, {2 * GiB, 225}, {5 * GiB, 481}}},
        slot_case{"hugepages_without_1g_size", "hugepagesz=2M hugepages=2", {{0, 4 * GiB}}, 64 * MiB,
                  {{64 * MiB, 1985}}},
        slot_case{"other_hugepage_words_ignored", "hugepagesz=1G default_hugepages=2", {{0, 4 * GiB}}, 64 * MiB,
                  {{64 * MiB, 1985}}},
        slot_case{"only_ram_entries", "quiet", {{0, 256 * MiB, 2}, {256 * MiB, 256 * MiB, 1}}, 64 * MiB,
                  {{256 * MiB, 97}}},
        slot_case{"ceiling_clips_high_ram", "quiet", {{(u64{1} << 46) - 128 * MiB, GiB}}, 64 * MiB,
                  {{(u64{1} << 46) - 128 * MiB, 33}}}),
    [](const ::testing::TestParamInfo<slot_case> &i) { return i.param.name; });

TEST(choose_load_addresses, five_memmap_regions_switch_physical_randomisation_off)
{
    // The same five regions, once in a single option and once spread over three, because the limit
    // applies to the whole command line.
    for (const char *line : {"memmap=1M$0x10000000,1M$0x20000000,1M$0x30000000,1M$0x40000000,1M$0x50000000",
                             "memmap=1M$0x10000000,1M$0x20000000 memmap=1M$0x30000000,1M$0x40000000 memmap=1M$0x50000000"}) {
        SCOPED_TRACE(line);
        machine m(line);
        m.e820({{0, 4 * GiB}});
        EXPECT_EQ(m.choose(), disabled_message);
        EXPECT_EQ(memmap_region_count, 4);
        // The fourth region is at index 7 and has not been overwritten by the fifth, 0x50000000,
        // which finds no room.
        EXPECT_EQ(kaslr_avoid_regions[7].start, 0x40000000u);
        EXPECT_EQ(m.output, 0x1000000u);
        EXPECT_NE(m.virt, 0u); // the virtual base is chosen all the same
    }
}

TEST(choose_load_addresses, repeated_1g_page_size_warns_once_and_stays_set)
{
    machine m("hugepagesz=1G hugepagesz=1G hugepages=1");
    m.e820({{0, 4 * GiB}});
    EXPECT_EQ(m.choose(), "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n");
    // The repeated option still leaves one page to withhold, [1, 2) GiB. Above it (2048 - 64) / 2
    // + 1 = 993 slots remain.
    EXPECT_EQ(m.slot_areas(), (areas{{64 * MiB, 449}, {2 * GiB, 993}}));
}

TEST(choose_load_addresses, no_slot_prints_why_with_the_blank_lines_of_a_warning)
{
    // No memory map is given, so there is no slot to pick. The extra message about an invalid
    // address appears only when the minimum, taken from output, is above 0.
    machine above_zero("quiet");
    EXPECT_EQ(above_zero.choose(), invalid_message + disabled_message);
    EXPECT_EQ(above_zero.output, 0x1000000u);

    // Construction resets the shared fakes and makes this block the current one, so above_zero
    // must not run choose() again after this point.
    machine at_zero("quiet");
    at_zero.output = 0;
    EXPECT_EQ(at_zero.choose(), disabled_message);
    EXPECT_EQ(at_zero.output, 0u);
}

TEST(choose_load_addresses, minimum_above_the_ceiling_gives_no_slot)
{
    machine m("mem=100M");
    m.e820({{0, 4 * GiB}});
    m.output = 64 * MiB; // 64 MiB + 64 MiB image > 100 MiB
    // Unlike the empty map above, this case prints no invalid-address message although output is
    // above 0.
    EXPECT_EQ(m.choose(), disabled_message);
    EXPECT_EQ(kaslr_slot_area_count, 0u);
}

TEST(choose_load_addresses, nokaslr_or_no_command_line_changes_nothing)
{
    // The second value is no command line at all, which leaves the block's pointer at 0 and is
    // treated like nokaslr, with the same message.
    for (std::optional<std::string> line : {std::optional<std::string>("quiet nokaslr"), std::optional<std::string>()}) {
        machine m(line);
        m.e820({{0, 4 * GiB}});
        // Not a multiple of 2 MiB, so it cannot be mistaken for a base that was chosen.
        m.virt = 0x1234;
        EXPECT_EQ(m.choose(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
        EXPECT_EQ(m.output, 0x1000000u);
        EXPECT_EQ(m.virt, 0x1234u);
        EXPECT_EQ(m.bp->hdr.loadflags & LOADFLAG_KASLR, 0);
    }
}

TEST(choose_load_addresses, randomises_both_bases_and_says_so_in_loadflags)
{
    std::set<u64> phys, virt;
    for (u64 r = 1; r <= 64; r++) {
        machine m("quiet");
        m.e820({{0, 4 * GiB}});
        m.image_size = 56 * MiB;
        // The multiplier is odd, so the 64 products differ modulo 2^64. Within one run every draw
        // gets the same RDRAND word, and the counter stays 0, so the variety comes from r alone.
        m.processor(true, true, {r * 0x9e3779b97f4a7c15ull}, 0);
        EXPECT_EQ(m.choose(), "");
        EXPECT_NE(m.bp->hdr.loadflags & LOADFLAG_KASLR, 0);
        EXPECT_EQ(m.output % (2 * MiB), 0u);
        // The stretch from 16 to 64 MiB is taken by the running image and its buffer, so the
        // lowest physical slot is higher than the lowest virtual one, which has no such obstacle.
        EXPECT_GE(m.output, 64 * MiB);
        EXPECT_LE(m.output + m.image_size, 4 * GiB);
        EXPECT_EQ(m.virt % (2 * MiB), 0u);
        EXPECT_GE(m.virt, 16 * MiB);
        EXPECT_LE(m.virt + m.image_size, GiB);
        phys.insert(m.output);
        virt.insert(m.virt);
    }
    // 64 draws among about 2000 physical and 477 virtual slots.
    EXPECT_GT(phys.size(), 48u);
    // The virtual bases number (1024 - 16 - 56) / 2 + 1 = 477. Evenly spread draws would give
    // about 60 different values out of 64, so 48 leaves room for repeats while still catching a
    // poor spread.
    EXPECT_GT(virt.size(), 48u);
}

TEST(choose_load_addresses, setup_data_records_and_indirect_payloads_are_obstacles)
{
    machine m("quiet");
    m.e820({{256 * MiB, 768 * MiB}});
    m.image_size = 64 * MiB;
    // A direct record in the range, and an indirect one (kept low) whose payload lies in it.
    fake::mem.add_ram(0x30000000, 0x2000);
    fake::mem.add_ram(0x90000, 0x1000);
    // The indirect header links on to the direct record, and its own payload descriptor follows 16
    // bytes later, at 0x90010.
    fake::mem.put(0x90000, setup_data{0x30000000, SD_TYPE_INDIRECT, sizeof(setup_indirect)});
    fake::mem.put(0x90010, setup_indirect{SD_TYPE_INDIRECT | SD_TYPE_PCI_ROM_IMAGE, 0, 16 * MiB, 0x38000000});
    fake::mem.put(0x30000000, setup_data{0, SD_TYPE_PCI_ROM_IMAGE, 0x1000});
    m.bp->hdr.setup_data = 0x90000;
    m.choose();
    // The direct record at 768 MiB is just over 4 KiB long, so the next slot is at 770 MiB. The
    // payload fills [896, 912) MiB, which leaves (126 - 64) / 2 + 1 = 32 slots before it and 25
    // after it.
    EXPECT_EQ(m.slot_areas(), (areas{{256 * MiB, 225}, {770 * MiB, 32}, {912 * MiB, 25}}));
}

TEST(choose_load_addresses, efi_map_gives_conventional_and_unaccepted_memory)
{
    machine m("quiet");
    m.image_size = 64 * MiB;
    // Sizes are in 4 KiB pages: 0x10000 pages are 256 MiB, or 97 slots for this image, and 0x8000
    // are 128 MiB, or 33. Loader data gives none, and neither does the specific-purpose range
    // while soft reservation is honoured.
    m.efi_map({{efi_loader_data, 0, 0x40000},
               {efi_conventional, 1 * GiB, 0x10000},
               {efi_unaccepted, 2 * GiB, 0x8000},
               {efi_conventional, 3 * GiB, 0x10000, specific_purpose}});
    m.choose();
    EXPECT_EQ(m.slot_areas(), (areas{{1 * GiB, 97}, {2 * GiB, 33}}));

    machine plain("quiet");
    plain.image_size = 64 * MiB;
    // Must follow the constructor, which sets the switch back to true.
    soft_reserve_honoured = false; // "efi=nosoftreserve"
    plain.efi_map({{efi_conventional, 3 * GiB, 0x10000, specific_purpose}});
    plain.choose();
    EXPECT_EQ(plain.slot_areas(), (areas{{3 * GiB, 97}}));
}

TEST(choose_load_addresses, efi_map_with_reliable_memory_uses_only_that)
{
    machine m("quiet");
    m.image_size = 64 * MiB;
    // One reliable conventional range is enough to rule out the unmarked one at 1 GiB. The
    // attribute does not make other types usable, so the loader data at 3 GiB stays out.
    m.efi_map({{efi_conventional, 1 * GiB, 0x10000}, {efi_conventional, 2 * GiB, 0x8000, reliable},
               {efi_loader_data, 3 * GiB, 0x10000, reliable}});
    m.choose();
    EXPECT_EQ(m.slot_areas(), (areas{{2 * GiB, 33}}));
}

TEST(choose_load_addresses, efi_map_with_a_bad_stride_gives_no_descriptors)
{
    for (u32 stride : {0u, 32u, 0x10000u}) {
        SCOPED_TRACE(stride);
        machine m("quiet");
        m.efi_map({{efi_conventional, 1 * GiB, 0x10000}}, 48);
        // The map is laid out with a good stride and only the field is spoilt afterwards, so the
        // declared map size stays 48 bytes. Strides 0 and 32 are too small for a descriptor, and
        // 0x10000 is larger than the whole map.
        m.bp->efi_info.efi_memdesc_size = stride;
        EXPECT_EQ(m.choose(), invalid_message + disabled_message);
        EXPECT_EQ(kaslr_slot_area_count, 0u);
    }
}

TEST(choose_load_addresses, slot_table_stops_at_100_areas)
{
    machine m("quiet");
    std::vector<e820_range> ram;
    // Each 4 MiB range holds two slots for a 2 MiB image and the gaps keep the ranges apart, so
    // 100 areas make 200 slots and the last 20 ranges are dropped.
    for (u64 i = 0; i < 120; i++)
        ram.push_back({GiB + i * 8 * MiB, 4 * MiB});
    m.e820(ram);
    m.image_size = 2 * MiB;
    m.choose();
    EXPECT_EQ(kaslr_slot_area_count, 100u);
    EXPECT_EQ(kaslr_slot_total, 200u);
    EXPECT_EQ(kaslr_slot_table[99].address, GiB + 99 * 8 * MiB);
}

TEST(choose_load_addresses, five_level_paging_raises_the_ceiling)
{
    for (u32 five : {0u, 1u}) {
        machine m("quiet");
        five_level_paging = five;
        // The range starts at 2^47, above the 2^46 ceiling of four-level paging, so it yields one
        // area with five levels and none without. The expected count is therefore the switch
        // itself.
        m.e820({{u64{1} << 47, 256 * MiB}});
        m.image_size = 64 * MiB;
        m.choose();
        EXPECT_EQ(kaslr_slot_area_count, five);
    }
}

TEST(choose_load_addresses, out_of_heap_for_the_line_copy_is_fatal)
{
    machine m("quiet");
    m.e820({{0, 4 * GiB}});
    // Taken after the machine is made, because its constructor empties the heap. At most 4 bytes
    // are left, too few for "quiet" and its terminator.
    void *hog = boot_heap_alloc(static_cast<int>(boot_heap_size) - 4);
    ASSERT_NE(hog, nullptr);
    auto halted = fake::run_until_halt([&] { m.choose(); });
    ASSERT_TRUE(halted);
    EXPECT_NE(halted->find(fake::fatal_transcript("Failed to allocate space for tmp_cmdline")), std::string::npos);
}

} // namespace
