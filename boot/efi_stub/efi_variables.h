// Firmware variables, read and written through the runtime services while boot services still
// stand, and the Secure Boot state read from them.
#pragma once
#include "efi_call.h"

extern "C" {
// GetVariable(name, vendor, attributes, size, data): attributes may be null; *size is the
// buffer's size in and the variable's size out.
efi_status_t efi_variable_read(const char16_t *name, const efi_guid *vendor, u32 *attributes, u64 *size,
                               void *data);
// SetVariable(name, vendor, attributes, size, data); attributes 0 or size 0 deletes.
efi_status_t efi_variable_write(const char16_t *name, const efi_guid *vendor, u32 attributes, u64 size,
                                const void *data);

// The Secure Boot state as boot_params::secure_boot holds it (an efi_secureboot_mode).
u8 efi_secure_boot_state(void);
}
