// Whether UEFI Secure Boot is in force, from the firmware's variables, first rule that applies.
#include "efi_console.h"
#include "efi_variables.h"

#include <kavon/boot_params.h>

namespace {

// The shim's variable: "MokSBStateRT" 1 means the user switched its validation off.
constexpr efi_guid kShimLockGuid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// One byte of a variable; 0 when it cannot be read (the caller decides what that means).
efi_status_t read_byte(const char16_t *name, const efi_guid &vendor, u8 *value, u32 *attributes = nullptr)
{
    u64 size = 1;
    *value = 0;
    efi_status_t status = efi_variable_read(name, &vendor, attributes, &size, value);
    if (status != EFI_SUCCESS)
        *value = 0;
    return status;
}

} // namespace

extern "C" u8 efi_secure_boot_state(void)
{
    u8 secure_boot = 0;
    efi_status_t status = read_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return efi_secureboot_mode_disabled;
    if (status != EFI_SUCCESS) {
        // Also a SecureBoot longer than one byte (EFI_BUFFER_TOO_SMALL): not a value we know.
        efi_log_printf(EFI_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return efi_secureboot_mode_unknown;
    }

    u8 setup_mode = 0;
    read_byte(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return efi_secureboot_mode_disabled;

    // Believed only when volatile: a non-volatile copy could have been planted by anyone who
    // could write variables before this boot, which the shim's own runtime copy cannot.
    u8 mok_state = 0;
    u32 attributes = 0;
    if (read_byte(u"MokSBStateRT", kShimLockGuid, &mok_state, &attributes) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return efi_secureboot_mode_disabled;

    efi_log_printf(EFI_INFO "UEFI Secure Boot is enabled.\n");
    return efi_secureboot_mode_enabled;
}
