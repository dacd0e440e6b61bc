// What the EFI stub's device steps (PCI option ROMs, Apple properties) share: linking a record to
// the end of the setup_data chain.
#pragma once
#include "efi_call.h"

struct boot_params;

extern "C" {
// Links the record at record (its next already 0) after the last record of bp's setup_data
// chain, or as its head. A chain that does not end within a bounded walk, or that loops, takes
// no record: false then, and the record stays unlinked.
bool efi_setup_data_append(boot_params *bp, u64 record);
// The first SMBIOS record of a type through the SMBIOS protocol, or 0.
u64 efi_smbios_find_record(u8 type);
// The string whose number is the byte at string_number inside record, or 0 (no record, number
// 0, or a number beyond the record's strings).
const char *efi_smbios_record_string(u64 record, const u8 *string_number);
}
