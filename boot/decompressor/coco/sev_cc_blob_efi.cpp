// The confidential-computing blob as the firmware publishes it: an EFI configuration table.
#include "coco/sev.h"

#include "placement/efi_info.h"

namespace {
// CC_BLOB_TABLE_GUID {067b1f5f-cf26-44c5-8554-93d777912d42}.
constexpr efi_guid cc_blob_table_guid = {0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};
} // namespace

u64 cc_blob_from_efi_tables(const boot_params *bp)
{
    u64 tables;
    u32 count;
    if (efi_config_table_location(bp, &tables, &count) != 0)
        return 0;
    return efi_find_config_table(bp, tables, count, cc_blob_table_guid);
}
