// Firmware memory services: snapshots of the map, allocation below a limit, the random slot
// search, and making ranges executable.
#include "test_support.h"

#include "efi_console.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_stub.h"

using namespace efi_test;
using fake_uefi::Args;
using fake_uefi::Service;

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

class EfiMemoryTest : public StubTest {
protected:
    // Takes the size in bytes, which should be a multiple of the page size because the division
    // drops any remainder.
    void add(u32 type, u64 base, u64 bytes, u64 attribute = EFI_MEMORY_WB)
    {
        fw->add_memory(type, base, bytes / EFI_PAGE_SIZE, attribute);
    }
};
EFI_BOTH_WIDTHS(EfiMemoryTest);

TEST_P(EfiMemoryTest, SnapshotHoldsTheMapWithRoomFor32More)
{
    add(EfiConventionalMemory, 0x100000, 8 * MiB);
    add(EfiBootServicesData, 0x1000000, 4 * MiB);
    add(EfiRuntimeServicesCode, 0x2000000, 1 * MiB, EFI_MEMORY_RO);
    efi_memmap_snapshot *map = nullptr;
    run([&] { ASSERT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS); });
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(fw->pool().size(), 1u);
    EXPECT_EQ(fw->pool()[0].type, u32(EfiLoaderData));
    // A 40-byte header is followed by room for 3 + 32 descriptors of 48 bytes: 40 + 1680 = 1720.
    // Only the first 144 bytes of that room are filled.
    EXPECT_EQ(fw->pool()[0].size, 40 + (3 + 32) * 48u);
    EXPECT_EQ(map->map_bytes, 3 * 48u);
    EXPECT_EQ(map->descriptor_stride, 48u);
    EXPECT_EQ(map->descriptor_revision, 1u);
    EXPECT_EQ(map->capacity_bytes, (3 + 32) * 48u);
    // Equal keys mean that the map has not changed since it was read, so the snapshot is still
    // current.
    EXPECT_EQ(map->map_key, fw->map_key());
    for (int i = 0; i < 3; i++) {
        // Entries are found by the firmware's stride of 48, not by sizeof(efi_memory_desc_t),
        // which is 40. Stepping by the structure size would misread every entry after the first.
        efi_memory_desc_t d;
        memcpy(&d, map->descriptors + i * 48, sizeof(d));
        EXPECT_EQ(d.phys_addr, fw->memory_map()[i].phys_addr);
        EXPECT_EQ(d.type, fw->memory_map()[i].type);
    }
    // With false as the second argument the snapshot stays private and no configuration table is
    // installed.
    EXPECT_EQ(fw->config_table(KAVON_MEMMAP_TABLE_GUID), 0u);
}

TEST_P(EfiMemoryTest, PublishedSnapshotIsInstalledBeforeTheMapIsRead)
{
    add(EfiConventionalMemory, 0x100000, 8 * MiB);
    efi_memmap_snapshot *map = nullptr;
    run([&] { ASSERT_EQ(efi_fetch_memory_map(&map, true), EFI_SUCCESS); });
    EXPECT_EQ(fw->config_table(KAVON_MEMMAP_TABLE_GUID), fw->low_address(map));
    ASSERT_EQ(fw->pool().size(), 1u);
    // A published snapshot is allocated as ACPI reclaim memory, where a private one is loader
    // data.
    EXPECT_EQ(fw->pool()[0].type, u32(EfiACPIReclaimMemory));
    // Installing a table changes the key, so it has to come before the map is read. Done the other
    // way round, the stored key would already be out of date.
    EXPECT_EQ(map->map_key, fw->map_key()) << "the key already accounts for the installation";
}

TEST_P(EfiMemoryTest, MapGrowthUpToTheSpareRoom)
{
    add(EfiConventionalMemory, 0x100000, 8 * MiB);
    struct Case {
        unsigned growth;
        bool publish;
        efi_status_t status;
    };
    // One descriptor plus 32 spare gives room for 33. Growth by 32 fills that room exactly and
    // growth by 33 needs one entry more. Both are tried with and without publishing, as a failed
    // publication also has a table to take back.
    for (const Case c : {Case{32, false, EFI_SUCCESS}, Case{33, false, EFI_BUFFER_TOO_SMALL},
                         Case{33, true, EFI_BUFFER_TOO_SMALL}, Case{32, true, EFI_SUCCESS}}) {
        // Each fetch asks the firmware twice, first for the size and then for the map. The counter
        // starts at 0, so odd calls are the reads and the map grows just after its size was taken.
        fw->before_get_memory_map = [&](int n) {
            if (n % 2 == 1)
                fw->grow_map(c.growth);
        };
        efi_memmap_snapshot *map = nullptr;
        run([&] { EXPECT_EQ(efi_fetch_memory_map(&map, c.publish), c.status) << c.growth; });
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(map->map_bytes, fw->memory_map().size() * 48);
            // Installing a null pointer under a GUID removes its table. This is done before the
            // pool block is freed, so that the table does not point at released memory.
            run([&] { efi_bs_call(install_configuration_table, &KAVON_MEMMAP_TABLE_GUID, u64(0)); });
            run([&] { efi_bs_call(free_pool, map); });
        }
        // On a failed fetch the stub itself must have released the block and withdrawn the table;
        // on success the lines above did it.
        EXPECT_TRUE(fw->pool().empty()) << c.growth;
        EXPECT_EQ(fw->config_table(KAVON_MEMMAP_TABLE_GUID), 0u);
    }
}

TEST_P(EfiMemoryTest, SnapshotFailures)
{
    add(EfiConventionalMemory, 0x100000, 8 * MiB);
    efi_memmap_snapshot *map = nullptr;
    struct Case {
        Service service;
        efi_status_t injected;
        // The number of calls to the service that go through before the injected status is
        // returned.
        unsigned skip;
        efi_status_t result;
    };
    // With skip 0 the map failures hit the size query, where any answer except
    // EFI_BUFFER_TOO_SMALL, even success, becomes EFI_LOAD_ERROR. With skip 1 the failure hits the
    // read, and its status is passed on unchanged, as are those of the allocation and the table
    // installation.
    const Case cases[] = {
        {Service::GetMemoryMap, EFI_SUCCESS, 0, EFI_LOAD_ERROR}, // the size query must ask for room
        {Service::GetMemoryMap, EFI_INVALID_PARAMETER, 0, EFI_LOAD_ERROR},
        {Service::GetMemoryMap, EFI_DEVICE_ERROR, 1, EFI_DEVICE_ERROR},
        {Service::AllocatePool, EFI_OUT_OF_RESOURCES, 0, EFI_OUT_OF_RESOURCES},
        {Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, 0, EFI_OUT_OF_RESOURCES},
    };
    for (const Case &c : cases) {
        fw->fail(c.service, c.injected, c.skip);
        run([&] { EXPECT_EQ(efi_fetch_memory_map(&map, true), c.result); });
        EXPECT_TRUE(fw->pool().empty());
        EXPECT_EQ(fw->config_table(KAVON_MEMMAP_TABLE_GUID), 0u);
    }
    // No failing call may write the output pointer, so it is still null after all the cases.
    EXPECT_EQ(map, nullptr);
}

TEST_P(EfiMemoryTest, DescriptorStrideBelowADescriptorIsRefused)
{
    add(EfiConventionalMemory, 0x100000, 8 * MiB);
    efi_memmap_snapshot *map = nullptr;
    // A descriptor needs 40 bytes, so 39 is the largest stride that is too small. A stride of 0
    // would also keep a walk over the map from advancing.
    for (u32 stride : {0u, 39u}) {
        fw->descriptor_stride = stride;
        run([&] { EXPECT_EQ(efi_fetch_memory_map(&map, false), EFI_LOAD_ERROR); });
    }
    EXPECT_TRUE(fw->pool().empty());
}

TEST_P(EfiMemoryTest, PagesBelowALimit)
{
    add(EfiConventionalMemory, 0x100000, 8 * GiB);
    u64 top = 0x100000 + 8 * GiB;
    struct Case {
        u64 size, max, expected;
    };
    // max is the last address that may be used. Three pages below 0x7fffffff therefore end at
    // 0x80000000. 0x2001 bytes round up to three pages, and as 0x7fffe000 allows only one byte of
    // its page, the block ends there and starts at 0x7fffb000. Without a limit, 32-bit firmware
    // still stays below 4 GiB, while 64-bit firmware reaches the top of memory.
    const Case cases[] = {
        {0x3000, 0x7fffffff, 0x80000000 - 0x3000},
        {0x2001, 0x7fffe000, 0x7fffe000 - 0x3000}, // the ceiling's partial page is not used
        {1, ~u64(0), (is32() ? 0x100000000ull : top) - 0x1000},
        {0x1000, 0xffffffff, 0xfffff000},
    };
    for (const Case &c : cases) {
        u64 addr = 0;
        run([&] { EXPECT_EQ(efi_pages_alloc_below(c.size, &addr, c.max), EFI_SUCCESS); });
        EXPECT_EQ(addr, c.expected) << std::hex << c.size << " below " << c.max;
        ASSERT_FALSE(fw->pages().empty());
        EXPECT_EQ(fw->pages().back().type, u32(EfiLoaderData));
        // The unrounded size is passed back, so the free must round up just as the allocation did.
        // For 0x2001 both have to mean three pages, or a bad free is counted or pages are left
        // over.
        run([&] { efi_pages_free(c.size, addr); });
    }
    EXPECT_TRUE(fw->pages().empty());
    EXPECT_EQ(fw->bad_frees(), 0u);

    // The output must keep this value when the firmware refuses the allocation.
    u64 untouched = 0x5555;
    fw->fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
    run([&] { EXPECT_EQ(efi_pages_alloc_below(0x1000, &untouched, ~u64(0)), EFI_OUT_OF_RESOURCES); });
    EXPECT_EQ(untouched, 0x5555u);
}

TEST_P(EfiMemoryTest, FreeingNothingCallsNothing)
{
    run([&] { efi_pages_free(0, 0x100000); });
    EXPECT_EQ(fw->calls(Service::FreePages), 0u);
}

struct SlotCase {
    const char *what;
    std::vector<efi_memory_desc_t> map;
    u64 size, align;
    // Picks the slot in proportion to its 32-bit range: index = seed * slots / 2^32, rounded down.
    // Of two slots, 0x80000000 gives index 1 and so does 0xffffffff, so the index stays below the
    // count.
    u32 seed;
    // Lowest start address and last usable address of the allocation.
    u64 min, limit;
    efi_status_t status;
    // Compared only when status is EFI_SUCCESS.
    u64 address;
};

// The initializers follow the structure's order: type, padding, physical address, virtual address,
// pages, attributes. As in add(), the size should be whole pages.
efi_memory_desc_t conv(u64 base, u64 bytes, u64 attribute = EFI_MEMORY_WB)
{
    return {EfiConventionalMemory, 0, base, 0, bytes / EFI_PAGE_SIZE, attribute};
}

TEST_P(EfiMemoryTest, RandomSlots)
{
    const u64 all = ~u64(0);
    // A 58 MiB block at 16 MiB holds 56 MiB at two starts, 16 and 18 MiB. Across descriptors, 2 +
    // 4 slots and seed 0x60000000 give 6 * 0.375 = 2.25, so index 2, the first slot of the second
    // block. Once any mirrored memory exists, all other memory is left out. A minimum of 0 is
    // raised to the alignment so that address 0 is not handed out. For an empty descriptor at 0,
    // base + size - 1 would wrap to the top of the address space, yet it must offer no slot.
    const SlotCase cases[] = {
        {"two slots, first", {conv(16 * MiB, 58 * MiB)}, 56 * MiB, 2 * MiB, 0, 16 * MiB, all, EFI_SUCCESS, 16 * MiB},
        {"two slots, second", {conv(16 * MiB, 58 * MiB)}, 56 * MiB, 2 * MiB, 0x80000000u, 16 * MiB, all, EFI_SUCCESS, 18 * MiB},
        {"two slots, last seed", {conv(16 * MiB, 58 * MiB)}, 56 * MiB, 2 * MiB, 0xffffffffu, 16 * MiB, all, EFI_SUCCESS, 18 * MiB},
        {"only below min", {conv(1 * MiB, 14 * MiB)}, 2 * MiB, 2 * MiB, 0, 16 * MiB, all, EFI_OUT_OF_RESOURCES, 0},
        {"blocks too small", {conv(16 * MiB, 4 * MiB), conv(32 * MiB, 4 * MiB)}, 6 * MiB, 2 * MiB, 0, 16 * MiB, all, EFI_OUT_OF_RESOURCES, 0},
        {"hot-pluggable skipped", {conv(16 * MiB, 64 * MiB, EFI_MEMORY_HOT_PLUGGABLE), conv(128 * MiB, 4 * MiB)}, 4 * MiB, 2 * MiB, 0, 16 * MiB, all, EFI_SUCCESS, 128 * MiB},
        {"hot-pluggable skipped, last seed", {conv(16 * MiB, 64 * MiB, EFI_MEMORY_HOT_PLUGGABLE), conv(128 * MiB, 4 * MiB)}, 4 * MiB, 2 * MiB, 0xffffffffu, 16 * MiB, all, EFI_SUCCESS, 128 * MiB},
        {"specific-purpose kept apart", {conv(16 * MiB, 64 * MiB, EFI_MEMORY_SP), conv(128 * MiB, 4 * MiB)}, 4 * MiB, 2 * MiB, 0, 16 * MiB, all, EFI_SUCCESS, 128 * MiB},
        {"mirrored only", {conv(16 * MiB, 512 * MiB), conv(1 * GiB, 4 * MiB, EFI_MEMORY_MORE_RELIABLE)}, 2 * MiB, 2 * MiB, 0, 16 * MiB, all, EFI_SUCCESS, 1 * GiB},
        {"mirrored only, last seed", {conv(16 * MiB, 512 * MiB), conv(1 * GiB, 4 * MiB, EFI_MEMORY_MORE_RELIABLE), conv(2 * GiB, 64 * MiB)}, 2 * MiB, 2 * MiB, 0xffffffffu, 16 * MiB, all, EFI_SUCCESS, 1 * GiB + 2 * MiB},
        {"limit below 4 GiB", {conv(3 * GiB, 2 * GiB)}, 256 * MiB, 2 * MiB, 0xffffffffu, 16 * MiB, 0xffffffff, EFI_SUCCESS, 0xf0000000},
        {"slots counted across descriptors", {conv(16 * MiB, 4 * MiB), conv(64 * MiB, 8 * MiB)}, 2 * MiB, 2 * MiB, 0x60000000u, 16 * MiB, all, EFI_SUCCESS, 64 * MiB},
        {"min 0 becomes the alignment", {conv(0, 8 * MiB)}, 2 * MiB, 2 * MiB, 0, 0, all, EFI_SUCCESS, 2 * MiB},
        {"start rounded up to the alignment", {conv(17 * MiB, 16 * MiB)}, 4 * MiB, 4 * MiB, 0, 16 * MiB, all, EFI_SUCCESS, 20 * MiB},
        {"size rounded up to pages", {conv(16 * MiB, 0x1000)}, 1, 0x1000, 0, 16 * MiB, all, EFI_SUCCESS, 16 * MiB},
        {"empty descriptor at 0", {{EfiConventionalMemory, 0, 0, 0, 0, 0}}, 0x1000, 0x1000, 0, 0x1000, all, EFI_OUT_OF_RESOURCES, 0},
        {"reserved memory", {{EfiReservedMemoryType, 0, 16 * MiB, 0, 4096, 0}}, 0x1000, 0x1000, 0, 16 * MiB, all, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const SlotCase &c : cases) {
        // Called by hand to start each case afresh; otherwise memory and pages from the case
        // before would add slots and break the count of one allocation below.
        SetUp();
        for (const auto &d : c.map)
            fw->add_memory(d.type, d.phys_addr, d.num_pages, d.attribute);
        u64 addr = 0;
        efi_status_t status = EFI_SUCCESS;
        run([&] { status = efi_alloc_pages_at_random_slot(c.size, c.align, &addr, c.seed, EfiLoaderCode, c.min, c.limit); });
        EXPECT_EQ(status, c.status) << c.what;
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(addr, c.address) << c.what;
            ASSERT_EQ(fw->pages().size(), 1u) << c.what;
            EXPECT_EQ(fw->pages()[0].type, u32(EfiLoaderCode)) << c.what;
            EXPECT_EQ(fw->pages()[0].pages, ktl::align_up(c.size, EFI_PAGE_SIZE) / EFI_PAGE_SIZE) << c.what;
        }
        EXPECT_TRUE(fw->pool().empty()) << c.what << ": the snapshot is freed";
    }
}

TEST_P(EfiMemoryTest, SpecificPurposeMemoryIsUsedWithNosoftreserve)
{
    add(EfiConventionalMemory, 16 * MiB, 64 * MiB, EFI_MEMORY_SP);
    // The same 64 MiB is passed over in the "specific-purpose kept apart" case. With the option
    // set it counts as ordinary memory and its first slot is used.
    efi_opt_nosoftreserve = true;
    u64 addr = 0;
    run([&] { EXPECT_EQ(efi_alloc_pages_at_random_slot(4 * MiB, 2 * MiB, &addr, 0, EfiLoaderCode, 16 * MiB, ~u64(0)), EFI_SUCCESS); });
    EXPECT_EQ(addr, 16 * MiB);
}

TEST_P(EfiMemoryTest, ARefusedSlotIsNotReplaced)
{
    add(EfiConventionalMemory, 16 * MiB, 64 * MiB);
    fw->fail(Service::AllocatePages, EFI_NOT_FOUND);
    // The sentinel must survive. A refusal ends the search after a single AllocatePages call, and
    // the caller gets the firmware's own status.
    u64 addr = 0x77;
    run([&] { EXPECT_EQ(efi_alloc_pages_at_random_slot(4 * MiB, 2 * MiB, &addr, 0, EfiLoaderCode, 16 * MiB, ~u64(0)), EFI_NOT_FOUND); });
    EXPECT_EQ(addr, 0x77u);
    EXPECT_EQ(fw->calls(Service::AllocatePages), 1u);
    EXPECT_TRUE(fw->pool().empty());
}

TEST_P(EfiMemoryTest, SlotSearchFailsWhenTheMapOutgrowsItsRoom)
{
    add(EfiConventionalMemory, 16 * MiB, 64 * MiB);
    // Call 1 is the read that follows the size query. Growing by 40 there exceeds the 32 spare
    // entries, so the search has to stop before it asks for pages, and the snapshot must still be
    // freed.
    fw->before_get_memory_map = [&](int n) {
        if (n == 1)
            fw->grow_map(40);
    };
    u64 addr = 0;
    run([&] { EXPECT_EQ(efi_alloc_pages_at_random_slot(4 * MiB, 2 * MiB, &addr, 0, EfiLoaderCode, 16 * MiB, ~u64(0)), EFI_BUFFER_TOO_SMALL); });
    EXPECT_EQ(fw->calls(Service::AllocatePages), 0u);
    EXPECT_TRUE(fw->pool().empty());
}

// A memory attribute protocol that records its calls.
struct AttrCall {
    std::string fn;
    // attributes is 0 for a "get", which has none to pass.
    u64 base, length, attributes;
    bool operator==(const AttrCall &) const = default;
};
// GoogleTest finds this operator through the argument's namespace and uses it to print a failed
// comparison readably, with the numbers in hexadecimal.
std::ostream &operator<<(std::ostream &os, const AttrCall &c)
{
    return os << c.fn << "(" << std::hex << c.base << ", " << c.length << ", " << c.attributes << ")";
}

class EfiExecutableTest : public EfiMemoryTest {
protected:
    // Builds a protocol whose functions append to calls. The two statuses are what Set and Clear
    // return, and current is what Get reports for any range.
    u64 memattr(efi_status_t set_status = EFI_SUCCESS, efi_status_t clear_status = EFI_SUCCESS, u64 current = 0)
    {
        // Makes the Set and Clear handlers, which differ only in name and status. A call is
        // recorded before its status is returned, so failed calls appear in the list too.
        auto rec = [this](const char *fn, efi_status_t st) {
            return [this, fn, st](Args &a) {
                // Arguments must be taken in the order of the call. The first is a pointer and
                // takes one machine word; the others are 64-bit values at either width.
                a.word(); // This
                u64 base = a.u64v(), length = a.u64v(), attr = a.u64v();
                calls.push_back({fn, base, length, attr});
                return st;
            };
        };
        return fw->make_protocol({{"GetMemoryAttributes",
                                   [this, current](Args &a) {
                                       a.word();
                                       u64 base = a.u64v(), length = a.u64v(), out = a.word();
                                       calls.push_back({"get", base, length, 0});
                                       fw->write_u64(out, current);
                                       return EFI_SUCCESS;
                                   }},
                                  {"SetMemoryAttributes", rec("set", set_status)},
                                  {"ClearMemoryAttributes", rec("clear", clear_status)}});
    }
    // A DXE services table over a list of GCD descriptors.
    u64 dxe(std::vector<efi_gcd_memory_space_desc> gcd, efi_status_t set_status = EFI_SUCCESS)
    {
        size_t w = is32() ? 4 : 8;
        // Room for a 0x18-byte table header and six function pointers, each 4 or 8 bytes wide.
        u8 *t = static_cast<u8 *>(fw->alloc_low(0x18 + 6 * w));
        u64 sig = EFI_DXE_SERVICES_SIGNATURE;
        memcpy(t, &sig, 8);
        u64 get = fw->make_function("GetMemorySpaceDescriptor", [this, gcd](Args &a) {
            u64 base = a.u64v(), out = a.word();
            gets++;
            for (const auto &d : gcd)
                if (base >= d.base_address && (base - d.base_address < d.length || d.length == 0)) {
                    // With 32-bit firmware only 0x2c bytes are copied, because the pointer-sized
                    // fields at the end of the descriptor are narrower there.
                    if (fw->check_address(out, sizeof(d), "GCD descriptor"))
                        memcpy(fw->at<void>(out), &d, is32() ? 0x2c : sizeof(d));
                    return EFI_SUCCESS;
                }
            return EFI_NOT_FOUND;
        });
        u64 set = fw->make_function("SetMemorySpaceAttributes", [this, set_status](Args &a) {
            u64 base = a.u64v(), length = a.u64v(), attr = a.u64v();
            calls.push_back({"dxe_set", base, length, attr});
            return set_status;
        });
        // The two functions go into the fifth and sixth pointer slots: offsets 0x38 and 0x40 at
        // 64-bit width, 0x28 and 0x2c at 32-bit.
        memcpy(t + 0x18 + 4 * w, &get, w);
        memcpy(t + 0x18 + 5 * w, &set, w);
        return fw->low_address(t);
    }
    std::vector<AttrCall> calls;
    // Counts descriptor lookups, including those that find nothing, so that tests can check how
    // far a walk went.
    int gets = 0;
};
EFI_BOTH_WIDTHS(EfiExecutableTest);

efi_gcd_memory_space_desc gcd(u64 base, u64 length, u32 type, u64 attributes)
{
    // Fields not set below stay zero.
    efi_gcd_memory_space_desc d{};
    d.base_address = base;
    d.length = length;
    d.gcd_memory_type = type;
    d.attributes = attributes;
    return d;
}

TEST_P(EfiExecutableTest, ThroughTheMemoryAttributeProtocol)
{
    memattr_protocol = memattr();
    // The range 0x1000100 to 0x1000200 is widened to the one page around it. Read-only is set
    // before execute protection is cleared, so the memory is at no point both writable and
    // executable.
    run([&] { EXPECT_EQ(efi_range_make_executable(0x1000100, 0x100), EFI_SUCCESS); });
    EXPECT_EQ(calls, (std::vector<AttrCall>{{"set", 0x1000000, 0x1000, EFI_MEMORY_RO},
                                            {"clear", 0x1000000, 0x1000, EFI_MEMORY_XP}}));
    calls.clear();
    // An aligned range is passed on as it is. Its base lies above 4 GiB, so an address cut to 32
    // bits would show up even with 32-bit firmware.
    run([&] { EXPECT_EQ(efi_range_make_executable(0x100000000ull, 0x200000), EFI_SUCCESS); });
    EXPECT_EQ(calls[0], (AttrCall{"set", 0x100000000ull, 0x200000, EFI_MEMORY_RO}));
}

TEST_P(EfiExecutableTest, AttributeProtocolFailures)
{
    memattr_protocol = memattr(EFI_UNSUPPORTED);
    run([&] { EXPECT_EQ(efi_range_make_executable(0x1000000, 0x1000), EFI_UNSUPPORTED); });
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
    // When read-only cannot be set the stub stops there and does not clear execute protection.
    EXPECT_EQ(calls.size(), 1u);

    fw->clear_output();
    memattr_protocol = memattr(EFI_SUCCESS, (EFI_ERROR_BIT | 15));
    run([&] { EXPECT_EQ(efi_range_make_executable(0x1000000, 0x1000), (EFI_ERROR_BIT | 15)); });
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_P(EfiExecutableTest, ThroughDxeServicesOnlySystemMemoryThatCarriesTheAttributes)
{
    // The range starts at 15 MiB and ends at 33 MiB + 0x1000 once rounded to pages. Its part of
    // the first descriptor is 1 MiB. The second is not system memory and the third has neither
    // attribute, so both are skipped. The fourth contributes 32 MiB up to the end, 1 MiB + 0x1000.
    // The new attributes are just EFI_MEMORY_WB, which drops both protections.
    dxe_services = dxe({gcd(0, 16 * MiB, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, EFI_MEMORY_XP),
                        gcd(16 * MiB, 1 * MiB, 1, EFI_MEMORY_RO),
                        gcd(17 * MiB, 15 * MiB, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, 0),
                        gcd(32 * MiB, 32 * MiB, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, EFI_MEMORY_RO)});
    run([&] { EXPECT_EQ(efi_range_make_executable(15 * MiB + 0x800, 18 * MiB), EFI_SUCCESS); });
    EXPECT_EQ(calls, (std::vector<AttrCall>{{"dxe_set", 15 * MiB, 1 * MiB, EFI_MEMORY_WB},
                                            {"dxe_set", 32 * MiB, 1 * MiB + 0x1000, EFI_MEMORY_WB}}));
    // One lookup per descriptor: each step resumes where the last descriptor ended.
    EXPECT_EQ(gets, 4);
}

TEST_P(EfiExecutableTest, DxeFailureWarnsAndStillSucceeds)
{
    // Unlike a failure of the attribute protocol, a refusal here is only reported and the caller
    // still gets success.
    dxe_services = dxe({gcd(0, 64 * MiB, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, EFI_MEMORY_XP)}, EFI_UNSUPPORTED);
    run([&] { EXPECT_EQ(efi_range_make_executable(16 * MiB, 16 * MiB), EFI_SUCCESS); });
    EXPECT_EQ(fw->con_out_ascii(),
              "EFI stub: WARNING: Unable to unprotect memory range [01000000,02000000]: 8000000000000003\r\n");
}

TEST_P(EfiExecutableTest, DxeWalkEndsOnADescriptorOfLengthZero)
{
    // A length of 0 would leave the next lookup at the same address, so the walk must stop there
    // or it would never end.
    dxe_services = dxe({gcd(16 * MiB, 0, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, 0)});
    run([&] { EXPECT_EQ(efi_range_make_executable(16 * MiB, 16 * MiB), EFI_SUCCESS); });
    EXPECT_EQ(gets, 1);
}

TEST_P(EfiExecutableTest, NeitherMeansNothingToDo)
{
    run([&] { EXPECT_EQ(efi_range_make_executable(16 * MiB, 16 * MiB), EFI_SUCCESS); });
    EXPECT_TRUE(fw->output_calls().empty());
}

TEST_P(EfiExecutableTest, ProtectImageSections)
{
    // The image is reported as already non-executable. Only its first 0x40000 bytes, the code, are
    // then changed: read-only first, executable second. The rest needs no call.
    memattr_protocol = memattr(EFI_SUCCESS, EFI_SUCCESS, EFI_MEMORY_XP);
    run([&] { efi_protect_image_sections(0x400000, 0x100000, 0x40000); });
    EXPECT_EQ(calls, (std::vector<AttrCall>{{"get", 0x400000, 0x100000, 0},
                                            {"set", 0x400000, 0x40000, EFI_MEMORY_RO},
                                            {"clear", 0x400000, 0x40000, EFI_MEMORY_XP}}));
    calls.clear();
    // Now the image is executable as a whole, so the remainder has to lose that right: it starts
    // at 0x400000 + 0x40000 and is 0x100000 - 0x40000 = 0xc0000 bytes long.
    memattr_protocol = memattr(EFI_SUCCESS, EFI_SUCCESS, 0);
    run([&] { efi_protect_image_sections(0x400000, 0x100000, 0x40000); });
    EXPECT_EQ(calls.back(), (AttrCall{"set", 0x440000, 0xc0000, EFI_MEMORY_XP}));
}

} // namespace
