// The sentinel clean-up and the block's joined and clamped fields.
#include <kavon/boot_params_keep.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Blocks are filled with a byte pattern or with hand-set fields, run through sanitize_boot_params
// and compared byte by byte or field by field. A non-zero sentinel makes the call clear what lies
// outside the keep list and return true; a zero sentinel makes it return false and change nothing.
// The expected ranges are kept here as a second table, so an error in the header's list cannot
// confirm itself. The remaining tests need no clean-up: they check the accessors that join 32-bit
// halves into 64-bit addresses and those that clamp entry counts.
struct range {
    u32 start, len;
};

// The keep list as the boot protocol fixes it, written out independently of the struct layout.
constexpr range kept_ranges[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04},
    {0x1e4, 0x04}, {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01}, {0x290, 0x40},
    {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

bool is_kept(u32 offset)
{
    // Ranges are half-open: {0x040, 0x14} keeps 0x053 but not 0x054. The table is not sorted by
    // offset (0x290 comes before 0x1ec), so the scan cannot stop early at a larger start.
    for (const range &r : kept_ranges)
        if (offset >= r.start && offset < r.start + r.len)
            return true;
    return false;
}

// Offsets 0, 1 and 2 give 1, 9 and 15. An odd value cannot be mistaken for a cleared byte, so a
// wrongly wiped or wrongly kept byte shows up.
u8 pattern_byte(u32 offset) { return static_cast<u8>(offset * 7 + 1) | 1; } // never 0

std::unique_ptr<boot_params> patterned_block(u8 sentinel)
{
    auto bp = std::make_unique<boot_params>();
    u8 *bytes = reinterpret_cast<u8 *>(bp.get());
    for (u32 i = 0; i < sizeof(boot_params); i++)
        bytes[i] = pattern_byte(i);
    // Must follow the fill loop, which writes every byte of the block, the sentinel's included.
    bp->sentinel = sentinel;
    return bp;
}

TEST(KeepList, MatchesTheProtocolTableInOrder)
{
    // A fatal check, because the loop below indexes both tables with one bound.
    ASSERT_EQ(std::size(boot_params_keep_list), std::size(kept_ranges));
    for (size_t i = 0; i < std::size(kept_ranges); i++) {
        EXPECT_EQ(boot_params_keep_list[i].start, kept_ranges[i].start) << "entry " << i + 1;
        EXPECT_EQ(boot_params_keep_list[i].len, kept_ranges[i].len) << "entry " << i + 1;
    }
}

TEST(SanitizeBootParams, SetSentinelKeepsListedRangesAndClearsEverythingElse)
{
    // Two different values show that any set sentinel triggers the clean-up, not just 0xff.
    for (u8 sentinel : {u8{0xff}, u8{0x01}}) {
        auto bp = patterned_block(sentinel);
        EXPECT_TRUE(sanitize_boot_params(bp.get()));
        const u8 *bytes = reinterpret_cast<const u8 *>(bp.get());
        for (u32 i = 0; i < sizeof(boot_params); i++) {
            if (is_kept(i))
                ASSERT_EQ(bytes[i], pattern_byte(i)) << "kept byte 0x" << std::hex << i;
            else
                ASSERT_EQ(bytes[i], 0) << "stale byte 0x" << std::hex << i;
        }
    }
}

TEST(SanitizeBootParams, StaleLoaderFieldsGoAndOwnedOnesSurvive)
{
    auto bp = std::make_unique<boot_params>();
    std::memset(bp.get(), 0, sizeof(boot_params));
    bp->sentinel = BOOT_PARAMS_SENTINEL_IMAGE_VALUE;
    bp->acpi_rsdp_addr = 0xe0000;
    // These are high halves. Were this one to survive, the command line address would read
    // 0x100020000 instead of 0x20000.
    bp->ext_cmd_line_ptr = 0x1;
    bp->ext_ramdisk_image = 0x2;
    bp->ext_ramdisk_size = 0x3;
    bp->kbd_status = 0x20;
    std::memset(bp->edid_info, 0xab, sizeof(bp->edid_info));
    bp->hdr.boot_flag = SETUP_BOOT_FLAG;
    bp->hdr.cmd_line_ptr = 0x20000;
    bp->e820_entries = 1;
    bp->e820_table[0] = {0x100000, 0x7f00000, E820_TYPE_RAM};
    // Entry 127 is the last of the table's 128, so its survival shows that the kept range reaches
    // the table's end.
    bp->e820_table[127] = {0xfee00000, 0x1000, E820_TYPE_RESERVED};
    bp->cc_blob_address = 0x7000;
    bp->secure_boot = efi_secureboot_mode_enabled;

    ASSERT_TRUE(sanitize_boot_params(bp.get()));

    EXPECT_EQ(bp->sentinel, 0);
    EXPECT_EQ(bp->acpi_rsdp_addr, 0u);
    EXPECT_EQ(boot_params_cmd_line_ptr(*bp), 0x20000u);
    EXPECT_EQ(boot_params_ramdisk_image(*bp), 0u);
    EXPECT_EQ(boot_params_ramdisk_size(*bp), 0u);
    EXPECT_EQ(bp->kbd_status, 0);
    for (u8 b : bp->edid_info)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(bp->hdr.boot_flag, SETUP_BOOT_FLAG);
    EXPECT_EQ(bp->e820_entries, 1);
    EXPECT_EQ(bp->e820_table[0].size, 0x7f00000u);
    EXPECT_EQ(bp->e820_table[127].addr, 0xfee00000u);
    EXPECT_EQ(bp->cc_blob_address, 0x7000u);
    EXPECT_EQ(bp->secure_boot, efi_secureboot_mode_enabled);
}

TEST(SanitizeBootParams, ZeroSentinelLeavesEveryByte)
{
    auto bp = patterned_block(0);
    // The pattern depends only on the offset, so a second block built the same way serves as the
    // image from before the call.
    auto before = patterned_block(0);
    EXPECT_FALSE(sanitize_boot_params(bp.get()));
    EXPECT_EQ(std::memcmp(bp.get(), before.get(), sizeof(boot_params)), 0);
}

TEST(SanitizeBootParams, SecondRunFindsNothingToDo)
{
    auto bp = patterned_block(0xff);
    ASSERT_TRUE(sanitize_boot_params(bp.get()));
    // The first run clears the sentinel along with the other unlisted bytes, which is why the
    // second returns false.
    EXPECT_FALSE(sanitize_boot_params(bp.get()));
}

TEST(BootParams, CommandLineAbove4GiBUsesTheHighHalf)
{
    boot_params bp = {};
    bp.hdr.cmd_line_ptr = 0x1000;
    EXPECT_EQ(boot_params_cmd_line_ptr(bp), 0x1000u);
    bp.ext_cmd_line_ptr = 0x2;
    // The high half is shifted up by 32 bits: 0x2 over 0x1000 gives 0x200001000.
    EXPECT_EQ(boot_params_cmd_line_ptr(bp), 0x200001000u);

    bp.efi_info.efi_systab = 0xdead0000;
    bp.efi_info.efi_systab_hi = 0x1;
    bp.efi_info.efi_memmap = 0x5000;
    bp.efi_info.efi_memmap_hi = 0x3;
    EXPECT_EQ(boot_params_efi_systab(bp), 0x1dead0000u);
    EXPECT_EQ(boot_params_efi_memmap(bp), 0x300005000u);
}

TEST(BootParams, EntryCountsAreClampedToTheirTables)
{
    struct {
        u8 e820, edd, sig;
        u32 want_e820, want_edd, want_sig;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {128, 6, 16, 128, 6, 16},
        {129, 7, 17, 128, 6, 16},
        {255, 255, 255, 128, 6, 16},
    };
    // The counts are bytes and can claim up to 255 entries, more than any of the three tables
    // holds; 129 must come back as 128, 7 as 6 and 17 as 16.
    for (const auto &c : cases) {
        boot_params bp = {};
        bp.e820_entries = c.e820;
        bp.eddbuf_entries = c.edd;
        bp.edd_mbr_sig_buf_entries = c.sig;
        EXPECT_EQ(boot_params_e820_count(bp), c.want_e820) << int(c.e820);
        EXPECT_EQ(boot_params_eddbuf_count(bp), c.want_edd) << int(c.edd);
        EXPECT_EQ(boot_params_edd_mbr_sig_count(bp), c.want_sig) << int(c.sig);
    }
}

TEST(BootParams, LoaderSignaturesReadAsTheirCharacters)
{
    // Compares the constants as they lie in memory, so the first character has to be the lowest
    // byte on a little-endian machine.
    EXPECT_EQ(std::memcmp(&EFI_LOADER_SIGNATURE_64, "EL64", 4), 0);
    EXPECT_EQ(std::memcmp(&EFI_LOADER_SIGNATURE_32, "EL32", 4), 0);
    EXPECT_EQ(std::memcmp(&SETUP_HEADER_MAGIC, "HdrS", 4), 0);
}

} // namespace
