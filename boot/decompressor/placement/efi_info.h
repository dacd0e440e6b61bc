// What the boot parameter block says about the firmware that booted the machine, and the lookup
// of a firmware configuration table by its GUID. Used on the legacy path (no firmware calls): the
// decompressor reads the tables in place, through the physical-memory seam, to find the ACPI root
// pointer, the unaccepted-memory table and the confidential-computing blob.
#pragma once
#include <kavon/boot_params.h>
#include <kavon/efi/uefi.h>
#include <kavon/ktl/types.h>

// Results of efi_boot_type.
enum efi_type : int {
    EFI_TYPE_64 = 0,   // "EL64": 64-bit firmware
    EFI_TYPE_32 = 1,   // "EL32": 32-bit firmware
    EFI_TYPE_NONE = 2, // anything else: not booted from UEFI
};

extern "C" {
efi_type efi_boot_type(const boot_params *bp);
// efi_systab with efi_systab_hi as its high half; 0 when the loader left none.
u64 efi_system_table_address(const boot_params *bp);
// Where the configuration-table array lies and how many entries it has. 0 on success; -EINVAL
// when an out pointer is null, there is no system table, or the block names no EFI firmware (then
// nothing is written).
int efi_config_table_location(const boot_params *bp, u64 *table_address, u32 *count);
// Address of the first of the count entries at table_address whose GUID equals guid; 0 when none
// does, count is 0, or the block names no EFI firmware.
u64 efi_find_config_table(const boot_params *bp, u64 table_address, u32 count, efi_guid guid);
}
