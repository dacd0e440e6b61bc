/*
 * Exercises pvh_to_boot_params, which reads a PVH start record out of guest physical memory and
 * fills a boot_params block and a command line buffer. A test edits the record si, puts the
 * structures it points to into the fake memory, and calls convert(), which stores the record and
 * runs the conversion. An edit to si therefore counts only from the next convert(). The fake
 * memory, the block and the buffer live for the whole test, so a second conversion runs over the
 * results of the first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "boot/pvh.h"
#include "fake_phys.h"

namespace {
constexpr uint64_t START = 0x6000, MODS = 0x7000, CMD = 0x8000, MAP = 0x9000;

struct pvh_fixture : ::testing::Test {
    fake_phys mem;
    std::unique_ptr<boot_params> bp = std::make_unique<boot_params>();
    char cmdline[2048];
    hvm_start_info si{};

    void SetUp() override
    {
        si.magic = HVM_START_MAGIC;
        si.version = 1;
        // The non-zero fill makes sure that an empty or terminated string seen later was written
        // by the conversion and was not there from the start.
        std::memset(cmdline, 0x55, sizeof(cmdline));
    }
    bool convert()
    {
        mem.put(START, &si, sizeof(si));
        auto a = mem.access();
        return pvh_to_boot_params(START, a, *bp, cmdline, sizeof(cmdline), 0x1234000);
    }
};

TEST_F(pvh_fixture, RecordBecomesABootParams)
{
    const char line[] = "kavon.debug_exit kavon.script=/s";
    mem.put(CMD, line, sizeof(line));
    si.cmdline_paddr = CMD;
    // The address is 64 GiB and its low 32 bits are 0, so a conversion that lost the upper half
    // would yield 0 here.
    hvm_modlist_entry mod{0x10'0000'0000, 0x2345, 0, 0};
    mem.put(MODS, &mod, sizeof(mod));
    si.nr_modules = 1;
    si.modlist_paddr = MODS;
    hvm_memmap_table_entry map[2] = {{0, 0x9fc00, 1, 0}, {0x100000, 0x7f00000, 1, 0}};
    mem.put(MAP, map, sizeof(map));
    si.memmap_paddr = MAP;
    si.memmap_entries = 2;
    si.rsdp_paddr = 0xf5000;
    ASSERT_TRUE(convert());
    EXPECT_STREQ(line, cmdline);
    EXPECT_EQ(0x1234000u, boot_params_cmd_line_ptr(*bp));
    EXPECT_EQ(0x10'0000'0000u, boot_params_ramdisk_image(*bp));
    EXPECT_EQ(0x2345u, boot_params_ramdisk_size(*bp));
    EXPECT_EQ(2u, bp->e820_entries);
    EXPECT_EQ(0x100000u, bp->e820_table[1].addr);
    EXPECT_EQ(0x7f00000u, bp->e820_table[1].size);
    EXPECT_EQ(1u, bp->e820_table[1].type);
    EXPECT_EQ(0xf5000u, bp->acpi_rsdp_addr);
    EXPECT_EQ(0xaa55, bp->hdr.boot_flag);
    EXPECT_EQ(0u, bp->sentinel);
}

TEST_F(pvh_fixture, WrongMagicOrMissingRecordGivesAnEmptyBlock)
{
    si.magic = 0x12345678;
    EXPECT_FALSE(convert());
    EXPECT_EQ(0u, bp->e820_entries);
    EXPECT_EQ(0, cmdline[0]);
    auto a = mem.access();
    // Nothing was put at this address, so the record itself can't be read.
    EXPECT_FALSE(pvh_to_boot_params(0xdead0000, a, *bp, cmdline, sizeof(cmdline), 0));
}

TEST_F(pvh_fixture, LongCommandLineIsCutAndTerminated)
{
    std::string longline(5000, 'w');
    mem.put(CMD, longline.c_str(), longline.size() + 1);
    si.cmdline_paddr = CMD;
    ASSERT_TRUE(convert());
    // Of the 5000 characters 2047 fit, and the last byte of the 2048 holds the terminator.
    EXPECT_EQ(sizeof(cmdline) - 1, std::strlen(cmdline));
}

TEST_F(pvh_fixture, MemoryMapIsClampedToTheTableAndToReadableEntries)
{
    std::vector<hvm_memmap_table_entry> map(200, {0x100000, 0x1000, 1, 0});
    mem.put(MAP, map.data(), map.size() * sizeof(map[0]));
    si.memmap_paddr = MAP;
    si.memmap_entries = 200;
    ASSERT_TRUE(convert());
    EXPECT_EQ(BOOT_E820_TABLE_ENTRIES, bp->e820_entries);

    si.memmap_entries = 1000; // the fake holds only 200: reading stops there
    ASSERT_TRUE(convert());
    EXPECT_EQ(BOOT_E820_TABLE_ENTRIES, bp->e820_entries);
    // A map that can't be read doesn't fail the conversion, but the entry count left by the
    // previous one has to go back to 0.
    si.memmap_paddr = 0x50000; // unreadable
    ASSERT_TRUE(convert());
    EXPECT_EQ(0u, bp->e820_entries);
}

TEST_F(pvh_fixture, VersionZeroHasNoMemoryMapAndAnEmptyModuleIsNoRamDisk)
{
    si.version = 0;
    si.memmap_paddr = MAP;
    si.memmap_entries = 1;
    // The module has an address but size 0, and the address must not show up as a RAM disk.
    hvm_modlist_entry mod{0x200000, 0, 0, 0};
    mem.put(MODS, &mod, sizeof(mod));
    si.nr_modules = 1;
    si.modlist_paddr = MODS;
    ASSERT_TRUE(convert());
    EXPECT_EQ(0u, bp->e820_entries);
    EXPECT_EQ(0u, boot_params_ramdisk_image(*bp));
}
} // namespace
