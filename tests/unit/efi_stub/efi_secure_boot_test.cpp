// The Secure Boot state from the firmware's variables, rule by rule, in both table widths.
#include "test_support.h"

#include "efi_variables.h"
#include "fake_uefi/fake_variables.h"

#include <kavon/boot_params.h>

#include <optional>

using namespace efi_test;
using fake_uefi::Variables;

namespace {

// The namespace MokSBStateRT is stored under in these cases. SecureBoot and SetupMode live under
// the global variable GUID instead.
constexpr efi_guid kShimLock = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr u32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from kVolatile in one bit, so the two rows with MokSBStateRT 1 show that this bit alone
// decides whether the value is believed.
constexpr u32 kNonVolatile = kVolatile | EFI_VARIABLE_NON_VOLATILE;

// An empty optional means the variable is not created. A failure can be set next to a value: the
// variable then exists, but reading it returns that error.
struct Case {
    const char *what;
    std::optional<std::vector<u8>> secure_boot;
    efi_status_t secure_boot_failure; // 0: none
    std::optional<u8> setup_mode;
    efi_status_t setup_mode_failure;
    std::optional<u8> mok_state;
    u32 mok_attributes;
    u8 expected;
    const char *console;
};

const char kEnabled[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char kUnknown[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

class EfiSecureBootTest : public StubTest {};
EFI_BOTH_WIDTHS(EfiSecureBootTest);

TEST_P(EfiSecureBootTest, StateTable)
{
    // A missing SecureBoot variable means disabled, while one that cannot be read means unknown.
    // In the rows with an unreadable SetupMode the stored value is 1, which would give disabled if
    // it were used; the enabled result of the last row shows that it is not.
    const Case cases[] = {
        {"no SecureBoot variable", std::nullopt, 0, 1, 0, 1, kVolatile, efi_secureboot_mode_disabled, ""},
        {"SecureBoot unreadable", std::vector<u8>{1}, EFI_DEVICE_ERROR, 0, 0, std::nullopt, 0,
         efi_secureboot_mode_unknown, kUnknown},
        {"SecureBoot of two bytes", std::vector<u8>{1, 0}, 0, 0, 0, std::nullopt, 0, efi_secureboot_mode_unknown,
         kUnknown},
        {"SecureBoot 0", std::vector<u8>{0}, 0, 0, 0, std::nullopt, 0, efi_secureboot_mode_disabled, ""},
        {"setup mode", std::vector<u8>{1}, 0, 1, 0, std::nullopt, 0, efi_secureboot_mode_disabled, ""},
        {"user mode, no shim state", std::vector<u8>{1}, 0, 0, 0, std::nullopt, 0, efi_secureboot_mode_enabled,
         kEnabled},
        {"SecureBoot 0x80 counts as on", std::vector<u8>{0x80}, 0, 0, 0, std::nullopt, 0,
         efi_secureboot_mode_enabled, kEnabled},
        {"volatile MokSBStateRT 1", std::vector<u8>{1}, 0, 0, 0, 1, kVolatile, efi_secureboot_mode_disabled, ""},
        {"non-volatile MokSBStateRT 1 is not believed", std::vector<u8>{1}, 0, 0, 0, 1, kNonVolatile,
         efi_secureboot_mode_enabled, kEnabled},
        {"volatile MokSBStateRT 0", std::vector<u8>{1}, 0, 0, 0, 0, kVolatile, efi_secureboot_mode_enabled,
         kEnabled},
        {"SetupMode unreadable, MokSBStateRT decides", std::vector<u8>{1}, 0, 1, EFI_DEVICE_ERROR, 1, kVolatile,
         efi_secureboot_mode_disabled, ""},
        {"SetupMode unreadable, no MokSBStateRT", std::vector<u8>{1}, 0, 1, EFI_DEVICE_ERROR, std::nullopt, 0,
         efi_secureboot_mode_enabled, kEnabled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        // Local to the loop body, so the store is gone before the next case replaces the firmware
        // it was built on.
        Variables vars(*fw);
        if (c.secure_boot)
            vars.put(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, *c.secure_boot);
        if (c.secure_boot_failure)
            vars.fail_get(u"SecureBoot", c.secure_boot_failure);
        if (c.setup_mode)
            vars.put(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, {*c.setup_mode});
        if (c.setup_mode_failure)
            vars.fail_get(u"SetupMode", c.setup_mode_failure);
        if (c.mok_state)
            vars.put(u"MokSBStateRT", kShimLock, {*c.mok_state}, c.mok_attributes);
        // Preset to a value no row expects, so a call that never stores its result fails the
        // comparison.
        u8 state = 0xff;
        run([&] { state = efi_secure_boot_state(); });
        EXPECT_EQ(state, c.expected);
        EXPECT_EQ(fw->con_out_ascii(), c.console);
        EXPECT_FALSE(vars.any_set()) << "the state is only read";
        // The one-byte buffer is also why a SecureBoot of two bytes ends as unknown: GetVariable
        // reports that the buffer is too small instead of giving the first byte.
        for (auto &call : vars.calls())
            EXPECT_EQ(call.size, 1u) << "each variable is read into one byte";
    }
}

} // namespace
