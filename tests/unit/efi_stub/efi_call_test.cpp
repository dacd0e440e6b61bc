// The firmware-call layer: status conversion, argument words, cleared outputs, the
// configuration-table lookup and the fatal exit, on both firmware widths.
#include "test_support.h"

#include "efi_call.h"

using namespace efi_test;
using fake_uefi::Args;

namespace {

// The error flag is the top bit of either width: 0x80000005 widens to 0x8000000000000005, and
// narrowing takes it back. Without that bit the value passes through unchanged, as 0x7fffffff
// shows.
TEST(EfiStatusTest, WidensAndNarrows)
{
    struct Case {
        u32 s32;
        efi_status_t s64;
    };
    const Case cases[] = {
        {0, EFI_SUCCESS},
        {0x80000005u, EFI_BUFFER_TOO_SMALL},
        {0x80000002u, EFI_INVALID_PARAMETER},
        {0x8000000eu, EFI_NOT_FOUND},
        {0x80000012u, EFI_TIMEOUT},
        {0x7fffffffu, 0x7fffffffu}, // a warning stays a warning
    };
    for (const Case &c : cases) {
        EXPECT_EQ(efi::widen_status(c.s32), c.s64) << std::hex << c.s32;
        EXPECT_EQ(efi::narrow_status(c.s64), c.s32) << std::hex << c.s64;
    }
}

class EfiCallTest : public StubTest {};
EFI_BOTH_WIDTHS(EfiCallTest);

TEST_P(EfiCallTest, PassesArgumentWordsInTheFirmwaresLayout)
{
    std::vector<u64> seen;
    // The handler must read its arguments in the order and kinds of the call, because u64v takes a
    // 64-bit argument that fills two words on 32-bit firmware. A wrong kind would shift every
    // argument after it.
    u64 fn = fw->make_function("probe", [&](Args &a) {
        seen.push_back(a.word());
        seen.push_back(a.u64v());
        seen.push_back(a.u64v());
        seen.push_back(a.word());
        return EFI_SUCCESS;
    });
    run([&] {
        int local = 0;
        EXPECT_EQ(efi::call(fn, &local, efi::u64_arg{0x100000000ull}, efi::u64_arg{0x200000}, u32(7)),
                  EFI_SUCCESS);
        // Checked inside the run because local exists only there.
        EXPECT_EQ(seen.at(0), u64(uintptr_t(&local)));
    });
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], 0x100000000ull);
    EXPECT_EQ(seen[2], 0x200000u);
    EXPECT_EQ(seen[3], 7u);
}

// Reads raw words instead of u64v, so the split itself is visible: 0x100000000 arrives as 0 then
// 1, and 0x200000 as 0x200000 then 0.
TEST(EfiCall32Test, ThirtyTwoBitFirmwareSeesTheHalvesLowFirst)
{
    fake_uefi::Firmware fw(Width::fw32);
    std::vector<u64> words;
    u64 fn = fw.make_function("probe", [&](Args &a) {
        for (int i = 0; i < 4; i++)
            words.push_back(a.word());
        return EFI_SUCCESS;
    });
    EXPECT_TRUE(fw.run([&] { (void)efi::call(fn, efi::u64_arg{0x100000000ull}, efi::u64_arg{0x200000}); }));
    EXPECT_EQ(words, (std::vector<u64>{0, 1, 0x200000, 0}));
}

TEST_P(EfiCallTest, ErrorStatusArrivesWidened)
{
    // The handler answers with the 64-bit constant on both widths, so on 32-bit firmware the
    // status has to survive being narrowed and widened again.
    u64 fn = fw->make_function("fails", [](Args &) { return EFI_BUFFER_TOO_SMALL; });
    run([&] { EXPECT_EQ(efi::call(fn), EFI_BUFFER_TOO_SMALL); });
}

TEST_P(EfiCallTest, OutputLocationsAreClearedBeforeTheFirmwareWritesThem)
{
    u64 fn = fw->make_function("writes", [&](Args &a) {
        fw->write_uintn(a.word(), 0x1234);
        return EFI_SUCCESS;
    });
    run([&] {
        // 32-bit firmware writes only the low four bytes. Without the clearing, the old high half
        // would stay and the result would read 0xdeadbeef00001234.
        u64 out = 0xdeadbeefcafef00dull;
        EXPECT_EQ(efi::call(fn, efi::out(&out)), EFI_SUCCESS);
        EXPECT_EQ(out, 0x1234u);
    });
}

// An in-out value must keep its input, so it cannot simply be zeroed. On 32-bit firmware
// 0x500000010 is cut to 0x10 before the call, and the caller sees that value afterwards.
TEST_P(EfiCallTest, InOutLocationsLoseOnlyTheirHighHalfOn32BitFirmware)
{
    u64 got = 0;
    u64 fn = fw->make_function("reads", [&](Args &a) {
        got = fw->read_uintn(a.word());
        return EFI_SUCCESS;
    });
    run([&] {
        u64 v = 0x500000010ull;
        (void)efi::call(fn, efi::inout(&v));
        EXPECT_EQ(v, is32() ? 0x10u : 0x500000010ull);
    });
    EXPECT_EQ(got, is32() ? 0x10u : 0x500000010ull);
}

TEST_P(EfiCallTest, ConfigTableLookup)
{
    // The two GUIDs differ only in their last byte, so a lookup that compares just the leading
    // fields would return the wrong table.
    const efi_guid a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const efi_guid b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    run([&] { EXPECT_EQ(efi_config_table_by_guid(a), 0u) << "no tables at all"; });
    fw->add_config_table(b, 0x1000);
    fw->add_config_table(a, 0x2000);
    fw->add_config_table(a, 0x3000);
    run([&] {
        EXPECT_EQ(efi_config_table_by_guid(a), 0x2000u) << "the first of two entries";
        EXPECT_EQ(efi_config_table_by_guid(b), 0x1000u);
        efi_guid c = a;
        // Changes one bit at the other end of the GUID; no match gives zero, the same answer as an
        // empty table list.
        c.data1 ^= 1;
        EXPECT_EQ(efi_config_table_by_guid(c), 0u);
    });
}

TEST_P(EfiCallTest, ExitImagePassesTheStatusInTheFirmwaresWidthAndHalts)
{
    u64 handle = fw->new_handle();
    // A false result from run means the body did not return normally, which is what a call that
    // never comes back must produce.
    EXPECT_FALSE(fw->run([&] { efi_exit_image(handle, EFI_INVALID_PARAMETER); }));
    EXPECT_TRUE(fw->halted());
    EXPECT_TRUE(fw->exit_called());
    EXPECT_EQ(fw->exit_handle(), handle);
    EXPECT_EQ(fw->exit_status(), is32() ? 0x80000002u : EFI_INVALID_PARAMETER);
}

TEST_P(EfiCallTest, LocatesProtocolsAndHandles)
{
    const efi_guid g = {0xabcdef01, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 9}};
    u64 h1 = fw->new_handle(), h2 = fw->new_handle();
    fw->install_protocol(h1, g, 0x4000);
    fw->install_protocol(h2, g, 0x5000);
    run([&] {
        efi_guid guid = g;
        // The high half starts out set, so a 32-bit write into an uncleared location would show up
        // as 0xffffffff00004000.
        u64 iface = 0xffffffff00000000ull;
        EXPECT_EQ(efi_locate_protocol(&guid, &iface), EFI_SUCCESS);
        EXPECT_EQ(iface, 0x4000u);
        iface = ~u64(0);
        EXPECT_EQ(efi_handle_protocol(h2, &guid, &iface), EFI_SUCCESS);
        EXPECT_EQ(iface, 0x5000u);
        u64 buffer = 0, count = 0;
        ASSERT_EQ(efi_locate_handles(&guid, &buffer, &count), EFI_SUCCESS);
        ASSERT_EQ(count, 2u);
        // Handles in the returned array are as wide as the firmware's words, so entries are read
        // through efi_handle_at and not by indexing a u64 array.
        EXPECT_EQ(efi_handle_at(buffer, 0), h1);
        EXPECT_EQ(efi_handle_at(buffer, 1), h2);
        // The handle array belongs to the caller, who must free it. The failed lookup below leaves
        // nothing to free, which the empty pool at the end confirms.
        EXPECT_EQ(efi_bs_call(free_pool, buffer), EFI_SUCCESS);
        guid.data1 = 0;
        EXPECT_EQ(efi_locate_handles(&guid, &buffer, &count), EFI_NOT_FOUND);
    });
    EXPECT_TRUE(fw->pool().empty());
}

} // namespace
