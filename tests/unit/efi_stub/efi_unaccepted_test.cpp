// The unaccepted-memory table on the EFI path: adopted from the firmware, created over the
// unaccepted ranges of the map, or left out; and the ranges of that map recorded in it.
#include "test_support.h"

#include "coco/unaccepted_memory.h"
#include "efi_memory.h"
#include "efi_unaccepted.h"

#include <utility>
#include <vector>

using namespace efi_test;
using fake_uefi::Service;

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

// The {start, end} pairs handed to accept_memory_range, in call order. SetUp empties the list, so
// a test sees just its own calls.
std::vector<std::pair<u64, u64>> accepted;

} // namespace

// Stands in for the routine that really accepts memory: it notes the range and does nothing else.
// It sits outside the unnamed namespace and has C linkage so that the stub code under test links
// to it.
extern "C" void accept_memory_range(u64 start, u64 end) { accepted.push_back({start, end}); }

namespace {

class EfiUnacceptedTest : public StubTest {
protected:
    // Some tests call this again inside a loop to start a case afresh. The base SetUp builds the
    // new firmware before the old one is destroyed, and the old one's destructor leaves the new
    // one current.
    void SetUp() override
    {
        StubTest::SetUp();
        accepted.clear();
        // Left over from an earlier boot: every outcome below sets or clears it.
        unaccepted_bitmap_table = reinterpret_cast<efi_unaccepted_memory *>(uintptr_t(0xdead0000));
    }
    void add(u32 type, u64 base, u64 bytes) { fw->add_memory(type, base, bytes / EFI_PAGE_SIZE); }
    // Takes a snapshot of the memory map and passes it to unaccepted_table_create inside run(), as
    // stub code would be called. The status starts as an error because a halt, or the ASSERT in
    // the lambda, ends only the lambda; the caller then still sees a failure instead of a stale
    // success.
    efi_status_t create()
    {
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] {
            efi_memmap_snapshot *map = nullptr;
            ASSERT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);
            // The stride may be larger than the descriptor struct, so the count comes from the
            // stride that the map reports.
            const u32 count = u32(map->map_bytes / map->descriptor_stride);
            fw->clear_output();
            status = unaccepted_table_create(count, map);
        });
        return status;
    }
    // A firmware table in firmware memory.
    u64 firmware_table(u32 version, u32 unit)
    {
        // Room for the header and one 8-byte bitmap word, matching the size of 8 written below.
        // The block comes from low memory so that 32-bit firmware can hold its address.
        auto *t = static_cast<efi_unaccepted_memory *>(fw->alloc_low(sizeof(efi_unaccepted_memory) + 8, 8));
        *t = {version, unit, 4 * GiB, 8};
        const u64 address = fw->low_address(t);
        fw->add_config_table(KAVON_UNACCEPTED_TABLE_GUID, address);
        return address;
    }
    // Picks the table out of the pool by its memory type, because the map snapshot is a pool
    // allocation too. A freed block has left the pool list, so an empty result also shows that the
    // table was released.
    std::vector<fake_uefi::PoolBlock> tables_in_pool() const
    {
        std::vector<fake_uefi::PoolBlock> found;
        for (const auto &b : fw->pool())
            if (b.type == EfiACPIReclaimMemory)
                found.push_back(b);
        return found;
    }
};
EFI_BOTH_WIDTHS(EfiUnacceptedTest);

TEST_P(EfiUnacceptedTest, MapWithoutUnacceptedMemoryGetsNoTable)
{
    add(EfiConventionalMemory, 0x100000, 64 * MiB);
    EXPECT_EQ(create(), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_bitmap_table, nullptr);
    EXPECT_EQ(fw->config_table(KAVON_UNACCEPTED_TABLE_GUID), 0u);
    EXPECT_TRUE(tables_in_pool().empty());
    // With a null table pointer the accept call has to return without touching any memory.
    unaccepted_range_accept(0x100000, 64 * MiB);
    EXPECT_TRUE(accepted.empty());
}

TEST_P(EfiUnacceptedTest, TableCoversTheUnacceptedSpanInTwoMebibyteUnits)
{
    // block_bytes is the 24-byte header plus the bitmap rounded up to whole 8-byte words. For the
    // first case 2 GiB / 2 MiB = 1024 units, one bit each, which is 128 bytes, and 24 + 128 = 152.
    // For the second, 2 bytes round up to 8, giving 32.
    struct Case {
        const char *what;
        std::vector<std::pair<u64, u64>> unaccepted; // {base, bytes}
        u64 phys_base, bitmap_bytes, block_bytes;
    };
    const Case cases[] = {
        {"[4 GiB, 6 GiB)", {{4 * GiB, 2 * GiB}}, 4 * GiB, 128, 152},
        // Lowest start and highest end, rounded out to 2 MiB: [4 GiB - 2 MiB, 4 GiB + 18 MiB) is
        // ten units, two bitmap bytes, kept in one whole word.
        {"two ranges, unaligned ends",
         {{4 * GiB + 8 * MiB, 9 * MiB + 4096}, {4 * GiB - 1 * MiB, 1 * MiB}},
         4 * GiB - 2 * MiB, 2, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        add(EfiConventionalMemory, 0x100000, 64 * MiB);
        for (const auto &[base, bytes] : c.unaccepted)
            add(EfiUnacceptedMemoryType, base, bytes);
        ASSERT_EQ(create(), EFI_SUCCESS);
        ASSERT_NE(unaccepted_bitmap_table, nullptr);
        const efi_unaccepted_memory &t = *unaccepted_bitmap_table;
        EXPECT_EQ(t.version, 1u);
        EXPECT_EQ(t.unit_size, 0x200000u);
        EXPECT_EQ(t.phys_base, c.phys_base);
        EXPECT_EQ(t.size, c.bitmap_bytes);
        const auto blocks = tables_in_pool();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].size, c.block_bytes);
        EXPECT_EQ(blocks[0].address, fw->low_address(&t));
        EXPECT_EQ(fw->config_table(KAVON_UNACCEPTED_TABLE_GUID), blocks[0].address);
        // Checks whole words, including the padding after the last bitmap byte. The fake fills new
        // pool memory with 0xcc, so zeros here prove that the code cleared the bitmap itself.
        for (u64 i = 0; i < (c.block_bytes - 24) / 8; i++)
            EXPECT_EQ(t.bitmap[i], 0u) << "word " << i;
        EXPECT_EQ(fw->con_out_ascii(), "");
    }
}

TEST_P(EfiUnacceptedTest, RangesOfTheMapAreRecordedAndTheDestinationAcceptedLater)
{
    add(EfiUnacceptedMemoryType, 4 * GiB, 2 * GiB);
    ASSERT_EQ(create(), EFI_SUCCESS);
    // As the conversion does for each unaccepted descriptor of the final map.
    unaccepted_range_record(4 * GiB, 6 * GiB);
    EXPECT_TRUE(accepted.empty());
    // This call takes a start and a size, whereas the record call above takes a start and an end.
    // The request [5 GiB + 1 MiB, 5 GiB + 5 MiB) touches three 2 MiB units, so one merged range of
    // 6 MiB from 5 GiB is expected.
    unaccepted_range_accept(5 * GiB + 1 * MiB, 4 * MiB);
    EXPECT_EQ(accepted, (std::vector<std::pair<u64, u64>>{{5 * GiB, 5 * GiB + 6 * MiB}}));
}

TEST_P(EfiUnacceptedTest, FirmwareTableOfVersionOneIsUsedAsItIs)
{
    add(EfiUnacceptedMemoryType, 4 * GiB, 2 * GiB);
    const u64 table = firmware_table(1, 0x100000); // another unit than ours
    ASSERT_EQ(create(), EFI_SUCCESS);
    EXPECT_EQ(fw->low_address(unaccepted_bitmap_table), table);
    EXPECT_TRUE(tables_in_pool().empty());
    EXPECT_EQ(fw->calls(Service::InstallConfigurationTable), 0u);
}

TEST_P(EfiUnacceptedTest, FirmwareTableThatCannotBeUsedStopsTheBoot)
{
    // A unit of 0 is refused like an unknown version: every position in the table divides by it.
    for (auto [version, unit] : {std::pair<u32, u32>{2, 0x200000}, {0, 0x200000}, {1, 0}}) {
        SCOPED_TRACE(version);
        SetUp();
        add(EfiConventionalMemory, 0x100000, 64 * MiB);
        // The map of this test holds no unaccepted memory, so the refusal must come from the
        // firmware's table and not from the map.
        firmware_table(version, unit);
        EXPECT_EQ(create(), EFI_UNSUPPORTED);
        EXPECT_EQ(fw->con_out_ascii(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
        EXPECT_EQ(unaccepted_bitmap_table, nullptr);
    }
}

TEST_P(EfiUnacceptedTest, FailedAllocationReportsTheFirmwaresStatus)
{
    add(EfiUnacceptedMemoryType, 4 * GiB, 2 * GiB);
    fw->fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 1); // the snapshot's allocation succeeds
    EXPECT_EQ(create(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
    EXPECT_EQ(unaccepted_bitmap_table, nullptr);
}

TEST_P(EfiUnacceptedTest, FailedInstallationFreesTheTableAndForgetsIt)
{
    add(EfiUnacceptedMemoryType, 4 * GiB, 2 * GiB);
    fw->fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
    EXPECT_TRUE(tables_in_pool().empty());
    // Together with the empty pool this shows that the block was freed once, by the address it was
    // allocated at; a second or wrong free would be counted here.
    EXPECT_EQ(fw->bad_frees(), 0u);
    EXPECT_EQ(unaccepted_bitmap_table, nullptr);
    EXPECT_EQ(fw->config_table(KAVON_UNACCEPTED_TABLE_GUID), 0u);
}

} // namespace
