// The unaccepted-memory table on the EFI path: adopted from the firmware or created over the
// unaccepted ranges of the memory map, before boot services are left.
#pragma once
#include "efi_call.h"

#include <kavon/efi/kavon_tables.h>

extern "C" {
// Sets unaccepted_bitmap_table: the firmware's table when it has one, else a new table installed
// as a configuration table when the map holds unaccepted memory, else null. A non-success status
// makes leaving boot services fail.
efi_status_t unaccepted_table_create(u32 count, efi_memmap_snapshot *map);
}
