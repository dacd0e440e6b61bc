// Leaving boot services: the memory-map conversion, the extension for large maps, efi_info, the
// stale-map-key retry and what may be called around ExitBootServices.
#include "flow_fakes.h"
#include "test_support.h"

#include "efi_entry.h"
#include "efi_options.h"

#include <kavon/e820.h>

using namespace efi_test;
using fake_uefi::Args;
using fake_uefi::Service;

namespace {

constexpr u64 kHigh = 0x100000000ull; // the test maps' memory; the stub never touches it
constexpr u64 kPage = EFI_PAGE_SIZE;

// One descriptor as a test states it: base is a byte address, pages a count of EFI pages. The
// fields left out, such as the virtual address, reach the stub as zero.
struct Desc {
    u32 type;
    u64 base, pages, attribute;
};

// Lays the descriptors out as a firmware map with the given stride. The bytes between one
// descriptor's end and the next one's start keep 0xee, so code that steps by its own structure
// size instead of the stride reads garbage and fails. The stride must be at least
// sizeof(efi_memory_desc_t), or the last copy runs past the vector.
std::vector<u8> descriptor_bytes(const std::vector<Desc> &ds, u32 stride)
{
    std::vector<u8> bytes(ds.size() * stride, 0xee);
    for (size_t i = 0; i < ds.size(); i++) {
        efi_memory_desc_t d{};
        d.type = ds[i].type;
        d.phys_addr = ds[i].base;
        d.num_pages = ds[i].pages;
        d.attribute = ds[i].attribute;
        memcpy(&bytes[i * stride], &d, sizeof(d));
    }
    return bytes;
}

// Copies the entries held in the block itself. The length comes from e820_entries, so that field
// must be set first, and entries moved to an extension are not included.
std::vector<boot_e820_entry> table_of(const boot_params &bp)
{
    return {bp.e820_table, bp.e820_table + bp.e820_entries};
}

bool same(const boot_e820_entry &a, const boot_e820_entry &b)
{
    return a.addr == b.addr && a.size == b.size && a.type == b.type;
}

TEST(EfiMemmapConversion, TypesMergingAndSkippedDescriptors)
{
    struct Case {
        const char *what;
        bool nosoftreserve;
        std::vector<Desc> map;
        std::vector<boot_e820_entry> expect;
        // Ranges the fake should have recorded, as start and exclusive end: three pages from a +
        // kPage give {a + kPage, a + 4 * kPage}.
        std::vector<std::pair<u64, u64>> unaccepted;
    };
    const u64 a = kHigh;
    // The first case leaves a free page between neighbours so that nothing can merge and each
    // type's mapping shows on its own. The later ones place descriptors back to back on purpose: 2
    // + 1 + 4 pages of RAM become one entry of 7 pages, while the same adjacency with
    // EFI_MEMORY_SP set stays two entries unless the option is on.
    const std::vector<Case> cases = {
        {"every UEFI type", false,
         {{0, a, 1, 0}, {1, a + 2 * kPage, 1, 0}, {5, a + 4 * kPage, 1, 0}, {8, a + 6 * kPage, 1, 0},
          {9, a + 8 * kPage, 1, 0}, {10, a + 10 * kPage, 1, 0}, {11, a + 12 * kPage, 1, 0},
          {14, a + 14 * kPage, 1, 0}},
         {{a, kPage, E820_TYPE_RESERVED}, {a + 2 * kPage, kPage, E820_TYPE_RAM},
          {a + 4 * kPage, kPage, E820_TYPE_RESERVED}, {a + 6 * kPage, kPage, E820_TYPE_UNUSABLE},
          {a + 8 * kPage, kPage, E820_TYPE_ACPI}, {a + 10 * kPage, kPage, E820_TYPE_NVS},
          {a + 12 * kPage, kPage, E820_TYPE_RESERVED}, {a + 14 * kPage, kPage, E820_TYPE_PMEM}},
         {}},
        {"adjacent RAM of different UEFI types merges", false,
         {{EfiConventionalMemory, a, 2, 0}, {EfiConventionalMemory, a + 2 * kPage, 1, 0},
          {EfiBootServicesData, a + 3 * kPage, 4, 0}},
         {{a, 7 * kPage, E820_TYPE_RAM}},
         {}},
        {"a gap or another type ends an entry", false,
         {{EfiConventionalMemory, a, 1, 0}, {EfiConventionalMemory, a + 2 * kPage, 1, 0},
          {EfiACPIReclaimMemory, a + 3 * kPage, 1, 0}, {EfiConventionalMemory, a + 4 * kPage, 1, 0}},
         {{a, kPage, E820_TYPE_RAM}, {a + 2 * kPage, kPage, E820_TYPE_RAM},
          {a + 3 * kPage, kPage, E820_TYPE_ACPI}, {a + 4 * kPage, kPage, E820_TYPE_RAM}},
         {}},
        {"specific-purpose memory kept apart", false,
         {{EfiConventionalMemory, a, 1, 0}, {EfiConventionalMemory, a + kPage, 1, EFI_MEMORY_SP}},
         {{a, kPage, E820_TYPE_RAM}, {a + kPage, kPage, E820_TYPE_SOFT_RESERVED}},
         {}},
        {"efi=nosoftreserve makes it RAM", true,
         {{EfiConventionalMemory, a, 1, 0}, {EfiConventionalMemory, a + kPage, 1, EFI_MEMORY_SP}},
         {{a, 2 * kPage, E820_TYPE_RAM}},
         {}},
        {"unaccepted memory is recorded and is RAM", false,
         {{EfiConventionalMemory, a, 1, 0}, {EfiUnacceptedMemoryType, a + kPage, 3, 0},
          {EfiConventionalMemory, a + 4 * kPage, 1, 0}},
         {{a, 5 * kPage, E820_TYPE_RAM}},
         {{a + kPage, a + 4 * kPage}}},
        {"a type above 15 gives nothing and merging goes on across it", false,
         {{EfiConventionalMemory, a, 1, 0}, {16, a + 9 * kPage, 1, 0},
          {EfiConventionalMemory, a + kPage, 1, 0}},
         {{a, 2 * kPage, E820_TYPE_RAM}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The ranges compared at the end of the loop must come from this case alone, so what the
        // fakes recorded for the previous one has to go first.
        flow::reset();
        efi_opt_nosoftreserve = c.nosoftreserve;
        auto bytes = descriptor_bytes(c.map, 48);
        boot_params bp{};
        // Null and 0 mean there is no extension, so the result has to fit the block's own table.
        // The return value is the number of entries, or -1 when they don't fit.
        s64 n = efi_memmap_to_e820(u64(uintptr_t(bytes.data())), 48, u32(c.map.size()), &bp, nullptr, 0);
        ASSERT_EQ(n, s64(c.expect.size()));
        // table_of takes its length from the block, so the returned count is stored there before
        // the table is read back.
        bp.e820_entries = u8(n);
        auto got = table_of(bp);
        for (size_t i = 0; i < c.expect.size(); i++)
            EXPECT_TRUE(same(got[i], c.expect[i])) << "entry " << i << ": " << std::hex << got[i].addr
                                                   << " " << got[i].size << " " << got[i].type;
        EXPECT_EQ(flow::neighbours.unaccepted, c.unaccepted);
    }
    // The option is a global that outlives the test, and later conversions expect specific-purpose
    // memory to stay apart.
    efi_opt_nosoftreserve = false;
}

TEST(EfiMemmapConversion, EntriesThatDoNotFitAreRefusedBeforeAnythingIsWritten)
{
    std::vector<Desc> map;
    // A step of two pages leaves a hole after each descriptor, so 130 descriptors give 130 entries
    // with no merging.
    for (u64 i = 0; i < 130; i++)
        map.push_back({EfiConventionalMemory, kHigh + i * 2 * kPage, 1, 0});
    auto bytes = descriptor_bytes(map, 48);
    // Room for the 16-byte setup_data header and one 20-byte record. With the table's 128 entries
    // that makes 129 places, one short of the 130 needed.
    std::vector<u8> ext(16 + 20);
    boot_params bp{};
    EXPECT_EQ(efi_memmap_e820_count(u64(uintptr_t(bytes.data())), 48, 130), 130u);
    EXPECT_EQ(efi_memmap_to_e820(u64(uintptr_t(bytes.data())), 48, 130, &bp,
                                 reinterpret_cast<setup_data *>(ext.data()), 1),
              -1);
    // The block started zeroed, so a size of 0 in the first entry shows that the refusal came
    // before the table was filled.
    EXPECT_EQ(bp.e820_table[0].size, 0u);
}

// Runs exit_boot against the fake firmware and keeps what it was given and what it did. A test
// builds the memory map first, then calls leave(), and afterwards inspects the block, the
// firmware's pool and the recorded attempts.
class EfiExitBootTest : public StubTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the block is allocated from its firmware. Some tests
        // call SetUp a second time to go on with a new firmware, new fakes and a new block.
        StubTest::SetUp();
        flow::reset();
        bp = static_cast<boot_params *>(fw->alloc_low(sizeof(boot_params)));
    }
    // count descriptors that stay count entries: alternating RAM and reserved, back to back.
    void distinct_map(unsigned count)
    {
        // Even pages are RAM and odd ones reserved. The pages touch, so the change of type is what
        // keeps them apart: distinct_map(4) gives four entries, with entry 1 reserved.
        for (unsigned i = 0; i < count; i++)
            fw->add_memory(i % 2 ? EfiReservedMemoryType : EfiConventionalMemory, kHigh + i * kPage, 1);
    }
    efi_status_t leave()
    {
        // Starts as an error so that a run which ends without exit_boot returning can't pass for a
        // success.
        efi_status_t status = EFI_DEVICE_ERROR;
        stage = exit_boot_stage::firmware_available;
        run([&] { status = exit_boot(0x1234, bp, &stage); });
        return status;
    }
    // Finds an allocation that is still held by its exact size, which is how the tests recognise
    // the extension: 16 bytes of header plus 20 for each record. Null means there is no such
    // block.
    const fake_uefi::PoolBlock *pool_block_of_size(u64 size)
    {
        for (auto &b : fw->pool())
            if (b.size == size)
                return &b;
        return nullptr;
    }
    // Replaces ExitBootServices: the first `stale` calls find the map changed (the firmware
    // allocated in between), later ones succeed when given the current key. Around each call, what
    // else the stub called since the previous one is recorded.
    void exit_boot_services_stale(unsigned stale)
    {
        fw->set_boot_service(FAKE_UEFI_BS_SLOT(exit_boot_services), "ExitBootServices", [this, stale](Args &a) {
            a.word();
            u64 key = a.word();
            // Recorded before the decision below, so the size is this call's number counted from
            // 1. With stale = 1 the first call is refused (1 <= 1) and the second accepted (2 >
            // 1).
            attempts.push_back(snapshot());
            if (attempts.size() <= stale) {
                // Adds a descriptor, so a retry that reused the earlier map would describe one
                // entry too few.
                fw->grow_map(1);
                return EFI_INVALID_PARAMETER;
            }
            // A 32-bit firmware receives a 32-bit key, so the current key is cut to its low half
            // before comparing.
            EXPECT_EQ(key, fw->is32() ? u64(u32(fw->map_key())) : fw->map_key());
            return EFI_SUCCESS;
        });
    }
    struct Calls {
        std::vector<unsigned> counts;
        size_t output;
    };
    // Reads running totals and not differences, so two snapshots must be compared to learn what
    // happened between them.
    Calls snapshot()
    {
        Calls c{{}, fw->output_calls().size()};
        for (unsigned s = 0; s < unsigned(Service::Count); s++)
            c.counts.push_back(fw->calls(Service(s)));
        return c;
    }
    // Requires exactly one more GetMemoryMap and no change in any other counter. A size query
    // followed by a read would count two, and a new buffer would show up as AllocatePool, so this
    // also proves that the retry reuses the buffer it already has.
    void expect_only_get_memory_map_between(const Calls &a, const Calls &b)
    {
        for (unsigned s = 0; s < unsigned(Service::Count); s++) {
            unsigned expected = a.counts[s] + (Service(s) == Service::GetMemoryMap ? 1 : 0);
            EXPECT_EQ(b.counts[s], expected) << fake_uefi::service_name(Service(s));
        }
        EXPECT_EQ(b.output, a.output) << "console output between the attempts";
    }

    boot_params *bp = nullptr;
    // Written by exit_boot through the pointer it is given. It tells the caller whether a failure
    // came while the firmware could still be used or after ExitBootServices had been tried.
    exit_boot_stage stage = exit_boot_stage::firmware_available;
    // One snapshot for each call of the replaced ExitBootServices. It stays empty in tests that
    // don't install the replacement, and SetUp doesn't clear it.
    std::vector<Calls> attempts;
};
EFI_BOTH_WIDTHS(EfiExitBootTest);

TEST_P(EfiExitBootTest, EfiInfoDescribesThePublishedFinalMap)
{
    distinct_map(4);
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_TRUE(fw->boot_services_exited());
    u64 snapshot = fw->config_table(KAVON_MEMMAP_TABLE_GUID);
    ASSERT_NE(snapshot, 0u);
    auto *map = fw->at<efi_memmap_snapshot>(snapshot);
    const efi_info &info = bp->efi_info;
    EXPECT_EQ(info.efi_loader_signature, is32() ? EFI_LOADER_SIGNATURE_32 : EFI_LOADER_SIGNATURE_64);
    // Checks the bytes in memory as well as the constant, since the signature is read as four
    // characters in this order.
    EXPECT_EQ(memcmp(&info.efi_loader_signature, is32() ? "EL32" : "EL64", 4), 0);
    EXPECT_EQ(boot_params_efi_systab(*bp), fw->system_table());
    // The address is that of the descriptors inside the published record, not of the record's
    // start, where its own header fields lie.
    EXPECT_EQ(boot_params_efi_memmap(*bp), fw->low_address(map->descriptors));
    EXPECT_EQ(info.efi_memmap_hi, 0u);
    EXPECT_EQ(info.efi_memdesc_size, 48u);
    EXPECT_EQ(info.efi_memdesc_version, 1u);
    EXPECT_EQ(info.efi_memmap_size, 4u * 48);
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);
    EXPECT_EQ(bp->e820_entries, 4);
    EXPECT_EQ(bp->e820_table[1].type, u32(E820_TYPE_RESERVED));
    EXPECT_EQ(flow::neighbours.unaccepted_count, 4u);
    // The map read first is gone; the published one stays, in ACPI-reclaim pool.
    ASSERT_EQ(fw->pool().size(), 1u);
    EXPECT_EQ(fw->pool()[0].address, snapshot);
    EXPECT_EQ(fw->pool()[0].type, u32(EfiACPIReclaimMemory));
    // Four entries fit the table, so no extension may have been linked into the chain.
    EXPECT_EQ(bp->hdr.setup_data, 0u);
}

// 96 is the largest first map for which no extension is allocated. The table holds 128, so the map
// can still gain 32 entries between the first read and the final one.
TEST_P(EfiExitBootTest, NinetySixDescriptorsNeedNoExtension)
{
    distinct_map(96);
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(bp->e820_entries, 96);
    EXPECT_EQ(fw->pool().size(), 1u) << "only the published map";
    EXPECT_EQ(bp->hdr.setup_data, 0u);
}

TEST_P(EfiExitBootTest, NinetySevenDescriptorsGetAnExtensionOfOneRecord)
{
    distinct_map(97);
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(bp->e820_entries, 97);
    // 36 is the 16-byte header plus (97 - 96) records of 20 bytes. The size follows the number of
    // descriptors in the first map, not the number of entries after merging.
    auto *ext = pool_block_of_size(36);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->type, u32(EfiLoaderData));
    EXPECT_EQ(bp->hdr.setup_data, 0u) << "97 entries fit the table: the extension stays unused";
}

TEST_P(EfiExitBootTest, TwoHundredDescriptorsOf130EntriesExtendTheChainAtItsEnd)
{
    // 130 entries alternating RAM and reserved; the first 70 are made of two descriptors each.
    u64 at = kHigh;
    // 70 entries of two descriptors and 60 of one make 200 descriptors. Each pair has two UEFI
    // types that convert to the same e820 type, so it merges back into one entry.
    for (unsigned j = 0; j < 130; j++) {
        bool ram = j % 2 == 0;
        fw->add_memory(ram ? EfiConventionalMemory : EfiReservedMemoryType, at, 1);
        at += kPage;
        if (j < 70) {
            fw->add_memory(ram ? EfiBootServicesData : EfiMemoryMappedIO, at, 1);
            at += kPage;
        }
    }
    ASSERT_EQ(fw->memory_map().size(), 200u);
    // A record that the loader put in the chain before the stub ran. It must stay the head, with
    // the extension hung on its next field.
    auto *loader_record = static_cast<setup_data *>(fw->alloc_low(sizeof(setup_data)));
    loader_record->type = SD_TYPE_PCI_ROM_IMAGE;
    bp->hdr.setup_data = fw->low_address(loader_record);

    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(bp->e820_entries, 128);
    // (200 - 96) * 20 + 16 = 2096 bytes, allocated for the worst case in which no descriptors
    // merge.
    auto *block = pool_block_of_size((200 - 96) * 20 + 16);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(loader_record->next, block->address) << "appended after the loader's record";
    auto *ext = fw->at<setup_data>(block->address);
    EXPECT_EQ(ext->next, 0u);
    EXPECT_EQ(ext->type, SD_TYPE_MEMMAP_OVERFLOW);
    // The length covers the two records in use, 2 * 20 bytes, and not the 104 that the block has
    // room for.
    EXPECT_EQ(ext->len, 40u);
    auto *records = reinterpret_cast<boot_e820_entry *>(ext + 1);
    // Entry 128 and 129 are single descriptors: RAM at 128, reserved at 129.
    u64 e128 = kHigh + 70 * 2 * kPage + 58 * kPage;
    // The first 70 entries take 140 pages and entries 70 to 127 another 58, so entry 128 starts
    // 198 pages above kHigh.
    EXPECT_TRUE(same(records[0], {e128, kPage, E820_TYPE_RAM}));
    EXPECT_TRUE(same(records[1], {e128 + kPage, kPage, E820_TYPE_RESERVED}));
    EXPECT_TRUE(same(bp->e820_table[0], {kHigh, 2 * kPage, E820_TYPE_RAM}));
}

TEST_P(EfiExitBootTest, AStaleMapKeyOnceIsRetriedWithOnlyAMapRead)
{
    distinct_map(8);
    exit_boot_services_stale(1);
    ASSERT_EQ(leave(), EFI_SUCCESS);
    ASSERT_EQ(attempts.size(), 2u);
    expect_only_get_memory_map_between(attempts[0], attempts[1]);
    // The second read went into the published record: the grown map is what efi_info describes.
    EXPECT_EQ(bp->efi_info.efi_memmap_size, 9u * 48);
    // The e820 table has to follow the second read as well, or it would still hold the 8 entries
    // of the map whose key was refused.
    EXPECT_EQ(bp->e820_entries, 9);
    EXPECT_EQ(boot_params_efi_memmap(*bp),
              fw->low_address(fw->at<efi_memmap_snapshot>(fw->config_table(KAVON_MEMMAP_TABLE_GUID))->descriptors));
    // Compared with the snapshot taken on entry to the successful call: equal counters mean that
    // no service was used once the firmware had let go.
    Calls after = snapshot();
    for (unsigned s = 0; s < unsigned(Service::Count); s++)
        EXPECT_EQ(after.counts[s], attempts[1].counts[s]) << fake_uefi::service_name(Service(s))
                                                         << " called after ExitBootServices";
    EXPECT_EQ(after.output, attempts[1].output);
}

// There is a single retry. A second refusal is handed back with the firmware's own status, and the
// stage tells the caller that the firmware may no longer be used.
TEST_P(EfiExitBootTest, AStaleMapKeyTwiceIsReturned)
{
    distinct_map(8);
    exit_boot_services_stale(2);
    EXPECT_EQ(leave(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(stage, exit_boot_stage::exit_attempted);
    ASSERT_EQ(attempts.size(), 2u);
    expect_only_get_memory_map_between(attempts[0], attempts[1]);
    EXPECT_EQ(snapshot().output, attempts[1].output);
}

TEST_P(EfiExitBootTest, ARetriedMapReadWithAShortDescriptorStrideIsRefused)
{
    distinct_map(8);
    fw->before_get_memory_map = [this](int call) {
        // Call 2 is the final map's size query and call 3 its read, so 4 is the lone read of the
        // retry. A stride of 32 ends before the descriptor's attribute field, so walking the map
        // would read across into the next descriptor.
        if (call == 4) // the read after the stale key
            fw->descriptor_stride = 32;
    };
    exit_boot_services_stale(1);
    EXPECT_EQ(leave(), EFI_LOAD_ERROR);
    EXPECT_EQ(stage, exit_boot_stage::exit_attempted);
    ASSERT_EQ(attempts.size(), 1u) << "no second ExitBootServices on a map that can't be walked";
    Calls after = snapshot();
    // Taken against the only attempt: the refused read itself is the one call allowed after it,
    // with no clean-up and no message.
    expect_only_get_memory_map_between(attempts[0], after);
}

TEST_P(EfiExitBootTest, AMapThatOutgrewTheTableIsRefusedWhileTheFirmwareIsThere)
{
    distinct_map(90); // no extension for 90
    fw->before_get_memory_map = [this](int call) {
        // 90 + 40 makes 130 entries against the table's 128, and the first map was too small to
        // bring an extension.
        if (call == 2) // the final map's size query
            fw->grow_map(40);
    };
    // With 0 stale calls the replacement serves as a recorder: had ExitBootServices been reached,
    // attempts would not be empty.
    exit_boot_services_stale(0);
    EXPECT_EQ(leave(), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(stage, exit_boot_stage::firmware_available);
    EXPECT_TRUE(attempts.empty()) << "ExitBootServices was not called";
    EXPECT_EQ(fw->config_table(KAVON_MEMMAP_TABLE_GUID), 0u) << "the snapshot is withdrawn";
    EXPECT_TRUE(fw->pool().empty());
}

TEST_P(EfiExitBootTest, FailuresBeforeExitBootServicesReturnTheFirmwaresStatus)
{
    distinct_map(100);
    // The first allocation, which holds the map, succeeds and the second fails. 100 descriptors
    // are needed here because up to 96 no extension is requested and nothing would fail.
    fw->fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 1); // the extension
    EXPECT_EQ(leave(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw->pool().empty()) << "the first map is freed";

    SetUp();
    distinct_map(4);
    // Set after SetUp, which resets the fakes. This failure comes later than the extension's, so
    // the published map has to be undone as well.
    flow::neighbours.unaccepted_status = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(leave(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw->pool().empty());
    EXPECT_EQ(stage, exit_boot_stage::firmware_available);
}

TEST_P(EfiExitBootTest, BusMastersAreStoppedFirstWhenAsked)
{
    distinct_map(2);
    efi_opt_pci_dma_off = true;
    ASSERT_EQ(leave(), EFI_SUCCESS);
    efi_opt_pci_dma_off = false;
    // The order expected is the unaccepted-memory table first and the bus masters after it.
    // Without the option the second step doesn't appear.
    EXPECT_EQ(flow::neighbours.steps, (std::vector<std::string>{"unaccepted_table", "busmaster_off"}));
}

} // namespace
