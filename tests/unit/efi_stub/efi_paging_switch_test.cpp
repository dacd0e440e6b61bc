// The paging-level switch of the EFI paths on the fake firmware: when a trampoline block is
// prepared and what it holds, and which top table the switch hands the trampoline. The processor
// (CPUID, CR3, CR4, the switch itself) is faked here; the block's memory is the firmware's.
#include "test_support.h"

#include "bootlib/cpu_ops_fake.h"
#include "efi_later.h"
#include "efi_options.h"
#include "efi_paging_switch.h"
#include "efi_stub.h"

#include "paging/paging_cpu.h"

#include <array>
#include <optional>

using namespace efi_test;
using fake_uefi::Args;
using fake_uefi::Service;

namespace {

struct switch_call {
    u16 gdt_limit;
    u64 gdt_base, code, top;
};

struct fake_paging_processor {
    u64 cr3 = 0, cr4 = 0;
    std::optional<switch_call> switched;
} processor;

constexpr u64 kLa57 = 1ull << 12;

} // namespace

// The decompressor's pieces the switch shares, as the image links them. The trampoline's bytes
// are a recognisable pattern with its jump field (0x1d, selector 0x10) at 0x60.
extern "C" {
u64 physical_address_mask = 0x000fffffffffffffull;
u64 encryption_mask = 0;
extern const u16 trampoline_jump_offset = 0x60;
u8 paging_mode_trampoline[160];
}

namespace paging_cpu {
u64 read_cr3() { return processor.cr3; }
u64 read_cr4() { return processor.cr4; }
void call_trampoline(u64, u64) { ADD_FAILURE() << "the trampoline is called through efi_paging_cpu"; }
} // namespace paging_cpu

namespace efi_paging_cpu {
void switch_levels(const desc_ptr &gdt, u64 code, u64 top_table)
{
    EXPECT_FALSE(processor.switched) << "switched twice";
    processor.switched = switch_call{gdt.size, gdt.address, code, top_table};
}
} // namespace efi_paging_cpu

namespace {

constexpr u32 kCpuidLa57 = 1u << 16;

class EfiPagingSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_stub_state();
        cpu_ops_fake::reset();
        processor = {};
        la57_trampoline = 0;
        for (unsigned i = 0; i < sizeof(paging_mode_trampoline); i++)
            paging_mode_trampoline[i] = u8(0x40 + i);
        const u8 jump[] = {0x1d, 0, 0, 0, 0x10, 0};
        memcpy(paging_mode_trampoline + 0x60, jump, sizeof(jump));
    }
    void make_firmware(fake_uefi::Width width)
    {
        fw = std::make_unique<fake_uefi::Firmware>(width);
        fw->add_backed_memory(64);
    }
    void la57_processor(bool has_la57)
    {
        cpu_ops_fake::prime_cpuid(0, 0, {7, 0, 0, 0});
        cpu_ops_fake::prime_cpuid(7, 0, {0, 0, has_la57 ? kCpuidLa57 : 0, 0});
    }
    efi_status_t setup()
    {
        efi_status_t status = EFI_LOAD_ERROR;
        EXPECT_TRUE(fw->run([&] { status = efi_setup_5level_paging(); }));
        return status;
    }
    // A prepared block on a 64-bit firmware with LA57.
    u64 prepared()
    {
        make_firmware(fake_uefi::Width::fw64);
        la57_processor(true);
        EXPECT_EQ(setup(), EFI_SUCCESS);
        EXPECT_NE(la57_trampoline, 0u);
        return la57_trampoline;
    }
    u64 *table_page() const { return reinterpret_cast<u64 *>(uintptr_t(la57_trampoline + 0x1000)); }

    std::unique_ptr<fake_uefi::Firmware> fw;
};

TEST_F(EfiPagingSwitchTest, NothingIsPreparedWithoutA64BitFirmwareAndLa57)
{
    struct Case {
        const char *what;
        fake_uefi::Width width;
        cpu_ops::cpuid_regs leaf0;
        u32 leaf7_ecx;
    };
    const Case cases[] = {
        // 32-bit firmware: not even the processor is asked (the fake fails on unprimed CPUID).
        {"32-bit firmware", fake_uefi::Width::fw32, {}, 0},
        {"highest leaf 6", fake_uefi::Width::fw64, {6, 0, 0, 0}, 0},
        {"no LA57", fake_uefi::Width::fw64, {7, 0, 0, 0}, ~kCpuidLa57},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        make_firmware(c.width);
        if (c.width == fake_uefi::Width::fw64) {
            cpu_ops_fake::prime_cpuid(0, 0, c.leaf0);
            cpu_ops_fake::prime_cpuid(7, 0, {0, 0, c.leaf7_ecx, 0});
        }
        EXPECT_EQ(setup(), EFI_SUCCESS);
        EXPECT_EQ(la57_trampoline, 0u);
        EXPECT_EQ(fw->calls(Service::AllocatePages), 0u);
        // Without a block the switch leaves the firmware's level.
        efi_paging_mode_switch();
        EXPECT_FALSE(processor.switched);
    }
}

TEST_F(EfiPagingSwitchTest, TheBlockHoldsThePatchedTrampolineAndNopsBelow4GiB)
{
    u64 block = prepared();
    ASSERT_EQ(fw->pages().size(), 1u);
    EXPECT_EQ(fw->pages()[0].address, block);
    EXPECT_EQ(fw->pages()[0].pages, 2u);
    EXPECT_EQ(fw->pages()[0].type, u32(EfiLoaderData));
    EXPECT_LE(block + 0x2000, 0x100000000ull);
    EXPECT_EQ(block % 0x1000, 0u);

    const u8 *code = reinterpret_cast<const u8 *>(uintptr_t(block));
    std::array<u8, 160> expected;
    memcpy(expected.data(), paging_mode_trampoline, 160);
    u32 target = 0x1d + u32(block);
    memcpy(expected.data() + 0x60, &target, 4);
    EXPECT_EQ(0, memcmp(code, expected.data(), 160));
    for (unsigned i = 160; i < 0x1000; i++)
        ASSERT_EQ(code[i], 0x90) << "at " << i;
}

TEST_F(EfiPagingSwitchTest, AFailedAllocationIsTheResult)
{
    make_firmware(fake_uefi::Width::fw64);
    la57_processor(true);
    fw->fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(setup(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(la57_trampoline, 0u);
}

// Code the firmware would keep non-executable must not be jumped to after boot services: the
// boot goes on, on the firmware's level.
TEST_F(EfiPagingSwitchTest, CodeThatCannotBeMadeExecutableIsNotUsed)
{
    make_firmware(fake_uefi::Width::fw64);
    la57_processor(true);
    memattr_protocol = fw->make_protocol({{"GetMemoryAttributes", [](Args &) { return EFI_UNSUPPORTED; }},
                                          {"SetMemoryAttributes", [](Args &) { return EFI_UNSUPPORTED; }},
                                          {"ClearMemoryAttributes", [](Args &) { return EFI_UNSUPPORTED; }}});
    EXPECT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(la57_trampoline, 0u);
    efi_paging_mode_switch();
    EXPECT_FALSE(processor.switched);
}

TEST_F(EfiPagingSwitchTest, FourLevelFirmwareGetsANewTopAboveItsOwn)
{
    u64 block = prepared();
    memset(table_page(), 0xa5, 0x1000); // whatever the page held
    processor.cr3 = 0x7f5000 | 0x18;    // flags bits of CR3 are not part of the address
    efi_paging_mode_switch();
    ASSERT_TRUE(processor.switched);
    EXPECT_EQ(processor.switched->top, block + 0x1000);
    EXPECT_EQ(processor.switched->code, block);
    EXPECT_EQ(table_page()[0], 0x7f5000u | 0x67);
    for (unsigned i = 1; i < 512; i++)
        ASSERT_EQ(table_page()[i], 0u) << "entry " << i;
    EXPECT_EQ(processor.switched->gdt_limit, 0x17);
    EXPECT_EQ(processor.switched->gdt_base, u64(uintptr_t(trampoline_gdt)));
}

TEST_F(EfiPagingSwitchTest, FiveLevelFirmwareWithNo5lvlStartsOnItsLowerTable)
{
    // The lower table below 4 GiB is used where it is; above 4 GiB (this process's heap) it is
    // copied into the block first, since the trampoline loads CR3 in 32-bit mode.
    alignas(4096) static u64 top[512];
    std::vector<u64> high_storage(1024);
    u64 *high = reinterpret_cast<u64 *>((uintptr_t(high_storage.data()) + 0xfff) & ~uintptr_t(0xfff));
    ASSERT_GT(uintptr_t(high), 0xffffffffull) << "the test needs a page above 4 GiB";
    for (unsigned i = 0; i < 512; i++)
        high[i] = 0x1000 * i + 0x63;

    struct Case {
        const char *what;
        u64 lower;
        bool copied;
    };
    const Case cases[] = {{"below 4 GiB", 0x3000000, false}, {"above 4 GiB", u64(uintptr_t(high)), true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        u64 block = prepared();
        memset(table_page(), 0xa5, 0x1000);
        efi_opt_no5lvl = true;
        processor.cr4 = kLa57;
        top[0] = c.lower | 0x8000000000000067ull; // no-execute and flags are not address bits
        processor.cr3 = u64(uintptr_t(top));
        efi_paging_mode_switch();
        ASSERT_TRUE(processor.switched);
        if (c.copied) {
            EXPECT_EQ(processor.switched->top, block + 0x1000);
            EXPECT_EQ(0, memcmp(table_page(), high, 0x1000));
        } else {
            EXPECT_EQ(processor.switched->top, c.lower);
            EXPECT_EQ(table_page()[0], 0xa5a5a5a5a5a5a5a5ull) << "the block's table page was touched";
        }
    }
}

TEST_F(EfiPagingSwitchTest, TheWantedLevelAlreadyInForceTouchesNothing)
{
    struct Case {
        const char *what;
        bool no5lvl;
        u64 cr4;
    };
    const Case cases[] = {{"five levels wanted and in force", false, kLa57},
                          {"four levels wanted and in force", true, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        prepared();
        memset(table_page(), 0xa5, 0x1000);
        efi_opt_no5lvl = c.no5lvl;
        processor.cr4 = c.cr4;
        processor.cr3 = 0x7f5000;
        efi_paging_mode_switch();
        EXPECT_FALSE(processor.switched);
        EXPECT_EQ(table_page()[0], 0xa5a5a5a5a5a5a5a5ull);
    }
}

// The selectors the trampoline's far transfers load: 0x08 a 32-bit code segment, 0x10 a 64-bit
// one, both present, ring 0, flat, accessed already (the table is read-only).
TEST_F(EfiPagingSwitchTest, TheTrampolineGdtHoldsFlat32And64BitCode)
{
    auto bit = [](u64 d, int n) { return (d >> n) & 1; };
    EXPECT_EQ(trampoline_gdt[0], 0u);
    for (int sel : {1, 2}) {
        u64 d = trampoline_gdt[sel];
        SCOPED_TRACE(sel * 8);
        EXPECT_EQ((d >> 40) & 0xff, 0x9bu) << "present, ring 0, code, readable, accessed";
        EXPECT_EQ(bit(d, 55), 1u) << "4 KiB granularity";
        EXPECT_EQ((d & 0xffff) | ((d >> 32) & 0xf0000), 0xfffffu) << "limit";
        EXPECT_EQ(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000), 0u) << "base";
    }
    EXPECT_EQ(bit(trampoline_gdt[1], 54), 1u) << "0x08: 32-bit (D)";
    EXPECT_EQ(bit(trampoline_gdt[1], 53), 0u);
    EXPECT_EQ(bit(trampoline_gdt[2], 53), 1u) << "0x10: 64-bit (L)";
    EXPECT_EQ(bit(trampoline_gdt[2], 54), 0u);
}

} // namespace
