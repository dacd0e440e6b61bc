// The legacy path's lookup of the firmware's unaccepted-memory table, against firmware tables in
// fake physical memory: found, absent, not an EFI boot, tables not locatable, and tables that
// cannot be used.
#include "coco/unaccepted_memory.h"
#include "decompressor/fakes.h"
#include "head/fake_phys_mem.h"

#include <gtest/gtest.h>

#include <kavon/boot_params.h>
#include <kavon/bootlib/boot_cmdline.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Must lie below 4 GiB, because firmware() passes this address on through a u32 cast.
constexpr u64 systab_addr = 0x7f000000;
constexpr u64 array_addr = 0x7f100000;
constexpr efi_guid other_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

} // namespace

// Replaces the acceptance routine so that a call to it becomes a test failure: a lookup must leave
// the state of memory alone.
extern "C" void accept_memory_range(u64, u64) { ADD_FAILURE() << "nothing is accepted by the lookup"; }

namespace {

class UnacceptedTableFind : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters. Memory is emptied before the table page is adopted into it, and the
        // console setup, which clears current_boot_params, runs before that pointer is set.
        fake::mem = fake::memory{};
        fake::serial_console_on_bus();
        std::memset(bp.get(), 0, sizeof(*bp));
        current_boot_params = bp.get();
        unaccepted_bitmap_table = nullptr;
        std::memset(table_page, 0, sizeof(table_page));
        fake::mem.adopt(table_page, sizeof(table_page));
    }
    void TearDown() override
    {
        fake::mem = fake::memory{};
        current_boot_params = nullptr;
        unaccepted_bitmap_table = nullptr;
    }

    u64 table_address() const { return u64(uintptr_t(table_page)); }
    void table(u32 version, u32 unit)
    {
        // Only the version and the unit vary between tests. What follows the header in the page
        // stays zero from SetUp().
        const efi_unaccepted_memory t{version, unit, 0x100000000ull, 8};
        std::memcpy(table_page, &t, sizeof(t));
    }
    // Firmware whose configuration tables list another table, then the unaccepted one
    // when with_table.
    template <class Systab, class Entry> void firmware(u32 signature, bool with_table)
    {
        bp->efi_info.efi_loader_signature = signature;
        bp->efi_info.efi_systab = u32(systab_addr);
        Systab st{};
        // The count alone decides whether the unaccepted table is listed. Its entry is written to
        // the array either way, so with a count of 1 a lookup that reads one entry too far would
        // find it and fail the test.
        st.number_of_table_entries = with_table ? 2 : 1;
        st.configuration_table = decltype(st.configuration_table)(array_addr);
        fake::mem.add_ram(systab_addr, sizeof(st));
        fake::mem.put(systab_addr, st);
        fake::mem.add_ram(array_addr, 2 * sizeof(Entry));
        fake::mem.put(array_addr, Entry{other_guid, 0x1234});
        // Where vendor_table is 32 bits wide the cast keeps only the low half of the address, so
        // the 32-bit case needs table_page below 4 GiB.
        fake::mem.put(array_addr + sizeof(Entry),
                      Entry{KAVON_UNACCEPTED_TABLE_GUID, decltype(Entry::vendor_table)(table_address())});
    }
    // Runs the lookup; the console's transcript, and whether it stopped the boot.
    std::string find(bool &found, bool &halted)
    {
        // On a halt the lambda never finishes its assignment, so found keeps the value the caller
        // gave it.
        halted = fake::run_until_halt([&] { found = find_unaccepted_memory_table(); }).has_value();
        return fake::bus.transmitted;
    }
    std::string find(bool &found)
    {
        // For lookups that must return: a halt fails the test and prints the console text that
        // explains it.
        bool halted;
        const std::string console = find(found, halted);
        EXPECT_FALSE(halted) << console;
        return console;
    }

    std::unique_ptr<boot_params> bp = std::make_unique<boot_params>();
    // The firmware's table, reached both through the seam and directly.
    alignas(4096) static inline u8 table_page[4096];
};

TEST_F(UnacceptedTableFind, VersionOneTableIsFoundInBothFirmwareWidths)
{
    for (bool fw64 : {true, false}) {
        SCOPED_TRACE(fw64 ? "EL64" : "EL32");
        // Each width needs its own clean start, or the second pass would see the pointer and the
        // console text left by the first.
        SetUp();
        table(1, 0x200000);
        if (fw64)
            firmware<efi_system_table64, efi_config_table64>(EFI_LOADER_SIGNATURE_64, true);
        else
            firmware<efi_system_table32, efi_config_table32>(EFI_LOADER_SIGNATURE_32, true);
        bool found = false;
        EXPECT_EQ(find(found), "");
        EXPECT_TRUE(found);
        EXPECT_EQ(u64(uintptr_t(unaccepted_bitmap_table)), table_address());
    }
}

TEST_F(UnacceptedTableFind, NoTableAmongTheConfigurationTablesIsQuiet)
{
    firmware<efi_system_table64, efi_config_table64>(EFI_LOADER_SIGNATURE_64, false);
    // Starts as true, so that the false expected below can only come from the lookup.
    bool found = true;
    EXPECT_EQ(find(found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(unaccepted_bitmap_table, nullptr);
}

TEST_F(UnacceptedTableFind, NotAnEfiBootNeverLooks)
{
    firmware<efi_system_table64, efi_config_table64>(0, true);
    // Taken after the tables are in place, so the comparison below counts only the reads of the
    // lookup. A complete set of tables is there to be found, yet the zero signature must stop it
    // before the first read.
    const unsigned long reads = fake::mem.reads;
    bool found = true;
    EXPECT_EQ(find(found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(fake::mem.reads, reads);
}

TEST_F(UnacceptedTableFind, TablesThatCannotBeLocatedOnlyWarn)
{
    bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64; // and no system table
    bool found = true;
    EXPECT_EQ(find(found), "\r\n\r\nEFI config table not found.\r\n\r\n");
    EXPECT_FALSE(found);
}

TEST_F(UnacceptedTableFind, TableThatCannotBeUsedStopsTheBoot)
{
    // Versions above and below 1 are refused, and so is version 1 with a unit of 0. All three give
    // the same message.
    for (auto [version, unit] : {std::pair<u32, u32>{2, 0x200000}, {0, 0x200000}, {1, 0}}) {
        SCOPED_TRACE(version);
        SetUp();
        table(version, unit);
        firmware<efi_system_table64, efi_config_table64>(EFI_LOADER_SIGNATURE_64, true);
        bool found = false, halted = false;
        // The message keeps its own line feed here, so the transcript has one more CR LF before
        // the closing frame.
        EXPECT_EQ(find(found, halted), fake::fatal_transcript("Unknown version of unaccepted memory table\n"));
        EXPECT_TRUE(halted);
        // A refused table must not be left published in the global pointer, even though the boot
        // stops.
        EXPECT_EQ(unaccepted_bitmap_table, nullptr);
    }
}

} // namespace
