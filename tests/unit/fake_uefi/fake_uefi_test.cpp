// The fake firmware's own guarantees, which the stub's tests rely on: the tripwire, 32-bit
// outputs that fill only their low half, the changing map key and the descriptor stride.
#include "fake_uefi/fake_uefi.h"

#include "efi_call.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

using fake_uefi::Firmware;
using fake_uefi::Width;

namespace {

// Exit gets the key read just above it, and nothing changes the map in between, so it succeeds and
// the pool call after it is what trips the wire. The macro accepts exactly one non-fatal failure,
// so a refused exit would break the test by adding a second.
TEST(FakeUefiTest, TripwireFailsBootServiceCallsAfterExitBootServices)
{
    Firmware fw(Width::fw64);
    fw.add_memory(EfiConventionalMemory, 0x100000, 16);
    u64 key = fw.map_key();
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        fw.run([&] {
            EXPECT_EQ(efi_bs_call(exit_boot_services, u64(1), key), EFI_SUCCESS);
            u64 p = 0;
            (void)efi_bs_call(allocate_pool, EfiLoaderData, u64(16), efi::out(&p));
        }),
        "AllocatePool called after ExitBootServices");
}

// Key 0 is not the current key, so the exit is refused. The map query that follows must add no
// failure of its own, and Stall supplies the single one the macro waits for.
TEST(FakeUefiTest, AfterAFailedExitOnlyTheMapAndExitMayFollow)
{
    Firmware fw(Width::fw32);
    fw.add_memory(EfiConventionalMemory, 0x100000, 16);
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(fw.run([&] {
        EXPECT_EQ(efi_bs_call(exit_boot_services, u64(1), u64(0)), EFI_INVALID_PARAMETER);
        u64 size = 0, key = 0, stride = 0;
        u32 version = 0;
        // A size of 0 makes this a pure size query, so buffer too small is the normal answer here
        // and shows that the call was let through.
        EXPECT_EQ(efi_bs_call(get_memory_map, efi::inout(&size), u64(0), efi::out(&key),
                              efi::out(&stride), &version),
                  EFI_BUFFER_TOO_SMALL);
        (void)efi_bs_call(stall, u64(1));
    }),
                            "Stall called after a failed ExitBootServices");
}

TEST(FakeUefiTest, ThirtyTwoBitOutputsFillOnlyTheLowHalf)
{
    Firmware fw(Width::fw32);
    u64 fn = fw.make_function("writes", [&](fake_uefi::Args &a) {
        fw.write_uintn(a.word(), 0x1234);
        return EFI_SUCCESS;
    });
    fw.run([&] {
        // The high half starts as a pattern and the low half as zero, so the final value shows
        // both that 0x1234 arrived and that the upper four bytes were left alone.
        u64 v = 0xaaaaaaaa00000000ull;
        (void)efi::call(fn, &v); // a plain pointer: nothing clears the high half
        EXPECT_EQ(v, 0xaaaaaaaa00001234ull);
    });
}

TEST(FakeUefiTest, TruncatedPointersFailTheTest)
{
    Firmware fw(Width::fw32);
    u64 fn = fw.make_function("writes", [&](fake_uefi::Args &a) {
        fw.write_uintn(a.word(), 1);
        return EFI_SUCCESS;
    });
    // Cut to 32 bits this becomes 0x1000, which was never handed out as low memory, so the write
    // through it must be reported.
    u64 fake_high = 0x7f0000001000ull; // as a pointer above 4 GiB would look once truncated
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(fw.run([&] { (void)efi::call(fn, fake_high); }),
                            "is not memory the 32-bit firmware can see");
}

TEST(FakeUefiTest, MapHasStride48AndItsKeyChangesWithAllocations)
{
    for (Width w : {Width::fw64, Width::fw32}) {
        Firmware fw(w);
        fw.add_memory(EfiConventionalMemory, 0x100000, 256);
        fw.run([&] {
            u64 size = 0, key = 0, stride = 0;
            u32 version = 0;
            ASSERT_EQ(efi_bs_call(get_memory_map, efi::inout(&size), u64(0), efi::out(&key),
                                  efi::out(&stride), &version),
                      EFI_BUFFER_TOO_SMALL);
            EXPECT_EQ(stride, 48u);
            // One region was added, so the map is one descriptor of 48 bytes.
            EXPECT_EQ(size, 48u);
            u64 before = fw.map_key();
            u64 addr = 0x180000;
            ASSERT_EQ(efi_bs_call(allocate_pages, EFI_ALLOCATE_ADDRESS, EfiLoaderData, u64(2), &addr),
                      EFI_SUCCESS);
            EXPECT_NE(fw.map_key(), before);
            // The region has 256 pages from 0x100000. Taking two at 0x180000 leaves 128 pages
            // below and 126 above, hence three descriptors.
            EXPECT_EQ(fw.memory_map().size(), 3u) << "the allocation splits its descriptor";
            ASSERT_EQ(efi_bs_call(free_pages, efi::u64_arg{addr}, u64(2)), EFI_SUCCESS);
        });
        EXPECT_TRUE(fw.pages().empty());
    }
}

TEST(FakeUefiTest, PrimedRuntimeServiceIsCalledAndOthersFailTheTest)
{
    for (Width w : {Width::fw64, Width::fw32}) {
        Firmware fw(w);
        int calls = 0;
        fw.set_runtime_service(FAKE_UEFI_RT_SLOT(get_variable), "GetVariable", [&](fake_uefi::Args &) {
            calls++;
            return EFI_NOT_FOUND;
        });
        fw.run([&] {
            EXPECT_EQ(efi_rt_call(get_variable, u64(0), u64(0), u64(0), u64(0), u64(0)), EFI_NOT_FOUND);
        });
        EXPECT_EQ(calls, 1);
        // Only GetVariable was given a handler, so SetVariable reaches the default one, whose
        // report is the expected failure.
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(fw.run([&] { (void)efi_rt_call(set_variable, u64(0)); }),
                                               "unprimed runtime service");
    }
}

} // namespace
