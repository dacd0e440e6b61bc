/*
 * Checks how boot parameters and the command line are taken over, and how the memory map is
 * gathered from the boot block and its setup_data chain. Physical memory is played by fake_phys: a
 * test places bytes at chosen addresses, and the code under test reaches them through an access
 * object. The copy tests fill an input block, run the copy and inspect the output block and the
 * command line buffer. The e820 tests build a chain of records in the fake memory and inspect the
 * collection made from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "boot/bootdata.h"
#include "fake_phys.h"

namespace {
constexpr uint64_t CMDLINE_AT = 0x20000;

struct copy_fixture : ::testing::Test {
    std::unique_ptr<boot_params> in = std::make_unique<boot_params>();
    std::unique_ptr<boot_params> out = std::make_unique<boot_params>();
    // Starts with a built-in string, so a test can tell a replaced command line from one left
    // alone.
    char cmdline[COMMAND_LINE_SIZE];
    fake_phys mem;

    void SetUp() override
    {
        std::memset(in.get(), 0, sizeof(boot_params));
        // A non-zero fill, so fields expected to be 0 pass only if the copy really wrote them.
        std::memset(out.get(), 0xee, sizeof(boot_params));
        std::strcpy(cmdline, "built-in words");
    }
    // Splits the address as the boot protocol does: 0x123456000 becomes 0x23456000 in the low
    // field and 1 in the high one.
    void point_cmdline(uint64_t addr)
    {
        in->hdr.cmd_line_ptr = static_cast<uint32_t>(addr);
        in->ext_cmd_line_ptr = static_cast<uint32_t>(addr >> 32);
    }
    bool copy()
    {
        auto a = mem.access();
        return copy_bootdata_from(*in, *out, cmdline, a);
    }
};

TEST_F(copy_fixture, SentinelZeroCopiesTheBlockUntouched)
{
    auto *bytes = reinterpret_cast<uint8_t *>(in.get());
    for (size_t i = 0; i < sizeof(boot_params); i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    in->sentinel = 0;
    // Must come after the pattern fill, which also wrote to the pointer fields; a leftover address
    // would make the copy go looking for a command line.
    point_cmdline(0);
    in->hdr.cmd_line_ptr = 0;
    in->ext_cmd_line_ptr = 0;
    ASSERT_TRUE(copy());
    EXPECT_EQ(0, std::memcmp(in.get(), out.get(), sizeof(boot_params)));
}

// A non-zero sentinel means the loader did not clear the block, so fields outside the keep list
// may hold garbage and have to come out as 0.
TEST_F(copy_fixture, SentinelSetKeepsOnlyTheKeepList)
{
    in->sentinel = 0xff;
    in->acpi_rsdp_addr = 0x1234;
    in->ext_cmd_line_ptr = 7; // stale high half: cleared, so the low half alone counts
    in->hdr.cmd_line_ptr = CMDLINE_AT;
    in->edid_info[5] = 9;
    in->e820_entries = 3;
    in->cc_blob_address = 0xabc;
    mem.put(CMDLINE_AT, std::string(COMMAND_LINE_SIZE, 'x').c_str(), COMMAND_LINE_SIZE);
    ASSERT_TRUE(copy());
    EXPECT_EQ(0u, out->sentinel);
    EXPECT_EQ(0u, out->acpi_rsdp_addr);
    EXPECT_EQ(0u, out->ext_cmd_line_ptr);
    EXPECT_EQ(0u, out->edid_info[5]);
    EXPECT_EQ(3u, out->e820_entries);
    EXPECT_EQ(0xabcu, out->cc_blob_address);
    EXPECT_EQ(CMDLINE_AT, out->hdr.cmd_line_ptr);
    EXPECT_EQ('x', cmdline[0]);
}

TEST_F(copy_fixture, ZeroAddressKeepsTheBuiltInCommandLine)
{
    ASSERT_TRUE(copy());
    EXPECT_STREQ("built-in words", cmdline);
    // No memory was placed, so any attempt to fetch from address 0 would have been refused and
    // counted.
    EXPECT_EQ(0, mem.refused);
}

TEST_F(copy_fixture, ShortCommandLineStillCopiesTheWholeBuffer)
{
    auto &r = mem.region(CMDLINE_AT, COMMAND_LINE_SIZE, 'q');
    // 13 characters and the terminator; the rest of the region stays 'q'.
    std::memcpy(r.data(), "console=ttyS0", 14);
    point_cmdline(CMDLINE_AT);
    ASSERT_TRUE(copy());
    EXPECT_STREQ("console=ttyS0", cmdline);
    // Bytes past the string come along too: exactly 2048 were read.
    EXPECT_EQ('q', cmdline[100]);
    // The source has 'q' here as well, so the terminator was written by the copy.
    EXPECT_EQ(0, cmdline[COMMAND_LINE_SIZE - 1]);
}

TEST_F(copy_fixture, CommandLineOf2047CharactersFitsExactly)
{
    // 2047 characters plus the terminator from c_str fill the 2048 bytes exactly, so forcing the
    // last byte to 0 costs no character.
    std::string line(COMMAND_LINE_SIZE - 1, 'a');
    mem.put(CMDLINE_AT, line.c_str(), COMMAND_LINE_SIZE);
    point_cmdline(CMDLINE_AT);
    ASSERT_TRUE(copy());
    EXPECT_EQ(line, std::string(cmdline));
}

TEST_F(copy_fixture, UnterminatedSourceEndsWithNulAtTheLastByte)
{
    mem.region(CMDLINE_AT, COMMAND_LINE_SIZE, 'z');
    point_cmdline(CMDLINE_AT);
    ASSERT_TRUE(copy());
    EXPECT_EQ(COMMAND_LINE_SIZE - 1, std::strlen(cmdline));
}

TEST_F(copy_fixture, CommandLineAboveFourGiBUsesTheHighHalf)
{
    constexpr uint64_t high = 0x1'2345'6000;
    // 9 characters and 2039 zeros make up the full 2048 bytes that the copy reads.
    mem.put(high, std::string("high line").append(COMMAND_LINE_SIZE - 9, '\0').data(),
            COMMAND_LINE_SIZE);
    point_cmdline(high);
    ASSERT_TRUE(copy());
    EXPECT_STREQ("high line", cmdline);
}

TEST_F(copy_fixture, UnreadableCommandLineKeepsTheBuiltInOne)
{
    // The read is all or nothing: a partly readable buffer fails the copy and must not leave a
    // half-replaced command line.
    mem.region(CMDLINE_AT, 100); // fewer than 2048 readable bytes
    point_cmdline(CMDLINE_AT);
    EXPECT_FALSE(copy());
    EXPECT_STREQ("built-in words", cmdline);
}
} // namespace

#include "boot/e820_collect.h"

namespace {
// Adapts fake_phys to the reader that e820_collect expects: read copies the bytes out, or returns
// false without touching dst when the range is not available.
struct fake_reader {
    fake_phys *mem;
    bool read(uint64_t phys, void *dst, uint32_t len) const
    {
        auto a = mem->access();
        const void *src = a.get(phys, len);
        if (src)
            std::memcpy(dst, src, len);
        return src != nullptr;
    }
};

TEST(e820_collect, OverflowRecordsFollowTheTable)
{
    auto bp = std::make_unique<boot_params>();
    std::memset(bp.get(), 0, sizeof(boot_params));
    bp->e820_entries = 2;
    bp->e820_table[0] = {0, 0x9f000, E820_TYPE_RAM};
    bp->e820_table[1] = {0x100000, 0x100000, E820_TYPE_RAM};
    fake_phys mem;
    // chain: an unrelated record, then an overflow record of three entries with a ragged length
    struct {
        setup_data h;
        // Each entry takes 20 bytes, so a record length of 67 yields 67 / 20 = 3 entries and the 7
        // odd bytes are ignored.
        boot_e820_entry e[3];
        uint8_t ragged[7];
    } overflow{{0, SD_TYPE_MEMMAP_OVERFLOW, 3 * 20 + 7}, {{0x200000, 0x1000, 1}, {0x300000, 0x1000, 2}, {0x400000, 0x1000, 1}}, {}};
    // The first field links to the next record, so the walk goes from 0x4000 to 0x5000 and ends at
    // the 0 there. This type adds no entries but must not stop the walk.
    setup_data other{0x5000, SD_TYPE_PCI_ROM_IMAGE, 0};
    mem.put(0x4000, &other, sizeof(other));
    mem.put(0x5000, &overflow, sizeof(overflow));
    bp->hdr.setup_data = 0x4000;
    auto out = std::make_unique<e820_collection>();
    e820_collect(*bp, fake_reader{&mem}, *out);
    // Two table entries plus three from the record. Index 3 is thus the second overflow entry, the
    // one of type 2.
    ASSERT_EQ(5u, out->count);
    EXPECT_EQ(0x300000u, out->entries[3].addr);
    EXPECT_EQ(2u, out->entries[3].type);
    EXPECT_FALSE(out->truncated);
    EXPECT_EQ(setup_data_chain_status::ok, out->chain);
}

TEST(e820_collect, HugeOverflowIsBoundedAndLoopsEnd)
{
    auto bp = std::make_unique<boot_params>();
    std::memset(bp.get(), 0, sizeof(boot_params));
    bp->e820_entries = 200; // more than the table holds: clamped to 128
    fake_phys mem;
    // A 16-byte header followed by 1000 entries of 20 bytes, far more than the collection can
    // take.
    std::vector<uint8_t> rec(16 + 1000 * 20, 0);
    setup_data h{0x10000, SD_TYPE_MEMMAP_OVERFLOW, 1000 * 20}; // points back at itself
    std::memcpy(rec.data(), &h, sizeof(h));
    mem.put(0x10000, rec.data(), rec.size());
    bp->hdr.setup_data = 0x10000;
    auto out = std::make_unique<e820_collection>();
    e820_collect(*bp, fake_reader{&mem}, *out);
    // Besides the cap, reaching this line shows that the walk ended although the record links to
    // itself.
    EXPECT_EQ(E820_COLLECT_MAX, out->count);
    EXPECT_TRUE(out->truncated);
}
} // namespace
