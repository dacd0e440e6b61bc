// The EFI boot-information lookups against firmware tables laid out in fake physical memory, in
// both firmware widths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <kavon/setup_data.h>

#include "placement/efi_info.h"
#include "head/fake_phys_mem.h"

namespace {

// These addresses all lie below 4 GiB, so they fit the narrow tables' 32-bit pointer fields as
// well as the wide ones.
constexpr u64 systab_addr = 0x7f000000;
constexpr u64 array_addr = 0x7f100000;
constexpr u64 other_array_addr = 0x7f200000;
constexpr u64 chain_addr = 0x100000;

constexpr efi_guid guid_a = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid guid_b = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid guid_c = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

struct efi_info_test : ::testing::Test {
    std::unique_ptr<boot_params> bp = std::make_unique<boot_params>();

    // Also called by hand at the top of each case in a table-driven test, so it has to wipe
    // everything a case leaves behind: fake RAM and its read counter, the signature and the
    // setup_data pointer.
    void SetUp() override
    {
        fake::mem = fake::memory{};
        std::memset(bp.get(), 0, sizeof(*bp));
    }
    void TearDown() override { fake::mem = fake::memory{}; }

    // Fills only the boot parameter block, splitting the address into its two 32-bit halves; the
    // table itself is laid out by systab(). Passing 0 for the address gives a loader signature
    // with no system table behind it.
    void firmware(u32 signature, u64 systab = systab_addr)
    {
        bp->efi_info.efi_loader_signature = signature;
        bp->efi_info.efi_systab = static_cast<u32>(systab);
        bp->efi_info.efi_systab_hi = static_cast<u32>(systab >> 32);
    }
    // The table is written at systab_addr whatever firmware() was told, so a test that needs it
    // found keeps that call's default address. For the 32-bit layout the cast narrows the array
    // address, which must therefore be below 4 GiB.
    template <class Systab> void systab(u64 tables, u32 count)
    {
        Systab st{};
        st.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st.number_of_table_entries = count;
        st.configuration_table = static_cast<decltype(st.configuration_table)>(tables);
        fake::mem.add_ram(systab_addr, sizeof(st));
        fake::mem.put(systab_addr, st);
    }
    // A setup_data chain at chain_addr of records {type, tables}; an EFI-tables record carries a
    // full efi_setup_data.
    void chain(const std::vector<std::pair<u32, u64>> &records)
    {
        constexpr u64 stride = 0x100;
        fake::mem.add_ram(chain_addr, stride * records.size());
        for (size_t i = 0; i < records.size(); i++) {
            u64 at = chain_addr + i * stride;
            // Each header points to the next record and the last one holds 0, which ends the list:
            // with two records the first links to 0x100100 and the second to 0. The length is that
            // of a full efi_setup_data for other types too.
            setup_data hdr{i + 1 < records.size() ? at + stride : 0, records[i].first, sizeof(efi_setup_data)};
            efi_setup_data data{};
            data.tables = records[i].second;
            fake::mem.put(at, hdr);
            fake::mem.put(at + sizeof(hdr), data);
        }
        // Set even for an empty list, where no record would back it, so a test that wants no chain
        // must not call this at all.
        bp->hdr.setup_data = chain_addr;
    }
    // A configuration-table array of Entry records (either width) at `at`.
    template <class Entry> void array(u64 at, const std::vector<std::pair<efi_guid, u64>> &entries)
    {
        fake::mem.add_ram(at, entries.size() * sizeof(Entry));
        for (size_t i = 0; i < entries.size(); i++) {
            // In narrow entries the cast drops the upper half of the value, so 32-bit cases use
            // table addresses below 4 GiB.
            Entry e{entries[i].first, static_cast<decltype(e.vendor_table)>(entries[i].second)};
            fake::mem.put(at + i * sizeof(Entry), e);
        }
    }
};

TEST_F(efi_info_test, boot_type_follows_the_four_signature_bytes)
{
    struct {
        // The fifth byte keeps the terminator, so that the signature can be printed as a string on
        // failure; only the first four bytes go into the block.
        const char sig[5];
        efi_type want;
    } cases[] = {
        {"EL64", EFI_TYPE_64}, {"EL32", EFI_TYPE_32}, {{0, 0, 0, 0}, EFI_TYPE_NONE},
        {"EL63", EFI_TYPE_NONE}, {"el64", EFI_TYPE_NONE}, {"64LE", EFI_TYPE_NONE},
    };
    for (const auto &c : cases) {
        std::memcpy(&bp->efi_info.efi_loader_signature, c.sig, 4);
        EXPECT_EQ(efi_boot_type(bp.get()), c.want) << c.sig;
    }
}

TEST_F(efi_info_test, system_table_address_joins_both_halves)
{
    // SetUp cleared the block, so both halves are 0 here.
    EXPECT_EQ(efi_system_table_address(bp.get()), 0u);
    // Bit 31 is set on purpose of the check below: a low half widened with its sign would come
    // back as 0xffffffff89abcdef.
    bp->efi_info.efi_systab = 0x89abcdef;
    EXPECT_EQ(efi_system_table_address(bp.get()), 0x89abcdefu);
    bp->efi_info.efi_systab_hi = 0x12;
    EXPECT_EQ(efi_system_table_address(bp.get()), 0x1289abcdefu);
}

TEST_F(efi_info_test, location_refuses_missing_pointers_table_or_firmware_and_writes_nothing)
{
    // Nonzero markers show a refused call that cleared its outputs as well as one that filled
    // them.
    u64 addr = 0xdead;
    u32 count = 0xbeef;
    firmware(EFI_LOADER_SIGNATURE_64);
    EXPECT_EQ(efi_config_table_location(bp.get(), nullptr, &count), -22);
    EXPECT_EQ(efi_config_table_location(bp.get(), &addr, nullptr), -22);
    firmware(EFI_LOADER_SIGNATURE_64, 0);
    EXPECT_EQ(efi_config_table_location(bp.get(), &addr, &count), -22);
    firmware(0);
    EXPECT_EQ(efi_config_table_location(bp.get(), &addr, &count), -22);
    EXPECT_EQ(addr, 0xdeadu);
    EXPECT_EQ(count, 0xbeefu);
    // No refusal may depend on the contents of physical memory: the checks on pointers, signature
    // and table address come before the first read.
    EXPECT_EQ(fake::mem.reads, 0u);
}

TEST_F(efi_info_test, location_64_bit_prefers_the_first_efi_tables_record)
{
    // Only the first EFI-tables record counts. If its address is 0 the search does not go on to a
    // later one, and the system table's own pointer, array_addr, is used.
    struct {
        const char *name;
        std::vector<std::pair<u32, u64>> records; // empty: no chain
        u64 want;
    } cases[] = {
        {"no chain", {}, array_addr},
        {"record with tables", {{SD_TYPE_EFI_TABLES, other_array_addr}}, other_array_addr},
        {"record with tables 0", {{SD_TYPE_EFI_TABLES, 0}}, array_addr},
        {"after another type", {{SD_TYPE_PCI_ROM_IMAGE, 0x1234}, {SD_TYPE_EFI_TABLES, other_array_addr}}, other_array_addr},
        {"second record ignored", {{SD_TYPE_EFI_TABLES, 0}, {SD_TYPE_EFI_TABLES, other_array_addr}}, array_addr},
        {"first of two wins", {{SD_TYPE_EFI_TABLES, other_array_addr}, {SD_TYPE_EFI_TABLES, 0x5000}}, other_array_addr},
        {"other types only", {{SD_TYPE_CC_INFO, other_array_addr}}, array_addr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        firmware(EFI_LOADER_SIGNATURE_64);
        systab<efi_system_table64>(array_addr, 7);
        if (!c.records.empty())
            chain(c.records);
        u64 addr = 0;
        u32 count = 0;
        ASSERT_EQ(efi_config_table_location(bp.get(), &addr, &count), 0);
        EXPECT_EQ(addr, c.want);
        // The count comes from the system table even where a record supplied the address.
        EXPECT_EQ(count, 7u);
    }
}

TEST_F(efi_info_test, location_64_bit_ignores_a_record_too_short_for_its_tables_field)
{
    firmware(EFI_LOADER_SIGNATURE_64);
    systab<efi_system_table64>(array_addr, 3);
    fake::mem.add_ram(chain_addr, 0x40);
    // The record declares 16 bytes of data, from 0x100010 to 0x10001f, and the address is placed
    // just behind them at 0x100020. A lookup that ignored the length would return
    // other_array_addr.
    fake::mem.put(chain_addr, setup_data{0, SD_TYPE_EFI_TABLES, 16});
    fake::mem.put(chain_addr + 16 + 16, other_array_addr); // past the record's data
    bp->hdr.setup_data = chain_addr;
    u64 addr = 0;
    u32 count = 0;
    ASSERT_EQ(efi_config_table_location(bp.get(), &addr, &count), 0);
    EXPECT_EQ(addr, array_addr);
}

TEST_F(efi_info_test, location_32_bit_reads_the_narrow_system_table)
{
    firmware(EFI_LOADER_SIGNATURE_32);
    // The table and the record name different arrays, so the result tells which was used:
    // 0x7f100000 comes from the table, while 0x7f200000 would mean the record had been followed.
    systab<efi_system_table32>(0x7f100000, 5);
    chain({{SD_TYPE_EFI_TABLES, other_array_addr}}); // a 64-bit kernel's hand-over only
    u64 addr = 0;
    u32 count = 0;
    ASSERT_EQ(efi_config_table_location(bp.get(), &addr, &count), 0);
    EXPECT_EQ(addr, 0x7f100000u);
    EXPECT_EQ(count, 5u);
}

TEST_F(efi_info_test, find_takes_the_first_match_among_count_entries_in_either_width)
{
    firmware(EFI_LOADER_SIGNATURE_64);
    // guid_b appears twice, so its lookup must return the earlier entry, and that value needs more
    // than 32 bits, so a truncated read would show.
    array<efi_config_table64>(array_addr, {{guid_c, 0x1000}, {guid_b, 0x123456789a}, {guid_a, 0x3000}, {guid_b, 0x4000}});
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 4, guid_b), 0x123456789au);
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 4, guid_a), 0x3000u);
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 2, guid_a), 0u); // beyond the count

    // The narrow array goes to the same address, so the wide one is removed first; the boot block
    // stays and firmware() overwrites its signature.
    fake::mem = fake::memory{};
    firmware(EFI_LOADER_SIGNATURE_32);
    array<efi_config_table32>(array_addr, {{guid_c, 0x1000}, {guid_a, 0x2000}, {guid_b, 0x3000}});
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 3, guid_a), 0x2000u);
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 3, guid_b), 0x3000u);
    // A GUID that matches no entry gives 0, the same answer as an empty array.
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 3, efi_guid{}), 0u);
}

TEST_F(efi_info_test, find_reads_nothing_for_count_0_or_without_firmware)
{
    // No array is laid out in this test; the read counter at the end shows that neither call went
    // looking for one.
    firmware(EFI_LOADER_SIGNATURE_64);
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 0, guid_a), 0u);
    firmware(0);
    EXPECT_EQ(efi_find_config_table(bp.get(), array_addr, 4, guid_a), 0u);
    EXPECT_EQ(fake::mem.reads, 0u);
}

} // namespace
