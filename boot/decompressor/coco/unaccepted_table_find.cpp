// The legacy path's lookup of the firmware's unaccepted-memory table among the EFI configuration
// tables the boot parameter block names. The table is read where the firmware left it.
#include "coco/unaccepted_memory.h"
#include "console/console.h"
#include "phys_mem.h"
#include "placement/efi_info.h"

#include <kavon/bootlib/boot_cmdline.h>

extern "C" bool find_unaccepted_memory_table()
{
    const boot_params *bp = current_boot_params;
    if (efi_boot_type(bp) == EFI_TYPE_NONE)
        return false;
    u64 tables;
    u32 count;
    if (efi_config_table_location(bp, &tables, &count) != 0) {
        // Without the tables the boot goes on as if there were no unaccepted memory.
        boot_warn("EFI config table not found.");
        return false;
    }
    const u64 address = efi_find_config_table(bp, tables, count, KAVON_UNACCEPTED_TABLE_GUID);
    if (!address)
        return false;
    efi_unaccepted_memory header;
    phys_read_bytes(address, &header, sizeof(header));
    if (!efi_unaccepted_table_usable(header))
        boot_error("Unknown version of unaccepted memory table\n");
    unaccepted_bitmap_table = reinterpret_cast<efi_unaccepted_memory *>(uintptr_t(address));
    return true;
}
