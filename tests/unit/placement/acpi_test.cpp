// The ACPI root-pointer search over a fake low memory and fake EFI tables, and the SRAT's fixed
// memory as the placement sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "placement/acpi_tables.h"
#include "decompressor/fakes.h"
#include "placement/kaslr.h"
#include "machine.h"

namespace {

using placement_test::machine;

constexpr u64 MiB = 0x100000, GiB = 0x40000000;
// Keep this below 4 GiB: the RSDP's RSDT address and the RSDT's own entries are 32-bit fields, and
// both are filled with offsets from it.
constexpr u64 tables_base = 0x7fe0000; // where the tests put RSDT, XSDT and SRATs

// The byte sum over each checked range must come to 0 modulo 256, so each checksum field holds the
// negated sum of the other bytes in its range. Both fields start at zero from the value
// initialisation and therefore add nothing to their own sums.
acpi_rsdp make_rsdp(u8 revision, u32 rsdt, u64 xsdt)
{
    acpi_rsdp r{};
    std::memcpy(r.signature, "RSD PTR ", 8);
    std::memcpy(r.oem_id, "KAVON ", 6);
    r.revision = revision;
    r.rsdt_address = rsdt;
    r.length = sizeof(r);
    r.xsdt_address = xsdt;
    u8 sum = 0;
    for (u32 i = 0; i < acpi_rsdp_v1_size; i++)
        sum = static_cast<u8>(sum + reinterpret_cast<u8 *>(&r)[i]);
    r.checksum = static_cast<u8>(-sum);
    // The order matters: the extended sum covers all bytes, the first checksum among them, so that
    // one has to be in place already.
    sum = 0;
    for (u32 i = 0; i < sizeof(r); i++)
        sum = static_cast<u8>(sum + reinterpret_cast<u8 *>(&r)[i]);
    r.extended_checksum = static_cast<u8>(-sum);
    return r;
}

struct low_memory : ::testing::Test {
    std::unique_ptr<machine> m = std::make_unique<machine>();
    // Low memory, and the page above it that a candidate at the area's last step reaches into.
    void SetUp() override { fake::mem.add_ram(0, MiB + 0x1000); }
    // The word at 0x40e holds a real-mode segment, so the area starts at sixteen times its value:
    // 0x9fc0 gives 0x9fc00, and a candidate at 0x9fc20 lies 0x20 bytes into it.
    void ebda(u16 segment) { fake::mem.put(u64{0x40e}, segment); }
    void rsdp_at(u64 at, const acpi_rsdp &r) { fake::mem.put(at, r); }
};

TEST_F(low_memory, the_loaders_value_wins_without_a_look_at_memory)
{
    m->bp->acpi_rsdp_addr = 0x12345670;
    // With this signature and no system table the EFI lookup would halt, as
    // missing_system_table_or_array_halts shows. Getting the value back proves that the lookup was
    // not reached.
    m->bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64; // no system table
    // Cleared after the set-up, so that the count covers the search alone.
    fake::mem.reads = 0;
    EXPECT_EQ(find_rsdp_address(), 0x12345670u);
    EXPECT_EQ(fake::mem.reads, 0u);
}

TEST_F(low_memory, bios_search_takes_the_first_valid_candidate)
{
    acpi_rsdp v1 = make_rsdp(0, 0x7fe0000, 0);
    acpi_rsdp v2 = make_rsdp(2, 0x7fe0000, 0x7fe1000);
    acpi_rsdp bad20 = v1;
    // Flipping one bit moves the byte sum off zero while the signature stays intact, so only the
    // checksum can reject this candidate.
    bad20.checksum ^= 1;
    acpi_rsdp bad36 = v2; // the 1.0 checksum still holds
    bad36.extended_checksum ^= 1;
    acpi_rsdp old_style_36 = v1; // revision 0: its extended bytes are not checked
    old_style_36.extended_checksum ^= 1;

    struct {
        const char *name;
        u16 ebda_segment;
        // Where two candidates are given, the second is a valid one further along the search, so a
        // wrongly accepted or wrongly skipped first one changes the result. 0x9f400 is exactly
        // 0x400 past an EBDA at 0x9f000, the first byte outside its first KiB. The 36 bytes at
        // 0xfffe0 run to 0x100004, hence the extra page of RAM in SetUp().
        std::vector<std::pair<u64, acpi_rsdp>> candidates;
        u64 want;
    } cases[] = {
        {"in the EBDA", 0x9fc0, {{0x9fc20, v2}, {0xf0000, v1}}, 0x9fc20},
        {"EBDA segment 0x40 not scanned", 0x40, {{0x400, v2}, {0xf0000, v1}}, 0xf0000},
        {"beyond the EBDA's first KiB", 0x9f00, {{0x9f400, v2}, {0xe0010, v1}}, 0xe0010},
        {"bad 20-byte checksum passed over", 0, {{0xe0000, bad20}, {0xe0100, v1}}, 0xe0100},
        {"bad 36-byte checksum passed over", 0, {{0xe0000, bad36}, {0xfffe0, v2}}, 0xfffe0},
        {"revision 0 ignores the extended checksum", 0, {{0xe0000, old_style_36}}, 0xe0000},
        {"off the 16-byte grid", 0, {{0xe0008, v1}}, 0},
        {"none", 0x9fc0, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes the candidates of the case before. It has to come before ebda(), whose word lies
        // inside the cleared range.
        fake::mem.fill(0, MiB, 0);
        ebda(c.ebda_segment);
        for (const auto &[at, r] : c.candidates)
            rsdp_at(at, r);
        EXPECT_EQ(find_rsdp_address(), c.want);
    }
}

struct efi_firmware : low_memory {
    static constexpr u64 systab = 0x7f000000, array = 0x7f001000;
    void SetUp() override
    {
        low_memory::SetUp();
        m->bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
        // The address is below 4 GiB, so the cast loses nothing.
        m->bp->efi_info.efi_systab = static_cast<u32>(systab);
        fake::mem.add_ram(systab, 0x2000);
    }
    // `at` is only the address recorded in the system table; the entries themselves go to `array`
    // whatever it says. Passing 0 thus gives a system table without an array.
    void config_tables(const std::vector<std::pair<efi_guid, u64>> &entries, u64 at = array)
    {
        efi_system_table64 st{};
        st.number_of_table_entries = entries.size();
        st.configuration_table = at;
        fake::mem.put(systab, st);
        for (size_t i = 0; i < entries.size(); i++)
            fake::mem.put(array + i * sizeof(efi_config_table64), efi_config_table64{entries[i].first, entries[i].second});
    }
};

constexpr efi_guid other_guid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// The 1.0 entry stands before the 2.0 one, so the first result shows a choice by GUID and not by
// position. Each later call lowers the entry count, which hides what is left over in the array. No
// root pointer is written at 0x7fa0000 or 0x7fb0000: the firmware's address is returned as given,
// and only the BIOS area needs a real structure.
TEST_F(efi_firmware, prefers_the_acpi_2_table_then_the_1_0_table_then_the_bios_area)
{
    rsdp_at(0xf0000, make_rsdp(0, 0, 0));
    config_tables({{other_guid, 0x1000}, {ACPI_TABLE_GUID, 0x7fb0000}, {ACPI_20_TABLE_GUID, 0x7fa0000}});
    EXPECT_EQ(find_rsdp_address(), 0x7fa0000u);
    config_tables({{other_guid, 0x1000}, {ACPI_TABLE_GUID, 0x7fb0000}});
    EXPECT_EQ(find_rsdp_address(), 0x7fb0000u);
    config_tables({{other_guid, 0x1000}});
    EXPECT_EQ(find_rsdp_address(), 0xf0000u);
}

TEST_F(efi_firmware, missing_system_table_or_array_halts)
{
    // The system table is still valid here, so the halt comes from the null array address.
    // Clearing the system table's address afterwards reaches the other message.
    config_tables({}, 0);
    auto halted = fake::run_until_halt([] { find_rsdp_address(); });
    ASSERT_TRUE(halted);
    EXPECT_NE(halted->find(fake::fatal_transcript("EFI config table not found.")), std::string::npos);

    m->bp->efi_info.efi_systab = 0;
    halted = fake::run_until_halt([] { find_rsdp_address(); });
    ASSERT_TRUE(halted);
    EXPECT_NE(halted->find(fake::fatal_transcript("EFI support advertised, but unable to locate system table.")),
              std::string::npos);
}

// --- SRAT -----------------------------------------------------------------------------------

struct mem_entry {
    // The defaults describe a complete memory entry with no flags, so {base, length} alone is
    // fixed memory. Tests override the later fields to make an entry hot-pluggable, too short or
    // of another type.
    u64 base, length;
    u32 flags = 0;
    u8 subtable_length = sizeof(acpi_srat_mem_affinity);
    u8 type = acpi_srat_memory_affinity;
};
constexpr u32 hot_pluggable = acpi_srat_mem_hot_pluggable;

struct srat_machine : ::testing::Test {
    std::unique_ptr<machine> m;
    // Must run before standard_tables(), which writes through `m`. A test that boots again also
    // writes its tables again.
    void boot(const std::string &line)
    {
        m = std::make_unique<machine>(line);
        fake::mem.add_ram(tables_base, 0x100000);
        fake::mem.add_ram(0xfe000, 0x1000);
    }
    void header(u64 at, const char *sig, u32 len)
    {
        // The table checksum stays zero; the regions the tests expect do not depend on it.
        acpi_table_header h{};
        std::memcpy(h.signature, sig, 4);
        h.length = len;
        fake::mem.put(at, h);
    }
    // An SRAT at `at` with the given subtables; the declared length can be cut short.
    void srat(u64 at, const std::vector<mem_entry> &entries, u32 cut = 0)
    {
        // Subtables are packed end to end from offset 48. Two complete entries of 40 bytes end at
        // 128, which becomes the declared length unless `cut` is given.
        u32 off = acpi_srat_subtables_offset;
        for (const mem_entry &e : entries) {
            acpi_srat_mem_affinity ma{};
            ma.header = {e.type, e.subtable_length};
            ma.base_address = e.base;
            ma.length = e.length;
            ma.flags = e.flags;
            // Only the bytes the subtable claims, so that a short one is followed directly by the
            // next; a zero-length one still gets its two header bytes.
            u32 len = e.subtable_length > sizeof(acpi_subtable_header) ? e.subtable_length : sizeof(acpi_subtable_header);
            // The cap keeps the copy inside `ma` should an entry claim more than the structure
            // holds.
            fake::mem.put_bytes(at + off, &ma, len < sizeof(ma) ? len : sizeof(ma));
            off += len;
        }
        header(at, "SRAT", cut ? cut : off);
    }
    void rsdt(u64 at, const std::vector<u32> &entries)
    {
        header(at, "RSDT", static_cast<u32>(sizeof(acpi_table_header) + 4 * entries.size()));
        for (size_t i = 0; i < entries.size(); i++)
            fake::mem.put(at + sizeof(acpi_table_header) + 4 * i, entries[i]);
    }
    void xsdt(u64 at, const std::vector<u64> &entries)
    {
        header(at, "XSDT", static_cast<u32>(sizeof(acpi_table_header) + 8 * entries.size()));
        for (size_t i = 0; i < entries.size(); i++)
            fake::mem.put(at + sizeof(acpi_table_header) + 8 * i, entries[i]);
    }
    // RSDP at `at` (revision 2) naming an RSDT and an XSDT, and a table "FACP" before each SRAT.
    void standard_tables(u64 at, const std::vector<mem_entry> &via_xsdt, const std::vector<mem_entry> &via_rsdt)
    {
        // The two SRATs differ by the path that leads to them, so the regions found tell which
        // root table was walked.
        fake::mem.put(at, make_rsdp(2, tables_base, tables_base + 0x1000));
        header(tables_base + 0x3000, "FACP", sizeof(acpi_table_header));
        srat(tables_base + 0x4000, via_xsdt);
        srat(tables_base + 0x8000, via_rsdt);
        // The leading zero is a null table address, which the walk has to step over to reach the
        // SRAT.
        rsdt(tables_base, {0, tables_base + 0x3000, tables_base + 0x8000});
        xsdt(tables_base + 0x1000, {tables_base + 0x3000, tables_base + 0x4000});
        m->bp->acpi_rsdp_addr = at;
    }
    // Reads the first `n` elements of the global result table, so `n` should be what
    // collect_srat_fixed_regions() has just returned.
    std::vector<std::pair<u64, u64>> regions(int n) const
    {
        std::vector<std::pair<u64, u64>> out;
        for (int i = 0; i < n; i++)
            out.emplace_back(immovable_regions[i].start, immovable_regions[i].size);
        return out;
    }
};

using region_list = std::vector<std::pair<u64, u64>>;

// The first entry has flags 0 and the last has flags 1, and both count: bit 0 has no say in
// whether an entry is kept.
TEST_F(srat_machine, fixed_entries_are_the_ones_neither_hot_pluggable_nor_empty)
{
    boot("quiet");
    standard_tables(tables_base + 0x2000,
                    {{0, 2 * GiB}, {2 * GiB, 2 * GiB, hot_pluggable}, {4 * GiB, 0}, {8 * GiB, GiB, 1}}, {});
    int n = collect_srat_fixed_regions();
    EXPECT_EQ(regions(n), (region_list{{0, 2 * GiB}, {8 * GiB, GiB}}));
}

TEST_F(srat_machine, root_table_follows_revision_and_acpi_rsdt)
{
    std::vector<mem_entry> x = {{0, GiB}}, r = {{GiB, GiB}};
    boot("quiet");
    standard_tables(tables_base + 0x2000, x, r);
    EXPECT_EQ(regions(collect_srat_fixed_regions()), (region_list{{0, GiB}}));

    boot("acpi=rsdt");
    standard_tables(tables_base + 0x2000, x, r);
    EXPECT_EQ(regions(collect_srat_fixed_regions()), (region_list{{GiB, GiB}}));

    // Revision 1 selects the RSDT although the XSDT address is filled in. The new RSDP must be put
    // after standard_tables(), which writes one of revision 2 at the same place.
    boot("quiet");
    standard_tables(tables_base + 0x2000, x, r);
    fake::mem.put(tables_base + 0x2000, make_rsdp(1, tables_base, tables_base + 0x1000));
    EXPECT_EQ(regions(collect_srat_fixed_regions()), (region_list{{GiB, GiB}}));
}

TEST_F(srat_machine, acpi_rsdp_option_is_preferred_unless_too_long)
{
    boot("acpi_rsdp=0xfe000");
    standard_tables(tables_base + 0x2000, {{0, GiB}}, {});
    // A separate chain: this RSDP leads through its own RSDT to the SRAT at 0x8000, while the
    // loader's RSDP would give {0, GiB}. The region at 4 GiB can only come from the option.
    fake::mem.put(u64{0xfe000}, make_rsdp(0, tables_base + 0x10000, 0));
    rsdt(tables_base + 0x10000, {tables_base + 0x8000});
    srat(tables_base + 0x8000, {{4 * GiB, GiB}});
    EXPECT_EQ(regions(collect_srat_fixed_regions()), (region_list{{4 * GiB, GiB}}));

    // Leading zeros make the text too long though its value would still be 0xfe000. The option is
    // dropped whole, not truncated, and the loader's address is used.
    boot("acpi_rsdp=0x000000000000fe000"); // 19 characters
    standard_tables(tables_base + 0x2000, {{0, GiB}}, {});
    EXPECT_EQ(regions(collect_srat_fixed_regions()), (region_list{{0, GiB}}));
    EXPECT_NE(placement_test::console_text().find("\n\nacpi_rsdp= value too long; ignoring\n\n"), std::string::npos);

    boot("acpi_rsdp=nonsense");
    standard_tables(tables_base + 0x2000, {{0, GiB}}, {});
    EXPECT_EQ(regions(collect_srat_fixed_regions()), (region_list{{0, GiB}}));
}

// The undamaged tables yield one region, so 0 means the whole result was discarded and 1 that a
// single entry survived. A zero-length subtable discards even the good entry before it, as the
// walk cannot advance. A short or foreign subtable is merely stepped over by its own length. An
// XSDT of 43 bytes is one short of the 36-byte header plus one 8-byte entry. The length 48 + 40 +
// 20 ends in the middle of the second entry.
TEST_F(srat_machine, every_fault_means_no_restriction)
{
    struct {
        const char *name;
        std::string line;
        std::function<void(srat_machine &)> damage;
        int want;
    } cases[] = {
        {"acpi=off", "acpi=off", [](srat_machine &) {}, 0},
        {"acpi=offline is not off", "acpi=offline", [](srat_machine &) {}, 1},
        {"no root pointer", "quiet", [](srat_machine &t) { t.m->bp->acpi_rsdp_addr = 0; }, 0},
        {"zero-length subtable", "quiet",
         [](srat_machine &t) { t.srat(tables_base + 0x4000, {{0, GiB}, {GiB, GiB, 0, 0}, {2 * GiB, GiB}}); }, 0},
        {"short root table", "quiet", [](srat_machine &t) { t.header(tables_base + 0x1000, "XSDT", 43); }, 0},
        {"no SRAT", "quiet", [](srat_machine &t) { t.xsdt(tables_base + 0x1000, {tables_base + 0x3000}); }, 0},
        {"RSDT address 0", "acpi=rsdt",
         [](srat_machine &t) { fake::mem.put(tables_base + 0x2000, make_rsdp(2, 0, tables_base + 0x1000)); }, 0},
        {"short memory entry skipped", "quiet",
         [](srat_machine &t) { t.srat(tables_base + 0x4000, {{0, GiB, 0, 32}, {GiB, GiB}}); }, 1},
        {"other subtables skipped", "quiet",
         [](srat_machine &t) { t.srat(tables_base + 0x4000, {{0, GiB, 0, 16, 0}, {GiB, GiB}}); }, 1},
        {"entry past the table's end unread", "quiet",
         [](srat_machine &t) { t.srat(tables_base + 0x4000, {{0, GiB}, {GiB, GiB}}, 48 + 40 + 20); }, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.line);
        standard_tables(tables_base + 0x2000, {{0, GiB}}, {{0, GiB}});
        // Runs after the standard tables are in place, because it overwrites parts of them.
        c.damage(*this);
        EXPECT_EQ(collect_srat_fixed_regions(), c.want);
    }
}

TEST_F(srat_machine, table_of_2048_fixed_entries_restricts_nothing)
{
    boot("quiet");
    standard_tables(tables_base + 0x2000, {}, {});
    std::vector<mem_entry> many;
    for (u64 i = 0; i < 2048; i++)
        many.push_back({i * GiB, GiB});
    // The table takes 48 + 2048 * 40 = 81968 bytes, so it goes above the standard tables, and the
    // XSDT is pointed at it.
    srat(tables_base + 0x10000, many);
    xsdt(tables_base + 0x1000, {tables_base + 0x10000});
    EXPECT_EQ(collect_srat_fixed_regions(), 0);
    // One entry fewer shortens the declared length by 40 bytes, so the old last entry is still in
    // memory but no longer read. The second call also shows that collecting starts afresh, without
    // a new boot.
    many.pop_back();
    srat(tables_base + 0x10000, many);
    EXPECT_EQ(collect_srat_fixed_regions(), 2047);
}

// Usable memory is the overlap of the e820 map with the fixed regions: 512 to 768 MiB, and 3 to
// 3.5 GiB, where the map ends before the fixed region does. The RAM from 1 to 2 GiB is
// hot-pluggable and drops out. With slots 2 MiB apart and the 64 MiB image kept whole inside, that
// makes (256 - 64) / 2 + 1 = 97 and (512 - 64) / 2 + 1 = 225 slots.
TEST_F(srat_machine, placement_stays_inside_fixed_memory)
{
    boot("quiet");
    standard_tables(tables_base + 0x2000, {{512 * MiB, 256 * MiB}, {GiB, GiB, hot_pluggable}, {3 * GiB, GiB}}, {});
    m->e820({{0, 2 * GiB}, {3 * GiB, 512 * MiB}});
    m->image_size = 64 * MiB;
    EXPECT_EQ(m->choose(), "");
    EXPECT_EQ(m->slot_areas(), (region_list{{512 * MiB, 97}, {3 * GiB, 225}}));
    EXPECT_EQ(immovable_region_count, 2);
}

} // namespace
