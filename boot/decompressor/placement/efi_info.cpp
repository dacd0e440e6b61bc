// The firmware's tables are read where they lie, one field at a time, through the physical-memory
// seam; the boot parameter block is the decompressor's own copy and is read directly.
#include "placement/efi_info.h"

#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>
#include <kavon/setup_data_walk.h>

#include "phys_mem.h"

namespace {

// The `tables` field of the first SD_TYPE_EFI_TABLES record of the chain, 0 when there is no such
// record or it is too short to hold the field. Only the first record counts, even when it says 0.
u64 setup_data_efi_tables(const boot_params *bp)
{
    u64 tables = 0;
    setup_data_for_each(bp->hdr.setup_data, phys_mem_reader{}, [&](const setup_data_record &rec) {
        if (rec.type != SD_TYPE_EFI_TABLES)
            return true;
        constexpr u32 tables_end = offsetof(efi_setup_data, tables) + sizeof(u64);
        if (rec.len >= tables_end)
            tables = phys_read64(rec.data_addr() + offsetof(efi_setup_data, tables));
        return false;
    });
    return tables;
}

} // namespace

extern "C" efi_type efi_boot_type(const boot_params *bp)
{
    u32 sig = bp->efi_info.efi_loader_signature;
    if (sig == EFI_LOADER_SIGNATURE_64)
        return EFI_TYPE_64;
    if (sig == EFI_LOADER_SIGNATURE_32)
        return EFI_TYPE_32;
    return EFI_TYPE_NONE;
}

extern "C" u64 efi_system_table_address(const boot_params *bp)
{
    return u64{bp->efi_info.efi_systab} | u64{bp->efi_info.efi_systab_hi} << 32;
}

extern "C" int efi_config_table_location(const boot_params *bp, u64 *table_address, u32 *count)
{
    u64 systab = efi_system_table_address(bp);
    if (!table_address || !count || systab == 0)
        return -kavon::err::inval;
    switch (efi_boot_type(bp)) {
    case EFI_TYPE_64: {
        // A loader that starts us from a running kernel hands the array on in setup_data: the
        // firmware's own pointer may by then be a virtual address.
        u64 tables = setup_data_efi_tables(bp);
        if (tables == 0)
            tables = phys_read64(systab + offsetof(efi_system_table64, configuration_table));
        *table_address = tables;
        *count = phys_read32(systab + offsetof(efi_system_table64, number_of_table_entries));
        return 0;
    }
    case EFI_TYPE_32:
        *table_address = phys_read32(systab + offsetof(efi_system_table32, configuration_table));
        *count = phys_read32(systab + offsetof(efi_system_table32, number_of_table_entries));
        return 0;
    case EFI_TYPE_NONE:
        break;
    }
    return -kavon::err::inval;
}

extern "C" u64 efi_find_config_table(const boot_params *bp, u64 table_address, u32 count, efi_guid guid)
{
    u64 stride;
    switch (efi_boot_type(bp)) {
    case EFI_TYPE_64:
        stride = sizeof(efi_config_table64);
        break;
    case EFI_TYPE_32:
        stride = sizeof(efi_config_table32);
        break;
    default:
        return 0;
    }
    for (u32 i = 0; i < count; i++) {
        u64 entry = table_address + i * stride;
        efi_guid vendor;
        phys_read_bytes(entry, &vendor, sizeof(vendor));
        if (memcmp(&vendor, &guid, sizeof(guid)) != 0)
            continue;
        if (stride == sizeof(efi_config_table64))
            return phys_read64(entry + offsetof(efi_config_table64, vendor_table));
        return phys_read32(entry + offsetof(efi_config_table32, vendor_table));
    }
    return 0;
}
